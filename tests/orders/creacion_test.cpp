// Order creation end to end in-process: real database through the gateway, real sandbox for the
// official identity look-ups.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "frame/settings.h"
#include "orders/lineas.h"
#include "tests/orders/entorno.h"
#include "tests/support/sql.h"

namespace orderstest {
namespace {

using Creacion = ConPila;

// Posts orders to the creation handler and checks the answer together with what reached
// bd_control, bd_pagos and bd_auditoria. Most tests start from ordenBase, change a few fields and
// send the result with crear. The rest of the flow is steered from outside:
// setCreacionHooksForTest replaces the read that confirms a saved order, the wait between reads
// and a step before the database call, while Falla makes inserts into one table fail. Together
// they show which failures undo an order, which leave it in place and what the user is told in
// each case.
Json item(const char* codigo, double cantidad, double precio, const char* desc = "x") {
    return Json{{"codigo", codigo}, {"descripcion", desc}, {"cantidad", cantidad}, {"precio", precio}};
}

TEST_F(Creacion, OrdenNuevaConCompromisoYAuditoria) {
    Json primera = ordenBase();
    // The address is sent in lower case because it has to be recorded in capitals, as the check on
    // bd_direcciones_ruc below expects.
    primera["proveedor_direccion"] = "jr. los alamos 120 - ate";
    auto w = crear(primera);
    ASSERT_EQ(w.status, 200) << w.body;
    Json b = cuerpo(w);
    EXPECT_EQ(b["nro"], "OC-2026-00001");
    // The base order is one unit at 100, so the total with 18% tax is 118. The same figure must
    // appear as the order total, the balance due and the commitment.
    EXPECT_EQ(b["total"], 118.0);
    EXPECT_EQ(b["message"], "Orden creada y compromiso enviado a Tesorería");

    // In PostgreSQL, joining with || gives null as soon as one part is null. This single
    // comparison therefore also proves that none of the listed columns was left null.
    EXPECT_EQ(db.sql("SELECT item_nro || '|' || nro_oc || '|' || fecha || '|' || ruc || '|' || cliente || '|' || "
                     "cliente_final || '|' || cliente_final_ruc || '|' || cc_responsable || '|' || proyecto || '|' || "
                     "centro_costo || '|' || cod_prod || '|' || um || '|' || cant_pedida || '|' || "
                     "saldo_pendiente_despacho || '|' || contacto || '|' || moneda || '|' || responsable || '|' || "
                     "total_con_igv || '|' || saldo_pendiente_pago || '|' || estado_pago || '|' || sin_igv "
                     "FROM bd_control"),
              "1|OC-2026-00001|05/03/2026|20601234567|FRIO ANDINO S.A.C.|CONSTRUCTORA PACHACAMAC S.A.|20509876543|"
              "LUIS|Obra Norte|80-001-2026|ABC000001|M|1|1|Ana Pérez|SOLES|LUIS|118|118|PENDIENTE|false");
    // The commitment uses the currency code PEN where the order line says SOLES. It starts with
    // nothing paid, so the balance equals the total.
    EXPECT_EQ(db.sql("SELECT fecha || '|' || nro_orden || '|' || moneda || '|' || total_oc || '|' || monto_abonado || '|' || "
                     "saldo_pendiente || '|' || nro_operacion || '|' || observacion || '|' || tipo_movimiento || '|' || "
                     "medio_pago || '|' || estado || '|' || usuario FROM bd_pagos"),
              "05/03/2026|OC-2026-00001|PEN|118|0|118||GENERADO AUTOMÁTICAMENTE AL EMITIR OC-2026-00001|COMPROMISO||"
              "PENDIENTE|ORD1");
    EXPECT_EQ(db.sql("SELECT usuario || '|' || nombre_completo || '|' || modulo || '|' || accion || '|' || documento_ref "
                     "|| '|' || detalle_cambio FROM bd_auditoria"),
              "ORD1|Olga Órdenes|ÓRDENES OC/OS|CREACIÓN|OC-2026-00001|Origen:  | CC: 80-001-2026 | Proyecto: Obra Norte | "
              "Proveedor: FRIO ANDINO S.A.C. | Total: 118.00 SOLES | Ítems: 1");
    // The supplier master and its address were recorded before the order.
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'PROVEEDOR' AND ruc = '20601234567'"), "1");
    EXPECT_EQ(count("bd_direcciones_ruc", "fuente = 'SELECCION_OC' AND direccion = 'JR. LOS ALAMOS 120 - ATE'"), "1");

    // The next order gets the next number; "nueva" in lower case is a new order too.
    Json otra = ordenBase();
    otra["guardar_modo"] = " nueva ";
    otra["descuento"] = 10;
    // The order is entered in "dolares", and the commitment must carry the code USD.
    otra["moneda"] = "dolares";
    w = crear(otra);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["nro"], "OC-2026-00002");
    // In cents, the figure the pages show (90 × 1.18 computes as 106.19999999999999).
    EXPECT_EQ(cuerpo(w)["total"], 106.2);
    EXPECT_EQ(db.sql("SELECT moneda || '|' || total_oc FROM bd_pagos WHERE nro_orden = 'OC-2026-00002'"), "USD|106.2");
    // The comparison runs inside the database on float8 values, so a stored 106.19999999999999
    // would give "f" even though it might be displayed as 106.2.
    EXPECT_EQ(db.sql("SELECT total_con_igv = 106.2::float8 FROM bd_control WHERE nro_oc = 'OC-2026-00002'"), "t");
}

TEST_F(Creacion, ServiciosYQuinientosItems) {
    Json os = ordenBase();
    os["tipo"] = "os";
    os["gg"] = true;
    os["sin_igv"] = true;
    os["no_kardex"] = true;
    os["garantia"] = "12 meses";
    os["items"] = Json::array();
    // Exactly 500 items is the largest order accepted; 501 is refused in Rechazos. The first item
    // costs 0 and the other 499 cost 1, which gives 499 because sin_igv adds no tax.
    for (int i = 0; i < 500; ++i)
        os["items"].push_back(Json{{"codigo", i == 1 ? "X-7" : ""}, {"descripcion", "servicio"}, {"um", ""},
                                   {"cantidad", 1}, {"precio", i == 0 ? 0 : 1}});
    auto w = crear(os);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["nro"], "OS-2026-00001-GG");
    EXPECT_EQ(cuerpo(w)["total"], 499.0);
    EXPECT_EQ(count("bd_control"), "500");
    // An empty code becomes SRV- plus the item number, while a given code such as X-7 is kept. An
    // empty unit becomes ZZ, and a service line starts with no balance to dispatch.
    EXPECT_EQ(db.sql("SELECT string_agg(cod_prod || ':' || um || ':' || saldo_pendiente_despacho, ',' ORDER BY item_nro) "
                     "FROM bd_control WHERE item_nro <= 3"),
              "SRV-1:ZZ:0,X-7:ZZ:0,SRV-3:ZZ:0");
    // DISTINCT over the 500 lines must leave one row, so the markers for no_kardex and sin_igv are
    // appended to the guarantee text on every line alike.
    EXPECT_EQ(db.sql("SELECT DISTINCT garantia || '|' || tipo_orden FROM bd_control"), "12 MESES [NO-KARDEX] [SIN-IGV]|OS");
}

