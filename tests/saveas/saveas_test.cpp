// The save-as wrapper through scripted dialog helpers: saved, cancelled, failed, timed out, abandoned.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "frame/saveas.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "tests/support/process.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A CSV export like the real ones (csvBegin writes the byte-order mark).
void csvExport(Response& w, const Request&) {
    auto csv = csvBegin(w, "Reporte.CSV");
    csv.write({"Código", "Nombre"});
    csv.write({"A-1", "Cemento; bolsa"});
    csv.flush();
}

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for a parent that does not reap it has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct SaveAs : ::testing::Test {
    std::string dir = qztest::tempDir("qz-saveas");
    std::string token = addSessionForTest({"OPERADOR", "Operador Uno", "LOGISTICA", "ACTIVO"});

    void SetUp() override { pickExportPath = nativeExportPath; }
    void TearDown() override {
        overrideSetting("dialog_helper", "");
        pickExportPath = nativeExportPath;
        setDialogLimitForTest(std::chrono::seconds(600));
        fs::remove_all(dir);
    }

    // A helper program that runs the given shell text.
    std::string helper(const std::string& body) {
        std::string path = dir + "/helper-" + std::to_string(helpers++) + ".sh";
        writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        overrideSetting("dialog_helper", path);
        return path;
    }
    // A helper that "chooses" the path.
    void choose(const std::string& path) { helper("printf '%s' '" + base64Encode(path) + "'"); }

    Request request(std::string method = "GET", std::string guardar = "1", std::string session = "") const {
        Request r;
        r.method = std::move(method);
        r.path = "/module/ordenes/reporte.csv";
        if (!guardar.empty()) r.headers.emplace("X-Quirsola-Guardar", guardar);
        r.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + (session.empty() ? token : session));
        return r;
    }
    Response serve(const Handler& h, const Request& r) const {
        Response w;
        withSaveAs(h)(w, r);
        return w;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".quirsola-")) out.push_back(e.path().string());
        return out;
    }
    int helpers = 0;
};

TEST_F(SaveAs, SavedThroughTheHelperReplacingAnExistingFile) {
    std::string target = dir + "/REPORTE.csv";
    writeFile(target, "viejo");
    helper("printf '%s|%s' \"$1\" \"$QUIRSOLA_EXPORT_NAME\" > '" + dir + "/seen'\nprintf '%s' '" + base64Encode(target) + "'");
    Response w = serve(csvExport, request());
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"message\":\"Guardado en: " + target + "\",\"ok\":true}\n");
    EXPECT_EQ(readFile(dir + "/seen"), "save|Reporte.CSV");
    std::string saved = readFile(target);
    EXPECT_TRUE(saved.starts_with(kBOM)) << saved;
    EXPECT_NE(saved.find("\"Cemento; bolsa\""), std::string::npos) << saved;
    EXPECT_TRUE(leftovers().empty());
}

// A streamed export is saved whole; one whose rows fail after some went out is never saved,
// and the file chosen before keeps what it had.
TEST_F(SaveAs, StreamedExportSavedWholeOrNotAtAll) {
    auto streamed = [](bool falla) {
        return [falla](Response& w, const Request&) {
            writeCSV(w, "Reporte.CSV", [falla](CsvWriter& csv) -> Status {
                csv.write({"Código", "Nombre"});
                for (int i = 0; i < 20000; ++i) csv.write({"A-" + std::to_string(i), "Cemento; bolsa"});
                if (falla) return Err("no se pudo leer la página siguiente");
                return {};
            });
        };
    };
    std::string target = dir + "/REPORTE.csv";
    writeFile(target, "viejo");
    choose(target);
    Response failed = serve(streamed(true), request());
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"No se pudo guardar: no se pudo leer la página siguiente\",\"ok\":false}\n");
    EXPECT_EQ(readFile(target), "viejo");

    Response w = serve(streamed(false), request());
    EXPECT_EQ(w.status, 200) << w.body;
    std::string saved = readFile(target);
    EXPECT_TRUE(saved.starts_with(kBOM)) << saved.substr(0, 40);
    EXPECT_TRUE(saved.ends_with("A-19999;\"Cemento; bolsa\"\n"));
    EXPECT_TRUE(leftovers().empty());
}

