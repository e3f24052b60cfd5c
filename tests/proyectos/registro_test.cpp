// Registration, its suggestion and page, and the two master updates against the real stack.
#include <gtest/gtest.h>

#include "frame/reply.h"
#include "frame/settings.h"
#include "masterdata/maestros.h"
#include "masterdata/proyectos.h"
#include "tests/proyectos/entorno.h"

namespace proyectostest {
namespace {

const char* kFrio = "20601234567";  // FRIO ANDINO S.A.C. in the sandbox

std::string alta(const std::string& cc, const std::string& ruc, double margen = 0.25, const std::string& extra = "") {
    Json b = {{"unidad", " hvac "}, {"responsable", "jefe planta"}, {"mercado", "salud"}, {"cc", cc}, {"ruc", ruc},
              {"cliente", "nombre tecleado"}, {"proyecto", " chiller planta "}, {"doc_aprob", "oc 123"},
              {"direccion", "av. nicolas ayllon 2450"}, {"dolares", 10.5}, {"soles", 20}, {"margen", margen},
              {"montaje", true}};
    if (!extra.empty()) b.merge_patch(Json::parse(extra));
    return b.dump();
}

class Registro : public ConPila {
protected:
    qz::Response crear(const std::string& body, const std::string& conCookie = "<propia>") {
        qz::Response w;
        qz::handleCrearProyectoAPI(w, req("POST", "/api/proyectos/nuevo", "", body, conCookie));
        return w;
    }
};

TEST_F(Registro, OrdenDeLasComprobaciones) {
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"método", "GET", alta("X-1", kFrio), "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", alta("X-1", kFrio), "", 403, std::string(qz::kErrRolProyectos)},
        {"usuario inactivo", "POST", alta("X-1", kFrio), sesion(inactivo()), 403, std::string(qz::kErrRolProyectos)},
        {"no es JSON", "POST", "cc=1", "<propia>", 400, "Solicitud inválida"},
        {"número como texto", "POST", alta("X-1", kFrio, 0.25, R"({"soles":"20"})"), "<propia>", 400, "Solicitud inválida"},
        // The identity is checked before the blanks: an empty form gets the identity's text.
        {"todo en blanco", "POST", R"({"cc":"","ruc":""})", "<propia>", 400, "Ingrese RUC de 11 o DNI de 8 dígitos"},
        {"proyecto en blanco", "POST", alta("X-1", kFrio, 0.25, R"({"proyecto":"  "})"), "<propia>", 400,
         std::string(qz::kErrCompleteProyecto)},
        {"unidad en blanco", "POST", alta("X-1", kFrio, 0.25, R"({"unidad":""})"), "<propia>", 400,
         std::string(qz::kErrCompleteProyecto)},
        {"margen negativo", "POST", alta("X-1", kFrio, -0.01), "<propia>", 400, std::string(qz::kErrMargenNegativo)},
        {"venta negativa", "POST", alta("X-1", kFrio, 0.25, R"({"soles":-5})"), "<propia>", 400,
         std::string(qz::kErrVentaNegativa)},
        {"venta USD negativa", "POST", alta("X-1", kFrio, 0.25, R"({"dolares":-0.5})"), "<propia>", 400,
         std::string(qz::kErrVentaNegativa)},
    };
    for (auto& c : cases) {
        qz::Response w;
        qz::handleCrearProyectoAPI(w, req(c.method, "/api/proyectos/nuevo", "", c.body, c.cookie));
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
    }
    EXPECT_EQ(count("bd_proyectos"), "0");
    EXPECT_EQ(count("bd_auditoria"), "0");
}

