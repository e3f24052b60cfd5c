// The treasury page and the voucher rendered in-process from the real database: summaries of
// current orders, filters, key figures, the 250 newest movements, refusals and hostile texts.
#include "inventory/tesoreria.h"
#include "tests/tesoreria/entorno.h"

namespace tesoreriatest {
namespace {

class Pagina : public ConBase {
protected:
    qz::Response pagina(const std::string& query = "", const std::string& conCookie = "<propia>") const {
        qz::Response w;
        qz::handleTesoreria(w, req("GET", "/module/tesoreria", query, "", conCookie));
        return w;
    }
    qz::Response voucher(const std::string& query) const {
        qz::Response w;
        qz::handleTesoreriaVoucherPage(w, req("GET", "/module/tesoreria/voucher", query));
        return w;
    }
    static bool tiene(const qz::Response& w, const std::string& s) { return w.body.find(s) != std::string::npos; }
    static std::string cifra(const qz::Response& w, const std::string& id) {
        auto at = w.body.find("id=\"" + id + "\">");
        if (at == std::string::npos) return "<sin " + id + ">";
        at = w.body.find('>', at) + 1;
        return w.body.substr(at, w.body.find('<', at) - at);
    }
};

TEST_F(Pagina, SummariesFiltersAndKeyFigures) {
    crear(Orden{.nro = "OC-2026-00001", .total = 100, .moneda = "DOLARES"});
    crear(Orden{.nro = "OC-2026-00002", .lineas = 2, .total = 100, .pagado = 40, .estado = "ADELANTO", .ruc = "20600000001"});
    crear(Orden{.nro = "OC-2026-00003", .total = 500, .estado = "ANULADO"});
    // Replaced by a modification: only the newest version is a current order.
    crear(Orden{.nro = "OC-2026-00004", .total = 70});
    crear(Orden{.nro = "OC-2026-00004-MOD01", .total = 75});

    qz::Response w = pagina();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(tiene(w, "<title>Tesorería - QUIRSOLA Business Suite</title>"));
    EXPECT_EQ(cifra(w, "k-total"), "S/ 175.00 · US$ 100.00");
    EXPECT_EQ(cifra(w, "k-saldo"), "S/ 135.00 · US$ 100.00");
    EXPECT_EQ(cifra(w, "k-count"), "3");
    EXPECT_FALSE(tiene(w, "<b>OC-2026-00003</b>"));  // its ledger rows still show below
    EXPECT_FALSE(tiene(w, "<b>OC-2026-00004</b>"));
    EXPECT_TRUE(tiene(w, "<b>OC-2026-00004-MOD01</b>"));
    EXPECT_TRUE(tiene(w, "Registrar pago / adelanto"));
    EXPECT_TRUE(tiene(w, "Seleccione una orden en la tabla."));
    // Newest number first.
    EXPECT_LT(w.body.find("<b>OC-2026-00004-MOD01</b>"), w.body.find("<b>OC-2026-00001</b>"));

    struct Case {
        const char* name;
        std::string query;
        std::string count;
        std::string total;
    } cases[] = {
        {"soles y dólares nunca se suman", "q=OC-2026-0000&estado=", "3", "S/ 175.00 · US$ 100.00"},
        {"PEND es contención", "estado=pend", "2", "S/ 75.00 · US$ 100.00"},
        {"TODOS", "estado=TODOS", "3", "S/ 175.00 · US$ 100.00"},
        {"ADELANTO", "estado=+adelanto+", "1", "S/ 100.00"},
        {"RUC del proveedor", "q=20600000001", "1", "S/ 100.00"},
        {"cliente final no se busca", "q=MINERO", "0", ""},
        {"solo dólares", "q=OC-2026-00001", "1", "US$ 100.00"},
    };
    for (auto& c : cases) {
        qz::Response f = pagina(c.query);
        EXPECT_EQ(cifra(f, "k-count"), c.count) << c.name;
        EXPECT_EQ(cifra(f, "k-total"), c.total) << c.name;
    }
}

TEST_F(Pagina, ReadOnlyUserSeesNoPaymentBoxAndQueryStaysUntrimmed) {
    crear(Orden{.nro = "OC-2026-00001"});
    // The session's copy of the user says INACTIVO while the database still reads him (his change
    // not yet re-read): the page follows the session's copy; the database refuses him once it says so.
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado) VALUES ('BAJA1', 'Beatriz Baja', 'OPERADOR', 'ACTIVO') "
           "ON CONFLICT (usuario) DO UPDATE SET estado = 'ACTIVO'");
    qz::Response w = pagina("q=+oc-2026+", sesion(inactivo()));
    ASSERT_EQ(w.status, 200);
    EXPECT_FALSE(tiene(w, "Registrar pago / adelanto"));
    EXPECT_TRUE(tiene(w, "value=\" oc-2026 \"")) << w.body.substr(0, 200);
    EXPECT_EQ(cifra(w, "k-count"), "1");
}

TEST_F(Pagina, LedgerShowsThe250NewestRows) {
    crear(Orden{.nro = "OC-2026-00001", .compromiso = false});
    db.sql("INSERT INTO bd_pagos (nro_orden, tipo_movimiento, observacion) "
           "SELECT 'OC-2026-00001', 'ADELANTO', 'mov-' || g || '.' FROM generate_series(1, 300) g");
    qz::Response w = pagina();
    EXPECT_TRUE(tiene(w, ">mov-300.<"));
    EXPECT_TRUE(tiene(w, ">mov-51.<"));
    EXPECT_FALSE(tiene(w, ">mov-50.<"));
    EXPECT_FALSE(tiene(w, ">mov-1.<"));
    EXPECT_LT(w.body.find(">mov-300.<"), w.body.find(">mov-299.<"));
}

