// The despatch JSON as a pure function of guide rows, order lines, the company profile and the
// clock: whole documents compared as parsed JSON, the code tables, the transport modalities,
// the item matching, the stored copy, the enrichment of older rows and the checks before a send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "guides/despacho_json.h"
#include "guides/hora_lima.h"
#include "masterdata/codigos.h"
#include "masterdata/distritos.h"

namespace {

using qz::Rows;
using qz::Value;

std::tm reloj() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 5;
    return t;
}

const qz::CompanyProfile kPerfil{"QUIRSOLA INGENIERIA S.A.C.", "AV. LOS INGENIEROS 123, LIMA"};

// A guide row as the gateway answers it: numbers as doubles, detalle_json as an object.
Value fila(std::string producto = "P-001", double cantidad = 2, double idLinea = 501) {
    return Value{
        {"id", 11.0},
        {"nro_guia", "T001-00000045"},
        {"fecha", "14/12/2026"},
        {"nro_oc_asociada", "OC-2026-07701"},
        {"codigo_producto", producto},
        {"cantidad_despachada", cantidad},
        {"bd_control_id", idLinea},
        {"estado", "REGISTRADA INTERNA"},
        {"estado_sunat", "NO ENVIADA"},
        {"punto_partida", "JR. LOS PROVEEDORES 45, ATE"},
        {"punto_llegada", "AV. INDUSTRIAL 900, CALLAO"},
        {"destinatario_ruc", "20601234567"},
        {"destinatario_nombre", "FRIO ANDINO S.A.C."},
        {"proyecto", "PLANTA NORTE"},
        {"centro_costo", "190771-GR-2026"},
        {"motivo_traslado", "VENTA"},
        {"peso_total", 120.5},
        {"fecha_entrega", "2026-12-16"},
        {"modalidad_transporte", "AGENCIA DE TRANSPORTE"},
        {"transportista_ruc", "20498765432"},
        {"transportista_razon", "TRANSPORTES CHASKI E.I.R.L."},
        {"transportista_mtc", "MTC-1502"},
        {"placa", "abc-123"},
        {"conductor_doc", "45678901"},
        {"detalle_json",
         {{"ubigeo_partida", "150103"},
          {"ubigeo_llegada", "070101"},
          {"motivo_otros", ""},
          {"observacion", "PROY: PLANTA NORTE - CC: 190771-GR-2026"},
          {"conductor_nombres", "ROSA"},
          {"conductor_apellidos", "QUISPE MAMANI"},
          {"conductor_licencia", " q45678901 "}}},
    };
}

Value linea(double id, std::string producto, std::string um, std::string descripcion) {
    return Value{{"id", id},          {"nro_oc", "oc-2026-07701"}, {"cod_prod", producto},
                 {"um", um},          {"descripcion", descripcion}, {"ruc", "20509876543"},
                 {"cliente", "CONSTRUCTORA PACHACAMAC S.A."}, {"lugar_entrega", "AV. INDUSTRIAL 900, CALLAO"},
                 {"proyecto", "PLANTA NORTE"}, {"centro_costo", "190771-GR-2026"}};
}

Rows lineas() {
    return {linea(502, "P-002", "Kg", "CABLE NH 4MM"), linea(501, "p-001", "und", "TABLERO ELECTRICO 24 POLOS")};
}

qz::Result<Value> construir(const Rows& filas, const Rows& ls = lineas()) {
    return qz::buildGuidePayload(filas, ls, kPerfil, reloj());
}

TEST(DespachoJSON, AgenciaConVehiculoYConductorDocumentoCompleto) {
    Rows filas = {fila("P-001", 2, 501), fila("P-002", 7.25, 502)};
    auto p = construir(filas);
    ASSERT_TRUE(p) << p.error();
    const Value want = Value::parse(R"({
      "version": "2022", "tipoDoc": "09", "serie": "T001", "correlativo": "45",
      "fechaEmision": "2026-12-14T09:07:05-05:00",
      "company": {"ruc": "20555000123", "razonSocial": "QUIRSOLA INGENIERIA S.A.C.",
                  "nombreComercial": "QUIRSOLA INGENIERIA S.A.C.",
                  "address": {"ubigueo": "150103", "direccion": "AV. LOS INGENIEROS 123, LIMA"}},
      "destinatario": {"tipoDoc": "6", "numDoc": "20601234567", "rznSocial": "FRIO ANDINO S.A.C.",
                       "address": {"direccion": "AV. INDUSTRIAL 900, CALLAO"}},
      "envio": {
        "codTraslado": "01", "desTraslado": "VENTA", "modTraslado": "01",
        "fecTraslado": "2026-12-16T00:00:00-05:00", "fecInicioTraslado": "2026-12-16T00:00:00-05:00",
        "fecEntregaBienes": "2026-12-16T00:00:00-05:00", "fechaEntregaBienes": "2026-12-16T00:00:00-05:00",
        "pesoTotal": 120.5, "undPesoTotal": "KGM",
        "partida": {"ubigueo": "150103", "direccion": "JR. LOS PROVEEDORES 45, ATE"},
        "llegada": {"ubigueo": "070101", "direccion": "AV. INDUSTRIAL 900, CALLAO"},
        "transportista": {"tipoDoc": "6", "numDoc": "20498765432", "rznSocial": "TRANSPORTES CHASKI E.I.R.L.",
                          "nroMtc": "MTC-1502", "mtc": "MTC-1502",
                          "placa": "ABC123", "choferTipoDoc": "1", "choferDoc": "45678901"},
        "vehiculo": {"placa": "ABC123"},
        "choferes": [{"tipo": "Principal", "tipoDoc": "1", "nroDoc": "45678901", "licencia": "Q45678901",
                      "nombres": "ROSA", "apellidos": "QUISPE MAMANI"}],
        "indicadores": ["SUNAT_Envio_IndicadorVehiculoConductoresTransp"]
      },
      "details": [
        {"codigo": "P-001", "descripcion": "TABLERO ELECTRICO 24 POLOS", "unidad": "NIU", "cantidad": 2},
        {"codigo": "P-002", "descripcion": "CABLE NH 4MM", "unidad": "KGM", "cantidad": 7.25}
      ],
      "observacion": "PROY: PLANTA NORTE - CC: 190771-GR-2026"
    })");
    EXPECT_EQ(*p, want) << p->dump(2);
    EXPECT_TRUE(qz::validateGuidePayload(*p));
}

