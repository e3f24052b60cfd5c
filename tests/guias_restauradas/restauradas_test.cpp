// A guide is sent once across database restores: two and three programs (PCs of their own) on one
// database behind the gateway, the despatch stand-in over real sockets counting the sends, and the
// database put back from a copy taken at each step of a send, as a firm restores last night's
// backup. The copy holds what a whole restore brings back of the sends: the guides' rows, the send
// generation, the restores recorded and the numbers written back as sent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/password.h"
#include "tests/guias_sunat/erp_de_guias.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kAvisoBaseRestaurada =
    "La base de datos de Supabase fue restaurada de una copia anterior: esta PC volvió a registrar en ella los envíos de "
    "guías que conocía";
const std::string kYaEnSunat = "SUNAT ya tiene registrada una guía con este número: no se envía de nuevo.";
// Every pause point of a send, in its order.
const char* const kPausas[] = {"antes_de_iniciar", "antes_de_enviar", "tras_marcar_primer_byte"};

struct Respuesta {
    int status = 0;
    Json json;
    std::string body;
    std::string error() const { return json.is_object() ? json.value("error", "") : ""; }
};

// One program with its own home (documents, data folder, credentials): one PC.
struct Programa {
    std::string home;
    qztest::Child child;
    int port = 0;
    std::string cookie;

    std::string pausa(const std::string& punto) const { return home + "/appdata/QUIRSOLA/ERP/pausa_" + punto; }
    std::string carpeta(const std::string& nro) const { return home + "/Documents/QUIRSOLA ERP/Guias GRE/" + nro; }

    Respuesta post(const std::string& path, const Json& body) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        auto res = c.Post(path, {{"Cookie", cookie}}, body.dump(), "application/json");
        Respuesta r;
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        r.json = Json::parse(res->body, nullptr, false);
        return r;
    }
    Respuesta emitir(const std::string& nro) const {
        return post("/api/guias/sunat", {{"nro_guia", nro}, {"consultar_solo", false}, {"ticket_manual", ""}});
    }
    Respuesta regularizar(const std::string& nro, const std::string& modo) const {
        Json body = {{"nro_guia", nro}, {"modo", modo}, {"motivo", "Regularización de prueba"}, {"confirmado", true}};
        if (modo == "BAJA") {
            body["referencia"] = "SOL-CONST-0010";
            body["confirmar_guia"] = nro;
            body["confirmar_ruc"] = "20555000123";
        }
        return post("/api/guias/regularizar", body);
    }
};

struct Pila {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    qztest::Sandbox sandbox;
    std::string root;

    Pila() {
        root = qztest::tempDir("qzrestauradas");
        sandbox.start(root + "/sandbox.err", {"--token-gre", qzguias::greToken()});
        auto hash = qz::hashPassword("Clave-Envio-1", 1000);
        db.truncate({"bd_usuarios"});
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('LOGI', 'Lucía Logística', "
               "'LOGISTICA', 'ACTIVO', '" + (hash ? *hash : std::string()) + "')");
    }
    void arrancar(Programa& p, const std::string& home, const std::vector<std::string>& extra = {}) {
        p.child.kill();
        p.home = home;
        auto e = qzguias::arrancarErp(home, {db.restUrl, db.apiKey, sandbox.baseUrl()}, "LOGI", "Clave-Envio-1", extra);
        p.child = std::move(e.child);
        p.port = e.port;
        p.cookie = e.cookie;
    }
    static Pila& shared() {
        static Pila p;
        return p;
    }
};

