// Pure rules of the registry: the identity record, the address-book precedence, annex lines,
// the registry page's rows, verified identities and ubigeo matching.
#include <gtest/gtest.h>

#include "masterdata/anexos_sunat.h"
#include "masterdata/direcciones.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/padron.h"

namespace qz {
namespace {

// District, province and department are appended only when both address and district are present
// and the address does not already contain the district, whatever its case. The match is a plain
// substring: "AV. LIMA 123" with district LIMA stays as it is, because the street name already
// holds the word. An empty province keeps its place between the dashes, which gives the double
// blank in "MIRAFLORES -  - LIMA".
TEST(Padron, CompletarDomicilio) {
    struct Case {
        const char *name, *dir, *dist, *prov, *dep, *want;
    } cases[] = {
        {"se completa", "AV. LIMA 123", "MIRAFLORES", "LIMA", "LIMA", "AV. LIMA 123 - MIRAFLORES - LIMA - LIMA"},
        {"provincia vacía queda", "AV. LIMA 123", "MIRAFLORES", "", "LIMA", "AV. LIMA 123 - MIRAFLORES -  - LIMA"},
        {"ya nombra el distrito", "av. lima 123 miraflores", "MIRAFLORES", "LIMA", "LIMA", "av. lima 123 miraflores"},
        {"subcadena simple", "AV. LIMA 123", "LIMA", "LIMA", "LIMA", "AV. LIMA 123"},
        {"sin distrito", "AV. LIMA 123", "", "LIMA", "LIMA", "AV. LIMA 123"},
        {"sin dirección", "", "MIRAFLORES", "LIMA", "LIMA", ""},
        {"guion recortado", "-", "WANCHAQ", "CUSCO", "CUSCO", "WANCHAQ - CUSCO - CUSCO"},
    };
    // The case "-" shows that leading dashes are trimmed after joining: the placeholder address
    // vanishes and "WANCHAQ - CUSCO - CUSCO" remains.
    for (auto& c : cases) EXPECT_EQ(completarDomicilio(c.dir, c.dist, c.prov, c.dep), c.want) << c.name;
}

TEST(Padron, RegistroDesdeRespuesta) {
    const std::string ruc = "20509876543";
    // The blanks, lower case and empty phone are deliberate input for the normalising checks
    // below. Later cases reuse this text, wrapping it in "data" or cutting its last brace to add
    // more, so it must stay one object that ends in "}".
    const std::string flat = R"({"ruc":"20509876543","razonSocial":" Constructora Pachacamac S.A. ","nombreComercial":" PACHA ",
        "telefonos":[" 014445566 ",""," 987 "],"estado":"activo","condicion":"habido","direccion":"Cal. Las Peñas 301",
        "departamento":"LIMA","provincia":"LIMA","distrito":"MIRAFLORES","ubigeo":" 150122 ","capital":" LIMA "})";
    // The last case is valid JSON as a whole, but 1,048,576 blanks push its closing brace past the
    // first MiB. Only a reader that stops at that limit sees an unfinished object, so the expected
    // error proves the cut.
    struct Case {
        const char* name;
        std::string doc;
        int status;
        std::string body;
        std::string error;  // "" → success
        // Read only for cases that expect an error. It is false just for the two answers about
        // another document; an HTTP error, broken JSON or a missing name still lets the caller
        // fall back to another source.
        bool respaldo = true;
    } cases[] = {
        {"plana", ruc, 200, flat, ""},
        {"envuelta en data", ruc, 200, R"({"success":true,"data":)" + flat + "}", ""},
        {"data que no es objeto se ignora", ruc, 200, flat.substr(0, flat.size() - 1) + R"(,"data":"x"})", ""},
        {"otro documento", ruc, 200, R"({"ruc":"20601234567","razonSocial":"OTRA"})",
         "APIsPERÚ devolvió un documento distinto al consultado", false},
        {"otro documento en numeroDocumento", ruc, 200, R"({"numeroDocumento":"1","razonSocial":"OTRA"})",
         "APIsPERÚ devolvió un documento distinto al consultado", false},
        {"sin nombre", ruc, 200, R"({"ruc":"20509876543","razonSocial":"  "})", "No se obtuvo razón social/nombre del documento"},
        {"razon_social de respaldo", ruc, 200, R"({"razon_social":"alterna sac"})", ""},
        {"estado HTTP", ruc, 503, flat, "APIsPERÚ respondió HTTP 503"},
        {"JSON inválido", ruc, 200, "{\"ruc\": tru", "APIsPERÚ devolvió una respuesta JSON inválida"},
        {"lista en vez de objeto", ruc, 200, "[]", "APIsPERÚ devolvió una respuesta JSON inválida"},
        {"cuerpo cortado a 1 MiB", ruc, 200, flat.substr(0, flat.size() - 1) + std::string(1 << 20, ' ') + "}",
         "APIsPERÚ devolvió una respuesta JSON inválida"},
    };
    for (auto& c : cases) {
        // The requested document goes in next to the status and body, because the function has to
        // compare it with whichever number the answer carries, "ruc" or "numeroDocumento".
        auto got = registroDesdeRespuesta(c.doc, c.status, c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().mensaje, c.error) << c.name;
            EXPECT_EQ(got.error().admiteRespaldo, c.respaldo) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().mensaje;
        // The number comes from the request when the answer has none: the case with only
        // "razon_social" in its body still yields the requested RUC.
        EXPECT_EQ((*got)["ruc"], ruc) << c.name;
        EXPECT_EQ((*got)["fuente"], "APISPERU") << c.name;
        // The record has a fixed shape. Even the answer that holds nothing but a name produces 13
        // fields, so readers can rely on the keys being there and look at the values for
        // emptiness.
        EXPECT_EQ(got->size(), 13u) << c.name;
        // This body has no address, phones or status, so the checks after the branch, which
        // describe the flat sample, do not apply to it.
        if (std::string(c.name) == "razon_social de respaldo") {
            EXPECT_EQ((*got)["razon_social"], "ALTERNA SAC");
            continue;
        }
        EXPECT_EQ((*got)["razon_social"], "CONSTRUCTORA PACHACAMAC S.A.") << c.name;
        EXPECT_EQ((*got)["nombre_comercial"], "PACHA") << c.name;
        EXPECT_EQ((*got)["domicilio_fiscal"], "CAL. LAS PEÑAS 301 - MIRAFLORES - LIMA - LIMA") << c.name;
        EXPECT_EQ((*got)["ubigeo"], "150122") << c.name;
        EXPECT_EQ((*got)["estado"], "ACTIVO") << c.name;
        EXPECT_EQ((*got)["condicion"], "HABIDO") << c.name;
        EXPECT_EQ((*got)["capital"], "LIMA") << c.name;
        // Of " 014445566 ", "" and " 987 ", the blank entry is dropped and the others are trimmed.
        // The first survivor also becomes the single "telefono".
        EXPECT_EQ((*got)["telefonos"], Value::array({"014445566", "987"})) << c.name;
        EXPECT_EQ((*got)["telefono"], "014445566") << c.name;
    }
}