TEST(DespachoJSON, VehiculoM1LSoloPlaca) {
    Value f = fila();
    f["modalidad_transporte"] = "VEHÍCULO MENOR M1/L";
    f["placa"] = "abc 123";
    f["transportista_ruc"] = "";
    f["transportista_razon"] = "";
    auto p = construir({f});
    ASSERT_TRUE(p) << p.error();
    const Value want = Value::parse(R"({
        "codTraslado": "01", "desTraslado": "VENTA", "modTraslado": "01",
        "fecTraslado": "2026-12-16T00:00:00-05:00", "fecInicioTraslado": "2026-12-16T00:00:00-05:00",
        "fecEntregaBienes": "2026-12-16T00:00:00-05:00", "fechaEntregaBienes": "2026-12-16T00:00:00-05:00",
        "pesoTotal": 120.5, "undPesoTotal": "KGM",
        "partida": {"ubigueo": "150103", "direccion": "JR. LOS PROVEEDORES 45, ATE"},
        "llegada": {"ubigueo": "070101", "direccion": "AV. INDUSTRIAL 900, CALLAO"},
        "transportista": {"placa": "ABC123"},
        "vehiculo": {"placa": "ABC123"},
        "indicadores": ["SUNAT_Envio_IndicadorTrasladoVehiculoM1L"],
        "vehiculoM1L": true
    })");
    EXPECT_EQ((*p)["envio"], want) << (*p)["envio"].dump(2);
}

TEST(DespachoJSON, ConfigurarM1LReemplazaTransporteDeAgencia) {
    Value envio = {{"transportista", {{"tipoDoc", "6"}, {"numDoc", "20498765432"}}},
                   {"choferes", Value::array({Value{{"nroDoc", "45678901"}}})}};
    ASSERT_TRUE(qz::configurarEnvioM1L(envio, "b7k-942"));
    EXPECT_EQ(envio["transportista"], (Value{{"placa", "B7K942"}}));
    EXPECT_FALSE(envio.contains("choferes"));

    Value intacto = {{"modTraslado", "01"}};
    auto st = qz::configurarEnvioM1L(intacto, "ab-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Para vehículo M1/L indique una placa válida de 6 a 8 caracteres alfanuméricos");
    EXPECT_EQ(intacto, (Value{{"modTraslado", "01"}}));
}

TEST(DespachoJSON, CamposDeCabecera) {
    struct Case {
        const char* name;
        const char* columna;
        Value valor;
        const char* puntero;  // JSON pointer into the document
        Value want;
    } cases[] = {
        {"correlativo sin ceros", "nro_guia", "T001-00000045", "/correlativo", "45"},
        {"correlativo todo ceros", "nro_guia", "T001-0000", "/correlativo", "0"},
        {"serie antes del primer guion", "nro_guia", "EG07-12-3", "/serie", "EG07"},
        {"después del primer guion", "nro_guia", "EG07-012-3", "/correlativo", "12-3"},
        {"RUC con guion y espacios", "destinatario_ruc", " 20-6012 34567 ", "/destinatario/numDoc", "20601234567"},
        {"RUC da tipo 6", "destinatario_ruc", "20-601234567", "/destinatario/tipoDoc", "6"},
        {"DNI da tipo 1", "destinatario_ruc", "45678901", "/destinatario/tipoDoc", "1"},
        {"otra cantidad de dígitos da tipo 1", "destinatario_ruc", "1234567890", "/destinatario/tipoDoc", "1"},
        {"fecha de guía yyyy-mm-dd", "fecha", "2026-01-02", "/fechaEmision", "2026-01-02T09:07:05-05:00"},
        {"fecha de guía d/m/yyyy", "fecha", "2/1/2026", "/fechaEmision", "2026-01-02T09:07:05-05:00"},
        {"fecha de guía ilegible: hoy", "fecha", "mañana", "/fechaEmision", "2026-12-15T09:07:05-05:00"},
        {"entrega dd/mm/yyyy", "fecha_entrega", "03/01/2027", "/envio/fecEntregaBienes", "2027-01-03T00:00:00-05:00"},
        {"entrega ilegible: hoy", "fecha_entrega", "", "/envio/fecInicioTraslado", "2026-12-15T00:00:00-05:00"},
        {"peso guardado como texto", "peso_total", "1,250.5", "/envio/pesoTotal", 1250.5},
        {"MTC en blanco sin claves", "transportista_mtc", "  ", "/envio/transportista",
         Value{{"tipoDoc", "6"}, {"numDoc", "20498765432"}, {"rznSocial", "TRANSPORTES CHASKI E.I.R.L."},
               {"placa", "ABC123"}, {"choferTipoDoc", "1"}, {"choferDoc", "45678901"}}},
    };
    for (auto& c : cases) {
        Value f = fila();
        f[c.columna] = c.valor;
        auto p = construir({f});
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ(p->at(Value::json_pointer(c.puntero)), c.want) << c.name;
    }
}

