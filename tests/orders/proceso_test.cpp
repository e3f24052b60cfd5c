// Order creation through the running program over real sockets: a burst of saves from eight
// windows, one run cut by kill -9, every order stored whole or not at all, every save its own number.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>

#include "frame/password.h"
#include "tests/orders/entorno.h"
#include "tests/support/sql.h"

namespace orderstest {
namespace {

using namespace std::chrono_literals;

// The real program against the suite's database and sandbox, with the suite's stored RUC/DNI token.
struct Programa {
    qztest::Child child;
    int port = 0;

    void start(const Pila& pila) {
        child = qztest::spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {},
                              {"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + pila.root,
                               "QUIRSOLA_CONFIG=" + pila.root + "/none.json", "QUIRSOLA_REST_URL=" + pila.db.restUrl,
                               "QUIRSOLA_REST_KEY=" + pila.db.apiKey, "QUIRSOLA_RUCDNI_BASE=" + pila.sandbox.baseUrl(),
                               "QUIRSOLA_KEY_FILE=" + pila.root + "/claves/clave.bin"},
                              pila.root + "/erp.log");
        ASSERT_TRUE(child.waitFor("/\n", 30s)) << child.output;
        auto at = child.output.find("http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos);
        port = std::stoi(child.output.substr(at + 17));
    }
    std::string login() const {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Post("/api/login", R"({"User":"RAFAGA","Pass":"Rafaga-2026"})", "application/json");
        if (!res || res->status != 200) return "";
        std::string cookie = res->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
};

class Proceso : public ConPila {
protected:
    void SetUp() override {
        ConPila::SetUp();
        if (HasFatalFailure()) return;
        auto hash = qz::hashPassword("Rafaga-2026", 1000);
        ASSERT_TRUE(hash);
        db.sql("DELETE FROM bd_usuarios WHERE usuario = 'RAFAGA'; INSERT INTO bd_usuarios (usuario, nombre_completo, rol, "
               "estado, clave) VALUES ('RAFAGA', 'Rafael Ráfaga', 'LOGISTICA', 'ACTIVO', " + qztest::lit(*hash) + ")");
    }

    // Eight windows saving one order after another until told to stop; the numbers of the saves
    // answered 200 and the count of every other answer.
    struct Resultado {
        std::vector<std::string> numeros;
        int fallidas = 0;
    };
    static Resultado rafaga(const Programa& erp, const std::string& cookie, std::atomic<bool>& parar) {
        Resultado r;
        std::mutex mu;
        std::vector<std::thread> hilos;
        for (int i = 0; i < 8; ++i) {
            hilos.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", erp.port);
                c.set_read_timeout(30, 0);
                Json body = ordenBase();
                if (i % 2) body["items"].push_back(body["items"][0]);  // orders of one and of two lines
                while (!parar) {
                    auto res = c.Post("/api/ordenes/nueva", {{"Cookie", cookie}}, body.dump(), "application/json");
                    std::lock_guard lock(mu);
                    if (res && res->status == 200) {
                        r.numeros.push_back(Json::parse(res->body).value("nro", ""));
                        continue;
                    }
                    ++r.fallidas;
                    if (!res) return;  // the program is gone
                }
            });
        }
        for (auto& h : hilos) h.join();
        return r;
    }

    // Orders that lack their commitment or audit row, or a commitment or audit row whose order
    // has no line: none may exist.
    std::string incompletas() const {
        return db.sql(
            "SELECT count(*) FROM ("
            " SELECT nro_oc AS nro FROM bd_control GROUP BY nro_oc"
            " HAVING NOT EXISTS (SELECT 1 FROM bd_pagos p WHERE p.nro_orden = nro_oc AND p.tipo_movimiento = 'COMPROMISO')"
            "   OR NOT EXISTS (SELECT 1 FROM bd_auditoria a WHERE a.documento_ref = nro_oc AND a.accion = 'CREACIÓN')"
            " UNION ALL SELECT nro_orden FROM bd_pagos p WHERE NOT EXISTS (SELECT 1 FROM bd_control c WHERE c.nro_oc = p.nro_orden)"
            " UNION ALL SELECT documento_ref FROM bd_auditoria a WHERE a.accion = 'CREACIÓN'"
            "   AND NOT EXISTS (SELECT 1 FROM bd_control c WHERE c.nro_oc = a.documento_ref)) x");
    }
};

TEST_F(Proceso, KillNueveEnMediaRafagaDejaCadaOrdenEntera) {
    Programa erp;
    erp.start(pila);
    ASSERT_FALSE(HasFatalFailure());
    const std::string cookie = erp.login();
    ASSERT_FALSE(cookie.empty());
    std::atomic<bool> parar = false;
    Resultado r;
    std::thread t([&] { r = rafaga(erp, cookie, parar); });
    // Cut the program once saves are flowing.
    for (auto limite = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < limite && count("bd_control") == "0";)
        std::this_thread::sleep_for(20ms);
    ::kill(erp.child.pid, SIGKILL);
    t.join();
    erp.child.kill();
    // Saves still inside the database when the program died end one way or the other: wait for
    // the gateway to finish them before reading.
    for (int i = 0; i < 100 && db.sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                      "query LIKE '%quirsola_crear_orden%' AND pid <> pg_backend_pid()") != "0";
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(std::stoi(count("bd_control")), 0);
    EXPECT_EQ(incompletas(), "0");
    // Each order has exactly the lines of one save: one or two.
    EXPECT_EQ(db.sql("SELECT count(*) FROM (SELECT nro_oc FROM bd_control GROUP BY nro_oc HAVING count(*) NOT IN (1, 2)) x"), "0");
}

TEST_F(Proceso, OchoVentanasDuranteVeinteSegundosCadaUnaConSuNumero) {
    Programa erp;
    erp.start(pila);
    ASSERT_FALSE(HasFatalFailure());
    const std::string cookie = erp.login();
    ASSERT_FALSE(cookie.empty());
    std::atomic<bool> parar = false;
    Resultado r;
    std::thread t([&] { r = rafaga(erp, cookie, parar); });
    std::this_thread::sleep_for(20s);  // the length of the burst itself
    parar = true;
    t.join();
    EXPECT_EQ(r.fallidas, 0);
    ASSERT_GT(r.numeros.size(), 8u);
    const std::set<std::string> distintos(r.numeros.begin(), r.numeros.end());
    EXPECT_EQ(distintos.size(), r.numeros.size());
    EXPECT_EQ(count("bd_pagos", "tipo_movimiento = 'COMPROMISO'"), std::to_string(r.numeros.size()));
    EXPECT_EQ(incompletas(), "0");
}

}  // namespace
}  // namespace orderstest