TEST(Padron, RegistroDNIyTelefonos) {
    // A DNI answer has no company name, so the name is joined from paternal surname, maternal
    // surname and given names. With the maternal surname empty, the two joining blanks meet,
    // giving "HUAMAN  JUAN CARLOS". The separate name fields keep the case they came in, and the
    // address is left empty although the answer has one.
    Value dni = registroIdentidad("41234567", Value::parse(R"({"dni":"41234567","nombres":"juan carlos",
        "apellidoPaterno":"huaman","apellidoMaterno":"","direccion":"NO SE LEE"})"));
    EXPECT_EQ(dni["razon_social"], "HUAMAN  JUAN CARLOS");  // only the ends are trimmed
    EXPECT_EQ(dni["apellidos"], "huaman");
    EXPECT_EQ(dni["nombres"], "juan carlos");
    EXPECT_EQ(dni["domicilio_fiscal"], "");
    EXPECT_EQ(dni["telefonos"], Value::array());
    EXPECT_EQ(dni.size(), 13u);

    // Phones count only as a list. A bare string is neither wrapped into a list nor used as the
    // single phone.
    Value texto = registroIdentidad("20498765432", Value::parse(R"({"razonSocial":"X","telefonos":"054123456"})"));
    EXPECT_EQ(texto["telefonos"], Value::array());
    EXPECT_EQ(texto["telefono"], "");
}

