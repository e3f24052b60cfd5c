// The input rules of a regularisation, one table over the normalised form.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "guides/regularizacion.h"

namespace {

using qz::Value;

// Passes as ANULAR_INTERNA just as it stands. The guide number comes padded and in lower case, so
// it depends on normalising. `confirmar_ruc` and `emisor` differ on purpose: the "otro RUC" row
// confirms a BAJA with the value of `emisor` and is refused. `referencia` suits a BAJA but is no
// guide number, so a DEVOLUCION row has to replace it before its own rule can be reached.
Value base(const char* modo) {
    return Value{{"nro_guia", " t001-12 "}, {"modo", modo}, {"motivo", "Sin traslado"}, {"confirmado", true},
                 {"confirmar_guia", "T001-12"}, {"confirmar_ruc", "20555000123"}, {"referencia", "SOL-2026-0001"},
                 {"guia_id", 41}, {"cantidad", 1.5}, {"emisor", "20509876543"}, {"reingreso", true}};
}

TEST(ValidarRegularizacion, Reglas) {
    // Shared by the confirmation, the motive and the guide number, which are checked before the
    // mode: RESTAURAR with motive "x" gets this text, and RESTAURAR with a good motive gets
    // "Operación no válida".
    const std::string confirme = "Confirme la operación e indique el motivo";
    const std::string baja = "Indique RUC, guía y referencia de baja confirmada en SUNAT SOL";
    const std::string dev = "Complete ítem, cantidad, RUC emisor, guía de devolución y destino físico";
    struct Caso {
        const char* nombre;
        const char* modo;
        std::function<void(Value&)> cambio;
        std::string want;  // "" = accepted
    };
    // Limits are tried on both sides and count bytes after trimming. "no" is two bytes and fails,
    // "ñx" is three in UTF-8 and passes, and a thousand blanks trim to nothing. " ABCD " is six
    // bytes as sent but four as measured, below the five a BAJA reference needs. `reingreso` has
    // three states: true and false are both answers, while a missing one is refused.
    const Caso casos[] = {
        {"anulación válida", "ANULAR_INTERNA", [](Value&) {}, ""},
        {"motivo de dos letras", "ANULAR_INTERNA", [](Value& v) { v["motivo"] = "no"; }, confirme},
        {"motivo de tres bytes", "ANULAR_INTERNA", [](Value& v) { v["motivo"] = "ñx"; }, ""},
        {"motivo de 1000 bytes", "ANULAR_INTERNA", [](Value& v) { v["motivo"] = std::string(1000, 'm'); }, ""},
        {"motivo de 1001 bytes", "ANULAR_INTERNA", [](Value& v) { v["motivo"] = std::string(1001, 'm'); }, confirme},
        {"motivo de 1000 blancos", "ANULAR_INTERNA", [](Value& v) { v["motivo"] = std::string(1000, ' '); }, confirme},
        {"sin confirmar", "ANULAR_INTERNA", [](Value& v) { v["confirmado"] = false; }, confirme},
        {"guía sin guion", "ANULAR_INTERNA", [](Value& v) { v["nro_guia"] = "T001"; }, confirme},
        {"modo en minúsculas", "baja", [](Value&) {}, ""},
        {"baja: guía confirmada en minúsculas", "BAJA", [](Value& v) { v["confirmar_guia"] = " t001-12"; }, ""},
        {"baja: otra guía", "BAJA", [](Value& v) { v["confirmar_guia"] = "T001-13"; }, baja},
        {"baja: otro RUC", "BAJA", [](Value& v) { v["confirmar_ruc"] = "20509876543"; }, baja},
        {"baja: referencia de 4", "BAJA", [](Value& v) { v["referencia"] = " ABCD "; }, baja},
        {"baja: referencia de 5", "BAJA", [](Value& v) { v["referencia"] = "ABCDE"; }, ""},
        {"baja: referencia de 250", "BAJA", [](Value& v) { v["referencia"] = std::string(250, 'r'); }, ""},
        {"baja: referencia de 251", "BAJA", [](Value& v) { v["referencia"] = std::string(251, 'r'); }, baja},
        {"devolución válida", "DEVOLUCION", [](Value& v) { v["referencia"] = " eg01-77 "; }, ""},
        {"devolución: 1.2345", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["cantidad"] = 1.2345; }, ""},
        // A quantity the guide cannot hold is told for what it is.
        {"devolución: 1.23456", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["cantidad"] = 1.23456; },
         "La cantidad devuelta admite hasta 4 decimales"},
        {"devolución: cantidad 0", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["cantidad"] = 0; }, dev},
        {"devolución: negativa", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["cantidad"] = -1; }, dev},
        {"devolución: más allá de 1e12", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["cantidad"] = 1e13; },
         "La cantidad devuelta supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"},
        {"devolución: emisor de 10 dígitos", "DEVOLUCION",
         [](Value& v) { v["referencia"] = "EG01-77"; v["emisor"] = "2050987654"; }, dev},
        {"devolución: emisor con letra", "DEVOLUCION",
         [](Value& v) { v["referencia"] = "EG01-77"; v["emisor"] = "2050987654X"; }, dev},
        {"devolución: sin reingreso", "DEVOLUCION",
         [](Value& v) { v["referencia"] = "EG01-77"; v.erase("reingreso"); }, dev},
        {"devolución: reingreso falso", "DEVOLUCION",
         [](Value& v) { v["referencia"] = "EG01-77"; v["reingreso"] = false; }, ""},
        {"devolución: referencia que no es guía", "DEVOLUCION", [](Value&) {}, dev},
        {"devolución: sin ítem", "DEVOLUCION", [](Value& v) { v["referencia"] = "EG01-77"; v["guia_id"] = 0; }, dev},
        {"modo desconocido", "RESTAURAR", [](Value&) {}, "Operación no válida"},
        {"modo desconocido con motivo corto", "RESTAURAR", [](Value& v) { v["motivo"] = "x"; }, confirme},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        Value v = base(c.modo);
        // Changes the raw JSON before it is decoded, so a row goes through decoding, normalising
        // and validating in that order, from a fresh base that no earlier row has touched.
        c.cambio(v);
        auto in = qz::decodeRegularizacionInput(v);
        // No row may fail at decoding, since the table is about rules and not types. The assertion
        // also guards the dereference of `in` below.
        ASSERT_TRUE(in) << in.error();
        qz::normalizarRegularizacion(*in);
        auto s = qz::validarRegularizacion(*in);
        if (c.want.empty()) {
            EXPECT_TRUE(s) << s.error();
        } else {
            // Stops here if the input was accepted, because there is then no error to compare on
            // the next line.
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.want);
        }
    }
}

