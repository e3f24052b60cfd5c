// Document, name-pair and ubigeo tests on which every identity check of the system rests.
#include "masterdata/identidad.h"

#include <array>

#include "frame/loose.h"
#include "frame/patterns.h"

namespace qz {

namespace {

// The letters that mark a text as a name, looked for as UTF-8 bytes in the upper-cased text.
bool tieneLetraDeNombre(std::string_view s) {
    std::string u = toUpperU(s);
    for (char c : u)
        if (c >= 'A' && c <= 'Z') return true;
    static constexpr std::array<std::string_view, 7> kAcentuadas = {"Á", "É", "Í", "Ó", "Ú", "Ü", "Ñ"};
    for (std::string_view l : kAcentuadas)
        if (u.find(l) != std::string::npos) return true;
    return false;
}

const Value& clave(const Value& o, const char* nombre) {
    static const Value nulo;
    if (!o.is_object()) return nulo;
    auto it = o.find(nombre);
    return it == o.end() ? nulo : *it;
}

bool igualesSinMayusculas(std::string_view a, std::string_view b) { return toUpperU(a) == toUpperU(b); }

}  // namespace

bool ubigeoGuiaValido(std::string_view texto) {
    std::string s = trimSpace(texto);
    return RE2::FullMatch(s, patterns().ubigeo) && s != "000000";
}

bool documentoIdentidadV53(std::string_view texto) {
    std::string s = trimSpace(texto);
    return RE2::FullMatch(s, patterns().ruc) || RE2::FullMatch(s, patterns().dni);
}

ParIdentidad identidadParV53(std::string_view nombre, std::string_view documento) {
    ParIdentidad p{trimSpace(nombre), trimSpace(documento)};
    if (documentoIdentidadV53(p.nombre) && !documentoIdentidadV53(p.documento) && tieneLetraDeNombre(p.documento))
        std::swap(p.nombre, p.documento);
    return p;
}

void normalizarInputIdentidadV53(std::optional<std::string>& clienteEdit, std::optional<std::string>& clienteRucEdit) {
    if (!clienteEdit || !clienteRucEdit) return;
    ParIdentidad p = identidadParV53(*clienteEdit, *clienteRucEdit);
    clienteEdit = std::move(p.nombre);
    clienteRucEdit = std::move(p.documento);
}

void normalizarInputIdentidadV53(Value& form) {
    const Value& nombre = clave(form, "cliente_edit");
    const Value& documento = clave(form, "cliente_ruc_edit");
    if (nombre.is_null() || documento.is_null()) return;
    ParIdentidad p = identidadParV53(anyString(nombre), anyString(documento));
    form["cliente_edit"] = std::move(p.nombre);
    form["cliente_ruc_edit"] = std::move(p.documento);
}

ParIdentidad identidadOrdenHistoricaV53(FilaVista linea, const ParIdentidad& catalogo) {
    ParIdentidad fila = catalogo;
    ParIdentidad orden = identidadParV53(linea.texto("cliente_final"), linea.texto("cliente_final_ruc"));
    if (!orden.nombre.empty() && !orden.documento.empty()) {
        fila = orden;
    } else if (!orden.nombre.empty()) {
        if (!igualesSinMayusculas(orden.nombre, fila.nombre)) fila = {orden.nombre, ""};
    } else if (!orden.documento.empty()) {
        if (orden.documento != fila.documento) fila = {"", orden.documento};
    }
    return identidadParV53(fila.nombre, fila.documento);
}

Status comprobarDocumentoRespuesta(std::string_view documento, const Value& respuesta) {
    for (const char* k : {"ruc", "dni", "numeroDocumento", "numero_documento"}) {
        std::string v = trimSpace(anyString(clave(respuesta, k)));
        if (!v.empty() && v != documento) return Err(std::string(kErrDocumentoDistinto));
    }
    return {};
}

}  // namespace qz
