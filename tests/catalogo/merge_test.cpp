// The catalogue merge, enrichment, tally and filters over small fixtures (no I/O).
#include <gtest/gtest.h>

#include <map>

#include "frame/reply.h"
#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"
#include "tests/support/columnas.h"

namespace qz {
namespace {

// Builds a row of the historical workbook. The base code is derived from vigente, so that call has
// to come before the string is moved away.
ExcelCC hist(std::string vigente, int64_t mod, int64_t anio, std::string proyecto, std::string cliente = "",
             std::string ruc = "", std::string estado = "ACTIVO", std::string unidad = "HVAC") {
    ExcelCC r;
    r.CCBase = baseCodigo(vigente);
    r.CCVigente = std::move(vigente);
    r.Modificacion = mod;
    r.Anio = anio;
    r.Proyecto = std::move(proyecto);
    r.Cliente = std::move(cliente);
    r.RUCDNI = std::move(ruc);
    r.Estado = std::move(estado);
    r.Unidad = std::move(unidad);
    // Only a row with a project gets a sales amount. A row without one carries no data at all,
    // which the tests of reserved codes depend on.
    if (!r.Proyecto.empty()) r.Soles = 1000;
    return r;
}

// Builds a row of the projects table with its columns present but blank or zero, so whatever a
// test sees change comes from the arguments it passed.
Row proyecto(std::string cc, std::string proyectoHvac = "", std::string cliente = "", std::string ruc = "") {
    return Row{{"cc", cc}, {"proyecto_hvac", proyectoHvac}, {"cliente", cliente}, {"ruc_dni", ruc},
               {"vendedor", ""}, {"tipo_mercado", ""}, {"fecha_creacion_cc", ""}, {"soles", 0.0},
               {"dolares", 0.0}, {"total_ventas", 0.0}};
}

// Builds an order line with just the columns these tests use. The defaults make it a live, unpaid
// line in soles.
Row linea(std::string nro, std::string cc, std::string proyecto = "", std::string estadoPago = "PENDIENTE",
          double total = 0, std::string moneda = "SOLES") {
    return Row{{"nro_oc", nro}, {"centro_costo", cc}, {"proyecto", proyecto}, {"estado_pago", estadoPago},
               {"total_con_igv", total}, {"moneda", moneda}};
}

// Looks a row up by its normalised key. A missing one is recorded as a failure and replaced by a
// shared empty row, so the remaining checks still run without a null pointer. The reference points
// into the catalogue, which must outlive it.
const CentroCostoVista& fila(const CatalogoCC& c, std::string_view clave) {
    const CentroCostoVista* v = c.buscar(clave);
    if (!v) {
        ADD_FAILURE() << "falta " << clave;
        static CentroCostoVista vacia;
        return vacia;
    }
    return *v;
}

// A projects row replaces the historical data when its modification number is equal or higher.
// Rows are given newest first, so among rows with the same key and modification the first one read
// wins.
TEST(Catalogo, ProjectsRowsApplyByModificationNumber) {
    std::vector<ExcelCC> h = {
        hist("100500-2020-mod. 02", 2, 2020, "HISTORICO", "ACME SAC", "20111111111"),
        hist("100501-2021-mod. 01", 1, 2021, "HISTORICO"),
        hist("100502-2022-mod. 01", 1, 2022, "", "", "", "ACTIVO", "GENERAL"),
        hist("100503-2023", 0, 2023, "HISTORICO", "", "", "ACTIVO", "GENERAL"),
    };
    Rows p = {
        proyecto("100500-2020 MOD 01", "NUEVO"),        // lower modification: does not apply
        proyecto("100501-2021 MOD 1", "MAS NUEVO"),     // newest row of an equal modification applies
        proyecto("100501-21 MOD 01", "MAS VIEJO"),      // same key and modification, read later: ignored
        proyecto("100502-2022"),                        // does not apply, but the unit is re-inferred
        proyecto("100503-2023-MOD-01", "MODIFICADO"),   // higher modification
    };
    // Five projects rows and four historical ones collapse into four entries, because the key
    // drops the modification and widens a two-digit year: 100501-21 and 100501-2021 are the same
    // cost centre.
    CatalogoCC c = catalogoCentrosCostos(h, p, {});
    ASSERT_EQ(c.filas.size(), 4u);

    // Modification 1 is lower than 2, so the historical data stays. The source still names both
    // origins: it records that a projects row exists, not that it was applied.
    const auto& a = fila(c, "100500-2020");
    EXPECT_EQ(a.Proyecto, "HISTORICO");
    EXPECT_EQ(a.Modificacion, 2);
    EXPECT_EQ(a.CCVigente, "100500-2020-mod. 02");
    EXPECT_EQ(a.Fuente, "EXCEL + SUPABASE");
    EXPECT_EQ(a.Estado, "ACTIVO");

    // 1 against 1 is enough to apply, and the current code is then taken as the projects row
    // spells it.
    const auto& b = fila(c, "100501-2021");
    EXPECT_EQ(b.Proyecto, "MAS NUEVO");
    EXPECT_EQ(b.CCVigente, "100501-2021 MOD 1");
    EXPECT_EQ(b.Fuente, "EXCEL + SUPABASE");

    // The row has no modification, which counts as 0 and loses to 1, so the historical code stays;
    // the GENERAL unit is replaced all the same.
    const auto& g = fila(c, "100502-2022");
    EXPECT_EQ(g.Unidad, "HVAC");
    EXPECT_EQ(g.CCVigente, "100502-2022-mod. 01");

    const auto& m = fila(c, "100503-2023");
    EXPECT_EQ(m.Proyecto, "MODIFICADO");
    EXPECT_EQ(m.Modificacion, 1);
    EXPECT_EQ(m.Unidad, "HVAC");  // GENERAL is never kept when a code tells the unit
}

// Name and document are treated as a pair. When only one arrives and it differs from the stored
// one, the other is blanked, because it belonged to the previous client; when it is the same, both
// stay. A document in the name field with a name in the document field is swapped back.
TEST(Catalogo, ClientChangesOfAnApplyingProjectsRow) {
    struct Case {
        const char* name;
        const char* cliente;
        const char* ruc;
        const char* wantCliente;
        const char* wantRUC;
    } cases[] = {
        {"nombre igual salvo mayúsculas", "acme sac", "", "ACME SAC", "20111111111"},
        {"nombre distinto borra el RUC", "OTRO SA", "", "OTRO SA", ""},
        {"documento distinto borra el nombre", "", "20999999999", "", "20999999999"},
        {"documento igual no cambia", "", "20111111111", "ACME SAC", "20111111111"},
        {"ambos reemplazan", "NUEVO SRL", "20888888888", "NUEVO SRL", "20888888888"},
        {"par invertido se repara", "20777777777", "INVERTIDO SAC", "INVERTIDO SAC", "20777777777"},
        {"ninguno no cambia", "", "", "ACME SAC", "20111111111"},
    };
    // The historical row and the projects row both have modification 0, so the projects row
    // applies in each case and only the client fields vary.
    for (const auto& k : cases) {
        std::vector<ExcelCC> h = {hist("100600-2024", 0, 2024, "OBRA", "ACME SAC", "20111111111")};
        CatalogoCC c = catalogoCentrosCostos(h, Rows{proyecto("100600-2024", "", k.cliente, k.ruc)}, {});
        const auto& v = fila(c, "100600-2024");
        EXPECT_EQ(v.Cliente, k.wantCliente) << k.name;
        EXPECT_EQ(v.RUC, k.wantRUC) << k.name;
    }
}

// A reserved code becomes active when an applying projects row brings data or when an order uses
// it. A projects row that is blank, or whose modification is too low, leaves it reserved. The word
// anulado in the project name prevails even over an order.
TEST(Catalogo, ReservedAndAnnulledStates) {
    std::vector<ExcelCC> h = {
        hist("100700-2025", 0, 2025, "", "", "", "reservado"),
        hist("100701-2025", 0, 2025, "", "", "", "RESERVADO"),
        hist("100702-2025", 0, 2025, "", "", "", "RESERVADO"),
        hist("100703-2025-mod. 02", 2, 2025, "", "", "", "RESERVADO"),
        hist("100704-2025", 0, 2025, "OBRA Anulado"),
        hist("100705-2025", 0, 2025, "", "", "", "RESERVADO"),
    };
    Rows p = {
        proyecto("100701-2025", "PROYECTO NUEVO"),   // applies with data
        proyecto("100702-2025"),                     // applies without data
        proyecto("100703-2025 MOD 01", "NO APLICA"),  // does not apply
    };
    // Neither line names a project, so the mere existence of the order is what activates
    // 100705-2025.
    Rows vig = {linea("OC-2025-00001", "100705-2025"), linea("OC-2025-00002", "100704-2025")};
    CatalogoCC c = catalogoCentrosCostos(h, p, vig);
    struct Want {
        const char* key;
        const char* estado;
        const char* fuente;
    } want[] = {
        {"100700-2025", "RESERVADO", "EXCEL"},
        {"100701-2025", "ACTIVO", "EXCEL + SUPABASE"},
        {"100702-2025", "RESERVADO", "EXCEL + SUPABASE"},
        {"100703-2025", "RESERVADO", "EXCEL + SUPABASE"},
        {"100704-2025", "ANULADO", "EXCEL + ORDEN"},
        {"100705-2025", "ACTIVO", "EXCEL + ORDEN"},
    };
    // The source lists the origins that know the code, whatever they changed: 100703-2025 names
    // the projects table although its row was not applied.
    for (const auto& k : want) {
        EXPECT_EQ(fila(c, k.key).Estado, k.estado) << k.key;
        EXPECT_EQ(fila(c, k.key).Fuente, k.fuente) << k.key;
    }
}

// With no workbook and no projects, cost centres come from the order lines alone. Of the seven
// lines, one is annulled, one is replaced by its MOD01 and one has no cost centre; the other four
// yield two entries.
TEST(Catalogo, OrderOnlyCostCentresAndCancelledOrders) {
    Rows lineas = {
        linea("OC-2024-00010", "100900-24", ""),
        linea("OC-2024-00010", "100900-24", "ESTACION NORTE"),
        linea("OS-2024-00011", "100900-2024", "OTRO NOMBRE"),
        linea("OC-2024-00012", "100901-2024", "CANCELADA", "ANULADA"),
        linea("OC-2024-00013MOD01", "100902-2024", "VIGENTE"),
        linea("OC-2024-00013", "100903-2024", "REEMPLAZADA POR MOD"),
        linea("OC-2024-00014", "", "SIN CC"),
    };
    // The catalogue does not get the raw lines: annulled and replaced orders are filtered out
    // first, as otherwise their cost centres would appear here.
    CatalogoCC c = catalogoCentrosCostos({}, {}, filtrarOrdenesVigentes(lineas));
    ASSERT_EQ(c.filas.size(), 2u);
    const auto& v = fila(c, "100900-2024");
    EXPECT_EQ(v.Fuente, "ORDEN");
    // The first project that is not blank wins: the first line has none, the second gives ESTACION
    // NORTE and the third comes too late. The current code keeps the spelling of the first line,
    // while the key and the year use four digits.
    EXPECT_EQ(v.Proyecto, "ESTACION NORTE");
    EXPECT_EQ(v.CCVigente, "100900-24");
    EXPECT_EQ(v.CCBase, "100900-24");
    EXPECT_EQ(v.Anio, "2024");
    EXPECT_EQ(v.Unidad, "HVAC");
    EXPECT_EQ(v.Estado, "ACTIVO");
    EXPECT_EQ(v.Cliente, "");
    EXPECT_EQ(c.buscar("100901-2024"), nullptr);
    // OC-2024-00013 gave way to OC-2024-00013MOD01, so its cost centre goes and that of the MOD
    // stays.
    EXPECT_EQ(c.buscar("100903-2024"), nullptr);
    EXPECT_NE(c.buscar("100902-2024"), nullptr);
}

// Years run from newest to oldest and keys ascend within a year, whatever source a row came from.
// A code without a year sorts last.
TEST(Catalogo, SortedByYearDescendingThenKeyAndLookUpMatchesList) {
    std::vector<ExcelCC> h = {hist("100002-2019", 0, 2019, "A"), hist("100001-2019", 0, 2019, "B"),
                              hist("100003-2024", 0, 2024, "C")};
    h.push_back(hist("700004", 0, 0, "SIN AÑO"));
    CatalogoCC c = catalogoCentrosCostos(h, Rows{proyecto("100005-2021", "D")}, {});
    std::vector<std::string> keys;
    for (const auto& v : c.filas) keys.push_back(v.Anio + "|" + v.CCNorm);
    EXPECT_EQ(keys, (std::vector<std::string>{"2024|100003-2024", "2021|100005-2021", "2019|100001-2019",
                                               "2019|100002-2019", "|700004"}));
    // Pointers are compared, not contents: the lookup must return the very element of the list,
    // which would fail if its index were built before sorting and not updated.
    for (size_t i = 0; i < c.filas.size(); ++i) EXPECT_EQ(c.buscar(c.filas[i].CCNorm), &c.filas[i]);
}

// Completes missing client documents by matching names against the master records once both are
// reduced to letters and digits. A name that leads to two different documents is left blank rather
// than settled by order of arrival.
TEST(Catalogo, MasterEnrichment) {
    std::vector<ExcelCC> h = {hist("100800-2024", 0, 2024, "P1", "Ingeniería Ñ Uno S.A.C."),
                              hist("100801-2024", 0, 2024, "P2", "Doble S.A."),
                              hist("100802-2024", 0, 2024, "P3", "CON RUC SAC", "20333333333"),
                              hist("100803-2024", 0, 2024, "P4", "Repetido SAC")};
    CatalogoCC c = catalogoCentrosCostos(h, {}, {});
    // True because some clients here have a name and no document. The last check of this test
    // passes just the row that already has one and expects false.
    EXPECT_TRUE(catalogoNecesitaMaestros(c));
    // The third DOBLE record repeats the first document and must not settle the tie with the
    // second. The first record's RUC has spaces around it, which must be trimmed before it is
    // stored.
    Rows maestros = {
        Row{{"razon_social", "INGENIERIA N UNO SAC"}, {"ruc", " 20123456789 "}},
        Row{{"razon_social", "DOBLE SA"}, {"ruc", "20000000001"}},
        Row{{"razon_social", "DOBLE, S.A."}, {"ruc", "20000000002"}},
        Row{{"razon_social", "DOBLE SA"}, {"ruc", "20000000001"}},
        Row{{"razon_social", "CON RUC SAC"}, {"ruc", "20444444444"}},
        Row{{"razon_social", "REPETIDO SAC"}, {"ruc", "20555555555"}},
        Row{{"razon_social", "REPETIDO S.A.C."}, {"ruc", "20555555555"}},
        Row{{"razon_social", "SIN RUC"}, {"ruc", ""}},
    };
    enriquecerCatalogoConMaestros(c, maestros);
    EXPECT_EQ(fila(c, "100800-2024").RUC, "20123456789");
    EXPECT_EQ(fila(c, "100800-2024").Fuente, "EXCEL + MAESTROS");
    EXPECT_EQ(fila(c, "100801-2024").RUC, "");  // two documents for one name: ambiguous
    EXPECT_EQ(fila(c, "100801-2024").Fuente, "EXCEL");
    // A document already present is kept even when the master records give another for the same
    // name.
    EXPECT_EQ(fila(c, "100802-2024").RUC, "20333333333");
    EXPECT_EQ(fila(c, "100803-2024").RUC, "20555555555");  // the same document twice is no ambiguity
    EXPECT_FALSE(catalogoNecesitaMaestros(catalogoCentrosCostos({h[2]}, {}, {})));
}

// Spaces, dots and the ampersand disappear, so S.A.C. and SAC become the same key. Accented
// vowels, ü and Ñ fold to the plain letter, but Ç is lost, which turns Ça into A.
TEST(Catalogo, NormalizarRazonMaestro) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  Ingeniería Ñ Uno S.A.C. ", "INGENIERIANUNOSAC"},
        {"Pingüino & Cía. E.I.R.L.", "PINGUINOCIAEIRL"},
        {"Ça Va Bien", "AVABIEN"},  // other accented letters are dropped, not folded
        {"123-abc", "123ABC"},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(normalizarRazonMaestro(k.in), k.want) << k.in;
}

// An order's total is repeated on its lines, so it must be added once per cost centre. The first
// three lines are one order despite the lower-case number and the short year: 118, not 354. An
// order spread over two cost centres counts in full in each.
TEST(Catalogo, TallyCountsEachOrderOncePerCostCentre) {
    Rows vig = {
        linea("OC-2024-00001", "100001-2024", "", "PENDIENTE", 118, "SOLES"),
        linea("OC-2024-00001", "100001-24", "", "PENDIENTE", 118, "SOLES"),
        linea("oc-2024-00001", "100001-2024", "", "PENDIENTE", 118, "SOLES"),
        linea("OC-2024-00002", "100001-2024", "", "PENDIENTE", 10, "USD"),
        linea("OC-2024-00002", "100002-2024", "", "PENDIENTE", 10, "USD"),
        linea("OC-2024-00003", "100002-2024", "", "PENDIENTE", 5, "Dolares americanos"),
        linea("OC-2024-00004", "100002-2024", "", "PENDIENTE", 7, "US$"),
        linea("OC-2024-00005", "100002-2024", "", "PENDIENTE", 3, "DÓLARES"),
        linea("", "100002-2024", "", "PENDIENTE", 1000, "SOLES"),
    };
    // The line without an order number belongs to no order and is skipped; its 1000 would
    // otherwise show in the soles of 100002-2024.
    auto t = tallyGastos(vig);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t["100001-2024"].Count, 2);
    EXPECT_DOUBLE_EQ(t["100001-2024"].Sol, 118);
    EXPECT_DOUBLE_EQ(t["100001-2024"].Dol, 10);
    // Orders 2, 3, 4 and 5 make the count of 4, and the dollars are 10 + 5 + 7 = 22. The 3 of the
    // last order goes to soles.
    EXPECT_EQ(t["100002-2024"].Count, 4);
    EXPECT_DOUBLE_EQ(t["100002-2024"].Dol, 22);
    EXPECT_DOUBLE_EQ(t["100002-2024"].Sol, 3);  // DÓLARES carries none of the three marks
}

