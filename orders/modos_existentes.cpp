// Save modes of an existing order: the same-number correction and the MOD, both carried out by
// database functions, guarded by the order revision and confirmed by reading the order back.
#include <cstdio>

#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "orders/cambios.h"
#include "orders/creacion.h"
#include "orders/lineas.h"

namespace qz {

namespace {

constexpr const char* kErrModSerie =
    "La MOD conserva el tipo y la serie original. Use una orden nueva si cambia OC/OS o GG.";
constexpr const char* kErrModRevision =
    "La orden cambió o no se cargó correctamente. Vuelva a cargarla antes de generar MOD.";
constexpr const char* kErrModNoConfirmada =
    "La MOD se ejecutó pero no se pudo confirmar la lectura. Vuelva al buscador antes de reintentar.";

constexpr const char* kErrFaltaNro = "Falta la OC/OS que desea corregir";
constexpr const char* kErrNoEncontrada = "Orden no encontrada";
constexpr const char* kErrVersionInactiva =
    "No se puede corregir sobre el mismo número una versión REEMPLAZADA/ANULADA. Cargue la versión vigente.";
constexpr const char* kErrCambioTipo =
    "Cambiar una OC a OS (o viceversa) requiere un documento nuevo/MOD; el mismo número conserva su tipo.";
constexpr const char* kErrCambioSerie =
    "El mismo número conserva su serie normal o GG; use un documento nuevo para cambiar de serie";
constexpr const char* kErrCorrRevision =
    "La orden cambió o no se cargó por completo. Vuelva a cargarla antes de corregir.";
constexpr const char* kErrProveedor = "Proveedor/RUC obligatorios";
constexpr const char* kErrCorrNoGuardada = "No se guardó la corrección: ";

// A refusal of the database function in its own words; any other failure as the client told it.
std::string enSusPalabras(const std::string& error) {
    const std::string motivo = mensajeDeLaBase(error);
    return motivo.empty() ? error : motivo;
}
constexpr const char* kErrCorrNoConfirmada =
    "Supabase ejecutó la corrección pero no pudo confirmarse la lectura actualizada. Vuelva a cargar la orden antes de "
    "imprimir.";
constexpr const char* kErrCorrNoCoincide =
    "La lectura posterior no coincide con lo confirmado. Vuelva a cargar antes de imprimir.";

constexpr const char* kFuncionMod = "quirsola_modificar_orden_v35";

bool esGG(std::string_view nro) { return toUpperU(baseCodigo(nro)).find("-GG") != std::string::npos; }

Value comoLista(const std::vector<Value>& lineas) {
    Value arr = Value::array();
    for (const auto& l : lineas) arr.push_back(l);
    return arr;
}

std::string itemIncompleto(size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Ítem %zu incompleto", n);
    return buf;
}

Value respuestaMod(const Value& answer) {
    return Value{{"ok", true},
                 {"nro", trimSpace(anyString(answer.value("nro", Value())))},
                 {"total", answer.value("total", Value())},
                 {"message", std::string(kMsgModConfirmada)}};
}

std::string modRegistrada(const Value& answer) {
    return "MOD " + trimSpace(anyString(answer.value("nro", Value())));
}

}  // namespace

void guardarOrdenMod(Response& w, OrdenPreparada& p) {
    const std::string& origen = p.origen;
    if (origen.rfind(p.tipo + "-", 0) != 0 || p.in.gg != esGG(origen))
        return writeJSON(w, 409, fail(kErrModSerie));
    auto fuente = cargarOrdenExacta(origen);
    // A MOD already made by this form has moved the revision on: its repeat is answered before
    // the revision check would refuse it. Looked up after the order was read, so a MOD that read
    // shows is found here too.
    auto previa = respuestaEnvioPrevio(kFuncionMod, p.claveEnvio);
    if (!previa) return writeJSON(w, 500, fail(previa.error()));
    if (*previa) {
        if (auto otra = envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno(modRegistrada(*otra)));
        return writeJSON(w, 200, respuestaMod(**previa));
    }
    if (!fuente || fuente->empty() || p.in.revision.empty() || p.in.revision != revisionOrden(*fuente))
        return writeJSON(w, 409, fail(kErrModRevision));

    // The function gives the new version its number; the lines carry the source's meanwhile.
    const auto lineas = lineasOrden(p.in, p.tipo, origen, p.fecha, p.cc, p.totales);
    Value answer;
    Value argumentos{{"p_origen", origen},
                     {"p_rows", comoLista(lineas)},
                     {"p_expected", comoLista(*fuente)},
                     {"p_usuario", p.user.usuario},
                     {"p_nombre", p.user.nombreCompleto}};
    if (!p.claveEnvio.empty()) argumentos["p_clave"] = p.claveEnvio;
    auto s = rpcJSON(kFuncionMod, argumentos, &answer);
    if (!s && escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("La MOD pudo quedar guardada"));
    if (!s) return writeJSON(w, 409, fail(enSusPalabras(s.error())));
    if (auto otra = envioAjeno(answer)) return writeJSON(w, 409, failEnvioAjeno(modRegistrada(*otra)));
    (void)esEnvioRepetido(answer);

    const std::string nro = trimSpace(anyString(answer.value("nro", Value())));
    const Value filas = answer.value("rows", Value());
    auto leidas = nro.empty() ? Result<std::vector<Value>>(std::vector<Value>{}) : cargarOrdenExacta(nro);
    // An unconfirmed MOD is reported, never undone: the function's work stays in place.
    if (!leidas || nro.empty() || leidas->size() != p.in.items.size() || !ordenLecturaConfirmada(*leidas, filas))
        return writeJSON(w, 500, fail(kErrModNoConfirmada));
    writeJSON(w, 200, respuestaMod(answer));
}

void handleCorregirOrdenMisma(Response& w, OrdenPreparada& p) {
    const std::string nro = normalizarNroOrdenEntrada(p.in.modificar_de);
    if (nro.empty()) return writeJSON(w, 400, fail(kErrFaltaNro));
    auto guardadas = cargarOrdenExacta(nro);
    if (!guardadas) return writeJSON(w, 500, fail(guardadas.error()));
    if (guardadas->empty()) return writeJSON(w, 404, fail(kErrNoEncontrada));
    const Value& primera = guardadas->front();

    const std::string estado = toUpperU(trimSpace(anyString(primera.value("estado_pago", Value()))));
    if (estado.find("REEMPLAZ") != std::string::npos || estado.find("ANULAD") != std::string::npos)
        return writeJSON(w, 409, fail(kErrVersionInactiva));
    std::string tipoGuardado = toUpperU(trimSpace(anyString(primera.value("tipo_orden", Value()))));
    if (tipoGuardado.empty()) tipoGuardado = nro.rfind("OS-", 0) == 0 ? "OS" : "OC";
    if (p.tipo != tipoGuardado) return writeJSON(w, 409, fail(kErrCambioTipo));
    if (p.in.gg != esGG(nro)) return writeJSON(w, 409, fail(kErrCambioSerie));
    if (p.in.revision.empty() || p.in.revision != revisionOrden(*guardadas))
        return writeJSON(w, 409, fail(kErrCorrRevision));
    if (trimSpace(p.in.proveedor_ruc).empty() || trimSpace(p.in.proveedor_nombre).empty())
        return writeJSON(w, 400, fail(kErrProveedor));

    auto catalogo = leerPorClave({claveCCOrden(p.in)}, {});
    if (!catalogo) return writeJSON(w, 500, fail(catalogo.error()));
    auto cc = resolverCCOrden(catalogo->catalogo, &primera, p.in);
    if (!cc) return writeJSON(w, 400, fail(cc.error()));
    if (auto v = validarCodigosOrden(p.tipo, p.in); !v) return writeJSON(w, 400, fail(v.error()));
    for (size_t i = 0; i < p.in.items.size(); ++i) {
        const auto& it = p.in.items[i];
        if (!(it.cantidad > 0) || it.precio < 0 || trimSpace(it.descripcion).empty())
            return writeJSON(w, 400, fail(itemIncompleto(i + 1)));
    }
    if (auto s = revisarCifrasOrden(p.in); !s) return writeJSON(w, 400, fail(s.error()));
    const TotalesOrden t = totalesOrden(p.in);
    if (auto s = revisarDescuento(t); !s) return writeJSON(w, 400, fail(s.error()));

    Value answer;
    auto s = rpcJSON("quirsola_corregir_orden_v35",
                     Value{{"p_nro", nro},
                           {"p_header", cabeceraCorreccion(p.in, p.tipo, p.fecha, *cc, t)},
                           {"p_items", itemsCorreccion(p.in, p.tipo)},
                           {"p_expected", comoLista(*guardadas)},
                           {"p_usuario", p.user.usuario},
                           {"p_nombre", p.user.nombreCompleto}},
                     &answer);
    if (!s && escrituraSinRespuesta())
        return writeJSON(w, 500, failPudoGuardarse("La corrección de la orden " + nro + " pudo quedar guardada"));
    if (!s) return writeJSON(w, 409, fail(std::string(kErrCorrNoGuardada) + enSusPalabras(s.error())));

    auto leidas = cargarOrdenExacta(nro);
    if (!leidas || leidas->size() != p.in.items.size()) return writeJSON(w, 500, fail(kErrCorrNoConfirmada));
    if (!ordenLecturaConfirmada(*leidas, answer.value("rows", Value())))
        return writeJSON(w, 409, fail(kErrCorrNoCoincide));
    writeJSON(w, 200,
              Value{{"ok", true},
                    {"nro", nro},
                    {"total", anyFloat(answer.value("total", Value()))},
                    {"message", std::string(kMsgCorreccionConfirmada)},
                    {"confirmado", true}});
}

}  // namespace qz
