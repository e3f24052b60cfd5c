// The kardex page and the movement list of the exports, built from the rows of the five sources.
//
// The two follow different rules on purpose (which lines give metadata, receptions without a
// code, inferred historic entries, returns of quantity 0 or less, what the text filter searches,
// the order): each builder below keeps its own.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "frame/grande.h"
#include "frame/loose.h"
#include "frame/paralelo.h"
#include "inventory/kardex_existencias.h"
#include "inventory/kardex_motor.h"
#include "inventory/kardex_texto.h"
#include "masterdata/codigos.h"

namespace qz {

namespace {

constexpr std::string_view kPortalEG07 = "PORTAL-SUNAT-EG07";
constexpr double kRestoDespachoDirecto = 0.0001;
constexpr double kUmbralNegativo = -0.0001;

// The builders' arrays of a row per line or guide are made once at their full size; from a
// megabyte each is a block of its own, given back whole when the page is built.
template <class T>
using Arreglo = std::vector<T, AsignadorGrande<T, size_t(1) << 20>>;

std::string texto(FilaVista row, std::string_view key) { return kardex_texto::texto(row, key); }
std::string mayus(FilaVista row, std::string_view key) { return kardex_texto::mayus(texto(row, key)); }
double numero(FilaVista row, std::string_view key) { return row.numero(key); }
// Both parts already trimmed and upper-cased. The order's key is its base number: a MOD is the same
// purchase under a new number, and what its earlier versions received and dispatched is its own.
// Written into out, whose buffer is reused from key to key.
std::string_view claveKardex(std::string& out, std::string_view nro, std::string_view codigo) {
    if (soloASCII(nro)) {
        // baseCodigo of a number already trimmed and upper-cased, without the copies it makes:
        // what comes before "MOD" (not at the very start), without the marks around it.
        std::string_view s = nro;
        if (size_t p = s.find("MOD"); p != std::string_view::npos && p != 0) s = s.substr(0, p);
        constexpr std::string_view kBordes = "-., ";
        const size_t ini = s.find_first_not_of(kBordes);
        out.assign(ini == std::string_view::npos ? std::string_view() : s.substr(ini, s.find_last_not_of(kBordes) - ini + 1));
    } else {
        out = baseCodigo(nro);
    }
    out += '|';
    out += codigo;
    return out;
}
bool activo(FilaVista row) { return ReglaExistencias::recepcionCuenta(row); }
bool anulada(FilaVista row) { return !ReglaExistencias::guiaCuenta(row); }
std::string siVacio(std::string propio, const std::string& otro) { return propio.empty() ? otro : propio; }

// A guide's direct-dispatch flag. A detail whose JSON text holds no escape and no
// "despacho_directo" has no such member at any depth, so it is not read further: most guides
// carry none.
bool despachoDirecto(FilaVista guia) {
    if (auto crudo = guia.jsonCrudo("detalle_json");
        crudo && crudo->find('\\') == std::string_view::npos && crudo->find("\"despacho_directo\"") == std::string_view::npos)
        return false;
    return kardex_texto::Detalle(guia).booleano("despacho_directo");
}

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
    return m;
}

// The order line that describes each kardex key: the last line of a key speaks for it. A key
// holds a position in the lines; its texts are read when a movement first asks for them, so the
// many lines that no movement names cost a key each and nothing more.
//
// The keys are held in one buffer and found through an open table of their positions: a page has
// a key for nearly every purchase line, and a node and a text of their own for each of them cost
// more than reading the lines (every lookup a walk through scattered memory).
class TablaMeta {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Room for a key per line, the many a page has.
    TablaMeta(FilasVista lineas, const ClavesSinKardex& sinKardex) : lineas_(lineas), sinKardex_(sinKardex) {
        reservar(lineas.size());
        claves_.reserve(lineas.size());
        lineaDe_.reserve(lineas.size());
        texto_.reserve(lineas.size() * 24);  // about the size of an order number and a code
    }