// The Linux helper itself, with a stand-in zenity that "chooses" a name without extension.
TEST_F(SaveAs, LinuxHelperThroughZenity) {
    std::string bin = dir + "/bin";
    fs::create_directory(bin);
    writeFile(bin + "/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir + "/zenity-args'\necho '" + dir + "/Reporte Año'\n");
    ::chmod((bin + "/zenity").c_str(), 0755);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    const char* oldDisplay = getenv("DISPLAY");
    std::string savedDisplay = oldDisplay ? oldDisplay : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    setenv("DISPLAY", ":99", 1);
    overrideSetting("dialog_helper", QZ_SOURCE_DIR "/devservices/dialog-helper");
    Response w = serve(csvExport, request());
    setenv("PATH", oldPath.c_str(), 1);
    if (oldDisplay) setenv("DISPLAY", savedDisplay.c_str(), 1); else unsetenv("DISPLAY");
    EXPECT_EQ(w.body, "{\"message\":\"Guardado en: " + dir + "/Reporte Año.CSV\",\"ok\":true}\n");
    EXPECT_TRUE(readFile(dir + "/Reporte Año.CSV").starts_with(kBOM));
    std::string args = readFile(dir + "/zenity-args");
    EXPECT_NE(args.find("--filename=Reporte.CSV\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--file-filter=Archivo (*.CSV) | *.CSV\n"), std::string::npos) << args;
}

TEST_F(SaveAs, DialogOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::string body;
    } cases[] = {
        {"cancelado", "exit 0", 200, "{\"cancelado\":true,\"ok\":true}\n"},
        {"cancelado con blancos", "printf ' \\n'", 200, "{\"cancelado\":true,\"ok\":true}\n"},
        {"falla del programa", "echo 'sin pantalla' >&2; exit 3", 500,
         "{\"error\":\"No se pudo abrir Guardar como: el proceso terminó con el código 3 (sin pantalla)\",\"ok\":false}\n"},
        {"salida que no es Base64", "printf 'no es base64!'", 500,
         "{\"error\":\"la respuesta del diálogo no es un texto Base64 válido\",\"ok\":false}\n"},
        {"otra extensión", "printf '%s' '" + base64Encode(dir + "/reporte.txt") + "'", 400,
         "{\"error\":\"Conserve la extensión original del documento.\",\"ok\":false}\n"},
        {"ruta relativa", "printf '%s' '" + base64Encode("reporte.csv") + "'", 400,
         "{\"error\":\"Conserve la extensión original del documento.\",\"ok\":false}\n"},
        {"carpeta inexistente", "printf '%s' '" + base64Encode(dir + "/no/hay/reporte.csv") + "'", 500,
         "{\"error\":\"No se pudo guardar: no se pudo crear el archivo temporal en " + dir +
             "/no/hay: No such file or directory\",\"ok\":false}\n"},
    };
    for (auto& c : cases) {
        helper(c.script);
        Response w = serve(csvExport, request());
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.body) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir + "/reporte.txt"));
    EXPECT_FALSE(fs::exists(dir + "/reporte.csv"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SaveAs, MissingHelper) {
    overrideSetting("dialog_helper", dir + "/no-existe");
    Response w = serve(csvExport, request());
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(w.body.find("No se pudo abrir Guardar como: no se pudo iniciar " + dir + "/no-existe"), std::string::npos) << w.body;
    if (getenv("QUIRSOLA_DIALOG_HELPER")) return;
    overrideSetting("dialog_helper", "");
    w = serve(csvExport, request());
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"No se pudo abrir Guardar como: no hay un programa de diálogo configurado (dialog_helper)\",\"ok\":false}\n");
}