TEST(DespachoJSON, UbigeosYObservacionDelDetalle) {
    const std::string trescientos(300, 'X');
    const std::string conTildes = std::string(247, 'A') + "ÑÉ";  // 249 code points, more bytes
    struct Case {
        const char* name;
        const char* clave;
        Value valor;
        const char* puntero;
        Value want;  // null: the key is absent
    } cases[] = {
        {"partida 000000 vacía en envío", "ubigeo_partida", "000000", "/envio/partida/ubigueo", ""},
        {"partida 000000 vacía en empresa", "ubigeo_partida", "000000", "/company/address/ubigueo", ""},
        {"partida de cinco dígitos", "ubigeo_partida", "15010", "/envio/partida/ubigueo", ""},
        {"llegada con espacios", "ubigeo_llegada", " 070101 ", "/envio/llegada/ubigueo", "070101"},
        {"llegada no numérica", "ubigeo_llegada", "07O101", "/envio/llegada/ubigueo", ""},
        {"observación de 300 cortada", "observacion", trescientos, "/observacion", std::string(248, 'X')},
        {"corte por caracteres, no bytes", "observacion", conTildes, "/observacion", std::string(247, 'A') + "Ñ"},
        {"observación en blanco sin clave", "observacion", "   ", "/observacion", nullptr},
    };
    for (auto& c : cases) {
        Value f = fila();
        f["detalle_json"][c.clave] = c.valor;
        auto p = construir({f});
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        const Value::json_pointer ptr(c.puntero);
        if (c.want.is_null()) {
            EXPECT_FALSE(p->contains(ptr)) << c.name;
            continue;
        }
        EXPECT_EQ(p->at(ptr), c.want) << c.name;
    }
}

TEST(DespachoJSON, DetalleGuardadoComoTexto) {
    Value f = fila();
    f["detalle_json"] = f["detalle_json"].dump();
    auto p = construir({f});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)["envio"]["llegada"]["ubigueo"], "070101");
    EXPECT_EQ((*p)["envio"]["choferes"][0]["nombres"], "ROSA");
}

TEST(DespachoJSON, Motivos) {
    struct Case {
        const char* name;
        const char* motivo;
        Value otros;
        const char* cod;
        const char* des;
    } cases[] = {
        {"venta", " venta ", "", "01", "VENTA"},
        {"compra", "Compra", "", "02", "COMPRA"},
        {"devolución con tilde", "Devolución", "", "06", "DEVOLUCION"},
        {"devolucion sin tilde", "DEVOLUCION", "", "06", "DEVOLUCION"},
        {"entre establecimientos", "traslado entre establecimientos de la misma empresa", "", "04",
         "TRASLADO ENTRE ESTABLECIMIENTOS DE LA MISMA EMPRESA"},
        {"otros con motivo", "OTROS", " PRESTAMO ", "13", "PRESTAMO"},
        {"otros sin motivo", "OTROS", "", "13", "OTROS"},
        {"otros sin clave", "otros", nullptr, "13", "OTROS"},
        {"texto libre", "Exhibición", "", "13", "EXHIBICIÓN"},
        {"motivo_otros no cambia un código fijo", "VENTA", "PRESTAMO", "01", "VENTA"},
    };
    for (auto& c : cases) {
        Value f = fila();
        f["motivo_traslado"] = c.motivo;
        if (c.otros.is_null())
            f["detalle_json"].erase("motivo_otros");
        else
            f["detalle_json"]["motivo_otros"] = c.otros;
        auto p = construir({f});
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ((*p)["envio"]["codTraslado"], c.cod) << c.name;
        EXPECT_EQ((*p)["envio"]["desTraslado"], c.des) << c.name;
    }
}

