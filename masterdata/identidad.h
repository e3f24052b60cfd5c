// Document, name-pair and ubigeo tests on which every identity check of the system rests.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kErrDocumentoDistinto = "APIsPERÚ devolvió un documento distinto al consultado";

// A name and a document (RUC or DNI) as they travel together.
struct ParIdentidad {
    std::string nombre;
    std::string documento;
    bool operator==(const ParIdentidad&) const = default;
};

// Six digits after trimming, and not "000000".
bool ubigeoGuiaValido(std::string_view texto);
// An 11-digit RUC or an 8-digit DNI after trimming (dots, dashes or blanks inside are not removed).
bool documentoIdentidadV53(std::string_view texto);
// Both trimmed; exchanged when the name is a document and the document is not but holds a letter.
ParIdentidad identidadParV53(std::string_view nombre, std::string_view documento);

// The end-client pair of an order form, repaired only when both fields are present.
void normalizarInputIdentidadV53(std::optional<std::string>& clienteEdit, std::optional<std::string>& clienteRucEdit);
// The same on a decoded form (JSON keys cliente_edit, cliente_ruc_edit; null counts as absent).
void normalizarInputIdentidadV53(Value& form);
template <class Form>
    requires requires(Form f) {
        f.cliente_edit;
        f.cliente_ruc_edit;
    }
void normalizarInputIdentidadV53(Form& form) {
    normalizarInputIdentidadV53(form.cliente_edit, form.cliente_ruc_edit);
}

// The catalogue pair (client, RUC) of a cost centre after applying an order line's end client
// (cliente_final, cliente_final_ruc), repaired in every case.
ParIdentidad identidadOrdenHistoricaV53(FilaVista linea, const ParIdentidad& catalogo);
// The same on a catalogue row (any record with Cliente and RUC); its other fields stay.
template <class Fila>
    requires requires(Fila f) {
        f.Cliente;
        f.RUC;
    }
Fila identidadOrdenHistoricaV53(FilaVista linea, Fila fila) {
    ParIdentidad p = identidadOrdenHistoricaV53(linea, ParIdentidad{fila.Cliente, fila.RUC});
    fila.Cliente = std::move(p.nombre);
    fila.RUC = std::move(p.documento);
    return fila;
}

// Fails with kErrDocumentoDistinto when the RUC/DNI service's answer names another document.
Status comprobarDocumentoRespuesta(std::string_view documento, const Value& respuesta);

}  // namespace qz
