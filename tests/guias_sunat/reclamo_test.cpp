// Who may take a guide's send claim back, and what a PC knows of its own guide: program instances
// on one database behind the gateway (some through a relay that can lose answers or go down), the
// despatch stand-in over real sockets, and test-only pause points where a moment must be hit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/password.h"
#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "tests/support/jwt.h"
#include "tests/support/process.h"
#include "tests/support/proxy_corte.h"
#include "tests/support/sandbox.h"
#include "tests/support/stack.h"
#include "tests/guias_sunat/erp_de_guias.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Compared whole with the error of a 409 reply, so rewording the message in the program means
// changing it here too. It stands for a press refused because the claim on the guide is still held
// elsewhere.
const std::string kOtraPC = "Envío en curso en otra PC: espere y use Recuperar CDR / PDF.";
// Matched in two shapes: as the JSON error of a send, and followed by a newline as the plain body
// of a document download. Both come with status 409.
const std::string kAjena = "Los archivos de esta PC pertenecen a otra guía con el mismo número; verifique en SUNAT SOL.";
// Just the opening of the success message: the cases test it with starts_with, because the program
// goes on to tell the result of the recovery after it.
const std::string kBaseRestaurada =
    "Supabase no registraba el envío de esta guía (base restaurada de una copia anterior), pero esta PC guarda su "
    "ticket: se recupera con ese ticket y la guía no se envía de nuevo.";

// The opening of an error that arrives with HTTP status 200 and no true ok: the press did its work
// of recording the guide as uncertain, yet there is no acceptance to report. A case that looked at
// the status alone would take it for a success.
const std::string kNotaEnvioRestaurado =
    "Supabase no registraba el envío de esta guía (base restaurada de una copia anterior), pero esta PC lo empezó y no "
    "supo su resultado: la guía puede estar ya en SUNAT y no se envía de nuevo; queda registrada como enviada sin "
    "ticket.";
// The opening of the error given when the service took the request but its answer was unusable,
// cut short or an HTTP 500. Such a guide must stay uncertain and not become sendable again.
const std::string kAvisoPuedeEstarEnSunat = "La guía puede estar ya en SUNAT: no la envíe de nuevo.";

using qzguias::greToken;

// A send address that takes connections and never answers: a TLS handshake that never completes.
class Mudo {
public:
    // The address keeps port 0 from its zero initialization, so the system picks a free port at
    // bind and getsockname reads it back. No fixed number can then clash with another process. The
    // thread is started last, once the descriptor listens and the port is known.
    Mudo() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // In and out value: getsockname needs the size of the buffer on entry and overwrites it
        // with the size of the address it wrote.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        hilo_ = std::thread([this] {
            while (!parar_) {
                // The wait is cut into slices of 100 ms so the loop looks at parar_ again even
                // when nobody connects. A plain blocking accept would leave the join in the
                // destructor waiting for a connection that may not come.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                // The accepted socket is kept open and unread. Closing it would give the client an
                // immediate error, while the case that uses this class needs a client that stays
                // stuck in its handshake.
                conexiones_.push_back(c);
                ++aceptadas_;
            }
        });
    }
    // The order matters: raise the flag, join, then close. Until the join the thread may still
    // poll fd_ and append to conexiones_, so closing or walking the list earlier would race with
    // it.
    ~Mudo() {
        parar_ = true;
        hilo_.join();
        for (int c : conexiones_) ::close(c);
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time, and the running thread holds a
    // pointer to the object it was started in.
    Mudo(const Mudo&) = delete;
    Mudo& operator=(const Mudo&) = delete;
    int port() const { return port_; }
    // Counts connections taken from the listen queue, whatever was or wasn't read from them. A
    // value above 0 therefore shows that the program reached the connection stage of its send, and
    // nothing about bytes of the guide.
    int aceptadas() const { return aceptadas_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> parar_{false};
    std::atomic<int> aceptadas_{0};
    std::vector<int> conexiones_;  // only the listening thread touches it until the join
    std::thread hilo_;
};

// What a request gave back. A status of 0 means no HTTP answer came, as happens when the program
// is killed with the request open. Programa::get leaves json null, since the pages and documents
// it fetches are checked through body.
struct Respuesta {
    int status = 0;
    Json json;
    std::string body;
};

// One program instance with its own home (documents, data folder, credentials).
struct Programa {
    std::string home;
    qztest::Child child;
    int port = 0;
    std::string cookie;

    // Follows from the LOCALAPPDATA that arrancarErp gives the program, which is home +
    // "/appdata". The pause files and pc_id.txt are looked for here, so a change of that variable
    // has to be matched in this path.
    std::string datos() const { return home + "/appdata/QUIRSOLA/ERP"; }
    std::string carpeta(const std::string& nro) const { return home + "/Documents/QUIRSOLA ERP/Guias GRE/" + nro; }
    // The PC's own record of the guide's send. Cases delete it, overwrite it or swap it for an
    // older copy to stage what a PC may find in its folder on a later press.
    std::string registro(const std::string& nro) const { return carpeta(nro) + "/envio_sunat.json"; }
    // File used to meet the program at a chosen moment. A program started with the point's name in
    // QUIRSOLA_PRUEBA_PAUSAS makes this file appear on reaching it and waits; removing the file
    // lets it go on. Waiting for the file before acting is what makes the interleavings
    // repeatable.
    std::string pausa(const std::string& punto) const { return datos() + "/pausa_" + punto; }

    // Builds a client per call, so several threads can press on the same Programa at once, as the
    // cases with std::async do. The read timeout of 300 s lies well above the longest scripted
    // delay, 30 s, so a slow send ends by the program's answer and not by this client giving up.
    Respuesta post(const std::string& path, const Json& body) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        auto res = c.Post(path, {{"Cookie", cookie}}, body.dump(), "application/json");
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        // Parsing with exceptions off turns a body that isn't JSON into a discarded value. The
        // status and raw body then still reach the assertion that prints them.
        r.json = Json::parse(res->body, nullptr, false);
        return r;
    }
    Respuesta get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        auto res = c.Get(path, {{"Cookie", cookie}});
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        return r;
    }
    // With consultarSolo the press asks for recovery of what was sent and not for a send. The
    // manual ticket stays blank here; cases that recover with a ticket typed in by hand post to
    // the same route themselves.
    Respuesta emitir(const std::string& nro, bool consultarSolo = false) const {
        return post("/api/guias/sunat", {{"nro_guia", nro}, {"consultar_solo", consultarSolo}, {"ticket_manual", ""}});
    }
    // Both modes share the reason and the confirmation. BAJA also carries a reference and has the
    // guide number and the firm's RUC repeated; that RUC is the company named in greToken(), so
    // the two literals have to change together.
    Respuesta regularizar(const std::string& nro, const std::string& modo) const {
        Json body = {{"nro_guia", nro}, {"modo", modo}, {"motivo", "Regularización de prueba"}, {"confirmado", true}};
        if (modo == "BAJA") {
            body["referencia"] = "SOL-CONST-0009";
            body["confirmar_guia"] = nro;
            body["confirmar_ruc"] = "20555000123";
        }
        return post("/api/guias/regularizar", body);
    }
};

struct Pila {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    qztest::Sandbox sandbox;
    std::unique_ptr<qztest::ProxyCorte> proxy;
    std::string root;

    Pila() {
        root = qztest::tempDir("qzreclamo");
        sandbox.start(root + "/sandbox.err", {"--token-gre", greToken()});
        proxy = std::make_unique<qztest::ProxyCorte>(db.restPort);
        auto hash = qz::hashPassword("Clave-Envio-1", 1000);
        // The user is created once here and SetUp() leaves bd_usuarios alone, so LOGI stays valid
        // for all tests. The password hashed above must be the one arrancar() signs in with.
        db.truncate({"bd_usuarios"});
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('LOGI', 'Lucía Logística', "
               "'LOGISTICA', 'ACTIVO', '" + (hash ? *hash : std::string()) + "')");
    }

    // Starts (or starts again) the program of that home; `extra` ("NAME=value") replaces or adds
    // variables of its environment.
    void arrancar(Programa& p, const std::string& home, const std::vector<std::string>& extra = {}) {
        // The earlier process has to end before another one starts on the same home, or two
        // programs would write the same folders. Starting again with p.home is how a case models a
        // restart: memory and pauses are lost, while the records on disk and the PC's identity
        // remain.
        p.child.kill();
        p.home = home;
        // Signed in straight to the program: the relay may be down.
        auto e = qzguias::arrancarErp(home, {db.restUrl, db.apiKey, sandbox.baseUrl()}, "LOGI", "Clave-Envio-1", extra);
        // The handle, port and cookie are replaced together: a restarted program listens on a port
        // of its own and needs the cookie of the new login. After a failed start the port is 0,
        // which is what the ASSERT_GT checks in the tests catch.
        p.child = std::move(e.child);
        p.port = e.port;
        p.cookie = e.cookie;
    }