TEST(Padron, RegistroRespaldoMaestro) {
    Row m = {{"id", 7.0}, {"razon_social", " FRIO ANDINO "}, {"domicilio_fiscal", "AV. X 1"}, {"telefono", "01"}};
    // The fallback record takes its RUC and ubigeo from the arguments, not from the master row,
    // which here has neither.
    Value r = registroRespaldoMaestro("20601234567", m, "150103");
    // Comparing the whole object also catches extra keys: the row's "id" must not leak into the
    // record. The name is trimmed, and the status fields are marks of origin instead of real
    // registry states.
    EXPECT_EQ(r, (Value{{"ruc", "20601234567"}, {"razon_social", "FRIO ANDINO"}, {"domicilio_fiscal", "AV. X 1"},
                        {"ubigeo", "150103"}, {"telefono", "01"}, {"telefonos", Value::array()},
                        {"estado", "CACHÉ"}, {"condicion", "MAESTROS"}, {"fuente", "MAESTROS"}}));
    // The record has the right RUC and a name, so only its source keeps it from passing as a
    // verified identity.
    EXPECT_FALSE(esIdentidadVerificada("20601234567", r));
}

// One table: the row as it is × the new save → the row after the update.
TEST(Direcciones, PrecedenciaDeFuentes) {
    // The fila fields describe the stored row, the next three the incoming save, and the want
    // fields the merged result. Source and ubigeo are decided separately: an annex save on a
    // fiscal APISPERU_RUC row leaves the source alone yet moves the ubigeo from 150122 to 150101.
    // A user's choice on the same row changes neither, unless the stored ubigeo is unusable, such
    // as "000000".
    struct Case {
        const char* name;
        const char* filaFuente;
        bool filaFiscal;
        const char* filaUbigeo;
        const char* filaTipo;
        const char* fuente;
        bool fiscal;
        const char* ubigeo;
        // the row afterwards
        const char* wantFuente;
        const char* wantUbigeo;
        bool wantFiscal;
        const char* wantTipo;
    } cases[] = {
        {"fuente vacía: MAESTROS la toma", "", false, "", "ANEXO", "MAESTROS", true, "", "MAESTROS", "", true, "DOMICILIO FISCAL"},
        {"fuente vacía en fila fiscal: anexo la toma", "", true, "", "DOMICILIO FISCAL", "SUNAT_PADRON_LOCAL_ANEXO", false, "150101",
         "SUNAT_PADRON_LOCAL_ANEXO", "150101", true, "DOMICILIO FISCAL"},
        {"oficial contra elección de usuario", "APISPERU_RUC", true, "150122", "DOMICILIO FISCAL", "SELECCION_OC", false, "150101",
         "APISPERU_RUC", "150122", true, "DOMICILIO FISCAL"},
        {"oficial sin ubigeo válido lo recibe del usuario", "APISPERU_RUC", true, "000000", "DOMICILIO FISCAL", "SELECCION_OC",
         false, "150101", "APISPERU_RUC", "150101", true, "DOMICILIO FISCAL"},
        {"anexo oficial contra SELECCION_CLIENTE", "SUNAT_PADRON_LOCAL_ANEXO", false, "150122", "ANEXO", "SELECCION_CLIENTE", false,
         "", "SUNAT_PADRON_LOCAL_ANEXO", "150122", false, "ANEXO"},
        {"anexo sobre APISPERU no fiscal", "APISPERU_RUC", false, "150122", "ANEXO", "SUNAT_PADRON_LOCAL_ANEXO", false, "150101",
         "SUNAT_PADRON_LOCAL_ANEXO", "150101", false, "ANEXO"},
        {"anexo no cambia una fiscal con fuente", "APISPERU_RUC", true, "150122", "DOMICILIO FISCAL", "SUNAT_PADRON_LOCAL_ANEXO",
         false, "150101", "APISPERU_RUC", "150101", true, "DOMICILIO FISCAL"},
        {"anexo no cambia MAESTROS fiscal", "MAESTROS", true, "", "DOMICILIO FISCAL", "SUNAT_PADRON_LOCAL_ANEXO", false, "150101",
         "MAESTROS", "150101", true, "DOMICILIO FISCAL"},
        {"APISPERU sobre anexo", "SUNAT_PADRON_LOCAL_ANEXO", false, "150122", "ANEXO", "APISPERU_RUC", true, "150101",
         "APISPERU_RUC", "150101", true, "DOMICILIO FISCAL"},
        {"APISPERU sobre usuario: fiscal y tipo", "SELECCION_OC", false, "", "DIRECCIÓN SELECCIONADA", "APISPERU_RUC", true,
         "150101", "APISPERU_RUC", "150101", true, "DOMICILIO FISCAL"},
        {"MAESTROS nunca cambia una fuente puesta", "SELECCION_OC", false, "150122", "DIRECCIÓN SELECCIONADA", "MAESTROS", true,
         "", "SELECCION_OC", "150122", true, "DOMICILIO FISCAL"},
        {"MAESTROS contra oficial", "APISPERU_RUC", true, "150122", "DOMICILIO FISCAL", "MAESTROS", true, "", "APISPERU_RUC",
         "150122", true, "DOMICILIO FISCAL"},
        {"usuario sobre MAESTROS", "MAESTROS", true, "", "DOMICILIO FISCAL", "SELECCION_OC", false, "150101", "SELECCION_OC",
         "150101", true, "DOMICILIO FISCAL"},
        {"usuario sobre usuario", "SELECCION_CLIENTE", false, "150122", "DIRECCIÓN SELECCIONADA", "SELECCION_OC", false, "150101",
         "SELECCION_OC", "150101", false, "DIRECCIÓN SELECCIONADA"},
        {"fiscal nunca vuelve a falso", "SELECCION_OC", true, "", "DOMICILIO FISCAL", "SELECCION_OC", false, "",
         "SELECCION_OC", "", true, "DOMICILIO FISCAL"},
        {"ubigeo inválido no se escribe", "SELECCION_OC", false, "150122", "DIRECCIÓN SELECCIONADA", "SELECCION_OC", false,
         "000000", "SELECCION_OC", "150122", false, "DIRECCIÓN SELECCIONADA"},
        {"fuente de la fila con blancos cuenta recortada", " APISPERU_RUC ", true, "150122", "DOMICILIO FISCAL", "SELECCION_OC",
         false, "150101", " APISPERU_RUC ", "150122", true, "DOMICILIO FISCAL"},
    };
    for (auto& c : cases) {
        Row fila = {{"id", 3.0}, {"fuente", c.filaFuente}, {"es_fiscal", c.filaFiscal}, {"ubigeo", c.filaUbigeo}, {"tipo", c.filaTipo}};
        // The time is passed in, so the expected stamp is exact. Name and stamp are expected in
        // every patch, even when the row keeps its own source.
        Value patch = cambiosDireccionRUC(fila, " nueva razón ", c.ubigeo, c.fiscal, c.fuente, "2026-12-15T09:00:00-05:00");
        EXPECT_EQ(patch["actualizado_en"], "2026-12-15T09:00:00-05:00") << c.name;
        EXPECT_EQ(patch["razon_social"], "NUEVA RAZÓN") << c.name;
        Row after = fila;
        // The patch holds only changes, and a key it leaves out keeps the stored value. That is
        // why the expectations are checked on the merged row, where " APISPERU_RUC " keeps its
        // blanks although it is compared trimmed.
        after.update(patch);
        EXPECT_EQ(after["fuente"], c.wantFuente) << c.name;
        EXPECT_EQ(after["ubigeo"], c.wantUbigeo) << c.name;
        EXPECT_EQ(after["es_fiscal"], c.wantFiscal) << c.name;
        EXPECT_EQ(after["tipo"], c.wantTipo) << c.name;
    }
}

