// The XLSX package: entry order, exact part texts, cells, column letters and escaping.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "frame/writers.h"
#include "tests/writers/zip_read.h"

namespace {

using qz::XlsxCell;
using qz::xlsxSheet;
using zipread::Entry;
using zipread::unzipAll;

const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

TEST(Xlsx, ColumnLetters) {
    struct Case {
        long long k;
        const char* want;
    } cases[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (const auto& c : cases) EXPECT_EQ(qz::columnLetters(c.k), c.want) << c.k;
}

TEST(Xlsx, XmlEsc) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"five escapes", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
        {"NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"tab and line feed pass, a return travels as its reference", "a\tb\nc\rd\r\n", "a\tb\nc&#13;d&#13;\n"},
        {"forbidden controls", "a\x0b" "b\x1f" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
        {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"invalid UTF-8", "x\xC3", "x\xEF\xBF\xBD"},
        {"non-ASCII kept", "Año Ñ €", "Año Ñ €"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::xmlEsc(c.in), c.want) << c.name;
}

// UTF-16 code units of a UTF-8 text, as Excel counts a cell's characters.
size_t unidadesUtf16(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
        if ((c & 0xF8) == 0xF0) ++n;  // a four-byte sequence is a surrogate pair
    }
    return n;
}

TEST(Xlsx, TextoCeldaExcelCutsAtTheCellLimit) {
    const std::string emoji = "\U0001F600", e = "\u00e9", fin = "\u2026";
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"exactly at the limit", std::string(32767, 'a'), std::string(32767, 'a')},
        {"one over", std::string(32768, 'a'), std::string(32766, 'a') + fin},
        {"limit in two-byte characters", [&] { std::string t; for (int i = 0; i < 32767; ++i) t += e; return t; }(),
         [&] { std::string t; for (int i = 0; i < 32767; ++i) t += e; return t; }()},
        {"pair across the cut", std::string(32765, 'a') + emoji + "bb", std::string(32765, 'a') + fin},
        {"pair just before the cut", std::string(32764, 'a') + emoji + "bb", std::string(32764, 'a') + emoji + fin},
        {"two-byte character at the cut", std::string(32766, 'a') + e + "b", std::string(32766, 'a') + fin},
        {"stray byte counts as one", std::string(32766, 'a') + "\xFF" + "b", std::string(32766, 'a') + fin},
        {"short text", "corto", "corto"},
    };
    for (const auto& c : cases) {
        std::string got = qz::textoCeldaExcel(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(unidadesUtf16(got), 32767u) << c.name;
    }
    // The sheet writer applies it to every text cell.
    std::string x = qz::xlsxSheetXML({{std::string(40000, 'z')}});
    EXPECT_NE(x.find(std::string(32766, 'z') + fin + "</t>"), std::string::npos);
}

TEST(Xlsx, SheetXML) {
    struct Case {
        const char* name;
        std::vector<std::vector<XlsxCell>> rows;
        std::string data;  // the text inside sheetData
    } cases[] = {
        {"no rows", {}, ""},
        {"row without cells keeps its number", {{}, {int64_t{1}}}, R"(<row r="1"></row><row r="2"><c r="A2"><v>1</v></c></row>)"},
        {"empty cell keeps the position", {{std::monostate{}, int64_t{5}}}, R"(<row r="1"><c r="B1"><v>5</v></c></row>)"},
        {"floats with two decimals",
         {{2.5, 1234.0, -0.004, 0.125, -7.5}},
         R"(<row r="1"><c r="A1"><v>2.50</v></c><c r="B1"><v>1234.00</v></c><c r="C1"><v>-0.00</v></c>)"
         R"(<c r="D1"><v>0.12</v></c><c r="E1"><v>-7.50</v></c></row>)"},
        {"integer plain", {{int64_t{7}, int64_t{-1234567890123}}}, R"(<row r="1"><c r="A1"><v>7</v></c><c r="B1"><v>-1234567890123</v></c></row>)"},
        {"inline text escaped",
         {{std::string("a<b & 'c'")}},
         R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&lt;b &amp; &#39;c&#39;</t></is></c></row>)"},
        {"non-finite float is an empty cell",
         {{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0}},
         R"(<row r="1"><c r="C1"><v>1.00</v></c></row>)"},
    };
    for (const auto& c : cases) {
        std::string want = kDecl +
                           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                           c.data + "</sheetData></worksheet>";
        EXPECT_EQ(qz::xlsxSheetXML(c.rows), want) << c.name;
    }
}

TEST(Xlsx, PackageEntriesAndTexts) {
    std::vector<xlsxSheet> sheets = {
        {"Compras & Ventas", {{std::string("Código"), std::string("Monto")}, {std::string("A-1"), 2.5}}},
        {"Otra", {}},
    };
    auto pkg = qz::buildXLSX(sheets);
    ASSERT_TRUE(pkg) << pkg.error();
    auto entries = unzipAll(*pkg);
    ASSERT_EQ(entries.size(), 6u);

    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/package/2006/relationships";
    const std::string doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string ws = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
    const Entry want[] = {
        {"[Content_Types].xml",
         kDecl + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                 R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                 R"(<Default Extension="xml" ContentType="application/xml"/>)"
                 R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
                 R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType=")" + ws + R"("/>)"
                 R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType=")" + ws + R"("/>)"
                 "</Types>"},
        {"_rels/.rels", kDecl + "<Relationships xmlns=\"" + rel + "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", kDecl + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + doc +
                                "\"><sheets><sheet name=\"Compras   Ventas\" sheetId=\"1\" r:id=\"rId1\"/>"
                                "<sheet name=\"Otra\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         kDecl + "<Relationships xmlns=\"" + rel + "\"><Relationship Id=\"rId1\" Type=\"" + doc +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + doc +
             "/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", qz::xlsxSheetXML(sheets[0].Rows)},
        {"xl/worksheets/sheet2.xml", qz::xlsxSheetXML(sheets[1].Rows)},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, want[i].name) << i;
        EXPECT_EQ(entries[i].text, want[i].text) << want[i].name;
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << want[i].name;
    }
    EXPECT_NE(entries[4].text.find(R"(<c r="B2"><v>2.50</v></c>)"), std::string::npos);
}

// Every local file header and central directory entry carries zero date and time fields.
TEST(Xlsx, NoModificationTimes) {
    auto pkg = qz::buildXLSX({{"S", {{int64_t{1}}}}});
    ASSERT_TRUE(pkg);
    const std::string& z = *pkg;
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(z[at])) | (static_cast<unsigned char>(z[at + 1]) << 8); };
    int locals = 0, centrals = 0;
    for (size_t i = 0; i + 46 <= z.size(); ++i) {
        if (z.compare(i, 4, "PK\x03\x04") == 0) {
            ++locals;
            EXPECT_EQ(u16(i + 10), 0u) << "local time";
            EXPECT_EQ(u16(i + 12), 0u) << "local date";
        } else if (z.compare(i, 4, "PK\x01\x02") == 0) {
            ++centrals;
            EXPECT_EQ(u16(i + 12), 0u) << "central time";
            EXPECT_EQ(u16(i + 14), 0u) << "central date";
        }
    }
    EXPECT_EQ(locals, 5);
    EXPECT_EQ(centrals, 5);
}

}  // namespace
