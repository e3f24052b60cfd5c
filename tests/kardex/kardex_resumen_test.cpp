// The kardex page and the movement list over the rows the program reads for them, which the
// database narrows to those the builders can count, against the same builders over the five tables
// read whole, field by field: named fixtures that each hold rules of the builders (states, numbers
// and codes in any case and with blanks, service orders, MODs, NO-KARDEX, direct dispatches,
// returns), seeded mixes whose orders and products collide, and the page of the running program.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "frame/loose.h"
#include "frame/password.h"
#include "frame/rest.h"
#include "inventory/kardex.h"
#include "masterdata/catalogo.h"
#include "tests/kardex/ejemplo.h"
#include "tests/support/erp_sin_base.h"
#include "tests/support/process.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using namespace qzkardex;
using qz::Row;
using qz::Rows;
using qztest::lit;

// ---- loading ----

// The row with some columns changed or added.
Row con(Row r, const Row& cambios) {
    // Keys in cambios overwrite or extend the row, which came in by value, so the caller's row
    // stays as it was. A null value is stored under its key rather than removing it: {"estado",
    // nullptr} gives a row whose estado is null, while an empty object leaves the row unchanged.
    for (auto it = cambios.begin(); it != cambios.end(); ++it) r[it.key()] = it.value();
    return r;
}

// Inserts rows as they are, each with the id of its place unless it brings one (every table is
// read in id order), in batches that fit one psql command line.
void insertar(const qztest::LocalDb& db, const std::string& tabla, Rows filas) {
    // The rows of one fixture need not bring the same columns, so the list is the union of their
    // keys and serves every batch. A row that lacks one of them gets null from
    // json_populate_recordset, not the column's default, because the INSERT names the column.
    std::set<std::string> columnas;
    for (size_t i = 0; i < filas.size(); ++i) {
        // Numbering starts at 1, so the first row gets id 1. The returns rely on it: their
        // guia_origen_id is written in the fixtures as the place of a guide in its list.
        if (!filas[i].contains("id")) filas[i]["id"] = i + 1;
        for (auto it = filas[i].begin(); it != filas[i].end(); ++it) columnas.insert(it.key());
    }
    std::string lista;
    for (const auto& c : columnas) lista += (lista.empty() ? "" : ", ") + c;
    // The inner loop alone advances ini. It tests the size before adding a row, so each batch
    // takes at least one, however large, and the outer loop ends. Two rows of 30,000 bytes go
    // together (0 and 30,000 are both under 40,000) and a third waits for the next batch. With no
    // rows nothing is sent, so the empty column list never reaches SQL.
    for (size_t ini = 0; ini < filas.size();) {
        qz::Value lote = qz::Value::array();
        for (size_t bytes = 0; ini < filas.size() && bytes < 40000; ++ini) {
            bytes += filas[ini].dump().size();
            lote.push_back(filas[ini]);
        }
        // The table and column names are joined in as they stand and must come from the test code
        // itself. The values travel as one quoted JSON literal, and the database converts each to
        // the type of its column.
        db.sql("INSERT INTO " + tabla + " (" + lista + ") SELECT " + lista + " FROM json_populate_recordset(NULL::" +
               tabla + ", " + lit(lote.dump()) + ")");
    }
}

// Fills the five tables from one set of sources. The set is taken by value because the lines are
// numbered here before they are inserted, and the caller still needs its own copy to compare row
// counts.
void cargar(const qztest::LocalDb& db, Fuentes f) {
    // The table holds an item number once per order: the lines of one order are numbered as given.
    std::map<std::string, int> items;
    // The count is kept per nro_oc exactly as written, without trimming or folding case: "OC-1",
    // "OC-2", "OC-1" get 1, 1, 2, while " oc-1 " would start again at 1. A line without the field
    // counts under the empty number.
    for (Row& l : f.lineas) l["item_nro"] = ++items[l.value("nro_oc", "")];
    insertar(db, "bd_control", f.lineas);
    insertar(db, "bd_guias", f.guias);
    insertar(db, "bd_almacen_movimientos", f.recepciones);
    insertar(db, "bd_kardex_movimientos", f.internos);
    insertar(db, "bd_devoluciones", f.devoluciones);
    // The tables have just been emptied and refilled, so the planner's statistics are refreshed
    // before the reads under test run.
    db.sql("ANALYZE bd_control, bd_guias, bd_almacen_movimientos, bd_kardex_movimientos, bd_devoluciones");
}

// ---- the fixtures ----

Row directo(const qz::Value& valor) { return {{"detalle_json", {{"despacho_directo", valor}}}}; }
// Replaces the whole detail, where directo only fills its flag. The value may be an object, JSON
// held in a string, free text or null, so the fixtures can give a detail in each of those shapes.
Row detalle(const qz::Value& valor) { return {{"detalle_json", valor}}; }
const Row kNada = Row::object();

// Every state and sign of a reception; cost and currency taken from the line when blank.
Fuentes recepciones() {
    Fuentes f;
    const std::string k = "OC-2025-00001";
    f.lineas = {con(linea(k, "TUB-01", 12), {{"descripcion", "Tubo de cobre 1/2"}, {"moneda", "DOLARES"}}),
                con(linea(k, "VAL-02", 8), {{"descripcion", "Válvula esférica 2\""}})};
    // The counter names the document and gives its day in March 2025, so the fourteen receptions
    // run from NIA-1 on 1/03 to NIA-14 on 14/03 and no two share a document or a date. A failure
    // message that quotes the document therefore points at one row.
    int n = 0;
    auto r = [&](const std::string& nro, const std::string& codigo, double cantidad, double costo, const std::string& moneda,
                 const std::string& estado = "ACTIVO", const Row& cambios = kNada) {
        ++n;
        return con(recepcion("NIA-" + std::to_string(n), std::to_string(n) + "/03/2025", nro, codigo, cantidad, costo, moneda,
                             estado), cambios);
    };
    // Elements of a braced list are evaluated left to right, so the counter follows the written
    // order. Near misses stand beside the plain states: "ACTIVO FIJO" begins like an active one,
    // and an empty estado is kept apart from a null one. One row names an order without a line and
    // another has no code.
    f.recepciones = {r(k, "TUB-01", 10, 11, "USD"), r(k, "TUB-01", 5, 0, "", "activo"),
                     r(" oc-2025-00001 ", " tub-01 ", 2, 13, "$", " Activo "), r(k, "TUB-01", 7, 12, "USD", "REVERTIDO"),
                     r(k, "TUB-01", 3, 12, "USD", "ACTIVO FIJO"), r(k, "TUB-01", 4, 12, "USD", ""),
                     r(k, "TUB-01", 4, 12, "USD", "", {{"estado", nullptr}}), r(k, "TUB-01", -4, 12, " usd "),
                     r(k, "VAL-02", 6, 0, "soles"), r("OC-2025-09999", "VAL-02", 6, 0, "SOLES"), r(k, "", 6, 5, "SOLES"),
                     r(k, "TUB-01", 1, 12, "USD", "ACTIVO", {{"descripcion", ""}, {"um", ""}, {"proyecto", ""}}),
                     r(k, "VAL-02", 1, 8, "SOLES", "ACTIVO", {{"cantidad", nullptr}, {"costo_unitario", nullptr}}),
                     r(k, "VAL-02", 2.5, 8.125, "PEN")};
    return f;
}

