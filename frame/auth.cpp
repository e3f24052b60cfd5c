// Sessions, sign-in, sign-out, the login page and the request guards.
#include "frame/auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/assets.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"

namespace qz {

namespace {

constexpr auto kSessionLife = std::chrono::seconds(43200);
// A session's copy of its user is trusted this long; then the user is read again, so a blocked
// or demoted user loses access within a minute on every program sharing the database.
constexpr auto kUserRecheck = std::chrono::seconds(60);

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }
std::chrono::steady_clock::time_point (*sessionClock)() = steadyNow;

void setSessionCookie(Response& w, const std::string& token) {
    w.addHeader("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
}

std::string nameKey(std::string_view usuario) { return toUpperU(trimSpace(usuario)); }

// What the database answers at sign-in and at each renewal: the user's row, a digest of the
// stored password value (never the value) and the user's fresh token.
struct UserRow {
    User user;
    std::string claveHuella;
    std::string jwt;
    std::chrono::seconds jwtVida{0};
};

Result<UserRow> userRowOf(const Value& v) {
    if (!v.is_object()) return Err("no se pudo validar el usuario");
    UserRow out;
    out.user = User{anyString(v.value("usuario", Value())), anyString(v.value("nombre_completo", Value())),
                    anyString(v.value("rol", Value())), anyString(v.value("estado", Value()))};
    out.claveHuella = anyString(v.value("clave_huella", Value()));
    out.jwt = anyString(v.value("token", Value()));
    const Value vida = v.value("vence_en", Value());
    out.jwtVida = std::chrono::seconds(vida.is_number() ? static_cast<long long>(vida.get<double>()) : 0);
    if (out.jwt.empty() || out.user.usuario.empty()) return Err("no se pudo validar el usuario");
    return out;
}

// A token is renewed once this much of its life is left, or at the user's next re-read.
std::chrono::steady_clock::time_point renovarAntesDe(std::chrono::steady_clock::time_point now, std::chrono::seconds vida) {
    return now + vida - std::min<std::chrono::seconds>(vida / 2, std::chrono::seconds(900));
}

// The user's row as it stands now, with a fresh token: the row, nothing when the database
// refused the token (the user is blocked, inactive or gone), or an error when it cannot say.
Result<std::optional<UserRow>> renewUser(const std::string& jwt) {
    ComoUsuario como(jwt);
    auto ans = supabaseRequest("POST", "rpc/quirsola_renovar_sesion", std::string("{}"), "return=representation");
    if (!ans) return Err(ans.error());
    if (ans->status == 401 || ans->status == 403) return std::optional<UserRow>();
    if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
    auto v = parseLoose(ans->body);
    if (!v) return Err(v.error());
    auto row = userRowOf(*v);
    if (!row) return Err(row.error());
    return std::optional<UserRow>(std::move(*row));
}

std::string (*sessionTokenSource)(const User&) = nullptr;

bool stillEntitled(const Session& was, const UserRow& now) {
    if (!was.claveHuella.empty() && was.claveHuella != now.claveHuella) return false;  // a new password
    return nameKey(now.user.estado) == "ACTIVO" && nameKey(now.user.rol) == nameKey(was.user.rol);
}

}  // namespace

void setSessionClockForTest(std::chrono::steady_clock::time_point (*now)()) { sessionClock = now ? now : steadyNow; }

void setSessionTokenSourceForTest(std::string (*source)(const User& u)) { sessionTokenSource = source; }

std::string addSessionForTest(const User& u) {
    std::string token = newToken().value_or("");
    std::string jwt = sessionTokenSource ? sessionTokenSource(u) : std::string();
    std::unique_lock lock(app().lock);
    auto now = sessionClock();
    app().sessions[token] = Session{u, now, now, "", jwt, renovarAntesDe(now, std::chrono::seconds(3600))};
    return token;
}

Result<std::string> newToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Err("no se pudo generar la sesión");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::optional<Session> sessionFromRequest(const Request& r) {
    auto token = r.cookie(kSessionCookie);
    if (!token) return std::nullopt;
    Session s;
    {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(*token);
        if (it == app().sessions.end()) return std::nullopt;
        if (sessionClock() - it->second.at > kSessionLife) return std::nullopt;
        s = it->second;
    }
    const auto now = sessionClock();
    // Sessions made by tests without a database have no token to carry or renew.
    if (s.jwt.empty()) return s;
    if (now - s.checked <= kUserRecheck && now < s.jwtRenovar) {
        usarTokenEnEsteHilo(s.jwt);
        return s;
    }
    auto fresh = renewUser(s.jwt);  // no lock is held while the database answers
    std::unique_lock lock(app().lock);
    auto it = app().sessions.find(*token);
    if (it == app().sessions.end()) return std::nullopt;  // ended meanwhile
    if (!fresh) {
        // The database cannot say: the copy stands until the next check, a minute later; its
        // token stays valid until it lapses.
        it->second.checked = sessionClock();
        usarTokenEnEsteHilo(it->second.jwt);
        return it->second;
    }
    if (!*fresh || !stillEntitled(it->second, **fresh)) {
        app().sessions.erase(it);
        return std::nullopt;
    }
    it->second.user = (*fresh)->user;
    it->second.checked = sessionClock();
    it->second.jwt = (*fresh)->jwt;
    it->second.jwtRenovar = renovarAntesDe(it->second.checked, (*fresh)->jwtVida);
    usarTokenEnEsteHilo(it->second.jwt);
    return it->second;
}

void renovarTokensPorVencer() {
    std::vector<std::pair<std::string, std::string>> due;  // session token, user token
    {
        std::shared_lock lock(app().lock);
        const auto now = sessionClock();
        for (const auto& [token, s] : app().sessions)
            if (!s.jwt.empty() && now - s.at <= kSessionLife && now >= s.jwtRenovar) due.emplace_back(token, s.jwt);
    }
    for (const auto& [token, jwt] : due) {
        auto fresh = renewUser(jwt);
        if (!fresh) continue;  // tried again on the next round
        std::unique_lock lock(app().lock);
        auto it = app().sessions.find(token);
        if (it == app().sessions.end() || it->second.jwt != jwt) continue;
        if (!*fresh || !stillEntitled(it->second, **fresh)) {
            app().sessions.erase(it);
            continue;
        }
        it->second.user = (*fresh)->user;
        it->second.checked = sessionClock();
        it->second.jwt = (*fresh)->jwt;
        it->second.jwtRenovar = renovarAntesDe(it->second.checked, (*fresh)->jwtVida);
    }
}

void adoptarClaveNueva(std::string_view sessionToken) {
    std::string jwt;
    {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(std::string(sessionToken));
        if (it == app().sessions.end()) return;
        jwt = it->second.jwt;
    }
    if (jwt.empty()) return;
    auto fresh = renewUser(jwt);
    if (!fresh || !*fresh) return;  // the next re-read decides
    std::unique_lock lock(app().lock);
    auto it = app().sessions.find(std::string(sessionToken));
    if (it == app().sessions.end()) return;
    it->second.claveHuella = (*fresh)->claveHuella;
    it->second.jwt = (*fresh)->jwt;
    it->second.checked = sessionClock();
    it->second.jwtRenovar = renovarAntesDe(it->second.checked, (*fresh)->jwtVida);
}

void endSessionsOf(std::string_view usuario, std::string_view keep, std::string_view keptHuella) {
    std::string key = nameKey(usuario);
    std::string huella(keptHuella);
    std::unique_lock lock(app().lock);
    if (auto kept = app().sessions.find(std::string(keep)); !huella.empty() && !keep.empty() && kept != app().sessions.end())
        kept->second.claveHuella = huella;
    std::erase_if(app().sessions, [&](const auto& entry) {
        return entry.first != keep && nameKey(entry.second.user.usuario) == key;
    });
}

Handler refuseOverlongAddresses(Handler h) {
    return [h = std::move(h)](Response& w, const Request& r) {
        olvidarDireccionRestRechazada();
        h(w, r);
        // A value too long for a database address is the request's fault: the route's refusal,
        // not the server error the failed read or write became.
        if (!direccionRestRechazada() || w.status < 500 || w.streamer) return;
        olvidarDireccionRestRechazada();
        Response refused;
        if (r.path.starts_with("/api/")) writeJSON(refused, 400, fail("Solicitud inválida"));
        else refused.text(400, "Solicitud inválida");
        w = std::move(refused);
    };
}

Handler withSessionToken(Handler h) {
    return [h = std::move(h)](Response& w, const Request& r) {
        ComoUsuario publico("");  // until the session guard finds the request's session
        olvidarTokenRechazado();
        h(w, r);
        if (!tokenRechazado()) return;
        olvidarTokenRechazado();
        // The database refused the user's token: the session has ended here too.
        if (auto token = r.cookie(kSessionCookie)) {
            std::unique_lock lock(app().lock);
            app().sessions.erase(*token);
        }
        if (w.streamer) return;
        Response ended;
        if (esNavegacion(r)) ended.redirect(303, "/");
        else writeJSON(ended, 401, fail(kErrSesionTerminada));
        w = std::move(ended);
    };
}

bool esNavegacion(const Request& r) {
    // Browsers mark every request with its mode; without the mark, only an Accept that asks for
    // JSON and not for HTML tells a script.
    const std::string modo = toLowerU(trimSpace(r.header("Sec-Fetch-Mode")));
    if (!modo.empty()) return modo == "navigate";
    const std::string acepta = toLowerU(r.header("Accept"));
    return acepta.find("application/json") == std::string::npos || acepta.find("text/html") != std::string::npos;
}

Handler requireAuth(Handler h) {
    return [h = std::move(h)](Response& w, const Request& r) {
        if (!sessionFromRequest(r)) {
            // A page's script must learn that the session ended, not follow a redirect to the sign-in
            // page and read it as a lost answer.
            if (!esNavegacion(r)) return writeJSON(w, 401, fail(kErrSesionTerminada));
            return w.redirect(303, "/");
        }
        h(w, r);
    };
}

bool puedeOperarLogistica(const User& u) {
    return !trimSpace(u.usuario).empty() && toUpperU(trimSpace(u.estado)) == "ACTIVO";
}

bool esAdministrador(const User& u) { return toUpperU(trimSpace(u.rol)) == "ADMINISTRADOR"; }

std::optional<Session> requireLogisticaSession(Response& w, const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s) {
        writeJSON(w, 401, fail("Sesión no válida"));
        return std::nullopt;
    }
    if (!puedeOperarLogistica(s->user)) {
        writeJSON(w, 403, fail("Su rol no tiene permiso para emitir documentos logísticos"));
        return std::nullopt;
    }
    return s;
}

