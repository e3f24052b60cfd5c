// Product catalogue interfaces: the whole-catalogue read, the search, the export, and the
// suggestion, creation and edit calls of the product database functions.
#include <memory>
#include <string>

#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/writers.h"
#include "masterdata/productos.h"

namespace qz {
namespace {

constexpr const char* kMetodoNoPermitido = "Método no permitido";
constexpr const char* kSolicitudInvalida = "Solicitud inválida";

const Value& field(const Value& obj, const char* key) {
    static const Value null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

constexpr const char* kFuncionCrearProducto = "quirsola_crear_producto";
constexpr const char* kFuncionEditarProducto = "quirsola_editar_producto_v52";

// The answer of a creation, the first one's or its repeat's.
Value productoCreado(const Value& producto) {
    return Value{{"ok", true}, {"producto", producto}, {"message", "Producto creado con correlativo automático"}};
}

std::string productoRegistrado(const Value& producto) {
    return "producto " + anyString(field(producto, "codigo")) + " " + anyString(field(producto, "descripcion"));
}

Value rowsValue(const Rows& rows) {
    Value list = Value::array();
    for (auto& r : rows) list.push_back(r);
    return list;
}

}  // namespace

Result<Rows> catalogoProductosCompleto() {
    auto rows = fetchFilteredRows("bd_maestros", "id,tipo_registro,codigo_prod,descripcion,proveedor,um,modelo_medida",
                                  "id.desc", 1000);
    if (!rows) return Err(rows.error());
    return marcarProductosDuplicados(*rows);
}

// GET /api/productos?q= — the order entry's product search.
void handleProductosAPI(Response& w, const Request& r) {
    std::string q = toUpperU(trimSpace(r.query("q")));
    if (q.empty()) return writeJSON(w, 200, Value{{"ok", true}, {"rows", Value::array()}});
    auto cat = catalogoProductosCompleto();
    if (!cat) return writeJSON(w, 500, fail(cat.error()));
    writeJSON(w, 200, Value{{"ok", true}, {"rows", rowsValue(buscarProductos(*cat, q))}});
}

// /module/productos/export.xlsx — the whole catalogue as one sheet.
void handleExportProductosV47(Response& w, const Request& r) {
    if (r.method != "GET") return w.text(405, kMetodoNoPermitido);
    auto cat = catalogoProductosCompleto();
    if (!cat) return w.text(500, "No se pudo consultar el catálogo");
    auto filas = std::make_shared<const Rows>(std::move(*cat));
    HojaXlsx hoja{"Productos", [filas](const PonerFilaXlsx& poner) -> Status {
                      if (!poner({std::string("Código"), std::string("Descripción"), std::string("Unidad de medida"),
                                  std::string("Proveedor"), std::string("Modelo / medida"), std::string("Código duplicado")}))
                          return {};
                      for (const Row& row : *filas)
                          if (!poner({anyString(field(row, "codigo_prod")), anyString(field(row, "descripcion")),
                                      anyString(field(row, "um")), anyString(field(row, "proveedor")),
                                      anyString(field(row, "modelo_medida")),
                                      std::string(anyBool(field(row, "duplicado")) ? "SÍ" : "NO")}))
                              break;
                      return {};
                  }};
    std::vector<HojaXlsx> hojas;
    hojas.push_back(std::move(hoja));
    writeXLSX(w, "Catalogo_QUIRSOLA.xlsx", std::move(hojas));
}

// /api/productos/sugerir — forecast code and look-alikes while typing; writes nothing.
void handleProductoSugerirAPI(Response& w, const Request& r) {
    std::string d = trimSpace(r.query("descripcion"));
    std::string p = productoPrefijo(d, trimSpace(r.query("prefijo")));
    if (d.empty() || !RE2::FullMatch(p, patterns().prefijoProducto))
        return writeJSON(w, 400, fail("Ingrese una descripción y, si personaliza el prefijo, exactamente tres letras A-Z"));
    auto cat = catalogoProductosCompleto();
    if (!cat) return writeJSON(w, 500, fail(cat.error()));
    Rows similares = similaresProducto(d, *cat, 10, 0.38);
    Value preview;
    if (auto st = rpcJSON("quirsola_preview_producto", Value{{"p_descripcion", d}, {"p_prefijo", p}}, &preview); !st)
        return writeJSON(w, 500, fail(st.error()));
    writeJSON(w, 200, Value{{"ok", true},
                            {"prefijo", anyString(field(preview, "prefijo"))},
                            {"correlativo", field(preview, "correlativo")},
                            {"codigo_preview", anyString(field(preview, "codigo_preview"))},
                            {"similares", rowsValue(similares)}});
}

// POST /api/productos/nuevo — creates a product once the catalogue shows no duplicate.
void handleCrearProductoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail(kMetodoNoPermitido));
    auto session = sessionFromRequest(r);
    if (!session || !puedeOperarLogistica(session->user)) return writeJSON(w, 403, fail("Usuario no habilitado"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail(kSolicitudInvalida));
    auto descripcion = bodyText(*body, "descripcion");
    auto prefijo = bodyText(*body, "prefijo");
    auto proveedor = bodyText(*body, "proveedor");
    auto um = bodyText(*body, "um");
    const Value* confirmar = bodyField(*body, "confirmar_similar");
    if (!descripcion || !prefijo || !proveedor || !um || (confirmar && !confirmar->is_null() && !confirmar->is_boolean()))
        return writeJSON(w, 400, fail(kSolicitudInvalida));
    bool confirmado = confirmar && confirmar->is_boolean() && confirmar->get<bool>();
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    auto pedido = validarProductoNuevo(*descripcion, *prefijo, *proveedor, *um);
    if (!pedido) return writeJSON(w, 400, fail(pedido.error()));
    auto cat = catalogoProductosCompleto();
    if (!cat) return writeJSON(w, 500, fail(cat.error()));
    // A product this form already created is its own duplicate in the catalogue: its repeat is
    // answered with the creation before that check refuses it. Looked up after the catalogue was
    // read, so a creation the catalogue shows is found here too.
    auto previa = respuestaEnvioPrevio(kFuncionCrearProducto, *clave);
    if (!previa) return writeJSON(w, 500, fail(previa.error()));
    if (*previa) {
        if (auto otro = envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno(productoRegistrado(*otro)));
        return writeJSON(w, 200, productoCreado(**previa));
    }
    Rows similares = similaresProducto(pedido->descripcion, *cat, 8, 0.72);
    if (!similares.empty() &&
        productoCanon(anyString(field(similares.front(), "descripcion"))) == productoCanon(pedido->descripcion)) {
        Value refusal = fail("Este producto ya existe. Use el producto existente.");
        refusal["duplicate"] = true;
        refusal["similares"] = rowsValue(similares);
        return writeJSON(w, 409, refusal);
    }
    if (!similares.empty() && !confirmado) {
        Value refusal = fail("Encontré productos muy parecidos. Revise antes de crear uno nuevo.");
        refusal["needs_confirm"] = true;
        refusal["similares"] = rowsValue(similares);
        return writeJSON(w, 409, refusal);
    }

    Value answer;
    Value params{{"p_descripcion", pedido->descripcion}, {"p_prefijo", pedido->prefijo},
                 {"p_proveedor", pedido->proveedor}, {"p_um", pedido->um}};
    params["p_clave"] = *clave;
    // The audit row is written by the function with the product, its code and names from its answer.
    params["p_auditoria"] = filaAuditoria("MAESTRO DE PRODUCTOS", "CREACIÓN", "{codigo}",
                                          "Producto: {descripcion} | UM: {um}", session->user);
    if (auto st = rpcJSON(kFuncionCrearProducto, params, &answer); !st) {
        if (escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("El producto pudo quedar creado"));
        return writeJSON(w, 400, fail(st.error()));
    }
    if (auto otro = envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno(productoRegistrado(*otro)));
    (void)esEnvioRepetido(answer);
    if (anyBool(field(answer, "duplicate"))) {
        Value refusal = fail("El producto ya existe.");
        refusal["duplicate"] = true;
        refusal["producto"] = answer;
        return writeJSON(w, 409, refusal);
    }
    // The product may exist even so.
    if (!creacionConfirmada(answer, *pedido))
        return writeJSON(w, 502, fail("No se pudo confirmar el registro. Busque el producto antes de intentar nuevamente."));
    writeJSON(w, 200, productoCreado(answer));
}

// POST /api/productos/editar — sends the values the user saw with the new ones; the database
// function decides and records the change.
void handleEditarProductoV47(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail(kMetodoNoPermitido));
    auto session = requireLogisticaSession(w, r);
    if (!session) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail(kSolicitudInvalida));
    auto e = decodeProductoEdicion(*body);
    if (!e) return writeJSON(w, 400, fail(kSolicitudInvalida));
    if (!edicionValida(*e)) return writeJSON(w, 400, fail("Código, descripción o unidad inválidos"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    Value params{
        {"p_id", e->id},
        {"p_antes", Value{{"codigo", e->codigoAnterior}, {"descripcion", e->descripcionAnterior},
                          {"um", e->umAnterior}, {"proveedor", e->proveedorAnterior}, {"modelo", e->modeloAnterior}}},
        {"p_despues", Value{{"codigo", e->codigo}, {"descripcion", e->descripcion}, {"um", e->um},
                            {"proveedor", e->proveedor}, {"modelo", e->modelo}}},
        {"p_usuario", session->user.usuario},
        {"p_clave", *clave},
    };
    Value answer;
    if (auto st = rpcJSON(kFuncionEditarProducto, params, &answer); !st) {
        if (escrituraSinRespuesta())
            return writeJSON(w, 500, failPudoGuardarse("La edición del producto " + e->codigoAnterior + " pudo quedar guardada"));
        const std::string motivo = mensajeDeLaBase(st.error());
        return writeJSON(w, 409, fail(motivo.empty() ? st.error() : motivo));
    }
    if (envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno("edición del producto " + e->codigoAnterior));
    (void)esEnvioRepetido(answer);
    if (!anyBool(field(answer, "ok")) || anyInt64(field(answer, "id")) != e->id)
        return writeJSON(w, 409, fail("Actualización no confirmada; recargue"));
    writeJSON(w, 200, Value{{"ok", true}, {"codigo", field(answer, "codigo")}, {"message", "Producto actualizado"}});
}

}  // namespace qz
