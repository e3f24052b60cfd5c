// The order export folder and the PDF/XLSX pair: the shared gate, the folder dialog, the
// remembered-folder file, the pair writer and the two interfaces.
#include "orders/carpeta.h"

#include <atomic>
#include <fstream>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "frame/reply.h"
#include "frame/saveas.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "orders/documento.h"
#include "orders/libro_oficial.h"
#include "platform/dialog.h"
#include "platform/installer_files.h"
#include "platform/process.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kHeaderCarpeta = "X-Quirsola-Carpeta";
constexpr std::string_view kSolicitudNoPermitida = "Solicitud de carpeta no permitida";
constexpr std::string_view kGuardadoEnCurso = "Ya hay un guardado en curso. Cierre el diálogo anterior.";
constexpr std::string_view kNoSePudoAbrirCarpetas = "No se pudo abrir el selector de carpetas: ";
constexpr std::string_view kCarpetaNoDisponible = "La carpeta ya no existe o no está disponible. Seleccione otra";
constexpr std::string_view kCarpetaSeleccionada = "Carpeta seleccionada: ";
constexpr std::string_view kIndiqueOrden = "Indique una orden guardada válida";
constexpr std::string_view kOrdenNoHallada = "No se encontró la orden guardada: ";
constexpr std::string_view kSinPDF = "No se pudo generar PDF: ";
constexpr std::string_view kSinExcel = "No se pudo generar Excel: ";
constexpr std::string_view kParGuardado = "PDF y Excel guardados en: ";
constexpr std::string_view kParVacio = "PDF o Excel vacío; no se guardó ningún archivo";
constexpr std::string_view kNombreNoValido = "Nombre de exportación no válido";

std::atomic<long long> folderLimitMs{600000};

Value cancelado() { return Value{{"ok", true}, {"cancelado", true}}; }

bool nombreSimple(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:*?\"<>|") == std::string_view::npos;
}

}  // namespace

std::function<std::string()> orderFolderSettingsPath = [] {
    return platform::joinPath(localDataDir(), std::string(kArchivoCarpetaOrdenes));
};

void setOrderFolderDialogLimitForTest(std::chrono::milliseconds limit) { folderLimitMs = limit.count(); }

std::optional<std::unique_lock<std::mutex>> folderRequestV54(Response& w, const Request& r) {
    if (!requireLogisticaSession(w, r)) return std::nullopt;  // the guard has answered
    if (r.method != "POST" || r.header(kHeaderCarpeta) != "1") {
        writeJSON(w, 405, fail(kSolicitudNoPermitida));
        return std::nullopt;
    }
    std::unique_lock lock(dialogLock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        writeJSON(w, 409, fail(kGuardadoEnCurso));
        return std::nullopt;
    }
    return lock;
}

Result<std::string> nativeOrderFolderV54(const Request& r, const std::string& start) {
    platform::DialogCommand cmd;
    if (auto err = platform::folderDialogCommand(setting("dialog_helper"), cmd); !err.empty()) {
        if (err == "Windows no encontrado") return Err(err);
        return Err(std::string(kNoSePudoAbrirCarpetas) + err);
    }
    platform::ProcessRun run;
    run.program = cmd.program;
    run.args = cmd.args;
    run.extraEnv = {{"QUIRSOLA_EXPORT_FOLDER", start}};
    run.limit = std::chrono::milliseconds(folderLimitMs.load());
    run.cancelled = r.clientGone;  // an abandoned request ends the dialog and what it started
    auto outcome = platform::runProcess(run);
    if (!outcome.error.empty()) return Err(std::string(kNoSePudoAbrirCarpetas) + outcome.error);
    std::string out = trimSpace(outcome.out);
    if (out.empty()) return std::string();
    auto path = base64Decode(out);
    if (!path) return Err(path.error());
    // A NUL byte would make the path name another folder than the one shown.
    if (path->find('\0') != std::string::npos) return Err("la respuesta del diálogo no es un texto Base64 válido");
    return *path;
}

OrderFolderPicker nativeOrderFolderFn = nativeOrderFolderV54;

bool validOrderFolderV54(const std::string& path) {
    return platform::isAbsolutePath(path) && platform::isDirectory(path);
}

std::string lastOrderFolderV54() {
    std::ifstream in(platform::nativePath(orderFolderSettingsPath()), std::ios::binary);
    if (!in) return "";
    std::string text(kMaxArchivoCarpeta + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return "";
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxArchivoCarpeta) return "";
    // Untrimmed: a line end after the path makes it another, absent folder.
    return validOrderFolderV54(text) ? text : "";
}

