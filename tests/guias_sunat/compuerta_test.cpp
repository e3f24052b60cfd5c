// The guide safety gate: the row checks, the identities and the pre-send checks as pure rules,
// and the compare-and-set and the claim against the real database through the gateway.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "frame/loose.h"
#include "frame/rest.h"
#include "guides/artefactos.h"
#include "guides/gre_gate.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace {

using qz::Rows;
using qz::Value;

// Builds one row of guide T001-12 in a state that may be sent. The keys of extra are written last
// and replace the default value whole: fila(2, {{"placa", "XYZ999"}}) differs from fila(2) in the
// plate alone, and a detalle_json given there takes the place of the empty object instead of
// merging with it.
Value fila(Value id, Value extra = Value::object()) {
    Value f = {{"id", id},          {"nro_guia", "T001-12"},       {"estado", "REGISTRADA INTERNA"},
               {"estado_sunat", ""}, {"ticket_sunat", nullptr},      {"destinatario_ruc", "20601234567"},
               {"placa", "ABC123"},  {"peso_total", 10.0},           {"detalle_json", Value::object()}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

// A guide is several rows repeating one header, so most cases pair a plain row with one that
// differs in a single point. The number must fit the pattern and be the same on each row, and a
// header column that differs is named in the message. The ids and the ticket may differ without
// making the rows inconsistent.
TEST(Compuerta, CheckGreRows) {
    // Held by row 1 and missing from row 2, this payload makes the guide inconsistent. Held as an
    // object in one row and as text in the other it counts as equal, so the stored values have to
    // be parsed before they are compared.
    const Value conJSON = {{"detalle_json", {{"sunat_payload", {{"serie", "T001"}}}}}};
    struct Caso {
        const char* nombre;
        std::string numero;
        Rows filas;
        std::string error;  // "" = consistent
    } casos[] = {
        {"consistente", "T001-12", {fila(1), fila(2)}, ""},
        {"sin filas", "T001-12", {}, "guía inválida o vacía"},
        {"número fuera del patrón", "T001-12X", {fila(1)}, "guía inválida o vacía"},
        {"fila de otro número", "T001-12", {fila(1), fila(2, {{"nro_guia", "T001-13"}})}, "correlativo de fila no coincide"},
        {"solo difiere la placa", "T001-12", {fila(1), fila(2, {{"placa", "XYZ999"}})},
         "Datos inconsistentes entre ítems de la guía: placa. No se efectuará operación SUNAT"},
        {"ticket distinto no es cabecera", "T001-12", {fila(1), fila(2, {{"ticket_sunat", "t-9"}})}, ""},
        {"JSON guardado en una sola fila", "T001-12", {fila(1, conJSON), fila(2)}, "JSON original inconsistente entre ítems"},
        {"JSON como texto y como objeto", "T001-12",
         {fila(1, conJSON), fila(2, {{"detalle_json", R"({"sunat_payload":{"serie":"T001"}})"}})}, ""},
    };
    for (const auto& c : casos) {
        auto st = qz::checkGreRows(c.numero, c.filas);
        // A good status is turned into the empty string that marks a consistent case, so one
        // comparison covers both outcomes and error() is read only on a failure.
        EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.nombre;
    }
}

// A ticket, a non-empty stored payload or a state such as PENDIENTE CDR, ANULADA or an imported
// one each stops the send. Null or empty values do not count as traces of a send, and the
// lower-case cases show that the states are compared without regard to case.
TEST(Compuerta, GreMaySend) {
    struct Caso {
        const char* nombre;
        Value extra;
        bool enviable;
    } casos[] = {
        {"registrada", Value::object(), true},
        {"estado_sunat nulo", {{"estado_sunat", nullptr}}, true},
        {"pendiente envío en minúsculas", {{"estado_sunat", "pendiente envío"}}, true},
        {"INTERNA", {{"estado", "interna"}, {"estado_sunat", "NO ENVIADA"}}, true},
        {"reclamada", {{"estado_sunat", "PENDIENTE CDR"}}, false},
        {"con ticket", {{"ticket_sunat", "abc"}}, false},
        {"ticket vacío", {{"ticket_sunat", ""}}, true},
        {"JSON guardado", {{"detalle_json", {{"sunat_payload", {{"serie", "T001"}}}}}}, false},
        {"JSON guardado vacío", {{"detalle_json", {{"sunat_payload", Value::object()}}}}, true},
        {"importada", {{"estado", "IMPORTADA EG07 SUNAT"}, {"estado_sunat", "EMITIDA PORTAL SUNAT"}}, false},
        {"anulada", {{"estado", "ANULADA"}}, false},
    };
    // The variation goes into the second row while the first stays sendable, so a false result
    // shows that one blocked row is enough to block the whole guide.
    for (const auto& c : casos) EXPECT_EQ(qz::greMaySend({fila(1), fila(2, c.extra)}), c.enviable) << c.nombre;
    // With no rows there is nothing to object to, so a plain loop over them would answer true; the
    // empty guide has to be refused on its own.
    EXPECT_FALSE(qz::greMaySend({}));
}

// A payload belongs to the guide when series, number, document type and issuer all match. The
// number is compared by value, so "0012" and 12.0 both equal the 12 of T001-12, but "000000012" is
// refused for its nine digits although its value is also 12. The series is compared with its case.
TEST(Compuerta, IdentidadDelJSON) {
    auto json = [](Value serie, Value correlativo, std::string ruc = "20555000123", std::string tipo = "09") {
        return Value{{"serie", serie}, {"correlativo", correlativo}, {"tipoDoc", tipo}, {"company", {{"ruc", ruc}}}};
    };
    struct Caso {
        const char* nombre;
        Value payload;
        bool propia;
    } casos[] = {
        {"correlativo con ceros", json("T001", "0012"), true},
        {"correlativo numérico", json("T001", 12.0), true},
        {"otra guía", json("T001", "13"), false},
        {"otro emisor", json("T001", "12", "20100000001"), false},
        {"otro tipo", json("T001", "12", "20555000123", "01"), false},
        {"más de ocho dígitos", json("T001", "000000012"), false},
        {"serie en minúsculas", json("t001", "12"), false},
        {"no es objeto", Value::array(), false},
    };
    for (const auto& c : casos) EXPECT_EQ(qz::grePayloadIdentity("T001-12", c.payload), c.propia) << c.nombre;
}

// The same question asked of a signed document's bytes: the despatch's own ID and the supplier's
// ID are both needed. T001-00012 matches T001-12 by value, while an ID prefixed with RUC and type
// does not fit the pattern. Bytes that are not XML, or are empty, answer false.
TEST(Compuerta, IdentidadDelXML) {
    auto xml = [](std::string id, std::string ruc) {
        return "<DespatchAdvice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:DespatchAdvice-2\" "
               "xmlns:cbc=\"urn:cbc\" xmlns:cac=\"urn:cac\"><cbc:ID>" + id +
               "</cbc:ID><cac:DespatchSupplierParty><cac:Party><cac:PartyIdentification><cbc:ID>" + ruc +
               "</cbc:ID></cac:PartyIdentification></cac:Party></cac:DespatchSupplierParty></DespatchAdvice>";
    };
    struct Caso {
        const char* nombre;
        std::string bytes;
        bool propia;
    } casos[] = {
        {"de la guía", xml("T001-00012", "20555000123"), true},
        {"otra guía", xml("T001-13", "20555000123"), false},
        {"otro RUC", xml("T001-12", "20100000001"), false},
        {"ID fuera del patrón", xml("20555000123-09-T001-12", "20555000123"), false},
        {"otra raíz", "<Invoice><ID>T001-12</ID></Invoice>", false},
        {"no es XML", "{\"xml\":1}", false},
        {"vacío", "", false},
    };
    for (const auto& c : casos) EXPECT_EQ(qz::greXMLIdentity("T001-12", c.bytes), c.propia) << c.nombre;
}

// Each failing case breaks one field of an otherwise valid transfer, so the message can be tied to
// that field. An ubigeo of "000000" is treated like an empty one: both count as not confirmed.
TEST(Compuerta, ValidarTraslado) {
    auto json = [](std::string mod, std::string partida, std::string llegada) {
        return Value{{"envio", {{"modTraslado", mod}, {"partida", {{"ubigueo", partida}}}, {"llegada", {{"ubigueo", llegada}}}}}};
    };
    struct Caso {
        const char* nombre;
        Value payload;
        std::string error;
    } casos[] = {
        {"válido", json("01", "150103", "070101"), ""},
        {"transporte privado", json("02", "150103", "070101"), "Modalidad de transporte público no confirmada"},
        {"partida vacía", json("01", "", "070101"), "Ubigeo de partida no confirmado; no se asignará uno ficticio"},
        {"llegada ficticia", json("01", "150103", "000000"), "Ubigeo de llegada no confirmado; no se asignará uno ficticio"},
    };
    for (const auto& c : casos) {
        auto st = qz::validarTrasladoV52(c.payload);
        EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.nombre;
    }
}

TEST(Compuerta, IdentidadesSinConsulta) {
    // Absent parties and the vehicle-only carrier are not looked up at all.
    Value p = {{"destinatario", Value::object()}, {"envio", {{"transportista", {{"placa", "ABC123"}}}}}};
    EXPECT_TRUE(qz::validarIdentidadesGREPreviasV52(p));
}

// ---- against the database ----

struct CompuertaBD : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    void SetUp() override {
        // Static, so the temporary home is created once and shared by the tests of this fixture;
        // each test sets HOME to it again and starts with an empty bd_guias.
        static const std::string home = qztest::tempDir("qzcompuerta");
        ::setenv("HOME", home.c_str(), 1);
        db.truncate({"bd_guias"});
    }
    // Two rows of T001-12 as registration leaves them.
    void registrar(const std::string& estadoSunat = "NULL") {
        // estadoSunat is pasted in as an SQL expression, not as a value: the default NULL needs no
        // quotes and an empty string has to be passed as "''". The fixed ids 41 and 42 are what
        // the later cases use to address a single row.
        db.sql("INSERT INTO bd_guias (id, nro_guia, estado, estado_sunat, ticket_sunat, detalle_json) VALUES "
               "(41, 'T001-12', 'REGISTRADA INTERNA', " + estadoSunat + ", NULL, '{\"observacion\":\"x\"}'), "
               "(42, 'T001-12', 'REGISTRADA INTERNA', " + estadoSunat + ", NULL, '{\"observacion\":\"x\"}')");
    }
    Rows leer() {
        // json_agg over no rows gives null, which coalesce turns into an empty list. A decoding
        // failure also ends as no rows, so callers that need the two rows must check the size.
        auto rows = qz::decodeRows(db.scalar(
            "SELECT coalesce(json_agg(row_to_json(g) ORDER BY id), '[]') FROM bd_guias g WHERE nro_guia = 'T001-12'"));
        return rows ? *rows : Rows{};
    }
};

TEST_F(CompuertaBD, GuardaCambiaSoloLasFilasLeidas) {
    registrar();
    Rows filas = leer();
    ASSERT_EQ(filas.size(), 2u);
    const Value reclamo = {{"estado_sunat", "PENDIENTE CDR"}, {"cdr_mensaje", "uno"}};
    ASSERT_TRUE(qz::greRowGuard("T001-12", filas, reclamo));
    // string_agg leaves nulls out, so a row the guard had missed would show as a single "uno".
    EXPECT_EQ(db.scalar("SELECT string_agg(cdr_mensaje, ',' ORDER BY id) FROM bd_guias"), "uno,uno");

    // The same rows as read before, after another instance changed one: nothing more is written.
    db.sql("UPDATE bd_guias SET estado_sunat = NULL, cdr_mensaje = NULL");
    db.sql("UPDATE bd_guias SET estado_sunat = 'PENDIENTE CDR' WHERE id = 42");
    // filas still says estado_sunat is null for both ids. Row 41 matches that again, but row 42
    // now holds PENDIENTE CDR, so the comparison fails and the guard must answer that the state
    // changed.
    auto st = qz::greRowGuard("T001-12", filas, {{"estado_sunat", "PENDIENTE CDR"}, {"cdr_mensaje", "dos"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), qz::kErrEstadoCambio);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE cdr_mensaje = 'dos' AND id = 42"), "0");
}

// The guard finds rows by id and by the values read, so it refuses a set it cannot name before
// writing. A null ticket and an empty one are different values to it, although both mean there is
// no ticket.
TEST_F(CompuertaBD, GuardaRechazaFilasQueNoSePuedenNombrar) {
    registrar();
    Rows filas = leer();
    struct Caso {
        const char* nombre;
        Rows filas;
        std::string error;
    } casos[] = {
        {"sin filas", {}, "sin filas"},
        {"ticket nulo y vacío", {filas[0], fila(42, {{"ticket_sunat", ""}, {"estado_sunat", nullptr}})},
         "Estado o ticket inconsistente entre ítems: ticket_sunat"},
        {"id repetido", {filas[0], filas[0]}, "ID de fila inválido"},
        {"id fraccionario", {fila(1.5, {{"estado_sunat", nullptr}})}, "ID de fila inválido"},
    };
    for (const auto& c : casos) {
        auto st = qz::greRowGuard("T001-12", c.filas, {{"cdr_mensaje", "no"}});
        EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.nombre;
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE cdr_mensaje = 'no'"), "0");
}

// The claim adds the payload and its time beside what detalle_json already held, so observacion
// must survive. Of two claims made from the same reading, the first changes the rows and the
// second no longer finds them as read.
TEST_F(CompuertaBD, ReclamoGuardaElJSONYSoloGanaUnaVez) {
    registrar();
    Rows filas = leer();
    const Value payload = {{"serie", "T001"}, {"correlativo", "12"}, {"tipoDoc", "09"}, {"company", {{"ruc", "20555000123"}}}};
    ASSERT_TRUE(qz::claimGre("T001-12", filas, payload));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE estado_sunat = 'PENDIENTE CDR' AND cdr_mensaje = "
                        "'Envío iniciado; confirmar ticket antes de reenviar' AND detalle_json->'sunat_payload'->>'serie' "
                        "= 'T001' AND detalle_json->>'observacion' = 'x' AND detalle_json->>'sunat_payload_guardado_en' "
                        "LIKE '%-05:00'"),
              "2");
    // A second claim over the rows as they were read before (another instance) loses.
    auto segundo = qz::claimGre("T001-12", filas, payload);
    ASSERT_FALSE(segundo);
    EXPECT_EQ(segundo.error(), qz::kErrEstadoCambio);
    // Read again, the guide is no longer sendable.
    auto tercero = qz::claimGre("T001-12", leer(), payload);
    ASSERT_FALSE(tercero);
    // The error differs from the second claim's: these rows are current, so it is their own state,
    // PENDIENTE CDR with a stored payload, that refuses the claim and not a failed comparison.
    EXPECT_EQ(tercero.error(), qz::kErrNoHabilitado);
}

TEST_F(CompuertaBD, ReclamoRechazadoAntesDeEscribir) {
    // The state is an empty string here instead of null, which is equally sendable, so the
    // refusals below come from the journal and from the payload.
    registrar("''");
    Rows filas = leer();
    const Value propio = {{"serie", "T001"}, {"correlativo", "12"}, {"tipoDoc", "09"}, {"company", {{"ruc", "20555000123"}}}};
    // A ticket kept only in this PC's journal blocks the claim although the rows show none.
    ASSERT_TRUE(qz::saveRecoveryTicket("T001-12", "ticket-del-diario"));
    auto diario = qz::claimGre("T001-12", filas, propio);
    // Removed before the assertion, because a failing ASSERT leaves the test at once and the
    // journal would then block later claims of T001-12, including the next one here.
    std::remove(qz::ticketJournal("T001-12").c_str());
    ASSERT_FALSE(diario);
    EXPECT_EQ(diario.error(), qz::kErrYaTieneTicket);
    // Number 13 against guide T001-12; everything else matches, so only the payload's identity can
    // refuse it.
    const Value ajeno = {{"serie", "T001"}, {"correlativo", "13"}, {"tipoDoc", "09"}, {"company", {{"ruc", "20555000123"}}}};
    auto st = qz::claimGre("T001-12", filas, ajeno);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), qz::kErrJSONNoCorresponde);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_guias WHERE estado_sunat = 'PENDIENTE CDR'"), "0");
}

}  // namespace
