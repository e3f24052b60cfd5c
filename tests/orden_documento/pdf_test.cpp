// Printing the official order document to PDF: the acceptance test, the browser diagnostic, one
// print attempt against scripted browsers, the two-attempt writer, and one print through Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orders/documento.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string pdfDe(size_t size) {
    std::string s = "%PDF-1.4\n";
    s += std::string(size > 16 ? size - 16 : 0, 'x');
    s += "\n%%EOF\n";
    return s;
}

void escribir(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::string leer(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(PDFValido, Aceptacion) {
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    };
    std::string eofTemprano = pdfDe(1000) + std::string(4096, 'y');
    std::string eofAlBorde = "%PDF-1.4\n" + std::string(2000, 'x') + "%%EOF" + std::string(4091, 'y');
    std::vector<Case> cases = {
        {"1000 bytes", std::string("%PDF-") + std::string(990, 'x') + "%%EOF", true},
        {"999 bytes", std::string("%PDF-") + std::string(989, 'x') + "%%EOF", false},
        {"sin %PDF- al comienzo", " %PDF-" + std::string(1000, 'x') + "%%EOF", false},
        {"%%EOF solo antes de los últimos 4096 bytes", eofTemprano, false},
        {"%%EOF justo dentro de los últimos 4096 bytes", eofAlBorde, true},
        {"sin %%EOF", "%PDF-" + std::string(2000, 'x'), false},
        {"vacío", "", false},
    };
    auto dir = qztest::tempDir("pdfvalido");
    for (const auto& c : cases) {
        EXPECT_EQ(qz::esPDFValido(c.bytes), c.want) << c.name;
        escribir(fs::path(dir) / "a.pdf", c.bytes);
        auto got = qz::readValidPDF(dir + "/a.pdf");
        EXPECT_EQ(got.valid, c.want) << c.name;
        EXPECT_EQ(got.bytes.empty(), !c.want) << c.name;
    }
    EXPECT_FALSE(qz::readValidPDF(dir + "/no-existe.pdf").valid);
    fs::remove_all(dir);
}

TEST(PDFValido, DiagnosticoDelNavegador) {
    struct Case {
        const char* name;
        std::string error, salida, want;
    };
    std::string largo(300, 'z');
    std::vector<Case> cases = {
        {"solo ruido", "el proceso terminó con el código 1",
         "[1:2:ERROR:fallback_task_provider.cc(124)] x\r\nEvery renderer should have at least one task\n\n",
         "el proceso terminó con el código 1"},
        {"dos primeras líneas útiles", "E", "  uno  \r\nfallback_task_provider.cc\ndos\ntres\n", "E: uno / dos"},
        {"línea cortada a 240 bytes", "E", largo, "E: " + std::string(240, 'z')},
        {"sin error", "", "algo", "error de Microsoft Edge: algo"},
        {"sin error ni salida", "", "", "error de Microsoft Edge"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::compactBrowserDiagnostic(c.error, c.salida), c.want) << c.name;
}

TEST(PDFValido, DireccionYArgumentos) {
    const std::pair<const char*, const char*> direcciones[] = {
        {"/tmp/quirsola-order-pdf-1/orden.html", "file:///tmp/quirsola-order-pdf-1/orden.html"},
        {"C:\\Users\\Ana María\\AppData\\Local\\Temp\\q\\orden.html",
         "file:///C:/Users/Ana%20Mar%C3%ADa/AppData/Local/Temp/q/orden.html"},
        {"/home/obra #2/50% listo?/x=1&y;z/orden.html", "file:///home/obra%20%232/50%25%20listo%3F/x%3D1%26y%3Bz/orden.html"},
        {"/tmp/a:b/~c_d-e.f", "file:///tmp/a%3Ab/~c_d-e.f"},
    };
    for (auto [in, want] : direcciones) EXPECT_EQ(qz::direccionArchivoPagina(in), want) << in;
    auto a = qz::argumentosNavegador(2, "/w/edge-profile-2", "/w/orden.pdf", "file:///w/orden.html");
    EXPECT_EQ(a.front(), "--headless");
    EXPECT_EQ(qz::argumentosNavegador(1, "p", "o", "f").front(), "--headless=new");
    std::vector<std::string> cola = {"--user-data-dir=/w/edge-profile-2", "--no-pdf-header-footer", "--print-to-pdf=/w/orden.pdf",
                                     "file:///w/orden.html"};
    ASSERT_GE(a.size(), cola.size());
    EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()), cola);
    bool sinSandbox = std::find(a.begin(), a.end(), "--no-sandbox") != a.end();
    EXPECT_EQ(sinSandbox, geteuid() == 0);
}