TEST(Catalogo, PageAndExportFiltersDiffer) {
    CentroCostoVista v;
    v.CCBase = "900001-2024";
    v.CCVigente = "900001-2024";
    v.Anio = "2024";
    v.Unidad = "HVAC";
    v.Estado = "ACTIVO";
    v.Proyecto = "Obra Norte";
    v.Vendedor = "Ana";
    // Each filter receives its own input, because in two cases the page gets the lower-case text
    // while the export gets it in capitals.
    struct Case {
        const char* name;
        FiltroCentros pagina, exportacion;
        bool wantPagina, wantExport;
    } cases[] = {
        {"sin filtros", {}, {}, true, true},
        {"todos", {"TODOS", "TODAS", "TODOS", ""}, {"TODOS", "TODAS", "TODOS", ""}, true, true},
        {"unidad en minúsculas", {"", "hvac", "", ""}, {"", "HVAC", "", ""}, false, true},
        {"estado en minúsculas", {"", "", "activo", ""}, {"", "", "ACTIVO", ""}, false, true},
        {"año exacto", {"2023", "", "", ""}, {"2023", "", "", ""}, false, false},
        {"todos en minúsculas es un año", {"todos", "", "", ""}, {"todos", "", "", ""}, false, false},
        {"la página busca la unidad", {"", "", "", "HVAC"}, {"", "", "", "HVAC"}, true, false},
        {"responsable", {"", "", "", "ANA"}, {"", "", "", "ANA"}, true, true},
        {"proyecto", {"", "", "", "OBRA NORTE"}, {"", "", "", "OBRA NORTE"}, true, true},
    };
    // The text searched for is in capitals in these cases and still finds Obra Norte and Ana, so
    // the row's own text is compared without regard to case.
    for (const auto& k : cases) {
        EXPECT_EQ(pasaFiltroPagina(v, k.pagina), k.wantPagina) << k.name;
        EXPECT_EQ(pasaFiltroExport(v, k.exportacion), k.wantExport) << k.name;
    }
}

