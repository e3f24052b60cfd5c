// What the order and treasury functions store is theirs: a staff member who calls them through the
// REST layer with his own token, with every figure the order derives changed, gets them refused or
// stored as derived (amounts, payment state, pending quantities, commitment, number), and the
// amounts stored equal the form's (`montosOrden`) and the printed document's over a table of orders.
#include <cmath>
#include <cstdint>

#include <httplib.h>

#include "orders/documento.h"
#include "orders/formulario.h"
#include "orders/montos_orden.h"
#include "tests/orders/entorno.h"

namespace derivadastest {
namespace {

using orderstest::Json;
using qztest::lit;

// A status of 0 means no HTTP reply arrived, so a dropped connection fails each status check
// instead of passing for a refusal, which the tests expect as 400.
struct Respuesta {
    int status = 0;
    Json body;
};

// Shared ground for the tests: builders that turn a form into the program's own rows, calls made
// as one logged-in user, and readers that flatten what was stored into one string for comparison.
// Each check reads the tables through `q`, not only the function's reply.
class Derivadas : public orderstest::ConPila {
protected:
    // Issued for LOGI7, so that is the user expected in stored payment rows even when a payload
    // names OTRO.
    std::string token;

    // The base set-up comes before `db` is used. A fatal failure here makes GoogleTest skip the
    // test body, so no test runs with an empty token.
    void SetUp() override {
        ConPila::SetUp();
        token = db.tokenDe(qz::User{"LOGI7", "Lucía Logística", "LOGISTICA", "ACTIVO"});
        ASSERT_FALSE(token.empty());
    }

