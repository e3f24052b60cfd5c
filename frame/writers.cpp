// CSV and XLSX attachments: the CSV record format and the minimal workbook package.
#include "frame/writers.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/zip_stream.h"

namespace qz {

// ---------------------------------------------------------------------------------------------
// CSV

namespace {

constexpr size_t kCsvBuffer = 64u << 10;

bool csvNeedsQuotes(std::string_view f) {
    if (f.empty()) return false;
    if (f == "\\.") return true;
    if (f.find_first_of(";\"\r\n") != std::string_view::npos) return true;
    std::u32string first = decodeUTF8(f.substr(0, std::min<size_t>(4, f.size())));
    return isSpaceRune(first[0]);
}

// "-12.50", "-1,234.5", "-3e-05": a negative number as the program writes one.
bool negativeNumber(std::string_view f) {
    if (!f.starts_with('-')) return false;
    std::string_view rest = f.substr(1);
    size_t e = rest.find_first_of("eE");
    std::string_view mantissa = rest.substr(0, e);
    if (mantissa.empty() || mantissa.find_first_not_of("0123456789.,") != std::string_view::npos ||
        mantissa.find_first_of("0123456789") == std::string_view::npos)
        return false;
    if (e == std::string_view::npos) return true;
    std::string_view exp = rest.substr(e + 1);
    if (exp.starts_with('+') || exp.starts_with('-')) exp.remove_prefix(1);
    return !exp.empty() && exp.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool csvFormulaCell(std::string_view f) {
    if (f.empty()) return false;
    switch (f.front()) {
        case '=': case '+': case '@': case '\t': case '\r': return true;
        case '-': return !negativeNumber(f);
        default: return false;
    }
}

CsvWriter::CsvWriter(std::function<bool(std::string_view)> out, std::string_view inicio)
    : out_(std::move(out)), buf_(inicio) {}

CsvWriter::CsvWriter(Response& w)
    : CsvWriter([&w](std::string_view text) {
          w.body += text;
          return true;
      }) {}

bool CsvWriter::write(const std::vector<std::string>& record) {
    if (!ok_) return false;
    for (size_t i = 0; i < record.size(); ++i) {
        if (i > 0) buf_.push_back(';');
        // A spreadsheet would run such a text as a formula (a project named "=HYPERLINK(…)"
        // would open as a live link): the apostrophe keeps it a text.
        std::string_view f = record[i];
        std::string conApostrofo;
        if (csvFormulaCell(f)) f = conApostrofo = "'" + record[i];
        if (!csvNeedsQuotes(f)) {
            buf_ += f;
            continue;
        }
        buf_.push_back('"');
        for (char c : f) {
            if (c == '"') buf_.push_back('"');
            buf_.push_back(c);
        }
        buf_.push_back('"');
    }
    buf_.push_back('\n');
    return buf_.size() < kCsvBuffer || flush();
}

bool CsvWriter::flush() {
    if (ok_ && !buf_.empty()) ok_ = out_(buf_);
    buf_.clear();
    return ok_;
}

namespace {

std::string attachment(std::string_view fileName) {
    return "attachment; filename=\"" + std::string(fileName) + "\"";
}

void adjunto(Response& w, std::string_view contentType, std::string_view fileName) {
    w.setHeader("Content-Type", std::string(contentType));
    w.setHeader("Content-Disposition", attachment(fileName));
    w.status = 200;
}

// Sets the answer to stream what `escribir` writes once the handler has returned. The rows are
// made on the listener's thread then: any read they make still goes as the request's user. A
// failure there comes after the status has gone, so it cuts the answer.
void transmitir(Response& w, std::function<Status(const std::function<bool(std::string_view)>&)> escribir) {
    // Held once: the listener copies its streamer, which must not copy the rows with it.
    auto fuente = std::make_shared<decltype(escribir)>(std::move(escribir));
    w.body.clear();
    w.streamer = [fuente, token = tokenDelHilo()](const std::function<bool(std::string_view)>& write) {
        ComoUsuario como(token);
        if (auto st = (*fuente)(write); !st) throw RespuestaCortada(st.error());
    };
}

}  // namespace

CsvWriter csvBegin(Response& w, std::string_view fileName) {
    adjunto(w, "text/csv; charset=utf-8", fileName);
    w.body = "\xEF\xBB\xBF";
    return CsvWriter(w);
}

void writeCSV(Response& w, std::string_view fileName, FilasCSV filas) {
    adjunto(w, "text/csv; charset=utf-8", fileName);
    transmitir(w, [filas = std::move(filas)](const std::function<bool(std::string_view)>& write) -> Status {
        CsvWriter csv(write, "\xEF\xBB\xBF");
        if (auto st = filas(csv); !st) return st;
        csv.flush();
        return {};
    });
}

// ---------------------------------------------------------------------------------------------
// XML text

namespace {

// Characters XML 1.0 cannot carry would make the part unreadable: they become U+FFFD.
bool xmlAllowed(char32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string xmlEsc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::u32string one;
    for (char32_t c : decodeUTF8(s)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            // A reader turns a raw CR (and CR LF) into LF: only the reference keeps it.
            case '\r': out += "&#13;"; break;
            default:
                one.assign(1, xmlAllowed(c) ? c : 0xFFFD);
                out += encodeUTF8(one);
        }
    }
    return out;
}

std::string columnLetters(long long k) {
    std::string out;
    while (k > 0) {
        long long q = (k - 1) / 26;
        out.insert(out.begin(), static_cast<char>('A' + (k - 26 * q - 1)));
        k = q;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// XLSX

namespace {

constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDocRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string contentTypesXML(size_t sheets) {
    std::string x = kXmlDecl;
    x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (size_t n = 1; n <= sheets; ++n)
        x += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(n) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    return x + "</Types>";
}

std::string rootRelsXML() {
    return std::string(kXmlDecl) + "<Relationships xmlns=\"" + kRelNS + "\"><Relationship Id=\"rId1\" Type=\"" +
           kDocRelNS + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
}

std::string workbookXML(const std::vector<std::string_view>& names) {
    std::string x = std::string(kXmlDecl) + "<workbook xmlns=\"" + kMainNS + "\" xmlns:r=\"" + kDocRelNS + "\"><sheets>";
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name(names[i]);
        std::replace(name.begin(), name.end(), '&', ' ');
        std::string n = std::to_string(i + 1);
        x += "<sheet name=\"" + xmlEsc(name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    }
    return x + "</sheets></workbook>";
}

std::string workbookRelsXML(size_t sheets) {
    std::string x = std::string(kXmlDecl) + "<Relationships xmlns=\"" + kRelNS + "\">";
    for (size_t n = 1; n <= sheets; ++n) {
        std::string k = std::to_string(n);
        x += "<Relationship Id=\"rId" + k + "\" Type=\"" + kDocRelNS + "/worksheet\" Target=\"worksheets/sheet" + k +
             ".xml\"/>";
    }
    return x + "</Relationships>";
}

// The parts before the sheets, in the package's order.
std::vector<std::pair<std::string, std::string>> partesFijas(const std::vector<std::string_view>& names) {
    return {{"[Content_Types].xml", contentTypesXML(names.size())},
            {"_rels/.rels", rootRelsXML()},
            {"xl/workbook.xml", workbookXML(names)},
            {"xl/_rels/workbook.xml.rels", workbookRelsXML(names.size())}};
}

std::string nombreHoja(size_t i) { return "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml"; }

const std::string kInicioHoja = std::string(kXmlDecl) + "<worksheet xmlns=\"" + kMainNS + "\"><sheetData>";
constexpr std::string_view kFinHoja = "</sheetData></worksheet>";

// One row of a sheet's XML, numbered r (from 1), appended to x.
void filaXML(std::string& x, size_t r, const std::vector<XlsxCell>& row) {
    const std::string n = std::to_string(r);
    x += "<row r=\"" + n + "\">";
    for (size_t k = 0; k < row.size(); ++k) {
        const XlsxCell& cell = row[k];
        const std::string ref = columnLetters(static_cast<long long>(k + 1)) + n;
        if (const double* d = std::get_if<double>(&cell)) {
            if (!std::isfinite(*d)) continue;  // XML numbers have no form for NaN or the infinities
            x += "<c r=\"" + ref + "\"><v>" + fixedPoint(*d, 2) + "</v></c>";
        } else if (const XlsxCantidad* q = std::get_if<XlsxCantidad>(&cell)) {
            if (!std::isfinite(q->valor)) continue;
            x += "<c r=\"" + ref + "\"><v>" + cantidadTexto(q->valor) + "</v></c>";
        } else if (const int64_t* i = std::get_if<int64_t>(&cell)) {
            x += "<c r=\"" + ref + "\"><v>" + std::to_string(*i) + "</v></c>";
        } else if (const std::string* s = std::get_if<std::string>(&cell)) {
            x += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + xmlEsc(textoCeldaExcel(*s)) + "</t></is></c>";
        }
    }
    x += "</row>";
}

std::vector<std::string_view> nombres(const auto& hojas) {
    std::vector<std::string_view> out;
    for (const auto& h : hojas) out.push_back(h.Name);
    return out;
}

std::string zipFailure(zip_error_t* e) {
    return std::string("no se pudo crear el libro Excel: ") + zip_error_strerror(e);
}

uint32_t le(const std::string& z, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + static_cast<size_t>(i)]);
    return v;
}

// libzip always stamps a date (a zero DOS date does not survive its time_t round trip), so the
// date and time fields of every local header and central directory entry are cleared here; no
// checksum covers them.
bool clearEntryTimes(std::string& z) {
    constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
    if (z.size() < kEnd || le(z, z.size() - kEnd, 4) != 0x06054b50) return false;  // we write no comment
    size_t end = z.size() - kEnd;
    size_t count = le(z, end + 10, 2), at = le(z, end + 16, 4);
    for (size_t n = 0; n < count; ++n) {
        if (at + kCentral > end || le(z, at, 4) != 0x02014b50) return false;
        size_t local = le(z, at + 42, 4);
        if (local + kLocal > z.size() || le(z, local, 4) != 0x04034b50) return false;
        std::memset(z.data() + at + 12, 0, 4);
        std::memset(z.data() + local + 10, 0, 4);
        at += kCentral + le(z, at + 28, 2) + le(z, at + 30, 2) + le(z, at + 32, 2);
    }
    return true;
}

}  // namespace

std::string textoCeldaExcel(std::string_view s) {
    if (s.size() <= kMaxCaracteresCeldaExcel) return std::string(s);  // never more units than bytes
    // Length of the UTF-8 sequence at i and its UTF-16 units; a byte that starts no valid
    // sequence stands for one replacement character.
    auto sequence = [&](size_t i) -> std::pair<size_t, size_t> {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return {1, 1};
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
        return {len, len == 4 ? 2 : 1};
    };
    size_t units = 0, cut = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        auto [len, u] = sequence(i);
        if (cut == std::string_view::npos && units + u > kMaxCaracteresCeldaExcel - 1) cut = i;
        units += u;
        if (units > kMaxCaracteresCeldaExcel) return std::string(s.substr(0, cut)) + "\u2026";
        i += len;
    }
    return std::string(s);
}

std::string xlsxSheetXML(const std::vector<std::vector<XlsxCell>>& rows) {
    std::string x = kInicioHoja;
    for (size_t r = 0; r < rows.size(); ++r) filaXML(x, r + 1, rows[r]);
    return x += kFinHoja;
}

Result<std::string> buildXLSX(const std::vector<xlsxSheet>& sheets) {
    // The entry texts are held until the package is closed: libzip reads them only then.
    std::vector<std::pair<std::string, std::string>> parts = partesFijas(nombres(sheets));
    for (size_t i = 0; i < sheets.size(); ++i) parts.emplace_back(nombreHoja(i), xlsxSheetXML(sheets[i].Rows));

    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!mem) {
        std::string msg = zipFailure(&ze);
        zip_error_fini(&ze);
        return Err(msg);
    }
    zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &ze);
    if (!za) {
        std::string msg = zipFailure(&ze);
        zip_source_free(mem);
        zip_error_fini(&ze);
        return Err(msg);
    }
    zip_error_fini(&ze);
    zip_source_keep(mem);  // read back after zip_close