// Entry and exit notes, direct or not; a kind that is neither; quantities of 0 or less.
Fuentes internos() {
    Fuentes f;
    const std::string k = "OC-2025-00002";
    f.lineas = {con(linea(k, "VAL-02", 8), {{"descripcion", "Válvula esférica 2\""}, {"um", "PZA"}, {"proyecto", "Planta Ate"},
                                            {"centro_costo", "1-002-2025"}})};
    int n = 0;
    // The vinculo tells the direct notes from the others; by default it is empty. The notes are
    // numbered and dated like the receptions, one day of March each.
    auto i = [&](const std::string& tipo, const std::string& nro, const std::string& codigo, double cantidad,
                 const std::string& vinculo = "", const Row& cambios = kNada) {
        ++n;
        return con(interno("N-2025-" + std::to_string(n), tipo, nro, codigo, cantidad, vinculo, std::to_string(n) + "/03/2025"),
                   cambios);
    };
    // Types appear with stray blanks and in lower case on purpose, and order and code are once in
    // lower case too. The two AJUSTE rows use codes that have no purchase line, one with quantity
    // 3 and one with 0, so whatever the builders make of that type shows up under a product of its
    // own.
    f.internos = {i("INGRESO", k, "VAL-02", 20), i("ingreso ", k, "VAL-02", 5, "VD-0001"), i("SALIDA", k, "VAL-02", 6),
                  i(" salida", "oc-2025-00002", "val-02", 5, "VD-0001"), i("AJUSTE", k, "AJU-09", 3), i("AJUSTE", k, "AJU-10", 0),
                  i("SALIDA", k, "VAL-02", 0), i("SALIDA", k, "VAL-02", -2),
                  i("INGRESO", k, "VAL-02", 4, "", {{"estado", "ANULADO"}}),
                  i("INGRESO", k, "VAL-02", 2, "",
                    {{"costo_unitario", 9.5}, {"moneda", "SOLES"}, {"descripcion", "Válvula de bola"}, {"proyecto", "Obra Ñaña"},
                     {"estado", " activo "}}),
                  i("INGRESO", "", "SUE-05", 3, "", {{"descripcion", "Suelta sin orden"}}), i("INGRESO", k, "", 3),
                  i("SALIDA", k, "VAL-02", 1, "", {{"cantidad", nullptr}})};
    return f;
}

// Annulled guides in any wording, the direct-dispatch flag in every form, the detail as text.
Fuentes guias() {
    Fuentes f;
    const std::string k = "OC-2025-00003", c = "CAÑ-03";
    f.lineas = {con(linea(k, c, 20), {{"descripcion", "Cañería PVC 4\""}}),
                con(linea("OC-2025-00004", "COD-04", 3),
                    {{"descripcion", ""}, {"um", ""}, {"centro_costo", ""}, {"proyecto", ""}, {"moneda", ""}})};
    // Gives the product 30 units at blank cost and currency before the guides take theirs, so the
    // dispatches do not start from an empty stock.
    f.recepciones = {recepcion("NIA-20", "10/03/2025", k, c, 30, 0, "")};
    int n = 200;
    // The defaults repeat the order and the code as literals because a default argument cannot use
    // the local variables k and c. Changing either name means changing it in both places.
    auto g = [&](double cantidad, const std::string& estado, const Row& cambios = kNada, const std::string& nro = "OC-2025-00003",
                 const std::string& codigo = "CAÑ-03") {
        // The day is 1 + n % 28, which stays between 1 and 28 and so always exists in March. The
        // first guide has n = 201, and 201 % 28 = 5 gives 6/03/2025.
        ++n;
        return con(guia("T001-000" + std::to_string(n), nro, codigo, cantidad, estado, std::to_string(1 + n % 28) + "/03/2025"),
                   cambios);
    };
    // The flag comes as a boolean, a number and a word, each in a yes and a no form, then inside a
    // detail that is itself JSON text. Free text and null as detail follow, to cover rows where no
    // flag can be found. The guide on COD-04 brings description and unit that its purchase line
    // leaves blank.
    f.guias = {g(5, "REGISTRADA"), g(6, "ANULADA"), g(7, "anulado"), g(8, " Guía ANULADA por error "), g(1, ""),
               g(1, "", {{"estado", nullptr}}), g(2, "EMITIDA", directo(true)), g(2, "EMITIDA", directo(false)),
               g(2, "EMITIDA", directo("si")), g(2, "EMITIDA", directo(1)), g(2, "EMITIDA", directo("no")),
               g(2, "EMITIDA", directo(0)), g(2, "EMITIDA", directo("SÍ")),
               g(2, "EMITIDA", detalle(R"({"despacho_directo": true, "descripcion": "Desde texto"})")),
               g(2, "EMITIDA", detalle("texto libre")), g(2, "EMITIDA", detalle(nullptr)),
               g(3, "EMITIDA", detalle({{"descripcion", "Codo según guía"}, {"um", "KG"}}), "OC-2025-00004", "COD-04"),
               g(4, "EMITIDA", kNada, "OC-2025-09998", "SIN-06"), g(0, "EMITIDA"), g(-1, "EMITIDA"),
               g(3, "EMITIDA", kNada, k, ""), g(1.5, "EMITIDA", directo(true), " oc-2025-00003 ", " cañ-03 ")};
    return f;
}

// Direct exit notes matched by direct guides of their key: equal, larger, a 0.00005 remainder,
// two guides sharing one note, a note under a MOD of the order.
Fuentes salidasDirectas() {
    Fuentes f;
    const std::string k = "OC-2025-00005";
    for (const char* c : {"DIR-01", "DIR-02", "DIR-03", "DIR-04", "DIR-05", "DIR-06"}) f.lineas.push_back(linea(k, c, 10));
    auto ns = [&](const char* doc, const char* tipo, const std::string& nro, const char* codigo, double cantidad,
                  const char* vinculo) {
        return interno(doc, tipo, nro, codigo, cantidad, vinculo, "12/03/2025");
    };
    // The entry and the exit of DIR-01 share VD-1, so that product has both sides of a direct
    // purchase. The note of DIR-06 names its order in lower case with a MOD suffix, while its
    // guide names the plain order, so the two meet only if both numbers reduce to one key. NS-D7
    // has no vinculo and stands for an ordinary exit.
    f.internos = {ns("NI-D1", "INGRESO", k, "DIR-01", 10, "VD-1"), ns("NS-D1", "SALIDA", k, "DIR-01", 10, "VD-1"),
                  ns("NS-D2", "SALIDA", k, "DIR-02", 5, "VD-2"), ns("NS-D3", "SALIDA", k, "DIR-03", 10, "VD-3"),
                  ns("NS-D5", "SALIDA", k, "DIR-05", 4, "VD-5"), ns("NS-D6", "SALIDA", "oc-2025-00005-mod1", "dir-06", 6, "VD-6"),
                  ns("NS-D7", "SALIDA", k, "DIR-06", 1, "")};
    int n = 300;
    auto g = [&](const char* codigo, double cantidad, const Row& cambios, const std::string& estado = "EMITIDA") {
        ++n;
        return con(guia("T001-000" + std::to_string(n), k, codigo, cantidad, estado, "13/03/2025"), cambios);
    };
    // Note against guide: DIR-01 is 10 to 10; DIR-02 is 5 to 8, leaving 3; DIR-03 is 10 to
    // 10.00005, leaving 0.00005; DIR-04 has a guide of 0.00005 and no note at all; DIR-05 has one
    // note of 4 for two guides of 3, so 2 of their 6 stay unmatched. The annulled guide on DIR-02
    // is there to compete for the note of 5.
    f.guias = {g("DIR-01", 10, directo(true)), g("DIR-01", 2, kNada), g("DIR-02", 8, directo(true)),
               g("DIR-03", 10.00005, directo(true)), g("DIR-04", 0.00005, directo(true)), g("DIR-05", 3, directo(true)),
               g("DIR-05", 3, directo(true)), g("DIR-06", 7, directo("si")), g("DIR-02", 4, directo(true), "ANULADA")};
    return f;
}

// Guides imported from SUNAT's portal, by their order or by the origin in their detail.
Fuentes eg07() {
    Fuentes f;
    const std::string k = "OC-2025-00006";
    f.lineas = {linea(k, "EGS-01", 15)};
    // Quantity, product, state and date are equal in all these guides, so the order number and the
    // detail are what can set them apart.
    auto g = [](const char* nro, const std::string& oc, const Row& cambios) {
        return con(guia(nro, oc, "EGS-01", 1, "REGISTRADA", "14/03/2025"), cambios);
    };
    // "EG-07" with a hyphen is the near miss, and the last guide, without a detail change, is the
    // control. The one on T001-000404 holds its origin and its direct flag together in a detail
    // given as text.
    f.guias = {g("EG07-0001", "PORTAL-SUNAT-EG07", kNada), g("EG07-0002", " portal-sunat-eg07 ", kNada),
               g("T001-000401", k, detalle({{"origen", "Importado EG07"}})), g("T001-000402", k, detalle({{"origen", "eg07 lote"}})),
               g("T001-000403", k, detalle({{"origen", "EG-07"}})),
               g("T001-000404", k, detalle(R"({"origen": "EG07", "despacho_directo": "1"})")), g("T001-000405", k, kNada)};
    return f;
}

