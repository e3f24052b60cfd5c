// The EG07 page and import interface in-process against the real database behind the gateway.
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "frame/settings.h"
#include "frame/rest.h"
#include "guides/eg07.h"
#include "tests/support/stack.h"

namespace {

using Json = nlohmann::json;

// Opened in binary so CRLF pairs and non-UTF-8 bytes reach the reader unchanged. A file that
// cannot be opened gives an empty string and no error, so a mistyped name shows up later as a
// refused XML.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/eg07/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Tests fill this by position: form field first, then file name, then the file's bytes. Swapping
// the first two would send the file under the wrong field.
struct Parte {
    std::string campo, nombre, contenido;
};

// Written bare in the Content-Type header and with two leading dashes in the body. It must not
// occur inside a fixture, or that file would be cut there.
constexpr const char* kLimite = "----qzEG07limite";

// Builds the multipart body by hand, with CRLF line ends and a blank line between a part's headers
// and its content. With no parts, just the closing delimiter is left, which is the empty form that
// RechazosDeLaSolicitud sends.
qz::Request formulario(const std::vector<Parte>& partes, const std::string& cookie) {
    qz::Request r;
    r.method = "POST";
    r.path = "/api/guias/eg07/import";
    for (const auto& p : partes)
        r.body += std::string("--") + kLimite + "\r\nContent-Disposition: form-data; name=\"" + p.campo +
                  "\"; filename=\"" + p.nombre + "\"\r\nContent-Type: text/xml\r\n\r\n" + p.contenido + "\r\n";
    r.body += std::string("--") + kLimite + "--\r\n";
    r.headers.emplace("Content-Type", std::string("multipart/form-data; boundary=") + kLimite);
    // An empty cookie leaves the header out altogether, which is how the case without a session is
    // made.
    if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
    return r;
}

// A body that is not JSON becomes a null value, so a comparison fails and prints the body instead
// of an exception ending the test.
Json cuerpo(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (...) {
        return Json();
    }
}

// The handlers are called directly with a request built in memory, while the rows they write are
// read back with SQL from a database shared by the tests.
class ImportEG07 : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;

    void SetUp() override {
        // Several tests count or list whole tables, so rows left by an earlier test would change
        // their results.
        db.truncate({"bd_guias", "bd_auditoria"});
        cookie = sesion({"LOGI1", "Lucía Logística", "OPERADOR", "ACTIVO"});
    }
    // Gives the complete Cookie value, so a test can act as another user by passing that user
    // here.
    static std::string sesion(const qz::User& u) { return "quirsola_session=" + qz::addSessionForTest(u); }
    // Runs the handler on the calling thread with the session held in cookie at that moment. The
    // two-upload test relies on this to run two handlers at once.
    qz::Response importar(const std::vector<Parte>& partes) {
        qz::Response w;
        qz::handleEG07ImportAPI(w, formulario(partes, cookie));
        return w;
    }
};

