// MOD, same-number correction and cancellation of an order, in-process against the real database
// behind the gateway (the database functions included) and the real sandbox of identity look-ups.
#include <atomic>
#include <thread>

#include "frame/rest.h"
#include "orders/cambios.h"
#include "orders/lineas.h"
#include "orders/numeracion.h"
#include "tests/orders/entorno.h"

namespace orderstest {
namespace {

Json item(const char* codigo, double cantidad, double precio, const char* desc = "x") {
    return Json{{"codigo", codigo}, {"descripcion", desc}, {"cantidad", cantidad}, {"precio", precio}};
}

class Cambios : public ConPila {
protected:
    // Creates an order through the real creation path and returns its number.
    std::string emitir(const Json& body) {
        auto w = crear(body);
        EXPECT_EQ(w.status, 200) << w.body;
        return cuerpo(w).value("nro", "");
    }
    std::string revision(const std::string& nro) {
        auto l = qz::cargarOrdenExacta(nro);
        EXPECT_TRUE(l.has_value());
        return l ? qz::revisionOrden(*l) : "";
    }
    // The posted form of a change of nro, with the revision as the page would have loaded it.
    Json cambio(const std::string& nro, const char* modo, Json base = ordenBase()) {
        base["guardar_modo"] = modo;
        base["modificar_de"] = nro;
        base["revision"] = revision(nro);
        return base;
    }
    qz::Response anular(const Json& body, const std::string& method = "POST") const {
        qz::Response w;
        qz::handleAnularOrdenAPI(w, req(method, "/api/ordenes/anular", "", body.dump()));
        return w;
    }
};

TEST_F(Cambios, ModNuevaVersionConservaLaAnterior) {
    const std::string nro = emitir(ordenBase());
    ASSERT_EQ(nro, "OC-2026-00001");
    db.sql("UPDATE bd_control SET total_pagado = 50, saldo_pendiente_pago = 68, estado_pago = 'ADELANTO', "
           "cant_despachada = 1, saldo_pendiente_despacho = 0");

    Json mod = cambio(nro, " mod ");
    mod["items"] = Json::array({item("ABC000001", 2, 100, "tubo largo"), item("abc000002", 1, 50)});
    auto w = crear(mod);
    ASSERT_EQ(w.status, 200) << w.body;
    Json b = cuerpo(w);
    EXPECT_EQ(b["nro"], "OC-2026-00001MOD01");
    EXPECT_EQ(b["total"], 250 * 1.18);
    EXPECT_EQ(b["message"], "MOD confirmada en Supabase; versión anterior conservada");

    // The source stays stored, no longer current; the new version took over payment and dispatch.
    EXPECT_EQ(db.sql("SELECT estado_pago FROM bd_control WHERE nro_oc = 'OC-2026-00001'"),
              "REEMPLAZADA POR OC-2026-00001MOD01");
    EXPECT_EQ(db.sql("SELECT string_agg(item_nro || ':' || cod_prod || ':' || descripcion || ':' || cant_despachada "
                     "|| ':' || saldo_pendiente_despacho || ':' || total_pagado || ':' || estado_pago, ',' "
                     "ORDER BY item_nro) FROM bd_control WHERE nro_oc = 'OC-2026-00001MOD01'"),
              "1:ABC000001:TUBO LARGO:1:1:50:ADELANTO,2:ABC000002:X:0:1:50:ADELANTO");
    EXPECT_EQ(db.sql("SELECT total_oc = 250 * 1.18::float8 FROM bd_pagos WHERE nro_orden = 'OC-2026-00001MOD01' "
                     "AND tipo_movimiento = 'COMPROMISO'"),
              "t");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || nombre_completo || '|' || accion FROM bd_auditoria "
                     "WHERE documento_ref = 'OC-2026-00001MOD01'"),
              "ORD1|Olga Órdenes|MOD");

    // A MOD of the MOD gets the next number of the same base.
    w = crear(cambio("OC-2026-00001MOD01", "MOD"));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["nro"], "OC-2026-00001MOD02");
}