// Returns by their re-entry flag and by the state of the guide they return (ids 1 and 2).
Fuentes devoluciones() {
    Fuentes f;
    const std::string k = "OC-2025-00007";
    f.lineas = {con(linea(k, "DEV-01", 30), {{"moneda", "USD"}})};
    // Neither guide is given an id here, so insertar numbers them 1 and 2 by place. Their order
    // must stay as it is, since the returns below refer to the live guide as 1 and to the annulled
    // one as 2.
    f.guias = {guia("T001-000501", k, "DEV-01", 20, "EMITIDA", "10/03/2025"),
               guia("T001-000502", k, "DEV-01", 8, "ANULADA", "11/03/2025")};
    int n = 0;
    auto d = [&](double cantidad, const qz::Value& reingreso, const qz::Value& origen, const std::string& nro = "OC-2025-00007",
                 const std::string& codigo = "DEV-01") {
        return con(devolucion("DV-" + std::to_string(++n), nro, codigo, cantidad, reingreso, "14/03/2025"),
                   {{"guia_origen_id", origen}});
    };
    // Each flag value (null, true, false) meets a live guide; the annulled guide is paired with
    // null and true. Origin 99 matches no stored guide and a null origin names none. Quantities 0
    // and -1, a blank code, and an order without a purchase line follow.
    f.devoluciones = {d(3, nullptr, 1), d(2, true, 1),     d(4, false, 1),       d(5, nullptr, 2),
                      d(1, true, 2),    d(1, true, nullptr), d(1, nullptr, 99),   d(0, true, 1),
                      d(-1, true, 1),   d(1, true, 1, k, ""), d(2, true, nullptr, "OC-2025-09997", "DEV-09"),
                      d(1.25, nullptr, 1, " oc-2025-00007 ", " dev-01 ")};
    return f;
}

// OC and OS lines; NO-KARDEX by text or flag, on one line of a key, on a MOD, on an annulled order.
Fuentes lineasNoKardex() {
    Fuentes f;
    const std::string k = "OC-2025-00008";
    // NOK-06 has two lines of which one is marked, and NOK-03 is bought both under an OC and under
    // an OS, so a mark or a type found on one line can be seen to spread, or not, to its
    // neighbour. The marked line without a code checks that a blank code excludes nothing else.
    f.lineas = {con(linea(k, "NOK-01", 5), {{"garantia", "Sin garantía [no-kardex]"}}),
                con(linea(k, "NOK-02", 5), {{"no_kardex", true}}),
                con(linea(k, "NOK-03", 5), {{"no_kardex", false}, {"garantia", "12 meses"}}),
                con(linea(k, "NOK-06", 5), {{"garantia", "NO-KARDEX"}}), linea(k, "NOK-06", 6),
                con(linea(k, "", 5), {{"garantia", "NO-KARDEX"}}),
                con(linea("OS-2025-00001", "SRV-01", 50), {{"garantia", "NO-KARDEX"}}),
                con(linea("OS-2025-00001", "NOK-03", 7), {{"cant_despachada", 4}}),
                con(linea("OC-2025-00009-MOD1", "NOK-04", 5), {{"no_kardex", true}}),
                con(linea("oc-2025-00010", "nok-05", 5), {{"garantia", "no-kardex"}}),
                con(linea("OC-2025-00011", "NOK-07", 5), {{"garantia", "NO-KARDEX"}, {"estado_pago", "ANULADA"}})};
    // The movements name each order in upper case and without its MOD, while the lines for NOK-04
    // and NOK-05 are written as a MOD1 and in lower case. The pointers into k stay valid because k
    // is constant and outlives the loop.
    const std::pair<const char*, const char*> claves[] = {{k.c_str(), "NOK-01"}, {k.c_str(), "NOK-02"}, {k.c_str(), "NOK-03"},
                                                          {k.c_str(), "NOK-06"}, {"OS-2025-00001", "SRV-01"},
                                                          {"OC-2025-00009", "NOK-04"}, {"OC-2025-00010", "NOK-05"},
                                                          {"OC-2025-00011", "NOK-07"}};
    int n = 0;
    // Each key gets one movement of every kind: 10 received, 1 out by note, 2 by guide and 1
    // returned. A key left out by one table's reading but kept by another's therefore changes the
    // totals.
    for (const auto& [nro, codigo] : claves) {
        const std::string i = std::to_string(++n);
        f.recepciones.push_back(recepcion("NIA-N" + i, "05/03/2025", nro, codigo, 10, 0, ""));
        f.internos.push_back(interno("NS-N" + i, "SALIDA", nro, codigo, 1, "", "06/03/2025"));
        f.guias.push_back(guia("T001-N" + i, nro, codigo, 2, "EMITIDA", "07/03/2025"));
        f.devoluciones.push_back(devolucion("DV-N" + i, nro, codigo, 1, nullptr, "08/03/2025"));
    }
    return f;
}

// MOD versions, annulled and replaced orders: only the current version describes the key.
Fuentes versiones() {
    Fuentes f;
    // Each version differs from its neighbours in price and mostly in description or dispatched
    // quantity, so the version that was picked can be told from the figures. The OC-2025-00015
    // pair is the reverse case: its highest MOD is annulled, and the plain order remains.
    f.lineas = {con(linea("OC-2025-00012", "MOD-01", 10), {{"descripcion", "Tubo versión 0"}}),
                con(linea("OC-2025-00012-MOD1", "MOD-01", 11), {{"cant_despachada", 3}}),
                con(linea("OC-2025-00012-MOD2", "MOD-01", 12), {{"descripcion", "Tubo versión 2"}}),
                con(linea("OC-2025-00013", "MOD-02", 20), {{"estado_pago", "ANULADA"}, {"cant_despachada", 5}}),
                con(linea("OC-2025-00014", "MOD-03", 20), {{"estado_pago", "REEMPLAZADA"}, {"cant_despachada", 5}}),
                linea("OC-2025-00015", "MOD-04", 9),
                con(linea("OC-2025-00015-MOD1", "MOD-04", 10), {{"estado_pago", "anulada"}, {"descripcion", "No vigente"}}),
                con(linea("oc-2025-00016-mod1", "MOD-05", 4), {{"cant_despachada", 2}})};
    // Movements keep the order number under which they were made: the plain order, its MOD1, an
    // annulled order, and a MOD whose own line is annulled.
    f.recepciones = {recepcion("NIA-V1", "03/03/2025", "OC-2025-00012", "MOD-01", 5, 0, ""),
                     recepcion("NIA-V2", "04/03/2025", "OC-2025-00012-MOD1", "MOD-01", 5, 0, ""),
                     recepcion("NIA-V3", "05/03/2025", "OC-2025-00013", "MOD-02", 5, 0, ""),
                     recepcion("NIA-V4", "05/03/2025", "OC-2025-00015-MOD1", "MOD-04", 5, 0, "")};
    f.guias = {guia("T001-000601", "OC-2025-00012-MOD1", "MOD-01", 2, "EMITIDA", "06/03/2025"),
               guia("T001-000602", "OC-2025-00014", "MOD-03", 1, "EMITIDA", "06/03/2025")};
    return f;
}