TEST_F(ImportEG07, ImportaYOmiteLaMismaGuiaRepetida) {
    // The second copy of the same guide, in the same upload, finds the rows the first one wrote.
    auto w = importar({{"files", "guia_valida.xml", fixture("guia_valida.xml")},
                       {"files", "minusculas.xml", fixture("minusculas.xml")},
                       {"files", "copia.xml", fixture("guia_valida.xml")}});
    ASSERT_EQ(w.status, 200) << w.body;
    // The counts are of guides, not rows: two guides are imported here and they store four rows.
    // The repeated guide is named by its number, not by copia.xml, and imported guides add no
    // message.
    EXPECT_EQ(cuerpo(w.body), (Json{{"ok", true},
                                    {"imported", 2},
                                    {"skipped", 1},
                                    {"messages", {"EG07-00000123: ya existía"}},
                                    {"message", "Importadas 2 guía(s); omitidas 1"}}));
    // One row is stored for each line kept from a guide, with the guide's data repeated. Joining
    // with || gives NULL as soon as one part is NULL, so the columns that must stay empty are
    // tested with IS NULL and appear as true.
    EXPECT_EQ(db.sql("SELECT nro_guia || '|' || fecha || '|' || nro_oc_asociada || '|' || codigo_producto || '|' || "
                     "cantidad_despachada || '|' || estado || '|' || estado_sunat || '|' || destinatario_ruc || '|' || "
                     "destinatario_nombre || '|' || detalle_json::text || '|' || (bd_control_id IS NULL) || '|' || "
                     "(ticket_sunat IS NULL) || '|' || (punto_partida IS NULL) FROM bd_guias ORDER BY id"),
              "EG07-00000123|07/03/2026|PORTAL-SUNAT-EG07|TUB000101|4|IMPORTADA EG07 SUNAT|EMITIDA PORTAL SUNAT|"
              "20601234567|FRÍO ANDINO S.A.C.|{\"um\": \"NIUS\", \"origen\": \"EG07 XML\", \"descripcion\": \"TUBO DE "
              "COBRE 1/2\\\"\"}|true|true|true\n"
              "EG07-00000123|07/03/2026|PORTAL-SUNAT-EG07|31201600|2.5|IMPORTADA EG07 SUNAT|EMITIDA PORTAL SUNAT|"
              "20601234567|FRÍO ANDINO S.A.C.|{\"um\": \"KGM\", \"origen\": \"EG07 XML\", \"descripcion\": \"SOLDADURA "
              "DE PLATA\"}|true|true|true\n"
              "EG07-00000123|07/03/2026|PORTAL-SUNAT-EG07|EG07-3|1|IMPORTADA EG07 SUNAT|EMITIDA PORTAL SUNAT|"
              "20601234567|FRÍO ANDINO S.A.C.|{\"um\": \"ZZ\", \"origen\": \"EG07 XML\", \"descripcion\": \"SERVICIO "
              "DE IZAJE\"}|true|true|true\n"
              "EG07-77|07/03/2026|PORTAL-SUNAT-EG07|VAL000202|3|IMPORTADA EG07 SUNAT|EMITIDA PORTAL SUNAT|10456789012|"
              "JUAN PÉREZ|{\"um\": \"NIU\", \"origen\": \"EG07 XML\", \"descripcion\": \"VÁLVULA\"}|true|true|true");
    // The audit has one entry per imported guide, with its number of lines, and none for the
    // skipped copy.
    EXPECT_EQ(db.sql("SELECT usuario || '|' || modulo || '|' || accion || '|' || documento_ref || '|' || detalle_cambio "
                     "FROM bd_auditoria ORDER BY id"),
              "LOGI1|GUÍAS GRE|IMPORTAR EG07|EG07-00000123|Destinatario: FRÍO ANDINO S.A.C. (20601234567) | Ítems: 3\n"
              "LOGI1|GUÍAS GRE|IMPORTAR EG07|EG07-77|Destinatario: JUAN PÉREZ (10456789012) | Ítems: 1");
}

TEST_F(ImportEG07, GuiaYaRegistradaSeOmiteSinEscribir) {
    // Number and state are enough for the import to find the guide; the other columns are left
    // unset.
    db.sql("INSERT INTO bd_guias (nro_guia, estado) VALUES ('EG07-77', 'IMPORTADA EG07 SUNAT');");
    auto w = importar({{"files", "minusculas.xml", fixture("minusculas.xml")}});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w.body)["skipped"], 1);
    EXPECT_EQ(cuerpo(w.body)["messages"], Json({"EG07-77: ya existía"}));
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias"), "1");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria"), "0");
}

