// The shared outbound HTTP client over libcurl: one deadline per exchange, capped bodies, checked
// redirects, kept-alive connections for the callers that may reuse them, one trust store per process.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "frame/outbound_pool.h"
#include "frame/settings.h"
#include "platform/boot_clock.h"
#include "platform/env.h"

namespace qz {

namespace {

constexpr int kMaxRedirects = 10;

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Scheme, host and port (the default port filled in) of an absolute address; nullopt when it does not parse.
std::optional<Origin> originOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            out = Origin{lowerAscii(scheme), lowerAscii(host), port};
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// The address as shown in error texts: without query and fragment, so nothing a caller put there
// (filter values, signed parameters) is repeated to the user.
std::string addressForErrors(const std::string& url) {
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

struct Exchange {
    HttpAnswer answer;
    size_t maxBody = 0;
    bool truncate = false;
    bool tooLarge = false;
    bool cut = false;
};

// A body of known length gets its room at its first bytes: a page of a whole-table read is
// megabytes, and growing it chunk by chunk copies it again at every doubling.
void reservarLargoAnunciado(Exchange& ex) {
    auto it = ex.answer.headers.find("Content-Length");
    if (it == ex.answer.headers.end()) return;
    const std::string& texto = it->second;
    size_t largo = 0;
    auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), largo);
    if (ec == std::errc() && fin == texto.data() + texto.size() && largo <= ex.maxBody) ex.answer.body.reserve(largo);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (ex->answer.body.empty()) reservarLargoAnunciado(*ex);
    if (ex->answer.body.size() + len > ex->maxBody) {
        if (ex->truncate) {
            ex->answer.body.append(data, ex->maxBody - ex->answer.body.size());
            ex->cut = true;
            return 0;  // nothing more is wanted: stop reading
        }
        ex->tooLarge = true;
        return 0;  // makes curl abort the transfer
    }
    ex->answer.body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line (an interim 100 answer, a proxy's CONNECT answer) starts a new header set.
    if (line.starts_with("HTTP/")) {
        ex->answer.headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->answer.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

// The trust store of every outbound TLS connection: the system authorities and the settings'
// extra CA bundle, decoded once per bundle and shared (read-only) by every connection, instead of
// parsing the whole system bundle again for each handshake.
X509_STORE* trustStore(const std::string& extraCA) {
    static std::mutex mu;
    static std::map<std::string, X509_STORE*> stores;  // kept for the life of the process
    std::lock_guard lock(mu);
    if (auto it = stores.find(extraCA); it != stores.end()) return it->second;
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    bool ok = X509_STORE_set_default_paths(store) == 1;
    if (ok && !extraCA.empty()) ok = X509_STORE_load_file(store, extraCA.c_str()) == 1;
    if (!ok) {
        X509_STORE_free(store);  // not kept: a bundle mended later is read again
        return nullptr;
    }
    stores.emplace(extraCA, store);
    return store;
}

CURLcode useTrustStore(CURL*, void* sslctx, void* user) {
    X509_STORE* store = trustStore(*static_cast<const std::string*>(user));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes its own reference
    return CURLE_OK;
}

// Windows keeps its authorities in its own certificate store, not in files OpenSSL reads: curl
// imports them (and the settings' extra bundle) into each connection's store itself. An extra
// bundle that does not load is refused here as elsewhere, where curl would pass over it beside
// the Windows authorities.
#ifdef _WIN32
CURLcode checkExtraCA(CURL*, void*, void* user) {
    const auto& extraCA = *static_cast<const std::string*>(user);
    return trustStore(extraCA) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
#endif

// caFile must outlive the exchange: the callbacks read it during the handshake.
void useTrust(CURL* h, const std::string& caFile) {
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (!caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, checkExtraCA);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &caFile);
    }
#else
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useTrustStore) == CURLE_OK) {
        // curl loads no bundle of its own: the shared store replaces it.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &caFile);
        curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else if (!caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    }
#endif
}

// Handles whose kept-alive connections and TLS sessions serve the next request to the same
// origin. A handle is used by one exchange at a time; the TLS sessions are shared between them.
class HandlePool {
public:
    HandlePool() {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    CURL* take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (h) curl_easy_setopt(h, CURLOPT_SHARE, share_);
        return h;
    }
    void give(CURL* h) {
        curl_easy_reset(h);  // options go; connections, sessions and the share stay
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }

private:
    // Enough for the program's concurrent pages and requests; a burst above it closes its extra
    // connections instead of holding the server's workers with idle ones.
    static constexpr size_t kMaxIdle = 24;

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HandlePool*>(user)->locks_[data % kLocks].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<HandlePool*>(user)->locks_[data % kLocks].unlock();
    }
    static constexpr int kLocks = CURL_LOCK_DATA_LAST;

