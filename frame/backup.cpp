// The logical backup: administrators download a ZIP of a manifest and the rows of the business tables.
#include "frame/backup.h"
#include "frame/localtime.h"

#include <zip.h>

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
uint32_t getU16(std::string_view s, size_t at) {
    return static_cast<uint8_t>(s[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8);
}
uint32_t getU32(std::string_view s, size_t at) { return getU16(s, at) | (getU16(s, at + 2) << 16); }

struct Compressed {
    uint16_t method = 0;
    uint32_t crc = 0, size = 0;
    std::string data;
};

// One entry deflated through libzip: a one-entry archive in memory, whose local entry is read back.
Result<Compressed> deflateEntry(std::string_view data) {
    const std::string failure = "no se pudo comprimir la entrada";
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = mem ? zip_open_from_source(mem, ZIP_TRUNCATE, &ze) : nullptr;
    zip_error_fini(&ze);
    if (!za) {
        if (mem) zip_source_free(mem);
        return Err(failure);
    }
    zip_source_keep(mem);
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = s ? zip_file_add(za, "e", s, 0) : -1;
    if (idx < 0) {
        if (s) zip_source_free(s);
        zip_discard(za);
        zip_source_free(mem);
        return Err(failure);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) < 0 || zip_close(za) < 0) {
        zip_discard(za);
        zip_source_free(mem);
        return Err(failure);
    }
    std::string archive;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(mem, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && zip_source_open(mem) == 0) {
        archive.resize(st.size);
        zip_int64_t got = zip_source_read(mem, archive.data(), st.size);
        zip_source_close(mem);
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) archive.clear();
    }
    zip_source_free(mem);
    // The local header: signature, sizes at 18 and 22, name and extra lengths at 26 and 28.
    if (archive.size() < 30 || getU32(archive, 0) != 0x04034b50) return Err(failure);
    Compressed c;
    c.method = static_cast<uint16_t>(getU16(archive, 8));
    c.crc = getU32(archive, 14);
    uint32_t compressed = getU32(archive, 18);
    c.size = getU32(archive, 22);
    size_t start = 30 + getU16(archive, 26) + getU16(archive, 28);
    if (c.size != data.size() || start + compressed > archive.size()) return Err(failure);
    c.data = archive.substr(start, compressed);
    return c;
}

constexpr const char* kColumnasUsuariosRespaldo = "id,usuario,nombre_completo,rol,estado,created_at";

Rows withoutLegacyPasswords(Rows rows) {
    for (auto& row : rows) {
        auto it = row.find("clave");
        if (it == row.end() || it->is_null()) continue;
        // An unhashed legacy password is the password itself: it never leaves in a backup.
        if (!it->is_string() || !isHashedPassword(it->get<std::string>())) *it = nullptr;
    }
    return rows;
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

}  // namespace

std::string indentedJSON(const Value& v) {
    std::string out;
    indentInto(out, v, 0);
    return out;
}

std::string backupEntryText(std::string_view table, const Result<Rows>& rows) {
    if (!rows) {
        Value e = Value::object();
        e["error"] = rows.error();
        return wireJSON(e);
    }
    if (rows->empty()) return "null";
    Rows kept = table == "bd_usuarios" ? withoutLegacyPasswords(*rows) : *rows;
    Value arr = Value::array();
    for (auto& row : kept) arr.push_back(std::move(row));
    return indentedJSON(arr);
}

ZipStreamWriter::ZipStreamWriter(std::function<bool(std::string_view)> out, std::time_t made) : out_(std::move(out)) {
    // MS-DOS form: seconds in 2-second steps; years from 1980.
    const std::tm t = limaTime(made);
    dosTime_ = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    dosDate_ = static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

void ZipStreamWriter::emit(std::string_view bytes) {
    written_ += bytes.size();
    if (ok_ && !out_(bytes)) ok_ = false;
}

Status ZipStreamWriter::add(const std::string& name, std::string_view data) {
    auto c = deflateEntry(data);
    if (!c) return Err(c.error());
    Entry e{name, c->method, c->crc, static_cast<uint32_t>(c->data.size()), c->size, static_cast<uint32_t>(written_)};
    std::string h;
    putU32(h, 0x04034b50);
    putU16(h, 20);        // version needed
    putU16(h, 0);         // flags
    putU16(h, e.method);
    putU16(h, dosTime_);
    putU16(h, dosDate_);
    putU32(h, e.crc);
    putU32(h, e.compressed);
    putU32(h, e.size);
    putU16(h, static_cast<uint32_t>(name.size()));
    putU16(h, 0);
    h += name;
    emit(h);
    emit(c->data);
    entries_.push_back(std::move(e));
    return {};
}

void ZipStreamWriter::close() {
    uint64_t start = written_;
    std::string cd;
    for (auto& e : entries_) {
        putU32(cd, 0x02014b50);
        putU16(cd, 20);  // made by
        putU16(cd, 20);  // needed
        putU16(cd, 0);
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
        for (auto table : kBackupTables) {
            // Ordered on the key, so rows changed between two pages are neither skipped nor read twice.
            // The company profile has no id: its key is the RUC.
            // No stored password value is readable through the REST layer, so none leaves in a backup.
            auto rows = fetchFilteredRows(table, table == "bd_usuarios" ? kColumnasUsuariosRespaldo : "*",
                                          table == "bd_perfil_empresa" ? "ruc.asc" : "id.asc", 1000);
            std::string text = backupEntryText(table, rows);
            if (auto added = zip.add(std::string(table) + ".json", text); !added)
                (void)zip.add(std::string(table) + ".json", backupEntryText(table, Result<Rows>(Err(added.error()))));
        }
        registrarAuditoria("BACKUP", "EXPORTAR BACKUP", fileName, "Backup lógico JSON/ZIP de tablas operativas", u);
        zip.close();
    };
}

}  // namespace qz
