// Test support: the real quirsola-sandbox (official look-ups, despatch service) as a child over plain HTTP.
//
//   qztest::Sandbox sb;
//   sb.start(dir + "/sandbox.err");      // port 0: the system chooses; reads the "listo en" line
//   sb.useForLookups();                  // rucdni_base and sunat_anexo_url point at it
//   sb.control("/__sandbox/failure", {{"target", "ruc"}, {"status", 500}});
//   sb.log();                            // what the program sent since the last reset
#pragma once
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace qztest {

// A despatch JSON the despatch stand-in accepts, for guide serie-correlativo of the firm.
inline nlohmann::json completeDespatch(const std::string& serie = "T001", const std::string& correlativo = "12") {
    return nlohmann::json{
        {"version", "2022"},
        {"tipoDoc", "09"},
        {"serie", serie},
        {"correlativo", correlativo},
        {"fechaEmision", "2026-12-14T09:07:05-05:00"},
        {"company", {{"ruc", "20555000123"}, {"razonSocial", "DERVANTIA S.A.C."}}},
        {"destinatario", {{"tipoDoc", "6"}, {"numDoc", "20601234567"}, {"rznSocial", "FRIO ANDINO S.A.C."}}},
        {"envio",
         {{"codTraslado", "01"},
          {"desTraslado", "VENTA"},
          {"modTraslado", "01"},
          {"partida", {{"ubigueo", "150103"}, {"direccion", "JR. LOS PROVEEDORES 45, ATE"}}},
          {"llegada", {{"ubigueo", "070101"}, {"direccion", "AV. INDUSTRIAL 900, CALLAO"}}}}},
        {"details", nlohmann::json::array({{{"codigo", "P-001"}, {"descripcion", "TABLERO"}, {"unidad", "NIU"}, {"cantidad", 2}}})},
    };
}

struct Sandbox {
    Child child;
    int port = 0;  // 0 until started

    // Starts it with the fixtures and tokenPadron() as the accepted RUC/DNI token; extra arguments
    // are appended. False (and port 0) when it did not report ready.
    bool start(const std::string& errFile = "/dev/null", const std::vector<std::string>& extraArgs = {});
    std::string baseUrl() const;  // http://127.0.0.1:PORT
    // Points the program's RUC/DNI base and SUNAT annex download at this sandbox.
    void useForLookups() const;
    httplib::Client client() const;
    // POSTs a control request; fails the test unless it answers 200.
    void control(const std::string& path, const nlohmann::json& body) const;
    // The requests it received since the last reset (empty when it does not answer).
    nlohmann::json log() const;
    // The tickets its sends answered since the last reset, whether the answer arrived or not:
    // [{"ticket", "guia"}], guia as SERIE-CORRELATIVO.
    nlohmann::json tickets() const;
    void reset() const;
    void stop();
};

}  // namespace qztest
