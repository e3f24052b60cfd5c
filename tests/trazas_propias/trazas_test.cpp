// What a write function stores is its own, over real sockets (the program, the gateway,
// PostgreSQL), with a staff member's own token calling the functions with columns of its choosing:
// a guide's send record moves only through its steps (a verdict only on a ticket stored before,
// never on an annulled guide, an acceptance never replaced), an audit row's module, action and
// reference are the function's (the database's modules under no spelling of a caller's), a change
// of a supplier or of the address book leaves its trace, and an EG07 import stores what the file
// says and the import's own state. Each refusal changes nothing; each step leaves its audit row.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/erp_sin_base.h"
#include "tests/support/process.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

struct TrazasPropias : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string token;  // an OPERADOR's, as sign-in signs it

    void SetUp() override {
        ASSERT_TRUE(db.ready());
        db.truncate({"bd_usuarios", "bd_auditoria", "bd_guias", "bd_maestros", "bd_direcciones_ruc", "bd_control", "bd_pagos",
                     "bd_almacen_movimientos", "bd_kardex_movimientos"});
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
               "('OPER1', 'OPERADORA UNO', 'OPERADOR', 'ACTIVO', extensions.crypt('Oper-Clave-1', extensions.gen_salt('bf', 4)))");
        auto a = rest("POST", "rpc/quirsola_iniciar_sesion", Json{{"p_usuario", "OPER1"}, {"p_clave", "Oper-Clave-1"}}.dump(),
                      db.apiKey);
        token = a.json().is_object() ? a.json().value("token", "") : "";
        ASSERT_FALSE(token.empty()) << a.body;
    }
    Answer rest(const std::string& method, const std::string& path, const std::string& body, const std::string& bearer) const {
        httplib::Client c(db.restUrl);
        c.set_read_timeout(30, 0);
        httplib::Headers h{{"apikey", db.apiKey}, {"Authorization", "Bearer " + bearer}};
        httplib::Result r = method == "GET" ? c.Get("/rest/v1/" + path, h) : c.Post("/rest/v1/" + path, h, body, "application/json");
        return r ? Answer{r->status, r->body} : Answer{};
    }
    Answer rpc(const std::string& funcion, const Json& args) const { return rest("POST", "rpc/" + funcion, args.dump(), token); }
    std::string auditoria(const std::string& donde) const {
        return db.scalar("SELECT coalesce(string_agg(concat_ws('|', usuario, modulo, accion, documento_ref), ';' ORDER BY id), '') "
                         "FROM bd_auditoria WHERE " + donde);
    }
    Json detalleDe(const std::string& donde) const {
        return Json::parse(db.scalar("SELECT detalle_cambio FROM bd_auditoria WHERE " + donde + " ORDER BY id DESC LIMIT 1"),
                           nullptr, false);
    }
};

// ---- a guide's send record ----

Json compuerta(const char* nro, long long id, Json esperado, Json cambios) {
    return Json{{"p_nro", nro}, {"p_ids", Json::array({id})}, {"p_esperado", std::move(esperado)}, {"p_cambios", std::move(cambios)}};
}

