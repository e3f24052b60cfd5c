// The cost-centre catalogue: the pure merge of its three sources, the master-table enrichment,
// the filters and tally its pages use, and the loader that reads the database for them.
#include "masterdata/catalogo.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <unordered_set>

#include "frame/loose.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"

namespace qz {

const char* const kColumnasProyectos =
    "id,cc,tipo_mercado,vendedor,ruc_dni,cliente,proyecto_hvac,soles,dolares,total_ventas,margen_inicial,"
    "margen_final,fecha_venta,fecha_creacion_cc,responsable";
const char* const kColumnasControl =
    "id,item_nro,nro_oc,fecha,ruc,cliente,proyecto,centro_costo,cc_referencia,cod_prod,descripcion,um,cant_pedida,"
    "cant_despachada,saldo_pendiente_despacho,contacto,cond_pago,lugar_entrega,lugar_entrega_ubigeo,"
    "proveedor_ubigeo,proveedor_direccion,cliente_final,cliente_final_ruc,cc_responsable,tipo_orden,sin_igv,"
    "no_kardex,observacion,moneda,garantia,tiempo_entrega,modelo_codigo,valor_unitario,codigo_cot,total_pagado,"
    "saldo_pendiente_pago,estado_pago,descuento,total_con_igv,telefono_cab,oferta_cotizacion,responsable,"
    "solicitante,telefono_pie";
const char* const kColumnasControlCatalogo = "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda";
const char* const kColumnasMaestrosCatalogo = "ruc,razon_social,tipo_registro";

namespace {

constexpr std::string_view kFuenteExcel = "EXCEL";
constexpr std::string_view kFuenteSupabase = "SUPABASE";
constexpr std::string_view kFuenteOrden = "ORDEN";
constexpr std::string_view kFuenteMaestros = "MAESTROS";
constexpr int kPagina = 1000;

bool contiene(std::string_view texto, std::string_view parte) { return texto.find(parte) != std::string_view::npos; }

void sumarFuente(std::string& fuente, std::string_view nueva) {
    if (contiene(fuente, nueva)) return;
    fuente += " + ";
    fuente += nueva;
}

bool igualesSinMayusculas(std::string_view a, std::string_view b) { return toUpperU(a) == toUpperU(b); }

bool tieneDatos(const CentroCostoVista& v) {
    return !v.Proyecto.empty() || !v.Cliente.empty() || !v.RUC.empty() || v.Soles != 0 || v.Dolares != 0;
}

bool unidadPorInferir(const std::string& unidad) { return unidad.empty() || unidad == "GENERAL"; }

// The merge's working table: rows in first-insertion order (so ties of the sort come out the
// same on every call) and their positions by C.C. key.
struct Tabla {
    std::vector<CentroCostoVista> filas;
    std::unordered_map<std::string, size_t> indice;