void rememberOrderFolderV54(const std::string& path) {
    if (!validOrderFolderV54(path)) return;
    // A new owner-only file renamed over the old one; a failure keeps the previous folder.
    (void)platform::writeFileReplacing(orderFolderSettingsPath(), path);
}

std::string writeOrderPairV54(const std::string& folder, const std::string& base, std::string_view pdf,
                              std::string_view xlsx) {
    if (!validOrderFolderV54(folder)) return std::string(kCarpetaNoDisponible);
    if (pdf.empty() || xlsx.empty()) return std::string(kParVacio);
    const std::string nombres[2] = {base + ".pdf", base + ".xlsx"};
    const std::string_view datos[2] = {pdf, xlsx};
    for (const std::string& n : nombres) {
        if (!nombreSimple(n)) return std::string(kNombreNoValido);
        std::string err;
        switch (platform::entryState(platform::joinPath(folder, n), err)) {
            case platform::EntryState::Absent: break;
            case platform::EntryState::Present:
                return "Ya existe " + n + ". Seleccione otra carpeta o use Guardar como individual para reemplazarlo";
            case platform::EntryState::Unknown: return "No se pudo consultar la carpeta: " + err;
        }
    }
    std::vector<std::string> creados;
    std::string causa;
    for (int i = 0; i < 2 && causa.empty(); ++i) {
        std::string path = platform::joinPath(folder, nombres[i]);
        bool creado = false;
        causa = platform::createFileExclusive(path, datos[i], creado);
        if (creado) creados.push_back(std::move(path));
    }
    if (causa.empty()) return "";
    // Only the files this request created are removed: the exclusive creation proves they are ours.
    std::string pendientes;
    for (const std::string& p : creados)
        if (!platform::removeFile(p).empty()) pendientes += (pendientes.empty() ? "" : ", ") + p;
    if (!pendientes.empty()) return "Guardado incompleto: " + causa + ". Revise estos archivos: " + pendientes;
    return "No se guardó el par PDF/Excel: " + causa;
}

void handleOrderFolderV54(Response& w, const Request& r) {
    auto lock = folderRequestV54(w, r);
    if (!lock) return;
    auto folder = nativeOrderFolderFn(r, lastOrderFolderV54());
    if (!folder) return writeJSON(w, 500, fail(folder.error()));
    if (folder->empty()) return writeJSON(w, 200, cancelado());
    if (!validOrderFolderV54(*folder)) return writeJSON(w, 400, fail(std::string(kCarpetaNoDisponible) + "."));
    rememberOrderFolderV54(*folder);
    writeJSON(w, 200, Value{{"ok", true}, {"carpeta", *folder}, {"message", std::string(kCarpetaSeleccionada) + *folder}});
}

void handleOrderPairV54(Response& w, const Request& r) {
    auto lock = folderRequestV54(w, r);
    if (!lock) return;
    auto body = decodeBody(r, kLimiteCuerpoPar);
    if (!body) return writeJSON(w, 400, fail(kIndiqueOrden));
    auto nro = bodyText(*body, "Nro");
    if (!nro || trimSpace(*nro).empty() || nro->size() > kMaxNroPar) return writeJSON(w, 400, fail(kIndiqueOrden));

    auto doc = buildOfficialOrderDocFn(trimSpace(*nro));
    if (!doc) return writeJSON(w, 404, fail(std::string(kOrdenNoHallada) + doc.error()));

    // Both documents are made before the dialog opens, so a cancelled dialog only discards them.
    Response rec;
    writeOrderPDFFn(rec, r, *doc);
    if (rec.streamer) {
        auto streamer = std::move(rec.streamer);
        streamer([&rec](std::string_view chunk) {
            rec.body.append(chunk);
            return true;
        });
    }
    if (rec.status != 200 || !rec.body.starts_with("%PDF-"))
        return writeJSON(w, 500, fail(std::string(kSinPDF) + trimSpace(rec.body)));
    auto xlsx = buildOfficialXLSX(*doc);
    if (!xlsx) return writeJSON(w, 500, fail(std::string(kSinExcel) + xlsx.error()));

    auto folder = nativeOrderFolderFn(r, lastOrderFolderV54());
    if (!folder) return writeJSON(w, 500, fail(folder.error()));
    if (folder->empty()) return writeJSON(w, 200, cancelado());

    const std::string base = safeOrderFilename(*doc);
    if (auto err = writeOrderPairV54(*folder, base, rec.body, *xlsx); !err.empty()) return writeJSON(w, 409, fail(err));
    rememberOrderFolderV54(*folder);
    writeJSON(w, 200, Value{{"ok", true},
                            {"carpeta", *folder},
                            {"message", std::string(kParGuardado) + *folder},
                            {"archivos", Value::array({base + ".pdf", base + ".xlsx"})}});
}

}  // namespace qz