// The whole source grid: "y" replaces, "n" keeps, "f" replaces only on a non-fiscal row.
TEST(Direcciones, RejillaDeFuentes) {
    // The position in this list is the column in the grid strings below. Adding or moving a source
    // means changing every grid string in step. In "yfnyy", for instance, the third letter says
    // that MAESTROS does not replace the stored source.
    const char* nuevas[] = {"APISPERU_RUC", "SUNAT_PADRON_LOCAL_ANEXO", "MAESTROS", "SELECCION_OC", "SELECCION_CLIENTE"};
    struct Fila {
        const char* fuente;
        const char* grid;
    } filas[] = {{"", "yyyyy"},
                 {"APISPERU_RUC", "yfnnn"},
                 {"SUNAT_PADRON_LOCAL_ANEXO", "yfnnn"},
                 {"MAESTROS", "yfnyy"},
                 {"SELECCION_OC", "yfnyy"},
                 {"SELECCION_CLIENTE", "yfnyy"}};
    // Six stored sources, five incoming ones and both fiscal states give 60 combinations.
    for (auto& f : filas)
        for (int i = 0; i < 5; ++i)
            for (bool fiscal : {false, true}) {
                // The row has no ubigeo or type, so the function also has to cope with missing
                // keys.
                Row fila = {{"fuente", f.fuente}, {"es_fiscal", fiscal}};
                // Presence of the key is the test, not its value. When APISPERU_RUC meets
                // APISPERU_RUC the merged row would look the same either way, and only the patch
                // shows that the source was written.
                bool replaces = cambiosDireccionRUC(fila, "", "", false, nuevas[i], "t").contains("fuente");
                bool want = f.grid[i] == 'y' || (f.grid[i] == 'f' && !fiscal);
                EXPECT_EQ(replaces, want) << f.fuente << " ← " << nuevas[i] << (fiscal ? " (fiscal)" : "");
            }
}