TEST_F(Cambios, ModConRevisionAnteriorAUnPago) {
    const std::string nro = emitir(ordenBase());
    Json mod = cambio(nro, "MOD");
    db.sql("UPDATE bd_control SET total_pagado = 10, saldo_pendiente_pago = 108, estado_pago = 'ADELANTO'");
    auto w = crear(mod);
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(cuerpo(w)["error"], "La orden cambió o no se cargó correctamente. Vuelva a cargarla antes de generar MOD.");
    EXPECT_EQ(count("bd_control"), "1");
    // After reloading the order the same request goes through.
    mod["revision"] = revision(nro);
    w = crear(mod);
    EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(Cambios, ModRechazos) {
    const std::string nro = emitir(ordenBase());
    struct Case {
        const char* name;
        std::function<void(Json&)> cambiar;
        std::string error;
    } cases[] = {
        {"tipo OS", [](Json& b) { b["tipo"] = "OS"; },
         "La MOD conserva el tipo y la serie original. Use una orden nueva si cambia OC/OS o GG."},
        {"serie GG", [](Json& b) { b["gg"] = true; },
         "La MOD conserva el tipo y la serie original. Use una orden nueva si cambia OC/OS o GG."},
        {"revisión ajena", [](Json& b) { b["revision"] = std::string(64, 'a'); },
         "La orden cambió o no se cargó correctamente. Vuelva a cargarla antes de generar MOD."},
        {"origen inexistente", [](Json& b) { b["modificar_de"] = "OC-2026-00099"; },
         "La orden cambió o no se cargó correctamente. Vuelva a cargarla antes de generar MOD."},
    };
    for (const auto& c : cases) {
        Json b = cambio(nro, "MOD");
        c.cambiar(b);
        auto w = crear(b);
        EXPECT_EQ(w.status, 409) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
    }
    EXPECT_EQ(count("bd_control"), "1");
}

TEST_F(Cambios, ModDeUnaVersionReemplazadaLaRechazaLaFuncion) {
    // A page that still holds the revision of a replaced version: the revision matches (nothing
    // changed since), but the function refuses a second MOD from a version no longer current.
    const std::string nro = emitir(ordenBase());
    ASSERT_EQ(crear(cambio(nro, "MOD")).status, 200);
    auto w = crear(cambio(nro, "MOD"));
    EXPECT_EQ(w.status, 409);
    const std::string error = cuerpo(w)["error"];
    // The function's refusal in its own words, nothing of the wire around them.
    EXPECT_EQ(error.find("Supabase"), std::string::npos) << error;
    EXPECT_NE(error.find("anulada o reemplazada"), std::string::npos) << error;
    EXPECT_EQ(count("bd_control", "nro_oc LIKE '%MOD02'"), "0");
}

TEST_F(Cambios, DosModsALaVezDeLaMismaVersion) {
    const std::string nro = emitir(ordenBase());
    Json a = cambio(nro, "MOD"), b = cambio(nro, "MOD");
    b["items"][0]["cantidad"] = 3;
    qz::Response wa, wb;
    std::thread ta([&] { wa = crear(a); });
    std::thread tb([&] { wb = crear(b); });
    ta.join();
    tb.join();
    EXPECT_EQ((wa.status == 200) + (wb.status == 200), 1) << wa.body << " / " << wb.body;
    EXPECT_EQ((wa.status == 409) + (wb.status == 409), 1) << wa.body << " / " << wb.body;
    EXPECT_EQ(count("bd_control", "nro_oc = 'OC-2026-00001MOD01'"), "1");
    EXPECT_EQ(count("bd_control", "nro_oc LIKE '%MOD02'"), "0");
}

TEST_F(Cambios, FuncionRechazaLineasDistintasDeLasEsperadas) {
    // The guard that holds when a change lands between the program's revision test and the call.
    const std::string nro = emitir(ordenBase());
    auto leidas = qz::cargarOrdenExacta(nro);
    ASSERT_TRUE(leidas && leidas->size() == 1);
    Json esperadas = Json::array({leidas->front()});
    Json antes = esperadas;
    db.sql("UPDATE bd_control SET cant_despachada = 0.5");
    struct Case {
        const char* fn;
        Json args;
    } cases[] = {
        {"quirsola_modificar_orden_v35",
         Json{{"p_origen", nro}, {"p_rows", esperadas}, {"p_expected", antes}, {"p_usuario", "U"}, {"p_nombre", "N"}}},
        {"quirsola_corregir_orden_v35",
         Json{{"p_nro", nro}, {"p_header", Json{{"total", 118}}},
              {"p_items", Json::array({Json{{"codigo", "ABC000001"}, {"cantidad", 1}, {"precio", 100}}})},
              {"p_expected", antes}, {"p_usuario", "U"}, {"p_nombre", "N"}}},
    };
    for (const auto& c : cases) {
        qz::Value out;
        auto s = qz::rpcJSON(c.fn, c.args, &out);
        ASSERT_FALSE(s.has_value()) << c.fn;
        EXPECT_NE(s.error().find("cambió desde que se cargó"), std::string::npos) << s.error();
    }
    EXPECT_EQ(count("bd_control"), "1");
    EXPECT_EQ(db.sql("SELECT cant_despachada || '|' || estado_pago FROM bd_control"), "0.5|PENDIENTE");
}

// Puts a stand-in in front of one database function for the length of a test: the real one is
// kept under another name and the stand-in's body may call it as <name>_real.
class Suplente {
public:
    Suplente(qztest::LocalDb& db, std::string firma, std::string nombre, std::string cuerpo)
        : db_(db), firma_(std::move(firma)), nombre_(std::move(nombre)) {
        db_.sql("ALTER FUNCTION " + nombre_ + firma_ + " RENAME TO " + nombre_ + "_real");
        db_.sql("CREATE FUNCTION " + nombre_ + cuerpo);
    }
    ~Suplente() {
        db_.sql("DROP FUNCTION " + nombre_ + firma_);
        db_.sql("ALTER FUNCTION " + nombre_ + "_real" + firma_ + " RENAME TO " + nombre_);
    }

private:
    qztest::LocalDb& db_;
    std::string firma_, nombre_;
};

constexpr const char* kFirmaMod = "(text, jsonb, jsonb, text, text)";
constexpr const char* kFirmaCorr = "(text, jsonb, jsonb, jsonb, text, text)";

TEST_F(Cambios, ModNoConfirmada) {
    struct Case {
        const char* name;
        const char* answer;  // built from r, the real function's answer
    } cases[] = {
        {"número vacío", "r || jsonb_build_object('nro', '')"},
        {"filas en otro orden",
         "r || jsonb_build_object('rows', jsonb_build_array(r -> 'rows' -> 1, r -> 'rows' -> 0))"},
    };
    for (const auto& c : cases) {
        db.truncate({"bd_control", "bd_pagos"});
        const std::string nro = emitir(ordenBase());
        Json mod = cambio(nro, "MOD");
        mod["items"] = Json::array({item("ABC000001", 1, 10), item("ABC000002", 1, 20)});
        Suplente s(db, kFirmaMod, "quirsola_modificar_orden_v35",
                   std::string("(p_origen text, p_rows jsonb, p_expected jsonb, p_usuario text, p_nombre text) "
                               "RETURNS jsonb LANGUAGE plpgsql AS $$ DECLARE r jsonb; BEGIN "
                               "r := quirsola_modificar_orden_v35_real(p_origen, p_rows, p_expected, p_usuario, "
                               "p_nombre); RETURN ") + c.answer + "; END $$");
        auto w = crear(mod);
        EXPECT_EQ(w.status, 500) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["error"],
                  "La MOD se ejecutó pero no se pudo confirmar la lectura. Vuelva al buscador antes de reintentar.")
            << c.name;
        // Nothing is undone: the function's work stays in place.
        EXPECT_EQ(count("bd_control", "nro_oc = 'OC-2026-00001MOD01'"), "2") << c.name;
    }
}

