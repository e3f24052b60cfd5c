// quirsola-admin: creates or resets an administrator of the hosted database.
//
//   quirsola-admin create USUARIO [NOMBRE]
// The password comes from QUIRSOLA_ADMIN_PASSWORD, or is generated and printed once.
// The database settings are the program's own (rest_url, rest_key, ca_file); the write goes through
// quirsola_guardar_usuario with the project's service key from QUIRSOLA_REST_SERVICE_KEY (the
// secret key "sb_secret_…" or the legacy service_role JWT), since the public key may not write users.
// The new password lifts any lock the name's failed sign-ins left, and the tool says so.
#include <openssl/rand.h>

#include <iostream>
#include <string>

#include "frame/admin_users.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "frame/rest.h"
#include "platform/env.h"

namespace {

// Whether the name is locked now by failed sign-ins, as the administrator's users page lists them.
bool ingresoBloqueado(const std::string& usuario) {
    qz::Value answer;
    if (!qz::rpcJSON("quirsola_ingresos_bloqueados", qz::Value::object(), &answer) || !answer.is_object()) return false;
    for (const auto& b : answer.value("bloqueos", qz::Value::array()))
        if (b.is_object() && qz::anyString(b.value("usuario", qz::Value())) == usuario) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "create") {
        std::cerr << "uso: quirsola-admin create USUARIO [NOMBRE]" << std::endl;
        return 2;
    }
    std::string usuario = argv[2];
    std::string nombre = argc > 3 ? argv[3] : "ADMINISTRADOR DEL SISTEMA";
    std::string clave = platform::getEnv("QUIRSOLA_ADMIN_PASSWORD");
    bool generated = false;
    if (clave.empty()) {
        unsigned char bytes[18];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            std::cerr << "fuente aleatoria no disponible" << std::endl;
            return 1;
        }
        clave = qz::base64Encode(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
        for (char& c : clave)
            if (c == '/' || c == '+') c = 'x';
        generated = true;
    }
    const std::string servicio = platform::getEnv("QUIRSOLA_REST_SERVICE_KEY");
    if (servicio.empty()) {
        std::cerr << "falta la clave de servicio del proyecto (QUIRSOLA_REST_SERVICE_KEY)" << std::endl;
        return 2;
    }
    qz::ComoUsuario comoServicio(servicio);
    const bool bloqueado = ingresoBloqueado(qz::toUpperU(qz::trimSpace(usuario)));
    if (auto st = qz::guardarUsuarioAdministrador(usuario, nombre, clave); !st) {
        std::cerr << "no se pudo guardar el administrador: " << st.error() << std::endl;
        return 1;
    }
    std::cout << "administrador " << usuario << " listo" << std::endl;
    if (bloqueado) std::cout << "bloqueo por intentos fallidos levantado" << std::endl;
    if (generated) std::cout << "contraseña: " << clave << std::endl;
    return 0;
}
