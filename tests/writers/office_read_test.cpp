// A built workbook read by real tools: every part is well-formed XML and LibreOffice reads the cells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/writers.h"
#include "tests/writers/zip_read.h"

namespace {

namespace fs = std::filesystem;
using qz::XlsxCell;

// Looks for an executable file in each PATH folder, so that tests can skip when a tool is absent.
// An unset PATH gives no folders and so false; empty entries are passed over.
bool onPath(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Binary mode keeps carriage returns as they are. A file that cannot be opened reads as an empty
// text, so this can also be used inside failure messages.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits CSV text (comma, double-quote quoting) into rows of fields.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    // There is an open row from the start, and each line feed outside quotes closes it and opens
    // the next. A blank line therefore becomes a row with one empty field.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote and both are consumed: "a""b"
            // gives a"b. A single quote ends the quoted part.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\n') {
            rows.back().push_back(field);
            field.clear();
            // The row opened here stays empty if the text ends with this line feed, and is dropped
            // after the loop.
            rows.emplace_back();
        } else if (c != '\r') {
            // A return outside quotes is dropped, so CR LF line ends read like LF. Inside quotes
            // the branch above keeps it.
            field += c;
        }
        any = true;
    }
    // Closes a last line that has no line feed. "a," gives two fields, the second empty, because
    // the row already holds "a"; after "a\n" nothing is pending and no field is added.
    if (!field.empty() || (any && !rows.back().empty())) rows.back().push_back(field);
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

class OfficeRead : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-office-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The sheets gather awkward input: an & in a sheet name, markup characters, a vertical tab that
// XML 1.0 cannot carry, an empty row between full ones and a row that starts with an empty cell.
std::vector<qz::xlsxSheet> sampleBook() {
    std::vector<XlsxCell> wide(703);
    // These indexes are the edges of the column letters. Counting from 0, 26 is the first
    // two-letter column (AA), 701 the last (ZZ, as 26 + 26 * 26 = 702 columns come before three
    // letters) and 702 the first three-letter one (AAA).
    wide[26] = std::string("AA");
    wide[701] = std::string("ZZ");
    wide[702] = std::string("AAA");
    return {
        {"Compras & Ventas",
         {
             {std::string("Código"), std::string("a<b & 'c'"), 2.5, int64_t{7}, std::string("tab\vvt")},
             {},
             wide,
             {std::monostate{}, int64_t{5}, -1234.567},
         }},
        {"Otra", {{std::string("uno")}}},
    };
}

TEST_F(OfficeRead, EveryPartIsWellFormedXML) {
    if (!onPath("xmllint")) GTEST_SKIP() << "xmllint is not installed";
    auto pkg = qz::buildXLSX(sampleBook());
    ASSERT_TRUE(pkg) << pkg.error();
    for (const auto& e : zipread::unzipAll(*pkg)) {
        // The part's folders are dropped from its name. Each part is checked right after it is
        // written, so a later part with the same file name would do no harm.
        fs::path file = dir_ / fs::path(e.name).filename();
        // The stream is a temporary that closes at the end of this statement, so the whole part is
        // on disk before xmllint opens it.
        std::ofstream(file, std::ios::binary) << e.text;
        // The tool's complaints go to a file because std::system returns just a status; the
        // failure message reads them back.
        std::string cmd = "xmllint --noout '" + file.string() + "' 2>" + (dir_ / "xmllint.err").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << e.name << ": " << readFile(dir_ / "xmllint.err");
    }
}

