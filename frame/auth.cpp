// Sessions, sign-in, sign-out, the login page and the request guards.
#include "frame/auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "frame/assets.h"
#include "frame/loose.h"
#include "frame/password.h"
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

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }
std::chrono::system_clock::time_point (*wallClock)() = systemNow;
std::chrono::system_clock::time_point wallNow() { return wallClock(); }

// Set on the request's thread when the database answered that it holds no record of the session
// (restored from a copy taken before the sign-in): its refusal then says so.
thread_local bool tSesionAusente = false;

// Where a navigation whose session the database does not hold is sent: the sign-in page says why.
constexpr const char* kIngresoSesionAusente = "/?aviso=sesion-ausente";

// The refusal of a request whose session is gone: a navigation to the sign-in page, a page's
// script 401; either says it when the database no longer holds the session.
void sesionNoValida(Response& w, const Request& r, bool ausente) {
    if (esNavegacion(r)) return w.redirect(303, ausente ? kIngresoSesionAusente : "/");
    if (!ausente) return writeJSON(w, 401, fail(kErrSesionTerminada));
    Value v = fail(kErrSesionAusente);
    v["sesion_ausente"] = true;
    writeJSON(w, 401, v);
}

// What the database answers at sign-in and at each renewal: the user's row, the session's id,
// its next renewal secret and the user's fresh token.
Result<SignedIn> signedInOf(const Value& v) {
    if (!v.is_object()) return Err("no se pudo validar el usuario");
    SignedIn out;
    out.user = User{anyString(v.value("usuario", Value())), anyString(v.value("nombre_completo", Value())),
                    anyString(v.value("rol", Value())), anyString(v.value("estado", Value()))};
    out.sesion = anyString(v.value("sesion", Value()));
    out.secreto = anyString(v.value("secreto", Value()));
    out.jwt = anyString(v.value("token", Value()));
    const Value vida = v.value("vence_en", Value());
    out.jwtVida = std::chrono::seconds(vida.is_number() ? static_cast<long long>(vida.get<double>()) : 0);
    if (out.jwt.empty() || out.user.usuario.empty() || out.sesion.empty() || out.secreto.empty())
        return Err("no se pudo validar el usuario");
    return out;
}

// A token is renewed once this much of its life is left, or at the user's next re-read.
std::chrono::system_clock::time_point renovarAntesDe(std::chrono::system_clock::time_point now, std::chrono::seconds vida) {
    return now + vida - std::min<std::chrono::seconds>(vida / 2, std::chrono::seconds(900));
}

// The session renewed by its secret, with the public key alone (a token that lapsed while the PC
// slept proves nothing): the user's row with a fresh token and secret, nothing when the database
// refused (signed out, a change of rights, the user gone or not active, twelve hours past), or an
// error when it cannot say.
Result<std::optional<SignedIn>> renewSession(const std::string& sesion, const std::string& secreto) {
    ComoUsuario publico("");
    auto body = Value{{"p_sesion", sesion}, {"p_secreto", secreto}}.dump();
    auto ans = supabaseRequest("POST", "rpc/quirsola_renovar_sesion", body, "return=representation");
    if (!ans) return Err(ans.error());
    if (ans->status == 401 || ans->status == 403) {
        if (esSesionAusente(*ans)) tSesionAusente = true;
        return std::optional<SignedIn>();
    }
    if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
    auto v = parseLoose(ans->body);
    if (!v) return Err(v.error());
    auto row = signedInOf(*v);
    if (!row) return Err(row.error());
    return std::optional<SignedIn>(std::move(*row));
}

std::optional<SignedIn> (*sessionTokenSource)(const User&) = nullptr;

Session sessionOf(const SignedIn& in, std::chrono::steady_clock::time_point now) {
    Session s;
    s.user = in.user;
    s.at = now;
    s.checked = now;
    s.sesionId = in.sesion;
    s.secreto = in.secreto;
    s.jwt = in.jwt;
    s.jwtRenovar = renovarAntesDe(wallNow(), in.jwtVida);
    return s;
}

// Whether a session's copy of its user is due for a re-read, or its token for renewal.
bool porRenovar(const Session& s, bool tambienUsuario) {
    if (s.jwt.empty() || s.secreto.empty()) return false;  // tests' sessions without a database
    return wallNow() >= s.jwtRenovar || (tambienUsuario && sessionClock() - s.checked > kUserRecheck);
}

