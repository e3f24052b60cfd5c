// Treasury rules: order summaries from current order lines, page filters, request bodies,
// database-function payloads and audit texts. No I/O here except the read of current lines.
#include "inventory/tesoreria.h"

#include <algorithm>
#include <unordered_map>

#include "frame/loose.h"
#include "frame/reply.h"
#include "masterdata/catalogo.h"

namespace qz {

namespace {

// One message for every kind of undecodable field, so the decoders below answer the same whichever
// field failed.
constexpr const char* kSolicitudInvalida = "Solicitud inválida";

Result<std::string> textField(const Value& body, std::string_view key) { return bodyText(body, key); }

// A number field: absent or null reads as 0; any other kind, or a figure beyond what an amount
// can be (montoAdmisible), makes the body undecodable.
Result<double> numberField(const Value& body, std::string_view key) {
    const Value* v = bodyField(body, key);
    if (!v || v->is_null()) return 0.0;
    // The kind is tested before the value is read: a number sent as text, such as "12.50", is
    // refused, not converted.
    if (!v->is_number() || !montoAdmisible(v->get<double>())) return Err(kSolicitudInvalida);
    return v->get<double>();
}

// A figure that must be given: missing or null is refused, never read as 0.
Result<double> requiredNumberField(const Value& body, std::string_view key) {
    const Value* v = bodyField(body, key);
    if (!v || !v->is_number() || !montoAdmisible(v->get<double>())) return Err(kSolicitudInvalida);
    return v->get<double>();
}

// Absent or null reads as false; anything but a JSON boolean, such as 1 or "true", makes the body
// undecodable.
Result<bool> boolField(const Value& body, std::string_view key) {
    const Value* v = bodyField(body, key);
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) return Err(kSolicitudInvalida);
    return v->get<bool>();
}

}  // namespace

Value tesoreriaJSON(const TesoreriaVista& v) {
    return Value{{"Nro", v.Nro},         {"Fecha", v.Fecha},   {"RUC", v.RUC},       {"Proveedor", v.Proveedor},
                 {"Proyecto", v.Proyecto}, {"CC", v.CC},         {"Moneda", v.Moneda}, {"Estado", v.Estado},
                 {"Total", v.Total},     {"Pagado", v.Pagado}, {"Saldo", v.Saldo}};
}

// Folds the lines into one summary per order number. The first line seen of an order gives its
// texts, later lines can only raise its three amounts, and lines without a number are skipped.
std::vector<TesoreriaVista> resumenDesdeLineas(FilasVista vigentes) {
    std::vector<TesoreriaVista> out;
    std::unordered_map<std::string, size_t, HashTexto, std::equal_to<>> pos;  // looked up by views of the rows' texts
    // Scratch buffer shared by the reads below. The key can be a view into it, so the key is
    // copied into the map and into Nro before the currency read uses the buffer again.
    std::string a;
    for (FilaVista line : vigentes) {
        const std::string_view key = line.textoMayusculas("nro_oc", a);
        if (key.empty()) continue;
        const double total = line.numero("total_con_igv");
        const double pagado = line.numero("total_pagado");
        const double saldo = line.numero("saldo_pendiente_pago");
        auto it = pos.find(key);
        if (it == pos.end()) {
            // Keeps the index the summary is about to take, not a pointer: the vector may move its
            // elements as it grows.
            pos.emplace(std::string(key), out.size());
            TesoreriaVista v;
            v.Nro = std::string(key);
            v.Fecha = line.texto("fecha");
            v.RUC = line.texto("ruc");
            v.Proveedor = line.texto("cliente");
            v.Proyecto = line.texto("proyecto");
            v.CC = line.texto("centro_costo");
            v.Moneda = monedaBD(line.texto("moneda", a));
            v.Estado = line.texto("estado_pago");
            v.Total = total;
            v.Pagado = pagado;
            v.Saldo = saldo;
            out.push_back(std::move(v));
            continue;
        }
        TesoreriaVista& v = out[it->second];
        // Amounts are compared, not added, since each line carries figures of the whole order: two
        // lines with a total of 118 give 118, not 236. Each amount takes its own maximum, so the
        // three may come from different lines.
        v.Total = std::max(v.Total, total);
        v.Pagado = std::max(v.Pagado, pagado);
        v.Saldo = std::max(v.Saldo, saldo);
    }
    // Descending by text, not by numeric value: "OC-9" comes before "OC-10". Numbers are unique
    // here, so no ties arise.
    std::sort(out.begin(), out.end(), [](const TesoreriaVista& a, const TesoreriaVista& b) { return a.Nro > b.Nro; });
    return out;
}

