// The guide safety gate: a guide is sent at most once because every send is preceded by a
// compare-and-set claim that only one request, in one program instance, can win.
#include "guides/gre_gate.h"

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <pugixml.hpp>
#include <re2/re2.h>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "guides/artefactos.h"
#include "guides/hora_lima.h"
#include "masterdata/identidad.h"
#include "masterdata/identidad_verificada.h"

namespace qz {

const char* const kColumnasCabeceraGuia[18] = {
    "nro_guia",        "estado",          "estado_sunat",   "destinatario_ruc",     "destinatario_nombre",
    "nro_oc_asociada", "centro_costo",    "proyecto",       "fecha",                "fecha_entrega",
    "punto_partida",   "punto_llegada",   "motivo_traslado", "modalidad_transporte", "transportista_ruc",
    "placa",           "conductor_doc",   "peso_total",
};

namespace {

bool esNumeroGuia(std::string_view s) { return RE2::FullMatch(std::string(s), patterns().guia); }

std::string columna(const Row& row, std::string_view clave) {
    if (!row.is_object()) return {};
    auto it = row.find(clave);
    return it == row.end() ? std::string() : anyString(*it);
}

// The raw value of a column: a missing key reads as null.
Value crudo(const Row& row, std::string_view clave) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(clave);
    return it == row.end() ? Value(nullptr) : *it;
}

Value detalle(const Row& row) { return jsonMap(crudo(row, "detalle_json")); }

// The stored despatch JSON of one row; null when absent.
Value payloadGuardado(const Row& row) {
    Value d = detalle(row);
    auto it = d.find("sunat_payload");
    return it == d.end() ? Value(nullptr) : *it;
}

bool payloadVacio(const Value& p) {
    if (p.is_null()) return true;
    if (p.is_object()) return p.empty();
    if (p.is_string()) return jsonMap(p).empty();
    return false;
}

bool enConjunto(const std::string& v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}

// A row id written as a whole decimal number; "" when it is not one.
std::string idTexto(const Row& row) {
    Value id = crudo(row, "id");
    if (id.is_number_integer() || id.is_number_unsigned()) return std::to_string(id.get<int64_t>());
    if (id.is_number_float()) {
        double d = id.get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return "";
        return std::to_string(static_cast<int64_t>(d));
    }
    if (id.is_string()) {
        std::string s = trimSpace(id.get<std::string>());
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return "";
        return s;
    }
    return "";
}

std::string localName(const char* name) {
    std::string_view n(name);
    size_t c = n.rfind(':');
    return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

pugi::xml_node hijo(const pugi::xml_node& n, std::string_view nombre) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c.name()) == nombre) return c;
    return {};
}

