// A list's column widths from its rows: as wide as the widest value (or its heading), never under
// what the browser draws, free texts held at their limit, and the style the list's box carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frame/anchos.h"

namespace {

using qz::AnchosLista;
using qz::anchoTexto;

// The style's widths, in column order, and its min-width.
std::vector<int> anchos(const std::string& estilo, int* total) {
    std::vector<int> out;
    for (size_t p = estilo.find("--c"); p != std::string::npos; p = estilo.find("--c", p + 1))
        out.push_back(std::stoi(estilo.substr(estilo.find(':', p) + 1)));
    *total = std::stoi(estilo.substr(estilo.find("min-width:") + 10));
    return out;
}

TEST(AnchoTexto, TheFaceAdvancesAtTheListsSize) {
    struct Caso {
        const char* que;
        std::string_view a, b;
        bool igual;
    } casos[] = {
        {"every figure is as wide as any other", "1111111111", "8888888888", true},
        {"an accented letter is as wide as its letter", "RECEPCIÓN", "RECEPCION", true},
        {"a tilde n as its n", "AÑO", "ANO", true},
        {"a capital M is wider than an I", "MMMM", "IIII", false},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(anchoTexto(c.a) == anchoTexto(c.b), c.igual) << c.que;
        EXPECT_GE(anchoTexto(c.a, true), anchoTexto(c.a)) << c.que << ": bold is never narrower";
    }
    // DejaVu Sans draws a figure 0.637 em wide: ten of them at 12 px.
    EXPECT_NEAR(anchoTexto("0123456789"), 76.44, 0.01);
    EXPECT_DOUBLE_EQ(anchoTexto(""), 0);
    // A picture (an emoji, four bytes) counts more than an em; a cut sequence still counts.
    EXPECT_GT(anchoTexto("📂"), 12);
    EXPECT_GT(anchoTexto("\xF0\x9F"), 0);
}

TEST(AnchosLista, EachColumnAsWideAsItsWidestValueOrHeading) {
    AnchosLista a({{"ORDEN"}, {"TOTAL"}, {"PROVEEDOR", 200}, {"ACCIÓN", AnchosLista::kSinLimite, 60}});
    a.texto(0, "OC-2026-00005");
    a.texto(0, "OC-2026-00005MOD12", true);
    a.texto(0, "OS-1");
    a.importe(1, 5);
    a.importe(1, 123456789012.34);
    a.importe(1, -7.5);
    a.texto(2, "PROVEEDOR MUY LARGO DE NOMBRE QUE NUNCA CABRÍA EN UNA COLUMNA DE DOSCIENTOS PÍXELES S.A.C.");
    int total = 0;
    const std::vector<int> w = anchos(a.estilo(), &total);
    ASSERT_EQ(w.size(), 4u);
    // The longest number in bold, with the cell's padding, and then some.
    EXPECT_GE(w[0], anchoTexto("OC-2026-00005MOD12", true) + 16);
    EXPECT_LE(w[0], anchoTexto("OC-2026-00005MOD12", true) * 1.1 + 16 + 6);
    // The widest amount as the page writes it: two decimals, no exponent.
    EXPECT_GE(w[1], anchoTexto("123456789012.34") + 16);
    EXPECT_LE(w[1], anchoTexto("123456789012.34") * 1.1 + 16 + 6);
    // A free text stops at its limit and wraps there.
    EXPECT_EQ(w[2], 200);
    // A control column holds what it was given; its heading is narrower.
    EXPECT_GE(w[3], 60 + 16);
    EXPECT_EQ(total, w[0] + w[1] + w[2] + w[3]);
    EXPECT_EQ(a.estilo().substr(0, 4), "--c1");
}

TEST(AnchosLista, AnEmptyListKeepsItsHeadingsWhole) {
    AnchosLista a({{"ENTRADAS FÍSICAS"}, {"UM"}, {"OBSERVACIÓN", 260}});
    for (size_t c = 0; c < 3; ++c) EXPECT_GE(a.ancho(c), anchoTexto(c == 0 ? "ENTRADAS FÍSICAS" : c == 1 ? "UM" : "OBSERVACIÓN", true) + 16);
    EXPECT_LT(a.ancho(2), 260) << "a free column no wider than its heading needs";
}

TEST(AnchosLista, AmountsTheWidestOfTheirExtremes) {
    struct Caso {
        const char* que;
        std::vector<double> importes;
        std::string widest;
    } casos[] = {
        {"a negative smaller in size can be the widest", {99999.99, -99999.99, 5}, "-99999.99"},
        {"the largest positive", {1, 123456789012.34, -3}, "123456789012.34"},
        {"a tiny negative keeps its sign", {-0.004}, "-0.00"},
        {"zero is written as nothing", {0}, ""},
    };
    for (const Caso& c : casos) {
        AnchosLista a({{"X"}});
        for (double x : c.importes) a.importe(0, x);
        AnchosLista b({{"X"}});
        b.texto(0, c.widest);
        EXPECT_EQ(a.ancho(0), b.ancho(0)) << c.que;
    }
}

TEST(AnchosLista, LooseRowsMeasuredAsThePagePrintsThem) {
    AnchosLista a({{"ID"}, {"MONTO"}, {"NOTA"}, {"RUC"}});
    a.celdas(qz::Value{{"id", 123456789}, {"monto", 4374883.83}, {"nota", nullptr}, {"ruc", "20509876543"}},
             {"id", "monto", "", "ruc"}, {3});
    AnchosLista b({{"ID"}, {"MONTO"}, {"NOTA"}, {"RUC"}});
    b.texto(0, "123456789");
    b.texto(1, qz::textoValor(4374883.83));
    b.texto(3, "20509876543", true);
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(a.ancho(c), b.ancho(c)) << c;
    EXPECT_EQ(qz::textoValor(qz::Value(2.5), true), "2.5");
    EXPECT_EQ(qz::textoValor(qz::Value(true), true), "Sí");
}

TEST(AnchosLista, ACategoryWrapsOnlyBetweenItsWords) {
    struct Caso {
        const char* que;
        std::vector<std::string> textos;
        std::string palabra;  // the widest word, which must fit whole
    } casos[] = {
        {"one long word past the limit widens the column to it", {"MINERIA", "TELECOMUNICACIONES"}, "TELECOMUNICACIONES"},
        {"several words past the limit: the widest of them", {"INDUSTRIA ALIMENTARIA Y FARMACEUTICA"}, "FARMACEUTICA"},
        {"short words keep the limit", {"A B C D E F G H I J K L M N O P Q R S T U"}, ""},
    };
    for (const Caso& c : casos) {
        AnchosLista a({{"MERCADO", 100, 0, true}});
        AnchosLista libre({{"MERCADO", 100}});
        for (const std::string& t : c.textos) a.texto(0, t), libre.texto(0, t);
        EXPECT_GE(a.ancho(0), std::max(100.0, anchoTexto(c.palabra) + 16)) << c.que;
        EXPECT_EQ(libre.ancho(0), 100) << c.que << ": a free text breaks anywhere past its limit";
        EXPECT_GE(a.anchoPapel(0), anchoTexto(c.palabra) + 16) << c.que << ": on paper too";
    }
}

// Paper cannot scroll: a free text held narrower there still holds its widest word whole, so that a
// name is cut only between its words; on screen it keeps its own width, and no wider than there.
TEST(AnchosLista, OnPaperAFreeTextHoldsItsWidestWord) {
    struct Caso {
        const char* que;
        std::vector<std::string> textos;
        std::string palabra;  // the widest word
    } casos[] = {
        {"a client's long first word", {"NEGOCIACIONES ÑAWPA RUMI S.A.", "CLIENTE 1 S.A.C."}, "NEGOCIACIONES"},
        {"the longest word of another row", {"EMPRESA DE SERVICIOS", "CORPORACION AGROINDUSTRIAL DEL SUR"}, "AGROINDUSTRIAL"},
        {"a word with accents", {"MUNICIPALIDAD DISTRITAL DE SANTIAGO DE SURCO"}, "MUNICIPALIDAD"},
        {"short words keep the paper's width", {"A B C DE LA O"}, ""},
    };
    for (const Caso& c : casos) {
        AnchosLista a({{"CLIENTE", 220}});
        for (const std::string& t : c.textos) a.texto(0, t);
        EXPECT_GE(a.anchoPapel(0), anchoTexto(c.palabra) + 16) << c.que;
        EXPECT_GE(a.anchoPapel(0), std::min(a.ancho(0), AnchosLista::kLibrePapel)) << c.que;
        EXPECT_LE(a.anchoPapel(0), a.ancho(0)) << c.que << ": never wider than on screen";
    }
    // A word wider than the screen's limit breaks on screen as well: paper is never wider than the screen.
    AnchosLista larga({{"CLIENTE", 120}});
    larga.texto(0, "SUPERCALIFRAGILISTICOESPIALIDOSO S.A.");
    EXPECT_EQ(larga.anchoPapel(0), larga.ancho(0));
    // Identifiers keep their whole width, so nothing of their words is measured.
    AnchosLista id({{"OC"}});
    id.texto(0, "OC-2026-00005");
    EXPECT_EQ(id.anchoPapel(0), id.ancho(0));
}

// The paper's scale a style carries ("--papel:…").
double escala(const std::string& estilo) { return std::stod(estilo.substr(estilo.find("--papel:") + 8)); }

TEST(AnchosLista, OnPaperTheListIsScaledToTheSheetAfterItsFreeTextsWrapSooner) {
    struct Caso {
        const char* que;
        std::vector<AnchosLista::Columna> columnas;
        int repeticiones;  // of the row of texts below
        bool escalada;
    } casos[] = {
        {"a narrow list keeps its size", {{"OC"}, {"TOTAL"}}, 1, false},
        {"a wide list of identifiers is scaled", {{"OC"}, {"C.C."}, {"GUIA"}, {"TOTAL"}, {"SALDO"}}, 12, true},
        {"free texts wrap at the paper's width before anything is scaled",
         {{"OC"}, {"PROVEEDOR", 400}, {"PRODUCTO", 400}, {"DESTINO", 400}}, 1, false},
    };
    for (const Caso& c : casos) {
        AnchosLista a(c.columnas);
        for (size_t col = 0; col < c.columnas.size(); ++col) {
            std::string t;
            for (int k = 0; k < c.repeticiones; ++k) t += "OC-2026-00005";
            a.texto(col, c.columnas[col].limite == AnchosLista::kSinLimite ? t : t + " DE UN NOMBRE MUY LARGO QUE SE PARTE EN VARIAS LINEAS");
        }
        double papel = 0, pantalla = 0;
        for (size_t col = 0; col < c.columnas.size(); ++col) {
            papel += a.anchoPapel(col), pantalla += a.ancho(col);
            if (c.columnas[col].limite == AnchosLista::kSinLimite)
                EXPECT_EQ(a.anchoPapel(col), a.ancho(col)) << c.que << ": an identifier keeps its width on paper";
            else
                EXPECT_LE(a.anchoPapel(col), std::max(AnchosLista::kLibrePapel, std::ceil(anchoTexto("OC-2026-00005") * 1.04 + 3 + 16)))
                    << c.que << ": held at the paper's width or at its widest word";
        }
        const double z = escala(a.estilo());
        EXPECT_DOUBLE_EQ(z, a.escalaPapel()) << c.que;
        EXPECT_LE(papel * z, AnchosLista::kAnchoPapel) << c.que << ": the whole list on the sheet";
        EXPECT_EQ(z < 1, c.escalada) << c.que << " (" << pantalla << " px on screen, " << papel << " on paper)";
        if (c.escalada) {
            EXPECT_GT(papel * z, AnchosLista::kAnchoPapel - 5) << c.que << ": as large as fits";
        }
    }
}

}  // namespace
