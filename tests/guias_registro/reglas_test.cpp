// The pure rules of guide registration: decoding, guide numbers, plates, recipient, items,
// transfer data, transport, and what goes to the database function and the audit row.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>

#include "frame/http/http.h"
#include "guides/despacho_json.h"
#include "guides/guia_tipos.h"
#include "guides/guias_lista.h"
#include "guides/registro.h"
#include "masterdata/catalogo.h"
#include "tests/support/columnas.h"
#include "masterdata/identidad_verificada.h"

namespace {

using qz::Value;

// Sends a raw body down the two steps of a real request: the strict body reader, then the decoder
// of the guide's fields. An error from the first step is returned as it is and the second never
// runs, so a test sees one Result whichever step refused.
qz::Result<qz::CrearGuiaInput> decodificar(const std::string& body) {
    qz::Request r;
    r.method = "POST";
    r.body = body;
    auto v = qz::decodeBodyEstricto(r);
    if (!v) return qz::Err(v.error());
    return qz::decodeCrearGuiaInput(*v);
}

// The id is judged by how the number is written, not by its value: 7 passes while 7.0 and 1e3 are
// refused, although both are whole. 9223372036854775808 is 2^63, one above the largest signed
// 64-bit integer. A null id still decodes, unlike a text one. Quantities and the weight pass at
// 1e12 and are refused at 1e13, and for quantities the bound holds on the negative side too.
TEST(DecodificarGuia, IdEnteroYTiposDeCampos) {
    struct Case {
        const char* name;
        std::string body;
        // True when both the body reader and the field decoder must accept the body.
        bool ok;
    } cases[] = {
        {"id entero", R"({"items":[{"id":7,"cantidad":1.5}]})", true},
        {"id negativo", R"({"items":[{"id":-7,"cantidad":1}]})", true},
        {"id con decimales", R"({"items":[{"id":7.5,"cantidad":1}]})", false},
        {"id escrito 7.0", R"({"items":[{"id":7.0,"cantidad":1}]})", false},
        {"id con exponente", R"({"items":[{"id":1e3,"cantidad":1}]})", false},
        {"id como texto", R"({"items":[{"id":"7","cantidad":1}]})", false},
        {"id más allá de 64 bits", R"({"items":[{"id":9223372036854775808,"cantidad":1}]})", false},
        {"id nulo", R"({"items":[{"id":null,"cantidad":1}]})", true},
        {"cantidad en el límite", R"({"items":[{"id":7,"cantidad":1e12}],"peso":1e12})", true},
        {"cantidad más allá del límite", R"({"items":[{"id":7,"cantidad":1e13}]})", false},
        {"cantidad negativa más allá del límite", R"({"items":[{"id":7,"cantidad":-1e13}]})", false},
        {"cantidad 1e308", R"({"items":[{"id":7,"cantidad":1e308}]})", false},
        {"peso más allá del límite", R"({"peso":1e13})", false},
        {"cantidad como texto", R"({"items":[{"id":7,"cantidad":"1"}]})", false},
        {"ítem que no es objeto", R"({"items":[7]})", false},
        {"items que no es lista", R"({"items":{"id":7}})", false},
        {"peso como texto", R"({"peso":"12"})", false},
        {"confirmación como texto", R"({"confirmar_despacho":"true"})", false},
        {"número en un texto", R"({"nro_oc":123})", false},
        {"claves desconocidas", R"({"otra":1,"nro_oc":"x"})", true},
        {"no es un objeto", R"([1,2])", false},
        {"no es JSON", "nro_oc=1", false},
    };
    for (auto& c : cases) {
        auto in = decodificar(c.body);
        EXPECT_EQ(in.has_value(), c.ok) << c.name;
        // Whatever is wrong with the body, the caller gets the same fixed message, so the answer
        // does not tell which field or which step refused it.
        if (!in) {
            EXPECT_EQ(in.error(), "Solicitud inválida") << c.name;
        }
    }
}

// Key case is ignored at both levels, in the body and inside each item, but the values come
// through untouched: the order number keeps its outer blanks and lower case, because trimming
// belongs to the later rules.
TEST(DecodificarGuia, ClavesEnCualquierMayusculaYValores) {
    auto in = decodificar(R"({"NRO_OC":" oc-2026-00001 ","Peso":12.5,"Confirmar_Despacho":true,)"
                          R"("despacho_directo":true,"ITEMS":[{"ID":41,"Cantidad":2.25},null]})");
    // The streamed in.error() is evaluated only if the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->NroOC, " oc-2026-00001 ");
    EXPECT_EQ(in->Peso, 12.5);
    EXPECT_TRUE(in->ConfirmarDespacho);
    EXPECT_TRUE(in->DespachoDirecto);
    // A null in the list is kept as an item with id 0 and quantity 0 instead of failing the
    // request. itemsDespachoGuia later drops items of zero quantity, so such an entry registers
    // nothing.
    EXPECT_EQ(in->Items, (std::vector<qz::GuiaItemInput>{{41, 2.25}, {0, 0}}));
}

TEST(DecodificarGuia, LimiteDeUnMebibyte) {
    qz::Request r;
    // The 18 bytes are the JSON around the filler: 16 in {"observacion":" and 2 in the closing
    // quote and brace. With them the body is exactly 1048576 bytes, the largest size accepted.
    std::string relleno(1048576 - 18, 'a');
    r.body = R"({"observacion":")" + relleno + R"("})";
    ASSERT_EQ(r.body.size(), 1048576u);
    EXPECT_TRUE(qz::decodeBodyEstricto(r));
    // Here the filler alone takes the whole mebibyte, so the body is 18 bytes too long. The limit
    // counts the entire body, not the text of the field.
    r.body = R"({"observacion":")" + std::string(1048576, 'a') + R"("})";
    EXPECT_FALSE(qz::decodeBodyEstricto(r));
}

TEST(NroGuia, FormaCanonica) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"comillas y blancos", "  \" t001-000123 \"  ", "T001-000123"},
        {"blanco al final", "t001-12 ", "T001-12"},
        {"comilla sin cerrar", "\"t001-12", "\"T001-12"},
        {"escape JSON", "\"t001-\\u0031\"", "T001-1"},
        {"literal que no se lee", "\"t001\\q\"", "\"T001\\Q\""},
        {"vacío", "   ", ""},
    };
    for (auto& c : cases) EXPECT_EQ(qz::normalizarNroGuiaEntrada(c.in), c.want) << c.name;
}

