// Sending guides through the running program: two ERP instances with their own home folders on
// one database behind the gateway, the despatch stand-in over real sockets. Each case is a fresh
// guide, so tickets, folders and the sandbox's scripts never cross.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/password.h"
#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/jwt.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stack.h"
#include "tests/guias_sunat/erp_de_guias.h"
#include "tests/support/zip.h"
#include "tests/guias_registro/entorno.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using qzguias::greToken;

// One running ERP instance as seen from outside: the process, the port it answers on, the session
// cookie and the home folder its files live under. A restart replaces the process, port and cookie
// and may keep the home, which is how a PC that was switched off and on again is played.
struct Erp {
    std::string home;
    qztest::Child child;
    // Zero means the instance did not start; SetUp refuses to run a test in that case.
    int port = 0;
    std::string cookie;

    std::string carpeta(const std::string& nro) const { return home + "/Documents/QUIRSOLA ERP/Guias GRE/" + nro; }
    // A new client for each call, so parallel requests share no connection. The read timeout of
    // 300 s is well above the longest delay scripted here, 56 s, so a slow send ends by the
    // program's own deadline. Redirects are not followed, so a test sees the status the route
    // really gave.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        c.set_follow_location(false);
        return c;
    }
};

// What a test reads of an answer. Status stays 0 when the connection gave no answer, as when the
// program is killed during the request. postEn fills json and documento fills headers; the other
// of the two stays empty.
struct Respuesta {
    int status = 0;
    Json json;
    std::string body;
    httplib::Headers headers;
};

// The stack under the sending tests: the local database, the sandbox that plays the despatch
// service, and instances a and b, which act as two PCs on one database. It is built once, so
// anything a test changes in an instance must be put back for the tests that follow.
struct Pila {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    qztest::Sandbox sandbox;
    Erp a, b;

    // The order matters: the sandbox has to be running before the instances, which receive its
    // address, and the user has to be in the table before they start, because each one is started
    // with that user's name and password and must come back with a cookie.
    Pila() {
        std::string root = qztest::tempDir("qzenvio");
        sandbox.start(root + "/sandbox.err", {"--token-gre", greToken()});
        auto hash = qz::hashPassword("Clave-Envio-1", 1000);
        db.truncate({"bd_usuarios"});
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('LOGI', 'Lucía Logística', "
               "'LOGISTICA', 'ACTIVO', '" + (hash ? *hash : std::string()) + "')");
        iniciar(a, root + "/a");
        iniciar(b, root + "/b");
    }

    // One ERP instance with its own home, data folder and credentials store holding both tokens;
    // `extra` ("NAME=value") replaces or adds variables of its environment.
    void iniciar(Erp& e, const std::string& home, const std::vector<std::string>& extra = {}) {
        e.home = home;
        auto in = qzguias::arrancarErp(home, {db.restUrl, db.apiKey, sandbox.baseUrl()}, "LOGI", "Clave-Envio-1", extra);
        // The new process takes the place of the old one in the same Erp, so references to it held
        // by tests stay good and see the new port and cookie. Tests that restart an instance kill
        // the old process first.
        e.child = std::move(in.child);
        e.port = in.port;
        e.cookie = in.cookie;
    }

    // The test process's own environment back to one instance's (a restart points it elsewhere).
    void restaurarEntornoDe(const Erp& e) {
        ::setenv("HOME", e.home.c_str(), 1);
        ::setenv("LOCALAPPDATA", (e.home + "/appdata").c_str(), 1);
        qz::overrideSetting("key_file", e.home + "/claves/clave.bin");
    }

    // A function static: the first test that asks for it pays for the start and the later ones
    // reuse the same processes.
    static Pila& shared() {
        static Pila p;
        return p;
    }
};

// Fixture for one guide's life: guia() writes the rows, script() tells the sandbox how to
// misbehave, emitir() and consultar() press the buttons, and estado(), envios() and pedidos() tell
// what became of it in the database and at the service.
class EnvioGuia : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;
    Erp& a = pila.a;

    // The database and the sandbox start clean for each test, but the instances keep running and
    // their folders stay on disk. This is why guide numbers are not reused between tests, and why
    // bd_usuarios is left out of the truncation: both sessions belong to its user.
    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0);
        ASSERT_GT(pila.a.port, 0);
        ASSERT_GT(pila.b.port, 0);
        // Clears the scripts and the request log, so envios() and pedidos() count from zero.
        pila.sandbox.reset();
        db.truncate({"bd_guias", "bd_control", "bd_maestros", "bd_auditoria"});
        // The order line the guides hang from through bd_control_id = 700; the tests on annulment
        // and BAJA watch its pending balance.
        db.sql("INSERT INTO bd_control (id, nro_oc, cod_prod, descripcion, um, ruc, cliente, lugar_entrega, centro_costo, "
               "estado_pago) VALUES (700, 'OC-2026-07701', 'P-001', 'TABLERO 24 POLOS', 'und', '20509876543', "
               "'CONSTRUCTORA PACHACAMAC S.A.', 'AV. INDUSTRIAL 900, CALLAO', '190771-GR-2026', 'PENDIENTE')");
    }

    // A registered guide of two items, as quirsola_crear_guia leaves it; `set` changes columns (SQL).
    void guia(const std::string& nro, const std::string& set = "") {
        // Two rows sharing one header, with quantities 2 and 3. The tests rely on there being two:
        // checks that look for a count of "2" mean that the whole guide changed.
        for (int item = 0; item < 2; ++item)
            db.sql("INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, "
                   "bd_control_id, estado, estado_sunat, punto_partida, punto_llegada, destinatario_ruc, "
                   "destinatario_nombre, motivo_traslado, peso_total, fecha_entrega, modalidad_transporte, placa, "
                   "detalle_json) VALUES ('" + nro + "', '14/12/2026', 'OC-2026-07701', 'P-001', " +
                   std::to_string(2 + item) + ", 700, 'REGISTRADA INTERNA', 'NO ENVIADA', 'JR. LOS PROVEEDORES 45, ATE', "
                   "'AV. INDUSTRIAL 900, CALLAO', '20601234567', 'FRIO ANDINO S.A.C.', 'VENTA', 10, '2026-12-16', "
                   "'VEHICULO MENOR M1/L', 'ABC-123', '{\"ubigeo_partida\":\"150103\",\"ubigeo_llegada\":\"070101\"}')");
        // Applied after the insert and to both rows, so a test can begin from any state, for
        // example with a ticket already stored, without leaving the rows inconsistent with each
        // other.
        if (!set.empty()) db.sql("UPDATE bd_guias SET " + set + " WHERE nro_guia = '" + nro + "'");
    }
    // The target names a step and a guide, as in "status:T001-101", so a script touches no other
    // guide. A later script for the same target replaces the earlier one, and an empty object
    // brings back the normal answer.
    void script(const std::string& target, Json failure) {
        failure["target"] = target;
        pila.sandbox.control("/__sandbox/failure", failure);
    }
    // The sandbox's own count of sends received since its last reset, refused ones included. If
    // the sandbox does not answer, -1 matches no expected count, so the failure cannot pass for
    // "nothing was sent".
    int envios() const {
        auto c = pila.sandbox.client();
        auto res = c.Get("/__sandbox/log");
        return res ? Json::parse(res->body)["sends"].get<int>() : -1;
    }
    // Counts requests by path over all guides since the last reset, so a test with several guides
    // has to add up what each one causes.
    int pedidos(const std::string& path) const {
        int n = 0;
        for (const Json& e : pila.sandbox.log())
            if (e["path"] == path) ++n;
        return n;
    }
    Respuesta post(const Erp& e, const Json& body) const { return postEn(e, "/api/guias/sunat", body); }
    Respuesta postEn(const Erp& e, const std::string& path, const Json& body) const {
        auto res = e.client().Post(path, {{"Cookie", e.cookie}}, body.dump(), "application/json");
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        // Parsed without exceptions: a body that is not JSON gives a discarded value, and the raw
        // text stays in body for the test's message.
        r.json = Json::parse(res->body, nullptr, false);
        return r;
    }
    // Presses Enviar, on instance a unless another is given. For a guide already claimed or sent
    // the same request turns into a recovery, which is why many tests call it twice and then check
    // that envios() is still 1.
    Respuesta emitir(const std::string& nro, const Erp* e = nullptr) const {
        return post(e ? *e : a, {{"nro_guia", nro}, {"consultar_solo", false}, {"ticket_manual", ""}});
    }
    // Asks only for recovery, on instance a. An empty manual ticket means that none was typed, so
    // the program has to find one in the rows or in its own journal.
    Respuesta consultar(const std::string& nro, const std::string& manual = "") const {
        return post(a, {{"nro_guia", nro}, {"consultar_solo", true}, {"ticket_manual", manual}});
    }
    Respuesta documento(const std::string& ruta, const std::string& nro) const {
        // The number goes into the query as it is, so a malformed one reaches the route unchanged.
        // With an empty number the same helper also fetches the register page.
        auto res = a.client().Get(ruta + "?nro=" + nro, {{"Cookie", a.cookie}});
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        r.headers = res->headers;
        return r;
    }
    // Sums the guide up as state, SUNAT state, ticket and CDR code, with ∅ for null so that it
    // cannot be taken for an empty string. DISTINCT folds equal rows into one: a fresh guide reads
    // "REGISTRADA INTERNA|NO ENVIADA|∅|∅". If the two rows differed, two summaries joined by ";"
    // would appear and the comparison would fail.
    std::string estado(const std::string& nro) const {
        return db.sql("SELECT string_agg(DISTINCT coalesce(estado, '∅') || '|' || coalesce(estado_sunat, '∅') || '|' || "
                      "coalesce(ticket_sunat, '∅') || '|' || coalesce(cdr_codigo, '∅'), ';') FROM bd_guias WHERE "
                      "nro_guia = '" + nro + "'");
    }
    static int modo(const std::string& path) {
        struct stat st {};
        // Keeps only the permission bits; -1 tells a missing file from one with the wrong mode.
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
};