// Renews the session of cookie `token` unless another thread did it meanwhile: the session as
// it stands after, or nothing when the database ended it (then it ends here too).
std::optional<Session> renovarSesion(const std::string& token, bool tambienUsuario) {
    std::shared_ptr<std::mutex> turno;
    {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(token);
        if (it == app().sessions.end()) return std::nullopt;
        turno = it->second.renovando;
    }
    std::lock_guard enTurno(*turno);  // no lock of the application record is held while it waits
    Session s;
    {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(token);
        if (it == app().sessions.end()) return std::nullopt;  // ended meanwhile
        s = it->second;
    }
    if (!porRenovar(s, tambienUsuario)) return s;  // renewed by the thread before
    auto fresh = renewSession(s.sesionId, s.secreto);
    std::unique_lock lock(app().lock);
    auto it = app().sessions.find(token);
    if (it == app().sessions.end()) return std::nullopt;
    if (!fresh) {
        // The database cannot say: the copy stands until the next check, a minute later; its
        // token stays valid until it lapses.
        it->second.checked = sessionClock();
        return it->second;
    }
    if (!*fresh) {
        app().sessions.erase(it);
        return std::nullopt;
    }
    it->second.user = (*fresh)->user;
    it->second.checked = sessionClock();
    it->second.secreto = (*fresh)->secreto;
    it->second.jwt = (*fresh)->jwt;
    it->second.jwtRenovar = renovarAntesDe(wallNow(), (*fresh)->jwtVida);
    return it->second;
}

// Ends the database's session of a copy the program no longer holds (sign-out), with its
// renewal secret, so a token of it that is still alive is refused from now on.
void cerrarEnLaBase(const Session& s) {
    if (s.sesionId.empty() || s.secreto.empty()) return;
    ComoUsuario publico("");
    (void)supabaseRequest("POST", "rpc/quirsola_cerrar_sesion", Value{{"p_sesion", s.sesionId}, {"p_secreto", s.secreto}}.dump(),
                          "return=representation");
}

}  // namespace

void setSessionClockForTest(std::chrono::steady_clock::time_point (*now)()) { sessionClock = now ? now : steadyNow; }
void setWallClockForTest(std::chrono::system_clock::time_point (*now)()) { wallClock = now ? now : systemNow; }

void setSessionTokenSourceForTest(std::optional<SignedIn> (*source)(const User& u)) { sessionTokenSource = source; }

std::string addSessionForTest(const User& u) {
    std::string token = newToken().value_or("");
    std::optional<SignedIn> in = sessionTokenSource ? sessionTokenSource(u) : std::nullopt;
    if (!in) in = SignedIn{u, "", "", "", std::chrono::seconds(3600)};
    in->user = u;  // the session's copy as the test wrote it
    std::unique_lock lock(app().lock);
    app().sessions[token] = sessionOf(*in, sessionClock());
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
    if (porRenovar(s, true)) {
        auto renewed = renovarSesion(*token, true);
        if (!renewed) return std::nullopt;
        s = std::move(*renewed);
    }
    if (!s.jwt.empty()) usarTokenEnEsteHilo(s.jwt);
    return s;
}

void renovarTokensPorVencer() {
    std::vector<std::string> due;
    {
        std::shared_lock lock(app().lock);
        const auto now = sessionClock();
        for (const auto& [token, s] : app().sessions)
            if (now - s.at <= kSessionLife && porRenovar(s, false)) due.push_back(token);
    }
    for (const auto& token : due) (void)renovarSesion(token, false);
}

void endSessionsOf(std::string_view usuario, std::string_view keep) {
    std::string key = nameKey(usuario);
    std::unique_lock lock(app().lock);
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
        const bool ausente = sesionAusenteEnLaBase();
        olvidarTokenRechazado();
        // The database refused the user's token: the session has ended here too.
        if (auto token = r.cookie(kSessionCookie)) {
            std::unique_lock lock(app().lock);
            app().sessions.erase(*token);
        }
        if (w.streamer) return;
        Response ended;
        sesionNoValida(ended, r, ausente);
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
        tSesionAusente = false;
        if (!sessionFromRequest(r)) {
            // A page's script must learn that the session ended, not follow a redirect to the sign-in
            // page and read it as a lost answer.
            const bool ausente = tSesionAusente;
            tSesionAusente = false;
            return sesionNoValida(w, r, ausente);
        }
        h(w, r);
    };
}

