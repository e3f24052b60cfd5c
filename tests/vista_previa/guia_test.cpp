// The guide draft: its two refusals, the warnings drawn instead of refusing, the units and
// quantities it shows, the answer of POST /api/guias/vista-previa through the shared gate, and the
// guide entry page's own refusals and escaping.
#include <gtest/gtest.h>

#include <string>

#include "frame/auth.h"
#include "guides/vista_previa_guia.h"
#include "orders/vista_previa.h"

namespace {

using qz::Value;

std::string sesion(const char* estado) {
    return std::string(qz::kSessionCookie) + "=" +
           qz::addSessionForTest(qz::User{"almacen1", "Alicia Almacén", "LOGISTICA", estado});
}

// A complete form of an agency guide with one good of balance 10.
Value formulario() {
    return Value{
        {"nro_oc", "OC-2026-07701"}, {"fecha", "2026-12-15"}, {"motivo", "VENTA"}, {"peso", 12.5},
        {"fecha_entrega", "2026-12-16"}, {"direccion_partida", "AV. INDUSTRIAL 120"},
        {"direccion_llegada", "JR. LOS PINOS 450"}, {"ubigeo_partida", "150101"}, {"ubigeo_llegada", "150103"},
        {"modalidad", "TRANSPORTE PÚBLICO (Agencia con RUC)"}, {"transportista_ruc", "20498765432"},
        {"transportista_razon", "TRANSPORTES CHASKI E.I.R.L."}, {"placa", "ABC-123"}, {"conductor_doc", "45678901"},
        {"observacion", " proy: chiller "}, {"Proyecto", "CHILLER PLANTA ATE"}, {"CC", "190771-GR-2026"},
        {"Destinatario", "FRIO ANDINO S.A.C."}, {"RUC", "20601234567"},
        {"items", Value::array({Value{{"id", 9101}, {"cantidad", 10}}})},
        {"Detalle", Value::array({Value{{"Codigo", "TUB000101"}, {"Descripcion", "TUBO"}, {"UM", "UND"},
                                        {"Cantidad", 10}, {"Saldo", 10}}})},
    };
}

qz::Result<qz::guidePreviewDoc> borrador(const Value& json) {
    auto in = qz::decodeGuidePreviewInput(json);
    if (!in) return qz::Err(in.error());
    return qz::draftGuide(*in, qz::CompanyProfile{"DERVANTIA S.A.C.", "AV. REPÚBLICA 300, LIMA"});
}

Value detalle(size_t n) {
    Value a = Value::array();
    for (size_t i = 0; i < n; ++i) a.push_back({{"Codigo", "P" + std::to_string(i)}, {"Cantidad", 1}, {"Saldo", 1}});
    return a;
}

qz::Response responder(qz::Handler h, const std::string& metodo, const std::string& tipo, const std::string& cuerpo,
                       const std::string& cookie, const std::string& query = "") {
    qz::Request r;
    r.method = metodo;
    r.rawQuery = query;
    r.body = cuerpo;
    if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
    if (!tipo.empty()) r.headers.emplace("Content-Type", tipo);
    qz::Response w;
    h(w, r);
    return w;
}

std::string urlencode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

TEST(BorradorGuia, AvisosEnLugarDeRechazos) {
    struct Caso {
        const char* nombre;
        std::function<void(Value&)> cambio;
        std::vector<std::string> avisos;
    };
    const Caso casos[] = {
        {"completo: sin avisos", [](Value&) {}, {}},
        {"cantidad igual al saldo", [](Value& v) { v["Detalle"][0]["Cantidad"] = 10.0; }, {}},
        {"una diezmilésima sobre el saldo", [](Value& v) { v["Detalle"][0]["Cantidad"] = 10.0001; },
         {"Cantidad superior al saldo: TUB000101"}},
        {"sin bienes", [](Value& v) { v["Detalle"] = Value::array(); }, {"No hay bienes seleccionados"}},
        {"peso cero", [](Value& v) { v["peso"] = 0; }, {"Peso pendiente o inválido"}},
        {"sin llegada", [](Value& v) { v["direccion_llegada"] = ""; }, {"Complete ambas direcciones"}},
        {"sin destinatario", [](Value& v) { v["RUC"] = ""; }, {"Destinatario pendiente"}},
        {"agencia sin razón", [](Value& v) { v["transportista_razon"] = ""; }, {"Complete datos de la agencia"}},
        {"observación de 249 letras", [](Value& v) { v["observacion"] = std::string(249, 'a'); },
         {"Observación supera 248 caracteres"}},
        {"observación de 248 eñes", [](Value& v) {
             std::string s;
             for (int i = 0; i < 248; ++i) s += "ñ";
             v["observacion"] = s;
         }, {}},
        {"en orden de hallazgo", [](Value& v) {
             v["Detalle"][0]["Cantidad"] = 11;
             v["peso"] = -1;
             v["direccion_partida"] = "";
         }, {"Cantidad superior al saldo: TUB000101", "Peso pendiente o inválido", "Complete ambas direcciones"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        Value v = formulario();
        c.cambio(v);
        auto d = borrador(v);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->Advertencias, c.avisos);
    }
}

TEST(BorradorGuia, RechazosMotivoYUnidades) {
    struct Rechazo {
        const char* nombre;
        std::function<void(Value&)> cambio;
        const char* error;  // "" = a draft
    };
    const Rechazo rechazos[] = {
        {"OS", [](Value& v) { v["nro_oc"] = "OS-2026-00001"; }, "Seleccione una OC"},
        {"vacía", [](Value& v) { v["nro_oc"] = ""; }, "Seleccione una OC"},
        {"en minúsculas", [](Value& v) { v["nro_oc"] = "oc-2026-07701"; }, ""},
        {"500 bienes", [](Value& v) { v["Detalle"] = detalle(500); }, ""},
        {"501 bienes", [](Value& v) { v["Detalle"] = detalle(501); }, "Demasiados ítems"},
    };
    for (const auto& c : rechazos) {
        SCOPED_TRACE(c.nombre);
        Value v = formulario();
        c.cambio(v);
        auto d = borrador(v);
        if (*c.error) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error(), c.error);
        } else {
            EXPECT_TRUE(d) << d.error();
        }
    }