    CentroCostoVista* buscar(const std::string& clave) {
        auto it = indice.find(clave);
        return it == indice.end() ? nullptr : &filas[it->second];
    }
    void guardar(CentroCostoVista v) {
        auto [it, nuevo] = indice.try_emplace(v.CCNorm, filas.size());
        if (nuevo) {
            filas.push_back(std::move(v));
            return;
        }
        filas[it->second] = std::move(v);
    }
};

// The code rules of one written code, worked out once per call of the merge: order lines repeat
// the same few codes thousands of times.
struct ReglasCodigo {
    std::string clave, base, anio;
};
class MemoCodigos {
public:
    const ReglasCodigo& de(const std::string& cc) {
        auto it = memo_.find(cc);
        if (it != memo_.end()) return it->second;
        return memo_.emplace(cc, ReglasCodigo{normalizarCC(cc), baseCodigo(cc), extraerAnioCC(cc)}).first->second;
    }

private:
    std::unordered_map<std::string, ReglasCodigo> memo_;
};

void etapaHistorico(Tabla& t, const std::vector<ExcelCC>& historico) {
    for (const ExcelCC& r : historico) {
        std::string clave = normalizarCC(r.CCVigente);
        if (clave.empty()) clave = normalizarCC(r.CCBase);
        if (clave.empty()) continue;
        CentroCostoVista v;
        v.CCBase = baseCodigo(r.CCVigente);
        if (v.CCBase.empty()) v.CCBase = r.CCBase;
        v.CCVigente = r.CCVigente;
        v.CCNorm = std::move(clave);
        // A record without a year (0) has no year, not the year "0".
        if (r.Anio != 0) v.Anio = std::to_string(r.Anio);
        v.Unidad = r.Unidad;
        v.Subtipo = r.Subtipo;
        v.Proyecto = r.Proyecto;
        v.Vendedor = r.Vendedor;
        v.Modificacion = r.Modificacion;
        v.Soles = r.Soles;
        v.Dolares = r.Dolares;
        v.TotalVentas = r.TotalVentas;
        v.Mercado = r.TipoMercado;
        v.FechaCC = r.FechaCreacionCC;
        ParIdentidad par = identidadParV53(r.Cliente, r.RUCDNI);
        v.Cliente = std::move(par.nombre);
        v.RUC = std::move(par.documento);
        v.Estado = toUpperU(r.Estado);
        if (v.Estado.empty()) v.Estado = kEstadoActivo;
        if (textoMarcaAnulado({v.CCVigente, v.CCBase, v.Proyecto, v.Cliente})) v.Estado = kEstadoAnulado;
        v.Fuente = kFuenteExcel;
        t.guardar(std::move(v));
    }
}

void aplicarCliente(CentroCostoVista& v, FilaVista row) {
    ParIdentidad par = identidadParV53(row.texto("cliente"), row.texto("ruc_dni"));
    const bool nombre = !par.nombre.empty(), documento = !par.documento.empty();
    if (nombre && documento) {
        v.Cliente = std::move(par.nombre);
        v.RUC = std::move(par.documento);
    } else if (nombre) {
        if (!igualesSinMayusculas(par.nombre, v.Cliente)) {
            v.Cliente = std::move(par.nombre);
            v.RUC.clear();
        }
    } else if (documento) {
        if (par.documento != v.RUC) {
            v.RUC = std::move(par.documento);
            v.Cliente.clear();
        }
    }
}

std::string texto(FilaVista row, const char* columna) { return row.texto(columna); }
double numero(FilaVista row, const char* columna) { return row.numero(columna); }

void etapaProyectos(Tabla& t, FilasVista proyectos) {
    for (FilaVista row : proyectos) {
        const std::string cc = texto(row, "cc");
        if (cc.empty()) continue;
        std::string clave = normalizarCC(cc);
        if (clave.empty()) continue;
        const int64_t d = numeroMod(cc);

        const CentroCostoVista* guardada = t.buscar(clave);
        const bool existia = guardada != nullptr;
        const bool aplica = !existia || d > guardada->Modificacion ||
                            (d == guardada->Modificacion && !contiene(guardada->Fuente, kFuenteSupabase));
        CentroCostoVista v;
        if (existia) {
            v = *guardada;
        } else {
            v.CCNorm = clave;
            v.CCBase = baseCodigo(cc);
            v.Estado = kEstadoActivo;
            v.Fuente = kFuenteSupabase;
        }
        if (aplica) {
            v.CCVigente = cc;
            v.Modificacion = d;
            if (v.CCBase.empty()) v.CCBase = baseCodigo(cc);
            if (std::string anio = extraerAnioCC(cc); !anio.empty()) v.Anio = std::move(anio);
            if (std::string p = texto(row, "proyecto_hvac"); !p.empty()) v.Proyecto = std::move(p);
            aplicarCliente(v, row);
            if (std::string s = texto(row, "vendedor"); !s.empty()) v.Vendedor = std::move(s);
            if (std::string s = texto(row, "tipo_mercado"); !s.empty()) v.Mercado = std::move(s);
            if (std::string s = texto(row, "fecha_creacion_cc"); !s.empty()) v.FechaCC = std::move(s);
            if (double x = numero(row, "soles"); x != 0) v.Soles = x;
            if (double x = numero(row, "dolares"); x != 0) v.Dolares = x;
            if (double x = numero(row, "total_ventas"); x != 0) v.TotalVentas = x;
        }
        // Whether or not the row applied, a projects row re-decides unit and state.
        if (unidadPorInferir(v.Unidad)) v.Unidad = inferirUnidad(cc, v.Mercado, v.Proyecto);
        if (textoMarcaAnulado({cc, v.Proyecto, v.Cliente}))
            v.Estado = kEstadoAnulado;
        else if (tieneDatos(v))
            v.Estado = kEstadoActivo;
        if (existia) sumarFuente(v.Fuente, kFuenteSupabase);
        t.guardar(std::move(v));
    }
}

void etapaOrdenes(Tabla& t, FilasVista vigentes) {
    MemoCodigos memo;
    for (FilaVista linea : vigentes) {
        const std::string cc = texto(linea, "centro_costo");
        if (cc.empty()) continue;
        const ReglasCodigo& reglas = memo.de(cc);
        if (reglas.clave.empty()) continue;
        const std::string proyecto = texto(linea, "proyecto");

        CentroCostoVista* v = t.buscar(reglas.clave);
        if (!v) {
            CentroCostoVista nueva;
            nueva.CCBase = reglas.base;
            nueva.CCVigente = cc;
            nueva.CCNorm = reglas.clave;
            nueva.Anio = reglas.anio;
            nueva.Unidad = inferirUnidad(cc, "", proyecto);
            nueva.Estado = kEstadoActivo;
            nueva.Fuente = kFuenteOrden;
            t.guardar(std::move(nueva));
            v = t.buscar(reglas.clave);
        }
        // An order never overrides: it only fills what nobody filled.
        if (v->Proyecto.empty()) v->Proyecto = proyecto;
        if (v->CCVigente.empty()) v->CCVigente = cc;
        if (v->CCBase.empty()) v->CCBase = reglas.base;
        if (v->Anio.empty()) v->Anio = reglas.anio;
        if (v->Unidad.empty()) v->Unidad = inferirUnidad(cc, v->Mercado, v->Proyecto);
        if (v->Estado != kEstadoAnulado) v->Estado = kEstadoActivo;
        sumarFuente(v->Fuente, kFuenteOrden);
    }
}

void indexar(CatalogoCC& c) {
    c.indice.clear();
    c.indice.reserve(c.filas.size());
    for (size_t i = 0; i < c.filas.size(); ++i) c.indice[c.filas[i].CCNorm] = i;
}

}  // namespace

Record vistaJSON(const CentroCostoVista& v) {
    Record o;
    o["CCBase"] = v.CCBase;
    o["CCVigente"] = v.CCVigente;
    o["CCNorm"] = v.CCNorm;
    o["Anio"] = v.Anio;
    o["Unidad"] = v.Unidad;
    o["Subtipo"] = v.Subtipo;
    o["Proyecto"] = v.Proyecto;
    o["Cliente"] = v.Cliente;
    o["RUC"] = v.RUC;
    o["Vendedor"] = v.Vendedor;
    o["Mercado"] = v.Mercado;
    o["FechaCC"] = v.FechaCC;
    o["Modificacion"] = v.Modificacion;
    o["Soles"] = v.Soles;
    o["Dolares"] = v.Dolares;
    o["TotalVentas"] = v.TotalVentas;
    o["GastoSoles"] = v.GastoSoles;
    o["GastoDolares"] = v.GastoDolares;
    o["Ordenes"] = v.Ordenes;
    o["Estado"] = v.Estado;
    o["Fuente"] = v.Fuente;
    o["Alerta"] = v.Alerta;
    return o;
}

const CentroCostoVista* CatalogoCC::buscar(std::string_view clave) const {
    auto it = indice.find(std::string(clave));
    return it == indice.end() ? nullptr : &filas[it->second];
}
CentroCostoVista* CatalogoCC::buscar(std::string_view clave) {
    auto it = indice.find(std::string(clave));
    return it == indice.end() ? nullptr : &filas[it->second];
}

CatalogoCC catalogoCentrosCostos(const std::vector<ExcelCC>& historico, FilasVista proyectos, FilasVista vigentes) {
    Tabla t;
    t.filas.reserve(historico.size() + proyectos.size() + 64);
    t.indice.reserve(historico.size() + proyectos.size() + 64);
    etapaHistorico(t, historico);
    etapaProyectos(t, proyectos);
    etapaOrdenes(t, vigentes);

    // Sort keys worked out once, not in every comparison.
    struct Orden {
        std::string anio, clave;
        size_t pos;
    };
    std::vector<Orden> orden;
    orden.reserve(t.filas.size());
    for (size_t i = 0; i < t.filas.size(); ++i) orden.push_back({t.filas[i].Anio, normalizarCC(t.filas[i].CCBase), i});
    // Year descending byte by byte (so an empty year comes last), then the key of CCBase ascending.
    std::stable_sort(orden.begin(), orden.end(), [](const Orden& a, const Orden& b) {
        if (a.anio != b.anio) return a.anio > b.anio;
        return a.clave < b.clave;
    });
    CatalogoCC c;
    c.filas.reserve(orden.size());
    for (const Orden& o : orden) c.filas.push_back(std::move(t.filas[o.pos]));
    indexar(c);
    return c;
}

CatalogoCC catalogoCentrosCostos(FilasVista proyectos, FilasVista vigentes) {
    return catalogoCentrosCostos(cargarExcelHistorico(), proyectos, vigentes);
}

std::string normalizarRazonMaestro(std::string_view texto) {
    std::u32string s = decodeUTF8(toUpperU(trimSpace(texto)));
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        switch (c) {
            case U'Á': c = U'A'; break;
            case U'É': c = U'E'; break;
            case U'Í': c = U'I'; break;
            case U'Ó': c = U'O'; break;
            case U'Ú': case U'Ü': c = U'U'; break;
            case U'Ñ': c = U'N'; break;
            default: break;
        }
        if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) out.push_back(static_cast<char>(c));
    }
    return out;
}

