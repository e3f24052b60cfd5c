// Regularisation against the real database behind the gateway: the interface's refusals and
// checks, quirsola_restituir_guia_v48's effects on the guide, the order lines and the returns,
// the management page and the control workbook read back from the bytes answered.
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "guides/artefactos.h"
#include "guides/gre_gate.h"
#include "guides/guias_lista.h"
#include "guides/registro.h"
#include "guides/regularizacion.h"
#include "tests/guias_registro/entorno.h"

#include "tests/support/respuesta.h"

namespace guiastest {
namespace {

// A guide of the test OC made by the registration function itself.
std::string crearGuiaSQL(const std::string& items) {
    // The statement yields the new guide's number as its single value. `items` is pasted into an
    // SQL literal without escaping, so it must be a JSON array with no single quote in it. The
    // header is fixed; only the lines and quantities vary between tests.
    return "SELECT quirsola_crear_guia('{\"nro_oc\":\"" + std::string(kOC) +
           "\",\"fecha\":\"01/12/2026\",\"punto_partida\":\"AV. A 1\",\"punto_llegada\":\"JR. B 2\","
           "\"destinatario_ruc\":\"" + kCliente + "\",\"destinatario_nombre\":\"FRIO ANDINO S.A.C.\","
           "\"centro_costo\":\"" + kCC + "\",\"modalidad_transporte\":\"AGENCIA\",\"peso_total\":3}'::jsonb, '" +
           items + "'::jsonb, 'GUIA1') ->> 'nro_guia';";
}

// Calls the handlers in process and reads their effects straight from the database. Each test
// starts with no returns, the seeded order and a home folder of its own.
class Regularizar : public ConPila {
protected:
    std::string home;
    void SetUp() override {
        ConPila::SetUp();
        db.truncate({"bd_devoluciones"});
        // A new home for each test, so nothing the program keeps under it for one guide is found
        // by a later test that may register the same number.
        home = qztest::tempDir("qzregular");
        ::setenv("HOME", home.c_str(), 1);
        sembrarOrden();
    }
    std::string guia(const std::string& items = R"([{"id":9101,"cantidad":4},{"id":9102,"cantidad":1.5}])") {
        return db.sql(crearGuiaSQL(items));
    }
    // Writes SUNAT's acceptance straight onto all the guide's rows, with no send. It replaces
    // `detalle_json` whole, so anything stored there before is lost.
    void aceptar(const std::string& nro) {
        db.sql("UPDATE bd_guias SET estado = 'ACEPTADA SUNAT', estado_sunat = 'ACEPTADA SUNAT', ticket_sunat = 'tk-1', "
               "detalle_json = '{\"sunat_payload\":{\"tipoDoc\":\"09\"}}' WHERE nro_guia = '" + nro + "';");
    }
    qz::Response regularizar(const Json& body) {
        qz::Response w;
        qz::handleRegularizarGuiaAPI(w, qztest::jsonRequest("POST", "/api/guias/regularizar", "", body.dump(), cookie));
        return w;
    }
    // One text for all the order lines, "balance/dispatched" in id order, so a single comparison
    // catches a change in either column of any line. The fixed order is what makes two readings
    // comparable.
    std::string lineas() {
        return db.sql("SELECT string_agg(saldo_pendiente_despacho || '/' || cant_despachada, ' ' ORDER BY id) FROM bd_control");
    }
};

// The number goes in untouched, which lets a test pass " t001-1 " and see it normalised by the
// handler.
Json anular(const std::string& nro) {
    return Json{{"nro_guia", nro}, {"modo", "ANULAR_INTERNA"}, {"motivo", "Sin traslado físico"}, {"confirmado", true}};
}

TEST_F(Regularizar, AnulacionInternaDevuelveSaldoYDespachado) {
    const std::string antes = lineas();
    const std::string nro = guia();
    ASSERT_EQ(nro, "T001-1");
    // The guide took 4 of 10 on the first line and 1.5 of 4 on the second.
    EXPECT_EQ(lineas(), "6/4 2.5/1.5");

    auto w = regularizar(anular(" t001-1 "));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w.body)["ok"], true);
    EXPECT_EQ(lineas(), antes);
    // One row comes back for the whole guide: a single distinct state means its two rows changed
    // together, and `bool_and` requires the annulled state and the motive on both.
    EXPECT_EQ(db.sql("SELECT count(DISTINCT estado) || '|' || bool_and(estado LIKE '%ANULAD%') || '|' || "
                     "bool_and(detalle_json -> 'regularizacion_v48' ->> 'motivo' = 'Sin traslado físico') FROM bd_guias"),
              "1|true|true");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || accion || '|' || documento_ref FROM bd_auditoria WHERE modulo = 'GUÍAS GRE'"),
              "GUIA1|ANULAR_INTERNA|T001-1");
    // Dated like every other audit row: dd/mm/yyyy hh:mm:ss, Lima's day whatever the session's zone.
    EXPECT_EQ(db.sql("SELECT fecha_hora ~ '^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$' AND "
                     "left(fecha_hora, 10) = to_char(timezone('America/Lima', now()), 'DD/MM/YYYY') "
                     "FROM bd_auditoria WHERE modulo = 'GUÍAS GRE'"),
              "t");

    // The first annulment already restored the balance, so a repeat has to be refused as a
    // conflict; accepting it would credit the lines a second time.
    auto otra = regularizar(anular("T001-1"));
    EXPECT_EQ(otra.status, 409);
    EXPECT_EQ(lineas(), antes) << "nothing given back twice";
}

