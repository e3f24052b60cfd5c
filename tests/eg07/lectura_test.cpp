// The EG07 reading and the upload form reader, as pure functions over bytes.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guides/eg07.h"

namespace {

// Read as raw bytes, since one fixture is deliberately not UTF-8. A missing file gives an empty
// string, which the reader refuses as invalid XML.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/eg07/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The tags are balanced, so the document is well formed and depth is the one thing to refuse; n =
// 2 gives <a><a></a></a>.
std::string anidado(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<a>";
    for (int i = 0; i < n; ++i) s += "</a>";
    return s;
}

// A minimal guide with one line whose body is given.
std::string conLinea(const std::string& linea, const std::string& cabecera = "<ID>EG07-1</ID>") {
    // The text is inserted as it is, so a caller can close DespatchLine and open another inside
    // linea to get a guide of two lines.
    return "<DespatchAdvice>" + cabecera + "<DespatchLine>" + linea + "</DespatchLine></DespatchAdvice>";
}

TEST(LecturaEG07, GuiaCompletaConPrefijos) {
    auto g = qz::parseEG07XML(fixture("guia_valida.xml"));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->nroGuia, "EG07-00000123");
    EXPECT_EQ(g->fecha, "07/03/2026");
    EXPECT_EQ(g->destinatarioDoc, "20601234567");
    EXPECT_EQ(g->destinatarioNombre, "FRÍO ANDINO S.A.C.");
    // Lines 4 (0) and 5 (1,000.5, unreadable) are dropped.
    std::vector<qz::LineaEG07> want{{"TUB000101", "TUBO DE COBRE 1/2\"", 4, "NIUS"},
                                    {"31201600", "SOLDADURA DE PLATA", 2.5, "KGM"},
                                    {"EG07-3", "SERVICIO DE IZAJE", 1, "ZZ"}};
    // Compares order, codes, quantities and units together. The third line has no product code of
    // its own and gets EG07- followed by its line ID.
    EXPECT_EQ(g->lineas, want);
}

TEST(LecturaEG07, NombresEnMinusculasYFechaNoISO) {
    auto g = qz::parseEG07XML(fixture("minusculas.xml"));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->nroGuia, "EG07-77");
    EXPECT_EQ(g->fecha, "07/03/2026");  // not yyyy-mm-dd: kept as written
    EXPECT_EQ(g->destinatarioNombre, "JUAN PÉREZ");
    // Stops the test here if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(g->lineas.size(), 1u);
    EXPECT_EQ(g->lineas[0], (qz::LineaEG07{"VAL000202", "VÁLVULA", 3, "NIU"}));
}

TEST(LecturaEG07, CasosDeDatos) {
    struct Caso {
        const char* name;
        std::string xml;
        std::string nro, codigo, um;
        double cantidad;
    };
    // Shows the order of fallbacks. The root's own ID wins over a line's; without it the first ID
    // below the root is used, even one in a Signature, so sig-4 becomes SIG-4. A line without a
    // product code takes EG07- plus its ID, or the bare prefix when it has none. Codes and units
    // end up in capitals, and the unit ' und ' loses its spaces.
    const Caso casos[] = {
        {"número del hijo directo antes que el de una línea", conLinea("<ID>9</ID><DeliveredQuantity>1</DeliveredQuantity>"),
         "EG07-1", "EG07-9", "", 1},
        {"sin ID directo: el primero debajo de la raíz",
         conLinea("<ID>9</ID><DeliveredQuantity>1</DeliveredQuantity>", "<Signature><ID>sig-4</ID></Signature>"), "SIG-4",
         "EG07-9", "", 1},
        {"línea sin ID propio: EG07- solo", conLinea("<DeliveredQuantity>1</DeliveredQuantity>"), "EG07-1", "EG07-", "", 1},
        {"cantidad con signo +", conLinea("<DeliveredQuantity unitCode=' und '>+7</DeliveredQuantity>"), "EG07-1",
         "EG07-", "UND", 7},
        {"atributo con prefijo y otro caso", conLinea("<cbc:DeliveredQuantity x:UNITCODE='kgm'>0,25</cbc:DeliveredQuantity>"),
         "EG07-1", "EG07-", "KGM", 0.25},
        {"código de clasificación cuando el del vendedor falta",
         conLinea("<DeliveredQuantity>1</DeliveredQuantity><Item><CommodityClassification><ItemClassificationCode>abc"
                  "</ItemClassificationCode></CommodityClassification></Item>"),
         "EG07-1", "ABC", "", 1},
    };
    for (const auto& c : casos) {
        auto g = qz::parseEG07XML(c.xml);
        ASSERT_TRUE(g) << c.name << ": " << g.error();
        EXPECT_EQ(g->nroGuia, c.nro) << c.name;
        // A line whose quantity was read as 0 would be dropped, so this also catches a misread
        // quantity before the first line is used.
        ASSERT_EQ(g->lineas.size(), 1u) << c.name;
        EXPECT_EQ(g->lineas[0].codigo, c.codigo) << c.name;
        EXPECT_EQ(g->lineas[0].um, c.um) << c.name;
        EXPECT_DOUBLE_EQ(g->lineas[0].cantidad, c.cantidad) << c.name;
    }
}

