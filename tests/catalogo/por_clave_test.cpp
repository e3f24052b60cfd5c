// The reads by key of saves and one-order look-ups against the whole catalogue they replace: the
// same row under every key and the same lines of every order, over spellings that reach one key
// many ways, through the real database and gateway.
#include <gtest/gtest.h>

#include <set>

#include "frame/loose.h"
#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"
#include "masterdata/historico.h"
#include "tests/support/catalogo_banco.h"
#include "tests/support/stack.h"

namespace qz {
namespace {

struct PorClaveDb : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    void SetUp() override {
        db.truncate({"bd_proyectos", "bd_control", "bd_maestros"});
    }
};

std::string literal(std::string_view t) {
    std::string out = "'";
    for (char c : t) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string baseDe(std::string_view nro) { return toUpperU(baseCodigo(nro)); }

// The rows one key or one order's base selects from the whole read, as the callers used them.
Rows lineasDeBase(FilasVista lineas, const std::string& base) {
    Rows out;
    for (FilaVista l : lineas)
        if (std::string nro = l.texto("nro_oc"); !nro.empty() && baseDe(nro) == base) out.push_back(l.fila());
    return out;
}

// Every key and every order of the tables, and some nobody stored, read by key, against the whole
// catalogue: the same row (or none), the same current lines and the same lines of every version.
void compararConCatalogo(const std::vector<std::string>& claves, const std::vector<std::string>& nros) {
    auto todo = cargarCatalogo();
    ASSERT_TRUE(todo) << todo.error();
    auto lineas = fetchTabla("bd_control", kColumnasControl, "id.desc", 1000);
    ASSERT_TRUE(lineas) << lineas.error();
    for (const std::string& clave : claves) {
        SCOPED_TRACE("clave " + clave);
        auto leida = leerPorClave({clave}, {});
        ASSERT_TRUE(leida) << leida.error();
        const CentroCostoVista* esperada = todo->buscar(clave);
        const CentroCostoVista* hallada = leida->catalogo.buscar(clave);
        ASSERT_EQ(hallada != nullptr, esperada != nullptr);
        if (esperada) {
            EXPECT_EQ(*hallada, *esperada);
        }
        EXPECT_LE(leida->catalogo.filas.size(), 1u);
    }
    for (const std::string& nro : nros) {
        SCOPED_TRACE("orden " + nro);
        auto leida = leerPorClave({}, {nro});
        ASSERT_TRUE(leida) << leida.error();
        EXPECT_EQ(leida->vigentes, lineasDeBase(todo->ordenesVigentes, baseDe(nro)));
        EXPECT_EQ(leida->lineas, lineasDeBase(*lineas, baseDe(nro)));
    }
}

TEST_F(PorClaveDb, CodesSpelledManyWaysReadTheCataloguesRows) {
    // One key reached by a "PV" or two, a two-digit year, other case and blanks, a MOD; a project
    // without RUC the master table fills; an order that moved to another cost centre in its MOD; a
    // cancelled order; codes with no digit and with a dotless i; a cost centre of orders alone.
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente, ruc_dni, soles, vendedor) VALUES "
           "('PV 600001-ab-25', 'OBRA UNO', 'CLIENTE UNO SAC', '20600000011', 10, 'VEN A'),"
           "('600002-XY-2025 MOD 2', 'OBRA DOS', 'Ingeniería Ñ Dos S.A.C.', '', 20, 'VEN B'),"
           "('PV PV-600003-2025', 'OBRA TRES', '', '', 0, ''),"
           "('600004-ANULADO-2025', 'OBRA CUATRO', 'X SAC', '20600000044', 0, ''),"
           "('ADMIN', 'ADMINISTRACION', '', '', 0, ''),"
           "('ıd-600005-2025', 'OBRA CINCO', '', '', 0, '')");
    db.sql("INSERT INTO bd_maestros (tipo_registro, ruc, razon_social) VALUES "
           "('CLIENTE', '20600000022', 'INGENIERIA N DOS SAC')");
    const ExcelCC& historico = cargarExcelHistorico().at(7);
    const std::string ccHistorico = historico.CCVigente.empty() ? historico.CCBase : historico.CCVigente;
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, centro_costo, proyecto, estado_pago, moneda, total_con_igv) VALUES "
           "(1, 'OC-2026-00001', '600001-AB-2025', 'P1', 'REEMPLAZADA POR OC-2026-00001-MOD01', 'SOLES', 10),"
           "(2, 'OC-2026-00001', '600001-AB-2025', 'P1', 'REEMPLAZADA POR OC-2026-00001-MOD01', 'SOLES', 10),"
           "(1, 'OC-2026-00001-MOD01', '600002-xy-2025', 'P2', 'PENDIENTE', 'SOLES', 11),"
           "(1, ' oc-2026-00002 ', 'pv  600001 -ab-2025', 'P3', 'PENDIENTE', 'USD', 12),"
           "(1, 'OC-2026-00003', '600001-AB-2025', 'P4', 'ANULADA', 'SOLES', 13),"
           "(1, 'OC-2026-00004', '700009-SOLO-2026', 'SOLO ORDEN', 'PENDIENTE', 'SOLES', 14),"
           "(1, 'OC-2026-00004 MOD 1', '700009-SOLO-2026', 'SOLO ORDEN', 'PENDIENTE', 'SOLES', 15),"
           "(1, 'OC-2026-000041', '700009-solo-26', 'OTRA', 'PENDIENTE', 'SOLES', 16),"
           "(1, 'OS-2026-00005', 'admin', '', 'PENDIENTE', 'SOLES', 17),"
           "(1, '', '600001-AB-2025', 'SIN NUMERO', 'PENDIENTE', 'SOLES', 18),"
           "(1, 'OC-2026-00006', " + literal(ccHistorico) + ", 'DEL HISTORICO', 'PENDIENTE', 'SOLES', 19)");

    std::vector<std::string> claves{"600001-AB-2025", "600002-XY-2025", "600003-2025", "600004-ANULADO-2025",
                                    "ADMIN", normalizarCC("ıd-600005-2025"), "700009-SOLO-2026", "999999-NADIE-2030",
                                    normalizarCC(ccHistorico), normalizarCC(cargarExcelHistorico().at(100).CCVigente)};
    std::vector<std::string> nros{"OC-2026-00001", "oc-2026-00001-mod01", "OC-2026-00002", "OC-2026-00003",
                                  "OC-2026-00004", "OC-2026-00004 MOD 1", "OC-2026-000041", "OS-2026-00005",
                                  "OC-2026-00006", "OC-2099-00099"};
    compararConCatalogo(claves, nros);

    // Several keys and orders at once read each as alone.
    auto juntas = leerPorClave({"600001-AB-2025", "700009-SOLO-2026"}, {"OC-2026-00001", "OC-2026-00004"});
    ASSERT_TRUE(juntas) << juntas.error();
    EXPECT_EQ(juntas->catalogo.filas.size(), 2u);
    EXPECT_EQ(juntas->vigentes.size(), 2u);  // each order's latest version: 00001's MOD01, 00004's MOD 1
    EXPECT_EQ(juntas->lineas.size(), 5u);    // and every line of every version
}