// Keys with two lines, and lines the old system dispatched: an inferred entry unless a reception,
// an entry note or a live guide speaks for the key. Given out of key order on purpose.
Fuentes historicos() {
    Fuentes f;
    // desp is the quantity the line itself records as dispatched, the figure from which an entry
    // may be inferred. The price defaults to 10 because most of these lines are told apart by code
    // alone.
    auto l = [](const char* nro, const char* codigo, double desp, double precio = 10) {
        return con(linea(nro, codigo, precio), {{"cant_despachada", desp}});
    };
    const char* k = "OC-2025-00019";
    f.lineas = {con(l("OC-2025-00017", "DOS-01", 0), {{"descripcion", "Perno primera línea"}}),
                con(l("OC-2025-00017", "DOS-01", 5, 14), {{"descripcion", "Perno segunda línea"}, {"moneda", "USD"}}),
                l("OC-2025-00018", "DOS-02", 2, 3), l("OC-2025-00018", "DOS-02", 7, 4), l("OC-2025-00020", "HIS-17", 3),
                l("OC-2025-00020", "HIS-01", 10), con(l(k, "HIS-08", 10), {{"no_kardex", true}})};
    // Codes in this list differ in what else is known of them. HIS-09 and HIS-10 have 0 and -2
    // dispatched, where nothing positive is left to infer. HIS-01 and HIS-17, and HIS-08 with its
    // no_kardex mark, are added above because they need another order or an extra column.
    const std::pair<const char*, double> despachos[] = {{"HIS-02", 10}, {"HIS-03", 10}, {"HIS-04", 10}, {"HIS-05", 10},
                                                        {"HIS-06", 10}, {"HIS-07", 10}, {"HIS-09", 0},  {"HIS-10", -2},
                                                        {"HIS-11", 4},  {"HIS-12", 6},  {"HIS-13", 5},  {"HIS-14", 2.5},
                                                        {"HIS-15", 1}};
    for (const auto& [codigo, desp] : despachos) f.lineas.push_back(l(k, codigo, desp));
    // HIS-02 has a live reception, HIS-11 only a reverted one. The reception without a code
    // belongs to the same order as HIS-14 but must not be taken for that product's.
    f.recepciones = {recepcion("NIA-H2", "03/03/2025", k, "HIS-02", 4, 0, ""),
                     recepcion("NIA-H11", "03/03/2025", k, "HIS-11", 4, 0, "", "REVERTIDO"),
                     recepcion("NIA-H14", "03/03/2025", k, "", 4, 0, ""),
                     recepcion("NIA-D1", "03/03/2025", "OC-2025-00017", "DOS-01", 6, 0, "")};
    // HIS-05 has an entry note and HIS-06 only an exit. HIS-15 has an entry of 0 and HIS-17 an
    // AJUSTE, two notes that exist without bringing an ordinary quantity in.
    f.internos = {interno("NI-H5", "INGRESO", k, "HIS-05", 2, "", "04/03/2025"),
                  interno("NS-H6", "SALIDA", k, "HIS-06", 2, "", "04/03/2025"),
                  interno("NI-H15", "INGRESO", k, "HIS-15", 0, "", "04/03/2025"),
                  interno("NA-H17", "AJUSTE", "OC-2025-00020", "HIS-17", 1, "", "04/03/2025"),
                  interno("NS-D1", "SALIDA", "OC-2025-00017", "DOS-01", 1, "", "04/03/2025")};
    // HIS-03 has a live guide and HIS-04 an annulled one. HIS-12 has a live guide of 0, and the
    // guide of HIS-13 is direct, so the mere presence of a guide is tested apart from what it
    // moves.
    f.guias = {guia("T001-000701", k, "HIS-03", 3, "EMITIDA", "05/03/2025"),
               guia("T001-000702", k, "HIS-04", 3, "ANULADA", "05/03/2025"),
               guia("T001-000703", k, "HIS-12", 0, "EMITIDA", "05/03/2025"),
               con(guia("T001-000704", k, "HIS-13", 5, "EMITIDA", "05/03/2025"), directo(true))};
    // HIS-07 has a return and no other movement, which tests whether a return alone changes what
    // is inferred for the key.
    f.devoluciones = {devolucion("DV-H7", k, "HIS-07", 1, true, "06/03/2025"),
                      devolucion("DV-D1", "OC-2025-00017", "DOS-01", 1, nullptr, "06/03/2025")};
    return f;
}

// Currencies by their words, mixed purchases and negative stock.
Fuentes monedas() {
    Fuentes f;
    const std::string k = "OC-2025-00022";
    const std::pair<const char*, const char*> lineas[] = {{"MON-01", "SOLES"}, {"MON-02", "USD"}, {"MON-03", "SOLES"},
                                                          {"MON-04", ""},      {"MON-05", "$"},   {"MON-06", "SOLES"},
                                                          {"MON-07", "Soles"}, {"MON-08", "EUR"}};
    for (const auto& [codigo, moneda] : lineas) f.lineas.push_back(con(linea(k, codigo, 5), {{"moneda", moneda}}));
    // Code and currency make up the document number, such as NIA-MON-02-USD, so a message shows
    // which wording parted.
    auto r = [&](const char* codigo, double cantidad, double costo, const char* moneda) {
        return recepcion("NIA-" + std::string(codigo) + "-" + moneda, "10/03/2025", k, codigo, cantidad, costo, moneda);
    };
    // MON-02 is bought four times, one unit each at 5, 6, 7 and 8, under four spellings of the
    // dollar; read as one currency that is 26 for 4 units. MON-03 mixes 4 units at 5 in soles with
    // 4 at 2 in dollars, and MON-05 is received in soles against a line in dollars.
    f.recepciones = {r("MON-01", 2, 5, "SOLES"), r("MON-01", 3, 0, ""), r("MON-02", 1, 5, "USD"), r("MON-02", 1, 6, "DOLARES"),
                     r("MON-02", 1, 7, "$"), r("MON-02", 1, 8, " us dólares "), r("MON-03", 4, 5, "SOLES"),
                     r("MON-03", 4, 2, "USD"), r("MON-04", 2, 0, ""), r("MON-05", 1, 3, "SOLES"), r("MON-07", 1, 0, "S/."),
                     r("MON-07", 1, 0, "PEN"), r("MON-08", 1, 1, "EUR")};
    // One unit of MON-05 came in and 4 go out, 1 - 4 = -3. MON-06 has no reception at all, so its
    // guide of 3 also leaves less than nothing.
    f.internos = {interno("NS-M5", "SALIDA", k, "MON-05", 4, "", "11/03/2025")};
    f.guias = {guia("T001-000801", k, "MON-06", 3, "EMITIDA", "12/03/2025")};
    return f;
}

// Spaces around every text, lower case, accents, every date form; descriptions that come late.
Fuentes textosYFechas() {
    Fuentes f;
    f.lineas = {con(linea(" oc-2025-00021 ", " cañ-03 ", 6),
                    {{"descripcion", " cañería de cobre ½ "}, {"proyecto", " Obra Ñaña "}, {"um", " mts "}}),
                con(linea("OC-2025-00023", "DES-02", 2), {{"descripcion", ""}, {"um", ""}})};
    // Padded and unpadded days, year first with dashes or slashes, a day that does not exist, a
    // word, an empty text and a month without a day. The April 2025 and December 2024 dates fall
    // outside the March period that the queries ask for.
    const char* fechas[] = {"05/03/2025", "5/3/2025", "2025-03-07", " 06/03/2025 ", "31/02/2025", "sin fecha", "",
                            "15/04/2025", "1/12/2024", "2025-3-9", "03/2025", "2025/03/05"};
    int n = 0;
    for (const char* fecha : fechas) {
        const std::string i = std::to_string(++n);
        // The quantity received is the place of the date in the list, 1 to 12, so a date that one
        // side accepts and the other drops changes the sum by an amount that tells which it was.
        // Descriptions alternate by odd and even, projects change on every third, and these texts
        // vary in case, accents and inner blanks.
        f.recepciones.push_back(con(recepcion(" NIA-T" + i + " ", fecha, "OC-2025-00021", "CAÑ-03", n, 6, " soles "),
                                    {{"descripcion", n % 2 ? "Válvula de compuerta" : " tubería  de acero "},
                                     {"proyecto", n % 3 ? " torre norte " : "ÑANDÚ ACERO"}}));
        f.internos.push_back(interno("NS-T" + i, "SALIDA", "oc-2025-00021", "cañ-03", 1, "", fecha));
        f.guias.push_back(guia(" T001-T" + i, " OC-2025-00021", "Cañ-03", 0.5, "EMITIDA", fecha));
        f.devoluciones.push_back(devolucion("DV-T" + i, "OC-2025-00021 ", "CAÑ-03 ", 0.25, nullptr, fecha));
    }
    // The first movements of these products bring no texts; later ones do.
    f.recepciones.push_back(
        con(recepcion("NIA-D1", "03/03/2025", "OC-2025-09996", "DES-01", 1, 2, ""), {{"descripcion", ""}, {"um", ""}}));
    // DES-01 is received on 03/03 without description or unit, and this note brings both a day
    // later. Its order has no purchase line to fill them from.
    f.internos.push_back(con(interno("NI-D1", "INGRESO", "OC-2025-09996", "DES-01", 1, "", "04/03/2025"),
                             {{"descripcion", "Llave francesa 12\""}, {"um", "PZA"}}));
    // DES-02 is first seen through a guide with a null detail, and its purchase line is blank as
    // well. Its texts arrive with the reception dated the next day.
    f.guias.push_back(con(guia("T001-D2", "OC-2025-00023", "DES-02", 1, "EMITIDA", "04/03/2025"), detalle(nullptr)));
    f.recepciones.push_back(con(recepcion("NIA-D2", "05/03/2025", "OC-2025-00023", "DES-02", 3, 2, ""),
                                {{"descripcion", "  Pintura  epóxica  "}, {"um", "GLN"}}));
    return f;
}