    auto failWith = [&](const std::string& msg) -> Result<std::string> {
        zip_discard(za);
        zip_source_free(mem);
        return Err(msg);
    };
    for (const auto& [name, text] : parts) {
        zip_source_t* s = zip_source_buffer(za, text.data(), text.size(), 0);
        if (!s) return failWith(zipFailure(zip_get_error(za)));
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, 0);
        if (idx < 0) {
            zip_source_free(s);
            return failWith(zipFailure(zip_get_error(za)));
        }
        auto u = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za, u, ZIP_CM_DEFLATE, 5) < 0) return failWith(zipFailure(zip_get_error(za)));
    }
    if (zip_close(za) < 0) return failWith(zipFailure(zip_get_error(za)));

    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(mem, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(mem) < 0) {
        std::string msg = zipFailure(zip_source_error(mem));
        zip_source_free(mem);
        return Err(msg);
    }
    out.resize(st.size);
    zip_int64_t got = zip_source_read(mem, out.data(), st.size);
    zip_source_close(mem);
    zip_source_free(mem);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return Err("no se pudo crear el libro Excel");
    if (!clearEntryTimes(out)) return Err("no se pudo crear el libro Excel");
    return out;
}

namespace {

constexpr size_t kTramoHoja = 64u << 10;
constexpr std::string_view kTipoXLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

}  // namespace

