// POST /api/apisperu/credenciales: saves the GRE and RUC/DNI tokens of this PC.
#include <sstream>
#include <string>

#include "frame/app.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/api_credentials.h"

namespace qz {

namespace {

constexpr size_t kBodyLimit = 1048576;

// Every answer of this interface, the guard's included, must not be kept by any cache.
void noStore(Response& w) { w.setHeader("Cache-Control", "no-store"); }

void answer(Response& w, int status, const Value& v) {
    writeJSON(w, status, v);
    noStore(w);
}

// The body read through the limit and decoded as its first JSON value, which must be an object;
// whatever follows that value is ignored.
Result<Value> decodeFirstObject(std::string_view body) {
    std::istringstream in(std::string(body.substr(0, kBodyLimit)));
    Value v;
    try {
        in >> v;
    } catch (const std::exception&) {
        return Err("Solicitud inválida");
    }
    if (!v.is_object()) return Err("Solicitud inválida");
    return v;
}

}  // namespace

void handleAPICredentials(Response& w, const Request& r) {
    noStore(w);
    if (r.method != "POST") return answer(w, 405, fail("Método no permitido"));
    auto session = requireLogisticaSession(w, r);
    if (!session) return noStore(w);
    // Compared exactly: parameters may follow, another spelling of the type may not.
    if (!r.header("Content-Type").starts_with("application/json")) return answer(w, 415, fail("Formato no permitido"));
    auto body = decodeFirstObject(r.body);
    if (!body) return answer(w, 400, fail("Solicitud inválida"));
    // The whole configuration is overwritten: a repeat stores the same values, so the key is only checked.
    if (auto clave = claveEnvio(r); !clave) return answer(w, 400, fail(clave.error()));
    auto gre = bodyText(*body, "gre");
    auto padron = bodyText(*body, "padron");
    if (!gre || !padron) return answer(w, 400, fail("Solicitud inválida"));

    if (auto s = updateAPICredentials(*gre, *padron); !s) return answer(w, 400, fail(s.error()));

    registrarAuditoria("APISPERÚ", "CONFIGURAR CREDENCIALES", kRucEmpresa,
                       "Credenciales actualizadas localmente; valores omitidos", session->user);
    answer(w, 200, okMessage("Credenciales guardadas en esta PC"));
}

}  // namespace qz