TEST_F(SaveAs, TimeLimitEndsTheHelper) {
    setDialogLimitForTest(std::chrono::milliseconds(300));
    // The helper would run for ten minutes: the request ends long before only by the time limit.
    helper("echo $$ > '" + dir + "/pid'\nexec sleep 600");
    auto start = std::chrono::steady_clock::now();
    Response w = serve(csvExport, request());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"No se pudo abrir Guardar como: se agotó el tiempo de espera\",\"ok\":false}\n");
    EXPECT_TRUE(processGone(std::stoi(readFile(dir + "/pid"))));
}

TEST_F(SaveAs, AbandonedRequestEndsTheHelperAndWhatItStarted) {
    // The helper starts a child of its own, as a script running zenity would.
    helper("sleep 30 &\necho $! > '" + dir + "/child'\necho $$ > '" + dir + "/pid'\nwait");
    Request r = request();
    std::string pidFile = dir + "/pid";
    r.clientGone = [pidFile] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; };
    Response w = serve(csvExport, r);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"No se pudo abrir Guardar como: la solicitud fue abandonada\",\"ok\":false}\n");
    EXPECT_TRUE(processGone(std::stoi(readFile(dir + "/pid"))));
    auto child = std::stoi(readFile(dir + "/child"));
    for (int i = 0; i < 100 && !processGone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(processGone(child));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SaveAs, SecondDialogWhileOneIsOpen) {
    std::promise<void> opened, release;
    auto releaseFuture = release.get_future().share();
    pickExportPath = [&opened, releaseFuture](const Request&, const std::string&) -> Result<std::string> {
        opened.set_value();
        releaseFuture.wait();
        return std::string();
    };
    auto first = std::async(std::launch::async, [this] { return serve(csvExport, request()); });
    opened.get_future().wait();
    Response second = serve(csvExport, request());
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "{\"error\":\"Cierre el diálogo Guardar como que ya está abierto.\",\"ok\":false}\n");
    release.set_value();
    EXPECT_EQ(first.get().status, 200);

    pickExportPath = [](const Request&, const std::string&) -> Result<std::string> { return std::string(); };
    EXPECT_EQ(serve(csvExport, request()).status, 200);
}

// While the first export is still being produced no dialog is open: the second request is told to
// wait for that file, not to close a dialog it cannot see.
TEST_F(SaveAs, SecondRequestWhileTheFirstFileIsBeingPreparedIsToldToWait) {
    std::promise<void> producing, release;
    auto releaseFuture = release.get_future().share();
    Handler slowExport = [&producing, releaseFuture](Response& w, const Request& r) {
        producing.set_value();
        releaseFuture.wait();
        csvExport(w, r);
    };
    pickExportPath = [](const Request&, const std::string&) -> Result<std::string> { return std::string(); };
    auto first = std::async(std::launch::async, [&] { return serve(slowExport, request()); });
    producing.get_future().wait();
    Response second = serve(csvExport, request());
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body,
              "{\"error\":\"Espere: se está preparando otro archivo. Guárdelo o cancele su diálogo antes de pedir otro.\","
              "\"ok\":false}\n");
    release.set_value();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(serve(csvExport, request()).status, 200);
}

TEST_F(SaveAs, RequestsThatNeverReachTheDialog) {
    bool dialogOpened = false;
    pickExportPath = [&dialogOpened](const Request&, const std::string&) -> Result<std::string> {
        dialogOpened = true;
        return std::string();
    };
    std::string inactive = addSessionForTest({"BAJA", "Usuario Baja", "LOGISTICA", "INACTIVO"});
    struct Case {
        const char* name;
        Request r;
        int status;
        std::string body;
    } cases[] = {
        {"POST con la cabecera", request("POST"), 405, "Método no permitido\n"},
        {"sin sesión", request("GET", "1", "desconocida"), 401, "{\"error\":\"Sesión no válida\",\"ok\":false}\n"},
        {"usuario no operativo", request("GET", "1", inactive), 403,
         "{\"error\":\"Su rol no tiene permiso para emitir documentos logísticos\",\"ok\":false}\n"},
    };
    for (auto& c : cases) {
        Response w = serve(csvExport, c.r);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.body) << c.name;
    }
    EXPECT_EQ(serve(csvExport, request("POST")).header("Content-Type").substr(0, 10), "text/plain");
    EXPECT_FALSE(dialogOpened);
}