TEST_F(Regularizar, AnulacionDeGuiaEnviadaOIncierta) {
    const std::string nro = guia();
    const std::string filas = db.sql("SELECT string_agg(estado || estado_sunat, ',') FROM bd_guias");
    const std::string saldos = lineas();
    const std::string incierta = "Guía enviada o incierta: recupere el CDR y verifique SUNAT SOL. No se modificaron saldos.";

    // Only the guide's ticket journal knows of a send.
    ASSERT_TRUE(qz::saveRecoveryTicket(nro, "tk-journal"));
    // The guide's rows still look unsent, so this 409 can only come from the journal saved above.
    // States and balances are then compared with the readings taken before the call.
    auto w = regularizar(anular(nro));
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(cuerpo(w.body)["error"], incierta);
    EXPECT_EQ(db.sql("SELECT string_agg(estado || estado_sunat, ',') FROM bd_guias"), filas);
    EXPECT_EQ(lineas(), saldos);
}

TEST_F(Regularizar, ElAnuladorReleeElEstadoBajoLosBloqueos) {
    const std::string nro = guia();
    db.sql("UPDATE bd_guias SET estado_sunat = 'PENDIENTE CDR' WHERE nro_guia = '" + nro + "';");
    const std::string saldos = lineas();
    // Calls the database function directly, skipping the handler and its checks, to show that the
    // function itself refuses a guide whose state changed in the meantime. PENDIENTE CDR is the
    // state a send claim leaves.
    std::string error = db.trySql("SELECT quirsola_restituir_guia_v48('" + nro +
                                  "', 'ANULAR_INTERNA', '{\"motivo\":\"sin traslado\"}', 'X', 'X')");
    EXPECT_NE(error.find("Guía enviada o incierta"), std::string::npos) << error;
    EXPECT_EQ(lineas(), saldos);
}

