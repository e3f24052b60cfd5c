// The cost-centre page (/module/proyectos), its CSV export and the JSON search /api/centros-costo.
#include <algorithm>
#include <set>

#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/tmpl/tmpl.h"
#include "frame/writers.h"
#include "masterdata/catalogo.h"

namespace qz {

namespace {

// The controls of an active row, side by side (11 px links with their icons, 6 px apart).
const double kAnchoControles = anchoTexto("✅ Usar en OC", true, 11) + anchoTexto("✏ MOD/ADIC.", true, 11) +
                               anchoTexto("📝 Editar", true, 11) + 18;

// The page's columns, in its order; a state is drawn as a badge (8 px of padding each side). A market
// is one category, often one long word ("TELECOMUNICACIONES"): it wraps only between its words.
AnchosLista anchosCentros() {
    // The position in this list is the index medirCentro writes to, so a column added, removed or
    // moved here must be changed there too.
    return AnchosLista({{"ACCIONES", AnchosLista::kSinLimite, kAnchoControles}, {"AÑO"}, {"UNIDAD"}, {"C.C. BASE"},
                        {"C.C. VIGENTE"}, {"MOD"}, {"PROYECTO", 220}, {"CLIENTE", 220}, {"RUC/DNI"},
                        {"RESPONSABLE", 160}, {"MERCADO", 140, 0, true}, {"FECHA CC"}, {"VENTA S/"}, {"VENTA $"}, {"N° OC/OS"},
                        {"GASTO S/"}, {"GASTO $"}, {"ESTADO", AnchosLista::kSinLimite, 16}, {"FUENTE", 160}});
}

// Column 0 is left out because its width is already set by the controls. The indexes follow
// anchosCentros: 12, for instance, is "VENTA S/".
void medirCentro(AnchosLista& a, const CentroCostoVista& v) {
    a.texto(1, v.Anio);
    a.texto(2, v.Unidad);
    a.texto(3, v.CCBase, true);
    a.texto(4, v.CCVigente);
    a.texto(5, std::to_string(v.Modificacion));
    a.texto(6, v.Proyecto);
    a.texto(7, v.Cliente);
    a.texto(8, v.RUC);
    a.texto(9, v.Vendedor);
    a.texto(10, v.Mercado);
    a.texto(11, v.FechaCC);
    a.importe(12, v.Soles);
    a.importe(13, v.Dolares);
    a.texto(14, std::to_string(v.Ordenes));
    a.importe(15, v.GastoSoles);
    a.importe(16, v.GastoDolares);
    a.texto(17, v.Estado, true);
    a.texto(18, v.Fuente);
}

}  // namespace

// None of these reads more of the order lines than the catalogue and its spending are made of.

void handleCentrosCostoAPI(Response& w, const Request& r) {
    auto cat = cargarCatalogo(kColumnasControlCatalogo);
    if (!cat) return writeJSON(w, 500, fail(cat.error()));
    // The result points into the rows of the catalogue, which therefore has to outlive the loop
    // below. The search stops at its own limit, so "count" is the number of rows sent and not of
    // all that match.
    auto filas = buscarCentrosActivos(*cat, r.query("q"), r.query("year"));
    Record rows = Record::array();
    for (const CentroCostoVista* v : filas) rows.push_back(vistaJSON(*v));
    // Keys of the envelope in byte order, as every other JSON answer of the program.
    Record out;
    out["count"] = static_cast<int64_t>(filas.size());
    out["ok"] = true;
    out["rows"] = std::move(rows);
    writeJSON(w, 200, out);
}

void handleCentrosCostos(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    const User user = session ? session->user : User{};
    const std::string_view tpl = asset("templates/centros_costo.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    auto cat = cargarCatalogo(kColumnasControlCatalogo);
    // A failed read still draws the page, with only the error beside the version and user.
    if (!cat) {
        data["Error"] = cat.error();
        return render(w, tpl, data);
    }
    const auto tally = tallyGastos(cat->ordenesVigentes);
    // Only q is upper-cased, as pasaFiltroPagina expects; the export also raises unit and state
    // for its own filter.
    FiltroCentros f{trimSpace(r.query("year")), trimSpace(r.query("unit")), trimSpace(r.query("state")),
                    toUpperU(trimSpace(r.query("q")))};

    // The reversed order lists the latest year first; the sets also drop repeated values.
    std::set<std::string, std::greater<>> years;
    std::set<std::string> units;
    int64_t active = 0, reserved = 0, linked = 0;
    Value rows = Value::array();
    AnchosLista anchos = anchosCentros();
    // Spending is merged before the row is measured or turned into JSON, otherwise both would see
    // the old amounts. The years, units and totals are gathered before the filter, so they
    // describe the whole catalogue, while widths and rows cover just what is shown.
    for (CentroCostoVista& v : cat->filas) {
        if (auto it = tally.find(v.CCNorm); it != tally.end()) {
            v.Ordenes = it->second.Count;
            v.GastoSoles = it->second.Sol;
            v.GastoDolares = it->second.Dol;
            ++linked;
        }
        if (!v.Anio.empty()) years.insert(v.Anio);
        if (!v.Unidad.empty()) units.insert(v.Unidad);
        if (v.Estado == kEstadoActivo) ++active;
        if (v.Estado == kEstadoReservado) ++reserved;
        if (!pasaFiltroPagina(v, f)) continue;
        medirCentro(anchos, v);
        rows.push_back(Value(vistaJSON(v)));
    }
    data["Anchos"] = tmpl::trustedCSS(anchos.estilo());
    // Has to be taken before the rows are moved away on the next line.
    data["Count"] = static_cast<int64_t>(rows.size());
    data["Rows"] = std::move(rows);
    data["Years"] = Value(std::vector<std::string>(years.begin(), years.end()));
    data["Units"] = Value(std::vector<std::string>(units.begin(), units.end()));
    data["Year"] = f.year;
    data["Unit"] = f.unit;
    data["State"] = f.state;
    // Gives back the search as typed, not the trimmed and upper-cased form used for filtering.
    data["Query"] = r.query("q");
    data["TotalMaster"] = static_cast<int64_t>(cat->filas.size());
    data["Active"] = active;
    data["Reserved"] = reserved;
    data["Linked"] = linked;
    // The session is tested as well because the user falls back to an empty User when there is
    // none.
    data["CanWrite"] = session.has_value() && puedeOperarLogistica(user);
    render(w, tpl, data);
}

// Unlike the page, it has no page to draw an error in, so a failed read answers plain text with
// status 500.
void handleProyectosExportCSV(Response& w, const Request& r) {
    auto cat = cargarCatalogo(kColumnasControlCatalogo);
    if (!cat) return w.text(500, cat.error());
    FiltroCentros f{trimSpace(r.query("year")), toUpperU(trimSpace(r.query("unit"))),
                    toUpperU(trimSpace(r.query("state"))), toUpperU(trimSpace(r.query("q")))};
    // The rows are moved and the filter copied into the function, so it owns what it reads and
    // does not depend on this handler's locals. After the move the catalogue here must not be
    // used.
    writeCSV(w, "Centros_de_Costo.csv", [filas = std::move(cat->filas), f](CsvWriter& csv) -> Status {
        if (!csv.write(kCabeceraCSVCentros)) return {};
        // A row that fails the filter is skipped, whereas a write that returns false ends the
        // loop.
        for (const CentroCostoVista& v : filas)
            if (pasaFiltroExport(v, f) && !csv.write(filaCSVCentro(v))) break;
        return {};
    });
}

}  // namespace qz
