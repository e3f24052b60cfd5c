// The JSON interfaces of the movement form: order search, exact order look-up with its received
// and stock figures, and the registration of a movement through its database function.
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "inventory/almacen.h"
#include "inventory/funcion_bd.h"
#include "inventory/kardex_mov.h"
#include "masterdata/catalogo.h"
#include "orders/lineas.h"

namespace qz {

namespace {

// Requests pass through the handlers here as a row of checks, each of which writes its own refusal
// and returns, so the work below a check can rely on it. The two look-ups only read: they load
// rows, give them to the pure rules of the movement form and answer with the result. The
// registration decodes and checks the posted note, then makes one call to the database function
// with the audit row inside the payload. It sends line ids and quantities only, so the figures
// shown by the look-up are never posted back as facts.
constexpr const char* kModulo = "KARDEX / CONTROL DE MATERIALES";
constexpr int kPaginaSaldos = 5000;

// Gives nothing both without a session and without the logistics right, so callers answer 403 in
// either case.
std::optional<User> operadorLogistica(const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !puedeOperarLogistica(s->user)) return std::nullopt;
    return s->user;
}

// A failed read stays an error here, so each caller chooses between refusing and going on without
// the rows.
Result<TablaFilas> leerTabla(std::string_view tabla, std::string_view columnas) {
    return fetchTabla(tabla, columnas, "id.asc", kPaginaSaldos);
}

// The returns only add stock back: a failed read of them counts as no returns.
TablaFilas leerOVacio(std::string_view tabla, std::string_view columnas) {
    auto rows = leerTabla(tabla, columnas);
    return rows ? std::move(*rows) : TablaFilas{};
}

// A missing key reads as empty text, which lets answers and order lines lack a column.
std::string textoDe(const Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : anyString(*it);
}

}  // namespace

void handleKardexOrdenesAPI(Response& w, const Request& r) {
    if (!operadorLogistica(r)) return writeJSON(w, 403, fail("Sin permiso"));
    auto catalogo = cargarCatalogo();
    if (!catalogo) return writeJSON(w, 500, fail(catalogo.error()));
    // buscarOrdenesKardex compares q with upper-cased text and does not change q itself; without
    // this step "cable" would match nothing.
    const std::string q = toUpperU(trimSpace(r.query("q")));
    Value rows = Value::array();
    for (const KardexOrdenItem& it : buscarOrdenesKardex(catalogo->ordenesVigentes, q)) rows.push_back(kardexOrdenItemJSON(it));
    writeJSON(w, 200, Value{{"ok", true}, {"rows", std::move(rows)}});
}

void handleKardexOrdenAPI(Response& w, const Request& r) {
    if (!operadorLogistica(r)) return writeJSON(w, 403, fail("Sin permiso"));
    const std::string nro = toUpperU(trimSpace(r.query("nro")));
    if (nro.empty()) return writeJSON(w, 400, fail("Falta OC"));
    auto lineas = cargarOrdenExacta(nro);
    if (!lineas) return writeJSON(w, 500, fail(lineas.error()));
    if (lineas->empty()) return writeJSON(w, 404, fail("OC no encontrada"));
    const Value& primera = lineas->front();

    // The order's own tipo_orden decides when it is filled; only a blank one falls back to the
    // number. With a blank kind, "OS-0012" becomes OS and is refused below, while any other prefix
    // counts as OC.
    std::string kind = toUpperU(trimSpace(textoDe(primera, "tipo_orden")));
    if (kind.empty()) kind = nro.starts_with("OS-") ? "OS" : "OC";
    if (kind != "OC")
        return writeJSON(w, 400, fail("Los servicios no generan Kardex. Seleccione una OC de productos/materiales."));
    // This refuses the order as a whole by its first line; single excluded lines of an accepted
    // order are dropped later by itemsOrdenKardex.
    if (ordenNoKardex(primera)) return writeJSON(w, 400, fail("Esta OC está marcada NO-KARDEX"));

    // Without receptions, notes or guides the figures would read as nothing received and no
    // stock: a failed read is answered as a failure, never as zeros.
    auto recepciones = leerTabla("bd_almacen_movimientos", "id,nro_oc,bd_control_id,codigo_producto,cantidad,estado");
    if (!recepciones) return writeJSON(w, 500, fail(recepciones.error()));
    auto notas = leerTabla("bd_kardex_movimientos", "id,tipo,nro_oc,bd_control_id,codigo_producto,cantidad,estado");
    if (!notas) return writeJSON(w, 500, fail(notas.error()));
    auto guias = leerTabla("bd_guias", "id,nro_oc_asociada,codigo_producto,cantidad_despachada,estado,detalle_json");
    if (!guias) return writeJSON(w, 500, fail(guias.error()));
    const TablaFilas devoluciones =
        leerOVacio("bd_devoluciones", "id,guia_origen_id,nro_oc,codigo_producto,cantidad_devuelta,reingreso_kardex");
    // The stock shown is the one the exit note is judged by: nothing of a NO-KARDEX key counts.
    auto vigentes = cargarOrdenesVigentes("id,nro_oc,estado_pago,cod_prod,garantia,no_kardex");
    if (!vigentes) return writeJSON(w, 500, fail(vigentes.error()));
    // The four sources share one view type, so swapped arguments would still compile: keep
    // receptions, notes, guides, returns.
    SaldosKardex saldos = saldosKardex(*recepciones, *notas, *guias, devoluciones, ClavesSinKardex(*vigentes));
    // A MOD line's pending entry counts what entered the lines it took over, as the movement
    // function counts it.
    auto reemplazadas = fetchFilteredRows("bd_control", "id,nro_oc,item_nro,cod_prod,estado_pago", "id.asc", 1000,
                                          Filters{{"estado_pago", {"like.REEMPLAZADA POR *"}}});
    // Going on without the replaced lines would leave out what had entered them and show too much
    // as pending.
    if (!reemplazadas) return writeJSON(w, 500, fail(reemplazadas.error()));
    // A copy in the map type used for the history step; it also keeps the plain sums unchanged
    // while the loop below overwrites saldos.recibido.
    const std::unordered_map<int64_t, double> porLinea(saldos.recibido.begin(), saldos.recibido.end());
    auto conHistoria = ingresadoConHistoria(*lineas, lineasTomadasPorMOD({*lineas, *reemplazadas}), porLinea);
    for (const Value& l : *lineas) {
        const auto id = static_cast<int64_t>(anyFloat(l.value("id", Value())));
        auto it = conHistoria.find(id);
        // A line with no entry in conHistoria is set to zero, not left at its earlier sum.
        saldos.recibido[id] = it == conHistoria.end() ? 0.0 : it->second;
    }

    // The heading comes from the first line alone, and the supplier's name is read from the column
    // "cliente".
    writeJSON(w, 200, Value{{"ok", true},
                            {"nro_oc", nro},
                            {"proveedor", textoDe(primera, "cliente")},
                            {"ruc", textoDe(primera, "ruc")},
                            {"centro_costo", textoDe(primera, "centro_costo")},
                            {"proyecto", textoDe(primera, "proyecto")},
                            {"destino", textoDe(primera, "lugar_entrega")},
                            {"items", itemsOrdenKardex(*lineas, saldos)}});
}