TEST_F(Cambios, CorreccionNoConfirmada) {
    struct Case {
        const char* name;
        const char* after;  // runs after the real function, which left its answer in r
        int status;
        std::string error;
    } cases[] = {
        {"una línea menos", "DELETE FROM bd_control WHERE nro_oc = p_nro AND item_nro = 2;", 500,
         "Supabase ejecutó la corrección pero no pudo confirmarse la lectura actualizada. Vuelva a cargar la orden "
         "antes de imprimir."},
        {"precio respondido distinto",
         "r := jsonb_set(r, '{rows,0,valor_unitario}', to_jsonb((r #>> '{rows,0,valor_unitario}')::float8 + 0.01));",
         409, "La lectura posterior no coincide con lo confirmado. Vuelva a cargar antes de imprimir."},
        {"precio dentro de la tolerancia",
         "r := jsonb_set(r, '{rows,0,valor_unitario}', to_jsonb((r #>> '{rows,0,valor_unitario}')::float8 + 0.004));",
         200, ""},
    };
    for (const auto& c : cases) {
        db.truncate({"bd_control", "bd_pagos"});
        Json base = ordenBase();
        base["items"] = Json::array({item("ABC000001", 1, 10), item("ABC000002", 1, 20)});
        const std::string nro = emitir(base);
        Json corr = cambio(nro, "CORREGIR", base);
        corr["observacion"] = "corregida";
        Suplente s(db, kFirmaCorr, "quirsola_corregir_orden_v35",
                   std::string("(p_nro text, p_header jsonb, p_items jsonb, p_expected jsonb, p_usuario text, "
                               "p_nombre text) RETURNS jsonb LANGUAGE plpgsql "
                               // With the entry point's rights: its stand-in writes what a user may not.
                               "SECURITY DEFINER SET search_path = public, pg_temp AS $$ DECLARE r jsonb; BEGIN "
                               "r := quirsola_corregir_orden_v35_real(p_nro, p_header, p_items, p_expected, "
                               "p_usuario, p_nombre); ") + c.after + " RETURN r; END $$");
        auto w = crear(corr);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        if (c.status != 200) {
            EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
        }
    }
}