    void poner(std::string_view clave, size_t linea) { poner(clave, HashTexto{}(clave), linea); }
    // The same, with the key's HashTexto already taken.
    void poner(std::string_view clave, size_t h, size_t linea) {
        const size_t r = ranura(clave, h);
        if (ranuras_[r] != kLibre) {
            lineaDe_[ranuras_[r]] = linea;
            return;
        }
        ranuras_[r] = static_cast<uint32_t>(claves_.size());
        claves_.push_back({texto_.size(), clave.size(), h});
        texto_ += clave;
        lineaDe_.push_back(linea);
        if (2 * claves_.size() > ranuras_.size()) reservar(ranuras_.size());
    }
    size_t buscar(std::string_view clave) const {
        const uint32_t k = ranuras_[ranura(clave, HashTexto{}(clave))];
        return k == kLibre ? npos : k;
    }
    const Meta& de(size_t k) const {
        static const Meta vacia;
        if (k == npos) return vacia;
        if (metas_.size() < claves_.size()) metas_.resize(claves_.size());
        if (!metas_[k]) {
            metas_[k] = std::make_unique<Meta>(metaDe(linea(k)));
            metas_[k]->NoKardex = sinKardex_.contieneClave(clave(k));
        }
        return *metas_[k];
    }
    const Meta& de(std::string_view clave) const { return de(buscar(clave)); }
    // Every key's line read at once on several threads, for a builder that asks for nearly all.
    void leerTodas() {
        metas_.resize(claves_.size());
        porTramos(claves_.size(), [this](size_t k) {
            metas_[k] = std::make_unique<Meta>(metaDe(linea(k)));
            metas_[k]->NoKardex = sinKardex_.contieneClave(clave(k));
        });
    }

    size_t size() const { return claves_.size(); }
    std::string_view clave(size_t k) const { return std::string_view(texto_).substr(claves_[k].inicio, claves_[k].largo); }
    FilaVista linea(size_t k) const { return lineas_[lineaDe_[k]]; }
    // The given keys in ascending byte order: the inferred entries come in a fixed order.
    void ordenar(std::vector<size_t>& ks) const {
        std::sort(ks.begin(), ks.end(), [this](size_t a, size_t b) { return clave(a) < clave(b); });
    }

private:
    static constexpr uint32_t kLibre = static_cast<uint32_t>(-1);
    struct Clave {
        size_t inicio, largo;  // in texto_
        size_t hash;
    };

    // Where the key is, or the free place where it would go (linear probing; the table is never
    // more than half full).
    size_t ranura(std::string_view clave, size_t h) const {
        const size_t mascara = ranuras_.size() - 1;
        for (size_t r = h & mascara;; r = (r + 1) & mascara) {
            const uint32_t k = ranuras_[r];
            if (k == kLibre || (claves_[k].hash == h && this->clave(k) == clave)) return r;
        }
    }
    // Room for at least n keys: the places are made anew for the keys already held.
    void reservar(size_t n) {
        size_t tam = 16;
        while (tam < 2 * n + 2) tam *= 2;
        if (tam <= ranuras_.size()) return;
        ranuras_.assign(tam, kLibre);
        for (size_t k = 0; k < claves_.size(); ++k) {
            size_t r = claves_[k].hash & (tam - 1);
            while (ranuras_[r] != kLibre) r = (r + 1) & (tam - 1);
            ranuras_[r] = static_cast<uint32_t>(k);
        }
    }