// Holds every column resumenDesdeLineas reads; a column newly read there has to be added here too.
const char* const kColumnasLineasTesoreria =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,total_pagado,saldo_pendiente_pago,fecha,ruc,"
    "cliente";

Result<std::vector<TesoreriaVista>> resumenTesoreria() {
    // The summaries are made of the current lines alone: the catalogue around them is not built.
    auto lineas = cargarOrdenesVigentes(kColumnasLineasTesoreria);
    if (!lineas) return Err(lineas.error());
    return resumenDesdeLineas(*lineas);
}

// Builds all the summaries and picks one. A failed read is an error, while an unknown order is a
// success holding an empty optional, so callers must test both. Case is folded, but blanks around
// the number are not trimmed here.
Result<std::optional<TesoreriaVista>> findOrdenResumen(std::string_view nro) {
    auto rows = resumenTesoreria();
    if (!rows) return Err(rows.error());
    const std::string key = toUpperU(nro);
    for (TesoreriaVista& v : *rows)
        if (toUpperU(v.Nro) == key) return std::optional<TesoreriaVista>(std::move(v));
    return std::optional<TesoreriaVista>();
}

// Gives the order's own number first, then the numbers it replaced, directly or through others. If
// OC-1 was replaced by OC-2 and OC-2 by OC-3, asking for OC-3 gives OC-3, OC-2, OC-1; asking for
// OC-2 gives OC-2, OC-1. The list being built is also the queue of numbers still to follow.
std::vector<std::string> versionesDeOrden(std::string_view nro, FilasVista reemplazadas) {
    constexpr std::string_view kReemplazada = "REEMPLAZADA POR ";
    std::vector<std::string> out{toUpperU(trimSpace(nro))};
    std::vector<bool> tomada(reemplazadas.size(), false);
    std::string a;
    // Each round adds the numbers that a number already found replaced; a chain is short.
    for (size_t hecho = 0; hecho < out.size(); ++hecho) {
        for (size_t i = 0; i < reemplazadas.size(); ++i) {
            if (tomada[i]) continue;
            FilaVista linea = reemplazadas[i];
            const std::string estado = toUpperU(trimSpace(linea.texto("estado_pago", a)));
            // The state is already trimmed, so one that names no replacement has lost the prefix's
            // last blank and fails here; an empty number therefore matches nothing.
            if (!estado.starts_with(kReemplazada)) continue;
            if (trimSpace(std::string_view(estado).substr(kReemplazada.size())) != out[hecho]) continue;
            tomada[i] = true;
            std::string anterior = toUpperU(trimSpace(linea.texto("nro_oc", a)));
            // An order has several lines, so its number would come up repeatedly. Refusing repeats
            // also ends the loop when two orders name each other.
            if (!anterior.empty() && std::find(out.begin(), out.end(), anterior) == out.end())
                out.push_back(std::move(anterior));
        }
    }
    return out;
}

// The whole state must equal the word; a longer state that merely contains it does not count as
// voided.
bool movimientoAnulado(FilaVista pago) {
    std::string a;
    return trimSpace(pago.textoMayusculas("estado", a)) == "ANULADO";
}

// The mark is added to the type shown: "PAGO" becomes "PAGO · ANULADO", and an empty type becomes
// "ANULADO" without the separator.
std::string tipoMovimientoVisible(FilaVista pago) {
    std::string tipo = pago.texto("tipo_movimiento");
    if (movimientoAnulado(pago)) tipo += tipo.empty() ? "ANULADO" : " · ANULADO";
    return tipo;
}

