// What the despatch service would refuse never reaches it, through the running program over real
// sockets: a guide whose rows (written by any program) the service would refuse is stopped before
// its claim, and registration refuses the same texts with the same words, so no guide is
// registered that could never be sent.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/password.h"
#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "tests/guias_registro/entorno.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/jwt.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stack.h"
#include "tests/guias_sunat/erp_de_guias.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using qzguias::greToken;

// One ERP instance with its own home and credentials store, the despatch stand-in and the
// official look-ups both served by the sandbox.
struct Pila {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    qztest::Sandbox sandbox;
    qztest::Child erp;
    int port = 0;
    std::string cookie;

    Pila() { iniciar(qztest::tempDir("qzprevio")); }

    void iniciar(const std::string& home) {
        sandbox.start(home + "/sandbox.err", {"--token-gre", greToken()});
        auto hash = qz::hashPassword("Clave-Previa-1", 1000);
        db.sql("DELETE FROM bd_usuarios WHERE usuario = 'PREVIO'; INSERT INTO bd_usuarios (usuario, nombre_completo, "
               "rol, estado, clave) VALUES ('PREVIO', 'Pía Previa', 'LOGISTICA', 'ACTIVO', '" +
               (hash ? *hash : std::string()) + "')");
        auto e = qzguias::arrancarErp(home, {db.restUrl, db.apiKey, sandbox.baseUrl()}, "PREVIO", "Clave-Previa-1");
        erp = std::move(e.child);
        port = e.port;
        cookie = e.cookie;
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        return c;
    }

    static Pila& shared() {
        static Pila p;
        return p;
    }
};

struct Respuesta {
    int status = 0;
    Json json;
};

class AntesDelEnvio : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;

    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0);
        ASSERT_GT(pila.port, 0);
        pila.sandbox.reset();
        db.truncate({"bd_guias", "bd_control", "bd_maestros", "bd_auditoria", "bd_proyectos", "bd_direcciones_ruc"});
    }

    Respuesta post(const std::string& ruta, const Json& body) const {
        auto res = pila.client().Post(ruta, {{"Cookie", pila.cookie}}, body.dump(), "application/json");
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.json = Json::parse(res->body, nullptr, false);
        return r;
    }
    int envios() const {
        auto res = pila.sandbox.client().Get("/__sandbox/log");
        return res ? Json::parse(res->body)["sends"].get<int>() : -1;
    }
    std::string estado(const std::string& nro) const {
        return db.sql("SELECT string_agg(DISTINCT coalesce(estado, '∅') || '|' || coalesce(estado_sunat, '∅') || '|' || "
                      "coalesce(ticket_sunat, '∅') || '|' || coalesce(detalle_json ->> 'sunat_payload', '∅'), ';') FROM "
                      "bd_guias WHERE nro_guia = '" + nro + "'");
    }
};