// The stored number and the file's number differ in zeros but have the same value, such as 0123
// and 00000123. The message quotes the number as the file has it, not as it is stored.
TEST_F(ImportEG07, OtraEscrituraDelMismoNumeroSeOmite) {
    // Series and correlative name the document whatever the zero padding of the correlative.
    struct Caso {
        const char* guardada;
        const char* archivo;
        const char* mensaje;
    } casos[] = {
        {"EG07-123", "guia_valida.xml", "EG07-00000123: ya existía"},
        {"EG07-00000077", "minusculas.xml", "EG07-77: ya existía"},
        {"EG07-0123", "guia_valida.xml", "EG07-00000123: ya existía"},
        {"EG07-0077", "minusculas.xml", "EG07-77: ya existía"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.guardada);
        // Emptied on each pass, because the row of an earlier case can have the same value and
        // would cause the skip by itself.
        db.truncate({"bd_guias"});
        db.sql(std::string("INSERT INTO bd_guias (nro_guia, estado) VALUES ('") + c.guardada + "', 'IMPORTADA EG07 SUNAT');");
        auto w = importar({{"files", c.archivo, fixture(c.archivo)}});
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_EQ(cuerpo(w.body)["messages"], Json({c.mensaje}));
        // The stored spelling must come back alone: an added row would show up after a comma, and
        // a rewritten number would differ.
        EXPECT_EQ(db.sql("SELECT string_agg(nro_guia, ',') FROM bd_guias"), c.guardada);
    }
    // Two PCs that both found nothing: the database guard compares the numbers by value too, for
    // any writer of the table (here the suite's loading key; a user writes through the function).
    qz::olvidarTokenDelHiloForTest();
    auto g = qz::parseEG07XML(fixture("guia_valida.xml"));
    ASSERT_TRUE(g) << g.error();
    for (const char* guardada : {"EG07-123", "EG07-0123"}) {
        SCOPED_TRACE(guardada);
        db.truncate({"bd_guias"});
        // Unlike the rows above, this one carries the nro_oc_asociada value that imported guides
        // are stored with.
        db.sql(std::string("INSERT INTO bd_guias (nro_guia, nro_oc_asociada) VALUES ('") + guardada +
               "', 'PORTAL-SUNAT-EG07');");
        // Posting the rows directly goes round the handler's own check, so the refusal has to come
        // from the database.
        auto copia = qz::postJSON("bd_guias", qz::filasEG07(*g));
        ASSERT_FALSE(copia);
        EXPECT_NE(copia.error().find("La guía EG07-00000123 ya existe"), std::string::npos) << copia.error();
    }
}

TEST_F(ImportEG07, ArchivosMalosNoDetienenALosDemas) {
    auto w = importar({{"files", "entidades.xml", fixture("entidades.xml")},
                       {"files", "externa.xml", fixture("entidad_externa.xml")},
                       {"files", "otro.xml", fixture("otro_ruc.xml")},
                       {"files", "ceros.xml", fixture("sin_lineas.xml")},
                       {"files", "latin.xml", fixture("iso88591.xml")},
                       {"files", "buena.xml", fixture("minusculas.xml")}});
    ASSERT_EQ(w.status, 200) << w.body;
    // Six files give two guides and four messages, in upload order. A file that cannot be read is
    // named by its uploaded file name and is not counted as skipped, so skipped stays at 0.
    EXPECT_EQ(cuerpo(w.body),
              (Json{{"ok", true},
                    {"imported", 2},
                    {"skipped", 0},
                    {"messages",
                     {"entidades.xml: XML inválido: no se admiten declaraciones DOCTYPE",
                      "externa.xml: XML inválido: no se admiten declaraciones DOCTYPE",
                      "ceros.xml: XML EG07 sin número de guía o sin líneas",
                      "latin.xml: XML inválido: el archivo no está en UTF-8"}},
                    {"message", "Importadas 2 guía(s); omitidas 0"}}));
    // A guide whose file names another issuer is imported like any other.
    EXPECT_EQ(db.sql("SELECT string_agg(DISTINCT nro_guia, ',' ORDER BY nro_guia) FROM bd_guias"), "EG07-00000999,EG07-77");
}

TEST_F(ImportEG07, ComprobacionFallidaNoGuarda) {
    // With the database out of reach the check cannot tell whether the guide exists: no row is
    // written and the file is reported as failed, not as imported or skipped.
    const std::string url = qz::setting("rest_url");
    qz::overrideSetting("rest_url", "http://127.0.0.1:9");
    auto w = importar({{"files", "buena.xml", fixture("minusculas.xml")}});
    // Put back before the assertions: a failing ASSERT leaves the test at once, and later tests
    // would then run against the dead address.
    qz::overrideSetting("rest_url", url);
    ASSERT_EQ(w.status, 200) << w.body;
    Json b = cuerpo(w.body);
    // The request still answers 200. A failed check adds to neither counter and shows up just in
    // the messages.
    EXPECT_EQ(b["imported"], 0);
    EXPECT_EQ(b["skipped"], 0);
    ASSERT_EQ(b["messages"].size(), 1u);
    EXPECT_TRUE(b["messages"][0].get<std::string>().starts_with(
        "EG07-77: no se pudo comprobar si la guía ya existe; no se importó"))
        << b["messages"][0];
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias"), "0");
}