// The benchmark's rows (modified, replaced and cancelled versions of OC and OS, projects with and
// without RUC, master rows): a sample of its keys and orders reads as the whole catalogue.
TEST_F(PorClaveDb, TheBenchmarksRowsReadTheSameByKey) {
    qztest::llenarCatalogoDelBanco(db);
    auto todo = cargarCatalogo();
    ASSERT_TRUE(todo) << todo.error();
    std::vector<std::string> claves;
    for (size_t i = 0; i < todo->filas.size(); i += 151) claves.push_back(todo->filas[i].CCNorm);
    std::set<std::string> nros;
    for (size_t i = 0; i < todo->ordenesVigentes.size(); i += 1999) nros.insert(todo->ordenesVigentes[i].texto("nro_oc"));
    nros.insert("OC-2025-00003");  // a replaced version and its MOD
    compararConCatalogo(claves, {nros.begin(), nros.end()});
}

// The database's form of a code is the program's, letter for letter: the index finds what the
// program would ask for.
TEST_F(PorClaveDb, TheDatabasesFormIsTheProgramsForm) {
    const std::vector<std::string> textos{"pv 600001-ab-25", "ıd-ſ-600005", "Ingeniería Ñ", "OC-2026-00001 MOD 01",
                                          "  -.,", "", "Ǆx-12", "ﬀ-ß-K-Å", "ÀÉÎÕÜ-9"};
    for (const std::string& t : textos) {
        SCOPED_TRACE(t);
        std::string leido = db.sql("SELECT quirsola_interno.clave_laxa(" + literal(t) + ")");
        while (!leido.empty() && (leido.back() == '\n' || leido.back() == '\r')) leido.pop_back();
        EXPECT_EQ(leido, formaLaxa(t));
    }
}

}  // namespace
}  // namespace qz