TEST_F(Registro, AltaNuevaConMaestroYLibreta) {
    // The pair typed into each other's field is exchanged back; the code is trimmed, upper-cased.
    auto w = crear(alta("  100900-jp-2026 ", "nombre tecleado", 0, R"({"cliente":"20601234567"})"));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w), (Json{{"ok", true}, {"cc", "100900-JP-2026"}, {"message", std::string(qz::kMsgProyectoGuardado)}}));
    EXPECT_EQ(db.sql("SELECT cc || '|' || ruc_dni || '|' || cliente || '|' || proyecto_hvac || '|' || vendedor || '|' || "
                     "responsable || '|' || tipo_mercado || '|' || dolares || '|' || soles || '|' || margen_inicial || '|' || "
                     "orden_compra_servicio || '|' || (fecha_creacion_cc = '" + qz::fechaHoyDMY() + "') FROM bd_proyectos"),
              "100900-JP-2026|20601234567|FRIO ANDINO S.A.C.|CHILLER PLANTA|JEFE PLANTA|JEFE PLANTA|SALUD|10.5|20|0|OC 123|true");
    EXPECT_EQ(db.sql("SELECT razon_social || '|' || domicilio_fiscal FROM bd_maestros WHERE tipo_registro = 'CLIENTE' "
                     "AND ruc = '20601234567'"),
              "FRIO ANDINO S.A.C.|AV. NICOLAS AYLLON 2450");
    EXPECT_EQ(count("bd_direcciones_ruc", "ruc = '20601234567' AND fuente = 'SELECCION_CLIENTE'"), "1");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || modulo || '|' || accion || '|' || documento_ref || '|' || detalle_cambio "
                     "FROM bd_auditoria WHERE modulo = 'PROYECTOS / C.C.'"),
              "PROY1|PROYECTOS / C.C.|CREACIÓN|100900-JP-2026|Proyecto: CHILLER PLANTA | Cliente: FRIO ANDINO S.A.C. "
              "(20601234567) | Responsable: JEFE PLANTA | Unidad: HVAC");

    // The same code again: refused, nothing more written.
    auto otra = crear(alta("100900-JP-2026", kFrio));
    EXPECT_EQ(otra.status, 409);
    EXPECT_EQ(cuerpo(otra)["error"], std::string(qz::kErrCCConDatos));
    EXPECT_EQ(count("bd_proyectos"), "1");
    EXPECT_EQ(count("bd_auditoria", "modulo = 'PROYECTOS / C.C.'"), "1");
}

TEST_F(Registro, ActivacionDeReservadoYCodigosConDatos) {
    db.sql("INSERT INTO bd_proyectos (id, nro, cc, total_ventas, proyecto_hvac) VALUES (77, 'N-77', '100950-AB-2026', 5, ' ')");
    auto w = crear(alta("100950-ab-2026", kFrio));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(db.sql("SELECT id || '|' || nro || '|' || total_ventas || '|' || cliente || '|' || proyecto_hvac FROM bd_proyectos"),
              "77|N-77|5|FRIO ANDINO S.A.C.|CHILLER PLANTA");
    EXPECT_EQ(db.sql("SELECT accion FROM bd_auditoria WHERE modulo = 'PROYECTOS / C.C.'"), "ACTIVACIÓN DE C.C. RESERVADO");

    // A first row with only a document counts as data; a stored code differing in blanks is another code.
    db.sql("INSERT INTO bd_proyectos (cc, ruc_dni) VALUES ('100951-AB-2026', '20601234567'), (' 100952-AB-2026', '')");
    auto soloRuc = crear(alta("100951-AB-2026", kFrio));
    EXPECT_EQ(soloRuc.status, 409);
    EXPECT_EQ(crear(alta("100952-AB-2026", kFrio)).status, 200);
    EXPECT_EQ(count("bd_proyectos", "btrim(cc) = '100952-AB-2026'"), "2");
}

// A reserved row that changes between the read and the write (here: an update the database
// skips) is not reported as activated.
TEST_F(Registro, ActivacionSinFilaCambiadaFalla) {
    db.sql("CREATE OR REPLACE FUNCTION prueba_saltar_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
           "CREATE TRIGGER saltar BEFORE UPDATE ON bd_proyectos FOR EACH ROW EXECUTE FUNCTION prueba_saltar_update()");
    db.sql("INSERT INTO bd_proyectos (id, cc) VALUES (78, '100955-AB-2026')");
    auto w = crear(alta("100955-AB-2026", kFrio));
    db.sql("DROP TRIGGER saltar ON bd_proyectos; DROP FUNCTION prueba_saltar_update()");
    EXPECT_EQ(w.status, 500) << w.body;
    EXPECT_EQ(cuerpo(w)["error"], std::string(qz::kErrReservadoSinCambio));
    EXPECT_EQ(count("bd_auditoria", "modulo = 'PROYECTOS / C.C.'"), "0");
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'CLIENTE'"), "0");
}

