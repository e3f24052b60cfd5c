// The order export folder and the PDF/XLSX pair in-process, through scripted dialog helpers: the
// gate, the remembered-folder file, cancelled and chosen folders, the pair writer's refusals and
// its rollback. The real document builder and browser stand behind replaceable operations.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "frame/auth.h"
#include "frame/password.h"
#include "frame/saveas.h"
#include "frame/settings.h"
#include "orders/carpeta.h"
#include "orders/documento.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

struct Carpeta : ::testing::Test {
    std::string dir = qztest::tempDir("qz-carpeta");
    std::string folder = dir + "/Órdenes 2026";
    std::string settings = dir + "/carpeta_exportacion_ordenes.txt";
    std::string token = addSessionForTest({"OPERADOR", "Operador Uno", "LOGISTICA", "ACTIVO"});
    int helpers = 0;
    int pdfCalls = 0;

    void SetUp() override {
        fs::create_directories(folder);
        orderFolderSettingsPath = [this] { return settings; };
        nativeOrderFolderFn = nativeOrderFolderV54;
        buildOfficialOrderDocFn = [](std::string_view nro) -> Result<officialOrderDoc> {
            if (nro != "OC-2026-00017") return Err(std::string("orden no encontrada"));
            officialOrderDoc d;
            d.Nro = std::string(nro);
            d.CC = "900777-2026";
            d.Proveedor = "ÑANDÚ S.A.C.";
            d.Pages = {{}};
            return d;
        };
        writeOrderPDFFn = [this](Response& w, const Request&, const officialOrderDoc&) {
            ++pdfCalls;
            w.status = 200;
            w.body = "%PDF-1.7 prueba %%EOF";
        };
    }
    void TearDown() override {
        overrideSetting("dialog_helper", "");
        nativeOrderFolderFn = nativeOrderFolderV54;
        buildOfficialOrderDocFn = buildOfficialOrderDoc;
        writeOrderPDFFn = writeOrderPDFV54;
        setOrderFolderDialogLimitForTest(std::chrono::seconds(600));
        fs::remove_all(dir);
    }
    // A helper that records its argument and start folder, then runs the shell text.
    void helper(const std::string& body) {
        std::string path = dir + "/helper-" + std::to_string(helpers++) + ".sh";
        writeFile(path, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$QUIRSOLA_EXPORT_FOLDER\" > '" + dir + "/seen'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        overrideSetting("dialog_helper", path);
    }
    void choose(const std::string& path) { helper("printf '%s' '" + base64Encode(path) + "'"); }
    std::string seen() const { return qztest::readFile(dir + "/seen"); }

    Request request(const std::string& path, std::string body = "{}", std::string method = "POST", std::string header = "1",
                    bool session = true) const {
        Request r;
        r.method = std::move(method);
        r.path = path;
        r.body = std::move(body);
        if (!header.empty()) r.headers.emplace("X-Quirsola-Carpeta", header);
        if (session) r.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + token);
        r.headers.emplace("Content-Type", "application/json");
        return r;
    }
    Response carpeta(const Request& r) const {
        Response w;
        handleOrderFolderV54(w, r);
        return w;
    }
    Response par(const std::string& body) const {
        Response w;
        handleOrderPairV54(w, request("/api/ordenes/guardar-ambos", body));
        return w;
    }
};

TEST_F(Carpeta, GateRefusalsOfBothInterfaces) {
    choose(folder);
    std::string blocked = addSessionForTest({"LECTOR", "Lector", "LOGISTICA", "BLOQUEADO"});
    Request sinPermiso = request("/api/ordenes/carpeta");
    sinPermiso.headers.erase("Cookie");
    sinPermiso.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + blocked);
    struct Case {
        const char* name;
        Request r;
        int status;
        std::string body;
    } cases[] = {
        {"no session is checked before the method", request("/api/ordenes/carpeta", "", "GET", "", false), 401,
         R"({"error":"Sesión no válida","ok":false})"},
        {"user who may not operate", sinPermiso, 403, R"({"error":"Su rol no tiene permiso para emitir documentos logísticos","ok":false})"},
        {"GET with a session", request("/api/ordenes/carpeta", "", "GET"), 405, R"({"error":"Solicitud de carpeta no permitida","ok":false})"},
        {"POST without the header", request("/api/ordenes/carpeta", "{}", "POST", ""), 405,
         R"({"error":"Solicitud de carpeta no permitida","ok":false})"},
        {"header true", request("/api/ordenes/carpeta", "{}", "POST", "true"), 405,
         R"({"error":"Solicitud de carpeta no permitida","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto* h : {&handleOrderFolderV54, &handleOrderPairV54}) {
            Response w;
            (*h)(w, c.r);
            EXPECT_EQ(w.status, c.status);
            EXPECT_EQ(w.body, c.body + "\n");
        }
    }
    EXPECT_EQ(seen(), "") << "no dialog was shown";
}

