// Sessions, sign-in, sign-out, the login page and the request guards.
#include "frame/auth.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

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

// An unhashed legacy password that just signed in is replaced by its hash; the filter makes the
// replacement conditional, so a password an administrator set meanwhile is never overwritten.
// Answers the value stored afterwards, as far as this program knows.
std::string rehashLegacyPassword(const std::string& usuario, const std::string& clave, const std::string& stored) {
    auto hash = hashPassword(clave);
    if (!hash) return stored;
    Query q("bd_usuarios");
    q.eq("usuario", usuario).filter("clave", "not.like", std::string(kHashMarker) + "*");
    return patchJSON(q.str(), Value{{"clave", *hash}}) ? *hash : stored;
}

std::string nameKey(std::string_view usuario) { return toUpperU(trimSpace(usuario)); }

// A digest of a stored password value: the session keeps this, never the value (which for an
// unhashed legacy password is the password itself).
std::string claveHuella(std::string_view stored) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string storedClave(const Row& row) {
    // The stored value is taken as it is (not trimmed): a hash or a legacy unhashed text.
    auto it = row.find("clave");
    if (it != row.end() && it->is_string()) return it->get<std::string>();
    return anyString(row.value("clave", Value()));
}

struct UserRow {
    User user;
    std::string claveHuella;
};

// The user's row as it stands now: the user, nothing when the row is gone, or the read error.
Result<std::optional<UserRow>> readUser(const std::string& usuario) {
    Query q("bd_usuarios");
    q.select("usuario,nombre_completo,rol,estado,clave").eq("usuario", usuario).limit(1);
    auto ans = supabaseRequest("GET", q.str());
    if (!ans) return Err(ans.error());
    if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
    auto rows = decodeRows(ans->body);
    if (!rows) return Err(rows.error());
    if (rows->empty()) return std::optional<UserRow>();
    const Row& row = rows->front();
    return std::optional<UserRow>(UserRow{
        User{anyString(row.value("usuario", Value())), anyString(row.value("nombre_completo", Value())),
             anyString(row.value("rol", Value())), anyString(row.value("estado", Value()))},
        claveHuella(storedClave(row))});
}

bool stillEntitled(const Session& was, const UserRow& now) {
    if (!was.claveHuella.empty() && was.claveHuella != now.claveHuella) return false;  // a new password
    return nameKey(now.user.estado) == "ACTIVO" && nameKey(now.user.rol) == nameKey(was.user.rol);
}

}  // namespace

void setSessionClockForTest(std::chrono::steady_clock::time_point (*now)()) { sessionClock = now ? now : steadyNow; }

std::string addSessionForTest(const User& u) {
    std::string token = newToken().value_or("");
    std::unique_lock lock(app().lock);
    auto now = sessionClock();
    app().sessions[token] = Session{u, now, now, ""};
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
    if (sessionClock() - s.checked <= kUserRecheck) return s;
    auto fresh = readUser(nameKey(s.user.usuario));  // no lock is held while the database answers
    std::unique_lock lock(app().lock);
    auto it = app().sessions.find(*token);
    if (it == app().sessions.end()) return std::nullopt;  // ended meanwhile
    if (!fresh) {
        // The database cannot say: the copy stands until the next check, a minute later.
        it->second.checked = sessionClock();
        return it->second;
    }
    if (!*fresh || !stillEntitled(it->second, **fresh)) {
        app().sessions.erase(it);
        return std::nullopt;
    }
    it->second.user = (*fresh)->user;
    it->second.checked = sessionClock();
    return it->second;
}

void endSessionsOf(std::string_view usuario, std::string_view keep, std::string_view keptClave) {
    std::string key = nameKey(usuario);
    std::string huella = keptClave.empty() ? std::string() : claveHuella(keptClave);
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
    Query q("bd_usuarios");
    q.select("usuario,nombre_completo,rol,estado,clave").eq("usuario", usuario).eq("estado", "ACTIVO").limit(1);
    auto ans = supabaseRequest("GET", q.str());
    // A name too long for any address names no user.
    if (!ans && ans.error() == kDireccionDemasiadoLarga) return Err("usuario o contraseña incorrectos");
    // An outage is not a wrong password: the user is told to try again.
    if (!ans || ans->status >= 500) return Err(kSinBaseDeDatos);
    if (ans->status < 200 || ans->status > 299) return Err("no se pudo validar el usuario");
    auto rows = decodeRows(ans->body);
    if (!rows) return Err(rows.error());
    if (rows->empty()) return Err("usuario o contraseña incorrectos");
    const Row& row = rows->front();
    std::string stored = storedClave(row);
    if (!verifyPassword(clave, stored)) return Err("usuario o contraseña incorrectos");
    User u{anyString(row.value("usuario", Value())), anyString(row.value("nombre_completo", Value())),
           anyString(row.value("rol", Value())), anyString(row.value("estado", Value()))};
    // The replaced legacy value is not a new password: the session follows the hash written here.
    if (!isHashedPassword(stored)) stored = rehashLegacyPassword(u.usuario, clave, stored);
    return SignedIn{u, claveHuella(stored)};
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
    {
        std::unique_lock lock(app().lock);
        auto now = sessionClock();
        app().sessions[*token] = Session{u->user, now, now, u->claveHuella};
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