// The mode is recognised whatever its case, accents or blanks around the slash, but the word
// AGENCIA wins over M1/L in the same text. A plate loses its blanks and hyphens before it is
// measured, so "a b c 1 2 3 4 5" counts as the 8 characters ABC12345.
TEST(TransporteM1L, ModalidadYPlaca) {
    struct Modo {
        const char* in;
        bool want;
    } modos[] = {{"m1/l", true},          {"Vehículo menor M1 / L", true}, {"VEHICULO MENOR", true},
                 {"AGENCIA M1/L", false}, {"PRIVADO", false},               {"", false}};
    for (auto& m : modos) EXPECT_EQ(qz::esVehiculoM1L(m.in), m.want) << m.in;

    // Of the refused plates, AB-12 is too short once joined (4 characters), ABC1234567 too long
    // (10), 0000000 is made of zeros alone, and ÁBC123 has a letter outside plain A to Z.
    struct Placa {
        const char* in;
        std::string want;  // empty: refused
    } placas[] = {{" abc-123 ", "ABC123"}, {"a b c 1 2 3 4 5", "ABC12345"}, {"AB-12", ""},
                  {"0000000", ""},         {"ABC1234567", ""},            {"ÁBC123", ""}};
    for (auto& p : placas) {
        auto got = qz::normalizarPlacaM1L(p.in);
        if (p.want.empty()) {
            // ASSERT leaves the test at once, so error() on the next line is read only from a
            // result that did fail. The other tables in these tests use the same pattern.
            ASSERT_FALSE(got) << p.in;
            EXPECT_EQ(got.error(), qz::kErrPlacaM1L);
        } else {
            // value_or puts a visible marker in the comparison, so an unexpected refusal shows up
            // as a mismatch instead of reading a value that is not there.
            EXPECT_EQ(got.value_or("<error>"), p.want) << p.in;
        }
    }
}

TEST(Observacion, DoscientosCuarentaYOchoPuntosDeCodigo) {
    // The last letter takes two bytes in UTF-8, so a limit counted in bytes would refuse this
    // text. The four outer blanks must be gone before counting, or it would measure 252.
    std::string exacta = "  " + std::string(247, 'a') + "é  ";  // trimmed: 248 code points, 249 bytes
    ASSERT_TRUE(qz::normalizarObservacionGuia(exacta));
    // The argument itself is rewritten, trimmed and upper-cased, accented letters included.
    // Callers go on to use that same string.
    EXPECT_EQ(exacta, std::string(247, 'A') + "É");
    // 249 code points, one over the limit, with no blanks that trimming could remove.
    std::string larga = std::string(248, 'a') + "ñ";
    auto s = qz::normalizarObservacionGuia(larga);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), qz::kErrObservacionLarga);
}

// An order's lines are found by comparing normalised numbers, so "oc-2026-00001" and
// "OC-2026-00001" are one order. The matches keep the order of the input, here newest first, and
// other code relies on the first one being the newest line.
TEST(LineasDeOrden, NumeroEnCualquierMayusculaYServicio) {
    qz::Rows vigentes = {{{"id", 3.0}, {"nro_oc", "oc-2026-00001"}, {"tipo_orden", "OC"}},
                         {{"id", 2.0}, {"nro_oc", "OC-2026-00002"}},
                         {{"id", 1.0}, {"nro_oc", "OC-2026-00001"}}};
    auto lineas = qz::lineasDeOrdenGuia(vigentes, "OC-2026-00001");
    // Ids 3 and 1 match, and id 2 belongs to another order. The size is asserted before lineas[0]
    // is read.
    ASSERT_EQ(lineas.size(), 2u);
    EXPECT_EQ(lineas[0]["id"], 3.0);
    EXPECT_TRUE(qz::lineasDeOrdenGuia(vigentes, "OC-2026-00009").empty());

    // Either sign is enough for a service order: the OS prefix of the number, even when the row
    // says OC, or the row's type, compared without case or outer blanks.
    EXPECT_TRUE(qz::esOrdenServicioGuia("OS-2026-00001", qz::Row{{"tipo_orden", "OC"}}));
    EXPECT_TRUE(qz::esOrdenServicioGuia("OC-2026-00001", qz::Row{{"tipo_orden", " os "}}));
    EXPECT_FALSE(qz::esOrdenServicioGuia("OC-2026-00001", qz::Row{{"tipo_orden", "OC"}}));
}

// The key of an order number: the stored text when it is already trimmed upper case, the
// normalised copy otherwise, read alike from loose rows and from a compact table.
TEST(LineasDeOrden, ClaveIgualEnFilasSueltasYTabla) {
    // The rows cover each way a number can be stored: already normal, lower case, padded with a
    // tab, padded with the non-breaking and ideographic spaces, numeric, null, absent and blank. A
    // numeric 12.0 reads as "12", without decimals. The last four but one differ only in how they
    // are empty, and a blank inside the number, as in "OC-1 a", is kept.
    const qz::Rows filas = {{{"nro_oc", "OC-2026-00001"}},   {{"nro_oc", "oc-2026-00001"}},
                            {{"nro_oc", " OC-2026-00001\t"}}, {{"nro_oc", "\u00a0oc-ñ-1\u3000"}},
                            {{"nro_oc", 12.0}},                {{"nro_oc", nullptr}},
                            {{"otra", "x"}},                   {{"nro_oc", "   "}},
                            {{"nro_oc", "OC-1 a"}}};
    const std::vector<std::string> esperadas = {"OC-2026-00001", "OC-2026-00001", "OC-2026-00001", "OC-Ñ-1",
                                                "12", "", "", "", "OC-1 A"};
    const qz::TablaFilas tabla(filas);
    // The two lists are paired by position, so a row added to one without the other must stop the
    // test before the loop indexes them.
    ASSERT_EQ(filas.size(), esperadas.size());
    for (size_t i = 0; i < filas.size(); ++i) {
        // The third argument gives the call a place for the normalised copy when the stored text
        // cannot be used as it is. Each lookup has its own buffer, so neither can overwrite the
        // other's key.
        std::string a, b;
        EXPECT_EQ(qz::claveOrdenGuia(filas[i], "nro_oc", a), esperadas[i]) << i;
        EXPECT_EQ(qz::claveOrdenGuia(tabla[i], "nro_oc", b), esperadas[i]) << i;
    }

    // The rows do not share the same columns: the middle one lacks tipo_orden and um, and the last
    // has um but no tipo_orden. Comparing the lines found therefore also covers columns that are
    // absent from some rows of the table.
    const qz::Rows vigentes = {{{"id", 3.0}, {"nro_oc", " oc-ñ-1 "}, {"tipo_orden", "OS"}},
                               {{"id", 2.0}, {"nro_oc", "OC-Ñ-2"}},
                               {{"id", 1.0}, {"nro_oc", "OC-Ñ-1"}, {"um", "UND"}}};
    const qz::TablaFilas compacta(vigentes);
    // Besides the two orders present, this asks for one that does not exist and for an empty
    // number. The table and the loose rows must agree on those results too.
    for (std::string_view nro : {"OC-Ñ-1", "OC-Ñ-2", "OC-Ñ-3", ""})
        EXPECT_EQ(qz::lineasDeOrdenGuia(compacta, nro), qz::lineasDeOrdenGuia(vigentes, nro)) << nro;
    ASSERT_EQ(qz::lineasDeOrdenGuia(compacta, "OC-Ñ-1").size(), 2u);
    // The number starts with OC, so only the row can make it a service order. Row 0 says OS. Row 2
    // has no tipo_orden, and an absent type counts as not a service.
    EXPECT_TRUE(qz::esOrdenServicioGuia("OC-Ñ-1", compacta[0]));
    EXPECT_FALSE(qz::esOrdenServicioGuia("OC-Ñ-1", compacta[2]));
}

