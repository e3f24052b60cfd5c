// The kardex exports over tens of thousands of movements, through the running program over a real
// socket as a non-administrator: each answer streams (chunked, arriving in many pieces while the
// program's resident memory is read), every movement arrives, and the memory the export took is
// back within 100 MB of where it began a few seconds after.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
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

constexpr int kRecepciones = 40000;
constexpr int kSalidas = 20000;
constexpr int kMovimientos = kRecepciones + kSalidas;
constexpr long kMargenKB = 100 * 1024;
// While an export goes out the program holds what its rules read (here some 85 MB for the
// movements and their sources) and a writer's buffers, never a whole copy of the file: the 13.1
// book of these movements made whole took over 200 MB more.
constexpr long kMaximoEnDescargaKB = 150 * 1024;

class ExportesEnVolumen : public ::testing::Test {
protected:
    static inline qztest::Child erp;
    static inline int port = 0;
    static inline std::string home, cookie;

    static void SetUpTestSuite() {
        qztest::LocalDb& db = qztest::LocalDb::shared();
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_usuarios", "bd_control", "bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos",
                     "bd_devoluciones", "bd_auditoria"});
        auto hash = qz::hashPassword("Clave-Exporte-1", 1000);
        ASSERT_TRUE(hash);
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('LOGI1', 'Logística Uno', "
               "'LOGISTICA', 'ACTIVO', '" + *hash + "')");
        // Receptions over a year, and exits of the same products from internal notes.
        db.sql("INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, centro_costo, proyecto, codigo_producto, descripcion,"
               " um, cantidad, costo_unitario, moneda, estado)"
               " SELECT 'NIA-' || lpad(g::text, 6, '0'), lpad((g % 28 + 1)::text, 2, '0') || '/' || lpad((g % 12 + 1)::text, 2, '0')"
               " || '/2026', 'OC-2026-' || lpad((g / 5)::text, 5, '0'), '5' || lpad((g % 300)::text, 5, '0') || '-2026',"
               " 'PROYECTO ' || (g % 300), 'PRD' || lpad((g % 2000)::text, 6, '0'),"
               " 'DESCRIPCION DEL PRODUCTO ' || (g % 2000) || ' CON SUS MEDIDAS & SU MARCA <X>', 'NIU', 10 + g % 7,"
               " 2.5 + (g % 13), CASE WHEN g % 4 = 0 THEN 'USD' ELSE 'PEN' END, 'ACTIVO'"
               " FROM generate_series(1, " + std::to_string(kRecepciones) + ") g");
        db.sql("INSERT INTO bd_kardex_movimientos (documento, tipo, item_nro, fecha, codigo_producto, descripcion, um,"
               " centro_costo, cantidad, costo_unitario, moneda, estado)"
               " SELECT 'NS-2026-' || lpad(g::text, 6, '0'), 'SALIDA', 1,"
               " lpad((g % 28 + 1)::text, 2, '0') || '/' || lpad((g % 12 + 1)::text, 2, '0') || '/2026',"
               " 'PRD' || lpad((g % 2000)::text, 6, '0'), 'SALIDA DE ' || (g % 2000), 'NIU', '5' || lpad((g % 300)::text, 5, '0')"
               " || '-2026', 3, 0, 'PEN', 'ACTIVO' FROM generate_series(1, " + std::to_string(kSalidas) + ") g");
        db.sql("ANALYZE bd_almacen_movimientos; ANALYZE bd_kardex_movimientos; ANALYZE bd_usuarios");
        home = qztest::tempDir("qz-exportes-volumen");
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(
            erp, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 60s));
        cookie = qztest::iniciarSesion(port, "LOGI1", "Clave-Exporte-1");
        ASSERT_FALSE(cookie.empty());
    }
    static void TearDownTestSuite() {
        erp.kill();
        fs::remove_all(home);
    }

    // One export's download: its bytes, the pieces they came in and the highest resident size read
    // from the request until its last byte.
    struct Descarga {
        int status = 0;
        std::string transferEncoding, bytes;
        size_t piezas = 0;
        long maximoKB = 0;
    };
    static Descarga descargar(const std::string& ruta) {
        Descarga d;
        std::atomic<bool> fin = false;
        std::atomic<long> maximo = 0;
        std::thread muestras([&] {
            while (!fin) {
                const long kb = qztest::residenteKB(erp.pid);
                if (kb > maximo) maximo = kb;
                std::this_thread::sleep_for(10ms);
            }
        });
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(600s);
        auto res = c.Get(ruta, {{"Cookie", cookie}}, [&](const char* data, size_t n) {
            d.bytes.append(data, n);
            ++d.piezas;
            return true;
        });
        fin = true;
        muestras.join();
        d.maximoKB = maximo;
        EXPECT_TRUE(res) << ruta << ": " << httplib::to_string(res.error());
        if (!res) return d;
        d.status = res->status;
        d.transferEncoding = res->get_header_value("Transfer-Encoding");
        return d;
    }
};

