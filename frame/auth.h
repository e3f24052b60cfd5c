// Sessions, sign-in and the request guards.
#pragma once
#include <optional>
#include <string>

#include "frame/app.h"
#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

inline constexpr const char* kSessionCookie = "quirsola_session";

// The caller's valid session, or nothing (no cookie, unknown token, older than 12 hours). A
// session whose copy of its user is older than 60 seconds, or whose token is near its end,
// renews with the database, which ends it when the user signed out, lost his rights or is gone.
std::optional<Session> sessionFromRequest(const Request& r);
// Ends every session of a user in this program (after the database ended them for a change of
// the user's rights), but the one of token `keep` when given (an administrator's own session
// that the database kept).
void endSessionsOf(std::string_view usuario, std::string_view keep = {});
// The answer to a page's script whose session ended (signed out in another tab, account blocked).
inline constexpr std::string_view kErrSesionTerminada = "Su sesión terminó: vuelva a ingresar";
// Whether a request is the browser loading a page, not a page's script (its Sec-Fetch-Mode; without
// one, unless it accepts JSON and not HTML): such a request without a session goes to the sign-in
// page, a script's gets 401 JSON kErrSesionTerminada.
bool esNavegacion(const Request& r);
// Route guard: runs h only with a valid session; otherwise a navigation gets 303 to "/" and a
// script's request 401 JSON kErrSesionTerminada.
Handler requireAuth(Handler h);
// Route guard of every route: a server error caused by a value too long for a database address
// becomes 400 "Solicitud inválida" (JSON under /api/, plain text elsewhere).
Handler refuseOverlongAddresses(Handler h);
// Route guard of every route, outermost: the requests of the route go with the public key unless
// the session guard found a session (whose token they then carry), and a token the database
// refused ends that session: a navigation gets 303 to "/", a script 401 kErrSesionTerminada.
Handler withSessionToken(Handler h);
// Renews the tokens of sessions that would lapse soon, also of users idle meanwhile (called by
// the program's renewal thread, and by tests).
void renovarTokensPorVencer();
// JSON guards: answer 401/403 themselves and return nothing when they refuse.
std::optional<Session> requireLogisticaSession(Response& w, const Request& r);
std::optional<Session> requireAdminSession(Response& w, const Request& r);
bool puedeOperarLogistica(const User& u);
// A user that signed in: the database's session, its first renewal secret and the user's token.
struct SignedIn {
    User user;
    std::string sesion, secreto;
    std::string jwt;                  // the user's token, signed by the database
    std::chrono::seconds jwtVida{0};  // how long it lives
};
// Checks a user name and password in the database (quirsola_iniciar_sesion, with the public key
// alone), which answers the user and the user's token; the error is the message shown.
Result<SignedIn> authenticate(const std::string& usuario, const std::string& clave);
// The error of `authenticate` when the database cannot be reached (answered 503).
inline constexpr const char* kSinBaseDeDatos = "No se pudo conectar con la base de datos. Intente nuevamente.";
// 32 random bytes as 64 lower-case hex digits.
Result<std::string> newToken();

void handleHome(Response& w, const Request& r);
void handleLogin(Response& w, const Request& r);
void handleLogout(Response& w, const Request& r);
bool esAdministrador(const User& u);

// Test hook: the monotonic clock used for the 12-hour validity.
void setSessionClockForTest(std::chrono::steady_clock::time_point (*now)());
// Test hook: the wall clock the token's renewal is judged by.
void setWallClockForTest(std::chrono::system_clock::time_point (*now)());
// Adds a session directly (tests and tools); returns its token. With a token source set (the
// test stack sets one that opens a session in the database), the session carries it.
std::string addSessionForTest(const User& u);
void setSessionTokenSourceForTest(std::optional<SignedIn> (*source)(const User& u));

}  // namespace qz
