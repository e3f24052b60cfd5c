// Users and roles, the state switch and the audit trail page.
#include "frame/admin_users.h"

#include "frame/anchos.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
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

// Looks the existing row up by name: whether it exists, or the database error.
Result<bool> usuarioExiste(const std::string& usuario) {
    Query q("bd_usuarios");
    q.select("id,usuario").eq("usuario", usuario).limit(1);
    auto ans = supabaseRequest("GET", q.str());
    if (!ans) return Err(ans.error());
    if (ans->status < 200 || ans->status > 299)
        return Err("Supabase HTTP " + std::to_string(ans->status) + ": " + ans->body.substr(0, 2048));
    auto rows = decodeRows(ans->body);
    if (!rows) return Err(rows.error());
    return !rows->empty();
}

}  // namespace

void handleAdminUsuariosPage(Response& w, const Request& r) {
    auto s = adminPage(w, r);
    if (!s) return;
    auto rows = fetchFilteredRows("bd_usuarios", "id,usuario,nombre_completo,rol,estado,created_at", "id.asc", 500);
    Value list = Value::array();
    if (rows)
        for (auto& row : *rows) list.push_back(row);
    Value data = {{"Version", std::string(kVersion)},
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
    // Saving a user writes the whole record: a repeat rewrites the same values (or meets the
    // unique name), so the key is only checked.
    if (auto clave = claveEnvio(r); !clave) return writeJSON(w, 400, fail(clave.error()));
    auto usuarioIn = textKey(*body, "Usuario"), nombreIn = textKey(*body, "Nombre"), rolIn = textKey(*body, "Rol"),
         estadoIn = textKey(*body, "Estado"), claveIn = textKey(*body, "Clave");
    if (!usuarioIn || !nombreIn || !rolIn || !estadoIn || !claveIn) return writeJSON(w, 400, fail("Solicitud inválida"));
    std::string usuario = toUpperU(trimSpace(*usuarioIn)), nombre = toUpperU(trimSpace(*nombreIn)),
                rol = toUpperU(trimSpace(*rolIn)), estado = toUpperU(trimSpace(*estadoIn)), clave = trimSpace(*claveIn);
    if (estado.empty()) estado = "ACTIVO";
    if (usuario.empty() || nombre.empty() || rol.empty()) return writeJSON(w, 400, fail("Complete usuario, nombre y rol"));
    if (!clave.empty() && !claveSuficiente(clave)) return writeJSON(w, 400, fail(kClaveCorta));
    auto existe = usuarioExiste(usuario);
    if (!existe) return writeJSON(w, 500, fail(existe.error()));
    Value row = {{"usuario", usuario}, {"nombre_completo", nombre}, {"rol", rol}, {"estado", estado}};
    // The password goes as typed; the database stores it as a bcrypt hash.
    if (!clave.empty()) row["clave"] = clave;
    std::string detalle = "Rol: " + rol + " | Estado: " + estado;
    if (*existe) {
        Query q("bd_usuarios");
        q.eq("usuario", usuario);
        if (auto st = patchJSON(q.str(), row); !st) return writeJSON(w, 500, fail(st.error()));
        // The user's open sessions hold the old role and state: they end now. An administrator
        // saving his own record keeps the session he works in while his rights stay the same.
        bool sameRights = usuario == toUpperU(trimSpace(s->user.usuario)) && estado == "ACTIVO" &&
                          rol == toUpperU(trimSpace(s->user.rol));
        const std::string kept = sameRights ? r.cookie(kSessionCookie).value_or("") : std::string();
        endSessionsOf(usuario, kept);
        if (!kept.empty() && !clave.empty()) adoptarClaveNueva(kept);
        if (!clave.empty()) detalle += " | Clave actualizada";
        registrarAuditoria("SEGURIDAD", "ACTUALIZAR USUARIO", usuario, detalle, s->user);
        return writeJSON(w, 200, okMessage("Usuario actualizado"));
    }
    if (clave.empty()) return writeJSON(w, 400, fail("Para un usuario nuevo debe indicar una clave"));
    if (auto st = postJSON("bd_usuarios", row); !st) {
        // Two saves of one form reach here together; the unique name lets one row in.
        if (rechazoPorDuplicado(st.error())) return writeJSON(w, 409, fail("Ya existe el usuario " + usuario));
        if (escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("El usuario " + usuario + " pudo quedar creado"));
        return writeJSON(w, 500, fail(st.error()));
    }
    registrarAuditoria("SEGURIDAD", "CREAR USUARIO", usuario, detalle, s->user);
    writeJSON(w, 200, okMessage("Usuario creado"));
}

void handleAdminUsuarioEstadoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto s = requireAdminSession(w, r);
    if (!s) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto usuarioIn = textKey(*body, "Usuario"), estadoIn = textKey(*body, "Estado");
    if (!usuarioIn || !estadoIn) return writeJSON(w, 400, fail("Solicitud inválida"));
    std::string usuario = toUpperU(trimSpace(*usuarioIn)), estado = toUpperU(trimSpace(*estadoIn));
    if (usuario.empty() || (estado != "ACTIVO" && estado != "BLOQUEADO" && estado != "INACTIVO"))
        return writeJSON(w, 400, fail("Usuario/estado inválido"));
    if (usuario == toUpperU(s->user.usuario) && estado != "ACTIVO")
        return writeJSON(w, 400, fail("No puede bloquear su propia sesión administrativa"));
    Query q("bd_usuarios");
    q.eq("usuario", usuario);
    if (auto st = patchJSON(q.str(), Value{{"estado", estado}}); !st) return writeJSON(w, 500, fail(st.error()));
    // Only "ACTIVO" reaches here for the administrator's own name: his working session stays.
    endSessionsOf(usuario, r.cookie(kSessionCookie).value_or(""));
    registrarAuditoria("SEGURIDAD", "CAMBIO ESTADO USUARIO", usuario, "Nuevo estado: " + estado, s->user);
    writeJSON(w, 200, okMessage("Estado actualizado"));
}

void handleAuditoriaPage(Response& w, const Request& r) {
    auto s = adminPage(w, r);
    if (!s) return;
    // The submission keys kept in the trail are the writes' own bookkeeping, not events to read.
    auto rows = fetchFilteredRows("bd_auditoria",
                                  "id,fecha_hora,usuario,nombre_completo,modulo,accion,documento_ref,detalle_cambio,created_at",
                                  "id.desc", 1000, Filters{{"or", {"(modulo.is.null,modulo.neq.ENVÍO)"}}});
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
    std::string usuario = toUpperU(trimSpace(usuarioIn));
    if (!claveSuficiente(trimSpace(clave))) return Err(kClaveCorta);
    Value row = {{"usuario", usuario}, {"nombre_completo", toUpperU(trimSpace(nombre))}, {"rol", "ADMINISTRADOR"},
                 {"estado", "ACTIVO"}, {"clave", trimSpace(clave)}};
    auto existe = usuarioExiste(usuario);
    if (!existe) return Err(existe.error());
    if (*existe) {
        Query q("bd_usuarios");
        q.eq("usuario", usuario);
        return patchJSON(q.str(), row);
    }
    return postJSON("bd_usuarios", row);
}

}  // namespace qz
