// The kardex engine over rows in memory: the page, the movement list and the books, with tables of
// the rules where the page and the list part ways.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/loose.h"
#include "inventory/kardex_motor.h"
#include "inventory/kardex_texto.h"
#include "inventory/kardex.h"
#include "masterdata/catalogo.h"
#include "tests/kardex/ejemplo.h"
#include "tests/support/columnas.h"

namespace {

using qz::KardexMovimientoVista;
using qz::Row;
using qz::Rows;
using namespace qzkardex;

// A linear search by exact code that returns the address of a row inside the page, so the page
// must outlive the pointer. A product with no row gives nullptr; a test that dereferences the
// result straight away counts on its own data having produced that row.
const qz::KardexProductoVista* producto(const qz::KardexPagina& p, const std::string& codigo) {
    for (const auto& v : p.Rows)
        if (v.Codigo == codigo) return &v;
    return nullptr;
}

// Flattens movements into texts such as "SALIDA · NS INTERNA -20.000000", kept in the order
// received, so that one vector comparison checks kind, sign, quantity and sequence together.
// std::to_string writes six decimals: 0.00005 shows as 0.000050, but a difference below half a
// millionth would not show.
std::vector<std::string> tipos(const std::vector<KardexMovimientoVista>& movs) {
    std::vector<std::string> out;
    for (const auto& m : movs) out.push_back(m.Tipo + " " + std::to_string(m.Entrada - m.Salida));
    return out;
}

// ---- the worked example ----

TEST(KardexEjemplo, PaginaStockPromedioYValor) {
    // The page takes its filters as text, year, month, while kardexMovimientosFiltrados takes
    // year, month, text. They are strings in both calls, so a swapped order would compile and
    // filter by the wrong thing. Empty texts filter nothing.
    const qz::KardexPagina p = qz::buildKardexPage(ejemplo(), "", "", "");
    const auto* ace = producto(p, "ACE-01");
    ASSERT_NE(ace, nullptr);
    EXPECT_DOUBLE_EQ(ace->Entradas, 160);  // 100 + 50 received, 10 returned; the reverted 30 is not
    EXPECT_DOUBLE_EQ(ace->Salidas, 80);    // exit note 20, guide 60; the annulled guide is not
    EXPECT_DOUBLE_EQ(ace->Stock, 80);
    EXPECT_DOUBLE_EQ(ace->CostoPromedio, 6700.0 / 160);  // (100×40 + 50×46 + 10×40) / 160 = 41.875
    // The page values the remaining stock at the average of what entered, without regard to when
    // the exits happened. The book of the next test works with a running balance and ends at 3340
    // for the same 80 units, so the two figures are not expected to agree.
    EXPECT_DOUBLE_EQ(ace->ValorStock, 41.875 * 80);      // 3350
    EXPECT_EQ(ace->Moneda, "PEN");
    EXPECT_EQ(ace->Alerta, "");
    EXPECT_EQ(ace->UltimaOrden, "OC-2026-00010");
    EXPECT_EQ(ace->UltimoProyecto, "Torre Norte");

    const auto* val = producto(p, "VAL-02");
    ASSERT_NE(val, nullptr);
    // 10 units entered and 4 left. With the cost of 5 dollars the stock is worth 6 × 5 = 30, still
    // in dollars.
    EXPECT_DOUBLE_EQ(val->Stock, 6);
    EXPECT_DOUBLE_EQ(val->CostoPromedio, 5);  // the page never converts
    EXPECT_DOUBLE_EQ(val->ValorStock, 30);
    EXPECT_EQ(val->Moneda, "USD");

    // The totals add quantities over both products whatever their currency: 160 + 10 entered, 80 +
    // 4 left, and 80 + 6 = 86 remain.
    EXPECT_EQ(p.Count, 2);
    EXPECT_DOUBLE_EQ(p.Entradas, 170);
    EXPECT_DOUBLE_EQ(p.Salidas, 84);
    EXPECT_DOUBLE_EQ(p.Stock, 86);
    EXPECT_EQ(p.Excluded, 0);
    EXPECT_EQ(p.Legacy, 0);
    // Processing order: receptions, internal notes, guides, returns.
    EXPECT_EQ(tipos(p.Moves), (std::vector<std::string>{
                                  "ENTRADA · RECEPCIÓN FÍSICA 100.000000", "ENTRADA · RECEPCIÓN FÍSICA 50.000000",
                                  "ENTRADA · RECEPCIÓN FÍSICA 10.000000", "SALIDA · NS INTERNA -20.000000",
                                  "SALIDA · NS INTERNA -4.000000", "SALIDA · GUÍA / DESPACHO -60.000000",
                                  "ENTRADA · DEVOLUCIÓN / REINGRESO 10.000000"}));
    // The exit note with a blank currency and no cost takes the order line's.
    EXPECT_EQ(p.Moves[3].Moneda, "PEN");
    EXPECT_DOUBLE_EQ(p.Moves[3].CostoUnit, 40);
}

TEST(KardexEjemplo, Libro131SaldoCorrido) {
    // The rate of 3.75 has no effect on this product, whose movements are in soles; the unit costs
    // of 40 and 46 come through unchanged.
    const auto filas = qz::kardexCalculado(qz::kardexMovimientosFiltrados(ejemplo(), "", "", "ACE-01"), 3.75);
    // The running balance, step by step: 4000 + 2300 = 6300 over 150 units makes an average of 42.
    // The exits of 20 and 60 leave at that 42, taking 840 and 2520 and leaving 2940 over 70. The
    // return enters at its own cost of 40, not at the average, so the balance closes at 2940 + 400
    // = 3340 over 80.
    struct Want {
        const char* fecha;
        const char* tipoDoc;
        const char* serie;
        const char* numero;
        double entQty, entCU, entTotal, salQty, salCU, salTotal, saldoQty, saldoValor;
    } want[] = {
        {"28/11/2026", "00", "NIA", "1", 100, 40, 4000, 0, 0, 0, 100, 4000},
        {"05/12/2026", "00", "NIA", "2", 50, 46, 2300, 0, 0, 0, 150, 6300},
        {"08/12/2026", "00", "", "NS-2026-0001", 0, 0, 0, 20, 42, 840, 130, 5460},
        {"10/12/2026", "09", "T001", "000123", 0, 0, 0, 60, 42, 2520, 70, 2940},
        {"12/12/2026", "09", "EG07", "15", 10, 40, 400, 0, 0, 0, 80, 3340},
    };
    // This has to stop the test when the sizes differ, because the loop below indexes the table of
    // expected rows with the index of the calculated ones.
    ASSERT_EQ(filas.size(), std::size(want));
    for (size_t i = 0; i < filas.size(); ++i) {
        const auto& f = filas[i];
        const auto& w = want[i];
        // The date is different in the five expected rows, so it is enough to tell which one
        // failed.
        SCOPED_TRACE(w.fecha);
        EXPECT_EQ(f.Fecha, w.fecha);
        EXPECT_EQ(f.TipoDoc, w.tipoDoc);
        EXPECT_EQ(f.Serie, w.serie);
        EXPECT_EQ(f.Numero, w.numero);
        EXPECT_NEAR(f.EntQty, w.entQty, 1e-9);
        EXPECT_NEAR(f.EntCU, w.entCU, 1e-9);
        EXPECT_NEAR(f.EntTotal, w.entTotal, 1e-9);
        EXPECT_NEAR(f.SalQty, w.salQty, 1e-9);
        EXPECT_NEAR(f.SalCU, w.salCU, 1e-9);
        EXPECT_NEAR(f.SalTotal, w.salTotal, 1e-9);
        EXPECT_NEAR(f.SaldoQty, w.saldoQty, 1e-9);
        EXPECT_NEAR(f.SaldoValor, w.saldoValor, 1e-9);
        EXPECT_EQ(f.CC, "1-001-2026");
    }
}

TEST(KardexEjemplo, ListaPorTextoDeFechaYLibroPorFechaReal) {
    const auto lista = qz::kardexMovimientosFiltrados(ejemplo(), "", "", "ACE-01");
    std::vector<std::string> fechas;
    for (const auto& m : lista) fechas.push_back(m.Fecha);
    // Day first: 28/11 sorts after every December date of a lower day.
    EXPECT_EQ(fechas, (std::vector<std::string>{"05/12/2026", "08/12/2026", "10/12/2026", "12/12/2026", "28/11/2026"}));
    // The list is handed over in its own order, with 28/11 last, and the book still opens with it:
    // kardexCalculado puts the movements in calendar order itself. Without that the December exits
    // would be costed before the first reception had entered.
    const auto libro = qz::kardexCalculado(lista, 3.75);
    EXPECT_EQ(libro.front().Fecha, "28/11/2026");
}

TEST(KardexEjemplo, DolaresConTipoDeCambioDelFormulario) {
    qz::Request r;
    // The query is as a form sends it: %2C is the encoded comma, so the rate arrives as "3,80" and
    // must read as 3.80. The empty year and month leave the period open.
    r.rawQuery = "year=&month=&q=VAL-02&tc=3%2C80";
    const auto p = qz::xlsxParams(r);
    EXPECT_DOUBLE_EQ(p.tc, 3.80);
    // The dollar cost is turned into soles before the balance is carried: 5 × 3.80 = 19.00, so the
    // 10 units enter at 190.00. The 4 that leave take 4 × 19.00 = 76.00, and the 6 left hold
    // 114.00.
    const auto filas = qz::kardexCalculado(qz::kardexMovimientosFiltrados(ejemplo(), p.year, p.month, p.q), p.tc);
    ASSERT_EQ(filas.size(), 2u);
    EXPECT_NEAR(filas[0].EntCU, 19.00, 1e-9);
    EXPECT_NEAR(filas[0].EntTotal, 190.00, 1e-9);
    EXPECT_NEAR(filas[1].SalCU, 19.00, 1e-9);
    EXPECT_NEAR(filas[1].SalTotal, 76.00, 1e-9);
    EXPECT_NEAR(filas[1].SaldoQty, 6, 1e-9);
    EXPECT_NEAR(filas[1].SaldoValor, 114.00, 1e-9);
    const auto hojas = qz::kardexSheets(filas, p.year, p.month, "131", p.tc);
    ASSERT_EQ(hojas.size(), 1u);
    EXPECT_EQ(std::get<std::string>(hojas[0].Rows[1][0]),
              "QUIRSOLA Business Suite | RUC 20555000123 | PERIODO TODOS | TC USD 3.8000");
}

// ---- direct delivery ----

// An internal direct delivery of 10 TUB-9 of one order: its entry note and its linked exit note.
Fuentes entregaDirecta() {
    // The two notes name each other in their last argument, NI-1 pointing to NS-1 and back. That
    // link is what makes the pair a direct delivery, and together they leave the stock at 0. The
    // order line, at 8, supplies the product that the guides of the tests are set against.
    Fuentes f;
    f.lineas = {linea("OC-2026-00020", "TUB-9", 8)};
    f.internos = {interno("NI-1", "INGRESO", "OC-2026-00020", "TUB-9", 10, "NS-1"),
                  interno("NS-1", "SALIDA", "OC-2026-00020", "TUB-9", 10, "NI-1")};
    return f;
}

TEST(KardexReglas, EntregaDirectaContraGuia) {
    // A guide marked as direct dispatch repeats goods the exit note already took out, so it counts
    // for its excess alone: 12 against 10 adds an entry and an exit of 2, and 10 against 10 adds
    // nothing. An excess of 0.00005 is taken as no excess. That tolerance belongs to the
    // comparison with the note and not to guides at large: an unmarked guide of 0.00005 still
    // leaves in full.
    struct Case {
        const char* name;
        double guia;
        bool directo;  // the guide is marked despacho_directo
        double stock;
        std::vector<std::string> pagina;  // kinds and signed quantities, in processing order
    } cases[] = {
        {"guía igual a la NS", 10, true, 0,
         {"ENTRADA · ENTREGA DIRECTA 10.000000", "SALIDA · ENTREGA DIRECTA -10.000000"}},
        {"guía mayor que la NS", 12, true, 0,
         {"ENTRADA · ENTREGA DIRECTA 10.000000", "SALIDA · ENTREGA DIRECTA -10.000000",
          "ENTRADA · COMPRA / DESPACHO DIRECTO 2.000000", "SALIDA · GUÍA / DESPACHO -2.000000"}},
        {"guía 0.00005 por encima", 10.00005, true, 0,
         {"ENTRADA · ENTREGA DIRECTA 10.000000", "SALIDA · ENTREGA DIRECTA -10.000000"}},
        {"guía de 0.00005 sin despacho directo sale entera", 0.00005, false, -0.00005,
         {"ENTRADA · ENTREGA DIRECTA 10.000000", "SALIDA · ENTREGA DIRECTA -10.000000",
          "SALIDA · GUÍA / DESPACHO -0.000050"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sources are built again for each case, so the guide of one case cannot be netted
        // against the notes of another.
        Fuentes f = entregaDirecta();
        Row g = guia("T001-7", "OC-2026-00020", "TUB-9", c.guia);
        g["detalle_json"] = {{"despacho_directo", c.directo}};
        f.guias = {g};
        const auto p = qz::buildKardexPage(f, "", "", "");
        EXPECT_EQ(tipos(p.Moves), c.pagina);
        // The margin of 1e-9 is far below the 0.00005 of the last case, so a guide wrongly dropped
        // there, with a stock of 0 instead of -0.00005, would be noticed.
        EXPECT_NEAR(producto(p, "TUB-9")->Stock, c.stock, 1e-9);
        // Here the count alone is compared with the page's, because the page gives its movements
        // in processing order and the list sorts them by the text of the date.
        EXPECT_EQ(tipos(qz::kardexMovimientosFiltrados(f, "", "", "")).size(), c.pagina.size());
    }
}

// A guide's flag as the database's answer may write it: its name with an escape, inside another
// member, or not at all. The guides decoded from that text count as the same rows held loose.
TEST(KardexReglas, DespachoDirectoComoLoEscribeLaRespuesta) {
    struct Case {
        const char* name;
        const char* detalle;  // the detail's JSON text in the answer
        bool directo;         // what the guide is
    } cases[] = {
        {"nombre escapado", R"({"despacho\u005fdirecto":true})", true},
        {"nombre escapado y falso", R"({"despacho\u005fdirecto":false,"um":"KG"})", false},
        {"otro texto escapado", R"({"descripcion":"Tubo \"A\"","despacho_directo":true})", true},
        {"solo dentro de otro miembro", R"({"nota":{"despacho_directo":true}})", false},
        {"sin la marca", R"({"descripcion":"Tubo","um":"KG"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f = entregaDirecta();
        Row g = guia("T001-7", "OC-2026-00020", "TUB-9", 12);
        // A placeholder keeps the place of the detail while the row is written out as JSON.
        // Putting the parsed detail there and dumping it would write the name again in its plain
        // form, and the escapes under test would be lost.
        g["detalle_json"] = "@";
        std::string cuerpo = qz::Value(Rows{g}).dump();
        // The placeholder goes out as three characters, the @ and its two quotes, and the raw text
        // replaces the three, so the detail ends up as an object in the answer and not as a
        // string.
        cuerpo.replace(cuerpo.find("\"@\""), 3, c.detalle);
        auto guias = qz::decodeTabla(cuerpo);
        ASSERT_TRUE(static_cast<bool>(guias));
        // The loose twin of the row gets the same detail already parsed. From here on the two sets
        // of sources differ in how the guide is held and not in what it says.
        g["detalle_json"] = qz::Value::parse(c.detalle);
        f.guias = {g};

        qz::FuentesKardex decodificadas = f;
        decodificadas.guias = std::move(*guias);
        // The two pages are compared whole, and the stock is checked apart because two equal pages
        // could still be wrong in the same way.
        const auto p = qz::buildKardexPage(decodificadas, "", "", "");
        EXPECT_TRUE(p == qz::buildKardexPage(f.sueltas(), "", "", ""));
        // A direct dispatch of 12 against the notes' 10 enters and leaves the 2 left over; any
        // other guide leaves all 12.
        EXPECT_NEAR(producto(p, "TUB-9")->Stock, c.directo ? 0 : -12, 1e-9);
    }
}

TEST(KardexReglas, NsSinVinculoYGuiaSalenDosVeces) {
    Fuentes f;
    f.lineas = {linea("OC-2026-00020", "TUB-9", 8)};
    // The empty last argument leaves the note without a partner, so there is no direct delivery to
    // net the guide against. The note and the guide are two exits of 10 each, and with nothing
    // received the stock falls to -20, which is what raises the alert.
    f.internos = {interno("NS-1", "SALIDA", "OC-2026-00020", "TUB-9", 10, "")};
    f.guias = {guia("T001-7", "OC-2026-00020", "TUB-9", 10)};
    const auto p = qz::buildKardexPage(f, "", "", "");
    EXPECT_DOUBLE_EQ(producto(p, "TUB-9")->Stock, -20);
    EXPECT_EQ(producto(p, "TUB-9")->Alerta, "Stock negativo: hay salidas sin recepción física registrada");
}

// ---- NO-KARDEX, on the page and on the list ----

TEST(KardexReglas, NoKardexPorGarantia) {
    // One order line is given one reception, one exit note, one guide and one return under the
    // same number. A mark that works therefore takes the count from 4 movements to 0, and a source
    // that forgot to look at the mark would show up as a count in between. The mark is found in
    // either letter case, with or without brackets, and either the text or the column is enough.
    struct Case {
        const char* name;
        std::string nro;
        std::string garantia;
        bool noKardexColumna;
        int64_t excluded;
        size_t movsPagina;
        size_t movsLista;
    } cases[] = {
        // The page and the list both leave out every source of a marked OC key.
        {"OC con [NO-KARDEX]", "OC-2026-00030", "[NO-KARDEX] garantía de fábrica", false, 1, 0, 0},
        {"minúsculas", "OC-2026-00030", "no-kardex", false, 1, 0, 0},
        // One rule with the database and the exit form: the boolean column marks the line too.
        {"sólo la columna", "OC-2026-00030", "12 meses", true, 1, 0, 0},
        // Only purchase orders enter the kardex: a service order's mark keeps nothing out.
        {"OS con [NO-KARDEX]", "OS-2026-00030", "[NO-KARDEX]", false, 0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f;
        Row l = linea(c.nro, "GEN-1", 10);
        l["garantia"] = c.garantia;
        // The column and the warranty text are set independently, so the third case reaches the
        // rule through the column alone: "12 meses" holds no mark.
        l["no_kardex"] = c.noKardexColumna;
        l["cant_despachada"] = 3;  // would infer a historic entry if the key counted
        f.lineas = {l};
        f.recepciones = {recepcion("NIA-1", "01/12/2026", c.nro, "GEN-1", 5, 10, "SOLES")};
        f.internos = {interno("NS-1", "SALIDA", c.nro, "GEN-1", 1, "")};
        f.guias = {guia("T001-1", c.nro, "GEN-1", 1)};
        f.devoluciones = {devolucion("T001-9", c.nro, "GEN-1", 1, nullptr)};
        const auto p = qz::buildKardexPage(f, "", "", "");
        // The one marked line counts as one exclusion, however many movements are kept out with
        // it.
        EXPECT_EQ(p.Excluded, c.excluded);
        EXPECT_EQ(p.Moves.size(), c.movsPagina);
        // No case infers an entry. For the marked orders the key is out altogether; the service
        // order has a live guide and an active reception, either of which is seen to stop the
        // inference in the next test.
        EXPECT_EQ(p.Legacy, 0);
        EXPECT_EQ(qz::kardexMovimientosFiltrados(f, "", "", "").size(), c.movsLista);
    }
}

// ---- inferred historic entries ----

TEST(KardexReglas, EntradaHistoricaInferida) {
    // When a line says goods were dispatched and nothing else speaks for the order, the page
    // supposes they had been received: 5 dispatched give an entry of 5. A live guide or an active
    // reception takes the place of that guess, and the stock is then just what they say: -2 for a
    // guide of 2, 1 for a reception of 1, and 5 - 5 = 0 for both. A case that names no version in
    // its last field uses the original order number.
    struct Case {
        const char* name;
        std::vector<Row> guias;
        std::vector<Row> recepciones;
        int64_t legacy;
        double stock;
        const char* vigente = "OC-2026-00040";  // the current version of the order
    } cases[] = {
        {"sin rastro", {}, {}, 1, 5},
        {"guía viva lo impide", {guia("T001-3", "OC-2026-00040", "LEG-1", 2)}, {}, 0, -2},
        {"guía anulada no lo impide", {guia("T001-3", "OC-2026-00040", "LEG-1", 2, "ANULADA")}, {}, 1, 5},
        {"recepción activa lo impide", {}, {recepcion("NIA-4", "01/12/2026", "OC-2026-00040", "LEG-1", 1, 9, "")}, 0, 1},
        // A MOD carries the dispatched quantity over: what the earlier version received and
        // dispatched speaks for the new one.
        {"tras una MOD, la recepción y la guía de la versión anterior lo impiden",
         {guia("T001-3", "OC-2026-00040", "LEG-1", 5)}, {recepcion("NIA-4", "01/12/2026", "OC-2026-00040", "LEG-1", 5, 9, "")},
         0, 0, "OC-2026-00040MOD01"},
        {"tras una MOD, la guía de la versión anterior lo impide", {guia("T001-3", "OC-2026-00040", "LEG-1", 2)}, {}, 0, -2,
         "OC-2026-00040MOD02"},
        {"tras una MOD sin rastro", {}, {}, 1, 5, "OC-2026-00040MOD01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f;
        Row l = linea(c.vigente, "LEG-1", 9);
        // The dispatched 5 is the quantity the inferred entry takes, and the line's price of 9 is
        // its cost, hence the average of 9 checked below.
        l["cant_despachada"] = 5;
        f.lineas = {l};
        // The guides and receptions keep the original order number even when the line is a MOD.
        // The cases with MOD01 and MOD02 thus need the numbers compared without that suffix;
        // compared as they stand, the earlier version's papers would go unseen and 5 units would
        // be entered twice or out of nowhere.
        f.guias = c.guias;
        f.recepciones = c.recepciones;
        const auto p = qz::buildKardexPage(f, "", "", "");
        EXPECT_EQ(p.Legacy, c.legacy);
        const auto* v = producto(p, "LEG-1");
        ASSERT_NE(v, nullptr);
        EXPECT_NEAR(v->Stock, c.stock, 1e-9);
        if (c.legacy) {
            EXPECT_EQ(v->Alerta, "Incluye recepción histórica inferida del sistema anterior");
            // The inferred entry has no real date, so it carries a word in its place, and the
            // line's own number, MOD suffix included, as its document. It is the first movement
            // because in these cases it is the sole one.
            EXPECT_EQ(p.Moves[0].Fecha, "HISTÓRICO");
            EXPECT_EQ(p.Moves[0].Documento, c.vigente);
            EXPECT_DOUBLE_EQ(v->CostoPromedio, 9);
        }
        // Never inferred on the list, and never past a year filter on the page.
        for (const auto& m : qz::kardexMovimientosFiltrados(f, "", "", "")) EXPECT_NE(m.Tipo, qz::kTipoLegacy);
        // An entry without a real date cannot be placed in a year, so asking for 2026 must not
        // bring it in. When the filter leaves no movements at all the loop simply checks nothing.
        for (const auto& m : qz::buildKardexPage(f, "", "2026", "").Moves) EXPECT_NE(m.Tipo, qz::kTipoLegacy);
    }
}

// ---- currencies ----

TEST(KardexReglas, Monedas) {
    // The aliases are brought to one code before being compared, so SOLES with PEN, or DOLARES
    // with US$, is a single currency: (10 × 2 + 10 × 2) / 20 = 2. With two real currencies an
    // average would mean nothing, so cost and value are 0 although the stock is 20.
    struct Case {
        const char* name;
        std::vector<std::string> monedas;  // one reception each, 10 units at 2
        std::string moneda;
        double promedio;
        std::string alerta;
    } cases[] = {
        {"soles", {"SOLES", "PEN"}, "PEN", 2, ""},
        {"dólares", {"DOLARES", "US$"}, "USD", 2, ""},
        {"soles y dólares", {"PEN", "USD"}, "MIXTA", 0, "Compras en más de una moneda"},
        // A blank currency without an order line stays the empty text on the page.
        {"en blanco sin línea", {""}, "", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f;
        // The counter gives the receptions of a case different document numbers, so none can be
        // taken for a repeat of another.
        int n = 0;
        for (const auto& m : c.monedas)
            f.recepciones.push_back(recepcion("NIA-" + std::to_string(++n), "01/12/2026", "OC-2026-00050", "MON-1", 10, 2, m));
        const auto p = qz::buildKardexPage(f, "", "", "");
        const auto* v = producto(p, "MON-1");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Moneda, c.moneda);
        EXPECT_DOUBLE_EQ(v->CostoPromedio, c.promedio);
        // The value follows from the average in all the cases: 2 × 20 = 40 for two receptions in
        // one currency, 2 × 10 = 20 for the single one, and 0 for the mixed pair.
        EXPECT_DOUBLE_EQ(v->ValorStock, c.promedio * v->Stock);
        EXPECT_EQ(v->Alerta, c.alerta);
    }
}

// ---- returns ----

TEST(KardexReglas, DevolucionesConReingreso) {
    // Among the flags tried here, the boolean false alone keeps a return out. Null, a missing
    // column and the text "0" count as a return to stock, so the flag must not be read by a
    // general notion of truth, under which those would keep it out. The lambda removes the column
    // from the row, which is a different input from a column holding null.
    struct Case {
        const char* name;
        Row devolucion;
        bool cuentaPagina;
        bool cuentaLista;
    } cases[] = {
        {"reingreso null", devolucion("EG07-1", "OC-2026-00060", "DEV-1", 4, nullptr), true, true},
        {"reingreso ausente", [] { Row d = devolucion("EG07-1", "OC-2026-00060", "DEV-1", 4, nullptr); d.erase("reingreso_kardex"); return d; }(), true, true},
        {"reingreso \"0\"", devolucion("EG07-1", "OC-2026-00060", "DEV-1", 4, "0"), true, true},
        {"reingreso true", devolucion("EG07-1", "OC-2026-00060", "DEV-1", 4, true), true, true},
        {"reingreso false", devolucion("EG07-1", "OC-2026-00060", "DEV-1", 4, false), false, false},
        // The list takes a return as stored; the page skips one of 0 or less or without a code.
        {"cantidad 0", devolucion("EG07-1", "OC-2026-00060", "DEV-1", 0, nullptr), false, true},
        {"sin código", devolucion("EG07-1", "OC-2026-00060", "", 4, nullptr), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f;
        // The return stands alone, with no order line and no guide behind it, so its own fields
        // decide whether it counts.
        f.devoluciones = {c.devolucion};
        EXPECT_EQ(qz::buildKardexPage(f, "", "", "").Moves.size(), c.cuentaPagina ? 1u : 0u);
        EXPECT_EQ(qz::kardexMovimientosFiltrados(f, "", "", "").size(), c.cuentaLista ? 1u : 0u);
    }
}

// The page completes a reception from its order line and the list shows it as recorded. NIA-1 has
// no cost and no description: the page gives it the line's 33 and "Desde la orden", the list keeps
// 0 and the empty text. Changing either side to match the other would break this test.
TEST(KardexReglas, RecepcionesPaginaYListaDifieren) {
    Fuentes f;
    Row l = linea("OC-2026-00070", "REC-1", 33);
    l["descripcion"] = "Desde la orden";
    f.lineas = {l};
    Row sinCosto = recepcion("NIA-1", "01/12/2026", "OC-2026-00070", "REC-1", 2, 0, "");
    sinCosto["descripcion"] = "";
    f.recepciones = {sinCosto, recepcion("NIA-2", "02/12/2026", "OC-2026-00070", "", 1, 5, ""),
                     recepcion("NIA-3", "03/12/2026", "OC-2026-00070", "REC-1", -1, 5, "")};
    const auto p = qz::buildKardexPage(f, "", "", "");
    ASSERT_EQ(p.Moves.size(), 2u);  // the one without a code is not on the page
    EXPECT_DOUBLE_EQ(p.Moves[0].CostoUnit, 33);
    EXPECT_EQ(p.Moves[0].Descripcion, "Desde la orden");
    // 2 units received and -1 more make 1. The negative reception is a movement like the others,
    // unlike a return of 0 or less, which the page skips.
    EXPECT_DOUBLE_EQ(producto(p, "REC-1")->Stock, 1);  // a negative reception lowers the stock

    const auto lista = qz::kardexMovimientosFiltrados(f, "", "", "");
    // The list keeps the three receptions, and their dates fall in the same order as their
    // numbers, so the index 1 is the one without a code.
    ASSERT_EQ(lista.size(), 3u);
    EXPECT_DOUBLE_EQ(lista[0].CostoUnit, 0);
    EXPECT_EQ(lista[0].Descripcion, "");
    // The blank currency does get filled in on the list, even though the cost and the description
    // beside it do not.
    EXPECT_EQ(lista[0].Moneda, "PEN");
    EXPECT_EQ(lista[1].Codigo, "");
}

// Order numbers and codes are joined after trimming and upper-casing, and both steps must know
// Unicode: the hard space and the em space take several bytes in UTF-8, and ñ and ú are outside
// ASCII. A byte-wise trim would leave the second case without its order line.
TEST(KardexReglas, CodigosYNumerosRecortadosEnMayusculas) {
    struct Case {
        const char* name;
        std::string nro, codigo;
    } cases[] = {
        {"ASCII con blancos", " oc-2026-00071\t", " tub-1 "},
        {"espacio duro y eñe", "\u00A0oc-2026-00071", "\u00A0tub-1\u2003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fuentes f;
        f.lineas = {linea("OC-2026-00071", "TUB-1", 7)};
        // The reception has a cost of 0 on purpose: the average of 7 checked below can then come
        // from nowhere but the order line, so it proves that the untidy number and code matched
        // the tidy ones.
        f.recepciones = {recepcion("NIA-1", "01/12/2026", c.nro, c.codigo, 3, 0, "")};
        Row conEne = recepcion("NIA-2", "01/12/2026", c.nro, "ñandú-2 ", 1, 1, "");
        f.recepciones.push_back(conEne);
        // The filter has to find a code stored in lower case with a trailing space, and the
        // product it leaves must show the cleaned form.
        const auto p = qz::buildKardexPage(f, "ÑANDÚ", "", "");
        ASSERT_EQ(p.Count, 1);
        EXPECT_EQ(p.Rows[0].Codigo, "ÑANDÚ-2");
        const auto todo = qz::buildKardexPage(f, "", "", "");
        const auto* v = producto(todo, "TUB-1");
        ASSERT_NE(v, nullptr);
        EXPECT_DOUBLE_EQ(v->CostoPromedio, 7) << "the reception found its order line";
        EXPECT_EQ(v->UltimaOrden, "OC-2026-00071");
    }
}

// The short road for ASCII texts gives what the loose-value functions give.
TEST(KardexTexto, IgualQueLasFuncionesGenerales) {
    // The texts mix the plain ASCII ones with some that must leave the short road: accents, wide
    // spaces, and ß, whose upper case is no simple change of one byte. The general functions
    // supply the expected results, so a change in them is followed here without editing the table.
    const char* textos[] = {"", " ", "abc", " Soles ", "\tdolares\n", "US$", "usd", "ñandú", "\u00A0pen\u00A0",
                            "x\u2003", "\v\f\rT001-5 ", "Dólares", "ß", "mixto dol"};
    for (const char* t : textos) {
        SCOPED_TRACE(t);
        EXPECT_EQ(qz::kardex_texto::texto(qz::Value(t)), qz::anyString(qz::Value(t)));
        EXPECT_EQ(qz::kardex_texto::normal(t), qz::toUpperU(qz::trimSpace(t)));
        EXPECT_EQ(qz::kardex_texto::mayus(t), qz::toUpperU(t));
        EXPECT_EQ(qz::kardex_texto::moneda(t), qz::monedaBD(t));
    }
    // Values that are no texts go through the same conversion, so null, numbers and booleans must
    // also come out as the general function writes them.
    for (const qz::Value& v : {qz::Value(nullptr), qz::Value(12.5), qz::Value(7), qz::Value(true)})
        EXPECT_EQ(qz::kardex_texto::texto(v), qz::anyString(v));
}

// The detail column can hold an object, a text that is itself JSON, a text that is not, null, a
// number, or be absent. The reader must answer for the six shapes with what the general functions
// say, and not fail on the unreadable ones.
TEST(KardexTexto, DetalleIgualQueLasFuncionesGenerales) {
    const qz::Row filas[] = {
        {{"detalle_json", {{"descripcion", " Tubo "}, {"despacho_directo", true}, {"origen", "EG07 XML"}}}},
        {{"detalle_json", R"({"descripcion":"Codo","despacho_directo":"true","um":"KG"})"}},
        {{"detalle_json", "no es JSON"}},
        {{"detalle_json", nullptr}},
        {{"detalle_json", 5}},
        {{"otra", 1}},
    };
    for (const qz::Row& r : filas) {
        SCOPED_TRACE(r.dump());
        const qz::TablaFilas tabla(Rows{r});
        // Each row is read twice, once as a loose row and once from its compact table. The table
        // is declared before the loop because the view taken from it has to remain valid while the
        // detail is read.
        for (const qz::FilaVista fila : {qz::FilaVista(r), tabla[0]}) {
            const qz::kardex_texto::Detalle det(fila);
            for (const char* k : {"descripcion", "um", "origen", "despacho_directo"}) {
                // The four names are asked for as text and as boolean whatever the member really
                // holds, so a text under a boolean name and a missing member are covered too.
                EXPECT_EQ(det.texto(k), qz::detailString(r, k)) << k;
                EXPECT_EQ(det.booleano(k), qz::detailBool(r, k)) << k;
            }
        }
    }
}

// A detail read as the database sends it, off its text where it can be and parsed where it must:
// escapes, nested values holding brackets and quotes, numbers, null, accents, a repeated key and
// a key written with an escape all read as the general functions read the decoded row.
TEST(KardexTexto, DetalleLeidoDelTextoIgualQueLasFuncionesGenerales) {
    // A reader that scans the text for a name can be misled by these: brackets and quotes inside
    // strings, a name given twice with different values, blanks around the marks, or an array
    // where an object is expected. Where the name is repeated the scan must pick the same one the
    // parser keeps.
    const char* detalles[] = {
        R"({"descripcion":"Tubo \"A\"","despacho_directo":1,"um":null})",
        R"({"a":{"x":"}{","y":[1,{"z":"]\""}]},"despacho_directo":"  YES ","origen":"eg07 portal"})",
        R"({"despacho_directo":false,"descripcion":"Válvula ñ","um":" kg "})",
        R"({"um":"KG","um":"M","despacho_directo":true,"despacho_directo":false})",
        R"({"despacho\u005fdirecto":true,"origen":"EG07"})",
        R"( { "despacho_directo" : "si" , "descripcion" : 12.50 , "um" : true } )",
        R"({"despacho_directo":"sí","origen":["EG07"]})",
        R"({})",
        R"([{"despacho_directo":true}])",
    };
    for (const char* d : detalles) {
        SCOPED_TRACE(d);
        // The detail is pasted into the answer as raw text. Building the row as a value and
        // dumping it would drop the repeated members, the spacing and the escapes, which are the
        // very things being tried.
        const std::string cuerpo = std::string(R"([{"id":1,"detalle_json":)") + d + "}]";
        // The same body is decoded twice, once into the compact table the kardex uses and once
        // into loose rows. The second gives the reference, read with the general functions.
        auto tabla = qz::decodeTabla(cuerpo);
        ASSERT_TRUE(tabla) << tabla.error();
        auto sueltas = qz::decodeRows(cuerpo);
        ASSERT_TRUE(sueltas) << sueltas.error();
        // The detail is built on a row of the decoded table, which stays alive to the end of the
        // iteration.
        const qz::kardex_texto::Detalle det((*tabla)[0]);
        for (const char* k : {"descripcion", "um", "origen", "despacho_directo"}) {
            EXPECT_EQ(det.texto(k), qz::detailString((*sueltas)[0], k)) << k;
            EXPECT_EQ(det.booleano(k), qz::detailBool((*sueltas)[0], k)) << k;
        }
    }
}