    FilasVista lineas_;
    const ClavesSinKardex& sinKardex_;
    // Every key, one after the other, in the order they came.
    std::basic_string<char, std::char_traits<char>, AsignadorGrande<char, size_t(1) << 20>> texto_;
    Arreglo<Clave> claves_;       // by key number
    Arreglo<uint32_t> ranuras_;   // key numbers by hash; kLibre where none
    Arreglo<size_t> lineaDe_;
    mutable std::vector<std::unique_ptr<Meta>> metas_;
};

// The per-key quantity of direct-delivery exit notes not yet matched with a guide.
using SaldoDirecto = std::unordered_map<std::string, double, HashTexto, std::equal_to<>>;

// What is left of a guide's quantity after matching it with the direct-delivery exit notes of its
// key; 0 when a match leaves 0.0001 or less, so the notes already counted the whole dispatch.
double tras(SaldoDirecto& saldo, std::string_view clave, double cantidad, bool directo) {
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
    // Quantities are summed in decimal, as the database's stock checks sum them.
    SumaCantidades entradas, salidas, stock;
    double cost = 0;
    std::set<std::string> currencies;
};

class Acumuladores {
public:
    Acumulado& de(std::string_view codigo) {
        auto it = accs_.find(codigo);
        if (it == accs_.end()) {
            it = accs_.emplace(std::string(codigo), Acumulado{}).first;
            it->second.v.Codigo = codigo;
        }
        return it->second;
    }
    // Every product by its code in byte order, as the table is shown.
    std::vector<Acumulado*> todos() {
        std::vector<Acumulado*> out;
        out.reserve(accs_.size());
        for (auto& [codigo, a] : accs_) out.push_back(&a);
        std::sort(out.begin(), out.end(), [](const Acumulado* x, const Acumulado* y) { return x->v.Codigo < y->v.Codigo; });
        return out;
    }

private:
    std::unordered_map<std::string, Acumulado, HashTexto, std::equal_to<>> accs_;
};

// A product takes the first description and unit its movements give; each is read only while
// the product has none.
template <class Desc, class Um>
void completar(Acumulado& a, Desc desc, Um um) {
    if (a.v.Descripcion.empty()) a.v.Descripcion = desc();
    if (a.v.UM.empty()) a.v.UM = um();
}

void entrada(Acumulado& a, double cantidad, double costo, const std::string& moneda) {
    a.entradas.sumar(cantidad);
    a.stock.sumar(cantidad);
    a.cost += costo * cantidad;
    a.currencies.insert(moneda);
}
void salida(Acumulado& a, double cantidad, const std::string& moneda) {
    a.salidas.sumar(cantidad);
    a.stock.restar(cantidad);
    a.currencies.insert(moneda);
}
void alertar(KardexProductoVista& v, std::string_view alerta) {
    if (!v.Alerta.empty()) v.Alerta += " · ";
    v.Alerta += alerta;
}

// The kardex page, step by step: the keys the purchase lines describe, then the movements of each
// source in a fixed order (receptions, internal notes, inferred historic entries, guides,
// returns), then the product rows. The sums need every movement; the list shows only the last 500
// of the period, so the movements are made afterwards, walking the sources back from the last
// one until 500 are found: a movement a later one would push out of the list is never made.
class ArmadoPagina {
public:
    ArmadoPagina(const VistasKardex& f, std::string_view year, std::string_view month)
        : f_(f), metas_(f.lineas, sinKardex_), year_(year), month_(month) {}

    KardexPagina armar(std::string_view q) && {
        describirCompras();
        recibida_.assign(metas_.size(), 0);
        guiado_.assign(metas_.size(), 0);
        leerGuias();
        sumarGuias();
        recepciones();
        internos();
        historicos();
        guias();
        devoluciones();
        productos(q);
        ultimosMovimientos();
        return std::move(page_);
    }

private:
    size_t buscar(std::string_view nro, std::string_view codigo) { return metas_.buscar(claveKardex(clave_, nro, codigo)); }