TEST_F(Cambios, CorreccionDeUnaOSRenumeraLosServicios) {
    Json os = ordenBase();
    os["tipo"] = "OS";
    os["items"] = Json::array({item("A", 1, 10), item("B", 1, 20), item("C", 1, 30)});
    const std::string nro = emitir(os);
    ASSERT_EQ(nro, "OS-2026-00001");
    const std::string idSegundo = db.sql("SELECT id FROM bd_control WHERE item_nro = 2");

    // The first item deleted on the page, a blank unit, a new responsible person.
    Json corr = cambio(nro, "CORREGIR", os);
    corr["items"] = Json::array({item("B", 2, 20, "mantenimiento"), item("C", 1, 30)});
    corr["responsable"] = "  ana ruiz ";
    // A negative discount is refused before anything is written, never stored as another total.
    corr["descuento"] = -5;
    auto w = crear(corr);
    ASSERT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(cuerpo(w)["error"], "El descuento no puede ser negativo");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_control"), "3");
    corr["descuento"] = 0;
    w = crear(corr);
    ASSERT_EQ(w.status, 200) << w.body;
    Json b = cuerpo(w);
    EXPECT_EQ(b["nro"], nro);
    EXPECT_EQ(b["total"], 70 * 1.18);
    EXPECT_EQ(b["confirmado"], true);
    EXPECT_EQ(b["message"], "Corrección confirmada en Supabase sobre la misma OC/OS; no se generó MOD");
    EXPECT_EQ(db.sql("SELECT string_agg(item_nro || ':' || cod_prod || ':' || descripcion || ':' || um || ':' || "
                     "cant_pedida || ':' || responsable || ':' || descuento || ':' || estado_pago, ',' ORDER BY item_nro) "
                     "FROM bd_control"),
              "1:SRV-1:MANTENIMIENTO:ZZ:2:ANA RUIZ:0:PENDIENTE,2:SRV-2:X:ZZ:1:ANA RUIZ:0:PENDIENTE");
    // Lines keep their ids where an item keeps its place; the commitment follows the new total.
    EXPECT_EQ(db.sql("SELECT id FROM bd_control WHERE item_nro = 2"), idSegundo);
    EXPECT_EQ(db.sql("SELECT total_oc = 70 * 1.18::float8 AND saldo_pendiente = total_oc FROM bd_pagos"), "t");
    EXPECT_EQ(db.sql("SELECT accion FROM bd_auditoria WHERE accion <> 'CREACIÓN'"), "CORRECCIÓN");

    // The page's revision is now stale: a second correction with it is refused.
    Json otra = corr;
    otra["observacion"] = "otra";
    otra["revision"] = cambio(nro, "CORREGIR", os)["revision"];
    db.sql("UPDATE bd_control SET observacion = 'CAMBIADA POR OTRO'");
    w = crear(otra);
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(cuerpo(w)["error"], "La orden cambió o no se cargó por completo. Vuelva a cargarla antes de corregir.");
}