bool catalogoNecesitaMaestros(const CatalogoCC& catalogo) {
    for (const auto& v : catalogo.filas)
        if (!trimSpace(v.Cliente).empty() && trimSpace(v.RUC).empty()) return true;
    return false;
}

void enriquecerCatalogoConMaestros(CatalogoCC& catalogo, FilasVista maestros) {
    struct Entrada {
        std::string documento;
        bool ambigua = false;
    };
    std::unordered_map<std::string, Entrada> nombres;
    for (FilaVista m : maestros) {
        std::string nombre = normalizarRazonMaestro(texto(m, "razon_social"));
        std::string documento = trimSpace(texto(m, "ruc"));
        if (nombre.empty() || documento.empty()) continue;
        auto [it, nuevo] = nombres.try_emplace(std::move(nombre), Entrada{documento});
        if (!nuevo && it->second.documento != documento) it->second.ambigua = true;
    }
    // The look-up holds positions in the list, so changing the list row changes both.
    for (auto& v : catalogo.filas) {
        if (!trimSpace(v.RUC).empty() || trimSpace(v.Cliente).empty()) continue;
        std::string clave = normalizarRazonMaestro(v.Cliente);
        if (clave.empty()) continue;
        auto it = nombres.find(clave);
        if (it == nombres.end() || it->second.ambigua) continue;
        v.RUC = it->second.documento;
        sumarFuente(v.Fuente, kFuenteMaestros);
    }
}

