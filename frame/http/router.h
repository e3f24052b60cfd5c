// The route table: exact paths, and the subtree patterns "/" and "/module/".
#pragma once
#include <functional>
#include <map>
#include <string>

#include "frame/http/http.h"

namespace qz {

// The body a route takes, known before a byte of one is read: the listener asks the route from
// the request's head alone.
struct RouteBody {
    size_t limit = 1u << 20;  // the most bytes a body may hold
    // The route's guard, given the head: whether the request may send a body. A refusal is
    // answered in the response. None: anybody may.
    std::function<bool(Response&, const Request&)> admits = {};
};

class Router {
public:
    // A pattern ending in "/" matches its whole subtree; any other pattern only its exact path.
    void handle(const std::string& pattern, Handler h, RouteBody body = {});
    bool has(const std::string& pattern) const { return routes_.count(pattern) != 0; }
    size_t size() const { return routes_.size(); }
    // Routes one request: cleans the path (301), redirects a subtree root without its slash (301),
    // then runs the most specific match.
    void serve(Response& w, const Request& r) const;
    // The pattern that would serve the path (for tests); "" when none.
    std::string match(const std::string& path) const;
    // The body the route that serves the path (once cleaned) takes; nothing when no route does.
    const RouteBody* body(const std::string& path) const;

private:
    struct Route {
        Handler handler;
        RouteBody body;
    };
    std::map<std::string, Route> routes_;
};

// The cleaned form of a path: "." and ".." segments resolved, doubled slashes joined;
// a trailing slash is kept.
std::string cleanPath(const std::string& p);

}  // namespace qz