TEST_F(Cambios, CorreccionRechazos) {
    const std::string nro = emitir(ordenBase());
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, tipo_orden, estado_pago, centro_costo, proyecto) VALUES "
           "(1, 'OS-2026-00003', '', 'PENDIENTE', '80-001-2026', 'Obra Norte'), "
           "(1, 'OC-2026-00004', 'OC', 'REEMPLAZADA POR OC-2026-00004MOD01', '', ''), "
           "(1, 'OC-2026-00005', 'OC', 'anulada', '', '')");
    struct Case {
        const char* name;
        std::string nro;
        std::function<void(qz::OrdenPreparada&)> cambiar;
        int status;
        std::string error;
    } cases[] = {
        {"sin número", "", nullptr, 400, "Falta la OC/OS que desea corregir"},
        {"no encontrada", "OC-2026-00077", nullptr, 404, "Orden no encontrada"},
        {"reemplazada", "OC-2026-00004", nullptr, 409,
         "No se puede corregir sobre el mismo número una versión REEMPLAZADA/ANULADA. Cargue la versión vigente."},
        {"anulada", "OC-2026-00005", nullptr, 409,
         "No se puede corregir sobre el mismo número una versión REEMPLAZADA/ANULADA. Cargue la versión vigente."},
        {"tipo en blanco tomado del número", "OS-2026-00003", nullptr, 409,
         "Cambiar una OC a OS (o viceversa) requiere un documento nuevo/MOD; el mismo número conserva su tipo."},
        {"tipo cambiado", nro, [](qz::OrdenPreparada& p) { p.tipo = "OS"; }, 409,
         "Cambiar una OC a OS (o viceversa) requiere un documento nuevo/MOD; el mismo número conserva su tipo."},
        {"serie cambiada", nro, [](qz::OrdenPreparada& p) { p.in.gg = true; }, 409,
         "El mismo número conserva su serie normal o GG; use un documento nuevo para cambiar de serie"},
        {"revisión vieja", nro, [](qz::OrdenPreparada& p) { p.in.revision = "x"; }, 409,
         "La orden cambió o no se cargó por completo. Vuelva a cargarla antes de corregir."},
        {"sin RUC", nro, [](qz::OrdenPreparada& p) { p.in.proveedor_ruc = " "; }, 400, "Proveedor/RUC obligatorios"},
        {"sin proyecto", nro, [](qz::OrdenPreparada& p) { p.in.proyecto_edit = ""; }, 400,
         "Ingrese el Centro de Costo y proyecto; puede editarlos manualmente"},
        {"producto inexistente", nro, [](qz::OrdenPreparada& p) { p.in.items[0].codigo = "NOPE"; }, 400,
         "Producto NOPE no existe en catálogo"},
        {"ítem 2 sin descripción", nro,
         [](qz::OrdenPreparada& p) {
             p.in.items.push_back(p.in.items[0]);
             p.in.items[1].descripcion = " ";
         },
         400, "Ítem 2 incompleto"},
        {"descuento mayor", nro, [](qz::OrdenPreparada& p) { p.in.descuento = 100.01; }, 400,
         "El descuento no puede superar el subtotal"},
    };
    for (const auto& c : cases) {
        qz::OrdenPreparada p;
        p.user = operador();
        p.tipo = "OC";
        p.fecha = "05/03/2026";
        p.in.modificar_de = c.nro;
        p.in.revision = c.nro.empty() ? "" : revision(c.nro);
        p.in.proveedor_ruc = "20601234567";
        p.in.proveedor_nombre = "FRIO ANDINO S.A.C.";
        p.in.cc = "80-001-2026";
        p.in.cc_referencia = "80-001-2026";
        p.in.items.push_back(qz::OrdenItemInput{"ABC000001", "tubo", "m", 1, 100, "", "", ""});
        if (c.cambiar) c.cambiar(p);
        qz::Response w;
        qz::handleCorregirOrdenMisma(w, p);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
    }
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria WHERE accion = 'CORRECCIÓN'"), "0");
}