TEST_F(Pagina, FailedCatalogueShowsTheErrorOnly) {
    db.useGateway();
    qz::overrideSetting("rest_url", "http://127.0.0.1:1");
    qz::Response w = pagina();
    db.useGateway();
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(tiene(w, "id=\"error\""));
    EXPECT_FALSE(tiene(w, "k-total"));
}

TEST_F(Pagina, HostileTextsAreEscapedOnPageAndVoucher) {
    const std::string hostil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>";
    crear(Orden{.nro = "OC-2026-00009", .cliente = hostil, .proyecto = hostil, .cc = "1-001-2026\" onclick=\"x"});
    db.sql("INSERT INTO bd_pagos (nro_orden, tipo_movimiento, medio_pago, nro_operacion, observacion) VALUES ('OC-2026-00009', " +
           lit(hostil) + ", " + lit(hostil) + ", " + lit(hostil) + ", " + lit(hostil) + ")");
    // A number that closes the attribute or changes the voucher address stays inside its value.
    crear(Orden{.nro = "OC-2026-00008\" onmouseover=\"x&nro=OC-1", .compromiso = false});
    qz::Response conNumeroHostil = pagina();
    EXPECT_FALSE(tiene(conNumeroHostil, "\" ONMOUSEOVER=\"X")) << conNumeroHostil.body;
    EXPECT_TRUE(tiene(conNumeroHostil, "data-nro=\"OC-2026-00008&#34; ONMOUSEOVER=&#34;X&amp;NRO=OC-1\""))
        << conNumeroHostil.body;
    // The voucher's address is made in the browser from the row's number (the row's controls come
    // in from the list's template), never spliced into the page.
    EXPECT_FALSE(tiene(conNumeroHostil, "voucher?nro=OC-2026-00008")) << conNumeroHostil.body;
    for (const qz::Response& w : {pagina(), voucher("nro=OC-2026-00009")}) {
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_FALSE(tiene(w, "<script>alert(1)")) << w.body;
        EXPECT_FALSE(tiene(w, "<img src=x")) << w.body;
        EXPECT_FALSE(tiene(w, "\" onclick=\"x")) << w.body;
        EXPECT_TRUE(tiene(w, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    }
}

TEST_F(Pagina, VoucherOfOneCurrentOrder) {
    crear(Orden{.nro = "OC-2026-00005", .total = 200, .moneda = "DOLARES"});
    crear(Orden{.nro = "OC-2026-00006", .total = 10});
    crear(Orden{.nro = "OC-2026-00007", .total = 10, .estado = "ANULADO"});
    db.sql("INSERT INTO bd_pagos (nro_orden, tipo_movimiento, observacion, monto_abonado) VALUES "
           "('oc-2026-00005', 'ADELANTO', 'segundo-mov', 50), ('OC-2026-00006', 'ADELANTO', 'de-otra-orden', 5)");

    qz::Response w = voucher("nro=+oc-2026-00005+");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(tiene(w, "<title>Voucher Tesorería</title>"));
    EXPECT_TRUE(tiene(w, "VOUCHER / CONSTANCIA DE TESORERÍA"));
    EXPECT_TRUE(tiene(w, "DERVANTIA S.A.C."));
    EXPECT_TRUE(tiene(w, "RUC 20555000123"));
    EXPECT_TRUE(tiene(w, "<span id=\"v-nro\">OC-2026-00005</span>"));
    EXPECT_TRUE(tiene(w, "<b>Moneda:</b> USD"));
    EXPECT_TRUE(tiene(w, "<b>Total:</b> 200.00"));
    EXPECT_FALSE(tiene(w, "de-otra-orden"));
    // Oldest first, the commitment row included.
    auto compromiso = w.body.find("GENERADO AUTOMÁTICAMENTE AL EMITIR OC-2026-00005");
    ASSERT_NE(compromiso, std::string::npos);
    EXPECT_LT(compromiso, w.body.find("segundo-mov"));
    // Amounts with two decimals, whatever their size: never a number's scientific form.
    db.sql("INSERT INTO bd_pagos (nro_orden, tipo_movimiento, observacion, monto_abonado, monto_neto_proveedor) VALUES "
           "('OC-2026-00005', 'ADELANTO', 'grande', 4374883.83, 13853798.8)");
    qz::Response grande = voucher("nro=OC-2026-00005");
    ASSERT_EQ(grande.status, 200) << grande.body;
    EXPECT_TRUE(tiene(grande, ">4374883.83<")) << grande.body;
    EXPECT_TRUE(tiene(grande, ">13853798.80<")) << grande.body;
    EXPECT_FALSE(tiene(grande, "e+06")) << grande.body;

    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"sin número", "", 400, "Falta orden\n"},
        {"número en blanco", "nro=++", 400, "Falta orden\n"},
        {"orden anulada", "nro=OC-2026-00007", 404, "Orden no encontrada\n"},
        {"orden inexistente", "nro=OC-2026-99999", 404, "Orden no encontrada\n"},
    };
    for (auto& c : cases) {
        qz::Response r = voucher(c.query);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
}

}  // namespace
}  // namespace tesoreriatest