// Builds a catalogue of one cost centre, 190771-GR-2026, whose state, client and RUC the caller
// chooses. These are the three values the recipient rules test before accepting the centre.
qz::CatalogoCC catalogoCon(std::string estado, std::string cliente, std::string ruc) {
    qz::CatalogoCC c;
    qz::CentroCostoVista v;
    v.CCBase = "190771-GR-2026";
    v.CCNorm = "190771-GR-2026";
    v.Proyecto = "PROYECTO DEL C.C.";
    v.Cliente = std::move(cliente);
    v.RUC = std::move(ruc);
    v.Estado = std::move(estado);
    c.filas.push_back(v);
    // The index maps the normalised code to a position in filas. It is 0 because the row just
    // added is the only one, and a second row would need its own position here.
    c.indice[v.CCNorm] = 0;
    return c;
}

// The recipient is the client of the cost centre, looked up in the catalogue, unless the order
// names its own final client, which then wins. cc_referencia is tried before centro_costo: the
// case with 999999-XX-2026 would be refused if the order of the two were swapped. The line's own
// project is preferred, with the centre's as the fallback.
TEST(Destinatario, CentroDeCostoConClienteValidado) {
    // This line's ruc and cliente are those of the order's supplier and must not end up as the
    // recipient. Its cost centre is in lower case with a MOD suffix, and has to be reduced to
    // 190771-GR-2026 before the catalogue can find it.
    const qz::Row linea = {{"centro_costo", "190771-gr-2026 MOD 01"}, {"proyecto", "PROYECTO DE LA OC"},
                           {"ruc", "20509876543"}, {"cliente", "PROVEEDOR S.A."}};
    struct Case {
        const char* name;
        qz::Row linea;
        qz::CatalogoCC catalogo;
        std::optional<qz::DestinatarioGuia> want;  // nullopt: refused
    } cases[] = {
        {"activo con cliente", linea, catalogoCon("ACTIVO", "FRIO ANDINO", "20601234567"),
         qz::DestinatarioGuia{"20601234567", "FRIO ANDINO", "190771-GR-2026", "PROYECTO DE LA OC"}},
        {"proyecto del C.C. si la línea no tiene", Value{{"centro_costo", "190771-GR-2026"}},
         catalogoCon("ACTIVO", "FRIO ANDINO", "20601234567"),
         qz::DestinatarioGuia{"20601234567", "FRIO ANDINO", "190771-GR-2026", "PROYECTO DEL C.C."}},
        {"cc_referencia manda sobre centro_costo",
         Value{{"cc_referencia", "190771-GR-2026"}, {"centro_costo", "999999-XX-2026"}},
         catalogoCon("ACTIVO", "FRIO ANDINO", "20601234567"),
         qz::DestinatarioGuia{"20601234567", "FRIO ANDINO", "190771-GR-2026", "PROYECTO DEL C.C."}},
        {"cliente final de la orden", Value{{"centro_costo", "190771-GR-2026"}, {"cliente_final", "QUISPE MAMANI ROSA"},
                                            {"cliente_final_ruc", "10456789012"}},
         catalogoCon("ACTIVO", "FRIO ANDINO", "20601234567"),
         qz::DestinatarioGuia{"10456789012", "QUISPE MAMANI ROSA", "190771-GR-2026", "PROYECTO DEL C.C."}},
        {"reservado", linea, catalogoCon("RESERVADO", "FRIO ANDINO", "20601234567"), std::nullopt},
        {"cliente que es un RUC", linea, catalogoCon("ACTIVO", "20601234567", "20601234567"), std::nullopt},
        {"sin cliente", linea, catalogoCon("ACTIVO", "  ", "20601234567"), std::nullopt},
        {"RUC de 10 dígitos", linea, catalogoCon("ACTIVO", "FRIO ANDINO", "2060123456"), std::nullopt},
        {"C.C. desconocido", Value{{"centro_costo", "888888-ZZ-2026"}}, catalogoCon("ACTIVO", "FRIO", "20601234567"),
         std::nullopt},
    };
    for (auto& c : cases) {
        auto got = qz::destinatarioGuia(c.linea, c.catalogo);
        if (!c.want) {
            ASSERT_FALSE(got) << c.name;
            // A reserved centre, a client name that is really a RUC, a blank client, a RUC of 10
            // digits and an unknown centre share one message. The refusal does not say which
            // condition failed.
            EXPECT_EQ(got.error(), qz::kErrSinDestinatario) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.name;
        }
    }
}