// An annulment here and the send claim of another instance of the program (which does not share
// this process's emission lock), started together: exactly one of them wins, every round.
TEST_F(Regularizar, AnulacionYEnvioALaVezNuncaGananAmbos) {
    // Enough balance for the eight rounds of one unit each, even if the send wins them all and
    // nothing is given back.
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 1000, cant_pedida = 1000;");
    for (int ronda = 0; ronda < 8; ++ronda) {
        SCOPED_TRACE(ronda);
        const std::string nro = guia(R"([{"id":9101,"cantidad":1}])");
        // Read after registering, so the guide's unit is already out: an annulment that wins must
        // leave one more than this, and a claim that wins exactly this.
        const std::string saldo = db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101");
        // Read before either thread starts, so the claim may hold rows that the annulment has
        // since changed. It must then lose on what the database says, not on this copy.
        auto filas = qz::buscarFilasGuia(nro, "*");
        ASSERT_TRUE(filas) << filas.error();
        const std::string correlativo = nro.substr(nro.find('-') + 1);
        const qz::Value payload{{"company", {{"ruc", "20555000123"}}}, {"tipoDoc", "09"}, {"serie", "T001"},
                                {"correlativo", correlativo}};
        // Holds both threads until the second one arrives, which brings the two calls as close
        // together as possible.
        std::latch salida(2);
        qz::Response anulacion;
        qz::Status envio;
        std::thread a([&] {
            salida.arrive_and_wait();
            anulacion = regularizar(anular(nro));
        });
        std::thread b([&] {
            salida.arrive_and_wait();
            envio = qz::claimGre(nro, *filas, payload);
        });
        // Each thread writes only its own result, and neither is read until both have been joined.
        a.join();
        b.join();
        const bool anulada = anulacion.status == 200;
        // Two booleans that must differ: this fails when both operations win and also when both
        // lose.
        EXPECT_NE(anulada, envio.has_value()) << anulacion.body << " / " << (envio ? "" : envio.error());
        const std::string estado = db.sql("SELECT string_agg(estado || '|' || estado_sunat, ',') FROM bd_guias WHERE nro_guia = '" + nro + "'");
        if (anulada) {
            EXPECT_NE(estado.find("ANULAD"), std::string::npos) << estado;
            EXPECT_EQ(estado.find("PENDIENTE CDR"), std::string::npos) << estado;
            EXPECT_EQ(db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"),
                      std::to_string(std::stoi(saldo) + 1));
        } else {
            // The guide has one item, so the aggregate holds a single pair of states.
            EXPECT_EQ(estado, "REGISTRADA INTERNA|PENDIENTE CDR");
            EXPECT_EQ(db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"), saldo);
        }
    }
}

TEST_F(Regularizar, DevolucionesDeUnaGuiaAceptada) {
    const std::string nro = guia();
    aceptar(nro);
    const std::string otra = guia(R"([{"id":9101,"cantidad":1}])");
    aceptar(otra);
    const std::string item = db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = '" + nro + "'");
    // The reference is sent padded and in lower case, and is expected in the table as EG01-000077.
    auto devolver = [&](double cantidad, const std::string& guiaNro, const std::string& itemId) {
        return regularizar(Json{{"nro_guia", guiaNro}, {"modo", "DEVOLUCION"}, {"motivo", "Devuelto por cliente"},
                                {"confirmado", true}, {"guia_id", std::stoll(itemId)}, {"cantidad", cantidad},
                                {"emisor", kCliente}, {"referencia", " eg01-000077 "}, {"reingreso", true}});
    };
    const std::string saldos = lineas();

    auto w = devolver(1.2345, nro, item);
    ASSERT_EQ(w.status, 200) << w.body;
    // Five decimals break an input rule, hence 400 and not the 409 of a quantity that is well
    // formed but too large for what is left.
    auto cinco = devolver(1.23456, nro, item);
    EXPECT_EQ(cinco.status, 400);
    // Told what the figure lacks, not that data are missing.
    EXPECT_EQ(cuerpo(cinco.body)["error"], "La cantidad devuelta admite hasta 4 decimales") << cinco.body;
    // One ten-thousandth over, the smallest excess that four decimals can express.
    auto sobre = devolver(2.7656, nro, item);  // 4 - 1.2345 = 2.7655 left
    EXPECT_EQ(sobre.status, 409);
    // The function's own refusal, as it wrote it.
    EXPECT_EQ(cuerpo(sobre.body)["error"].get<std::string>().rfind("La cantidad devuelta 2.7656 supera el máximo a devolver ", 0),
              0u)
        << sobre.body;
    EXPECT_EQ(db.sql("SELECT guia_origen_id || '|' || guia_devolucion || '|' || cantidad_devuelta || '|' || "
                     "reingreso_kardex || '|' || nro_oc || '|' || codigo_producto FROM bd_devoluciones"),
              item + "|EG01-000077|1.2345|true|" + kOC + "|TUB000101");
    EXPECT_NE(lineas(), saldos);
    EXPECT_EQ(db.sql("SELECT count(DISTINCT estado) FROM bd_guias WHERE nro_guia = '" + nro +
                     "' AND estado = 'ACEPTADA SUNAT'"),
              "1")
        << "the guide keeps its acceptance";

    // The management page: the return on this guide's history only.
    auto pagina = [&](const std::string& n) {
        qz::Request r = qztest::jsonRequest("GET", "/module/guias/gestionar", "nro=" + n, "", cookie);
        qz::Response p;
        qz::handleGestionGuiaPage(p, r);
        return p;
    };
    auto p = pagina(nro);
    ASSERT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("EG01-000077"), std::string::npos);
    // Each quantity with its own decimals: dispatched, returned and what may still come back.
    EXPECT_NE(p.body.find("<td class=\"n\">4</td><td class=\"n\">1.2345</td><td class=\"n\">2.7655</td>"), std::string::npos);
    EXPECT_NE(p.body.find("máximo 2.7655</option>"), std::string::npos) << "el máximo a devolver";
    EXPECT_NE(p.body.find("Registrar devolución física de mercancía"), std::string::npos);
    auto q = pagina(otra);
    ASSERT_EQ(q.status, 200);
    EXPECT_EQ(q.body.find("EG01-000077"), std::string::npos);
    // A guide with no returns shows an empty cell, not a zero, and its whole quantity can still
    // come back.
    EXPECT_NE(q.body.find("<td class=\"n\">1</td><td class=\"n\"></td><td class=\"n\">1</td>"), std::string::npos);
}