// The row readers over a loose row and over the same row compact: what the general functions give.
TEST(KardexTexto, FilaSueltaYCompactaIgualQueLasFuncionesGenerales) {
    // The values surround the words searched for: blanks before and after, a longer word that
    // starts the same, mixed case, the word in the middle of a text, letters outside ASCII next to
    // it, and values that are no texts.
    const qz::Value valores[] = {qz::Value(""),        qz::Value(" activo "), qz::Value("Activo\t"), qz::Value("ACTIVOS"),
                                 qz::Value("anulada"), qz::Value("x AnUlAdA"), qz::Value("[no-kardex] 1"),
                                 qz::Value("\u00A0activo"), qz::Value("ñ anulada"), qz::Value(nullptr), qz::Value(12.5),
                                 qz::Value(true)};
    for (const qz::Value& v : valores) {
        SCOPED_TRACE(v.dump());
        const Row suelta{{"c", v}};
        const qz::TablaFilas tabla(Rows{suelta});
        // The reference is worked out once from the general functions, and the loose and the
        // compact row are both held to it.
        const std::string general = qz::anyString(v), mayus = qz::toUpperU(general);
        for (const qz::FilaVista fila : {qz::FilaVista(suelta), tabla[0]}) {
            EXPECT_EQ(qz::kardex_texto::texto(fila, "c"), general);
            // A column the row does not have reads as the empty text and not as an error; rows
            // that lack some columns depend on it.
            EXPECT_EQ(qz::kardex_texto::texto(fila, "otra"), "");
            // The last argument chooses the test: true asks for the whole text to be the word,
            // false for the word to appear somewhere in it. The words are given in upper case
            // because it is the row's text that is raised to meet them.
            EXPECT_EQ(qz::kardex_texto::tieneMayus(fila, "c", "ACTIVO", true), mayus == "ACTIVO");
            // The empty word is included for its edge: std::string::find gives position 0 for it
            // even in an empty text, so it must be found in every value.
            for (const char* aguja : {"ANULAD", "NO-KARDEX", ""})
                EXPECT_EQ(qz::kardex_texto::tieneMayus(fila, "c", aguja, false), mayus.find(aguja) != std::string::npos)
                    << aguja;
        }
    }
}

