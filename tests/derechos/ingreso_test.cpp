// The sign-in under guessing, over real sockets through the gateway with the public key alone: an
// attacker on another address can neither keep a user with the right password out nor make the
// database hash and write for every guess, and the administrator's recovery lifts a lock.
// Loopback has a whole network of addresses: the attacker's requests leave from 127.0.0.2.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/auth.h"
#include "frame/password.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kBloqueo = "Demasiados intentos fallidos con este usuario: espere unos minutos antes de volver a intentar";
constexpr const char* kIncorrectos = "usuario o contraseña incorrectos";

size_t guardar(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct Answer {
    long status = 0;
    Json json;
};

struct Ingreso : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();

    void SetUp() override {
        ASSERT_TRUE(db.ready());
        db.truncate({"bd_usuarios", "bd_auditoria", "quirsola_interno.intentos_ingreso", "quirsola_interno.intentos_origen",
                     "quirsola_interno.sesiones"});
        db.sql("UPDATE quirsola_interno.ajustes_ingreso SET fallos_permitidos = 5, bloqueo_segundos = 60, bloqueo_maximo_segundos = 3600, "
               "fallos_por_origen = 20, ventana_origen_segundos = 600");
        // The program's own bcrypt cost, so a check costs what it costs in use.
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
               "('ADMIN', 'ADMINISTRADOR DEL SISTEMA', 'ADMINISTRADOR', 'ACTIVO', extensions.crypt('Admin-Clave-1', extensions.gen_salt('bf', 10)))");
    }

    // A sign-in sent from the given loopback address with the publishable key, as apikey alone.
    Answer iniciar(const std::string& desde, const std::string& usuario, const std::string& clave) const {
        CURL* c = curl_easy_init();
        std::string body = Json{{"p_usuario", usuario}, {"p_clave", clave}}.dump(), out;
        const std::string url = db.restUrl + "/rest/v1/rpc/quirsola_iniciar_sesion", interfaz = "host!" + desde,
                          apikey = "apikey: " + db.publishableKey;
        curl_slist* h = curl_slist_append(nullptr, apikey.c_str());
        h = curl_slist_append(h, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_INTERFACE, interfaz.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, guardar);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        Answer a;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
        a.json = Json::parse(out, nullptr, false);
        return a;
    }
    static bool entro(const Answer& a) { return a.status == 200 && a.json.is_object() && a.json.contains("token"); }
    std::string error(const Answer& a) const { return a.json.is_object() ? a.json.value("error", "") : ""; }
};

TEST_F(Ingreso, AnAttackerElsewhereCannotKeepTheRightPasswordOut) {
    std::atomic<bool> fin{false};
    std::atomic<int> intentos{0}, bloqueados{0};
    // Ten guesses a second at ADMIN from another address, for as long as the user signs in.
    std::thread atacante([&] {
        auto siguiente = std::chrono::steady_clock::now();
        while (!fin) {
            auto a = iniciar("127.0.0.2", "admin  ", "adivina-" + std::to_string(intentos++));
            if (error(a) == kBloqueo) ++bloqueados;
            siguiente += 100ms;
            std::this_thread::sleep_until(siguiente);
        }
    });
    // The user signs in with the right password every few seconds meanwhile: every time, once the
    // attacker's guesses have locked the name for the attacker's address.
    std::vector<std::string> fallidos;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(2s);
        auto a = iniciar("127.0.0.1", "admin", "Admin-Clave-1");
        if (!entro(a)) fallidos.push_back(std::to_string(a.status) + " " + a.json.dump());
    }
    fin = true;
    atacante.join();
    EXPECT_TRUE(fallidos.empty()) << fallidos.size() << " sign-ins refused, the first: " << fallidos.front();
    EXPECT_GT(bloqueados.load(), intentos.load() / 2) << "the attacker's guesses are held off: " << intentos.load();
    EXPECT_EQ(error(iniciar("127.0.0.2", "ADMIN", "Admin-Clave-1")), kBloqueo) << "the right password from the attacker's address";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.sesiones"), "4");
}