TEST_F(SaveAs, OtherHeaderValuesArePlainDownloads) {
    pickExportPath = [](const Request&, const std::string&) -> Result<std::string> { return Err("no debía abrirse"); };
    std::string inactive = addSessionForTest({"BAJA2", "Usuario Baja", "LOGISTICA", "INACTIVO"});
    for (std::string value : {"", " 1", "true", "01", "1 "}) {
        for (std::string method : {"GET", "POST"}) {
            // Not even the user-state test applies to a plain download.
            Response w = serve(csvExport, request(method, value, inactive));
            EXPECT_EQ(w.status, 200) << "[" << value << "] " << method;
            EXPECT_TRUE(w.body.starts_with(kBOM)) << "[" << value << "]";
            EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"Reporte.CSV\"");
        }
    }
}

TEST_F(SaveAs, RecordedAnswersThatCannotBeSaved) {
    pickExportPath = [](const Request&, const std::string&) -> Result<std::string> { return Err("no debía abrirse"); };
    auto answering = [](int status, std::string disposition, std::string body) {
        return [=](Response& w, const Request&) {
            w.status = status;
            if (!disposition.empty()) w.setHeader("Content-Disposition", disposition);
            w.body = body;
        };
    };
    const std::string unavailable = "{\"error\":\"El archivo no está disponible o su nombre no es válido.\",\"ok\":false}\n";
    struct Case {
        const char* name;
        Handler h;
        int status;
        std::string body;
    } cases[] = {
        {"el exportador rechaza", answering(404, "", "  Falta nro\n"), 404, "{\"error\":\"Falta nro\",\"ok\":false}\n"},
        {"cuerpo vacío", answering(200, "attachment; filename=\"a.pdf\"", ""), 409, unavailable},
        {"sin Content-Disposition", answering(200, "", "x"), 409, unavailable},
        {"extensión .txt", answering(200, "attachment; filename=\"x.txt\"", "x"), 409, unavailable},
        {"ruta ../a.pdf", answering(200, "attachment; filename=\"../a.pdf\"", "x"), 409, unavailable},
        {"dos puntos", answering(200, "attachment; filename=\"a:b.pdf\"", "x"), 409, unavailable},
        {"carácter de control", answering(200, "attachment; filename=\"a\tb.pdf\"", "x"), 409, unavailable},
    };
    for (auto& c : cases) {
        Response w = serve(c.h, request());
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.body) << c.name;
    }
}