TEST(LecturaEG07, ArchivosRechazados) {
    const std::string sinGuia(qz::kErrEG07SinGuiaOLineas);
    std::string grande = fixture("guia_valida.xml");
    // The filler is an XML comment as long as the size limit, placed before the first line.
    // Cutting the text at the limit therefore falls inside the comment, which never closes, and
    // the file is refused instead of being read in part.
    grande.insert(grande.find("<cac:DespatchLine>"), "<!--" + std::string(qz::kEG07MaxArchivo, 'x') + "-->");
    struct Caso {
        const char* name;
        std::string xml;
        std::string want;  // the message, or its beginning when it ends in "*"
    };
    // An ID holding just a space counts as no number. The two ISO-8859-1 cases differ: one has
    // bytes that are not UTF-8, the other is plain ASCII and is refused for its declaration alone.
    const Caso casos[] = {
        {"todas las cantidades en 0 o negativas", fixture("sin_lineas.xml"), sinGuia},
        {"sin número de guía", conLinea("<DeliveredQuantity>1</DeliveredQuantity>", "<ID> </ID>"), sinGuia},
        {"sin líneas", "<DespatchAdvice><ID>EG07-1</ID></DespatchAdvice>", sinGuia},
        {"expansión de entidades", fixture("entidades.xml"), "XML inválido: no se admiten declaraciones DOCTYPE"},
        {"entidad externa", fixture("entidad_externa.xml"), "XML inválido: no se admiten declaraciones DOCTYPE"},
        {"bytes ISO-8859-1", fixture("iso88591.xml"), "XML inválido: el archivo no está en UTF-8"},
        {"declaración ISO-8859-1 con texto ASCII",
         "<?xml version='1.0' encoding='ISO-8859-1'?>" + conLinea("<DeliveredQuantity>1</DeliveredQuantity>"),
         "XML inválido: codificación ISO-8859-1 no admitida; use UTF-8"},
        {"mal formado", "<DespatchAdvice><ID>EG07-1</DespatchAdvice>", "XML inválido: *"},
        {"vacío", "", "XML inválido: *"},
        {"anidamiento hostil", anidado(5000), "XML inválido: anidamiento excesivo"},
        {"12 MiB cortados en 10 MiB", grande.substr(0, qz::kEG07MaxArchivo), "XML inválido: *"},
    };
    for (const auto& c : casos) {
        auto g = qz::parseEG07XML(c.xml);
        ASSERT_FALSE(g) << c.name;
        // A final star means that just the beginning of the message is fixed; the star is removed
        // before comparing.
        if (c.want.ends_with("*"))
            EXPECT_TRUE(g.error().starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << g.error();
        else
            EXPECT_EQ(g.error(), c.want) << c.name;
    }
}

TEST(LecturaEG07, FechasYCantidades) {
    // A real yyyy-mm-dd date is turned round, and anything else comes back as it was. 2024 is a
    // leap year, so its 29 February is converted, while 2026-02-29 and month 13 do not exist and
    // stay as written.
    const std::pair<const char*, const char*> fechas[] = {
        {"2026-03-07", "07/03/2026"}, {"2024-02-29", "29/02/2024"}, {"2026-02-29", "2026-02-29"},
        {"2026-13-01", "2026-13-01"}, {"07/03/2026", "07/03/2026"}, {"", ""},
    };
    for (auto [in, want] : fechas) EXPECT_EQ(qz::fechaEG07(in), want) << in;
    // Read as staff would type them, with the kardex's four decimals: never rounded, never a guess
    // between thousands and decimals, never an exponent.
    const std::pair<const char*, double> cantidades[] = {
        {"2,5", 2.5}, {"3.", 3}, {"", 0}, {" 12 ", 12}, {"+7", 7}, {"2.1235", 2.1235}, {"0.0001", 0.0001},
        {"1.500", 1.5}, {"2.50000", 2.5}, {"0,250", 0.25}, {"abc", 0}, {"inf", 0}, {"-1", 0}, {"1,000.5", 0},
    };
    // Zero here is a successful result: an empty, negative or unreadable text such as 1,000.5
    // gives 0, and parseEG07XML then drops that line. Zeros at the end do not count as decimals,
    // so 2.50000 passes. 0,250 can only be a decimal because of its leading zero.
    for (auto [in, want] : cantidades) {
        auto got = qz::cantidadEG07(in);
        ASSERT_TRUE(got) << in << ": " << got.error();
        EXPECT_DOUBLE_EQ(*got, want) << in;
    }
    const std::pair<const char*, const char*> rechazos[] = {
        {"2.123456", "la cantidad «2.123456» admite hasta 4 decimales"},
        {"0.00001", "la cantidad «0.00001» admite hasta 4 decimales"},
        {"1,500", "la cantidad «1,500» es ambigua: escriba los decimales con punto"},
        {"1e3", "la cantidad «1e3» no es un número válido"},
        {"2.5E1", "la cantidad «2.5E1» no es un número válido"},
        {"100000000000", "la cantidad «100000000000» supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"},
    };
    // These give an error instead of 0, so the guide is refused and no line is silently lost.
    // 1,500 could mean 1.5 or 1500, and 100000000000 is just 0.0001 above the largest figure
    // accepted.
    for (auto [in, want] : rechazos) {
        auto got = qz::cantidadEG07(in);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error(), want) << in;
    }
    // The guide is refused, naming its line, rather than stored with another figure.
    auto g = qz::parseEG07XML(conLinea("<DeliveredQuantity>1</DeliveredQuantity></DespatchLine><DespatchLine>"
                                       "<DeliveredQuantity>2.123456</DeliveredQuantity>"));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "Línea 2: la cantidad «2.123456» admite hasta 4 decimales");
}