TablaFilas ordenesVigentesMovidas(TablaFilas lineas) {
    lineas.retener(lineasVigentes(lineas));
    return lineas;
}

Result<TablaFilas> cargarOrdenesVigentes(std::string_view columnasLineas) {
    // By its ids (newest first), pages side by side: the order lines are the many.
    auto lineas = fetchTablaPorId("bd_control", columnasLineas, true, kPagina);
    if (!lineas) return Err(lineas.error());
    return ordenesVigentesMovidas(std::move(*lineas));
}

Result<Catalogo> cargarCatalogo() { return cargarCatalogo(kColumnasControl); }

Result<Catalogo> cargarCatalogo(std::string_view columnasLineas) {
    // The two tables side by side; the lines are read as cargarOrdenesVigentes reads them, so a
    // page that needs only the lines gets the very rows the catalogue is built from.
    auto leyendo = enOtroHilo([] { return fetchTablaPorId("bd_proyectos", kColumnasProyectos, true, kPagina); });
    auto lineas = cargarOrdenesVigentes(columnasLineas);
    auto proyectos = leyendo.get();
    if (!proyectos) return Err(proyectos.error());
    if (!lineas) return Err(lineas.error());
    Catalogo out;
    out.ordenesVigentes = std::move(*lineas);
    static_cast<CatalogoCC&>(out) = catalogoCentrosCostos(*proyectos, out.ordenesVigentes);
    if (catalogoNecesitaMaestros(out)) {
        // Without the master table the catalogue is still whole; only some RUCs stay empty.
        auto maestros = fetchTabla("bd_maestros", kColumnasMaestrosCatalogo, "id.desc", kPagina);
        if (maestros) enriquecerCatalogoConMaestros(out, *maestros);
    }
    return out;
}

