// The three routes of the orders report: the page, the CSV file and the workbook.
#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/tmpl/tmpl.h"
#include "frame/writers.h"
#include "orders/reporte.h"
#include "orders/totales_moneda.h"

namespace qz {

namespace {

const Value kAniosReporte = {"2026", "2025", "2024", "2023", "2022", "2021", "2020", "2019", "2018"};

}  // namespace

void handleOrdenesReportePage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    const User user = session ? session->user : User{};
    const std::string_view tpl = asset("templates/ordenes_reporte.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    const FiltroReporte f = filtroReporte(r);
    auto filas = ordenesReporteFilas(f.year, f.month, f.q);
    if (!filas) {
        data["Error"] = filas.error();
        return render(w, tpl, data);
    }
    // One figure per currency: soles and dollars are never added together nor converted.
    TotalesMoneda total, pagado, saldo;
    AnchosLista anchos({{"NRO"}, {"FECHA"}, {"TIPO"}, {"C.C."}, {"PROYECTO", 200}, {"CLIENTE FINAL", 200},
                        {"PROVEEDOR", 200}, {"COND. PAGO", 150}, {"LUGAR ENTREGA", 180}, {"MONEDA"}, {"TOTAL"},
                        {"PAGADO"}, {"SALDO"}, {"ESTADO"}});
    for (const OrdenReporteFila& fila : *filas) {
        total.sumar(fila.Moneda, fila.Total);
        pagado.sumar(fila.Moneda, fila.Pagado);
        saldo.sumar(fila.Moneda, fila.Saldo);
        anchos.texto(0, fila.Nro, true);
        anchos.texto(1, fila.Fecha);
        anchos.texto(2, fila.Tipo);
        anchos.texto(3, fila.CC);
        anchos.texto(4, fila.Proyecto);
        anchos.texto(5, fila.ClienteFinal);
        anchos.texto(6, fila.Proveedor);
        anchos.texto(7, fila.CondPago);
        anchos.texto(8, fila.LugarEntrega);
        anchos.texto(9, fila.Moneda);
        anchos.importe(10, fila.Total);
        anchos.importe(11, fila.Pagado);
        anchos.importe(12, fila.Saldo);
        anchos.texto(13, fila.Estado);
    }
    // The rows' markup made ahead in slices, each row's values made and freed by its slice's thread;
    // the blocks past the first ones go unparsed, as on the orders list.
    auto marcado = filasEnTramos(tpl, "filas-reporte", filas->size(),
                                 [&](size_t i) { return filaReporteJSON((*filas)[i]); }, Value::object());
    if (!marcado) {
        data["Error"] = marcado.error();
        return render(w, tpl, data);
    }
    data["Anchos"] = tmpl::trustedCSS(anchos.estilo());
    data["Count"] = static_cast<int64_t>(filas->size());
    data["Filas"] = diferirBloques(std::move(*marcado), kBloquesInmediatos);
    data["FilasCerradas"] = true;
    data["Total"] = total.texto();
    data["Pagado"] = pagado.texto();
    data["Saldo"] = saldo.texto();
    data["Year"] = f.year;
    data["Month"] = f.month;
    data["Query"] = r.query("q");
    data["Years"] = kAniosReporte;
    render(w, tpl, data);
}

void handleOrdenesReporteCSV(Response& w, const Request& r) {
    const FiltroReporte f = filtroReporte(r);
    auto filas = ordenesReporteFilas(f.year, f.month, f.q);
    if (!filas) return w.text(500, filas.error());
    writeCSV(w, kArchivoReporteCSV, [filas = std::move(*filas)](CsvWriter& csv) -> Status {
        if (!csv.write(kCabeceraCSVReporte)) return {};
        for (const OrdenReporteFila& fila : filas)
            if (!csv.write(filaCSVReporte(fila))) break;
        return {};
    });
}

void handleOrdenesReporteXLSX(Response& w, const Request& r) {
    const FiltroReporte f = filtroReporte(r);
    auto filas = ordenesReporteFilas(f.year, f.month, f.q);
    if (!filas) return w.text(500, filas.error());
    std::vector<HojaXlsx> hojas;
    hojas.push_back(hojaReporte(std::move(*filas), f.year, f.month));
    writeXLSX(w, nombreReporteXLSX(), std::move(hojas));
}

}  // namespace qz