TEST_F(Ingreso, GuessesAtOneNameAndSpraysAcrossNamesCostAHandfulOfChecksAndBoundedRows) {
    // Two hundred guesses at one name, 32 at a time: five at most are checked (one at a time; a guess
    // sent beside one under way is refused at once), the rest refused before the hash and any write.
    auto enParalelo = [&](int total, auto intento) {
        std::atomic<int> siguiente{0};
        std::vector<std::thread> clientes;
        for (int k = 0; k < 32; ++k)
            clientes.emplace_back([&] {
                for (int i = siguiente++; i < total; i = siguiente++) intento(i);
            });
        for (auto& t : clientes) t.join();
    };
    std::atomic<int> incorrectos{0};
    enParalelo(200, [&](int i) {
        if (error(iniciar("127.0.0.2", "ADMIN", "adivina-" + std::to_string(i))) == kIncorrectos) ++incorrectos;
    });
    // Every check counts: at most the five that lock the name, none while it is locked.
    const int revisadas = std::stoi(db.scalar("SELECT fallos + 5 * bloqueos FROM quirsola_interno.intentos_ingreso WHERE usuario = 'ADMIN'"));
    EXPECT_GE(revisadas, 1);
    EXPECT_LE(revisadas, 5);
    EXPECT_EQ(incorrectos.load(), std::min(revisadas, 4));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE detalle_cambio <> '5 intentos fallidos desde 127.0.0.2: bloqueado 60 s'"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria"), revisadas == 5 ? "1" : "0") << "one row for a lock, none for a failure";

    // A spray across a thousand names from one address: held off after its limit, whatever the names.
    db.truncate({"bd_auditoria", "quirsola_interno.intentos_ingreso", "quirsola_interno.intentos_origen"});
    enParalelo(1000, [&](int i) { iniciar("127.0.0.3", "NOMBRE" + std::to_string(i), "adivina"); });
    const int filas = std::stoi(db.scalar("SELECT count(*) FROM quirsola_interno.intentos_ingreso"));
    EXPECT_LE(filas, 20 + 32) << "the address's limit, and the guesses already under way when it was reached";
    EXPECT_LE(std::stoi(db.scalar("SELECT count(*) FROM bd_auditoria")), 2);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE detalle_cambio LIKE '20 intentos fallidos desde 127.0.0.3 %'"), "1");
    EXPECT_EQ(error(iniciar("127.0.0.3", "ADMIN", "Admin-Clave-1")), kBloqueo) << "the sprayer's address is held off";
    EXPECT_TRUE(entro(iniciar("127.0.0.1", "ADMIN", "Admin-Clave-1"))) << "another address is not";

    // Rows of a day without a failure go as new failures come.
    db.sql("UPDATE quirsola_interno.intentos_ingreso SET ultimo_fallo = now() - interval '2 days', bloqueado_hasta = NULL");
    db.sql("UPDATE quirsola_interno.intentos_origen SET desde = now() - interval '2 days', bloqueado_hasta = NULL");
    for (int i = 0; i < 3; ++i) iniciar("127.0.0.4", "OTRO" + std::to_string(i), "adivina");
    EXPECT_EQ(db.scalar("SELECT string_agg(usuario, ',' ORDER BY usuario) FROM quirsola_interno.intentos_ingreso"), "OTRO0,OTRO1,OTRO2");
    EXPECT_EQ(db.scalar("SELECT string_agg(origen, ',') FROM quirsola_interno.intentos_origen"), "127.0.0.4");
}