// 620 generated rows and three special ones. Of the special ones only the last is active, so 2025
// has 300 + 1 = 301 results, 2019 has 320, and the 621 together are cut at 500.
TEST(Catalogo, JsonSearchOfActiveRows) {
    std::vector<ExcelCC> h;
    for (int i = 0; i < 620; ++i) {
        char cc[32];
        // The index is padded to five digits so that codes are unique and equally long: 5 gives
        // 100005-2025 and 300 gives 100300-2019.
        std::snprintf(cc, sizeof cc, "1%05d-%d", i, i < 300 ? 2025 : 2019);
        h.push_back(hist(cc, 0, i < 300 ? 2025 : 2019, "OBRA"));
    }
    h.push_back(hist("200001-2025", 0, 2025, "", "", "", "RESERVADO"));
    // The word in the project name is enough to annul this row and keep it out of the search, in
    // lower case too.
    h.push_back(hist("200002-2025", 0, 2025, "PLANTA anulado"));
    h.push_back(hist("200003-2025", 0, 2025, "Clínica Sur", "Hospital Sol", "20100100100"));
    CatalogoCC c = catalogoCentrosCostos(h, {}, {});
    struct Case {
        const char* name;
        const char* q;
        const char* year;
        size_t want;
    } cases[] = {
        {"sin filtros, tope de 500", "", "", 500},
        {"TODOS es sin año", "", "TODOS", 500},
        {"todos en minúsculas no es ningún año", "", "todos", 0},
        {"solo blancos es sin q", "   ", "2025", 301},
        {"año", "", "2019", 320},
        {"cliente en minúsculas", " hospital ", "", 1},
        {"RUC", "20100100100", "", 1},
        {"reservado y anulado no salen", "20000", "", 1},
    };
    for (const auto& k : cases) EXPECT_EQ(buscarCentrosActivos(c, k.q, k.year).size(), k.want) << k.name;
    // The cut is made after sorting, so the older years are the ones shortened: 301 rows of 2025
    // and then 199 of 2019.
    auto top = buscarCentrosActivos(c, "", "");
    EXPECT_EQ(top.front()->Anio, "2025");
    EXPECT_EQ(top.back()->Anio, "2019");
}