TEST_F(EnvioGuia, EnviaUnaVezConsultaHastaAceptarYGuardaLosDocumentos) {
    guia("T001-101");
    // The first two status queries answer that the guide is still being processed and the third
    // gives the CDR, so a single press has to keep asking and makes three queries in all.
    script("status:T001-101", {{"processing", 2}});
    // Typed in lower case on purpose: the rows, the ticket and the folder must all come out under
    // T001-101.
    Respuesta r = emitir("t001-101");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["ok"], true) << r.body;
    EXPECT_EQ(r.json["message"], "Guía ACEPTADA SUNAT con CDR código 0. Revise el resultado de cada documento.");
    EXPECT_EQ(r.json["documentos"]["pdf"], "Guardado (generado por APIsPERÚ desde el JSON original)");
    EXPECT_EQ(r.json["documentos"]["xml"], "Guardado");
    // Sixteen characters are exactly "XML original: 01", the transfer mode read from the XML; what
    // follows it is left open.
    EXPECT_EQ(r.json["transporte_xml"].get<std::string>().substr(0, 16), "XML original: 01");
    const std::string ticket = r.json["ticket"];
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(estado("T001-101"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + ticket + "|0");
    EXPECT_EQ(envios(), 1);
    EXPECT_EQ(pedidos("/api/v1/despatch/status"), 3) << "98, 98, aceptado";

    const std::string dir = a.carpeta("T001-101");
    // Ticket, CDR and PDF can be read by their owner only, while the XML of the send is readable
    // by the other users too.
    EXPECT_EQ(modo(dir + "/ticket_sunat.txt"), 0600);
    EXPECT_EQ(modo(dir + "/20555000123-09-T001-101.xml"), 0644);
    EXPECT_EQ(modo(dir + "/R-20555000123-09-T001-101_CDR.zip"), 0600);
    EXPECT_EQ(modo(dir + "/R-20555000123-09-T001-101_CDR.xml"), 0600);
    EXPECT_EQ(modo(dir + "/GRE_T001-101.pdf"), 0600);
    // The stored JSON is exactly what was posted.
    std::string posted;
    for (const Json& e : pila.sandbox.log())
        if (e["path"] == "/api/v1/despatch/send") posted = e["body"];
    // Both sides are parsed before they are compared, because the database may give keys and
    // spacing back differently from the text that was posted. One row is enough here.
    EXPECT_EQ(Json::parse(posted), Json::parse(db.scalar("SELECT detalle_json->'sunat_payload' FROM bd_guias WHERE "
                                                         "nro_guia = 'T001-101' LIMIT 1")));
    // Date and time, as in 2026-12-14T10:00:00, take 19 characters, so what is left is the offset
    // from UTC.
    EXPECT_EQ(Json::parse(posted)["fechaEmision"].get<std::string>().substr(19), "-05:00");
    // A single recovery record for the guide, although the service was asked three times.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE accion = 'RECUPERACIÓN CDR' AND documento_ref = 'T001-101'"),
              "1");

    Respuesta pdf = documento("/api/guias/pdf", "T001-101");
    ASSERT_EQ(pdf.status, 200) << pdf.body;
    EXPECT_EQ(pdf.headers.find("Content-Type")->second, "application/pdf");
    EXPECT_TRUE(pdf.headers.find("Content-Disposition")->second.starts_with("inline; filename=\"GRE T001-101"));
    EXPECT_EQ(pdf.headers.find("X-Content-Type-Options")->second, "nosniff");
    EXPECT_TRUE(pdf.body.starts_with("%PDF-"));

    // A second press only recovers: the stored CDR spares the query and nothing is sent.
    Respuesta otra = emitir("T001-101");
    EXPECT_EQ(otra.json["ok"], true) << otra.body;
    EXPECT_EQ(envios(), 1);
    EXPECT_EQ(pedidos("/api/v1/despatch/status"), 3);
}

TEST_F(EnvioGuia, RutasDeDocumentos) {
    guia("T001-102");
    // Claimed and sent, no CDR yet: even a PDF on disk is refused.
    ASSERT_EQ(emitir("T001-102").json["ok"], true);
    // Puts the rows back to claimed without a CDR but leaves the ticket in them; together with
    // removing the zip below, this is a guide whose PDF is on disk while its acceptance can no
    // longer be proved. The later recovery uses that ticket.
    db.sql("UPDATE bd_guias SET estado_sunat = 'PENDIENTE CDR', estado = 'REGISTRADA INTERNA', cdr_codigo = NULL "
           "WHERE nro_guia = 'T001-102'");
    const std::string dir = a.carpeta("T001-102");
    fs::remove(dir + "/R-20555000123-09-T001-102_CDR.zip");
    ASSERT_TRUE(fs::exists(dir + "/GRE_T001-102.pdf"));
    Respuesta antes = documento("/api/guias/pdf", "T001-102");
    EXPECT_EQ(antes.status, 409);
    EXPECT_EQ(antes.body, "Primero recupere un CDR de aceptación verificable\n");

    // Recovered again; then the PDF is missing and comes back through the service.
    ASSERT_EQ(consultar("T001-102").json["ok"], true);
    fs::remove(dir + "/GRE_T001-102.pdf");
    // Forgets the requests made so far, so that the counts below belong to the document routes
    // alone: one PDF request, and no send at the end of the test.
    pila.sandbox.reset();
    Respuesta pdf = documento("/api/guias/pdf", "T001-102");
    EXPECT_EQ(pdf.status, 200) << pdf.body;
    EXPECT_EQ(pedidos("/api/v1/despatch/pdf"), 1);
    // The route stores what it fetched, so the file is back on disk after the request and not only
    // in the answer.
    EXPECT_TRUE(fs::exists(dir + "/GRE_T001-102.pdf"));

    // Without the XML of the send the regenerated one is served under its own name.
    fs::remove(dir + "/20555000123-09-T001-102.xml");
    Respuesta xml = documento("/api/guias/xml", "T001-102");
    EXPECT_EQ(xml.status, 200) << xml.body;
    // The suffix _REGENERADO keeps an XML built again from the stored JSON apart from the one that
    // came with the send, whose name it would otherwise have.
    EXPECT_EQ(xml.headers.find("Content-Disposition")->second,
              "attachment; filename=\"20555000123-09-T001-102_REGENERADO.xml\"");
    EXPECT_EQ(xml.headers.find("Content-Type")->second, "application/xml");

    Respuesta zip = documento("/api/guias/cdr", "T001-102");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.headers.find("Content-Disposition")->second, "attachment; filename=\"R-20555000123-09-T001-102_CDR.zip\"");
    Respuesta cdrXml = documento("/api/guias/cdr-xml", "T001-102");
    EXPECT_EQ(cdrXml.status, 200);
    EXPECT_NE(cdrXml.body.find("ApplicationResponse"), std::string::npos);

    // A valid number followed by a path; the route must refuse the whole text and not use the part
    // that fits.
    Respuesta malo = documento("/api/guias/pdf", "T001-102/../x");
    EXPECT_EQ(malo.status, 400);
    EXPECT_EQ(malo.body, "Correlativo inválido\n");
    EXPECT_EQ(envios(), 0) << "ninguna ruta de documentos envía";
}

TEST_F(EnvioGuia, DosPeticionesParalelasEnUnPrograma) {
    guia("T001-103");
    // The delay keeps the first send open for 3 s, so the second request arrives while it is
    // running.
    script("send:T001-103", {{"delay_ms", 3000}});
    auto uno = std::async(std::launch::async, [&] { return emitir("T001-103"); });
    auto dos = std::async(std::launch::async, [&] { return emitir("T001-103"); });
    Respuesta r1 = uno.get(), r2 = dos.get();
    EXPECT_EQ(envios(), 1);
    EXPECT_EQ(r1.status, 200) << r1.body;
    EXPECT_EQ(r2.status, 200) << r2.body;
    EXPECT_EQ(r1.json["ok"], true);
    // Which of the two gets there first does not matter. One sends, and the other waits for the
    // program's lock, finds the guide already sent and answers with its recovery, so both end well
    // with one send between them.
    EXPECT_EQ(r2.json["ok"], true) << "la segunda espera el candado y recupera";
}

