// Streamed exports: the workbook and the CSV written to the answer as their rows are made, with
// the same content as the whole writers, in bounded chunks, stopping when the client has gone and
// cut short when their rows fail.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "frame/http/server.h"
#include "frame/writers.h"
#include "tests/support/raw_socket.h"
#include "tests/writers/zip_read.h"

namespace {

using namespace std::chrono_literals;
using qz::FilaXlsx;
using qz::HojaXlsx;
using qz::XlsxCell;
using qz::xlsxSheet;

// 64 KiB, that is 65,536 bytes: the size the chunks are measured against.
constexpr size_t kTramo = 64u << 10;

// What a streamed answer writes, chunk by chunk, as the listener would send it; the client takes
// `aceptados` chunks and then has gone.
std::vector<std::string> trozos(qz::Response& w, size_t aceptados = std::numeric_limits<size_t>::max()) {
    std::vector<std::string> out;
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line returns no chunks.
    EXPECT_TRUE(static_cast<bool>(w.streamer)) << "the answer is not streamed";
    if (!w.streamer) return out;
    w.streamer([&](std::string_view chunk) {
        // The refused chunk is not kept. With aceptados = 2 the third call returns false and the
        // result holds two chunks.
        if (out.size() >= aceptados) return false;
        // The view does not own its bytes, so they are copied.
        out.emplace_back(chunk);
        return true;
    });
    return out;
}

std::string junto(const std::vector<std::string>& partes) {
    std::string out;
    for (const auto& p : partes) out += p;
    return out;
}

// A sheet of n rows of every kind of cell, texts to escape and cut among them.
xlsxSheet hojaVariada(std::string nombre, int n) {
    xlsxSheet s{std::move(nombre), {}};
    for (int i = 0; i < n; ++i) {
        // The text ends in a return and a number from 0 to 96, so it repeats through the sheet.
        FilaXlsx r = {std::string("DOC-") + std::to_string(i), std::string("a<b & 'c' ñ\r") + std::to_string(i % 97),
                      i * 1.25, int64_t{i} - 500, qz::XlsxCantidad{i / 8.0}, std::monostate{}};
        // 33,000 characters exceed the 32,767 a cell may hold, so this text has to be cut.
        if (i % 1000 == 0) r.emplace_back(std::string(33000, 'z'));
        // Runs after the long text is added, so rows 0, 7000, 14000 and so on lose it again. Row
        // 1000 is the first that keeps one.
        if (i % 7 == 0) r.clear();  // a row without cells keeps its number
        s.Rows.push_back(std::move(r));
    }
    return s;
}

std::vector<xlsxSheet> muestra() {
    return {
        {"Compras & Ventas", {{std::string("Código"), std::string("Monto")}, {std::string("A-1"), 2.5}, {}, {int64_t{7}}}},
        {"Otra", {}},
    };
}

// Parts are compared unpacked and in order, because the two writers need not compress to the same
// bytes.
void mismasPartes(const std::string& construido, const std::string& transmitido, const std::string& caso) {
    auto a = zipread::unzipAll(construido), b = zipread::unzipAll(transmitido);
    // A failed ASSERT leaves just this helper; the caller goes on with its next case. It also
    // keeps b[i] within range.
    ASSERT_EQ(a.size(), b.size()) << caso;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].name, a[i].name) << caso;
        // Comparing inside EXPECT_TRUE keeps a failure short, instead of printing two large texts.
        EXPECT_TRUE(b[i].text == a[i].text) << caso << ": " << a[i].name << " differs";
        EXPECT_EQ(b[i].method, ZIP_CM_DEFLATE) << caso << ": " << a[i].name;
    }
}