Status streamXLSX(const std::function<bool(std::string_view)>& out, const std::vector<HojaXlsx>& hojas) {
    const Status noSeComprimio = Err(std::string("no se pudo crear el libro Excel: no se pudo comprimir"));
    // Undated entries, as buildXLSX writes them: the same rows give the same package.
    ZipStreamWriter zip(out, std::nullopt);
    for (const auto& [name, text] : partesFijas(nombres(hojas)))
        if (!zip.add(name, text)) return noSeComprimio;
    for (size_t i = 0; i < hojas.size() && zip.ok(); ++i) {
        if (!zip.begin(nombreHoja(i))) return noSeComprimio;
        std::string xml = kInicioHoja;
        size_t fila = 0;
        auto poner = [&](const FilaXlsx& cells) {
            filaXML(xml, ++fila, cells);
            if (xml.size() >= kTramoHoja) {
                zip.write(xml);
                xml.clear();
            }
            return zip.ok();
        };
        if (auto st = hojas[i].Filas(poner); !st) {
            zip.abandon();
            return st;
        }
        xml += kFinHoja;
        zip.write(xml);
        if (!zip.end()) return noSeComprimio;
    }
    zip.close();
    return {};
}

HojaXlsx hojaXlsx(xlsxSheet sheet) {
    auto filas = std::make_shared<const std::vector<FilaXlsx>>(std::move(sheet.Rows));
    return {std::move(sheet.Name), [filas](const PonerFilaXlsx& poner) -> Status {
                for (const FilaXlsx& f : *filas)
                    if (!poner(f)) break;
                return {};
            }};
}

Result<xlsxSheet> hojaCompleta(const HojaXlsx& hoja) {
    xlsxSheet out{hoja.Name, {}};
    auto st = hoja.Filas([&out](const FilaXlsx& f) {
        out.Rows.push_back(f);
        return true;
    });
    if (!st) return Err(st.error());
    return out;
}

void writeXLSX(Response& w, std::string_view fileName, std::vector<HojaXlsx> hojas) {
    adjunto(w, kTipoXLSX, fileName);
    transmitir(w, [hojas = std::move(hojas)](const std::function<bool(std::string_view)>& write) {
        return streamXLSX(write, hojas);
    });
}

void writeXLSX(Response& w, std::string_view fileName, std::vector<xlsxSheet> sheets) {
    std::vector<HojaXlsx> hojas;
    for (xlsxSheet& s : sheets) hojas.push_back(hojaXlsx(std::move(s)));
    writeXLSX(w, fileName, std::move(hojas));
}

}  // namespace qz
