// The logical backup against the real database: entries, order, whole tables, failures, audit, access.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "frame/auth.h"
#include "frame/backup.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "tests/support/stack.h"

namespace qz {
namespace {

// Runs the backup handlers in process against the shared test database and inspects the archive
// with the unzip tools. The handler only prepares the response; the archive's bytes come when the
// response's streamer is run with a callback that takes each chunk and says whether to go on.
// download() does both steps and saves the result in a directory that lasts for one test, while
// the test of a stopped download drives the streamer itself. Each test starts with the backup
// tables emptied and a signed-in administrator.
struct Backup : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string dir = qztest::tempDir("qz-backup");
    std::string admin;

    // The administrator's role is written in lower case with spaces around it, so every test that
    // succeeds with this session also shows that the role check accepts that spelling.
    void SetUp() override {
        for (auto t : kBackupTables) db.truncate({std::string(t)});
        // After the users are emptied: the database checks the administrator on every read.
        admin = addSessionForTest({"ADMIN", "Administrador", " administrador ", "ACTIVO"});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Takes any token, so the access test can also send one that belongs to no session.
    Request request(const std::string& token) const {
        Request r;
        r.path = "/admin/backup.zip";
        r.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + token);
        return r;
    }
    // Runs the download to its end; the bytes go to a file for unzip.
    std::string download(Response& w, const std::string& token) {
        handleBackupZIP(w, request(token));
        EXPECT_TRUE(w.streamer);
        std::string bytes;
        // EXPECT_TRUE does not stop the function, so the streamer is tested again before it is
        // called; an empty one would throw.
        if (w.streamer) w.streamer([&bytes](std::string_view c) {
            bytes.append(c);
            return true;
        });
        std::string path = dir + "/backup.zip";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before unzip opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string entry(const std::string& zip, const std::string& name) {
        return qztest::sh("unzip -p '" + zip + "' '" + name + "'");
    }
};

TEST_F(Backup, EntriesInOrderWithWholeTablesEmptyOnesAndFailures) {
    // Enough rows to show a read that stops at a round limit such as 1000. The last row, g = 2345,
    // has the amount 3517.5, which is checked below.
    db.sql("INSERT INTO periodos_estado (ruc, periodo, estado, mod_total_mes) "
           "SELECT '20555000123', '2026-' || lpad((g % 12 + 1)::text, 2, '0'), 'ABIERTO', g * 1.5 FROM generate_series(1, 2345) g");
    auto hash = hashPassword("Clave-1", 1000);
    ASSERT_TRUE(hash);
    // The first user's name holds angle brackets to test their escaping in the JSON; the two users
    // have passwords stored in different forms, and neither may appear in the backup.
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
           "('ANA', 'Ana <Admin>', 'ADMINISTRADOR', 'ACTIVO', '" + *hash + "'), ('LEGADO', 'Legado', 'LOGISTICA', 'ACTIVO', 'clave-plana')");
    // Makes the read of one table fail. The permission is given back right after the download,
    // before any fatal assertion could leave the test early and the shared database without it.
    db.sql("REVOKE SELECT ON rrhh_distribucion_cc FROM authenticated");
    Response w;
    const std::time_t started = std::time(nullptr);
    std::string zip = download(w, admin);
    const std::time_t finished = std::time(nullptr);
    db.sql("GRANT SELECT ON rrhh_distribucion_cc TO authenticated");

    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "application/zip");
    std::string disposition = w.header("Content-Disposition");
    ASSERT_TRUE(disposition.starts_with("attachment; filename=\"QUIRSOLA ERP_Backup_")) << disposition;
    // The text before the file name is 22 characters long, and the closing quote makes 23 to take
    // off the length.
    std::string fileName = disposition.substr(22, disposition.size() - 23);
    // The date in the name changes on each run, so only its length is compared with a sample.
    EXPECT_EQ(fileName.size(), std::string("QUIRSOLA ERP_Backup_20260305_140709.zip").size()) << fileName;