// For each item the checks run in a fixed order: zero quantities are dropped, then the id must
// belong to the order, then the quantity must not be negative, then it must fit the balance. So
// {999, 0} is ignored without looking at its id, while {999, -5} fails for the id and not for the
// sign. One refused item refuses the whole list.
TEST(Items, SaldoYOmitidos) {
    // The second balance has three decimals on purpose. 0.335 is shown as 0.34 in the message, yet
    // asking for 0.34 is refused, because the comparison uses the stored balance with a tolerance
    // of about 0.0001: 0.3351 passes and 0.34 is 0.005 over.
    const qz::Rows lineas = {{{"id", 11.0}, {"cod_prod", "TUB000101"}, {"saldo_pendiente_despacho", 10.0}},
                             {{"id", 12.0}, {"cod_prod", "VAL000202"}, {"saldo_pendiente_despacho", 0.335}}};
    using Items = std::vector<qz::GuiaItemInput>;
    struct Case {
        const char* name;
        Items items;
        Items want;
        // Empty when the items must be accepted, and want then holds the ones that remain. An
        // empty list and a list of zeros are refused with different messages.
        std::string error;
    } cases[] = {
        {"parcial y cero omitido", {{11, 4}, {12, 0}}, {{11, 4}}, ""},
        {"saldo más 0.0001", {{11, 10.0001}, {12, 0.3351}}, {{11, 10.0001}, {12, 0.3351}}, ""},
        {"saldo más 0.0002", {{11, 10.0002}}, {}, "La cantidad de TUB000101 supera el saldo disponible 10.00"},
        {"saldo con dos decimales", {{12, 0.34}}, {}, "La cantidad de VAL000202 supera el saldo disponible 0.34"},
        {"lista vacía", {}, {}, std::string(qz::kErrSinItems)},
        {"todas en cero", {{11, 0}, {12, 0}}, {}, std::string(qz::kErrSinCantidad)},
        // A negative quantity is refused, never dropped while the other lines are registered.
        {"negativa sola", {{12, -1}}, {}, "La cantidad de VAL000202 no puede ser negativa"},
        {"negativa junto a otra", {{11, 4}, {12, -5}}, {}, "La cantidad de VAL000202 no puede ser negativa"},
        {"negativa con id de otra orden", {{999, -5}}, {}, std::string(qz::kErrItemInvalido)},
        {"cero con id de otra orden", {{999, 0}, {11, 1}}, {{11, 1}}, ""},
        {"id de otra orden", {{11, 1}, {999, 1}}, {}, std::string(qz::kErrItemInvalido)},
        // Each item against the balance as read; the total is the database function's matter.
        {"dos ítems de una línea", {{11, 6}, {11, 6}}, {{11, 6}, {11, 6}}, ""},
    };
    for (auto& c : cases) {
        auto got = qz::itemsDespachoGuia(c.items, lineas);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Transfer data that passes validarDatosTrasladoGuia, for tests to alter one part at a time. The
// transport fields are left unset, since validarTransporteGuia checks them separately.
qz::CrearGuiaInput trasladoValido() {
    qz::CrearGuiaInput in;
    in.DireccionPartida = "AV. UNO 1";
    in.DireccionLlegada = "AV. DOS 2";
    // The blanks are deliberate: the validation has to trim before counting six digits, and the
    // trimmed code has to be left in the input.
    in.UbigeoPartida = " 150122 ";
    in.UbigeoLlegada = "150103";
    in.Peso = 12.5;
    in.FechaEntrega = "2025-05-01";
    // In lower case, so the valid case also shows that the reason is accepted whatever its case.
    in.Motivo = "venta";
    return in;
}

// Each case alters valid data, so the message names the check that was reached. The reason OTROS
// needs a detail that is not blank, and it is recognised with outer blanks and in lower case. The
// delivery date may be written as 2025-05-01 or as 1/5/2025 without leading zeros, but month 13 is
// refused.
TEST(Traslado, ComprobacionesEnOrden) {
    struct Case {
        const char* name;
        // Applied to a fresh copy of the valid data before validation; the first case changes
        // nothing.
        std::function<void(qz::CrearGuiaInput&)> cambio;
        std::string error;
    } cases[] = {
        {"válido", [](auto&) {}, ""},
        {"partida en blanco", [](auto& in) { in.DireccionPartida = "  "; }, std::string(qz::kErrDirecciones)},
        {"llegada vacía", [](auto& in) { in.DireccionLlegada = ""; }, std::string(qz::kErrDirecciones)},
        {"ubigeo 000000", [](auto& in) { in.UbigeoPartida = "000000"; }, std::string(qz::kErrUbigeos)},
        {"ubigeo de cinco dígitos", [](auto& in) { in.UbigeoLlegada = "15010"; }, std::string(qz::kErrUbigeos)},
        {"peso cero", [](auto& in) { in.Peso = 0; }, std::string(qz::kErrPeso)},
        {"peso negativo", [](auto& in) { in.Peso = -1; }, std::string(qz::kErrPeso)},
        {"fecha de entrega inválida", [](auto& in) { in.FechaEntrega = "2025-13-01"; }, std::string(qz::kErrFechaEntrega)},
        {"fecha de entrega dd/mm/yyyy", [](auto& in) { in.FechaEntrega = "1/5/2025"; }, ""},
        {"sin motivo", [](auto& in) { in.Motivo = " "; }, std::string(qz::kErrMotivo)},
        {"otros sin detalle", [](auto& in) { in.Motivo = " otros "; in.MotivoOtros = "  "; }, std::string(qz::kErrMotivo)},
        {"otros con detalle", [](auto& in) { in.Motivo = "otros"; in.MotivoOtros = "muestra"; }, ""},
    };
    for (auto& c : cases) {
        // A new copy for each case, because both the case and the validation write to it.
        auto in = trasladoValido();
        c.cambio(in);
        auto s = qz::validarDatosTrasladoGuia(in);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.name << ": " << s.error();
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), c.error) << c.name;
        }
    }
    auto in = trasladoValido();
    ASSERT_TRUE(qz::validarDatosTrasladoGuia(in));
    // The validation normalises as well as checks: the code now has no blanks, and this is the
    // form that goes into detalle_json.
    EXPECT_EQ(in.UbigeoPartida, "150122");
}

// Look-ups answered from a table instead of the official service.
qz::VerificadorIdentidad verificadorFalso() {
    // The two functions are given by position: first the look-up by RUC, which yields a company
    // name, then the one by DNI, which yields given names and surnames. A document not in the
    // table gets the error of one without an official answer.
    return qz::VerificadorIdentidad{
        [](std::string_view d) -> qz::Result<std::string> {
            // The name is in lower case so the tests can see it upper-cased by the transport
            // rules.
            if (d == "20498765432") return std::string("transportes chaski e.i.r.l.");
            return qz::Err(std::string(qz::kErrNoOficial));
        },
        [](std::string_view d) -> qz::Result<Value> {
            if (d == "45678901") return Value{{"nombres", "ROSA"}, {"apellidos", "QUISPE MAMANI"}};
            // Found, but without surnames. The look-up succeeds, so it is the caller that must
            // notice the gap and refuse with its own message.
            if (d == "40000001") return Value{{"nombres", "LUIS"}, {"apellidos", ""}};
            return qz::Err(std::string(qz::kErrNoOficial));
        }};
}