    std::mutex mu_;
    std::vector<CURL*> idle_;
    CURLSH* share_ = nullptr;
    std::mutex locks_[kLocks];
};

HandlePool& handlePool() {
    static HandlePool* pool = new HandlePool();  // never destroyed: handles may outlive static teardown
    return *pool;
}

// Proxies from the environment are used as usual, but the loopback stack (the local database
// stand-in, the sandbox) is always reached directly.
const std::string& noProxyList() {
    static const std::string list = [] {
        std::string env = platform::getEnv("NO_PROXY");
        if (env.empty()) env = platform::getEnv("no_proxy");
        if (env == "*") return env;
        return env.empty() ? std::string("localhost,127.0.0.1,::1") : env + ",localhost,127.0.0.1,::1";
    }();
    return list;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the connection of a finished exchange may carry the next one: the server read the whole
// request (it did not answer before the body was sent, nor refuse the request as unreadable) and
// sent nothing beyond its answer. Otherwise what is still on the wire belongs to no request of
// ours and would be read as the answer to the next one.
// HTTP/2 frames every answer (and sends frames of its own between them): only HTTP/1 can desynchronise.
bool answeredAsAsked(CURL* h, const std::string* body, long status) {
    long version = 0;
    if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != CURL_HTTP_VERSION_1_0 &&
        version != CURL_HTTP_VERSION_1_1)
        return true;
    if (status == 414 || status == 431) return false;
    if (body) {
        curl_off_t sent = 0;
        if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK || sent < static_cast<curl_off_t>(body->size()))
            return false;
    }
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return true;
#ifdef _WIN32
    WSAPOLLFD p{sock, POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) == 0;
#else
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
#endif
}

bool readOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

thread_local bool tPeticionSalio = false;

struct Hop {
    std::string method, url;
    Headers headers;
    std::optional<std::string> body;
};

thread_local bool tSinEscribir = false;

// One request without following redirects. redirectTo receives curl's absolute Location, if any.
using Instante = platform::BootClock::time_point;

// Longer than this between the connection being ready and its first byte, a server or a relay
// may have closed it as idle (many do after 5 s): the request is not written on it but on a new
// connection, so it never goes out on one the other side has left.
constexpr auto kEsperaMaximaPrimerByte = std::chrono::seconds(2);

// What the last moment before the request is written checks: the bound, then the caller's own
// step (a durable mark that the first byte is about to leave), then that the connection is still
// fresh.
struct AntesDeEscribir {
    Instante limite;
    const std::function<bool()>* paso = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool puedeReconectar = false;
    bool reconectar = false;  // stopped for a stale connection: nothing written, ask again anew
};

// The other side closed the connection (or sent something, which no server does before a request).
bool conexionCerradaPorElOtroLado(curl_socket_t sock) {
    if (sock == CURL_SOCKET_BAD) return false;
#ifdef _WIN32
    WSAPOLLFD p{sock, POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
#else
#ifdef POLLRDHUP
    pollfd p{sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
#endif
#endif
}

int guardarSocket(void* datos, curl_socket_t sock, curlsocktype) {
    static_cast<AntesDeEscribir*>(datos)->socket = sock;
    return CURL_SOCKOPT_OK;
}

// Called by curl once the connection (and TLS) is ready, just before the request is written.
// A PC suspended during the connection wakes past the bound and writes nothing.
int antesDeEscribir(void* datos, char*, char*, int, int) {
    auto* a = static_cast<AntesDeEscribir*>(datos);
    const auto listo = platform::BootClock::now();
    if (listo >= a->limite) return CURL_PREREQFUNC_ABORT;
    if (a->paso && *a->paso && !(*a->paso)()) return CURL_PREREQFUNC_ABORT;
    if (a->paso && *a->paso &&
        (platform::BootClock::now() - listo > kEsperaMaximaPrimerByte || conexionCerradaPorElOtroLado(a->socket))) {
        a->reconectar = a->puedeReconectar;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

thread_local bool tReconectar = false;

Result<HttpAnswer> exchangeOnce(const Hop& hop, long timeoutMs, size_t maxBody, bool truncate, bool reuse,
                                const std::string& caFile, std::string& redirectTo,
                                const std::optional<Instante>& primerByteAntes,
                                const std::function<bool()>& antesDelPrimerByte, bool puedeReconectar) {
    tReconectar = false;
    if (primerByteAntes) {
        const long resta = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *primerByteAntes - platform::BootClock::now())
                                                 .count());
        if (resta <= 0) {
            tSinEscribir = true;
            return Err(hop.method + " " + addressForErrors(hop.url) + ": plazo para empezar el envío vencido");
        }
    }
    CURL* h = reuse ? handlePool().take() : curl_easy_init();
    if (!h) return Err("no se pudo iniciar el cliente HTTP");
    Exchange ex;
    ex.maxBody = maxBody;
    ex.truncate = truncate;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Writes without a body still say so (Content-Length: 0), as servers expect.
    const bool write = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    const std::string empty;
    const std::string* body = hop.body ? &*hop.body : (write ? &empty : nullptr);

    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : hop.headers) {
        if (lowerAscii(name) == "content-type") hasContentType = true;
        // "Name;" is curl's form for a header sent with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // curl would otherwise add a form content type to bodies and wait for "100 Continue" on big ones.
    if (body && !hasContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, timeoutMs));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    AntesDeEscribir antes{primerByteAntes.value_or(Instante::max()), &antesDelPrimerByte};
    antes.puedeReconectar = puedeReconectar;
    if (primerByteAntes) {
        const long resta = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *primerByteAntes - platform::BootClock::now())
                                                 .count());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, resta));
    }
    if (primerByteAntes || antesDelPrimerByte) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, antesDeEscribir);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &antes);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, guardarSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &antes);
    }
    useTrust(h, caFile);
    if (!reuse) {
        // A connection of its own, closed after the exchange: nothing of an earlier exchange can
        // carry (or silently resend) this one.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    } else if (!readOnly(hop.method)) {
        // curl sends a request again by itself when the kept-alive connection it chose turns out
        // closed before any answer: a write the server may already have applied. A write opens its
        // own connection, which no earlier exchange can have left dead; that connection stays in
        // the pool for the reads that follow.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }

    if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET" || body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }

    CURLcode rc = curl_easy_perform(h);
    if (ex.cut && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;  // the caller asked for the first maxBody bytes only
    // How much of the request went out tells a failure the server never saw from one it may have applied.
    long requestBytes = 0;
    const bool sizeKnown = rc != CURLE_OK && curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK;
    tPeticionSalio = sizeKnown && !ex.tooLarge && requestBytes > 0;
    tSinEscribir = sizeKnown && requestBytes == 0;
    tReconectar = antes.reconectar && tSinEscribir;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    redirectTo.clear();
    if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        redirectTo = location;
    if (reuse && rc == CURLE_OK && answeredAsAsked(h, body, status))
        handlePool().give(h);
    else
        curl_easy_cleanup(h);  // closes the handle's connections with it
    curl_slist_free_all(list);

    // The texts name the method and address only: headers (the API key, tokens) never appear.
    std::string where = hop.method + " " + addressForErrors(hop.url) + ": ";
    if (ex.tooLarge)
        return Err(where + "la respuesta supera el tamaño máximo de " + std::to_string(maxBody) + " bytes");
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return Err(where + detail);
    }
    ex.answer.status = static_cast<int>(status);
    return std::move(ex.answer);
}

}  // namespace