    // Only purchase-order lines describe stock on the page. Each line's key is made on several
    // threads; the keys are then put in the lines' order, so the last line of a key speaks for it.
    void describirCompras() {
        struct Compra {
            std::string clave;  // empty: not a purchase-order line with a code
            size_t hash = 0;
            bool sinKardex = false;
        };
        Arreglo<Compra> compras(f_.lineas.size());
        porTramos(f_.lineas.size(), [&](size_t i) {
            const FilaVista l = f_.lineas[i];
            std::string nroAux, codigoAux;
            const std::string_view nro = l.textoMayusculas("nro_oc", nroAux), codigo = l.textoMayusculas("cod_prod", codigoAux);
            if (!nro.starts_with("OC-") || codigo.empty()) return;
            compras[i].hash = HashTexto{}(claveKardex(compras[i].clave, nro, codigo));
            compras[i].sinKardex = lineaNoKardex(l);
        });
        for (size_t i = 0; i < compras.size(); ++i) {
            if (compras[i].clave.empty()) continue;
            if (compras[i].sinKardex) {
                ++page_.Excluded;
                sinKardex_.ponerClave(compras[i].clave);
            }
            metas_.poner(compras[i].clave, compras[i].hash, i);
        }
        metas_.leerTodas();
    }

    // What each guide row says, read for every row at once on several threads.
    void leerGuias() {
        leidas_.resize(f_.guias.size());
        porTramos(f_.guias.size(), [this](size_t i) {
            const FilaVista g = f_.guias[i];
            GuiaLeida& x = leidas_[i];
            if (anulada(g)) return;
            x.viva = true;
            x.codigo = mayus(g, "codigo_producto");
            x.nro = mayus(g, "nro_oc_asociada");
            thread_local std::string clave;
            x.k = metas_.buscar(claveKardex(clave, x.nro, x.codigo));
            x.cantidad = numero(g, "cantidad_despachada");
            if (!x.codigo.empty() && x.cantidad > 0) x.directo = despachoDirecto(g);
            if (x.directo) x.clave = clave;
        });
    }

    // What the live guides of each described key dispatched.
    void sumarGuias() {
        for (const GuiaLeida& x : leidas_)
            if (x.viva && x.k != TablaMeta::npos) guiado_[x.k] += x.cantidad;
    }

    // ---- what each source counts, in processing order ----

    // A reception: what it enters, at what cost and in what currency.
    struct Recepcion {
        std::string codigo, nro;
        const Meta* m = nullptr;
        std::string moneda;
        double cantidad = 0, costo = 0;
    };
    // Nothing for a reception the page does not count. Marks its key as received.
    std::optional<Recepcion> recepcion(FilaVista r) {
        std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) return std::nullopt;
        std::string nro = mayus(r, "nro_oc");
        const size_t k = buscar(nro, codigo);
        if (k != TablaMeta::npos) recibida_[k] = 1;
        const Meta& m = metas_.de(k);
        if (m.NoKardex) return std::nullopt;
        const std::string monedaFila = texto(r, "moneda");
        Recepcion out{std::move(codigo), std::move(nro), &m,
                      monedaFila.empty() ? m.Moneda : kardex_texto::moneda(monedaFila), numero(r, "cantidad"),
                      numero(r, "costo_unitario")};
        if (out.costo == 0) out.costo = m.Precio;
        return out;
    }

    void recepciones() {
        movioRecepcion_.assign(f_.recepciones.size(), 0);
        for (size_t i = 0; i < f_.recepciones.size(); ++i) {
            const FilaVista r = f_.recepciones[i];
            auto x = recepcion(r);
            if (!x) continue;
            movioRecepcion_[i] = 1;
            Acumulado& a = accs_.de(x->codigo);
            completar(a, [&] { return siVacio(texto(r, "descripcion"), x->m->Desc); },
                      [&] { return siVacio(texto(r, "um"), x->m->UM); });
            entrada(a, x->cantidad, x->costo, x->moneda);
            a.v.UltimaOrden = std::move(x->nro);
            a.v.UltimoProyecto = siVacio(texto(r, "proyecto"), x->m->Proyecto);
        }
    }