TEST_F(Carpeta, SecondRequestWhileADialogIsOpenIsRefusedAtOnce) {
    std::unique_lock held(dialogLock());  // as an open save-as dialog holds it
    for (auto* h : {&handleOrderFolderV54, &handleOrderPairV54}) {
        Response w;
        (*h)(w, request("/api/ordenes/carpeta", R"({"Nro":"OC-2026-00017"})"));
        EXPECT_EQ(w.status, 409);
        EXPECT_EQ(w.body, "{\"error\":\"Ya hay un guardado en curso. Cierre el diálogo anterior.\",\"ok\":false}\n");
    }
}

TEST_F(Carpeta, ChosenCancelledAndVanishedFolders) {
    choose(folder);
    Response w = carpeta(request("/api/ordenes/carpeta"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"carpeta\":\"" + folder + "\",\"message\":\"Carpeta seleccionada: " + folder + "\",\"ok\":true}\n");
    EXPECT_EQ(seen(), "folder|") << "no remembered folder yet";
    EXPECT_EQ(qztest::readFile(settings), folder) << "exactly the path bytes";
    struct stat st{};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    helper("exit 0");  // the user cancels
    w = carpeta(request("/api/ordenes/carpeta"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"cancelado\":true,\"ok\":true}\n");
    EXPECT_EQ(seen(), "folder|" + folder) << "the dialog starts in the remembered folder";
    EXPECT_EQ(qztest::readFile(settings), folder);

    choose(dir + "/no-existe");
    w = carpeta(request("/api/ordenes/carpeta"));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"La carpeta ya no existe o no está disponible. Seleccione otra.\",\"ok\":false}\n");
    EXPECT_EQ(qztest::readFile(settings), folder) << "a refused folder is not remembered";

    helper("echo roto >&2\nexit 3");
    w = carpeta(request("/api/ordenes/carpeta"));
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(w.body.find("No se pudo abrir el selector de carpetas: "), std::string::npos) << w.body;
}

TEST_F(Carpeta, RememberedFileIsUsedOnlyWhenItNamesAnExistingFolderExactly) {
    struct Case {
        const char* name;
        std::string content;
        std::string start;
    } cases[] = {
        {"the path bytes", folder, folder},
        {"the path and a line end", folder + "\n", ""},
        {"a relative path", "Órdenes 2026", ""},
        {"a file, not a folder", settings, ""},
        {"32,769 bytes", folder + std::string(32769 - folder.size(), '/'), ""},
    };
    helper("exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settings, c.content);
        EXPECT_EQ(lastOrderFolderV54(), c.start);
        carpeta(request("/api/ordenes/carpeta"));
        EXPECT_EQ(seen(), "folder|" + c.start);
    }
}

TEST_F(Carpeta, PairBodyRefusals) {
    choose(folder);
    std::string nro151 = "OC-2026-00017" + std::string(138, ' ');
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"not JSON", "{", 400, "Indique una orden guardada válida"},
        {"blank number", R"({"Nro":"   "})", 400, "Indique una orden guardada válida"},
        {"number of 151 bytes", "{\"Nro\":\"" + nro151 + "\"}", 400, "Indique una orden guardada válida"},
        {"body over 4096 bytes", "{\"Nro\":\"OC-2026-00017\",\"x\":\"" + std::string(4100, 'a') + "\"}", 400,
         "Indique una orden guardada válida"},
        {"unknown order", R"({"nro":"OC-2026-00099"})", 404, "No se encontró la orden guardada: orden no encontrada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response w = par(c.body);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, "{\"error\":\"" + c.error + "\",\"ok\":false}\n");
    }
    EXPECT_EQ(seen(), "") << "no dialog for a refused body";
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(Carpeta, PairWrittenThenSecondSaveRefusedWithoutTouchingIt) {
    choose(folder);
    Response w = par(R"({"NRO":"  OC-2026-00017  "})");
    ASSERT_EQ(w.status, 200) << w.body;
    auto body = nlohmann::json::parse(w.body);
    const std::string base = body["archivos"][0].get<std::string>().substr(0, body["archivos"][0].get<std::string>().size() - 4);
    EXPECT_EQ(body["archivos"], nlohmann::json::array({base + ".pdf", base + ".xlsx"}));
    EXPECT_EQ(body["message"], "PDF y Excel guardados en: " + folder);
    EXPECT_EQ(body["carpeta"], folder);
    EXPECT_EQ(qztest::readFile(folder + "/" + base + ".pdf"), "%PDF-1.7 prueba %%EOF");
    EXPECT_TRUE(qztest::readFile(folder + "/" + base + ".xlsx").starts_with("PK"));
    struct stat st{};
    ASSERT_EQ(::stat((folder + "/" + base + ".xlsx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qztest::readFile(settings), folder);

    writeFile(folder + "/" + base + ".pdf", "mío");
    w = par(R"({"Nro":"OC-2026-00017"})");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, "{\"error\":\"Ya existe " + base +
                          ".pdf. Seleccione otra carpeta o use Guardar como individual para reemplazarlo\",\"ok\":false}\n");
    EXPECT_EQ(qztest::readFile(folder + "/" + base + ".pdf"), "mío");
    EXPECT_EQ(seen(), "folder|" + folder) << "the next dialog starts in the folder of the last save";
}

TEST_F(Carpeta, PairFailuresBeforeAndAfterTheDialog) {
    // No PDF: the dialog never opens.
    choose(folder);
    writeOrderPDFFn = [](Response& w, const Request&, const officialOrderDoc&) {
        w.text(500, "Microsoft Edge no encontrado para generar PDF");
    };
    Response w = par(R"({"Nro":"OC-2026-00017"})");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"No se pudo generar PDF: Microsoft Edge no encontrado para generar PDF\",\"ok\":false}\n");
    EXPECT_EQ(seen(), "");
    SetUp();

    // Cancelled: nothing written, nothing remembered.
    helper("exit 0");
    w = par(R"({"Nro":"OC-2026-00017"})");
    EXPECT_EQ(w.body, "{\"cancelado\":true,\"ok\":true}\n");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(settings));

    // The folder disappears between the dialog and the writing.
    choose(dir + "/desaparecida");
    w = par(R"({"Nro":"OC-2026-00017"})");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, "{\"error\":\"La carpeta ya no existe o no está disponible. Seleccione otra\",\"ok\":false}\n");
}