namespace {

Result<HttpAnswer> exchange(const OutboundRequest& req, bool reuse) {
    globalInitOnce();
    tPeticionSalio = false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
    const std::string caFile = setting("ca_file");
    const auto firstOrigin = originOf(req.url);

    tSinEscribir = false;
    Hop hop{req.method, req.url, req.headers, req.body};
    // Redirects are followed here rather than by curl, so that each hop can be checked (origin,
    // scheme) and the one deadline spans every hop.
    for (int hops = 0;; ++hops) {
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return Err(hop.method + " " + addressForErrors(hop.url) + ": Timeout was reached");
        std::string next;
        auto answer = exchangeOnce(hop, left, req.maxBody, req.truncateBody, reuse, caFile, next, req.primerByteAntes,
                                   req.antesDelPrimerByte, hops == 0);
        // Its first connection waited too long for the first byte and wrote nothing: once more,
        // on a connection of its own, within the same deadline and bound.
        if (!answer && tReconectar && hops == 0) {
            left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return answer;
            answer = exchangeOnce(hop, left, req.maxBody, req.truncateBody, false, caFile, next, req.primerByteAntes,
                                  req.antesDelPrimerByte, false);
        }
        if (!answer) {
            if (hops > 0) tSinEscribir = false;  // an earlier hop was written
            return answer;
        }
        if (!req.followRedirects || !isRedirect(answer->status) || next.empty()) return answer;
        auto nextOrigin = originOf(next);
        if (!nextOrigin || (nextOrigin->scheme != "http" && nextOrigin->scheme != "https")) return answer;
        // The database's key must never travel to another origin: such a redirect is handed back as it came.
        if (req.sameOriginRedirectsOnly && (!firstOrigin || *nextOrigin != *firstOrigin)) return answer;
        if (hops + 1 > kMaxRedirects)
            return Err(hop.method + " " + addressForErrors(next) + ": demasiadas redirecciones");

        auto hopOrigin = originOf(hop.url);
        if (!hopOrigin || *nextOrigin != *hopOrigin) {
            // Credentials belong to the origin they were given for.
            for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization", "apikey"})
                hop.headers.erase(std::string(name));
        }
        int st = answer->status;
        bool keepsMethod = st == 307 || st == 308 || hop.method == "GET" || hop.method == "HEAD";
        if (!keepsMethod) {
            // As browsers do: 301/302/303 after a write turn into a plain GET without body.
            hop.method = "GET";
            hop.body.reset();
            hop.headers.erase(std::string("Content-Type"));
            hop.headers.erase(std::string("Content-Length"));
        }
        hop.url = std::move(next);
    }
}

}  // namespace

Result<HttpAnswer> httpDo(const OutboundRequest& req) { return exchange(req, false); }

bool ultimoPedidoSinEscribir() { return tSinEscribir; }

Result<HttpAnswer> httpDoReusing(const OutboundRequest& req) { return exchange(req, true); }

bool peticionSalioSinRespuesta() { return tPeticionSalio; }

}  // namespace qz