    // An internal note of a quantity above 0 whose key counts; its kind is the upper-cased tipo.
    struct Interno {
        std::string codigo, nro, tipo;
        const Meta* m = nullptr;
        bool directo = false;
        std::string moneda;
        double cantidad = 0, costo = 0;
    };
    std::optional<Interno> interno(FilaVista r) {
        std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) return std::nullopt;
        std::string nro = mayus(r, "nro_oc");
        const Meta& m = metas_.de(buscar(nro, codigo));
        if (m.NoKardex) return std::nullopt;
        const double cantidad = numero(r, "cantidad");
        if (!(cantidad > 0)) return std::nullopt;
        const std::string monedaFila = texto(r, "moneda");
        Interno out{std::move(codigo), std::move(nro), mayus(r, "tipo"), &m, !texto(r, "vinculo_directo").empty(),
                    monedaFila.empty() ? m.Moneda : kardex_texto::moneda(monedaFila), cantidad,
                    numero(r, "costo_unitario")};
        if (out.costo == 0) out.costo = m.Precio;
        return out;
    }

    void internos() {
        movioInterno_.assign(f_.internos.size(), 0);
        for (size_t i = 0; i < f_.internos.size(); ++i) {
            const FilaVista r = f_.internos[i];
            auto x = interno(r);
            if (!x) continue;
            // The product is listed even when the kind below is neither entry nor exit.
            Acumulado& a = accs_.de(x->codigo);
            completar(a, [&] { return siVacio(texto(r, "descripcion"), x->m->Desc); },
                      [&] { return siVacio(texto(r, "um"), x->m->UM); });
            if (x->tipo == "INGRESO") {
                const size_t k = metas_.buscar(claveKardex(clave_, x->nro, x->codigo));
                if (k != TablaMeta::npos) recibida_[k] = 1;
                entrada(a, x->cantidad, x->costo, x->moneda);
            } else if (x->tipo == "SALIDA") {
                salida(a, x->cantidad, x->moneda);
                if (x->directo) saldoDirecto_[std::string(claveKardex(clave_, x->nro, x->codigo))] += x->cantidad;
            } else {
                continue;
            }
            movioInterno_[i] = 1;
            a.v.UltimaOrden = std::move(x->nro);
            a.v.UltimoProyecto = siVacio(texto(r, "proyecto"), x->m->Proyecto);
        }
    }

    // Lines the old system dispatched with no trace here: their dispatched quantity is taken as
    // received, unless a reception, an internal entry or a live guide speaks for the key.
    void historicos() {
        for (size_t k = 0; k < metas_.size(); ++k) {
            if (recibida_[k] || guiado_[k] > 0) continue;
            const Meta& m = metas_.de(k);
            if (!(m.LegacyDesp > 0) || m.NoKardex) continue;
            historicos_.push_back(k);
        }
        metas_.ordenar(historicos_);
        for (size_t k : historicos_) {
            const std::string_view clave = metas_.clave(k);
            const Meta& m = metas_.de(k);
            Acumulado& a = accs_.de(clave.substr(clave.find('|') + 1));
            completar(a, [&] { return m.Desc; }, [&] { return m.UM; });
            entrada(a, m.LegacyDesp, m.Precio, m.Moneda);
            a.v.UltimaOrden = m.Nro;
            a.v.UltimoProyecto = m.Proyecto;
            a.v.Alerta = kAlertaLegacy;
            ++page_.Legacy;
        }
    }

    // A guide row as leerGuias reads it; only a live row is read further.
    struct GuiaLeida {
        std::string codigo, nro;
        size_t k = TablaMeta::npos;  // its key among the purchase lines'
        std::string clave;           // only a direct dispatch's, for the match with the exit notes
        double cantidad = 0;
        bool viva = false, directo = false;
    };

    static std::string monedaGuia(const Meta& m) { return m.Moneda.empty() ? "PEN" : m.Moneda; }

    // A live guide of a quantity above 0 whose key counts, from what leerGuias read of each row;
    // its quantity after matching is kept for the list.
    void guias() {
        netaGuia_.assign(f_.guias.size(), 0);
        for (size_t i = 0; i < f_.guias.size(); ++i) {
            GuiaLeida& x = leidas_[i];
            if (!x.viva || x.codigo.empty()) continue;
            const Meta& m = metas_.de(x.k);
            if (m.NoKardex || !(x.cantidad > 0)) continue;
            const double cantidad = tras(saldoDirecto_, x.clave, x.cantidad, x.directo);
            if (!(cantidad > 0)) continue;
            netaGuia_[i] = cantidad;
            const FilaVista g = f_.guias[i];
            Acumulado& a = accs_.de(x.codigo);
            if (a.v.Descripcion.empty() || a.v.UM.empty()) {
                const kardex_texto::Detalle det(g);
                completar(a, [&] { return siVacio(m.Desc, det.texto("descripcion")); },
                          [&] { return siVacio(m.UM, det.texto("um")); });
            }
            const std::string moneda = monedaGuia(m);
            if (x.directo) entrada(a, cantidad, m.Precio, moneda);
            salida(a, cantidad, moneda);
            a.v.UltimaOrden = std::move(x.nro);
            a.v.UltimoProyecto = m.Proyecto.empty() ? texto(g, "proyecto") : m.Proyecto;
        }
        leidas_ = {};
    }

    // A return of a quantity above 0 that counts, of a key that counts.
    struct Devolucion {
        std::string codigo, nro;
        const Meta* m = nullptr;
        double cantidad = 0;
    };
    std::optional<Devolucion> devolucion(FilaVista d) {
        std::string codigo = mayus(d, "codigo_producto");
        if (!regla_.devolucionCuenta(d) || codigo.empty()) return std::nullopt;
        std::string nro = mayus(d, "nro_oc");
        const Meta& m = metas_.de(buscar(nro, codigo));
        if (m.NoKardex) return std::nullopt;
        const double cantidad = numero(d, "cantidad_devuelta");
        if (!(cantidad > 0)) return std::nullopt;
        return Devolucion{std::move(codigo), std::move(nro), &m, cantidad};
    }

    void devoluciones() {
        movioDevolucion_.assign(f_.devoluciones.size(), 0);
        for (size_t i = 0; i < f_.devoluciones.size(); ++i) {
            auto x = devolucion(f_.devoluciones[i]);
            if (!x) continue;
            movioDevolucion_[i] = 1;
            Acumulado& a = accs_.de(x->codigo);
            completar(a, [&] { return x->m->Desc; }, [&] { return x->m->UM; });
            entrada(a, x->cantidad, x->m->Precio, x->m->Moneda);
            a.v.UltimaOrden = std::move(x->nro);
            a.v.UltimoProyecto = x->m->Proyecto;
        }
    }

    void productos(std::string_view q) {
        SumaCantidades entradas, salidas, stock;  // over every product, before the text filter
        for (Acumulado* p : accs_.todos()) {
            Acumulado& a = *p;
            KardexProductoVista& v = a.v;
            v.Entradas = a.entradas.valor();
            v.Salidas = a.salidas.valor();
            v.Stock = a.stock.valor();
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
            entradas += a.entradas;
            salidas += a.salidas;
            stock += a.stock;
            const std::string donde = kardex_texto::mayus(v.Codigo + " " + v.Descripcion + " " + v.UltimoProyecto);
            if (contiene(donde, q)) page_.Rows.push_back(std::move(v));
        }
        page_.Entradas = entradas.valor();
        page_.Salidas = salidas.valor();
        page_.Stock = stock.valor();
        page_.Count = static_cast<int64_t>(page_.Rows.size());
    }

    // ---- the last movements of the period ----

    // Keeps a movement of the period; false once the list is full.
    bool poner(KardexMovimientoVista m) {
        if (pasaPeriodoKardex(m.Fecha, year_, month_)) movs_.push_back(std::move(m));
        return movs_.size() < kMovimientosPagina;
    }

    bool movimientoRecepcion(FilaVista r) {
        auto x = recepcion(r);
        const std::string desc = siVacio(texto(r, "descripcion"), x->m->Desc), um = siVacio(texto(r, "um"), x->m->UM);
        return poner({texto(r, "fecha"), texto(r, "nia"), std::string(kTipoRecepcion), std::move(x->codigo), desc, um,
                      texto(r, "centro_costo"), siVacio(texto(r, "proyecto"), x->m->Proyecto), x->moneda, x->cantidad, 0,
                      x->costo});
    }

    bool movimientoInterno(FilaVista r) {
        auto x = interno(r);
        const Meta& m = *x->m;
        KardexMovimientoVista mv{texto(r, "fecha"), texto(r, "documento"), "", std::move(x->codigo),
                                 siVacio(texto(r, "descripcion"), m.Desc), siVacio(texto(r, "um"), m.UM),
                                 siVacio(texto(r, "centro_costo"), m.CC), siVacio(texto(r, "proyecto"), m.Proyecto),
                                 x->moneda, 0, 0, x->costo};
        if (x->tipo == "INGRESO") {
            mv.Tipo = x->directo ? kTipoEntradaDirecta : kTipoNiInterno;
            mv.Entrada = x->cantidad;
        } else {
            mv.Tipo = x->directo ? kTipoSalidaDirecta : kTipoNsInterna;
            mv.Salida = x->cantidad;
        }
        return poner(std::move(mv));
    }

    bool movimientoHistorico(size_t k) {
        const std::string_view clave = metas_.clave(k);
        const Meta& m = metas_.de(k);
        return poner({"HISTÓRICO", m.Nro, std::string(kTipoLegacy), std::string(clave.substr(clave.find('|') + 1)), m.Desc,
                      m.UM, m.CC, m.Proyecto, m.Moneda, m.LegacyDesp, 0, m.Precio});
    }

    // A guide's exit, and before it its entry when it is a direct dispatch; walking back, the exit
    // comes first. Only a guide that guias() counted, with the quantity it counted.
    bool movimientosGuia(FilaVista g, double cantidad) {
        const kardex_texto::Detalle det(g);
        std::string codigo = mayus(g, "codigo_producto");
        const Meta& m = metas_.de(buscar(mayus(g, "nro_oc_asociada"), codigo));
        KardexMovimientoVista salidaGuia{texto(g, "fecha"), texto(g, "nro_guia"),
                                         std::string(esGuiaEG07(g, det) ? kTipoGuiaEG07 : kTipoGuia), std::move(codigo),
                                         siVacio(m.Desc, det.texto("descripcion")), siVacio(m.UM, det.texto("um")),
                                         siVacio(m.CC, texto(g, "centro_costo")), siVacio(m.Proyecto, texto(g, "proyecto")),
                                         monedaGuia(m), 0, cantidad, m.Precio};
        KardexMovimientoVista entradaGuia = salidaGuia;
        if (!poner(std::move(salidaGuia))) return false;
        if (!det.booleano("despacho_directo")) return true;
        entradaGuia.Tipo = kTipoCompraDirecta;
        entradaGuia.Entrada = cantidad;
        entradaGuia.Salida = 0;
        return poner(std::move(entradaGuia));
    }

    bool movimientoDevolucion(FilaVista d) {
        auto x = devolucion(d);
        const Meta& m = *x->m;
        return poner({texto(d, "fecha"), texto(d, "guia_devolucion"), std::string(kTipoDevolucion), std::move(x->codigo),
                      m.Desc, m.UM, m.CC, m.Proyecto, m.Moneda, x->cantidad, 0, m.Precio});
    }

    // The movements counted above, from the last one back, until the list is full; then in
    // processing order.
    void ultimosMovimientos() {
        [this] {
            for (size_t i = f_.devoluciones.size(); i-- > 0;)
                if (movioDevolucion_[i] && !movimientoDevolucion(f_.devoluciones[i])) return;
            for (size_t i = f_.guias.size(); i-- > 0;)
                if (netaGuia_[i] > 0 && !movimientosGuia(f_.guias[i], netaGuia_[i])) return;
            for (size_t j = historicos_.size(); j-- > 0;)
                if (!movimientoHistorico(historicos_[j])) return;
            for (size_t i = f_.internos.size(); i-- > 0;)
                if (movioInterno_[i] && !movimientoInterno(f_.internos[i])) return;
            for (size_t i = f_.recepciones.size(); i-- > 0;)
                if (movioRecepcion_[i] && !movimientoRecepcion(f_.recepciones[i])) return;
        }();
        std::reverse(movs_.begin(), movs_.end());
        page_.Moves = std::move(movs_);
    }

    const VistasKardex& f_;
    ClavesSinKardex sinKardex_;  // filled by describirCompras, before any key's metadata is read
    const ReglaExistencias regla_{f_.guias};
    TablaMeta metas_;
    std::string_view year_, month_;
    std::vector<char> recibida_;   // per key: a reception or an internal entry speaks for it
    std::vector<double> guiado_;   // per key: what its live guides dispatched
    SaldoDirecto saldoDirecto_;
    Acumuladores accs_;
    // What each row moved, for the list made at the end: a flag per reception, note and return, a
    // guide's quantity after matching (0: none), the inferred keys in the order they were counted.
    std::vector<char> movioRecepcion_, movioInterno_, movioDevolucion_;
    Arreglo<GuiaLeida> leidas_;  // until the guides are counted
    std::vector<double> netaGuia_;
    std::vector<size_t> historicos_;
    std::vector<KardexMovimientoVista> movs_;  // the last ones, from the newest back
    KardexPagina page_;
    std::string clave_;  // the buffer of the key being looked up
};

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
    return ArmadoPagina(f, year, month).armar(q);
}