// Registration grants its small margin over the balance once per line: annulling a guide or
// taking back a return gives back what the guide took from the balance, never the margin, so no
// sequence of registrations, annulments and returns dispatches more than the line's 10 and the margin.
TEST_F(Regularizar, AnnulmentsAndReturnsNeverGrantTheMarginAgain) {
    // One step of a case. `guia` indexes the registrations that went through, so a refused one
    // takes no number.
    struct Paso {
        char op;              // R register on line 9101, A annul guide n, D return from guide n
        double cantidad;      // R and D
        int guia;             // A and D: the n-th guide registered in the case, from 0
        bool acepta = true;   // R: the registration goes through
    };
    // Traced on the second case, with 10 to dispatch: 6 leaves 4, then 4.0001 takes those 4 and
    // the 0.0001 margin. Annulling the first guide gives back 6, so 6.0001 is refused because the
    // margin is spent, while 6 is accepted. The line ends with no balance and 4.0001 + 6 = 10.0001
    // dispatched.
    struct Case {
        const char* name;
        std::vector<Paso> pasos;
        const char* linea;  // saldo/despachado of line 9101 at the end
    } cases[] = {
        {"seis ciclos de registrar con margen y anular",
         {{'R', 10.0001, 0}, {'A', 0, 0}, {'R', 10.0001, 0}, {'A', 0, 1}, {'R', 10.0001, 0}, {'A', 0, 2},
          {'R', 10.0001, 0}, {'A', 0, 3}, {'R', 10.0001, 0}, {'A', 0, 4}, {'R', 10.0001, 0}, {'A', 0, 5},
          {'R', 10.0002, 0, false}, {'R', 10.0001, 0}, {'R', 0.0001, 0, false}},
         "0.0000/10.0001"},
        {"dos guías, la primera con el margen anulada",
         {{'R', 6, 0}, {'R', 4.0001, 0}, {'A', 0, 0}, {'R', 6.0001, 0, false}, {'R', 6, 0}, {'R', 0.0001, 0, false}},
         "0.0000/10.0001"},
        {"devolución completa de la guía con margen",
         {{'R', 10.0001, 0}, {'D', 10.0001, 0}, {'R', 10.0002, 0, false}, {'R', 10.0001, 0}},
         "0.0000/10.0001"},
        {"devolución del margen solo",
         {{'R', 10.0001, 0}, {'D', 0.0001, 0}, {'R', 0.0001, 0, false}, {'D', 5, 0}, {'R', 5.0001, 0}},
         "0.0000/10.0001"},
        {"sin margen, anular devuelve todo", {{'R', 7, 0}, {'R', 3, 0}, {'A', 0, 1}, {'A', 0, 0}}, "10.0000/0.0000"},
    };
    for (auto& c : cases) {
        // The cases share one order line, so the guides and returns of the last case go and the
        // line returns to its full balance; otherwise the sums at the end would mix cases.
        db.truncate({"bd_devoluciones", "bd_guias", "bd_auditoria"});
        db.sql("UPDATE bd_control SET saldo_pendiente_despacho = cant_pedida, cant_despachada = 0");
        std::vector<std::string> guias;
        for (size_t k = 0; k < c.pasos.size(); ++k) {
            const Paso& p = c.pasos[k];
            if (p.op == 'R') {
                // A refused registration comes back from `scalar` as an empty string, which is how
                // the step learns of it. The JSON dump writes 10.0001 in its shortest exact form,
                // so no rounding reaches the margin being tested.
                std::string nro = db.scalar(crearGuiaSQL(R"([{"id":9101,"cantidad":)" + Json(p.cantidad).dump() + "}]"));
                EXPECT_EQ(!nro.empty(), p.acepta) << c.name << ", paso " << k;
                if (!nro.empty()) guias.push_back(nro);
                continue;
            }
            // Stops the test if an earlier registration that should have passed did not, before
            // the index runs past the end of the list.
            ASSERT_LT(static_cast<size_t>(p.guia), guias.size()) << c.name << ", paso " << k;
            const std::string& nro = guias[static_cast<size_t>(p.guia)];
            if (p.op == 'A') {
                auto w = regularizar(anular(nro));
                ASSERT_EQ(w.status, 200) << c.name << ", paso " << k << ": " << w.body;
                continue;
            }
            // A return needs an accepted guide, so the step accepts it first; doing so twice for
            // the same guide changes nothing.
            aceptar(nro);
            const std::string item = db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = '" + nro + "'");
            // The step number goes into the reference, so two returns from one guide, as in the
            // fourth case, carry different ones.
            auto w = regularizar(Json{{"nro_guia", nro}, {"modo", "DEVOLUCION"}, {"motivo", "Devuelto por cliente"}, {"confirmado", true},
                                      {"guia_id", std::stoll(item)}, {"cantidad", p.cantidad}, {"emisor", kCliente},
                                      {"referencia", "EG01-" + std::to_string(k)}, {"reingreso", false}});
            ASSERT_EQ(w.status, 200) << c.name << ", paso " << k << ": " << w.body;
        }
        // Four fixed decimals make the text the same whatever scale the stored numbers have.
        EXPECT_EQ(db.sql("SELECT to_char(saldo_pendiente_despacho, 'FM990.0000') || '/' || to_char(cant_despachada, 'FM990.0000') "
                         "FROM bd_control WHERE id = 9101"),
                  c.linea)
            << c.name;
        // What the live guides and the returns leave dispatched agrees with the line.
        EXPECT_EQ(db.sql("SELECT to_char(coalesce(sum(cantidad_despachada), 0) - coalesce((SELECT sum(cantidad_devuelta) FROM bd_devoluciones), 0),"
                         " 'FM990.0000') FROM bd_guias WHERE bd_control_id = 9101 AND estado NOT LIKE '%ANULAD%'"),
                  std::string(c.linea).substr(std::string(c.linea).find('/') + 1))
            << c.name;
    }
}