TEST_F(Ingreso, NamesAndPasswordsOfAbsurdLengthAreRefusedAsAWrongPassword) {
    for (auto [usuario, clave] : {std::pair{std::string(300000, 'A'), std::string("x")}, std::pair{std::string("ADMIN"), std::string(300000, 'x')}}) {
        auto a = iniciar("127.0.0.2", usuario, clave);
        EXPECT_EQ(a.status, 200) << a.json.dump().substr(0, 300);
        EXPECT_EQ(error(a), kIncorrectos);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.intentos_ingreso"), "0");
}

TEST_F(Ingreso, TheServiceKeysRecoveryLiftsTheLockAndSaysSo) {
    for (int i = 0; i < 5; ++i) iniciar("127.0.0.1", "ADMIN", "adivina");
    ASSERT_EQ(error(iniciar("127.0.0.1", "ADMIN", "Admin-Clave-1")), kBloqueo);
    int status = 0;
    const std::string out = qztest::sh("env QUIRSOLA_REST_URL=" + db.restUrl + " QUIRSOLA_REST_KEY=" + db.publishableKey +
                                           " QUIRSOLA_REST_SERVICE_KEY=" + db.secretKey +
                                           " QUIRSOLA_ADMIN_PASSWORD=Recuperada-1 " QZ_BINARY_DIR "/frame/quirsola-admin create admin 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("administrador admin listo\nbloqueo por intentos fallidos levantado"), std::string::npos) << out;
    EXPECT_TRUE(entro(iniciar("127.0.0.1", "ADMIN", "Recuperada-1")));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE accion = 'DESBLOQUEO DE INGRESO' AND documento_ref = 'ADMIN'"), "1");
}

}  // namespace

namespace {

// A user whose password the earlier program stored (600,000 rounds of PBKDF2), on a database that
// loaded it as this program keeps it, signs in through the program under the public role's 3 s
// statement timeout, with other sign-ins under way, and leaves with the current hash.
TEST_F(Ingreso, AnEarlierProgramsValueSignsInWithinThePublicRolesTimeoutAndIsUpgraded) {
    ASSERT_EQ(db.scalar("SELECT rolconfig::text FROM pg_roles WHERE rolname = 'anon'"), "{statement_timeout=3s}");
    auto anterior = qz::hashPassword("Vieja-Clave-1");
    ASSERT_TRUE(anterior && anterior->starts_with("pbkdf2_sha256$600000$"));
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('PBK', 'PBK', 'LOGISTICA', 'ACTIVO', "
           "quirsola_interno.envolver_pbkdf2(" + qztest::lit(*anterior) + "))");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_usuarios WHERE clave LIKE " + qztest::lit("%" + anterior->substr(anterior->rfind('$') + 1))), "0")
        << "the digest itself is not kept";

    // The salt asked for tells a name that holds such a value from one that does not by nothing.
    auto forma = [](const Answer& a) {
        auto d = a.json.value("derivar", Json());
        return std::to_string(d.value("vueltas", 0)) + "/" + std::to_string(d.value("sal", std::string()).size());
    };
    EXPECT_EQ(forma(iniciar("127.0.0.1", "PBK", "x")), "600000/24");
    EXPECT_EQ(forma(iniciar("127.0.0.1", "NADIE", "x")), "600000/24");
    EXPECT_EQ(forma(iniciar("127.0.0.1", "ADMIN", "x")), "600000/24");

    std::atomic<bool> fin{false};
    std::thread otros([&] {
        for (int i = 0; !fin; ++i) iniciar("127.0.0.6", "ADMIN", "Admin-Clave-1");
    });
    auto mala = qz::authenticate("pbk", "Otra-Clave-1");
    auto entrado = qz::authenticate("pbk", "Vieja-Clave-1");
    fin = true;
    otros.join();
    ASSERT_TRUE(entrado) << entrado.error();
    EXPECT_EQ(entrado->user.usuario, "PBK");
    EXPECT_FALSE(mala);
    EXPECT_EQ(db.scalar("SELECT left(clave, 7) FROM bd_usuarios WHERE usuario = 'PBK'"), "$2a$10$");
    // No earlier value is left: sign-ins go in one request again.
    EXPECT_FALSE(iniciar("127.0.0.1", "NADIE", "x").json.contains("derivar"));
    EXPECT_TRUE(qz::authenticate("PBK", "Vieja-Clave-1"));
}

}  // namespace