    std::string want = "manifest.json";
    for (auto t : kBackupTables) want += "\n" + std::string(t) + ".json";
    EXPECT_EQ(qztest::sh("unzip -Z1 '" + zip + "'"), want);
    EXPECT_EQ(qztest::sh("unzip -tq '" + zip + "' >/dev/null && echo sano"), "sano");
    // Sixteen tables and the manifest.
    EXPECT_EQ(qztest::sh("zipinfo -v '" + zip + "' | grep -c 'compression method:.*deflated'"), "17");
    // Every entry is dated when the backup was made, in Lima's time (yyyymmdd.hhmmss as unzip reads it).
    std::string stamps = qztest::sh("zipinfo -T '" + zip + "' | awk 'NF == 8 {print $7}' | sort -u");
    std::tm t{};
    ASSERT_EQ(std::sscanf(stamps.c_str(), "%4d%2d%2d.%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                          &t.tm_sec),
              6)
        << stamps;
    // sort -u leaves one line only when all the entries carry the same date.
    EXPECT_EQ(stamps.find('\n'), std::string::npos) << "one date for all entries: " << stamps;
    // struct tm counts years from 1900 and months from zero, so 2026 becomes 126 and March 2.
    // timegm() then reads the fields as UTC, and since Lima is five hours behind, 18000 seconds
    // are added: 14:07:09 there is 19:07:09 UTC.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // Zip dates have two-second steps: the stamp lies between the request and its answer, within one step.
    const long stamp = static_cast<long>(timegm(&t)) + 5 * 3600;
    EXPECT_GE(stamp, static_cast<long>(started) - 2) << stamps;
    EXPECT_LE(stamp, static_cast<long>(finished) + 2) << stamps;

    std::string manifestText = entry(zip, "manifest.json");
    // Checked on the text because parsing would lose the key order and the indentation.
    EXPECT_TRUE(manifestText.starts_with("{\n  \"app\": \"QUIRSOLA Business Suite\",\n  \"generated_at\": \"")) << manifestText;
    auto manifest = nlohmann::json::parse(manifestText);
    EXPECT_EQ(manifest["ruc"], "20555000123");
    EXPECT_EQ(manifest["version"], "2026.12.55");
    EXPECT_EQ(manifest["tables"].size(), 16u);
    EXPECT_EQ(manifest["tables"][0], "bd_usuarios");
    EXPECT_EQ(manifest["tables"][14], "bd_kardex_movimientos");
    EXPECT_EQ(manifest["tables"][15], "bd_perfil_empresa");
    EXPECT_EQ(manifest["generated_at"].get<std::string>().size(), std::string("2026-03-05T14:07:09-05:00").size());

    auto periodos = nlohmann::json::parse(entry(zip, "periodos_estado.json"));
    ASSERT_EQ(periodos.size(), 2345u);
    EXPECT_EQ(periodos[2344]["mod_total_mes"], 2345 * 1.5);
    // An empty table is written as null, not as an empty array.
    EXPECT_EQ(entry(zip, "bd_maestros.json"), "null");
    // A table that cannot be read becomes an object holding only its error, and the rest of the
    // backup still completes with status 200.
    auto failed = nlohmann::json::parse(entry(zip, "rrhh_distribucion_cc.json"));
    ASSERT_TRUE(failed.is_object());
    EXPECT_EQ(failed.size(), 1u);
    // The type is tested first because get() throws on anything but a string.
    EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty());

    std::string usuariosText = entry(zip, "bd_usuarios.json");
    EXPECT_NE(usuariosText.find("\\u003cAdmin\\u003e"), std::string::npos) << usuariosText;
    auto usuarios = nlohmann::json::parse(usuariosText);
    // The two users and the administrator taking the backup; no stored password value leaves,
    // since none is readable through the REST layer.
    ASSERT_EQ(usuarios.size(), 3u);
    for (auto& u : usuarios) EXPECT_FALSE(u.contains("clave")) << u.dump();
    // The query has no filter, so this also shows that the download left a single audit row, which
    // refers to the archive by its file name.
    EXPECT_EQ(db.sql("SELECT documento_ref || '|' || accion || '|' || modulo || '|' || usuario FROM bd_auditoria"),
              fileName + "|EXPORTAR BACKUP|BACKUP|ADMIN");
}

TEST_F(Backup, StoppedDownloadStillWritesTheAuditRow) {
    Response w;
    handleBackupZIP(w, request(admin));
    ASSERT_TRUE(w.streamer);
    int writes = 0;
    // Accepts the first chunk and refuses the second, as when a browser closes halfway; a third
    // call would raise writes to 3.
    w.streamer([&writes](std::string_view) { return ++writes < 2; });
    EXPECT_EQ(writes, 2);  // nothing more is sent once the window has gone
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria WHERE accion = 'EXPORTAR BACKUP'"), "1");
}

TEST_F(Backup, OnlyAdministrators) {
    std::string operador = addSessionForTest({"OPER", "Operador", "LOGISTICA", "ACTIVO"});
    // The handlers are called directly, not through the router, so the 403 comes from their own
    // check, and an unknown token gets the same answer as a user with another role.
    for (auto handler : {handleBackupPage, handleBackupZIP}) {
        for (std::string token : {operador, std::string("desconocida")}) {
            Response w;
            handler(w, request(token));
            EXPECT_EQ(w.status, 403);
            EXPECT_EQ(w.body, "Solo ADMINISTRADOR\n");
            // A refused request must not leave a streamer behind, since that is what would send
            // the archive.
            EXPECT_FALSE(w.streamer);
        }
    }
    Response page;
    handleBackupPage(page, request(admin));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("⬇ CREAR / DESCARGAR BACKUP"), std::string::npos);
    EXPECT_NE(page.body.find("<span>rrhh_distribucion_cc</span>"), std::string::npos);
    EXPECT_NE(page.body.find("v2026.12.55"), std::string::npos);
}

}  // namespace
}  // namespace qz