TEST(StreamedXlsx, TheSamePartsAsTheWorkbookBuiltWhole) {
    struct Case {
        const char* name;
        std::vector<xlsxSheet> sheets;
    } cases[] = {
        {"two sheets, one empty, a name with &", muestra()},
        {"no sheet", {}},
        {"rows past many chunks, texts past the cell limit", {hojaVariada("Movimientos", 30000), hojaVariada("Otra", 10)}},
    };
    for (auto& c : cases) {
        // The same sheets go through both writers, and the workbook built whole serves as the
        // reference.
        auto built = qz::buildXLSX(c.sheets);
        ASSERT_TRUE(built) << c.name << ": " << built.error();
        qz::Response w;
        qz::writeXLSX(w, "Libro.xlsx", c.sheets);
        EXPECT_EQ(w.status, 200) << c.name;
        EXPECT_EQ(w.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") << c.name;
        EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"Libro.xlsx\"") << c.name;
        // The workbook goes out through the streamer alone, so nothing may be waiting in the body.
        EXPECT_TRUE(w.body.empty()) << c.name;
        const std::string streamed = junto(trozos(w));
        // These four bytes are the signature of a zip entry's local header. Stopping here avoids
        // unpacking something that is not a zip.
        ASSERT_TRUE(streamed.starts_with("PK\x03\x04")) << c.name;
        mismasPartes(*built, streamed, c.name);
    }
}

// Like the whole workbook, the streamed one carries zero dates, so the same rows give the same bytes.
TEST(StreamedXlsx, EntriesUndatedAndTheSameRowsTheSameBytes) {
    auto bytes = [] {
        qz::Response w;
        qz::writeXLSX(w, "x.xlsx", muestra());
        return junto(trozos(w));
    };
    const std::string z = bytes();
    EXPECT_EQ(z, bytes());
    // Reads two bytes, low byte first, as zip stores numbers. The casts to unsigned char stop a
    // byte above 0x7F from turning negative.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(z[at])) | (static_cast<unsigned char>(z[at + 1]) << 8); };
    int centrals = 0;
    // Walks the central directory by its entry signature. In each entry the time is at offset 12
    // and the date at 14.
    for (size_t at = z.find("PK\x01\x02"); at != std::string::npos; at = z.find("PK\x01\x02", at + 1)) {
        ++centrals;
        EXPECT_EQ(u16(at + 12), 0u) << "central time";
        EXPECT_EQ(u16(at + 14), 0u) << "central date";
        // The four bytes at offset 42 tell where the entry's local header starts; they are put
        // together from two halves. That header repeats time and date at offsets 10 and 12.
        const size_t local = u16(at + 42) | (u16(at + 44) << 16);
        EXPECT_EQ(u16(local + 10), 0u) << "local time";
        EXPECT_EQ(u16(local + 12), 0u) << "local date";
    }
    // One entry per part. The two sheets of muestra give six, while a single-sheet workbook has
    // five.
    EXPECT_EQ(centrals, 6);
}

// A source of n rows that notes how many bytes had gone out when it made its last row.
struct FuenteContada {
    int n;
    int dadas = 0;
    size_t salidosAlUltimo = 0;
    // Points to the counter that the test's sink raises, so the source can see how much has gone
    // out.
    const size_t* salidos;
    HojaXlsx hoja() {
        // The function keeps a pointer to this object, so the object must stay in place until
        // streaming has ended.
        return {"Filas", [this](const qz::PonerFilaXlsx& poner) -> qz::Status {
                    FilaXlsx r;
                    for (int i = 0; i < n; ++i) {
                        // Read before the last row is handed over, so bytes that this row sets
                        // free are not counted.
                        if (i == n - 1) salidosAlUltimo = *salidos;
                        r = {std::string("MOVIMIENTO DE PRUEBA ") + std::to_string(i), i * 0.5, qz::XlsxCantidad{i / 3.0}};
                        ++dadas;
                        // A false answer means the rows are no longer wanted. The source stops and
                        // still returns success, as a client that left is not an error.
                        if (!poner(r)) break;
                    }
                    return {};
                }};
    }
};