// Scripted browsers: each reads --print-to-pdf= from its arguments.
struct NavegadorFalso : ::testing::Test {
    std::string dir;
    void SetUp() override { dir = qztest::tempDir("navegador"); }
    void TearDown() override {
        qz::setPDFAttemptLimitForTest(milliseconds(22000));
        qz::setHeadlessBrowserForTest("");
        fs::remove_all(dir);
    }
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        escribir(path,
                 "#!/bin/sh\nout=\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n" +
                     body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string pdfPath() const { return dir + "/orden.pdf"; }
    qz::PDFAttempt intento(const std::string& browser, qz::PDFCancel ctx = {}) {
        return qz::generatePDFWithBrowser(ctx, browser, qz::argumentosNavegador(1, dir + "/perfil", pdfPath(), "file:///x"),
                                          pdfPath());
    }
};

TEST_F(NavegadorFalso, PDFValidoYNavegadorQueSigue) {
    escribir(dir + "/modelo.pdf", pdfDe(5000));
    auto b = script("sigue", "cp \"" + dir + "/modelo.pdf\" \"$out\"\nexec sleep 30\n");
    // The PDF is taken while the browser still runs: waiting for it to end would reach the
    // attempt's limit first, and the attempt would fail.
    auto r = intento(b);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.pdf, pdfDe(5000));
}

TEST_F(NavegadorFalso, FallosDeUnIntento) {
    struct Case {
        const char* name;
        std::string body;
        int limitMs;
        std::string wantError, wantDiagnostic;
        milliseconds minTime;
    };
    std::vector<Case> cases = {
        {"termina sin PDF", "exit 0\n", 22000, std::string(qz::kEdgeSinPDF), std::string(qz::kEdgeSinPDF), milliseconds(1400)},
        {"PDF incompleto", "printf '%%PDF-1.7 corto' > \"$out\"\nexit 0\n", 22000, std::string(qz::kEdgeSinPDF),
         std::string(qz::kEdgeSinPDF), milliseconds(1400)},
        {"código de salida y salida de error",
         "echo 'Every renderer should have at least one task' >&2\necho 'primera' >&2\necho 'segunda' >&2\necho 'tercera' >&2\nexit 3\n",
         22000, "el proceso terminó con el código 3 (Every renderer should have at least one task)",
         "el proceso terminó con el código 3 (Every renderer should have at least one task): primera / segunda",
         milliseconds(1400)},
        {"se agota el tiempo", "echo 'colgado' >&2\nexec sleep 30\n", 700, "se agotó el tiempo de 22 s para generar el PDF",
         "se agotó el tiempo de 22 s para generar el PDF: colgado", milliseconds(600)},
    };
    for (const auto& c : cases) {
        qz::setPDFAttemptLimitForTest(milliseconds(c.limitMs));
        auto t0 = Clock::now();
        auto r = intento(script("b", c.body));
        auto dt = Clock::now() - t0;
        EXPECT_EQ(r.pdf, "") << c.name;
        EXPECT_EQ(r.error, c.wantError) << c.name;
        EXPECT_EQ(r.diagnostic, c.wantDiagnostic) << c.name;
        // Each ends as its error says, not by the other way out (the limit, or the browser's 30 s
        // sleep): only an upper bound far beyond any load is checked.
        EXPECT_GE(dt, c.minTime) << c.name;
        EXPECT_LT(dt, std::chrono::seconds(20)) << c.name;
        fs::remove(pdfPath());
    }
}

TEST_F(NavegadorFalso, CancelacionEInicioFallido) {
    auto t0 = Clock::now();
    auto r = intento(script("cuelga", "exec sleep 30\n"), {[t0] { return Clock::now() - t0 > milliseconds(300); }});
    EXPECT_EQ(r.error, "la solicitud fue cancelada");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "far below the browser's 30 s sleep";

    auto s = intento(dir + "/no-existe");
    EXPECT_EQ(s.pdf, "");
    EXPECT_TRUE(s.error.starts_with("no se pudo iniciar " + dir + "/no-existe")) << s.error;
    EXPECT_EQ(s.diagnostic, s.error);
}

