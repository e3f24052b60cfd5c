// EG07 import: guides issued by hand on SUNAT's portal, read from their UBL DespatchAdvice XML
// and stored as bd_guias rows marked as imported.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

// ---- texts and marks ----
inline constexpr std::string_view kEG07OrdenAsociada = "PORTAL-SUNAT-EG07";
inline constexpr std::string_view kEG07Estado = "IMPORTADA EG07 SUNAT";
inline constexpr std::string_view kEG07EstadoSunat = "EMITIDA PORTAL SUNAT";
inline constexpr std::string_view kEG07Origen = "EG07 XML";
inline constexpr std::string_view kErrEG07SinGuiaOLineas = "XML EG07 sin número de guía o sin líneas";
inline constexpr std::string_view kErrEG07RolPagina = "Su rol no puede importar guías";
inline constexpr std::string_view kErrEG07LecturaForm = "No se pudo leer los XML: ";
inline constexpr std::string_view kErrEG07SinArchivos = "Seleccione al menos un XML EG07";

// The form reader keeps this much of the files; each file is read up to kEG07MaxArchivo.
inline constexpr size_t kEG07MaxMemoria = 31457280;  // 30 MiB
inline constexpr size_t kEG07MaxArchivo = 10485760;  // 10 MiB

// ---- generic element tree ----

// One element: local name as written (prefix kept), attributes, own character data, children.
struct xmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;  // own character data (text and CDATA children), untrimmed
    std::vector<xmlNode> children;
};

// Names compare by local name (after the last ":") in any letter case.
bool xmlNombreIgual(std::string_view written, std::string_view wanted);
// The first direct child with that name; nullptr when none.
const xmlNode* xmlDirect(const xmlNode* n, std::string_view name);
// The first direct child with that name, else the same search in each child in document order.
const xmlNode* xmlFirst(const xmlNode* n, std::string_view name);
// Every element with that name in the subtree, the element itself included, in document order.
std::vector<const xmlNode*> xmlAll(const xmlNode* n, std::string_view name);
// The trimmed value of the attribute with that local name; "" when absent.
std::string xmlAttr(const xmlNode* n, std::string_view name);
// The trimmed own character data; "" for nullptr.
std::string xmlText(const xmlNode* n);

// Parses bytes into the tree. Refuses a DOCTYPE (so no entity of any kind is declared or
// expanded), a declared encoding other than UTF-8, invalid UTF-8, and trees too deep or too big.
Result<xmlNode> parseXMLTree(std::string_view bytes);

// ---- the EG07 reading ----

struct LineaEG07 {
    std::string codigo, descripcion;
    double cantidad = 0;
    std::string um;
    bool operator==(const LineaEG07&) const = default;
};

struct GuiaEG07 {
    std::string nroGuia, fecha, destinatarioDoc, destinatarioNombre;
    std::vector<LineaEG07> lineas;
};

Result<GuiaEG07> parseEG07XML(std::string_view bytes);
// "yyyy-mm-dd" as "dd/mm/yyyy"; any other text unchanged.
std::string fechaEG07(std::string_view texto);
// A line's quantity as the portal wrote it: blanks and a leading "+" dropped, digits with one "."
// or "," as the decimal mark, read in decimal. It is refused, naming the text ("la cantidad
// «2.123456» admite hasta 4 decimales"), with more than the kardex's four decimals, past the
// largest figure the system keeps exactly, in an exponent ("1e3") or with a lone comma before three
// digits ("1,500": thousands to some, decimals to others). Any other text is no quantity: 0, and
// the line is left out, as one of 0.
Result<double> cantidadEG07(std::string_view texto);
// The bd_guias rows of one guide, one per line.
Value filasEG07(const GuiaEG07& g);

// ---- the upload form ----

struct ArchivoForm {
    std::string campo, nombre;  // field name, file name (base name)
    std::string_view contenido;  // a view into the request body
};
// Reads a multipart/form-data body; only parts that carry a file name are returned, in order.
// The contents are views into `body`, which must outlive them.
Result<std::vector<ArchivoForm>> leerMultipartArchivos(std::string_view contentType, std::string_view body);

// ---- handlers ----

// GET /module/guias/eg07 (under requireAuth).
void handleEG07Page(Response& w, const Request& r);
// POST /api/guias/eg07/import (under requireAuth).
void handleEG07ImportAPI(Response& w, const Request& r);

}  // namespace qz
