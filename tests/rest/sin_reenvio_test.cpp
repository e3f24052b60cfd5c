// The REST client never sends a write twice by itself: a database that took the request and
// dropped the connection before answering sees it once, and the caller learns that it may be
// applied; reads keep their kept-alive connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/rest.h"
#include "frame/settings.h"

using namespace qz;

namespace {

// A database stand-in at the socket level: it answers reads on the same connection (kept
// alive), and reads a write whole, records it and closes the connection without a byte of answer,
// like a gateway that dies once the database has committed.
class CortaEscrituras {
public:
    CortaEscrituras() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        accept_ = std::thread([this] { aceptar(); });
    }
    ~CortaEscrituras() {
        parar_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        for (auto& t : conexiones_) t.join();
    }
    int port() const { return port_; }
    // Every request received, as "METHOD connection-number".
    std::vector<std::string> recibidas() const {
        std::lock_guard lock(mu_);
        return recibidas_;
    }

private:
    void aceptar() {
        for (int n = 1; !parar_; ++n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            conexiones_.emplace_back([this, c, n] { atender(c, n); });
        }
    }
    void atender(int c, int n) {
        std::string buf;
        for (;;) {
            auto fin = buf.find("\r\n\r\n");
            while (fin == std::string::npos) {
                if (!leer(c, buf)) return cerrar(c);
                fin = buf.find("\r\n\r\n");
            }
            size_t largo = 0;
            const std::string cabeza = buf.substr(0, fin);
            for (const char* nombre : {"Content-Length: ", "content-length: "})
                if (auto at = cabeza.find(nombre); at != std::string::npos) largo = std::strtoul(cabeza.c_str() + at + 16, nullptr, 10);
            while (buf.size() < fin + 4 + largo)
                if (!leer(c, buf)) return cerrar(c);
            const std::string metodo = cabeza.substr(0, cabeza.find(' '));
            buf.erase(0, fin + 4 + largo);
            {
                std::lock_guard lock(mu_);
                recibidas_.push_back(metodo + " " + std::to_string(n));
            }
            if (metodo != "GET") return cerrar(c);
            const std::string respuesta = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
            if (::send(c, respuesta.data(), respuesta.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(respuesta.size()))
                return cerrar(c);
        }
    }
    bool leer(int c, std::string& buf) {
        char tmp[16384];
        while (!parar_) {
            pollfd p{c, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r == 0) continue;
            if (r < 0) return false;
            ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
            if (got <= 0) return false;
            buf.append(tmp, static_cast<size_t>(got));
            return true;
        }
        return false;
    }
    static void cerrar(int c) { ::close(c); }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> parar_{false};
    std::thread accept_;
    std::vector<std::thread> conexiones_;  // joined at the end; only the accept thread adds
    mutable std::mutex mu_;
    std::vector<std::string> recibidas_;
};

class SinReenvio : public ::testing::Test {
protected:
    void TearDown() override {
        overrideSetting("rest_url", "");
        overrideSetting("rest_key", "");
    }
};

TEST_F(SinReenvio, UnaEscrituraCuyaConexionMuereSeEnviaUnaVez) {
    struct Case {
        const char* name;
        const char* method;
        std::optional<std::string> body;
    } cases[] = {
        {"función (POST)", "POST", std::string(R"({"p_payload":{"monto":100}})")},
        {"cambio de filas (PATCH)", "PATCH", std::string(R"({"estado":"REVERTIDO"})")},
        {"borrado (DELETE)", "DELETE", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CortaEscrituras db;
        overrideSetting("rest_url", "http://127.0.0.1:" + std::to_string(db.port()));
        overrideSetting("rest_key", "clave-de-prueba");
        // A read first leaves a kept-alive connection in the pool: the one curl would pick, find
        // dead after the write, and send the write on again.
        auto lectura = supabaseRequest("GET", "bd_pagos?select=id");
        ASSERT_TRUE(lectura) << lectura.error();
        EXPECT_FALSE(escrituraSinRespuesta());
        ASSERT_TRUE(supabaseRequest("GET", "bd_pagos?select=id"));

        auto escritura = supabaseRequest(c.method, "rpc/quirsola_registrar_pago", c.body);
        ASSERT_FALSE(escritura);
        EXPECT_TRUE(escrituraSinRespuesta()) << escritura.error();

        auto recibidas = db.recibidas();
        // Both reads went over one connection; the write once, over a connection of its own.
        ASSERT_EQ(recibidas.size(), 3u) << testing::PrintToString(recibidas);
        EXPECT_EQ(recibidas[0], "GET 1");
        EXPECT_EQ(recibidas[1], "GET 1");
        EXPECT_EQ(recibidas[2], std::string(c.method) + " 2");

        // The next read still works, on a new connection: nothing of the write carries over.
        ASSERT_TRUE(supabaseRequest("GET", "bd_pagos?select=id"));
        EXPECT_FALSE(escrituraSinRespuesta());
    }
}

TEST_F(SinReenvio, UnaEscrituraQueNoSalioNoSeDaPorPosiblementeGuardada) {
    int port;
    {
        CortaEscrituras cerrado;
        port = cerrado.port();
    }
    overrideSetting("rest_url", "http://127.0.0.1:" + std::to_string(port));
    overrideSetting("rest_key", "clave-de-prueba");
    auto escritura = supabaseRequest("POST", "rpc/quirsola_registrar_pago", std::string("{}"));
    ASSERT_FALSE(escritura);
    EXPECT_FALSE(escrituraSinRespuesta()) << escritura.error();  // connection refused: nothing left
}

}  // namespace