// With an agency, plate, DNI and licence go together: either none is given or all three must be
// complete, so a plate alone is refused. Look-up errors carry a prefix, "Transportista: " or
// "Conductor: ", telling which document failed. With M1/L only the plate survives, and the carrier
// and driver typed in the form are discarded even when they are valid.
TEST(Transporte, AgenciaYM1L) {
    struct Case {
        const char* name;
        std::string modalidad, ruc, mtc, placa, doc, licencia;
        std::string error;
        // Filled by position: whether it is M1/L, mode, carrier's RUC, name and MTC, plate, then
        // the driver's document, licence, names and surnames. An agency's plate keeps its hyphen
        // (ABC-123), while an M1/L plate loses it (ABC123).
        qz::TransporteGuia want;
    } cases[] = {
        {"agencia sin vehículo", "agencia de transporte", " 20498765432 ", " mtc-1 ", "", "", "", "",
         {false, "AGENCIA DE TRANSPORTE", "20498765432", "TRANSPORTES CHASKI E.I.R.L.", "MTC-1", "", "", "", "", ""}},
        {"agencia con conductor", "AGENCIA", "20498765432", "", " abc-123 ", " 45678901 ", " q45678901 ", "",
         {false, "AGENCIA", "20498765432", "TRANSPORTES CHASKI E.I.R.L.", "", "ABC-123", "45678901", "Q45678901", "ROSA",
          "QUISPE MAMANI"}},
        {"agencia solo con placa", "AGENCIA", "20498765432", "", "ABC123", "", "", std::string(qz::kErrConductorIncompleto), {}},
        {"licencia corta", "AGENCIA", "20498765432", "", "ABC123", "45678901", "Q12", std::string(qz::kErrConductorIncompleto), {}},
        {"DNI de 7 dígitos", "AGENCIA", "20498765432", "", "ABC123", "4567890", "Q45678901", std::string(qz::kErrConductorIncompleto), {}},
        {"RUC de agencia corto", "AGENCIA", "2049876543", "", "", "", "", std::string(qz::kErrRUCAgencia), {}},
        {"agencia no verificada", "AGENCIA", "20111111111", "", "", "", "",
         "Transportista: " + std::string(qz::kErrNoOficial), {}},
        {"conductor no verificado", "AGENCIA", "20498765432", "", "ABC123", "41111111", "Q45678901",
         "Conductor: " + std::string(qz::kErrNoOficial), {}},
        {"RENIEC sin apellidos", "AGENCIA", "20498765432", "", "ABC123", "40000001", "Q45678901",
         std::string(qz::kErrReniecIncompleto), {}},
        {"M1/L descarta transportista y conductor", "Vehículo menor M1/L", "20498765432", "MTC-1", "abc-123", "45678901",
         "Q45678901", "", {true, "VEHÍCULO MENOR M1/L", "", "", "", "ABC123", "", "", "", ""}},
        {"M1/L placa corta", "M1/L", "", "", "AB-12", "", "", std::string(qz::kErrPlacaM1L), {}},
        {"modalidad desconocida", "PRIVADO", "20498765432", "", "", "", "", std::string(qz::kErrModalidad), {}},
    };
    for (auto& c : cases) {
        qz::CrearGuiaInput in;
        in.Modalidad = c.modalidad;
        in.TransRUC = c.ruc;
        // The typed name must never reach the result. Where a carrier is accepted, the expected
        // name is the one from the look-up.
        in.TransRazon = "NOMBRE TECLEADO";
        in.TransMTC = c.mtc;
        in.Placa = c.placa;
        in.ConductorDoc = c.doc;
        in.ConductorLicencia = c.licencia;
        auto got = qz::validarTransporteGuia(in, verificadorFalso());
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Follows one M1/L registration into its two outputs, the arguments of the database function and
// the audit text. They treat the same input differently: the header takes normalised values, while
// the audit keeps the departure address and the mode as typed.
TEST(Argumentos, CabeceraItemsYAuditoria) {
    qz::CrearGuiaInput in = trasladoValido();
    in.DireccionPartida = " av. uno 1 ";
    in.Motivo = " otros ";
    in.MotivoOtros = " Muestra técnica ";
    in.Modalidad = " m1/l ";
    in.Placa = "abc-123";
    // A carrier and a driver are set although the mode is M1/L, so the empty values expected below
    // show that the outputs use the validated transport and not the form.
    in.TransRUC = "20498765432";
    in.ConductorDoc = "45678901";
    // Already in upper case, the form normalizarObservacionGuia leaves; that step is not run here,
    // and the text is passed on as it stands.
    in.Observacion = "FRÁGIL";
    in.DespachoDirecto = true;
    ASSERT_TRUE(qz::validarDatosTrasladoGuia(in));
    qz::RegistroGuia reg;
    reg.nroOC = "OC-2026-07701";
    reg.fecha = "01/05/2025";
    reg.destinatario = {"20601234567", "FRIO ANDINO S.A.C.", "190771-GR-2026", "CHILLER"};
    // Dereferenced without a check because this input is known to pass: M1/L with a plate of six
    // characters.
    reg.transporte = *qz::validarTransporteGuia(in, verificadorFalso());
    reg.items = {{9101, 4}, {9102, 0.5}};

    Value a = qz::argumentosCrearGuia(in, reg, "GUIA1");
    const Value& h = a["p_header"];
    // The count catches a header key added or lost, which the separate comparisons below would not
    // notice.
    EXPECT_EQ(h.size(), 18u);
    EXPECT_EQ(h["nro_oc"], "OC-2026-07701");
    EXPECT_EQ(h["fecha"], "01/05/2025");
    // The delivery date goes on as it was entered, in ISO form, next to an issue date written
    // dd/mm/yyyy. Readers of the header must cope with both.
    EXPECT_EQ(h["fecha_entrega"], "2025-05-01");
    EXPECT_EQ(h["punto_partida"], "AV. UNO 1");
    EXPECT_EQ(h["motivo_traslado"], "OTROS");
    EXPECT_EQ(h["modalidad_transporte"], "M1/L");
    EXPECT_EQ(h["placa"], "ABC123");
    EXPECT_EQ(h["transportista_ruc"], "");
    EXPECT_EQ(h["conductor_doc"], "");
    EXPECT_EQ(h["peso_total"], 12.5);
    // Details without a header column of their own travel in this nested object. The OTROS
    // explanation keeps its blanks and case here, whereas the audit text shows it trimmed and in
    // upper case.
    EXPECT_EQ(h["detalle_json"], (Value{{"motivo_otros", " Muestra técnica "}, {"ubigeo_partida", "150122"},
                                        {"ubigeo_llegada", "150103"}, {"observacion", "FRÁGIL"},
                                        {"despacho_directo", true}, {"conductor_nombres", ""},
                                        {"conductor_apellidos", ""}, {"conductor_licencia", ""}}));
    // Comparing the text fixes the number types as well: quantities are written as decimals (4.0)
    // and ids as integers. The keys come out in alphabetical order.
    EXPECT_EQ(a["p_items"].dump(), R"([{"cantidad":4.0,"id":9101},{"cantidad":0.5,"id":9102}])");
    EXPECT_EQ(a["p_usuario"], "GUIA1");

    // The blanks are part of the expected text. The untrimmed address and mode add theirs, and the
    // empty carrier and driver leave the gaps before the next bar. The weight is printed with two
    // decimals, 12.5 as 12.50.
    EXPECT_EQ(qz::detalleAuditoriaGuia(in, reg),
              "OC: OC-2026-07701 | CC: 190771-GR-2026 | Destinatario: FRIO ANDINO S.A.C. (20601234567) | Motivo: OTROS: "
              "MUESTRA TÉCNICA | Peso: 12.50 | Fec.Entrega: 2025-05-01 | Partida:  av. uno 1  | Llegada: AV. DOS 2 | "
              "Modalidad:  m1/l  | Transportista:   | Placa: ABC123 | Conductor:  | Ítems: 2");
}

// The rows quirsola_crear_guia writes for a registration: one per item, the header on each.
qz::Rows filasRegistradas(const Value& argumentos, const qz::Rows& lineas) {
    qz::Rows filas;
    for (const Value& item : argumentos["p_items"]) {
        // A full copy of the header for each item, so the changes below do not touch the arguments
        // or the next row.
        Value f = argumentos["p_header"];
        // The rows hold the order number under another name than the header does. It is copied
        // before the old key is erased.
        f["nro_oc_asociada"] = f["nro_oc"];
        f.erase("nro_oc");
        f["nro_guia"] = "T001-7";
        // Item ids are integers in the arguments, but the rows in these tests carry numeric ids as
        // doubles.
        f["bd_control_id"] = item["id"].get<double>();
        f["cantidad_despachada"] = item["cantidad"];
        // Joins on the id wherever the line stands in the list. JSON numbers compare by value, so
        // the integer 9101 equals the line's 9101.0. An item without a line would get no product
        // code.
        for (const Value& l : lineas)
            if (l["id"] == item["id"]) f["codigo_producto"] = l["cod_prod"];
        filas.push_back(std::move(f));
    }
    return filas;
}

// An order line with just the fields the despatch document takes from it. The order number is
// fixed to the one the registration below uses.
Value lineaOC(double id, std::string cod, std::string um, std::string descripcion) {
    return Value{{"id", id}, {"nro_oc", "OC-2026-07701"}, {"cod_prod", cod}, {"um", um}, {"descripcion", descripcion}};
}

// Registration refuses what the send would refuse, with the same words: each case is checked on
// the registration and on the despatch JSON built from the rows it would have written.
TEST(ServicioGRE, RegistroRechazaLoQueElEnvioRechazaria) {
    // One registration as it stands before saving: the form, the validated data, the lines of its
    // order and the recipient's row in the master data, if there is one.
    struct Registro {
        qz::CrearGuiaInput in;
        qz::RegistroGuia reg;
        qz::Rows lineas;
        std::optional<qz::Row> maestro;
    };
    // Builds a fresh, acceptable registration for each case. The form is not passed through
    // validarDatosTrasladoGuia, so the departure ubigeo keeps its blanks and both paths must trim
    // it: the case with " 150145 " expects the code without them in both messages.
    auto base = [] {
        Registro r;
        r.in = trasladoValido();
        // A day after the issue date of 01/05/2025. The same day is also accepted, and an earlier
        // one is refused.
        r.in.FechaEntrega = "2025-05-02";
        r.in.Modalidad = "AGENCIA DE TRANSPORTE";
        r.in.TransRUC = "20498765432";
        r.in.Observacion = "FRÁGIL";
        r.reg.nroOC = "OC-2026-07701";
        r.reg.fecha = "01/05/2025";
        r.reg.destinatario = {"20601234567", "FRIO ANDINO S.A.C.", "190771-GR-2026", "CHILLER"};
        // Needs the mode and the RUC set above, since the result is dereferenced directly.
        r.reg.transporte = *qz::validarTransporteGuia(r.in, verificadorFalso());
        r.reg.items = {{9101, 4}, {9102, 0.5}};
        // The lines are in the opposite order to the items: lineas[1] is item 1 and lineas[0] is
        // item 2. The item numbers in the messages must follow the items, so a lookup by position
        // would name the wrong one. The units are in mixed case and still have to be found in the
        // catalogue.
        r.lineas = {lineaOC(9102, "VAL000202", "Kg", "VALVULA 2 PULG"), lineaOC(9101, "TUB000101", "und", "TUBO 1 PULG")};
        // Its RUC equals the recipient's, which is what makes its address count. With another RUC,
        // even an address of 101 characters is ignored.
        r.maestro = Value{{"ruc", "20601234567"}, {"domicilio_fiscal", "AV. NICOLAS AYLLON 2450 - ATE - LIMA - LIMA"}};
        return r;
    };
    // Captured by reference in one of the cases, so it has to outlive the table. The limit it
    // breaks is inclusive: 100 characters pass and 101 do not.
    const std::string largo114(114, 'L');
    struct Case {
        const char* name;
        std::function<void(Registro&)> cambio;
        std::string error;  // "": both accept it
    } cases[] = {
        {"válido", [](Registro&) {}, ""},
        {"llegada de 114 caracteres", [&](Registro& r) { r.in.DireccionLlegada = largo114; },
         "dirección de llegada supera 100 caracteres"},
        {"llegada de 100 caracteres", [](Registro& r) { r.in.DireccionLlegada = std::string(100, 'L'); }, ""},
        {"partida de 101 caracteres", [](Registro& r) { r.in.DireccionPartida = std::string(101, 'P'); },
         "dirección de partida supera 100 caracteres"},
        {"código de producto de 17", [](Registro& r) { r.lineas[1]["cod_prod"] = std::string(17, 'C'); },
         "código de producto supera 16 caracteres en el ítem 1"},
        {"descripción vacía en la línea", [](Registro& r) { r.lineas[0]["descripcion"] = " "; },
         "descripción vacía en el ítem 2"},
        {"descripción de 251", [](Registro& r) { r.lineas[0]["descripcion"] = std::string(251, 'D'); },
         "descripción supera 250 caracteres en el ítem 2"},
        {"unidad fuera del catálogo", [](Registro& r) { r.lineas[1]["um"] = "CAJA"; },
         "unidad de medida \"CAJA\" no es un código SUNAT (catálogo 03) en el ítem 1"},
        {"distrito de llegada 999999", [](Registro& r) { r.in.UbigeoLlegada = "999999"; },
         "ubigeo de llegada 999999 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"distrito de partida 150145", [](Registro& r) { r.in.UbigeoPartida = " 150145 "; },
         "ubigeo de partida 150145 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"entrega antes de la fecha", [](Registro& r) { r.in.FechaEntrega = "30/04/2025"; },
         "la fecha de traslado 30/04/2025 es anterior a la fecha de emisión 01/05/2025"},
        {"entrega el mismo día", [](Registro& r) { r.in.FechaEntrega = "2025-05-01"; }, ""},
        {"domicilio fiscal del destinatario de 101",
         [](Registro& r) { r.maestro = Value{{"ruc", "20601234567"}, {"domicilio_fiscal", std::string(101, 'F')}}; },
         "dirección del destinatario supera 100 caracteres"},
        {"maestro de otro documento no cuenta",
         [](Registro& r) { r.maestro = Value{{"ruc", "20509876543"}, {"domicilio_fiscal", std::string(101, 'F')}}; }, ""},
        {"sin maestro, la llegada es la dirección del destinatario",
         [](Registro& r) { r.maestro.reset(); }, ""},
        {"razón social verificada de 101", [](Registro& r) { r.reg.destinatario.nombre = std::string(101, 'R'); },
         "razón social del destinatario supera 100 caracteres"},
        {"agencia de 101", [](Registro& r) { r.reg.transporte.transRazon = std::string(101, 'T'); },
         "razón social del transportista supera 100 caracteres"},
        {"OTROS con motivo de 101", [](Registro& r) { r.in.Motivo = "otros"; r.in.MotivoOtros = std::string(101, 'M'); },
         "descripción del motivo de traslado supera 100 caracteres"},
    };
    for (auto& c : cases) {
        Registro r = base();
        c.cambio(r);
        const qz::ContenidoServicioGRE registro = qz::contenidoServicioRegistro(r.in, r.reg, r.lineas, r.maestro);
        // The other path: the arguments become stored rows and the rows become the despatch JSON.
        // The zeroed time has no part in the date rule, since the message expected from this path
        // quotes the guide's own 01/05/2025.
        auto payload = qz::buildGuidePayload(filasRegistradas(qz::argumentosCrearGuia(r.in, r.reg, "GUIA1"), r.lineas),
                                             r.lineas, qz::CompanyProfile{"QUIRSOLA", "AV. 1"}, std::tm{});
        ASSERT_TRUE(payload) << c.name << ": " << payload.error();
        // Must come before the comparison and the validation. Without it the payload would lack
        // the master address that the registration side has already taken into account, and the
        // case of 101 characters would not be refused on sending.
        qz::aplicarDomicilioMaestro(*payload, r.maestro);
        // Comparing the contents, not just the verdicts, catches a field that one side reads
        // differently even when it breaks no rule.
        EXPECT_EQ(registro, qz::contenidoServicioGRE(*payload)) << c.name << ": the send would read another guide";
        auto alRegistrar = qz::reglasServicioGRE(registro);
        auto alEnviar = qz::validateGuidePayload(*payload);
        if (c.error.empty()) {
            EXPECT_TRUE(alRegistrar) << c.name << ": " << alRegistrar.error();
            EXPECT_TRUE(alEnviar) << c.name << ": " << alEnviar.error();
            // Accepted cases stop here, because the lines below read errors that only a refusal
            // has.
            continue;
        }
        ASSERT_FALSE(alRegistrar) << c.name;
        EXPECT_EQ(alRegistrar.error(), c.error) << c.name;
        ASSERT_FALSE(alEnviar) << c.name;
        EXPECT_EQ(alEnviar.error(), c.error) << c.name;
    }
}

}  // namespace

namespace registro_compacto {

// Every field of a register line, so that two registers compare whole.
std::string lineaRegistro(const qz::GuiaVista& g) {
    std::string s;
    // The bar after each text keeps a character that moves from one field to the next from going
    // unnoticed. A field added to GuiaVista has to be added here as well, or these comparisons
    // will not see it.
    for (const std::string* c : {&g.NroGuia, &g.Fecha, &g.NroOC, &g.CCBase, &g.CCVigente, &g.Proyecto, &g.Cliente,
                                 &g.RUC, &g.Unidad, &g.CodigoProducto, &g.Estado, &g.EstadoSunat, &g.PuntoPartida,
                                 &g.PuntoLlegada, &g.Enlace, &g.MotivoSunat})
        s += *c + "|";
    return s + std::to_string(g.ID) + "|" + std::to_string(g.Cantidad) + "|" + std::to_string(g.Primera) +
           std::to_string(g.Anulada) + std::to_string(g.PuedeEnviar);
}

// The register over a whole-table read reads as over loose rows: the order links (numbers in any
// case and padding), the cost centre, the EG07 rows, the send test over all rows of a guide and the
// filter.
TEST(RegistroGuias, TablaCompactaComoFilasSueltas) {
    qz::Catalogo catalogo;
    // Assigns only the cost centre part of the catalogue, through its base class. The order lines
    // are set separately below.
    static_cast<qz::CatalogoCC&>(catalogo) = catalogoCon("ACTIVO", "FRIO ANDINO S.A.C.", "20601234567");
    // Newest first. The first two share an order but differ in centre and delivery place, so the
    // result shows which one was used. The third has a centre the catalogue does not know. The
    // last has a blank number and a valid centre: a guide without an order must not be linked to
    // it.
    const qz::Rows lineas = {
        {{"id", 9.0}, {"nro_oc", " oc-2026-00001 "}, {"centro_costo", "190771-GR-2026"}, {"lugar_entrega", "CALLAO"},
         {"ruc", "20509876543"}, {"cliente", "PROVEEDOR S.A."}},
        {{"id", 8.0}, {"nro_oc", "OC-2026-00001"}, {"centro_costo", "OTRO"}, {"lugar_entrega", "ATE"}},
        {{"id", 7.0}, {"nro_oc", "OC-2026-ÑANDÚ"}, {"centro_costo", "999-XX"}, {"proyecto", "PROY LINEA"}},
        {{"id", 6.0}, {"nro_oc", ""}, {"centro_costo", "190771-GR-2026"}},
    };
    catalogo.ordenesVigentes = qz::TablaFilas(lineas);
    // A stored guide row with usual values. The departure point is an empty text and the arrival
    // point is null, and both must count as not filled in.
    auto guia = [](double id, std::string nro, std::string oc, qz::Value extra = qz::Value::object()) {
        qz::Row f = {{"id", id}, {"nro_guia", nro}, {"fecha", "14/12/2026"}, {"nro_oc_asociada", oc},
                     {"codigo_producto", "P-" + std::to_string(int(id))}, {"cantidad_despachada", id / 4},
                     {"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"punto_partida", ""},
                     {"punto_llegada", nullptr}};
        // The extra fields replace the defaults of the same name, which is how a case changes the
        // state or adds a ticket.
        f.update(extra);
        return f;
    };
    const qz::Rows filas = {
        guia(10, "T001-00000005", "oc-2026-00001"),
        guia(9, "T001-00000005", "OC-2026-00001", {{"ticket_sunat", "T-1"}}),
        guia(8, "T001-00000004", "OC-2026-ñandú",
             {{"estado_sunat", "rechazada al enviar"}, {"cdr_codigo", "2335"}, {"cdr_mensaje", "ubigeo"}}),
        guia(7, "T001-00000003", "", {{"estado", "ANULADA"}}),
        guia(6, "T001-00000002", "OC-2026-00077"),
        guia(5, "T001-00000001", "PORTAL-SUNAT-EG07",
             {{"centro_costo", "CC-EG"}, {"destinatario_nombre", "EG CLIENTE"}, {"detalle_json", "{\"origen\":\"eg07\"}"}}),
        guia(4, "T001-00000000", "x", {{"detalle_json", {{"origen", "portal eg07"}, {"sunat_payload", {{"a", 1}}}}}}),
        // Details that are not an EG07 origin: without the word, and with it under another key.
        guia(3, "T001-00000010", "OC-2026-00078", {{"detalle_json", {{"item", 1}, {"descripcion", "VÁLVULA"}}}}),
        guia(2, "T001-00000011", "OC-2026-00079", {{"detalle_json", {{"descripcion", "KIT Eg07"}, {"origen", "OC"}}}}),
    };
    const qz::TablaFilas tabla(filas);
    int consultas = 0;
    // Returns its own arguments as the address, so the departure point shows which RUC and name
    // the register asked for.
    qz::DomicilioProveedor domicilio = [&consultas](std::string_view ruc, std::string_view nombre) {
        ++consultas;
        return std::string(ruc) + " " + std::string(nombre);
    };
    // No filter, a guide number in lower case, an order number with accented letters, and a word
    // none of the rows contain.
    for (std::string_view q : {"", "t001-00000005", "ñandú", "nada"}) {
        const qz::RegistroGuias sueltas = qz::registroGuias(filas, catalogo, q, domicilio);
        const qz::RegistroGuias compactas = qz::registroGuias(tabla, catalogo, q, domicilio);
        EXPECT_EQ(compactas.Count, sueltas.Count) << q;
        EXPECT_EQ(compactas.Linked, sueltas.Linked) << q;
        EXPECT_EQ(compactas.SinOC, sueltas.SinOC) << q;
        // Stops before the loop would index two lists of different length.
        ASSERT_EQ(compactas.Rows.size(), sueltas.Rows.size()) << q;
        for (size_t i = 0; i < sueltas.Rows.size(); ++i)
            EXPECT_EQ(lineaRegistro(compactas.Rows[i]), lineaRegistro(sueltas.Rows[i])) << q << " " << i;
    }

    const qz::RegistroGuias r = qz::registroGuias(tabla, catalogo, "", domicilio);
    ASSERT_EQ(r.Rows.size(), 9u);
    EXPECT_EQ(r.Rows[0].Enlace, qz::kEnlaceCompleto);
    EXPECT_EQ(r.Rows[0].PuntoLlegada, "CALLAO") << "la línea más nueva de la OC";
    EXPECT_EQ(r.Rows[0].PuntoPartida, "20509876543 PROVEEDOR S.A.");
    // This row has no ticket itself. Sending is decided for the guide as a whole, and the second
    // row of T001-00000005 carries one.
    EXPECT_FALSE(r.Rows[0].PuedeEnviar) << "otra fila de la guía ya tiene ticket";
    // The order was found but its centre 999-XX is not in the catalogue, so the link asks for the
    // centre to be checked and the project comes from the order line.
    EXPECT_EQ(r.Rows[2].Enlace, qz::kEnlaceValidarCC);
    EXPECT_EQ(r.Rows[2].Proyecto, "PROY LINEA");
    EXPECT_EQ(r.Rows[2].MotivoSunat, "Código 2335: ubigeo");
    EXPECT_EQ(r.Rows[3].Enlace, qz::kEnlaceSinOC);
    EXPECT_TRUE(r.Rows[3].Anulada);
    // A missing order does not stop the send, since the guide has no ticket and no stored payload.
    EXPECT_EQ(r.Rows[4].Enlace, qz::kEnlaceOCNoEncontrada);
    EXPECT_TRUE(r.Rows[4].PuedeEnviar);
    EXPECT_EQ(r.Rows[5].Enlace, qz::kEnlaceEG07);
    // This guide has an ordinary order text, so only the origin in its details makes it EG07. The
    // previous one stores its details as JSON text instead of an object.
    EXPECT_EQ(r.Rows[6].Enlace, qz::kEnlaceEG07);
    EXPECT_FALSE(r.Rows[6].PuedeEnviar) << "JSON de envío guardado";
    EXPECT_EQ(r.Rows[7].Enlace, qz::kEnlaceOCNoEncontrada);
    // EG07 appears in the description, but the origin says OC. A search for the word anywhere in
    // the details would classify this guide wrongly.
    EXPECT_EQ(r.Rows[8].Enlace, qz::kEnlaceOCNoEncontrada);
    EXPECT_EQ(r.Count, 8);
    EXPECT_EQ(r.Linked, 4);
}

// The page reads only kColumnasLineasRegistroGuias of the order lines (the catalogue's own among
// them): the register comes out the same as from whole lines, whatever the other columns hold.
TEST(RegistroGuias, LasColumnasPedidasSonTodasLasQueLee) {
    const auto todas = qztest::columnasDe(qz::kColumnasControl);
    const auto pocas = qztest::columnasDe(qz::kColumnasLineasRegistroGuias);
    // The register passes the same lines to the catalogue, so its columns must be among those
    // requested. The helper lists the missing ones, and an empty list means none is.
    EXPECT_EQ(qztest::faltanColumnas(pocas, qz::kColumnasControlCatalogo), std::vector<std::string>{});
    qz::Catalogo entero, recortado;
    static_cast<qz::CatalogoCC&>(entero) = catalogoCon("ACTIVO", "FRIO ANDINO S.A.C.", "20601234567");
    // Both catalogues hold the same cost centres, so a difference in the register can only come
    // from the order lines.
    static_cast<qz::CatalogoCC&>(recortado) = entero;
    qz::Rows lineas;
    int64_t id = 9;
    for (const qz::Row& l : {qz::Row{{"nro_oc", "OC-2026-00001"}, {"centro_costo", "190771-GR-2026"}},
                             qz::Row{{"nro_oc", "OC-2026-00002"}, {"centro_costo", "999-XX"}},
                             qz::Row{{"nro_oc", "OC-2026-00003"}, {"centro_costo", "190771-GR-2026"}}})
        lineas.push_back(qztest::filaEntera(todas, id--, l));
    entero.ordenesVigentes = qz::TablaFilas(lineas);
    // The same lines cut down to the requested columns. If the register starts to read a column
    // outside kColumnasLineasRegistroGuias, it will be lacking here and the two results can
    // differ.
    recortado.ordenesVigentes = qz::TablaFilas(qztest::soloColumnas(lineas, pocas));
    auto guia = [](int id, const char* oc, const char* partida, const char* llegada) {
        return qz::Row{{"id", id}, {"nro_guia", "T001-0000000" + std::to_string(id)}, {"nro_oc_asociada", oc},
                       {"punto_partida", partida}, {"punto_llegada", llegada}};
    };
    // Points left empty are filled from the order's line: its delivery place and supplier.
    const qz::Rows filas = {guia(3, "OC-2026-00001", "", ""), guia(2, "OC-2026-00002", "", ""),
                            guia(1, "OC-2026-00003", "PROPIO", "OBRA")};
    // Repeats the supplier's RUC and name, so losing either column would change the departure
    // point.
    qz::DomicilioProveedor domicilio = [](std::string_view ruc, std::string_view nombre) {
        return std::string(ruc) + " " + std::string(nombre);
    };
    const qz::RegistroGuias a = qz::registroGuias(filas, entero, "", domicilio);
    const qz::RegistroGuias b = qz::registroGuias(filas, recortado, "", domicilio);
    ASSERT_EQ(a.Rows.size(), b.Rows.size());
    // The full set of lines is the reference and the reduced one must match it in each field of
    // the view.
    for (size_t i = 0; i < a.Rows.size(); ++i) EXPECT_EQ(lineaRegistro(b.Rows[i]), lineaRegistro(a.Rows[i])) << i;
    EXPECT_EQ(b.Linked, a.Linked);
}

}  // namespace registro_compacto
