// Cost-centre editing against the real stack: live rows, historic registration, refusals.
#include <gtest/gtest.h>

#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/cc_edicion_v55.h"
#include "masterdata/proyectos.h"
#include "tests/proyectos/entorno.h"

namespace proyectostest {
namespace {

// A historic record of the embedded dataset that is active and alone in its version.
const char* kHistorico = "100002-CR-2018";

std::string edicion(int64_t id, const std::string& cc, const std::string& extra = "") {
    Json b = {{"id", id}, {"cc", cc}, {"ruc", "20601234567"}, {"cliente", "lo que sea"}, {"proyecto", " obra nueva "},
              {"responsable", " ana "}, {"mercado", "salud"}, {"doc_aprob", "oc 9"}, {"dolares", 1}, {"soles", 2},
              {"margen", -0.5}};
    if (!extra.empty()) b.merge_patch(Json::parse(extra));
    return b.dump();
}

class Edicion : public ConPila {
protected:
    qz::Response guardar(const std::string& body, const std::string& conCookie = "<propia>") {
        qz::Response w;
        qz::handleEditarProyectoAPI(w, req("POST", "/api/proyectos/editar", "", body, conCookie));
        return w;
    }
    qz::Response pagina(const std::string& query, const std::string& conCookie = "<propia>") {
        qz::Response w;
        qz::handleEditarProyectoPage(w, req("GET", "/module/proyectos/editar", query, "", conCookie));
        return w;
    }
};

TEST_F(Edicion, ViveYConservaLoQueNoSeEdita) {
    db.sql("INSERT INTO bd_proyectos (id, cc, ruc_dni, cliente, proyecto_hvac, total_ventas, margen_final, fecha_venta, "
           "fecha_creacion_cc) VALUES (41, '100800-AN-2026', '20601234567', 'FRIO', 'OBRA', 99, 0.3, '01/01/2026', '02/02/2025')");
    auto p = pagina("cc=%20100800-an-2026%20");
    ASSERT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("value=\"100800-AN-2026\""), std::string::npos) << p.body;
    EXPECT_EQ(p.body.find("C.C. histórico"), std::string::npos);

    auto w = guardar(edicion(41, "100800-an-2026"));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w), Json::parse(R"({"ok":true,"message":"Proyecto / C.C. actualizado"})"));
    EXPECT_EQ(db.sql("SELECT cc || '|' || cliente || '|' || proyecto_hvac || '|' || vendedor || '|' || responsable || '|' || "
                     "tipo_mercado || '|' || margen_inicial || '|' || orden_compra_servicio || '|' || total_ventas || '|' || "
                     "margen_final || '|' || fecha_venta || '|' || fecha_creacion_cc FROM bd_proyectos"),
              "100800-AN-2026|FRIO ANDINO S.A.C.|OBRA NUEVA|ANA|ANA|SALUD|-0.5|OC 9|99|0.3|01/01/2026|02/02/2025");
    EXPECT_EQ(db.sql("SELECT accion || '|' || documento_ref || '|' || detalle_cambio FROM bd_auditoria "
                     "WHERE modulo = 'PROYECTOS / C.C.'"),
              "EDICIÓN|100800-AN-2026|Cliente FRIO ANDINO S.A.C. | Proyecto  obra nueva ");
    // The official fiscal address of the RUC reaches the client master.
    EXPECT_EQ(db.sql("SELECT razon_social || '|' || domicilio_fiscal FROM bd_maestros WHERE tipo_registro = 'CLIENTE'"),
              "FRIO ANDINO S.A.C.|AV. NICOLAS AYLLON 2450 - ATE - LIMA - LIMA");

    // A page built with another id, or as historic, is refused as changed.
    for (int64_t id : {0, 42}) {
        auto v = guardar(edicion(id, "100800-AN-2026"));
        EXPECT_EQ(v.status, 409);
        EXPECT_EQ(cuerpo(v)["error"], std::string(qz::kErrCCCambio));
    }
}

// The live row changes between the check and the write (an update the database skips).
TEST_F(Edicion, FilaVivaSinCambioEsConflicto) {
    db.sql("INSERT INTO bd_proyectos (id, cc, ruc_dni, cliente, proyecto_hvac) VALUES (43, '100801-AN-2026', '1', 'C', 'P')");
    db.sql("CREATE OR REPLACE FUNCTION prueba_saltar_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
           "CREATE TRIGGER saltar BEFORE UPDATE ON bd_proyectos FOR EACH ROW EXECUTE FUNCTION prueba_saltar_update()");
    auto w = guardar(edicion(43, "100801-AN-2026"));
    db.sql("DROP TRIGGER saltar ON bd_proyectos; DROP FUNCTION prueba_saltar_update()");
    EXPECT_EQ(w.status, 409) << w.body;
    EXPECT_EQ(cuerpo(w)["error"], std::string(qz::kErrCCCambio));
    EXPECT_EQ(count("bd_auditoria", "modulo = 'PROYECTOS / C.C.'"), "0");
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'CLIENTE'"), "0");
}

