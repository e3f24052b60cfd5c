// Warehouse rules: the warehouse lines from current order lines and active receptions, the page
// filters, request bodies, the reception payload and audit text, and the two loaders.
#include "inventory/almacen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <unordered_set>

#include "frame/loose.h"
#include "frame/reply.h"
#include "inventory/kardex_existencias.h"
#include "frame/rest.h"
#include "frame/tabla.h"
#include "masterdata/catalogo.h"

namespace qz {

const char* const kColumnasRecepcion =
    "id,nia,fecha,fecha_hora,nro_oc,bd_control_id,ruc_proveedor,proveedor,guia_proveedor,factura_proveedor,"
    "centro_costo,proyecto,codigo_producto,descripcion,um,cantidad,costo_unitario,moneda,responsable,estado,"
    "motivo_reversion,creado_por,creado_en";
const char* const kColumnasNia =
    "id,nia,fecha,fecha_hora,nro_oc,bd_control_id,ruc_proveedor,proveedor,guia_proveedor,factura_proveedor,"
    "centro_costo,proyecto,codigo_producto,descripcion,um,cantidad,costo_unitario,moneda,responsable,estado";

namespace {

constexpr const char* kSolicitudInvalida = "Solicitud inválida";

// A whole-number field: absent or null reads as 0; a fraction, a text or a number beyond the
// 64-bit range makes the body undecodable. Bodies carry every number as a double.
Result<int64_t> integerField(const Value& body, std::string_view key) {
    const Value* v = bodyField(body, key);
    if (!v || v->is_null()) return int64_t{0};
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (!v->is_number()) return Err(kSolicitudInvalida);
    const double x = v->get<double>();
    if (x != std::trunc(x) || x < -9.2e18 || x > 9.2e18) return Err(kSolicitudInvalida);
    return static_cast<int64_t>(x);
}

Result<double> numberField(const Value& body, std::string_view key) {
    const Value* v = bodyField(body, key);
    if (!v || v->is_null()) return 0.0;
    if (!v->is_number()) return Err(kSolicitudInvalida);
    return v->get<double>();
}

}  // namespace

Value almacenJSON(const AlmacenVista& v) {
    return Value{{"ID", v.ID},
                 {"NroOC", v.NroOC},
                 {"Proveedor", v.Proveedor},
                 {"Proyecto", v.Proyecto},
                 {"CC", v.CC},
                 {"Codigo", v.Codigo},
                 {"Descripcion", v.Descripcion},
                 {"UM", v.UM},
                 {"Estado", v.Estado},
                 {"Pedida", v.Pedida},
                 {"Recibida", v.Recibida},
                 {"Saldo", v.Saldo}};
}

std::unordered_map<int64_t, double> recibidoPorLinea(FilasVista recepciones) {
    std::unordered_map<int64_t, double> out;
    std::string a;
    for (FilaVista row : recepciones) {
        if (row.textoMayusculas("estado", a) != "ACTIVO") continue;
        const auto id = static_cast<int64_t>(row.numero("bd_control_id"));
        out[id] += row.numero("cantidad");
    }
    return out;
}

namespace {

// The MOD's choice over the lines a visit gives one by one (visitar(f) calls f on each line).
template <class Visitar>
std::unordered_map<int64_t, int64_t> tomadasPorMOD(const Visitar& visitar) {
    constexpr std::string_view kReemplazada = "REEMPLAZADA POR ";
    struct Linea {
        int64_t id;
        std::optional<int64_t> item;
        std::string codigo;
    };
    auto linea = [](FilaVista row) {
        Linea l{static_cast<int64_t>(row.numero("id")), std::nullopt, toUpperU(row.texto("cod_prod"))};
        if (!row.nula("item_nro")) l.item = static_cast<int64_t>(row.numero("item_nro"));
        return l;
    };
    // The database's order: item number (none last), then id.
    auto enOrden = [](const Linea& a, const Linea& b) {
        if (a.item.has_value() != b.item.has_value()) return a.item.has_value();
        if (a.item && *a.item != *b.item) return *a.item < *b.item;
        return a.id < b.id;
    };
    std::map<std::string, std::vector<Linea>, std::less<>> fuentes, nuevas;
    std::string aux;
    visitar([&](FilaVista row) {
        const std::string_view estado = row.texto("estado_pago", aux);
        if (!estado.starts_with(kReemplazada)) return;
        const std::string_view nro = estado.substr(kReemplazada.size());
        auto it = fuentes.find(nro);
        if (it == fuentes.end()) it = fuentes.emplace(std::string(nro), std::vector<Linea>{}).first;
        it->second.push_back(linea(row));
    });
    if (fuentes.empty()) return {};
    visitar([&](FilaVista row) {
        const std::string_view nro = row.texto("nro_oc", aux);
        if (!fuentes.contains(nro)) return;
        auto it = nuevas.find(nro);
        if (it == nuevas.end()) it = nuevas.emplace(std::string(nro), std::vector<Linea>{}).first;
        it->second.push_back(linea(row));
    });
    std::unordered_map<int64_t, int64_t> out;
    for (auto& [nro, ns] : nuevas) {
        auto& fs = fuentes.find(nro)->second;
        std::sort(ns.begin(), ns.end(), enOrden);
        std::sort(fs.begin(), fs.end(), enOrden);
        std::vector<std::optional<size_t>> elegida(ns.size());
        std::vector<bool> usada(fs.size(), false);
        for (size_t i = 0; i < ns.size(); ++i) {
            if (ns[i].codigo.empty()) continue;
            for (size_t k = 0; k < fs.size(); ++k)
                if (!usada[k] && fs[k].codigo == ns[i].codigo) {
                    elegida[i] = k;
                    usada[k] = true;
                    break;
                }
        }
        for (size_t i = 0; i < ns.size(); ++i) {
            if (elegida[i] || !ns[i].item) continue;
            std::optional<size_t> mejor;
            for (size_t k = 0; k < fs.size(); ++k)
                if (!usada[k] && fs[k].item == ns[i].item && (!mejor || fs[k].id < fs[*mejor].id)) mejor = k;
            if (mejor) {
                elegida[i] = mejor;
                usada[*mejor] = true;
            }
        }
        for (size_t i = 0; i < ns.size(); ++i)
            if (elegida[i]) out[ns[i].id] = fs[*elegida[i]].id;
    }
    return out;
}

}  // namespace

std::unordered_map<int64_t, int64_t> lineasTomadasPorMOD(std::initializer_list<FilasVista> partes) {
    return tomadasPorMOD([&](const auto& f) {
        for (FilasVista parte : partes)
            for (FilaVista row : parte) f(row);
    });
}


std::unordered_map<int64_t, double> ingresadoConHistoria(FilasVista vigentes,
                                                         const std::unordered_map<int64_t, int64_t>& tomadas,
                                                         const std::unordered_map<int64_t, double>& porLinea) {
    std::unordered_map<int64_t, double> out;
    std::unordered_set<int64_t> vistas;
    for (FilaVista row : vigentes) {
        const auto id = static_cast<int64_t>(row.numero("id"));
        vistas.clear();
        double total = 0;
        for (std::optional<int64_t> v = id; v && vistas.insert(*v).second;) {
            if (auto it = porLinea.find(*v); it != porLinea.end()) total += it->second;
            auto t = tomadas.find(*v);
            v = t == tomadas.end() ? std::nullopt : std::optional<int64_t>(t->second);
        }
        if (total != 0) out[id] = total;
    }
    return out;
}

std::string estadoRecepcion(double pedida, double recibida, double saldo) {
    if (saldo <= 0.001 && pedida > 0) return std::string(kRecibidoTotal);
    if (recibida > 0) return std::string(kRecepcionParcial);
    return std::string(kPendiente);
}

std::vector<AlmacenVista> lineasAlmacen(FilasVista vigentes, const std::unordered_map<int64_t, double>& recibido) {
    std::vector<AlmacenVista> out;
    std::string a;
    for (FilaVista line : vigentes) {
        // The one NO-KARDEX line test of the kardex and the database; the product code does not decide.
        if (!line.textoMayusculas("nro_oc", a).starts_with("OC-")) continue;
        if (lineaNoKardex(line)) continue;
        AlmacenVista v;
        v.ID = static_cast<int64_t>(line.numero("id"));
        v.NroOC = line.texto("nro_oc");
        v.Fecha = line.texto("fecha");
        v.RUC = line.texto("ruc");
        v.Proveedor = line.texto("cliente");
        v.Proyecto = line.texto("proyecto");
        v.CC = line.texto("centro_costo");
        v.Codigo = line.texto("cod_prod");
        v.Descripcion = line.texto("descripcion");
        v.UM = line.texto("um");
        v.Moneda = monedaBD(line.texto("moneda", a));
        v.Costo = line.numero("valor_unitario");
        v.Pedida = line.numero("cant_pedida");
        auto it = recibido.find(v.ID);
        v.Recibida = it == recibido.end() ? 0.0 : it->second;
        v.Saldo = mathRound2(v.Pedida - v.Recibida);
        if (v.Saldo < 0) v.Saldo = 0;
        v.Estado = estadoRecepcion(v.Pedida, v.Recibida, v.Saldo);
        out.push_back(std::move(v));
    }
    return out;
}

namespace {

// The newest receptions in one request, with the columns the page shows: it lists no more than
// these, and the receptions grow with every delivery.
Result<TablaFilas> recepcionesRecientes() {
    Query q("bd_almacen_movimientos");
    q.select(kColumnasRecepcion).order("id.desc").limit(static_cast<long long>(kRecepcionesVisibles));
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (a->status < 200 || a->status > 299) return Err("bd_almacen_movimientos: HTTP " + std::to_string(a->status));
    return decodeTabla(a->body);
}

}  // namespace

Result<RecepcionesActivas> obtenerRecepcionesActivas() {
    // Every reception for the quantities received, with only the columns the sums read, page after
    // page by id (a read whose cost follows its rows at any size), while the newest are read whole.
    auto recientes = enOtroHilo(recepcionesRecientes);
    auto tabla = fetchTablaPorId("bd_almacen_movimientos", "id,bd_control_id,cantidad,estado", true, 1000);
    auto filas = recientes.get();
    if (!tabla) return Err(tabla.error());
    if (!filas) return Err(filas.error());
    RecepcionesActivas out;
    out.recibido = recibidoPorLinea(*tabla);
    out.filas = std::move(*filas);
    return out;
}

const char* const kColumnasLineasAlmacen =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,item_nro,garantia,fecha,ruc,cliente,cod_prod,"
    "descripcion,um,valor_unitario,cant_pedida,no_kardex";

Result<VistaAlmacen> almacenVista() {
    // The catalogue, the longest read, goes on while the others are read: none needs another.
    auto catalogo = enOtroHilo([] { return cargarCatalogo(kColumnasLineasAlmacen); });
    auto rec = obtenerRecepcionesActivas();
    if (!rec) return Err(rec.error());
    // The balance offered is the one the reception function checks: internal entry notes count as
    // received, and a MOD line counts what entered the lines it took over.
    auto notas = fetchTablaPorId("bd_kardex_movimientos", "id,bd_control_id,cantidad,tipo,estado", false, 1000);
    if (!notas) return Err(notas.error());
    auto reemplazadas = fetchFilteredRows("bd_control", "id,nro_oc,item_nro,cod_prod,estado_pago", "id.asc", 1000,
                                          Filters{{"estado_pago", {"like.REEMPLAZADA POR *"}}});
    if (!reemplazadas) return Err(reemplazadas.error());
    auto cat = catalogo.get();
    if (!cat) return Err(cat.error());
    auto porLinea = rec->recibido;
    std::string a;
    for (FilaVista nota : FilasVista(*notas)) {
        if (nota.textoMayusculas("tipo", a) != "INGRESO" ||
            nota.textoMayusculas("estado", a) != "ACTIVO")
            continue;
        porLinea[static_cast<int64_t>(nota.numero("bd_control_id"))] += nota.numero("cantidad");
    }
    const TablaFilas& vigentes = cat->ordenesVigentes;
    VistaAlmacen out;
    out.lineas = lineasAlmacen(vigentes, ingresadoConHistoria(vigentes, lineasTomadasPorMOD({vigentes, *reemplazadas}), porLinea));
    out.recepciones = std::move(rec->filas);
    return out;
}

bool pasaFiltroAlmacen(const AlmacenVista& v, const FiltroAlmacen& f) {
    if (!f.estado.empty() && f.estado != "TODOS" && toUpperU(v.Estado).find(f.estado) == std::string::npos)
        return false;
    if (f.q.empty()) return true;
    const std::string texto = toUpperU(v.NroOC + " " + v.RUC + " " + v.Proveedor + " " + v.Proyecto + " " + v.CC + " " +
                                       v.Codigo + " " + v.Descripcion);
    return texto.find(f.q) != std::string::npos;
}

Result<RecepcionInput> decodeRecepcionInput(const Value& body) {
    auto id = integerField(body, "control_id");
    auto cantidad = numberField(body, "cantidad");
    auto guia = bodyText(body, "guia_proveedor");
    auto factura = bodyText(body, "factura_proveedor");
    auto responsable = bodyText(body, "responsable");
    if (!id || !cantidad || !guia || !factura || !responsable) return Err(kSolicitudInvalida);
    return RecepcionInput{*id, *cantidad, *guia, *factura, *responsable};
}

Result<RevertirRecepcionInput> decodeRevertirRecepcionInput(const Value& body) {
    auto id = integerField(body, "id");
    auto motivo = bodyText(body, "motivo");
    if (!id || !motivo) return Err(kSolicitudInvalida);
    return RevertirRecepcionInput{*id, *motivo};
}

Value recepcionPayload(const RecepcionInput& in, std::string_view usuario, std::string_view nombreCompleto) {
    const std::string responsable =
        trimSpace(in.responsable).empty() ? std::string(nombreCompleto) : in.responsable;
    return Value{{"control_id", in.control_id},
                 {"cantidad", in.cantidad},
                 {"guia_proveedor", in.guia_proveedor},
                 {"factura_proveedor", in.factura_proveedor},
                 {"responsable", responsable},
                 {"usuario", std::string(usuario)}};
}

std::string detalleRecepcion(const RecepcionInput& in) {
    return "Cant " + cantidadTexto(in.cantidad) + " | Guía " + in.guia_proveedor + " | Factura " + in.factura_proveedor;
}

}  // namespace qz
