// GET /module/ordenes: the orders list page, in the default mode or the load mode.
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tabla.h"
#include "orders/lista.h"

namespace qz {

void handleOrdenes(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    const User user = session ? session->user : User{};
    const std::string_view tpl = asset("templates/ordenes.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    const FiltroOrdenes f = filtroOrdenes(r);
    auto catalogo = cargarCatalogo();
    if (!catalogo) {
        data["Error"] = catalogo.error();
        return render(w, tpl, data);
    }
    TablaFilas todas;
    if (f.cargar) {
        // Load mode reads every line afresh, replaced versions included.
        auto lineas = fetchTabla("bd_control", kColumnasControl, "id.desc", 1000);
        if (!lineas) {
            data["Error"] = lineas.error();
            return render(w, tpl, data);
        }
        todas = std::move(*lineas);
    }
    const ListaOrdenes lista =
        listaOrdenes(*catalogo, f.cargar ? FilasVista(todas) : FilasVista(catalogo->ordenesVigentes), f);

    Value rows = Value::array();
    for (const OrdenVista& v : lista.rows) rows.push_back(ordenVistaJSON(v));
    Value years = Value::array();
    for (const std::string& y : lista.years) years.push_back(y);
    data["Rows"] = std::move(rows);
    data["Count"] = static_cast<int64_t>(lista.rows.size());
    data["Linked"] = lista.linked;
    data["NoCC"] = lista.noCC;
    data["Years"] = std::move(years);
    data["Year"] = f.year;
    data["Query"] = r.query("q");
    data["CanWrite"] = puedeOperarLogistica(user);
    data["LoadMode"] = f.cargar;
    render(w, tpl, data);
}

}  // namespace qz