TEST_F(ImportEG07, RechazosDeLaSolicitud) {
    // Same role as the user in SetUp but with the state INACTIVO, so the 403 comes from the state
    // and not from the role.
    const std::string inactivo = sesion({"BAJA2", "Bruno Baja", "OPERADOR", "INACTIVO"});
    struct Caso {
        const char* name;
        qz::Request req;
        int status;
        std::string error;
    };
    // Takes a request that would otherwise be accepted and changes the method alone, so the 405
    // has no other possible cause.
    auto conMetodo = [&](std::string m) {
        auto r = formulario({{"files", "a.xml", fixture("minusculas.xml")}}, cookie);
        r.method = m;
        return r;
    };
    auto json = formulario({}, cookie);
    // emplace does not replace an existing value, so the multipart header has to be erased first.
    json.headers.erase("Content-Type");
    json.headers.emplace("Content-Type", "application/json");
    json.body = "{}";
    // Each request has one thing wrong. A file sent under the field xml gets the same answer as an
    // empty form, because files are taken from the field files.
    const Caso casos[] = {
        {"método GET", conMetodo("GET"), 405, "Método no permitido"},
        {"sin sesión", formulario({{"files", "a.xml", fixture("minusculas.xml")}}, ""), 401, "Sesión no válida"},
        {"usuario inactivo", formulario({{"files", "a.xml", fixture("minusculas.xml")}}, inactivo), 403,
         "Su rol no tiene permiso para emitir documentos logísticos"},
        {"no es multipart", json, 400, "No se pudo leer los XML: la solicitud no es multipart/form-data"},
        {"archivo bajo otro campo", formulario({{"xml", "a.xml", fixture("minusculas.xml")}}, cookie), 400,
         "Seleccione al menos un XML EG07"},
        {"formulario vacío", formulario({}, cookie), 400, "Seleccione al menos un XML EG07"},
    };
    for (const auto& c : casos) {
        qz::Response w;
        qz::handleEG07ImportAPI(w, c.req);
        EXPECT_EQ(w.status, c.status) << c.name;
        // The whole object is compared, so a refusal may not carry counters or other keys beside
        // ok and error.
        EXPECT_EQ(cuerpo(w.body), (Json{{"ok", false}, {"error", c.error}})) << c.name << ": " << w.body;
    }
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias"), "0");
}

TEST_F(ImportEG07, PaginaDeCarga) {
    qz::Request r;
    r.path = "/module/guias/eg07";
    r.headers.emplace("Cookie", cookie);
    qz::Response w;
    qz::handleEG07Page(w, r);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("<title>Importar EG07</title>"), std::string::npos);
    EXPECT_NE(w.body.find("☁️ IMPORTAR A BD_GUIAS"), std::string::npos);
    EXPECT_NE(w.body.find("Lucía Logística"), std::string::npos);

    // The request is reused for the second user, and the old cookie must go first because emplace
    // would not overwrite it.
    r.headers.clear();
    r.headers.emplace("Cookie", sesion({"BAJA2", "Bruno Baja", "OPERADOR", "INACTIVO"}));
    qz::Response denegada;
    qz::handleEG07Page(denegada, r);
    EXPECT_EQ(denegada.status, 403);
    EXPECT_EQ(denegada.body, "Su rol no puede importar guías\n");
    // The page refuses in plain text, whereas the import interface answers its refusals in JSON. A
    // charset may follow the type, hence the prefix.
    EXPECT_TRUE(denegada.header("Content-Type").starts_with("text/plain")) << denegada.header("Content-Type");
}

