// The logical backup: the page and the streamed ZIP of the business tables.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

struct z_stream_s;

namespace qz {

// The tables of the backup, in the order of the page, the manifest and the ZIP. The last two are
// written by the program as well (kardex movements, the company profile), so the backup holds them.
inline constexpr std::array<std::string_view, 16> kBackupTables = {
    "bd_usuarios",   "bd_maestros",        "bd_direcciones_ruc",  "bd_proyectos",          "bd_control",
    "bd_guias",      "bd_pagos",           "bd_almacen_movimientos", "bd_devoluciones",    "bd_auditoria",
    "periodos_estado", "rrhh_colaboradores", "rrhh_planilla_mensual", "rrhh_distribucion_cc",
    "bd_kardex_movimientos", "bd_perfil_empresa",
};

// "/admin/backup": the page (administrators only).
void handleBackupPage(Response& w, const Request& r);
// "/admin/backup.zip": the ZIP, streamed while it is built (administrators only).
void handleBackupZIP(Response& w, const Request& r);

// JSON indented with two blanks per level, keys in ascending order, wire escaping of texts and numbers.
std::string indentedJSON(const Value& v);
// The text of one table's entry: the indented rows, "null" without rows, {"error":…} when the read failed.
std::string backupEntryText(std::string_view table, const Result<Rows>& rows);
std::string backupErrorText(const std::string& error);

// The text of one table's entry made page by page: the rows of each page as they come, then the
// array's end ("null" when no page had rows). The same text as backupEntryText over all the rows.
class BackupEntryRows {
public:
    explicit BackupEntryRows(std::function<void(std::string_view)> out);
    void page(std::string_view table, Rows& rows);  // the rows may be changed (legacy passwords dropped)
    void end();

private:
    std::function<void(std::string_view)> out_;
    size_t rows_ = 0;
};

// Writes ZIP entries to a stream as they come (Deflate, no folders), then the central directory.
// An entry's data is deflated into the stream as it is written, its sizes and checksum after it
// (a data descriptor), so an entry of any length costs the writer a buffer. Every entry is dated
// `made` in Lima's time (ZIP dates are wall-clock times without a zone). A failed write stops the
// output; the writer keeps accepting entries.
class ZipStreamWriter {
public:
    ZipStreamWriter(std::function<bool(std::string_view)> out, std::time_t made);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;
    Status add(const std::string& name, std::string_view data);
    // One entry in parts: begin, any number of writes, then end (listed in the directory) or
    // abandon (its bytes stay in the stream, but no reader finds them).
    Status begin(const std::string& name);
    void write(std::string_view data);
    Status end();
    void abandon();
    void close();
    bool ok() const { return ok_; }

private:
    static constexpr uint16_t kConDescriptor = 0x0008;  // general purpose flag 3: sizes after the data
    struct Entry {
        std::string name;
        uint16_t method = 0;
        uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
    };
    void emit(std::string_view bytes);
    bool deflar(std::string_view data, int flush);
    Status end(bool listed);
    std::function<bool(std::string_view)> out_;
    std::vector<Entry> entries_;
    Entry current_;
    std::unique_ptr<z_stream_s> z_;
    unsigned long crc_ = 0;
    bool failed_ = false;
    uint16_t dosTime_ = 0, dosDate_ = 0;
    uint64_t written_ = 0;
    bool ok_ = true;
};

}  // namespace qz
