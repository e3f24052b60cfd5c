// The guides register page and the control workbook of one guide.
#include "guides/guias_lista.h"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/paralelo.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/saveas.h"
#include "frame/tmpl/tmpl.h"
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

const char* const kColumnasLineasRegistroGuias =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,lugar_entrega,ruc,cliente";

namespace {

constexpr std::string_view kPlantilla = "templates/guias.html";

// Whether a text holds "EG07" in any case (the letters and digits are ASCII: no other character
// raises to them, and a JSON text writes them as they are).
bool nombraEG07(std::string_view s) {
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if ((s[i] | 0x20) == 'e' && (s[i + 1] | 0x20) == 'g' && s[i + 2] == '0' && s[i + 3] == '7') return true;
    return false;
}

bool esFilaEG07(FilaVista fila) {
    if (toUpperU(trimSpace(fila.texto("nro_oc_asociada"))) == kEG07OrdenAsociada) return true;
    // A detail whose text says nothing of EG07 has no origin that does: most rows are not parsed.
    if (auto crudo = fila.jsonCrudo("detalle_json"); crudo && !nombraEG07(*crudo)) return false;
    return toUpperU(fila.detalle("origen")).find("EG07") != std::string::npos;
}

// A row as the register's template reads it: what its cells show and what its controls depend on.
Value vistaComoValor(const GuiaVista& g) {
    return Value{{"Primera", g.Primera}, {"Anulada", g.Anulada}, {"PuedeEnviar", g.PuedeEnviar},
                 {"Rechazada", g.Rechazada}, {"NroGuia", g.NroGuia}, {"Fecha", g.Fecha}, {"NroOC", g.NroOC},
                 {"CCBase", g.CCBase}, {"CCVigente", g.CCVigente}, {"Proyecto", g.Proyecto}, {"Cliente", g.Cliente},
                 {"RUC", g.RUC}, {"CodigoProducto", g.CodigoProducto}, {"Estado", g.Estado},
                 {"EstadoSunat", g.EstadoSunat}, {"PuntoPartida", g.PuntoPartida}, {"PuntoLlegada", g.PuntoLlegada},
                 {"Cantidad", g.Cantidad}, {"MotivoSunat", g.MotivoSunat}};
}

}  // namespace

