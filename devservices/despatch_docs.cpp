// Documents of the despatch stand-in: the XML, the CDR ZIP and the PDF, built from the despatch JSON.
#include "devservices/despatch_docs.h"

#include <openssl/evp.h>

#include <cmath>
#include <ctime>
#include <set>

#include "devservices/zip_build.h"
#include "frame/assets.h"

namespace sandbox {

std::string textOf(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return "";
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string base64Std(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

namespace {

std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

std::string despatchXML(const nlohmann::json& d) {
    std::string id = textOf(d, "serie") + "-" + textOf(d, "correlativo");
    nlohmann::json company = d.is_object() && d.contains("company") ? d["company"] : nlohmann::json::object();
    nlohmann::json dest = d.is_object() && d.contains("destinatario") ? d["destinatario"] : nlohmann::json::object();
    nlohmann::json envio = d.is_object() && d.contains("envio") ? d["envio"] : nlohmann::json::object();
    std::string mode = textOf(envio, "modTraslado");
    if (mode.empty()) mode = "01";
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<DespatchAdvice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:DespatchAdvice-2\" "
         "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
         "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\" "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n";
    x += "  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>\n  <cbc:CustomizationID>2.0</cbc:CustomizationID>\n";
    x += "  <cbc:ID>" + xmlEscape(id) + "</cbc:ID>\n";
    // As the service: the issue date is the document's own.
    std::string emision = textOf(d, "fechaEmision").substr(0, 10);
    if (emision.size() != 10) emision = today();
    x += "  <cbc:IssueDate>" + xmlEscape(emision) + "</cbc:IssueDate>\n";
    x += "  <cbc:DespatchAdviceTypeCode>09</cbc:DespatchAdviceTypeCode>\n";
    x += "  <ds:Signature Id=\"SANDBOX\"><ds:SignatureValue>c2FuZGJveA==</ds:SignatureValue></ds:Signature>\n";
    x += "  <cac:DespatchSupplierParty><cac:Party><cac:PartyIdentification><cbc:ID schemeID=\"6\">" +
         xmlEscape(textOf(company, "ruc")) + "</cbc:ID></cac:PartyIdentification><cac:PartyLegalEntity><cbc:RegistrationName>" +
         xmlEscape(textOf(company, "razonSocial")) + "</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:DespatchSupplierParty>\n";
    x += "  <cac:DeliveryCustomerParty><cac:Party><cac:PartyIdentification><cbc:ID>" + xmlEscape(textOf(dest, "numDoc")) +
         "</cbc:ID></cac:PartyIdentification><cac:PartyLegalEntity><cbc:RegistrationName>" +
         xmlEscape(textOf(dest, "rznSocial")) + "</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:DeliveryCustomerParty>\n";
    x += "  <cac:Shipment><cbc:ID>SUNAT_Envio</cbc:ID><cbc:HandlingCode>" + xmlEscape(textOf(envio, "codTraslado")) +
         "</cbc:HandlingCode><cac:ShipmentStage><cbc:TransportModeCode>" + xmlEscape(mode) +
         "</cbc:TransportModeCode></cac:ShipmentStage></cac:Shipment>\n";
    x += "</DespatchAdvice>\n";
    return x;
}

qz::Result<std::string> cdrZip(const std::string& ruc, const std::string& serie, const std::string& correlativo,
                               const std::string& ticket, const std::string& code) {
    return cdrZipFor(ruc, serie + "-" + correlativo, ticket, code, false);
}

qz::Result<std::string> cdrZipFor(const std::string& ruc, const std::string& id, const std::string& ticket,
                                  const std::string& code, bool twoEntries) {
    std::string description = code == "0" ? "La Guia numero " + id + ", ha sido aceptada"
                                          : "La Guia numero " + id + ", ha sido rechazada";
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<ar:ApplicationResponse xmlns:ar=\"urn:oasis:names:specification:ubl:schema:xsd:ApplicationResponse-2\" "
         "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
         "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">\n";
    x += "  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>\n  <cbc:CustomizationID>1.0</cbc:CustomizationID>\n";
    x += "  <cbc:ID>" + xmlEscape(ticket) + "</cbc:ID>\n  <cbc:IssueDate>" + today() + "</cbc:IssueDate>\n";
    x += "  <cac:SenderParty><cac:PartyIdentification><cbc:ID>20131312955</cbc:ID></cac:PartyIdentification></cac:SenderParty>\n";
    x += "  <cac:ReceiverParty><cac:PartyIdentification><cbc:ID>" + xmlEscape(ruc) +
         "</cbc:ID></cac:PartyIdentification></cac:ReceiverParty>\n";
    x += "  <cac:DocumentResponse>\n    <cac:Response><cbc:ReferenceID>" + xmlEscape(id) + "</cbc:ReferenceID><cbc:ResponseCode>" +
         xmlEscape(code) + "</cbc:ResponseCode><cbc:Description>" + xmlEscape(description) +
         "</cbc:Description></cac:Response>\n";
    x += "    <cac:DocumentReference><cbc:ID>" + xmlEscape(id) + "</cbc:ID></cac:DocumentReference>\n";
    x += "  </cac:DocumentResponse>\n</ar:ApplicationResponse>\n";
    std::vector<ZipMember> members = {{"R-" + ruc + "-09-" + id + ".xml", x}};
    if (twoEntries) members.push_back({"R-" + ruc + "-09-" + id + "-copia.xml", x});
    return buildZip(members);
}

std::string despatchPDF(const nlohmann::json& d) {
    std::string id = textOf(d, "serie") + "-" + textOf(d, "correlativo");
    std::string text = "BT /F1 14 Tf 72 760 Td (GUIA DE REMISION " + id + " - SANDBOX) Tj ET";
    std::string body;
    body += "%PDF-1.4\n";
    body += "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
    body += "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n";
    body += "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
            "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n";
    body += "4 0 obj << /Length " + std::to_string(text.size()) + " >> stream\n" + text + "\nendstream endobj\n";
    body += "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n";
    // Readers of the guide documents want a file of some size; a comment pads it.
    body += "%" + std::string(1200, 'x') + "\n";
    body += "trailer << /Root 1 0 R >>\n%%EOF\n";
    return body;
}

}  // namespace sandbox

namespace sandbox {

namespace {

size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool digits(const std::string& s, size_t min, size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_object()) return empty;
    return obj[key];
}

}  // namespace

nlohmann::json despatchValidationErrors(const nlohmann::json& d) {
    using nlohmann::json;
    json errors = json::array();
    auto add = [&](const std::string& field, const std::string& message) {
        errors.push_back({{"field", field}, {"message", message}});
    };
    auto in = [](const std::string& v, std::initializer_list<const char*> set) {
        for (const char* s : set)
            if (v == s) return true;
        return false;
    };
    auto longer = [&](const std::string& field, const std::string& v, size_t max) {
        if (codePoints(v) > max) add(field, "El campo " + field + " no debe ser mayor que " + std::to_string(max) + " caracteres.");
    };
    if (textOf(d, "version") != "2022") add("version", "El campo version debe ser 2022.");
    if (textOf(d, "tipoDoc") != "09") add("tipoDoc", "El campo tipoDoc debe ser 09.");
    if (textOf(d, "serie").size() != 4) add("serie", "El campo serie debe tener 4 caracteres.");
    if (!digits(textOf(d, "correlativo"), 1, 8)) add("correlativo", "El campo correlativo no es válido.");
    if (!digits(textOf(member(d, "company"), "ruc"), 11, 11)) add("company.ruc", "El campo company.ruc no es válido.");
    const json& dest = member(d, "destinatario");
    const std::string tipo = textOf(dest, "tipoDoc"), num = textOf(dest, "numDoc");
    if (!((tipo == "6" && digits(num, 11, 11)) || (tipo == "1" && digits(num, 8, 8))))
        add("destinatario.numDoc", "El campo destinatario.numDoc no es válido.");
    longer("destinatario.rznSocial", textOf(dest, "rznSocial"), 100);
    if (textOf(dest, "rznSocial").empty()) add("destinatario.rznSocial", "El campo destinatario.rznSocial es obligatorio.");
    longer("destinatario.address.direccion", textOf(member(dest, "address"), "direccion"), 100);
    const json& envio = member(d, "envio");
    // Catalogue 20 (reason of transfer) and catalogue 18 (mode of transport).
    if (!in(textOf(envio, "codTraslado"), {"01", "02", "03", "04", "05", "06", "07", "08", "09", "13", "14", "17", "18", "19"}))
        add("envio.codTraslado", "El campo envio.codTraslado no existe en el catálogo 20.");
    longer("envio.desTraslado", textOf(envio, "desTraslado"), 100);
    if (!in(textOf(envio, "modTraslado"), {"01", "02"})) add("envio.modTraslado", "El campo envio.modTraslado no existe en el catálogo 18.");
    for (const char* point : {"partida", "llegada"}) {
        const json& p = member(envio, point);
        const std::string f = std::string("envio.") + point;
        if (!digits(textOf(p, "ubigueo"), 6, 6)) add(f + ".ubigueo", "El campo " + f + ".ubigueo es obligatorio.");
        if (textOf(p, "direccion").empty()) add(f + ".direccion", "El campo " + f + ".direccion es obligatorio.");
        longer(f + ".direccion", textOf(p, "direccion"), 100);
    }
    longer("envio.transportista.rznSocial", textOf(member(envio, "transportista"), "rznSocial"), 100);
    longer("observacion", textOf(d, "observacion"), 250);
    if (!d.contains("details") || !d["details"].is_array() || d["details"].empty()) {
        add("details", "El campo details es obligatorio.");
        return errors;
    }
    size_t i = 0;
    for (const json& item : d["details"]) {
        const std::string f = "details." + std::to_string(i++);
        // Catalogue 03: the unit codes the firm uses.
        if (!in(textOf(item, "unidad"), {"NIU", "ZZ", "KGM", "GRM", "TNE", "MTR", "CMT", "MMT", "MTK", "MTQ", "LTR", "GLL",
                                         "HUR", "DAY", "BX", "PK", "SET", "PR", "DZN", "BG", "BO", "BLL", "CJ", "C62", "KT",
                                         "RM", "ST", "TU", "4A", "DR", "FOT", "INH", "YRD", "KWH", "UM", "PZ", "MLT", "LBR",
                                         "ONZ", "KTM", "CMK", "CMQ", "GLI", "MIN", "MON", "ANN", "BJ", "CT", "CY", "CA", "CH",
                                         "BE", "FTK", "MWH", "RL", "LEF", "PF", "PG", "PL", "QD", "SA", "TB", "U2", "UN",
                                         "BAR", "HLT", "GRO", "MLL", "LTN", "MGM"}))
            add(f + ".unidad", "El campo " + f + ".unidad no existe en el catálogo 03.");
        longer(f + ".descripcion", textOf(item, "descripcion"), 250);
        longer(f + ".codigo", textOf(item, "codigo"), 16);
    }
    return errors;
}

namespace {

// The codes of the district list the program carries as an asset: the first field of each line.
const std::set<std::string>& districts() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> out;
        std::string_view text = qz::asset("data/ubigeo/distritos-inei.csv");
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string line(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            std::string code = line.substr(0, line.find(','));
            if (digits(code, 6, 6)) out.insert(code);
        }
        return out;
    }();
    return codes;
}

// A JSON number, or a text holding one; NaN otherwise (it then fails every "greater than").
double numberOf(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nan("");
    const nlohmann::json& v = obj[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            size_t used = 0;
            double x = std::stod(v.get<std::string>(), &used);
            if (used == v.get<std::string>().size()) return x;
        } catch (...) {
        }
    }
    return std::nan("");
}

bool isoDate(const std::string& s) {
    return s.size() == 10 && digits(s.substr(0, 4), 4, 4) && s[4] == '-' && digits(s.substr(5, 2), 2, 2) &&
           s[7] == '-' && digits(s.substr(8, 2), 2, 2);
}

}  // namespace