// More movements than the page shows, some outside the period.
Fuentes muchos() {
    Fuentes f;
    const std::string k = "OC-2025-00030";
    f.lineas = {linea(k, "MUC-01", 3), linea(k, "MUC-02", 4), con(linea("OC-2025-00031", "MUC-03", 5), {{"cant_despachada", 9}})};
    // The tests are in order, so 130, a multiple of both 10 and 13, goes to April. 13 goes to
    // December 2024, and 14 to 15/03/2025.
    auto fecha = [](int i) -> std::string {
        if (i % 10 == 0) return "15/04/2025";
        if (i % 13 == 0) return "20/12/2024";
        return std::to_string(1 + i % 28) + "/03/2025";
    };
    // The four loops add 700 movements: 450 receptions, 150 notes, 60 guides and 40 returns. 582
    // of them are dated in March 2025 (374, 125, 50 and 33), so the list is over 500 even when the
    // month is asked for. Shortening a loop must keep that number above the limit.
    for (int i = 0; i < 450; ++i)
        f.recepciones.push_back(recepcion("NIA-M" + std::to_string(i), fecha(i), k, i % 2 ? "MUC-01" : "MUC-02", 1 + i % 7, 0, ""));
    for (int i = 0; i < 150; ++i)
        f.internos.push_back(interno("NS-M" + std::to_string(i), i % 5 ? "SALIDA" : "INGRESO", k, "MUC-01", 1 + i % 3, "", fecha(i)));
    for (int i = 0; i < 60; ++i) f.guias.push_back(guia("T001-M" + std::to_string(i), k, "MUC-02", 2, "EMITIDA", fecha(i)));
    // The shift by 3 dates each return three steps on in the pattern from the guide with the same
    // i.
    for (int i = 0; i < 40; ++i)
        f.devoluciones.push_back(devolucion("DV-M" + std::to_string(i), k, "MUC-02", 1, nullptr, fecha(i + 3)));
    return f;
}

// A named set of sources; the name goes into each failure message of comparar.
struct Caso {
    std::string nombre;
    Fuentes f;
};

// The first case has no rows at all, so the empty tables go through the same reads and builders as
// the others.
std::vector<Caso> casos() {
    return {{"vacío", {}}, {"ejemplo", ejemplo()}, {"recepciones", recepciones()}, {"notas internas", internos()},
            {"guías anuladas y directas", guias()}, {"salidas directas emparejadas", salidasDirectas()}, {"guías EG07", eg07()},
            {"devoluciones", devoluciones()}, {"líneas OC/OS y NO-KARDEX", lineasNoKardex()}, {"versiones MOD", versiones()},
            {"dos líneas y entradas históricas", historicos()}, {"monedas", monedas()}, {"textos y fechas", textosYFechas()},
            {"más de 500 movimientos", muchos()}};
}

// ---- the seeded mixes ----