TEST(LecturaEG07, ElEmisorNoSeComprueba) {
    // Another issuer's file is read like the firm's own.
    auto ajena = qz::parseEG07XML(fixture("otro_ruc.xml"));
    ASSERT_TRUE(ajena) << ajena.error();
    EXPECT_FALSE(ajena->lineas.empty());
}

TEST(FormularioEG07, PartesDeArchivo) {
    // Three parts, of which two are files: nota has no filename and is left out. The text before
    // the first delimiter is ignored, header names and parameters match in either case, quotes are
    // optional, and spaces may follow a delimiter. The line --dos starts with dashes but is not
    // the boundary, so it stays in the content.
    const std::string body =
        "preambulo\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"C:\\\\tmp\\\\a.xml\"\r\n"
        "Content-Type: text/xml\r\n\r\n<a/>\r\n--XyZ\r\ncontent-disposition: form-data; name=\"nota\"\r\n\r\nhola\r\n"
        "--XyZ  \r\nContent-Disposition: form-data; NAME=files; FILENAME=\"b.xml\"\r\n\r\nuno\r\n--dos\r\n--XyZ--\r\n";
    auto a = qz::leerMultipartArchivos("multipart/form-data; boundary=\"XyZ\"", body);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->size(), 2u);
    // The folder part of a Windows path is removed, leaving the bare file name.
    EXPECT_EQ((*a)[0].nombre, "a.xml");
    EXPECT_EQ((*a)[0].contenido, "<a/>");
    EXPECT_EQ((*a)[1].campo, "files");
    EXPECT_EQ((*a)[1].contenido, "uno\r\n--dos");

    // In order: another content type, no boundary parameter, a body without the boundary, and a
    // part with no closing delimiter. The last is refused so that an upload cut short is not taken
    // as a complete file.
    const std::pair<const char*, std::string> malos[] = {
        {"application/json", "{}"},
        {"multipart/form-data", "--x\r\n\r\n--x--"},
        {"multipart/form-data; boundary=x", "nada"},
        {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n\r\nsin fin"},
    };
    for (const auto& [ct, b] : malos) EXPECT_FALSE(qz::leerMultipartArchivos(ct, b)) << ct << " " << b;
}

}  // namespace
