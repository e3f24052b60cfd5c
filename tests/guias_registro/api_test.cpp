// POST /api/guias/nueva in-process against the real database, gateway and look-up sandbox.
#include <gtest/gtest.h>

#include "guides/registro.h"
#include "masterdata/identidad_verificada.h"
#include "tests/guias_registro/entorno.h"
#include "tests/support/cuerpos_registro.h"

namespace guiastest {
namespace {

Json cuerpoValido() {
    Json b = qztest::trasladoGuiaPorAgencia(" oc-2026-07701 ", kAgencia, kConductor);
    b.update(Json{{"despacho_directo", true},
                  {"observacion", " frágil "},
                  {"items", Json::array({{{"id", 9101}, {"cantidad", 4}}, {{"id", 9102}, {"cantidad", 0}}})}});
    return b;
}

class CrearGuiaAPI : public ConPila {
protected:
    void SetUp() override {
        ConPila::SetUp();
        sembrarOrden();
        // The supplier's registered address carries its own ubigeo.
        db.sql("INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES ('" +
               std::string(kProveedor) + "', 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
               "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);");
    }
    qz::Response enviar(const std::string& body, const std::string& method = "POST",
                        const std::string& conCookie = "<propia>") {
        qz::Response w;
        qz::handleCrearGuiaAPI(w, req(method, body, conCookie));
        return w;
    }
};

TEST_F(CrearGuiaAPI, RegistraConAgenciaYConductor) {
    auto w = enviar(cuerpoValido().dump());
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w.body), (Json{{"ok", true}, {"nro_guia", "T001-1"}, {"message", std::string(qz::kMsgGuiaRegistrada)}}));
    EXPECT_EQ(db.sql("SELECT nro_guia || '|' || fecha || '|' || nro_oc_asociada || '|' || bd_control_id || '|' || "
                     "codigo_producto || '|' || cantidad_despachada || '|' || destinatario_ruc || '|' || destinatario_nombre "
                     "|| '|' || proyecto || '|' || centro_costo || '|' || punto_partida || '|' || motivo_traslado || '|' || "
                     "fecha_entrega || '|' || modalidad_transporte || '|' || transportista_ruc || '|' || "
                     "transportista_razon || '|' || transportista_mtc || '|' || placa || '|' || conductor_doc FROM bd_guias"),
              "T001-1|01/12/2026|OC-2026-07701|9101|TUB000101|4|20601234567|FRIO ANDINO S.A.C.|CHILLER PLANTA ATE|"
              "190771-GR-2026|CAL. LAS PEÑAS 301 MIRAFLORES|VENTA|2026-12-02|AGENCIA DE TRANSPORTE|20498765432|"
              "TRANSPORTES CHASKI E.I.R.L.|MTC-15|ABC-123|45678901");
    // The posted ubigeo gave way to the one registered for the same address.
    EXPECT_EQ(cuerpo(db.sql("SELECT detalle_json FROM bd_guias")),
              (Json{{"motivo_otros", ""}, {"ubigeo_partida", "150122"}, {"ubigeo_llegada", "150103"},
                    {"observacion", "FRÁGIL"}, {"despacho_directo", true}, {"conductor_nombres", "ROSA"},
                    {"conductor_apellidos", "QUISPE MAMANI"}, {"conductor_licencia", "Q45678901"}}));
    EXPECT_EQ(db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"), "6");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || modulo || '|' || accion || '|' || documento_ref || '|' || detalle_cambio "
                     "FROM bd_auditoria"),
              "GUIA1|GUÍAS / DESPACHOS|REGISTRO INTERNO|T001-1|OC: OC-2026-07701 | CC: 190771-GR-2026 | Destinatario: "
              "FRIO ANDINO S.A.C. (20601234567) | Motivo: VENTA | Peso: 12.50 | Fec.Entrega: 2026-12-02 | Partida: Cal. "
              "Las Peñas 301 Miraflores | Llegada: Av. Nicolas Ayllon 2450 | Modalidad: Agencia de transporte | "
              "Transportista: 20498765432 TRANSPORTES CHASKI E.I.R.L. | Placa: abc-123 | Conductor: 45678901 | Ítems: 1");
}

