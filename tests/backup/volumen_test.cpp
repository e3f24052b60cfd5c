// The backup of a large table through the running program over a real socket: its first bytes
// leave before the last table can be read, every row arrives, and the program's resident memory
// comes back near where it began once the download is over.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "frame/password.h"
#include "tests/support/erp_sin_base.h"
#include "tests/support/memoria.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kLineas = 50000;
constexpr long kMargenKB = 100 * 1024;

class RespaldoEnVolumen : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string home = qztest::tempDir("qz-respaldo-volumen");
    qztest::Child erp, cerrojo;
    int port = 0;
    std::string cookie;

    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_usuarios", "bd_control", "bd_auditoria"});
        auto hash = qz::hashPassword("Clave-Respaldo-1", 1000);
        ASSERT_TRUE(hash);
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('ADMIN', 'Administrador', "
               "'ADMINISTRADOR', 'ACTIVO', '" + *hash + "')");
        db.sql("INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion,"
               " um, cant_pedida, cant_despachada, saldo_pendiente_despacho, moneda, valor_unitario, total_con_igv,"
               " estado_pago, tipo_orden, observacion, lugar_entrega, contacto)"
               " SELECT g % 5 + 1, 'OC-2026-' || lpad((g / 5)::text, 5, '0'), '15/03/2026', '20100000001',"
               " 'PROVEEDOR ' || (g % 200) || ' S.A.C.', 'PROYECTO ' || (g % 2000), '5' || lpad((g % 2000)::text, 5, '0') || '-2026',"
               " 'PRD' || lpad((g % 900)::text, 6, '0'), 'DESCRIPCION DEL PRODUCTO ' || g || ' CON SUS MEDIDAS Y SU MARCA', 'NIU',"
               " 10, 4, 6, 'SOLES', 99.5, 1180, 'PENDIENTE', 'OC', 'OBSERVACION DE LA LINEA ' || g, 'ALMACEN LIMA', 'CONTACTO'"
               " FROM generate_series(1, " + std::to_string(kLineas) + ") g");
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(
            erp, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 60s));
        cookie = qztest::iniciarSesion(port, "ADMIN", "Clave-Respaldo-1");
        ASSERT_FALSE(cookie.empty());
    }
    void TearDown() override {
        soltarCerrojo();
        erp.kill();
        fs::remove_all(home);
    }

    // Holds the last table of the backup locked from another session until soltarCerrojo.
    void cerrarUltimaTabla() {
        cerrojo = qztest::spawn("/usr/bin/env", {"PGAPPNAME=qz-cerrojo-respaldo", "psql", db.ownerConn, "-X", "-q", "-c",
                                                 "BEGIN; LOCK TABLE bd_perfil_empresa IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"},
                                {});
        for (auto hasta = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < hasta;) {
            if (db.scalar("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = "
                          "'bd_perfil_empresa' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1")
                return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "el cerrojo de bd_perfil_empresa no se tomó";
    }
    void soltarCerrojo() {
        (void)db.trySql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'qz-cerrojo-respaldo'");
        cerrojo.kill();
    }
};

TEST_F(RespaldoEnVolumen, FirstBytesAtOnceEveryRowAndTheMemoryGivenBack) {
    const long inicio = qztest::residenteKB(erp.pid);
    ASSERT_GT(inicio, 0);

    ASSERT_NO_FATAL_FAILURE(cerrarUltimaTabla());
    std::string bytes;
    bool primero = false;
    std::string leidaAlPrimerByte;
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600s);
    auto res = c.Get("/admin/backup.zip", {{"Cookie", cookie}}, [&](const char* data, size_t n) {
        if (!primero) {
            primero = true;
            // The audit row is written once every table has been read: none yet, and the last
            // table is still locked, so what arrived was sent while the backup was being built.
            leidaAlPrimerByte = db.scalar("SELECT count(*) FROM bd_auditoria WHERE accion = 'EXPORTAR BACKUP'");
            soltarCerrojo();
        }
        bytes.append(data, n);
        return true;
    });
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(primero);
    EXPECT_EQ(leidaAlPrimerByte, "0");
    ASSERT_TRUE(bytes.starts_with("PK\x03\x04"));

    const std::string zip = home + "/respaldo.zip";
    std::ofstream(zip, std::ios::binary) << bytes;
    EXPECT_EQ(qztest::sh("unzip -tq '" + zip + "' >/dev/null && echo sano"), "sano");
    EXPECT_EQ(qztest::sh("unzip -p '" + zip + "' bd_control.json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'"),
              std::to_string(kLineas));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE accion = 'EXPORTAR BACKUP'"), "1");

    // The memory the download took comes back within a few seconds of its end.
    const long ahora = qztest::residenteTrasBajar(erp.pid, inicio + kMargenKB);
    EXPECT_LE(ahora, inicio + kMargenKB) << "al empezar " << inicio << " KiB, tras el respaldo " << ahora << " KiB";
}

}  // namespace