RegistroGuias registroGuias(FilasVista filas, const Catalogo& catalogo, std::string_view q,
                            const DomicilioProveedor& domicilio) {
    // Each order is represented by its newest current line. The keys are mostly views of the
    // lines' own texts; the few stored otherwise are kept normalised here.
    const TablaFilas& vigentes = catalogo.ordenesVigentes;
    std::unordered_map<std::string_view, size_t> ordenes;
    std::deque<std::string> clavesPropias;
    std::string propia;
    for (size_t i = 0; i < vigentes.size(); ++i) {
        std::string_view clave = claveOrdenGuia(vigentes[i], "nro_oc", propia);
        if (clave.empty() || ordenes.contains(clave)) continue;
        if (clave.data() == propia.data()) clave = clavesPropias.emplace_back(std::move(propia));
        ordenes.emplace(clave, i);
    }
    const std::string filtro = toUpperU(trimSpace(q));
    // A guide may be sent when every one of its rows may, shown or not.
    std::unordered_map<std::string, bool> enviable;
    for (FilaVista f : filas) {
        auto it = enviable.try_emplace(f.texto("nro_guia"), true).first;
        if (it->second) it->second = greFilaEnviable(f);
    }

    RegistroGuias out;
    if (filtro.empty()) out.Rows.reserve(filas.size());
    std::set<std::string> vistos;
    // The cost centre of each order line's code, looked up once per code: a register holds many
    // lines of few centres.
    std::unordered_map<std::string, const CentroCostoVista*> centros;
    for (FilaVista f : filas) {
        GuiaVista g;
        g.ID = f.entero("id");
        g.NroGuia = f.texto("nro_guia");
        g.Fecha = f.texto("fecha");
        g.NroOC = f.texto("nro_oc_asociada");
        g.CodigoProducto = f.texto("codigo_producto");
        g.Estado = f.texto("estado");
        g.EstadoSunat = f.texto("estado_sunat");
        if (const std::string fiscal = toUpperU(trimSpace(g.EstadoSunat)), codigo = trimSpace(f.texto("cdr_codigo"));
            !codigo.empty() && (fiscal == kEstadoRechazadaEnvio || fiscal == kEstadoPendienteCDR))
            g.MotivoSunat = "Código " + codigo + ": " + f.texto("cdr_mensaje");
        g.PuntoPartida = f.texto("punto_partida");
        g.PuntoLlegada = f.texto("punto_llegada");
        g.Cantidad = f.numero("cantidad_despachada");

        if (esFilaEG07(f)) {
            g.Enlace = kEnlaceEG07;
            g.CCBase = f.texto("centro_costo");
            g.Proyecto = f.texto("proyecto");
            g.Cliente = f.texto("destinatario_nombre");
            g.RUC = f.texto("destinatario_ruc");
            ++out.Linked;
        } else if (g.NroOC.empty()) {
            g.Enlace = kEnlaceSinOC;
            ++out.SinOC;
        } else if (auto it = ordenes.find(std::string_view(toUpperU(trimSpace(g.NroOC)))); it == ordenes.end()) {
            g.Enlace = kEnlaceOCNoEncontrada;
        } else {
            const FilaVista linea = vigentes[it->second];
            if (trimSpace(g.PuntoLlegada).empty()) g.PuntoLlegada = trimSpace(linea.texto("lugar_entrega"));
            if (trimSpace(g.PuntoPartida).empty())
                g.PuntoPartida = trimSpace(domicilio(linea.texto("ruc"), linea.texto("cliente")));
            const std::string cc = linea.texto("centro_costo");
            auto centro = centros.find(cc);
            if (centro == centros.end()) centro = centros.emplace(cc, catalogo.buscar(normalizarCC(cc))).first;
            if (const CentroCostoVista* v = centro->second) {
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
                g.Proyecto = linea.texto("proyecto");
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
        g.PuedeEnviar = enviable.at(g.NroGuia);
        g.Rechazada = !g.Anulada && estadoSunatRechazo(g.EstadoSunat);
        out.Rows.push_back(std::move(g));
    }
    out.Count = static_cast<int64_t>(vistos.size());
    return out;
}

xlsxSheet hojaControlGuia(std::string_view nro, FilasVista filas) {
    xlsxSheet hoja;
    hoja.Name = std::string(kHojaControl);
    hoja.Rows.push_back({std::string(kTituloControl)});
    hoja.Rows.push_back({std::string("Guía"), std::string("OC"), std::string("Centro de costo"), std::string("Fecha"),
                         std::string("Cliente"), std::string("Código"), std::string("Cantidad"),
                         std::string("Estado local"), std::string("Estado SUNAT")});
    for (FilaVista f : filas) {
        hoja.Rows.push_back({std::string(nro), f.texto("nro_oc_asociada"), f.texto("centro_costo"), f.texto("fecha"),
                             f.texto("destinatario_nombre"), f.texto("codigo_producto"),
                             numberPlain(f.numero("cantidad_despachada")), f.texto("estado"),
                             f.texto("estado_sunat")});
    }
    return hoja;
}

namespace {

// The register's columns from its rows, in the page's order; its cells have 6 px of padding each
// side. The controls stand one under another: the column is as wide as the widest of them (a
// 12 px bold button has 10 px of padding each side).
std::string anchosGuias(const std::vector<GuiaVista>& filas) {
    double controles = anchoTexto("Gestionar guía", true);
    for (std::string_view boton : {"Enviar SUNAT", "Recuperar CDR / PDF", "Ticket manual"})
        controles = std::max(controles, anchoTexto(boton, true) + 20);
    controles = std::max(controles, anchoTexto("Misma guía ↑"));
    AnchosLista a({{"ACCIONES", AnchosLista::kSinLimite, controles}, {"GUÍA"}, {"FECHA"}, {"OC / OS"}, {"C.C."},
                   {"PROYECTO", 150}, {"CLIENTE / RUC", 170}, {"PRODUCTO"}, {"CANT."}, {"PARTIDA", 180},
                   {"LLEGADA", 180}, {"ESTADO LOCAL"}, {"SUNAT", 200}},
                  12);
    for (const GuiaVista& g : filas) {
        a.texto(1, g.NroGuia, true);
        a.texto(2, g.Fecha);
        a.texto(3, g.NroOC);
        a.texto(4, g.CCBase);
        a.texto(4, g.CCVigente);
        a.texto(5, g.Proyecto);
        a.texto(6, g.Cliente);
        a.texto(6, g.RUC);
        a.texto(7, g.CodigoProducto);
        a.texto(8, g.Cantidad == 0 ? std::string() : cantidadTexto(g.Cantidad));  // as the page's cantidad writes it
        a.texto(9, g.PuntoPartida);
        a.texto(10, g.PuntoLlegada);
        a.texto(11, g.Estado);
        a.texto(12, g.EstadoSunat, true);
        a.texto(12, g.MotivoSunat);
    }
    return a.estilo();
}

}  // namespace

void handleGuias(Response& w, const Request& r) {
    const User user = sessionFromRequest(r).value_or(Session{}).user;
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};
    // The guides are read while the catalogue is: neither needs the other.
    // Page after page by id: a read whose cost follows its rows at any size, where an offset would
    // step over every row before its page.
    auto guias = enOtroHilo([] { return fetchTablaPorId("bd_guias", kColumnasRegistroGuias, true, 1000); });
    auto catalogo = cargarCatalogo(kColumnasLineasRegistroGuias);
    auto filas = guias.get();
    if (!catalogo) {
        data["Error"] = catalogo.error();
        return render(w, asset(kPlantilla), data);
    }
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
    data["Anchos"] = tmpl::trustedCSS(anchosGuias(reg.Rows));
    const bool canWrite = puedeOperarLogistica(user);
    // The rows' markup is made ahead of the page, in slices on several threads, each making (and
    // freeing) the values of its own rows.
    auto markup = filasEnTramos(asset(kPlantilla), "filas-guias", reg.Rows.size(),
                                [&](size_t i) { return vistaComoValor(reg.Rows[i]); }, Value{{"CanWrite", canWrite}});
    if (!markup) {
        data["Error"] = markup.error();
        return render(w, asset(kPlantilla), data);
    }
    // The blocks past the first ones go unparsed, as on the orders list.
    data["Filas"] = diferirBloques(std::move(*markup), kBloquesInmediatos);
    data["FilasCerradas"] = true;
    data["Count"] = reg.Count;
    data["Linked"] = reg.Linked;
    data["SinOC"] = reg.SinOC;
    data["Query"] = q;
    data["CanWrite"] = canWrite;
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
    writeXLSX(w, nombre, std::vector<xlsxSheet>{hojaControlGuia(nro, *filas)});
}

}  // namespace qz
