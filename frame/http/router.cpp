// Route matching with the rules of a classic HTTP multiplexer.
#include "frame/http/router.h"

#include <vector>

namespace qz {

std::string cleanPath(const std::string& p) {
    if (p.empty()) return "/";
    std::string path = p[0] == '/' ? p : "/" + p;
    std::vector<std::string> parts;
    size_t i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& s : parts) out += "/" + s;
    if (out.empty()) return "/";
    char last = path.back();
    bool endsDir = last == '/' || path.ends_with("/.") || path.ends_with("/..");
    if (endsDir) out += "/";
    return out;
}

void Router::handle(const std::string& pattern, Handler h, RouteBody body) { routes_[pattern] = Route{std::move(h), std::move(body)}; }

std::string Router::match(const std::string& path) const {
    if (routes_.count(path)) return path;
    std::string best;
    for (auto& [pattern, h] : routes_) {
        if (pattern.empty() || pattern.back() != '/') continue;
        if (path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > best.size()) best = pattern;
    }
    return best;
}

const RouteBody* Router::body(const std::string& path) const {
    std::string pattern = match(cleanPath(path));
    if (pattern.empty()) return nullptr;
    return &routes_.at(pattern).body;
}

void Router::serve(Response& w, const Request& r) const {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
        return w.redirect(301, r.rawQuery.empty() ? clean : clean + "?" + r.rawQuery);
    }
    // "/module" reaches its subtree through a redirect, as a subtree pattern registered with a
    // final slash does.
    if (!routes_.count(r.path) && routes_.count(r.path + "/")) {
        std::string to = r.path + "/";
        return w.redirect(301, r.rawQuery.empty() ? to : to + "?" + r.rawQuery);
    }
    std::string pattern = match(r.path);
    if (pattern.empty()) return w.text(404, "404 page not found");
    routes_.at(pattern).handler(w, r);
}

}  // namespace qz
