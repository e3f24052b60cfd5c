// The regularisation form: reading, normalising and the input rules, apart from any I/O.
#include <cmath>

#include <re2/re2.h>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "guides/registro.h"
#include "guides/regularizacion.h"

namespace qz {

namespace {

constexpr std::string_view kSolicitudInvalida = "Solicitud inválida";

Status leerTexto(const Value& obj, std::string_view clave, std::string& destino) {
    auto t = bodyText(obj, clave);
    if (!t) return Err(std::string(kSolicitudInvalida));
    destino = std::move(*t);
    return {};
}

bool esNroGuia(std::string_view s) { return RE2::FullMatch(std::string(s), patterns().guia); }

bool soloDigitos(std::string_view s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// At most four decimals, judged on the binary value the page sent (1.2345 passes, 1.23456 not).
bool cuatroDecimales(double c) {
    const double x = c * 10000;
    return std::fabs(x - std::round(x)) <= 0.000001;
}

}  // namespace

Result<regularizacionInput> decodeRegularizacionInput(const Value& body) {
    regularizacionInput in;
    for (auto [clave, destino] : {std::pair{"nro_guia", &in.NroGuia}, {"modo", &in.Modo}, {"motivo", &in.Motivo},
                                  {"referencia", &in.Referencia}, {"confirmar_guia", &in.ConfirmarGuia},
                                  {"confirmar_ruc", &in.ConfirmarRUC}, {"emisor", &in.Emisor}})
        if (auto s = leerTexto(body, clave, *destino); !s) return Err(s.error());
    if (const Value* v = bodyField(body, "confirmado"); v && !v->is_null()) {
        if (!v->is_boolean()) return Err(std::string(kSolicitudInvalida));
        in.Confirmado = v->get<bool>();
    }
    if (const Value* v = bodyField(body, "guia_id"); v && !v->is_null()) {
        if (v->is_number_integer()) {
            in.GuiaID = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)
                            ? -1  // beyond any id: refused by the rules
                            : v->get<int64_t>();
        } else {
            return Err(std::string(kSolicitudInvalida));
        }
    }
    if (const Value* v = bodyField(body, "cantidad"); v && !v->is_null()) {
        if (!v->is_number()) return Err(std::string(kSolicitudInvalida));
        in.Cantidad = v->get<double>();
    }
    if (const Value* v = bodyField(body, "reingreso"); v && !v->is_null()) {
        if (!v->is_boolean()) return Err(std::string(kSolicitudInvalida));
        in.Reingreso = v->get<bool>();
    }
    return in;
}

void normalizarRegularizacion(regularizacionInput& in) {
    in.NroGuia = normalizarNroGuiaEntrada(in.NroGuia);
    in.ConfirmarGuia = normalizarNroGuiaEntrada(in.ConfirmarGuia);
    in.Modo = toUpperU(trimSpace(in.Modo));
    in.ConfirmarRUC = trimSpace(in.ConfirmarRUC);
    in.Emisor = trimSpace(in.Emisor);
    in.Referencia = in.Modo == "DEVOLUCION" ? normalizarNroGuiaEntrada(in.Referencia) : trimSpace(in.Referencia);
}

Status validarRegularizacion(const regularizacionInput& in) {
    if (!esNroGuia(in.NroGuia) || trimSpace(in.Motivo).size() < 3 || in.Motivo.size() > 1000 || !in.Confirmado)
        return Err(std::string(kErrConfirmeMotivo));
    if (in.Modo == "BAJA") {
        if (in.ConfirmarGuia != in.NroGuia || in.ConfirmarRUC != kRucEmpresa || in.Referencia.size() < 5 ||
            in.Referencia.size() > 250)
            return Err(std::string(kErrDatosBaja));
        return {};
    }
    if (in.Modo == "DEVOLUCION") {
        // A quantity the guide cannot hold is refused for what it is, not as missing data.
        if (in.Cantidad > 0) {
            if (auto f = faltaCifra(in.Cantidad, kDecimalesCantidad); !f.empty()) return Err("La cantidad devuelta" + f);
        }
        if (in.GuiaID <= 0 || !montoAdmisible(in.Cantidad) || !(in.Cantidad > 0) || !cuatroDecimales(in.Cantidad) ||
            !esNroGuia(in.Referencia) || !soloDigitos(in.Emisor, 11) || !in.Reingreso)
            return Err(std::string(kErrDatosDevolucion));
        return {};
    }
    if (in.Modo == "ANULAR_INTERNA") return {};
    return Err(std::string(kErrOperacionNoValida));
}

Value datosRegularizacion(const regularizacionInput& in) {
    return Value{
        {"nro_guia", in.NroGuia},
        {"modo", in.Modo},
        {"motivo", in.Motivo},
        {"referencia", in.Referencia},
        {"confirmar_guia", in.ConfirmarGuia},
        {"confirmar_ruc", in.ConfirmarRUC},
        {"confirmado", in.Confirmado},
        {"guia_id", in.GuiaID},
        {"cantidad", in.Cantidad},
        {"emisor", in.Emisor},
        {"reingreso", in.Reingreso ? Value(*in.Reingreso) : Value(nullptr)},
    };
}

}  // namespace qz