TEST_F(Creacion, Rechazos) {
    // Each case gets a fresh valid order with just its own change applied, so the refusal can be
    // traced to that change.
    auto con = [](std::function<void(Json&)> f) {
        Json b = ordenBase();
        f(b);
        return b;
    };
    Json quinientosUno = ordenBase();
    // The base order already has one item, so adding 500 copies makes 501, one above the limit.
    for (int i = 0; i < 500; ++i) quinientosUno["items"].push_back(quinientosUno["items"][0]);
    // Some cases fix the order of the checks as well as the messages. The item with an empty code
    // also has quantity 0 and price -1, yet the missing code is reported. For an order that does
    // not exist, MOD answers 409 because the revision cannot match, while CORREGIR answers 404.
    struct Case {
        const char* name;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"tipo", con([](Json& b) { b["tipo"] = "OX"; }), 400, "Tipo de orden inválido"},
        {"fecha", con([](Json& b) { b["fecha"] = "2026-13-40"; }), 400, "fecha inválida"},
        {"sin ítems", con([](Json& b) { b["items"] = Json::array(); }), 400, "Agregue entre 1 y 500 ítems"},
        {"501 ítems", quinientosUno, 400, "Agregue entre 1 y 500 ítems"},
        {"CORREGIR sin revisión", con([](Json& b) { b["guardar_modo"] = "CORREGIR"; b["modificar_de"] = "OC-2026-00017"; }),
         400, "Cargue la OC/OS original antes de guardar cambios; no se creó una orden nueva."},
        {"MOD sin número", con([](Json& b) { b["guardar_modo"] = "mod"; b["modificar_de"] = "orden 17"; b["revision"] = "r"; }),
         400, "Cargue la OC/OS original antes de guardar cambios; no se creó una orden nueva."},
        {"modo desconocido", con([](Json& b) { b["guardar_modo"] = "XYZ"; }), 400, "Modo de guardado inválido"},
        {"proyecto en blanco", con([](Json& b) { b["proyecto_edit"] = " "; }), 400,
         "Ingrese el Centro de Costo y proyecto; puede editarlos manualmente"},
        {"código vacío antes que la cantidad",
         con([](Json& b) { b["items"] = Json::array({item("ABC000001", 1, 1), item("", 0, -1)}); }), 400,
         "Seleccione el código del producto desde el catálogo"},
        {"producto inexistente", con([](Json& b) { b["items"] = Json::array({item("zzz999999", 1, 1)}); }), 400,
         "Producto ZZZ999999 no existe en catálogo"},
        {"código repetido en el maestro", con([](Json& b) { b["items"] = Json::array({item("DUP000001", 1, 1)}); }), 400,
         "Código DUP000001 repetido en el maestro; solicite conciliación antes de crear una OC nueva"},
        {"tercer ítem sin cantidad",
         con([](Json& b) {
             // The first item has price 0 and is let through, so only negative prices are refused.
             // The message counts items from 1, which makes the third one "Ítem 3".
             b["items"] = Json::array({item("ABC000001", 1, 0), item("ABC000002", 1, 1), item("ABC000001", 0, 1)});
         }),
         400, "Ítem 3 incompleto"},
        {"precio negativo", con([](Json& b) { b["items"] = Json::array({item("ABC000001", 1, -1)}); }), 400,
         "Ítem 1 incompleto"},
        {"descripción en blanco", con([](Json& b) { b["items"] = Json::array({item("ABC000001", 1, 1, " ")}); }), 400,
         "Ítem 1 incompleto"},
        {"descuento un céntimo más", con([](Json& b) { b["descuento"] = 100.01; }), 400,
         "El descuento no puede superar el subtotal"},
        {"descuento negativo", con([](Json& b) { b["descuento"] = -5; }), 400, "El descuento no puede ser negativo"},
        {"origen sin MOD", con([](Json& b) { b["modificar_de"] = "cualquier texto"; }), 400, "Elija cómo guardar la orden"},
        {"proveedor sin RUC", con([](Json& b) { b["proveedor_ruc"] = ""; }), 400,
         "Proveedor: Ingrese RUC de 11 o DNI de 8 dígitos"},
        {"cuerpo con tipo equivocado", con([](Json& b) { b["descuento"] = "5"; }), 400, "Solicitud inválida"},
        {"MOD de una orden que no existe",
         con([](Json& b) { b["guardar_modo"] = " mod "; b["modificar_de"] = "OC-2026-00017"; b["revision"] = "abc"; }), 409,
         "La orden cambió o no se cargó correctamente. Vuelva a cargarla antes de generar MOD."},
        {"CORREGIR de una orden que no existe",
         con([](Json& b) { b["guardar_modo"] = "corregir"; b["modificar_de"] = "OC-2026-00017"; b["revision"] = "abc"; }),
         404, "Orden no encontrada"},
    };
    for (auto& c : cases) {
        auto w = crear(c.body);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        Json b = cuerpo(w);
        EXPECT_EQ(b["ok"], false) << c.name;
        if (c.error.empty()) continue;
        EXPECT_EQ(b["error"], c.error) << c.name;
    }
    // These counts come after the whole loop, so a single row written by any of the refused
    // requests would show up here.
    EXPECT_EQ(count("bd_control"), "0");
    EXPECT_EQ(count("bd_pagos"), "0");
    EXPECT_EQ(count("bd_auditoria"), "0");
    // A code with two master rows is accepted when an existing order is corrected or modified.
    qz::CrearOrdenInput existente;
    // The validator is called directly and its result depends on modificar_de: with a source
    // number the duplicated code passes, and with an empty one it is refused for OC. For OS it
    // passes even without a source.
    existente.modificar_de = "OC-2026-00017";
    existente.items.push_back(qz::OrdenItemInput{"dup000001", "x", "", 1, 1, "", "", ""});
    EXPECT_TRUE(qz::validarCodigosOrden("OC", existente));
    existente.modificar_de = "";
    EXPECT_FALSE(qz::validarCodigosOrden("OC", existente));
    EXPECT_TRUE(qz::validarCodigosOrden("OS", existente));
    // NUEVA with a source passed the supplier update before it was refused.
    EXPECT_EQ(count("bd_maestros", "tipo_registro = 'PROVEEDOR'"), "1");
}

