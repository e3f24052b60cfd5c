// The order draft preview: an unsaved order form filled into a draft official document.
#include <cstdio>

#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "orders/montos_orden.h"
#include "orders/vista_previa.h"

namespace qz {

namespace {

constexpr size_t kMaxItems = 500;
constexpr std::string_view kSolicitudInvalida = "Solicitud inválida";

std::string U(std::string_view s) { return toUpperU(trimSpace(s)); }

std::string itemNegativo(size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Ítem %zu: cantidad o precio negativo", n);
    return buf;
}

}  // namespace

Result<orderPreviewInput> decodeOrderPreviewInput(const Value& body) {
    auto orden = decodeCrearOrdenInput(body);
    if (!orden) return Err(orden.error());
    auto numero = bodyText(body, "numero_previo");
    if (!numero) return Err(numero.error());
    orderPreviewInput in;
    static_cast<CrearOrdenInput&>(in) = std::move(*orden);
    in.Numero = std::move(*numero);
    return in;
}

std::string numeroBorrador(std::string_view tipo, std::string_view numeroPrevio, std::string_view modificarDe) {
    if (std::string mod = U(modificarDe); !mod.empty()) return mod;
    const std::string p = U(numeroPrevio);
    if (p.empty() || !p.starts_with(std::string(tipo) + "-")) return std::string(kPorAsignar);
    // The first match must be the whole text: a number with anything around it is not shown.
    re2::StringPiece hallado;
    const re2::StringPiece texto(p);
    if (!patterns().nroOrden.Match(texto, 0, texto.size(), RE2::UNANCHORED, &hallado, 1)) return std::string(kPorAsignar);
    if (hallado.data() != texto.data() || hallado.size() != texto.size()) return std::string(kPorAsignar);
    return p;
}

Result<officialOrderDoc> draftOrder(const orderPreviewInput& in) {
    const std::string tipo = U(in.tipo);
    if (tipo != "OC" && tipo != "OS") return Err(std::string(kTipoInvalido));
    if (in.items.size() > kMaxItems) return Err(std::string(kMaximoItems));

    officialOrderDoc d;
    d.Nro = numeroBorrador(tipo, in.Numero, in.modificar_de);
    auto fecha = fechaBD(in.fecha);
    d.Fecha = fecha ? fecha->first : in.fecha;
    d.Proveedor = U(in.proveedor_nombre);
    d.RUC = trimSpace(in.proveedor_ruc);
    d.Telefono = trimSpace(in.telefono);
    d.CondPago = U(in.cond_pago);
    d.Moneda = U(in.moneda);
    if (d.Moneda.empty()) d.Moneda = "SOLES";
    d.Contacto = normalizeContacto(in.contacto);
    d.Proyecto = U(in.proyecto_edit.value_or(""));
    d.CC = U(in.cc);
    d.Oferta = U(in.oferta);
    d.Garantia = U(in.garantia);
    d.LugarEntrega = U(in.lugar_entrega);
    d.Responsable = U(in.responsable);
    if (d.Responsable.empty()) d.Responsable = U(in.cc_responsable_edit.value_or(""));
    d.Solicitante = U(in.solicitante);
    d.TelefonoPie = trimSpace(in.telefono_pie);
    d.EsServicio = tipo == "OS";
    d.SinIGV = in.sin_igv;
    d.Descuento = in.descuento;
    d.Draft = true;
    d.Simbolo = d.Moneda.find("DOLAR") != std::string::npos || d.Moneda.find('$') != std::string::npos ? "$ " : "S/ ";

    std::vector<ItemMonto> montos;
    for (size_t i = 0; i < in.items.size(); ++i) {
        const OrdenItemInput& src = in.items[i];
        if (src.cantidad < 0 || src.precio < 0) return Err(itemNegativo(i + 1));
        officialOrderItem it;
        it.Nro = static_cast<int64_t>(i) + 1;
        it.Tiempo = U(src.tiempo_entrega);
        it.CodigoCot = U(src.cotizacion);
        it.CodigoProd = U(src.codigo);
        it.Modelo = U(src.modelo);
        it.Descripcion = U(src.descripcion);
        it.Cantidad = src.cantidad;
        it.Unidad = U(src.um);
        if (it.Unidad.empty()) it.Unidad = d.EsServicio ? "ZZ" : "NIU";
        it.ValorUnit = src.precio;
        montos.push_back({src.cantidad, src.precio});
        d.Items.push_back(std::move(it));
    }
    // The draft's figures are the ones the saved order will hold and print.
    const MontosOrden m = montosOrden(montos, in.descuento, d.SinIGV);
    if (in.descuento < 0 || m.descuento > m.suma) return Err(std::string(kDescuentoFuera));
    for (size_t i = 0; i < d.Items.size(); ++i) d.Items[i].ValorVenta = deCentimos(m.items[i]);
    d.Descuento = deCentimos(m.descuento);  // the cents the subtotal took off
    d.Subtotal = deCentimos(m.subtotal);
    d.IGV = deCentimos(m.igv);
    d.Total = deCentimos(m.total);
    d.Pages = paginateOfficialItems(d.Items);
    ponerImagenesDocumento(d);
    // A draft is not signed: the signature pictures stay out of it.
    d.FirmaGGData.clear();
    d.FirmaLogData.clear();
    return d;
}

void handleOrderPreview(Response& w, const Request& r) {
    if (!previewAllowed(w, r)) return;
    auto body = decodePreview(r);
    if (!body) return w.text(400, kSolicitudInvalida);
    auto in = decodeOrderPreviewInput(*body);
    if (!in) return w.text(400, kSolicitudInvalida);
    auto doc = draftOrder(*in);
    if (!doc) return w.text(400, doc.error());
    auto html = officialOrderHTML(false, *doc);
    if (!html) return w.text(500, kNoRenderizar);
    writeDraftHTML(w, *html);
}

}  // namespace qz