TEST(DespachoJSON, Unidades) {
    struct Case {
        const char* um;
        const char* want;
    } cases[] = {
        {"und", "NIU"},  {"", "NIU"},      {" Unidades ", "NIU"}, {"glb", "NIU"},    {"Jgo", "NIU"},
        {"Kg", "KGM"},   {"kilogramo", "KGM"}, {"m", "MTR"},     {"Metro", "MTR"},  {"m²", "MTK"},
        {"M2", "MTK"},   {"m³", "MTQ"},    {"lt", "LTR"},        {"hr", "HUR"},     {"Día", "DAY"},
        {"dia", "DAY"},  {"servicios", "ZZ"}, {"KGM", "KGM"},    {"NIU", "NIU"},    {"METROS", "METROS"},
        {"CAJA", "CAJA"}, {"caja", "caja"},
    };
    for (auto& c : cases) EXPECT_EQ(qz::unidadSunat(c.um), c.want) << "'" << c.um << "'";
}

TEST(DespachoJSON, ItemsYSusLineas) {
    struct Case {
        const char* name;
        Rows filas;
        Rows lineas;
        Value wantDetails;  // null when the build must fail
        const char* wantError;
    } cases[] = {
        {"línea por OC, código e id en cualquier mayúscula",
         {fila("p-002", 3, 502)},
         lineas(),
         Value::parse(R"([{"codigo":"p-002","descripcion":"CABLE NH 4MM","unidad":"KGM","cantidad":3}])"),
         nullptr},
        {"id manda entre versiones de la línea",
         {fila("P-001", 1, 400)},
         {linea(501, "P-001", "kg", "VERSION NUEVA"), linea(400, "P-001", "m", "VERSION ANTERIOR")},
         Value::parse(R"([{"codigo":"P-001","descripcion":"VERSION ANTERIOR","unidad":"MTR","cantidad":1}])"),
         nullptr},
        {"sin id: la primera línea de la lista",
         {fila("P-001", 1, 0)},
         {linea(501, "P-001", "kg", "VERSION NUEVA"), linea(400, "P-001", "m", "VERSION ANTERIOR")},
         Value::parse(R"([{"codigo":"P-001","descripcion":"VERSION NUEVA","unidad":"KGM","cantidad":1}])"),
         nullptr},
        {"sin id y sin línea: NIU y su código",
         {fila("P-009", 4, 0)},
         lineas(),
         Value::parse(R"([{"codigo":"P-009","descripcion":"P-009","unidad":"NIU","cantidad":4}])"),
         nullptr},
        {"id nulo cuenta como sin id",
         {[] { Value f = fila("P-009", 4, 0); f["bd_control_id"] = nullptr; return f; }()},
         {},
         Value::parse(R"([{"codigo":"P-009","descripcion":"P-009","unidad":"NIU","cantidad":4}])"),
         nullptr},
        {"línea borrada con id: error", {fila("P-001", 2, 501)}, {linea(502, "P-002", "kg", "CABLE")}, nullptr,
         "El ítem original 501 de la guía no coincide con la OC/producto P-001"},
        {"id de otra OC: error",
         {fila("P-001", 2, 501)},
         {[] {
             Value l = linea(501, "P-001", "und", "TABLERO");
             l["nro_oc"] = "OC-2026-07702";
             return l;
         }()},
         nullptr,
         "El ítem original 501 de la guía no coincide con la OC/producto P-001"},
    };
    for (auto& c : cases) {
        auto p = construir(c.filas, c.lineas);
        if (c.wantError) {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error(), c.wantError) << c.name;
            continue;
        }
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ((*p)["details"], c.wantDetails) << c.name;
    }
}

TEST(DespachoJSON, ErroresDeConstruccion) {
    auto con = [](std::initializer_list<std::pair<const char*, Value>> cambios) {
        Value f = fila();
        for (auto& [k, v] : cambios) {
            if (std::string(k).starts_with("detalle."))
                f["detalle_json"][std::string(k).substr(8)] = v;
            else
                f[k] = v;
        }
        return f;
    };
    const std::string agencia(qz::kErrAgenciaConductor);
    struct Case {
        const char* name;
        Rows filas;
        std::string want;
    } cases[] = {
        {"sin filas", {}, "guía vacía"},
        {"número sin guion", {con({{"nro_guia", "T00145"}})}, "correlativo de guía inválido"},
        {"modalidad desconocida", {con({{"modalidad_transporte", "PROPIO"}})}, "Modalidad de transporte no reconocida"},
        {"modalidad vacía", {con({{"modalidad_transporte", nullptr}})}, "Modalidad de transporte no reconocida"},
        {"M1/L con placa corta", {con({{"modalidad_transporte", "M1/L"}, {"placa", "AB1"}})},
         "Para vehículo M1/L indique una placa válida de 6 a 8 caracteres alfanuméricos"},
        {"agencia con RUC de 10", {con({{"transportista_ruc", "2049876543"}})}, "RUC o razón social de agencia incompletos"},
        {"agencia sin razón", {con({{"transportista_razon", " "}})}, "RUC o razón social de agencia incompletos"},
        {"apellido vacío", {con({{"detalle.conductor_apellidos", ""}})}, agencia},
        {"nombres vacíos", {con({{"detalle.conductor_nombres", nullptr}})}, agencia},
        {"DNI de 7", {con({{"conductor_doc", "4567890"}})}, agencia},
        {"DNI con letra", {con({{"conductor_doc", "4567890A"}})}, agencia},
        {"licencia corta", {con({{"detalle.conductor_licencia", "Q12"}})}, agencia},
        {"licencia con guion", {con({{"detalle.conductor_licencia", "Q-4567890"}})}, agencia},
        {"placa vacía con DNI", {con({{"placa", " - "}})}, agencia},
        {"placa sin DNI", {con({{"conductor_doc", ""}})}, agencia},
    };
    for (auto& c : cases) {
        auto p = construir(c.filas);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error(), c.want) << c.name;
    }
}

