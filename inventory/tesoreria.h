// Treasury: per-order payment summaries, the treasury page and voucher, payments and adjustments.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"

namespace qz {

// The treasury summary of one current order.
struct TesoreriaVista {
    std::string Nro;
    std::string Fecha;
    std::string RUC;
    std::string Proveedor;
    std::string Proyecto;
    std::string CC;
    std::string Moneda;
    std::string Estado;
    double Total = 0;
    double Pagado = 0;
    double Saldo = 0;

    bool operator==(const TesoreriaVista&) const = default;
};

// The summary as page data under its field names.
Value tesoreriaJSON(const TesoreriaVista& v);

// The summaries of the given order lines of current orders (newest first, as the catalogue
// answers them): the first line met of an order gives its texts, the largest amounts win.
// Sorted by Nro descending, byte by byte.
std::vector<TesoreriaVista> resumenDesdeLineas(FilasVista vigentes);

// One summary per current order, from the current lines (cargarOrdenesVigentes).
// The bd_control columns the summaries read (resumenDesdeLineas's and the catalogue's own set,
// kColumnasControlCatalogo); nothing asks for others.
extern const char* const kColumnasLineasTesoreria;
Result<std::vector<TesoreriaVista>> resumenTesoreria();
// The summary whose Nro equals the number in any case; nothing when there is none.
Result<std::optional<TesoreriaVista>> findOrdenResumen(std::string_view nro);

// The numbers whose ledger rows belong to the order `nro` (trimmed, upper-cased): the number
// itself and, through every MOD that replaced one, the numbers before it. `reemplazadas` are the
// lines marked "REEMPLAZADA POR <number>" (nro_oc, estado_pago). A MOD takes over the paid total
// of the version it replaces while that version's movements stay under its own number.
std::vector<std::string> versionesDeOrden(std::string_view nro, FilasVista reemplazadas);

// An annulled ledger row ("ANULADO"): listed, marked, and counted in no paid figure.
bool movimientoAnulado(FilaVista pago);
// The text of its type as the pages show it: with " · ANULADO" after it when annulled.
std::string tipoMovimientoVisible(FilaVista pago);

// The voucher's movements: every row of the given numbers, lowest id first, the commitments
// included, each with its shown type; `pagado` is the sum of the live ones' monto_abonado.
struct MovimientosVoucher {
    Value filas = Value::array();
    double pagado = 0;
};
MovimientosVoucher movimientosVoucher(FilasVista ledger, const std::vector<std::string>& versiones);

// The page filters, both already trimmed and upper-cased.
struct FiltroTesoreria {
    std::string q;
    std::string estado;
};
bool pasaFiltroTesoreria(const TesoreriaVista& v, const FiltroTesoreria& f);

// Body of /api/tesoreria/pago.
struct PagoInput {
    std::string nro_orden;
    double monto = 0;
    std::string medio;
    std::string operacion;
    std::string tipo_tributo;
    double porcentaje = 0;
    std::string observacion;
};
// Body of /api/tesoreria/ajuste.
struct AjustePagoInput {
    std::string nro_orden;
    double nuevo_pagado = 0;
    std::string motivo;
    bool anular = false;
};
// Keys in any case, unknown keys ignored; a value of the wrong kind, or a figure that
// montoAdmisible refuses, fails (undecodable body).
Result<PagoInput> decodePagoInput(const Value& body);
Result<AjustePagoInput> decodeAjustePagoInput(const Value& body);

// The p_payload objects of the two database functions.
Value pagoPayload(const PagoInput& in, std::string_view usuario);
Value ajustePayload(const AjustePagoInput& in, std::string_view usuario);

// Audit texts of a payment and an adjustment.
std::string detallePago(double monto, std::string_view medio, const Value& nuevoSaldo);
std::string detalleAjuste(double nuevoPagado, std::string_view motivo);

// ---- handlers ----
void handleTesoreria(Response& w, const Request& r);              // /module/tesoreria (dispatcher key "tesoreria")
void handlePagoAPI(Response& w, const Request& r);                // /api/tesoreria/pago
void handlePagoAjusteAPI(Response& w, const Request& r);          // /api/tesoreria/ajuste
void handleTesoreriaVoucherPage(Response& w, const Request& r);   // /module/tesoreria/voucher

}  // namespace qz
