// The warehouse page (/module/almacen) and the printable entry note of one reception (NIA).
#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tmpl/tmpl.h"
#include "inventory/almacen.h"

#include <vector>

namespace qz {

namespace {

// The reception columns the page's table reads.
constexpr const char* kColumnasMovimiento[] = {"id",           "nia",        "fecha",    "nro_oc",      "proveedor",
                                               "guia_proveedor", "factura_proveedor", "descripcion", "cantidad",
                                               "responsable", "estado"};

// The columns of the two lists, in the page's order.
AnchosLista anchosLineas() {
    return AnchosLista({{"ACCIÓN", AnchosLista::kSinLimite, anchoTexto("Elegir", true, kTamanoBoton) + 24}, {"OC"}, {"PROVEEDOR", 200},
                        {"C.C."}, {"PROYECTO", 190}, {"CÓDIGO"}, {"PRODUCTO", 260}, {"UM"}, {"PEDIDO"}, {"RECIBIDO"},
                        {"SALDO"}, {"ESTADO"}});
}
AnchosLista anchosRecepciones() {
    return AnchosLista({{"NIA"}, {"FECHA"}, {"OC"}, {"PROVEEDOR", 200}, {"GUÍA PROV."}, {"FACTURA"}, {"PRODUCTO", 260},
                        {"CANT."}, {"RESP.", 150}, {"ESTADO"}, {"ACCIONES", AnchosLista::kSinLimite, anchoTexto("Revertir", true, kTamanoBoton) + 24}});
}

User usuarioDe(const Request& r) {
    auto s = sessionFromRequest(r);
    return s ? s->user : User{};
}

}  // namespace

void handleAlmacen(Response& w, const Request& r) {
    const User user = usuarioDe(r);
    const std::string_view tpl = asset("templates/almacen.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    auto vista = almacenVista();
    if (!vista) {
        data["Error"] = vista.error();
        return render(w, tpl, data);
    }
    const FiltroAlmacen f{toUpperU(trimSpace(r.query("q"))), toUpperU(trimSpace(r.query("estado")))};
    std::vector<const AlmacenVista*> shown;
    double pedida = 0, recibida = 0, saldo = 0;
    AnchosLista anchos = anchosLineas();
    for (const AlmacenVista& v : vista->lineas) {
        if (!pasaFiltroAlmacen(v, f)) continue;
        pedida += v.Pedida;
        recibida += v.Recibida;
        saldo += v.Saldo;
        shown.push_back(&v);
        anchos.texto(1, v.NroOC, true);
        anchos.texto(2, v.Proveedor);
        anchos.texto(3, v.CC);
        anchos.texto(4, v.Proyecto);
        anchos.texto(5, v.Codigo);
        anchos.texto(6, v.Descripcion);
        anchos.texto(7, v.UM);
        anchos.importe(8, v.Pedida);
        anchos.importe(9, v.Recibida);
        anchos.importe(10, v.Saldo);
        anchos.texto(11, v.Estado);
    }
    Value moves = Value::array();
    AnchosLista anchosRec = anchosRecepciones();
    for (size_t i = 0; i < vista->recepciones.size() && i < kRecepcionesVisibles; ++i) {
        const FilaVista rec = vista->recepciones[i];
        Value move = Value::object();
        for (const char* c : kColumnasMovimiento)
            if (rec.contiene(c)) move[c] = rec.valor(c);
        // The shown columns (all but the first, the row's key), through str as the page writes
        // them; the entry note's number is a link, in bold.
        for (size_t c = 1; c < std::size(kColumnasMovimiento); ++c)
            if (auto it = move.find(kColumnasMovimiento[c]); it != move.end()) anchosRec.valor(c - 1, *it, true, c == 1);
        moves.push_back(std::move(move));
    }

    data["Count"] = static_cast<int64_t>(shown.size());
    // The lines' markup is made ahead of the page, in slices on several threads, each making the
    // values of its own lines.
    auto filas = filasEnTramos(tpl, "filas-almacen", shown.size(), [&](size_t i) { return almacenJSON(*shown[i]); },
                               Value::object());
    if (!filas) {
        data["Error"] = filas.error();
        return render(w, tpl, data);
    }
    // The blocks past the first ones go unparsed, as on the orders list.
    data["Filas"] = diferirBloques(std::move(*filas), kBloquesInmediatos);
    data["FilasCerradas"] = true;
    data["Moves"] = std::move(moves);
    data["Anchos"] = tmpl::trustedCSS(anchos.estilo());
    data["AnchosRec"] = tmpl::trustedCSS(anchosRec.estilo());
    data["Pedida"] = pedida;
    data["Recibida"] = recibida;
    data["Saldo"] = saldo;
    data["Query"] = r.query("q");
    data["Estado"] = f.estado;
    data["CanWrite"] = puedeOperarLogistica(user);
    render(w, tpl, data);
}

void handleNiaPage(Response& w, const Request& r) {
    const std::string nro = trimSpace(r.query("nro"));
    if (nro.empty()) return w.text(400, "Falta NIA");
    auto tabla = fetchTabla("bd_almacen_movimientos", kColumnasNia, "id.asc", 1000);
    if (!tabla) return w.text(500, tabla.error());

    const std::string clave = toUpperU(nro);
    Value kept = Value::array();
    std::string a;
    for (FilaVista row : FilasVista(*tabla))
        if (row.textoMayusculas("nia", a) == clave) kept.push_back(row.fila());
    if (kept.empty()) return w.text(404, "404 page not found");

    Value data{{"Version", std::string(kVersion)}, {"User", userData(usuarioDe(r))}, {"NIA", nro}};
    data["Cab"] = kept[0];
    data["Rows"] = std::move(kept);
    render(w, asset("templates/almacen_nia.html"), data);
}

}  // namespace qz