TEST_F(ImportEG07, DosSubidasALaVezGuardanLaGuiaUnaVez) {
    // Two uploads in this program queue behind each other.
    qz::Response a, b;
    // Each thread writes its own response and just reads the shared cookie; the responses are read
    // after both joins.
    std::thread ta([&] { a = importar({{"files", "a.xml", fixture("guia_valida.xml")}}); });
    std::thread tb([&] { b = importar({{"files", "b.xml", fixture("guia_valida.xml")}}); });
    ta.join();
    tb.join();
    // Either upload may win, so the sums are checked: one imported and one skipped between the
    // two.
    EXPECT_EQ(cuerpo(a.body)["imported"].get<int>() + cuerpo(b.body)["imported"].get<int>(), 1) << a.body << b.body;
    EXPECT_EQ(cuerpo(a.body)["skipped"].get<int>() + cuerpo(b.body)["skipped"].get<int>(), 1) << a.body << b.body;
    // The guide has three valid lines, so three rows mean it was stored once and six would mean
    // twice.
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias"), "3");
}

TEST_F(ImportEG07, LaBaseRechazaLaSegundaCopiaDeOtroEquipo) {
    // Two PCs that both found no rows insert at the same moment: the database keeps one copy.
    auto g = qz::parseEG07XML(fixture("guia_valida.xml"));
    ASSERT_TRUE(g) << g.error();
    const qz::Value filas = qz::filasEG07(*g);
    // Repeated because the overlap of the two inserts depends on timing; the table is emptied so
    // that each round starts without the guide.
    for (int vuelta = 0; vuelta < 5; ++vuelta) {
        db.truncate({"bd_guias"});
        qz::Status ra, rb;
        // postJSON is called without the import handler, so the queue that orders uploads within
        // one program plays no part and the database alone decides.
        std::thread ta([&] { ra = qz::postJSON("bd_guias", filas); });
        std::thread tb([&] { rb = qz::postJSON("bd_guias", filas); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra.has_value() + rb.has_value(), 1) << vuelta;
        // Takes the error from whichever post failed. If both succeeded it stays empty and the
        // next check fails, without asking a successful result for its error.
        const std::string error = ra ? (rb ? "" : rb.error()) : ra.error();
        EXPECT_NE(error.find("La guía EG07-00000123 ya existe"), std::string::npos) << error;
        // Three rows also show that the refused post left none of its lines behind.
        EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias"), "3") << vuelta;
    }
    // Rows the guide function writes (not imported) are not held back by the guard.
    db.sql("INSERT INTO bd_guias (nro_guia, nro_oc_asociada) VALUES ('T001-5', 'OC-2026-00001'), ('T001-5', 'OC-2026-00001')");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_guias WHERE nro_guia = 'T001-5'"), "2");
}

}  // namespace

TEST_F(ImportEG07, CorrelativoDeMasDeOchoDigitosSeRechazaYSeCuenta) {
    // A correlative longer than SUNAT's 8 digits is refused in Spanish and counted as skipped; the
    // guide of 8 digits or fewer of the same value is then imported like any other.
    std::string larga = fixture("guia_valida.xml");
    // The 13 characters of the number are replaced by 14, adding one zero: the value is still 123
    // but the correlative now has nine digits.
    larga.replace(larga.find("eg07-00000123"), 13, "eg07-000000123");
    auto w = importar({{"files", "larga.xml", larga}, {"files", "buena.xml", fixture("guia_valida.xml")}});
    ASSERT_EQ(w.status, 200) << w.body;
    // Unlike an unreadable file, this one counts as skipped. It comes first in the upload and must
    // leave nothing stored, or the good guide of equal value would be skipped too.
    EXPECT_EQ(cuerpo(w.body), (Json{{"ok", true},
                                    {"imported", 1},
                                    {"skipped", 1},
                                    {"messages", {"EG07-000000123: el correlativo tiene más de 8 dígitos; SUNAT numera "
                                                  "las guías con 8 como máximo. No se importó."}},
                                    {"message", "Importadas 1 guía(s); omitidas 1"}}));
    EXPECT_EQ(db.sql("SELECT string_agg(DISTINCT nro_guia, ',') FROM bd_guias"), "EG07-00000123");
}