TEST_F(Cambios, CorreccionDeUnaOrdenEjecutadaSoloTextos) {
    const std::string nro = emitir(ordenBase());
    db.sql("UPDATE bd_control SET cant_despachada = 1, saldo_pendiente_despacho = 0");
    db.sql("INSERT INTO bd_guias (nro_guia, nro_oc_asociada, bd_control_id, cantidad_despachada, estado) "
           "SELECT 'T001-1', nro_oc, id, 1, 'EMITIDA' FROM bd_control");
    Json precio = cambio(nro, "CORREGIR");
    precio["items"][0]["precio"] = 90;
    auto w = crear(precio);
    EXPECT_EQ(w.status, 409);
    const std::string error = cuerpo(w)["error"];
    EXPECT_EQ(error.rfind("No se guardó la corrección: La orden ", 0), 0u) << error;
    EXPECT_NE(error.find("solo se admiten correcciones de texto"), std::string::npos) << error;

    Json texto = cambio(nro, "CORREGIR");
    texto["observacion"] = "entregar en portería";
    w = crear(texto);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(db.sql("SELECT observacion || '|' || valor_unitario || '|' || cant_despachada || '|' || "
                     "saldo_pendiente_despacho FROM bd_control"),
              "ENTREGAR EN PORTERÍA|100|1|0");
}

TEST_F(Cambios, Anulacion) {
    const std::string nro = emitir(ordenBase());
    auto w = anular(Json{{"nro", "  oc-2026-00001 "}, {"MOTIVO", " proveedor desistió "}});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["ok"], true);
    EXPECT_EQ(db.sql("SELECT estado_pago || '|' || saldo_pendiente_pago FROM bd_control"), "ANULADA|0");
    EXPECT_EQ(db.sql("SELECT estado FROM bd_pagos"), "ANULADO");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || detalle_cambio FROM bd_auditoria WHERE accion = 'ANULACIÓN'"),
              "ORD1|Motivo: proveedor desistió");

    // The function's refusal comes back as 200 with ok false, for the list page to show.
    w = anular(Json{{"Nro", nro}, {"Motivo", "otra vez"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "La orden OC-2026-00001 ya está anulada"}}));

    // A cancelled version can no longer be corrected.
    w = crear(cambio(nro, "CORREGIR"));
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(cuerpo(w)["error"],
              "No se puede corregir sobre el mismo número una versión REEMPLAZADA/ANULADA. Cargue la versión vigente.");
}

TEST_F(Cambios, AnulacionRechazos) {
    const std::string pagada = emitir(ordenBase());
    db.sql("UPDATE bd_control SET total_pagado = 5");
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        Json want;
    } cases[] = {
        {"método", "GET", "{}", cookie, 405, Json{{"ok", false}, {"error", "Método no permitido"}}},
        {"sin sesión", "POST", "{}", "", 401, Json{{"ok", false}, {"error", "Sesión no válida"}}},
        {"cuerpo roto", "POST", "{", cookie, 400, Json{{"ok", false}, {"error", "Solicitud inválida"}}},
        {"motivo en blanco", "POST", R"({"Nro":"OC-2026-00001","Motivo":"  "})", cookie, 400,
         Json{{"ok", false}, {"error", "Falta orden o motivo"}}},
        {"sin número", "POST", R"({"Motivo":"x"})", cookie, 400, Json{{"ok", false}, {"error", "Falta orden o motivo"}}},
        {"inexistente", "POST", R"({"Nro":"OC-2026-00090","Motivo":"x"})", cookie, 200,
         Json{{"ok", false}, {"error", "La orden OC-2026-00090 no existe"}}},
        {"con pagos", "POST", R"({"Nro":"OC-2026-00001","Motivo":"x"})", cookie, 200,
         Json{{"ok", false},
              {"error", "La orden OC-2026-00001 tiene pagos, recepciones, movimientos de kardex o guías; extorne o "
                        "regularice esos movimientos antes de anularla"}}},
    };
    for (const auto& c : cases) {
        qz::Response w;
        qz::handleAnularOrdenAPI(w, qztest::jsonRequest(c.method, "/api/ordenes/anular", "", c.body, c.cookie));
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w), c.want) << c.name;
    }
    EXPECT_EQ(db.sql("SELECT estado_pago FROM bd_control WHERE nro_oc = '" + pagada + "'"), "PENDIENTE");
}