class GuiaRestaurada : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;

    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0);
        pila.sandbox.reset();
        db.truncate({"bd_guias", "bd_control", "bd_auditoria"});
        db.sql("TRUNCATE quirsola_interno.restauraciones_envio, quirsola_interno.numeros_guia_enviados");
        db.sql("INSERT INTO bd_control (id, nro_oc, cod_prod, descripcion, um, ruc, cliente, lugar_entrega, centro_costo, "
               "estado_pago, saldo_pendiente_despacho) VALUES (700, 'OC-2026-07701', 'P-001', 'TABLERO 24 POLOS', 'und', "
               "'20509876543', 'CONSTRUCTORA PACHACAMAC S.A.', 'AV. INDUSTRIAL 900, CALLAO', '190771-GR-2026', "
               "'PENDIENTE', 100)");
    }

    std::string nuevaCasa() {
        static int casa = 0;
        return pila.root + "/pc" + std::to_string(++casa) + "-" + std::to_string(::getpid());
    }
    // A registered guide of two items, as quirsola_crear_guia leaves it.
    void guia(const std::string& nro) {
        for (int item = 0; item < 2; ++item)
            db.sql("INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, "
                   "bd_control_id, estado, estado_sunat, punto_partida, punto_llegada, destinatario_ruc, "
                   "destinatario_nombre, motivo_traslado, peso_total, fecha_entrega, modalidad_transporte, placa, "
                   "detalle_json) VALUES ('" + nro + "', '14/12/2026', 'OC-2026-07701', 'P-001', " +
                   std::to_string(2 + item) + ", 700, 'REGISTRADA INTERNA', 'NO ENVIADA', 'JR. LOS PROVEEDORES 45, ATE', "
                   "'AV. INDUSTRIAL 900, CALLAO', '20601234567', 'FRIO ANDINO S.A.C.', 'VENTA', 10, '2026-12-16', "
                   "'VEHICULO MENOR M1/L', 'ABC-123', '{\"ubigeo_partida\":\"150103\",\"ubigeo_llegada\":\"070101\"}')");
    }
    void script(const std::string& target, Json failure) {
        failure["target"] = target;
        pila.sandbox.control("/__sandbox/failure", failure);
    }
    int envios(const std::string& nro) const {
        int n = 0;
        for (const Json& e : pila.sandbox.log()) {
            if (e["path"] != "/api/v1/despatch/send") continue;
            Json d = Json::parse(e["body"].get<std::string>(), nullptr, false);
            n += d.is_object() && d.value("serie", "") + "-" + d.value("correlativo", "") == nro;
        }
        return n;
    }
    // The tickets the stand-in gave for the guide: one per document it holds under that number.
    std::vector<std::string> ticketsDelServicio(const std::string& nro) const {
        std::vector<std::string> t;
        for (const Json& x : pila.sandbox.tickets())
            if (x.value("guia", "") == nro) t.push_back(x.value("ticket", ""));
        return t;
    }
    std::string estado(const std::string& nro) const {
        return db.sql("SELECT string_agg(DISTINCT coalesce(estado, '∅') || '|' || coalesce(estado_sunat, '∅') || '|' || "
                      "(ticket_sunat IS NOT NULL), ';') FROM bd_guias WHERE nro_guia = '" + nro + "'");
    }
    std::string ticket(const std::string& nro) const {
        return db.scalar("SELECT DISTINCT ticket_sunat FROM bd_guias WHERE nro_guia = '" + nro + "'");
    }
    static bool esperar(const std::function<bool()>& hecho) {
        for (int i = 0; i < 1200; ++i) {
            if (hecho()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // A copy of what a whole restore brings back of the sends, taken now; restaurar() puts it back.
    void copiar() {
        db.sql("DROP SCHEMA IF EXISTS qz_copia CASCADE; CREATE SCHEMA qz_copia; "
               "CREATE TABLE qz_copia.guias AS SELECT * FROM bd_guias; "
               "CREATE TABLE qz_copia.restauraciones AS SELECT * FROM quirsola_interno.restauraciones_envio; "
               "CREATE TABLE qz_copia.numeros AS SELECT * FROM quirsola_interno.numeros_guia_enviados; "
               "CREATE TABLE qz_copia.generacion AS SELECT last_value, is_called FROM quirsola_interno.generacion_envio");
    }
    // Put back long after the copy: no program may still be inside a send the copy shows.
    void restaurar() {
        db.sql("TRUNCATE bd_guias; INSERT INTO bd_guias SELECT * FROM qz_copia.guias; "
               "TRUNCATE quirsola_interno.restauraciones_envio; "
               "INSERT INTO quirsola_interno.restauraciones_envio OVERRIDING SYSTEM VALUE SELECT * FROM qz_copia.restauraciones; "
               "TRUNCATE quirsola_interno.numeros_guia_enviados; "
               "INSERT INTO quirsola_interno.numeros_guia_enviados SELECT * FROM qz_copia.numeros; "
               "SELECT setval('quirsola_interno.generacion_envio', last_value, is_called) FROM qz_copia.generacion; "
               "UPDATE bd_guias SET detalle_json = jsonb_set(detalle_json, '{sunat_envio}', (detalle_json -> 'sunat_envio') "
               "|| jsonb_build_object('reclamado_en', (detalle_json -> 'sunat_envio' ->> 'reclamado_en')::bigint - 300) "
               "|| CASE WHEN detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en' IS NULL THEN '{}'::jsonb ELSE "
               "jsonb_build_object('envio_iniciado_en', (detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en')::bigint - 300) "
               "END) WHERE detalle_json ? 'sunat_envio'");
    }
    // Sends the guide from `p`, whose program stops at every pause point of a send: the copy is
    // taken at `paso` (a pause point, "" for none) and the send goes on.
    Respuesta enviarCopiandoEn(const Programa& p, const std::string& nro, const std::string& paso) {
        auto envio = std::async(std::launch::async, [&] { return p.emitir(nro); });
        for (const char* punto : kPausas) {
            if (!esperar([&] { return fs::exists(p.pausa(punto)); })) {
                ADD_FAILURE() << "la pausa " << punto << " no llegó";
                break;
            }
            if (paso == punto) copiar();
            fs::remove(p.pausa(punto));
        }
        return envio.get();
    }
};

// The moments a copy is taken at, and the orders the PCs press in afterwards.
enum class Orden { EmisorPrimero, OtraPrimero, NuevaPrimero };

// Restored from a copy taken at each step of a send, then every PC presses Enviar in every order:
// the sending PC first, another PC that knew nothing of the send, a PC started after the restore.
// At most one send per guide, except that a PC that knew nothing may send once more and is then
// answered as a duplicate; every guide ends accepted with its first ticket and CDR, and only one
// PC is told of the restore and asked to press again.
TEST_F(GuiaRestaurada, CadaPasoCadaOrdenUnEnvioAceptadoConSuPrimerCDR) {
    Programa a, b, c;
    const std::string pausas = "QUIRSOLA_PRUEBA_PAUSAS=antes_de_iniciar,antes_de_enviar,tras_marcar_primer_byte";
    pila.arrancar(a, nuevaCasa(), {pausas});
    pila.arrancar(b, nuevaCasa());
    pila.arrancar(c, nuevaCasa());
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    struct Paso {
        const char* nombre;
        const char* pausa;  // "" before the press; "ticket" once it answered (the CDR still pending)
    } pasos[] = {
        {"antes del reclamo", ""},
        {"al reclamo", "antes_de_iniciar"},
        {"al inicio", "antes_de_enviar"},
        {"a la marca del primer byte", "tras_marcar_primer_byte"},
        {"tras el ticket", "ticket"},
    };
    int n = 600;
    for (const Paso& paso : pasos)
        for (Orden orden : {Orden::EmisorPrimero, Orden::OtraPrimero, Orden::NuevaPrimero}) {
            const std::string nro = "T001-" + std::to_string(++n);
            SCOPED_TRACE(std::string(paso.nombre) + ", orden " + std::to_string(static_cast<int>(orden)) + " " + nro);
            guia(nro);
            if (std::string(paso.pausa).empty()) copiar();
            if (std::string(paso.pausa) == "ticket") script("status:" + nro, {{"status", 503}});
            Respuesta envio = enviarCopiandoEn(a, nro, paso.pausa);
            if (std::string(paso.pausa) == "ticket") {
                EXPECT_EQ(envio.json.value("pending", false), true) << envio.body;
                copiar();
                script("status:" + nro, Json::object());
            } else {
                EXPECT_EQ(envio.json["ok"], true) << envio.body;
            }
            ASSERT_EQ(envios(nro), 1);
            const std::string primerTicket = ticketsDelServicio(nro).front();
            restaurar();
            if (orden == Orden::NuevaPrimero) pila.arrancar(c, nuevaCasa());
            std::vector<const Programa*> turno;
            if (orden == Orden::EmisorPrimero) turno = {&a, &b, &c};
            if (orden == Orden::OtraPrimero) turno = {&b, &a, &c};
            if (orden == Orden::NuevaPrimero) turno = {&c, &a, &b};
            int avisos = 0;
            for (const Programa* pc : turno) {
                Respuesta r = pc->emitir(nro);
                if (r.error().starts_with(kAvisoBaseRestaurada)) {
                    ++avisos;
                    // The notice says what is now true of the guide pressed.
                    EXPECT_NE(r.error().find("La guía " + nro + " figura enviada a SUNAT con el ticket " + primerTicket),
                              std::string::npos)
                        << r.body;
                    r = pc->emitir(nro);
                }
                if (r.error().starts_with(kYaEnSunat)) continue;  // a PC that knew nothing
                EXPECT_NE(r.status, 0);
            }
            EXPECT_LE(avisos, 1) << "una restauración es un solo aviso";
            // Every PC that presses again recovers the guide: none sends it.
            for (const Programa* pc : turno) {
                Respuesta r = pc->emitir(nro);
                EXPECT_EQ(r.json["ok"], true) << r.body;
            }
            EXPECT_LE(envios(nro), 2);
            EXPECT_EQ(ticketsDelServicio(nro).size(), 1u) << "SUNAT tiene un solo documento con este número";
            EXPECT_EQ(ticket(nro), primerTicket);
            EXPECT_EQ(estado(nro), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
        }
}

// A sender killed after recording the start and before its first-byte mark, its folder lost (a
// reinstalled PC): past the bound, any PC releases the claim as not sent and sends it once; the
// management page offers the internal annulment of such a guide, never a BAJA.
TEST_F(GuiaRestaurada, ReclamoSinMarcaConCarpetaPerdidaSeLiberaYSeEnviaUnaVez) {
    Programa a, b;
    pila.arrancar(a, nuevaCasa(), {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_enviar"});
    pila.arrancar(b, nuevaCasa());
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    for (const char* accion : {"Enviar", "ANULAR_INTERNA", "BAJA"}) {
        SCOPED_TRACE(accion);
        const std::string nro = std::string("T001-7") + std::to_string(std::string(accion).size());
        guia(nro);
        auto colgada = std::async(std::launch::async, [&] { return a.emitir(nro); });
        ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("antes_de_enviar")); }));
        a.child.kill();
        colgada.get();
        fs::remove(a.pausa("antes_de_enviar"));
        fs::remove_all(a.carpeta(nro));
        ASSERT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE nro_guia = '" + nro +
                            "' AND detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en' IS NOT NULL "
                            "AND detalle_json -> 'sunat_envio' ->> 'primer_byte_en' IS NULL"),
                  "2");
        // Its bound passed on the database's clock.
        db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(detalle_json, '{sunat_envio,envio_iniciado_en}', "
               "to_jsonb((detalle_json -> 'sunat_envio' ->> 'envio_iniciado_en')::bigint - 25)) WHERE nro_guia = '" + nro + "'");
        if (std::string(accion) == "Enviar") {
            Respuesta r = b.emitir(nro);
            EXPECT_EQ(r.json["ok"], true) << r.body;
            EXPECT_EQ(estado(nro), "ACEPTADA SUNAT|ACEPTADA SUNAT|true");
            EXPECT_EQ(envios(nro), 1);
        } else {
            Respuesta r = b.regularizar(nro, accion);
            if (std::string(accion) == "BAJA") {
                EXPECT_EQ(r.status, 409) << r.body;
                EXPECT_NE(r.error().find("no fue enviada a SUNAT: use la anulación interna"), std::string::npos) << r.body;
                EXPECT_EQ(estado(nro), "REGISTRADA INTERNA|NO ENVIADA|false");
            } else {
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(estado(nro), "ANULADA INTERNA|NO ENVIADA (ANULADA)|false");
            }
            EXPECT_EQ(envios(nro), 0);
        }
        pila.arrancar(a, a.home, {"QUIRSOLA_PRUEBA_PAUSAS=antes_de_enviar"});
    }
}

