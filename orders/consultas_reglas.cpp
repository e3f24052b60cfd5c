// Pure rules of the order look-ups: current version, guide observation, stored cost centre,
// supplier record and the open-order summaries.
#include <algorithm>
#include <map>
#include <optional>

#include "frame/loose.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"
#include "orders/consultas.h"

namespace qz {

namespace {

std::string col(const Value& linea, const char* k) { return anyString(linea.value(k, Value())); }

std::string limpiar(std::string_view s) {
    std::string out;
    for (const auto& w : fieldsSpace(s)) {
        if (!out.empty()) out.push_back(' ');
        out += w;
    }
    return toUpperU(out);
}

std::string primeros(std::string_view s, size_t n) {
    std::u32string u = decodeUTF8(s);
    if (u.size() > n) u.resize(n);
    return encodeUTF8(u);
}

size_t caracteres(std::string_view s) { return decodeUTF8(s).size(); }

}  // namespace

std::string vigenteMismaBase(FilasVista lineas, std::string_view nro) {
    const std::string base = toUpperU(baseCodigo(nro));
    std::string elegido;
    int64_t mayor = -1;
    for (FilaVista l : lineas) {
        const std::string n = l.texto("nro_oc");
        if (toUpperU(baseCodigo(n)) != base || esOrdenInactiva(l)) continue;
        int64_t m = numeroMod(n);
        if (m > mayor) {
            mayor = m;
            elegido = n;
        }
    }
    return elegido;
}

Value proveedorDeMaestros(std::string_view ruc, std::string_view nombre, FilasVista filas) {
    const std::string r = trimSpace(ruc), n = trimSpace(nombre);
    Value rec{{"ruc", r}, {"razon_social", n}, {"domicilio_fiscal", ""}, {"contacto", ""}, {"telefono", ""}};
    if (filas.empty()) return rec;
    std::optional<FilaVista> elegida;
    if (!n.empty()) {
        const std::string nU = toUpperU(n);
        for (FilaVista f : filas)
            if (toUpperU(trimSpace(f.texto("razon_social"))) == nU) {
                elegida = f;
                break;
            }
    }
    if (!elegida)
        for (FilaVista f : filas)
            if (!trimSpace(f.texto("domicilio_fiscal")).empty()) {
                elegida = f;
                break;
            }
    if (!elegida) elegida = filas.front();
    if (std::string rs = trimSpace(elegida->texto("razon_social")); !rs.empty()) rec["razon_social"] = rs;
    rec["domicilio_fiscal"] = trimSpace(elegida->texto("domicilio_fiscal"));
    rec["contacto"] = trimSpace(elegida->texto("contacto"));
    rec["telefono"] = trimSpace(elegida->texto("telefono"));
    return rec;
}

std::string observacionGRE(std::string_view proyecto, std::string_view codigo, std::string_view referencia) {
    const std::string p = limpiar(proyecto), c = limpiar(codigo), ref = limpiar(referencia);
    std::string cola;
    if (!c.empty()) cola = "CC: " + c;
    if (!ref.empty()) cola += (cola.empty() ? "" : " - ") + std::string("REF: ") + ref;
    if (p.empty()) return primeros(cola, kMaxObservacionGRE);
    const std::string conGuion = cola.empty() ? cola : " - " + cola;
    const size_t n = caracteres("PROY: " + conGuion);
    if (n < kMaxObservacionGRE) return "PROY: " + trimSpace(primeros(p, kMaxObservacionGRE - n)) + conGuion;
    return primeros(cola, kMaxObservacionGRE);
}

std::pair<CentroCostoVista, std::string> ccOrdenGuardada(const CatalogoCC& catalogo, const Value& primera) {
    const std::string codigo = col(primera, "centro_costo");
    std::string ref = col(primera, "cc_referencia");
    if (trimSpace(ref).empty()) ref = codigo;
    CentroCostoVista cc;
    if (const CentroCostoVista* fila = catalogo.buscar(normalizarCC(ref))) {
        cc = *fila;
    } else {
        cc.CCVigente = codigo;
        cc.CCNorm = normalizarCC(codigo);
        cc.Anio = extraerAnioCC(codigo);
        cc.Unidad = inferirUnidad(codigo, "", col(primera, "proyecto"));
        cc.Proyecto = col(primera, "proyecto");
        cc.Estado = "ACTIVO";
        cc.Fuente = "ORDEN HISTÓRICA";
    }
    if (std::string p = col(primera, "proyecto"); !trimSpace(p).empty()) cc.Proyecto = p;
    if (std::string v = col(primera, "cc_responsable"); !trimSpace(v).empty()) cc.Vendedor = v;
    else if (std::string resp = col(primera, "responsable"); !trimSpace(resp).empty()) cc.Vendedor = resp;
    cc = identidadOrdenHistoricaV53(primera, cc);
    if (trimSpace(cc.CCVigente).empty()) cc.CCVigente = codigo;
    cc.CCBase = codigo;
    return {cc, ref};
}

Value itemOrdenInfo(const Value& l) {
    auto num = [&](const char* k) { return anyFloat(l.value(k, Value())); };
    return Value{{"id", anyInt64(l.value("id", Value()))},
                 {"item_nro", anyInt64(l.value("item_nro", Value()))},
                 {"codigo", col(l, "cod_prod")},
                 {"descripcion", col(l, "descripcion")},
                 {"um", col(l, "um")},
                 {"cantidad_pedida", num("cant_pedida")},
                 {"cantidad_despachada", num("cant_despachada")},
                 {"saldo", std::max(0.0, num("saldo_pendiente_despacho"))},
                 {"precio", num("valor_unitario")},
                 {"tiempo_entrega", col(l, "tiempo_entrega")},
                 {"modelo", col(l, "modelo_codigo")},
                 {"cotizacion", col(l, "codigo_cot")}};
}

Value proveedorDesdeLinea(Value rec, const Value& primera) {
    rec["ruc"] = col(primera, "ruc");
    rec["razon_social"] = col(primera, "cliente");
    if (std::string c = normalizeContacto(col(primera, "contacto")); !c.empty()) rec["contacto"] = c;
    if (std::string t = col(primera, "telefono_cab"); !t.empty()) rec["telefono"] = t;
    if (std::string d = col(primera, "proveedor_direccion"); !d.empty()) rec["domicilio_fiscal"] = d;
    if (std::string u = col(primera, "proveedor_ubigeo"); !u.empty()) rec["ubigeo"] = u;
    return rec;
}

std::vector<Value> resumenesVigentes(const CatalogoCC& catalogo, FilasVista vigentes, std::string_view q) {
    const std::string filtro = toUpperU(trimSpace(q));
    std::map<std::string, size_t> porClave;
    std::vector<Value> resumenes;
    for (FilaVista l : vigentes) {
        const std::string nro = l.texto("nro_oc");
        if (nro.empty()) continue;
        const std::string nroU = toUpperU(nro);
        if (toUpperU(l.texto("tipo_orden")) == "OS" || nroU.starts_with("OS-")) continue;
        auto it = porClave.find(nroU);
        if (it == porClave.end()) {
            const CentroCostoVista* fila = catalogo.buscar(normalizarCC(l.texto("centro_costo")));
            resumenes.push_back(Value{{"Nro", nro},
                                      {"Fecha", l.texto("fecha")},
                                      {"CC", fila ? fila->CCBase : ""},
                                      {"Proyecto", fila ? fila->Proyecto : ""},
                                      {"Proveedor", l.texto("cliente")},
                                      {"Destinatario", fila ? fila->Cliente : ""},
                                      {"RUC", fila ? fila->RUC : ""},
                                      {"Lugar", l.texto("lugar_entrega")},
                                      {"Pendientes", 0}});
            it = porClave.emplace(nroU, resumenes.size() - 1).first;
        }
        if (l.numero("saldo_pendiente_despacho") > 0.0001) {
            Value& r = resumenes[it->second];
            r["Pendientes"] = r["Pendientes"].get<int64_t>() + 1;
        }
    }
    std::vector<Value> out;
    for (auto& r : resumenes) {
        if (r["Pendientes"].get<int64_t>() < 1) continue;
        if (!filtro.empty()) {
            std::string texto = r["Nro"].get<std::string>() + " " + r["CC"].get<std::string>() + " " +
                                r["Proyecto"].get<std::string>() + " " + r["Proveedor"].get<std::string>() + " " +
                                r["Destinatario"].get<std::string>();
            if (toUpperU(texto).find(filtro) == std::string::npos) continue;
        }
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
        return a["Nro"].get<std::string>() > b["Nro"].get<std::string>();
    });
    if (out.size() > kMaxOrdenesVigentes) out.resize(kMaxOrdenesVigentes);
    return out;
}

}  // namespace qz