TEST(DespachoJSON, AgenciaSinVehiculoNiConductor) {
    Value f = fila();
    f["placa"] = " ";
    f["conductor_doc"] = "";
    f["detalle_json"]["conductor_nombres"] = "";
    f["transportista_ruc"] = "20-498765432";
    auto p = construir({f});
    ASSERT_TRUE(p) << p.error();
    const Value& envio = (*p)["envio"];
    EXPECT_EQ(envio["transportista"], (Value{{"tipoDoc", "6"}, {"numDoc", "20498765432"},
                                             {"rznSocial", "TRANSPORTES CHASKI E.I.R.L."},
                                             {"nroMtc", "MTC-1502"}, {"mtc", "MTC-1502"}}));
    for (const char* k : {"vehiculo", "choferes", "indicadores", "vehiculoM1L"}) EXPECT_FALSE(envio.contains(k)) << k;
}

TEST(DespachoJSON, CopiaGuardada) {
    const Value guardado = Value::parse(R"({"serie":"T001","correlativo":"45","company":{"razonSocial":"ANTERIOR"}})");
    struct Case {
        const char* name;
        Rows filas;
        bool found;
    } cases[] = {
        {"sin filas", {}, false},
        {"objeto", {Value{{"detalle_json", {{"sunat_payload", guardado}}}}}, true},
        {"detalle como texto", {Value{{"detalle_json", Value{{"sunat_payload", guardado}}.dump()}}}, true},
        {"payload como texto", {Value{{"detalle_json", {{"sunat_payload", guardado.dump()}}}}}, true},
        {"objeto vacío", {Value{{"detalle_json", {{"sunat_payload", Value::object()}}}}}, false},
        {"sin clave", {Value{{"detalle_json", {{"observacion", "X"}}}}}, false},
        {"detalle nulo", {Value{{"detalle_json", nullptr}}}, false},
        {"solo cuenta la primera fila", {Value{{"detalle_json", nullptr}}, Value{{"detalle_json", {{"sunat_payload", guardado}}}}},
         false},
    };
    for (auto& c : cases) {
        auto s = qz::guidePayloadSnapshot(c.filas);
        EXPECT_EQ(s.has_value(), c.found) << c.name;
        if (s && c.found) { EXPECT_EQ(*s, guardado) << c.name; }
    }
}

