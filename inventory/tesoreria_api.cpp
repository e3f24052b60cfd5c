// The treasury write interfaces: /api/tesoreria/pago and /api/tesoreria/ajuste. Each one call of
// a database function that applies the movement as one transaction; the program adds no check of
// its own against the balance it showed.
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "inventory/funcion_bd.h"
#include "inventory/tesoreria.h"

namespace qz {

namespace {

constexpr const char* kModulo = "TESORERÍA";
constexpr const char* kPagoPudoGuardarse = "El pago pudo quedar registrado";
constexpr const char* kAjustePudoGuardarse = "El ajuste de la orden pudo quedar registrado";

// The signed-in user who may operate treasury; nothing when the session is missing or the
// account may not operate.
std::optional<User> operadorTesoreria(const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !puedeOperarLogistica(s->user)) return std::nullopt;
    return s->user;
}

// What a treasury movement stored, from its answer: "pago de PEN 40.00 en la orden OC-2026-00001
// (saldo 60.00)".
std::string movimientoRegistrado(std::string_view que, const Value& a) {
    std::string texto(que);
    const std::string moneda = anyString(a.value("moneda", Value()));
    if (a.contains("monto")) texto += " de " + (moneda.empty() ? "" : moneda + " ") + fixedPoint(anyFloat(a["monto"]), 2);
    if (a.contains("nuevo_pagado") && !a.contains("monto"))
        texto += " a un pagado de " + (moneda.empty() ? "" : moneda + " ") + fixedPoint(anyFloat(a["nuevo_pagado"]), 2);
    const std::string nro = anyString(a.value("nro_orden", Value()));
    if (!nro.empty()) texto += " en la orden " + nro;
    if (a.contains("nuevo_saldo")) texto += " (saldo " + fixedPoint(anyFloat(a["nuevo_saldo"]), 2) + ")";
    return texto;
}

constexpr const char* kMontoDecimales = "El monto admite hasta 2 decimales";
constexpr const char* kPorcentajeFuera = "El porcentaje tributario debe estar entre 0 y 100";
constexpr const char* kPorcentajeDecimales = "El % tributario admite hasta 2 decimales";
constexpr const char* kPagadoDecimales = "El nuevo total pagado admite hasta 2 decimales";

}  // namespace

void handlePagoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorTesoreria(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso de Tesorería"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail(body.error()));
    auto in = decodePagoInput(*body);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    const std::string nro = toUpperU(trimSpace(in->nro_orden));
    // The database's own refusals, told first and in its words.
    if (!conDecimales(in->monto, kDecimalesMonto)) return writeJSON(w, 400, fail(kMontoDecimales));
    if (!(in->monto > 0)) return writeJSON(w, 400, fail("El monto debe ser mayor a cero"));
    if (in->porcentaje < 0 || in->porcentaje > 100) return writeJSON(w, 400, fail(kPorcentajeFuera));
    if (!conDecimales(in->porcentaje, kDecimalesMonto)) return writeJSON(w, 400, fail(kPorcentajeDecimales));

    Value payload = pagoPayload(*in, user->usuario);
    ponerClaveEnvio(payload, *clave);
    payload["auditoria"] =
        filaAuditoria(kModulo, "PAGO / ADELANTO", nro, detallePago(in->monto, in->medio, Value("{nuevo_saldo}")), *user);
    auto llamada = llamarFuncionObjeto("quirsola_registrar_pago", Value{{"p_payload", std::move(payload)}});
    if (!llamada && llamada.error().sinRespuesta) return writeJSON(w, 500, failPudoGuardarse(kPagoPudoGuardarse));
    if (!llamada && llamada.error().respuestaInvalida) return writeJSON(w, 500, fail(llamada.error().texto));
    if (!llamada)
        return writeJSON(w, 500, fail("No se pudo registrar el pago de forma transaccional: " + llamada.error().paraElUsuario()));
    Value answer = std::move(*llamada);
    if (auto previo = envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno(movimientoRegistrado("pago", *previo)));

    (void)esEnvioRepetido(answer);
    answer["ok"] = true;
    answer["message"] = "Pago registrado";
    writeJSON(w, 200, answer);
}

void handlePagoAjusteAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorTesoreria(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail(body.error()));
    auto in = decodeAjustePagoInput(*body);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    const std::string nro = toUpperU(trimSpace(in->nro_orden));
    const std::string motivo = trimSpace(in->motivo);
    if (motivo.empty()) return writeJSON(w, 400, fail("Indique el motivo del ajuste"));
    if (!conDecimales(in->nuevo_pagado, kDecimalesMonto)) return writeJSON(w, 400, fail(kPagadoDecimales));

    Value payload = ajustePayload(*in, user->usuario);
    ponerClaveEnvio(payload, *clave);
    payload["auditoria"] = filaAuditoria(kModulo, "AJUSTE / EXTORNO", nro, detalleAjuste(in->nuevo_pagado, motivo), *user);
    auto llamada = llamarFuncionObjeto("quirsola_ajustar_pago", Value{{"p_payload", std::move(payload)}});
    if (!llamada && llamada.error().sinRespuesta) return writeJSON(w, 500, failPudoGuardarse(kAjustePudoGuardarse));
    if (!llamada && llamada.error().respuestaInvalida) return writeJSON(w, 500, fail(llamada.error().texto));
    if (!llamada)
        return writeJSON(w, 500, fail("No se pudo ajustar la orden de forma transaccional: " + llamada.error().paraElUsuario()));
    Value answer = std::move(*llamada);
    if (auto previo = envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno(movimientoRegistrado("ajuste", *previo)));

    (void)esEnvioRepetido(answer);
    answer["ok"] = true;
    answer["message"] = "Orden ajustada";
    writeJSON(w, 200, answer);
}

}  // namespace qz