TEST(StreamedXlsx, BytesLeaveWhileTheRowsAreMadeInBoundedChunks) {
    size_t salidos = 0, mayor = 0;
    FuenteContada f{200000, 0, 0, &salidos};
    std::string todo;
    auto st = qz::streamXLSX(
        [&](std::string_view chunk) {
            salidos += chunk.size();
            mayor = std::max(mayor, chunk.size());
            todo += chunk;
            return true;
        },
        {f.hoja()});
    ASSERT_TRUE(st) << st.error();
    EXPECT_GT(f.salidosAlUltimo, 0u) << "nothing went out before the last row was made";
    // Something must also follow the last row, at the least the end of the sheet and the zip
    // directory.
    EXPECT_LT(f.salidosAlUltimo, salidos);
    auto partes = zipread::unzipAll(todo);
    // With one sheet there are five parts, and the sheet is the last, at index 4.
    ASSERT_EQ(partes.size(), 5u);
    const std::string& hoja = partes[4].text;
    // The unpacked sheet must exceed 20 * 65,536 = 1,310,720 bytes, so no chunk within the limit
    // could hold it in plain form.
    EXPECT_GT(hoja.size(), 20 * kTramo);
    EXPECT_LE(mayor, kTramo) << "a chunk larger than the writer's buffer: something was held whole";
    // Sheet rows count from 1 and the source from 0, so row 200000 holds the text numbered 199999.
    EXPECT_NE(hoja.find("<row r=\"200000\"><c r=\"A200000\" t=\"inlineStr\"><is><t>MOVIMIENTO DE PRUEBA 199999</t>"),
              std::string::npos);
}

TEST(StreamedXlsx, TheSourceStopsOnceTheClientHasGone) {
    size_t salidos = 0;
    FuenteContada f{1000000, 0, 0, &salidos};
    int llamadas = 0;
    // Accepts eight chunks and refuses from the ninth on.
    auto st = qz::streamXLSX([&](std::string_view) { return ++llamadas <= 8; }, {f.hoja()});
    EXPECT_TRUE(st) << "a client that left is nobody's failure";
    // dadas includes the row that was refused, so it need not match the rows sent; it just has to
    // stay below the million available.
    EXPECT_LT(f.dadas, f.n) << "every row was made for a client that had gone";
}

HojaXlsx fallaTrasFilas(int n, std::string error) {
    // n and error are captured by value because the function runs after fallaTrasFilas has
    // returned.
    return {"Falla", [n, error](const qz::PonerFilaXlsx& poner) -> qz::Status {
                for (int i = 0; i < n; ++i)
                    if (!poner({std::string(200, 'x') + std::to_string(i)})) return {};
                // Reached once all n rows were taken. If a row is refused first, the function
                // returns success and the error is not raised.
                return qz::Err(error);
            }};
}

TEST(StreamedXlsx, ARowSourceThatFailsCutsTheAnswer) {
    std::vector<HojaXlsx> hojas;
    hojas.push_back(fallaTrasFilas(5000, "no se pudo leer la página 3"));
    qz::Response w;
    qz::writeXLSX(w, "x.xlsx", std::move(hojas));
    std::vector<std::string> out;
    // The status 200 is already set when the rows fail, so the failure comes out of the streamer
    // as an exception that carries the source's message.
    try {
        w.streamer([&](std::string_view c) {
            out.emplace_back(c);
            return true;
        });
        ADD_FAILURE() << "the failed workbook ended as a whole one";
    } catch (const qz::RespuestaCortada& e) {
        EXPECT_STREQ(e.what(), "no se pudo leer la página 3");
    }
    EXPECT_FALSE(out.empty()) << "bytes had gone before the failure";
    // These bytes mark the end of a zip's directory, and without them a reader cannot take the
    // file for complete. The chunks are joined first because the mark could be split between two.
    EXPECT_EQ(junto(out).find("PK\x05\x06"), std::string::npos) << "a directory was written after the failure";
}

