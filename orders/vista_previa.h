// Draft previews: the gate, form reading and draft writing shared by the order and guide previews,
// and the order preview (an unsaved order shown as a draft official document).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "orders/documento.h"
#include "orders/formulario.h"

namespace qz {

// ---- the shared gate (vista_previa_puerta.cpp) ----

inline constexpr size_t kPreviewBodyLimit = 4u << 20;  // the whole request body
inline constexpr size_t kPreviewJSONLimit = 1u << 20;  // the JSON text of the draft
inline constexpr std::string_view kPreviewCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'; sandbox allow-same-origin";
inline constexpr std::string_view kDraftMarker = R"(<meta name="quirsola-preview" content="draft">)";
inline constexpr std::string_view kBorradorGrande = "Borrador demasiado grande";

// No-cache, the content policy and nosniff: carried by every answer after the gate.
void previewSecurityHeaders(Response& w);

// POST only (plain text 405), then a session that may operate logistics (its guard's JSON
// answers); then the preview headers. False: an answer is written and the caller stops.
bool previewAllowed(Response& w, const Request& r);

// The posted draft as one JSON value: a JSON body, or the JSON text in the field `payload` of a
// urlencoded form (the new-tab action). A null draft reads as an empty object, so it decodes into
// an untouched record. Each preview decodes the value into its own record (keys in any case).
Result<Value> decodePreview(const Request& r);

// The HTML with the draft marker right after the first "<head>", answered 200 as text/html.
void writeDraftHTML(Response& w, std::string_view html);

// An entry page template with the shared draft viewer (window.qzVisorBorrador) put before its
// first "</head>", or at the end of the layout's head for a page built on the layout, so every
// page that previews a draft draws it through the same allow-list.
std::string withDraftViewer(std::string_view pageTemplate);

// ---- the order preview (vista_previa_orden.cpp) ----

inline constexpr std::string_view kPorAsignar = "POR ASIGNAR";
inline constexpr std::string_view kTipoInvalido = "Tipo inválido";
inline constexpr std::string_view kMaximoItems = "Máximo 500 ítems";
inline constexpr std::string_view kDescuentoFuera = "Descuento fuera del subtotal";
inline constexpr std::string_view kNoRenderizar = "No se pudo renderizar";

// The order form plus the number the entry page shows in its number preview.
struct orderPreviewInput : CrearOrdenInput {
    std::string Numero;  // numero_previo
};
Result<orderPreviewInput> decodeOrderPreviewInput(const Value& body);

// The number the draft shows: the previewed number when it is a whole order number of the
// draft's type, else "POR ASIGNAR"; a modification shows the number it modifies.
std::string numeroBorrador(std::string_view tipo, std::string_view numeroPrevio, std::string_view modificarDe);

// The draft document of an unsaved order, pictures included (no signatures).
Result<officialOrderDoc> draftOrder(const orderPreviewInput& in);

void handleOrderPreview(Response& w, const Request& r);  // POST /api/ordenes/vista-previa

}  // namespace qz
