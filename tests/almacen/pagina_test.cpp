// The warehouse page and the entry note rendered in-process from the real database: listed lines,
// filters and totals, the reception form by permission, the receptions table, plain-text refusals
// of the note and hostile texts kept inert.
#include "tests/almacen/entorno.h"

namespace almacentest {
namespace {

class Pagina : public ConBase {
protected:
    qz::Response pagina(const std::string& query = "", const std::string& conCookie = "<propia>") const {
        qz::Response w;
        qz::handleAlmacen(w, req("GET", "/module/almacen", query, "", conCookie));
        return w;
    }
    qz::Response nia(const std::string& query) const {
        qz::Response w;
        qz::handleNiaPage(w, req("GET", "/module/almacen/nia", query));
        return w;
    }
    static bool tiene(const qz::Response& w, const std::string& s) { return w.body.find(s) != std::string::npos; }
    static std::string cifra(const qz::Response& w, const std::string& id) {
        auto at = w.body.find("id=\"" + id + "\">");
        if (at == std::string::npos) return "<sin " + id + ">";
        at = w.body.find('>', at) + 1;
        return w.body.substr(at, w.body.find('<', at) - at);
    }
    static size_t veces(const qz::Response& w, const std::string& s) {
        size_t n = 0;
        for (auto at = w.body.find(s); at != std::string::npos; at = w.body.find(s, at + 1)) ++n;
        return n;
    }
    // A reception row written directly, as the database function leaves it.
    void movimiento(const std::string& nia, int64_t control, double cantidad, const std::string& estado,
                    const std::string& descripcion = "TUBO", const std::string& proveedor = "PROV") const {
        db.sql("INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, bd_control_id, ruc_proveedor, proveedor,"
               " guia_proveedor, factura_proveedor, centro_costo, proyecto, codigo_producto, descripcion, um, cantidad,"
               " costo_unitario, moneda, responsable, estado) VALUES (" +
               lit(nia) + ", '11/12/2026', 'OC-2026-00001', " + std::to_string(control) + ", '20100070970', " +
               lit(proveedor) + ", 'T001-7', 'F001-8', '1-001-2026', 'Torre Norte', 'PRD-1', " + lit(descripcion) +
               ", 'UND', " + num(cantidad) + ", 2.5, 'PEN', 'Rosa', " + lit(estado) + ")");
    }
};

TEST_F(Pagina, LinesFiltersTotalsAndReceptions) {
    const int64_t a = crear(Linea{.nro = "OC-2026-00001", .pedida = 10, .codigo = "PRD-A", .descripcion = "VÁLVULA"});
    const int64_t b = crear(Linea{.nro = "OC-2026-00002", .pedida = 4, .codigo = "", .descripcion = "SERVICIO"});
    crear(Linea{.nro = "OC-2026-00003", .pedida = 7, .descripcion = "OCULTA", .garantia = "[NO-KARDEX]"});
    crear(Linea{.nro = "OC-2026-00004", .pedida = 3, .descripcion = "COLUMNA", .noKardex = "false"});
    // The boolean marks a line NO-KARDEX as the text does, as the kardex and the database read it.
    crear(Linea{.nro = "OC-2026-00007", .pedida = 2, .descripcion = "MARCADA", .noKardex = "true"});
    crear(Linea{.nro = "OS-2026-00005", .pedida = 9, .descripcion = "SERVICIO OS"});
    movimiento("NIA-000001", a, 4, "ACTIVO");
    movimiento("NIA-000002", a, 5, "REVERTIDO");
    movimiento("NIA-000003", b, 4, "activo");

    qz::Response w = pagina();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(tiene(w, "<title>Almacén - QUIRSOLA Business Suite</title>"));
    EXPECT_TRUE(tiene(w, "Almacén · Recepción Física"));
    EXPECT_TRUE(tiene(w, "Alberto Almacenero"));
    // Quantities as stored, with the decimals they have.
    EXPECT_EQ(cifra(w, "k-pedida"), "17");
    EXPECT_EQ(cifra(w, "k-recibida"), "8");
    EXPECT_EQ(cifra(w, "k-saldo"), "9");
    EXPECT_FALSE(tiene(w, "OCULTA"));
    EXPECT_FALSE(tiene(w, "MARCADA"));
    EXPECT_TRUE(tiene(w, "COLUMNA"));
    EXPECT_FALSE(tiene(w, "SERVICIO OS"));
    EXPECT_TRUE(tiene(w, "Registrar ingreso físico total o parcial"));
    EXPECT_TRUE(tiene(w, "Seleccione un ítem pendiente."));
    EXPECT_TRUE(tiene(w, "id=\"r-responsable\" value=\"Alberto Almacenero\""));
    // Every reception is listed, reversed ones too; only the exact "ACTIVO" ones carry the id their
    // Revertir button reverts (the page's script puts the button and the note's link in).
    EXPECT_TRUE(tiene(w, "<tr><td>NIA-000002<td>"));
    EXPECT_EQ(veces(w, "<tr data-revertir="), 1u);
    const std::string activa = db.scalar("SELECT id FROM bd_almacen_movimientos WHERE nia = 'NIA-000001'");
    EXPECT_TRUE(tiene(w, "<tr data-revertir=\"" + activa + "\"><td>NIA-000001<td>")) << activa;

    struct Case {
        const char* name;
        std::string query;
        std::string pedida;
        std::vector<std::string> dentro, fuera;
    } cases[] = {
        {"PARCIAL elige RECEPCIÓN PARCIAL", "estado=parcial", "10", {"VÁLVULA"}, {"SERVICIO", "COLUMNA"}},
        {"RECIBIDO 100%", "estado=RECIBIDO+100%25", "4", {"SERVICIO"}, {"VÁLVULA"}},
        {"PENDIENTE", "estado=+pendiente+", "3", {"COLUMNA"}, {"VÁLVULA"}},
        {"TODOS", "estado=TODOS", "17", {"VÁLVULA", "SERVICIO", "COLUMNA"}, {}},
        {"texto en minúsculas con tilde", "q=+válvula", "10", {"VÁLVULA"}, {"COLUMNA"}},
        {"texto del número", "q=oc-2026-00004", "3", {"COLUMNA"}, {"VÁLVULA"}},
    };
    for (const auto& c : cases) {
        qz::Response f = pagina(c.query);
        ASSERT_EQ(f.status, 200) << c.name;
        EXPECT_EQ(cifra(f, "k-pedida"), c.pedida) << c.name;
        // A line's product cell (the next cell, its unit, opens with a bare <td>).
        for (const auto& s : c.dentro) EXPECT_TRUE(tiene(f, "<td>" + s + "<td>")) << c.name << ": " << s;
        for (const auto& s : c.fuera) EXPECT_FALSE(tiene(f, "<td>" + s + "<td>")) << c.name << ": " << s;
    }
    // The search text comes back as typed.
    EXPECT_TRUE(tiene(pagina("q=+válvula"), "value=\" válvula\""));
}

TEST_F(Pagina, WithoutPermissionThereIsNoFormButReversalsStillShow) {
    const int64_t a = crear(Linea{});
    movimiento("NIA-000001", a, 1, "ACTIVO");
    // The session's copy of the user says INACTIVO while the database still reads him (his change
    // not yet re-read): the page follows the session's copy; the database refuses him once it says so.
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado) VALUES ('BAJA1', 'Beatriz Baja', 'OPERADOR', 'ACTIVO') "
           "ON CONFLICT (usuario) DO UPDATE SET estado = 'ACTIVO'");
    qz::Response w = pagina("", sesion(inactivo()));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_FALSE(tiene(w, "Registrar ingreso físico total o parcial"));
    EXPECT_FALSE(tiene(w, "id=\"btn-recibir\""));
    EXPECT_EQ(veces(w, "<tr data-revertir="), 1u);
}

