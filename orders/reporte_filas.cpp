// Rows of the orders report: one per current order from its representative line, the filters,
// the sort, and the CSV record and worksheet built from them.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "frame/http/http.h"
#include "frame/localtime.h"
#include "frame/loose.h"
#include "masterdata/codigos.h"
#include "orders/reporte.h"

namespace qz {

namespace {

bool filtroActivo(std::string_view v) { return !v.empty() && v != "TODOS"; }

std::string dosDecimales(double x) { return fixedPoint(x, 2); }

}  // namespace

FiltroReporte filtroReporte(const Request& r) {
    return {trimSpace(r.query("year")), trimSpace(r.query("month")), toUpperU(trimSpace(r.query("q")))};
}

std::vector<OrdenReporteFila> filasReporte(const CatalogoCC& catalogo, FilasVista vigentes, const FiltroReporte& f) {
    // Lines arrive highest id first, so the first line met of a number is its newest one.
    struct Grupo {
        size_t representativa;
        int64_t lineas;
    };
    std::vector<std::string> orden;
    std::unordered_map<std::string, Grupo> grupos;
    for (size_t i = 0; i < vigentes.size(); ++i) {
        std::string clave = toUpperU(vigentes[i].texto("nro_oc"));
        if (clave.empty()) continue;
        auto [it, nuevo] = grupos.try_emplace(clave, Grupo{i, 0});
        if (nuevo) orden.push_back(clave);
        ++it->second.lineas;
    }

    std::vector<OrdenReporteFila> out;
    for (const std::string& nro : orden) {
        const Grupo& g = grupos.at(nro);
        const FilaVista l = vigentes[g.representativa];
        OrdenReporteFila row;
        row.Fecha = l.texto("fecha");
        if (auto fecha = parseFechaEntrada(row.Fecha)) {
            row.Anio = std::to_string(fecha->year);
            char mes[8];
            std::snprintf(mes, sizeof mes, "%02d", fecha->month);
            row.Mes = mes;
        }
        // Exact comparisons on purpose: a month "3" matches nothing, only "03" does.
        if (filtroActivo(f.year) && row.Anio != f.year) continue;
        if (filtroActivo(f.month) && row.Mes != f.month) continue;

        row.Nro = nro;
        row.Tipo = nro.starts_with("OS-") ? "OS" : "OC";
        row.CC = l.texto("centro_costo");
        row.Proyecto = l.texto("proyecto");
        if (const CentroCostoVista* cc = catalogo.buscar(normalizarCC(row.CC))) row.ClienteFinal = cc->Cliente;
        row.Proveedor = l.texto("cliente");
        row.RUCProveedor = l.texto("ruc");
        row.Moneda = l.texto("moneda");
        row.Estado = l.texto("estado_pago");
        row.CondPago = l.texto("cond_pago");
        row.LugarEntrega = l.texto("lugar_entrega");
        row.Total = l.numero("total_con_igv");
        row.Pagado = l.numero("total_pagado");
        row.Saldo = l.numero("saldo_pendiente_pago");
        row.Lineas = g.lineas;

        if (!f.q.empty()) {
            std::string texto = toUpperU(row.Nro + " " + row.CC + " " + row.Proyecto + " " + row.ClienteFinal + " " +
                                         row.Proveedor + " " + row.RUCProveedor);
            if (texto.find(f.q) == std::string::npos) continue;
        }
        out.push_back(std::move(row));
    }
    std::sort(out.begin(), out.end(), [](const OrdenReporteFila& a, const OrdenReporteFila& b) { return a.Nro > b.Nro; });
    return out;
}

const char* const kColumnasLineasReporte =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,fecha,cliente,ruc,cond_pago,lugar_entrega,"
    "total_pagado,saldo_pendiente_pago";

Result<std::vector<OrdenReporteFila>> ordenesReporteFilas(std::string_view year, std::string_view month,
                                                         std::string_view q) {
    auto cat = cargarCatalogo(kColumnasLineasReporte);
    if (!cat) return Err(cat.error());
    return filasReporte(*cat, cat->ordenesVigentes, FiltroReporte{std::string(year), std::string(month), std::string(q)});
}

Value filaReporteJSON(const OrdenReporteFila& f) {
    return Value{{"Nro", f.Nro},
                 {"Fecha", f.Fecha},
                 {"Anio", f.Anio},
                 {"Mes", f.Mes},
                 {"Tipo", f.Tipo},
                 {"CC", f.CC},
                 {"Proyecto", f.Proyecto},
                 {"ClienteFinal", f.ClienteFinal},
                 {"Proveedor", f.Proveedor},
                 {"RUCProveedor", f.RUCProveedor},
                 {"Moneda", f.Moneda},
                 {"Estado", f.Estado},
                 {"CondPago", f.CondPago},
                 {"LugarEntrega", f.LugarEntrega},
                 {"Total", f.Total},
                 {"Pagado", f.Pagado},
                 {"Saldo", f.Saldo},
                 {"Lineas", f.Lineas}};
}

const std::vector<std::string> kCabeceraCSVReporte = {
    "NRO",           "FECHA",  "TIPO",   "CC",    "PROYECTO", "CLIENTE FINAL", "PROVEEDOR", "RUC PROVEEDOR",
    "CONDICION PAGO", "LUGAR ENTREGA", "MONEDA", "TOTAL", "PAGADO",   "SALDO",         "ESTADO",    "LINEAS"};

std::vector<std::string> filaCSVReporte(const OrdenReporteFila& f) {
    return {f.Nro,         f.Fecha,     f.Tipo,     f.CC,
            f.Proyecto,    f.ClienteFinal, f.Proveedor, f.RUCProveedor,
            f.CondPago,    f.LugarEntrega, f.Moneda,   dosDecimales(f.Total),
            dosDecimales(f.Pagado), dosDecimales(f.Saldo), f.Estado, std::to_string(f.Lineas)};
}

HojaXlsx hojaReporte(std::vector<OrdenReporteFila> filas, std::string_view year, std::string_view month) {
    using C = XlsxCell;
    auto t = [](std::string_view s) { return C(std::string(s)); };
    auto cabecera = std::make_shared<const std::vector<FilaXlsx>>(std::vector<FilaXlsx>{
        {t("REPORTE CONSOLIDADO OC / OS")},
        // The firm is written as fixed text, never read from the company profile.
        {t("DERVANTIA S.A.C."), t("RUC"), t("20555000123"), t("AÑO"), t(year), t("MES"), t(month)},
        {},
        {t("NRO"), t("FECHA"), t("TIPO"), t("C.C."), t("PROYECTO"), t("CLIENTE FINAL"), t("PROVEEDOR"), t("RUC PROVEEDOR"),
         t("CONDICIÓN PAGO"), t("LUGAR ENTREGA"), t("MONEDA"), t("TOTAL"), t("PAGADO"), t("SALDO"), t("ESTADO"),
         t("LÍNEAS")},
    });
    auto datos = std::make_shared<const std::vector<OrdenReporteFila>>(std::move(filas));
    return {"REPORTE_OC_OS", [cabecera, datos, t](const PonerFilaXlsx& poner) -> Status {
                for (const FilaXlsx& h : *cabecera)
                    if (!poner(h)) return {};
                for (const OrdenReporteFila& f : *datos)
                    if (!poner({t(f.Nro), t(f.Fecha), t(f.Tipo), t(f.CC), t(f.Proyecto), t(f.ClienteFinal),
                                t(f.Proveedor), t(f.RUCProveedor), t(f.CondPago), t(f.LugarEntrega), t(f.Moneda),
                                C(f.Total), C(f.Pagado), C(f.Saldo), t(f.Estado), C(f.Lineas)}))
                        return {};
                return {};
            }};
}

std::string nombreReporteXLSX() { return "REPORTE_OC_OS_" + localNowText("%Y%m%d_%H%M%S") + ".xlsx"; }

}  // namespace qz
