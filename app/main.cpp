// The ERP program: loads the shared state, serves the route table on 127.0.0.1 and opens the window.
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/route_table.h"
#include "frame/app.h"
#include "frame/patterns.h"
#include "frame/rest.h"
#include "frame/routes.h"
#include "frame/settings.h"
#include "frame/start.h"
#include "frame/http/server.h"
#include "platform/memory.h"
#include "platform/window.h"

int main() {
    using namespace qz;
    // Before any thread: a long list's or an export's memory goes back once it is freed.
    platform::keepLittleFreeMemory();
    // Loading: the shared patterns are compiled before anything serves.
    (void)patterns();

    // 1. Company profile and update record, else the built-in profile.
    if (auto perfil = cargarPerfilEmpresa())
        storeProfile(perfil->perfil, perfil->update);
    else
        storeProfile(builtinProfile(), builtinUpdate());

    // 2. The route table.
    Router router = buildRouter(routeTable());

    // 3–5. Listen on the loopback interface with a port chosen by the system.
    // No byte of a body is read before its route has let the request send one.
    ServerOptions listening;
    listening.bodyGate = [&router](const Request& head) { return admitBody(router, head); };
    Server server([&router](Response& w, const Request& r) { router.serve(w, r); }, listening);
    auto port = server.listenLoopback();
    if (!port) {
        std::cerr << port.error() << std::endl;
        return 2;
    }
    {
        std::unique_lock lock(app().lock);
        app().port = *port;
    }

    // 6. Serve in the background; each connection on its own thread.
    std::thread([&server] { server.serve(); }).detach();

    // 7–9. Wait until it answers, then open the window.
    std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/";
    std::cout << "QUIRSOLA Business Suite en " << address << std::endl;
    if (auto ready = waitForLocalServer(address, std::chrono::seconds(6)); !ready)
        logLine("servidor local no confirmó disponibilidad: " + ready.error());
    if (setting("browser") != "none") {
        if (auto opened = openEdgeApp(address); !opened) platform::openDefaultBrowser(address);
    }

    // 10. The start thread only waits; the process lives in the serving task.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
