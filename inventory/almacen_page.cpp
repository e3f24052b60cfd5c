// The warehouse page (/module/almacen) and the printable entry note of one reception (NIA).
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/paralelo.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "inventory/almacen.h"

#include <vector>

namespace qz {

namespace {

constexpr size_t kRecepcionesVisibles = 250;
// The reception columns the page's table reads.
constexpr const char* kColumnasMovimiento[] = {"id",           "nia",        "fecha",    "nro_oc",      "proveedor",
                                               "guia_proveedor", "factura_proveedor", "descripcion", "cantidad",
                                               "responsable", "estado"};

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
    for (const AlmacenVista& v : vista->lineas) {
        if (!pasaFiltroAlmacen(v, f)) continue;
        pedida += v.Pedida;
        recibida += v.Recibida;
        saldo += v.Saldo;
        shown.push_back(&v);
    }
    Value::array_t rows(shown.size());
    porTramos(rows.size(), [&](size_t i) { rows[i] = almacenJSON(*shown[i]); });
    Value moves = Value::array();
    for (size_t i = 0; i < vista->recepciones.size() && i < kRecepcionesVisibles; ++i) {
        const FilaVista rec = vista->recepciones[i];
        Value move = Value::object();
        for (const char* c : kColumnasMovimiento)
            if (rec.contiene(c)) move[c] = rec.valor(c);
        moves.push_back(std::move(move));
    }

    data["Count"] = static_cast<int64_t>(rows.size());
    data["Rows"] = std::move(rows);
    data["Moves"] = std::move(moves);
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