    struct Motivo {
        const char *motivo, *otros, *want;
    };
    const Motivo motivos[] = {
        {"otros", "", ""}, {" Otros ", "Traslado a feria", "Traslado a feria"}, {"COMPRA", "ignorado", "COMPRA"},
        {"devolución", "", "DEVOLUCION"},
    };
    for (const auto& m : motivos) {
        SCOPED_TRACE(m.motivo);
        Value v = formulario();
        v["motivo"] = m.motivo;
        v["motivo_otros"] = m.otros;
        auto d = borrador(v);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->MotivoTexto, m.want);
    }

    struct Unidad {
        const char *um, *want;
    };
    const Unidad unidades[] = {{"UND", "NIU"}, {"m²", "MTK"}, {"kg", "KGM"}, {"ROLLO", "ROLLO"}};
    for (const auto& u : unidades) {
        Value v = formulario();
        v["Detalle"][0]["UM"] = u.um;
        auto d = borrador(v);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Detalle[0].UM, u.want) << u.um;
    }
}

TEST(BorradorGuia, VehiculoMenor) {
    Value v = formulario();
    v["modalidad"] = "TRANSPORTE PÚBLICO (Vehículo Menor M1/L)";
    v["placa"] = "x-1";
    auto d = borrador(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Placa, "x-1") << "the plate stays as typed";
    ASSERT_EQ(d->Advertencias.size(), 1u);
    EXPECT_EQ(d->Advertencias[0], "Para vehículo M1/L indique una placa válida de 6 a 8 caracteres alfanuméricos");
    EXPECT_EQ(d->TransRUC + d->TransRazon + d->TransMTC + d->ConductorDoc, "");
    EXPECT_FALSE(d->Agencia);

    v["placa"] = "abc-123";
    d = borrador(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Placa, "ABC123");
    EXPECT_TRUE(d->Advertencias.empty());
}

