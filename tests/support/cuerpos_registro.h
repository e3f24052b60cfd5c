// The bodies of the requests that register a new order and a despatch guide, as their forms send
// them, for the suites that drive those interfaces; each test adds or changes what it is about.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace qztest {

// A new OC of one product line at 100 a unit, under cost centre 80-001-2026 and the sandbox's
// FRIO ANDINO S.A.C. The contact is the caller's because the order suites check that its inner
// spaces are folded; the quantity keeps the JSON number form the caller gives.
inline nlohmann::json ordenNuevaOC(const std::string& contacto, const nlohmann::json& cantidad = 1) {
    using Json = nlohmann::json;
    return Json{{"tipo", "OC"},
                {"fecha", "2026-03-05"},
                {"cc", "80-001-2026"},
                {"cc_referencia", "80-001-2026"},
                {"proveedor_ruc", "20601234567"},
                {"proveedor_nombre", "frio"},
                {"proveedor_direccion", "AV. NICOLAS AYLLON 2450 - ATE - LIMA - LIMA"},
                {"proveedor_ubigeo", ""},
                {"contacto", contacto},
                {"telefono", "012223344"},
                {"lugar_entrega", "Obra norte"},
                {"moneda", ""},
                {"guardar_modo", "NUEVA"},
                {"items", Json::array({Json{{"codigo", "ABC000001"}, {"descripcion", "Tubo"}, {"um", "m"},
                                            {"cantidad", cantidad}, {"precio", 100}}})}};
}

// A guide's trip for the order nroOc: dates, reason, weight, both addresses with their ubigeos,
// the vehicle's plate and the dispatch confirmed. The carrier and the items are the test's.
inline nlohmann::json trasladoGuia(const std::string& nroOc) {
    return nlohmann::json{{"nro_oc", nroOc},
                          {"fecha", "2026-12-01"},
                          {"motivo", "venta"},
                          {"peso", 12.5},
                          {"fecha_entrega", "2026-12-02"},
                          {"direccion_partida", "Cal. Las Peñas 301 Miraflores"},
                          {"direccion_llegada", "Av. Nicolas Ayllon 2450"},
                          {"placa", "abc-123"},
                          {"confirmar_despacho", true},
                          {"ubigeo_partida", "150101"},
                          {"ubigeo_llegada", "150103"}};
}

// The same trip carried by a transport agency with its driver, both typed as a person would.
inline nlohmann::json trasladoGuiaPorAgencia(const std::string& nroOc, const std::string& agenciaRuc,
                                             const std::string& conductorDoc) {
    nlohmann::json b = trasladoGuia(nroOc);
    b.update(nlohmann::json{{"modalidad", "Agencia de transporte"},
                            {"transportista_ruc", agenciaRuc},
                            {"transportista_razon", "nombre tecleado"},
                            {"transportista_mtc", "mtc-15"},
                            {"conductor_doc", conductorDoc},
                            {"conductor_licencia", "q45678901"}});
    return b;
}

}  // namespace qztest