TEST_F(NavegadorFalso, DosIntentosFallidosYCarpetaBorrada) {
    std::string tmp = dir + "/tmp con blanco";
    fs::create_directory(tmp);
    std::string log = dir + "/llamadas.log";
    // Records the headless switch, the page address, the profile folder and orden.html's access bits.
    qz::setHeadlessBrowserForTest(script("falla", "page=\nprof=\nfor a in \"$@\"; do case \"$a\" in file:*) page=\"$a\";; "
                                                  "--user-data-dir=*) prof=\"${a#--user-data-dir=}\";; esac; done\n"
                                                  "f=\"$(dirname \"$out\")/orden.html\"\n"
                                                  "echo \"$1|$page|$(basename \"$prof\")|$(stat -c %a \"$f\")|$(ls \"$out\" 2>&1 >/dev/null | wc -l)\" >> '" +
                                                      log + "'\nexit 0\n"));
    const char* oldTmp = std::getenv("TMPDIR");
    std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    qz::officialOrderDoc d;
    d.Nro = "OC-2025-00010";
    d.Pages = {{}};
    qz::Request r;
    qz::Response w;
    qz::writeOrderPDFV54(w, r, d);
    if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");

    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, std::string(qz::kFalloPDF) + " Detalle técnico: " + std::string(qz::kEdgeSinPDF) + " | " +
                          std::string(qz::kEdgeSinPDF) + "\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    // The work folder is gone with everything in it.
    // Our work folder is gone; Chromium itself may leave its own scratch files in TMPDIR.
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_FALSE(e.path().filename().string().starts_with("quirsola-order-pdf-")) << e.path();
    auto lines = leer(log);
    auto nl = lines.find('\n');
    ASSERT_NE(nl, std::string::npos) << lines;
    std::string first = lines.substr(0, nl), second = lines.substr(nl + 1);
    EXPECT_TRUE(first.starts_with("--headless=new|file:///")) << first;
    EXPECT_NE(first.find("/tmp%20con%20blanco/quirsola-order-pdf-"), std::string::npos) << first;
    EXPECT_NE(first.find("/orden.html|edge-profile-1|600|1"), std::string::npos) << first;  // orden.pdf absent
    EXPECT_TRUE(second.starts_with("--headless|")) << second;
    EXPECT_NE(second.find("|edge-profile-2|600|1"), std::string::npos) << second;
}

TEST_F(NavegadorFalso, SinNavegador) {
    qz::setHeadlessBrowserForTest("");
    const char* oldPath = std::getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", dir.c_str(), 1);
    qz::officialOrderDoc d;
    d.Pages = {{}};
    qz::Response w;
    qz::writeOrderPDFV54(w, qz::Request{}, d);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, std::string(qz::kEdgeNoEncontrado) + "\n");
}

// One real print: the route through Debian's Chromium, from a work folder whose path has blanks.
TEST(PDFChromium, RutaExportaPDF) {
    if (qz::findHeadlessBrowser().empty()) GTEST_SKIP() << "sin chromium";
    std::string dir = qztest::tempDir("chromium");
    std::string tmp = dir + "/con blanco";
    fs::create_directory(tmp);
    qz::buildOfficialOrderDocFn = [](std::string_view nro) -> qz::Result<qz::officialOrderDoc> {
        qz::officialOrderDoc d;
        d.Nro = std::string(nro);
        d.Proveedor = "ÑANDÚ <S.A.C.>";
        d.Simbolo = "S/ ";
        for (int i = 0; i < 30; ++i) {
            qz::officialOrderItem it;
            it.Nro = i + 1;
            it.Descripcion = "Tubería de cobre tipo L de 1/2 pulgada, ítem " + std::to_string(i + 1);
            it.Cantidad = 1;
            d.Items.push_back(it);
        }
        d.Pages = qz::paginateOfficialItems(d.Items);  // 30 items: a page of items and one of totals
        qz::ponerImagenesDocumento(d);
        return d;
    };
    const char* oldTmp = std::getenv("TMPDIR");
    std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    qz::Request r;
    r.rawQuery = "nro=OC-2025-00010";
    qz::Response w;
    qz::handleOfficialOrdenPDF(w, r);
    if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    qz::buildOfficialOrderDocFn = qz::buildOfficialOrderDoc;

    ASSERT_EQ(w.status, 200) << w.body;
    if (const char* keep = std::getenv("QZTEST_GUARDAR_PDF")) escribir(keep, w.body);  // to look at it
    EXPECT_EQ(w.header("Content-Type"), "application/pdf");
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename*=utf-8''OC-2025-00010%20-%20%C3%91AND%C3%9A%20S.A.C.pdf");
    EXPECT_EQ(w.header("Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(w.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_TRUE(qz::esPDFValido(w.body));
    EXPECT_NE(w.body.find("/Count 2"), std::string::npos) << "dos páginas A4";
    EXPECT_NE(w.body.find("/MediaBox [0 0 594.95996 841.91998]"), std::string::npos);
    // Our work folder is gone; Chromium itself may leave its own scratch files in TMPDIR.
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_FALSE(e.path().filename().string().starts_with("quirsola-order-pdf-")) << e.path();
    fs::remove_all(dir);
}

}  // namespace