// Two processes share no lock in memory, so only the claim in the database can keep them apart.
// One of them must win, and the other may fail at any of several moments; the test accepts each of
// those answers but no second send.
TEST_F(EnvioGuia, DosProgramasSobreUnaBase) {
    guia("T001-104");
    script("send:T001-104", {{"delay_ms", 3000}});
    auto uno = std::async(std::launch::async, [&] { return emitir("T001-104", &pila.a); });
    auto dos = std::async(std::launch::async, [&] { return emitir("T001-104", &pila.b); });
    Respuesta r1 = uno.get(), r2 = dos.get();
    EXPECT_EQ(envios(), 1);
    int ganadores = 0;
    for (const Respuesta& r : {r1, r2}) {
        if (r.json.value("ok", false)) {
            ++ganadores;
            continue;
        }
        const std::string error = r.json.value("error", "");
        // The loser read the rows before the claim was written, and its own compare-and-set then
        // found them changed.
        const bool bloqueado = r.status == 409 && error.starts_with("Envío bloqueado: ");
        // The loser saw a guide already claimed and turned to recovery, which has no CDR to give
        // yet; it must say that it changed nothing.
        const bool recuperacion = r.status == 200 && r.json.value("pending", false) &&
                                  error.ends_with(". No se ha reenviado ni cambiado el estado SUNAT.");
        // The second program may read the rows after the first one's claim: a fresh claim of another
        // PC is answered as a send in progress.
        const bool enCurso = r.status == 409 && error == "Envío en curso en otra PC: espere y use Recuperar CDR / PDF.";
        EXPECT_TRUE(bloqueado || recuperacion || enCurso) << r.status << " " << r.body;
    }
    EXPECT_EQ(ganadores, 1);
}