std::string formaLaxa(std::string_view codigo) {
    const std::string mayusculas = toUpperU(codigo);
    std::string out;
    out.reserve(mayusculas.size());
    for (char c : mayusculas)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
    return out;
}

namespace {

// The forms a spelling of the key can begin with: normalizarCC drops up to two "PV" prefixes and
// writes a two-digit year with its century.
std::vector<std::string> prefijosCentro(const std::string& clave) {
    std::vector<std::string> formas{formaLaxa(clave)};
    const bool anioConSiglo = clave.size() >= 5 && clave.compare(clave.size() - 5, 3, "-20") == 0 &&
                              std::isdigit(static_cast<unsigned char>(clave[clave.size() - 2])) &&
                              std::isdigit(static_cast<unsigned char>(clave[clave.size() - 1]));
    if (anioConSiglo && formas[0].size() >= 4) formas.push_back(formas[0].substr(0, formas[0].size() - 4) +
                                                                formas[0].substr(formas[0].size() - 2));
    std::vector<std::string> out;
    for (const std::string& f : formas)
        for (const char* pv : {"", "PV", "PVPV"}) out.push_back(pv + f);
    return out;
}

Value listaTextos(const std::vector<std::string>& textos) {
    Value out = Value::array();
    for (const std::string& t : textos) out.push_back(t);
    return out;
}

Result<Rows> leerFilasRPC(std::string_view funcion, const Value& argumentos) {
    auto a = leerRPC(funcion, argumentos.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!a) return Err(a.error());
    if (a->status < 200 || a->status > 299)
        return Err("Supabase HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, 2048));
    return decodeRows(a->body);
}

// The historic records by C.C. key, as the merge keys them, in the dataset's order.
const std::unordered_map<std::string, std::vector<size_t>>& historicoPorClave() {
    static const auto indice = [] {
        std::unordered_map<std::string, std::vector<size_t>> out;
        const std::vector<ExcelCC>& historico = cargarExcelHistorico();
        for (size_t i = 0; i < historico.size(); ++i) {
            std::string clave = normalizarCC(historico[i].CCVigente);
            if (clave.empty()) clave = normalizarCC(historico[i].CCBase);
            if (!clave.empty()) out[clave].push_back(i);
        }
        return out;
    }();
    return indice;
}

std::string baseOrden(std::string_view nro) { return toUpperU(baseCodigo(nro)); }

}  // namespace

Result<LecturaPorClave> leerPorClave(const std::vector<std::string>& clavesCC, const std::vector<std::string>& nros) {
    std::unordered_set<std::string> claves;
    std::vector<std::string> prefijos;
    for (const std::string& c : clavesCC) {
        if (c.empty() || !claves.insert(c).second) continue;
        for (std::string& p : prefijosCentro(c)) prefijos.push_back(std::move(p));
    }
    std::unordered_set<std::string> basesPedidas;
    std::vector<std::string> prefijosOrden;
    for (const std::string& n : nros) {
        if (trimSpace(n).empty()) continue;
        std::string base = baseOrden(n);
        if (basesPedidas.insert(base).second) prefijosOrden.push_back(formaLaxa(base));
    }

    const Value argsProyectos{{"p_centros", listaTextos(prefijos)}};
    auto leyendo = enOtroHilo([argsProyectos, hay = !prefijos.empty()]() -> Result<Rows> {
        if (!hay) return Rows{};
        return leerFilasRPC("quirsola_proyectos_por_clave", argsProyectos);
    });
    auto todas = leerFilasRPC("quirsola_lineas_por_clave",
                              Value{{"p_centros", listaTextos(prefijos)}, {"p_ordenes", listaTextos(prefijosOrden)}});
    auto proyectos = leyendo.get();
    if (!proyectos) return Err(proyectos.error());
    if (!todas) return Err(todas.error());

    // The read holds every line of every version of the orders that matter, and some more: those
    // whose base is wanted are kept, so each order's current version is decided over all of its own.
    std::unordered_set<std::string> bases = basesPedidas;
    for (const Row& l : *todas) {
        FilaVista f(l);
        if (!claves.contains(normalizarCC(f.texto("centro_costo")))) continue;
        if (std::string nro = f.texto("nro_oc"); !nro.empty()) bases.insert(baseOrden(nro));
    }
    Rows familia;
    for (Row& l : *todas)
        if (std::string nro = FilaVista(l).texto("nro_oc"); !nro.empty() && bases.contains(baseOrden(nro)))
            familia.push_back(std::move(l));
    const std::vector<char> vigente = lineasVigentes(familia);

    LecturaPorClave out;
    Rows vigentesCC;
    for (size_t i = 0; i < familia.size(); ++i) {
        FilaVista f(familia[i]);
        if (vigente[i] && claves.contains(normalizarCC(f.texto("centro_costo")))) vigentesCC.push_back(familia[i]);
        if (!basesPedidas.contains(baseOrden(f.texto("nro_oc")))) continue;
        if (vigente[i]) out.vigentes.push_back(familia[i]);
        out.lineas.push_back(std::move(familia[i]));
    }

    std::vector<ExcelCC> historico;
    const auto& porClave = historicoPorClave();
    std::vector<size_t> posiciones;
    for (const std::string& c : claves)
        if (auto it = porClave.find(c); it != porClave.end()) posiciones.insert(posiciones.end(), it->second.begin(), it->second.end());
    std::sort(posiciones.begin(), posiciones.end());
    for (size_t i : posiciones) historico.push_back(cargarExcelHistorico()[i]);
    Rows proyectosCC;
    for (Row& p : *proyectos)
        if (claves.contains(normalizarCC(FilaVista(p).texto("cc")))) proyectosCC.push_back(std::move(p));

    out.catalogo = catalogoCentrosCostos(historico, proyectosCC, vigentesCC);
    if (catalogoNecesitaMaestros(out.catalogo)) {
        auto maestros = fetchTabla("bd_maestros", kColumnasMaestrosCatalogo, "id.desc", kPagina);
        if (maestros) enriquecerCatalogoConMaestros(out.catalogo, *maestros);
    }
    return out;
}

std::vector<const CentroCostoVista*> buscarCentrosActivos(const CatalogoCC& catalogo, std::string_view qParam,
                                                          std::string_view yearParam) {
    const std::string q = toUpperU(trimSpace(qParam));
    const std::string year = trimSpace(yearParam);
    std::vector<const CentroCostoVista*> out;
    for (const auto& v : catalogo.filas) {
        if (out.size() >= kMaxCentrosAPI) break;
        if (v.Estado != kEstadoActivo) continue;
        if (!year.empty() && year != "TODOS" && year != v.Anio) continue;
        if (!q.empty()) {
            std::string hay = toUpperU(v.CCBase + " " + v.CCVigente + " " + v.Proyecto + " " + v.Cliente + " " + v.RUC);
            if (!contiene(hay, q)) continue;
        }
        out.push_back(&v);
    }
    return out;
}

std::unordered_map<std::string, GastoCC> tallyGastos(FilasVista vigentes) {
    std::unordered_map<std::string, GastoCC> tally;
    std::unordered_set<std::string> vistos;
    MemoCodigos memo;
    for (FilaVista linea : vigentes) {
        const std::string nro = toUpperU(texto(linea, "nro_oc"));
        if (nro.empty()) continue;
        const std::string& clave = memo.de(texto(linea, "centro_costo")).clave;
        // Every line repeats its order's total: each order counts once per C.C.
        if (!vistos.insert(nro + "|" + clave).second) continue;
        if (clave.empty()) continue;
        GastoCC& g = tally[clave];
        g.Count++;
        const double total = numero(linea, "total_con_igv");
        const std::string moneda = toUpperU(texto(linea, "moneda"));
        if (contiene(moneda, "DOLAR") || contiene(moneda, "USD") || contiene(moneda, "$"))
            g.Dol += total;
        else
            g.Sol += total;
    }
    return tally;
}

bool pasaFiltroPagina(const CentroCostoVista& v, const FiltroCentros& f) {
    if (!f.year.empty() && f.year != "TODOS" && f.year != v.Anio) return false;
    if (!f.unit.empty() && f.unit != "TODAS" && f.unit != v.Unidad) return false;
    if (!f.state.empty() && f.state != "TODOS" && f.state != v.Estado) return false;
    if (f.q.empty()) return true;
    return contiene(toUpperU(v.CCBase + " " + v.CCVigente + " " + v.Proyecto + " " + v.Cliente + " " + v.RUC + " " +
                             v.Vendedor + " " + v.Unidad),
                    f.q);
}

bool pasaFiltroExport(const CentroCostoVista& v, const FiltroCentros& f) {
    if (!f.year.empty() && f.year != "TODOS" && f.year != v.Anio) return false;
    if (!f.unit.empty() && f.unit != "TODAS" && f.unit != toUpperU(v.Unidad)) return false;
    if (!f.state.empty() && f.state != "TODOS" && f.state != toUpperU(v.Estado)) return false;
    if (f.q.empty()) return true;
    return contiene(toUpperU(v.CCBase + " " + v.CCVigente + " " + v.Proyecto + " " + v.Cliente + " " + v.RUC + " " +
                             v.Vendedor),
                    f.q);
}

const std::vector<std::string> kCabeceraCSVCentros = {
    "AÑO", "UNIDAD", "CC BASE", "CC VIGENTE", "MOD", "PROYECTO", "CLIENTE", "RUC",
    "RESPONSABLE", "MERCADO", "FECHA CC", "VENTA S", "VENTA USD", "ESTADO", "FUENTE"};

std::vector<std::string> filaCSVCentro(const CentroCostoVista& v) {
    return {v.Anio,    v.Unidad,   v.CCBase,  v.CCVigente, std::to_string(v.Modificacion),
            v.Proyecto, v.Cliente, v.RUC,     v.Vendedor,  v.Mercado,
            v.FechaCC, fixedPoint(v.Soles, 2), fixedPoint(v.Dolares, 2), v.Estado, v.Fuente};
}

}  // namespace qz
