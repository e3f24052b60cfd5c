// The guide entry page and the guide draft preview: an unregistered guide form drawn as a draft
// sheet with its warnings.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "frame/app.h"
#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "guides/guia_tipos.h"

namespace qz {

inline constexpr std::string_view kErrSeleccioneOCBorrador = "Seleccione una OC";
inline constexpr std::string_view kErrDemasiadosItems = "Demasiados ítems";
inline constexpr std::string_view kErrPlantillaGuia = "Error de plantilla";
inline constexpr std::string_view kErrRenderizarGuia = "No se pudo renderizar la guía";
inline constexpr std::string_view kAvisoSobreSaldo = "Cantidad superior al saldo: ";
inline constexpr std::string_view kAvisoSinBienes = "No hay bienes seleccionados";
inline constexpr std::string_view kAvisoPeso = "Peso pendiente o inválido";
inline constexpr std::string_view kAvisoDirecciones = "Complete ambas direcciones";
inline constexpr std::string_view kAvisoDestinatario = "Destinatario pendiente";
inline constexpr std::string_view kAvisoAgencia = "Complete datos de la agencia";
inline constexpr std::string_view kAvisoObservacion = "Observación supera 248 caracteres";
inline constexpr size_t kMaxBienesBorrador = 500;
inline constexpr std::string_view kErrRolRegistrarGuias = "Su rol no puede registrar guías";

// One good as the entry page shows it.
struct guidePreviewItem {
    std::string Codigo, Descripcion, UM;  // UM: as stored on the order line
    double Cantidad = 0;                  // to dispatch
    double Saldo = 0;                     // the line's balance
};

// The registration form plus what the page knows of the loaded order.
struct guidePreviewInput : CrearGuiaInput {
    std::string Proyecto, CC, Destinatario, RUC;
    std::vector<guidePreviewItem> Detalle;
};

// What the draft template receives.
struct guidePreviewDoc : guidePreviewInput {
    std::string Empresa, EmpresaRUC, EmpresaDireccion, Logo, MotivoTexto;
    std::vector<std::string> Advertencias;
    bool Agencia = false;
};

// Keys in any case; a field of the wrong kind makes the body unreadable.
Result<guidePreviewInput> decodeGuidePreviewInput(const Value& body);

// The draft of the form with the issuer of the profile; refuses only a number that is not an OC
// and more than 500 goods. Everything else that is missing or wrong becomes a warning.
Result<guidePreviewDoc> draftGuide(const guidePreviewInput& in, const CompanyProfile& perfil);

// The sheet as HTML (template errors carry the two texts of the route).
Result<std::string> guideDraftHTML(const guidePreviewDoc& d);

void handleGuidePreview(Response& w, const Request& r);  // POST /api/guias/vista-previa
void handleNuevaGuiaPage(Response& w, const Request& r);  // GET /module/guias/nueva

}  // namespace qz
