// CSV and XLSX writers and the local data directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

// A CSV writer bound to one answer: ";" separator, LF line ends, fields quoted when needed.
class CsvWriter {
public:
    explicit CsvWriter(Response& w) : w_(&w) {}
    void write(const std::vector<std::string>& record);
    void flush();

private:
    Response* w_;
    std::string buf_;
};

// A cell a spreadsheet would read as a formula: it begins with "=", "+", "@", TAB or CR, or with
// "-" without being a number. The writer puts an apostrophe in front of it.
bool csvFormulaCell(std::string_view cell);

// Sets the CSV headers (attachment; filename="name") and writes the UTF-8 byte-order mark.
CsvWriter csvBegin(Response& w, std::string_view fileName);

// One cell: empty, a floating-point number (two decimals), an integer, or text.
// A quantity: written with the decimals it has (up to four: 8.0936, 0.0001, 10), where an amount
// (a double) is written with two.
struct XlsxCantidad {
    double valor = 0;
};
using XlsxCell = std::variant<std::monostate, double, int64_t, std::string, XlsxCantidad>;
struct xlsxSheet {
    std::string Name;
    std::vector<std::vector<XlsxCell>> Rows;
};

// Answers with the minimal XLSX package of the given sheets as an attachment.
Status writeXLSX(Response& w, std::string_view fileName, const std::vector<xlsxSheet>& sheets);
// The workbook bytes themselves (used by writeXLSX and by callers that store a workbook).
Result<std::string> buildXLSX(const std::vector<xlsxSheet>& sheets);
std::string xlsxSheetXML(const std::vector<std::vector<XlsxCell>>& rows);
// Excel holds at most 32,767 characters (UTF-16 code units) in a cell and repairs or refuses a
// workbook with a longer one: a longer text is cut there, ending in "…", never inside a character.
inline constexpr size_t kMaxCaracteresCeldaExcel = 32767;
std::string textoCeldaExcel(std::string_view s);
std::string xmlEsc(std::string_view s);
// Column letters of a 1-based column number (1 A, 27 AA, 703 AAA).
std::string columnLetters(long long k);

// The per-user local data directory, created on every call (0700 on POSIX).
std::string localDataDir();

}  // namespace qz