    static Pila& shared() {
        static Pila p;
        return p;
    }
};

// Gives each test empty guide tables over the shared services, plus helpers to stage a guide, age
// its claim, wind the database back and count what the service really received. The last one is
// the measure that matters most: a program's reply alone can't prove that a guide went out once.
class ReclamoGuia : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;

    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0);
        pila.sandbox.reset();
        pila.proxy->levantar();
        db.truncate({"bd_guias", "bd_control", "bd_maestros", "bd_auditoria"});
        // The order line that the guides of guia() point to through bd_control_id 700. It has to
        // exist before any guide is inserted, and its pending balance of 100 leaves ample room for
        // the 2 and 3 units of a guide's two items.
        db.sql("INSERT INTO bd_control (id, nro_oc, cod_prod, descripcion, um, ruc, cliente, lugar_entrega, centro_costo, "
               "estado_pago, saldo_pendiente_despacho) VALUES (700, 'OC-2026-07701', 'P-001', 'TABLERO 24 POLOS', 'und', "
               "'20509876543', 'CONSTRUCTORA PACHACAMAC S.A.', 'AV. INDUSTRIAL 900, CALLAO', '190771-GR-2026', "
               "'PENDIENTE', 100)");
    }

    // A fresh home for a program of a PC of its own, never one an earlier case used.
    std::string nuevaCasa() {
        // The counter is static, so numbering goes on across the tests of one run, and the process
        // id keeps two runs apart. A third home in process 4711 ends in "/pc3-4711". A reused home
        // would bring an older identity and older guide folders into the case.
        static int casa = 0;
        return pila.root + "/pc" + std::to_string(++casa) + "-" + std::to_string(::getpid());
    }

    // A registered guide of two items, as quirsola_crear_guia leaves it.
    void guia(const std::string& nro) {
        // Two rows per guide, with quantities 2 and 3, because state, claim and ticket are kept on
        // the rows and must stay equal on both. iniciado() relies on exactly two rows.
        for (int item = 0; item < 2; ++item)
            db.sql("INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, "
                   "bd_control_id, estado, estado_sunat, punto_partida, punto_llegada, destinatario_ruc, "
                   "destinatario_nombre, motivo_traslado, peso_total, fecha_entrega, modalidad_transporte, placa, "
                   "detalle_json) VALUES ('" + nro + "', '14/12/2026', 'OC-2026-07701', 'P-001', " +
                   std::to_string(2 + item) + ", 700, 'REGISTRADA INTERNA', 'NO ENVIADA', 'JR. LOS PROVEEDORES 45, ATE', "
                   "'AV. INDUSTRIAL 900, CALLAO', '20601234567', 'FRIO ANDINO S.A.C.', 'VENTA', 10, '2026-12-16', "
                   "'VEHICULO MENOR M1/L', 'ABC-123', '{\"ubigeo_partida\":\"150103\",\"ubigeo_llegada\":\"070101\"}')");
    }
    // The target names the operation and the guide, such as "send:T001-308" or "status:T001-320",
    // so other guides sent meanwhile are not affected. Passing an empty object puts that target
    // back to normal behaviour within a case.
    void script(const std::string& target, Json failure) {
        failure["target"] = target;
        pila.sandbox.control("/__sandbox/failure", failure);
    }
    // Sends the despatch stand-in received, by guide (T001-12).
    std::map<std::string, int> enviosPorGuia() const {
        std::map<std::string, int> n;
        for (const Json& e : pila.sandbox.log()) {
            if (e["path"] != "/api/v1/despatch/send") continue;
            Json d = Json::parse(e["body"].get<std::string>(), nullptr, false);
            if (d.is_object()) ++n[d.value("serie", "") + "-" + d.value("correlativo", "")];
        }
        return n;
    }
    // Requests received, not guides accepted: a 429 followed by a good send makes 2.
    int envios(const std::string& nro) const {
        auto n = enviosPorGuia();
        return n.contains(nro) ? n[nro] : 0;
    }
    std::string estado(const std::string& nro) const {
        // Folds the guide's rows into one text of estado, estado_sunat and whether a ticket is
        // stored, for example "REGISTRADA INTERNA|NO ENVIADA|false". Rows that disagree give two
        // such parts joined by ';', so a comparison with a single part also proves that both rows
        // were updated alike.
        return db.sql("SELECT string_agg(DISTINCT coalesce(estado, '∅') || '|' || coalesce(estado_sunat, '∅') || '|' || "
                      "(ticket_sunat IS NOT NULL), ';') FROM bd_guias WHERE nro_guia = '" + nro + "'");
    }
    std::string ticket(const std::string& nro) const {
        return db.scalar("SELECT DISTINCT ticket_sunat FROM bd_guias WHERE nro_guia = '" + nro + "'");
    }
    // The claim of the rows made `segundos` older, as if that much time had passed.
    void envejecer(const std::string& nro, int segundos) {
        // The claim time is in whole seconds and is simply lowered, so 130 makes it look 130 s
        // older. The rows must already hold a claim: jsonb_set returns NULL for a NULL value and
        // would wipe detalle_json. The recorded start of the send is not moved.
        db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(detalle_json, '{sunat_envio,reclamado_en}', "
               "to_jsonb((detalle_json -> 'sunat_envio' ->> 'reclamado_en')::bigint - " + std::to_string(segundos) +
               ")) WHERE nro_guia = '" + nro + "'");
    }
    // Polls up to 1200 times with 50 ms between tries, so it gives up after about a minute plus
    // the time the checks take. It answers false and doesn't fail by itself; callers wrap it in
    // ASSERT_TRUE so that no pause file is removed for a moment that was never reached.
    static bool esperar(const std::function<bool()>& hecho) {
        for (int i = 0; i < 1200; ++i) {
            if (hecho()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // True once both rows of the guide carry the start of the send. With one row marked the count
    // is "1" and the answer stays false.
    bool iniciado(const std::string& nro) const {
        return db.scalar("SELECT count(*) FROM bd_guias WHERE nro_guia = '" + nro +
                         "' AND detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en' IS NOT NULL") == "2";
    }
    // The ticket the despatch stand-in answered for the guide, whether its answer arrived or not.
    std::string ticketDelServicio(const std::string& nro) const {
        // Read from the service's side because in some cases no PC ever receives the ticket. An
        // empty result means the service holds no ticket for that guide.
        for (const Json& t : pila.sandbox.tickets())
            if (t.value("guia", "") == nro) return t.value("ticket", "");
        return "";
    }
    // A copy of the guide's rows, as a backup taken now; restaurar() puts it back in their place.
    void copiarFilas(const std::string& nro) {
        // A single table holds the copy, so a second call replaces the first guide's copy.
        // restaurar() drops the table, which makes each copy good for one restore.
        db.sql("DROP TABLE IF EXISTS qz_copia; CREATE TABLE qz_copia AS SELECT * FROM bd_guias WHERE nro_guia = '" + nro +
               "'");
    }
    void restaurar(const std::string& nro) {
        // Puts the rows back but leaves the database's send generation where it is. That is the
        // difference from restaurarBase(), which winds the generation back as well.
        db.sql("DELETE FROM bd_guias WHERE nro_guia = '" + nro + "'; INSERT INTO bd_guias SELECT * FROM qz_copia; "
               "DROP TABLE qz_copia");
    }
    // A backup of the guide's rows and of the database's send generation, as a copy of the whole
    // database taken now would hold them; restaurarBase() puts both back, as often as asked.
    void copiarBase(const std::string& nro) {
        db.sql("DROP TABLE IF EXISTS qz_copia_base; CREATE TABLE qz_copia_base AS SELECT * FROM bd_guias WHERE nro_guia = '" +
               nro + "'");
        // The generation lives in a sequence, outside the guide's rows, so it has to be noted
        // apart; restaurarBase() sets it back with setval. Without it the rows would be old while
        // the generation still told of later sends.
        generacionCopiada = db.scalar("SELECT last_value FROM quirsola_interno.generacion_envio");
    }
    void restaurarBase(const std::string& nro) {
        // The copy table is kept after use, unlike in restaurar(), so one backup can be put back
        // before each of several actions.
        db.sql("DELETE FROM bd_guias WHERE nro_guia = '" + nro + "'; INSERT INTO bd_guias SELECT * FROM qz_copia_base; "
               "SELECT setval('quirsola_interno.generacion_envio', " + generacionCopiada + ")");
    }
    // Spliced into SQL as text. The starting value holds until copiarBase() has run; the test
    // framework builds a new fixture per test, so a generation noted in one test does not reach
    // the next.
    std::string generacionCopiada = "1";
    // The note a release writes when a begun send is known not to have left.
    std::string notaNoSalio(const std::string& nro) const {
        // An empty result means that neither row carries such a note. The tests use it both ways:
        // to see the right reason written, and to see that no untrue one was.
        return db.scalar("SELECT coalesce(string_agg(DISTINCT detalle_json -> 'sunat_envio_no_salio' ->> 'motivo', ';'), '') "
                         "FROM bd_guias WHERE nro_guia = '" + nro + "'");
    }
    // Copies the identity alone, so the second PC claims to be the first but has none of its guide
    // folders. The source program must already have written pc_id.txt, and the copy must be in
    // place before the target starts, or that program could take an identity of its own.
    static void copiarIdentidad(const Programa& de, const std::string& home) {
        fs::create_directories(home + "/appdata/QUIRSOLA/ERP");
        fs::copy_file(de.datos() + "/pc_id.txt", home + "/appdata/QUIRSOLA/ERP/pc_id.txt",
                      fs::copy_options::overwrite_existing);
    }
};

// The cases run in order within one test and share the programs a, b and c. Some rely on the
// settings or the home an earlier case left: the second one uses the pauses set by the first, and
// later ones restart c in the home made for T001-304. Moving or removing a case therefore means
// checking which program state the following ones expect.
TEST_F(ReclamoGuia, CadaLiberacionLaDecideLaBase) {
    Programa a, b, c;
    pila.arrancar(a, nuevaCasa());
    ASSERT_GT(a.port, 0);
    // A guide pressed once so the program has written its identity.
    guia("T001-300");
    ASSERT_EQ(a.emitir("T001-300").json["ok"], true);

    // The lambdas capture by reference, so a case can restart a program and leave it changed for
    // the next. They return void, which is what lets them use ASSERT macros.
    struct Caso {
        const char* nombre;
        std::function<void()> prueba;
    } casos[] = {
        {"identidad copiada: la otra empieza su envío entre la lectura y la liberación",
         [&] {
             const std::string casaB = nuevaCasa();
             // Taken before a is restarted with its pause. From here both programs present the
             // same identity, so b can regard a's live claim as one of its own left over from an
             // earlier run.
             copiarIdentidad(a, casaB);
             pila.arrancar(a, a.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_iniciar"});
             pila.arrancar(b, casaB, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_liberar"});
             guia("T001-301");
             // Long enough for the other program to read the rows before this send has its ticket.
             script("send:T001-301", {{"delay_ms", 5000}});
             // The launch policy is needed: a deferred task would not run until get(), and the
             // pause file awaited next would never appear.
             auto envioA = std::async(std::launch::async, [&] { return a.emitir("T001-301"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("antes_de_iniciar")); }));
             auto pulsaB = std::async(std::launch::async, [&] { return b.emitir("T001-301"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(b.pausa("antes_de_liberar")); }));
             // The order builds the race. b has already read the rows as claimed but not started
             // and is held before its release; a then records its start, and only after that is b
             // let go. What b read is stale by now, so the database itself must turn the release
             // down, giving the 409 and a single send.
             fs::remove(a.pausa("antes_de_iniciar"));
             ASSERT_TRUE(esperar([&] { return iniciado("T001-301"); }));
             fs::remove(b.pausa("antes_de_liberar"));
             Respuesta rb = pulsaB.get();
             EXPECT_EQ(rb.status, 409) << rb.body;
             EXPECT_EQ(rb.json["error"], kOtraPC);
             EXPECT_EQ(envioA.get().json["ok"], true);
             EXPECT_EQ(envios("T001-301"), 1);
         }},
        {"identidad copiada: la liberación llega antes del inicio de la otra",
         [&] {
             // The reverse order, with the pauses of the case before still in force. b is let go
             // first, releases the claim, takes its own and sends; a then tries to record its
             // start on a claim that no longer exists.
             guia("T001-302");
             auto envioA = std::async(std::launch::async, [&] { return a.emitir("T001-302"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("antes_de_iniciar")); }));
             auto pulsaB = std::async(std::launch::async, [&] { return b.emitir("T001-302"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(b.pausa("antes_de_liberar")); }));
             fs::remove(b.pausa("antes_de_liberar"));
             Respuesta rb = pulsaB.get();
             EXPECT_EQ(rb.json["ok"], true) << rb.body;
             fs::remove(a.pausa("antes_de_iniciar"));
             Respuesta ra = envioA.get();
             // a fails before sending anything, and its error must quote the reason the database
             // gave. The guide is already accepted through b, so the state checked below is b's
             // result left untouched by a's failure.
             EXPECT_EQ(ra.status, 500) << ra.body;
             EXPECT_EQ(ra.json.value("error", ""),
                       "No se pudo registrar el inicio del envío en Supabase; no se envió: El reclamo de envío de la guía "
                       "T001-302 ya no está vigente; no se envió")
                 << "el motivo de la base, no su respuesta en bruto";
             EXPECT_EQ(estado("T001-302"), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
             EXPECT_EQ(envios("T001-302"), 1);
         }},
        {"identidad copiada: 60 guías pulsadas en las dos a 0-120 ms, ninguna enviada dos veces",
         [&] {
             // Both are restarted without pauses; with the earlier ones in force, the first press
             // on either side would wait for a file that nobody removes here.
             pila.arrancar(a, a.home);
             pila.arrancar(b, b.home);
             // The fixed seed gives the same delays on each run. The exact interleaving still
             // depends on the scheduler, which is why the check is on the totals and not on who
             // won each guide.
             std::mt19937 azar(42);
             std::vector<std::string> nros;
             for (int i = 0; i < 60; ++i) nros.push_back("T001-" + std::to_string(400 + i));
             for (const std::string& n : nros) guia(n);
             std::vector<std::future<void>> tandas;
             std::vector<std::pair<Respuesta, Respuesta>> respuestas(nros.size());
             // Six workers split the guides by remainder, so worker 2 takes 2, 8, 14 and so on,
             // ten each. The random wait is drawn in the capture list, on this thread, so the
             // generator is not shared between threads.
             for (int t = 0; t < 6; ++t)
                 tandas.push_back(std::async(std::launch::async, [&, t, espera = azar() % 121] {
                     for (int i = t; i < 60; i += 6) {
                         auto uno = std::async(std::launch::async, [&] { return a.emitir(nros[i]); });
                         // Spreads the head start of a over 0 to 120 ms. With espera 50 and i 3 it
                         // is 200 % 121, so b presses 79 ms later.
                         std::this_thread::sleep_for(std::chrono::milliseconds((espera * (i + 1)) % 121));
                         // Workers write to different elements of a vector sized beforehand, so no
                         // lock is needed. The reply of a is collected before the next guide,
                         // which keeps one pair of presses in flight per worker.
                         respuestas[i].second = b.emitir(nros[i]);
                         respuestas[i].first = uno.get();
                     }
                 }));
             for (auto& t : tandas) t.get();
             auto n = enviosPorGuia();
             int dobles = 0;
             for (const std::string& g : nros) dobles += n[g] > 1;
             EXPECT_EQ(dobles, 0);
             // The pattern covers T001-400 to T001-499, and this test uses that range for these 60
             // guides alone. No double send isn't enough by itself: a pair of programs that both
             // backed off would pass that check, so all 60 must also end accepted.
             const std::string aceptadas = db.scalar(
                 "SELECT count(DISTINCT nro_guia) FROM bd_guias WHERE nro_guia LIKE 'T001-4__' AND estado = 'ACEPTADA SUNAT'");
             EXPECT_EQ(aceptadas, "60");
             // Each guide left short, with what both programs answered.
             for (std::size_t i = 0; aceptadas != "60" && i < nros.size(); ++i)
                 if (const std::string e = estado(nros[i]); e != "ACEPTADA SUNAT|ACEPTADA SUNAT|true")
                     ADD_FAILURE() << nros[i] << ": " << e << ", " << n[nros[i]] << " envíos\nA " << respuestas[i].first.status
                                   << " " << respuestas[i].first.body << "\nB " << respuestas[i].second.status << " "
                                   << respuestas[i].second.body;
         }},
        {"base restaurada de una copia anterior al envío: la PC que la envió la recupera, un envío",
         [&] {
             guia("T001-303");
             db.sql("DROP TABLE IF EXISTS qz_copia; CREATE TABLE qz_copia AS SELECT * FROM bd_guias WHERE nro_guia = 'T001-303'");
             Respuesta r = a.emitir("T001-303");
             ASSERT_EQ(r.json["ok"], true) << r.body;
             const std::string t = ticket("T001-303");
             // The rows go back to before the send, ticket and claim included, while a's folder
             // still holds the record with the ticket. The next press has to trust that record
             // over rows that look unsent.
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-303'; INSERT INTO bd_guias SELECT * FROM qz_copia; "
                    "DROP TABLE qz_copia");
             ASSERT_EQ(estado("T001-303"), "REGISTRADA INTERNA|NO ENVIADA|false");
             Respuesta otra = a.emitir("T001-303");
             EXPECT_EQ(otra.status, 200) << otra.body;
             EXPECT_EQ(otra.json["ok"], true) << otra.body;
             EXPECT_TRUE(otra.json.value("message", "").starts_with(kBaseRestaurada)) << otra.body;
             EXPECT_EQ(ticket("T001-303"), t);
             EXPECT_EQ(estado("T001-303"), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
             EXPECT_EQ(a.emitir("T001-303").json["ok"], true) << "la carpeta vuelve a ser de estas filas";
             EXPECT_EQ(b.emitir("T001-303").json["ok"], true) << "otra PC recupera con el ticket de las filas";
             EXPECT_EQ(envios("T001-303"), 1);
         }},
        {"PC cuyo reclamo liberó otra PC tras la ventana: no se le dice otra guía",
         [&] {
             // A home of its own and no copied identity, so to the others c is a foreign PC. Its
             // claim can't be released as theirs and has to grow older than the window first.
             pila.arrancar(c, nuevaCasa(), {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_iniciar"});
             guia("T001-304");
             auto colgada = std::async(std::launch::async, [&] { return c.emitir("T001-304"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_de_iniciar")); }));
             ASSERT_TRUE(fs::exists(c.registro("T001-304")));
             c.child.kill();
             // The killed program drops the connection and the request ends with status 0. The
             // future is collected before c is started again, because arrancar() overwrites the
             // port and cookie that the other thread reads from c.
             colgada.get();
             // Puts the claim past the window after which another PC may release it, without
             // waiting. Its send was never recorded as started, so a may take the guide and send
             // it.
             envejecer("T001-304", 130);
             pila.arrancar(a, a.home);
             ASSERT_EQ(a.emitir("T001-304").json["ok"], true);
             // The killed program left its pause file behind in the home that is used again, so
             // the case clears it.
             fs::remove(c.pausa("antes_de_iniciar"));
             pila.arrancar(c, c.home);
             Respuesta r = c.emitir("T001-304");
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(c.get("/api/guias/pdf?nro=T001-304").status, 200);
             // c finds a record of a claim it lost, for a guide that a sent meanwhile. It must
             // recover the guide as the same one and keep the old record under another name;
             // exactly one such file shows that it was set aside once.
             int apartados = 0;
             for (const auto& e : fs::directory_iterator(c.carpeta("T001-304")))
                 apartados += e.path().filename().string().starts_with("envio_sunat.apartado-");
             EXPECT_EQ(apartados, 1) << "el registro se aparta, no se borra";
             EXPECT_EQ(envios("T001-304"), 1);
         }},
        {"respuesta de iniciar perdida y la base caída: enviable cuando la base responde, un envío",
         [&] {
             pila.arrancar(c, c.home, {"QUIRSOLA_REST_URL=" + pila.proxy->url()});
             guia("T001-305");
             // The write reaches the database but its answer is cut and the relay goes down with
             // it. The program can't tell whether the start was recorded and can't ask, so it must
             // not send. The database does hold the start, as the check on iniciado() shows.
             pila.proxy->caerAlCortar(true);
             pila.proxy->cortarEscrituras("/rpc/quirsola_iniciar_envio_guia");
             Respuesta r = c.emitir("T001-305");
             pila.proxy->cortarEscrituras("");
             EXPECT_EQ(r.status, 500) << r.body;
             EXPECT_NE(r.body.find("no se envió"), std::string::npos) << r.body;
             EXPECT_TRUE(iniciado("T001-305"));
             EXPECT_EQ(envios("T001-305"), 0);
             // With the database reachable again the same PC can show that its started send never
             // left, so one press both frees the guide and sends it.
             pila.proxy->levantar();
             Respuesta otra = c.emitir("T001-305");
             EXPECT_EQ(otra.json["ok"], true) << otra.body;
             EXPECT_EQ(envios("T001-305"), 1);
         }},
        {"conexión rechazada tras el inicio y la base perdida: enviable cuando la base responde, un envío",
         [&] {
             // The send address is a local port where the case counts on nobody listening, so the
             // connection is refused before any byte of the guide leaves. The relay goes down
             // right after the start is recorded, which keeps the program from noting the failure
             // in the database; it has to remember it on its own disk.
             pila.arrancar(c, c.home, {"QUIRSOLA_REST_URL=" + pila.proxy->url(),
                                       "QUIRSOLA_GRE_SEND_URL=http://127.0.0.1:9/api/v1/despatch/send"});
             guia("T001-306");
             pila.proxy->caerTras("/rpc/quirsola_iniciar_envio_guia");
             Respuesta r = c.emitir("T001-306");
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_TRUE(r.json.value("error", "").starts_with("No se pudo conectar con ApisPerú; la guía no se envió."))
                 << r.body;
             EXPECT_NE(r.body.find("esta PC lo registrará en la próxima pulsación"), std::string::npos) << r.body;
             EXPECT_TRUE(iniciado("T001-306"));
             pila.proxy->levantar();
             pila.arrancar(c, c.home, {"QUIRSOLA_REST_URL=" + pila.proxy->url()});
             Respuesta otra = c.emitir("T001-306");
             EXPECT_EQ(otra.json["ok"], true) << otra.body;
             EXPECT_EQ(envios("T001-306"), 1);
         }},
        {"400 con la negativa del servicio: rechazada al enviar y anulable; 429: liberada",
         [&] {
             guia("T001-307");
             // The refusal carries a message and a field, and the expected error joins them as
             // "message (field)". An answer of this kind proves that the guide was not received,
             // so the rows say so and an internal annulment is allowed.
             script("send:T001-307",
                    {{"status", 400}, {"body", R"([{"message":"El campo placa no es válido","field":"envio.placa"}])"}});
             const std::string rechazo = "SUNAT/ApisPerú rechazó el envío (código HTTP 400): El campo placa no es válido "
                                         "(envio.placa). La guía no fue recibida: anúlela en Gestionar guía y registre "
                                         "una nueva.";
             Respuesta r = a.emitir("T001-307");
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_EQ(r.json["error"], rechazo);
             EXPECT_EQ(estado("T001-307"), "REGISTRADA INTERNA|RECHAZADA AL ENVIAR|false");
             EXPECT_EQ(a.regularizar("T001-307", "ANULAR_INTERNA").status, 200);

             guia("T001-308");
             // A rate refusal also proves that nothing was taken, but it says nothing against the
             // guide itself. The claim is released and the same guide can be sent later, where the
             // 400 above asks for a new one.
             script("send:T001-308", {{"status", 429}});
             Respuesta lleno = a.emitir("T001-308");
             EXPECT_EQ(lleno.status, 502) << lleno.body;
             EXPECT_EQ(lleno.json["error"], "ApisPerú recibió demasiadas solicitudes (HTTP 429); la guía no se envió. "
                                            "Pulse Enviar de nuevo en unos minutos.");
             EXPECT_EQ(estado("T001-308"), "REGISTRADA INTERNA|NO ENVIADA|false");
             script("send:T001-308", Json::object());
             EXPECT_EQ(a.emitir("T001-308").json["ok"], true);
             EXPECT_EQ(envios("T001-308"), 2) << "el 429 y el envío";
         }},
        {"reclamo más viejo que la ventana cuyo envío no empezó: ANULAR_INTERNA sí, BAJA no",
         [&] {
             pila.arrancar(c, c.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_iniciar"});
             guia("T001-309");
             auto colgada = std::async(std::launch::async, [&] { return c.emitir("T001-309"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_de_iniciar")); }));
             c.child.kill();
             colgada.get();
             fs::remove(c.pausa("antes_de_iniciar"));
             envejecer("T001-309", 200);
             // BAJA is tried first because the annulment changes the guide's state and would hide
             // why it is refused. Nothing was recorded as started, so the guide counts as never
             // sent and the internal annulment is the one that applies.
             Respuesta baja = a.regularizar("T001-309", "BAJA");
             EXPECT_EQ(baja.status, 409) << baja.body;
             EXPECT_EQ(baja.json["error"], "La guía T001-309 no fue enviada a SUNAT: use la anulación interna") << baja.body;
             Respuesta anular = a.regularizar("T001-309", "ANULAR_INTERNA");
             EXPECT_EQ(anular.status, 200) << anular.body;
             EXPECT_EQ(estado("T001-309"), "ANULADA INTERNA|NO ENVIADA (ANULADA)|false");
             EXPECT_EQ(envios("T001-309"), 0);
         }},
        {"programa detenido más allá del plazo entre el inicio y el primer byte: no envía nada",
         [&] {
             // This pause lies after the start is recorded and before anything is written, the
             // stretch the 20 s limit guards. Other PCs judge a started send by its recorded time,
             // so a program that woke up late and still sent could send a guide already taken
             // over.
             pila.arrancar(c, c.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_enviar"});
             guia("T001-310");
             auto detenido = std::async(std::launch::async, [&] { return c.emitir("T001-310"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_de_enviar")); }));
             EXPECT_TRUE(iniciado("T001-310"));
             // The bound is the thing under test: it must pass on the program's own clock.
             std::this_thread::sleep_for(21s);
             fs::remove(c.pausa("antes_de_enviar"));
             Respuesta r = detenido.get();
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_EQ(r.json["error"],
                       "El envío no empezó a tiempo (20 s tras registrarlo); la guía no se envió. Pulse Enviar de nuevo.");
             EXPECT_EQ(estado("T001-310"), "REGISTRADA INTERNA|NO ENVIADA|false");
             EXPECT_EQ(envios("T001-310"), 0);
             // Pressed from another PC straight away: the late program must have released its
             // claim for this to work without ageing it.
             EXPECT_EQ(a.emitir("T001-310").json["ok"], true);
             EXPECT_EQ(envios("T001-310"), 1);
         }},
        {"número reutilizado tras recuperar en otra PC: su registro no acepta la guía nueva sin envío",
         [&] {
             pila.arrancar(c, c.home);
             guia("T001-311");
             ASSERT_EQ(a.emitir("T001-311").json["ok"], true);
             // Recovering on c makes a record there that belongs to the first guide. Deleting the
             // rows and creating the guide again under the same number then leaves c with files of
             // a different guide.
             ASSERT_EQ(c.emitir("T001-311", true).json["ok"], true) << "recuperada en otra PC";
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-311'");
             guia("T001-311");
             Respuesta r = c.emitir("T001-311");
             EXPECT_EQ(r.status, 409) << r.body;
             // Without this check c would recover with the old ticket and mark the new guide as
             // accepted although it was never sent. The single send counted below is the first
             // guide's.
             EXPECT_EQ(r.json["error"], kAjena);
             Respuesta cdr = c.get("/api/guias/cdr-xml?nro=T001-311");
             EXPECT_EQ(cdr.status, 409);
             EXPECT_EQ(cdr.body, kAjena + "\n");
             EXPECT_EQ(estado("T001-311"), "REGISTRADA INTERNA|NO ENVIADA|false");
             EXPECT_EQ(envios("T001-311"), 1);
         }},
        {"número reutilizado, carpeta sin registro y la guía nueva enviada desde otra PC: ningún documento viejo",
         [&] {
             guia("T001-312");
             ASSERT_EQ(a.emitir("T001-312").json["ok"], true);
             ASSERT_EQ(c.emitir("T001-312", true).json["ok"], true);
             // The documents stay but the record that ties them to a guide is gone. The program
             // can't prove whose they are, so all four download routes must refuse them even after
             // the new guide has been accepted elsewhere.
             fs::remove(c.registro("T001-312"));
             db.sql("DELETE FROM bd_guias WHERE nro_guia = 'T001-312'");
             guia("T001-312");
             ASSERT_NE(a.emitir("T001-312").json["ok"], true) << "la carpeta de A tampoco es de esta guía";
             Programa d;
             pila.arrancar(d, nuevaCasa());
             // The number is taken again as a new guide would be by a tax authority that never held it.
             script("send:T001-312", {{"repeat_ok", true}});
             ASSERT_EQ(d.emitir("T001-312").json["ok"], true) << "la guía nueva, enviada desde una tercera PC";
             for (const char* ruta : {"/api/guias/pdf", "/api/guias/xml", "/api/guias/cdr", "/api/guias/cdr-xml"}) {
                 Respuesta doc = c.get(std::string(ruta) + "?nro=T001-312");
                 EXPECT_EQ(doc.status, 409) << ruta;
                 EXPECT_EQ(doc.body, kAjena + "\n") << ruta;
             }
             EXPECT_EQ(envios("T001-312"), 2) << "la guía vieja y la nueva";
         }},
        {"un envío lento de una guía no retiene a otra guía del mismo programa",
         [&] {
             guia("T001-314");
             guia("T001-315");
             script("send:T001-314", {{"delay_ms", 8000}});
             auto lenta = std::async(std::launch::async, [&] { return a.emitir("T001-314"); });
             ASSERT_TRUE(esperar([&] { return iniciado("T001-314"); }));
             EXPECT_EQ(a.emitir("T001-315").json["ok"], true);
             // A wait of zero just asks whether the slow send has ended. If it had, the second
             // guide might have answered only because it queued behind the first; the 8 s delay
             // leaves time for a whole send in between.
             EXPECT_NE(lenta.wait_for(0s), std::future_status::ready) << "la otra guía respondió durante el envío lento";
             EXPECT_EQ(lenta.get().json["ok"], true);
         }},
        {"base restaurada a la hora del reclamo tras perder la respuesta: la PC que envió la deja incierta, un envío, "
         "y se recupera con Ticket manual",
         [&] {
             pila.arrancar(a, a.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_iniciar"});
             guia("T001-316");
             // The service takes the guide and issues a ticket, but its answer arrives cut, so a
             // knows that it sent and not with what result. The rows are copied while a waits at
             // its pause, with the claim made and the start not yet written.
             script("send:T001-316", {{"truncated", true}});
             auto envio = std::async(std::launch::async, [&] { return a.emitir("T001-316"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("antes_de_iniciar")); }));
             copiarFilas("T001-316");
             fs::remove(a.pausa("antes_de_iniciar"));
             Respuesta r = envio.get();
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_TRUE(r.json.value("error", "").starts_with(kAvisoPuedeEstarEnSunat)) << r.body;
             // The restored rows hold a claim without a start, which by themselves describe a
             // guide that could be released and sent again. The record in a's folder is the one
             // thing left that says the send began.
             restaurar("T001-316");
             ASSERT_EQ(estado("T001-316"), "REGISTRADA INTERNA|PENDIENTE CDR|false");
             ASSERT_FALSE(iniciado("T001-316"));
             pila.arrancar(a, a.home);
             Respuesta otra = a.emitir("T001-316");
             EXPECT_EQ(otra.status, 200) << otra.body;
             EXPECT_NE(otra.json["ok"], true) << otra.body;
             EXPECT_TRUE(otra.json.value("error", "").starts_with(kNotaEnvioRestaurado)) << otra.body;
             // Writing the start back matters for the other PCs: they see just the rows, and from
             // now on these show the guide as uncertain again. It is also why the internal
             // annulment is refused next.
             EXPECT_TRUE(iniciado("T001-316")) << "las filas vuelven a decir que su envío empezó";
             EXPECT_EQ(a.regularizar("T001-316", "ANULAR_INTERNA").status, 409);
             const std::string t = ticketDelServicio("T001-316");
             ASSERT_FALSE(t.empty());
             // Stands for staff who look the ticket up outside the program. Given the ticket by
             // hand, the uncertain guide is recovered and accepted without a second send.
             Respuesta manual =
                 a.post("/api/guias/sunat", {{"nro_guia", "T001-316"}, {"consultar_solo", false}, {"ticket_manual", t}});
             EXPECT_EQ(manual.json["ok"], true) << manual.body;
             EXPECT_EQ(ticket("T001-316"), t);
             EXPECT_EQ(estado("T001-316"), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
             EXPECT_EQ(envios("T001-316"), 1);
         }},
        {"base restaurada a antes del reclamo y un registro de envío empezado: un envío",
         [&] {
             pila.arrancar(c, c.home);
             guia("T001-317");
             copiarFilas("T001-317");
             // The delay holds the answer back for 30 s, which leaves ample time to see the
             // request in the log and kill the program before the reply comes.
             script("send:T001-317", {{"delay_ms", 30000}});
             auto colgada = std::async(std::launch::async, [&] { return c.emitir("T001-317"); });
             // The service has the guide; the program ends before its answer.
             ASSERT_TRUE(esperar([&] { return envios("T001-317") == 1; }));
             c.child.kill();
             colgada.get();
             restaurar("T001-317");
             ASSERT_EQ(estado("T001-317"), "REGISTRADA INTERNA|NO ENVIADA|false");
             pila.arrancar(c, c.home);
             // The rows look unsent, so nothing in the database forbids the annulment; the program
             // must consult its own folder first. It is tried before any press, while the rows
             // still say NO ENVIADA.
             Respuesta anular = c.regularizar("T001-317", "ANULAR_INTERNA");
             EXPECT_EQ(anular.status, 409) << "la PC que la envió no la anula internamente: " << anular.body;
             EXPECT_EQ(anular.json["error"], "Guía enviada o incierta: recupere el CDR y verifique SUNAT SOL. No se "
                                             "modificaron saldos.");
             // The first press writes the uncertainty back to the rows. The second shows that this
             // written state is not then taken as leave to send.
             for (int vez = 0; vez < 2; ++vez) {
                 Respuesta r = c.emitir("T001-317");
                 EXPECT_EQ(r.status, 200) << r.body;
                 EXPECT_NE(r.json["ok"], true) << r.body;
             }
             EXPECT_EQ(estado("T001-317"), "REGISTRADA INTERNA|PENDIENTE CDR|false");
             Respuesta otraPC = a.emitir("T001-317");
             EXPECT_EQ(otraPC.status, 409) << otraPC.body;
             EXPECT_EQ(otraPC.json["error"], kOtraPC);
             EXPECT_EQ(envios("T001-317"), 1);
         }},
        {"programa terminado durante la conexión TLS tras el inicio: nada enviado, y enviable en la próxima pulsación "
         "de esa PC",
         [&] {
             // Lives inside the case, so it stays up while the program hangs on it. With an https
             // address the program connects and then waits for a handshake reply that never comes,
             // after recording the start and before any byte of the guide can be written.
             Mudo mudo;
             pila.arrancar(c, c.home, {"QUIRSOLA_GRE_SEND_URL=https://127.0.0.1:" + std::to_string(mudo.port()) +
                                           "/api/v1/despatch/send"});
             guia("T001-318");
             auto colgada = std::async(std::launch::async, [&] { return c.emitir("T001-318"); });
             ASSERT_TRUE(esperar([&] { return mudo.aceptadas() > 0; }));
             EXPECT_TRUE(iniciado("T001-318"));
             c.child.kill();
             colgada.get();
             EXPECT_EQ(envios("T001-318"), 0);
             pila.arrancar(c, c.home);
             // The record on disk shows a start but no mark of a first byte, so the program can
             // prove that nothing left. It writes that reason on the rows and sends in the same
             // press.
             Respuesta r = c.emitir("T001-318");
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(db.scalar("SELECT DISTINCT detalle_json -> 'sunat_envio_no_salio' ->> 'motivo' FROM bd_guias "
                                 "WHERE nro_guia = 'T001-318'"),
                       "El programa se cerró antes de escribir el envío a ApisPerú; la guía no se envió.");
             EXPECT_EQ(envios("T001-318"), 1);
         }},
        {"plazo vencido con el reloj parado por una suspensión antes del primer byte: nada enviado",
         [&] {
             // The 30 s of suspension are simulated through the second variable, so the case needs
             // no sleep. They exceed the 20 s limit, and the pause file is removed at once: the
             // real time spent is short, and a clock that ignores suspensions would let the send
             // through.
             pila.arrancar(c, c.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_del_primer_byte", "QUIRSOLA_PRUEBA_SUSPENSION_S=30"});
             guia("T001-319");
             auto suspendida = std::async(std::launch::async, [&] { return c.emitir("T001-319"); });
             ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_del_primer_byte")); }));
             fs::remove(c.pausa("antes_del_primer_byte"));
             Respuesta r = suspendida.get();
             EXPECT_EQ(r.status, 502) << r.body;
             EXPECT_EQ(r.json["error"],
                       "El envío no empezó a tiempo (20 s tras registrarlo); la guía no se envió. Pulse Enviar de nuevo.");
             EXPECT_EQ(estado("T001-319"), "REGISTRADA INTERNA|NO ENVIADA|false");
             EXPECT_EQ(envios("T001-319"), 0);
         }},
        {"dos PC recuperan a la vez: la que guarda segunda el mismo CDR responde ACEPTADA, con una auditoría",
         [&] {
             pila.arrancar(c, c.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_guardar_cdr"});
             guia("T001-320");
             // Sent, with its CDR not ready yet: the rows keep the ticket, PENDIENTE CDR.
             script("status:T001-320", {{"processing", 100}});
             ASSERT_NE(a.emitir("T001-320").json["ok"], true);
             ASSERT_FALSE(ticket("T001-320").empty());
             script("status:T001-320", Json::object());
             // c has fetched the CDR and is held just before saving it, while a recovers and saves
             // the same one. When c goes on, it finds the work done and must report the acceptance
             // without an error and without a second audit entry.
             auto lenta = std::async(std::launch::async, [&] { return c.emitir("T001-320", true); });
             ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_de_guardar_cdr")); }));
             EXPECT_EQ(a.emitir("T001-320", true).json["ok"], true);
             fs::remove(c.pausa("antes_de_guardar_cdr"));
             Respuesta r = lenta.get();
             EXPECT_EQ(r.status, 200) << r.body;
             EXPECT_EQ(r.json["ok"], true) << r.body;
             EXPECT_EQ(r.json["message"], "Guía ACEPTADA SUNAT con CDR código 0. Revise el resultado de cada documento.");
             EXPECT_EQ(estado("T001-320"), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
             EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE documento_ref = 'T001-320' AND accion = "
                                 "'RECUPERACIÓN CDR'"),
                       "1");
             EXPECT_EQ(envios("T001-320"), 1);
         }},
        {"registro {}: dañado, no otra guía",
         [&] {
             guia("T001-313");
             ASSERT_EQ(a.emitir("T001-313").json["ok"], true);
             // Valid JSON with none of the expected contents. The program must call it damaged;
             // treating the missing data as a mismatch would tell staff that the files belong to
             // another guide.
             std::ofstream(a.registro("T001-313"), std::ios::trunc) << "{}";
             Respuesta r = a.emitir("T001-313", true);
             EXPECT_EQ(r.status, 409);
             EXPECT_TRUE(r.json.value("error", "").starts_with("El registro de envío de esta PC está dañado: ")) << r.body;
         }},
    };
    // A failed ASSERT leaves just the lambda it stands in, so the cases after it still run, and
    // the trace tells which one failed. The relay is raised each time because a case may end with
    // it down.
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        pila.sandbox.reset();
        pila.proxy->levantar();
        caso.prueba();
    }
}

}  // namespace

namespace {

// The opening of the error with which a program reports that it has just written its known sends
// back into a restored database. That press does nothing else, so the tests repeat the action once
// when they meet it.
const std::string kAvisoBaseRestaurada =
    "La base de datos de Supabase fue restaurada de una copia anterior: esta PC volvió a registrar en ella los envíos de "
    "guías que conocía";

// The moments of a send at which a copy is taken: the pause point and what it is called.
struct Paso {
    // nombre labels the failure trace; pausa is both the value given to QUIRSOLA_PRUEBA_PAUSAS and
    // the name that Programa::pausa() looks for.
    const char* nombre;
    const char* pausa;
};
// In the order a send passes them: claim made but start not recorded, start recorded but nothing
// written, first byte marked. A copy taken at each one freezes a different degree of knowledge
// about the same send.
const Paso kPasos[] = {
    {"reclamo", "antes_de_iniciar"},
    {"inicio", "antes_de_enviar"},
    {"primer byte", "tras_marcar_primer_byte"},
};

// Only a record written after the fact proves a guide unsent: a PC's send record replaced by a
// copy taken at any step, after the send reached the service, sends nothing again and writes no
// untrue "not sent" note.
TEST_F(ReclamoGuia, UnaCopiaDelRegistroNoPruebaQueNoSeEnvio) {
    Programa a;
    int n = 0;
    for (const Paso& paso : kPasos) {
        SCOPED_TRACE(paso.nombre);
        // Gives T001-510, T001-511 and T001-512, one guide per step, each with a program in a
        // fresh home so that no record of an earlier step is around.
        const std::string nro = "T001-5" + std::to_string(10 + n++);
        pila.arrancar(a, nuevaCasa(), {std::string("QUIRSOLA_PRUEBA_PAUSAS=") + paso.pausa});
        ASSERT_GT(a.port, 0);
        guia(nro);
        // The 500 comes after the service has received the request, so the result is uncertain for
        // certain: one send is in the log and no ticket came back.
        script("send:" + nro, {{"status", 500}, {"body", "error interno"}});
        auto envio = std::async(std::launch::async, [&] { return a.emitir(nro); });
        ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa(paso.pausa)); }));
        const std::string copia = a.registro(nro) + ".copia";
        // Must happen while the program is held, since the record is rewritten as the send
        // advances. This copy knows less than the final record; at the first step it holds a claim
        // and no start.
        fs::copy_file(a.registro(nro), copia, fs::copy_options::overwrite_existing);
        fs::remove(a.pausa(paso.pausa));
        Respuesta r = envio.get();
        EXPECT_TRUE(r.json.value("error", "").starts_with(kAvisoPuedeEstarEnSunat)) << r.body;
        ASSERT_EQ(envios(nro), 1);
        // Replaces the final record with the older one, as restoring a folder from a backup would.
        // The restart then makes the program depend on the disk and not on what it remembers.
        fs::rename(copia, a.registro(nro));
        pila.arrancar(a, a.home);
        // Pressing to send and asking for recovery both read the old record. Neither may conclude
        // from a missing mark that the guide never left, because the mark may have been made after
        // the copy.
        for (bool consultarSolo : {false, true}) {
            Respuesta otra = a.emitir(nro, consultarSolo);
            EXPECT_NE(otra.json["ok"], true) << otra.body;
        }
        EXPECT_EQ(a.regularizar(nro, "ANULAR_INTERNA").status, 409);
        EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|PENDIENTE CDR|false");
        // A "not sent" note here would be false and would free a guide that the service has. The
        // count after it confirms that neither press sent again.
        EXPECT_EQ(notaNoSalio(nro), "");
        EXPECT_EQ(envios(nro), 1);
    }
}

// A database restored, more than the longest send after the claim, from a backup taken at each
// step of a send, accepted or with its answer lost, followed by each action on the sending PC and
// on another that had the guide on screen (set up from a copy of the first: the same PC identity):
// never a second send, and no internal annulment of a guide the service took. The backup is the guide's rows and
// the database's send generation (an SQL copy of what a whole restore would bring back).
TEST_F(ReclamoGuia, TrasRestaurarLaBaseCadaAccionEnCadaPCEnviaUnaVezComoMucho) {
    Programa a, b;
    // The other PC was set up from a copy of the sending PC's data: the same identity, not its folders.
    const std::string casaA = nuevaCasa(), casaB = nuevaCasa();
    for (const std::string& casa : {casaA, casaB}) {
        fs::create_directories(casa + "/appdata/QUIRSOLA/ERP");
        // Written before either program starts, so both adopt the same identity. Their guide
        // folders stay separate: b can pass for the sender but has no record of any send.
        std::ofstream(casa + "/appdata/QUIRSOLA/ERP/pc_id.txt") << "0123456789abcdef0123456789abcdef";
    }
    pila.arrancar(b, casaB);
    ASSERT_GT(b.port, 0);
    const char* acciones[] = {"Enviar", "Recuperar", "ANULAR_INTERNA", "BAJA"};
    // Maps the four actions to the two requests: the first two differ by the recovery flag, and
    // the annulments pass their own name on as the mode.
    auto hacer = [&](const Programa& p, const std::string& nro, const std::string& accion) {
        if (accion == "Enviar" || accion == "Recuperar") return p.emitir(nro, accion == "Recuperar");
        return p.regularizar(nro, accion);
    };
    int n = 0, avisosA = 0;
    for (const Paso& paso : kPasos)
        for (bool perdida : {false, true}) {
            // Three steps with the answer kept or lost give T001-530 to T001-535. Both variants
            // reach the service, which is why an internal annulment is refused in all of them.
            const std::string nro = "T001-5" + std::to_string(30 + n++);
            SCOPED_TRACE(std::string(paso.nombre) + (perdida ? ", respuesta perdida" : ", aceptada") + " " + nro);
            pila.arrancar(a, casaA, {std::string("QUIRSOLA_PRUEBA_PAUSAS=") + paso.pausa});
            ASSERT_GT(a.port, 0);
            guia(nro);
            if (perdida) script("send:" + nro, {{"truncated", true}});
            auto envio = std::async(std::launch::async, [&] { return a.emitir(nro); });
            ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa(paso.pausa)); }));
            // Taken at the pause, so rows and generation belong to the same moment of the send, as
            // in a real backup.
            copiarBase(nro);
            fs::remove(a.pausa(paso.pausa));
            Respuesta r = envio.get();
            EXPECT_EQ(r.json.value("ok", false), !perdida) << r.body;
            ASSERT_EQ(envios(nro), 1);
            // The other PC has the guide on screen meanwhile: it sees the database as it stands.
            EXPECT_EQ(b.get("/module/guias/gestionar?nro=" + nro).status, 200);
            pila.arrancar(a, casaA);
            ASSERT_GT(a.port, 0);
            // b goes first, before a has had the chance to act after the restore and repair
            // anything. With four actions on two PCs, each guide goes through eight restores from
            // the same copy.
            for (const Programa* pc : {&b, &a})
                for (const char* accion : acciones) {
                    const bool esA = pc == &a;
                    SCOPED_TRACE(std::string(esA ? "A " : "B ") + accion);
                    // Each action starts from the same backup, so it can't profit from what the
                    // one before wrote back. The update that follows ages the claim by 130 s, and
                    // the start too when the copy has one; a copy from the claim step has none and
                    // must not gain it.
                    restaurarBase(nro);
                    // Restored long after the claim: no PC may be inside that send any more.
                    db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(detalle_json, '{sunat_envio}', (detalle_json -> "
                           "'sunat_envio') || jsonb_build_object('reclamado_en', (detalle_json -> 'sunat_envio' ->> "
                           "'reclamado_en')::bigint - 130) || CASE WHEN detalle_json -> 'sunat_envio' ->> "
                           "'envio_iniciado_en' IS NULL THEN '{}'::jsonb ELSE jsonb_build_object('envio_iniciado_en', "
                           "(detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en')::bigint - 130) END) WHERE nro_guia = '" +
                           nro + "'");
                    Respuesta hecho = hacer(*pc, nro, accion);
                    // The first action that finds the database older than its PC saw writes back what
                    // that PC knows and does nothing else.
                    if (hecho.json.value("error", "").starts_with(kAvisoBaseRestaurada)) {
                        avisosA += esA;
                        // The action is repeated once, on rows that now hold what the PC knew. The
                        // checks below then judge the action itself and not the warning.
                        hecho = hacer(*pc, nro, accion);
                    }
                    EXPECT_LE(envios(nro), 1) << hecho.body;
                    // Telling staff that the guide was not sent would be untrue at all three
                    // steps, since the service received it before the restore.
                    EXPECT_EQ(hecho.body.find("no se ha enviado a SUNAT"), std::string::npos) << hecho.body;
                    if (std::string(accion) == "ANULAR_INTERNA") {
                        EXPECT_EQ(hecho.status, 409) << hecho.body;
                        EXPECT_EQ(estado(nro).find("ANULADA INTERNA"), std::string::npos);
                    }
                }
            EXPECT_EQ(envios(nro), 1);
        }
    // Guards the test itself: if the sending PC never noticed the older database, the loop would
    // pass without having exercised the write-back.
    EXPECT_GT(avisosA, 0) << "la PC que envió nota que la base volvió atrás";
}

// A connection held 6 or 17 s between being ready and its first byte (the despatch stand-in closes
// idle connections after 5 s): nothing goes on the stale connection; the guide is either sent once
// on a fresh one or left unsent and sendable.
TEST_F(ReclamoGuia, UnaConexionDetenidaAntesDelPrimerByteNoDejaLaGuiaIncierta) {
    Programa c;
    int n = 0;
    for (int segundos : {6, 17}) {
        SCOPED_TRACE(std::to_string(segundos) + " s");
        const std::string nro = "T001-5" + std::to_string(50 + n++);
        pila.arrancar(c, nuevaCasa(), {"QUIRSOLA_PRUEBA_PAUSAS=antes_del_primer_byte"});
        ASSERT_GT(c.port, 0);
        guia(nro);
        auto envio = std::async(std::launch::async, [&] { return c.emitir(nro); });
        ASSERT_TRUE(esperar([&] { return fs::exists(c.pausa("antes_del_primer_byte")); }));
        // The stall itself is the thing under test.
        std::this_thread::sleep_for(std::chrono::seconds(segundos));
        fs::remove(c.pausa("antes_del_primer_byte"));
        Respuesta r = envio.get();
        // Stops the case on a second send, because the two branches below assume at most one.
        ASSERT_LE(envios(nro), 1);
        if (envios(nro) == 1) {
            EXPECT_EQ(r.json["ok"], true) << r.body;
            EXPECT_EQ(estado(nro), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
            continue;
        }
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_NE(r.body.find("la guía no se envió"), std::string::npos) << r.body;
        EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|NO ENVIADA|false");
        // Restarted without the pause, so the second press isn't held again. The guide must go out
        // now, which proves that the first attempt left it free and not uncertain.
        pila.arrancar(c, c.home);
        EXPECT_EQ(c.emitir(nro).json["ok"], true);
        EXPECT_EQ(envios(nro), 1);
    }
}

// A PC frozen after the mark of its first byte while another PC records the guide's BAJA: the
// ticket the service then gives is recorded, and the guide tells the firm SUNAT holds it live.
// Another PC's own recovery, with the very ticket, of a guide a restored database had lost leaves
// the sending PC's files its own; a program started again writes back what its folders know.
TEST_F(ReclamoGuia, LaRespuestaTardiaSeRegistraYLosArchivosSiguenSiendoPropios) {
    Programa a, b;
    // Neither home gets a copied identity, so these are two distinct PCs, and b may act on a's
    // guide only through what the rows say.
    pila.arrancar(b, nuevaCasa());
    pila.arrancar(a, nuevaCasa(), {"QUIRSOLA_PRUEBA_PAUSAS=tras_marcar_primer_byte"});
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    guia("T001-560");
    auto envio = std::async(std::launch::async, [&] { return a.emitir("T001-560"); });
    ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("tras_marcar_primer_byte")); }));
    // Long after the claim by the database's clock: the other PC takes the guide as uncertain.
    db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(jsonb_set(detalle_json, '{sunat_envio,reclamado_en}', "
           "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)), '{sunat_envio,envio_iniciado_en}', "
           "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)) WHERE nro_guia = 'T001-560'");
    // The rows now show a send started long ago with no result, so b may record the annulment of
    // an uncertain guide. a is still held just before writing and knows nothing of it.
    Respuesta baja = b.regularizar("T001-560", "BAJA");
    ASSERT_EQ(baja.status, 200) << baja.body;
    fs::remove(a.pausa("tras_marcar_primer_byte"));
    Respuesta r = envio.get();
    const std::string t = ticketDelServicio("T001-560");
    ASSERT_FALSE(t.empty()) << r.body;
    // The late answer can't undo the annulment, so the press reports a conflict. It still hands
    // over the ticket and stores it on the rows; dropping it would leave no trace that the guide
    // is live at SUNAT.
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json["ticket"], t);
    const std::string nota = "SUNAT recibió esta guía (ticket " + t +
                             ") después de anularse en este sistema: para SUNAT la guía está vigente. Dela de baja en "
                             "SUNAT SOL; el saldo de la OC ya se restituyó, no registre otra baja ni otra anulación.";
    EXPECT_EQ(r.json["error"], nota);
    EXPECT_EQ(ticket("T001-560"), t);
    // A state of its own: annulled for the firm, live for SUNAT. The page is then read from b
    // because the staff who annulled the guide there need the warning too.
    EXPECT_EQ(estado("T001-560"), "ANULADA (BAJA SUNAT SOL)|VIGENTE EN SUNAT TRAS ANULAR|true");
    Respuesta pagina = b.get("/module/guias/gestionar?nro=T001-560");
    EXPECT_NE(pagina.body.find("VIGENTE EN SUNAT TRAS ANULAR"), std::string::npos);
    EXPECT_NE(pagina.body.find("Dela de baja en SUNAT SOL"), std::string::npos) << pagina.body;
    EXPECT_EQ(envios("T001-560"), 1);

    // Restored to before the send, then recovered on the other PC with the ticket A got.
    pila.arrancar(a, a.home);
    guia("T001-561");
    // Taken before the send, so the restored rows have neither claim nor ticket. t2 is read before
    // the restore, since afterwards no row holds it.
    copiarBase("T001-561");
    ASSERT_EQ(a.emitir("T001-561").json["ok"], true);
    const std::string t2 = ticket("T001-561");
    restaurarBase("T001-561");
    auto manual = [&](const Programa& p) {
        return p.post("/api/guias/sunat", {{"nro_guia", "T001-561"}, {"consultar_solo", false}, {"ticket_manual", t2}});
    };
    Respuesta mb = manual(b);
    // b may be the first to notice the older generation and spend its press on the warning, so the
    // recovery is asked for again. The same retry follows below for a.
    if (mb.json.value("error", "").starts_with(kAvisoBaseRestaurada)) mb = manual(b);
    ASSERT_EQ(mb.json["ok"], true) << mb.body;
    Respuesta ra = a.emitir("T001-561", true);
    if (ra.json.value("error", "").starts_with(kAvisoBaseRestaurada)) ra = a.emitir("T001-561", true);
    EXPECT_EQ(ra.json["ok"], true) << ra.body;
    // b wrote the ticket into the rows, yet it is the one in a's record. The match must be enough
    // for a to keep serving its files instead of calling them another guide's.
    EXPECT_EQ(a.get("/api/guias/pdf?nro=T001-561").status, 200);
    EXPECT_EQ(envios("T001-561"), 1);

    // Restored to before a send; the sending PC's program starts again and staff open another
    // guide: its folders' knowledge of every guide goes back into the rows, so the other PC,
    // which never saw that send, recovers it instead of sending it.
    guia("T001-562");
    guia("T001-563");
    copiarBase("T001-562");
    ASSERT_EQ(a.emitir("T001-562").json["ok"], true);
    restaurarBase("T001-562");
    ASSERT_EQ(estado("T001-562"), "REGISTRADA INTERNA|NO ENVIADA|false");
    pila.arrancar(a, a.home);
    // The page is of a guide that took no part in the send. Opening it is enough to make the
    // program compare generations and write back what all its folders know.
    Respuesta otraGuia = a.get("/module/guias/gestionar?nro=T001-563");
    EXPECT_EQ(otraGuia.status, 200);
    EXPECT_NE(otraGuia.body.find("La base de datos de Supabase fue restaurada de una copia anterior"), std::string::npos)
        << "la página dice que la base volvió atrás";
    // Checked before anyone presses on T001-562, so the ticket can have come only from a's
    // folders. b's recovery after this depends on it.
    EXPECT_EQ(ticket("T001-562"), ticketDelServicio("T001-562"));
    Respuesta rb = b.emitir("T001-562");
    if (rb.json.value("error", "").starts_with(kAvisoBaseRestaurada)) rb = b.emitir("T001-562");
    EXPECT_EQ(rb.json["ok"], true) << rb.body;
    EXPECT_EQ(envios("T001-562"), 1);

    // Restored to a copy taken after the start of a send the service then refused for its rate
    // (429): the sending PC still knows it never left, says so again, and sends it.
    pila.arrancar(a, a.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_enviar"});
    guia("T001-564");
    script("send:T001-564", {{"status", 429}});
    auto lleno = std::async(std::launch::async, [&] { return a.emitir("T001-564"); });
    ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("antes_de_enviar")); }));
    // Copied after the start is recorded and before the 429 comes, so the backup shows a send
    // under way whose outcome it doesn't know.
    copiarBase("T001-564");
    fs::remove(a.pausa("antes_de_enviar"));
    EXPECT_EQ(lleno.get().status, 502);
    ASSERT_EQ(estado("T001-564"), "REGISTRADA INTERNA|NO ENVIADA|false");
    restaurarBase("T001-564");
    // By the rows alone the guide is uncertain again and can't be sent. a's record, written after
    // the refusal, is what proves that it was never taken.
    ASSERT_EQ(estado("T001-564"), "REGISTRADA INTERNA|PENDIENTE CDR|false");
    // The refusal is lifted first, or the new press would meet another 429 and hide whether the
    // guide was really freed.
    script("send:T001-564", Json::object());
    pila.arrancar(a, a.home);
    Respuesta again = a.emitir("T001-564");
    if (again.json.value("error", "").starts_with(kAvisoBaseRestaurada)) again = a.emitir("T001-564");
    EXPECT_EQ(again.json["ok"], true) << again.body;
    EXPECT_EQ(envios("T001-564"), 2) << "el 429 y el envío";
}

}  // namespace