// A CSV export's records, each kind the writer quotes or marks.
std::vector<std::vector<std::string>> registrosCSV(int n) {
    // Five fixed records cover a separator inside a field, a formula, a negative number, a
    // backslash with full stop, a leading blank, line breaks and inner quotes. The n plain ones
    // after them add bulk, so the result has n + 5 records.
    std::vector<std::vector<std::string>> out = {
        {"FECHA", "DOCUMENTO", "DESCRIPCION"},
        {"01/03/2026", "NIA-1", "tiene ; punto y coma"},
        {"=HYPERLINK(\"x\")", "-12.50", "-abc"},
        {"", "\\.", " espacio delante"},
        {"línea\nnueva", "retorno\r", "comillas \"dobles\""},
    };
    for (int i = 0; i < n; ++i)
        out.push_back({"15/03/2026", "NIA-" + std::to_string(i), "DESCRIPCION DEL PRODUCTO " + std::to_string(i)});
    return out;
}

TEST(StreamedCsv, TheSameBytesAsTheWholeWriterInChunksOf64KiB) {
    const auto registros = registrosCSV(50000);
    qz::Response whole;
    auto csv = qz::csvBegin(whole, "Kardex.csv");
    for (const auto& r : registros) csv.write(r);
    csv.flush();

    qz::Response w;
    // The function runs later, when trozos calls the streamer, so the captured registros must
    // still exist then.
    qz::writeCSV(w, "Kardex.csv", [&registros](qz::CsvWriter& out) -> qz::Status {
        for (const auto& r : registros)
            if (!out.write(r)) break;
        return {};
    });
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), whole.header("Content-Type"));
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"Kardex.csv\"");
    const auto partes = trozos(w);
    ASSERT_GT(partes.size(), 10u);
    // The literal is split because the F of FECHA is a hex digit and would join the escape before
    // it.
    EXPECT_TRUE(partes.front().starts_with("\xEF\xBB\xBF" "FECHA;"));
    // The 200 extra bytes let a chunk run past 64 KiB by a record; the records here are shorter
    // than that.
    for (const auto& p : partes) EXPECT_LE(p.size(), kTramo + 200);
    EXPECT_TRUE(junto(partes) == whole.body) << "the streamed CSV differs from the whole one";
}

TEST(StreamedCsv, StopsOnceTheClientHasGoneAndAFailureCutsIt) {
    int escritos = 0;
    bool rechazado = false;
    qz::Response w;
    qz::writeCSV(w, "x.csv", [&](qz::CsvWriter& out) -> qz::Status {
        for (const auto& r : registrosCSV(500000)) {
            ++escritos;
            if (!out.write(r)) {
                rechazado = true;
                break;
            }
        }
        return {};
    });
    // The writer's third chunk is refused, which reaches the row loop as a false result from
    // write.
    EXPECT_EQ(trozos(w, 2).size(), 2u);
    EXPECT_TRUE(rechazado);
    // There are 500,005 records in all, so a lower count shows that the loop ended early.
    EXPECT_LT(escritos, 500000);

    qz::Response f;
    qz::writeCSV(f, "x.csv", [](qz::CsvWriter& out) -> qz::Status {
        // The result of write is ignored because trozos accepts all chunks here, so the loop
        // reaches the error below.
        for (const auto& r : registrosCSV(20000)) out.write(r);
        return qz::Err("no se pudo leer el catálogo");
    });
    EXPECT_THROW(trozos(f), qz::RespuestaCortada);
}

