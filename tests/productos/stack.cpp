// Test helpers of the product suite: the suite's users and in-process handler calls.
#include "tests/productos/stack.h"
#include "tests/support/respuesta.h"

#include "frame/auth.h"
#include "frame/loose.h"

namespace prodtest {

qz::User operador() { return qz::User{"LOGI1", "Lucía Operadora", "LOGISTICA", "ACTIVO"}; }
qz::User bloqueado() { return qz::User{"LOGI2", "Luis Bloqueado", "LOGISTICA", "BLOQUEADO"}; }

Call run(void (*handler)(qz::Response&, const qz::Request&), const std::string& method, const std::string& rawQuery,
         const std::string& body, const qz::User* user) {
    qz::Request r;
    r.method = method;
    r.rawQuery = rawQuery;
    r.body = body;
    if (user) r.headers.emplace("Cookie", std::string(qz::kSessionCookie) + "=" + qz::addSessionForTest(*user));
    Call c;
    handler(c.w, r);
    qztest::entera(c.w);
    c.status = c.w.status;
    if (c.w.header("Content-Type").starts_with("application/json")) {
        auto v = qz::parseLoose(c.w.body);
        if (v) c.json = *v;
    }
    return c;
}

}  // namespace prodtest
