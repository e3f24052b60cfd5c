// The official order document: its record, how it is filled from saved lines, its pages, its
// amount format and template functions, and its HTML and PDF forms with their routes.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tmpl/tmpl.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

// ---- the record (documento_modelo.cpp) ----

struct officialOrderItem {
    int64_t Nro = 0;  // position in the document, from 1 (not the stored item_nro)
    std::string Tiempo;
    std::string CodigoCot;
    std::string CodigoProd;
    std::string Modelo;
    std::string Descripcion;
    double Cantidad = 0;
    std::string Unidad;
    double ValorUnit = 0;
    double ValorVenta = 0;  // ValorUnit × Cantidad, not rounded
};

struct officialOrderDoc {
    std::string Nro;
    std::string Fecha;
    std::string Proveedor;
    std::string RUC;
    std::string Telefono;
    std::string CondPago;
    std::string Moneda;
    std::string Contacto;
    std::string Proyecto;
    std::string CC;
    std::string Oferta;
    std::string Garantia;
    std::string LugarEntrega;
    std::string Responsable;
    std::string Solicitante;
    std::string TelefonoPie;
    bool EsServicio = false;
    bool SinIGV = false;
    bool Draft = false;
    std::string Simbolo;
    double Descuento = 0;
    double Subtotal = 0;
    double IGV = 0;
    double Total = 0;
    std::vector<officialOrderItem> Items;
    std::vector<std::vector<officialOrderItem>> Pages;  // never empty
    std::string LogoData;
    std::string BannerData;
    std::string FirmaGGData;
    std::string FirmaLogData;
};

// The widths of the printed quantity and description columns ("7.12%"): the quantity's wide
// enough for its longest figure on one line, the description giving up what it takes.
struct ColumnasCantidad {
    std::string cantidad, descripcion;
};
ColumnasCantidad columnasCantidad(const officialOrderDoc& d);

// The record as template data, under its field names.
Value documentoJSON(const officialOrderDoc& d);
Value itemJSON(const officialOrderItem& it);

// Stable sort of an order's lines: item_nro, then id (both through anyInt64).
void ordenarLineasOrden(std::vector<Value>& lineas);

// The document of a saved order from its sorted lines and its cost centre's catalogue row
// (an empty row when the catalogue has none); the pictures are not set here. Pure.
officialOrderDoc documentoDesdeLineas(std::string_view nro, const std::vector<Value>& lineas,
                                      const CentroCostoVista& fila);

// The weight of an item on a page, in hundredths (1, 1.65 or 2.3 units).
int pesoItemCentesimas(const officialOrderItem& it);
std::vector<std::vector<officialOrderItem>> paginateOfficialItems(const std::vector<officialOrderItem>& items);

// 1,234,567.89 — "," between groups of three, two decimals, 0 as 0.00.
std::string moneyOfficial(double amount);
// A unit price as the document prints it: the amount form with the price's own decimals, two to
// four (1,234.5678; 2.75).
std::string precioOficial(double precio);
// "font-size:7.75pt" for a header text of the kind "contact" or "project".
std::string fitHeader(std::string_view text, std::string_view kind);
tmpl::FuncMap orderTemplateFuncs();

// ---- pictures (documento_imagenes.cpp) ----

// The four data addresses, built anew for every document.
void ponerImagenesDocumento(officialOrderDoc& d);

// ---- loading (documento_carga.cpp) ----

struct LineasOrden {
    std::vector<Value> lineas;  // sorted
    CentroCostoVista fila;      // empty when the catalogue has none
};
Result<LineasOrden> ordenLineas(std::string_view nro);
Result<officialOrderDoc> buildOfficialOrderDoc(std::string_view nro);
// The operation the pair save reaches the document through (replaceable; set at start, read afterwards).
using OfficialOrderDocBuilder = std::function<Result<officialOrderDoc>(std::string_view)>;
extern OfficialOrderDocBuilder buildOfficialOrderDocFn;

// ---- HTML, file name and answers (documento_html.cpp) ----

inline constexpr std::string_view kFaltaNro = "Falta nro";
inline constexpr std::string_view kOrdenNoEncontrada = "orden no encontrada";

Result<std::string> officialOrderHTML(bool showToolbar, const officialOrderDoc& d);
void noCacheOrderResponse(Response& w);
std::string safeOrderFilename(const officialOrderDoc& d);
// A plain-text answer: the message and one line feed, nosniff.
void textoPlanoOrden(Response& w, int status, std::string_view message);
// Content-Disposition "attachment" with a file name as a MIME parameter (token, quoted, or RFC 2231).
std::string attachmentDisposition(std::string_view filename);
void writeOfficialPDFResponse(Response& w, std::string_view pdf, const officialOrderDoc& d);

void handleOfficialOrdenPrint(Response& w, const Request& r);  // /module/ordenes/imprimir
void handleOfficialOrdenPDF(Response& w, const Request& r);    // /module/ordenes/export.pdf

// ---- PDF printing (documento_pdf.cpp) ----

inline constexpr std::string_view kEdgeNoEncontrado = "Microsoft Edge no encontrado para generar PDF";
inline constexpr std::string_view kFalloPDF =
    "No se pudo generar el PDF con Microsoft Edge. Cierra las ventanas de Edge y vuelve a intentar.";
inline constexpr std::string_view kEdgeSinPDF = "Edge terminó sin crear un PDF válido";

void writeOrderPDFV54(Response& w, const Request& r, const officialOrderDoc& d);
// The operation the pair save prints through (replaceable; set at start, read afterwards).
using OrderPDFWriter = std::function<void(Response&, const Request&, const officialOrderDoc&)>;
extern OrderPDFWriter writeOrderPDFFn;

std::string findHeadlessBrowser();
// Test hook: a browser path used instead of the search ("" restores the search).
void setHeadlessBrowserForTest(std::string path);

// When a print attempt must stop early: the request's cancellation (a request without one never ends).
struct PDFCancel {
    std::function<bool()> cancelled;  // may be empty
};
struct PDFAttempt {
    std::string pdf;         // empty when no valid PDF
    std::string diagnostic;  // compactBrowserDiagnostic of the failure
    std::string error;       // "" on success
};
// The time bound of one attempt (22 s unless changed by tests).
void setPDFAttemptLimitForTest(std::chrono::milliseconds limit);
PDFAttempt generatePDFWithBrowser(const PDFCancel& ctx, const std::string& browser, const std::vector<std::string>& args,
                                  const std::string& pdfPath);
// The browser arguments of attempt k (1 or 2).
std::vector<std::string> argumentosNavegador(int attempt, const std::string& profileDir, const std::string& pdfPath,
                                             const std::string& pageAddress);
// "file:///" + the path with "\" as "/" and every other byte but the unreserved ones (and a
// drive letter's ":") percent-encoded.
std::string direccionArchivoPagina(std::string_view path);

struct PDFLeido {
    std::string bytes;
    bool valid = false;
};
PDFLeido readValidPDF(const std::string& path);
PDFLeido waitForValidPDF(const std::string& path, std::chrono::milliseconds d);
bool esPDFValido(std::string_view bytes);
std::string compactBrowserDiagnostic(std::string_view error, std::string_view errorOutput);

}  // namespace qz
