// The despatch JSON of one guide as the APIsPERU despatch API takes it: the SUNAT reason and unit
// tables, the build from guide rows and order lines, the gaps older rows fill, the minimum a send
// needs, and the stored copy that freezes a guide once its send has been claimed.
#pragma once
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/app.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kErrGuiaVacia = "guía vacía";
inline constexpr std::string_view kErrCorrelativoGuia = "correlativo de guía inválido";
inline constexpr std::string_view kErrModalidadNoReconocida = "Modalidad de transporte no reconocida";
inline constexpr std::string_view kErrAgenciaIncompleta = "RUC o razón social de agencia incompletos";
inline constexpr std::string_view kErrAgenciaConductor =
    "Agencia: faltan datos reales del conductor/vehículo. No se inventarán identidades ni licencias";
inline constexpr std::string_view kErrDestinatarioIncompleto =
    "destinatario incompleto: falta RUC/DNI o razón social del cliente del C.C.";
inline constexpr std::string_view kErrPartidaVacia = "punto de partida vacío: falta domicilio fiscal del proveedor";
inline constexpr std::string_view kErrLlegadaVacia = "punto de llegada vacío: falta lugar de entrega de la OC";
inline constexpr std::string_view kErrMotivoIncompleto = "motivo de traslado incompleto";
inline constexpr std::string_view kErrGuiaSinItems = "guía sin ítems";

inline constexpr std::string_view kIndicadorAgenciaConductor = "SUNAT_Envio_IndicadorVehiculoConductoresTransp";
inline constexpr std::string_view kIndicadorM1L = "SUNAT_Envio_IndicadorTrasladoVehiculoM1L";
inline constexpr size_t kMaxObservacionDespacho = 248;
// Lengths the despatch service accepts, in characters.
inline constexpr size_t kMaxTextoSUNAT = 100;            // addresses, names, reason's description
inline constexpr size_t kMaxDescripcionItemSUNAT = 250;
inline constexpr size_t kMaxCodigoItemSUNAT = 16;
inline constexpr size_t kMaxObservacionSUNAT = 250;

// The bd_control columns a new build reads, every version of every order.
extern const char* const kColumnasLineasDespacho;

// ---- code tables (also read by the draft preview) ----

// (code, description) of a reason of transfer.
std::pair<std::string, std::string> motivoSunat(std::string_view motivo);
// The SUNAT unit code of a unit text; a text outside the table comes back as given.
std::string unidadSunat(std::string_view um);

// ---- the build ----

// Writes the small-vehicle transport keys into envio; a plate that does not normalise leaves
// envio untouched and gives its error.
Status configurarEnvioM1L(Value& envio, std::string_view placa);

// The JSON of one guide from all its rows (the first carries the header) and order lines given
// newest first, with the issuer and the clock passed in, so the build is a pure function.
Result<Value> buildGuidePayload(const Rows& filas, const Rows& lineas, const CompanyProfile& perfil,
                                const std::tm& ahora);
// The same with the company profile as it stands and the local clock.
Result<Value> buildGuidePayload(const Rows& filas, const Rows& lineas);

// The stored despatch JSON of a guide (detalle_json.sunat_payload of the first row, held as an
// object or as JSON text); nothing when absent or an empty object.
std::optional<Value> guidePayloadSnapshot(const Rows& filas);

// The supplier record look-up of an order line (ruc, cliente); obtenerProveedorOC unless a test
// gives another.
using BuscarProveedor = std::function<Value(std::string_view ruc, std::string_view nombre)>;
// The order lines of the orders the guide rows name, in the order given: the build and the
// enrichment of those rows read them exactly as they read every line.
Rows lineasDeLaGuia(FilasVista lineas, const Rows& filas);
// Copies of the rows with the blanks older rows may have filled from the order and the catalogue.
Rows enrichGuideRows(const Rows& filas, const Rows& lineas, const CatalogoCC& catalogo,
                     const BuscarProveedor& proveedor);

// The recipient address replaced by the master's fiscal address when the master row is that very
// document and has one.
void aplicarDomicilioMaestro(Value& payload, const std::optional<Row>& maestro);

// The content a send requires, checked in a fixed order: everything the service would refuse
// (the rules of reglasServicioGRE after the minimum content).
Status validateGuidePayload(const Value& payload);

// ---- what the despatch service refuses ----

// One item as the service reads it.
struct ItemServicioGRE {
    std::string codigo, descripcion, unidad;
    double cantidad = 0;
    bool operator==(const ItemServicioGRE&) const = default;
};
// The parts of a guide the service judges. Read from a despatch JSON before a send, and built by
// the registration before the guide exists, so that no guide is registered that could never be
// sent and both refuse it with the same words.
struct ContenidoServicioGRE {
    std::string ubigeoPartida, ubigeoLlegada;
    std::string numDocDestinatario;
    std::string fechaEmision, fechaTraslado;  // yyyy-mm-dd; compared only when both are dates
    double pesoTotal = 0;
    std::string direccionPartida, direccionLlegada, direccionDestinatario;
    std::string razonDestinatario, razonTransportista, desTraslado, observacion;
    std::vector<ItemServicioGRE> items;
    bool operator==(const ContenidoServicioGRE&) const = default;
};
ContenidoServicioGRE contenidoServicioGRE(const Value& payload);
// The rules in a fixed order; the first one broken gives its text, naming the value refused.
Status reglasServicioGRE(const ContenidoServicioGRE& c);
// A unit code of SUNAT's catalogue 03.
bool unidadCatalogo03(std::string_view codigo);

// ---- the loader the send uses ----

struct GuiaConPayload {
    Rows filas;      // as read when the JSON is stored; enriched copies for a new build
    Value payload;
    bool guardado = false;  // true: the stored JSON, never rebuilt
};
// All rows of the guide and its JSON: the stored one when there is one, else a new build over
// the catalogue and every order line. Read failures and build errors are returned unchanged.
Result<GuiaConPayload> guiaRowsAndPayload(std::string_view nroGuia);

}  // namespace qz
