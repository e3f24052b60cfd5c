// Warehouse receptions: the lines of current purchase orders with their received quantity, the
// warehouse page, the reception and reversal interfaces and the printable entry note (NIA).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"

namespace qz {

// One line of the warehouse list.
struct AlmacenVista {
    int64_t ID = 0;
    std::string NroOC;
    std::string Fecha;
    std::string RUC;
    std::string Proveedor;
    std::string Proyecto;
    std::string CC;
    std::string Codigo;
    std::string Descripcion;
    std::string UM;
    std::string Moneda;
    std::string Estado;
    double Pedida = 0;
    double Recibida = 0;
    double Saldo = 0;
    double Costo = 0;

    bool operator==(const AlmacenVista&) const = default;
};

inline constexpr std::string_view kRecibidoTotal = "RECIBIDO 100%";
inline constexpr std::string_view kRecepcionParcial = "RECEPCIÓN PARCIAL";
inline constexpr std::string_view kPendiente = "PENDIENTE";

// The line as the page's rows read it (what a row shows and its Elegir button carries); one such
// value is made for every line of the list.
Value almacenJSON(const AlmacenVista& v);

// The columns of a reception row every reader asks for (the entry note leaves out the last three).
extern const char* const kColumnasRecepcion;
extern const char* const kColumnasNia;

// Active received quantity per order-line id, over reception rows of any state.
std::unordered_map<int64_t, double> recibidoPorLinea(FilasVista recepciones);

// The warehouse lines of the given lines of current orders (in their order): OC lines whose
// line is not NO-KARDEX (lineaNoKardex), each with its received quantity, balance and state.
std::vector<AlmacenVista> lineasAlmacen(FilasVista vigentes, const std::unordered_map<int64_t, double>& recibido);

// The line of the replaced version each MOD line took over (new line id -> replaced line id),
// chosen as the MOD chose it: the lines of the replaced version carry "REEMPLAZADA POR <new
// number>"; each new line, in item order, takes the first of them with the same product code,
// then each new line still without one the first line left with the same item number. The lines
// are those of every part, in order.
std::unordered_map<int64_t, int64_t> lineasTomadasPorMOD(std::initializer_list<FilasVista> partes);

// What entered each line counting the lines it took over through every earlier version.
std::unordered_map<int64_t, double> ingresadoConHistoria(FilasVista vigentes,
                                                         const std::unordered_map<int64_t, int64_t>& tomadas,
                                                         const std::unordered_map<int64_t, double>& porLinea);

// The state of a line from its ordered and received quantity and its balance.
std::string estadoRecepcion(double pedida, double recibida, double saldo);

// The newest receptions the warehouse page lists (newest first, the columns kColumnasRecepcion
// names, up to kRecepcionesVisibles) and the active received quantity per order line (of every
// reception).
inline constexpr size_t kRecepcionesVisibles = 250;
struct RecepcionesActivas {
    TablaFilas filas;
    std::unordered_map<int64_t, double> recibido;
};
Result<RecepcionesActivas> obtenerRecepcionesActivas();

// The bd_control columns the warehouse reads of the current lines (lineasAlmacen, the MOD history
// and the catalogue); the page asks for no others.
extern const char* const kColumnasLineasAlmacen;

// The warehouse lines and the newest receptions, newest first.
struct VistaAlmacen {
    std::vector<AlmacenVista> lineas;
    TablaFilas recepciones;
};
Result<VistaAlmacen> almacenVista();

// The page filters, both already trimmed and upper-cased.
struct FiltroAlmacen {
    std::string q;
    std::string estado;
};
bool pasaFiltroAlmacen(const AlmacenVista& v, const FiltroAlmacen& f);

// Body of /api/almacen/recepcion.
struct RecepcionInput {
    int64_t control_id = 0;
    double cantidad = 0;
    std::string guia_proveedor;
    std::string factura_proveedor;
    std::string responsable;
};
// Body of /api/almacen/revertir.
struct RevertirRecepcionInput {
    int64_t id = 0;
    std::string motivo;
};
// Keys in any case, unknown keys ignored; a value of the wrong kind (an id that is not a whole
// number among them) makes the body undecodable.
Result<RecepcionInput> decodeRecepcionInput(const Value& body);
Result<RevertirRecepcionInput> decodeRevertirRecepcionInput(const Value& body);

// The p_payload of quirsola_registrar_recepcion: a blank responsable becomes the user's full name.
Value recepcionPayload(const RecepcionInput& in, std::string_view usuario, std::string_view nombreCompleto);
// Audit detail of a reception: "Cant %.2f | Guía %s | Factura %s".
std::string detalleRecepcion(const RecepcionInput& in);

// ---- handlers ----
void handleAlmacen(Response& w, const Request& r);                 // /module/almacen (dispatcher key "almacen")
void handleRecepcionAPI(Response& w, const Request& r);            // /api/almacen/recepcion
void handleRevertirRecepcionAPI(Response& w, const Request& r);    // /api/almacen/revertir
void handleNiaPage(Response& w, const Request& r);                 // /module/almacen/nia

}  // namespace qz