TEST_F(Creacion, MetodoSesionYCuerpo) {
    // The text "<propia>" stands for the fixture's own session cookie and is swapped in when the
    // request is built. An empty cookie really means no session.
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "GET", ordenBase().dump(), "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", ordenBase().dump(), "", 401, "Sesión no válida"},
        {"usuario inactivo", "POST", ordenBase().dump(), sesion(inactivo()), 403,
         "Su rol no tiene permiso para emitir documentos logísticos"},
        {"no es JSON", "POST", "{tipo:", "<propia>", 400, "Solicitud inválida"},
        {"más de 1 MiB", "POST", R"({"tipo":"OC","observacion":")" + std::string(1u << 20, 'a') + "\"}", "<propia>", 400,
         "Solicitud inválida"},
    };
    // The reset comes before the loop so that the log read at the end holds only what these
    // requests caused.
    pila.sandbox.reset();
    for (auto& c : cases) {
        qz::Response w;
        // The handler is called directly instead of through crear, because the method, the raw
        // body and the cookie differ from case to case.
        qz::handleCrearOrdenAPI(w, qztest::jsonRequest(c.method, "/api/ordenes/nueva", "", c.body,
                                                       c.cookie == "<propia>" ? cookie : c.cookie));
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(cuerpo(w)["error"], c.error) << c.name;
    }
    EXPECT_EQ(pila.sandbox.log().size(), 0u);  // refused before any identity look-up
}