TEST(ValidarRegularizacion, LecturaYDatos) {
    Value v = base(" devolucion ");
    v["referencia"] = " eg01-77 ";
    // Left out rather than false: the stored data must show null, so that an unanswered question
    // is not recorded as a "no".
    v.erase("reingreso");
    auto in = qz::decodeRegularizacionInput(v);
    ASSERT_TRUE(in);
    qz::normalizarRegularizacion(*in);
    EXPECT_EQ(in->NroGuia, "T001-12");
    EXPECT_EQ(in->Modo, "DEVOLUCION");
    EXPECT_EQ(in->Referencia, "EG01-77");
    Value datos = qz::datosRegularizacion(*in);
    EXPECT_TRUE(datos["reingreso"].is_null());
    EXPECT_EQ(datos["guia_id"], 41);
    EXPECT_EQ(datos["motivo"], "Sin traslado");

    // Each value holds one field of the wrong type. Nothing is converted: 4.5 is not cut to an id,
    // "true" is no boolean, "1" no quantity and 1 no yes.
    for (Value malo : {Value{{"guia_id", 4.5}}, Value{{"confirmado", "true"}}, Value{{"cantidad", "1"}},
                       Value{{"reingreso", 1}}, Value{{"motivo", 3}}})
        EXPECT_FALSE(qz::decodeRegularizacionInput(malo)) << malo.dump();
}

}  // namespace