// A sender frozen right after the mark of its first byte, past its bound, while another PC records
// the guide's BAJA: the sender writes nothing, and once it learns its request never left the
// record says the guide never reached SUNAT and stays annulled internally.
TEST_F(GuiaRestaurada, BajaDeUnaGuiaQueNuncaSalioTerminaEnUnRegistroVerdadero) {
    Programa a, b;
    pila.arrancar(a, nuevaCasa(), {"QUIRSOLA_PRUEBA_PAUSAS=tras_marcar_primer_byte", "QUIRSOLA_PRUEBA_SUSPENSION_S=30"});
    pila.arrancar(b, nuevaCasa());
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    guia("T001-780");
    auto envio = std::async(std::launch::async, [&] { return a.emitir("T001-780"); });
    ASSERT_TRUE(esperar([&] { return fs::exists(a.pausa("tras_marcar_primer_byte")); }));
    db.sql("UPDATE bd_guias SET detalle_json = jsonb_set(jsonb_set(detalle_json, '{sunat_envio,reclamado_en}', "
           "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)), '{sunat_envio,envio_iniciado_en}', "
           "to_jsonb(floor(extract(epoch FROM now()))::bigint - 1000)) WHERE nro_guia = 'T001-780'");
    Respuesta baja = b.regularizar("T001-780", "BAJA");
    ASSERT_EQ(baja.status, 200) << baja.body;
    // Longer than a connection may wait for its first byte: the send goes on a new one, whose bound
    // has passed.
    std::this_thread::sleep_for(3s);
    fs::remove(a.pausa("tras_marcar_primer_byte"));
    Respuesta r = envio.get();
    EXPECT_EQ(envios("T001-780"), 0) << r.body;
    EXPECT_NE(r.body.find("la guía no se envió"), std::string::npos) << r.body;
    EXPECT_EQ(estado("T001-780"), "ANULADA INTERNA|NO ENVIADA (ANULADA)|false");
    EXPECT_NE(db.scalar("SELECT DISTINCT cdr_mensaje FROM bd_guias WHERE nro_guia = 'T001-780'")
                  .find("Esta guía nunca llegó a SUNAT"),
              std::string::npos);
}

