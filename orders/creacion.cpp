// POST /api/ordenes/nueva: the shared checks of every save and the creation of a new order.
#include "orders/creacion.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "masterdata/direcciones.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/maestros.h"
#include "orders/lineas.h"

namespace qz {

namespace {

constexpr size_t kLimiteCuerpo = 1u << 20;
constexpr size_t kMaxItems = 500;
constexpr int kLecturas = 4;
constexpr size_t kExcerptWrite = 4096;

constexpr const char* kErrTipo = "Tipo de orden inválido";
constexpr const char* kErrItems = "Agregue entre 1 y 500 ítems";
constexpr const char* kErrSinOrigen =
    "Cargue la OC/OS original antes de guardar cambios; no se creó una orden nueva.";
constexpr const char* kErrModo = "Modo de guardado inválido";
constexpr const char* kErrElijaModo = "Elija cómo guardar la orden";
// The creation function's own text for a refused commitment.
constexpr const char* kMarcaCompromiso = "Compromiso de Tesorería no registrado";
constexpr const char* kOrdenPudoGuardarse = "La orden pudo quedar guardada";

std::mutex hooksMu;
CreacionHooks hooks;

CreacionHooks hooksActuales() {
    std::lock_guard lock(hooksMu);
    return hooks;
}

std::string itemIncompleto(size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Ítem %zu incompleto", n);
    return buf;
}

// What the creation function stored: the number it drew and the ids of its rows.
struct OrdenGuardada {
    std::string nro;
    std::vector<int64_t> ids;
    Value compromisoId, auditoriaId;
};

// Number, lines, commitment and audit row in one database transaction.
Result<OrdenGuardada> guardarOrdenNueva(const OrdenPreparada& p, const std::vector<Value>& lineas,
                                        const std::string& moneda, std::string* errorCompromiso,
                                        std::optional<Value>* otroEnvio) {
    Value arr = Value::array();
    for (const auto& l : lineas) arr.push_back(l);
    Value auditoria{{"usuario", p.user.usuario},
                    {"nombre_completo", p.user.nombreCompleto},
                    {"detalle", detalleAuditoriaCreacion(p, moneda)}};
    ponerClaveEnvio(auditoria, p.claveEnvio);
    Value answer;
    auto s = rpcJSON("quirsola_crear_orden",
                     Value{{"p_tipo", p.tipo},
                           {"p_gg", p.in.gg},
                           {"p_anio", p.anio},
                           {"p_rows", std::move(arr)},
                           {"p_compromiso", compromisoTesoreria("", p.fecha, moneda, p.totales.total, p.user.usuario)},
                           {"p_auditoria", auditoria}},
                     &answer);
    if (!s) {
        if (s.error().find(kMarcaCompromiso) != std::string::npos) *errorCompromiso = s.error();
        return Err(s.error());
    }
    // The key was taken by another order (another content, another user): nothing was written.
    if ((*otroEnvio = envioAjeno(answer))) return Err(std::string("clave de envío ajena"));
    (void)esEnvioRepetido(answer);
    OrdenGuardada g;
    g.nro = trimSpace(anyString(answer.value("nro", Value())));
    const Value ids = answer.value("ids", Value());
    if (ids.is_array())
        for (const auto& id : ids) g.ids.push_back(anyInt64(id));
    g.compromisoId = answer.value("compromiso_id", Value());
    g.auditoriaId = answer.value("auditoria_id", Value());
    if (g.nro.empty() || g.ids.size() != lineas.size())
        return Err("la base de datos no informó las filas guardadas (" + std::to_string(g.ids.size()) + " de " +
                   std::to_string(lineas.size()) + ")");
    return g;
}

// Only the rows this request stored, by their ids, in one transaction: never other lines that
// carry the number. True when the database answered that the removal is done.
bool retirarPropias(const OrdenGuardada& g) {
    Value ids = Value::array();
    for (int64_t id : g.ids) ids.push_back(id);
    Value answer;
    auto s = rpcJSON("quirsola_retirar_orden_no_confirmada",
                     Value{{"p_nro", g.nro}, {"p_ids", std::move(ids)}, {"p_compromiso_id", g.compromisoId},
                           {"p_auditoria_id", g.auditoriaId}},
                     &answer);
    return s && answer.contains("lineas");
}

bool lecturaConfirmada(const std::string& nro, size_t esperadas, const CreacionHooks& h) {
    for (int intento = 1; intento <= kLecturas; ++intento) {
        auto lineas = h.leerOrden ? h.leerOrden(nro) : cargarOrdenExacta(nro);
        if (lineas && lineas->size() == esperadas) return true;
        const int ms = 120 + 180 * (intento - 1);
        if (h.esperar) h.esperar(ms);
        else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return false;
}

}  // namespace

std::string errorPudoQuedarGuardada(std::string_view nro) {
    return "La orden " + std::string(nro) + " pudo quedar guardada: revise la lista de órdenes antes de volver a intentarlo.";
}

void setCreacionHooksForTest(CreacionHooks h) {
    std::lock_guard lock(hooksMu);
    hooks = std::move(h);
}

Value compromisoTesoreria(std::string_view nro, std::string_view fecha, std::string_view moneda, double total,
                          std::string_view usuario) {
    return Value{{"fecha", std::string(fecha)},
                 {"nro_orden", std::string(nro)},
                 {"moneda", monedaBD(moneda)},
                 {"total_oc", total},
                 {"monto_abonado", 0},
                 {"saldo_pendiente", total},
                 {"nro_operacion", ""},
                 {"observacion", "GENERADO AUTOMÁTICAMENTE AL EMITIR " + std::string(nro)},
                 {"tipo_movimiento", "COMPROMISO"},
                 {"medio_pago", ""},
                 {"porcentaje_tributario", 0},
                 {"monto_neto_proveedor", 0},
                 {"monto_retencion_detraccion", 0},
                 {"estado", "PENDIENTE"},
                 {"usuario", std::string(usuario)}};
}

std::string detalleAuditoriaCreacion(const OrdenPreparada& p, std::string_view moneda) {
    return "Origen: " + p.origen + " | CC: " + p.cc.CCBase + " | Proyecto: " + p.cc.Proyecto +
           " | Proveedor: " + p.in.proveedor_nombre + " | Total: " + fixedPoint(p.totales.total, 2) + " " +
           std::string(moneda) + " | Ítems: " + std::to_string(p.in.items.size());
}

namespace {

void crearOrden(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto body = decodeBody(r, kLimiteCuerpo);
    if (!body) return writeJSON(w, 400, fail(body.error()));
    auto in = decodeCrearOrdenInput(*body);
    if (!in) return writeJSON(w, 400, fail(in.error()));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    OrdenPreparada p;
    p.claveEnvio = std::move(*clave);
    p.user = sesion->user;
    p.in = std::move(*in);
    if (auto s = validarIdentidadesOrdenV52(p.in); !s) return writeJSON(w, 400, fail(s.error()));
    p.tipo = toUpperU(trimSpace(p.in.tipo));
    if (p.tipo != "OC" && p.tipo != "OS") return writeJSON(w, 400, fail(kErrTipo));
    auto fecha = fechaBD(p.in.fecha);
    if (!fecha) return writeJSON(w, 400, fail(fecha.error()));
    p.fecha = fecha->first;
    p.anio = fecha->second;
    if (p.in.items.empty() || p.in.items.size() > kMaxItems) return writeJSON(w, 400, fail(kErrItems));

    const std::string modo = toUpperU(trimSpace(p.in.guardar_modo));
    p.origen = normalizarNroOrdenEntrada(p.in.modificar_de);
    if (modo == "CORREGIR" || modo == "MOD") {
        if (p.origen.empty() || !RE2::PartialMatch(p.origen, patterns().nroOrden) || p.in.revision.empty())
            return writeJSON(w, 400, fail(kErrSinOrigen));
    } else if (modo != "NUEVA" && !modo.empty()) {
        return writeJSON(w, 400, fail(kErrModo));
    }
    if (modo == "CORREGIR") return handleCorregirOrdenMisma(w, p);

    // A key another order took is refused before the supplier and its address are written.
    if (p.origen.empty()) {
        auto previa = respuestaEnvioPrevio("quirsola_crear_orden", p.claveEnvio);
        if (!previa) return writeJSON(w, 500, fail(previa.error()));
        if (auto otra = *previa ? envioAjeno(**previa) : std::nullopt)
            return writeJSON(w, 409, failEnvioAjeno("orden " + trimSpace(anyString(otra->value("nro", Value())))));
    }
    // The cost centre the order names, read by its key.
    auto catalogo = leerPorClave({claveCCOrden(p.in)}, {});
    if (!catalogo) return writeJSON(w, 500, fail(catalogo.error()));
    auto cc = resolverCCOrden(catalogo->catalogo, nullptr, p.in);
    if (!cc) return writeJSON(w, 400, fail(cc.error()));
    p.cc = std::move(*cc);
    if (auto s = ensureProveedorMaster(p.in); !s) return writeJSON(w, 400, fail(s.error()));
    if (!trimSpace(p.in.proveedor_direccion).empty())
        (void)guardarDireccionRUC(p.in.proveedor_ruc, p.in.proveedor_nombre, p.in.proveedor_direccion,
                                  p.in.proveedor_ubigeo, false, kFuenteSeleccionOC);
    if (auto s = validarCodigosOrden(p.tipo, p.in); !s) return writeJSON(w, 400, fail(s.error()));
    for (size_t i = 0; i < p.in.items.size(); ++i) {
        const auto& it = p.in.items[i];
        if (!(it.cantidad > 0) || it.precio < 0 || trimSpace(it.descripcion).empty())
            return writeJSON(w, 400, fail(itemIncompleto(i + 1)));
    }
    // Quantities, prices and the discount the kardex, the books and the document can hold.
    if (auto s = revisarCifrasOrden(p.in); !s) return writeJSON(w, 400, fail(s.error()));
    p.totales = totalesOrden(p.in);
    if (auto s = revisarDescuento(p.totales); !s) return writeJSON(w, 400, fail(s.error()));
    if (!p.origen.empty()) {
        if (modo != "MOD") return writeJSON(w, 400, fail(kErrElijaModo));
        return guardarOrdenMod(w, p);
    }

    // New order: the database function draws the number and stores everything at once.
    const auto lineas = lineasOrden(p.in, p.tipo, "", p.fecha, p.cc, p.totales);
    const std::string moneda = anyString(lineas.front()["moneda"]);
    const CreacionHooks h = hooksActuales();
    if (h.antesDeGuardar) h.antesDeGuardar();
    std::string errorCompromiso;
    std::optional<Value> otroEnvio;
    auto guardada = guardarOrdenNueva(p, lineas, moneda, &errorCompromiso, &otroEnvio);
    if (!guardada && escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse(kOrdenPudoGuardarse));
    if (otroEnvio)
        return writeJSON(w, 409, failEnvioAjeno("orden " + trimSpace(anyString(otroEnvio->value("nro", Value())))));
    if (!guardada && !errorCompromiso.empty())
        return writeJSON(w, 500, fail(std::string(kErrCompromiso) + errorCompromiso));
    if (!guardada) return writeJSON(w, 500, fail(std::string(kErrNoGuardada) + guardada.error()));
    const std::string& nro = guardada->nro;
    if (!lecturaConfirmada(nro, lineas.size(), h)) {
        // A removal that did not answer may not have happened: the order may be stored, and a
        // retry would store a second one.
        if (!retirarPropias(*guardada)) {
            Value v = fail(errorPudoQuedarGuardada(nro));
            v["puede_estar_guardado"] = true;
            return writeJSON(w, 500, v);
        }
        return writeJSON(w, 500, fail(kErrNoConfirmada));
    }
    writeJSON(w, 200,
              Value{{"ok", true}, {"nro", nro}, {"total", p.totales.total}, {"message", std::string(kMsgOrdenCreada)}});
}

}  // namespace

void handleCrearOrdenAPI(Response& w, const Request& r) {
    // The save reads and writes the database many times (identities, address book, catalogue,
    // key, order): when it does not answer, the first call that waits in vain ends the save, and
    // staff are told the database is unreachable, not what the first check that read it needed.
    AtajoSinBase atajo;
    crearOrden(w, r);
    if (!AtajoSinBase::baseInalcanzable() || w.status == 200) return;
    // A write that went out and lost its answer stays "may be saved".
    const Value v = Value::parse(w.body, nullptr, false);
    if (v.is_object() && v.value("puede_estar_guardado", false)) return;
    writeJSON(w, 503, fail(kErrSinBase));
}

}  // namespace qz
