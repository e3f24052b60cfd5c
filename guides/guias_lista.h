// The guides register (every guide item with its order, cost centre and states, and the actions
// on each guide) and the control workbook of one guide.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "frame/writers.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kEnlaceEG07 = "PORTAL SUNAT / EG07";
inline constexpr std::string_view kEnlaceSinOC = "SIN OC";
inline constexpr std::string_view kEnlaceOCNoEncontrada = "OC NO ENCONTRADA";
inline constexpr std::string_view kEnlaceCompleto = "OC → C.C. → PROYECTO";
inline constexpr std::string_view kEnlaceSinDestinatario = "C.C. SIN DESTINATARIO VALIDADO";
inline constexpr std::string_view kEnlaceValidarCC = "VALIDAR DESTINATARIO DEL C.C.";
inline constexpr std::string_view kErrGuiaInvalida = "Guía inválida";
inline constexpr std::string_view kHojaControl = "Control GRE";
inline constexpr std::string_view kTituloControl = "CONTROL INTERNO GRE - NO ES DOCUMENTO TRIBUTARIO";

// The 16 columns the register reads.
extern const char* const kColumnasRegistroGuias;
// The bd_control columns the register reads of the order lines (registroGuias and the catalogue it
// links to); the page asks for no others.
extern const char* const kColumnasLineasRegistroGuias;

// One line of the register: one guide row.
struct GuiaVista {
    bool Primera = false, Anulada = false, PuedeEnviar = false;
    // Refused by SUNAT (at the send or in its CDR) and not annulled: nothing to send or recover.
    bool Rechazada = false;
    int64_t ID = 0;
    std::string NroGuia, Fecha, NroOC, CCBase, CCVigente, Proyecto, Cliente, RUC, Unidad, CodigoProducto;
    std::string Estado, EstadoSunat, PuntoPartida, PuntoLlegada, Enlace;
    // Why the service refused the send, or why it stays uncertain: its code and message.
    std::string MotivoSunat;
    double Cantidad = 0;
};

struct RegistroGuias {
    std::vector<GuiaVista> Rows;
    int64_t Count = 0, Linked = 0, SinOC = 0;
};

// The supplier's fiscal address of an order line (ruc, cliente); obtenerProveedorOC unless a
// test gives another.
using DomicilioProveedor = std::function<std::string(std::string_view ruc, std::string_view nombre)>;

// The register over the rows given newest first, the catalogue and its current order lines, and
// the filter as typed; the send test looks at every row of a guide, shown or not.
RegistroGuias registroGuias(FilasVista filas, const Catalogo& catalogo, std::string_view q,
                            const DomicilioProveedor& domicilio);

// The control workbook's sheet of one guide (rows in id order).
xlsxSheet hojaControlGuia(std::string_view nro, FilasVista filas);

void handleGuias(Response& w, const Request& r);          // GET /module/guias (module dispatcher)
void handleGuiaExcelV50(Response& w, const Request& r);   // GET /api/guias/excel

}  // namespace qz