// Guide rows as another program may have written them; `set` changes their columns (SQL).
TEST_F(AntesDelEnvio, FilasQueElServicioRechazariaNoSeReclamanNiEnvian) {
    db.sql("INSERT INTO bd_control (id, nro_oc, cod_prod, descripcion, um, ruc, cliente, lugar_entrega, centro_costo, "
           "estado_pago) VALUES (700, 'OC-2026-07701', 'P-001', 'TABLERO 24 POLOS', 'und', '20509876543', "
           "'CONSTRUCTORA PACHACAMAC S.A.', 'AV. INDUSTRIAL 900, CALLAO', '190771-GR-2026', 'PENDIENTE'), "
           "(701, 'OC-2026-07701', 'P-002', '', 'und', '20509876543', 'CONSTRUCTORA PACHACAMAC S.A.', "
           "'AV. INDUSTRIAL 900, CALLAO', '190771-GR-2026', 'PENDIENTE')");
    auto guia = [&](const std::string& nro, const std::string& set) {
        db.sql("INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, "
               "bd_control_id, estado, estado_sunat, punto_partida, punto_llegada, destinatario_ruc, destinatario_nombre, "
               "motivo_traslado, peso_total, fecha_entrega, modalidad_transporte, placa, detalle_json) VALUES ('" + nro +
               "', '14/12/2026', 'OC-2026-07701', 'P-001', 2, 700, 'REGISTRADA INTERNA', 'NO ENVIADA', "
               "'JR. LOS PROVEEDORES 45, ATE', 'AV. INDUSTRIAL 900, CALLAO', '20601234567', 'FRIO ANDINO S.A.C.', "
               "'VENTA', 10, '2026-12-16', 'VEHICULO MENOR M1/L', 'ABC-123', "
               "'{\"ubigeo_partida\":\"150103\",\"ubigeo_llegada\":\"070101\"}')");
        if (!set.empty()) db.sql("UPDATE bd_guias SET " + set + " WHERE nro_guia = '" + nro + "'");
    };
    const std::string bloqueada = "Guía bloqueada antes de SUNAT: ";
    struct Case {
        const char* nro;
        std::string set;
        std::string error;
    } cases[] = {
        {"T001-201", "fecha_entrega = '2026-12-13'",
         "la fecha de traslado 13/12/2026 es anterior a la fecha de emisión 14/12/2026"},
        {"T001-202", "detalle_json = jsonb_set(detalle_json, '{ubigeo_llegada}', '\"999999\"')",
         "ubigeo de llegada 999999 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"T001-203", "peso_total = 0", "el peso total debe ser mayor que 0"},
        {"T001-204", "cantidad_despachada = 0", "la cantidad debe ser mayor que 0 en el ítem 1"},
        {"T001-205", "codigo_producto = 'P-002', bd_control_id = 701", "descripción vacía en el ítem 1"},
        {"T001-206", "punto_llegada = repeat('L', 114)", "dirección de llegada supera 100 caracteres"},
        {"T001-207", "codigo_producto = repeat('C', 17), bd_control_id = NULL",
         "código de producto supera 16 caracteres en el ítem 1"},
    };
    for (const auto& c : cases) {
        guia(c.nro, c.set);
        Respuesta r = post("/api/guias/sunat", {{"nro_guia", c.nro}, {"consultar_solo", false}, {"ticket_manual", ""}});
        EXPECT_EQ(r.status, 400) << c.nro;
        EXPECT_EQ(r.json["error"], bloqueada + c.error) << c.nro;
        EXPECT_EQ(estado(c.nro), "REGISTRADA INTERNA|NO ENVIADA|∅|∅") << c.nro << ": nothing claimed";
    }
    EXPECT_EQ(envios(), 0) << "nothing the service would refuse was sent";

    // The same rows, set right, are sent once: the refusals above were the rules, not the stack.
    guia("T001-208", "");
    Respuesta r = post("/api/guias/sunat", {{"nro_guia", "T001-208"}, {"consultar_solo", false}, {"ticket_manual", ""}});
    EXPECT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(envios(), 1);
}

TEST_F(AntesDelEnvio, RegistroRechazaConLasMismasPalabras) {
    db.sql("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES ('" + std::string(guiastest::kCC) +
           "', '" + guiastest::kCliente + "', 'FRIO ANDINO', 'CHILLER PLANTA ATE');");
    db.sql(guiastest::lineaSQL(9101, 1, guiastest::kOC, "TUB000101", 10) +
           guiastest::lineaSQL(9102, 2, guiastest::kOC, std::string(17, 'V'), 4));
    Json valido = qztest::trasladoGuia(guiastest::kOC);
    valido["modalidad"] = "Vehículo menor M1/L";
    valido["items"] = Json::array({{{"id", 9101}, {"cantidad", 4}}});
    auto con = [&](Json cambio) {
        Json b = valido;
        b.merge_patch(cambio);
        return b;
    };
    struct Case {
        const char* name;
        Json body;
        std::string error;
    } cases[] = {
        {"llegada de 114 caracteres", con({{"direccion_llegada", std::string(114, 'L')}}),
         "dirección de llegada supera 100 caracteres"},
        {"código de producto de 17", con({{"items", Json::array({{{"id", 9101}, {"cantidad", 1}}, {{"id", 9102}, {"cantidad", 1}}})}}),
         "código de producto supera 16 caracteres en el ítem 2"},
        // Another address than the recipient's registered one, whose own ubigeo would replace the posted one.
        {"distrito 999999", con({{"direccion_llegada", "Jr. Los Andes 120"}, {"ubigeo_llegada", "999999"}}),
         "ubigeo de llegada 999999 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"entrega antes de la fecha", con({{"fecha_entrega", "2026-11-30"}}),
         "la fecha de traslado 30/11/2026 es anterior a la fecha de emisión 01/12/2026"},
    };
    for (const auto& c : cases) {
        Respuesta r = post("/api/guias/nueva", c.body);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.json.dump();
        EXPECT_EQ(r.json["error"], c.error) << c.name;
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias"), "0");
    EXPECT_EQ(db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"), "10");

    Respuesta ok = post("/api/guias/nueva", valido);
    ASSERT_EQ(ok.status, 200) << ok.json.dump();
    EXPECT_EQ(envios(), 0);
}

}  // namespace