TEST(DespachoJSON, Validacion) {
    Value base = *construir({fila()});
    auto con = [&](const char* puntero, Value v) {
        Value p = base;
        p[Value::json_pointer(puntero)] = std::move(v);
        return p;
    };
    struct Case {
        const char* name;
        Value payload;
        const char* want;  // nullptr: valid
    } cases[] = {
        {"completo", base, nullptr},
        {"sin documento", con("/destinatario/numDoc", ""), "destinatario incompleto: falta RUC/DNI o razón social del cliente del C.C."},
        {"razón en blanco", con("/destinatario/rznSocial", "  "), "destinatario incompleto: falta RUC/DNI o razón social del cliente del C.C."},
        {"sin destinatario", [&] { Value p = base; p.erase("destinatario"); return p; }(),
         "destinatario incompleto: falta RUC/DNI o razón social del cliente del C.C."},
        {"partida vacía", con("/envio/partida/direccion", ""), "punto de partida vacío: falta domicilio fiscal del proveedor"},
        {"llegada vacía", con("/envio/llegada/direccion", nullptr), "punto de llegada vacío: falta lugar de entrega de la OC"},
        {"13 sin descripción", [&] { Value p = con("/envio/codTraslado", "13"); p["envio"]["desTraslado"] = ""; return p; }(),
         "motivo de traslado incompleto"},
        {"01 sin descripción pasa", con("/envio/desTraslado", ""), nullptr},
        {"sin ítems", con("/details", Value::array()), "guía sin ítems"},
        {"details ausente", [&] { Value p = base; p.erase("details"); return p; }(), "guía sin ítems"},
        {"orden de las comprobaciones", [&] { Value p = con("/destinatario/numDoc", ""); p["details"] = Value::array(); return p; }(),
         "destinatario incompleto: falta RUC/DNI o razón social del cliente del C.C."},
        {"envío guardado como texto",
         [&] { Value p = base; p["envio"] = p["envio"].dump(); return p; }(), nullptr},
        {"partida vacía dentro de un envío en texto",
         [&] { Value p = con("/envio/partida/direccion", ""); p["envio"] = p["envio"].dump(); return p; }(),
         "punto de partida vacío: falta domicilio fiscal del proveedor"},
        // What the despatch service refuses, refused before a claim.
        {"ubigeo de partida vacío", con("/envio/partida/ubigueo", ""), "ubigeo de partida vacío o inválido"},
        {"ubigeo de llegada ficticio", con("/envio/llegada/ubigueo", "000000"), "ubigeo de llegada vacío o inválido"},
        {"documento de 10 dígitos", con("/destinatario/numDoc", "2060123456"),
         "el documento del destinatario debe tener 8 u 11 dígitos"},
        {"DNI de 8 dígitos pasa", con("/destinatario/numDoc", "45678901"), nullptr},
        {"unidad fuera del catálogo", con("/details/0/unidad", "BOLSA"),
         "unidad de medida \"BOLSA\" no es un código SUNAT (catálogo 03) en el ítem 1"},
        {"dirección de 101 caracteres", con("/envio/llegada/direccion", std::string(101, 'A')),
         "dirección de llegada supera 100 caracteres"},
        {"dirección de 100 letras con tilde pasa", con("/envio/llegada/direccion", [] {
             std::string t;
             for (int i = 0; i < 100; ++i) t += "Ñ";
             return t;
         }()), nullptr},
        {"razón social del transportista larga", con("/envio/transportista/rznSocial", std::string(101, 'T')),
         "razón social del transportista supera 100 caracteres"},
        {"descripción del motivo larga", con("/envio/desTraslado", std::string(101, 'M')),
         "descripción del motivo de traslado supera 100 caracteres"},
        {"descripción de ítem de 251", con("/details/0/descripcion", std::string(251, 'D')),
         "descripción supera 250 caracteres en el ítem 1"},
        {"código de ítem de 17", con("/details/0/codigo", std::string(17, 'C')),
         "código de producto supera 16 caracteres en el ítem 1"},
        {"observación de 251", con("/observacion", std::string(251, 'O')), "observación supera 250 caracteres"},
        {"distrito de llegada inexistente", con("/envio/llegada/ubigueo", "999999"),
         "ubigeo de llegada 999999 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"distrito de partida inexistente", con("/envio/partida/ubigueo", "150145"),
         "ubigeo de partida 150145 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"último distrito de la lista pasa", con("/envio/llegada/ubigueo", "250401"), nullptr},
        {"traslado antes de la emisión", con("/envio/fecTraslado", "2026-12-13T00:00:00-05:00"),
         "la fecha de traslado 13/12/2026 es anterior a la fecha de emisión 14/12/2026"},
        {"traslado el día de la emisión pasa", con("/envio/fecTraslado", "2026-12-14T00:00:00-05:00"), nullptr},
        {"peso cero", con("/envio/pesoTotal", 0), "el peso total debe ser mayor que 0"},
        {"peso negativo", con("/envio/pesoTotal", -3), "el peso total debe ser mayor que 0"},
        {"descripción de ítem en blanco", con("/details/0/descripcion", "  "), "descripción vacía en el ítem 1"},
        {"cantidad cero", con("/details/0/cantidad", 0), "la cantidad debe ser mayor que 0 en el ítem 1"},
        {"cantidad negativa", con("/details/0/cantidad", -1), "la cantidad debe ser mayor que 0 en el ítem 1"},
    };
    for (auto& c : cases) {
        auto st = qz::validateGuidePayload(c.payload);
        if (!c.want) {
            EXPECT_TRUE(st) << c.name << ": " << st.error();
            continue;
        }
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error(), c.want) << c.name;
    }
}

// Rows written by other programs reach the check as the build reads them: each is refused before
// a claim, naming what the service would refuse.
TEST(DespachoJSON, FilasQueElServicioRechazaria) {
    struct Case {
        const char* name;
        std::function<void(Value&)> cambio;  // on each row
        Rows lineas;
        const char* want;
    } cases[] = {
        {"como las escribe el registro", [](Value&) {}, lineas(), nullptr},
        {"entrega antes de la fecha de la guía", [](Value& f) { f["fecha_entrega"] = "13/12/2026"; }, lineas(),
         "la fecha de traslado 13/12/2026 es anterior a la fecha de emisión 14/12/2026"},
        {"distrito 999999", [](Value& f) { f["detalle_json"]["ubigeo_llegada"] = "999999"; }, lineas(),
         "ubigeo de llegada 999999 no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)"},
        {"peso 0", [](Value& f) { f["peso_total"] = 0.0; }, lineas(), "el peso total debe ser mayor que 0"},
        {"peso como texto vacío", [](Value& f) { f["peso_total"] = ""; }, lineas(), "el peso total debe ser mayor que 0"},
        {"cantidad 0", [](Value& f) { f["cantidad_despachada"] = 0.0; }, lineas(),
         "la cantidad debe ser mayor que 0 en el ítem 1"},
        {"línea sin descripción", [](Value&) {}, {linea(501, "P-001", "und", " ")}, "descripción vacía en el ítem 1"},
        {"sin línea ni código", [](Value& f) { f["codigo_producto"] = ""; f["bd_control_id"] = nullptr; }, lineas(),
         "descripción vacía en el ítem 1"},
    };
    for (auto& c : cases) {
        Value f = fila();
        c.cambio(f);
        auto p = construir({f}, c.lineas);
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        auto st = qz::validateGuidePayload(*p);
        if (!c.want) {
            EXPECT_TRUE(st) << c.name << ": " << st.error();
            continue;
        }
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error(), c.want) << c.name;
    }
}

