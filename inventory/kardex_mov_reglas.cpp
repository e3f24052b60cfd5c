// Pure rules of the internal kardex movements: the order search, the received and stock figures,
// the order's inventory items, the posted movement and the payload of the database function.
#include <algorithm>
#include <cmath>
#include <optional>

#include "frame/loose.h"
#include "frame/reply.h"
#include "inventory/kardex_existencias.h"
#include "inventory/kardex_mov.h"
#include "masterdata/codigos.h"

namespace qz {

namespace {

// Two flows meet here. For display, saldosKardex sums what entered each order line and the stock
// of each code, and itemsOrdenKardex joins those figures to the lines, by id and by code. For
// registration, decodeKardexMovimientoInput checks the kinds of the fields, itemsNota keeps the
// quantities to move, and movimientoPayload shapes the result; that order counts, since the last
// step checks nothing itself. No state is kept between calls.
constexpr size_t kMaxOrdenesBusqueda = 200;

std::string campo(FilaVista row, const char* key) { return row.texto(key); }

double cantidad(FilaVista row, const char* key) { return row.numero(key); }

// A key read as a number and cut to an integer.
int64_t entero(FilaVista row, const char* key) {
    const double x = cantidad(row, key);
    // Converting an infinity or NaN to an integer is undefined in C++, so such a value becomes 0;
    // finite ones are cut toward zero, 7.9 to 7.
    if (!std::isfinite(x)) return 0;
    return static_cast<int64_t>(std::trunc(x));
}

// Gives codes the form of the keys in SaldosKardex::stock, so " ab-1 " finds "AB-1"; a look-up
// with the raw text could miss.
std::string codigoDe(FilaVista row, const char* key) { return toUpperU(trimSpace(campo(row, key))); }


// The value of a column when it is a boolean; nothing for any other value or none.
std::optional<bool> booleanoEstricto(FilaVista row, const char* key) {
    // Text is ruled out before the value is read, so the word "true" stored as text does not count
    // as a boolean.
    if (row.nula(key) || row.esTexto(key)) return std::nullopt;
    const Value v = row.valor(key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

}  // namespace

Value kardexOrdenItemJSON(const KardexOrdenItem& it) {
    return Value{{"Nro", it.Nro}, {"Fecha", it.Fecha}, {"CC", it.CC}, {"Proyecto", it.Proyecto}, {"Proveedor", it.Proveedor}};
}

// A false in no_kardex outweighs a garantia of "NO-KARDEX". With no boolean there, garantia need
// only contain the mark, in any case.
bool ordenNoKardex(FilaVista primera) {
    if (auto b = booleanoEstricto(primera, "no_kardex")) return *b;
    return toUpperU(campo(primera, "garantia")).find("NO-KARDEX") != std::string::npos;
}

// The first fitting line of an order supplies its date, cost centre, project and supplier, so the
// result depends on the order of the incoming lines.
std::vector<KardexOrdenItem> buscarOrdenesKardex(FilasVista vigentes, std::string_view q) {
    std::vector<KardexOrdenItem> out;
    std::vector<std::string> vistos;
    for (const FilaVista linea : vigentes) {
        const std::string nro = codigoDe(linea, "nro_oc");
        // Unfit lines are skipped before the number is noted as seen, so an order whose first line
        // is inactive or NO-KARDEX can still be represented by a later one.
        if (!nro.starts_with("OC-") || esOrdenInactiva(linea)) continue;
        if (lineaNoKardex(linea)) continue;
        if (std::find(vistos.begin(), vistos.end(), nro) != vistos.end()) continue;
        // Noted before the text filter: once the representative line fails to match q, later lines
        // of that order are not tried. If the first line has project A and the second B, a search
        // for B alone does not find the order through its project.
        vistos.push_back(nro);
        KardexOrdenItem it{nro, campo(linea, "fecha"), campo(linea, "centro_costo"), campo(linea, "proyecto"),
                           campo(linea, "cliente")};
        if (!q.empty()) {
            const std::string texto = toUpperU(it.Nro + " " + it.CC + " " + it.Proyecto + " " + it.Proveedor);
            if (texto.find(q) == std::string::npos) continue;
        }
        out.push_back(std::move(it));
    }
    // Numbers are compared as text, so "OC-99" comes before "OC-100". The cut to the maximum must
    // follow this sort in order to keep the highest ones.
    std::stable_sort(out.begin(), out.end(), [](const KardexOrdenItem& a, const KardexOrdenItem& b) { return a.Nro > b.Nro; });
    if (out.size() > kMaxOrdenesBusqueda) out.resize(kMaxOrdenesBusqueda);
    return out;
}

SaldosKardex saldosKardex(FilasVista recepciones, FilasVista movimientos, FilasVista guias, FilasVista devoluciones,
                          const ClavesSinKardex& sinKardex) {
    SaldosKardex s;
    for (const FilaVista r : recepciones)
        if (ReglaExistencias::recepcionCuenta(r)) s.recibido[entero(r, "bd_control_id")] += cantidad(r, "cantidad");
    // Only notes with a positive sign count: an exit note lowers the stock but never what the line
    // has received.
    for (const FilaVista m : movimientos)
        if (ReglaExistencias::signoInterno(m) > 0) s.recibido[entero(m, "bd_control_id")] += cantidad(m, "cantidad");
    // The excluded keys act on the stock alone; the received sums above are not filtered by them.
    s.stock = existenciasPorCodigo(recepciones, movimientos, guias, devoluciones, sinKardex);
    return s;
}

Value itemsOrdenKardex(const std::vector<Value>& lineas, const SaldosKardex& saldos) {
    Value items = Value::array();
    for (const Value& l : lineas) {
        const std::string codigo = codigoDe(l, "cod_prod");
        // Lines without a code, service codes and NO-KARDEX lines give no item, so the answer can
        // hold fewer items than the order has lines.
        if (codigo.empty() || codigo.starts_with("SRV-") || lineaNoKardex(l)) continue;
        const int64_t id = entero(l, "id");
        const double pedido = cantidad(l, "cant_pedida");
        auto rec = saldos.recibido.find(id);
        const double recibido = rec == saldos.recibido.end() ? 0.0 : rec->second;
        // Stock belongs to the code, not to the line: two lines of one code show the same
        // stock_actual, which must not be added up.
        auto st = saldos.stock.find(codigo);
        // Pending never goes below zero: 10 ordered and 4 received leave 6, while 10 ordered and
        // 12 received leave 0.
        items.push_back(Value{{"id", id},
                              {"item_nro", entero(l, "item_nro")},
                              {"codigo", codigo},
                              {"descripcion", campo(l, "descripcion")},
                              {"um", campo(l, "um")},
                              {"pedido", pedido},
                              {"recibido", recibido},
                              {"pendiente_ingreso", std::max(pedido - recibido, 0.0)},
                              {"stock_actual", st == saldos.stock.end() ? 0.0 : st->second},
                              {"costo", cantidad(l, "valor_unitario")},
                              {"moneda", campo(l, "moneda")}});
    }
    return items;
}

Result<KardexMovimientoInput> decodeKardexMovimientoInput(const Value& body) {
    if (!body.is_object()) return Err("Solicitud inválida");
    KardexMovimientoInput in;
    // Each entry pairs a posted key with the field it fills, so a new text field needs only one
    // more row here.
    const std::pair<const char*, std::string*> textos[] = {
        {"tipo", &in.tipo},
        {"fecha", &in.fecha},
        {"nro_oc", &in.nro_oc},
        {"guia_proveedor", &in.guia_proveedor},
        {"factura_proveedor", &in.factura_proveedor},
        {"destino", &in.destino},
        {"responsable", &in.responsable},
        {"observacion", &in.observacion},
    };
    for (const auto& [key, dest] : textos) {
        auto t = bodyText(body, key);
        if (!t) return Err("Solicitud inválida");
        *dest = std::move(*t);
    }
    auto items = decodeGuiaItems(bodyField(body, "items"));
    if (!items) return Err("Solicitud inválida");
    // Quantities are checked before the items are stored, and one refused quantity refuses the
    // whole posting. Negative ones get their own message later, in itemsNota, if they pass here.
    for (const GuiaItemInput& it : *items)
        if (!montoAdmisible(it.Cantidad)) return Err("Solicitud inválida");
    in.items = std::move(*items);
    return in;
}

// Items keep their posted order. Quantities 5, 0 and 2 give the items of 5 and 2, while 5 and -1
// refuse the note.
Result<std::vector<GuiaItemInput>> itemsNota(const std::vector<GuiaItemInput>& items) {
    std::vector<GuiaItemInput> kept;
    for (const GuiaItemInput& it : items) {
        if (it.Cantidad < 0) return Err("La cantidad no puede ser negativa");
        // An empty text from faltaCifra means the quantity is accepted; otherwise it is the end of
        // the sentence begun here. This runs before zeros are dropped.
        if (auto f = faltaCifra(it.Cantidad, kDecimalesCantidad); !f.empty()) return Err("La cantidad" + f);
        if (it.Cantidad > 0) kept.push_back(it);
    }
    // Reached both by an empty list and by one holding only zeros.
    if (kept.empty()) return Err("Ingrese al menos una cantidad");
    return kept;
}

// Only the order number is normalised here; the other texts of the form go on as posted, so kind,
// date and items must already be checked.
Value movimientoPayload(const KardexMovimientoInput& in, std::string_view tipo, std::string_view fecha,
                        std::string_view usuario, const std::vector<GuiaItemInput>& items) {
    Value lista = Value::array();
    // Just the line id and the quantity are sent, without the code, unit or cost of the line.
    for (const GuiaItemInput& it : items) lista.push_back(Value{{"id", it.ID}, {"cantidad", it.Cantidad}});
    return Value{{"tipo", std::string(tipo)},
                 {"fecha", std::string(fecha)},
                 {"nro_oc", toUpperU(trimSpace(in.nro_oc))},
                 {"guia_proveedor", in.guia_proveedor},
                 {"factura_proveedor", in.factura_proveedor},
                 {"destino", in.destino},
                 {"responsable", in.responsable},
                 {"observacion", in.observacion},
                 {"usuario", std::string(usuario)},
                 {"items", std::move(lista)}};
}

std::string mensajeMovimiento(std::string_view tipo) {
    if (tipo == "INGRESO") return "Ingreso interno registrado";
    if (tipo == "SALIDA") return "Salida interna registrada";
    // Any kind other than the two above gets the direct delivery text, so the kind must be checked
    // before this is called.
    return "Entrega directa registrada: entrada y salida vinculadas; stock neto cero";
}

// The number appears as posted, not normalised. For "OC-120" with two items the text is "OC:
// OC-120 | Ítems: 2", and the exit part is added only when documentoSalida is not empty.
std::string detalleAuditoriaMovimiento(std::string_view nroPosted, size_t items, std::string_view documentoSalida) {
    std::string d = "OC: " + std::string(nroPosted) + " | Ítems: " + std::to_string(items);
    if (!documentoSalida.empty()) d += " | Salida: " + std::string(documentoSalida);
    return d;
}

}  // namespace qz