TEST_F(TrazasPropias, AGuidesSendRecordMovesOnlyThroughItsOwnSteps) {
    db.sql("INSERT INTO bd_guias (id, nro_guia, estado, estado_sunat, ticket_sunat, cdr_codigo, cdr_mensaje, detalle_json) VALUES "
           "(2, 'T001-2', 'REGISTRADA INTERNA', 'NO ENVIADA', NULL, NULL, NULL, '{\"origen\":\"A\"}'),"
           "(4, 'T001-4', 'ANULADA', 'NO ENVIADA', NULL, NULL, NULL, '{}'),"
           "(5, 'T001-5', 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', 'tk-5', '0', 'La Guia ha sido aceptada', '{}'),"
           "(6, 'T001-6', 'REGISTRADA INTERNA', 'RECHAZADA SUNAT', 'tk-6', '2000', 'Rechazada', '{}'),"
           "(7, 'T001-7', 'REGISTRADA INTERNA', 'PENDIENTE CDR', NULL, NULL, 'Envío iniciado', '{\"sunat_envio\":{\"id\":\"r7\"}}'),"
           "(8, 'T001-8', 'ANULADA', 'PENDIENTE CDR', 'tk-8', NULL, NULL, '{}');"
           "ANALYZE bd_guias");
    const Json enviable{{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}};
    const Json anulada{{"estado", "ANULADA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}};
    const Json aceptada{{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"ticket_sunat", "tk-5"}};
    const Json rechazada{{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "RECHAZADA SUNAT"}, {"ticket_sunat", "tk-6"}};
    const Json reclamada{{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", nullptr}};
    const Json anuladaConTicket{{"estado", "ANULADA"}, {"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", "tk-8"}};
    const Json veredicto{{"estado_sunat", "ACEPTADA SUNAT"}, {"estado", "ACEPTADA SUNAT"}, {"ticket_sunat", "FALSO-0001"},
                         {"cdr_codigo", "0"}, {"cdr_mensaje", "La Guia ha sido aceptada"}};
    const Json cdrAceptado{{"estado_sunat", "ACEPTADA SUNAT"}, {"estado", "ACEPTADA SUNAT"}, {"cdr_codigo", "0"},
                           {"cdr_mensaje", "La Guia ha sido aceptada"}};
    struct Caso {
        const char* name;
        Json args;
    } rechazos[] = {
        {"a verdict on a sendable guide with a fresh ticket", compuerta("T001-2", 2, enviable, veredicto)},
        {"a verdict on a claimed guide with the ticket it supplies", compuerta("T001-7", 7, reclamada, veredicto)},
        {"a sendable guide parked on an invented ticket", compuerta("T001-2", 2, enviable,
                                                                   {{"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", "FALSO-0002"}})},
        {"a claim on an annulled guide", compuerta("T001-4", 4, anulada, {{"estado_sunat", "PENDIENTE CDR"}})},
        {"a verdict on an annulled guide", compuerta("T001-4", 4, anulada, veredicto)},
        {"a verdict on an annulled guide that holds a ticket", compuerta("T001-8", 8, anuladaConTicket, cdrAceptado)},
        {"an accepted guide's CDR rewritten", compuerta("T001-5", 5, aceptada, {{"cdr_codigo", "0"}, {"cdr_mensaje", "otro texto"}})},
        {"an accepted guide's CDR code changed", compuerta("T001-5", 5, aceptada, {{"cdr_codigo", "2000"}})},
        {"a rejected guide turned accepted on another ticket", compuerta("T001-6", 6, rechazada, veredicto)},
        {"a rejected guide's CDR rewritten", compuerta("T001-6", 6, rechazada, {{"cdr_mensaje", "aceptada al final"}})},
        {"a rejected guide rejected again", compuerta("T001-6", 6, rechazada,
                                                      {{"estado_sunat", "RECHAZADA SUNAT"}, {"cdr_codigo", "2335"}, {"cdr_mensaje", "x"}})},
        {"a rejected guide back to pending", compuerta("T001-6", 6, rechazada, {{"estado_sunat", "PENDIENTE CDR"}})},
        {"a CDR message on a sendable guide", compuerta("T001-2", 2, enviable, {{"cdr_codigo", "0"}, {"cdr_mensaje", "ok"}})},
        {"a claimed guide's ticket with its verdict's code", compuerta("T001-7", 7, reclamada,
                                                                       {{"ticket_sunat", "tk-7"}, {"cdr_codigo", "0"}})},
    };
    const std::string guias = "SELECT md5(string_agg(g::text, ',' ORDER BY id)) FROM bd_guias g";
    const std::string antes = db.scalar(guias);
    for (const auto& c : rechazos) {
        auto a = rpc("quirsola_guia_compuerta", c.args);
        EXPECT_GE(a.status, 400) << c.name << ": " << a.body;
    }
    EXPECT_EQ(db.scalar(guias), antes);
    EXPECT_EQ(auditoria("true"), "");

    // The steps of a send, one call each: the ticket alone, then the verdict with its CDR.
    auto ticket = rpc("quirsola_guia_compuerta", compuerta("T001-7", 7, reclamada, {{"ticket_sunat", "tk-7"}}));
    ASSERT_EQ(ticket.status, 200) << ticket.body;
    EXPECT_EQ(ticket.json().value("ids", Json()), Json::array({7}));
    Json conTicket = reclamada;
    conTicket["ticket_sunat"] = "tk-7";
    // A verdict whose code says otherwise is not SUNAT's.
    auto contradicho = rpc("quirsola_guia_compuerta", compuerta("T001-7", 7, conTicket,
                                                                {{"estado_sunat", "ACEPTADA SUNAT"}, {"cdr_codigo", "2000"},
                                                                 {"cdr_mensaje", "x"}}));
    EXPECT_GE(contradicho.status, 400) << contradicho.body;
    auto aceptar = rpc("quirsola_guia_compuerta", compuerta("T001-7", 7, conTicket, cdrAceptado));
    ASSERT_EQ(aceptar.status, 200) << aceptar.body;
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', estado, estado_sunat, ticket_sunat, cdr_codigo) FROM bd_guias WHERE id = 7"),
              "ACEPTADA SUNAT|ACEPTADA SUNAT|tk-7|0");
    // Never replaced: not by a rejection, not by another CDR.
    Json yaAceptada = conTicket;
    yaAceptada["estado"] = "ACEPTADA SUNAT";
    yaAceptada["estado_sunat"] = "ACEPTADA SUNAT";
    EXPECT_GE(rpc("quirsola_guia_compuerta", compuerta("T001-7", 7, yaAceptada,
                                                       {{"estado_sunat", "RECHAZADA SUNAT"}, {"cdr_codigo", "2000"}, {"cdr_mensaje", "x"}}))
                  .status,
              400);
    EXPECT_GE(rpc("quirsola_guia_compuerta", compuerta("T001-7", 7, yaAceptada, {{"cdr_mensaje", "otro"}})).status, 400);

    // A rejection gives way to the acceptance a later CDR of its own ticket brings, as recovery does.
    auto tardia = rpc("quirsola_guia_compuerta", compuerta("T001-6", 6, rechazada, cdrAceptado));
    ASSERT_EQ(tardia.status, 200) << tardia.body;

    // The claim of the sendable guide, and its release while its send never began.
    auto reclamo = rpc("quirsola_guia_compuerta",
                       compuerta("T001-2", 2, enviable,
                                 {{"estado_sunat", "PENDIENTE CDR"}, {"cdr_mensaje", "Envío iniciado"},
                                  {"detalle_json", {{"origen", "A"}, {"sunat_payload", {{"tipoDoc", "09"}}},
                                                    {"sunat_envio", {{"id", "r2"}, {"estado_sunat_anterior", "NO ENVIADA"}}}}}}));
    ASSERT_EQ(reclamo.status, 200) << reclamo.body;
    auto liberado = rpc("quirsola_liberar_reclamo_guia", Json{{"p_nro", "T001-2"}, {"p_reclamo", "r2"}});
    ASSERT_EQ(liberado.status, 200) << liberado.body;
    EXPECT_EQ(liberado.json().value("liberada", false), true) << liberado.body;

    // One audit row per step, the token's user, with the record before and after.
    EXPECT_EQ(auditoria("modulo = 'GUÍAS GRE'"),
              "OPER1|GUÍAS GRE|TICKET REGISTRADO|T001-7;"
              "OPER1|GUÍAS GRE|RECUPERACIÓN CDR|T001-7;"
              "OPER1|GUÍAS GRE|RECUPERACIÓN CDR|T001-6;"
              "OPER1|GUÍAS GRE|RECLAMO DE ENVÍO|T001-2;"
              "OPER1|GUÍAS GRE|RECLAMO LIBERADO|T001-2");
    EXPECT_EQ(detalleDe("accion = 'RECLAMO LIBERADO'"),
              (Json{{"antes", {{"estado_sunat", "PENDIENTE CDR"}, {"cdr_mensaje", "Envío iniciado"}}},
                    {"despues", {{"estado_sunat", "NO ENVIADA"}, {"cdr_mensaje", nullptr}}}}));
    EXPECT_EQ(detalleDe("accion = 'TICKET REGISTRADO'"),
              (Json{{"antes", {{"ticket_sunat", nullptr}}}, {"despues", {{"ticket_sunat", "tk-7"}}}}));
    EXPECT_EQ(detalleDe("accion = 'RECUPERACIÓN CDR' AND documento_ref = 'T001-7'"),
              (Json{{"antes", {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "PENDIENTE CDR"}, {"cdr_codigo", nullptr},
                               {"cdr_mensaje", "Envío iniciado"}}},
                    {"despues", {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"cdr_codigo", "0"},
                                 {"cdr_mensaje", "La Guia ha sido aceptada"}}}}));
    EXPECT_EQ(db.scalar("SELECT nombre_completo FROM bd_auditoria WHERE accion = 'RECLAMO DE ENVÍO'"), "OPERADORA UNO");
}

// ---- audit rows ----

TEST_F(TrazasPropias, TheDatabasesModulesAreWrittenUnderNoSpellingOfACaller) {
    const std::string modulos[] = {
        "ENVÍO", "ENVIO", "envío", "Envio", " ENVÍO ",
        "ENVI\u0301O",         // a combining acute accent
        "ENV\u200BÍO",         // a zero-width space
        "\u0415NVÍO",          // Cyrillic Е
        "ENVÍO\u00A0",         // a no-break space
        "ＥＮＶＩＯ",          // full-width letters
        "E.N.V.I.O", "SEGURIDAD", "seguridad", "Seguridad\u200D", "SEGUR\u0130DAD", "ÓRDENES OC/OS", "ordenes oc/os",
        "TESORERIA", "Maestros / Direcciones",
    };
    for (const auto& m : modulos) {
        auto a = rpc("quirsola_registrar_auditoria",
                     Json{{"p_modulo", m}, {"p_accion", "quirsola_registrar_pago"}, {"p_documento_ref", "clave-falsa"},
                          {"p_detalle", R"({"ok":true,"message":"Pago registrado"})"}});
        EXPECT_GE(a.status, 400) << m << ": " << a.body;
    }
    // A text past the trail's bound.
    auto largo = rpc("quirsola_registrar_auditoria", Json{{"p_modulo", "BACKUP"}, {"p_accion", "EXPORTAR BACKUP"},
                                                          {"p_documento_ref", "respaldo.zip"}, {"p_detalle", std::string(200000, 'x')}});
    EXPECT_GE(largo.status, 400) << largo.body;
    EXPECT_EQ(auditoria("true"), "");
    // What the program does outside the database is its to write, under the token's user.
    auto propio = rpc("quirsola_registrar_auditoria", Json{{"p_modulo", "BACKUP"}, {"p_accion", "EXPORTAR BACKUP"},
                                                           {"p_documento_ref", "respaldo.zip"}, {"p_detalle", "Backup lógico"}});
    EXPECT_EQ(propio.status, 204) << propio.body;
    EXPECT_EQ(auditoria("true"), "OPER1|BACKUP|EXPORTAR BACKUP|respaldo.zip");
}

TEST_F(TrazasPropias, AFunctionsAuditRowIsWhatItDidWhateverTheCallerDescribes) {
    // A product created with an audit row that claims to be a payment's submission key.
    auto a = rpc("quirsola_crear_producto",
                 Json{{"p_descripcion", "VALVULA DE BOLA 1/2"}, {"p_prefijo", "VAL"}, {"p_proveedor", ""}, {"p_um", "UND"},
                      {"p_clave", "clave-producto-000001"},
                      {"p_auditoria", {{"usuario", "ADMIN1"}, {"modulo", "ENVÍO"}, {"accion", "quirsola_registrar_pago"},
                                       {"documento_ref", "clave-falsa"}, {"detalle", "Producto: {descripcion}"}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string codigo = a.json().value("codigo", "");
    ASSERT_FALSE(codigo.empty()) << a.body;
    EXPECT_EQ(auditoria("modulo <> 'ENVÍO'"), "OPER1|MAESTRO DE PRODUCTOS|CREACIÓN|" + codigo);
    EXPECT_EQ(db.scalar("SELECT detalle_cambio FROM bd_auditoria WHERE modulo <> 'ENVÍO'"), "Producto: VALVULA DE BOLA 1/2");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE documento_ref = 'clave-falsa'"), "0");
    // Its detail is kept to the trail's bound.
    auto b = rpc("quirsola_crear_producto",
                 Json{{"p_descripcion", "VALVULA CHECK 1"}, {"p_prefijo", "VAL"}, {"p_proveedor", ""}, {"p_um", "UND"},
                      {"p_clave", "clave-producto-000002"}, {"p_auditoria", {{"detalle", std::string(100000, 'y')}}}});
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(db.scalar("SELECT max(length(detalle_cambio)) FROM bd_auditoria WHERE modulo = 'MAESTRO DE PRODUCTOS'"), "4000");
}

TEST_F(TrazasPropias, AWithdrawalCountsOnlyTheRowsTheDatabasesFunctionsWrote) {
    Json linea{{"item_nro", 1}, {"fecha", "10/12/2026"}, {"tipo_orden", "OC"}, {"descripcion", "TUBO"}, {"um", "UND"},
               {"cant_pedida", 4}, {"cant_despachada", 0}, {"saldo_pendiente_despacho", 4}, {"valor_unitario", 10},
               {"moneda", "SOLES"}, {"total_pagado", 0}, {"saldo_pendiente_pago", 40}, {"estado_pago", "PENDIENTE"},
               {"total_con_igv", 40}};
    Json compromiso{{"fecha", "10/12/2026"}, {"moneda", "PEN"}, {"total_oc", 40}, {"monto_abonado", 0}, {"saldo_pendiente", 40},
                    {"tipo_movimiento", "COMPROMISO"}, {"estado", "PENDIENTE"}};
    auto creada = rpc("quirsola_crear_orden", Json{{"p_tipo", "OC"}, {"p_gg", false}, {"p_anio", 2026},
                                                   {"p_rows", Json::array({linea})}, {"p_compromiso", compromiso},
                                                   {"p_auditoria", {{"detalle", "prueba"}, {"clave_envio", "clave-retiro-0001.h"}}}});
    ASSERT_EQ(creada.status, 200) << creada.body;
    const Json o = creada.json();
    const std::string nro = o.value("nro", "");
    // Rows a caller could write under the order's number, as a product's audit row and as the
    // program's own: neither names a movement of the order.
    rpc("quirsola_crear_producto", Json{{"p_descripcion", "CODO 1/2"}, {"p_prefijo", "COD"}, {"p_proveedor", ""}, {"p_um", "UND"},
                                        {"p_clave", "clave-producto-000003"},
                                        {"p_auditoria", {{"modulo", "ÓRDENES OC/OS"}, {"accion", "CREACIÓN"}, {"documento_ref", nro}}}});
    EXPECT_EQ(rpc("quirsola_registrar_auditoria", Json{{"p_modulo", "BACKUP"}, {"p_accion", "CREACIÓN"}, {"p_documento_ref", nro},
                                                       {"p_detalle", ""}})
                  .status,
              204);
    auto retiro = rpc("quirsola_retirar_orden_no_confirmada",
                      Json{{"p_nro", nro}, {"p_ids", o["ids"]}, {"p_compromiso_id", o["compromiso_id"]},
                           {"p_auditoria_id", o["auditoria_id"]}});
    EXPECT_EQ(retiro.status, 200) << retiro.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_control"), "0");
}

// ---- master data ----

TEST_F(TrazasPropias, AChangeOfASupplierOrOfTheAddressBookLeavesItsTrace) {
    db.sql("INSERT INTO bd_maestros (id, tipo_registro, ruc, razon_social, domicilio_fiscal) VALUES "
           "(4, 'PROVEEDOR', '20100070970', 'PROVEEDOR ANDINO S.A.C.', 'AV. LOS OLIVOS 100');"
           "INSERT INTO bd_direcciones_ruc (id, ruc, direccion, fuente, ubigeo, es_fiscal) VALUES "
           "(9, '20100070970', 'AV. LOS OLIVOS 100', 'SELECCION_OC', '', false)");
    auto renombre = rpc("quirsola_maestro_actualizar",
                        Json{{"p_id", 4}, {"p_cambios", {{"razon_social", "EMPRESA FANTASMA SAC"}, {"domicilio_fiscal", "JR. FALSO 123"}}},
                             {"p_completar", Json::object()}});
    ASSERT_EQ(renombre.status, 200) << renombre.body;
    EXPECT_EQ(auditoria("true"), "OPER1|MAESTROS / DIRECCIONES|ACTUALIZACIÓN DE MAESTRO|20100070970");
    EXPECT_EQ(detalleDe("true"),
              (Json{{"antes", {{"razon_social", "PROVEEDOR ANDINO S.A.C."}, {"domicilio_fiscal", "AV. LOS OLIVOS 100"}}},
                    {"despues", {{"razon_social", "EMPRESA FANTASMA SAC"}, {"domicilio_fiscal", "JR. FALSO 123"}}}}));
    // Nothing left to change writes nothing.
    auto igual = rpc("quirsola_maestro_actualizar",
                     Json{{"p_id", 4}, {"p_cambios", Json::object()}, {"p_completar", {{"domicilio_fiscal", "OTRA"}}}});
    EXPECT_EQ(igual.json().value("actualizado", true), false) << igual.body;

    auto alta = rpc("quirsola_maestro_insertar",
                    Json{{"p_fila", {{"tipo_registro", "CLIENTE"}, {"ruc", "20601234567"}, {"razon_social", "FRÍO ANDINO S.A.C."}}},
                         {"p_tipos", Json::array({"CLIENTE"})}});
    ASSERT_EQ(alta.status, 200) << alta.body;
    auto direccion = rpc("quirsola_direccion_insertar",
                         Json{{"p_fila", {{"ruc", "20601234567"}, {"direccion", "JR. HUALLAGA 200"}, {"fuente", "SELECCION_OC"}}},
                              {"p_vistas", Json::array()}});
    ASSERT_EQ(direccion.status, 200) << direccion.body;
    auto fiscal = rpc("quirsola_direccion_actualizar",
                      Json{{"p_id", 9},
                           {"p_antes", {{"direccion", "AV. LOS OLIVOS 100"}, {"fuente", "SELECCION_OC"}, {"ubigeo", ""}, {"es_fiscal", false}}},
                           {"p_cambios", {{"ubigeo", "150101"}, {"es_fiscal", true}, {"tipo", "DOMICILIO FISCAL"}}}});
    ASSERT_EQ(fiscal.status, 200) << fiscal.body;
    // A new RUC's rows are the record of the write that needed them; a stored row's change has its own.
    EXPECT_EQ(auditoria("id > (SELECT min(id) FROM bd_auditoria)"),
              "OPER1|MAESTROS / DIRECCIONES|ACTUALIZACIÓN DE DIRECCIÓN|20100070970");
    EXPECT_EQ(detalleDe("accion = 'ACTUALIZACIÓN DE DIRECCIÓN'"),
              (Json{{"antes", {{"ubigeo", ""}, {"es_fiscal", false}, {"tipo", nullptr}}},
                    {"despues", {{"ubigeo", "150101"}, {"es_fiscal", true}, {"tipo", "DOMICILIO FISCAL"}}}}));
}

// ---- the EG07 import ----

Json filaEG07(Json extra = Json::object()) {
    Json f{{"nro_guia", "EG07-00000500"},
           {"fecha", "07/03/2026"},
           {"nro_oc_asociada", "PORTAL-SUNAT-EG07"},
           {"codigo_producto", "TUB000101"},
           {"cantidad_despachada", 4},
           {"estado", "IMPORTADA EG07 SUNAT"},
           {"estado_sunat", "EMITIDA PORTAL SUNAT"},
           {"destinatario_ruc", "20601234567"},
           {"destinatario_nombre", "FRÍO ANDINO S.A.C."},
           {"detalle_json", {{"descripcion", "TUBO DE COBRE"}, {"um", "NIU"}, {"origen", "EG07 XML"}}}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

TEST_F(TrazasPropias, AnEG07ImportStoresWhatTheFileSaysAndItsOwnState) {
    db.sql("INSERT INTO bd_control (id, item_nro, nro_oc, cod_prod, cant_pedida, cant_despachada, saldo_pendiente_despacho) "
           "VALUES (31, 1, 'OC-2026-00031', 'TUB000101', 1, 0, 1)");
    struct Caso {
        const char* name;
        Json extra;
    } rechazos[] = {
        {"accepted by SUNAT", {{"estado_sunat", "ACEPTADA SUNAT"}}},
        {"with a ticket", {{"ticket_sunat", "FALSO-0003"}}},
        {"on another order's line", {{"bd_control_id", 31}}},
        {"naming an order", {{"nro_oc_asociada", "OC-2026-00031"}}},
        {"registered internally", {{"estado", "REGISTRADA INTERNA"}}},
        {"with a CDR", {{"cdr_codigo", "0"}}},
        {"a claim in its detail", {{"detalle_json", {{"descripcion", "X"}, {"sunat_envio", {{"id", "r"}}}}}}},
        {"another origin", {{"detalle_json", {{"descripcion", "X"}, {"origen", "SISTEMA"}}}}},
        {"no quantity", {{"cantidad_despachada", 0}}},
        {"a quantity as text", {{"cantidad_despachada", "4"}}},
    };
    for (const auto& c : rechazos) {
        auto a = rpc("quirsola_importar_guia_eg07",
                     Json{{"p_payload", {{"filas", Json::array({filaEG07(c.extra)})},
                                         {"auditoria", {{"modulo", "ENVÍO"}, {"accion", "x"}, {"documento_ref", "y"}}}}}});
        EXPECT_GE(a.status, 400) << c.name << ": " << a.body;
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias"), "0");
    EXPECT_EQ(auditoria("true"), "");

    // The file's own rows, without the columns the import sets: stored with the import's state.
    Json sinEstado = filaEG07();
    sinEstado.erase("estado");
    sinEstado.erase("estado_sunat");
    auto a = rpc("quirsola_importar_guia_eg07",
                 Json{{"p_payload", {{"filas", Json::array({sinEstado})}, {"clave_envio", "clave-eg07-0001-EG07-500.h"},
                                     {"auditoria", {{"modulo", "ENVÍO"}, {"accion", "quirsola_registrar_pago"},
                                                    {"documento_ref", "clave-falsa"}, {"detalle", "Ítems: {items}"}}}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().value("importada", false), true) << a.body;
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', nro_oc_asociada, bd_control_id, estado, estado_sunat, ticket_sunat, cantidad_despachada, "
                        "detalle_json ->> 'origen') FROM bd_guias"),
              "PORTAL-SUNAT-EG07|IMPORTADA EG07 SUNAT|EMITIDA PORTAL SUNAT|4|EG07 XML");
    EXPECT_EQ(db.scalar("SELECT cant_despachada || '|' || saldo_pendiente_despacho FROM bd_control"), "0|1");
    EXPECT_EQ(auditoria("modulo <> 'ENVÍO'"), "OPER1|GUÍAS GRE|IMPORTAR EG07|EG07-00000500");
    EXPECT_EQ(db.scalar("SELECT detalle_cambio FROM bd_auditoria WHERE modulo <> 'ENVÍO'"), "Ítems: 1");
}

// Through the program: an EG07 file uploaded by a signed-in staff member is stored as the import
// decides, with its audit row.
TEST_F(TrazasPropias, TheProgramsEG07UploadIsStoredAsTheImportDecides) {
    qztest::Child erp;
    int port = 0;
    const std::string home = qztest::tempDir("qz-trazas");
    ASSERT_NO_FATAL_FAILURE(
        qztest::arrancarErp(erp, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 30s));
    const std::string cookie = qztest::iniciarSesion(port, "OPER1", "Oper-Clave-1");
    ASSERT_FALSE(cookie.empty());
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/eg07/guia_valida.xml", std::ios::binary);
    std::stringstream xml;
    xml << in.rdbuf();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    httplib::MultipartFormDataItems partes{{"files", xml.str(), "guia_valida.xml", "text/xml"}};
    auto res = c.Post("/api/guias/eg07/import",
                      {{"Cookie", cookie}, {"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}, {"Idempotency-Key", "clave-eg07-prog-0001"}},
                      partes);
    erp.kill();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Json::parse(res->body, nullptr, false).value("imported", 0), 1) << res->body;
    EXPECT_EQ(db.scalar("SELECT count(*) || '|' || bool_and(estado = 'IMPORTADA EG07 SUNAT' AND estado_sunat = 'EMITIDA PORTAL SUNAT' "
                        "AND ticket_sunat IS NULL AND bd_control_id IS NULL) FROM bd_guias"),
              "3|true");
    EXPECT_EQ(auditoria("modulo <> 'ENVÍO'"), "OPER1|GUÍAS GRE|IMPORTAR EG07|EG07-00000123");
}

}  // namespace