// The body of a chunked answer, and whether its last (empty) chunk arrived.
std::pair<std::string, bool> sinTrozos(std::string_view cuerpo) {
    std::string out;
    for (;;) {
        const size_t eol = cuerpo.find("\r\n");
        // Without a complete size line the answer was cut between chunks: what was gathered is
        // returned as unfinished.
        if (eol == std::string_view::npos) return {out, false};
        // Chunk sizes are hexadecimal: "1F4" means 500 bytes.
        const size_t n = std::stoul(std::string(cuerpo.substr(0, eol)), nullptr, 16);
        // The closing chunk is "0" and two line ends. Exactly those bytes must remain, so extra
        // ones after them also count as unfinished.
        if (n == 0) return {out, cuerpo.substr(eol) == "\r\n\r\n"};
        // The cut fell inside a chunk. The bytes that did arrive are added, so the caller can
        // still compare them.
        if (cuerpo.size() < eol + 2 + n + 2) return {out + std::string(cuerpo.substr(eol + 2)), false};
        out += cuerpo.substr(eol + 2, n);
        // Skips the size line, the data and its line end. For "5\r\nhello\r\n" eol is 1, so 1 + 2
        // + 5 + 2 = 10 bytes go.
        cuerpo.remove_prefix(eol + 2 + n + 2);
    }
}

TEST(StreamedOverTheListener, AWholeFileEndsItsChunksAFailedOneIsCutShort) {
    const auto registros = registrosCSV(30000);
    qz::Server server(
        [&](qz::Response& w, const qz::Request& r) {
            const bool falla = r.path == "/cortado.csv";
            // falla belongs to this handler call, so it is copied in case the rows are written
            // after the handler returns. registros outlives the server and is taken by reference.
            qz::writeCSV(w, "x.csv", [&registros, falla](qz::CsvWriter& out) -> qz::Status {
                for (const auto& reg : registros)
                    if (!out.write(reg)) return {};
                // Pushes out the rows still held before the failure is reported. Without it the
                // cut answer could lack its last rows and the body check below would fail.
                out.flush();
                if (falla) return qz::Err("no se pudo leer la página siguiente");
                return {};
            });
        },
        qz::ServerOptions{.checkHost = false});
    auto port = server.listenLoopback();
    // Checked before the thread starts: leaving the test with a joinable thread would end the
    // program.
    ASSERT_TRUE(port);
    std::thread serving([&] { server.serve(); });
    auto pedir = [&](const std::string& path) {
        qztest::RawSocket s(*port);
        EXPECT_TRUE(s.ok());
        EXPECT_TRUE(s.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        return s.read(120000ms);  // until the listener closes the connection
    };
    const std::string entero = pedir("/entero.csv"), cortado = pedir("/cortado.csv");
    // Both answers are complete by now. Stopping and joining before the checks below lets a failed
    // ASSERT leave the test without a running thread.
    server.stop();
    serving.join();

    qz::Response whole;
    auto csv = qz::csvBegin(whole, "x.csv");
    for (const auto& r : registros) csv.write(r);
    csv.flush();
    struct Case {
        const char* name;
        const std::string& answer;
        bool whole;
    } cases[] = {{"whole", entero, true}, {"failed after its rows", cortado, false}};
    for (const auto& c : cases) {
        const size_t fin = c.answer.find("\r\n\r\n");
        ASSERT_NE(fin, std::string::npos) << c.name;
        std::string head = c.answer.substr(0, fin);
        // Header names may come in either case, so the head is lowered before searching. tolower
        // takes an unsigned char because a negative value is undefined.
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // The failed answer also says 200, since its head left before the rows failed. The missing
        // last chunk is what tells the client.
        EXPECT_TRUE(head.starts_with("http/1.1 200")) << c.name << "\n" << head;
        EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << c.name << "\n" << head;
        // The body starts after the four bytes of the blank line that ends the head.
        auto [cuerpo, terminado] = sinTrozos(std::string_view(c.answer).substr(fin + 4));
        EXPECT_EQ(terminado, c.whole) << c.name;
        EXPECT_TRUE(cuerpo == whole.body) << c.name << ": every row arrives before the end or the cut";
    }
}

}  // namespace