    // A function called straight through the REST layer, with the public key and the user's token.
    Respuesta rpc(const std::string& funcion, const Json& args) const {
        httplib::Client c(db.restUrl);
        c.set_read_timeout(30, 0);
        auto r = c.Post("/rest/v1/rpc/" + funcion, {{"apikey", db.apiKey}, {"Authorization", "Bearer " + token}},
                        args.dump(), "application/json");
        // The empty result has status 0 and a null body; callers see it as a failed status check.
        if (!r) return {};
        // With exceptions turned off, a reply that is not JSON becomes a discarded value and the
        // status is still returned.
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    // Results come back as text, which is why counts are compared with strings such as "1" or
    // "0|0".
    std::string q(const std::string& sql) const { return db.sql(sql); }

    // The lines the program builds for a form, as it sends them to the creation function.
    static Json filasDe(const qz::CrearOrdenInput& in) {
        qz::CentroCostoVista cc;
        cc.CCBase = "80-001-2026";
        cc.Proyecto = "OBRA NORTE";
        cc.Cliente = "CONSTRUCTORA PACHACAMAC S.A.";
        cc.RUC = "20509876543";
        Json filas = Json::array();
        // The totals are computed from the same form, so before `forjar` touches them the rows
        // carry the program's own figures.
        for (auto& l : qz::lineasOrden(in, in.tipo, "", "05/03/2026", cc, qz::totalesOrden(in))) filas.push_back(l);
        return filas;
    }
    // The defaults give an OC in soles with IGV and no discount; a test names only what it departs
    // from.
    static qz::CrearOrdenInput form(std::vector<qz::OrdenItemInput> items, double descuento = 0, bool sinIgv = false,
                                    const char* moneda = "SOLES", const char* tipo = "OC") {
        qz::CrearOrdenInput in;
        in.tipo = tipo;
        in.proveedor_ruc = "20601234567";
        in.proveedor_nombre = "FRIO ANDINO S.A.C.";
        in.moneda = moneda;
        in.descuento = descuento;
        in.sin_igv = sinIgv;
        in.items = std::move(items);
        return in;
    }
    static qz::OrdenItemInput item(const char* codigo, double cantidad, double precio) {
        qz::OrdenItemInput it;
        it.codigo = codigo;
        it.descripcion = "ITEM " + std::string(codigo);
        it.cantidad = cantidad;
        it.precio = precio;
        return it;
    }
    // The commitment goes in empty, so whatever `compromiso` later reads was filled in by the
    // function. The year sent is the one in the expected numbers, as in OC-2026-00001.
    Respuesta crearRpc(const Json& filas, const char* tipo = "OC") const {
        return rpc("quirsola_crear_orden", Json{{"p_tipo", tipo}, {"p_gg", false}, {"p_anio", 2026}, {"p_rows", filas},
                                                {"p_compromiso", Json::object()},
                                                {"p_auditoria", Json{{"usuario", "LOGI7"}, {"detalle", "x"}}}});
    }
    // For orders that must be accepted; refusals are tested through `crearRpc`, since this one
    // records a failure on any status but 200.
    std::string crearNro(const Json& filas, const char* tipo = "OC") const {
        auto a = crearRpc(filas, tipo);
        // GoogleTest's fatal assertions need a void function, so a failure here is only recorded
        // and the caller gets an empty number.
        EXPECT_EQ(a.status, 200) << a.body.dump();
        // `value` throws on anything but an object, hence the check for a null or discarded body.
        return a.body.is_object() ? a.body.value("nro", "") : "";
    }
    // The lines of an order as the change functions expect to find them.
    Json esperadas(const std::string& nro) const {
        // Read again right before each change, because payments, dispatches and earlier
        // corrections alter the stored lines.
        return Json::parse(q("SELECT jsonb_agg(to_jsonb(c)) FROM bd_control c WHERE nro_oc = " + lit(nro)));
    }
    // One group per line, in this order: item, type, ordered, dispatched, pending dispatch, paid,
    // balance, payment state, discount, total. So 1:OC:3:1.5:1.5:36:247.2:ADELANTO:10:283.2 is 3
    // ordered with 1.5 dispatched, and 36 paid of 283.2. A null in any field makes the whole group
    // null and `string_agg` drops it, so a missing figure also breaks the comparison.
    std::string figuras(const std::string& nro) const {
        return q("SELECT string_agg(item_nro || ':' || tipo_orden || ':' || cant_pedida || ':' || cant_despachada || ':' || "
                 "saldo_pendiente_despacho || ':' || total_pagado || ':' || saldo_pendiente_pago || ':' || estado_pago "
                 "|| ':' || descuento || ':' || total_con_igv, ',' ORDER BY item_nro) FROM bd_control WHERE nro_oc = " +
                 lit(nro));
    }
    // Joins every commitment row of the order, so a duplicate would show as a second group and a
    // commitment stored under another type as a missing one.
    std::string compromiso(const std::string& nro) const {
        return q("SELECT string_agg(moneda || ':' || total_oc || ':' || monto_abonado || ':' || saldo_pendiente || ':' || "
                 "tipo_movimiento || ':' || estado || ':' || usuario, ',' ORDER BY id) FROM bd_pagos "
                 "WHERE tipo_movimiento = 'COMPROMISO' AND nro_orden = " + lit(nro));
    }
};

// Every figure a caller could compute, changed on every line: what an order "born paid" sent.
Json forjar(Json filas) {
    // Works on its own copy, so the caller's rows stay as built. Quantity ordered, price,
    // discount, currency and IGV flag are left alone: they are the inputs from which the function
    // derives the rest.
    for (auto& f : filas) {
        f["nro_oc"] = "OC-2026-77777";
        // The same number on every line, so item numbers 1 and 2 in the stored order can only come
        // from the function.
        f["item_nro"] = 9;
        f["tipo_orden"] = "OS";
        f["cant_despachada"] = 5;
        f["saldo_pendiente_despacho"] = 1000;
        f["total_pagado"] = 118;
        f["saldo_pendiente_pago"] = 0;
        f["estado_pago"] = "CANCELADO";
        f["total_con_igv"] = 50000;
    }
    return filas;
}

// Both the rows and the commitment are forged here, which is why the call is written out instead
// of going through `crearRpc`.
TEST_F(Derivadas, CreationStoresWhatItDerivesWhateverTheRowsSay) {
    Json filas = forjar(filasDe(form({item("ABC000001", 1, 100), item("ABC000002", 2.5, 0.3333)}, 0.5)));
    auto a = rpc("quirsola_crear_orden",
                 Json{{"p_tipo", "OC"}, {"p_gg", false}, {"p_anio", 2026}, {"p_rows", filas},
                      {"p_compromiso", Json{{"tipo_movimiento", "PAGO"}, {"monto_abonado", 50000}, {"total_oc", 50000},
                                            {"saldo_pendiente", 0}, {"estado", "REGISTRADO"}, {"usuario", "OTRO"}}},
                      {"p_auditoria", Json{{"usuario", "LOGI7"}, {"detalle", "x"}}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // The first number of the series, not the OC-2026-77777 that the rows carried.
    ASSERT_EQ(a.body["nro"], "OC-2026-00001");
    // 100 + 0.83 (2.5 × 0.3333 = 0.83325) − 0.50 = 100.33, IGV 18.06, total 118.39.
    EXPECT_EQ(figuras("OC-2026-00001"),
              "1:OC:1:0:1:0:118.39:PENDIENTE:0.5:118.39,2:OC:2.5:0:2.5:0:118.39:PENDIENTE:0.5:118.39");
    // SOLES on the form is stored as PEN in the commitment, and the forged PAGO of 50000 by OTRO
    // leaves no trace in it.
    EXPECT_EQ(compromiso("OC-2026-00001"), "PEN:118.39:0:118.39:COMPROMISO:PENDIENTE:LOGI7");
    // `compromiso` filters by type, so this count over the whole table is what shows that no extra
    // payment row was written.
    EXPECT_EQ(q("SELECT count(*) FROM bd_pagos"), "1");

    // A service is never dispatched: nothing pending whatever the rows say.
    const std::string os = crearNro(forjar(filasDe(form({item("", 3, 10)}, 0, true, "DOLARES", "OS"))), "OS");
    EXPECT_EQ(os, "OS-2026-00001");
    // 3 × 10 without IGV stays 30, all of it unpaid although the rows said CANCELADO; the pending
    // quantity is 0 despite the 1000 sent.
    EXPECT_EQ(figuras(os), "1:OS:3:0:0:0:30:PENDIENTE:0:30");
    EXPECT_EQ(compromiso(os), "USD:30:0:30:COMPROMISO:PENDIENTE:LOGI7");
}

// Each case spoils one thing in a valid order and expects the exact message. Row indexes start at
// 0 and item numbers at 1, so a change to `f[1]` is reported as item 2.
TEST_F(Derivadas, CreationRefusesFiguresItCannotHold) {
    struct Case {
        const char* name;
        std::function<void(Json&)> cambiar;
        std::string error;
    } cases[] = {
        {"cantidad 0", [](Json& f) { f[1]["cant_pedida"] = 0; }, "Ítem 2 incompleto"},
        {"precio negativo", [](Json& f) { f[0]["valor_unitario"] = -1; }, "Ítem 1 incompleto"},
        {"cantidad con 5 decimales", [](Json& f) { f[0]["cant_pedida"] = 1.00001; },
         "La cantidad del ítem 1 admite hasta 4 decimales (1.00001)"},
        {"precio con 5 decimales", [](Json& f) { f[1]["valor_unitario"] = 0.00001; },
         "El precio del ítem 2 admite hasta 4 decimales (0.00001)"},
        {"cantidad en texto", [](Json& f) { f[0]["cant_pedida"] = "NaN"; }, "La cantidad del ítem 1 no es un número"},
        {"descuento con 3 decimales",
         [](Json& f) {
             // The discount belongs to the whole order and is repeated on each line. Changing just
             // one line would trigger the refusal for lines that disagree, not the one under test.
             for (auto& l : f) l["descuento"] = 0.005;
         },
         "El descuento admite hasta 2 decimales (0.005)"},
        {"descuento negativo",
         [](Json& f) {
             for (auto& l : f) l["descuento"] = -1;
         },
         "El descuento no puede ser negativo"},
        {"descuento sobre el subtotal",
         [](Json& f) {
             // One cent over the subtotal of `base`, 1 × 100 + 2 × 10 = 120.
             for (auto& l : f) l["descuento"] = 120.01;
         },
         "El descuento no puede superar el subtotal"},
        {"un ítem con otro descuento", [](Json& f) { f[1]["descuento"] = 5; },
         "Los ítems de la orden no coinciden en el descuento, la moneda o el IGV"},
        {"un ítem sin IGV", [](Json& f) { f[1]["sin_igv"] = true; },
         "Los ítems de la orden no coinciden en el descuento, la moneda o el IGV"},
    };
    const Json base = filasDe(form({item("ABC000001", 1, 100), item("ABC000002", 2, 10)}));
    for (const auto& c : cases) {
        // A fresh copy per case, so one case's change does not reach the next.
        Json filas = base;
        c.cambiar(filas);
        auto a = crearRpc(filas);
        EXPECT_EQ(a.status, 400) << c.name << ": " << a.body.dump();
        EXPECT_EQ(a.body.value("message", ""), c.error) << c.name;
    }
    // Checked after all the refusals: none of them left an order line or a commitment behind.
    EXPECT_EQ(q("SELECT count(*) FROM bd_control") + "|" + q("SELECT count(*) FROM bd_pagos"), "0|0");
    // A discount equal to the subtotal is accepted: the total is 0.
    Json igual = base;
    for (auto& l : igual) l["descuento"] = 120;
    // With a total of 0 the balance is 0 from the start, yet the state is PENDIENTE: a zero
    // balance alone does not make an order paid.
    EXPECT_EQ(figuras(crearNro(igual)), "1:OC:1:0:1:0:0:PENDIENTE:120:0,2:OC:2:0:2:0:0:PENDIENTE:120:0");
}

// Creates, withdraws and creates again with the same rows; identical content still makes separate
// orders, so only the numbering is at stake.
TEST_F(Derivadas, AWithdrawnNumberIsNeverHandedOutAgain) {
    const Json filas = filasDe(form({item("ABC000001", 1, 100)}));
    EXPECT_EQ(crearNro(filas), "OC-2026-00001");
    // The full reply is needed here, because the withdrawal takes the ids of the lines, the
    // commitment and the audit entry.
    auto a = crearRpc(filas);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ASSERT_EQ(a.body["nro"], "OC-2026-00002");
    auto r = rpc("quirsola_retirar_orden_no_confirmada",
                 Json{{"p_nro", a.body["nro"]}, {"p_ids", a.body["ids"]}, {"p_compromiso_id", a.body["compromiso_id"]},
                      {"p_auditoria_id", a.body["auditoria_id"]}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // With number 2 gone from the table, the highest stored number is 1 again. Numbering from the
    // stored rows would hand out 2 a second time, so the 3 expected next shows that the count is
    // kept apart from them.
    ASSERT_EQ(q("SELECT count(*) FROM bd_control WHERE nro_oc = 'OC-2026-00002'"), "0");
    // The next order, and the one after, get numbers no order ever had.
    EXPECT_EQ(crearNro(filas), "OC-2026-00003");
    EXPECT_EQ(crearNro(filas), "OC-2026-00004");
    // A number a load stored past the series' counter is skipped, not given a second order.
    q("INSERT INTO bd_control (item_nro, nro_oc) VALUES (1, 'OC-2026-00005') RETURNING id");
    // The last number handed out was 4 and the inserted row holds 5, so the next free one is 6.
    EXPECT_EQ(crearNro(filas), "OC-2026-00006");
    // Another series keeps its own count.
    EXPECT_EQ(crearNro(filasDe(form({item("", 1, 1)}, 0, false, "SOLES", "OS")), "OS"), "OS-2026-00001");
}

// Follows one order through a payment, a dispatch and a MOD, then tries two MODs that go below
// what was already paid or dispatched. Each step depends on the figures left by the one before.
TEST_F(Derivadas, ModAndPaymentDeriveTheirFiguresFromTheStoredOrder) {
    const std::string nro = crearNro(filasDe(form({item("ABC000001", 2, 50), item("ABC000002", 1, 100)})));
    ASSERT_EQ(nro, "OC-2026-00001");  // total 236
    // A payment says only its amount: state, balance, type and user are the function's.
    auto p = rpc("quirsola_registrar_pago",
                 Json{{"p_payload", Json{{"nro_orden", nro}, {"monto", 36}, {"usuario", "OTRO"}, {"nuevo_saldo", 0},
                                         {"estado_pago", "CANCELADO"}, {"tipo_movimiento", "PAGO"}, {"total_oc", 36}}}});
    ASSERT_EQ(p.status, 200) << p.body.dump();
    // 36 of 236 is a partial payment, so the state is ADELANTO and not the CANCELADO sent.
    EXPECT_EQ(p.body["estado_pago"], "ADELANTO");
    EXPECT_EQ(q("SELECT total_oc || ':' || monto_abonado || ':' || saldo_pendiente || ':' || tipo_movimiento || ':' || usuario "
                "FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"),
              "236:36:200:ADELANTO:LOGI7");
    // Dispatch is written straight into the table, 1.5 + 0.5 = the 2 ordered, so that the MOD has
    // a dispatched quantity to carry over.
    db.sql("UPDATE bd_control SET cant_despachada = 1.5, saldo_pendiente_despacho = 0.5 WHERE nro_oc = " + lit(nro) +
           " AND item_nro = 1");

    // The MOD's rows claim a total of 1, nothing paid, all dispatched, another type.
    Json filas = forjar(filasDe(form({item("ABC000001", 3, 50), item("ABC000002", 1, 100)}, 10)));
    auto m = rpc("quirsola_modificar_orden_v35", Json{{"p_origen", nro}, {"p_rows", filas}, {"p_expected", esperadas(nro)},
                                                      {"p_usuario", "LOGI7"}, {"p_nombre", "x"}});
    ASSERT_EQ(m.status, 200) << m.body.dump();
    // The number is the origin's plus a MOD suffix; the one forged in the rows is ignored.
    EXPECT_EQ(m.body["nro"], "OC-2026-00001MOD01");
    EXPECT_EQ(m.body["total"], 283.2);  // (150 + 100 − 10) × 1.18
    // Item 1 goes from 2 to 3 with 1.5 already dispatched, leaving 1.5; item 2 has nothing
    // dispatched and keeps 1 pending. The 36 paid carries over, so the balance is 283.2 − 36 =
    // 247.2.
    EXPECT_EQ(figuras("OC-2026-00001MOD01"),
              "1:OC:3:1.5:1.5:36:247.2:ADELANTO:10:283.2,2:OC:1:0:1:36:247.2:ADELANTO:10:283.2");
    // The new commitment shows 0 as its own paid amount, but its balance is already net of the 36
    // paid earlier.
    EXPECT_EQ(compromiso("OC-2026-00001MOD01"), "PEN:283.2:0:247.2:COMPROMISO:PENDIENTE:LOGI7");

    // Below what was paid or dispatched, compared at the decimals kept.
    struct Case {
        // Each case breaks one limit only. The first totals 1.5 × 20 × 1.18 = 35.40, under the 36
        // paid, while its quantity just meets the 1.5 dispatched. The second totals 176.99, well
        // over 36, but asks for 1.4999.
        const char* name;
        Json filas;
        std::string error;
    } cases[] = {
        {"total bajo lo pagado", filasDe(form({item("ABC000001", 1.5, 20)})),
         "El total 35.40 de la MOD es menor que lo ya pagado 36.00 de la orden OC-2026-00001MOD01"},
        {"una diezmilésima bajo lo despachado", filasDe(form({item("ABC000001", 1.4999, 100)})),
         "El ítem 1 (ABC000001) de la MOD pide 1.4999 y ya se despacharon 1.5"},
    };
    // The origin is now MOD01, which holds the carried payment and dispatch.
    for (const auto& c : cases) {
        auto r = rpc("quirsola_modificar_orden_v35",
                     Json{{"p_origen", "OC-2026-00001MOD01"}, {"p_rows", c.filas},
                          {"p_expected", esperadas("OC-2026-00001MOD01")}, {"p_usuario", "LOGI7"}, {"p_nombre", "x"}});
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.dump();
        EXPECT_EQ(r.body.value("message", ""), c.error) << c.name;
    }
    // Neither refused MOD left lines behind.
    EXPECT_EQ(q("SELECT count(*) FROM bd_control WHERE nro_oc LIKE '%MOD02'"), "0");
}

// Before any payment a correction may change quantities and prices; after one, only text. The
// second item, 0.0001 × 5, rounds to 0.00, so changes to it are invisible in the total.
TEST_F(Derivadas, CorrectionDerivesItsTotalAndRefusesAnyCommercialChangeOnceExecuted) {
    const std::string nro = crearNro(filasDe(form({item("ABC000001", 15, 1200), item("ABC000002", 0.0001, 5)})));
    // The stored lines are fetched inside the lambda, so each attempt is sent with the order's
    // current state.
    auto corregir = [&](const Json& header, const Json& items) {
        return rpc("quirsola_corregir_orden_v35", Json{{"p_nro", nro}, {"p_header", header}, {"p_items", items},
                                                       {"p_expected", esperadas(nro)}, {"p_usuario", "LOGI7"},
                                                       {"p_nombre", "x"}});
    };
    auto items = [](double c1, double p1, double c2) {
        return Json::array({Json{{"codigo", "ABC000001"}, {"descripcion", "A"}, {"cantidad", c1}, {"precio", p1}},
                            Json{{"codigo", "ABC000002"}, {"descripcion", "B"}, {"cantidad", c2}, {"precio", 5}}});
    };
    // The type OS and the total of 1 are false claims; the order must remain an OC with the total
    // its items make.
    const Json header{{"moneda", "SOLES"}, {"ruc", "20601234567"}, {"sin_igv", false}, {"descuento", 0},
                      {"tipo_orden", "OS"}, {"total", 1}};
    // Not executed yet: the quantity changes, and the stored total is the one the items make.
    auto a = corregir(header, items(15, 1000, 0.0001));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // 15 × 1000 = 15000, with IGV 17700; the second item adds nothing.
    EXPECT_EQ(a.body["total"], 17700);
    EXPECT_EQ(figuras(nro), "1:OC:15:0:15:0:17700:PENDIENTE:0:17700,2:OC:0.0001:0:0.0001:0:17700:PENDIENTE:0:17700");
    EXPECT_EQ(compromiso(nro), "PEN:17700:0:17700:COMPROMISO:PENDIENTE:LOGI7");

    // A payment of 100 is enough to count the order as executed.
    a = rpc("quirsola_registrar_pago", Json{{"p_payload", Json{{"nro_orden", nro}, {"monto", 100}}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // Taken after the payment, so the later comparison isolates what the refused corrections did.
    const std::string antes = figuras(nro);
    Json descuento = header;
    descuento["descuento"] = 0.01;
    struct Case {
        const char* name;
        // Two of these cases leave the total at 17700: 15 × 1000.0001 = 15000.0015 rounds to
        // 15000.00, and 0.0002 × 5 still rounds to 0.00. A check on totals alone would let them
        // through, so the refusal has to compare quantities and prices at their four decimals.
        Json header, items;
    } cases[] = {
        {"15 → 14.9999", header, items(14.9999, 1000, 0.0001)},
        {"1000 → 1000.0001", header, items(15, 1000.0001, 0.0001)},
        {"0.0001 → 0.0002", header, items(15, 1000, 0.0002)},
        {"un céntimo de descuento", descuento, items(15, 1000, 0.0001)},
    };
    for (const auto& c : cases) {
        auto r = corregir(c.header, c.items);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.dump();
        EXPECT_EQ(r.body.value("message", ""),
                  "La orden " + nro + " ya tiene pagos, recepciones, movimientos de kardex o guías: solo se admiten "
                  "correcciones de texto; use una MOD para cambios comerciales")
            << c.name;
    }
    EXPECT_EQ(figuras(nro), antes);
    // A text correction keeps what was paid and derives the rest again.
    Json texto = header;
    texto["observacion"] = "ENTREGA EN OBRA";
    // Same quantities, prices and discount as stored, so only the observation differs.
    a = corregir(texto, items(15, 1000, 0.0001));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // Paid stays at 100 on both lines and the balance is 17700 − 100 = 17600.
    EXPECT_EQ(figuras(nro), "1:OC:15:0:15:100:17600:ADELANTO:0:17700,2:OC:0.0001:0:0.0001:100:17600:ADELANTO:0:17700");
}

// The order is created from forged rows, so the cancellation starts from the derived figures and
// not from an order that claims to be paid.
TEST_F(Derivadas, CancellationLeavesNothingToPayOrDispatch) {
    const std::string nro = crearNro(forjar(filasDe(form({item("ABC000001", 4, 25)}))));
    auto a = rpc("quirsola_anular_orden_v35",
                 Json{{"p_nro", nro}, {"p_motivo", "DUPLICADA"}, {"p_usuario", "LOGI7"}, {"p_nombre", "x"}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // Checked apart from the status: a 200 alone does not say that the function reports success.
    EXPECT_EQ(a.body["ok"], true) << a.body.dump();
    // What was ordered and its total, 4 × 25 × 1.18 = 118, stay on record; only the pending
    // quantity and the balance drop to 0.
    EXPECT_EQ(figuras(nro), "1:OC:4:0:0:0:0:ANULADA:0:118");
    EXPECT_EQ(q("SELECT estado || ':' || saldo_pendiente FROM bd_pagos WHERE nro_orden = " + lit(nro)), "ANULADO:0");
}

// Orders of one to five items, quantities and prices of up to four decimals, discounts, with and
// without IGV, in both currencies: the figures the database stores are the form's (`montosOrden`)
// and the printed document's, to the cent.
TEST_F(Derivadas, StoredFiguresEqualTheFormAndTheDocumentOverATableOfOrders) {
    // A fixed seed, so an order that fails can be produced again by the next run.
    uint64_t semilla = 0x9e3779b97f4a7c15ull;
    auto azar = [&](uint64_t n) {
        semilla = semilla * 6364136223846793005ull + 1442695040888963407ull;
        // Unsigned overflow wraps by definition. The low bits of such a generator repeat quickly,
        // so they are dropped; the 31 left exceed the largest range asked for, 5000 × 10000.
        return (semilla >> 33) % n;
    };
    // Figures with as many decimals as the system keeps, and the halves that rounding decides.
    auto cifra = [&](uint64_t maxEntero) {
        // From 0 to 4 decimals.
        const uint64_t decimales = azar(5);
        uint64_t escala = 1;
        for (uint64_t i = 0; i < decimales; ++i) escala *= 10;
        // The + 1 rules out zero, which creation refuses. Dividing two exact integers gives the
        // double nearest to the decimal, the same one that parsing its text gives, so the
        // comparisons below can be exact.
        return static_cast<double>(azar(maxEntero * escala) + 1) / static_cast<double>(escala);
    };
    // Fixed edge cases first. The last one is 3 × 0.3333 = 0.9999, rounded to 1.00, less a
    // discount of 1: a total of 0.
    std::vector<qz::CrearOrdenInput> forms = {
        form({item("ABC000001", 2.75, 1)}),                                 // 2.75 + IGV 0.495 → 0.50
        form({item("ABC000001", 0.5, 0.01), item("ABC000002", 0.5, 0.01)}),  // each 0.005 → 0.01
        form({item("ABC000001", 1.0001, 9999.9999)}, 0.01, true, "DOLARES"),
        form({item("ABC000001", 3, 0.3333)}, 1, false),
    };
    // Adds 200 generated orders to the four fixed ones. From the third item on, codes repeat
    // within an order.
    while (forms.size() < 204) {
        std::vector<qz::OrdenItemInput> items;
        const uint64_t n = azar(5) + 1;
        for (uint64_t i = 0; i < n; ++i) items.push_back(item(i % 2 ? "ABC000002" : "ABC000001", cifra(500), cifra(5000)));
        auto in = form(items, 0, azar(3) == 0, azar(2) ? "SOLES" : "DOLARES");
        // Taken while the discount is still 0, because the discount is then drawn as a share of
        // it.
        const double suma = qz::totalesOrden(in).subtotal;
        // Between 0 and 100 % of the subtotal, cut down to whole cents: half of 100.33 gives
        // 50.16. Rounding up could pass the subtotal, and a third decimal would be refused.
        if (azar(2)) in.descuento = std::floor(suma * static_cast<double>(azar(101)) / 100 * 100) / 100;
        forms.push_back(in);
    }
    // Runs parallel to `forms`: position k holds the number given to form k.
    std::vector<std::string> nros;
    // The rows carry a total of 50,000 and more: what is stored is what the database computes.
    for (const auto& in : forms) {
        nros.push_back(crearNro(forjar(filasDe(in))));
        ASSERT_FALSE(nros.back().empty());
    }
    // Every order's lines and commitment in one read.
    const Json guardadas = Json::parse(q(
        "SELECT jsonb_object_agg(o.nro, jsonb_build_object('lineas', o.lineas, 'compromiso', "
        "(SELECT p.total_oc FROM bd_pagos p WHERE p.nro_orden = o.nro))) FROM (SELECT c.nro_oc AS nro, "
        "jsonb_agg(to_jsonb(c) - 'created_at' ORDER BY c.item_nro, c.id) AS lineas FROM bd_control c GROUP BY c.nro_oc) o"));
    // The query sorts lines by item number, so stored line i matches form item i. Its subquery for
    // the commitment must yield one row per order, which holds because nothing has been paid here.
    for (size_t k = 0; k < forms.size(); ++k) {
        const auto& in = forms[k];
        SCOPED_TRACE("orden " + nros[k]);
        std::vector<qz::ItemMonto> montos;
        for (const auto& it : in.items) montos.push_back({it.cantidad, it.precio});
        // Works in whole cents; `deCentimos` turns them back for the comparisons with stored and
        // printed figures.
        const qz::MontosOrden m = qz::montosOrden(montos, in.descuento, in.sin_igv);
        // The form's total is tied to `montosOrden` first, so the checks below compare against
        // both at once.
        ASSERT_EQ(qz::totalesOrden(in).total, qz::deCentimos(m.total));

        const Json& g = guardadas.at(nros[k]);
        const std::vector<qz::Value> ls(g["lineas"].begin(), g["lineas"].end());
        ASSERT_EQ(ls.size(), in.items.size());
        for (const auto& l : ls) {
            // Each line repeats the total of the whole order, not its own share.
            EXPECT_EQ(l["total_con_igv"].get<double>(), qz::deCentimos(m.total));
            // Nothing is paid yet, so the balance equals the total although the rows sent 0.
            EXPECT_EQ(l["saldo_pendiente_pago"].get<double>(), qz::deCentimos(m.total));
        }
        EXPECT_EQ(g["compromiso"].get<double>(), qz::deCentimos(m.total));
        // The document is rebuilt from the stored lines alone, with an empty cost centre, so its
        // amounts owe nothing to the form in memory.
        const qz::officialOrderDoc d = qz::documentoDesdeLineas(nros[k], ls, qz::CentroCostoVista{});
        EXPECT_EQ(d.Total, qz::deCentimos(m.total));
        EXPECT_EQ(d.Subtotal, qz::deCentimos(m.subtotal));
        EXPECT_EQ(d.IGV, qz::deCentimos(m.igv));
        EXPECT_EQ(d.Descuento, in.descuento);
        // Fatal, because the loop below indexes both lists.
        ASSERT_EQ(d.Items.size(), m.items.size());
        for (size_t i = 0; i < m.items.size(); ++i) {
            EXPECT_EQ(d.Items[i].ValorVenta, qz::deCentimos(m.items[i]));
            // Quantity and price must survive the trip through JSON and the database without
            // losing a decimal.
            EXPECT_EQ(d.Items[i].Cantidad, in.items[i].cantidad);
            EXPECT_EQ(d.Items[i].ValorUnit, in.items[i].precio);
        }
        // Stops at the first order that differs, so one rounding error does not fill the output
        // with some two hundred reports.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace derivadastest