// Two items, 1 × 100 and 3 × 100 (total 472 with IGV), the second one partly dispatched and the
// order partly paid.
class Ejecutada : public Cambios {
protected:
    std::string nro;
    void SetUp() override {
        Cambios::SetUp();
        if (HasFatalFailure()) return;
        Json base = ordenBase();
        base["items"] = Json::array({item("ABC000001", 1, 100), item("ABC000002", 3, 100)});
        nro = emitir(base);
        db.sql("UPDATE bd_control SET total_pagado = 100, saldo_pendiente_pago = 372, estado_pago = 'ADELANTO'");
        db.sql("UPDATE bd_control SET cant_despachada = 2, saldo_pendiente_despacho = 1 WHERE item_nro = 2");
        db.sql("INSERT INTO bd_guias (nro_guia, nro_oc_asociada, bd_control_id, cantidad_despachada, estado) "
               "SELECT 'T001-7', nro_oc, id, 2, 'ACEPTADA' FROM bd_control WHERE item_nro = 2");
    }
    std::string lineasMod() const {
        return db.sql("SELECT string_agg(item_nro || ':' || cod_prod || ':' || cant_pedida || ':' || cant_despachada || ':' "
                      "|| saldo_pendiente_despacho || ':' || total_pagado || ':' || round(saldo_pendiente_pago::numeric, 2) "
                      "|| ':' || estado_pago, ',' ORDER BY item_nro) FROM bd_control WHERE nro_oc = '" + nro + "MOD01'");
    }
};

TEST_F(Ejecutada, ModSinElItemUnoConservaLoDespachadoDelDos) {
    // Item 1 removed: the dispatched item moves up to position 1 and keeps what left already.
    Json mod = cambio(nro, "MOD");
    mod["items"] = Json::array({item("ABC000002", 3, 100)});
    auto w = crear(mod);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(lineasMod(), "1:ABC000002:3:2:1:100:254.00:ADELANTO");
}

TEST_F(Ejecutada, ModReordenadaSigueElCodigo) {
    Json mod = cambio(nro, "MOD");
    // A code twice: only the first of them takes over the dispatched source line.
    mod["items"] = Json::array({item("ABC000002", 4, 100), item("ABC000001", 1, 100), item("ABC000002", 1, 10)});
    auto w = crear(mod);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(lineasMod(),
              "1:ABC000002:4:2:2:100:501.80:ADELANTO,2:ABC000001:1:0:1:100:501.80:ADELANTO,"
              "3:ABC000002:1:0:1:100:501.80:ADELANTO");
}