// The list of districts carried in the program: INEI's 1,892 codes of catalogue 13.
TEST(DespachoJSON, ListaDeDistritos) {
    EXPECT_EQ(qz::cantidadDistritosINEI(), 1892u);
    for (const char* codigo : {"010101", "070101", "150101", "150103", "150144", " 150122 ", "250401"})
        EXPECT_TRUE(qz::distritoINEI(codigo)) << codigo;
    for (const char* codigo : {"", "000000", "999999", "150145", "15010", "1501011", "15O101", "ubigeo"})
        EXPECT_FALSE(qz::distritoINEI(codigo)) << codigo;
}

TEST(DespachoJSON, DomicilioDelMaestro) {
    struct Case {
        const char* name;
        std::optional<Value> maestro;
        const char* want;
    } cases[] = {
        {"sin fila", std::nullopt, "AV. INDUSTRIAL 900, CALLAO"},
        {"mismo RUC con domicilio", Value{{"ruc", "20601234567"}, {"domicilio_fiscal", " AV. ARGENTINA 2020, LIMA "}},
         "AV. ARGENTINA 2020, LIMA"},
        {"RUC distinto", Value{{"ruc", "20601234568"}, {"domicilio_fiscal", "OTRA"}}, "AV. INDUSTRIAL 900, CALLAO"},
        {"domicilio en blanco", Value{{"ruc", "20601234567"}, {"domicilio_fiscal", " "}}, "AV. INDUSTRIAL 900, CALLAO"},
    };
    for (auto& c : cases) {
        Value p = *construir({fila()});
        qz::aplicarDomicilioMaestro(p, c.maestro);
        EXPECT_EQ(p["destinatario"]["address"], (Value{{"direccion", c.want}})) << c.name;
        EXPECT_EQ(p["envio"]["llegada"]["direccion"], "AV. INDUSTRIAL 900, CALLAO") << c.name;
    }
}

// ---- enrichment of older rows ----

qz::CatalogoCC catalogo() {
    qz::CatalogoCC c;
    qz::CentroCostoVista v;
    v.CCBase = "190771-GR-2026";
    v.Proyecto = " PLANTA NORTE ";
    v.Cliente = "FRIO ANDINO S.A.C.";
    v.RUC = "20601234567";
    c.filas.push_back(v);
    c.indice[qz::normalizarCC(v.CCBase)] = 0;
    return c;
}

Value filaAntigua() {
    Value f = fila();
    for (const char* k : {"centro_costo", "proyecto", "destinatario_ruc", "destinatario_nombre", "punto_partida",
                          "punto_llegada", "fecha_entrega"})
        f[k] = "";
    return f;
}

TEST(DespachoJSON, EnriquecerFilasAntiguas) {
    int consultas = 0;
    qz::BuscarProveedor proveedor = [&](std::string_view ruc, std::string_view nombre) {
        ++consultas;
        EXPECT_EQ(ruc, "20509876543");
        EXPECT_EQ(nombre, "CONSTRUCTORA PACHACAMAC S.A.");
        return Value{{"ruc", "20509876543"}, {"domicilio_fiscal", "JR. LOS PROVEEDORES 45, ATE"}};
    };
    Value segunda = filaAntigua();
    segunda["fecha"] = "15/12/2026";
    const Rows leidas = {filaAntigua(), segunda};
    Rows r = qz::enrichGuideRows(leidas, lineas(), catalogo(), proveedor);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(consultas, 1);
    EXPECT_EQ(leidas[0]["punto_partida"], "") << "las filas leídas no cambian";
    for (const Value& f : r) {
        EXPECT_EQ(f["centro_costo"], "190771-GR-2026");
        EXPECT_EQ(f["proyecto"], "PLANTA NORTE");
        EXPECT_EQ(f["destinatario_ruc"], "20601234567");
        EXPECT_EQ(f["destinatario_nombre"], "FRIO ANDINO S.A.C.");
        EXPECT_EQ(f["punto_partida"], "JR. LOS PROVEEDORES 45, ATE");
        EXPECT_EQ(f["punto_llegada"], "AV. INDUSTRIAL 900, CALLAO");
    }
    EXPECT_EQ(r[0]["fecha_entrega"], "14/12/2026");
    EXPECT_EQ(r[1]["fecha_entrega"], "15/12/2026") << "cada fila toma su propia fecha";
    auto p = construir(r);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(qz::validateGuidePayload(*p));
    EXPECT_EQ((*p)["envio"]["fecTraslado"], "2026-12-14T00:00:00-05:00");
}

