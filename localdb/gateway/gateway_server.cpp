// The gateway assembled: database pool, catalogue and its listener, HTTP or HTTPS server.
#include "localdb/gateway/gateway_server.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include "localdb/gateway/catalog.h"
#include "localdb/gateway/http_transport.h"
#include "localdb/gateway/pg_pool.h"
#include "localdb/gateway/rest_handlers.h"
#include "localdb/gateway/schema_listener.h"

namespace qzrest {

struct GatewayServer::Impl {
    GatewayOptions opt;
    CatalogStore store;
    PgPool pool;
    SchemaListener listener;
    std::unique_ptr<RestHttpServer> http;
    int port = 0;

    explicit Impl(GatewayOptions o)
        : opt(std::move(o)), pool(opt.conninfo, opt.dbConnections), listener(opt.conninfo, store, [this] { pool.invalidatePrepared(); }) {}
};

GatewayServer::GatewayServer(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GatewayServer::~GatewayServer() { stop(); }

Outcome<int> GatewayServer::start() {
    // A client that leaves mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto& o = impl_->opt;
    if (o.jwtSecret.size() < 32) return fail(500, "CONFIG", "falta el secreto JWT (32 caracteres o más)");
    SSL_CTX* tls = nullptr;
    if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
        auto ctx = makeTlsContext(o.tlsCert, o.tlsKey);
        if (!ctx) return std::unexpected(ctx.error());
        tls = *ctx;
    }
    impl_->http = std::make_unique<RestHttpServer>(tls);
    auto started = impl_->listener.start();
    if (!started) return std::unexpected(started.error());
    // A thread per connection: peers that send their heads slowly never hold every worker.
    size_t connections = o.maxConnections;
    impl_->http->new_task_queue = [connections] { return new qz::BoundedThreadPerTask(connections); };
    // Headers and body go out in separate writes: without this, Nagle and delayed ACKs add ~40 ms.
    impl_->http->set_tcp_nodelay(true);
    HandlerConfig hc{o.jwtSecret, o.keys, o.maxRows, o.maxBodyBytes};
    mountRestRoutes(*impl_->http, hc, impl_->pool, impl_->store);
    if (o.port == 0) {
        impl_->port = impl_->http->bind_to_any_port(o.host);
        if (impl_->port <= 0) return fail(500, "BIND", "no se pudo abrir un puerto en " + o.host);
    } else {
        if (!impl_->http->bind_to_port(o.host, o.port)) return fail(500, "BIND", "no se pudo abrir el puerto " + std::to_string(o.port));
        impl_->port = o.port;
    }
    (void)impl_->http->widenListenQueue(1024);
    return impl_->port;
}

void GatewayServer::serve() {
    if (impl_->http) impl_->http->listen_after_bind();
}

void GatewayServer::stop() {
    if (impl_->http) impl_->http->stop();
    impl_->listener.stop();
}

std::string GatewayServer::address() const {
    bool tls = !impl_->opt.tlsCert.empty();
    return std::string(tls ? "https://" : "http://") + impl_->opt.host + ":" + std::to_string(impl_->port);
}

unsigned long GatewayServer::catalogLoads() const { return impl_->listener.loads(); }

Outcome<std::string> readSecretFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return fail(500, "CONFIG", "no se pudo leer el archivo del secreto JWT: " + path);
    std::string line;
    std::getline(in, line);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    line.erase(0, start);
    if (line.empty()) return fail(500, "CONFIG", "el archivo del secreto JWT está vacío: " + path);
    return line;
}

Outcome<ProjectKeys> readApiKeysFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return fail(500, "CONFIG", "no se pudo leer el archivo de claves API: " + path);
    ProjectKeys keys;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.starts_with("publishable=")) keys.publishable = line.substr(12);
        else if (line.starts_with("secret=")) keys.secret = line.substr(7);
    }
    // A key of the current form is long and random; anything else would open the project to guesses.
    for (const std::string* k : {&keys.publishable, &keys.secret})
        if (!k->empty() && (k->size() < 32 || !k->starts_with("sb_")))
            return fail(500, "CONFIG", "clave API no válida en " + path);
    return keys;
}

}  // namespace qzrest
