// Rows of the orders list page: one per order line, its cost-centre link, the counters taken
// before the filters and the year and text filters.
#include <algorithm>
#include <set>
#include <vector>

#include "frame/loose.h"
#include "frame/paralelo.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"
#include "orders/lista.h"

namespace qz {

const char* const kColumnasListaOrdenes =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,fecha,cliente,ruc,cod_prod,descripcion,um,"
    "responsable,cant_pedida,cant_despachada,saldo_pendiente_despacho,valor_unitario,cliente_final,cliente_final_ruc";

Value ordenVistaJSON(OrdenVista v) {
    // Filled key by key with the row's own texts moved in: a page of many lines builds one object
    // per line, and a braced list would copy every key and text twice over.
    Value o = Value::object();
    o["ID"] = v.ID;
    o["Nro"] = std::move(v.Nro);
    o["Fecha"] = std::move(v.Fecha);
    o["CCOriginal"] = std::move(v.CCOriginal);
    o["CCBase"] = std::move(v.CCBase);
    o["CCVigente"] = std::move(v.CCVigente);
    o["Proyecto"] = std::move(v.Proyecto);
    o["Cliente"] = std::move(v.Cliente);
    o["RUC"] = std::move(v.RUC);
    o["ProveedorOC"] = std::move(v.ProveedorOC);
    o["RUCProveedorOC"] = std::move(v.RUCProveedorOC);
    o["Unidad"] = std::move(v.Unidad);
    o["Codigo"] = std::move(v.Codigo);
    o["Descripcion"] = std::move(v.Descripcion);
    o["UM"] = std::move(v.UM);
    o["Moneda"] = std::move(v.Moneda);
    o["EstadoPago"] = std::move(v.EstadoPago);
    o["Responsable"] = std::move(v.Responsable);
    o["Enlace"] = std::move(v.Enlace);
    o["Cantidad"] = v.Cantidad;
    o["Despachada"] = v.Despachada;
    o["Saldo"] = v.Saldo;
    o["ValorUnitario"] = v.ValorUnitario;
    o["Total"] = v.Total;
    return o;
}

FiltroOrdenes filtroOrdenes(const Request& r) {
    return {trimSpace(r.query("cargar")) == "1", trimSpace(r.query("year")), toUpperU(trimSpace(r.query("q")))};
}

ListaOrdenes listaOrdenes(const CatalogoCC& catalogo, FilasVista lineas, const FiltroOrdenes& f) {
    // Each line is worked out on its own (on several threads for a long list); the counters, the
    // years and the order of the rows are then taken line after line. The rows are made in one
    // array and the ones that pass are closed up inside it: a list of a hundred thousand lines is
    // tens of megabytes, not to be copied again.
    struct Marca {
        bool anulada = true;  // skipped, and counted nowhere
        bool sinCC = false;
        bool pasa = false;    // through the year and text filters
        const CentroCostoVista* cc = nullptr;
    };
    std::vector<Marca> marcas(lineas.size());
    std::vector<OrdenVista> vistas(lineas.size());
    const bool porAnio = !f.year.empty() && f.year != "TODOS";
    porTramos(lineas.size(), [&](size_t i) {
        const FilaVista linea = lineas[i];
        Marca& h = marcas[i];
        OrdenVista& v = vistas[i];
        v.EstadoPago = linea.texto("estado_pago");
        if (toUpperU(v.EstadoPago).find("ANULAD") != std::string::npos) return;
        h.anulada = false;

        v.ID = linea.entero("id");
        v.Nro = linea.texto("nro_oc");
        v.Fecha = linea.texto("fecha");
        v.CCOriginal = linea.texto("centro_costo");
        v.ProveedorOC = linea.texto("cliente");
        v.RUCProveedorOC = linea.texto("ruc");
        v.Codigo = linea.texto("cod_prod");
        v.Descripcion = linea.texto("descripcion");
        v.UM = linea.texto("um");
        v.Moneda = linea.texto("moneda");
        v.Responsable = linea.texto("responsable");
        v.Cantidad = linea.numero("cant_pedida");
        v.Despachada = linea.numero("cant_despachada");
        v.Saldo = linea.numero("saldo_pendiente_despacho");
        v.ValorUnitario = linea.numero("valor_unitario");
        v.Total = linea.numero("total_con_igv");

        if (v.CCOriginal.empty()) {
            v.Enlace = kEnlaceSinCC;
            h.sinCC = true;
        } else if ((h.cc = catalogo.buscar(normalizarCC(v.CCOriginal)))) {
            v.Enlace = kEnlaceAutomatico;
            v.CCVigente = h.cc->CCVigente;
            v.Proyecto = h.cc->Proyecto;
            v.Cliente = h.cc->Cliente;
            v.RUC = h.cc->RUC;
            v.Unidad = h.cc->Unidad;
        } else {
            v.Enlace = kEnlaceValidar;
        }
        v.CCBase = v.CCOriginal;
        if (std::string p = linea.texto("proyecto"); !p.empty()) v.Proyecto = std::move(p);
        v = identidadOrdenHistoricaV53(linea, std::move(v));

        if (porAnio && extraerAnioCC(v.CCOriginal) != f.year) return;
        if (!f.q.empty()) {
            std::string texto = toUpperU(v.Nro + " " + v.CCOriginal + " " + v.CCBase + " " + v.Proyecto + " " + v.Cliente +
                                         " " + v.RUC + " " + v.Descripcion);
            if (texto.find(f.q) == std::string::npos) return;
        }
        h.pasa = true;
    });

    ListaOrdenes out;
    std::set<std::string> years;
    size_t quedan = 0;
    for (size_t i = 0; i < marcas.size(); ++i) {
        const Marca& h = marcas[i];
        if (h.anulada) continue;
        // The counters are taken before the filters.
        if (h.sinCC) ++out.noCC;
        if (h.cc) {
            ++out.linked;
            if (!h.cc->Anio.empty()) years.insert(h.cc->Anio);
        }
        if (!h.pasa) continue;
        if (quedan != i) vistas[quedan] = std::move(vistas[i]);
        ++quedan;
    }
    vistas.resize(quedan);
    out.rows = std::move(vistas);
    out.years.assign(years.rbegin(), years.rend());
    return out;
}

}  // namespace qz
