// The logical backup: administrators download a ZIP of a manifest and the rows of the business tables.
#include "frame/backup.h"
#include "frame/localtime.h"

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