// The first two bodies break an input rule. The third is well formed and gets as far as looking
// for the guide, so it ends in 404; its empty `error` means the text is not compared.
TEST_F(Regularizar, RefusalsBeforeAnyRead) {
    struct Caso {
        Json body;
        int status;
        std::string error;
    } casos[] = {
        {anular("T001"), 400, "Confirme la operación e indique el motivo"},
        {Json{{"nro_guia", "T001-9"}, {"modo", "otra"}, {"motivo", "abc"}, {"confirmado", true}}, 400, "Operación no válida"},
        {anular("T001-99"), 404, ""},
    };
    for (auto& c : casos) {
        auto w = regularizar(c.body);
        EXPECT_EQ(w.status, c.status) << c.body.dump() << " " << w.body;
        if (!c.error.empty()) {
            EXPECT_EQ(cuerpo(w.body)["error"], c.error);
        }
    }
    // The same handler refuses any reading of this route: a GET is answered 405.
    qz::Response get;
    qz::handleRegularizarGuiaAPI(get, qztest::jsonRequest("GET", "/api/guias/regularizar", "", "", cookie));
    EXPECT_EQ(get.status, 405);
}

// Reads sheet1 of an XLSX answer.
std::string hojaUno(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The zero leaves the buffer with the caller: libzip reads `bytes` in place, so it must
    // outlive the archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    // Once opened, the archive owns the source and closing it frees both. An answer that is no zip
    // gives an empty string, and the searches in the test then fail.
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) return "";
    std::string out;
    if (zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0)) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        // The entry is closed before the archive it belongs to.
        zip_fclose(f);
    }
    zip_close(z);
    return out;
}

