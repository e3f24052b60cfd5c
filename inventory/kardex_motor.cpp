// The kardex page and the movement list of the exports, built from the rows of the five sources.
//
// The two follow different rules on purpose (which lines give metadata, receptions without a
// code, inferred historic entries, returns of quantity 0 or less, what the text filter searches,
// the order): each builder below keeps its own.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "frame/loose.h"
#include "inventory/kardex_existencias.h"
#include "inventory/kardex_motor.h"
#include "inventory/kardex_texto.h"
#include "masterdata/codigos.h"

namespace qz {

namespace {

constexpr std::string_view kNoKardex = "NO-KARDEX";
constexpr std::string_view kPortalEG07 = "PORTAL-SUNAT-EG07";
constexpr double kRestoDespachoDirecto = 0.0001;
constexpr double kUmbralNegativo = -0.0001;

std::string texto(FilaVista row, std::string_view key) { return kardex_texto::texto(row, key); }
std::string mayus(FilaVista row, std::string_view key) { return kardex_texto::mayus(texto(row, key)); }
double numero(FilaVista row, std::string_view key) { return row.numero(key); }
// Both parts already trimmed and upper-cased. The order's key is its base number: a MOD is the same
// purchase under a new number, and what its earlier versions received and dispatched is its own.
std::string claveKardex(const std::string& nro, const std::string& codigo) { return baseCodigo(nro) + "|" + codigo; }
bool activo(FilaVista row) { return ReglaExistencias::recepcionCuenta(row); }
bool anulada(FilaVista row) { return !ReglaExistencias::guiaCuenta(row); }
bool noKardex(FilaVista linea) { return kardex_texto::tieneMayus(linea, "garantia", kNoKardex, false); }
std::string siVacio(std::string propio, const std::string& otro) { return propio.empty() ? otro : propio; }

bool esGuiaEG07(FilaVista guia, const kardex_texto::Detalle& det) {
    return mayus(guia, "nro_oc_asociada") == kPortalEG07 ||
           kardex_texto::mayus(det.texto("origen")).find("EG07") != std::string::npos;
}

// Order metadata of one kardex key.
struct Meta {
    std::string Desc, UM, CC, Proyecto, Moneda, Nro;
    double Precio = 0;
    double LegacyDesp = 0;
    bool NoKardex = false;
};

Meta metaDe(FilaVista linea) {
    Meta m;
    m.Desc = texto(linea, "descripcion");
    m.UM = texto(linea, "um");
    m.CC = texto(linea, "centro_costo");
    m.Proyecto = texto(linea, "proyecto");
    m.Moneda = kardex_texto::moneda(texto(linea, "moneda"));
    m.Nro = mayus(linea, "nro_oc");
    m.Precio = numero(linea, "valor_unitario");
    m.LegacyDesp = numero(linea, "cant_despachada");
    m.NoKardex = noKardex(linea);
    return m;
}

class TablaMeta {
public:
    void poner(std::string clave, Meta m) { metas_[std::move(clave)] = std::move(m); }
    const Meta& de(const std::string& clave) const {
        static const Meta vacia;
        auto it = metas_.find(clave);
        return it == metas_.end() ? vacia : it->second;
    }
    // Keys in ascending byte order: the inferred entries come in a fixed order.
    std::vector<const std::pair<const std::string, Meta>*> ordenadas() const {
        std::vector<const std::pair<const std::string, Meta>*> out;
        out.reserve(metas_.size());
        for (const auto& kv : metas_) out.push_back(&kv);
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
        return out;
    }

private:
    std::unordered_map<std::string, Meta> metas_;
};

// The per-key quantity of direct-delivery exit notes not yet matched with a guide.
using SaldoDirecto = std::unordered_map<std::string, double>;

// What is left of a guide's quantity after matching it with the direct-delivery exit notes of its
// key; 0 when a match leaves 0.0001 or less, so the notes already counted the whole dispatch.
double tras(SaldoDirecto& saldo, const std::string& clave, double cantidad, bool directo) {
    if (!directo) return cantidad;
    auto it = saldo.find(clave);
    if (it == saldo.end() || !(it->second > 0)) return cantidad;
    const double emparejado = std::min(cantidad, it->second);
    it->second -= emparejado;
    // Only what a match leaves over is rounding noise; a guide that matched nothing keeps any size.
    const double resto = cantidad - emparejado;
    return resto <= kRestoDespachoDirecto ? 0 : resto;
}

bool contiene(std::string_view texto, std::string_view q) { return q.empty() || texto.find(q) != std::string_view::npos; }

// ---- the page's accumulators ----

struct Acumulado {
    KardexProductoVista v;
    double cost = 0;
    std::set<std::string> currencies;
};

class Acumuladores {
public:
    Acumulado& de(const std::string& codigo, const std::string& desc, const std::string& um) {
        auto [it, nuevo] = accs_.try_emplace(codigo);
        Acumulado& a = it->second;
        if (nuevo) a.v.Codigo = codigo;
        if (a.v.Descripcion.empty()) a.v.Descripcion = desc;
        if (a.v.UM.empty()) a.v.UM = um;
        return a;
    }
    std::map<std::string, Acumulado>& todos() { return accs_; }

private:
    std::map<std::string, Acumulado> accs_;  // by code in byte order, as the table is shown
};

void entrada(Acumulado& a, double cantidad, double costo, const std::string& moneda) {
    a.v.Entradas += cantidad;
    a.v.Stock += cantidad;
    a.cost += costo * cantidad;
    a.currencies.insert(moneda);
}
void salida(Acumulado& a, double cantidad, const std::string& moneda) {
    a.v.Salidas += cantidad;
    a.v.Stock -= cantidad;
    a.currencies.insert(moneda);
}
void alertar(KardexProductoVista& v, std::string_view alerta) {
    if (!v.Alerta.empty()) v.Alerta += " · ";
    v.Alerta += alerta;
}

}  // namespace

VistasKardex vistasKardex(const FuentesKardex& f) {
    return {f.lineas, f.guias, f.recepciones, f.internos, f.devoluciones};
}

KardexPagina buildKardexPage(const FuentesKardex& f, std::string_view q, std::string_view year, std::string_view month) {
    return buildKardexPage(vistasKardex(f), q, year, month);
}

std::vector<KardexMovimientoVista> kardexMovimientosFiltrados(const FuentesKardex& f, std::string_view year,
                                                              std::string_view month, std::string_view q) {
    return kardexMovimientosFiltrados(vistasKardex(f), year, month, q);
}

bool pasaPeriodoKardex(std::string_view fecha, std::string_view year, std::string_view month) {
    if (year.empty() || year == "TODOS") return true;
    auto f = parseFechaEntrada(fecha);
    if (!f) return false;
    if (std::to_string(f->year) != year) return false;
    if (month.empty() || month == "TODOS") return true;
    const std::string mes = (f->month < 10 ? "0" : "") + std::to_string(f->month);
    return mes == month;
}

KardexPagina buildKardexPage(const VistasKardex& f, std::string_view q, std::string_view year, std::string_view month) {
    KardexPagina page;
    std::vector<KardexMovimientoVista> movs;
    movs.reserve(f.recepciones.size() + f.internos.size() + 2 * f.guias.size() + f.devoluciones.size() + f.lineas.size());

    std::unordered_map<std::string, double> totalGuias;
    for (const FilaVista g : f.guias)
        if (!anulada(g)) totalGuias[claveKardex(mayus(g, "nro_oc_asociada"), mayus(g, "codigo_producto"))] +=
            numero(g, "cantidad_despachada");

    // Only purchase-order lines describe stock on the page.
    TablaMeta metas;
    for (const FilaVista l : f.lineas) {
        const std::string nro = mayus(l, "nro_oc"), codigo = mayus(l, "cod_prod");
        if (!nro.starts_with("OC-") || codigo.empty()) continue;
        Meta m = metaDe(l);
        if (m.NoKardex) ++page.Excluded;
        metas.poner(claveKardex(nro, codigo), std::move(m));
    }

    std::unordered_set<std::string> recibidas;
    SaldoDirecto saldoDirecto;
    Acumuladores accs;

    for (const FilaVista r : f.recepciones) {
        const std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) continue;
        const std::string nro = mayus(r, "nro_oc"), clave = claveKardex(nro, codigo);
        recibidas.insert(clave);
        const Meta& m = metas.de(clave);
        if (m.NoKardex) continue;
        const std::string desc = siVacio(texto(r, "descripcion"), m.Desc), um = siVacio(texto(r, "um"), m.UM);
        const std::string monedaFila = texto(r, "moneda");
        const std::string moneda = monedaFila.empty() ? m.Moneda : kardex_texto::moneda(monedaFila);
        const double cantidad = numero(r, "cantidad");
        double costo = numero(r, "costo_unitario");
        if (costo == 0) costo = m.Precio;
        Acumulado& a = accs.de(codigo, desc, um);
        entrada(a, cantidad, costo, moneda);
        a.v.UltimaOrden = nro;
        a.v.UltimoProyecto = siVacio(texto(r, "proyecto"), m.Proyecto);
        movs.push_back({texto(r, "fecha"), texto(r, "nia"), std::string(kTipoRecepcion), codigo, desc, um,
                        texto(r, "centro_costo"), a.v.UltimoProyecto, moneda, cantidad, 0, costo});
    }

