// Regeneration of a guide's PDF and XML from its stored despatch JSON, and the transfer-mode
// check of the XML returned by the send.
#include <set>
#include <vector>

#include <pugixml.hpp>

#include "frame/loose.h"
#include "guides/artefactos.h"
#include "guides/despacho_json.h"
#include "guides/despatch_client.h"
#include "guides/gre_envio.h"
#include "guides/gre_gate.h"

namespace qz {

namespace {

// Rebuilds a guide's PDF and XML from the JSON it was issued with, and reads the transfer mode
// from the XML of the send. recoverGuideDocuments looks up the payload once and runs documento for
// each kind, which prefers a valid file on disk and otherwise posts the payload and stores the
// checked answer. A regenerated XML has its own path, so it does not replace the one that was
// sent. No lock is taken here; handleRecoveredArtifact holds the guide emission lock around its
// call.
std::string localName(const char* name) {
    std::string_view n(name);
    size_t c = n.rfind(':');
    return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

// The status text of one document, regenerated when it is missing.
std::string documento(std::string_view kind, std::string_view number, std::string_view token,
                      const std::optional<Value>& payload) {
    const bool pdf = kind == "pdf";
    std::string destino = pdf ? grePDFPath(number) : greXMLEnvioPath(number);
    // The same test judges files on disk and service answers, so a damaged stored file counts as
    // missing and is fetched again.
    auto valido = [&](const std::string& bytes) { return pdf ? grePDFValid(bytes) : greXMLIdentity(number, bytes); };

    if (auto f = readArtifact(destino); f && valido(*f)) return "Guardado";
    // The payload must name this guide; otherwise the service would build another guide's document
    // and it would be saved in this folder.
    if (!payload || !grePayloadIdentity(number, *payload))
        return "Falta JSON original de emisión; recuperar archivo original en APIsPERÚ o copia anterior";
    if (!greTokenConfigurado(token)) return "Falta token GRE";
    if (auto st = validateGuidePayload(*payload); !st) return "JSON de emisión inválido: " + st.error();
    // From here on an XML can only be a regenerated one, so destino moves to that path before both
    // the disk check and the write.
    if (!pdf) {
        destino = greXMLRegeneradoPath(number);
        if (auto f = readArtifact(destino); f && valido(*f)) return "XML regenerado; no es el original de envío";
    }
    ApisRespuesta r = apisRequestRef()("POST", pdf ? "pdf" : "xml", token, payload);
    if (r.status == 0) return "Error de conexión: " + r.error;
    if (r.status < 200 || r.status > 299) return "APIsPERÚ HTTP " + std::to_string(r.status);
    // A 2xx status alone is not enough: the body must pass the test before it is written.
    if (!valido(r.body)) return "Respuesta no es un archivo válido";
    if (auto st = writeArtifact(destino, r.body, kPermisoPrivado); !st) return "No se pudo guardar: " + st.error();
    return pdf ? "Guardado (generado por APIsPERÚ desde el JSON original)" : "XML regenerado; no es el original de envío";
}

}  // namespace

// Failures come back as status texts under "pdf" and "xml", so a problem with one document does
// not stop the other.
Value recoverGuideDocuments(std::string_view number, std::string_view token, const Rows& rows) {
    const std::optional<Value> payload = guidePayloadSnapshot(rows);
    Value out = Value::object();
    out["pdf"] = documento("pdf", number, token, payload);
    out["xml"] = documento("xml", number, token, payload);
    return out;
}

Result<std::string> modoTrasladoXMLV52(std::string_view xml) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) return Err(std::string("XML inválido: ") + res.description());
    std::set<std::string> modos;
    pugi::xml_node root = doc.document_element();
    // Only codes on the exact path DespatchAdvice, Shipment, ShipmentStage count; a
    // TransportModeCode elsewhere is ignored.
    if (localName(root.name()) == "DespatchAdvice")
        for (pugi::xml_node s = root.first_child(); s; s = s.next_sibling())
            if (s.type() == pugi::node_element && localName(s.name()) == "Shipment")
                for (pugi::xml_node st = s.first_child(); st; st = st.next_sibling())
                    if (st.type() == pugi::node_element && localName(st.name()) == "ShipmentStage")
                        for (pugi::xml_node m = st.first_child(); m; m = m.next_sibling())
                            if (m.type() == pugi::node_element && localName(m.name()) == "TransportModeCode")
                                modos.insert(trimSpace(m.text().get()));
    // The set merges repeats: two stages with "01" give one mode, while "01" and "02" give two and
    // fail, as does no code at all. A blank code counts as a value of its own.
    if (modos.size() != 1) return Err("XML sin modalidad única en Shipment/ShipmentStage");
    return *modos.begin();
}

// Reads only the XML of the send, not the regenerated one, since the result is reported as the
// mode of the original.
std::string diagnosticarTransporteV52(std::string_view number) {
    auto xml = readArtifact(greXMLEnvioPath(number));
    if (!xml || !greXMLIdentity(number, *xml))
        return "XML original no disponible: no se puede comprobar la modalidad fiscal";
    auto modo = modoTrasladoXMLV52(*xml);
    if (!modo) return "No se pudo verificar la modalidad en el XML original. Revise con APIsPERÚ; no reenvíe.";
    if (*modo == "01") return "XML original: 01 TRANSPORTE PÚBLICO. Si no aparece en PDF, consulte a APIsPERÚ por su plantilla.";
    return "XML original: modalidad " + *modo + " distinta de transporte público 01; revisar con APIsPERÚ/SUNAT sin reenviar.";
}

}  // namespace qz