TEST_F(EnvioGuia, EnvioColgadoQuedaReclamadoYNoSeReenvia) {
    guia("T001-105");
    // Longer than the program is willing to wait for the service, so the request ends by its
    // deadline with the outcome unknown.
    script("send:T001-105", {{"delay_ms", 56000}});
    auto t0 = std::chrono::steady_clock::now();
    Respuesta r = emitir("T001-105");
    auto tardo = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 502) << r.body;
    // The deadline was reached (the sandbox answers only after it, and its answer would not be a 502).
    EXPECT_GE(tardo, 49s);
    // After a timeout the service may or may not have taken the guide. The claim therefore stays,
    // without a ticket, and that is what makes the second press a recovery instead of a send.
    EXPECT_EQ(estado("T001-105"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅");
    Respuesta otra = emitir("T001-105");
    EXPECT_EQ(otra.status, 200);
    EXPECT_EQ(otra.json["ok"], false);
    EXPECT_EQ(otra.json["pending"], true);
    EXPECT_EQ(envios(), 1);
}

TEST_F(EnvioGuia, TicketSoloEnElDiario) {
    guia("T001-106");
    // The trigger fires only when a ticket goes from null to a value. The claim, which leaves the
    // ticket null, still passes, the guide is sent, and just the write that follows the service's
    // answer fails.
    db.sql("CREATE OR REPLACE FUNCTION qz_test_sin_ticket() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "RAISE EXCEPTION 'ticket rechazado por la prueba'; END $$; "
           "CREATE TRIGGER qz_test_sin_ticket BEFORE UPDATE ON bd_guias FOR EACH ROW "
           "WHEN (NEW.ticket_sunat IS NOT NULL AND OLD.ticket_sunat IS NULL) EXECUTE FUNCTION qz_test_sin_ticket();");
    Respuesta r = emitir("T001-106");
    // Dropped before any check can end the test, since the recovery below has to write that same
    // column and later tests use the same table.
    db.sql("DROP TRIGGER qz_test_sin_ticket ON bd_guias; DROP FUNCTION qz_test_sin_ticket();");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.json["error"].get<std::string>().starts_with(
        "Ticket recibido pero no se pudo guardar en Supabase. NO reenvíe. "))
        << r.body;
    const std::string ticket = r.json["ticket"];
    EXPECT_FALSE(ticket.empty());
    EXPECT_EQ(estado("T001-106"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅");

    // The rows hold no ticket, so the recovery can only take it from the journal this PC wrote
    // when the answer came in. It must be the same ticket, and it now reaches the rows together
    // with the acceptance.
    Respuesta c = consultar("T001-106");
    EXPECT_EQ(c.json["ok"], true) << c.body;
    EXPECT_EQ(c.json["ticket"], ticket);
    EXPECT_EQ(estado("T001-106"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + ticket + "|0");
    EXPECT_EQ(envios(), 1);
}

TEST_F(EnvioGuia, RechazoYCambiosQueElCDRPermite) {
    guia("T001-107");
    script("status:T001-107", {{"cdr_code", "2335"}});
    Respuesta r = emitir("T001-107");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["ok"], false);
    EXPECT_TRUE(r.json["message"].get<std::string>().starts_with("SUNAT rechazó la guía: 2335 ")) << r.body;
    const std::string ticket = r.json["ticket"];
    // A refusal in the CDR changes estado_sunat and stores the code, but leaves estado as
    // REGISTRADA INTERNA.
    EXPECT_EQ(estado("T001-107"), "REGISTRADA INTERNA|RECHAZADA SUNAT|" + ticket + "|2335");
    // A rejected guide gives its CDR, never its PDF.
    EXPECT_EQ(documento("/api/guias/cdr", "T001-107").status, 200);
    EXPECT_EQ(documento("/api/guias/pdf", "T001-107").status, 409);

    // rejected -> accepted
    const std::string dir = a.carpeta("T001-107");
    // A stored CDR would be read from disk without asking the service; with the zip gone the
    // ticket is queried again and the new script has its effect.
    fs::remove(dir + "/R-20555000123-09-T001-107_CDR.zip");
    script("status:T001-107", {{"cdr_code", "0"}});
    EXPECT_EQ(consultar("T001-107").json["ok"], true);
    EXPECT_EQ(estado("T001-107"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + ticket + "|0");

    // accepted -> rejected never
    fs::remove(dir + "/R-20555000123-09-T001-107_CDR.zip");
    script("status:T001-107", {{"cdr_code", "2335"}, {"flat_status", true}});
    Respuesta contra = consultar("T001-107");
    EXPECT_EQ(contra.status, 409);
    // The history allows rejected to become accepted but not the reverse. The contradicting CDR
    // changes nothing in the rows and, as checked below, is not kept on disk either, where a later
    // recovery would find it.
    EXPECT_EQ(contra.json["error"], "El CDR recuperado contradice el estado histórico aceptado; no se sobrescribirá.");
    EXPECT_EQ(estado("T001-107"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + ticket + "|0");
    EXPECT_FALSE(fs::exists(dir + "/R-20555000123-09-T001-107_CDR.zip"));
    EXPECT_EQ(envios(), 1);
}

// A guide SUNAT refused, at the send or in its CDR, never gets an accepting CDR: the register offers
// no recovery for it and its document links say it was refused and how to regularise it.
TEST_F(EnvioGuia, UnaGuiaRechazadaNoMandaARecuperarUnCDRQueNoExistira) {
    // The two ways of being refused: at the send, with no ticket and no CDR, where an internal
    // annulment is the way out; and through the CDR, where the guide reached SUNAT and needs a
    // BAJA.
    struct Caso {
        const char* nro;
        const char* fallo;  // sandbox target
        Json guion;
        const char* estadoSunat;
        const char* aviso;    // start of the documents' answer
        const char* queHacer; // what it tells staff to do
        bool cdrDeRechazo;    // this PC holds the refusing CDR
    } casos[] = {
        {"T001-160", "send:T001-160", {{"refuse_code", "2800"}, {"refuse_message", "El ubigeo de llegada no existe"}},
         "RECHAZADA AL ENVIAR",
         "SUNAT rechazó el envío de la guía T001-160 (código 2800: El ubigeo de llegada no existe): no tiene ni tendrá CDR",
         "anúlela en Gestionar guía (anulación interna; restituye el saldo de la OC) y registre una nueva guía desde la OC.",
         false},
        {"T001-161", "status:T001-161", {{"cdr_code", "2335"}}, "RECHAZADA SUNAT",
         "SUNAT rechazó la guía T001-161 (código 2335", "regularícela en Gestionar guía registrando su baja", true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nro);
        guia(c.nro);
        script(c.fallo, c.guion);
        (void)emitir(c.nro);
        ASSERT_NE(estado(c.nro).find(c.estadoSunat), std::string::npos) << estado(c.nro);

        for (const char* ruta : {"/api/guias/pdf", "/api/guias/xml", "/api/guias/cdr", "/api/guias/cdr-xml"}) {
            SCOPED_TRACE(ruta);
            Respuesta d = documento(ruta, c.nro);
            // Where a refusing CDR exists, its two routes hand it out; the PDF and XML routes
            // still answer with the refusal. For the guide refused at the send all four routes
            // give the notice.
            if (c.cdrDeRechazo && std::string_view(ruta).starts_with("/api/guias/cdr")) {
                EXPECT_EQ(d.status, 200) << "the refusing CDR is kept and handed out";
                continue;
            }
            EXPECT_EQ(d.status, 409);
            EXPECT_TRUE(d.body.starts_with(c.aviso)) << d.body;
            EXPECT_NE(d.body.find(c.queHacer), std::string::npos) << d.body;
            // Neither wording that sends staff to recover a CDR may appear, because for this guide
            // the recovery would end in the same place each time.
            EXPECT_EQ(d.body.find("Recuperar CDR"), std::string::npos) << d.body;
            EXPECT_EQ(d.body.find("recupere un CDR"), std::string::npos) << d.body;
        }
        if (c.cdrDeRechazo) {
            // Another PC, without the refusing CDR, says the same instead of sending staff to recover it.
            fs::remove(a.carpeta(c.nro) + "/R-20555000123-09-" + std::string(c.nro) + "_CDR.zip");
            Respuesta d = documento("/api/guias/cdr", c.nro);
            EXPECT_EQ(d.status, 409);
            EXPECT_TRUE(d.body.starts_with(c.aviso)) << d.body;
        }

        // The register's row names the refused state, whose controls the page's script puts in: the
        // notice and the management link, no recovery and no manual ticket.
        Respuesta registro = documento("/module/guias", "");
        // The row carries only the name of its state; the controls for that state sit once in the
        // page, in the template that is looked for next.
        EXPECT_NE(registro.body.find("<tr data-guia=\"" + std::string(c.nro) + "\" data-acc=rechazada><td><td><b>"),
                  std::string::npos);
        const size_t molde = registro.body.find("<template id=\"acc-rechazada\">");
        ASSERT_NE(molde, std::string::npos);
        // Cuts out the text of this one template, up to its closing tag. Searching the whole page
        // would find the recovery controls that belong to other states. The assertion above is
        // needed because substr throws when the start is npos.
        const std::string acciones = registro.body.substr(molde, registro.body.find("</template>", molde) - molde);
        EXPECT_NE(acciones.find("Rechazada por SUNAT: regularícela en Gestionar guía"), std::string::npos) << acciones;
        EXPECT_NE(acciones.find("class=gestionar"), std::string::npos) << acciones;
        EXPECT_EQ(acciones.find("recuperar"), std::string::npos) << acciones;
        EXPECT_EQ(acciones.find("Ticket manual"), std::string::npos) << acciones;
    }
    EXPECT_EQ(envios(), 2);
}

// A CDR is linked only if it names this guide. One that names T001-999 and a zip with two entries
// are both turned down, with the same message.
TEST_F(EnvioGuia, CDRQueNoIdentificaLaGuia) {
    struct Caso {
        const char* nro;
        Json script;
    } casos[] = {
        {"T001-108", {{"cdr_other_guide", "T001-999"}}},
        {"T001-109", {{"cdr_two_entries", true}}},
    };
    for (const auto& c : casos) {
        guia(c.nro);
        script(std::string("status:") + c.nro, c.script);
        Respuesta r = emitir(c.nro);
        EXPECT_EQ(r.status, 200) << c.nro;
        // The send itself has just stored the ticket and PENDIENTE CDR: the answer says so.
        EXPECT_EQ(r.json["error"], "El CDR no identifica esta guía y RUC; no se vinculará. La guía se envió: el ticket "
                                   "quedó guardado y la guía queda PENDIENTE CDR. No la reenvíe; use Recuperar CDR / PDF "
                                   "en unos minutos.")
            << c.nro << " " << r.body;
        // The ticket in the answer must be the one in the rows, and the code stays null: nothing
        // taken from the foreign CDR may be stored, while the way to a later recovery is kept.
        EXPECT_EQ(estado(c.nro), "REGISTRADA INTERNA|PENDIENTE CDR|" + r.json["ticket"].get<std::string>() + "|∅") << c.nro;
    }
    EXPECT_EQ(envios(), 2);
}

TEST_F(EnvioGuia, TicketsManuales) {
    // Claimed and with a stored payload but no ticket, which is the state where typing a ticket by
    // hand makes sense.
    guia("T001-110", "estado_sunat = 'PENDIENTE CDR', detalle_json = '{\"sunat_payload\":{\"serie\":\"T001\"}}'");
    // This one already has a ticket, so a different one typed by hand must be refused and not
    // replace it.
    guia("T001-111", "estado_sunat = 'PENDIENTE CDR', ticket_sunat = 'ticket-guardado'");
    // The limit is tried from both sides: 201 bytes are refused as invalid, while 200 pass and are
    // taken to the service, which does not know the ticket and answers 404. That failed query
    // still comes back as status 200 with pending set.
    struct Caso {
        const char* nombre;
        const char* nro;
        std::string manual;
        int status;
        std::string error;
    } casos[] = {
        {"201 bytes", "T001-110", std::string(201, 'a'), 400, "Ticket inválido"},
        {"tabulador", "T001-110", "abc\tdef", 400, "Ticket inválido"},
        {"200 bytes se consulta", "T001-110", std::string(200, 'a'), 200,
         "Consulta de ticket: APIsPERÚ HTTP 404. No se ha reenviado ni cambiado el estado SUNAT."},
        {"distinto del guardado", "T001-111", "otro-ticket", 409, "El ticket manual difiere del guardado. No se reemplazará."},
        {"consulta de una guía sin enviar", "T001-125", "", 200,
         "La guía no se ha enviado a SUNAT: no tiene ticket ni CDR que recuperar. Pulse Enviar para enviarla."},
    };
    guia("T001-125");
    for (const auto& c : casos) {
        Respuesta r = consultar(c.nro, c.manual);
        EXPECT_EQ(r.status, c.status) << c.nombre << " " << r.body;
        EXPECT_EQ(r.json["error"], c.error) << c.nombre;
        if (r.status == 200) { EXPECT_EQ(r.json["pending"], true) << c.nombre; }
    }
    EXPECT_EQ(estado("T001-125"), "REGISTRADA INTERNA|NO ENVIADA|∅|∅") << "consultar nunca envía";
    EXPECT_EQ(estado("T001-110"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅") << "un ticket manual sin CDR no deja rastro";
    EXPECT_EQ(envios(), 0);
}

TEST_F(EnvioGuia, RechazosDelEnvio) {
    guia("T001-112");
    // A refusal whose code says the number is already registered is not an ordinary one: unlike
    // code 2800 in the tests below, it must not mark the guide as refused.
    script("send:T001-112", {{"refuse_code", "1033"}, {"refuse_message", "El comprobante fue registrado previamente"}});
    Respuesta r = emitir("T001-112");
    EXPECT_EQ(r.status, 502);
    // Already registered at SUNAT: the guide is there under its first send, never refused; it stays
    // claimed with SUNAT's answer kept.
    EXPECT_EQ(r.json["error"], "SUNAT ya tiene registrada una guía con este número: no se envía de nuevo. Pulse Recuperar CDR / PDF en la PC que "
                               "la envió primero (guarda su ticket y lo registra en Supabase), o registre el ticket original de APIsPERÚ con "
                               "\"Ticket manual\" para recuperar su CDR. Respuesta de SUNAT: código 1033: El comprobante fue registrado previamente.");
    // The code is kept although the guide stays PENDIENTE CDR, so the register can show why it is
    // waiting.
    EXPECT_EQ(estado("T001-112"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|1033");

    // Refused before the claim: the service would refuse it, so nothing is written or sent.
    guia("T001-113", "punto_llegada = repeat('X', 101)");
    // The address is 101 characters long, one above the limit of 100 that the message names. The
    // rows must stay as they were, with no claim left behind.
    Respuesta larga = emitir("T001-113");
    EXPECT_EQ(larga.status, 400);
    EXPECT_EQ(larga.json["error"], "Guía bloqueada antes de SUNAT: dirección de llegada supera 100 caracteres");
    EXPECT_EQ(estado("T001-113"), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");

    // A body without a number is answered like one with a malformed number.
    Respuesta metodo = post(a, Json::object());
    EXPECT_EQ(metodo.status, 400);
    EXPECT_EQ(metodo.json["error"], "Correlativo inválido");
    // Only T001-112 reached the service; the other two requests ended before it.
    EXPECT_EQ(envios(), 1);
}

// A CDR kept on this PC as recovery would have stored it.
void cdrLocal(const std::string& dir, const std::string& nro, const std::string& code) {
    // Only the fields these tests depend on: the guide the answer refers to, its code and a
    // description. The name inside the zip follows the same RUC, type and number pattern as the
    // zip itself.
    const std::string xml = "<ar:ApplicationResponse xmlns:ar=\"urn:ar\" xmlns:cac=\"urn:cac\" xmlns:cbc=\"urn:cbc\">"
                            "<cac:DocumentResponse><cac:Response><cbc:ReferenceID>" + nro + "</cbc:ReferenceID>"
                            "<cbc:ResponseCode>" + code + "</cbc:ResponseCode><cbc:Description>CDR " + code +
                            "</cbc:Description></cac:Response></cac:DocumentResponse></ar:ApplicationResponse>";
    // The guide was never sent from here, so its folder may not exist, and opening the file for
    // writing would not create it. The stream is a temporary and closes at the end of its
    // statement, so the zip is complete when the function returns.
    fs::create_directories(dir);
    std::ofstream(dir + "/R-20555000123-09-" + nro + "_CDR.zip", std::ios::binary)
        << qztest::zipOf({{"R-20555000123-09-" + nro + ".xml", xml}});
}

TEST_F(EnvioGuia, VariantesDelServicioYGuiasHistoricas) {
    // The ticket at the top level, sunatResponse a text.
    guia("T001-120");
    // The ticket comes in another place of the answer and must still be found; a program that
    // missed it would treat this good send as one without a ticket.
    script("send:T001-120", {{"ticket_top_level", true}});
    EXPECT_EQ(emitir("T001-120").json["ok"], true);

    // A send answered without a ticket leaves the guide claimed.
    guia("T001-121");
    script("send:T001-121", {{"no_ticket", true}});
    Respuesta sin = emitir("T001-121");
    EXPECT_EQ(sin.status, 502);
    EXPECT_EQ(sin.json["error"], "La guía puede estar ya en SUNAT: no la envíe de nuevo. Obtenga su ticket en el panel "
                                 "de APIsPERÚ y regístrelo con \"Ticket manual\" para recuperar el CDR. Respuesta del "
                                 "servicio: SUNAT/ApisPerú no devolvió ticket");
    EXPECT_EQ(estado("T001-121"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅");

    // The service's PDF is not a PDF: the guide is accepted, the document says why it is missing.
    guia("T001-122");
    // The text of an error arrives where a PDF is expected. It must be recognised by its content
    // and not be saved as the guide's PDF.
    script("pdf:T001-122", {{"body", "{\"message\":\"plantilla no disponible\"}"}});
    Respuesta pdf = emitir("T001-122");
    EXPECT_EQ(pdf.json["ok"], true);
    EXPECT_EQ(pdf.json["documentos"]["pdf"], "Respuesta no es un archivo válido");
    EXPECT_EQ(documento("/api/guias/pdf", "T001-122").body,
              "Archivo aún no disponible. Regrese a Guías y pulse Recuperar CDR y PDF. Si falta el ticket use Ticket "
              "manual. No reenvíe.\n");

    // An old emitted guide without fiscal state counts as accepted: a rejecting CDR changes nothing.
    guia("T001-123", "estado = 'EMITIDA', estado_sunat = NULL, ticket_sunat = 'tk-antiguo'");
    // With the CDR already on disk the recovery judges it directly: code 2335 against a guide that
    // counts as accepted is a contradiction, so it answers 409 and leaves the rows as they are.
    cdrLocal(a.carpeta("T001-123"), "T001-123", "2335");
    Respuesta contra = consultar("T001-123");
    EXPECT_EQ(contra.status, 409) << contra.body;
    EXPECT_EQ(estado("T001-123"), "EMITIDA|∅|tk-antiguo|∅");

    // An annulled guide: no recovery, its documents only as history.
    guia("T001-124", "estado = 'ANULADA', estado_sunat = 'ACEPTADA SUNAT'");
    // The CDR is there and says accepted, so it is the annulment alone that stops the recovery.
    // The CDR itself can still be downloaded, as the last request for this guide shows.
    cdrLocal(a.carpeta("T001-124"), "T001-124", "0");
    Respuesta anulada = emitir("T001-124");
    EXPECT_EQ(anulada.status, 409);
    EXPECT_EQ(anulada.json["error"], "Guía anulada localmente; revisar con administración sin cambiar estado");
    Respuesta historico = documento("/api/guias/pdf", "T001-124");
    EXPECT_EQ(historico.status, 409);
    EXPECT_EQ(historico.body, "Documento histórico no disponible en esta PC; consulte el archivo original. No se "
                              "regenerará ni reenviará una guía dada de baja.\n");
    EXPECT_EQ(historico.headers.find("X-Quirsola-Estado")->second, "DOCUMENTO HISTORICO; GUIA ANULADA O BAJA INFORMADA");
    EXPECT_EQ(documento("/api/guias/cdr", "T001-124").status, 200);
    // T001-120 once; T001-122 at its recovery and again when its route found no PDF; none for T001-124.
    EXPECT_EQ(pedidos("/api/v1/despatch/pdf"), 3);
    // T001-120, T001-121 and T001-122 were sent once each. T001-123 only asked for recovery, and
    // T001-124 was refused because it is annulled.
    EXPECT_EQ(envios(), 3);
}

// The whole road through the running program: the guide is registered against the order and sent.
TEST_F(EnvioGuia, RegistradaPorElProgramaYEnviada) {
    // The fixture does not clear these two tables, and registration needs the project and the
    // supplier's address written below, so they start empty here.
    db.truncate({"bd_proyectos", "bd_direcciones_ruc"});
    db.sql("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES ('" + std::string(guiastest::kCC) +
           "', '" + guiastest::kCliente + "', 'FRIO ANDINO', 'CHILLER PLANTA ATE');");
    db.sql(guiastest::lineaSQL(9101, 1, guiastest::kOC, "TUB000101", 10) +
           guiastest::lineaSQL(9102, 2, guiastest::kOC, "VAL000202", 4));
    db.sql("INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES ('" +
           std::string(guiastest::kProveedor) + "', 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
           "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);");
    Json registro = qztest::trasladoGuiaPorAgencia(guiastest::kOC, guiastest::kAgencia, guiastest::kConductor);
    // The items name the order lines by the ids inserted above, with 4 units of one and 1 of the
    // other. The guide will therefore have two rows, which the final count checks.
    registro["items"] = Json::array({{{"id", 9101}, {"cantidad", 4}}, {{"id", 9102}, {"cantidad", 1}}});
    auto res = a.client().Post("/api/guias/nueva", {{"Cookie", a.cookie}}, registro.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The program chooses the number, so the rest of the test has to take it from the answer.
    const std::string nro = Json::parse(res->body)["nro_guia"];
    Respuesta r = emitir(nro);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["message"], "Guía ACEPTADA SUNAT con CDR código 0. Revise el resultado de cada documento.") << r.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE nro_guia = '" + nro +
                        "' AND estado = 'ACEPTADA SUNAT' AND cdr_codigo = '0'"),
              "2");
    EXPECT_EQ(envios(), 1);
    Respuesta pdf = documento("/api/guias/pdf", nro);
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.headers.find("Content-Type")->second, "application/pdf");
}

}  // namespace

namespace {

// Every way a send can end leaves the guide in a state the firm can act on, and sends it once.
TEST_F(EnvioGuia, CadaEnvioTerminaEnUnEstadoAccionable) {
    // The cases below share one fixture object, so SetUp runs once for them all: the loop resets
    // the sandbox before each, but the tables keep what earlier cases wrote. Each case therefore
    // needs its own guide number.
    const std::string aviso = "La guía puede estar ya en SUNAT: no la envíe de nuevo. Obtenga su ticket en el panel de "
                              "APIsPERÚ y regístrelo con \"Ticket manual\" para recuperar el CDR. Respuesta del servicio: ";
    const std::string otraPC = "Envío en curso en otra PC: espere y use Recuperar CDR / PDF.";
    auto regularizar = [&](const Erp& e, const Json& body) { return postEn(e, "/api/guias/regularizar", body); };
    // Locks the guide's rows from another session for that many seconds, as a slow database would.
    auto bloquear = [&](const std::string& nro, int segundos) {
        // nro is captured by value because the thread outlives the call and the caller passes a
        // temporary string. The transaction keeps the rows locked until pg_sleep ends and it
        // commits; the inner SELECT is there because FOR UPDATE cannot be combined directly with
        // count(*). The caller must keep the future, since letting it go would wait for the thread
        // at once.
        return std::async(std::launch::async, [this, nro, segundos] {
            db.sql("BEGIN; SELECT count(*) FROM (SELECT 1 FROM bd_guias WHERE nro_guia = '" + nro +
                   "' FOR UPDATE) t; SELECT pg_sleep(" + std::to_string(segundos) + "); COMMIT;");
        });
    };
    struct Caso {
        const char* nombre;
        std::function<void()> prueba;
    } casos[] = {
        {"rechazo al enviar: código guardado, anulación interna posible",
         [&] {
             guia("T001-130");
             script("send:T001-130", {{"refuse_code", "2800"}, {"refuse_message", "El ubigeo de llegada no existe"}});
             const std::string rechazo = "SUNAT/ApisPerú rechazó el envío (código 2800): El ubigeo de llegada no existe. "
                                         "La guía no fue recibida: anúlela en Gestionar guía y registre una nueva.";
             Respuesta r = emitir("T001-130");
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_EQ(r.json["error"], rechazo);
             // Code 2800 is a plain refusal: the service did not take the guide, so the state is
             // final, there is no ticket, and the code and its text are stored in the rows.
             EXPECT_EQ(estado("T001-130"), "REGISTRADA INTERNA|RECHAZADA AL ENVIAR|∅|2800");
             EXPECT_EQ(db.scalar("SELECT DISTINCT cdr_mensaje FROM bd_guias WHERE nro_guia = 'T001-130'"),
                       "El ubigeo de llegada no existe");
             Respuesta otra = emitir("T001-130");
             EXPECT_EQ(otra.status, 409);
             // The second press gives the same text without asking the service again, so it is
             // built from the stored code and message.
             EXPECT_EQ(otra.json["error"], rechazo);
             Respuesta registro = documento("/module/guias", "");
             EXPECT_NE(registro.body.find("RECHAZADA AL ENVIAR</b><small>Código 2800: El ubigeo de llegada no existe"),
                       std::string::npos)
                 << "el registro dice por qué";
             Respuesta anular = regularizar(a, {{"nro_guia", "T001-130"},
                                                {"modo", "ANULAR_INTERNA"},
                                                {"motivo", "Rechazada por el servicio"},
                                                {"confirmado", true}});
             EXPECT_EQ(anular.status, 200) << anular.body;
             // The annulment moves both states but leaves the code 2800 in the row, so the reason
             // remains visible. It was allowed because the guide was refused without being
             // received.
             EXPECT_EQ(estado("T001-130"), "ANULADA INTERNA|NO ENVIADA (ANULADA)|∅|2800");
             EXPECT_EQ(envios(), 1);
         }},
        {"número ya registrado en SUNAT: incierta, motivo guardado",
         [&] {
             guia("T001-135");
             script("send:T001-135", {{"refuse_code", "1032"}, {"refuse_message", "Número ya registrado"}});
             Respuesta r = emitir("T001-135");
             EXPECT_EQ(r.status, 502);
             EXPECT_EQ(r.json["error"], "SUNAT ya tiene registrada una guía con este número: no se envía de nuevo. Pulse Recuperar CDR / PDF en la PC que "
                                        "la envió primero (guarda su ticket y lo registra en Supabase), o registre el ticket original de APIsPERÚ con "
                                        "\"Ticket manual\" para recuperar su CDR. Respuesta de SUNAT: código 1032: Número ya registrado.");
             EXPECT_EQ(estado("T001-135"), "REGISTRADA INTERNA|PENDIENTE CDR|∅|1032");
             Respuesta anular = regularizar(a, {{"nro_guia", "T001-135"},
                                                {"modo", "ANULAR_INTERNA"},
                                                {"motivo", "Probar la anulación"},
                                                {"confirmado", true}});
             // An internal annulment is for guides that never reached SUNAT. Here the stored 1032
             // says that the number is registered there, so the request is refused.
             EXPECT_EQ(anular.status, 409);
             EXPECT_EQ(envios(), 1);
         }},
        {"respuesta 5xx: aviso de que puede estar en SUNAT, no se reenvía",
         [&] {
             guia("T001-136");
             script("send:T001-136", {{"status", 503}, {"body", "servicio no disponible"}});
             Respuesta r = emitir("T001-136");
             EXPECT_EQ(r.status, 502);
             // A 5xx does not tell whether the guide was taken, so the answer warns against
             // sending again and quotes the service's status and body for whoever looks into it.
             EXPECT_EQ(r.json["error"], aviso + "ApisPerú HTTP 503: servicio no disponible");
             Respuesta otra = emitir("T001-136");
             EXPECT_EQ(otra.status, 200) << otra.body;
             EXPECT_EQ(otra.json["pending"], true);
             EXPECT_EQ(envios(), 1);
         }},
        {"reclamo que vence bajo un bloqueo de 25 s: no queda, la siguiente pulsación envía una vez",
         [&] {
             guia("T001-131");
             auto candado = bloquear("T001-131", 25);
             // Lets the other session take its lock first; if the claim arrived earlier it would
             // go straight through and nothing would be tried.
             std::this_thread::sleep_for(1s);
             Respuesta r = emitir("T001-131");
             EXPECT_EQ(r.status, 409) << r.body;
             EXPECT_TRUE(r.json.value("error", "").starts_with("Envío bloqueado: ")) << r.body;
             candado.get();
             // Once the lock is gone, an update still queued in the database could go through
             // after all. The pause gives it time to show before the rows are read: the claim that
             // was given up must not appear late.
             std::this_thread::sleep_for(500ms);
             EXPECT_EQ(estado("T001-131"), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");
             EXPECT_EQ(envios(), 0);
             Respuesta otra = emitir("T001-131");
             EXPECT_EQ(otra.json["ok"], true) << otra.body;
             EXPECT_EQ(envios(), 1);
         }},
        {"kill -9 entre el reclamo y el envío: se libera en la siguiente pulsación y se envía una vez",
         [&] {
             // The timing: the lock is held for 4 s, the request starts at about 0.5 s and the
             // program is killed at about 2.5 s, while its claim is waiting in the database. When
             // the lock ends, the claim can still be written although the program that asked for
             // it is gone and will not send.
             guia("T001-132");
             auto candado = bloquear("T001-132", 4);
             std::this_thread::sleep_for(500ms);
             auto pedido = std::async(std::launch::async, [&] { return emitir("T001-132", &pila.b); });
             std::this_thread::sleep_for(2s);  // its claim waits behind the lock
             pila.b.child.kill();
             pedido.get();
             candado.get();
             std::string quedo;
             // Polls for up to 2 s, 20 times 100 ms, because the orphaned claim is written by the
             // database at its own pace after the lock ends.
             for (int i = 0; i < 20 && (quedo = estado("T001-132")).find("PENDIENTE CDR") == std::string::npos; ++i)
                 std::this_thread::sleep_for(100ms);
             EXPECT_EQ(quedo, "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅") << "reclamada, no enviada";
             EXPECT_EQ(envios(), 0);
             // The same home, so it is the same PC that comes back and finds its own claim with no
             // send begun. It may then release the claim and send, where another PC could not
             // know.
             pila.iniciar(pila.b, pila.b.home);
             pila.restaurarEntornoDe(pila.a);
             Respuesta r = emitir("T001-132", &pila.b);
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(envios(), 1);
         }},
        {"BAJA en otra PC durante un envío de 6 s: rechazada, la guía queda aceptada",
         [&] {
             guia("T001-133");
             script("send:T001-133", {{"delay_ms", 6000}});
             const std::string saldo = db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 700");
             auto envio = std::async(std::launch::async, [&] { return emitir("T001-133"); });
             // Gives the send time to be claimed and reach the sandbox, which holds its answer for
             // 6 s; the requests from b then fall in the middle of it.
             std::this_thread::sleep_for(2s);
             Respuesta consulta = post(pila.b, {{"nro_guia", "T001-133"}, {"consultar_solo", true}, {"ticket_manual", ""}});
             EXPECT_EQ(consulta.status, 409);
             EXPECT_EQ(consulta.json["error"], otraPC);
             // Carries the reference and both confirmations as well as the reason, so the send in
             // progress is what is left to refuse the BAJA.
             Respuesta baja = regularizar(pila.b, {{"nro_guia", "T001-133"},
                                                   {"modo", "BAJA"},
                                                   {"motivo", "Baja registrada durante el envío"},
                                                   {"referencia", "SOL-CONST-0001"},
                                                   {"confirmar_guia", "T001-133"},
                                                   {"confirmar_ruc", "20555000123"},
                                                   {"confirmado", true}});
             EXPECT_EQ(baja.status, 409);
             EXPECT_EQ(baja.json["error"], otraPC);
             // The database refuses it too, whoever calls it.
             EXPECT_NE(db.trySql("SELECT quirsola_restituir_guia_v48('T001-133', 'BAJA', '{\"motivo\": \"directa\"}'::jsonb, "
                                 "'LOGI', 'Lucía')")
                           .find("Envío a SUNAT en curso: espere y use Recuperar CDR / PDF."),
                       std::string::npos);
             Respuesta r = envio.get();
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(estado("T001-133"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + r.json.value("ticket", "") + "|0");
             // The balance read before the send must be unchanged: a BAJA that had got through
             // would have restored the quantities of a guide that SUNAT went on to accept.
             EXPECT_EQ(db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 700"), saldo);
             EXPECT_EQ(envios(), 1);
         }},
        {"número reutilizado tras borrar las filas: los archivos de la otra guía no la aceptan",
         [&] {
             guia("T001-134");
             ASSERT_EQ(emitir("T001-134").json["ok"], true);
             // Only the rows go; the folder on this PC keeps the ticket, the CDR and the record of
             // the first guide, under the number that the new rows are about to use.
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-134'");
             guia("T001-134");
             const std::string ajena =
                 "Los archivos de esta PC pertenecen a otra guía con el mismo número; verifique en SUNAT SOL.";
             Respuesta r = emitir("T001-134");
             EXPECT_EQ(r.status, 409) << r.body;
             // The stored CDR is valid and names this very number, so its identity alone does not
             // tell the two guides apart. Without a further check the new guide would be marked
             // accepted without having been sent.
             EXPECT_EQ(r.json["error"], ajena);
             EXPECT_EQ(consultar("T001-134").json["error"], ajena);
             EXPECT_EQ(estado("T001-134"), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");
             EXPECT_EQ(envios(), 1);
         }},
    };
    for (const Caso& c : casos) {
        // Adds the case's name to any failure inside the lambda, whose line alone would not tell
        // which of the cases it was.
        SCOPED_TRACE(c.nombre);
        pila.sandbox.reset();
        c.prueba();
    }
}

}  // namespace

namespace {

// A port of this machine on which nothing listens.
int puertoCerrado() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads
    // back which it was. Closing the socket leaves that port with no listener, and a connection to
    // it is refused at once instead of timing out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &largo);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whatever becomes of a PC's files, identity and clock, and however the send fails, a guide is
// sent at most once, its documents are its own and every message says what happened.
TEST_F(EnvioGuia, UnSoloEnvioPaseLoQuePaseConLosArchivosYElReloj) {
    // The answers differ by who is sending and what is known: possibly at SUNAT, in progress on
    // another PC, in progress on this one, or files that belong to another guide. The cases
    // compare the whole text, so a change of wording in the program has to be made here as well.
    const std::string aviso = "La guía puede estar ya en SUNAT: no la envíe de nuevo. Obtenga su ticket en el panel de "
                              "APIsPERÚ y regístrelo con \"Ticket manual\" para recuperar el CDR. Respuesta del servicio: ";
    const std::string otraPC = "Envío en curso en otra PC: espere y use Recuperar CDR / PDF.";
    const std::string estaPC = "Envío en curso en esta PC: espere a que termine y use Recuperar CDR / PDF.";
    const std::string ajena = "Los archivos de esta PC pertenecen a otra guía con el mismo número; verifique en SUNAT SOL.";
    auto regularizar = [&](const Erp& e, const std::string& nro, const std::string& modo) {
        Json body = {{"nro_guia", nro}, {"modo", modo}, {"motivo", "Regularización de prueba"}, {"confirmado", true}};
        // A BAJA needs more than an internal annulment: a reference and the guide number and RUC
        // typed again. Without them it could be refused for that reason and hide the one being
        // tested.
        if (modo == "BAJA") {
            body["referencia"] = "SOL-CONST-0002";
            body["confirmar_guia"] = nro;
            body["confirmar_ruc"] = "20555000123";
        }
        return postEn(e, "/api/guias/regularizar", body);
    };
    auto emitirEn = [&](const std::string& nro, const Erp& e) { return emitir(nro, &e); };
    // Instance b again, with these variables of its environment (none: as the fixture made it).
    auto reiniciarB = [&](const std::vector<std::string>& extra = {}) {
        // Kills the old process before starting another on the same home, so two programs do not
        // run there. What b has on disk survives, and cases that passed variables call this again
        // without any, to leave b as the others expect it.
        pila.b.child.kill();
        pila.iniciar(pila.b, pila.b.home, extra);
        pila.restaurarEntornoDe(pila.a);
        ASSERT_GT(pila.b.port, 0);
    };
    // Waits for the rows to show that the send of their claim began.
    auto esperarInicio = [&](const std::string& nro) {
        // Up to 60 s, 1200 times 50 ms. It waits for the mark on both rows instead of sleeping a
        // fixed time, because the cases that use it must act after the send began and before the
        // sandbox answers.
        for (int i = 0; i < 1200; ++i) {
            if (db.scalar("SELECT count(*) FROM bd_guias WHERE nro_guia = '" + nro +
                          "' AND detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en' IS NOT NULL") == "2")
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    auto registro = [&](const Erp& e, const std::string& nro) { return e.carpeta(nro) + "/envio_sunat.json"; };
    // A 503 leaves the guide possibly at SUNAT; `luego` does something to this PC; the next press
    // must not send again.
    auto segundaPulsacion = [&](const std::string& nro, const Erp& e, const std::function<void()>& luego,
                                const Erp* despues = nullptr) {
        // Between the two presses luego damages one of the places where the first send was
        // recorded. The second press must then be held back by what remains. e is a reference, so
        // if luego restarts that instance the second press uses its new port and cookie.
        guia(nro);
        script("send:" + nro, {{"status", 503}, {"body", "servicio no disponible"}});
        Respuesta r = emitirEn(nro, e);
        EXPECT_EQ(r.json["error"], aviso + "ApisPerú HTTP 503: servicio no disponible") << r.body;
        luego();
        Respuesta otra = emitirEn(nro, despues ? *despues : e);
        EXPECT_NE(otra.json["ok"], true) << otra.body;
        EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|PENDIENTE CDR|∅|∅");
        EXPECT_EQ(envios(), 1);
    };
    struct Caso {
        const char* nombre;
        std::function<void()> prueba;
    } casos[] = {
        {"503 y envio_sunat.json borrado: no se reenvía; la baja no promete un CDR",
         [&] {
             segundaPulsacion("T001-140", a, [&] { fs::remove(registro(a, "T001-140")); });
             // Long after the send the guide is uncertain, and BAJA is what is left.
             db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(jsonb_set(detalle_json, '{sunat_envio,reclamado_en}', "
                    "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)), '{sunat_envio,envio_iniciado_en}', "
                    "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)) WHERE nro_guia = 'T001-140'");
             // Both times in the rows were moved 1000 s into the past, so the claim no longer
             // counts as a send in progress and the BAJA goes through. Its message must say that
             // the guide has no CDR, since none was ever received.
             Respuesta baja = regularizar(a, "T001-140", "BAJA");
             EXPECT_EQ(baja.status, 200) << baja.body;
             EXPECT_EQ(baja.json["message"],
                       "Baja de la guía T001-140 registrada. Saldo de la OC restituido; esta guía no tiene CDR en el sistema.");
         }},
        {"503 y envio_iniciado puesto en false: no se reenvía",
         [&] {
             segundaPulsacion("T001-141", a, [&] {
                 // Reads the record, turns the one flag that says the send began to false and
                 // writes the file back. The rows still say that it began, and they must win over
                 // the file.
                 std::ifstream in(registro(a, "T001-141"));
                 std::stringstream ss;
                 ss << in.rdbuf();
                 Json j = Json::parse(ss.str());
                 j["envio_iniciado"] = false;
                 std::ofstream(registro(a, "T001-141"), std::ios::trunc) << j.dump();
             });
         }},
        {"503 y la carpeta Documentos movida: no se reenvía",
         [&] {
             // The restarted program looks for its folders under another path and finds no trace
             // of the send on disk, which leaves only the rows to stop the second press.
             segundaPulsacion("T001-142", pila.b,
                              [&] { reiniciarB({"QUIRSOLA_DOCUMENTS_DIR=" + pila.b.home + "/OtrosDocumentos"}); });
             reiniciarB();
         }},
        {"PC instalada con una copia de los datos de otra (mismo pc_id.txt) pulsa durante su envío",
         [&] {
             // Gives b the same identity as a, so the claim in the database looks like b's own.
             // The restart lets b start with the copied file.
             fs::copy_file(a.home + "/appdata/QUIRSOLA/ERP/pc_id.txt", pila.b.home + "/appdata/QUIRSOLA/ERP/pc_id.txt",
                           fs::copy_options::overwrite_existing);
             reiniciarB();
             guia("T001-143");
             script("send:T001-143", {{"delay_ms", 6000}});
             auto envio = std::async(std::launch::async, [&] { return emitir("T001-143"); });
             ASSERT_TRUE(esperarInicio("T001-143"));
             Respuesta copia = emitirEn("T001-143", pila.b);
             // A PC that trusted pc_id.txt alone could take the running claim for one it had left
             // behind and release it. The count of one send shows that it does not.
             EXPECT_NE(copia.json["ok"], true) << copia.body;
             Respuesta r = envio.get();
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(estado("T001-143"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + r.json.value("ticket", "") + "|0");
             EXPECT_EQ(envios(), 1);
             // Takes the copied identity away and restarts, so that in the following cases b
             // counts as a different PC again.
             fs::remove(pila.b.home + "/appdata/QUIRSOLA/ERP/pc_id.txt");
             reiniciarB();
         }},
        {"programa con el reloj 3 minutos atrasado: ni BAJA ni ANULAR_INTERNA en otra instancia durante su envío",
         [&] {
             // This program's clock runs 180 s behind, so a claim dated by it would look three
             // minutes old to the others the moment it was made, and could pass for one that was
             // abandoned.
             reiniciarB({"QUIRSOLA_PRUEBA_DESFASE_RELOJ_S=-180"});
             guia("T001-144");
             script("send:T001-144", {{"delay_ms", 10000}});
             const std::string saldo = db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 700");
             auto envio = std::async(std::launch::async, [&] { return emitirEn("T001-144", pila.b); });
             ASSERT_TRUE(esperarInicio("T001-144"));
             // Each mode is tried twice, through the program and directly against the database
             // function. The 10 s delay keeps the send open while the four attempts are made.
             for (const char* modo : {"BAJA", "ANULAR_INTERNA"}) {
                 Respuesta rr = regularizar(a, "T001-144", modo);
                 EXPECT_EQ(rr.status, 409) << modo << " " << rr.body;
                 EXPECT_EQ(rr.json["error"], otraPC) << modo;
                 EXPECT_NE(db.trySql("SELECT quirsola_restituir_guia_v48('T001-144', '" + std::string(modo) +
                                     "', '{\"motivo\": \"directa\"}'::jsonb, 'LOGI', 'Lucía')")
                               .find("Envío a SUNAT en curso: espere y use Recuperar CDR / PDF."),
                           std::string::npos)
                     << modo;
             }
             Respuesta r = envio.get();
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(estado("T001-144"), "ACEPTADA SUNAT|ACEPTADA SUNAT|" + r.json.value("ticket", "") + "|0");
             // The balance is compared again at the end, because a restitution that slipped in
             // would not show in the guide's final state.
             EXPECT_EQ(db.scalar("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 700"), saldo);
             EXPECT_EQ(envios(), 1);
             reiniciarB();
         }},
        {"número reutilizado: ni el PDF ni el CDR de la guía anterior",
         [&] {
             guia("T001-145");
             ASSERT_EQ(emitir("T001-145").json["ok"], true);
             ASSERT_EQ(documento("/api/guias/pdf", "T001-145").status, 200);
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-145'");
             guia("T001-145");
             // The four files of the first guide are still in the folder under this number. Each
             // route has to refuse them, since handing one out would present the old guide's
             // document as the new one's.
             for (const char* ruta : {"/api/guias/pdf", "/api/guias/cdr-xml", "/api/guias/cdr", "/api/guias/xml"}) {
                 Respuesta d = documento(ruta, "T001-145");
                 EXPECT_EQ(d.status, 409) << ruta;
                 EXPECT_EQ(d.body, ajena + "\n") << ruta;
             }
             EXPECT_EQ(envios(), 1);
         }},
        {"número reutilizado con la carpeta de una versión anterior (sin registro): ni ACEPTADA sin envío",
         [&] {
             guia("T001-146");
             ASSERT_EQ(emitir("T001-146").json["ok"], true);
             // Without envio_sunat.json the folder looks like one left by a program that kept no
             // such record. The remaining files must still be recognised as foreign, because the
             // new rows show no send at all.
             fs::remove(registro(a, "T001-146"));
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-146'");
             guia("T001-146");
             Respuesta r = emitir("T001-146");
             EXPECT_EQ(r.status, 409) << r.body;
             EXPECT_EQ(r.json["error"], ajena);
             EXPECT_EQ(consultar("T001-146").json["error"], ajena);
             EXPECT_EQ(documento("/api/guias/pdf", "T001-146").status, 409);
             EXPECT_EQ(estado("T001-146"), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");
             EXPECT_EQ(envios(), 1);
         }},
        {"conexión rechazada: nada enviado, la guía queda enviable una vez y anulable",
         [&] {
             // Only b is pointed at a port with no listener; a keeps the sandbox's address and can
             // send the same guide afterwards.
             reiniciarB({"QUIRSOLA_GRE_SEND_URL=http://127.0.0.1:" + std::to_string(puertoCerrado()) +
                         "/api/v1/despatch/send"});
             // Two guides because each can end only one way: T001-148 is annulled and T001-147 is
             // sent.
             for (const char* nro : {"T001-147", "T001-148"}) {
                 guia(nro);
                 Respuesta r = emitirEn(nro, pila.b);
                 EXPECT_EQ(r.status, 502) << r.body;
                 EXPECT_TRUE(r.json.value("error", "").starts_with(
                     "No se pudo conectar con ApisPerú; la guía no se envió. Revise la conexión a internet de esta PC"))
                     << r.body;
                 // A refused connection proves that nothing left the PC, so the claim is taken
                 // back. This is unlike the 503 or the timeout, after which it has to stay.
                 EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");
             }
             EXPECT_EQ(envios(), 0);
             EXPECT_EQ(regularizar(a, "T001-148", "ANULAR_INTERNA").status, 200);
             EXPECT_EQ(estado("T001-148"), "ANULADA INTERNA|NO ENVIADA (ANULADA)|∅|∅");
             EXPECT_EQ(emitir("T001-147").json["ok"], true);
             EXPECT_EQ(emitir("T001-147").json["ok"], true) << "la segunda pulsación recupera";
             EXPECT_EQ(envios(), 1);
             reiniciarB();
         }},
        {"token rechazado (401): nada enviado, la guía queda enviable una vez y anulable",
         [&] {
             const std::string rechazo = "ApisPerú rechazó el token (HTTP 401); la guía no se envió. Revise el Token "
                                         "ApisPerú configurado en esta PC y pulse Enviar de nuevo.";
             for (const char* nro : {"T001-149", "T001-150"}) {
                 guia(nro);
                 script(std::string("send:") + nro, {{"status", 401}});
                 Respuesta r = emitir(nro);
                 EXPECT_EQ(r.status, 502) << r.body;
                 EXPECT_EQ(r.json["error"], rechazo);
                 // The service turned the token down before looking at the guide, so here too the
                 // claim is released, and the guide can be sent again or annulled.
                 EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|NO ENVIADA|∅|∅");
             }
             EXPECT_EQ(regularizar(a, "T001-150", "ANULAR_INTERNA").status, 200);
             // The empty script replaces the 401 for this guide, as if the token had been
             // corrected.
             script("send:T001-149", Json::object());
             EXPECT_EQ(emitir("T001-149").json["ok"], true);
             EXPECT_EQ(emitir("T001-149").json["ok"], true) << "la segunda pulsación recupera";
             // The sandbox counts the refused requests too: one 401 for each of the two guides and
             // then the good send of T001-149, while the last press only recovered.
             EXPECT_EQ(envios(), 3) << "dos rechazos del token y un envío";
         }},
        {"otra ventana de la misma PC durante el envío: se le dice que el envío es de esta PC",
         [&] {
             // A second process on a's home, so it shares a's identity and files but not its
             // memory. It is not part of the shared stack, and this case has to end it.
             Erp ventana;
             pila.iniciar(ventana, a.home);
             pila.restaurarEntornoDe(pila.a);
             ASSERT_GT(ventana.port, 0);
             guia("T001-151");
             script("send:T001-151", {{"delay_ms", 6000}});
             auto envio = std::async(std::launch::async, [&] { return emitir("T001-151"); });
             ASSERT_TRUE(esperarInicio("T001-151"));
             for (bool consultarSolo : {false, true}) {
                 Respuesta r = post(ventana, {{"nro_guia", "T001-151"}, {"consultar_solo", consultarSolo}, {"ticket_manual", ""}});
                 EXPECT_EQ(r.status, 409) << r.body;
                 // Both a send and a query get the answer for this PC, not the one for another PC:
                 // the advice is to wait for the other window here.
                 EXPECT_EQ(r.json["error"], estaPC);
             }
             EXPECT_EQ(envio.get().json["ok"], true);
             EXPECT_EQ(envios(), 1);
             ventana.child.kill();
         }},
        {"registro de envío vacío o cortado: se dice que está dañado, nombrando el archivo",
         [&] {
             guia("T001-152");
             ASSERT_EQ(emitir("T001-152").json["ok"], true);
             // An empty file and one cut in the middle of a value, as an interrupted write would
             // leave them. Neither may be read as "no send was recorded", so both stop the
             // recovery, with or without a manual ticket, and the message gives the path of the
             // file to remove.
             for (const char* contenido : {"", "{\"reclamo\": \"ab"}) {
                 std::ofstream(registro(a, "T001-152"), std::ios::trunc) << contenido;
                 for (const char* manual : {"", "ticket-de-prueba"}) {
                     Respuesta r = consultar("T001-152", manual);
                     EXPECT_EQ(r.status, 409) << r.body;
                     EXPECT_EQ(r.json.value("error", ""),
                               "El registro de envío de esta PC está dañado: " + registro(a, "T001-152") +
                                   ". No se envió ni se cambió el estado de la guía. Retire ese archivo de la carpeta "
                                   "de la guía y pulse de nuevo: si la guía llegó a enviarse lo dicen sus filas en "
                                   "Supabase, no ese archivo.");
                 }
             }
             fs::remove(registro(a, "T001-152"));
             // The guide's rows already hold the ticket and the acceptance, and they agree with
             // the files left in the folder, so removing the damaged record is enough and nothing
             // is sent again.
             EXPECT_EQ(consultar("T001-152").json["ok"], true) << "sin el archivo, la carpeta vuelve a servir";
             EXPECT_EQ(envios(), 1);
         }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Each case counts its own sends, so the counter and the scripts left by the case before
        // are cleared first.
        pila.sandbox.reset();
        c.prueba();
    }
}

}  // namespace