bool puedeOperarLogistica(const User& u) {
    return !trimSpace(u.usuario).empty() && toUpperU(trimSpace(u.estado)) == "ACTIVO";
}

bool esAdministrador(const User& u) { return toUpperU(trimSpace(u.rol)) == "ADMINISTRADOR"; }

std::optional<Session> requireLogisticaSession(Response& w, const Request& r) {
    tSesionAusente = false;
    auto s = sessionFromRequest(r);
    if (!s) {
        if (std::exchange(tSesionAusente, false)) sesionNoValida(w, r, true);
        else writeJSON(w, 401, fail("Sesión no válida"));
        return std::nullopt;
    }
    if (!puedeOperarLogistica(s->user)) {
        writeJSON(w, 403, fail("Su rol no tiene permiso para emitir documentos logísticos"));
        return std::nullopt;
    }
    return s;
}

std::optional<Session> requireAdminSession(Response& w, const Request& r) {
    tSesionAusente = false;
    auto s = sessionFromRequest(r);
    if (!s) {
        if (std::exchange(tSesionAusente, false)) sesionNoValida(w, r, true);
        else writeJSON(w, 401, fail("Sesión no válida"));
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
    Value params = {{"p_usuario", usuario}, {"p_clave", clave}};
    Result<Value> v = Err("no se pudo validar el usuario");
    // While the database holds an earlier program's PBKDF2 values it asks for the password's digest
    // (salt and rounds in "derivar", for every name alike), made here in a fraction of a second
    // where its 600,000 rounds would outlast the database's time limit; once.
    for (int vuelta = 0; vuelta < 2; ++vuelta) {
        auto ans = supabaseRequest("POST", "rpc/quirsola_iniciar_sesion",
                                   params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "return=representation");
        // An outage is not a wrong password: the user is told to try again.
        if (!ans || ans->status >= 500) return Err(kSinBaseDeDatos);
        if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
        v = parseLoose(ans->body);
        if (!v) return Err(v.error());
        const Value derivar = v->is_object() ? v->value("derivar", Value()) : Value();
        if (vuelta > 0 || !derivar.is_object()) break;
        auto derivada = derivarClave(clave, anyString(derivar.value("sal", Value())),
                                     static_cast<int>(anyFloat(derivar.value("vueltas", Value()))));
        if (!derivada) return Err("usuario o contraseña incorrectos");
        params["p_derivada"] = *derivada;
    }
    if (v->is_object() && v->value("ok", Value()) == Value(false)) {
        std::string error = anyString(v->value("error", Value()));
        return Err(error.empty() ? std::string("usuario o contraseña incorrectos") : error);
    }
    return signedInOf(*v);
}

void handleHome(Response& w, const Request& r) {
    if (sessionFromRequest(r)) return w.redirect(303, "/dashboard");
    Value data = {{"Version", std::string(kVersion)}, {"Company", currentProfile().razonSocial}};
    // A fixed text for a fixed mark: nothing of the address is shown.
    if (r.query("aviso") == "sesion-ausente") data["Aviso"] = std::string(kErrSesionAusente);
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
        app().sessions[*token] = sessionOf(*u, sessionClock());
    }
    setSessionCookie(w, *token);
    writeJSON(w, 200, Value{{"ok", true}, {"redirect", "/dashboard"}});
}

void handleLogout(Response& w, const Request& r) {
    // A link another site shows cannot sign anybody out: only the page's own POST (the listener
    // refuses one from another origin).
    if (r.method != "POST") return w.text(405, "Método no permitido");
    if (auto token = r.cookie(kSessionCookie)) {
        std::optional<Session> ended;
        {
            std::unique_lock lock(app().lock);
            if (auto it = app().sessions.find(*token); it != app().sessions.end()) {
                ended = std::move(it->second);
                app().sessions.erase(it);
            }
        }
        if (ended) cerrarEnLaBase(*ended);
    }
    w.addHeader("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    w.redirect(303, "/");
}

}  // namespace qz