size_t knownDistricts() { return districts().size(); }

std::optional<std::pair<std::string, std::string>> sunatRefusal(const nlohmann::json& d) {
    const nlohmann::json& envio = member(d, "envio");
    if (!districts().count(textOf(member(envio, "partida"), "ubigueo")))
        return std::pair<std::string, std::string>{"3363", "El codigo de ubigeo del punto de partida no existe"};
    if (!districts().count(textOf(member(envio, "llegada"), "ubigueo")))
        return std::pair<std::string, std::string>{"3368", "El codigo de ubigeo del punto de llegada no existe"};
    const std::string emision = textOf(d, "fechaEmision").substr(0, 10);
    std::string inicio = textOf(envio, "fecTraslado").substr(0, 10);
    if (inicio.empty()) inicio = textOf(envio, "fecInicioTraslado").substr(0, 10);
    if (isoDate(emision) && isoDate(inicio) && inicio < emision)
        return std::pair<std::string, std::string>{
            "3343", "La fecha de inicio del traslado debe ser mayor o igual a la fecha de emision del documento"};
    if (envio.contains("pesoTotal") && !(numberOf(envio, "pesoTotal") > 0))
        return std::pair<std::string, std::string>{"2523", "El peso bruto total no cumple con el formato establecido"};
    if (d.contains("details") && d["details"].is_array())
        for (const nlohmann::json& item : d["details"]) {
            std::string description = textOf(item, "descripcion");
            if (description.find_first_not_of(" \t\r\n") == std::string::npos)
                return std::pair<std::string, std::string>{
                    "2781", "El XML no contiene el atributo o no existe informacion de descripcion del items"};
            if (!(numberOf(item, "cantidad") > 0))
                return std::pair<std::string, std::string>{
                    "2780", "El valor ingresado en cantidad de items no cumple con el estandar"};
        }
    return std::nullopt;
}

}  // namespace sandbox
