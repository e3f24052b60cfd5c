// The movements page (entry form and list of movement lines) and the printable movement note.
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
#include "inventory/kardex_mov.h"

namespace qz {

namespace {

// Two read-only pages draw on bd_kardex_movimientos and share this column list, so a column added
// here reaches both. The list page loads recent lines, measures them to set the column widths and
// shows a failed read inside the page. The print page looks up one document, takes its heading
// from the first line and answers failures as plain text.
constexpr const char* kColumnasMovimiento =
    "id,documento,tipo,vinculo_directo,item_nro,fecha,nro_oc,bd_control_id,ruc_proveedor,proveedor,guia_proveedor,"
    "factura_proveedor,centro_costo,proyecto,destino,codigo_producto,descripcion,um,cantidad,costo_unitario,moneda,"
    "responsable,observacion,estado,creado_por";

// The list's columns from its rows, in the page's order; the print link is bold, 10 px before the edge.
std::string anchosMovimientos(const Rows& filas) {
    // The order of these entries is the column index used below: 6 is PRODUCTO and 7 is CANT., so
    // inserting a column means shifting those numbers.
    AnchosLista a({{"DOC."}, {"TIPO"}, {"FECHA"}, {"OC"}, {"C.C."}, {"PROYECTO", 200}, {"PRODUCTO", 280}, {"CANT."},
                   {"DESTINO", 150}, {"RESP.", 150}, {"IMPR.", AnchosLista::kSinLimite, anchoTexto("IMPR.", true) + 10}});
    // Checks for the key first, because at() would throw on a row without it.
    auto de = [](const Row& f, const char* k) { return f.contains(k) ? textoValor(f.at(k)) : std::string(); };
    for (const Row& f : filas) {
        // The two empty names hold the places of columns 6 and 7, whose text is joined from two
        // fields just below.
        a.celdas(f, {"documento", "tipo", "fecha", "nro_oc", "centro_costo", "proyecto", "", "", "destino", "responsable"});
        a.texto(6, {de(f, "codigo_producto"), " · ", de(f, "descripcion")});
        a.texto(7, {de(f, "cantidad"), " ", de(f, "um")});
    }
    return a.estilo();
}

}  // namespace

void handleKardexMovimientosPage(Response& w, const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s) return w.redirect(302, "/");
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(s->user)},
               {"Hoy", localNowText("%Y-%m-%d")},
               {"CanWrite", puedeOperarLogistica(s->user)}};
    // Descending id puts the newest lines first; creado_en is asked for by this page only.
    auto rows = fetchFilteredRows("bd_kardex_movimientos", std::string(kColumnasMovimiento) + ",creado_en", "id.desc", 300);
    if (rows) {
        // The widths must be measured before the next statement moves the rows away.
        data["Anchos"] = tmpl::trustedCSS(anchosMovimientos(*rows));
        data["Rows"] = Value(std::move(*rows));
    } else {
        // The page is still rendered, with the error text and neither rows nor widths.
        data["Error"] = rows.error();
    }
    render(w, asset("templates/kardex_movimientos.html"), data);
}

void handleKardexMovimientoPrint(Response& w, const Request& r) {
    // The look-up below is an exact match, so the typed number is first brought to trimmed upper
    // case.
    const std::string doc = toUpperU(trimSpace(r.query("doc")));
    if (doc.empty()) return w.text(400, "Falta documento");
    Query q("bd_kardex_movimientos");
    q.select(kColumnasMovimiento).eq("documento", doc).order("item_nro.asc");
    auto a = supabaseRequest("GET", q.str());
    if (!a) return w.text(500, a.error());
    // A reply with an error status is still a reply, so the status needs its own test before the
    // body is read as rows.
    if (a->status < 200 || a->status > 299) return w.text(500, "Supabase HTTP " + std::to_string(a->status) + ": " + a->body);
    auto rows = decodeRows(a->body);
    // A body that cannot be decoded and a document without lines get the same 404.
    if (!rows || rows->empty()) return w.text(404, "Documento no encontrado");

    // A copy, not a reference, because the rows are moved into the page data below.
    const Value cab = rows->front();
    auto s = sessionFromRequest(r);
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(s ? s->user : User{})},
               {"Rows", Value(std::move(*rows))},
               {"Cab", cab},
               {"Doc", doc}};
    render(w, asset("templates/kardex_mov_imprimir.html"), data);
}

}  // namespace qz