// Every check comes before the single database call, so a refusal up to that point has registered
// nothing. After the call the order of the tests matters: unknown outcome, refusal, someone else's
// send, success.
void handleKardexMovimientoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorLogistica(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso"));
    // The strict reader keeps "id": 7.5 from passing as line 7.
    auto body = decodeBodyEstricto(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto in = decodeKardexMovimientoInput(*body);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    // The key of this send goes into the payload below, and the answer is later examined for a
    // send already registered.
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    auto fecha = fechaBD(in->fecha);
    if (!fecha) return writeJSON(w, 400, fail(fecha.error()));
    // From here on use this normalised kind and not in->tipo: the comparisons here and in
    // mensajeMovimiento are exact, so " ingreso " passes only as "INGRESO".
    const std::string tipo = toUpperU(trimSpace(in->tipo));
    if (tipo != "INGRESO" && tipo != "SALIDA" && tipo != "DIRECTO") return writeJSON(w, 400, fail("Tipo inválido"));
    auto items = itemsNota(in->items);
    if (!items) return writeJSON(w, 400, fail(items.error()));

    Value payload = movimientoPayload(*in, tipo, fecha->first, user->usuario, *items);
    ponerClaveEnvio(payload, *clave);
    // A direct delivery's exit note is numbered by the function: its audit row names it from the answer.
    payload["auditoria"] = filaAuditoria(
        kModulo, tipo, "{documento}",
        detalleAuditoriaMovimiento(in->nro_oc, items->size(), tipo == "DIRECTO" ? "{documento_salida}" : ""), *user);
    // The audit row and the send key travel inside the same payload as the movement. The payload
    // is moved into the call and must not be read afterwards.
    auto llamada = llamarFuncionObjeto("quirsola_registrar_movimiento_kardex", Value{{"p_payload", std::move(payload)}});
    // Without an answer the note may or may not exist, so this is tested before the general
    // failure, which would read as if nothing had been registered.
    if (!llamada && llamada.error().sinRespuesta)
        return writeJSON(w, 500, failPudoGuardarse("La nota de movimiento pudo quedar registrada"));
    // An unreadable answer counts as a server failure (500); the other errors are told to the user
    // as a refusal of the request (400).
    if (!llamada) return writeJSON(w, llamada.error().respuestaInvalida ? 500 : 400, fail(llamada.error().paraElUsuario()));
    Value answer = std::move(*llamada);
    // The answer then names a note from an earlier send, so it must be caught before the success
    // answer presents that document as the one just posted.
    if (auto previo = envioAjeno(answer))
        return writeJSON(w, 409, failEnvioAjeno("nota " + textoDe(*previo, "documento")));

    const std::string documento = textoDe(answer, "documento");
    const std::string documentoSalida = textoDe(answer, "documento_salida");
    (void)esEnvioRepetido(answer);
    // The key is present in the answer for every kind, with a null value when the function gave no
    // link.
    auto vinculo = answer.find("vinculo_directo");
    writeJSON(w, 200, Value{{"ok", true},
                            {"message", mensajeMovimiento(tipo)},
                            {"documento", documento},
                            {"documento_salida", documentoSalida},
                            {"vinculo_directo", vinculo == answer.end() ? Value() : *vinculo}});
}

}  // namespace qz