size_t contar(const std::string& texto, const std::string& que) {
    size_t n = 0;
    for (size_t at = texto.find(que); at != std::string::npos; at = texto.find(que, at + que.size())) ++n;
    return n;
}

TEST_F(ExportesEnVolumen, StreamedEveryMovementAndTheMemoryGivenBack) {
    struct Case {
        const char* name;
        std::string ruta;
        bool libro;
        size_t filas;  // CSV lines, or rows of the first sheet
    } cases[] = {
        {"movement CSV", "/module/kardex/export.csv?year=TODOS&month=TODOS&q=", false, 1 + kMovimientos},
        {"book 13.1", "/module/kardex/13.1.xlsx?year=TODOS&month=TODOS&q=&tc=3.75", true, 4 + kMovimientos},
        {"combined book", "/module/kardex/libro.xlsx?year=TODOS&month=TODOS&q=&tc=3.75", true, 4 + kMovimientos},
    };
    for (const auto& c : cases) {
        const long inicio = qztest::residenteKB(erp.pid);
        ASSERT_GT(inicio, 0) << c.name;
        const Descarga d = descargar(c.ruta);
        EXPECT_EQ(d.status, 200) << c.name << ": " << d.bytes.substr(0, 300);
        EXPECT_EQ(d.transferEncoding, "chunked") << c.name << ": the answer was not streamed";
        EXPECT_GT(d.piezas, 10u) << c.name;
        EXPECT_LE(d.maximoKB, inicio + kMaximoEnDescargaKB)
            << c.name << ": al empezar " << inicio << " KiB, en la descarga hasta " << d.maximoKB << " KiB";
        if (!c.libro) {
            ASSERT_TRUE(d.bytes.starts_with("\xEF\xBB\xBF" "FECHA;DOCUMENTO;")) << c.name;
            EXPECT_EQ(contar(d.bytes, "\n"), c.filas) << c.name;
            EXPECT_NE(d.bytes.find(";NIA-0" + std::to_string(kRecepciones) + ";"), std::string::npos) << c.name;
            EXPECT_EQ(contar(d.bytes, ";SALIDA · NS INTERNA;"), static_cast<size_t>(kSalidas)) << c.name;
        } else {
            ASSERT_TRUE(d.bytes.starts_with("PK\x03\x04")) << c.name;
            const std::string archivo = home + "/libro.xlsx";
            std::ofstream(archivo, std::ios::binary) << d.bytes;
            // Python's reader checks every entry's checksum as it reads it.
            const std::string filas = qztest::sh(
                "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "print(*[z.read(n).count(b'<row ') for n in z.namelist() if n.startswith('xl/worksheets/')])\" '" +
                archivo + "'");
            EXPECT_TRUE(filas.starts_with(std::to_string(c.filas))) << c.name << ": " << filas;
        }
        // The memory the export took comes back within a few seconds of its end.
        const long ahora = qztest::residenteTrasBajar(erp.pid, inicio + kMargenKB);
        EXPECT_LE(ahora, inicio + kMargenKB) << c.name << ": al empezar " << inicio << " KiB, en la descarga hasta "
                                             << d.maximoKB << " KiB, después " << ahora << " KiB";
        std::cout << c.name << ": " << d.bytes.size() << " bytes en " << d.piezas << " piezas; residente " << inicio
                  << " KiB al empezar, hasta " << d.maximoKB << " KiB en la descarga, " << ahora << " KiB después\n";
    }
}

}  // namespace