TEST_F(CrearGuiaAPI, M1LSinTransportistaYDespachoTotal) {
    Json b = cuerpoValido();
    // The registered address's ubigeo replaces the posted one before the validity test.
    b.merge_patch(Json{{"modalidad", "Vehículo menor M1/L"}, {"motivo", "otros"}, {"motivo_otros", " Muestra "},
                       {"ubigeo_partida", "000000"},
                       {"items", Json::array({{{"id", 9101}, {"cantidad", 10.0001}}, {{"id", 9102}, {"cantidad", 4}}})}});
    auto w = enviar(b.dump());
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(db.sql("SELECT DISTINCT placa || '|' || transportista_ruc || '|' || transportista_razon || '|' || "
                     "transportista_mtc || '|' || conductor_doc || '|' || motivo_traslado || '|' || "
                     "(detalle_json ->> 'motivo_otros') || '|' || (detalle_json ->> 'conductor_licencia') || '|' || "
                     "(detalle_json ->> 'ubigeo_partida') FROM bd_guias"),
              "ABC123|||||OTROS| Muestra ||150122");
    EXPECT_EQ(count("bd_guias"), "2");
    EXPECT_EQ(db.sql("SELECT string_agg(saldo_pendiente_despacho::text, ' ' ORDER BY id) FROM bd_control"), "0 0");
    EXPECT_NE(db.sql("SELECT detalle_cambio FROM bd_auditoria").find("Motivo: OTROS: MUESTRA |"), std::string::npos);
}