// The cost-centre page reads only kColumnasControlCatalogo of the order lines: the catalogue and
// its spending built from those columns must be the ones built from whole lines, whatever the
// other columns hold.
TEST(Catalogo, TheNarrowReadOfTheLinesGivesTheSameCatalogue) {
    const auto todas = qztest::columnasDe(kColumnasControl), pocas = qztest::columnasDe(kColumnasControlCatalogo);
    // If both column lists were the same size the comparison below would prove nothing.
    ASSERT_GT(todas.size(), pocas.size());
    // Every other column holds something that would show if the catalogue read it.
    Rows enteras;
    // Ids go down as the lines go on, so the list is in newest-first order by id.
    int64_t id = 100;
    for (const Row& l : {
             linea("OC-2025-00001", "100900-2025", "PLANTA NORTE", "PENDIENTE", 1180, "SOLES"),
             linea("OC-2025-00001", "100900-2025", "PLANTA NORTE", "PENDIENTE", 1180, "SOLES"),
             linea("OS-2025-00002MOD01", "100901-2025 MOD 01", "", "PARCIAL", 500, "USD"),
             linea("OS-2025-00002", "100901-2025", "REEMPLAZADA", "PENDIENTE", 300, "USD"),
             linea("OC-2025-00003", "100902-2025", "CANCELADA", "ANULADA", 90, "SOLES"),
             linea("OC-2025-00004", "", "SIN CC", "PENDIENTE", 10, "SOLES"),
             linea("OC-2025-00005", "100904-2025", "OBRA SUR", "PENDIENTE", 70, "DOLARES"),
         })
        enteras.push_back(qztest::filaEntera(todas, id--, l));
    // The same rows with the other columns removed. A column the catalogue started to read without
    // being added to kColumnasControlCatalogo would make the two results differ.
    const Rows recortadas = qztest::soloColumnas(enteras, pocas);
    Rows proyectos = {proyecto("100900-2025", "PLANTA", "CLIENTE SAC", "")};
    std::vector<ExcelCC> h = {hist("100903-2024", 0, 2024, "HISTORICO")};
    // Turns everything the page gets from the lines into one text: whether master records are
    // needed, each catalogue row in order and the spending per cost centre. A difference in any of
    // them breaks the equality.
    auto vista = [&](const Rows& lineas) {
        const Rows vigentes = filtrarOrdenesVigentes(lineas);
        CatalogoCC c = catalogoCentrosCostos(h, proyectos, vigentes);
        std::string out = std::to_string(catalogoNecesitaMaestros(c));
        for (const auto& v : c.filas) out += "\n" + wireJSON(vistaJSON(v));
        // Copied into a sorted map so that the text does not depend on the order in which the
        // tally is iterated.
        std::map<std::string, std::string> gastos;
        for (const auto& [k, g] : tallyGastos(vigentes))
            gastos[k] = std::to_string(g.Count) + " " + std::to_string(g.Sol) + " " + std::to_string(g.Dol);
        for (const auto& [k, g] : gastos) out += "\n" + k + " " + g;
        return out;
    };
    EXPECT_EQ(vista(recortadas), vista(enteras));
}