    for (const FilaVista r : f.internos) {
        const std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) continue;
        const std::string nro = mayus(r, "nro_oc"), clave = claveKardex(nro, codigo);
        const Meta& m = metas.de(clave);
        if (m.NoKardex) continue;
        const std::string desc = siVacio(texto(r, "descripcion"), m.Desc), um = siVacio(texto(r, "um"), m.UM);
        const std::string cc = siVacio(texto(r, "centro_costo"), m.CC), proy = siVacio(texto(r, "proyecto"), m.Proyecto);
        const std::string monedaFila = texto(r, "moneda");
        const std::string moneda = monedaFila.empty() ? m.Moneda : kardex_texto::moneda(monedaFila);
        double costo = numero(r, "costo_unitario");
        if (costo == 0) costo = m.Precio;
        const double cantidad = numero(r, "cantidad");
        if (!(cantidad > 0)) continue;
        // The product is listed even when the kind below is neither entry nor exit.
        Acumulado& a = accs.de(codigo, desc, um);
        const std::string tipo = mayus(r, "tipo");
        const bool directo = !texto(r, "vinculo_directo").empty();
        KardexMovimientoVista mv{texto(r, "fecha"), texto(r, "documento"), "", codigo, desc, um, cc, proy, moneda, 0, 0, costo};
        if (tipo == "INGRESO") {
            recibidas.insert(clave);
            entrada(a, cantidad, costo, moneda);
            mv.Tipo = directo ? kTipoEntradaDirecta : kTipoNiInterno;
            mv.Entrada = cantidad;
        } else if (tipo == "SALIDA") {
            salida(a, cantidad, moneda);
            if (directo) saldoDirecto[clave] += cantidad;
            mv.Tipo = directo ? kTipoSalidaDirecta : kTipoNsInterna;
            mv.Salida = cantidad;
        } else {
            continue;
        }
        a.v.UltimaOrden = nro;
        a.v.UltimoProyecto = proy;
        movs.push_back(std::move(mv));
    }

    // Lines the old system dispatched with no trace here: their dispatched quantity is taken as
    // received, unless a reception, an internal entry or a live guide speaks for the key.
    for (const auto* kv : metas.ordenadas()) {
        const std::string& clave = kv->first;
        const Meta& m = kv->second;
        if (m.NoKardex || recibidas.contains(clave) || !(m.LegacyDesp > 0)) continue;
        if (auto it = totalGuias.find(clave); it != totalGuias.end() && it->second > 0) continue;
        const std::string codigo = clave.substr(clave.find('|') + 1);
        Acumulado& a = accs.de(codigo, m.Desc, m.UM);
        entrada(a, m.LegacyDesp, m.Precio, m.Moneda);
        a.v.UltimaOrden = m.Nro;
        a.v.UltimoProyecto = m.Proyecto;
        a.v.Alerta = kAlertaLegacy;
        movs.push_back({"HISTÓRICO", m.Nro, std::string(kTipoLegacy), codigo, m.Desc, m.UM, m.CC, m.Proyecto, m.Moneda,
                        m.LegacyDesp, 0, m.Precio});
        ++page.Legacy;
    }

    for (const FilaVista g : f.guias) {
        const std::string codigo = mayus(g, "codigo_producto");
        if (anulada(g) || codigo.empty()) continue;
        const std::string nro = mayus(g, "nro_oc_asociada"), clave = claveKardex(nro, codigo);
        const Meta& m = metas.de(clave);
        if (m.NoKardex) continue;
        const kardex_texto::Detalle det(g);
        const std::string desc = siVacio(m.Desc, det.texto("descripcion"));
        const std::string um = siVacio(m.UM, det.texto("um"));
        const std::string cc = siVacio(m.CC, texto(g, "centro_costo")), proy = siVacio(m.Proyecto, texto(g, "proyecto"));
        double cantidad = numero(g, "cantidad_despachada");
        if (!(cantidad > 0)) continue;
        const bool directo = det.booleano("despacho_directo");
        cantidad = tras(saldoDirecto, clave, cantidad, directo);
        if (!(cantidad > 0)) continue;
        Acumulado& a = accs.de(codigo, desc, um);
        const std::string moneda = m.Moneda.empty() ? "PEN" : m.Moneda;
        const double costo = m.Precio;
        KardexMovimientoVista base{texto(g, "fecha"), texto(g, "nro_guia"), "", codigo, desc, um, cc, proy, moneda, 0, 0, costo};
        if (directo) {
            entrada(a, cantidad, costo, moneda);
            KardexMovimientoVista e = base;
            e.Tipo = kTipoCompraDirecta;
            e.Entrada = cantidad;
            movs.push_back(std::move(e));
        }
        salida(a, cantidad, moneda);
        a.v.UltimaOrden = nro;
        a.v.UltimoProyecto = proy;
        base.Tipo = esGuiaEG07(g, det) ? kTipoGuiaEG07 : kTipoGuia;
        base.Salida = cantidad;
        movs.push_back(std::move(base));
    }

    const ReglaExistencias regla(f.guias);
    for (const FilaVista d : f.devoluciones) {
        const std::string codigo = mayus(d, "codigo_producto");
        if (!regla.devolucionCuenta(d) || codigo.empty()) continue;
        const std::string nro = mayus(d, "nro_oc");
        const Meta& m = metas.de(claveKardex(nro, codigo));
        if (m.NoKardex) continue;
        const double cantidad = numero(d, "cantidad_devuelta");
        if (!(cantidad > 0)) continue;
        Acumulado& a = accs.de(codigo, m.Desc, m.UM);
        entrada(a, cantidad, m.Precio, m.Moneda);
        a.v.UltimaOrden = nro;
        a.v.UltimoProyecto = m.Proyecto;
        movs.push_back({texto(d, "fecha"), texto(d, "guia_devolucion"), std::string(kTipoDevolucion), codigo, m.Desc, m.UM,
                        m.CC, m.Proyecto, m.Moneda, cantidad, 0, m.Precio});
    }

    for (auto& [codigo, a] : accs.todos()) {
        KardexProductoVista& v = a.v;
        if (a.currencies.empty()) v.Moneda = "PEN";
        else if (a.currencies.size() == 1) v.Moneda = *a.currencies.begin();
        else {
            v.Moneda = "MIXTA";
            alertar(v, kAlertaMixta);
        }
        // An average over two currencies would mean nothing: it stays empty.
        if (v.Entradas > 0 && v.Moneda != "MIXTA") {
            v.CostoPromedio = a.cost / v.Entradas;
            v.ValorStock = v.CostoPromedio * v.Stock;
        }
        if (v.Stock < kUmbralNegativo) alertar(v, kAlertaNegativo);
        page.Entradas += v.Entradas;
        page.Salidas += v.Salidas;
        page.Stock += v.Stock;
        const std::string donde = kardex_texto::mayus(v.Codigo + " " + v.Descripcion + " " + v.UltimoProyecto);
        if (contiene(donde, q)) page.Rows.push_back(std::move(v));
    }
    page.Count = static_cast<int64_t>(page.Rows.size());

    std::vector<size_t> periodo;
    for (size_t i = 0; i < movs.size(); ++i)
        if (pasaPeriodoKardex(movs[i].Fecha, year, month)) periodo.push_back(i);
    const size_t desde = periodo.size() > kMovimientosPagina ? periodo.size() - kMovimientosPagina : 0;
    page.Moves.reserve(periodo.size() - desde);
    for (size_t k = desde; k < periodo.size(); ++k) page.Moves.push_back(std::move(movs[periodo[k]]));
    return page;
}

