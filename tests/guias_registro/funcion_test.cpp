// quirsola_crear_guia through the gateway: numbering, rows, balances, refusals that leave nothing
// behind, and concurrent registrations of the same open balance.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/rest.h"
#include "guides/registro.h"
#include "tests/guias_registro/entorno.h"

namespace guiastest {
namespace {

Json cabecera(const std::string& nroOC = kOC) {
    return Json{{"nro_oc", nroOC},
                {"fecha", "01/12/2026"},
                {"destinatario_ruc", kCliente},
                {"destinatario_nombre", "FRIO ANDINO S.A.C."},
                {"proyecto", "CHILLER PLANTA ATE"},
                {"centro_costo", kCC},
                {"punto_partida", "CAL. LAS PEÑAS 301"},
                {"punto_llegada", "AV. NICOLAS AYLLON 2450"},
                {"motivo_traslado", "VENTA"},
                {"peso_total", 12.5},
                {"fecha_entrega", "2026-12-02"},
                {"modalidad_transporte", "M1/L"},
                {"transportista_ruc", ""},
                {"transportista_razon", ""},
                {"transportista_mtc", ""},
                {"placa", "ABC123"},
                {"conductor_doc", ""},
                {"detalle_json", {{"ubigeo_partida", "150122"}, {"ubigeo_llegada", "150103"}, {"despacho_directo", false}}}};
}

qz::Result<std::string> crear(const Json& items, const Json& header = cabecera()) {
    Json respuesta;
    auto s = qz::rpcJSON(qz::kFuncionCrearGuia, Json{{"p_header", header}, {"p_items", items}, {"p_usuario", "GUIA1"}},
                         &respuesta);
    if (!s) return qz::Err(s.error());
    return respuesta.value("nro_guia", std::string());
}

class FuncionCrearGuia : public ConPila {
protected:
    void SetUp() override {
        ConPila::SetUp();
        db.sql(lineaSQL(9101, 1, kOC, "TUB000101", 10) + lineaSQL(9102, 2, kOC, "VAL000202", 4) +
               lineaSQL(9201, 1, "OC-2026-07702", "CAB000303", 5));
    }
    std::string saldos() const {
        return db.sql("SELECT string_agg(id || ':' || saldo_pendiente_despacho || '/' || cant_despachada, ' ' ORDER BY id) "
                      "FROM bd_control");
    }
};

TEST_F(FuncionCrearGuia, DespachoParcialYTotal) {
    auto primera = crear(Json::array({{{"id", 9101}, {"cantidad", 4}}, {{"id", 9102}, {"cantidad", 4}}}));
    ASSERT_TRUE(primera) << primera.error();
    EXPECT_EQ(*primera, "T001-1");
    EXPECT_EQ(saldos(), "9101:6/4 9102:0/4 9201:5/0");
    // Rows in posted order, every header key under its column, nro_oc under nro_oc_asociada.
    EXPECT_EQ(db.sql("SELECT string_agg(bd_control_id || '|' || codigo_producto || '|' || cantidad_despachada, ' ' ORDER BY id) "
                     "FROM bd_guias WHERE nro_guia = 'T001-1'"),
              "9101|TUB000101|4 9102|VAL000202|4");
    EXPECT_EQ(db.sql("SELECT DISTINCT fecha || '|' || nro_oc_asociada || '|' || estado || '|' || estado_sunat || '|' || "
                     "coalesce(ticket_sunat, 'null') || '|' || punto_partida || '|' || destinatario_ruc || '|' || "
                     "destinatario_nombre || '|' || proyecto || '|' || centro_costo || '|' || motivo_traslado || '|' || "
                     "peso_total || '|' || fecha_entrega || '|' || modalidad_transporte || '|' || placa || '|' || "
                     "transportista_ruc || '|' || (detalle_json ->> 'ubigeo_partida') FROM bd_guias"),
              "01/12/2026|OC-2026-07701|REGISTRADA INTERNA|NO ENVIADA|null|CAL. LAS PEÑAS 301|20601234567|"
              "FRIO ANDINO S.A.C.|CHILLER PLANTA ATE|190771-GR-2026|VENTA|12.5|2026-12-02|M1/L|ABC123||150122");

    auto segunda = crear(Json::array({{{"id", 9101}, {"cantidad", 6.0001}}}));
    ASSERT_TRUE(segunda) << segunda.error();
    EXPECT_EQ(*segunda, "T001-2");
    EXPECT_EQ(saldos(), "9101:0/10.0001 9102:0/4 9201:5/0");
}

TEST_F(FuncionCrearGuia, ElMargenSeConcedeUnaSolaVez) {
    // The stored balance stops at zero: the 0.0001 margin must not be granted again on every guide.
    struct Case {
        const char* name;
        double primera;
        int aceptadasDe5;  // guides of 0.0001 taken afterwards, of five
        const char* saldo;
    } cases[] = {
        {"despacho completo con el margen", 10.0001, 0, "9101:0/10.0001"},
        {"despacho completo exacto", 10, 0, "9101:0/10"},
    };
    for (const auto& c : cases) {
        db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 10, cant_despachada = 0 WHERE id = 9101;");
        ASSERT_TRUE(crear(Json::array({{{"id", 9101}, {"cantidad", c.primera}}}))) << c.name;
        int aceptadas = 0;
        for (int i = 0; i < 5; ++i) {
            auto otra = crear(Json::array({{{"id", 9101}, {"cantidad", 0.0001}}}));
            if (otra) {
                ++aceptadas;
            } else {
                EXPECT_NE(otra.error().find("La cantidad de TUB000101 supera el saldo disponible 0.00"), std::string::npos)
                    << c.name << ": " << otra.error();
            }
        }
        EXPECT_EQ(aceptadas, c.aceptadasDe5) << c.name;
        EXPECT_EQ(db.sql("SELECT id || ':' || saldo_pendiente_despacho || '/' || round(cant_despachada::numeric, 6)::float8 "
                         "FROM bd_control WHERE id = 9101"),
                  c.saldo)
            << c.name;
    }
    // A balance below the margin cannot be left: a quantity of five decimals is refused whole.
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 10, cant_despachada = 0 WHERE id = 9101;");
    auto cinco = crear(Json::array({{{"id", 9101}, {"cantidad", 9.99995}}}));
    ASSERT_FALSE(cinco);
    EXPECT_NE(cinco.error().find("La cantidad a despachar admite hasta 4 decimales"), std::string::npos) << cinco.error();
    EXPECT_EQ(db.sql("SELECT saldo_pendiente_despacho || '/' || cant_despachada FROM bd_control WHERE id = 9101"), "10/0");
}

TEST_F(FuncionCrearGuia, NumeroSiguienteSobreLosGuardados) {
    // Imported and padded numbers of the series count; other series do not.
    db.sql("INSERT INTO bd_guias (nro_guia) VALUES ('T001-00000041'), ('T001-7'), ('EG07-00000900'), ('T001-X9');");
    auto nro = crear(Json::array({{{"id", 9101}, {"cantidad", 1}}}));
    ASSERT_TRUE(nro) << nro.error();
    EXPECT_EQ(*nro, "T001-42");
}

// Numbers the PCs write back as sent (a database restored from before their guides) are never
// given again: the highest of the series counts, padded or not, and only ever rises.
TEST_F(FuncionCrearGuia, NumeroSiguienteSobreLosEnviadosQueLasPCsConocen) {
    Json r;
    for (const Json& nros : {Json::array({"T001-00000051", "t001-9", "EG07-00000900", "T001-X9"}), Json::array({"T001-30"})})
        ASSERT_TRUE(qz::rpcJSON("quirsola_registrar_numeros_enviados", Json{{"p_nros", nros}}, &r));
    db.sql("INSERT INTO bd_guias (nro_guia) VALUES ('T001-7')");
    auto nro = crear(Json::array({{{"id", 9101}, {"cantidad", 1}}}));
    db.sql("TRUNCATE quirsola_interno.numeros_guia_enviados");
    ASSERT_TRUE(nro) << nro.error();
    EXPECT_EQ(*nro, "T001-52");
}

TEST_F(FuncionCrearGuia, RechazosSinDejarNada) {
    db.sql("UPDATE bd_control SET estado_pago = 'ANULADA' WHERE id = 9201;");
    struct Case {
        const char* name;
        Json items;
        Json header;
        std::string error;  // part of the database message
    } cases[] = {
        {"sobre el saldo", Json::array({{{"id", 9102}, {"cantidad", 4.0002}}}), cabecera(),
         "La cantidad de VAL000202 supera el saldo disponible 4.00"},
        {"dos ítems de una línea suman más", Json::array({{{"id", 9101}, {"cantidad", 6}}, {{"id", 9101}, {"cantidad", 6}}}),
         cabecera(), "La cantidad de TUB000101 supera el saldo disponible 10.00"},
        {"línea de otra orden", Json::array({{{"id", 9101}, {"cantidad", 1}}, {{"id", 9201}, {"cantidad", 1}}}), cabecera(),
         "Ítem de OC inválido"},
        {"línea inexistente", Json::array({{{"id", 1}, {"cantidad", 1}}}), cabecera(), "Ítem de OC inválido"},
        {"id con decimales", Json::array({{{"id", 9101.5}, {"cantidad", 1}}}), cabecera(), "Ítem de OC inválido"},
        {"cantidad cero", Json::array({{{"id", 9101}, {"cantidad", 0}}}), cabecera(), "Indique al menos una cantidad"},
        {"sin ítems", Json::array(), cabecera(), "Indique al menos una cantidad"},
        {"orden anulada", Json::array({{{"id", 9201}, {"cantidad", 1}}}), cabecera("OC-2026-07702"),
         "La OC ya no está vigente o no existe"},
    };
    for (auto& c : cases) {
        auto got = crear(c.items, c.header);
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
        EXPECT_NE(got.error().find("Supabase RPC quirsola_crear_guia HTTP 400"), std::string::npos) << c.name;
    }
    EXPECT_EQ(count("bd_guias"), "0");
    EXPECT_EQ(saldos(), "9101:10/0 9102:4/0 9201:5/0");
}

TEST_F(FuncionCrearGuia, ConcurrentesNoTomanDosVecesElMismoSaldo) {
    // Eight registrations of most of the same balance at once: one may pass, the others must see
    // the lowered balance; every guide gets its own number.
    constexpr int kHilos = 8;
    std::atomic<int> aceptadas{0};
    std::vector<std::string> numeros(kHilos);
    std::vector<std::thread> hilos;
    for (int i = 0; i < kHilos; ++i)
        hilos.emplace_back([&, i] {
            auto nro = crear(Json::array({{{"id", 9102}, {"cantidad", 3}}, {{"id", 9101}, {"cantidad", 1}}}));
            if (nro) {
                ++aceptadas;
                numeros[i] = *nro;
            } else if (nro.error().find("supera el saldo disponible") == std::string::npos) {
                ADD_FAILURE() << "rechazo inesperado: " << nro.error();
            }
        });
    for (auto& h : hilos) h.join();
    EXPECT_EQ(aceptadas.load(), 1);
    EXPECT_EQ(saldos(), "9101:9/1 9102:1/3 9201:5/0");
    EXPECT_EQ(count("bd_guias"), "2");

    // Disjoint lines register side by side, each with its own number.
    db.sql(lineaSQL(9103, 3, kOC, "PER000404", 100));
    std::vector<std::string> otros(kHilos);
    hilos.clear();
    for (int i = 0; i < kHilos; ++i)
        hilos.emplace_back([&, i] {
            auto nro = crear(Json::array({{{"id", 9103}, {"cantidad", 10}}}));
            otros[i] = nro ? *nro : "error: " + nro.error();
        });
    for (auto& h : hilos) h.join();
    std::sort(otros.begin(), otros.end());
    EXPECT_EQ(std::unique(otros.begin(), otros.end()), otros.end()) << "números repetidos";
    for (auto& n : otros) EXPECT_TRUE(n.starts_with("T001-")) << n;
    EXPECT_EQ(db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9103"), "20");
}

TEST_F(FuncionCrearGuia, BuscarFilasGuia) {
    auto nro = crear(Json::array({{{"id", 9101}, {"cantidad", 1}}, {{"id", 9102}, {"cantidad", 1}}}));
    ASSERT_TRUE(nro) << nro.error();
    auto filas = qz::buscarFilasGuia("  \" t001-1 \" ", "*");
    ASSERT_TRUE(filas) << filas.error();
    ASSERT_EQ(filas->size(), 2u);
    EXPECT_LT((*filas)[0]["id"].get<double>(), (*filas)[1]["id"].get<double>());
    EXPECT_EQ((*filas)[0]["bd_control_id"], 9101.0);

    struct Case {
        const char* name;
        std::string nro, error;
    } cases[] = {
        {"vacío", "  ", "Falta número de guía"},
        {"no existe", "t001-99", "Guía T001-99 no encontrada en Supabase"},
    };
    for (auto& c : cases) {
        auto got = qz::buscarFilasGuia(c.nro, "*");
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace guiastest