TEST_F(Pagina, ReadFailureShowsOnlyTheErrorCard) {
    crear(Linea{});
    const std::string url = qz::setting("rest_url");
    qz::overrideSetting("rest_url", "http://127.0.0.1:9");
    qz::Response w = pagina();
    qz::overrideSetting("rest_url", url);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(tiene(w, "class=\"err\" id=\"error\""));
    EXPECT_FALSE(tiene(w, "Total pedido"));
    EXPECT_FALSE(tiene(w, "<table"));
}

TEST_F(Pagina, HostileTextsStayInert) {
    const std::string malo = "<script>alert(1)</script>\"'&";
    const int64_t a = crear(Linea{.descripcion = malo, .proveedor = "\" onmouseover=\"alert(2)"});
    movimiento("NIA-1\"><script>alert(3)</script>", a, 1, "ACTIVO", malo, malo);
    qz::Response w = pagina();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_FALSE(tiene(w, "<script>alert"));
    EXPECT_FALSE(tiene(w, "\" onmouseover=\"alert(2)"));
    EXPECT_TRUE(tiene(w, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    // The note number is the cell's escaped text, which the page's script makes the link's text and
    // builds the address from.
    EXPECT_TRUE(tiene(w, "<td>NIA-1&#34;&gt;&lt;script&gt;alert(3)&lt;/script&gt;<td>"))
        << w.body.substr(w.body.find("<td>NIA-1"), 120);
    EXPECT_TRUE(tiene(w, "'/module/almacen/nia?nro=' + encodeURIComponent(a.textContent)"));

    qz::Response n = nia("nro=" + std::string("NIA-1%22%3E%3Cscript%3Ealert(3)%3C%2Fscript%3E"));
    ASSERT_EQ(n.status, 200) << n.body;
    EXPECT_FALSE(tiene(n, "<script>alert"));
    EXPECT_TRUE(tiene(n, "<title>NIA-1&#34;&gt;&lt;script&gt;alert(3)&lt;/script&gt; - NIA</title>") ||
                tiene(n, "<title>NIA-1&quot;&gt;&lt;script&gt;alert(3)&lt;/script&gt; - NIA</title>"))
        << n.body.substr(0, 300);
}

TEST_F(Pagina, EntryNote) {
    const int64_t a = crear(Linea{});
    movimiento("NIA-12", a, 2, "ACTIVO", "PRIMERO", "FERRETERÍA SUR");
    movimiento("NIA-12", a, 3, "REVERTIDO", "SEGUNDO");
    movimiento("NIA-13", a, 4, "ACTIVO", "AJENO");

    qz::Response w = nia("nro=+nia-12+");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(tiene(w, "<title>nia-12 - NIA</title>"));
    EXPECT_TRUE(tiene(w, "NOTA DE INGRESO"));
    EXPECT_TRUE(tiene(w, "DERVANTIA S.A.C."));
    EXPECT_TRUE(tiene(w, "RUC 20555000123"));
    EXPECT_TRUE(tiene(w, "Imprimir / Guardar PDF"));
    EXPECT_TRUE(tiene(w, "<b>Proveedor:</b> FERRETERÍA SUR"));
    EXPECT_TRUE(tiene(w, "<b>RUC:</b> 20100070970"));
    EXPECT_TRUE(tiene(w, "<b>Guía proveedor:</b> T001-7"));
    // Reversed rows are printed too, in id order; other notes are not.
    ASSERT_TRUE(tiene(w, "<td>PRIMERO</td>") && tiene(w, "<td>SEGUNDO</td>"));
    EXPECT_LT(w.body.find("<td>PRIMERO</td>"), w.body.find("<td>SEGUNDO</td>"));
    EXPECT_FALSE(tiene(w, "AJENO"));
    EXPECT_TRUE(tiene(w, "<td class=\"num\">2.5</td>"));

    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"sin nro", "", 400, "Falta NIA"},
        {"nro en blanco", "nro=+++", 400, "Falta NIA"},
        {"nro desconocido", "nro=NIA-99", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        qz::Response r = nia(c.query);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
        EXPECT_TRUE(r.header("Content-Type").starts_with("text/plain")) << c.name;
    }
}

}  // namespace
}  // namespace almacentest