// About 2,500 rows over the five tables, drawn from the same values as the fixtures, over few
// orders and products so that keys collide.
Fuentes mezcla(unsigned semilla) {
    // The seed fixes the engine's sequence, while the distributions and the order in which
    // function arguments are evaluated depend on the library and compiler. A seed therefore
    // repeats its rows within one toolchain. Adding or removing a draw changes all the rows that
    // follow it.
    std::mt19937 rng(semilla);
    // Draws one value of a list, each place with equal chance. The list must not be empty, or
    // size() - 1 would wrap around. Repeating a value in a list is how it is made likelier.
    auto de = [&rng](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
    auto si = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
    using Textos = std::vector<std::string>;
    // 16 orders by 14 codes make 224 pairs as written, fewer once case, blanks and MODs are set
    // aside. The 300 lines cannot all have a pair of their own, so keys with several lines are
    // certain.
    const Textos ordenes = {"OC-2025-00101", "OC-2025-00101-MOD1", "oc-2025-00101-mod2 ", "OC-2025-00102", " OC-2025-00103",
                            "OC-2025-00104", "OC-2025-00104-MOD1", "OS-2025-00105", "OS-2025-00106", "OC-2025-00107",
                            "OC-2025-00108", "oc-2025-00109", "OC-2025-00110", "", "OC-2025-09999", "PORTAL-SUNAT-EG07"};
    const Textos codigos = {"TUB-01", "tub-01", " TUB-01 ", "VAL-02", "cañ-03", "CAÑ-03", "P-004", "P-005", "P-006", "P-007",
                            "P-008", "P-009", "p-010", ""};
    const Textos textos = {"", "Tubo de cobre 1/2", "Válvula esférica 2\"", "cañería PVC ", " Ñandú de acero", "Codo 90°",
                           "MATERIAL"};
    const Textos proyectos = {"Torre Norte", " torre norte ", "", "Obra Ñaña", "Planta Ate"};
    const Textos monedas = {"SOLES", "USD", "DOLARES", "$", "", "soles ", " dólares", "PEN"};
    const Textos fechas = {"05/03/2025", "5/3/2025", "2025-03-07", " 06/03/2025 ", "31/02/2025", "sin fecha", "",
                           "15/04/2025", "01/12/2024", "2025-3-9", "28/03/2025"};
    // Three of the eight places are plain ACTIVO and two more are the same word in other case or
    // with blanks, so about five in eight receptions are active in some spelling.
    const Textos estados = {"ACTIVO", "ACTIVO", "ACTIVO", "activo", " Activo ", "REVERTIDO", "ANULADO", ""};
    const Textos estadosGuia = {"EMITIDA", "REGISTRADA", "REGISTRADA", "ANULADA", "anulado", "Guía ANULADA", ""};
    const Textos estadosPago = {"PENDIENTE", "PENDIENTE", "PENDIENTE", "PAGADO", "ANULADA", "REEMPLAZADA", ""};
    const Textos tipos = {"INGRESO", "SALIDA", "SALIDA", "salida ", " ingreso", "AJUSTE"}, vinculos = {"", "", "VD-0001"};
    // 0.00005 and 10.00005 bring back the small remainders of the direct exits, and 0 and -3 the
    // quantities that are not positive.
    const std::vector<double> cantidades = {1, 2, 2.5, 10, 100, 0, -3, 0.00005, 10.00005, 3.3333, 40};
    const std::vector<double> costos = {0, 0, 1.5, 12, 40, 7.25}, despachadas = {0, 0, 0, 4, 12.5, -1};
    const std::vector<qz::Value> detalles = {
        {{"descripcion", "Según guía"}, {"um", "KG"}}, {{"despacho_directo", true}}, {{"despacho_directo", "si"}},
        {{"despacho_directo", 1}}, {{"despacho_directo", false}}, {{"origen", "EG07 importada"}},
        R"({"despacho_directo": true, "descripcion": "Desde texto"})", nullptr};
    const std::vector<qz::Value> reingresos = {nullptr, true, false};

    Fuentes f;
    for (int i = 0; i < 300; ++i) {
        Row l = con(linea(de(ordenes), de(codigos), de(costos)),
                    {{"descripcion", de(textos)}, {"moneda", de(monedas)}, {"proyecto", de(proyectos)},
                     {"cant_despachada", de(despachadas)}, {"estado_pago", de(estadosPago)}});
        // The marks are kept rare, about 4 in 100 for each form, because one marked line can bear
        // on a whole key and the keys are few. An explicit false is given to about a tenth of the
        // lines without the flag, to keep it apart from a value that was not set.
        if (si(0.04)) l["garantia"] = si(0.5) ? "[NO-KARDEX]" : "no-kardex por obra";
        if (si(0.04)) l["no_kardex"] = true;
        else if (si(0.1)) l["no_kardex"] = false;
        f.lineas.push_back(std::move(l));
    }
    // The same number bounds the guides stored and the origins drawn for the returns. As insertar
    // numbers the guides from 1, an origin between 1 and 500 names a stored guide; raising one
    // without the other would break that.
    constexpr int kGuias = 500;
    for (int i = 0; i < kGuias; ++i)
        f.guias.push_back(con(guia("T001-" + std::to_string(i), de(ordenes), de(codigos), de(cantidades), de(estadosGuia),
                                   de(fechas)),
                              {{"proyecto", de(proyectos)}, {"detalle_json", de(detalles)}}));
    for (int i = 0; i < 800; ++i)
        f.recepciones.push_back(con(recepcion("NIA-" + std::to_string(i), de(fechas), de(ordenes), de(codigos), de(cantidades),
                                              de(costos), de(monedas), de(estados)),
                                    {{"descripcion", de(textos)}, {"um", si(0.3) ? "" : "UND"}, {"proyecto", de(proyectos)}}));
    for (int i = 0; i < 600; ++i)
        f.internos.push_back(con(interno("N-" + std::to_string(i), de(tipos), de(ordenes), de(codigos), de(cantidades),
                                         de(vinculos), de(fechas)),
                                 {{"estado", si(0.9) ? "ACTIVO" : de(estados)}, {"descripcion", de(textos)},
                                  {"proyecto", de(proyectos)}, {"moneda", si(0.5) ? "" : de(monedas)},
                                  {"costo_unitario", de(costos)}}));
    for (int i = 0; i < 300; ++i) {
        // About three in ten returns name no guide; the others may share one, or name an annulled
        // one.
        const qz::Value origen = si(0.7) ? qz::Value(std::uniform_int_distribution<int>(1, kGuias)(rng)) : qz::Value();
        f.devoluciones.push_back(con(devolucion("DV-" + std::to_string(i), de(ordenes), de(codigos), de(cantidades),
                                                de(reingresos), de(fechas)),
                                     {{"guia_origen_id", origen}}));
    }
    return f;
}

// ---- the comparison ----

bool cerca(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

// Twelve significant digits show more than the 1e-6 tolerance of cerca, so two figures reported as
// different also look different, and whole numbers print without decimals: 80 against 80.001.
std::string cifraTexto(double x) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.12g", x);
    return buf;
}

// The fields of one list's records, and what names a record in a message.
template <class T>
struct Campos {
    // Each field is a name for the message with a pointer to the member, so one loop compares
    // records of either type. The order of these lists decides which field is reported first when
    // several differ.
    std::vector<std::pair<const char*, std::string T::*>> textos;
    std::vector<std::pair<const char*, double T::*>> cifras;
    std::string (*nombre)(const T&);
};

using Producto = qz::KardexProductoVista;
using Movimiento = qz::KardexMovimientoVista;

// Fields are compared only if they are listed here. One added to the product view has to be added
// here too before a difference in it can make a test fail.
const Campos<Producto> kCamposFila = {
    {{"Codigo", &Producto::Codigo}, {"Descripcion", &Producto::Descripcion}, {"UM", &Producto::UM}, {"Moneda", &Producto::Moneda},
     {"UltimaOrden", &Producto::UltimaOrden}, {"UltimoProyecto", &Producto::UltimoProyecto}, {"Alerta", &Producto::Alerta}},
    {{"Entradas", &Producto::Entradas}, {"Salidas", &Producto::Salidas}, {"Stock", &Producto::Stock},
     {"CostoPromedio", &Producto::CostoPromedio}, {"ValorStock", &Producto::ValorStock}},
    [](const Producto& v) { return v.Codigo; }};

// The document alone may not single out a movement, so its type and code are added to the name
// shown in a message.
const Campos<Movimiento> kCamposMovimiento = {
    {{"Fecha", &Movimiento::Fecha}, {"Documento", &Movimiento::Documento}, {"Tipo", &Movimiento::Tipo},
     {"Codigo", &Movimiento::Codigo}, {"Descripcion", &Movimiento::Descripcion}, {"UM", &Movimiento::UM},
     {"CC", &Movimiento::CC}, {"Proyecto", &Movimiento::Proyecto}, {"Moneda", &Movimiento::Moneda}},
    {{"Entrada", &Movimiento::Entrada}, {"Salida", &Movimiento::Salida}, {"CostoUnit", &Movimiento::CostoUnit}},
    [](const Movimiento& m) { return m.Documento + " " + m.Tipo + " " + m.Codigo; }};

template <class T>
std::string diferenciaLista(const char* lista, const std::vector<T>& motor, const std::vector<T>& bd, const Campos<T>& campos) {
    // Records are compared by place over the common length, and the lengths only afterwards. A row
    // missing from the middle is thus reported as the first field that no longer matches, such as
    // a different Codigo; the count message means that everything before the end agreed.
    const size_t n = std::min(motor.size(), bd.size());
    for (size_t i = 0; i < n; ++i) {
        const T &a = motor[i], &b = bd[i];
        const std::string donde = std::string(lista) + "[" + std::to_string(i) + "] (" + campos.nombre(a) + ").";
        // Texts must be equal byte for byte, including case, accents and blanks.
        for (const auto& [nombre, campo] : campos.textos)
            if (a.*campo != b.*campo) return donde + nombre + ": enteras «" + a.*campo + "», lectura «" + b.*campo + "»";
        // Figures may differ by rounding, since the two sides may add the same rows up in a
        // different order.
        for (const auto& [nombre, campo] : campos.cifras)
            if (!cerca(a.*campo, b.*campo))
                return donde + nombre + ": enteras " + cifraTexto(a.*campo) + ", lectura " + cifraTexto(b.*campo);
    }
    if (motor.size() == bd.size()) return "";
    // The longer list has a record at index n, so reading it there is within bounds. With 2
    // against 1, n is 1 and the second record of the longer list is named.
    const bool sobraMotor = motor.size() > bd.size();
    return std::string(lista) + ": " + std::to_string(motor.size()) + " de las tablas enteras, " + std::to_string(bd.size()) +
           " de la lectura; la primera de más (" + (sobraMotor ? "enteras" : "lectura") + "): " +
           campos.nombre(sobraMotor ? motor[n] : bd[n]);
}

// The first field in which the two pages part, or nothing when they agree.
std::string primeraDiferencia(const qz::KardexPagina& motor, const qz::KardexPagina& bd) {
    // The lists are checked before the totals, since a wrong total usually comes from a row, and
    // the row says more about the cause.
    if (auto d = diferenciaLista("Rows", motor.Rows, bd.Rows, kCamposFila); !d.empty()) return d;
    if (auto d = diferenciaLista("Moves", motor.Moves, bd.Moves, kCamposMovimiento); !d.empty()) return d;
    // The counts must match exactly and the sums only within the tolerance. Passing the counts
    // through double loses nothing, as it holds whole numbers of this size exactly.
    const std::tuple<const char*, double, double, bool> cifras[] = {
        {"Count", motor.Count, bd.Count, true},          {"Excluded", motor.Excluded, bd.Excluded, true},
        {"Legacy", motor.Legacy, bd.Legacy, true},       {"Entradas", motor.Entradas, bd.Entradas, false},
        {"Salidas", motor.Salidas, bd.Salidas, false},   {"Stock", motor.Stock, bd.Stock, false}};
    for (const auto& [nombre, a, b, exacta] : cifras)
        if (exacta ? a != b : !cerca(a, b))
            return std::string(nombre) + ": enteras " + cifraTexto(a) + ", lectura " + cifraTexto(b);
    return "";
}

// q, year and month as buildKardexPage takes them.
struct Consulta {
    const char *q, *year, *month;
};

std::vector<Consulta> consultas() {
    std::vector<Consulta> out;
    for (const char* year : {"", "TODOS", "2025"})
        for (const char* month : {"", "03", "TODOS"}) out.push_back({"", year, month});
    // A period in which none of the fixtures written above has a movement, so the filter has
    // nothing to find.
    out.push_back({"", "2026", "12"});
    // The words aim at a code, at descriptions and at projects. They are in upper case with
    // accents while the stored texts vary, so the search has to fold letters such as Ñ and Á alike
    // on both sides. With these ten there are twenty queries for each fixture.
    for (const char* q : {"TUB-01", "VÁLVULA", "TORRE NORTE", "CAÑERÍA", "ÑAÑA"}) {
        out.push_back({q, "", ""});
        out.push_back({q, "2025", "03"});
    }
    return out;
}

// The five tables read whole with every column, current lines as the catalogue finds them: what
// the builders would count if the database narrowed nothing.
qz::Result<qz::FuentesKardex> fuentesEnteras() {
    qz::FuentesKardex f;
    // The lines do not go through the loop below because only current orders describe a key; this
    // call leaves out the versions that are not.
    auto lineas = qz::cargarOrdenesVigentes("*");
    if (!lineas) return qz::Err(lineas.error());
    f.lineas = std::move(*lineas);
    const std::pair<const char*, qz::TablaFilas qz::FuentesKardex::*> tablas[] = {
        {"bd_guias", &qz::FuentesKardex::guias},
        {"bd_almacen_movimientos", &qz::FuentesKardex::recepciones},
        {"bd_kardex_movimientos", &qz::FuentesKardex::internos},
        {"bd_devoluciones", &qz::FuentesKardex::devoluciones}};
    // The first table that cannot be read ends the function with its error. A partial set is never
    // returned, because it would pass for a real difference between the two readings.
    for (const auto& [tabla, destino] : tablas) {
        auto t = qz::fetchTablaPorId(tabla, "*", false, 1000);
        if (!t) return qz::Err(t.error());
        f.*destino = std::move(*t);
    }
    return f;
}

class KardexResumen : public ::testing::Test {
protected:
    // The tests share this database, so each starts from tables it has emptied itself and must not
    // count on what another one left.
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string token;  // of a warehouse user, no administrator

    // A fatal failure here keeps the test body from running, so without a database or a token the
    // failure is reported once at its cause.
    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        token = db.tokenDe(qz::User{"KRES1", "Karla Resumen", "LOGISTICA", "ACTIVO"});
        ASSERT_FALSE(token.empty());
    }

    void vaciar() const {
        // These are the five tables that cargar fills. The users are left alone, which is why a
        // test that adds one must allow for its being there already.
        db.truncate({"bd_control", "bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos", "bd_devoluciones"});
    }

    // Loads the fixture into the emptied tables and compares the two pages for every query.
    void comparar(const std::string& nombre, const Fuentes& f) const {
        // Emptying comes first because insertar gives out ids from 1 again, and they would clash
        // with or mix into the rows of the previous fixture.
        vaciar();
        cargar(db, f);
        // Every row is stored: a load that failed would leave both pages empty and equal.
        std::string filas;
        // The sizes are joined in the order in which the SELECT below lists the tables; change one
        // and the other must follow. The fixture of receptions gives "2,0,14,0,0".
        for (const Rows* t : {&f.lineas, &f.guias, &f.recepciones, &f.internos, &f.devoluciones})
            filas += (filas.empty() ? "" : ",") + std::to_string(t->size());
        ASSERT_EQ(db.scalar("SELECT concat_ws(',', (SELECT count(*) FROM bd_control), (SELECT count(*) FROM bd_guias),"
                            " (SELECT count(*) FROM bd_almacen_movimientos), (SELECT count(*) FROM bd_kardex_movimientos),"
                            " (SELECT count(*) FROM bd_devoluciones))"),
                  filas)
            << nombre;
        // The reads that follow go out with the warehouse user's token, so they see what such a
        // user may see. Loading and counting went through db before it.
        qz::ComoUsuario como(token);
        // The whole tables are read once and serve all the queries, as the filters are applied by
        // the builders and not by this reading.
        auto enteras = fuentesEnteras();
        ASSERT_TRUE(enteras) << nombre << ": " << enteras.error();
        // The page and the list have readings of their own, and each is given only to its own
        // builder below. Mixing them would test a combination that neither reading is made for.
        auto pagina = qz::leerFuentesKardex(qz::LecturaKardex::Pagina);
        ASSERT_TRUE(pagina) << nombre << ": " << pagina.error();
        auto lista = qz::leerFuentesKardex(qz::LecturaKardex::Lista);
        ASSERT_TRUE(lista) << nombre << ": " << lista.error();
        // A difference is recorded without stopping, so one run shows all the queries in which a
        // fixture fails. Note the order of the arguments: buildKardexPage takes q first, and
        // kardexMovimientosFiltrados takes it last.
        for (const Consulta& c : consultas()) {
            const std::string donde = nombre + " (q «" + c.q + "», year «" + c.year + "», month «" + c.month + "»)";
            EXPECT_EQ(primeraDiferencia(qz::buildKardexPage(*enteras, c.q, c.year, c.month),
                                        qz::buildKardexPage(*pagina, c.q, c.year, c.month)),
                      "")
                << donde;
            EXPECT_EQ(diferenciaLista("Lista", qz::kardexMovimientosFiltrados(*enteras, c.year, c.month, c.q),
                                      qz::kardexMovimientosFiltrados(*lista, c.year, c.month, c.q), kCamposMovimiento),
                      "")
                << donde;
        }
    }
};

