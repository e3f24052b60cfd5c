// Shared stack of the registry suites: the real database behind the gateway, the real sandbox
// over plain HTTP, a private local data folder and a stored RUC/DNI token.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "frame/auth.h"
#include "frame/http/http.h"
#include "frame/settings.h"
#include "masterdata/anexos_sunat.h"
#include "masterdata/api_credentials.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/requests.h"
#include "tests/support/stack.h"

namespace padrontest {

using Json = nlohmann::json;

using qztest::b64url;
using qztest::tokenPadron;

// The destructor stops the sandbox before deleting the root folder, so the process is not still
// using files there. The error_code overload keeps a failed deletion from throwing out of a
// destructor.
struct Pila : qztest::PilaConsultas {
    Pila() : PilaConsultas("qzpadron") {}
    ~Pila() {
        sandbox.stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Built on the first call and kept until the program exits, so tables and sandbox state
    // outlive a test and SetUp has to clear them.
    static Pila& shared() {
        static Pila p;
        return p;
    }

    void control(const std::string& path, const Json& body) const { sandbox.control(path, body); }
    // What the program sent to the sandbox since the last reset.
    Json log() const { return sandbox.log(); }
    std::string dataDir() const { return root + "/QUIRSOLA/ERP"; }
};

class Registro : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;
    std::string cookie;

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs without a sandbox
        // port.
        ASSERT_GT(pila.port, 0) << "quirsola-sandbox no arrancó";
        db.truncate({"bd_maestros", "bd_direcciones_ruc", "bd_auditoria"});
        pila.control("/__sandbox/reset", Json::object());
        // The cached annex would carry one test's download into the next. The file may not exist
        // yet, hence the ignored error.
        std::error_code ec;
        std::filesystem::remove(qz::sunatAnexoCachePath(), ec);
        qz::overrideSetting("sunat_anexo_url",
                            "http://127.0.0.1:" + std::to_string(pila.port) + "/descargaPRR/padron_reducido_local_anexo.zip");
        cookie = "quirsola_session=" + qz::addSessionForTest(qz::User{"LOGISTICA1", "Ana Logística", "OPERADOR", "ACTIVO"});
    }

    qz::Request req(const std::string& method, const std::string& path, const std::string& query = "",
                    const std::string& body = "") const {
        return qztest::jsonRequest(method, path, query, body, cookie);
    }
    // The count comes back as text, so compare with "1" and not 1. The condition is pasted into
    // the SQL as written.
    std::string count(const std::string& table, const std::string& where = "true") const {
        return db.sql("SELECT count(*) FROM " + table + " WHERE " + where);
    }
};

}  // namespace padrontest
