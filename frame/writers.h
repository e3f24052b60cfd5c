// CSV and XLSX writers and the local data directory.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

// A CSV writer: ";" separator, LF line ends, fields quoted when needed. Records gather in a buffer
// handed to `out` whenever it passes 64 KiB (and at flush); once `out` refuses (the client has
// gone) the writer drops what follows and says so.
class CsvWriter {
public:
    explicit CsvWriter(std::function<bool(std::string_view)> out, std::string_view inicio = {});
    explicit CsvWriter(Response& w);  // appends to the answer's body
    bool write(const std::vector<std::string>& record);  // false once the output has failed
    bool flush();
    bool ok() const { return ok_; }

private:
    std::function<bool(std::string_view)> out_;
    std::string buf_;
    bool ok_ = true;
};

// A cell a spreadsheet would read as a formula: it begins with "=", "+", "@", TAB or CR, or with
// "-" without being a number. The writer puts an apostrophe in front of it.
bool csvFormulaCell(std::string_view cell);

// Sets the CSV headers (attachment; filename="name") and writes the UTF-8 byte-order mark.
CsvWriter csvBegin(Response& w, std::string_view fileName);

// Thrown by a streamed answer that fails once its status and first bytes may have gone: the
// listener then cuts the answer short (no last chunk), so the file arrives visibly broken instead
// of looking whole. The message is the failure's Spanish text.
struct RespuestaCortada : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The rows of a streamed CSV: written in order to the writer, stopping once it refuses. A failure
// (a Spanish message) cuts the answer.
using FilasCSV = std::function<Status(CsvWriter& csv)>;
// Answers a CSV attachment streamed after the handler returns: the headers and the byte-order
// mark, then what `filas` writes, in chunks of 64 KiB, so the answer never holds the file. What
// can fail before the first byte (the reads) is the handler's to do before calling this.
void writeCSV(Response& w, std::string_view fileName, FilasCSV filas);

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

// One row of a sheet.
using FilaXlsx = std::vector<XlsxCell>;
// Takes the next row of a sheet; false once the answer can take no more (the client has gone),
// when the source should stop.
using PonerFilaXlsx = std::function<bool(const FilaXlsx&)>;
// One sheet of a streamed workbook: its name and the source of its rows, asked once, when the
// sheet's part is written, to hand them over in order. A source fails with a Spanish message.
struct HojaXlsx {
    std::string Name;
    std::function<Status(const PonerFilaXlsx& poner)> Filas;
};
// A sheet whose rows are already made.
HojaXlsx hojaXlsx(xlsxSheet sheet);
// The rows a source hands over, gathered into a whole sheet.
Result<xlsxSheet> hojaCompleta(const HojaXlsx& hoja);

// Writes the minimal XLSX package of the sheets to `out` part by part: each sheet's XML made row
// by row from its source and deflated as it is made, so neither the cells, the XML nor the
// package is ever held whole. The parts are those of buildXLSX, byte for byte. A source's
// failure, or the compressor's, is returned; a refusing `out` (the client has gone) only stops it.
Status streamXLSX(const std::function<bool(std::string_view)>& out, const std::vector<HojaXlsx>& hojas);
// Answers the workbook as an attachment streamed after the handler returns (a failure once it
// has begun cuts the answer). What can fail before the first byte is the handler's to do first.
void writeXLSX(Response& w, std::string_view fileName, std::vector<HojaXlsx> hojas);
void writeXLSX(Response& w, std::string_view fileName, std::vector<xlsxSheet> sheets);
// The workbook bytes made whole in memory, for a workbook that is kept rather than answered.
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