TEST_F(Ejecutada, ModBajoLoEjecutadoRechazada) {
    struct Case {
        const char* name;
        Json items;
        const char* error;  // part of the function's text
        int status = 409;   // the database's refusal; 400 for one the program makes first
    } cases[] = {
        {"cantidad bajo lo despachado", Json::array({item("ABC000001", 1, 100), item("ABC000002", 1.9998, 100)}),
         "ya se despacharon 2"},
        {"cantidad justo en lo despachado", Json::array({item("ABC000001", 1, 100), item("ABC000002", 2, 100)}), nullptr},
        // Five decimals are more than the kardex and the books keep.
        {"cantidad con cinco decimales", Json::array({item("ABC000001", 1, 100), item("ABC000002", 1.99995, 100)}),
         "La cantidad del ítem 2 admite hasta 4 decimales", 400},
        {"ítem despachado quitado", Json::array({item("ABC000001", 5, 100)}), "la MOD debe conservarlo"},
        {"total bajo lo pagado", Json::array({item("ABC000002", 2, 42)}), "es menor que lo ya pagado 100.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.sql("DELETE FROM bd_control WHERE nro_oc LIKE '%MOD%'");
        db.sql("UPDATE bd_control SET estado_pago = 'ADELANTO'");
        Json mod = cambio(nro, "MOD");
        mod["items"] = c.items;
        auto w = crear(mod);
        if (!c.error) {
            EXPECT_EQ(w.status, 200) << w.body;
            continue;
        }
        EXPECT_EQ(w.status, c.status) << w.body;
        EXPECT_NE(cuerpo(w)["error"].get<std::string>().find(c.error), std::string::npos) << w.body;
        EXPECT_EQ(count("bd_control", "nro_oc LIKE '%MOD%'"), "0");
        EXPECT_EQ(count("bd_control", "estado_pago = 'ADELANTO'"), "2");
    }
}

TEST_F(Cambios, NumerosModSinCortarYComoLaVistaPrevia) {
    struct Case {
        const char* origen;      // number the source order is stored under
        const char* guardado;    // another stored number of the same base ("" for none)
        const char* want;
    } cases[] = {
        {"OC-2026-00001MOD09", "", "OC-2026-00001MOD10"},
        {"OC-2026-00001MOD99", "", "OC-2026-00001MOD100"},
        {"OC-2026-00001", "OC-2026-00001MOD", "OC-2026-00001MOD02"},
        {"OC-2026-00001", "OC-2026-00001MOD-01", "OC-2026-00001MOD02"},
        {"OC-2026-00001MOD02", "oc-2026-00001 mod 07", "OC-2026-00001MOD08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origen + std::string(" / ") + c.guardado);
        db.truncate({"bd_control", "bd_pagos"});
        emitir(ordenBase());
        db.sql(std::string("UPDATE bd_control SET nro_oc = '") + c.origen + "'");
        if (*c.guardado)
            db.sql(std::string("INSERT INTO bd_control (item_nro, nro_oc, estado_pago) VALUES (1, '") + c.guardado +
                   "', 'ANULADA')");
        qz::Response vista;
        qz::handleSiguienteNroOrdenAPI(vista, req("GET", "/api/ordenes/siguiente", std::string("tipo=OC&mode=mod&source=") + c.origen));
        EXPECT_EQ(cuerpo(vista)["nro"], c.want) << vista.body;
        auto w = crear(cambio(c.origen, "MOD"));
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_EQ(cuerpo(w)["nro"], c.want);
    }
}

TEST_F(Cambios, EjecucionRevertidaYaNoAtaLaOrden) {
    struct Case {
        const char* name;
        const char* ejecucion;  // inserted against the order's line (its id as :id)
        bool viva;
    } cases[] = {
        {"recepción revertida",
         "INSERT INTO bd_almacen_movimientos (nia, bd_control_id, cantidad, estado) VALUES ('NIA-000001', :id, 1, 'REVERTIDO')",
         false},
        {"guía anulada",
         "INSERT INTO bd_guias (nro_guia, bd_control_id, cantidad_despachada, estado) VALUES ('T001-9', :id, 1, 'ANULADA')",
         false},
        {"nota interna anulada",
         "INSERT INTO bd_kardex_movimientos (documento, tipo, bd_control_id, cantidad, estado) VALUES ('NI-2026-00001', 'INGRESO', :id, 1, 'ANULADO')",
         false},
        {"recepción activa",
         "INSERT INTO bd_almacen_movimientos (nia, bd_control_id, cantidad, estado) VALUES ('NIA-000002', :id, 1, 'ACTIVO')",
         true},
        {"guía emitida",
         "INSERT INTO bd_guias (nro_guia, bd_control_id, cantidad_despachada, estado) VALUES ('T001-10', :id, 1, 'EMITIDA')",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.truncate({"bd_control", "bd_pagos", "bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos"});
        const std::string nro = emitir(ordenBase());
        std::string sql = c.ejecucion;
        sql.replace(sql.find(":id"), 3, db.sql("SELECT id FROM bd_control"));
        db.sql(sql);
        Json precio = cambio(nro, "CORREGIR");
        precio["items"][0]["precio"] = 90;
        auto w = crear(precio);
        EXPECT_EQ(w.status, c.viva ? 409 : 200) << w.body;
        w = anular(Json{{"Nro", nro}, {"Motivo", "sin efecto"}});
        EXPECT_EQ(cuerpo(w)["ok"], !c.viva) << w.body;
    }
}

TEST_F(Cambios, AuditoriaDeLaFuncionEnHoraDeLima) {
    // The cluster runs in the tests' zone (UTC), not Lima's: the stamp must still be Lima's.
    ASSERT_NE(db.sql("SHOW TimeZone"), "America/Lima");
    const std::string nro = emitir(ordenBase());
    ASSERT_EQ(crear(cambio(nro, "MOD")).status, 200);
    EXPECT_EQ(db.sql("SELECT fecha_hora ~ '^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$' AND "
                     "abs(extract(epoch FROM to_timestamp(fecha_hora, 'DD/MM/YYYY HH24:MI:SS')::timestamp - "
                     "timezone('America/Lima', now()))) < 120 FROM bd_auditoria WHERE accion IN ('MOD', 'CREACIÓN') "
                     "ORDER BY accion"),
              "t\nt");
}

}  // namespace
}  // namespace orderstest