TEST_F(Creacion, DescuentoIgualAlSubtotal) {
    Json b = ordenBase();
    // The limit is inclusive: a discount of 100 on a subtotal of 100 is accepted, and 100.01 is
    // refused in Rechazos. The commitment row is still written, with total and balance 0.
    b["descuento"] = 100;
    auto w = crear(b);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["total"], 0.0);
    EXPECT_EQ(db.sql("SELECT total_oc || '|' || saldo_pendiente FROM bd_pagos"), "0|0");
}

TEST_F(Creacion, LecturaConfirmadaAlTercerIntento) {
    std::atomic<int> lecturas = 0;
    std::vector<int> esperas;
    qz::setCreacionHooksForTest({
        [&](std::string_view nro) -> qz::Result<std::vector<qz::Value>> {
            // The first two reads succeed but find no lines, which must count as not yet
            // confirmed. The third goes to the real read and finds the order.
            if (++lecturas < 3) return std::vector<qz::Value>{};
            return qz::cargarOrdenExacta(nro);
        },
        [&](int ms) { esperas.push_back(ms); },
        {},
    });
    auto w = crear(ordenBase());
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(lecturas, 3);
    // One wait follows each failed read: 120 ms after the first and 300 ms after the second. The
    // third read succeeds, so no further wait is asked for.
    EXPECT_EQ(esperas, (std::vector<int>{120, 300}));
    // A single commitment and a single audit row show that only the read is repeated, not the
    // creation itself.
    EXPECT_EQ(count("bd_pagos"), "1");
    EXPECT_EQ(count("bd_auditoria"), "1");
}