std::vector<KardexMovimientoVista> kardexMovimientosFiltrados(const VistasKardex& f, std::string_view year,
                                                              std::string_view month, std::string_view q) {
    // Every current line with a code describes its key here, service orders included.
    TablaMeta metas;
    for (const FilaVista l : f.lineas) {
        const std::string codigo = mayus(l, "cod_prod");
        if (codigo.empty()) continue;
        metas.poner(claveKardex(mayus(l, "nro_oc"), codigo), metaDe(l));
    }

    std::vector<KardexMovimientoVista> movs;
    movs.reserve(f.recepciones.size() + f.internos.size() + 2 * f.guias.size() + f.devoluciones.size());
    SaldoDirecto saldoDirecto;

    // A reception speaks for itself: its own texts, currency and cost, even without a code.
    for (const FilaVista r : f.recepciones) {
        if (!activo(r)) continue;
        const std::string codigo = mayus(r, "codigo_producto");
        if (metas.de(claveKardex(mayus(r, "nro_oc"), codigo)).NoKardex) continue;
        movs.push_back({texto(r, "fecha"), texto(r, "nia"), std::string(kTipoRecepcion), codigo, texto(r, "descripcion"),
                        texto(r, "um"), texto(r, "centro_costo"), texto(r, "proyecto"), kardex_texto::moneda(texto(r, "moneda")),
                        numero(r, "cantidad"), 0, numero(r, "costo_unitario")});
    }

    for (const FilaVista r : f.internos) {
        const std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) continue;
        const std::string clave = claveKardex(mayus(r, "nro_oc"), codigo);
        const Meta& m = metas.de(clave);
        if (m.NoKardex) continue;
        const std::string monedaFila = texto(r, "moneda");
        double costo = numero(r, "costo_unitario");
        if (costo == 0) costo = m.Precio;
        const double cantidad = numero(r, "cantidad");
        if (!(cantidad > 0)) continue;
        KardexMovimientoVista mv{texto(r, "fecha"), texto(r, "documento"), "", codigo,
                                 siVacio(texto(r, "descripcion"), m.Desc), siVacio(texto(r, "um"), m.UM),
                                 siVacio(texto(r, "centro_costo"), m.CC), siVacio(texto(r, "proyecto"), m.Proyecto),
                                 monedaFila.empty() ? m.Moneda : kardex_texto::moneda(monedaFila), 0, 0, costo};
        const std::string tipo = mayus(r, "tipo");
        const bool directo = !texto(r, "vinculo_directo").empty();
        if (tipo == "INGRESO") {
            mv.Tipo = directo ? kTipoEntradaDirecta : kTipoNiInterno;
            mv.Entrada = cantidad;
        } else if (tipo == "SALIDA") {
            if (directo) saldoDirecto[clave] += cantidad;
            mv.Tipo = directo ? kTipoSalidaDirecta : kTipoNsInterna;
            mv.Salida = cantidad;
        } else {
            continue;
        }
        movs.push_back(std::move(mv));
    }

    for (const FilaVista g : f.guias) {
        const std::string codigo = mayus(g, "codigo_producto");
        if (anulada(g) || codigo.empty()) continue;
        const std::string clave = claveKardex(mayus(g, "nro_oc_asociada"), codigo);
        const Meta& m = metas.de(clave);
        if (m.NoKardex) continue;
        const kardex_texto::Detalle det(g);
        double cantidad = numero(g, "cantidad_despachada");
        if (!(cantidad > 0)) continue;
        const bool directo = det.booleano("despacho_directo");
        cantidad = tras(saldoDirecto, clave, cantidad, directo);
        if (!(cantidad > 0)) continue;
        KardexMovimientoVista base{texto(g, "fecha"), texto(g, "nro_guia"), "", codigo,
                                   siVacio(m.Desc, det.texto("descripcion")), siVacio(m.UM, det.texto("um")),
                                   siVacio(m.CC, texto(g, "centro_costo")), siVacio(m.Proyecto, texto(g, "proyecto")),
                                   m.Moneda.empty() ? "PEN" : m.Moneda, 0, 0, m.Precio};
        if (directo) {
            KardexMovimientoVista e = base;
            e.Tipo = kTipoCompraDirecta;
            e.Entrada = cantidad;
            movs.push_back(std::move(e));
        }
        base.Tipo = esGuiaEG07(g, det) ? kTipoGuiaEG07 : kTipoGuia;
        base.Salida = cantidad;
        movs.push_back(std::move(base));
    }

    // Returns are listed as stored, whatever their code or quantity.
    const ReglaExistencias regla(f.guias);
    for (const FilaVista d : f.devoluciones) {
        if (!regla.devolucionCuenta(d)) continue;
        const std::string codigo = mayus(d, "codigo_producto");
        const Meta& m = metas.de(claveKardex(mayus(d, "nro_oc"), codigo));
        if (m.NoKardex) continue;
        movs.push_back({texto(d, "fecha"), texto(d, "guia_devolucion"), std::string(kTipoDevolucion), codigo, m.Desc,
                        m.UM, m.CC, m.Proyecto, m.Moneda, numero(d, "cantidad_devuelta"), 0, m.Precio});
    }

    std::vector<size_t> kept;
    kept.reserve(movs.size());
    for (size_t i = 0; i < movs.size(); ++i) {
        const KardexMovimientoVista& mv = movs[i];
        if (!q.empty() &&
            !contiene(kardex_texto::mayus(mv.Codigo + " " + mv.Descripcion + " " + mv.Proyecto + " " + mv.Documento), q))
            continue;
        if (!pasaPeriodoKardex(mv.Fecha, year, month)) continue;
        kept.push_back(i);
    }
    // By the date text byte by byte (day first for dd/mm/yyyy); equal texts keep their list order.
    // Positions are sorted, not the records, so the sort moves no strings.
    std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return movs[a].Fecha < movs[b].Fecha; });
    std::vector<KardexMovimientoVista> out;
    out.reserve(kept.size());
    for (size_t i : kept) out.push_back(std::move(movs[i]));
    return out;
}

}  // namespace qz
