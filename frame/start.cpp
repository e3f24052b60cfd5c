// Assets, exit, readiness wait and window opening of the ERP program.
#include "frame/start.h"

#include <curl/curl.h>

#include <cstdlib>
#include <thread>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/http/request_checks.h"
#include "frame/reply.h"
#include "frame/settings.h"
#include "platform/window.h"

namespace qz {

namespace {

void sendAsset(Response& w, std::string_view name, const char* type, const char* cache) {
    w.status = 200;
    w.setHeader("Content-Type", type);
    w.setHeader("Cache-Control", cache);
    w.body.assign(asset(name));
}

}  // namespace

void handleERPLogo(Response& w, const Request&) { sendAsset(w, "img/erp-logo.png", "image/png", "public, max-age=86400"); }
void handleCompanyLogo(Response& w, const Request&) {
    sendAsset(w, "img/company-logo.png", "image/png", "public, max-age=86400");
}
void handleFavicon(Response& w, const Request&) {
    sendAsset(w, "img/quirsola.ico", "image/x-icon", "no-cache, no-store, must-revalidate");
}

std::string manifestText() {
    Record m;
    m["name"] = "QUIRSOLA Business Suite";
    m["short_name"] = "QUIRSOLA";
    m["start_url"] = "/";
    m["display"] = "standalone";
    m["background_color"] = "#071426";
    m["theme_color"] = "#0e2b54";
    Record icon;
    icon["src"] = "/assets/erp-logo.png?v=20261123";
    icon["sizes"] = "256x256";  // as published, although the picture is 512 pixels square
    icon["type"] = "image/png";
    m["icons"] = Record::array({icon});
    return m.dump();
}

void handleManifest(Response& w, const Request&) {
    w.status = 200;
    w.setHeader("Content-Type", "application/manifest+json; charset=utf-8");
    w.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    w.body = manifestText();
}

// The dashboard's "SALIR" is a plain link; a picture or link on any other site would reach the
// same address with the right Host, so only a request from the program's own pages ends it.
void handleExit(Response& w, const Request& r) {
    int port = 0;
    {
        std::shared_lock lock(app().lock);
        port = app().port;
    }
    if (!fromOwnPages(r, port)) return w.text(403, "Acceso no permitido");
    writeJSON(w, 200, Value{{"ok", true}});
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(0);
    }).detach();
}

Handler pendiente(std::string modulo) {
    return [modulo](Response& w, const Request&) {
        w.text(501, "El módulo " + modulo + " todavía no está disponible en esta versión.");
    };
}

static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

Status waitForLocalServer(const std::string& address, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lastError;
    bool tried = false;
    CURL* c = curl_easy_init();
    if (!c) return Err("no se pudo crear el cliente HTTP");
    while (std::chrono::steady_clock::now() < deadline) {
        tried = true;
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, address.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 350L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            lastError = curl_easy_strerror(rc);
        } else {
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status <= 499) {
                curl_easy_cleanup(c);
                return {};
            }
            lastError = "HTTP " + std::to_string(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    curl_easy_cleanup(c);
    if (!tried) return Err("tiempo de espera agotado");
    return Err(lastError);
}

Status openEdgeApp(const std::string& address) {
    std::string err = platform::openAppWindow(address, setting("browser"));
    if (!err.empty()) return Err(err);
    return {};
}

void serveRequest(const Router& router, Response& w, const Request& r) { router.serve(w, r); }

}  // namespace qz
