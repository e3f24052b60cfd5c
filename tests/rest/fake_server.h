// A stand-in HTTP server on 127.0.0.1 that records every request it is sent.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace qztest {

struct Seen {
    // target is the request target as sent, query included; path leaves the query out.
    std::string method, target, path, body;
    httplib::Headers headers;
    std::map<std::string, std::string> params;
    int remotePort = 0;  // one value per connection the client opened

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    // Gives "" for a missing header as well as for an empty one; has() tells the two apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

class FakeServer {
public:
    explicit FakeServer(Answer answer = {}) : answer_(std::move(answer)) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Seen s{req.method, req.target, req.path, req.body, req.headers, {}};
            // emplace keeps the first value when a parameter name is repeated.
            for (auto& [k, v] : req.params) s.params.emplace(k, v);
            s.remotePort = req.remote_port;
            Answer a;
            {
                // The request is recorded and the answer copied under the lock, but the answer
                // runs after it is released. A slow answer therefore does not hold up seen(),
                // clear() or answer(), and the request is already on record when the client gets
                // its response.
                std::lock_guard lock(mu_);
                seen_.push_back(std::move(s));
                a = answer_;
            }
            if (a) a(req, res);
        };
        const char* any = R"(.*)";
        svr_.Get(any, handler);
        svr_.Post(any, handler);
        svr_.Patch(any, handler);
        svr_.Delete(any, handler);
        svr_.Put(any, handler);
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // stop() is a no-op until the loop runs, so wait for it.
        while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeServer() {
        // Stopping comes first: the thread returns from listening only then, and join would
        // otherwise wait forever.
        svr_.stop();
        thread_.join();
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Applies to later requests; one already being answered goes on with its own copy.
    void answer(Answer a) {
        std::lock_guard lock(mu_);
        answer_ = std::move(a);
    }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, so the caller can read it while further requests come in.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }

private:
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    Answer answer_;
};

}  // namespace qztest