// ---- filters ----

TEST(KardexReglas, Periodo) {
    // Without a year the month is ignored, so "05" alone lets the 4 pass. With 2025 the unreadable
    // date drops out and 3 remain; adding "05" leaves the 2 of May, one written day first and one
    // year first. The month is compared as two digits, which is why "5" finds nothing.
    struct Case {
        const char* year;
        const char* month;
        size_t pasan;
    } cases[] = {
        {"TODOS", "05", 4}, {"", "05", 4}, {"2025", "5", 0}, {"2025", "05", 2}, {"2025", "", 3}, {"2025", "TODOS", 3},
        {"2026", "", 0},
    };
    Fuentes f;
    // The third date has a day and a month of one digit, and still has to be read as a date of
    // 2025.
    f.recepciones = {recepcion("NIA-1", "03/05/2025", "OC-1", "P-1", 1, 1, ""),
                     recepcion("NIA-2", "2025-05-20", "OC-1", "P-1", 1, 1, ""),
                     recepcion("NIA-3", "7/6/2025", "OC-1", "P-1", 1, 1, ""),
                     recepcion("NIA-4", "sin fecha", "OC-1", "P-1", 1, 1, "")};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.year) + "/" + c.month);
        EXPECT_EQ(qz::buildKardexPage(f, "", c.year, c.month).Moves.size(), c.pasan);
        EXPECT_EQ(qz::kardexMovimientosFiltrados(f, c.year, c.month, "").size(), c.pasan);
        // The product keeps its row even in the cases where no movement passes, as with the year
        // 2026.
        EXPECT_EQ(qz::buildKardexPage(f, "", c.year, c.month).Count, 1) << "the period filters movements only";
    }
}

