// User administration and the audit page.
#pragma once
#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

void handleAdminUsuariosPage(Response& w, const Request& r);
void handleAdminUsuarioGuardarAPI(Response& w, const Request& r);
void handleAdminUsuarioEstadoAPI(Response& w, const Request& r);
void handleAdminUsuarioDesbloquearAPI(Response& w, const Request& r);
void handleAuditoriaPage(Response& w, const Request& r);

// Creates the user, or replaces its password, role and state: the first-administrator tool uses it.
Status guardarUsuarioAdministrador(const std::string& usuario, const std::string& nombre, const std::string& clave);

}  // namespace qz
