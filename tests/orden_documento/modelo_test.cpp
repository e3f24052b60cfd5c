// The official order document's record: pages, totals, the amount format and the template functions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orders/documento.h"
#include "orders/formulario.h"

namespace {

using qz::officialOrderDoc;
using qz::officialOrderItem;
using qz::Value;

std::vector<officialOrderItem> itemsDeLargo(std::vector<size_t> largos) {
    std::vector<officialOrderItem> items;
    for (size_t i = 0; i < largos.size(); ++i) {
        officialOrderItem it;
        it.Nro = static_cast<int64_t>(i + 1);
        it.Descripcion = std::string(largos[i], 'x');
        items.push_back(it);
    }
    return items;
}

std::vector<size_t> tamanos(const std::vector<std::vector<officialOrderItem>>& pages) {
    std::vector<size_t> out;
    for (const auto& p : pages) out.push_back(p.size());
    return out;
}

TEST(PaginacionDocumento, PaginasPorPeso) {
    struct Case {
        const char* name;
        std::vector<size_t> largos;
        std::vector<size_t> want;
    };
    auto cortos = [](size_t n) { return std::vector<size_t>(n, 10); };
    std::vector<Case> cases = {
        {"sin ítems: una página vacía", {}, {0}},
        {"22 cortos caben en la última página", cortos(22), {22}},
        {"23 cortos: todos en la primera y una página de totales", cortos(23), {23, 0}},
        {"61 cortos: 39 y 22", cortos(61), {39, 22}},
        {"62 cortos: 39, 23 y una página de totales", cortos(62), {39, 23, 0}},
        {"nueve largos pesan 20.7: una página", std::vector<size_t>(9, 181), {9}},
        {"diez largos pesan 23: página de totales aparte", std::vector<size_t>(10, 181), {10, 0}},
        // 17 × 2.3 = 39.1 no cabe en una página intermedia: el ítem 17 abre la siguiente.
        {"17 largos: 16 y luego 1", std::vector<size_t>(17, 200), {16, 1}},
        {"un solo ítem enorme", {5000}, {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(tamanos(qz::paginateOfficialItems(itemsDeLargo(c.largos))), c.want) << c.name;
}

TEST(PaginacionDocumento, PesoPorPuntosDeCodigo) {
    struct Case {
        const char* name;
        std::string descripcion;
        int want;
    };
    auto n = [](size_t k, const char* s) {
        std::string out;
        for (size_t i = 0; i < k; ++i) out += s;
        return out;
    };
    std::vector<Case> cases = {
        {"95 caracteres", n(95, "a"), 100},
        {"96 caracteres", n(96, "a"), 165},
        {"180 caracteres", n(180, "a"), 165},
        {"181 caracteres", n(181, "a"), 230},
        // 95 letras con tilde son 190 bytes pero 95 puntos de código.
        {"95 letras con tilde", n(95, "ñ"), 100},
    };
    for (const auto& c : cases) {
        officialOrderItem it;
        it.Descripcion = c.descripcion;
        EXPECT_EQ(qz::pesoItemCentesimas(it), c.want) << c.name;
    }
}

TEST(FormatoDocumento, MoneyOfficial) {
    struct Case {
        double in;
        const char* want;
    };
    std::vector<Case> cases = {{1234567.891, "1,234,567.89"}, {-1234.5, "-1,234.50"}, {0, "0.00"},  {999, "999.00"},
                               {1000, "1,000.00"},           {100000, "100,000.00"}, {0.005, "0.01"}, {1180.0000000002, "1,180.00"}};
    for (const auto& c : cases) EXPECT_EQ(qz::moneyOfficial(c.in), c.want) << c.in;
}

TEST(FormatoDocumento, MoneyOfficialForAnyFiniteAmount) {
    // Every digit is kept, however large; the point is never cut off.
    std::string huge = qz::moneyOfficial(1e308);
    EXPECT_TRUE(huge.starts_with("100,000,000,000,000,00")) << huge.substr(0, 40);
    EXPECT_TRUE(huge.ends_with(".00")) << huge.substr(huge.size() - 10);
    EXPECT_EQ(huge.size(), 309u + 102u + 3u);
    EXPECT_EQ(qz::moneyOfficial(-1.7976931348623157e308).substr(0, 5), "-179,");
    EXPECT_EQ(qz::moneyOfficial(1e12), "1,000,000,000,000.00");
}

TEST(FormatoDocumento, FitHeader) {
    struct Case {
        size_t len;
        const char* kind;
        const char* want;
    };
    std::vector<Case> cases = {
        {30, "contact", "font-size:7.75pt"}, {31, "contact", "font-size:7.00pt"}, {38, "contact", "font-size:7.00pt"},
        {39, "contact", "font-size:6.50pt"}, {49, "contact", "font-size:5.90pt"}, {60, "contact", "font-size:5.90pt"},
        {61, "contact", "font-size:5.40pt"}, {36, "project", "font-size:7.75pt"}, {37, "project", "font-size:7.20pt"},
        {49, "project", "font-size:6.80pt"}, {63, "project", "font-size:6.30pt"}, {80, "project", "font-size:6.30pt"},
        {81, "project", "font-size:5.80pt"}, {81, "otro", "font-size:5.80pt"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::fitHeader(std::string(c.len, 'A'), c.kind), c.want) << c.len << " " << c.kind;
    // The length is taken after trimming and in code points.
    EXPECT_EQ(qz::fitHeader("   " + std::string(31, 'A') + "  ", "contact"), "font-size:7.00pt");
    std::string tildes;
    for (int i = 0; i < 31; ++i) tildes += "Ñ";
    EXPECT_EQ(qz::fitHeader(tildes, "contact"), "font-size:7.00pt");
}

TEST(FormatoDocumento, FuncionesDePlantilla) {
    auto f = qz::orderTemplateFuncs();
    auto call = [&](const char* name, std::vector<Value> args) { return f.at(name)(args); };
    EXPECT_EQ(call("blankRows", {48})->size(), 48u);
    EXPECT_EQ(*call("blankRows", {0}), Value::array({0}));
    EXPECT_EQ(*call("blankRows", {-3}), Value::array({0}));
    EXPECT_EQ(*call("isLast", {1, 2}), Value(true));
    EXPECT_EQ(*call("isLast", {0, 2}), Value(false));
    EXPECT_EQ(*call("add", {2, 3}), Value(5));
    EXPECT_EQ(*call("money", {0.0}), Value("0.00"));
    // Quantities and unit prices print with the decimals they have.
    EXPECT_EQ(*call("cantidad", {0.3333}), Value("0.3333"));
    EXPECT_EQ(*call("cantidad", {4.0}), Value("4"));
    EXPECT_EQ(*call("precio", {1234567.8912}), Value("1,234,567.8912"));
    EXPECT_EQ(*call("precio", {2.75}), Value("2.75"));
    EXPECT_EQ(*call("precio", {1000.0}), Value("1,000.00"));
    EXPECT_EQ(*call("precio", {0.0001}), Value("0.0001"));
    EXPECT_FALSE(call("add", {"2", 3}));
    EXPECT_FALSE(call("money", {"x"}));
}

Value linea(Value extra) {
    Value l = {{"id", 1.0}, {"item_nro", 1.0}, {"nro_oc", "OC-2025-00010"}, {"cant_pedida", 1.0}, {"valor_unitario", 0.0}};
    for (auto& [k, v] : extra.items()) l[k] = v;
    return l;
}

officialOrderDoc doc(std::vector<Value> lineas, qz::CentroCostoVista fila = {}, std::string_view nro = "OC-2025-00010") {
    qz::ordenarLineasOrden(lineas);
    return qz::documentoDesdeLineas(nro, lineas, fila);
}

TEST(ModeloDocumento, ItemsOrdenadosYNumeradosDesdeUno) {
    std::vector<Value> lineas = {
        linea({{"id", 30.0}, {"item_nro", 2.0}, {"descripcion", "C"}}),
        linea({{"id", 12.0}, {"item_nro", 1.0}, {"descripcion", "B"}}),
        linea({{"id", 11.0}, {"item_nro", 1.0}, {"descripcion", "A"}}),
        linea({{"id", 5.0}, {"item_nro", 7.0}, {"descripcion", "D"}}),
    };
    auto d = doc(lineas);
    ASSERT_EQ(d.Items.size(), 4u);
    std::string orden;
    for (const auto& it : d.Items) orden += it.Descripcion + std::to_string(it.Nro);
    EXPECT_EQ(orden, "A1B2C3D4");
}

TEST(ModeloDocumento, Totales) {
    struct Case {
        const char* name;
        Value cabecera;  // columns of the first line
        double subtotal, igv, total;
        bool sinIGV;
    };
    std::vector<Case> cases = {
        {"subtotal 1000 con IGV", Value::object(), 1000, 180, 1180, false},
        {"el total guardado no cambia lo impreso", {{"total_con_igv", 1180.0000000002}}, 1000, 180, 1180, false},
        {"total guardado 6 céntimos distinto no se usa", {{"total_con_igv", 1180.06}}, 1000, 180, 1180, false},
        {"descuento mayor que la suma", {{"descuento", 5000.0}}, 0, 0, 0, false},
        {"descuento en texto con coma", {{"descuento", "1,000"}}, 0, 0, 0, false},
        {"sin_igv false gana al marcador", {{"sin_igv", false}, {"garantia", "12 meses [SIN-IGV]"}}, 1000, 180, 1180, false},
        {"sin_igv nulo con marcador: sin IGV", {{"sin_igv", nullptr}, {"garantia", "[sin-igv] 12 meses"}}, 1000, 0, 1000, true},
        {"sin_igv true", {{"sin_igv", true}}, 1000, 0, 1000, true},
    };
    for (const auto& c : cases) {
        Value extra = c.cabecera;
        extra["cant_pedida"] = 4.0;
        extra["valor_unitario"] = 250.0;
        auto d = doc({linea(extra)});
        EXPECT_DOUBLE_EQ(d.Subtotal, c.subtotal) << c.name;
        EXPECT_DOUBLE_EQ(d.IGV, c.igv) << c.name;
        EXPECT_EQ(d.Total, c.total) << c.name;
        EXPECT_EQ(d.SinIGV, c.sinIGV) << c.name;
    }
    EXPECT_EQ(qz::moneyOfficial(doc({linea({{"cant_pedida", 4.0}, {"valor_unitario", 250.0}, {"total_con_igv", 1180.0000000002}})}).Total),
              "1,180.00");
}

TEST(ModeloDocumento, IGVRedondeadoALosCentimos) {
    // Each item's value is its cents; IGV and total follow from the printed subtotal.
    auto d = doc({linea({{"cant_pedida", 3.0}, {"valor_unitario", 0.1}}),
                  linea({{"id", 2.0}, {"item_nro", 2.0}, {"cant_pedida", 1.0}, {"valor_unitario", 123.15}})});
    EXPECT_EQ(d.Items[0].ValorVenta, 0.3);
    EXPECT_EQ(d.Subtotal, 123.45);
    EXPECT_EQ(d.IGV, 22.22);
    EXPECT_EQ(d.Total, 145.67);
}

// The accountant adds up the printed document: on every order of the table the printed lines give
// the printed subtotal (less the discount) and subtotal + IGV the printed total, the figure stored.
TEST(ModeloDocumento, LasCifrasImpresasSuman) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> items;  // quantity, price
        double descuento;
        const char* subtotal;
        const char* igv;
        const char* total;
    } cases[] = {
        {"2.75 × 1 con IGV", {{1, 2.75}}, 0, "2.75", "0.50", "3.25"},
        {"tres líneas de 0.3333", {{0.3333, 1.18}, {0.3333, 1.18}, {0.3333, 1.18}}, 0, "1.17", "0.21", "1.38"},
        {"precio de 1,234,567.89", {{1, 1234567.89}}, 0, "1,234,567.89", "222,222.22", "1,456,790.11"},
        {"cuatro decimales en precio y cantidad", {{2.5, 10.1234}, {0.0001, 9999.9999}, {3, 0.0001}}, 0, "26.31", "4.74",
         "31.05"},
        {"con descuento", {{4, 250}, {1, 0.005}}, 10.5, "989.51", "178.11", "1,167.62"},
        {"3 × 10.1234", {{3, 10.1234}}, 0, "30.37", "5.47", "35.84"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Value> lineas;
        double n = 0;
        for (const auto& [cant, precio] : c.items) {
            ++n;
            lineas.push_back(linea({{"id", n}, {"item_nro", n}, {"cant_pedida", cant}, {"valor_unitario", precio},
                                    {"descuento", c.descuento}}));
        }
        auto d = doc(lineas);
        EXPECT_EQ(qz::moneyOfficial(d.Subtotal), c.subtotal);
        EXPECT_EQ(qz::moneyOfficial(d.IGV), c.igv);
        EXPECT_EQ(qz::moneyOfficial(d.Total), c.total);
        // Added as printed, in cents.
        auto centimos = [](std::string t) {
            std::erase(t, ',');
            return std::llround(std::stod(t) * 100);
        };
        int64_t suma = 0;
        for (const auto& it : d.Items) suma += centimos(qz::moneyOfficial(it.ValorVenta));
        EXPECT_EQ(suma - std::llround(c.descuento * 100), centimos(qz::moneyOfficial(d.Subtotal)));
        EXPECT_EQ(centimos(qz::moneyOfficial(d.Subtotal)) + centimos(qz::moneyOfficial(d.IGV)), centimos(qz::moneyOfficial(d.Total)));
        // The order form stores the same total.
        qz::CrearOrdenInput in;
        in.descuento = c.descuento;
        for (const auto& [cant, precio] : c.items) in.items.push_back({"X", "X", "UND", cant, precio, "", "", ""});
        EXPECT_EQ(qz::totalesOrden(in).total, d.Total);
    }
}

TEST(ModeloDocumento, CabeceraDesdeLaPrimeraLinea) {
    Value primera = {{"fecha", "05/03/2025"},  {"cliente", "PROVEEDOR UNO S.A.C."}, {"ruc", "20100000001"},
                     {"telefono_cab", "999"},  {"cond_pago", "CRÉDITO 30"},         {"moneda", "DOLARES"},
                     {"contacto", " Ana "},    {"proyecto", "  "},                  {"centro_costo", ""},
                     {"garantia", " [NO-KARDEX] 12 meses [SIN-IGV] "},
                     {"oferta_cotizacion", "COT-1"}, {"lugar_entrega", "Almacén"},  {"responsable", "R"},
                     {"solicitante", "S"},     {"telefono_pie", "01-555"}};
    Value segunda = {{"id", 2.0}, {"item_nro", 2.0}, {"cliente", "OTRO"}, {"moneda", "SOLES"}};
    qz::CentroCostoVista fila;
    fila.CCBase = "10123-AB-2025";
    fila.Proyecto = "PROYECTO DEL CATÁLOGO";
    auto d = doc({linea(segunda), linea(primera)}, fila, "  os-2025-00012 ");
    EXPECT_EQ(d.Nro, "OS-2025-00012");
    EXPECT_TRUE(d.EsServicio);
    EXPECT_EQ(d.Proveedor, "PROVEEDOR UNO S.A.C.");
    EXPECT_EQ(d.Contacto, "Ana");
    EXPECT_EQ(d.Proyecto, "PROYECTO DEL CATÁLOGO");
    EXPECT_EQ(d.CC, "10123-AB-2025");
    EXPECT_EQ(d.Garantia, "12 meses");
    EXPECT_EQ(d.Simbolo, "$ ");
    EXPECT_TRUE(d.SinIGV);
    EXPECT_FALSE(d.Draft);
    EXPECT_EQ(d.Pages.size(), 1u);
}

TEST(ModeloDocumento, SimboloDeMoneda) {
    struct Case {
        const char* moneda;
        const char* want;
    };
    std::vector<Case> cases = {{"SOLES", "S/ "}, {"dolares", "$ "}, {"US$", "$ "}, {"", "S/ "}, {"USD", "S/ "}};
    for (const auto& c : cases) EXPECT_EQ(doc({linea({{"moneda", c.moneda}})}).Simbolo, c.want) << c.moneda;
}

TEST(ModeloDocumento, ProyectoGuardadoNoSeReemplaza) {
    qz::CentroCostoVista fila;
    fila.CCBase = "OTRO";
    fila.Proyecto = "OTRO";
    auto d = doc({linea({{"proyecto", "PLANTA"}, {"centro_costo", "10123-AB-2025"}})}, fila);
    EXPECT_EQ(d.Proyecto, "PLANTA");
    EXPECT_EQ(d.CC, "10123-AB-2025");
}

}  // namespace