// The fiscal flag outranks the source: a user's selection that is fiscal still becomes "DOMICILIO
// FISCAL". Source names match in lower case too.
TEST(Direcciones, TipoDeFilaNueva) {
    EXPECT_EQ(tipoDireccionNueva(true, "SELECCION_OC"), "DOMICILIO FISCAL");
    EXPECT_EQ(tipoDireccionNueva(false, "seleccion_cliente"), "DIRECCIÓN SELECCIONADA");
    EXPECT_EQ(tipoDireccionNueva(false, "SUNAT_PADRON_LOCAL_ANEXO"), "ANEXO");
}

// The two 2026 times that parse are one instant: 09:30 at five hours behind UTC is 14:30 UTC, and
// the fraction of a second is dropped. A blank in place of the "T", or a missing offset, gives no
// value, so a local time is not mistaken for UTC.
TEST(Direcciones, RFC3339) {
    struct Case {
        const char* in;
        std::optional<long long> want;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T09:30:00-05:00", 1797345000},
        {"2026-12-15T14:30:00.123456+00:00", 1797345000},
        {"2026-12-15 14:30:00+00:00", std::nullopt},
        {"2026-12-15T14:30:00", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
    // The clock is read on both sides of the call because a second may tick over in between.
    // Equality with a single reading would fail now and then.
    const auto before = static_cast<long long>(std::time(nullptr));
    auto now = parseRFC3339(ahoraRFC3339Local());
    const auto after = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(now);
    EXPECT_GE(*now, before);
    EXPECT_LE(*now, after);
}

TEST(Padron, FilasDeLaPagina) {
    // The list order matters, newest first. The second row repeats the first with its name in
    // lower case and another address, and the third has no RUC, so neither may reach the page.
    Rows filas = {
        {{"ruc", "20509876543"}, {"razon_social", "CONSTRUCTORA PACHACAMAC S.A."}, {"domicilio_fiscal", "AV. UNO"}},
        {{"ruc", "20509876543"}, {"razon_social", "constructora pachacamac s.a."}, {"domicilio_fiscal", "CALLE LARCO"}},
        {{"ruc", ""}, {"razon_social", "SIN RUC LARCO"}},
        {{"ruc", "20601234567"}, {"razon_social", "FRIO ANDINO"}, {"domicilio_fiscal", "Av. Larco 10"}},
    };
    // Returns the names in page order, so the comparisons below check the order as well as the
    // selection.
    auto rucs = [](const Rows& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r["razon_social"]);
        return out;
    };
    // With an empty search, four rows shrink to two: the repeated one and the one without RUC are
    // gone.
    EXPECT_EQ(rucs(filasPadron(filas, "")), (std::vector<std::string>{"CONSTRUCTORA PACHACAMAC S.A.", "FRIO ANDINO"}));
    // The older duplicate would match through its address, but only the newest of a key counts.
    EXPECT_EQ(rucs(filasPadron(filas, "LARCO")), (std::vector<std::string>{"FRIO ANDINO"}));
    // The search also matches part of a RUC.
    EXPECT_EQ(rucs(filasPadron(filas, "20509")), (std::vector<std::string>{"CONSTRUCTORA PACHACAMAC S.A."}));
    Rows muchas;
    // The RUCs are distinct so that the repeat rule removes none of them and the cut from 400 to
    // 300 can only come from the page limit. The LL suffix is needed because the sum does not fit
    // in 32 bits.
    for (int i = 0; i < 400; ++i) muchas.push_back({{"ruc", std::to_string(20000000000LL + i)}, {"razon_social", "X"}});
    EXPECT_EQ(filasPadron(muchas, "").size(), 300u);
}

TEST(Identidad, Verificada) {
    // The other records are copies of this one with a single field changed, so each refusal has
    // one possible cause: another RUC, a blank name or a source that does not verify.
    Value ok = {{"ruc", "20509876543"}, {"razon_social", "X"}, {"fuente", "APISPERU"}};
    EXPECT_TRUE(esIdentidadVerificada(" 20509876543 ", ok));
    Value otro = ok;
    otro["ruc"] = "20601234567";
    EXPECT_FALSE(esIdentidadVerificada("20509876543", otro));
    Value sinNombre = ok;
    sinNombre["razon_social"] = " ";
    EXPECT_FALSE(esIdentidadVerificada("20509876543", sinNombre));
    Value maestro = ok;
    maestro["fuente"] = "MAESTROS";
    EXPECT_FALSE(esIdentidadVerificada("20509876543", maestro));
}

TEST(Identidad, UbigeoExacto) {
    auto fila = [](const char* d, const char* u) { return Row{{"direccion", d}, {"ubigeo", u}}; };
    // Addresses match after folding case and repeated blanks, but as a whole: "AV. LARCO 100" does
    // not answer for "AV. LARCO 10". Only valid ubigeos can contradict each other, so "000000"
    // beside "150122" gives "150122". A blank address matches nothing, even a row whose address is
    // empty too.
    struct Case {
        const char* name;
        std::string dir;
        Rows filas;
        std::string want;  // "!" → the contradiction
    } cases[] = {
        {"mayúsculas y blanco doble, mismo ubigeo", "av.  larco 10",
         {fila("AV. LARCO 10", "150122"), fila("Av. Larco  10", "150122")}, "150122"},
        {"dos ubigeos distintos", "AV. LARCO 10", {fila("AV. LARCO 10", "150122"), fila("av. larco 10", "150101")}, "!"},
        {"uno válido y 000000", "AV. LARCO 10", {fila("AV. LARCO 10", "000000"), fila("AV. LARCO 10", "150122")}, "150122"},
        {"otra dirección no cuenta", "AV. LARCO 10", {fila("AV. LARCO 100", "150101")}, ""},
        {"dirección vacía", "  ", {fila("", "150101")}, ""},
    };
    for (auto& c : cases) {
        auto got = ubigeoExactoV52(c.dir, c.filas);
        // Disagreement is an error, while finding nothing is a success with an empty string.
        // Callers have to tell the two apart.
        if (c.want == "!") {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), "Dirección con ubigeos contradictorios; seleccione y confirme el distrito") << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(Identidad, AjustarUbigeoSoloConRUC) {
    // A DNI has no address book: nothing is read (no database is configured here) and nothing changes.
    std::string u = "150101";
    EXPECT_TRUE(ajustarUbigeoV52("41234567", "AV. LARCO 10", u));
    EXPECT_EQ(u, "150101");
    // A RUC would have an address book, but a blank address leaves nothing to look up, so this
    // also has to return before any read. The ubigeo already chosen must survive.
    EXPECT_TRUE(ajustarUbigeoV52("20509876543", "  ", u));
    EXPECT_EQ(u, "150101");
}

TEST(Identidad, FiscalParaGuia) {
    auto fila = [](const char* d, const char* u, bool fiscal, const char* fuente) {
        return Row{{"direccion", d}, {"ubigeo", u}, {"es_fiscal", fiscal}, {"fuente", fuente}};
    };
    // The order of preference is a fiscal row from the official source, then a fiscal row whose
    // address equals the master's, then the master's address itself. In the third case the
    // master's row comes first in the list and still loses to APISPERU_RUC. The order never
    // supplies the address; it lends its ubigeo when its address matches and the chosen place has
    // none, so "000000" gives way to "150101" in the first case.
    struct Case {
        const char* name;
        const char *maestro, *orden, *ubigeoOrden;
        Rows filas;
        PuntoPartida want;
    } cases[] = {
        {"oficial con 000000 toma el ubigeo de la orden", "", "av. lima 1", "150101",
         {fila("AV. LIMA 1", "000000", true, "APISPERU_RUC")}, {"AV. LIMA 1", "150101"}},
        {"oficial con su ubigeo", "OTRA", "X", "150101", {fila(" AV. LIMA 1 ", "150122", true, "APISPERU_RUC")},
         {"AV. LIMA 1", "150122"}},
        {"oficial antes que fiscal del maestro", "CALLE M", "", "",
         {fila("CALLE M", "150103", true, "MAESTROS"), fila("AV. LIMA 1", "150122", true, "APISPERU_RUC")},
         {"AV. LIMA 1", "150122"}},
        {"fiscal igual al maestro", "calle m", "", "",
         {fila("OTRA", "150101", true, "MAESTROS"), fila("CALLE M", "150103", true, "MAESTROS")}, {"CALLE M", "150103"}},
        {"no fiscal no cuenta", "", "", "", {fila("AV. LIMA 1", "150122", false, "APISPERU_RUC")}, {"", ""}},
        {"dirección vacía se salta", "", "", "", {fila(" ", "150122", true, "APISPERU_RUC")}, {"", ""}},
        {"sin filas: maestro igual a la orden", "AV. LIMA 1", "av. lima 1", " 150101 ", {}, {"AV. LIMA 1", "150101"}},
        {"sin filas: ubigeo de orden inválido", "AV. LIMA 1", "av. lima 1", "000000", {}, {"AV. LIMA 1", ""}},
        {"sin filas y sin maestro", "", "AV. LIMA 1", "150101", {}, {"", ""}},
    };
    for (auto& c : cases) EXPECT_EQ(fiscalParaGuia(c.maestro, c.orden, c.ubigeoOrden, c.filas), c.want) << c.name;
}

TEST(Anexos, ParseAnexoGuia) {
    const std::string R = "20509876543";
    // A line with a bar is split on bars, whatever else it contains. "RUC;150131;AV. ARAMBURU
    // 520|OF. 3" therefore falls into two pieces, too few for an address. In the short layout
    // everything after the second bar is address, so "301 | INT. 2" stays whole. In the
    // twelve-column layout, columns three to twelve are joined with blanks and "-" is left out.
    // Some literals are split after an escape such as \xD1 because a following A, D or E would be
    // read as another hex digit.
    struct Case {
        const char* name;
        std::string linea;
        std::optional<AnexoGuia> want;
    } cases[] = {
        {"tres campos", R + "|150122|Av. Larco 1150", AnexoGuia{"150122", "AV. LARCO 1150"}},
        {"barra dentro de la dirección", R + "|150122|CALLE LAS PEÑAS 301 | INT. 2", AnexoGuia{"150122", "CALLE LAS PEÑAS 301 | INT. 2"}},
        {"ubigeo 000000 cuenta vacío", R + "|000000|PANAMERICANA SUR KM 30", AnexoGuia{"", "PANAMERICANA SUR KM 30"}},
        {"dirección guion", R + "|150122|-", std::nullopt},
        {"RUC entre comillas", "\"" + R + "\"|\"150122\"|CALLE 1", AnexoGuia{"150122", "CALLE 1"}},
        {"marca de orden de bytes", "\xEF\xBB\xBF" + R + "|150103|AV. X 1", AnexoGuia{"150103", "AV. X 1"}},
        {"empieza con separador", "|" + R + "|150122|LINEA", std::nullopt},
        {"dos campos", R + "|150122", std::nullopt},
        {"tabulador", R + "\t150122\t  av. larco 1150  ", AnexoGuia{"150122", "AV. LARCO 1150"}},
        {"punto y coma", R + ";150131;AV. JAVIER PRADO 1020", AnexoGuia{"150131", "AV. JAVIER PRADO 1020"}},
        {"punto y coma con barra se corta en la barra", R + ";150131;AV. ARAMBURU 520|OF. 3", std::nullopt},
        {"ISO-8859-1 igual a UTF-8", R + "|150122|CALLE LAS PE\xD1" "AS 301", AnexoGuia{"150122", "CALLE LAS PEÑAS 301"}},
        {"extremos con comillas y separadores", R + "|150122| \"AV. LIMA 1\";| ", AnexoGuia{"150122", "AV. LIMA 1"}},
        {"otro RUC", "20601234567|150122|AV. X", std::nullopt},
        {"sin separador", R + " 150122 AV. X", std::nullopt},
        {"doce columnas de SUNAT", R + "|150135|JR.|CA\xD1" "ETE|URB.|SAN ANTONIO|120|-|B|-|-|-",
         AnexoGuia{"150135", "JR. CAÑETE URB. SAN ANTONIO 120 B"}},
        {"doce columnas con 000000", R + "|000000|AV.|LOS INCAS|-|-|55|-|-|-|-|-", AnexoGuia{"", "AV. LOS INCAS 55"}},
        {"doce columnas todas vacías", R + "|150122|-|-|-|-|-|-|-|-|-|-", std::nullopt},
        {"cabecera", "RUC|UBIGEO|TIPO DE V\xCD" "A|NOMBRE DE V\xCD" "A|C\xD3" "DIGO DE ZONA|TIPO DE ZONA|N\xDA" "MERO|KIL\xD3"
         "METRO|INTERIOR|LOTE|DEPARTAMENTO|MANZANA", std::nullopt},
    };
    // An empty optional means the line is skipped: another RUC, the header, too few fields or no
    // usable address. An unusable ubigeo alone does not discard the line; it comes back empty with
    // the address.
    for (auto& c : cases) EXPECT_EQ(parseAnexoGuia(c.linea, R), c.want) << c.name;
}

}  // namespace
}  // namespace qz