TEST_F(KardexResumen, CasosConNombre) {
    // A fatal failure inside comparar leaves only that call, so the remaining fixtures are still
    // compared.
    for (const Caso& c : casos()) comparar(c.nombre, c.f);
}

TEST_F(KardexResumen, MezclasAlAzar) {
    // The seeds are fixed so that a failure can be repeated, and the seed is part of the name in
    // the message.
    for (unsigned semilla : {11u, 2025u, 31337u, 424242u, 90001u}) comparar("mezcla " + std::to_string(semilla), mezcla(semilla));
}

// The comparison itself: a difference in any part of the page is found and named.
TEST(KardexResumenDiferencia, NombraElCampo) {
    using Pagina = qz::KardexPagina;
    // Needs no database: the page is built in memory from the example, and each case below alters
    // a copy of it.
    const Pagina base = qz::buildKardexPage(ejemplo(), "", "", "");
    // Each entry pairs a change with the beginning of the message it must cause; an empty text
    // means that no difference may be found. For a stock of 80 the tolerance is 0.00008, so adding
    // 0.001 is reported, while a factor of 1 + 1e-9 on the cost stays below it.
    const std::pair<void (*)(Pagina&), const char*> cambios[] = {
        {[](Pagina&) {}, ""},
        {[](Pagina& p) { p.Rows[1].UM = "KG"; }, "Rows[1] (VAL-02).UM: enteras «UND», lectura «KG»"},
        {[](Pagina& p) { p.Rows[0].Stock += 0.001; }, "Rows[0] (ACE-01).Stock: enteras 80, lectura 80.001"},
        {[](Pagina& p) { p.Rows[0].CostoPromedio *= 1 + 1e-9; }, ""},  // within the tolerance
        {[](Pagina& p) { p.Rows.pop_back(); }, "Rows: 2 de las tablas enteras, 1 de la lectura"},
        {[](Pagina& p) { p.Moves[2].Fecha = "x"; }, "Moves[2] (NIA-4 ENTRADA · RECEPCIÓN FÍSICA VAL-02).Fecha"},
        {[](Pagina& p) { p.Legacy = 3; }, "Legacy: enteras 0, lectura 3"},
        {[](Pagina& p) { p.Salidas = 85; }, "Salidas: enteras 84, lectura 85"},
    };
    for (const auto& [cambiar, empieza] : cambios) {
        Pagina otra = base;
        cambiar(otra);
        const std::string d = primeraDiferencia(base, otra);
        // Only the beginning is checked where a message is expected, as the rest may quote values
        // that do not matter here. An empty expectation needs its own branch, because every text
        // starts with the empty one.
        EXPECT_TRUE(*empieza ? d.starts_with(empieza) : d.empty()) << empieza << " → " << d;
    }
}

// ---- the running program ----

