// cpp-httplib behind the frame's types: one thread per connection up to a bound, request heads
// and bodies read whole within a size and a time limit, checks before routing, and a handler
// failure logged and answered "Error interno".
#include "frame/http/server.h"
#include "frame/localtime.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/http/checked_server.h"
#include "frame/http/request_checks.h"
#include "platform/memory.h"
#include "platform/socket_watch.h"

namespace qz {

void logLine(const std::string& message) {
    static std::mutex mu;
    std::string stamp = localNowText("%Y/%m/%d %H:%M:%S");
    std::lock_guard lock(mu);
    std::cerr << stamp << " " << message << std::endl;
}

namespace {

constexpr const char* kAccesoNoPermitido = "Acceso no permitido";
constexpr const char* kDemasiadoGrande = "Solicitud demasiado grande";
constexpr const char* kSolicitudInvalida = "Solicitud inválida";
constexpr const char* kErrorInterno = "Error interno";

// httplib reads a multipart body into parts of its own; the handlers read the form themselves.
// Before routing its type is set aside under this name and given back to the handler.
constexpr const char* kHeldContentType = "X-Quirsola-Held-Content-Type";

void plainAnswer(httplib::Response& hres, int status, const char* text) {
    hres.status = status;
    hres.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    hres.set_header("X-Content-Type-Options", "nosniff");
}

// httplib keeps a connection open whatever an answer's headers say, and ends it only when writing
// the answer fails. An answer after which nothing more may be read from the connection (a request
// refused before its body was read, or one whose body is left unread) is therefore written by a
// provider that reports a failure once the whole text is out: the client gets the complete
// answer, and no byte that followed the refused request is ever read as a request.
void answerAndClose(const httplib::Request& hr, httplib::Response& hres, const Response& w) {
    // httplib's request is its own non-const local: editing it here is well defined. A HEAD answer
    // has no body, and without one the provider never runs; a refusal is never cut to a range.
    auto& req = const_cast<httplib::Request&>(hr);
    if (req.method == "HEAD") req.method = "GET";
    req.ranges.clear();
    auto body = std::make_shared<const std::string>(w.body);
    std::string type = "text/plain; charset=utf-8";
    hres.status = w.status;
    hres.body.clear();
    hres.headers.clear();
    for (auto& [k, v] : w.headers) {
        bool typeField = HeaderLess{}(k, "Content-Type") == HeaderLess{}("Content-Type", k);
        bool framing = HeaderLess{}(k, "Content-Length") == HeaderLess{}("Content-Length", k) ||
                       HeaderLess{}(k, "Transfer-Encoding") == HeaderLess{}("Transfer-Encoding", k) ||
                       HeaderLess{}(k, "Connection") == HeaderLess{}("Connection", k) ||
                       HeaderLess{}(k, "X-Content-Type-Options") == HeaderLess{}("X-Content-Type-Options", k);
        if (typeField) type = v;
        else if (!framing) hres.headers.emplace(k, v);
    }
    hres.set_header("X-Content-Type-Options", "nosniff");
    hres.set_header("Connection", "close");
    closeConnectionAfterResponse();
    hres.set_content_provider(body->size(), type.c_str(), [body](size_t offset, size_t length, httplib::DataSink& sink) {
        (void)sink.write(body->data() + offset, length);
        return false;
    });
}

void answerAndClose(const httplib::Request& hr, httplib::Response& hres, int status, const char* text) {
    Response w;
    w.text(status, text);
    answerAndClose(hr, hres, w);
}

// The limit of the body of the request this thread is serving, set before its body is read.
thread_local size_t tBodyLimit = 0;

bool carriesLength(const httplib::Request& hr) {
    if (hr.has_header("Content-Length")) return true;
    std::string te = hr.get_header_value("Transfer-Encoding");
    for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return te.find("chunked") != std::string::npos;
}

// Only these methods have their body read (the routes registered with a reader below).
bool bodyIsRead(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// httplib reads a body as chunked only when that is the one coding named; under any other coding
// the body would stay in the connection.
bool codingUnreadable(const httplib::Request& hr) {
    size_t n = hr.get_header_value_count("Transfer-Encoding");
    if (n == 0) return false;
    std::string te = hr.get_header_value("Transfer-Encoding");
    for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n > 1 || te != "chunked";
}

// A body whose length is announced as anything but 0, or chunked.
bool announcesBody(const httplib::Request& hr) {
    if (!carriesLength(hr)) return false;
    if (!hr.has_header("Content-Length")) return true;
    std::string n = hr.get_header_value("Content-Length");
    return n.empty() || n.find_first_not_of('0') != std::string::npos;
}

// The frame's request for httplib's, without the body: the path as sent, percent-decoded once
// (httplib decodes it already), every header as sent (a multipart type set aside is given back).
Request headOf(const httplib::Request& hr) {
    Request r;
    r.method = hr.method;
    r.path = hr.path;
    size_t q = hr.target.find('?');
    r.rawQuery = q == std::string::npos ? std::string() : hr.target.substr(q + 1);
    for (auto& [k, v] : hr.headers) {
        if (HeaderLess{}(k, kHeldContentType) == HeaderLess{}(kHeldContentType, k)) continue;
        if (HeaderLess{}(k, "Content-Type") == HeaderLess{}("Content-Type", k) && hr.has_header(kHeldContentType)) {
            r.headers.emplace(k, hr.get_header_value(kHeldContentType));
            continue;
        }
        r.headers.emplace(k, v);
    }
    r.remoteAddr = hr.remote_addr;
    r.remotePort = hr.remote_port;
    return r;
}

// The memory of a large answer (a long list, an export, the backup) handed back to the system a
// moment after it has gone: the allocator would otherwise keep its high-water mark for the rest
// of the program's life. The answer's buffers are freed only once it has been written, and
// answers in a row would take the same memory again, so the hand-back waits for a quiet moment.
class MemoryReturn {
public:
    static constexpr size_t kLargeAnswer = 1u << 20;
    static constexpr std::chrono::milliseconds kQuiet{500};

    MemoryReturn() : worker_([this] { run(); }) {}
    ~MemoryReturn() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    void afterLargeAnswer() {
        {
            std::lock_guard<std::mutex> lock(m_);
            due_ = std::chrono::steady_clock::now() + kQuiet;
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || due_; });
            if (stopping_) return;
            // A later large answer moves the moment on.
            if (cv_.wait_until(lock, *due_, [this] { return stopping_ || std::chrono::steady_clock::now() >= *due_; })) {
                if (stopping_) return;
                due_.reset();
                lock.unlock();
                platform::returnFreeMemory();
                lock.lock();
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

struct Server::Impl {
    Handler handler;
    ServerOptions opt;
    MemoryReturn memoryReturn;  // before the listener, which calls it: it outlives the listener
    CheckedServer svr;
    int port = 0;

    // A request that announces a body, before a byte of it is read: one from another site, one its
    // route does not take from this sender, and one longer than the route takes are answered here
    // and the connection ends, the body unread. Answers whether it refused; otherwise the body's
    // limit holds for the rest of the request.
    bool refuseBody(const httplib::Request& hr, httplib::Response& hres) {
        tBodyLimit = opt.maxBody;
        if (!announcesBody(hr)) return false;
        Request head = headOf(hr);
        if (crossSiteRequest(head, port)) {
            answerAndClose(hr, hres, 403, kAccesoNoPermitido);
            return true;
        }
        if (opt.bodyGate) {
            BodyAdmission admitted = opt.bodyGate(head);
            if (admitted.refusal) {
                answerAndClose(hr, hres, *admitted.refusal);
                return true;
            }
            tBodyLimit = std::min(admitted.limit, opt.maxBody);
        }
        // A length beyond the limit is refused before any of the body is read, not skipped over.
        if (hr.has_header("Content-Length") && hr.get_header_value<uint64_t>("Content-Length") > tBodyLimit) {
            answerAndClose(hr, hres, 413, kDemasiadoGrande);
            return true;
        }
        return false;
    }

    // Before routing and before any body is read.
    httplib::Server::HandlerResponse preRoute(const httplib::Request& hr, httplib::Response& hres) {
        // httplib's request is its own non-const local: editing its headers here is well defined.
        auto& req = const_cast<httplib::Request&>(hr);
        req.headers.erase(kHeldContentType);
        if (req.is_multipart_form_data()) {
            std::string type = req.get_header_value("Content-Type");
            req.headers.erase("Content-Type");
            req.headers.emplace("Content-Type", "application/octet-stream");
            req.headers.emplace(kHeldContentType, type);
        }
        // A body is read only when its length is announced (or chunked); otherwise httplib would
        // wait for the client to close the connection.
        if (!carriesLength(req)) {
            req.headers.erase("Content-Length");
            req.headers.emplace("Content-Length", "0");
        }
        if (opt.checkHost && !hostAllowed(req.get_header_value("Host"), port)) {
            answerAndClose(req, hres, 403, kAccesoNoPermitido);
            return httplib::Server::HandlerResponse::Handled;
        }
        // A body that is not read (no route of these methods reads one, or its coding is not
        // chunked) would be read as the next request; a length beside the coding is one of two
        // framings, and which the peer meant cannot be known.
        bool lengthAndCoding = req.has_header("Content-Length") && req.has_header("Transfer-Encoding");
        if (codingUnreadable(req) || lengthAndCoding || (!bodyIsRead(req.method) && announcesBody(req))) {
            answerAndClose(req, hres, 400, kSolicitudInvalida);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (refuseBody(req, hres)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void run(const httplib::Request& hr, httplib::Response& hres, const httplib::ContentReader* reader) {
        Request r = headOf(hr);
        // Answers travel over loopback only, so compressing them gains nothing; httplib would pick
        // Brotli at its highest quality, which takes seconds on a large page. httplib decides from
        // the request's Accept-Encoding after this handler returns, and its request object is its
        // own non-const local, so dropping the header here is well defined.
        const_cast<httplib::Request&>(hr).headers.erase("Accept-Encoding");
        int localPort = port;
        int remotePort = hr.remote_port;
        r.clientGone = [localPort, remotePort] { return platform::peerClosed(localPort, remotePort); };

        if (reader) {
            bool tooBig = false;
            bool read = (*reader)([&](const char* data, size_t n) {
                if (r.body.size() + n > tBodyLimit) {
                    tooBig = true;
                    return false;
                }
                r.body.append(data, n);
                return true;
            });
            if (!read) {
                // What is left of the body is not read: the connection cannot carry another request.
                bool large = tooBig || hres.status == 413;
                answerAndClose(hr, hres, large ? 413 : 400, large ? kDemasiadoGrande : kSolicitudInvalida);
                return;
            }
        }
        if (crossSiteRequest(r, port)) return plainAnswer(hres, 403, kAccesoNoPermitido);
        bool jsonBody = !r.body.empty() && !hr.has_header(kHeldContentType);
        if (queryCarriesNul(r.rawQuery) || (jsonBody && jsonCarriesNul(r.body))) return plainAnswer(hres, 400, kSolicitudInvalida);

        Response w;
        try {
            handler(w, r);
        } catch (const std::exception& e) {
            logLine("fallo del manejador " + r.method + " " + r.path + ": " + e.what());
            w = Response{};
            w.text(500, kErrorInterno);
        } catch (...) {
            logLine("fallo del manejador " + r.method + " " + r.path);
            w = Response{};
            w.text(500, kErrorInterno);
        }
        if (w.abandoned) {
            hres.status = 500;
            hres.set_header("Connection", "close");
            hres.set_content("", "text/plain");
            return;
        }
        hres.status = w.status;
        std::string contentType = "text/plain; charset=utf-8";
        auto named = [](const std::string& k, std::string_view name) {
            return HeaderLess{}(k, std::string(name)) == HeaderLess{}(std::string(name), k);
        };
        for (auto& [k, v] : w.headers) {
            if (named(k, "Content-Type")) {
                contentType = v;
                continue;
            }
            // The listener frames the body itself: a handler's own length would go out twice.
            if (named(k, "Content-Length") || named(k, "Transfer-Encoding")) continue;
            hres.headers.emplace(k, v);
        }
        if (w.streamer) {
            auto streamer = std::move(w.streamer);
            std::string route = r.method + " " + r.path;
            hres.set_chunked_content_provider(contentType, [streamer, route](size_t, httplib::DataSink& sink) {
                // The status and headers are gone already: a failure can only cut the answer.
                try {
                    streamer([&sink](std::string_view chunk) {
                        if (chunk.empty()) return true;
                        return sink.write(chunk.data(), chunk.size());
                    });
                } catch (const std::exception& e) {
                    logLine("fallo al enviar " + route + ": " + e.what());
                    return false;
                } catch (...) {
                    logLine("fallo al enviar " + route);
                    return false;
                }
                sink.done();
                return true;
            });
            return;
        }
        hres.body = std::move(w.body);
        hres.set_header("Content-Type", contentType);
    }
};

Server::Server(Handler handler, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->opt = opt;
    auto& svr = impl_->svr;
    size_t limit = opt.maxConnections;
    svr.new_task_queue = [limit] { return new BoundedThreadPerTask(limit); };
    // A request's head arrives whole within its limit; its body gives up after this long without
    // a byte; writing keeps a long limit, since a handler may answer slowly (native dialogs, backups).
    svr.limits.head = opt.headTimeout;
    svr.limits.read = opt.readTimeout;
    svr.limits.write = std::chrono::hours(1);
    svr.limits.keepAlive = std::chrono::seconds(5);
    svr.refusal = HeadRefusal{"text/plain; charset=utf-8", std::string(kSolicitudInvalida) + "\n", "X-Content-Type-Options: nosniff\r\n"};
    svr.set_payload_max_length(opt.maxBody);
    svr.set_tcp_nodelay(true);
    Impl* impl = impl_.get();
    svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) { return impl->preRoute(req, res); });
    // Called once an answer has been written.
    svr.set_logger([impl](const httplib::Request&, const httplib::Response& res) {
        if (res.body.size() >= MemoryReturn::kLargeAnswer || res.content_provider_) impl->memoryReturn.afterLargeAnswer();
    });
    // A body that would be refused unread is refused before the client sends it.
    svr.set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).headers.erase(kHeldContentType);
        if (impl->opt.checkHost && !hostAllowed(req.get_header_value("Host"), impl->port)) {
            answerAndClose(req, res, 403, kAccesoNoPermitido);
            return 403;
        }
        if (impl->refuseBody(req, res)) return res.status;
        return 100;
    });
    // Anything that escapes the adapter itself: logged, never shown.
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "excepción desconocida";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logLine("fallo del servidor " + req.method + " " + req.path + ": " + what);
        res.headers.clear();
        plainAnswer(res, 500, kErrorInterno);
    });
    // httplib's own refusals (a head too long or malformed, a body beyond the limit or malformed, a
    // method no route takes) carry a text too, and end the connection: what followed the refused
    // head is never read as a request.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
        int status = res.status;
        answerAndClose(req, res, status, status == 413 || status == 414 ? kDemasiadoGrande : kSolicitudInvalida);
        return httplib::Server::HandlerResponse::Handled;
    }));
    auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->run(req, res, nullptr); };
    auto withBody = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl->run(req, res, &reader);
    };
    svr.Get(".*", plain);
    svr.Delete(".*", withBody);
    svr.Options(".*", plain);
    svr.Post(".*", withBody);
    svr.Put(".*", withBody);
    svr.Patch(".*", withBody);
}

Server::~Server() { stop(); }

Result<int> Server::listenLoopback(int port) {
    platform::raiseOpenFileLimit();
    int p = port == 0 ? impl_->svr.bind_to_any_port("127.0.0.1") : (impl_->svr.bind_to_port("127.0.0.1", port) ? port : -1);
    if (p <= 0) return Err("no se pudo escuchar en 127.0.0.1");
    (void)impl_->svr.widenListenQueue(impl_->opt.listenBacklog);
    impl_->port = p;
    return p;
}

void Server::serve() { impl_->svr.listen_after_bind(); }
void Server::stop() {
    if (impl_->svr.is_running()) impl_->svr.stop();
}
int Server::port() const { return impl_->port; }

}  // namespace qz