TEST_F(Edicion, HistoricoSeRegistraUnaSolaVez) {
    auto p = pagina(std::string("cc=") + kHistorico);
    ASSERT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("C.C. histórico: al guardar se registrará en la nube"), std::string::npos);

    auto w = guardar(edicion(0, kHistorico));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(db.sql("SELECT cc || '|' || cliente || '|' || proyecto_hvac || '|' || total_ventas || '|' || fecha_venta || '|' "
                     "|| fecha_creacion_cc FROM bd_proyectos"),
              "100002-CR-2018|FRIO ANDINO S.A.C.|OBRA NUEVA|742974.81|08/01/2018|07/05/2018");
    // The function wrote the only audit row of this path, with the user it was given.
    EXPECT_EQ(db.sql("SELECT usuario || '|' || accion || '|' || documento_ref FROM bd_auditoria"),
              "PROY1|REGULARIZACIÓN|100002-CR-2018");

    // The page opened before the registration still carries id 0.
    auto otra = guardar(edicion(0, kHistorico));
    EXPECT_EQ(otra.status, 409);
    EXPECT_EQ(cuerpo(otra)["error"], std::string(qz::kErrCCCambio));

    // The function itself refuses a code that is already registered.
    qz::Value r;
    auto s = qz::rpcJSON(qz::kFuncionRegularizarCC,
                         qz::Value{{"p_datos", {{"cc", kHistorico}, {"ruc_dni", "1"}, {"cliente", "c"}, {"proyecto_hvac", "p"}}},
                                   {"p_usuario", "X"}},
                         &r);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("ya está registrado"), std::string::npos) << s.error();
    EXPECT_EQ(count("bd_proyectos"), "1");
    // What the refused save still completed of the client's master data leaves that change's own row.
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria WHERE modulo <> 'MAESTROS / DIRECCIONES'"), "1");
}

TEST_F(Edicion, Rechazos) {
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"método", "GET", edicion(0, kHistorico), "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", edicion(0, kHistorico), "", 401, "Sesión no válida"},
        {"usuario inactivo", "POST", edicion(0, kHistorico), sesion(inactivo()), 403,
         "Su rol no tiene permiso para emitir documentos logísticos"},
        {"id negativo", "POST", edicion(-1, kHistorico), "<propia>", 400, "Solicitud inválida"},
        {"id fraccionario", "POST", edicion(0, kHistorico, R"({"id":1.5})"), "<propia>", 400, "Solicitud inválida"},
        {"cc en blanco", "POST", edicion(0, "  "), "<propia>", 400, "Solicitud inválida"},
        {"documento corto", "POST", edicion(0, kHistorico, R"({"ruc":"123"})"), "<propia>", 400,
         "Ingrese RUC de 11 o DNI de 8 dígitos"},
        {"proyecto en blanco", "POST", edicion(0, kHistorico, R"({"proyecto":" "})"), "<propia>", 400,
         std::string(qz::kErrCCObligatorios)},
        {"venta USD negativa", "POST", edicion(0, kHistorico, R"({"dolares":-5})"), "<propia>", 400,
         std::string(qz::kErrVentaNegativa)},
        {"venta PEN negativa", "POST", edicion(0, kHistorico, R"({"soles":-0.01})"), "<propia>", 400,
         std::string(qz::kErrVentaNegativa)},
        {"código desconocido", "POST", edicion(0, "999999-ZZ-2030"), "<propia>", 409, std::string(qz::kErrCCNoEncontrado)},
    };
    for (auto& c : cases) {
        qz::Response w;
        qz::handleEditarProyectoAPI(w, req(c.method, "/api/proyectos/editar", "", c.body, c.cookie));
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
    }
    EXPECT_EQ(count("bd_proyectos"), "0");
    EXPECT_EQ(count("bd_auditoria"), "0");

    EXPECT_EQ(pagina("cc=%20").body, "Falta C.C.\n");
    EXPECT_EQ(pagina("cc=%20").status, 400);
    EXPECT_EQ(pagina("cc=X", sesion(inactivo())).status, 403);
    auto desconocido = pagina("cc=999999-ZZ-2030");
    EXPECT_EQ(desconocido.status, 200);
    EXPECT_NE(desconocido.body.find(qz::kErrCCNoEncontrado), std::string::npos);
    EXPECT_EQ(desconocido.body.find("GUARDAR CAMBIOS"), std::string::npos);
}

}  // namespace
}  // namespace proyectostest
