// GET /module/ordenes: the orders list page, in the default mode or the load mode.
#include <vector>

#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tabla.h"
#include "frame/tmpl/tmpl.h"
#include "orders/lista.h"

namespace qz {
namespace {

// The list's column widths from its rows (columns in the page's order). The controls keep the
// width they wrap in; names and the product wrap past theirs.
std::string anchosOrdenes(const std::vector<OrdenVista>& filas) {
    AnchosLista a({{"ACCIONES", 330, 314}, {"OC / OS"}, {"FECHA"}, {"C.C."}, {"PROYECTO", 190}, {"CLIENTE FINAL", 190},
                   {"PROVEEDOR", 190}, {"PRODUCTO", 250}, {"CANT."}, {"DESP."}, {"SALDO"}, {"MONEDA"}, {"TOTAL"},
                   {"ESTADO"}, {"ENLACE"}});
    for (const OrdenVista& v : filas) {
        a.texto(1, v.Nro, true);
        a.texto(2, v.Fecha);
        a.texto(3, v.CCBase, true);
        a.texto(3, v.CCVigente);
        a.texto(4, v.Proyecto);
        a.texto(5, v.Cliente);
        a.texto(5, v.RUC);
        a.texto(6, v.ProveedorOC);
        a.texto(6, v.RUCProveedorOC);
        a.texto(7, {v.Codigo, " · ", v.Descripcion});
        a.importe(8, v.Cantidad);
        a.importe(9, v.Despachada);
        a.importe(10, v.Saldo);
        a.texto(11, v.Moneda);
        a.importe(12, v.Total);
        a.texto(13, v.EstadoPago);
        a.texto(14, v.Enlace);
    }
    return a.estilo();
}

}  // namespace

void handleOrdenes(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    const User user = session ? session->user : User{};
    const std::string_view tpl = asset("templates/ordenes.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    const FiltroOrdenes f = filtroOrdenes(r);
    auto catalogo = cargarCatalogo(kColumnasListaOrdenes);
    if (!catalogo) {
        data["Error"] = catalogo.error();
        return render(w, tpl, data);
    }
    TablaFilas todas;
    if (f.cargar) {
        // Load mode reads every line afresh, replaced versions included.
        auto lineas = fetchTablaPorId("bd_control", kColumnasControl, true, 1000);
        if (!lineas) {
            data["Error"] = lineas.error();
            return render(w, tpl, data);
        }
        todas = std::move(*lineas);
    }
    ListaOrdenes lista =
        listaOrdenes(*catalogo, f.cargar ? FilasVista(todas) : FilasVista(catalogo->ordenesVigentes), f);

    data["Anchos"] = tmpl::trustedCSS(anchosOrdenes(lista.rows));
    const bool canWrite = puedeOperarLogistica(user);
    // The rows as the template reads them, one object per line, made by the thread that makes its
    // slice's markup and freed there: at two hundred thousand lines, objects made on some threads
    // and freed on others cost more than twice what they cost at half as many.
    auto filas = filasEnTramos(tpl, "filas-ordenes", lista.rows.size(),
                               [&](size_t i) { return ordenVistaJSON(std::move(lista.rows[i])); },
                               Value{{"CanWrite", canWrite}});
    if (!filas) {
        data["Error"] = filas.error();
        return render(w, tpl, data);
    }
    Value years = Value::array();
    for (const std::string& y : lista.years) years.push_back(y);
    // The first blocks are the page's rows at once; of two hundred thousand lines, the rest would
    // hold more than a gigabyte of the browser's memory parsed, for the few blocks a person scrolls to.
    data["Filas"] = diferirBloques(std::move(*filas), kBloquesInmediatos);
    data["FilasCerradas"] = true;
    data["Count"] = static_cast<int64_t>(lista.rows.size());
    data["Linked"] = lista.linked;
    data["NoCC"] = lista.noCC;
    data["Years"] = std::move(years);
    data["Year"] = f.year;
    data["Query"] = r.query("q");
    data["CanWrite"] = canWrite;
    data["LoadMode"] = f.cargar;
    render(w, tpl, data);
}

}  // namespace qz