TEST(BorradorGuia, RespuestaDeLaRuta) {
    const std::string cookie = sesion("ACTIVO");
    Value v = formulario();
    v["Detalle"][0]["Descripcion"] = "<svg onload=alert(1)>";
    v["Detalle"][0]["UM"] = "m²";
    v["Detalle"][0]["Cantidad"] = 2.5;
    auto w = responder(qz::handleGuidePreview, "POST", "application/json", v.dump(), cookie);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.header("Content-Security-Policy"), std::string(qz::kPreviewCSP));
    EXPECT_NE(w.body.find(R"(<head><meta name="quirsola-preview" content="draft">)"), std::string::npos);
    for (const char* parte : {"BORRADOR · SIN VALIDEZ", "NUMERACIÓN PENDIENTE", "RUC 20555000123", "&lt;svg onload=alert(1)&gt;",
                              "<td>MTK</td>", "2.5000", "12.5000", "PROY: CHILLER", "src=\"data:image/png;base64,"})
        EXPECT_NE(w.body.find(parte), std::string::npos) << parte;
    EXPECT_EQ(w.body.find("<svg"), std::string::npos);

    // The new-tab action: the same JSON as the field payload of a form post.
    auto f = responder(qz::handleGuidePreview, "POST", "application/x-www-form-urlencoded",
                       "payload=" + urlencode(formulario().dump()), cookie);
    EXPECT_EQ(f.status, 200) << f.body;
    EXPECT_NE(f.body.find("TUB000101"), std::string::npos);

    struct Caso {
        const char* nombre;
        std::string metodo, tipo, cuerpo, cookie;
        int status;
        std::string texto;
    };
    Value os = formulario();
    os["nro_oc"] = "OS-2026-00001";
    Value muchos = formulario();
    muchos["Detalle"] = detalle(501);
    Value malItem = formulario();
    malItem["Detalle"][0]["Cantidad"] = "diez";
    Value idPartido = formulario();
    idPartido["items"][0]["id"] = 7.5;
    const std::string relleno = formulario().dump();
    const std::string sobre4MiB = "payload=" + urlencode(relleno) + "&x=" + std::string(qz::kPreviewBodyLimit, 'x');
    const Caso casos[] = {
        {"GET", "GET", "", "", cookie, 405, "Método no permitido\n"},
        {"OS", "POST", "application/json", os.dump(), cookie, 400, "Seleccione una OC\n"},
        {"501 bienes", "POST", "application/json", muchos.dump(), cookie, 400, "Demasiados ítems\n"},
        {"cantidad en texto", "POST", "application/json", malItem.dump(), cookie, 400, "Solicitud inválida\n"},
        {"id de ítem fraccionario", "POST", "application/json", idPartido.dump(), cookie, 400, "Solicitud inválida\n"},
        {"sobre 4 MiB", "POST", "application/x-www-form-urlencoded", sobre4MiB, cookie, 400, "Solicitud inválida\n"},
        {"usuario inactivo", "POST", "application/json", relleno, sesion("INACTIVO"), 403, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        auto r = responder(qz::handleGuidePreview, c.metodo, c.tipo, c.cuerpo, c.cookie);
        EXPECT_EQ(r.status, c.status);
        if (!c.texto.empty()) {
            EXPECT_EQ(r.body, c.texto);
        }
        EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    }
}

TEST(PaginaNuevaGuia, RechazosYEscape) {
    auto sin = responder(qz::handleNuevaGuiaPage, "GET", "", "", "");
    EXPECT_EQ(sin.status, 302);
    EXPECT_EQ(sin.header("Location"), "/");

    auto inactivo = responder(qz::handleNuevaGuiaPage, "GET", "", "", sesion("INACTIVO"));
    EXPECT_EQ(inactivo.status, 403);
    EXPECT_EQ(inactivo.body, "Su rol no puede registrar guías\n");

    auto w = responder(qz::handleNuevaGuiaPage, "GET", "", "", sesion("ACTIVO"), "oc=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(w.body.find("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"), std::string::npos);
    EXPECT_NE(w.body.find("window.qzVisorBorrador"), std::string::npos) << "the shared draft viewer";
    EXPECT_NE(w.body.find("<title>Nueva Guía - QUIRSOLA Business Suite</title>"), std::string::npos);
}

}  // namespace
