// Order look-ups and the number preview against the real database through the gateway.
#include "frame/localtime.h"
#include "frame/loose.h"
#include "frame/rest.h"
#include "orders/consultas.h"
#include "orders/lineas.h"
#include "orders/numeracion.h"
#include "tests/orders/entorno.h"

namespace orderstest {
namespace {

// Stores order lines straight into bd_control, calls the look-up handlers in-process and compares
// their JSON answers with the stored rows. The tests build their rows with linea, which writes one
// pending line, and some then change them with UPDATE statements. An UPDATE without WHERE reaches
// just the rows stored up to that point, so the order of the set-up statements matters. info sends
// one number to the detail handler and returns the parsed body; the list and number tests use
// local lambdas in the same way. Expected values that no inserted row holds, such as the client
// behind cost centre 80-001-2026, come from the base fixture.
struct Busquedas : ConPila {
    // One order line with the columns the look-ups read; the rest stay null.
    void linea(const std::string& nro, int item, const std::string& extra = "", const std::string& valores = "") {
        // Both extra and valores are pasted in as SQL text: each must begin with a comma, and they
        // must name the same number of columns and values in the same order. The item number also
        // feeds the product code and description, so item 2 becomes ABC000002 and ITEM 2. The
        // quantities agree with each other: 5 ordered, 1 dispatched, 4 still to go.
        db.sql("INSERT INTO bd_control (nro_oc, item_nro, fecha, ruc, cliente, centro_costo, cod_prod, descripcion, um, "
               "cant_pedida, cant_despachada, saldo_pendiente_despacho, estado_pago, tipo_orden, lugar_entrega" + extra +
               ") VALUES ('" + nro + "', " + std::to_string(item) + ", '05/03/2026', '20601234567', 'FRIO ANDINO S.A.C.', "
               "'80-001-2026', 'ABC00000" + std::to_string(item) + "', 'ITEM " + std::to_string(item) + "', 'NIU', 5, 1, 4, "
               "'PENDIENTE', 'OC', 'OBRA NORTE'" + valores + ")");
    }
    Json info(const std::string& nro, int want = 200) {
        qz::Response w;
        qz::handleOrdenInfoAPI(w, req("GET", "/api/orden-info", "nro=" + nro));
        // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
        // After a wrong status the body is still parsed and returned, so the caller's own checks
        // run as well.
        EXPECT_EQ(w.status, want) << nro << ": " << w.body;
        return cuerpo(w);
    }
};

TEST_F(Busquedas, InformacionDeUnaOrden) {
    // Item 2 is stored first: the answer still goes by item_nro.
    const std::string extra = ", cc_referencia, cliente_final, cliente_final_ruc, cc_responsable, responsable, "
                              "proveedor_direccion, proveedor_ubigeo, contacto, telefono_cab, proyecto, lugar_entrega_ubigeo";
    // The blanks are deliberate, since they force the fallbacks checked below: an empty
    // cc_referencia gives way to centro_costo, a cc_responsable of one space gives way to JUAN,
    // and the empty supplier fields are filled from the master and address tables.
    const std::string otros = ", '', 'MINERA SUR', '20509876543', ' ', 'JUAN', '', '', '', '', 'obra   norte', '150101'";
    linea("OC-2026-00017", 2, extra + ", valor_unitario", otros + ", 7.5");
    // There is no WHERE because item 2 is the sole row so far. It must run before item 1 is
    // stored, or that line would lose the balance of 4 expected below.
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = -2");
    linea("OC-2026-00017", 1, extra, otros);
    // Two master rows of the RUC: the newer without address and another name, the older with the order's name.
    db.sql("INSERT INTO bd_maestros (tipo_registro, ruc, razon_social, domicilio_fiscal, contacto, telefono) VALUES "
           "('PROVEEDOR', '20601234567', 'Frio Andino S.A.C.', 'AV. NICOLAS AYLLON 2450', 'Rosa', '01-555'), "
           "('PROVEEDOR', '20601234567', 'OTRA RAZON', '', 'Nadie', '000')");
    // This row holds the only ubigeo known for the supplier, because the order line leaves
    // proveedor_ubigeo empty. The suggested departure ubigeo 150103 can therefore only come from
    // here.
    db.sql("INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES "
           "('20601234567', 'FRIO ANDINO S.A.C.', 'DOMICILIO FISCAL', 'AV. NICOLAS AYLLON 2450', '150103', 'APISPERU_RUC', true)");

    // The number is sent in lower case with a space on both sides, so the look-up has to trim and
    // upper-case it to find the stored one.
    Json b = info("%20oc-2026-00017%20");
    ASSERT_EQ(b["ok"], true);
    // The exact key count pins the shape of the answer: a field added to or dropped from the
    // response fails here even when the values below still match.
    EXPECT_EQ(b.size(), 23u);
    EXPECT_EQ(b["orden"]["nro_oc"], "OC-2026-00017");
    EXPECT_EQ(b["orden"]["item_nro"], 1);
    EXPECT_EQ(b["orden"].size(), 44u);
    ASSERT_EQ(b["items"].size(), 2u);
    EXPECT_EQ(b["items"][0]["codigo"], "ABC000001");
    EXPECT_EQ(b["items"][0]["saldo"], 4);
    EXPECT_EQ(b["items"][1]["saldo"], 0);  // a negative balance goes as 0
    EXPECT_EQ(b["items"][1]["precio"], 7.5);
    auto lineas = qz::cargarOrdenExacta("OC-2026-00017");
    ASSERT_TRUE(lineas);
    // The revision in the answer has to equal the one computed from a fresh exact read. Creation
    // compares revisions before a MOD, so both sides must work from the same lines and columns.
    EXPECT_EQ(b["revision"], qz::revisionOrden(*lineas));
    EXPECT_EQ(b["cc_referencia"], "80-001-2026");  // the stored code when the line has no reference
    Json cc = b["centro_costo"];
    EXPECT_EQ(cc["CCBase"], "80-001-2026");
    EXPECT_EQ(cc["Proyecto"], "obra   norte");
    EXPECT_EQ(cc["Vendedor"], "JUAN");
    EXPECT_EQ(cc["Cliente"], "MINERA SUR");
    EXPECT_EQ(cc["RUC"], "20509876543");
    EXPECT_EQ(b["destinatario_valido"], true);
    EXPECT_EQ(b["proveedor_oc"], (Json{{"ruc", "20601234567"}, {"razon_social", "FRIO ANDINO S.A.C."},
                                       {"domicilio_fiscal", "AV. NICOLAS AYLLON 2450"}, {"contacto", "Rosa"},
                                       {"telefono", "01-555"}}));
    EXPECT_EQ(b["direccion_proveedor_oc"], "AV. NICOLAS AYLLON 2450");
    EXPECT_EQ(b["direccion_partida_sugerida"], "AV. NICOLAS AYLLON 2450");
    EXPECT_EQ(b["ubigeo_partida_sugerido"], "150103");
    EXPECT_EQ(b["partida_automatica"], true);
    EXPECT_EQ(b["direccion_llegada_sugerida"], "OBRA NORTE");
    EXPECT_EQ(b["ubigeo_llegada_sugerido"], "150101");
    EXPECT_EQ(b["llegada_automatica"], true);
    EXPECT_EQ(b["direcciones_proveedor"].size(), 1u);
    EXPECT_EQ(b["direcciones_destinatario"].size(), 0u);
    EXPECT_EQ(b["es_vigente"], true);
    EXPECT_EQ(b["orden_vigente"], "OC-2026-00017");
    EXPECT_EQ(b["estado_origen"], "PENDIENTE");
    EXPECT_EQ(b["snapshot_historico"], true);
    // The project is stored as "obra   norte" and centro_costo returns it untouched, but the
    // suggested remark has it in capitals with the inner spaces reduced to one.
    EXPECT_EQ(b["observacion_gre_sugerida"], "PROY: OBRA NORTE - CC: 80-001-2026 - REF: OC-2026-00017");

    // A payment changes the revision.
    db.sql("UPDATE bd_control SET total_pagado = 10 WHERE item_nro = 2");
    EXPECT_NE(info("OC-2026-00017")["revision"], b["revision"]);
}

TEST_F(Busquedas, VersionesVigentesYErrores) {
    linea("OC-2026-00020", 1);
    // This UPDATE reaches the base order alone, as no other line exists yet. The next one needs
    // its WHERE to leave the base order out of it.
    db.sql("UPDATE bd_control SET estado_pago = 'REEMPLAZADA'");
    linea("OC-2026-00020MOD01", 1);
    db.sql("UPDATE bd_control SET estado_pago = 'REEMPLAZADA' WHERE nro_oc = 'OC-2026-00020MOD01'");
    linea("OC-2026-00020MOD02", 1);
    linea("OC-2026-00030", 1);
    db.sql("UPDATE bd_control SET estado_pago = 'ANULADA', centro_costo = '77-555-2026', cliente_final = 'MINERA SUR', "
           "cliente_final_ruc = '20509876543' WHERE nro_oc = 'OC-2026-00030'");
    // This line keeps cost centre 80-001-2026, the same as the MOD02 order, so the differing
    // destinatario_valido results below are due to the stored cliente_final alone.
    linea("OC-2026-00031", 1, ", cliente_final", ", '20509876543'");

    // Both replaced versions must lead straight to MOD02, not to the next version in the chain. A
    // cancelled order with no successor is not current and gives an empty orden_vigente rather
    // than its own number.
    struct Case {
        const char* nro;
        bool esVigente;
        const char* vigente;
    } cases[] = {
        {"OC-2026-00020MOD01", false, "OC-2026-00020MOD02"},
        {"OC-2026-00020", false, "OC-2026-00020MOD02"},
        {"oc-2026-00020mod02", true, "OC-2026-00020MOD02"},
        {"OC-2026-00030", false, ""},
    };
    for (auto& c : cases) {
        Json b = info(c.nro);
        EXPECT_EQ(b["es_vigente"], c.esVigente) << c.nro;
        EXPECT_EQ(b["orden_vigente"], c.vigente) << c.nro;
    }
    // A cancelled order's cost centre is in no catalogue row: it is rebuilt from the line.
    Json cc = info("OC-2026-00030")["centro_costo"];
    EXPECT_EQ(cc["Fuente"], "ORDEN HISTÓRICA");
    EXPECT_EQ(cc["Estado"], "ACTIVO");
    EXPECT_EQ(cc["CCBase"], "77-555-2026");
    EXPECT_EQ(cc["CCVigente"], "77-555-2026");
    EXPECT_EQ(cc["Anio"], "2026");
    EXPECT_EQ(cc["Cliente"], "MINERA SUR");
    EXPECT_EQ(cc["RUC"], "20509876543");
    // The catalogue's row of the cost centre names the client; a client that is itself a number is not.
    EXPECT_EQ(info("OC-2026-00020MOD02")["destinatario_valido"], true);
    EXPECT_EQ(info("OC-2026-00031")["destinatario_valido"], false);

    EXPECT_EQ(info("", 400)["error"], "Falta nro");
    EXPECT_EQ(info("orden%20inexistente", 404)["error"],
              "Orden no encontrada en bd_control. El número no fue confirmado como guardado; vuelva al buscador y "
              "seleccione una orden existente.");
}

TEST_F(Busquedas, LecturaExactaEncuentraOtraEscritura) {
    // Ids follow the insertion order, so these three spellings get 1, 2 and 3. Sorting by item_nro
    // and then id turns that into 1/2, 1/3, 2/1, while 00041 must stay out of the result.
    linea(" oc-2026-00040 ", 2);
    linea("OC-2026-00040 ", 1);
    linea("oc-2026-00040", 1);
    linea("OC-2026-00041", 1);
    // The exact filter misses all three; the scan finds them, by item_nro and then id.
    auto ls = qz::cargarOrdenExacta("oc-2026-00040");
    ASSERT_TRUE(ls) << ls.error();
    std::vector<std::string> got;
    for (auto& l : *ls) got.push_back(std::to_string(qz::anyInt64(l["item_nro"])) + "/" + std::to_string(qz::anyInt64(l["id"])));
    EXPECT_EQ(got, (std::vector<std::string>{"1/2", "1/3", "2/1"}));
    EXPECT_EQ((*ls)[0].size(), 44u);
    // A line found by the scan is the row the exact read would give (its revision depends on it).
    for (const auto& l : *ls) {
        // Reading by id avoids the number's spelling, and asking for the same kColumnasOrden makes
        // the two rows comparable field by field.
        auto exacta = qz::fetchFilteredRows("bd_control", qz::kColumnasOrden, "id.asc", 10,
                                            {{"id", {"eq." + std::to_string(qz::anyInt64(l["id"]))}}});
        ASSERT_TRUE(exacta && exacta->size() == 1u);
        EXPECT_EQ(l, exacta->front());
    }

    // A blank number is a successful read with no lines, not an error, so callers have to check
    // for emptiness as well as for failure.
    auto vacio = qz::cargarOrdenExacta("  ");
    ASSERT_TRUE(vacio);
    EXPECT_TRUE(vacio->empty());
}

TEST_F(Busquedas, OrdenesAbiertasParaDespacho) {
    linea("OC-2026-00050", 1);
    linea("OC-2026-00050", 2);
    // A remainder of 0.0001 counts as fully dispatched. The order stays listed because of item 1,
    // but Pendientes is 1 and not 2.
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 0.0001 WHERE item_nro = 2");
    linea("OC-2026-00051", 1);
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 0 WHERE nro_oc = 'OC-2026-00051'");
    // The number's prefix and tipo_orden disagree here, and the other way round for 00053. Neither
    // order is listed, so both have to say OC.
    linea("OS-2026-00052", 1);
    linea("OC-2026-00053", 1);
    db.sql("UPDATE bd_control SET tipo_orden = 'OS' WHERE nro_oc = 'OC-2026-00053'");

    auto listar = [&](const std::string& q) {
        qz::Response w;
        qz::handleOrdenesVigentesAPI(w, req("GET", "/api/ordenes-vigentes", q));
        EXPECT_EQ(w.status, 200) << w.body;
        return cuerpo(w);
    };
    Json b = listar("");
    EXPECT_EQ(b["ok"], true);
    ASSERT_EQ(b["rows"].size(), 1u) << b.dump();
    // The whole object is compared, so an extra key would fail too. Destinatario and RUC are not
    // in the stored lines; they are found through the cost centre.
    EXPECT_EQ(b["rows"][0], (Json{{"Nro", "OC-2026-00050"}, {"Fecha", "05/03/2026"}, {"CC", "80-001-2026"},
                                  {"Proyecto", "Obra Norte"}, {"Proveedor", "FRIO ANDINO S.A.C."},
                                  {"Destinatario", "CONSTRUCTORA PACHACAMAC S.A."}, {"RUC", "20509876543"},
                                  {"Lugar", "OBRA NORTE"}, {"Pendientes", 1}}));
    EXPECT_EQ(listar("q=%20pachacamac%20")["rows"].size(), 1u);
    EXPECT_EQ(listar("q=OBRA+NORTE")["rows"].size(), 1u);  // the project, not the delivery place
    // The text does occur in the row's Fecha, so an empty result shows that the search leaves the
    // date out.
    EXPECT_EQ(listar("q=05/03")["rows"].size(), 0u);
}

TEST_F(Busquedas, NumeroSiguiente) {
    linea("OC-2026-00017", 1);
    linea("OC-2026-00017MOD01", 1);
    linea("OC-2025-00090", 1);
    auto pedir = [&](const std::string& q, const std::string& conCookie) {
        qz::Response w;
        qz::handleSiguienteNroOrdenAPI(w, qztest::jsonRequest("GET", "/api/ordenes/siguiente", q, "", conCookie));
        return std::make_pair(w.status, cuerpo(w));
    };
    // The stored numbers steer each case: 00017 and its MOD01 give 00018 for a new order and MOD02
    // for a modification, 2025 counts on from its own 00090, and the GG series starts at 1. Dates
    // are accepted as year-month-day and as day/month/year.
    struct Case {
        const char* name;
        std::string query, cookie;
        int status;
        Json want;
    } cases[] = {
        {"nueva OC", "tipo=oc+&fecha=2026-02-01", cookie, 200,
         Json{{"ok", true}, {"nro", "OC-2026-00018"}, {"tipo", "OC"}, {"preview", true}}},
        {"GG", "tipo=OS&gg=TRUE&fecha=01/02/2026", cookie, 200,
         Json{{"ok", true}, {"nro", "OS-2026-00001-GG"}, {"tipo", "OS"}, {"preview", true}}},
        {"mod", "tipo=OC&source=oc-2026-00017&mode=mod&fecha=2026-02-01", cookie, 200,
         Json{{"ok", true}, {"nro", "OC-2026-00017MOD02"}, {"tipo", "OC"}, {"preview", true}}},
        {"año 2025", "tipo=OC&fecha=2025-12-31", cookie, 200,
         Json{{"ok", true}, {"nro", "OC-2025-00091"}, {"tipo", "OC"}, {"preview", true}}},
        {"fecha inválida", "fecha=ayer", cookie, 400, Json{{"ok", false}, {"error", "Fecha inválida"}}},
        {"usuario inactivo", "", sesion(inactivo()), 403, Json{{"ok", false}, {"error", "Sin permiso para órdenes"}}},
    };
    for (auto& c : cases) {
        auto [status, body] = pedir(c.query, c.cookie);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(body, c.want) << c.name;
    }
    // Without a date: today's year.
    auto [status, body] = pedir("tipo=OS", cookie);
    EXPECT_EQ(status, 200);
    // Only the prefix and year are compared, with the year taken from the application's own local
    // clock, so the test does not depend on the year it runs in.
    EXPECT_TRUE(body["nro"].get<std::string>().starts_with("OS-" + qz::localNowText("%Y") + "-")) << body.dump();
}

}  // namespace
}  // namespace orderstest
