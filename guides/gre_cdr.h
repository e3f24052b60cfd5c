// The receipt (CDR) of a sent guide: reading it from a ZIP or a status answer, the test that it
// names this guide and the firm, the copy kept on this PC, and the polling of the status interface.
#pragma once
#include <string>
#include <string_view>

#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kErrCDRNoIdentifica = "El CDR no identifica esta guía y RUC; no se vinculará";
inline constexpr int kIntentosConsultaCDR = 10;
inline constexpr int kPausaConsultaMs = 2500;
inline constexpr size_t kMaxEntradaCDR = 2u << 20;

struct CDR {
    std::string codigo, descripcion, xml, zip;
    bool presente() const { return !codigo.empty(); }
};

// What a status answer gave: a CDR (codigo not empty), or a message saying why there is none.
struct EstadoGre {
    CDR cdr;
    std::string mensaje;
};

// "98" and "0098": SUNAT is still processing.
bool greCodigoEnProceso(std::string_view code);
// Any row says the guide was accepted once (or is an old emitted guide without a fiscal state).
bool greHistoricallyAccepted(const Rows& rows);

// The first ApplicationResponse entry of the ZIP with a numeric ResponseCode; codigo, descripcion
// and xml filled, zip left empty.
Result<CDR> extractCDR(std::string_view zip);
EstadoGre parseGreStatus(std::string_view answer, int status);
// The ZIP holds exactly one XML entry, named for this guide of the firm, whose references (when
// given) name the same guide.
bool matchingGreCDR(std::string_view number, std::string_view zip, std::string_view xml);
// The CDR stored in this guide's folder when it is final and identifies the guide; empty otherwise.
CDR localGreCDR(std::string_view number);
// Asks the status interface up to `attempts` times (pauses between them through pausaConsultaRef).
EstadoGre queryGreCDR(std::string_view number, std::string_view ticket, std::string_view token, int attempts);

}  // namespace qz