std::vector<KardexMovimientoVista> kardexMovimientosFiltrados(const VistasKardex& f, std::string_view year,
                                                              std::string_view month, std::string_view q) {
    // Every current line with a code describes its key here, service orders included.
    const ClavesSinKardex sinKardex(f.lineas);
    TablaMeta metas(f.lineas, sinKardex);
    std::string claveAux, nroAux, codigoAux;
    for (size_t i = 0; i < f.lineas.size(); ++i) {
        const FilaVista l = f.lineas[i];
        const std::string_view codigo = l.textoMayusculas("cod_prod", codigoAux);
        if (codigo.empty()) continue;
        metas.poner(claveKardex(claveAux, l.textoMayusculas("nro_oc", nroAux), codigo), i);
    }

    std::vector<KardexMovimientoVista> movs;
    movs.reserve(f.recepciones.size() + f.internos.size() + 2 * f.guias.size() + f.devoluciones.size());
    SaldoDirecto saldoDirecto;

    // A reception speaks for itself: its own texts, currency and cost, even without a code.
    for (const FilaVista r : f.recepciones) {
        if (!activo(r)) continue;
        const std::string codigo = mayus(r, "codigo_producto");
        if (metas.de(claveKardex(claveAux, mayus(r, "nro_oc"), codigo)).NoKardex) continue;
        movs.push_back({texto(r, "fecha"), texto(r, "nia"), std::string(kTipoRecepcion), codigo, texto(r, "descripcion"),
                        texto(r, "um"), texto(r, "centro_costo"), texto(r, "proyecto"), kardex_texto::moneda(texto(r, "moneda")),
                        numero(r, "cantidad"), 0, numero(r, "costo_unitario")});
    }

    for (const FilaVista r : f.internos) {
        const std::string codigo = mayus(r, "codigo_producto");
        if (!activo(r) || codigo.empty()) continue;
        const std::string_view clave = claveKardex(claveAux, mayus(r, "nro_oc"), codigo);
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
            if (directo) saldoDirecto[std::string(clave)] += cantidad;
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
        const std::string_view clave = claveKardex(claveAux, mayus(g, "nro_oc_asociada"), codigo);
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
        const Meta& m = metas.de(claveKardex(claveAux, mayus(d, "nro_oc"), codigo));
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