TEST_F(Carpeta, WriterRefusalsAndRollbackAfterThePDF) {
    struct Case {
        const char* name;
        std::string folder, base, pdf, xlsx, error;
    } cases[] = {
        {"relative folder", "Órdenes 2026", "OC", "%PDF", "PK", "La carpeta ya no existe o no está disponible. Seleccione otra"},
        {"empty workbook", folder, "OC", "%PDF", "", "PDF o Excel vacío; no se guardó ningún archivo"},
        {"name with a slash", folder, "../OC", "%PDF", "PK", "Nombre de exportación no válido"},
        {"name with a colon", folder, "OC:1", "%PDF", "PK", "Nombre de exportación no válido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeOrderPairV54(c.folder, c.base, c.pdf, c.xlsx), c.error);
    }
    EXPECT_TRUE(fs::is_empty(folder));

    // The workbook cannot be written once the PDF is: a file-size limit between the two sizes.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limit = old;
    limit.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string err = writeOrderPairV54(folder, "OC-2026-00017", std::string(500, 'p'), std::string(4000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_TRUE(err.starts_with("No se guardó el par PDF/Excel: escritura de " + folder + "/OC-2026-00017.xlsx")) << err;
    EXPECT_TRUE(fs::is_empty(folder)) << "the PDF written by this request is removed again";

    // Only files this request created are removed: a workbook that appears after the look-up stays.
    writeFile(folder + "/otro.xlsx", "ajeno");
    EXPECT_TRUE(writeOrderPairV54(folder, "otro", "%PDF", "PK").starts_with("Ya existe otro.xlsx"));
    EXPECT_EQ(qztest::readFile(folder + "/otro.xlsx"), "ajeno");
    EXPECT_FALSE(fs::exists(folder + "/otro.pdf"));
}

TEST_F(Carpeta, AbandonedRequestEndsTheHelper) {
    // The helper would run for ten minutes: the request ends long before only because it is abandoned.
    helper("echo $$ > '" + dir + "/pid'\nexec sleep 600");
    std::atomic<bool> gone{false};
    Request r = request("/api/ordenes/carpeta");
    r.clientGone = [&] { return gone.load(); };
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gone = true;
    });
    auto started = std::chrono::steady_clock::now();
    Response w = carpeta(r);
    later.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_EQ(w.status, 500);
    std::string pid = qztest::readFile(dir + "/pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the helper is gone";
}

}  // namespace
}  // namespace qz