std::optional<Session> requireAdminSession(Response& w, const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s) {
        writeJSON(w, 401, fail("Sesión no válida"));
        return std::nullopt;
    }
    if (!esAdministrador(s->user)) {
        writeJSON(w, 403, fail("Solo un ADMINISTRADOR puede realizar esta operación"));
        return std::nullopt;
    }
    return s;
}

Result<SignedIn> authenticate(const std::string& usuarioIn, const std::string& claveIn) {
    std::string usuario = trimSpace(toUpperU(usuarioIn));
    std::string clave = trimSpace(claveIn);
    if (usuario.empty() || clave.empty()) return Err("complete usuario y contraseña");
    // The password is checked where it is stored; the program never reads it back.
    ComoUsuario publico("");
    auto body = Value{{"p_usuario", usuario}, {"p_clave", clave}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto ans = supabaseRequest("POST", "rpc/quirsola_iniciar_sesion", body, "return=representation");
    // An outage is not a wrong password: the user is told to try again.
    if (!ans || ans->status >= 500) return Err(kSinBaseDeDatos);
    if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
    auto v = parseLoose(ans->body);
    if (!v) return Err(v.error());
    if (v->is_object() && v->value("ok", Value()) == Value(false)) {
        std::string error = anyString(v->value("error", Value()));
        return Err(error.empty() ? std::string("usuario o contraseña incorrectos") : error);
    }
    auto row = userRowOf(*v);
    if (!row) return Err(row.error());
    return SignedIn{row->user, row->claveHuella, row->jwt, row->jwtVida};
}

void handleHome(Response& w, const Request& r) {
    if (sessionFromRequest(r)) return w.redirect(303, "/dashboard");
    Value data = {{"Version", std::string(kVersion)}, {"Company", currentProfile().razonSocial}};
    render(w, asset("templates/login.html"), data);
}

void handleLogin(Response& w, const Request& r) {
    if (r.method != "POST") return w.text(405, "Método no permitido");
    auto body = decodeBody(r);
    if (!body) return w.text(400, "Solicitud inválida");
    const Value* user = bodyField(*body, "User");
    const Value* pass = bodyField(*body, "Pass");
    // Absent keys read as empty texts; a key of another kind makes the body undecodable.
    if ((user && !user->is_string() && !user->is_null()) || (pass && !pass->is_string() && !pass->is_null()))
        return w.text(400, "Solicitud inválida");
    auto u = authenticate(user && user->is_string() ? user->get<std::string>() : "",
                          pass && pass->is_string() ? pass->get<std::string>() : "");
    if (!u) return writeJSON(w, u.error() == kSinBaseDeDatos ? 503 : 401, fail(u.error()));
    if (auto perfil = cargarPerfilEmpresa()) storeProfile(perfil->perfil, perfil->update);
    auto token = newToken();
    if (!token) return writeJSON(w, 500, fail("No se pudo iniciar la sesión: fuente aleatoria no disponible"));
    // Sessions left idle keep a live token: a thread renews the ones about to lapse.
    static std::once_flag renovador;
    std::call_once(renovador, [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                renovarTokensPorVencer();
            }
        }).detach();
    });
    {
        std::unique_lock lock(app().lock);
        auto now = sessionClock();
        app().sessions[*token] = Session{u->user, now, now, u->claveHuella, u->jwt, renovarAntesDe(now, u->jwtVida)};
    }
    setSessionCookie(w, *token);
    writeJSON(w, 200, Value{{"ok", true}, {"redirect", "/dashboard"}});
}

void handleLogout(Response& w, const Request& r) {
    if (auto token = r.cookie(kSessionCookie)) {
        std::unique_lock lock(app().lock);
        app().sessions.erase(*token);
    }
    w.addHeader("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    w.redirect(303, "/");
}

}  // namespace qz