TEST_F(OfficeRead, LibreOfficeReadsTheCells) {
    if (!onPath("libreoffice")) GTEST_SKIP() << "libreoffice is not installed";
    auto pkg = qz::buildXLSX(sampleBook());
    ASSERT_TRUE(pkg) << pkg.error();
    // The temporary stream closes here, so the converter started below finds a complete file.
    std::ofstream(dir_ / "libro.xlsx", std::ios::binary) << *pkg;

    // Token 12 of the CSV filter (-1) writes one file per sheet, named after the sheet.
    std::string cmd = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                      "' timeout 120 libreoffice -env:UserInstallation=file://" + dir_.string() +
                      "/profile --headless --convert-to "
                      "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
                      "--outdir '" + (dir_ / "out").string() + "' libro.xlsx >'" + (dir_ / "lo.log").string() +
                      "' 2>&1";
    // HOME and the profile both lie in the test's folder, so the run neither uses nor changes the
    // user's own LibreOffice settings. A converter that hangs is ended by timeout, which gives a
    // non-zero status and fails here with the log.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(dir_ / "lo.log");

    fs::path first = dir_ / "out" / "libro-Compras   Ventas.csv";
    ASSERT_TRUE(fs::exists(first)) << "the sheet name lists the & as a blank\n" << readFile(dir_ / "lo.log");
    auto rows = parseCsv(readFile(first));
    // A place outside the parsed rows reads as empty, so trailing blanks that the export leaves
    // out compare like blanks it writes. The price is that an expected "" cannot show a missing
    // row, hence the row count below.
    auto cell = [&](size_t r, size_t c) -> std::string {
        return r < rows.size() && c < rows[r].size() ? rows[r][c] : "";
    };
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(cell(0, 0), "Código");
    EXPECT_EQ(cell(0, 1), "a<b & 'c'");
    EXPECT_EQ(cell(0, 2), "2.5");
    EXPECT_EQ(cell(0, 3), "7");
    // The three bytes are the UTF-8 form of U+FFFD, which takes the place of the vertical tab from
    // sampleBook.
    EXPECT_EQ(cell(0, 4), "tab\xEF\xBF\xBDvt") << "a character XML cannot carry arrives as U+FFFD";
    for (size_t c = 0; c < 703; ++c) EXPECT_EQ(cell(1, c), "") << "the empty row stays empty";
    EXPECT_EQ(cell(2, 26), "AA");
    EXPECT_EQ(cell(2, 701), "ZZ");
    EXPECT_EQ(cell(2, 702), "AAA");
    EXPECT_EQ(cell(2, 25), "");
    EXPECT_EQ(cell(3, 0), "");
    EXPECT_EQ(cell(3, 1), "5");
    // The export carries a rounded text, so this does not check the last decimal of -1234.567.
    EXPECT_EQ(cell(3, 2), "-1234.57");

    auto second = parseCsv(readFile(dir_ / "out" / "libro-Otra.csv"));
    // Stops before second[0][0] is read from an empty table.
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0][0], "uno");
}