// Picks the payments of any version of the order, as versionesDeOrden lists them. The numbers
// passed in must be trimmed and upper case, because only the ledger's side is normalised here.
MovimientosVoucher movimientosVoucher(FilasVista ledger, const std::vector<std::string>& versiones) {
    std::vector<std::pair<int64_t, FilaVista>> propias;
    std::string a;
    for (FilaVista pago : ledger) {
        const std::string nro = toUpperU(trimSpace(pago.texto("nro_orden", a)));
        if (std::find(versiones.begin(), versiones.end(), nro) != versiones.end())
            propias.emplace_back(pago.entero("id"), pago);
    }
    // Orders by id alone; rows with equal ids keep their ledger order.
    std::stable_sort(propias.begin(), propias.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    MovimientosVoucher out;
    for (const auto& [id, pago] : propias) {
        Value fila = pago.fila();
        fila["tipo_movimiento"] = tipoMovimientoVisible(pago);
        // A voucher writes every amount with two decimals, a zero too: never a number's scientific form.
        for (const char* k : {"monto_abonado", "monto_retencion_detraccion", "monto_neto_proveedor"})
            fila[k] = fixedPoint(pago.numero(k), 2);
        // Voided payments stay listed but do not count: 100 plus a voided 50 gives two rows and
        // 100 paid. The sum uses the stored number, not the two-decimal text.
        if (!movimientoAnulado(pago)) out.pagado += pago.numero("monto_abonado");
        out.filas.push_back(std::move(fila));
    }
    return out;
}

bool pasaFiltroTesoreria(const TesoreriaVista& v, const FiltroTesoreria& f) {
    if (!f.estado.empty() && f.estado != "TODOS" && toUpperU(v.Estado).find(f.estado) == std::string::npos)
        return false;
    if (f.q.empty()) return true;
    // The fields are joined with blanks, so a search may run from the end of one into the start of
    // the next.
    const std::string texto = toUpperU(v.Nro + " " + v.RUC + " " + v.Proveedor + " " + v.Proyecto + " " + v.CC);
    return texto.find(f.q) != std::string::npos;
}

Result<PagoInput> decodePagoInput(const Value& body) {
    PagoInput in;
    auto nro = textField(body, "nro_orden");
    auto monto = numberField(body, "monto");
    auto medio = textField(body, "medio");
    auto operacion = textField(body, "operacion");
    auto tributo = textField(body, "tipo_tributo");
    auto porcentaje = numberField(body, "porcentaje");
    auto observacion = textField(body, "observacion");
    // Every result is checked before any is dereferenced; the field's own error is replaced by the
    // common message.
    if (!nro || !monto || !medio || !operacion || !tributo || !porcentaje || !observacion)
        return Err(kSolicitudInvalida);
    in.nro_orden = *nro;
    in.monto = *monto;
    in.medio = *medio;
    in.operacion = *operacion;
    in.tipo_tributo = *tributo;
    in.porcentaje = *porcentaje;
    in.observacion = *observacion;
    return in;
}

Result<AjustePagoInput> decodeAjustePagoInput(const Value& body) {
    AjustePagoInput in;
    auto nro = textField(body, "nro_orden");
    // A missing total would set the paid total to 0 and reverse every payment of the order.
    auto nuevo = requiredNumberField(body, "nuevo_pagado");
    auto motivo = textField(body, "motivo");
    auto anular = boolField(body, "anular");
    if (!nro || !nuevo || !motivo || !anular) return Err(kSolicitudInvalida);
    in.nro_orden = *nro;
    in.nuevo_pagado = *nuevo;
    in.motivo = *motivo;
    in.anular = *anular;
    return in;
}

// Only the order number is normalised; the other texts go as received. The user comes from the
// caller's argument, not from the decoded body.
Value pagoPayload(const PagoInput& in, std::string_view usuario) {
    return Value{{"nro_orden", toUpperU(trimSpace(in.nro_orden))},
                 {"monto", in.monto},
                 {"medio", in.medio},
                 {"operacion", in.operacion},
                 {"tipo_tributo", in.tipo_tributo},
                 {"porcentaje", in.porcentaje},
                 {"observacion", in.observacion},
                 {"usuario", std::string(usuario)}};
}

// Unlike the payment's texts, the reason is trimmed here.
Value ajustePayload(const AjustePagoInput& in, std::string_view usuario) {
    return Value{{"nro_orden", toUpperU(trimSpace(in.nro_orden))},
                 {"nuevo_pagado", in.nuevo_pagado},
                 {"motivo", trimSpace(in.motivo)},
                 {"anular", in.anular},
                 {"usuario", std::string(usuario)}};
}

std::string detallePago(double monto, std::string_view medio, const Value& nuevoSaldo) {
    // The balance in its default text form: numbers as anyString writes them, texts as they came.
    std::string saldo;
    if (nuevoSaldo.is_string()) saldo = nuevoSaldo.get<std::string>();
    else if (nuevoSaldo.is_number()) saldo = anyString(nuevoSaldo);
    else if (!nuevoSaldo.is_null()) saldo = nuevoSaldo.dump(-1, ' ', false, Value::error_handler_t::replace);
    // For 50, "EFECTIVO" and the text "68.00" this gives "Aplicado 50.00 | Medio EFECTIVO | Saldo
    // 68.00".
    return "Aplicado " + fixedPoint(monto, 2) + " | Medio " + std::string(medio) + " | Saldo " + saldo;
}

std::string detalleAjuste(double nuevoPagado, std::string_view motivo) {
    return "Nuevo pagado " + fixedPoint(nuevoPagado, 2) + " | Motivo: " + std::string(motivo);
}

}  // namespace qz