TEST_F(Registro, ClienteConDNISinLibreta) {
    auto w = crear(alta("100960-JP-2026", "41234567"));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(db.sql("SELECT cliente FROM bd_proyectos"), "HUAMAN  JUAN CARLOS");
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'CLIENTE' AND ruc = '41234567'"), "1");
    EXPECT_EQ(count("bd_direcciones_ruc", "ruc = '41234567'"), "0");
}

TEST_F(Registro, LecturaFallidaNoEsAusencia) {
    db.sql("INSERT INTO bd_proyectos (cc, cliente) VALUES ('100970-JP-2026', 'OTRO')");
    db.sql("REVOKE SELECT ON bd_proyectos FROM authenticated, service_role");
    auto w = crear(alta("100970-JP-2026", kFrio));
    db.sql("GRANT SELECT ON bd_proyectos TO authenticated, service_role");
    EXPECT_EQ(w.status, 500) << w.body;
    EXPECT_EQ(cuerpo(w)["error"].get<std::string>().rfind("Supabase HTTP ", 0), 0u) << w.body;
    EXPECT_EQ(count("bd_proyectos"), "1");
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'CLIENTE'"), "0");
}

TEST_F(Registro, SugerenciaYPagina) {
    qz::Response s;
    qz::handleSugerirCCAPI(s, req("GET", "/api/proyectos/sugerir-cc", "unidad=MANTENIMIENTO&responsable=X&montaje=TRUE"));
    ASSERT_EQ(s.status, 200) << s.body;
    std::string cc = cuerpo(s)["cc"];
    EXPECT_TRUE(cc.starts_with("20") && cc.find("-MANT-") == 6) << cc;

    qz::Response sin;
    qz::handleSugerirCCAPI(sin, req("GET", "/api/proyectos/sugerir-cc", "unidad=HVAC", "", sesion(inactivo())));
    EXPECT_EQ(sin.status, 403);
    EXPECT_EQ(cuerpo(sin)["error"], "Sin permiso");

    struct Case {
        const char* query;
        const char* heading;
    } pages[] = {
        {"", "Nuevo Proyecto / Centro de Costo"},
        {"source=100002-CR-2018&mode=mod", "Nueva Modificación / Adicional de C.C."},
        {"source=100002-CR-2018&mode=%20repair%20", "Completar C.C. faltante"},
    };
    for (auto& c : pages) {
        qz::Response w;
        qz::handleNuevoProyectoPage(w, req("GET", "/module/proyectos/nuevo", c.query));
        EXPECT_EQ(w.status, 200) << c.query;
        EXPECT_NE(w.body.find(c.heading), std::string::npos) << c.query;
        EXPECT_NE(w.body.find("Proyecto / C.C. - QUIRSOLA Business Suite"), std::string::npos);
    }

    qz::Response fuera;
    qz::handleNuevoProyectoPage(fuera, req("GET", "/module/proyectos/nuevo", "", "", ""));
    EXPECT_EQ(fuera.status, 302);
    EXPECT_EQ(fuera.header("Location"), "/");
    qz::Response rol;
    qz::handleNuevoProyectoPage(rol, req("GET", "/module/proyectos/nuevo", "", "", sesion(inactivo())));
    EXPECT_EQ(rol.status, 403);
    EXPECT_EQ(rol.body, std::string(qz::kErrRolProyectos) + "\n");
}

class Maestros : public ConPila {};

TEST_F(Maestros, ProveedorCreadoYLuegoSoloBlancos) {
    qz::ProveedorOrden f{" 20601234567 ", " frio andino s.a.c. ", " av. uno 1 ", "150103", "", ""};
    ASSERT_TRUE(qz::ensureProveedorMaster(f));
    EXPECT_EQ(db.sql("SELECT razon_social || '|' || domicilio_fiscal || '|' || contacto || '|' || telefono "
                     "FROM bd_maestros WHERE tipo_registro = 'PROVEEDOR'"),
              "FRIO ANDINO S.A.C.|AV. UNO 1||");
    EXPECT_EQ(db.sql("SELECT fuente || '|' || es_fiscal FROM bd_direcciones_ruc"), "SELECCION_OC|false");

    // Blanks are filled, a stored value stays; the decoded-form overload reads keys in any case.
    db.sql("UPDATE bd_maestros SET telefono = '111', domicilio_fiscal = ''");
    qz::Value form{{"PROVEEDOR_RUC", "20601234567"}, {"proveedor_nombre", "Frio Andino S.A.C."},
                   {"proveedor_direccion", "av. dos 2"}, {"contacto", "Ana\r\nPérez"}, {"telefono", "222"}};
    ASSERT_TRUE(qz::ensureProveedorMaster(form));
    EXPECT_EQ(db.sql("SELECT domicilio_fiscal || '|' || contacto || '|' || telefono FROM bd_maestros"),
              "AV. DOS 2|Ana Pérez|111");

    // Another name of a known RUC: nothing inserted, no address recorded.
    db.truncate({"bd_direcciones_ruc"});
    ASSERT_TRUE(qz::ensureProveedorMaster(qz::ProveedorOrden{"20601234567", "ÁNDINO FRIO", "av. tres", "", "", ""}));
    EXPECT_EQ(count("bd_maestros"), "1");
    EXPECT_EQ(count("bd_direcciones_ruc"), "0");

    auto incompleto = qz::ensureProveedorMaster(qz::ProveedorOrden{"20601234567", "  ", "", "", "", ""});
    ASSERT_FALSE(incompleto);
    EXPECT_EQ(incompleto.error(), qz::kErrProveedorIncompleto);
}