TEST_F(Creacion, SinConfirmarRetiraSoloLoQueNadieTocó) {
    struct Caso {
        const char* name;
        bool ajena;  // another writer stores a line under the same number meanwhile
        std::string error, lineas, pagos;
    } casos[] = {
        {"nadie la tocó", false,
         "Supabase no confirmó la orden después de guardarla. QUIRSOLA no la marcará como emitida; vuelva a intentar.", "",
         "0"},
        // Nothing is removed of an order something else touched: it stays, and the user is told so.
        {"otra línea bajo su número", true,
         "La orden OC-2026-00001 pudo quedar guardada: revise la lista de órdenes antes de volver a intentarlo.",
         "TUBO,TUBO,AJENA", "1"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        // Both cases run in one test and expect number 00001, so the rows left by the first have
        // to go before the second starts.
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria"});
        std::vector<int> esperas;
        // The hooks are installed again for each case because they capture c and esperas by
        // reference, and esperas is a new vector in each round.
        qz::setCreacionHooksForTest({
            [&](std::string_view nro) -> qz::Result<std::vector<qz::Value>> {
                // The foreign line is inserted on the first read only, while no wait has been
                // recorded yet. It arrives after the order was saved and before its withdrawal is
                // tried, and later reads do not add a second one.
                if (c.ajena && esperas.empty())
                    db.sql("INSERT INTO bd_control (nro_oc, item_nro, descripcion) VALUES ('" + std::string(nro) +
                           "', 99, 'AJENA')");
                return qz::Err("lectura caída");
            },
            [&](int ms) { esperas.push_back(ms); },
            {},
        });
        Json b = ordenBase();
        // With two lines in the order, a withdrawal that took only one of them would leave a TUBO
        // behind and fail the check below.
        b["items"].push_back(b["items"][0]);
        auto w = crear(b);
        EXPECT_EQ(w.status, 500);
        EXPECT_EQ(cuerpo(w)["error"], c.error);
        // With every read failing, the waits grow from 120 to 660 ms before the creation gives up.
        // The foreign line does not change this sequence.
        EXPECT_EQ(esperas, (std::vector<int>{120, 300, 480, 660}));
        // string_agg over no rows gives null, so coalesce turns a fully withdrawn order into the
        // empty string the first case expects.
        EXPECT_EQ(db.sql("SELECT coalesce(string_agg(descripcion, ',' ORDER BY id), '') FROM bd_control"), c.lineas);
        EXPECT_EQ(count("bd_pagos"), c.pagos);
        // The creation's audit row stays either way; a withdrawal is recorded beside it.
        EXPECT_EQ(db.sql("SELECT string_agg(accion, ',' ORDER BY id) FROM bd_auditoria WHERE modulo <> 'ENVÍO'"),
                  c.ajena ? "CREACIÓN" : "CREACIÓN,RETIRO NO CONFIRMADA");
    }
}

TEST_F(Creacion, SinConfirmarNiRetirarAvisaQuePudoQuedarGuardada) {
    // The database becomes unreachable after the commit: neither the read-back nor the removal
    // gets through, so the order is there and the answer must say so.
    qz::setCreacionHooksForTest({
        [&](std::string_view) -> qz::Result<std::vector<qz::Value>> {
            // The address is changed inside the read hook because that runs only after the order
            // was committed. Changing it earlier would make the creation itself fail, which is a
            // different case.
            qz::overrideSetting("rest_url", "http://127.0.0.1:9");
            return qz::Err("lectura caída");
        },
        [](int) {},
        {},
    });
    auto w = crear(ordenBase());
    // The override made in the hook must not outlast this request, so the gateway is selected
    // again before anything else needs it.
    db.useGateway();
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(cuerpo(w)["error"],
              "La orden OC-2026-00001 pudo quedar guardada: revise la lista de órdenes antes de volver a intentarlo.");
    // Order, commitment and audit row are all still there, which is why the message must warn that
    // the order may have been saved and not invite a plain retry.
    EXPECT_EQ(count("bd_control"), "1");
    EXPECT_EQ(count("bd_pagos"), "1");
    EXPECT_EQ(count("bd_auditoria"), "1");
}

// Makes inserts into one table fail for as long as the object lives, through a trigger that raises
// an exception before each row. The function is created with OR REPLACE and can be reused, but the
// trigger is not, so two objects for the same table must not be alive at once. The database object
// is held by reference and has to outlive this one.
struct Falla {
    const qztest::LocalDb& db;
    std::string tabla;
    Falla(const qztest::LocalDb& d, std::string t) : db(d), tabla(std::move(t)) {
        db.sql("CREATE OR REPLACE FUNCTION qztest_falla() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'escritura rechazada en prueba'; END$$; "
               "CREATE TRIGGER qztest_falla BEFORE INSERT ON " + tabla + " FOR EACH ROW EXECUTE FUNCTION qztest_falla()");
    }
    // Dropping the trigger in the destructor also covers a test that a failed ASSERT ends early,
    // so the table accepts inserts again afterwards.
    ~Falla() { db.sql("DROP TRIGGER IF EXISTS qztest_falla ON " + tabla); }
};

TEST_F(Creacion, CompromisoRechazadoRevierteLaOrden) {
    // The trigger must be in place before the order is sent. It rejects the commitment, which the
    // same database call writes together with the order lines.
    Falla f(db, "bd_pagos");
    auto w = crear(ordenBase());
    EXPECT_EQ(w.status, 500);
    std::string error = cuerpo(w)["error"];
    // The start and the database's own text are checked separately, because what stands between
    // them is the wording of the layers in between.
    EXPECT_TRUE(error.starts_with("Se revirtió la OC porque Tesorería no pudo registrar el compromiso: Supabase RPC "
                                  "quirsola_crear_orden HTTP 400: "))
        << error;
    EXPECT_NE(error.find("escritura rechazada en prueba"), std::string::npos) << error;
    // No lines remain although only the commitment was rejected: order and commitment are saved
    // together or not at all, and no audit row claims a creation.
    EXPECT_EQ(count("bd_control"), "0");
    EXPECT_EQ(count("bd_auditoria"), "0");
}

TEST_F(Creacion, AuditoriaRechazadaNoCambiaLaRespuesta) {
    // The audit trail is treated differently from the commitment: when its insert is rejected, the
    // order and its commitment stay and the answer is still 200.
    Falla f(db, "bd_auditoria");
    auto w = crear(ordenBase());
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(count("bd_control"), "1");
    EXPECT_EQ(count("bd_pagos"), "1");
}

TEST_F(Creacion, DosCreacionesALaVezCadaUnaConSuNumero) {
    // Both requests reach the database together: the number is drawn there, one after the other.
    std::mutex mu;
    std::condition_variable cv;
    int llegadas = 0;
    // The third hook serves as a meeting point: the first request waits until the second has
    // arrived, and then both go on. The counter is checked under the lock, so a notification sent
    // before the wait begins is not lost. The limit of 10 seconds keeps the test from hanging if
    // one request never gets this far.
    qz::setCreacionHooksForTest({{}, {}, [&] {
                                     std::unique_lock lock(mu);
                                     ++llegadas;
                                     cv.notify_all();
                                     cv.wait_for(lock, std::chrono::seconds(10), [&] { return llegadas >= 2; });
                                 }});
    // The second order has two lines and the first has one, so the line count under each number
    // tells whose lines were stored there.
    Json dos = ordenBase();
    dos["items"].push_back(dos["items"][0]);
    qz::Response a, b;
    std::thread ta([&] { a = crear(ordenBase()); });
    std::thread tb([&] { b = crear(dos); });
    // Both threads are joined before a and b are read, and before the mutex and counter that the
    // hook captured by reference go out of scope.
    ta.join();
    tb.join();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // Either request may be first, so the numbers are compared as a set. A number given out twice
    // would leave a single element and fail.
    std::set<std::string> numeros{cuerpo(a)["nro"], cuerpo(b)["nro"]};
    EXPECT_EQ(numeros, (std::set<std::string>{"OC-2026-00001", "OC-2026-00002"}));
    EXPECT_EQ(count("bd_control", "nro_oc = " + qztest::lit(cuerpo(b)["nro"])), "2");
    EXPECT_EQ(count("bd_pagos"), "2");
    EXPECT_EQ(count("bd_auditoria", "accion = 'CREACIÓN'"), "2");
}

TEST_F(Creacion, NumeroPorSerieYAnio) {
    // Stored numbers of every form: the series, the year and the MOD markers are told apart.
    db.sql("INSERT INTO bd_control (item_nro, nro_oc) VALUES (1, 'OC-2026-00041'), (1, ' oc-2026-00044MOD02 '), "
           "(1, 'OC-2026-00090-GG'), (1, 'OC-2025-00300'), (1, 'OS-2026-00500'), (1, 'OC-2026-ABCDE')");
    // Each case uses its own combination of type, GG flag and year, so the orders saved by earlier
    // cases do not shift later numbers. The normal OC series continues at 45 because the padded,
    // lower-case 00044MOD02 counts as 44, the 90 belongs to GG, and ABCDE is passed over.
    struct Case {
        const char* name;
        const char* tipo;
        bool gg;
        const char* fecha;
        const char* want;
    } cases[] = {
        {"serie normal", "OC", false, "2026-03-05", "OC-2026-00045"},
        {"serie GG", "OC", true, "2026-03-05", "OC-2026-00091-GG"},
        {"otro año", "OC", false, "2025-12-31", "OC-2025-00301"},
        {"servicios", "OS", false, "2026-01-02", "OS-2026-00501"},
        {"año sin órdenes", "OS", false, "2027-01-02", "OS-2027-00001"},
    };
    for (const auto& c : cases) {
        Json b = ordenBase();
        b["tipo"] = c.tipo;
        b["gg"] = c.gg;
        b["fecha"] = c.fecha;
        auto w = crear(b);
        ASSERT_EQ(w.status, 200) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["nro"], c.want) << c.name;
    }
}

}  // namespace
}  // namespace orderstest