TEST(ExportName, Cases) {
    const std::string servidor = "El servidor no devolvió un nombre de archivo válido";
    const std::string invalido = "Nombre de archivo inválido";
    const std::string formato = "Formato no permitido";
    struct Case {
        const char* name;
        std::string header;
        std::string want;   // the name, or
        std::string error;  // the failure
    } cases[] = {
        {"entre comillas", "attachment; filename=\"Reporte_OC_OS.csv\"", "Reporte_OC_OS.csv", ""},
        {"token", "inline; filename=guia.pdf", "guia.pdf", ""},
        {"mayúsculas en extensión y parámetro", "Attachment; FileName=\"Reporte.CSV\"", "Reporte.CSV", ""},
        {"blancos y comillas escapadas", "attachment; filename=\"GRE T001-45 \\\"x\\\".xml\"", "", invalido},
        {"forma extendida UTF-8", "attachment; filename*=UTF-8''Gu%C3%ADa%20T001-45.pdf", "Guía T001-45.pdf", ""},
        {"la extendida gana", "attachment; filename=\"plano.pdf\"; filename*=utf-8''Cat%C3%A1logo.xlsx", "Catálogo.xlsx", ""},
        {"continuación", "attachment; filename*0=\"Kardex_\"; filename*1=\"Movimientos.csv\"", "Kardex_Movimientos.csv", ""},
        {"continuación extendida", "attachment; filename*0*=utf-8''A%C3%B1o; filename*1*=%202026.zip", "Año 2026.zip", ""},
        {"punto y coma final", "attachment; filename=\"a.zip\";", "a.zip", ""},
        {"UTF-8 en comillas", "attachment; filename=\"Año.xlsx\"", "Año.xlsx", ""},
        {"vacío", "", "", servidor},
        {"sin tipo", "; filename=a.pdf", "", servidor},
        {"comillas sin cerrar", "attachment; filename=\"a.pdf", "", servidor},
        {"parámetro sin valor", "attachment; filename", "", servidor},
        {"duplicado distinto", "attachment; filename=a.pdf; filename=b.pdf", "", servidor},
        {"sin filename", "attachment", "", invalido},
        {"filename vacío", "attachment; filename=\"\"", "", invalido},
        {"barra", "attachment; filename=\"dir/a.pdf\"", "", invalido},
        {"barra invertida", "attachment; filename=\"..\\\\a.pdf\"", "", invalido},
        {"asterisco", "attachment; filename=\"a*.pdf\"", "", invalido},
        {"barra vertical", "attachment; filename=\"a|b.pdf\"", "", invalido},
        {"control C1", "attachment; filename*=utf-8''a%C2%85.pdf", "", invalido},
        {"sin extensión", "attachment; filename=Reporte", "", formato},
        {"extensión .exe", "attachment; filename=a.exe", "", formato},
        {"extensión .xls", "attachment; filename=a.xls", "", formato},
    };
    for (auto& c : cases) {
        auto got = exportName(c.header);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": " << *got;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(GreExportBase, Cases) {
    auto row = [](Value orden, Value centro) {
        Row r = Row::object();
        r["nro_oc_asociada"] = orden;
        r["centro_costo"] = centro;
        return r;
    };
    std::string longOrder(200, 'A');
    struct Case {
        const char* name;
        std::string nro;
        Row row;
        std::string want;
    } cases[] = {
        {"completo", "T001-00000045", row("OC-2025-00012", "10123-AB-2025"), "GRE T001-45 OC-2025-00012 CC 10123-AB-2025"},
        {"número no decimal", "T001-ABC", row(nullptr, nullptr), "GRE T001-ABC"},
        {"cero", "T001-0", row("", "  "), "GRE T001-0"},
        {"tres partes", "T001-0001-2", Row::object(), "GRE T001-0001-2"},
        {"sin guion", "00045", Row::object(), "GRE 00045"},
        {"barra en centro", "T001-7", row(nullptr, "A/B"), "GRE T001-7 CC A-B"},
        {"orden numérica", "T001-7", row(4512.0, nullptr), "GRE T001-7 4512"},
        {"blancos y puntos finales", "T001-7", row(" OC.. ", "X. ."), "GRE T001-7 OC.. CC X"},
        {"controles y reservados", "T001-7", row("a\tb:c*d?e\"f<g>h|i\x7fj", nullptr), "GRE T001-7 a-b-c-d-e-f-g-h-i-j"},
        {"cortado a 160", "T001-7", row(longOrder, nullptr), ("GRE T001-7 " + longOrder).substr(0, 160)},
        {"160 puntos de código", "T001-7", row(std::string(100, 'a') + "ñññññññññññññññññññññññññññññññññññññññññññññññññññññññññññ", nullptr),
         ""},
    };
    for (auto& c : cases) {
        std::string got = greExportBase(c.nro, c.row);
        if (std::string_view(c.name) == "160 puntos de código") {
            EXPECT_EQ(decodeUTF8(got).size(), 160u) << got;
            continue;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace qz