TEST_F(Maestros, LecturaRechazadaDelProveedor) {
    db.sql("REVOKE SELECT ON bd_maestros FROM authenticated, service_role");
    auto s = qz::ensureProveedorMaster(qz::ProveedorOrden{"20601234567", "FRIO", "", "", "", ""});
    db.sql("GRANT SELECT ON bd_maestros TO authenticated, service_role");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), qz::kErrValidarProveedor);
    EXPECT_EQ(count("bd_maestros"), "0");
}

TEST_F(Maestros, ClientePrimeraFilaYDireccionVaciaLaConserva) {
    db.sql("INSERT INTO bd_maestros (id, tipo_registro, ruc, razon_social, domicilio_fiscal) VALUES "
           "(1, 'CLIENTE', '20601234567', 'VIEJO', 'AV. VIEJA'), (2, 'CLIENTE', '20601234567', 'OTRO', 'X')");
    ASSERT_TRUE(qz::ensureClienteMaster(" 20601234567 ", "nuevo nombre", "  "));
    EXPECT_EQ(db.sql("SELECT string_agg(razon_social || '|' || domicilio_fiscal, ',' ORDER BY id) FROM bd_maestros"),
              "NUEVO NOMBRE|AV. VIEJA,OTRO|X");
    ASSERT_TRUE(qz::ensureClienteMaster("", "x", "y"));  // nothing to do
    EXPECT_EQ(count("bd_maestros"), "2");
}

TEST_F(Maestros, BusquedaDeProveedores) {
    db.sql("INSERT INTO bd_maestros (id, tipo_registro, ruc, razon_social) VALUES "
           "(1, 'PROVEEDOR', '20601234567', 'Frio Andino'), (2, 'PROVEEDOR', '20601234567', 'FRIO ANDINO'), "
           "(3, 'CLIENTE', '20601234567', 'FRIO ANDINO'), (4, 'PROVEEDOR', '20498765432', 'CHASKI')");
    qz::Response w;
    qz::handleProveedoresAPI(w, req("GET", "/api/proveedores", "q=%20frio%20"));
    ASSERT_EQ(w.status, 200) << w.body;
    Json rows = cuerpo(w)["rows"];
    ASSERT_EQ(rows.size(), 1u) << w.body;
    EXPECT_EQ(rows[0]["id"], 2);
    EXPECT_TRUE(rows[0]["telefono"].is_null());
    EXPECT_EQ(rows[0].size(), 7u);

    // A blank query reads nothing: it answers even with the database out of reach.
    qz::overrideSetting("rest_url", "http://127.0.0.1:1");
    qz::Response vacio;
    qz::handleProveedoresAPI(vacio, req("GET", "/api/proveedores", "q=%20%20"));
    qz::Response caido;
    qz::handleProveedoresAPI(caido, req("GET", "/api/proveedores", "q=x"));
    qz::overrideSetting("rest_url", db.restUrl);
    EXPECT_EQ(vacio.status, 200);
    EXPECT_EQ(cuerpo(vacio), (Json{{"ok", true}, {"rows", Json::array()}}));
    EXPECT_EQ(caido.status, 500);
    EXPECT_EQ(cuerpo(caido)["ok"], false);
}

}  // namespace
}  // namespace proyectostest