// Fixes the two external shapes of a row, the JSON object and the CSV record. The order of the
// JSON keys is part of what is checked, so a new field has to be added to this list at its place.
TEST(Catalogo, WireFormsOfARow) {
    CentroCostoVista v;
    v.CCBase = "100001-2024";
    v.Modificacion = 2;
    v.Soles = 1234.5;
    v.Estado = "ACTIVO";
    v.Fuente = "EXCEL";
    std::string j = wireJSON(vistaJSON(v));
    const char* order[] = {"CCBase", "CCVigente", "CCNorm", "Anio", "Unidad", "Subtipo", "Proyecto", "Cliente",
                           "RUC", "Vendedor", "Mercado", "FechaCC", "Modificacion", "Soles", "Dolares",
                           "TotalVentas", "GastoSoles", "GastoDolares", "Ordenes", "Estado", "Fuente", "Alerta"};
    size_t pos = 0;
    for (const char* k : order) {
        // The opening quote and the colon make the match exact: a search for Soles alone would
        // also stop at GastoSoles.
        size_t at = j.find(std::string("\"") + k + "\":");
        ASSERT_NE(at, std::string::npos) << k;
        // Positions must strictly increase. Starting from 0 works for the first key because the
        // opening brace occupies that position.
        EXPECT_GT(at, pos) << k;
        pos = at;
    }
    // The number has no decimals and the flag is a bare boolean, not quoted text.
    EXPECT_NE(j.find("\"Modificacion\":2,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"Alerta\":false"), std::string::npos) << j;
    auto csv = filaCSVCentro(v);
    // The record must have as many fields as the header, checked first because the next lines read
    // it by position.
    ASSERT_EQ(csv.size(), kCabeceraCSVCentros.size());
    EXPECT_EQ(csv[4], "2");
    // Amounts are written with two decimals and no thousands separator, and one never set comes
    // out as 0.00 rather than blank.
    EXPECT_EQ(csv[11], "1234.50");
    EXPECT_EQ(csv[12], "0.00");
}

}  // namespace
}  // namespace qz