TEST(KardexReglas, TextoDePaginaYDeLista) {
    Fuentes f;
    f.lineas = {linea("OC-2026-00080", "FIL-1", 1)};
    f.recepciones = {recepcion("NIA-77", "01/12/2026", "OC-2026-00080", "FIL-1", 4, 1, "")};
    f.guias = {guia("T001-5", "OC-2026-00080", "FIL-1", 1)};
    // The same text is put to both sides. The page searches the products, so the document number
    // finds none, yet the stock total is still 4 - 1 = 3 because it is added up before the rows
    // are filtered.
    const auto porNia = qz::buildKardexPage(f, "NIA-77", "", "");
    EXPECT_EQ(porNia.Count, 0) << "the page's text filter does not search documents";
    EXPECT_DOUBLE_EQ(porNia.Stock, 3) << "totals come before the text filter";
    EXPECT_EQ(qz::kardexMovimientosFiltrados(f, "", "", "NIA-77").size(), 1u) << "the list searches documents";
    // The search is made in capitals while the project of the sample rows is written "Torre
    // Norte", so letter case must not matter.
    EXPECT_EQ(qz::buildKardexPage(f, "TORRE", "", "").Count, 1) << "the project is searched";
}

// The page keeps the last 500 movements by processing order and not by date. 501 receptions and
// one guide make 502, so the first two, NIA-0 and NIA-1, fall off, and the guide stays last
// because guides are processed after receptions.
TEST(KardexReglas, UltimosQuinientosEnOrdenDeProceso) {
    Fuentes f;
    for (int i = 0; i < 501; ++i)
        f.recepciones.push_back(recepcion("NIA-" + std::to_string(i), "01/12/2026", "OC-1", "P-1", 1, 1, ""));
    f.guias = {guia("T001-1", "OC-1", "P-1", 1)};
    const auto p = qz::buildKardexPage(f, "", "", "");
    ASSERT_EQ(p.Moves.size(), 500u);
    EXPECT_EQ(p.Moves.front().Documento, "NIA-2");
    EXPECT_EQ(p.Moves.back().Documento, "T001-1");

    // With a period: the last 500 of those inside it, whatever came between them.
    Fuentes g;
    // The even numbers fall in December and the odd ones in November, 600 of each. The last 500 of
    // December begin after the first 100 even numbers, 0 to 198, hence NIA-200. Cutting to 500
    // before filtering would leave about 250.
    for (int i = 0; i < 1200; ++i)
        g.recepciones.push_back(
            recepcion("NIA-" + std::to_string(i), i % 2 ? "01/11/2026" : "01/12/2026", "OC-1", "P-1", 1, 1, ""));
    const auto diciembre = qz::buildKardexPage(g, "", "2026", "12");
    ASSERT_EQ(diciembre.Moves.size(), 500u);
    EXPECT_EQ(diciembre.Moves.front().Documento, "NIA-200");
    EXPECT_EQ(diciembre.Moves.back().Documento, "NIA-1198");
}

