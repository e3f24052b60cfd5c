// Test support: a TCP relay between the program and the gateway that can lose a write's answer.
//
//   qztest::ProxyCorte proxy(db.restPort);   // listens on proxy.port()
//   proxy.cortarEscrituras("/rpc/quirsola_registrar_pago");  // from now on: a write whose request
//                                            // line holds that text reaches the gateway, which runs
//                                            // and commits it, and the connection is dropped as its
//                                            // answer starts to come back ("" stops cutting)
//   proxy.cortarEscrituras(ruta, qztest::ProxyCorte::Corte::Proxy504);  // the program gets a
//                                            // proxy's 504 instead (or the gateway's own 503, or a
//                                            // 500 with a JSON error body)
//   proxy.cortadas();                        // how many answers were lost so far
//   proxy.caerAlCortar(true);                // after the next cut the gateway looks down: every
//                                            // connection is closed and new ones are dropped
//   proxy.caerTras("/rpc/quirsola_x");       // the same once the answer of that request has come
//                                            // back, at the next request
//   proxy.callar(true);                      // the gateway hangs, as a stopped process does:
//                                            // connections are taken and held, nothing is relayed
//                                            // either way until callar(false)
//   proxy.levantar();                        // relays again
//   proxy.enviado();                         // every byte the program sent through it so far
// Reads pass through untouched. The answer is dropped only once its first bytes arrived: the
// gateway answers after the database has committed, so the write is stored when it is cut.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class ProxyCorte {
public:
    explicit ProxyCorte(int upstreamPort) : upstream_(upstreamPort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 64);
        accept_ = std::thread([this] { aceptar(); });
    }
    ~ProxyCorte() {
        parar_ = true;
        accept_.join();
        ::close(fd_);
        std::lock_guard lock(mu_);
        for (auto& t : relays_) t.join();
    }
    ProxyCorte(const ProxyCorte&) = delete;
    ProxyCorte& operator=(const ProxyCorte&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What reaches the program instead of the committed write's answer.
    enum class Corte {
        Cortar,        // nothing: the connection drops
        Proxy504,      // a proxy's "504 Gateway Timeout" page
        Gateway503,    // the gateway's own 503 PGRST000 (its database connection dropped)
        Error500Json,  // a 500 whose body is a JSON error, as a server in between may write one
    };
    void cortarEscrituras(const std::string& ruta, Corte corte = Corte::Cortar) {
        std::lock_guard lock(mu_);
        ruta_ = ruta;
        corte_ = corte;
    }
    int cortadas() const { return cortadas_; }
    void caerAlCortar(bool si) { caerAlCortar_ = si; }
    void caerTras(const std::string& ruta) {
        std::lock_guard lock(mu_);
        rutaCaida_ = ruta;
    }
    void levantar() {
        std::lock_guard lock(mu_);
        rutaCaida_.clear();
        caerAlCortar_ = false;
        caerPendiente_ = false;
        caido_ = false;
    }
    bool caido() const { return caido_; }
    std::string enviado() const {
        std::lock_guard lock(mu_);
        return enviado_;
    }
    void callar(bool si) { callado_ = si; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void aceptar() {
        while (!parar_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (caerPendiente_) caido_ = true;
            if (caido_) {
                ::close(c);
                continue;
            }
            std::lock_guard lock(mu_);
            relays_.emplace_back([this, c] { relevar(c); });
        }
    }

    // Relays one connection both ways. The method of the request under way is the first word the
    // client sends after the previous answer began.
    void relevar(int cliente) {
        int gw = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(upstream_);
        if (::connect(gw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(gw);
            ::close(cliente);
            return;
        }
        std::string metodo;
        bool cortable = false, tiraTras = false;
        bool peticionNueva = true;
        char buf[65536];
        while (!parar_ && !caido_) {
            if (callado_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd p[2] = {{cliente, POLLIN, 0}, {gw, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                ssize_t n = ::recv(cliente, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (peticionNueva) {
                    if (caerPendiente_) {
                        caido_ = true;
                        break;
                    }
                    std::string inicio(buf, static_cast<size_t>(n));
                    const std::string lineaPeticion = inicio.substr(0, inicio.find('\r'));
                    metodo = inicio.substr(0, inicio.find(' '));
                    std::lock_guard lock(mu_);
                    cortable = !ruta_.empty() && lineaPeticion.find(ruta_) != std::string::npos;
                    tiraTras = !rutaCaida_.empty() && lineaPeticion.find(rutaCaida_) != std::string::npos;
                    peticionNueva = false;
                }
                {
                    std::lock_guard lock(mu_);
                    enviado_.append(buf, static_cast<size_t>(n));
                }
                if (!enviar(gw, buf, static_cast<size_t>(n))) break;
            }
            if (p[1].revents) {
                ssize_t n = ::recv(gw, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (!peticionNueva && metodo != "GET" && metodo != "HEAD" && cortable) {
                    ++cortadas_;
                    Corte corte;
                    {
                        std::lock_guard lock(mu_);
                        corte = corte_;
                    }
                    if (corte == Corte::Proxy504) {
                        const std::string pagina = "<html><body><h1>504 Gateway Time-out</h1></body></html>";
                        const std::string a = "HTTP/1.1 504 Gateway Time-out\r\nContent-Type: text/html\r\nContent-Length: " +
                                              std::to_string(pagina.size()) + "\r\nConnection: close\r\n\r\n" + pagina;
                        (void)enviar(cliente, a.data(), a.size());
                    } else if (corte == Corte::Gateway503) {
                        const std::string json = R"({"code":"PGRST000","details":"server closed the connection unexpectedly",)"
                                                 R"("hint":null,"message":"Database connection error. Retrying the connection."})";
                        const std::string a = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
                        (void)enviar(cliente, a.data(), a.size());
                    } else if (corte == Corte::Error500Json) {
                        const std::string json = R"({"code":"XX000","details":null,"hint":null,"message":"internal error"})";
                        const std::string a = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
                        (void)enviar(cliente, a.data(), a.size());
                    }
                    if (caerAlCortar_) caido_ = true;
                    break;  // the answer is lost on the way: both sides closed
                }
                if (!peticionNueva && tiraTras) caerPendiente_ = true;
                peticionNueva = true;
                if (!enviar(cliente, buf, static_cast<size_t>(n))) break;
            }
        }
        ::close(gw);
        ::close(cliente);
    }

    static bool enviar(int fd, const char* data, size_t n) {
        size_t hecho = 0;
        while (hecho < n) {
            ssize_t k = ::send(fd, data + hecho, n - hecho, MSG_NOSIGNAL);
            if (k <= 0) return false;
            hecho += static_cast<size_t>(k);
        }
        return true;
    }

    int upstream_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> parar_{false};
    std::atomic<int> cortadas_{0};
    std::atomic<bool> caido_{false}, caerAlCortar_{false}, caerPendiente_{false}, callado_{false};
    std::string rutaCaida_;
    std::thread accept_;
    mutable std::mutex mu_;  // guards relays_, ruta_ and enviado_
    std::string enviado_;
    std::vector<std::thread> relays_;
    std::string ruta_;
    Corte corte_ = Corte::Cortar;
};

}  // namespace qztest