TEST_F(OfficeRead, LibreOfficeReadsTextsCutAtExcelsCellLimit) {
    if (!onPath("libreoffice")) GTEST_SKIP() << "libreoffice is not installed";
    // 65,536 characters; "é" (two UTF-8 bytes, one UTF-16 unit) where the cut falls.
    const std::string largo = std::string(32766, 'x') + "\u00e9" + std::string(32769, 'y');
    // The second, short cell shows that cutting the first leaves its neighbour alone.
    auto pkg = qz::buildXLSX({{"Largo", {{largo, std::string("corto")}}}});
    ASSERT_TRUE(pkg) << pkg.error();
    std::ofstream(dir_ / "largo.xlsx", std::ios::binary) << *pkg;
    std::string cmd = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                      "' timeout 120 libreoffice -env:UserInstallation=file://" + dir_.string() +
                      "/profile --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir '" +
                      (dir_ / "out").string() + "' largo.xlsx >'" + (dir_ / "lo.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(dir_ / "lo.log");
    auto rows = parseCsv(readFile(dir_ / "out" / "largo.csv"));
    ASSERT_EQ(rows.size(), 1u) << readFile(dir_ / "lo.log");
    ASSERT_EQ(rows[0].size(), 2u);
    // Excel's limit is 32,767 characters. The 32,766 x's stay and the ellipsis takes the last
    // place, where the "é" stood, so the result is exactly at the limit.
    EXPECT_EQ(rows[0][0], std::string(32766, 'x') + "\u2026");
    EXPECT_EQ(rows[0][1], "corto");
}

// The workbook streamed row by row reads in LibreOffice cell for cell as the one built whole.
TEST_F(OfficeRead, LibreOfficeReadsTheStreamedWorkbookAsTheBuiltOne) {
    if (!onPath("soffice")) GTEST_SKIP() << "soffice (LibreOffice) is not installed: the workbook was not read back";
    auto sheets = sampleBook();
    qz::xlsxSheet libro{"Kardex", {}};
    // The empty cell at index 6 sits before the last text, so a writer that lost the gap would
    // move that text from column 7 to 6. The fractions i / 7.0 give many values that do not end.
    for (int i = 0; i < 3000; ++i)
        libro.Rows.push_back({std::string("15/03/2026"), std::string("NIA-") + std::to_string(i), std::string("ENTRADA · RECEPCIÓN"),
                              qz::XlsxCantidad{i / 7.0}, i * 1.5, int64_t{i}, std::monostate{}, std::string("ÑANDÚ & <b>")});
    sheets.push_back(libro);
    auto built = qz::buildXLSX(sheets);
    ASSERT_TRUE(built) << built.error();
    qz::Response w;
    qz::writeXLSX(w, "x.xlsx", sheets);
    // Stops here if no streamer was set, since the next step calls it to get the bytes.
    ASSERT_TRUE(static_cast<bool>(w.streamer));
    std::string streamed;
    // The sink gets the workbook piece by piece, and returning true asks for more. Joined, the
    // pieces must form the complete file.
    w.streamer([&](std::string_view c) {
        streamed += c;
        return true;
    });
    std::ofstream(dir_ / "entero.xlsx", std::ios::binary) << *built;
    std::ofstream(dir_ / "transmitido.xlsx", std::ios::binary) << streamed;
    // Token 12 of the CSV filter (-1) writes one file per sheet, named after the sheet.
    std::string cmd = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                      "' timeout 300 soffice -env:UserInstallation=file://" + dir_.string() +
                      "/profile --headless --convert-to "
                      "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
                      "--outdir '" + (dir_ / "out").string() + "' entero.xlsx transmitido.xlsx >'" +
                      (dir_ / "lo.log").string() + "' 2>&1";
    // One run converts both workbooks under the same profile, so a difference between the tables
    // comes from the files. Their base names keep the results apart.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(dir_ / "lo.log");
    for (const char* hoja : {"Compras   Ventas", "Otra", "Kardex"}) {
        const fs::path a = dir_ / "out" / (std::string("entero-") + hoja + ".csv");
        const fs::path b = dir_ / "out" / (std::string("transmitido-") + hoja + ".csv");
        ASSERT_TRUE(fs::exists(a) && fs::exists(b)) << hoja << "\n" << readFile(dir_ / "lo.log");
        const auto filasA = parseCsv(readFile(a)), filasB = parseCsv(readFile(b));
        // Two empty tables would compare equal, so one side must be shown to hold something.
        EXPECT_FALSE(filasA.empty()) << hoja;
        EXPECT_TRUE(filasA == filasB) << hoja << ": the streamed workbook reads otherwise";
    }
    auto kardex = parseCsv(readFile(dir_ / "out" / "transmitido-Kardex.csv"));
    // The comparison above would also pass if both writers made the same mistake, so some cells
    // are checked against known values. Rows count from 0, so index 2999 is the last of 3000.
    ASSERT_EQ(kardex.size(), 3000u);
    EXPECT_EQ(kardex[2999][1], "NIA-2999");
    EXPECT_EQ(kardex[2999][7], "ÑANDÚ & <b>");
}

// A return inside a text is written so that a reader keeps it: as CR, not the LF an XML reader
// makes of a raw CR. Line feeds stay line feeds. (LibreOffice's own cells take CR LF as one line
// break, so the pair is checked where it is written, in Xlsx.XmlEsc.)
TEST_F(OfficeRead, LibreOfficeReadsACarriageReturnAsCarriageReturn) {
    if (!onPath("soffice")) GTEST_SKIP() << "soffice (LibreOffice) is not installed: the workbook was not read back";
    // The texts hold a lone return, two returns in a row and a line feed, so a reader that merges
    // or converts breaks would show it.
    auto pkg = qz::buildXLSX({{"Textos", {{std::string("uno\rdos"), std::string("tres\r\rcuatro"), std::string("cinco\nseis")}}}});
    ASSERT_TRUE(pkg) << pkg.error();
    std::ofstream(dir_ / "textos.xlsx", std::ios::binary) << *pkg;
    std::string cmd = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                      "' timeout 300 soffice -env:UserInstallation=file://" + dir_.string() +
                      "/profile --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir '" +
                      (dir_ / "out").string() + "' textos.xlsx >'" + (dir_ / "lo.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(dir_ / "lo.log");
    auto rows = parseCsv(readFile(dir_ / "out" / "textos.csv"));
    // A single row proves that the breaks stayed inside quoted fields; one outside quotes would
    // have started a second row.
    ASSERT_EQ(rows.size(), 1u) << readFile(dir_ / "out" / "textos.csv");
    ASSERT_EQ(rows[0].size(), 3u);
    // parseCsv keeps a return just inside quotes, so this relies on the export quoting such
    // fields.
    EXPECT_EQ(rows[0][0], "uno\rdos");
    EXPECT_EQ(rows[0][1], "tres\r\rcuatro");
    EXPECT_EQ(rows[0][2], "cinco\nseis");
}

}  // namespace