TEST_F(CrearGuiaAPI, CadaRechazoConSuTexto) {
    // Lines of a service order under an OS number or an OS type, for the service refusals.
    db.sql(lineaSQL(9301, 1, "OS-2026-07703", "SER000001", 1, "OC") + lineaSQL(9401, 1, "OC-2026-07704", "SER000002", 1, "OS"));
    // A DNI whose official answer has no surnames.
    pila.sandbox.control("/__sandbox/answer",
                         {{"document", "40000001"},
                          {"answer", {{"success", true}, {"dni", "40000001"}, {"nombres", "LUIS"},
                                      {"apellidoPaterno", ""}, {"apellidoMaterno", ""}}}});
    auto con = [](Json cambio) {
        Json b = cuerpoValido();
        b.merge_patch(cambio);
        return b.dump();
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
        bool prefijo = false;  // the error only begins with this text (the look-up's own reason follows)
        std::string method = "POST";
        std::string cookie = "<propia>";
    } cases[] = {
        {"método", con({}), 405, "Método no permitido", false, "GET"},
        {"sin sesión", con({}), 401, "Sesión no válida", false, "POST", ""},
        {"usuario inactivo", con({}), 403, "Su rol no tiene permiso para emitir documentos logísticos", false, "POST",
         "quirsola_session=" + qz::addSessionForTest(inactivo())},
        {"no es JSON", "nro_oc=1", 400, "Solicitud inválida"},
        {"id con decimales", con({{"items", Json::array({{{"id", 9101.5}, {"cantidad", 1}}})}}), 400, "Solicitud inválida"},
        {"observación de 249", con({{"observacion", std::string(249, 'x')}}), 400, std::string(qz::kErrObservacionLarga)},
        {"sin confirmar", con({{"confirmar_despacho", false}}), 400, std::string(qz::kErrConfirmeDespacho)},
        {"OC en blanco", con({{"nro_oc", "  "}}), 400, std::string(qz::kErrSeleccioneOC)},
        {"fecha inválida", con({{"fecha", "ayer"}}), 400, "fecha inválida"},
        {"OC inexistente", con({{"nro_oc", "OC-2026-09999"}}), 404, std::string(qz::kErrOCNoVigente)},
        {"número OS", con({{"nro_oc", "os-2026-07703"}}), 400, std::string(qz::kErrOrdenServicio)},
        {"línea de tipo OS", con({{"nro_oc", "OC-2026-07704"}}), 400, std::string(qz::kErrOrdenServicio)},
        {"sin ítems", con({{"items", Json::array()}}), 400, std::string(qz::kErrSinItems)},
        {"todo en cero", con({{"items", Json::array({{{"id", 9101}, {"cantidad", 0}}})}}), 400, std::string(qz::kErrSinCantidad)},
        {"ítem de otra OC", con({{"items", Json::array({{{"id", 9301}, {"cantidad", 1}}})}}), 400, std::string(qz::kErrItemInvalido)},
        {"sobre el saldo", con({{"items", Json::array({{{"id", 9101}, {"cantidad", 10.0002}}})}}), 400,
         "La cantidad de TUB000101 supera el saldo disponible 10.00"},
        {"partida en blanco", con({{"direccion_partida", " "}}), 400, std::string(qz::kErrDirecciones)},
        {"ubigeo 000000", con({{"ubigeo_llegada", "000000"}}), 400, std::string(qz::kErrUbigeos)},
        {"peso cero", con({{"peso", 0}}), 400, std::string(qz::kErrPeso)},
        {"fecha de entrega", con({{"fecha_entrega", "02-12-2026"}}), 400, std::string(qz::kErrFechaEntrega)},
        {"OTROS sin motivo", con({{"motivo", "otros"}, {"motivo_otros", " "}}), 400, std::string(qz::kErrMotivo)},
        {"modalidad", con({{"modalidad", "PRIVADO"}}), 400, std::string(qz::kErrModalidad)},
        {"RUC de agencia", con({{"transportista_ruc", "2049876543"}}), 400, std::string(qz::kErrRUCAgencia)},
        {"agencia no verificada", con({{"transportista_ruc", "20111111111"}}), 400, "Transportista: ", true},
        {"agencia solo con placa", con({{"conductor_doc", ""}, {"conductor_licencia", ""}}), 400,
         std::string(qz::kErrConductorIncompleto)},
        {"conductor no verificado", con({{"conductor_doc", "41111111"}}), 400, "Conductor: ", true},
        {"RENIEC sin apellidos", con({{"conductor_doc", "40000001"}}), 400, std::string(qz::kErrReniecIncompleto)},
        {"placa M1/L", con({{"modalidad", "M1/L"}, {"placa", "AB-12"}}), 400, std::string(qz::kErrPlacaM1L)},
        // Each item fits the balance as read, together they do not: the database function refuses,
        // in its own words.
        {"total sobre el saldo", con({{"items", Json::array({{{"id", 9101}, {"cantidad", 6}}, {{"id", 9101}, {"cantidad", 6}}})}}),
         500, std::string(qz::kErrNoTransaccional) + "La cantidad de TUB000101 supera el saldo disponible 10.00"},
    };
    for (auto& c : cases) {
        auto w = enviar(c.body, c.method, c.cookie);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        const std::string error = cuerpo(w.body).value("error", std::string());
        if (c.prefijo) {
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
    EXPECT_EQ(count("bd_guias"), "0");
    EXPECT_EQ(count("bd_auditoria"), "0");
    EXPECT_EQ(db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"), "10");
}

TEST_F(CrearGuiaAPI, DestinatarioDelCentroDeCosto) {
    struct Case {
        const char* name;
        std::string sql;
        std::string error;
        bool prefijo;
    } cases[] = {
        // A client name that is a bare RUC is no recipient.
        {"cliente que es un RUC", "UPDATE bd_proyectos SET cliente = '20601234567'", std::string(qz::kErrSinDestinatario), false},
        {"sin C.C. en la línea", "UPDATE bd_control SET centro_costo = ''", std::string(qz::kErrSinDestinatario), false},
        {"RUC sin respuesta oficial", "UPDATE bd_proyectos SET ruc_dni = '20111111111'", "Destinatario: ", true},
        {"ubigeos contradictorios",
         "INSERT INTO bd_direcciones_ruc (ruc, direccion, ubigeo, fuente, es_fiscal) VALUES ('20509876543', "
         "'CAL. LAS PEÑAS  301 miraflores', '150101', 'SELECCION_OC', false)",
         std::string(qz::kErrUbigeosContradictorios), false},
    };
    for (auto& c : cases) {
        SetUp();
        db.sql(c.sql);
        auto w = enviar(cuerpoValido().dump());
        EXPECT_EQ(w.status, 400) << c.name << ": " << w.body;
        const std::string error = cuerpo(w.body).value("error", std::string());
        if (c.prefijo)
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(count("bd_guias"), "0") << c.name;
    }
}

}  // namespace
}  // namespace guiastest
