// The guides register page and the control workbook of one guide.
#include "guides/guias_lista.h"

#include <map>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/saveas.h"
#include "guides/eg07.h"
#include "guides/envio_registro.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"
#include "masterdata/codigos.h"
#include "orders/consultas.h"

namespace qz {

const char* const kColumnasRegistroGuias =
    "id,nro_guia,fecha,nro_oc_asociada,codigo_producto,cantidad_despachada,estado,estado_sunat,punto_partida,"
    "punto_llegada,destinatario_ruc,destinatario_nombre,proyecto,centro_costo,detalle_json,ticket_sunat,cdr_codigo,cdr_mensaje";

namespace {

constexpr std::string_view kPlantilla = "templates/guias.html";

std::string texto(const Row& fila, const char* clave) {
    auto it = fila.find(clave);
    return it == fila.end() ? std::string() : anyString(*it);
}

double numero(const Row& fila, const char* clave) {
    auto it = fila.find(clave);
    return it == fila.end() ? 0 : anyFloat(*it);
}

bool esFilaEG07(const Row& fila) {
    if (toUpperU(trimSpace(texto(fila, "nro_oc_asociada"))) == kEG07OrdenAsociada) return true;
    return toUpperU(detailString(fila, "origen")).find("EG07") != std::string::npos;
}

Value vistaComoValor(const GuiaVista& g) {
    return Value{{"Primera", g.Primera}, {"Anulada", g.Anulada}, {"PuedeEnviar", g.PuedeEnviar}, {"ID", g.ID},
                 {"NroGuia", g.NroGuia}, {"Fecha", g.Fecha}, {"NroOC", g.NroOC}, {"CCBase", g.CCBase},
                 {"CCVigente", g.CCVigente}, {"Proyecto", g.Proyecto}, {"Cliente", g.Cliente}, {"RUC", g.RUC},
                 {"Unidad", g.Unidad}, {"CodigoProducto", g.CodigoProducto}, {"Estado", g.Estado},
                 {"EstadoSunat", g.EstadoSunat}, {"PuntoPartida", g.PuntoPartida}, {"PuntoLlegada", g.PuntoLlegada},
                 {"Enlace", g.Enlace}, {"Cantidad", g.Cantidad}, {"MotivoSunat", g.MotivoSunat}};
}

}  // namespace

RegistroGuias registroGuias(const Rows& filas, const Catalogo& catalogo, std::string_view q,
                            const DomicilioProveedor& domicilio) {
    // Each order is represented by its newest current line.
    std::unordered_map<std::string, const Row*> ordenes;
    const Rows vigentesTmp = catalogo.ordenesVigentes.filas();
    for (const Row& l : vigentesTmp) {
        const std::string clave = toUpperU(trimSpace(texto(l, "nro_oc")));
        if (!clave.empty()) ordenes.emplace(clave, &l);
    }
    const std::string filtro = toUpperU(trimSpace(q));
    std::map<std::string, Rows> porGuia;
    for (const Row& f : filas) porGuia[texto(f, "nro_guia")].push_back(f);
    std::map<std::string, bool> enviable;
    for (const auto& [nro, grupo] : porGuia) enviable[nro] = greMaySend(grupo);

    RegistroGuias out;
    std::set<std::string> vistos;
    for (const Row& f : filas) {
        GuiaVista g;
        g.ID = anyInt64(f.value("id", Value()));
        g.NroGuia = texto(f, "nro_guia");
        g.Fecha = texto(f, "fecha");
        g.NroOC = texto(f, "nro_oc_asociada");
        g.CodigoProducto = texto(f, "codigo_producto");
        g.Estado = texto(f, "estado");
        g.EstadoSunat = texto(f, "estado_sunat");
        if (const std::string fiscal = toUpperU(trimSpace(g.EstadoSunat)), codigo = trimSpace(texto(f, "cdr_codigo"));
            !codigo.empty() && (fiscal == kEstadoRechazadaEnvio || fiscal == kEstadoPendienteCDR))
            g.MotivoSunat = "Código " + codigo + ": " + texto(f, "cdr_mensaje");
        g.PuntoPartida = texto(f, "punto_partida");
        g.PuntoLlegada = texto(f, "punto_llegada");
        g.Cantidad = numero(f, "cantidad_despachada");

        if (esFilaEG07(f)) {
            g.Enlace = kEnlaceEG07;
            g.CCBase = texto(f, "centro_costo");
            g.Proyecto = texto(f, "proyecto");
            g.Cliente = texto(f, "destinatario_nombre");
            g.RUC = texto(f, "destinatario_ruc");
            ++out.Linked;
        } else if (g.NroOC.empty()) {
            g.Enlace = kEnlaceSinOC;
            ++out.SinOC;
        } else if (auto it = ordenes.find(toUpperU(trimSpace(g.NroOC))); it == ordenes.end()) {
            g.Enlace = kEnlaceOCNoEncontrada;
        } else {
            const Row& linea = *it->second;
            if (trimSpace(g.PuntoLlegada).empty()) g.PuntoLlegada = trimSpace(texto(linea, "lugar_entrega"));
            if (trimSpace(g.PuntoPartida).empty())
                g.PuntoPartida = trimSpace(domicilio(texto(linea, "ruc"), texto(linea, "cliente")));
            const std::string cc = texto(linea, "centro_costo");
            if (const CentroCostoVista* v = catalogo.buscar(normalizarCC(cc))) {
                g.CCBase = v->CCBase;
                g.CCVigente = v->CCVigente;
                g.Proyecto = v->Proyecto;
                g.Cliente = v->Cliente;
                g.RUC = v->RUC;
                g.Unidad = v->Unidad;
                if (!v->Cliente.empty() && !v->RUC.empty()) {
                    g.Enlace = kEnlaceCompleto;
                    ++out.Linked;
                } else {
                    g.Enlace = kEnlaceSinDestinatario;
                }
            } else {
                g.CCBase = cc;
                g.Proyecto = texto(linea, "proyecto");
                g.Enlace = kEnlaceValidarCC;
            }
        }

        if (!filtro.empty()) {
            const std::string buscado = toUpperU(g.NroGuia + " " + g.NroOC + " " + g.CCBase + " " + g.Proyecto + " " +
                                                 g.Cliente + " " + g.CodigoProducto);
            if (buscado.find(filtro) == std::string::npos) continue;
        }
        g.Primera = vistos.insert(g.NroGuia).second;
        g.Anulada = toUpperU(g.Estado).find("ANULAD") != std::string::npos;
        g.PuedeEnviar = enviable[g.NroGuia];
        out.Rows.push_back(std::move(g));
    }
    out.Count = static_cast<int64_t>(vistos.size());
    return out;
}

xlsxSheet hojaControlGuia(std::string_view nro, const Rows& filas) {
    xlsxSheet hoja;
    hoja.Name = std::string(kHojaControl);
    hoja.Rows.push_back({std::string(kTituloControl)});
    hoja.Rows.push_back({std::string("Guía"), std::string("OC"), std::string("Centro de costo"), std::string("Fecha"),
                         std::string("Cliente"), std::string("Código"), std::string("Cantidad"),
                         std::string("Estado local"), std::string("Estado SUNAT")});
    for (const Row& f : filas) {
        hoja.Rows.push_back({std::string(nro), texto(f, "nro_oc_asociada"), texto(f, "centro_costo"), texto(f, "fecha"),
                             texto(f, "destinatario_nombre"), texto(f, "codigo_producto"),
                             numberPlain(numero(f, "cantidad_despachada")), texto(f, "estado"),
                             texto(f, "estado_sunat")});
    }
    return hoja;
}

void handleGuias(Response& w, const Request& r) {
    const User user = sessionFromRequest(r).value_or(Session{}).user;
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};
    auto catalogo = cargarCatalogo();
    if (!catalogo) {
        data["Error"] = catalogo.error();
        return render(w, asset(kPlantilla), data);
    }
    auto filas = fetchFilteredRows("bd_guias", kColumnasRegistroGuias, "id.desc", 1000);
    if (!filas) {
        data["Error"] = filas.error();
        return render(w, asset(kPlantilla), data);
    }
    // One look-up per supplier within this request.
    std::map<std::pair<std::string, std::string>, std::string> domicilios;
    auto domicilio = [&domicilios](std::string_view ruc, std::string_view nombre) {
        auto clave = std::pair{std::string(ruc), std::string(nombre)};
        auto it = domicilios.find(clave);
        if (it == domicilios.end()) {
            Value p = obtenerProveedorOC(ruc, nombre);
            it = domicilios.emplace(clave, anyString(p.value("domicilio_fiscal", Value()))).first;
        }
        return it->second;
    };
    const std::string q = r.query("q");
    RegistroGuias reg = registroGuias(*filas, *catalogo, q, domicilio);
    Value rows = Value::array();
    for (const auto& g : reg.Rows) rows.push_back(vistaComoValor(g));
    data["Rows"] = std::move(rows);
    data["Count"] = reg.Count;
    data["Linked"] = reg.Linked;
    data["SinOC"] = reg.SinOC;
    data["Query"] = q;
    data["CanWrite"] = puedeOperarLogistica(user);
    render(w, asset(kPlantilla), data);
}

void handleGuiaExcelV50(Response& w, const Request& r) {
    if (!requireLogisticaSession(w, r)) return;
    const std::string nro = normalizarNroGuiaEntrada(r.query("nro"));
    if (!RE2::FullMatch(nro, patterns().guia)) return w.text(400, kErrGuiaInvalida);
    auto filas = buscarFilasGuia(nro, "*");
    if (!filas) return w.text(404, filas.error());
    if (auto s = checkGreRows(nro, *filas); !s) return w.text(409, s.error());
    const std::string nombre = greExportBase(nro, filas->front()) + ".xlsx";
    if (auto s = writeXLSX(w, nombre, {hojaControlGuia(nro, *filas)}); !s) w.text(500, s.error());
}

}  // namespace qz
