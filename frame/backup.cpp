// The logical backup: administrators download a ZIP of a manifest and the rows of the business tables.
#include "frame/backup.h"
#include "frame/localtime.h"

#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/modules.h"
#include "frame/password.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/rest_recorrido.h"

namespace qz {

namespace {

constexpr std::string_view kSoloAdministrador = "Solo ADMINISTRADOR";

std::string backupFileName() {
    std::tm tm = localNow();
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string("QUIRSOLA ERP_Backup_") + buf + ".zip";
}

// RFC 3339 with seconds and the zone offset (2026-03-05T14:07:09-05:00).
std::string rfc3339Now() {
    std::tm tm = localNow();
    char buf[40], zone[8];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);  // -0500
    std::string z = zone;
    if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
    return buf + z;
}

void indentInto(std::string& out, const Value& v, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(d) * 2, ' ');
    };
    if (v.is_object() && !v.empty()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            out += wireJSON(Value(it.key()));
            out += ": ";
            indentInto(out, it.value(), depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    if (v.is_array() && !v.empty()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            indentInto(out, item, depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    out += wireJSON(v);
}

void putU16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void putU32(std::string& s, uint32_t v) {
    putU16(s, v & 0xffff);
    putU16(s, v >> 16);
}

constexpr const char* kColumnasUsuariosRespaldo = "id,usuario,nombre_completo,rol,estado,created_at";

void withoutLegacyPasswords(Rows& rows) {
    for (auto& row : rows) {
        auto it = row.find("clave");
        if (it == row.end() || it->is_null()) continue;
        // An unhashed legacy password is the password itself: it never leaves in a backup.
        if (!it->is_string() || !isHashedPassword(it->get<std::string>())) *it = nullptr;
    }
}

Value manifest() {
    Value m = Value::object();
    m["app"] = "QUIRSOLA Business Suite";
    m["generated_at"] = rfc3339Now();
    m["ruc"] = std::string(kRucEmpresa);
    Value tables = Value::array();
    for (auto t : kBackupTables) tables.push_back(std::string(t));
    m["tables"] = tables;
    m["version"] = std::string(kVersion);
    return m;
}

std::optional<User> adminUser(const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !esAdministrador(s->user)) return std::nullopt;
    return s->user;
}

// One table's entry, its rows deflated into the answer a page at a time as they are read, so the
// backup holds one page of rows whatever the table's size. A read that fails leaves the error
// object as the entry: when some pages had gone already, their bytes stay in the stream unlisted
// and the entry is written again, so the directory names only the error.
void respaldarTabla(ZipStreamWriter& zip, std::string_view table) {
    const std::string name = std::string(table) + ".json";
    bool abierta = false;
    BackupEntryRows entry([&zip](std::string_view t) { zip.write(t); });
    // Ordered on the key, so rows changed between two pages are neither skipped nor read twice.
    // The company profile has no id: its key is the RUC.
    // No stored password value is readable through the REST layer, so none leaves in a backup.
    auto read = recorrerPorClave(table, table == "bd_usuarios" ? kColumnasUsuariosRespaldo : "*",
                                 table == "bd_perfil_empresa" ? "ruc" : "id", 1000, [&](Rows& page) {
                                     if (!abierta && !(abierta = static_cast<bool>(zip.begin(name)))) return false;
                                     entry.page(table, page);
                                     return true;
                                 });
    if (read && !abierta) {
        (void)zip.add(name, "null");
        return;
    }
    if (read && abierta) {
        entry.end();
        if (zip.end()) return;
        read = Err(std::string("no se pudo comprimir la entrada"));
    } else if (abierta) {
        zip.abandon();
    }
    (void)zip.add(name, backupErrorText(read.error()));
}

}  // namespace

std::string indentedJSON(const Value& v) {
    std::string out;
    indentInto(out, v, 0);
    return out;
}

std::string backupEntryText(std::string_view table, const Result<Rows>& rows) {
    if (!rows) return backupErrorText(rows.error());
    if (rows->empty()) return "null";
    Rows kept = *rows;
    std::string out;
    BackupEntryRows entry([&out](std::string_view t) { out += t; });
    entry.page(table, kept);
    entry.end();
    return out;
}

std::string backupErrorText(const std::string& error) {
    Value e = Value::object();
    e["error"] = error;
    return wireJSON(e);
}

BackupEntryRows::BackupEntryRows(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

void BackupEntryRows::page(std::string_view table, Rows& rows) {
    if (table == "bd_usuarios") withoutLegacyPasswords(rows);
    // The text of the whole array, written row by row: "[", each row at depth one after a comma
    // and a line break, then a line break and "]" (what indentedJSON makes of the array).
    std::string text;
    for (const Row& row : rows) {
        text += rows_ == 0 ? "[" : ",";
        text += "\n  ";
        indentInto(text, row, 1);
        ++rows_;
        if (text.size() >= (256u << 10)) out_(text), text.clear();
    }
    if (!text.empty()) out_(text);
}

void BackupEntryRows::end() { out_(rows_ == 0 ? std::string_view("null") : std::string_view("\n]")); }

ZipStreamWriter::ZipStreamWriter(std::function<bool(std::string_view)> out, std::time_t made) : out_(std::move(out)) {
    // MS-DOS form: seconds in 2-second steps; years from 1980.
    const std::tm t = limaTime(made);
    dosTime_ = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    dosDate_ = static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

ZipStreamWriter::~ZipStreamWriter() {
    if (z_) deflateEnd(z_.get());
}

void ZipStreamWriter::emit(std::string_view bytes) {
    written_ += bytes.size();
    if (ok_ && !out_(bytes)) ok_ = false;
}

Status ZipStreamWriter::begin(const std::string& name) {
    if (z_) return Err(std::string("una entrada sigue abierta"));
    z_ = std::make_unique<z_stream>();
    if (deflateInit2(z_.get(), 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        z_.reset();
        return Err(std::string("no se pudo comprimir la entrada"));
    }
    current_ = Entry{name, 8, 0, 0, 0, static_cast<uint32_t>(written_)};
    crc_ = crc32(0, nullptr, 0);
    // The sizes and the checksum are not known yet: they follow the data (flag 3).
    std::string h;
    putU32(h, 0x04034b50);
    putU16(h, 20);        // version needed
    putU16(h, kConDescriptor);
    putU16(h, current_.method);
    putU16(h, dosTime_);
    putU16(h, dosDate_);
    putU32(h, 0);
    putU32(h, 0);
    putU32(h, 0);
    putU16(h, static_cast<uint32_t>(name.size()));
    putU16(h, 0);
    h += name;
    emit(h);
    return {};
}

bool ZipStreamWriter::deflar(std::string_view data, int flush) {
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = static_cast<uInt>(data.size());
    char buf[64 << 10];
    for (;;) {
        z_->next_out = reinterpret_cast<Bytef*>(buf);
        z_->avail_out = sizeof buf;
        const int rc = deflate(z_.get(), flush);
        if (rc == Z_STREAM_ERROR) return false;
        const size_t n = sizeof buf - z_->avail_out;
        current_.compressed += static_cast<uint32_t>(n);
        if (n) emit({buf, n});
        // Without finishing, done once the input is taken and nothing waits; finishing, at the stream's end.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->avail_out != 0) return true;
    }
}

void ZipStreamWriter::write(std::string_view data) {
    if (!z_) return;
    // Fed in slices that zlib's counters hold, whatever the size given.
    for (size_t at = 0; at < data.size(); at += 1u << 30) {
        const std::string_view slice = data.substr(at, 1u << 30);
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(slice.data()), static_cast<uInt>(slice.size()));
        current_.size += static_cast<uint32_t>(slice.size());
        if (!deflar(slice, Z_NO_FLUSH)) failed_ = true;
    }
}

Status ZipStreamWriter::end(bool listed) {
    if (!z_) return Err(std::string("no hay una entrada abierta"));
    const bool done = deflar({}, Z_FINISH) && !failed_;
    deflateEnd(z_.get());
    z_.reset();
    failed_ = false;
    current_.crc = static_cast<uint32_t>(crc_);
    std::string d;
    putU32(d, 0x08074b50);
    putU32(d, current_.crc);
    putU32(d, current_.compressed);
    putU32(d, current_.size);
    emit(d);
    if (!done) return Err(std::string("no se pudo comprimir la entrada"));
    if (listed) entries_.push_back(std::move(current_));
    return {};
}

Status ZipStreamWriter::end() { return end(true); }

void ZipStreamWriter::abandon() { (void)end(false); }

Status ZipStreamWriter::add(const std::string& name, std::string_view data) {
    if (auto st = begin(name); !st) return st;
    write(data);
    return end();
}

void ZipStreamWriter::close() {
    uint64_t start = written_;
    std::string cd;
    for (auto& e : entries_) {
        putU32(cd, 0x02014b50);
        putU16(cd, 20);  // made by
        putU16(cd, 20);  // needed
        putU16(cd, kConDescriptor);
        putU16(cd, e.method);
        putU16(cd, dosTime_);
        putU16(cd, dosDate_);
        putU32(cd, e.crc);
        putU32(cd, e.compressed);
        putU32(cd, e.size);
        putU16(cd, static_cast<uint32_t>(e.name.size()));
        putU16(cd, 0);  // extra
        putU16(cd, 0);  // comment
        putU16(cd, 0);  // disk
        putU16(cd, 0);  // internal attributes
        putU32(cd, 0);  // external attributes
        putU32(cd, e.offset);
        cd += e.name;
    }
    std::string end;
    putU32(end, 0x06054b50);
    putU16(end, 0);
    putU16(end, 0);
    putU16(end, static_cast<uint32_t>(entries_.size()));
    putU16(end, static_cast<uint32_t>(entries_.size()));
    putU32(end, static_cast<uint32_t>(cd.size()));
    putU32(end, static_cast<uint32_t>(start));
    putU16(end, 0);
    emit(cd + end);
}

void handleBackupPage(Response& w, const Request& r) {
    auto user = adminUser(r);
    if (!user) return w.text(403, kSoloAdministrador);
    Value tables = Value::array();
    for (auto t : kBackupTables) tables.push_back(std::string(t));
    Value data = Value::object();
    data["Version"] = std::string(kVersion);
    data["User"] = userData(*user);
    data["Tables"] = tables;
    render(w, asset("templates/backup.html"), data);
}

void handleBackupZIP(Response& w, const Request& r) {
    auto user = adminUser(r);
    if (!user) return w.text(403, kSoloAdministrador);
    const std::time_t made = std::time(nullptr);
    std::string fileName = backupFileName();
    w.status = 200;
    w.setHeader("Content-Type", "application/zip");
    w.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    w.streamer = [fileName, made, u = *user, token = tokenDelHilo()](const std::function<bool(std::string_view)>& write) {
        // Sent after the handler has returned: the reads still go as the administrator.
        ComoUsuario como(token);
        // A download the window stopped still reads every table and writes its audit row.
        ZipStreamWriter zip(write, made);
        (void)zip.add("manifest.json", indentedJSON(manifest()));
        for (auto table : kBackupTables) respaldarTabla(zip, table);
        registrarAuditoria("BACKUP", "EXPORTAR BACKUP", fileName, "Backup lógico JSON/ZIP de tablas operativas", u);
        zip.close();
    };
}

}  // namespace qz
