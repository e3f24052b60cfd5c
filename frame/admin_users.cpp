// Users and roles, the state switch and the audit trail page.
#include "frame/admin_users.h"

#include "frame/anchos.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/localtime.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tmpl/tmpl.h"

namespace qz {

namespace {

constexpr const char* kSoloAdmin = "Solo ADMINISTRADOR";
constexpr const char* kClaveCorta = "La clave debe tener al menos 8 caracteres";
constexpr size_t kClaveMinima = 8;
// A name longer than this names no user (the longest fits a database address many times over): it
// is refused before anything is sent, as the request it would make could not be.
constexpr size_t kUsuarioMaximo = 1024;

// Passwords set from now on have at least eight characters; stored shorter ones still sign in.
bool claveSuficiente(const std::string& clave) { return decodeUTF8(clave).size() >= kClaveMinima; }

std::optional<Session> adminPage(Response& w, const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !esAdministrador(s->user)) {
        w.text(403, kSoloAdmin);
        return std::nullopt;
    }
    return s;
}

// Reads the text keys of a request body; a key of another kind makes the body undecodable.
Result<std::string> textKey(const Value& body, std::string_view key) { return bodyText(body, key); }

}  // namespace

void handleAdminUsuariosPage(Response& w, const Request& r) {
    auto s = adminPage(w, r);
    if (!s) return;
    auto rows = fetchFilteredRows("bd_usuarios", "id,usuario,nombre_completo,rol,estado,created_at", "id.asc", 500);
    Value list = Value::array();
    if (rows)
        for (auto& row : *rows) {
            // The database's moment of creation, as the rest of the system shows times: Lima's.
            if (auto c = row.find("created_at"); c != row.end() && c->is_string()) *c = fechaHoraLima(c->get<std::string>());
            list.push_back(row);
        }
    Value respuesta;
    const auto leidos = rpcJSON("quirsola_ingresos_bloqueados", Value::object(), &respuesta);
    Value bloqueos = leidos && respuesta.is_object() ? respuesta.value("bloqueos", Value::array()) : Value::array();
    if (!bloqueos.is_array()) bloqueos = Value::array();
    Value data = {{"Version", std::string(kVersion)},
                  {"Bloqueos", bloqueos},
                  {"BloqueosError", leidos ? std::string() : leidos.error()},
                  {"User", userData(s->user)},
                  {"Rows", list},
                  {"Error", rows ? std::string() : rows.error()},
                  {"Roles", {"ADMINISTRADOR", "GERENCIA", "LOGISTICA", "TESORERIA", "ALMACEN", "CONTADOR", "PLANILLAS", "OPERADOR"}},
                  {"Estados", {"ACTIVO", "BLOQUEADO", "INACTIVO"}}};
    render(w, asset("templates/usuarios.html"), data);
}

void handleAdminUsuarioGuardarAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto s = requireAdminSession(w, r);
    if (!s) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto claveForm = claveEnvio(r);
    if (!claveForm) return writeJSON(w, 400, fail(claveForm.error()));
    auto usuarioIn = textKey(*body, "Usuario"), nombreIn = textKey(*body, "Nombre"), rolIn = textKey(*body, "Rol"),
         estadoIn = textKey(*body, "Estado"), claveIn = textKey(*body, "Clave");
    if (!usuarioIn || !nombreIn || !rolIn || !estadoIn || !claveIn) return writeJSON(w, 400, fail("Solicitud inválida"));
    std::string usuario = toUpperU(trimSpace(*usuarioIn)), nombre = toUpperU(trimSpace(*nombreIn)),
                rol = toUpperU(trimSpace(*rolIn)), estado = toUpperU(trimSpace(*estadoIn)), clave = trimSpace(*claveIn);
    if (estado.empty()) estado = "ACTIVO";
    if (usuario.size() > kUsuarioMaximo) return writeJSON(w, 400, fail("Solicitud inválida"));
    if (usuario.empty() || nombre.empty() || rol.empty()) return writeJSON(w, 400, fail("Complete usuario, nombre y rol"));
    if (!clave.empty() && !claveSuficiente(clave)) return writeJSON(w, 400, fail(kClaveCorta));

    Value payload = {{"usuario", usuario}, {"nombre_completo", nombre}, {"rol", rol}, {"estado", estado}};
    // The password goes as typed; the database stores it as a bcrypt hash.
    if (!clave.empty()) payload["clave"] = clave;
    ponerClaveEnvio(payload, *claveForm);
    // The database decides whether the name is new and says so: the audit row takes the action and
    // its detail from the answer, in the save's own transaction.
    payload["auditoria"] = filaAuditoria("SEGURIDAD", "{accion}", usuario, "{detalle}", s->user);
    // The database ends the user's sessions when his role, state or password changed (not for a
    // name correction), and keeps an administrator's own working session while his rights stay.
    const bool mismosDerechos = usuario == toUpperU(trimSpace(s->user.usuario)) && estado == "ACTIVO" &&
                                rol == toUpperU(trimSpace(s->user.rol));
    Value answer;
    if (auto st = rpcJSON("quirsola_guardar_usuario", Value{{"p_payload", std::move(payload)}}, &answer); !st) {
        // Sessions the save may have ended are refused by the database at their next request.
        if (escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("El usuario " + usuario + " pudo quedar guardado"));
        // Two saves of one new name without a key reach the insert together; the unique name lets one in.
        if (rechazoPorDuplicado(st.error())) return writeJSON(w, 409, fail("Ya existe el usuario " + usuario));
        const std::string motivo = mensajeDeLaBase(st.error());
        if (!motivo.empty()) return writeJSON(w, 400, fail(motivo));
        return writeJSON(w, 500, fail(st.error()));
    }
    if (envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno("usuario " + usuario));
    (void)esEnvioRepetido(answer);
    const bool creado = anyBool(answer.value("creado", Value()));
    if (anyBool(answer.value("sesiones_terminadas", Value())))
        endSessionsOf(usuario, mismosDerechos ? r.cookie(kSessionCookie).value_or("") : std::string());
    writeJSON(w, 200, okMessage(creado ? "Usuario creado" : "Usuario actualizado"));
}

void handleAdminUsuarioEstadoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto s = requireAdminSession(w, r);
    if (!s) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto claveForm = claveEnvio(r);
    if (!claveForm) return writeJSON(w, 400, fail(claveForm.error()));
    auto usuarioIn = textKey(*body, "Usuario"), estadoIn = textKey(*body, "Estado");
    if (!usuarioIn || !estadoIn) return writeJSON(w, 400, fail("Solicitud inválida"));
    std::string usuario = toUpperU(trimSpace(*usuarioIn)), estado = toUpperU(trimSpace(*estadoIn));
    if (usuario.size() > kUsuarioMaximo) return writeJSON(w, 400, fail("Solicitud inválida"));
    if (usuario.empty() || (estado != "ACTIVO" && estado != "BLOQUEADO" && estado != "INACTIVO"))
        return writeJSON(w, 400, fail("Usuario/estado inválido"));
    if (usuario == toUpperU(s->user.usuario) && estado != "ACTIVO")
        return writeJSON(w, 400, fail("No puede bloquear su propia sesión administrativa"));

    Value payload = {{"usuario", usuario}, {"estado", estado}};
    ponerClaveEnvio(payload, *claveForm);
    payload["auditoria"] = filaAuditoria("SEGURIDAD", "CAMBIO ESTADO USUARIO", usuario, "Nuevo estado: " + estado, s->user);
    Value answer;
    auto st = rpcJSON("quirsola_cambiar_estado_usuario", Value{{"p_payload", std::move(payload)}}, &answer);
    if (!st && !escrituraSinRespuesta()) {
        const std::string motivo = mensajeDeLaBase(st.error());
        return writeJSON(w, motivo.empty() ? 500 : 400, fail(motivo.empty() ? st.error() : motivo));
    }
    // Only "ACTIVO" reaches here for the administrator's own name: his working session stays. The
    // database ended the user's sessions if the state changed; a lost answer leaves that to it.
    if (st && anyBool(answer.value("sesiones_terminadas", Value()))) endSessionsOf(usuario, r.cookie(kSessionCookie).value_or(""));
    if (!st) return writeJSON(w, 500, failPudoGuardarse("El estado " + estado + " del usuario " + usuario + " pudo quedar registrado"));
    if (envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno("estado " + estado + " del usuario " + usuario));
    (void)esEnvioRepetido(answer);
    writeJSON(w, 200, okMessage("Estado actualizado"));
}

