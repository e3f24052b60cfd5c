// Guide registration: the checks of a posted dispatch, the call of quirsola_crear_guia, and the
// reading of one guide's rows that every guide operation shares.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "guides/despacho_json.h"
#include "guides/guia_tipos.h"
#include "masterdata/catalogo.h"

namespace qz {

// ---- texts ----
inline constexpr std::string_view kMsgGuiaRegistrada =
    "Despacho registrado. Esta guía es INTERNA; todavía no se envió a SUNAT.";
inline constexpr std::string_view kErrObservacionLarga = "La observación SUNAT admite como máximo 248 caracteres";
inline constexpr std::string_view kErrConfirmeDespacho =
    "Debe confirmar el despacho físico antes de registrar la guía interna";
inline constexpr std::string_view kErrSeleccioneOC = "Seleccione una OC vigente";
inline constexpr std::string_view kErrOCNoVigente = "La OC ya no está vigente o no existe";
inline constexpr std::string_view kErrOrdenServicio =
    "Las Órdenes de Servicio no generan Guía de Remisión. Seleccione una OC de productos/materiales.";
inline constexpr std::string_view kErrSinDestinatario =
    "El Centro de Costo de la orden no tiene destinatario (cliente/RUC) validado. Abra C.C./Proyectos y complete "
    "ese C.C.; QUIRSOLA no usará el proveedor de la OC como destinatario de la GRE.";
inline constexpr std::string_view kErrSinItems = "No hay ítems para despachar";
inline constexpr std::string_view kErrItemInvalido = "Ítem de OC inválido";
inline constexpr std::string_view kErrSinCantidad = "Indique al menos una cantidad a despachar";
inline constexpr std::string_view kErrDirecciones = "Complete dirección de partida y llegada";
inline constexpr std::string_view kErrUbigeos =
    "Confirme el ubigeo de seis dígitos de partida y llegada; no se asignará Lima por defecto";
inline constexpr std::string_view kErrPeso = "Ingrese un peso válido";
inline constexpr std::string_view kErrFechaEntrega = "Ingrese una fecha de entrega válida";
inline constexpr std::string_view kErrMotivo = "Seleccione el motivo de traslado; para OTROS debe especificar el motivo";
inline constexpr std::string_view kErrModalidad = "Seleccione una modalidad de transporte válida";
inline constexpr std::string_view kErrRUCAgencia = "Indique RUC válido de la agencia";
inline constexpr std::string_view kErrConductorIncompleto =
    "Si informa vehículo y conductor de agencia, complete placa, DNI y licencia real; o deje los tres vacíos";
inline constexpr std::string_view kErrReniecIncompleto = "RENIEC no devolvió nombres y apellidos completos";
inline constexpr std::string_view kErrPlacaM1L =
    "Para vehículo M1/L indique una placa válida de 6 a 8 caracteres alfanuméricos";
inline constexpr std::string_view kErrNoTransaccional = "No se pudo registrar el despacho de forma transaccional: ";
inline constexpr std::string_view kErrSinNumeroGuia = "Supabase no devolvió el número de guía";
inline constexpr std::string_view kErrFaltaNroGuia = "Falta número de guía";

inline constexpr std::string_view kFuncionCrearGuia = "quirsola_crear_guia";
inline constexpr size_t kMaxObservacionGuia = 248;
// A quantity may pass the open balance by this much (rounding of the entry page), not more.
inline constexpr double kToleranciaSaldo = 0.0001;

// ---- guide numbers and rows ----

// Trimmed, a JSON-quoted form unquoted (left as it is when the quotes do not read), upper-cased.
std::string normalizarNroGuiaEntrada(std::string_view texto);
// Every bd_guias row of one guide, id ascending, each carrying exactly the canonical number.
Result<Rows> buscarFilasGuia(std::string_view nroGuia, std::string_view columnas);

// ---- transport rules (also read by the despatch JSON) ----
bool esVehiculoM1L(std::string_view modalidad);
Result<std::string> normalizarPlacaM1L(std::string_view placa);

// ---- pure checks of a registration, in the order the handler applies them ----

// Trims and upper-cases the observation; more than 248 code points is refused.
Status normalizarObservacionGuia(std::string& observacion);

// An order number as the guides compare it: the column's text trimmed and in upper case. A view of
// the row's own text when it is stored that way already (the usual case, no copy), else of
// propia, which then holds the normalised text.
std::string_view claveOrdenGuia(FilaVista fila, std::string_view columna, std::string& propia);
// The lines of current orders whose nro_oc is the order number in any letter case, in their order.
Rows lineasDeOrdenGuia(FilasVista vigentes, std::string_view nroOC);
// Service orders make no guide: the first line's type is OS or the number begins with "OS-".
bool esOrdenServicioGuia(std::string_view nroOC, FilaVista primeraLinea);

// The recipient of a guide: the order's cost centre with the order's own end client.
struct DestinatarioGuia {
    std::string documento, nombre;   // nombre: as catalogued, until replaced by the verified name
    std::string centroCosto, proyecto;
    bool operator==(const DestinatarioGuia&) const = default;
};
// Never the order's supplier; kErrSinDestinatario unless the cost centre is found, ACTIVO, and
// names a client that is not itself a document, with an 11- or 8-digit document.
Result<DestinatarioGuia> destinatarioGuia(const Row& primeraLinea, const CatalogoCC& catalogo);

// The items kept for the database function (a quantity of 0 is a line not dispatched and skipped
// unseen; a negative one is refused, never dropped), each tested on its own against its line's
// balance as read.
Result<std::vector<GuiaItemInput>> itemsDespachoGuia(const std::vector<GuiaItemInput>& items, const Rows& lineas);

// Addresses, ubigeos (trimmed in place), weight, delivery date and reason.
Status validarDatosTrasladoGuia(CrearGuiaInput& in);

// The official look-ups the transport check needs; the real ones unless a test gives others.
struct VerificadorIdentidad {
    std::function<Result<std::string>(std::string_view)> nombre;   // nombreVerificadoV52
    std::function<Result<Value>(std::string_view)> identidad;      // identidadVerificadaV52
    static VerificadorIdentidad oficial();
};

// The transport of a guide as it will be stored.
struct TransporteGuia {
    bool m1l = false;
    std::string modalidad;  // trimmed, upper case
    std::string transRUC, transRazon, transMTC;
    std::string placa, conductorDoc, conductorLicencia, conductorNombres, conductorApellidos;
    bool operator==(const TransporteGuia&) const = default;
};
Result<TransporteGuia> validarTransporteGuia(const CrearGuiaInput& in, const VerificadorIdentidad& verificar);

// Everything resolved for one registration.
struct RegistroGuia {
    std::string nroOC;        // trimmed, upper case
    std::string fecha;        // dd/mm/yyyy
    DestinatarioGuia destinatario;
    TransporteGuia transporte;
    std::vector<GuiaItemInput> items;
};
// What the despatch service will judge of this registration, read as the send will read it from
// the stored rows: texts as stored, each item's order line, and the recipient's address from its
// master row when that row is the recipient's and has one. reglasServicioGRE refuses it with the
// words a send would use.
ContenidoServicioGRE contenidoServicioRegistro(const CrearGuiaInput& in, const RegistroGuia& reg, const Rows& lineas,
                                               const std::optional<Row>& maestro);
// The three arguments of quirsola_crear_guia.
Value argumentosCrearGuia(const CrearGuiaInput& in, const RegistroGuia& reg, std::string_view usuario);
// The detalle_cambio text of the registration's audit row.
std::string detalleAuditoriaGuia(const CrearGuiaInput& in, const RegistroGuia& reg);

// POST /api/guias/nueva
void handleCrearGuiaAPI(Response& w, const Request& r);

}  // namespace qz