// ---- the books ----

TEST(KardexLibros, DocSunatParts) {
    // The number splits at its first hyphen when the series is one of those recognised, and
    // otherwise stays whole with the series blank. The kind of movement matters as well: EG07-15
    // splits as a return, but stays whole as an imported guide. An empty series, as in "-15", does
    // not split, while an empty number, as in "T001-", does.
    struct Case {
        const char* documento;
        const char* tipo;
        qz::DocSunat want;
    } cases[] = {
        {"t001-000123 ", "SALIDA · GUÍA / DESPACHO", {"09", "T001", "000123"}},
        {"T001-", "ENTRADA · NI INTERNO", {"09", "T001", ""}},
        {"NIA-7", "ENTRADA · RECEPCIÓN FÍSICA", {"00", "NIA", "7"}},
        {"EG07-15", "ENTRADA · DEVOLUCIÓN / REINGRESO", {"09", "EG07", "15"}},
        {"EG07-15", "SALIDA · GUÍA EG07 IMPORTADA", {"00", "", "EG07-15"}},
        {"-15", "ENTRADA · DEVOLUCIÓN / REINGRESO", {"00", "", "-15"}},
        {"NS-2026-0001", "SALIDA · NS INTERNA", {"00", "", "NS-2026-0001"}},
        {"", "", {"00", "", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::docSunatParts(c.documento, c.tipo), c.want) << c.documento;
}

TEST(KardexLibros, TipoDeCambio) {
    // A text that cannot be taken as a rate gives 3.75, the same figure as the pages' default. A
    // fourth decimal is accepted when it is a zero, so "3.7520" reads as 3.752 and "3.7512" is
    // turned down. A lone comma is a decimal mark: "1,500" is 1.5, within the range, and not
    // fifteen hundred.
    struct Case {
        const char* texto;
        double tc;
    } cases[] = {
        {"3,80", 3.80}, {"3.8", 3.8}, {"4", 4},   {"3.8e0", 3.75}, {".5", 3.75},   {"", 3.75},   {"abc", 3.75},
        {"0", 3.75},    {"-1", 3.75}, {" 3.8", 3.8}, {"3.8 ", 3.8}, {"nan", 3.75}, {"inf", 3.75}, {"0x1p2", 3.75},
        {"1e999", 3.75}, {"3,8,0", 3.75}, {"+3.8", 3.75}, {"3.8e", 3.75},
        // The pages' reading rules: no exponent, no bare mark at either end; a lone mark is the
        // decimal mark, as a rate is never thousands; the official rate's three decimals at most,
        // between 1 and 9.999.
        {"1e3", 3.75},  {"12.", 3.75}, {",5", 3.75}, {"3.800", 3.8}, {"3.752", 3.752}, {"3,752", 3.752},
        {"3.7520", 3.752}, {"3.7512", 3.75}, {"1,500", 1.5}, {" 9.999 ", 9.999}, {"12", 3.75},
        {"1000.5", 3.75}, {"1,234.56", 3.75}, {"0.800", 3.75}, {"0.999", 3.75}, {"1", 1}, {"1,23,4", 3.75},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(qz::tipoCambioKardex(c.texto), c.tc) << "'" << c.texto << "'";
        // Every text here that is not read gives 3.75; a read one gives its own rate.
        const auto leido = qz::tipoCambioLeido(c.texto);
        // The comparison with 3.75 stands in for a column saying whether the text was read, so no
        // row of the table may hold a text that truly reads as 3.75.
        EXPECT_EQ(leido.has_value(), c.tc != 3.75) << "'" << c.texto << "'";
        if (leido) {
            EXPECT_DOUBLE_EQ(*leido, c.tc) << "'" << c.texto << "'";
        }
    }
    // This is the text the table cannot hold: it reads as the fallback itself, and must still come
    // back as a value and not as empty.
    EXPECT_EQ(qz::tipoCambioLeido("3.75"), 3.75);
}

TEST(KardexLibros, TextoDelPeriodo) {
    EXPECT_EQ(qz::periodoKardex("2025", ""), "2025-");
    EXPECT_EQ(qz::periodoKardex("2025", "03"), "2025-03");
    EXPECT_EQ(qz::periodoKardex("2025", "TODOS"), "2025-TODOS");
    EXPECT_EQ(qz::periodoKardex("TODOS", "05"), "TODOS");
    EXPECT_EQ(qz::periodoKardex("", "05"), "TODOS");
}

// Builds a movement with the fields the books need. The code is the same for all, so the movements
// share one balance. The ordering tests use the unit cost as a tag to tell apart movements that
// are otherwise equal, since the order does not look at it.
KardexMovimientoVista mov(std::string fecha, std::string doc, double entrada, double salida, double cu = 1) {
    KardexMovimientoVista m;
    m.Fecha = std::move(fecha);
    m.Documento = std::move(doc);
    m.Codigo = "X";
    m.Entrada = entrada;
    m.Salida = salida;
    m.CostoUnit = cu;
    return m;
}

TEST(KardexLibros, OrdenDefinidoConFechasIlegibles) {
    // Unparsable dates among parsable ones make the order intransitive; the merge sort still
    // gives this one result.
    std::vector<KardexMovimientoVista> v = {mov("01/03/2025", "B", 1, 0), mov("sin fecha", "A", 1, 0),
                                            mov("01/01/2025", "C", 1, 0), mov("01/02/2025", "D", 1, 0)};
    // The standard sorts demand a consistent order and have undefined behaviour without one, so
    // the books go through this function instead. The readable dates come out by calendar as C, D,
    // B, with the unreadable A ahead of them.
    qz::ordenEstable(v, qz::antesEnLibro);
    std::string docs;
    for (const auto& m : v) docs += m.Documento;
    EXPECT_EQ(docs, "ACDB");

    // Same day and document keep the list order; the same day orders by document.
    std::vector<KardexMovimientoVista> w = {mov("02/01/2025", "Z", 1, 0, 1), mov("02/01/2025", "M", 1, 0, 2),
                                            mov("2025-01-02", "M", 1, 0, 3), mov("01/01/2025", "Z", 1, 0, 4)};
    // The first of January, tag 4, goes ahead. On the second, written in two ways, M comes before
    // Z, and the two M keep the order they came in: 2, then 3. Comparing the dates as text would
    // separate those two.
    qz::ordenEstable(w, qz::antesEnLibro);
    std::vector<double> orden;
    for (const auto& m : w) orden.push_back(m.CostoUnit);
    EXPECT_EQ(orden, (std::vector<double>{4, 2, 3, 1}));

    // A longer mix: the same input always gives the same output, and every element is kept.
    std::vector<KardexMovimientoVista> largo;
    // One movement in three has an unreadable date, and the documents repeat after 101 movements,
    // so there are ties to keep as well as pairs that cannot be compared by date. The index goes
    // in as the cost, a tag that is unique to each movement.
    for (int i = 0; i < 200; ++i)
        largo.push_back(mov(i % 3 == 0 ? "??" : std::to_string(1 + i % 28) + "/0" + std::to_string(1 + i % 9) + "/2025",
                            std::to_string((i * 7919) % 101), 1, 0, i));
    auto a = largo, b = largo;
    qz::ordenEstable(a, qz::antesEnLibro);
    qz::ordenEstable(b, qz::antesEnLibro);
    EXPECT_EQ(a, b);
    std::vector<double> tags;
    for (const auto& m : a) tags.push_back(m.CostoUnit);
    // With the tags sorted, the value at position i must be i. A movement lost or copied during
    // the merge would shift the values from there on.
    std::sort(tags.begin(), tags.end());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(tags[i], i);
}

TEST(KardexLibros, SaldosYRedondeo) {
    // An exit with nothing in stock has no average to leave at, so it lowers the quantity to -3
    // and the value stays 0. A remainder as small as -0.00005 is taken as zero, in quantity and in
    // value, while -0.5 is kept with its value of 3 - 1.5 × 3 = -1.5. A movement that neither
    // enters nor leaves still gets its row, with the balance unchanged.
    struct Case {
        const char* name;
        std::vector<KardexMovimientoVista> movs;
        double saldoQty, saldoValor, ultimoSalCU;
    } cases[] = {
        {"salida antes de entrada", {mov("01/01/2025", "A", 0, 3)}, -3, 0, 0},
        {"resto -0.00005 es 0", {mov("01/01/2025", "A", 1, 0, 3), mov("02/01/2025", "B", 0, 1.00005)}, 0, 0, 3},
        {"resto -0.5 queda", {mov("01/01/2025", "A", 1, 0, 3), mov("02/01/2025", "B", 0, 1.5)}, -0.5, -1.5, 3},
        {"sin entrada ni salida", {mov("01/01/2025", "A", 2, 0, 3), mov("02/01/2025", "B", 0, 0)}, 2, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filas = qz::kardexCalculado(c.movs, 3.75);
        ASSERT_EQ(filas.size(), c.movs.size());
        EXPECT_NEAR(filas.back().SaldoQty, c.saldoQty, 1e-12);
        EXPECT_NEAR(filas.back().SaldoValor, c.saldoValor, 1e-9);
        EXPECT_NEAR(filas.back().SalCU, c.ultimoSalCU, 1e-9);
    }
}

// An entry's value is its cents in decimal, halves away from zero, whatever its binary product:
// 5 × 735.687 is 3678.435 and the book writes 3678.44, in soles as in dollars at the rate.
TEST(KardexLibros, ValorDeEntradaAlCentimoEnDecimal) {
    // In dollars the cost is converted first and the value taken from it: 196.1832 × 3.75 =
    // 735.687, which gives the same cents as the case in soles. At 3.752, 10.0005 becomes
    // 37.521876 and three units make 112.565628, written 112.57. The unit cost keeps its decimals;
    // it is the value that goes to cents, so 0.004 becomes 0.
    struct Case {
        const char* name;
        double cantidad, costo;
        const char* moneda;
        double tc, entCU, entTotal;
    } cases[] = {
        {"soles", 5, 735.687, "PEN", 3.75, 735.687, 3678.44},
        {"dólares al tipo de cambio", 5, 196.1832, "USD", 3.75, 735.687, 3678.44},
        {"dólares a 3.752", 3, 10.0005, "USD", 3.752, 37.521876, 112.57},
        {"medio centavo hacia abajo no", 1, 0.004, "PEN", 3.75, 0.004, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mov("01/01/2025", "A", c.cantidad, 0, c.costo);
        m.Moneda = c.moneda;
        const auto filas = qz::kardexCalculado({m}, c.tc);
        ASSERT_EQ(filas.size(), 1u);
        // These comparisons are exact on purpose. A product left in plain binary could miss the
        // decimal figure by its last bit, which a margin would hide and which can send a half cent
        // the wrong way.
        EXPECT_EQ(filas[0].EntCU, c.entCU);
        EXPECT_EQ(filas[0].EntTotal, c.entTotal);
        // With a single entry the balance is that entry, so it must hold the rounded value and not
        // the raw product; otherwise the column of balances would not add up from the column of
        // entries.
        EXPECT_EQ(filas[0].SaldoValor, c.entTotal);
    }
}

TEST(KardexLibros, HojasDeCadaLibro) {
    // The period is applied before the books are worked out, so the balances start from nothing in
    // December and the reception of 28/11 takes no part in them.
    const auto filas = qz::kardexCalculado(qz::kardexMovimientosFiltrados(ejemplo(), "2026", "12", ""), 3.75);
    struct Case {
        const char* kind;
        std::vector<std::string> nombres;
    } cases[] = {
        {"121", {"FORMATO_12_1_SUNAT"}},
        {"131", {"FORMATO_13_1_SUNAT"}},
        {"all", {"FORMATO_12_1_SUNAT", "FORMATO_13_1_SUNAT", "RESUMEN_STOCK"}},
    };
    for (const Case& c : cases) {
        const auto hojas = qz::kardexSheets(filas, "2026", "12", c.kind, 3.75);
        std::vector<std::string> nombres;
        for (const auto& h : hojas) nombres.push_back(h.Name);
        EXPECT_EQ(nombres, c.nombres) << c.kind;
    }
    // The sheets share one layout: the company in the second row, a blank third, the headings in
    // the fourth and the data from the fifth. Of the three, the 13.1 book alone names the rate,
    // being the one that shows it was used to value the movements.
    const auto hojas = qz::kardexSheets(filas, "2026", "12", "all", 3.75);
    const std::string empresa = "QUIRSOLA Business Suite | RUC 20555000123 | PERIODO 2026-12";
    EXPECT_EQ(std::get<std::string>(hojas[0].Rows[1][0]), empresa);
    EXPECT_EQ(std::get<std::string>(hojas[1].Rows[1][0]), empresa + " | TC USD 3.7500");
    EXPECT_EQ(std::get<std::string>(hojas[2].Rows[1][0]), empresa);
    EXPECT_TRUE(hojas[0].Rows[2].empty());
    EXPECT_EQ(hojas[0].Rows[3].size(), 11u);
    EXPECT_EQ(hojas[1].Rows[3].size(), 16u);
    EXPECT_EQ(hojas[2].Rows[3].size(), 7u);
    // Four rows of heading and then one for each movement, with no row of totals after them.
    EXPECT_EQ(hojas[0].Rows.size(), 4 + filas.size());
    // Summary: one row per code in byte order, last balance of each.
    ASSERT_EQ(hojas[2].Rows.size(), 6u);
    EXPECT_EQ(std::get<std::string>(hojas[2].Rows[4][0]), "ACE-01");
    EXPECT_EQ(std::get<std::string>(hojas[2].Rows[5][0]), "VAL-02");
    // The cells with quantities are of their own type, so std::get would throw if the sheet wrote
    // them as plain numbers or texts. Column 3 is what entered and column 5 the balance: 60 in
    // less 20 + 60 out is -20.
    EXPECT_DOUBLE_EQ(std::get<qz::XlsxCantidad>(hojas[2].Rows[4][3]).valor, 60);  // December only: 50 + 10 entered
    EXPECT_DOUBLE_EQ(std::get<qz::XlsxCantidad>(hojas[2].Rows[4][5]).valor, -20); // the month starts at 0
}

}  // namespace

namespace {

// The worked example with the rules' harder rows added: a MOD key, a direct delivery, a
// NO-KARDEX line, an EG07 guide with its detail as text, non-ASCII and padded texts, return flags
// of every kind, numbers as texts and columns some rows lack.
Fuentes variado() {
    // The sample rows are kept and the new ones added to them, so what these sources check
    // includes the plain cases too.
    Fuentes f = ejemplo();
    // The line is a MOD of the order whose notes and guide below use the number without the
    // suffix, and its code comes in lower case with a trailing space. Its dispatched quantity is a
    // text, to pass through the reading of numbers.
    Row mod = linea("OC-2026-00020MOD01", "tub-9 ", 8);
    mod["cant_despachada"] = "5";
    Row nk = linea("OC-2026-00030", "GEN-1", 10);
    nk["garantia"] = "[no-kardex] de fábrica";
    Row os = linea("OS-2026-00031", "SRV-1", 3);
    // The column is removed rather than left blank, so this row has fewer columns than its
    // neighbours and the compact table must remember which row lacks which.
    os.erase("moneda");
    f.lineas.insert(f.lineas.end(), {mod, nk, os, linea("OC-2026-00032", "\u00A0ñandú-2", 4)});
    // The kinds of these two notes are in lower case and with a leading space, and they must still
    // pair as a direct delivery.
    f.internos.push_back(interno("NI-1", "ingreso", "OC-2026-00020", "TUB-9", 10, "NS-1"));
    f.internos.push_back(interno("NS-1", " salida", "OC-2026-00020", "TUB-9", 10, "NI-1"));
    f.internos.push_back(interno("NS-2", "SALIDA", "OC-2026-00030", "GEN-1", 1, ""));
    Row directa = guia("T001-7", "OC-2026-00020", "TUB-9", 12, "registrada", "01/01/2026");
    directa["detalle_json"] = {{"despacho_directo", true}};
    Row eg07 = guia("EG07-3", "OC-2026-00032", "ÑANDÚ-2", 1);
    // This detail is a text that contains JSON, whereas the guide above holds an object. Both
    // shapes have to survive being dumped and decoded.
    eg07["detalle_json"] = R"({"origen":"Portal eg07","descripcion":" Ñandú "})";
    Row sinDetalle = guia("T001-8", "OC-2026-00032", "ÑANDÚ-2", 0);
    sinDetalle["cantidad_despachada"] = "2";
    sinDetalle.erase("detalle_json");
    f.guias.insert(f.guias.end(), {directa, eg07, sinDetalle});
    Row sinCodigo = recepcion("NIA-5", "2026-12-02", "OC-2026-00032", "", 1, 5, "");
    Row cantidadTexto = recepcion("NIA-6", "02/12/2026", "oc-2026-00032", "ñandú-2", 0, 0, "US$");
    cantidadTexto["cantidad"] = " 3.5 ";
    cantidadTexto.erase("costo_unitario");
    f.recepciones.insert(f.recepciones.end(), {sinCodigo, cantidadTexto});
    // The four returns share their document number and differ in the flag alone, which is given as
    // booleans, as a text and as a number.
    for (const qz::Value& flag : {qz::Value(false), qz::Value(true), qz::Value("false"), qz::Value(0)})
        f.devoluciones.push_back(devolucion("EG07-16", "OC-2026-00032", "ÑANDÚ-2", 1, flag));
    return f;
}

// Takes the rows through JSON and back, as if they had come in an answer. EXPECT is used because
// the ASSERT macros return without a value and cannot stand in a function that returns one; a
// failed decode marks the test as failed and goes on with an empty table.
qz::TablaFilas decodificada(const Rows& filas) {
    auto t = qz::decodeTabla(qz::Value(filas).dump());
    EXPECT_TRUE(static_cast<bool>(t));
    return t ? std::move(*t) : qz::TablaFilas{};
}

}  // namespace

// The engine gives the same page, list and books whether the rows are loose, compact, or decoded
// from the database's answer.
TEST(KardexVistas, SueltasYCompactasDanLoMismo) {
    for (const Fuentes& f : {ejemplo(), variado()}) {
        const qz::FuentesKardex compactas = f;
        // The tables go in by position: lines, guides, receptions, internal notes and returns.
        // They share one type, so two in the wrong order would compile and show up here only as a
        // different page.
        const qz::FuentesKardex decodificadas{decodificada(f.lineas), decodificada(f.guias), decodificada(f.recepciones),
                                              decodificada(f.internos), decodificada(f.devoluciones)};
        const qz::VistasKardex sueltas = f.sueltas();
        struct Filtro {
            const char *q, *year, *month;
        } filtros[] = {{"", "", ""}, {"ÑANDÚ", "", ""}, {"", "2026", "12"}, {"TUB", "TODOS", "TODOS"}};
        for (const Filtro& c : filtros) {
            SCOPED_TRACE(std::string(c.q) + "|" + c.year + "|" + c.month);
            const qz::KardexPagina p = qz::buildKardexPage(sueltas, c.q, c.year, c.month);
            // Guards the comparisons that follow: three empty pages would be equal and prove
            // nothing.
            EXPECT_FALSE(p.Rows.empty() && p.Moves.empty());
            EXPECT_TRUE(qz::buildKardexPage(compactas, c.q, c.year, c.month) == p);
            EXPECT_TRUE(qz::buildKardexPage(decodificadas, c.q, c.year, c.month) == p);
            const auto lista = qz::kardexMovimientosFiltrados(sueltas, c.year, c.month, c.q);
            EXPECT_EQ(qz::kardexMovimientosFiltrados(compactas, c.year, c.month, c.q), lista);
            EXPECT_EQ(qz::kardexMovimientosFiltrados(decodificadas, c.year, c.month, c.q), lista);
        }
    }
}

// The kardex reads only kColumnasLineasKardex of the current lines (the catalogue's own among
// them): whole lines, every other column holding a text of its own, give the same page and list.
TEST(KardexVistas, LasColumnasPedidasSonTodasLasQueLee) {
    const auto todas = qztest::columnasDe(qz::kColumnasControl);
    const auto pocas = qztest::columnasDe(qz::kColumnasLineasKardex);
    // The names that are missing come back as a list, so a failure says which columns have to be
    // added to the short set.
    EXPECT_EQ(qztest::faltanColumnas(pocas, qz::kColumnasControlCatalogo), std::vector<std::string>{});
    // Taken by value, because the lines are extended and then replaced in the loop.
    for (Fuentes f : {ejemplo(), variado()}) {
        // A line nothing else speaks for: what the old system dispatched of it is taken as received.
        f.lineas.push_back(linea("OC-2026-09999", "SOLO-HISTORICO", 5));
        qz::Rows enteras;
        for (const Row& l : f.lineas) {
            // The wide rows are filled from the real line, and the columns it does not give hold
            // texts of their own. If the engine came to read a column outside the short set, the
            // wide and the trimmed rows would give different results. The identifiers start at 100
            // and grow with the rows, so they do not repeat.
            enteras.push_back(qztest::filaEntera(todas, 100 + static_cast<int64_t>(enteras.size()), l));
            // Some dispatch recorded on the line itself, so the older dispatch figure counts too.
            enteras.back()["cant_despachada"] = 3;
        }
        // The wide lines go in before the copy is made, so the two sets share the same guides,
        // receptions, notes and returns, and the lines are the one thing that differs.
        f.lineas = enteras;
        Fuentes g = f;
        g.lineas = qztest::soloColumnas(enteras, pocas);
        const qz::FuentesKardex completas = f, recortadas = g;
        // Both periods are needed: inferred historic entries appear on the page only when no year
        // is chosen, and they read columns of the line that the other path does not need.
        for (const char* year : {"", "2026"}) {
            EXPECT_TRUE(qz::buildKardexPage(recortadas, "", year, "") == qz::buildKardexPage(completas, "", year, ""))
                << year;
            EXPECT_EQ(qz::kardexMovimientosFiltrados(recortadas, year, "", ""),
                      qz::kardexMovimientosFiltrados(completas, year, "", ""))
                << year;
        }
    }
}