// The cell texts of the first table row holding the marker, tags left out.
std::vector<std::string> celdas(const std::string& html, const std::string& marca) {
    // A marker that is not on the page gives no cells, so the caller's comparison fails with an
    // empty list in place of reading some other row.
    const size_t at = html.find(marca);
    if (at == std::string::npos) return {};
    std::vector<std::string> out;
    // The row runs from the last "<tr>" before the marker to the first "</tr>" after it. When no
    // further "<td" exists, find returns npos, which is not below the end of the row, and the loop
    // stops. The row tag must be written without attributes to be found.
    for (size_t p = html.find("<td", html.rfind("<tr>", at)); p < html.find("</tr>", at); p = html.find("<td", p + 1)) {
        std::string t;
        bool tag = false;
        // Takes what lies between the end of the opening tag and "</td>", skipping inner tags:
        // <td><b>HIS-01</b></td> gives HIS-01. Entities stay as written, so the fixture's texts
        // should hold no character that the page escapes.
        for (char c : html.substr(html.find('>', p) + 1, html.find("</td>", p) - html.find('>', p) - 1)) {
            if (c == '<' || c == '>') tag = c == '<';
            else if (!tag) t += c;
        }
        out.push_back(t);
    }
    return out;
}

// The page's two compact reads over ids far apart: every row of every range, none twice, in the
// read's order, the lines narrowed to those whose number holds "OC-" in some case.
TEST_F(KardexResumen, LasListasLeenCadaTramoUnaVezYEnOrden) {
    vaciar();
    // The ids lie at multiples of 2500 and just past them, where a range with a wrong edge would
    // skip a row or read it twice, and the gaps up to 7777 and 12000 leave ranges without rows.
    // Even ids are direct, odd ones are not.
    db.sql("INSERT INTO bd_guias (id, nro_guia, codigo_producto, cantidad_despachada, estado, detalle_json) "
           "SELECT i, 'T001-' || i, 'PRD', 1, 'EMITIDA', jsonb_build_object('despacho_directo', i % 2 = 0) "
           "FROM unnest(ARRAY[1, 2, 2500, 2501, 5000, 5001, 7777, 12000]) i");
    // 2601 and 9000 must drop out, one for its OS number and the other for a null number. 4999
    // stays because "Oc-" counts anywhere in the text, and 2600 keeps a null payment state that
    // must not turn into an empty text.
    db.sql("INSERT INTO bd_control (id, nro_oc, cod_prod, estado_pago) VALUES (3, 'OC-2026-1', 'A', 'PENDIENTE'),"
           " (2600, 'oc-2026-2', 'A', NULL), (2601, 'OS-2026-3', 'A', 'PENDIENTE'), (4999, ' xOc-2026-4 ', 'A', ''),"
           " (9000, NULL, 'A', 'PENDIENTE'), (9001, 'OC-2026-5 MOD 1', 'B', 'PENDIENTE')");
    const std::vector<std::string> guias = {"id", "nro_guia", "fecha", "nro_oc_asociada", "codigo_producto",
                                            "cantidad_despachada", "estado", "centro_costo", "proyecto", "detalle_json"};
    const std::vector<std::string> compras = {"id", "nro_oc", "estado_pago", "centro_costo", "proyecto", "moneda",
                                              "cod_prod", "descripcion", "um", "valor_unitario", "cant_despachada",
                                              "garantia", "no_kardex"};
    // Gathers the ids in the order read, so a single comparison catches a missing row, a repeated
    // one and a wrong order.
    auto ids = [](const qz::TablaFilas& t) {
        std::vector<int64_t> out;
        for (size_t i = 0; i < t.size(); ++i) out.push_back(t[i].entero("id"));
        return out;
    };
    qz::ComoUsuario como(token);
    // From one id per range to a range wider than the highest id; the result must be the same for
    // all of them.
    for (long long ancho : {1LL, 1000LL, 2500LL, 100000LL}) {
        SCOPED_TRACE(ancho);
        auto g = qz::fetchListasPorId("bd_guias", "quirsola_kardex_guias", guias, false, ancho);
        ASSERT_TRUE(g) << g.error();
        EXPECT_EQ(ids(*g), (std::vector<int64_t>{1, 2, 2500, 2501, 5000, 5001, 7777, 12000}));
        // The last row is checked by column name, so values that slipped by one column would show.
        // Its id, 12000, is even, hence the direct flag.
        EXPECT_EQ((*g)[7].texto("nro_guia"), "T001-12000");
        EXPECT_TRUE((*g)[7].detalleBool("despacho_directo"));
        auto c = qz::fetchListasPorId("bd_control", "quirsola_kardex_compras", compras, true, ancho);
        ASSERT_TRUE(c) << c.error();
        // With true as the fourth argument the rows come from the highest id down, where the
        // guides, read with false, came upwards. Index 2 is therefore id 2600, the one with the
        // null state.
        EXPECT_EQ(ids(*c), (std::vector<int64_t>{9001, 4999, 2600, 3}));
        EXPECT_TRUE((*c)[2].nula("estado_pago"));
    }
    // Empty tables have no first or last id to build ranges from. The read must still succeed and
    // return no rows.
    vaciar();
    auto nada = qz::fetchListasPorId("bd_guias", "quirsola_kardex_guias", guias, false, 2500);
    ASSERT_TRUE(nada) << nada.error();
    EXPECT_TRUE(nada->empty());
}

// A figure as the page writes it: blank for 0.
std::string cantidad(double x) { return x == 0 ? "" : qz::cantidadTexto(x); }
// Amounts always carry two decimals, so 12.5 gives 12.50. The test for 0 comes before rounding,
// which means a tiny amount prints as 0.00 and not as a blank.
std::string importe(double x) { return x == 0 ? "" : qz::fixedPoint(x, 2); }

// The page of the program signed in as a warehouse user shows the figures of the tables read whole.
TEST_F(KardexResumen, PaginaDelProgramaEnMarcha) {
    vaciar();
    cargar(db, historicos());
    // The lambda bounds the time for which the user's token is in force and lets an error leave
    // early. The expected page is built from the whole tables, so the program's narrowed reading
    // is not compared with itself.
    qz::Result<qz::KardexPagina> bd = [this]() -> qz::Result<qz::KardexPagina> {
        qz::ComoUsuario como(token);
        auto enteras = fuentesEnteras();
        if (!enteras) return qz::Err(enteras.error());
        return qz::buildKardexPage(*enteras, "", "", "");
    }();
    ASSERT_TRUE(bd) << bd.error();
    // Without rows the loop at the end would compare nothing and the test would pass.
    ASSERT_FALSE(bd->Rows.empty());
    auto hash = qz::hashPassword("Resumen-Clave-1", 1000);
    ASSERT_TRUE(hash);
    // The users are not emptied between tests, so the row may be there from an earlier run. In
    // that case only its password hash is replaced, to match the password used for signing in
    // below.
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('KRES2', 'Kevin Resumen',"
           " 'LOGISTICA', 'ACTIVO', " + lit(*hash) + ") ON CONFLICT (usuario) DO UPDATE SET clave = EXCLUDED.clave");
    qztest::Child erp;
    int puerto = 0;
    // A fatal failure inside a helper ends only that helper; the macro makes it end this test too,
    // before a port that was never set is used.
    ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(erp, puerto, qztest::tempDir("qz-kardex-resumen"),
                                                {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 30s));
    const std::string cookie = qztest::iniciarSesion(puerto, "KRES2", "Resumen-Clave-1");
    ASSERT_FALSE(cookie.empty());
    httplib::Client c("127.0.0.1", puerto);
    // Building the page takes in all the reads of the program, so a slow machine is given up to
    // two minutes.
    c.set_read_timeout(120, 0);
    auto res = c.Get("/module/kardex", httplib::Headers{{"Cookie", cookie}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body.substr(0, 500);
    // The closing tag in the marker keeps a code from matching a longer one that begins with it.
    // The twelve cells are compared at once and in order, so a column that moved or is missing
    // fails as well as a wrong figure.
    for (const Producto& v : bd->Rows)
        EXPECT_EQ(celdas(res->body, "<b>" + v.Codigo + "</b>"),
                  (std::vector<std::string>{v.Codigo, v.Descripcion, v.UM, cantidad(v.Entradas), cantidad(v.Salidas),
                                            cantidad(v.Stock), v.Moneda, importe(v.CostoPromedio), importe(v.ValorStock),
                                            v.UltimaOrden, v.UltimoProyecto, v.Alerta}))
            << v.Codigo;
    erp.kill();
}

}  // namespace