// POST /api/admin/usuarios/desbloquear — lifts the lock that failed sign-ins put on a name.
void handleAdminUsuarioDesbloquearAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto s = requireAdminSession(w, r);
    if (!s) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto usuarioIn = textKey(*body, "Usuario");
    if (!usuarioIn) return writeJSON(w, 400, fail("Solicitud inválida"));
    const std::string usuario = toUpperU(trimSpace(*usuarioIn));
    if (usuario.empty() || usuario.size() > kUsuarioMaximo) return writeJSON(w, 400, fail("Usuario/estado inválido"));
    Value answer;
    // Lifting a lock twice is harmless: a lost answer is said as such, never as not done.
    if (auto st = rpcJSON("quirsola_desbloquear_ingreso", Value{{"p_payload", Value{{"usuario", usuario}}}}, &answer); !st) {
        if (escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("El desbloqueo de " + usuario + " pudo quedar registrado"));
        const std::string motivo = mensajeDeLaBase(st.error());
        return writeJSON(w, motivo.empty() ? 500 : 400, fail(motivo.empty() ? st.error() : motivo));
    }
    writeJSON(w, 200, okMessage("Ingreso desbloqueado"));
}

void handleAuditoriaPage(Response& w, const Request& r) {
    auto s = adminPage(w, r);
    if (!s) return;
    // The submission keys kept in the trail are the writes' own bookkeeping, not events to read.
    // Newest first by the database's clock, the one every row's fecha_hora is written on.
    auto rows = fetchFilteredRows("bd_auditoria",
                                  "id,fecha_hora,usuario,nombre_completo,modulo,accion,documento_ref,detalle_cambio,created_at",
                                  "created_at.desc.nullslast,id.desc", 1000, Filters{{"or", {"(modulo.is.null,modulo.neq.ENVÍO)"}}});
    std::string query = r.query("q");
    std::string filtro = toUpperU(trimSpace(query));
    Value list = Value::array();
    AnchosLista anchos({{"FECHA"}, {"USUARIO"}, {"NOMBRE", 180}, {"MÓDULO"}, {"ACCIÓN"}, {"DOCUMENTO"}, {"DETALLE", 480}});
    if (rows) {
        for (auto& row : *rows) {
            if (list.size() >= 500) break;
            if (!filtro.empty()) {
                std::string texto = toUpperU(anyString(row.value("usuario", Value())) + " " + anyString(row.value("modulo", Value())) +
                                             " " + anyString(row.value("accion", Value())) + " " +
                                             anyString(row.value("documento_ref", Value())) + " " +
                                             anyString(row.value("detalle_cambio", Value())));
                if (texto.find(filtro) == std::string::npos) continue;
            }
            anchos.celdas(row, {"fecha_hora", "usuario", "nombre_completo", "modulo", "accion", "documento_ref", "detalle_cambio"},
                          {4});
            list.push_back(row);
        }
    }
    Value data = {{"Version", std::string(kVersion)},
                  {"User", userData(s->user)},
                  {"Rows", list},
                  {"Anchos", tmpl::trustedCSS(anchos.estilo())},
                  {"Query", query},
                  {"Error", rows ? std::string() : rows.error()}};
    render(w, asset("templates/auditoria.html"), data);
}

Status guardarUsuarioAdministrador(const std::string& usuarioIn, const std::string& nombre, const std::string& clave) {
    if (!claveSuficiente(trimSpace(clave))) return Err(kClaveCorta);
    Value payload = {{"usuario", toUpperU(trimSpace(usuarioIn))}, {"nombre_completo", toUpperU(trimSpace(nombre))},
                     {"rol", "ADMINISTRADOR"}, {"estado", "ACTIVO"}, {"clave", trimSpace(clave)}};
    Value answer;
    return rpcJSON("quirsola_guardar_usuario", Value{{"p_payload", std::move(payload)}}, &answer);
}

}  // namespace qz