std::string colapsar(std::string_view s) {
    std::string out;
    for (const std::string& w : fieldsSpace(s)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

Status checkGreRows(std::string_view number, const Rows& rows) {
    if (!esNumeroGuia(number) || rows.empty()) return Err(std::string(kErrGuiaInvalidaVacia));
    const Row& primera = rows.front();
    const Value payloadPrimera = payloadGuardado(primera);
    for (const Row& row : rows) {
        if (columna(row, "nro_guia") != number) return Err(std::string(kErrCorrelativoFila));
        for (const char* col : kColumnasCabeceraGuia)
            if (columna(row, col) != columna(primera, col))
                return Err("Datos inconsistentes entre ítems de la guía: " + std::string(col) +
                           ". No se efectuará operación SUNAT");
        if (payloadGuardado(row) != payloadPrimera) return Err(std::string(kErrJSONInconsistente));
    }
    return {};
}

bool greFilaEnviable(FilaVista row) {
    if (!enConjunto(toUpperU(row.texto("estado")), {"REGISTRADA INTERNA", "INTERNA"})) return false;
    if (!enConjunto(toUpperU(trimSpace(row.texto("estado_sunat"))),
                    {"", "INTERNA", "NO ENVIADA", "NO ENVIADO", "PENDIENTE ENVIO", "PENDIENTE ENVÍO",
                     "REGISTRADA INTERNA"}))
        return false;
    if (!trimSpace(row.texto("ticket_sunat")).empty()) return false;
    if (row.nula("detalle_json")) return true;  // no stored JSON to look at
    const Value d = row.mapa("detalle_json");
    auto it = d.find("sunat_payload");
    return it == d.end() || payloadVacio(*it);
}

bool greMaySend(const Rows& rows) {
    if (rows.empty()) return false;
    for (const Row& row : rows)
        if (!greFilaEnviable(row)) return false;
    return true;
}

bool grePayloadIdentity(std::string_view number, const Value& payload) {
    if (!payload.is_object()) return false;
    Value company = payload.contains("company") ? jsonMap(payload.at("company")) : Value::object();
    if (columna(company, "ruc") != kRucEmpresa) return false;
    if (columna(payload, "tipoDoc") != "09") return false;
    const std::string nro = columna(payload, "serie") + "-" + columna(payload, "correlativo");
    if (!esNumeroGuia(nro)) return false;
    const std::string canon = greCanonical(nro);
    return !canon.empty() && canon == greCanonical(number);
}

bool greXMLIdentity(std::string_view number, std::string_view xml) {
    pugi::xml_document doc;
    if (xml.empty() || !doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    pugi::xml_node root = doc.document_element();
    if (!root || localName(root.name()) != "DespatchAdvice") return false;
    const std::string id = hijo(root, "ID").text().get();
    if (!esNumeroGuia(id) || greCanonical(id) != greCanonical(number) || greCanonical(id).empty()) return false;
    pugi::xml_node ruc = hijo(hijo(hijo(hijo(root, "DespatchSupplierParty"), "Party"), "PartyIdentification"), "ID");
    return std::string_view(ruc.text().get()) == kRucEmpresa;
}

DatosXMLGuia greXMLDatos(std::string_view xml) {
    pugi::xml_document doc;
    if (xml.empty() || !doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
    pugi::xml_node root = doc.document_element();
    if (!root || localName(root.name()) != "DespatchAdvice") return {};
    pugi::xml_node cliente = hijo(hijo(hijo(hijo(root, "DeliveryCustomerParty"), "Party"), "PartyIdentification"), "ID");
    return {trimSpace(hijo(root, "IssueDate").text().get()), trimSpace(cliente.text().get())};
}

Status greRowGuard(std::string_view number, const Rows& rows, const Value& changes) {
    if (rows.empty()) return Err(std::string(kErrSinFilas));
    Value esperado = Value::object();
    for (const char* col : {"estado_sunat", "estado", "ticket_sunat"}) {
        const Value primero = crudo(rows.front(), col);
        for (const Row& row : rows)
            if (crudo(row, col) != primero) return Err("Estado o ticket inconsistente entre ítems: " + std::string(col));
        esperado[col] = primero.is_null() ? Value(nullptr) : Value(anyString(primero));
    }
    std::set<std::string> esperados;
    Value ids = Value::array();
    for (const Row& row : rows) {
        std::string id = idTexto(row);
        if (id.empty() || id.size() > 18 || !esperados.insert(id).second) return Err(std::string(kErrIDFila));
        ids.push_back(std::stoll(id));
    }

    // The database changes the rows that still hold the state read here, and only along the
    // moves a send makes.
    Value answer;
    if (auto s = rpcJSON("quirsola_guia_compuerta",
                         Value{{"p_nro", std::string(number)}, {"p_ids", std::move(ids)}, {"p_esperado", std::move(esperado)},
                               {"p_cambios", changes}},
                         &answer);
        !s)
        return Err(s.error());
    const Value devueltas = answer.value("ids", Value());
    if (!devueltas.is_array()) return Err("Supabase no confirmó las filas modificadas");
    for (const Value& v : devueltas) {
        std::string id = idTexto(Row{{"id", v}});
        if (id.empty() || esperados.erase(id) == 0) return Err(std::string(kErrIDInesperado));
    }
    if (!esperados.empty()) return Err(std::string(kErrEstadoCambio));
    return {};
}

Status claimGre(std::string_view number, const Rows& rows, const Value& payload, const Value& reclamo) {
    if (auto st = checkGreRows(number, rows); !st) return st;
    if (!greMaySend(rows)) return Err(std::string(kErrNoHabilitado));
    if (!grePayloadIdentity(number, payload)) return Err(std::string(kErrJSONNoCorresponde));
    auto ticket = recoveryTicket(number, rows);
    if (!ticket || !ticket->empty()) return Err(std::string(kErrYaTieneTicket));
    Value copia = detalle(rows.front());
    for (const Row& row : rows)
        if (detalle(row) != copia) return Err(std::string(kErrDetalleDistinto));
    copia["sunat_payload"] = payload;
    copia["sunat_payload_guardado_en"] = horaLimaRFC3339();
    if (reclamo.is_object()) copia["sunat_envio"] = reclamo;
    return greRowGuard(number, rows,
                       Value{{"detalle_json", copia},
                             {"estado_sunat", std::string(kEstadoPendienteCDR)},
                             {"cdr_mensaje", std::string(kNotaEnvioIniciado)}});
}

Status validarTrasladoV52(const Value& payload) {
    Value envio = payload.is_object() && payload.contains("envio") ? jsonMap(payload.at("envio")) : Value::object();
    if (columna(envio, "modTraslado") != "01") return Err(std::string(kErrModalidadPublica));
    for (const char* punto : {"partida", "llegada"}) {
        Value p = envio.contains(punto) ? jsonMap(envio.at(punto)) : Value::object();
        if (!ubigeoGuiaValido(columna(p, "ubigueo")))
            return Err("Ubigeo de " + std::string(punto) + " no confirmado; no se asignará uno ficticio");
    }
    return {};
}

Status validarIdentidadesGREPreviasV52(const Value& payload) {
    Value envio = payload.is_object() && payload.contains("envio") ? jsonMap(payload.at("envio")) : Value::object();
    const Value partes[] = {
        payload.is_object() && payload.contains("destinatario") ? payload.at("destinatario") : Value(nullptr),
        envio.contains("transportista") ? envio.at("transportista") : Value(nullptr),
    };
    for (const Value& crudoParte : partes) {
        Value parte = jsonMap(crudoParte);
        if (parte.empty()) continue;
        const std::string doc = trimSpace(columna(parte, "numDoc"));
        if (doc.empty() && !trimSpace(columna(parte, "placa")).empty()) continue;
        auto nombre = nombreVerificadoV52(doc);
        if (!nombre) return Err(nombre.error());
        if (toLowerU(colapsar(*nombre)) != toLowerU(colapsar(columna(parte, "rznSocial"))))
            return Err(std::string(kErrNombreNoCoincide));
    }
    return {};
}

std::mutex& guideEmissionLock(std::string_view number) {
    static std::mutex mapa;
    // One entry per guide this program touched; never erased, so a reference handed out stays valid.
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> porGuia;
    std::lock_guard<std::mutex> lock(mapa);
    const std::string clave = greCanonical(number).empty() ? std::string(number) : greCanonical(number);
    auto& mu = porGuia[clave];
    if (!mu) mu = std::make_unique<std::mutex>();
    return *mu;
}

}  // namespace qz