TEST_F(Regularizar, LibroDeControl) {
    const std::string nro = guia(R"([{"id":9101,"cantidad":2.50},{"id":9102,"cantidad":3}])");
    // Large figures are written directly, beyond what registration would allow, to see them
    // printed as plain digits with no grouping or exponent.
    db.sql("UPDATE bd_control SET saldo_pendiente_despacho = 2000000 WHERE id = 9101;");
    db.sql("UPDATE bd_guias SET cantidad_despachada = 1000000 WHERE nro_guia = '" + nro + "' AND bd_control_id = 9102;");
    auto excel = [&](const std::string& q) {
        qz::Response w;
        qz::handleGuiaExcelV50(w, qztest::jsonRequest("GET", "/api/guias/excel", q, "", cookie));
        return qztest::entera(w);
    };
    auto w = excel("nro=" + nro);
    ASSERT_EQ(w.status, 200) << w.body;
    const std::string hoja = hojaUno(w.body);
    EXPECT_NE(hoja.find("CONTROL INTERNO GRE - NO ES DOCUMENTO TRIBUTARIO"), std::string::npos);
    EXPECT_NE(hoja.find(">2.5<"), std::string::npos) << hoja;
    EXPECT_NE(hoja.find(">1000000<"), std::string::npos) << hoja;
    // In a worksheet `<v>` holds a number or an index into the shared strings, so its absence
    // shows the text is written in the cells themselves. A quantity entered as 2.50 therefore
    // reads 2.5 as text.
    EXPECT_EQ(hoja.find("<v>"), std::string::npos) << "every cell is text";
    size_t filas = 0;
    for (size_t at = hoja.find("<row"); at != std::string::npos; at = hoja.find("<row", at + 1)) ++filas;
    EXPECT_EQ(filas, 4u);

    // This route answers a bad number in plain text ending in a newline, not in JSON like the
    // regularisation route.
    auto invalida = excel("nro=T001");
    EXPECT_EQ(invalida.status, 400);
    EXPECT_EQ(invalida.body, "Guía inválida\n");
}

}  // namespace
}  // namespace guiastest