// A guide registered and sent, the database restored to before its registration: once the sending
// PC's program acts, its number is written back, and the next guide never gets it again.
TEST_F(GuiaRestaurada, UnNumeroQueSunatTieneNoSeDaAOtraGuia) {
    Programa a;
    pila.arrancar(a, nuevaCasa());
    ASSERT_GT(a.port, 0);
    copiar();
    guia("T001-51");
    ASSERT_EQ(a.emitir("T001-51").json["ok"], true);
    restaurar();
    ASSERT_EQ(db.scalar("SELECT count(*) FROM bd_guias"), "0");
    pila.arrancar(a, a.home);
    // The first action of the program writes back what its folders know, and tells of the restore
    // with what is true of the guide pressed.
    guia("T001-9");
    Respuesta r = a.emitir("T001-9");
    EXPECT_TRUE(r.error().starts_with(kAvisoBaseRestaurada)) << r.body;
    EXPECT_NE(r.error().find("Esta PC no sabe de ningún envío de la guía T001-9: figura sin enviar y puede enviarla"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(a.emitir("T001-9").json["ok"], true);
    EXPECT_EQ(db.scalar("SELECT ultimo FROM quirsola_interno.numeros_guia_enviados WHERE serie = 'T001'"), "51");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE nro_guia = 'T001-51'"), "0");
}

}  // namespace