TEST(DespachoJSON, EnriquecerCasos) {
    qz::BuscarProveedor sinDomicilio = [](std::string_view, std::string_view) { return Value::object(); };
    struct Case {
        const char* name;
        Value fila;
        Rows lineas;
        const char* columna;
        Value want;
    } cases[] = {
        {"lo guardado no se reemplaza", fila(), lineas(), "punto_llegada", "AV. INDUSTRIAL 900, CALLAO"},
        {"sin línea de la OC: C.C. desde CC:",
         [] { Value f = filaAntigua(); f["nro_oc_asociada"] = "CC: 190771-GR-2026"; return f; }(), lineas(),
         "destinatario_nombre", "FRIO ANDINO S.A.C."},
        {"C.C. tomado de la línea", filaAntigua(),
         {linea(501, "P-001", "und", "TABLERO")}, "centro_costo", "190771-GR-2026"},
        {"sin C.C. ni línea: queda en blanco",
         [] { Value f = filaAntigua(); f["nro_oc_asociada"] = "OC-2026-00001"; return f; }(), lineas(),
         "destinatario_ruc", ""},
        {"proveedor sin domicilio: partida en blanco", filaAntigua(), lineas(), "punto_partida", ""},
        {"entrega guardada se conserva", fila(), lineas(), "fecha_entrega", "2026-12-16"},
    };
    for (auto& c : cases) {
        Rows r = qz::enrichGuideRows({c.fila}, c.lineas, catalogo(), sinDomicilio);
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0][c.columna], c.want) << c.name;
    }
}

// The loader keeps of every order line only those of the guide's orders: read from loose rows or
// from a compact table, they are the same lines, and the enrichment and the build over them give
// what they give over every line.
TEST(DespachoJSON, LineasDeLaGuiaComoTodasLasLineas) {
    Value ajena = linea(900, "P-001", "m", "OTRA OC");
    ajena["nro_oc"] = "OC-2026-07702";
    Value rellena = linea(501, "P-001", "und", "TABLERO CON BLANCOS");
    rellena["nro_oc"] = " oc-2026-07701\t";
    Value numerica = linea(7, "P-001", "und", "NUMERO");
    numerica["nro_oc"] = 7701.0;
    const Rows todas = {ajena, linea(502, "P-002", "Kg", "CABLE NH 4MM"), rellena,
                        linea(501, "p-001", "und", "TABLERO ELECTRICO 24 POLOS"), numerica};
    const qz::TablaFilas compacta(todas);
    qz::BuscarProveedor proveedor = [](std::string_view, std::string_view) {
        return Value{{"domicilio_fiscal", "JR. LOS PROVEEDORES 45, ATE"}};
    };
    Value sinOC = filaAntigua();
    sinOC["nro_oc_asociada"] = "CC: 190771-GR-2026";
    const std::vector<Rows> guias = {{fila("P-001", 2, 501), fila("P-002", 7.25, 502)},
                                     {filaAntigua(), fila("P-002", 1, 0)},
                                     {sinOC},
                                     {fila("P-003", 1, 0)}};
    for (size_t i = 0; i < guias.size(); ++i) {
        const Rows sueltas = qz::lineasDeLaGuia(todas, guias[i]);
        EXPECT_EQ(qz::lineasDeLaGuia(compacta, guias[i]), sueltas) << i;
        const Rows completas = qz::enrichGuideRows(guias[i], todas, catalogo(), proveedor);
        EXPECT_EQ(qz::enrichGuideRows(guias[i], sueltas, catalogo(), proveedor), completas) << i;
        auto conTodas = construir(completas, todas);
        auto conLasSuyas = construir(completas, sueltas);
        ASSERT_EQ(bool(conTodas), bool(conLasSuyas)) << i;
        if (conTodas) EXPECT_EQ(*conLasSuyas, *conTodas) << i;
        else EXPECT_EQ(conLasSuyas.error(), conTodas.error()) << i;
    }
    const Rows suyas = qz::lineasDeLaGuia(compacta, guias[0]);
    ASSERT_EQ(suyas.size(), 3u);
    EXPECT_EQ(suyas[1]["descripcion"], "TABLERO CON BLANCOS") << "las líneas guardan su orden";
    EXPECT_TRUE(qz::lineasDeLaGuia(compacta, guias[2]).empty());
}

// Dates go to SUNAT in Lima's time whatever the PC's zone: 03:00 UTC is still the day before there.
TEST(DespachoJSON, HoraDeLimaSinImportarLaZonaDelPC) {
    const char* antes = std::getenv("TZ");
    const std::string guardada = antes ? antes : "";
    for (const char* zona : {"UTC", "Asia/Tokyo", "America/New_York"}) {
        ::setenv("TZ", zona, 1);
        ::tzset();
        EXPECT_EQ(qz::horaLimaRFC3339(1797303600), "2026-12-14T22:00:00-05:00") << zona;
        std::tm t = qz::horaLima(1797303600);
        EXPECT_EQ(t.tm_mday, 14) << zona;
        EXPECT_EQ(t.tm_hour, 22) << zona;
    }
    if (antes) ::setenv("TZ", guardada.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
