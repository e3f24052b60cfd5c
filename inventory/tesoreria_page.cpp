// The treasury page (/module/tesoreria) and the printable voucher of one order.
#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/localtime.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tmpl/tmpl.h"
#include "inventory/tesoreria.h"
#include "orders/totales_moneda.h"

namespace qz {

namespace {

constexpr const char* kColumnasPagos =
    "id,fecha,nro_orden,moneda,total_oc,monto_abonado,saldo_pendiente,nro_operacion,observacion,tipo_movimiento,"
    "medio_pago,porcentaje_tributario,monto_neto_proveedor,monto_retencion_detraccion,estado,usuario,creado_en";
constexpr size_t kPagosVisibles = 250;
// The ledger columns the page's movement table reads, in its order; the two amounts go out as
// numbers, written by the page with two decimals.
constexpr const char* kColumnasMovimiento[] = {"id",           "fecha",           "nro_orden",  "tipo_movimiento", "moneda",
                                               "monto_abonado", "saldo_pendiente", "medio_pago", "nro_operacion",  "observacion"};
constexpr size_t kPrimerImporte = 5, kUltimoImporte = 6;

// The control column holds the choose button and the voucher link side by side.
const double kAnchoAccion = anchoTexto("Elegir", true, kTamanoBoton) + 24 + 8 + anchoTexto("Voucher", true);

AnchosLista anchosOrdenes() {
    return AnchosLista({{"ACCIÓN", AnchosLista::kSinLimite, kAnchoAccion}, {"ORDEN"}, {"FECHA"}, {"PROVEEDOR", 220},
                        {"PROYECTO", 200}, {"C.C."}, {"MONEDA"}, {"TOTAL"}, {"PAGADO"}, {"SALDO"}, {"ESTADO"}});
}

AnchosLista anchosMovimientos() {
    return AnchosLista({{"ID"}, {"FECHA"}, {"ORDEN"}, {"TIPO"}, {"MONEDA"}, {"ABONO"}, {"SALDO"}, {"MEDIO"},
                        {"OPERACIÓN"}, {"OBSERVACIÓN", 260}});
}

// The newest movements the page lists, in one request: the page shows no more than these, and a
// ledger that grows with every payment would otherwise be read whole, page after page.
Result<TablaFilas> ultimosPagos() {
    Query q("bd_pagos");
    q.select(kColumnasPagos).order("id.desc").limit(static_cast<long long>(kPagosVisibles));
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (a->status < 200 || a->status > 299) return Err("bd_pagos: HTTP " + std::to_string(a->status));
    return decodeTabla(a->body);
}

User usuarioDe(const Request& r) {
    auto s = sessionFromRequest(r);
    return s ? s->user : User{};
}

}  // namespace

void handleTesoreria(Response& w, const Request& r) {
    const User user = usuarioDe(r);
    const std::string_view tpl = asset("templates/tesoreria.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    // The ledger needs nothing of the summaries, so it is read beside them.
    auto leyendoPagos = enOtroHilo(ultimosPagos);
    auto resumen = resumenTesoreria();
    if (!resumen) {
        data["Error"] = resumen.error();
        return render(w, tpl, data);
    }
    const FiltroTesoreria f{toUpperU(trimSpace(r.query("q"))), toUpperU(trimSpace(r.query("estado")))};
    std::vector<const TesoreriaVista*> visibles;
    // One figure per currency: soles and dollars are never added together nor converted.
    TotalesMoneda total, saldo;
    AnchosLista anchos = anchosOrdenes();
    for (const TesoreriaVista& v : *resumen) {
        if (!pasaFiltroTesoreria(v, f)) continue;
        total.sumar(v.Moneda, v.Total);
        saldo.sumar(v.Moneda, v.Saldo);
        anchos.texto(1, v.Nro, true);
        anchos.texto(2, v.Fecha);
        anchos.texto(3, v.Proveedor);
        anchos.texto(4, v.Proyecto);
        anchos.texto(5, v.CC);
        anchos.texto(6, v.Moneda);
        anchos.importe(7, v.Total);
        anchos.importe(8, v.Pagado);
        anchos.importe(9, v.Saldo);
        anchos.texto(10, v.Estado);
        visibles.push_back(&v);
    }
    // The rows' markup made ahead in slices, each row's values made and freed by its slice's thread;
    // the blocks past the first ones go unparsed, as on the orders list: of a year's orders a person
    // sees a few blocks, and the browser would hold every row parsed.
    auto filas = filasEnTramos(tpl, "filas-tesoreria", visibles.size(),
                               [&](size_t i) { return tesoreriaJSON(*visibles[i]); }, Value::object());
    if (!filas) {
        data["Error"] = filas.error();
        return render(w, tpl, data);
    }

    Value pagos = Value::array();
    AnchosLista anchosMov = anchosMovimientos();
    // A failed read of the ledger only leaves the movement table empty.
    if (auto ledger = leyendoPagos.get()) {
        for (size_t i = 0; i < ledger->size() && i < kPagosVisibles; ++i) {
            const FilaVista pago = (*ledger)[i];
            Value fila = Value::object();
            for (size_t c = 0; c < std::size(kColumnasMovimiento); ++c) {
                const char* k = kColumnasMovimiento[c];
                if (c >= kPrimerImporte && c <= kUltimoImporte) {
                    fila[k] = pago.numero(k);
                    anchosMov.importe(c, pago.numero(k));
                } else if (pago.contiene(k)) {
                    fila[k] = pago.valor(k);
                    anchosMov.valor(c, fila[k]);
                }
            }
            if (movimientoAnulado(pago)) {
                fila["tipo_movimiento"] = tipoMovimientoVisible(pago);
                anchosMov.valor(3, fila["tipo_movimiento"]);
            }
            pagos.push_back(std::move(fila));
        }
    }

    data["Count"] = static_cast<int64_t>(visibles.size());
    data["Filas"] = diferirBloques(std::move(*filas), kBloquesInmediatos);
    data["FilasCerradas"] = true;
    data["Total"] = total.texto();
    data["Saldo"] = saldo.texto();
    data["Pagos"] = std::move(pagos);
    data["Anchos"] = tmpl::trustedCSS(anchos.estilo());
    data["AnchosMov"] = tmpl::trustedCSS(anchosMov.estilo());
    data["Query"] = r.query("q");
    data["Estado"] = f.estado;
    data["CanWrite"] = puedeOperarLogistica(user);
    render(w, tpl, data);
}

void handleTesoreriaVoucherPage(Response& w, const Request& r) {
    const std::string nro = toUpperU(trimSpace(r.query("nro")));
    if (nro.empty()) return w.text(400, "Falta orden");
    auto resumen = findOrdenResumen(nro);
    if (!resumen || !*resumen) return w.text(404, "Orden no encontrada");
    auto ledger = fetchTabla("bd_pagos", "*", "id.asc", 1000);
    if (!ledger) return w.text(500, ledger.error());
    auto reemplazadas = fetchTabla("bd_control", "id,nro_oc,estado_pago", "id.asc", 1000,
                                   Filters{{"estado_pago", {"like.REEMPLAZADA POR *"}}});
    if (!reemplazadas) return w.text(500, reemplazadas.error());

    // The movements of every version of the order, so its paid figure is the sum of what it lists.
    MovimientosVoucher movimientos = movimientosVoucher(*ledger, versionesDeOrden(nro, *reemplazadas));
    Value row = tesoreriaJSON(**resumen);
    row["Pagado"] = movimientos.pagado;
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(usuarioDe(r))},
               {"Row", std::move(row)},
               {"Pagos", std::move(movimientos.filas)},
               {"Fecha", localNowText("%d/%m/%Y %H:%M")}};
    render(w, asset("templates/tesoreria_voucher.html"), data);
}

}  // namespace qz
