// The official order document as PDF: a headless Chromium-family browser prints the page from a
// private work folder, with a bounded attempt, a waiter per attempt and the PDF acceptance test.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "frame/loose.h"
#include "orders/documento.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/paths.h"

namespace qz {

namespace fs = std::filesystem;

// Prints the order's HTML to PDF and answers the request with it. writeOrderPDFV54 writes the page
// into a private folder and gives generatePDFWithBrowser up to two tries, the second with another
// headless mode and a new profile; the first valid PDF is sent, and if neither works the reply is
// a plain-text 500 joining the diagnostics. Within a try, a detached thread runs the browser while
// the caller polls both its report, held in Espera, and the file itself. The time limit and the
// browser override are process-wide.
OrderPDFWriter writeOrderPDFFn = writeOrderPDFV54;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};
constexpr milliseconds kPollAfterExit{1500};
constexpr milliseconds kWaitAfterKill{800};
constexpr size_t kMinPDF = 1000;
constexpr size_t kTailPDF = 4096;

// Read once as an attempt begins, so a change applies from the next attempt. kTiempoAgotado spells
// out 22 s and has to change with this default.
std::atomic<long long> attemptLimitMs{22000};

std::mutex browserOverrideMu;
std::string browserOverride;

constexpr std::string_view kTiempoAgotado = "se agotó el tiempo de 22 s para generar el PDF";
constexpr std::string_view kCancelada = "la solicitud fue cancelada";
constexpr std::string_view kErrorEdge = "error de Microsoft Edge";

// What the waiter of one attempt shares with it. Owned jointly: after a kill the attempt waits
// at most 800 ms, so the waiter may still be finishing when the attempt has returned.
struct Espera {
    // Atomic because the attempt sets it while the waiter's process run reads it, without taking
    // mu; mu guards resultado.
    std::atomic<bool> matar{false};
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::ProcessOutcome> resultado;  // the one-slot queue
};

std::string aleatorio() {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) {
        auto t = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
        for (auto& c : b) {
            c = static_cast<unsigned char>(t & 0xff);
            t >>= 8;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// The work folder of one request, removed with everything in it when the request ends.
struct CarpetaTrabajo {
    // Must not be copied: the first copy destroyed would delete the folder under the others.
    fs::path path;
    ~CarpetaTrabajo() {
        if (path.empty()) return;
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters in a destructor; a
        // folder that can't be removed is left behind without notice.
        fs::remove_all(path, ec);
    }
};

// A name already taken by a folder gives false without an error and leads to another try, five in
// all; a real error ends the search at once.
Result<fs::path> crearCarpetaTrabajo() {
    std::error_code ec;
    for (int intento = 0; intento < 5; ++intento) {
        fs::path p = platform::nativePath(platform::tempDir()) / ("quirsola-order-pdf-" + aleatorio());
        // create_directory fails on an existing path: a folder planted by someone else is never reused.
        if (fs::create_directory(p, ec)) {
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
            if (ec) {
                fs::remove_all(p, ec);
                return Err("no se pudo proteger la carpeta temporal del PDF: " + ec.message());
            }
            return p;
        }
        if (ec) return Err("no se pudo crear la carpeta temporal del PDF: " + ec.message());
    }
    return Err("no se pudo crear la carpeta temporal del PDF");
}

// Creates the file empty, narrows its permissions to the owner and then writes, so the order's
// content is not in the file while it still has default permissions.
Status escribirPrivado(const fs::path& p, std::string_view content) {
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!f) return Err("no se pudo escribir " + p.filename().string());
    }
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return Err("no se pudo proteger " + p.filename().string() + ": " + ec.message());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    f.close();
    // One test covers the reopening, the write and the close, because a failed stream stays
    // failed; closing first matters, as buffered bytes may fail only when flushed.
    if (!f) return Err("no se pudo escribir " + p.filename().string());
    return {};
}

// Waits for the waiter's report until `hasta`; true when it came.
bool esperarInforme(Espera& e, Clock::time_point hasta) {
    std::unique_lock lk(e.mu);
    return e.cv.wait_until(lk, hasta, [&] { return e.resultado.has_value(); });
}

// Copied under the lock, since after a kill the waiter may still be about to store its result;
// with no report yet the text is empty.
std::string salidaDeError(Espera& e) {
    std::lock_guard lk(e.mu);
    return e.resultado ? e.resultado->errOut : "";
}

}  // namespace

void setPDFAttemptLimitForTest(milliseconds limit) { attemptLimitMs = limit.count(); }

void setHeadlessBrowserForTest(std::string path) {
    std::lock_guard lk(browserOverrideMu);
    browserOverride = std::move(path);
}

// A PDF ends with %%EOF, so a file still being written normally fails here. The marker is looked
// for in the last 4096 bytes, from offset 904 in a file of 5000, which allows for some bytes after
// it.
bool esPDFValido(std::string_view bytes) {
    if (bytes.size() < kMinPDF || !bytes.starts_with("%PDF-")) return false;
    std::string_view tail = bytes.size() > kTailPDF ? bytes.substr(bytes.size() - kTailPDF) : bytes;
    return tail.find("%%EOF") != std::string_view::npos;
}

PDFLeido readValidPDF(const std::string& path) {
    std::ifstream f(platform::nativePath(path), std::ios::binary);
    if (!f) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return {};
    PDFLeido out;
    out.bytes = std::move(ss).str();
    out.valid = esPDFValido(out.bytes);
    // Emptied so that a partial file can't pass for a result with a caller that looks just at the
    // bytes.
    if (!out.valid) out.bytes.clear();
    return out;
}

PDFLeido waitForValidPDF(const std::string& path, milliseconds d) {
    auto start = Clock::now();
    for (;;) {
        auto got = readValidPDF(path);
        if (got.valid || Clock::now() - start >= d) return got;
        std::this_thread::sleep_for(kTick);
    }
}

// Keeps the first two useful lines of the browser's output: error "E" with lines a, b and c gives
// "E: a / b".
std::string compactBrowserDiagnostic(std::string_view error, std::string_view errorOutput) {
    std::string sinCR;
    for (char c : errorOutput)
        if (c != '\r') sinCR += c;
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= sinCR.size() && kept.size() < 2) {
        size_t end = sinCR.find('\n', start);
        if (end == std::string::npos) end = sinCR.size();
        std::string line = trimSpace(std::string_view(sinCR).substr(start, end - start));
        start = end + 1;
        // Chromium's routine start-up noise says nothing about why a print failed.
        if (line.empty() || line.find("fallback_task_provider.cc") != std::string::npos ||
            line.find("Every renderer should have at least one task") != std::string::npos)
            continue;
        if (line.size() > 240) line.resize(240);
        // validUTF8 runs after the cut at 240 bytes, which may split a multi-byte character.
        kept.push_back(validUTF8(line));
    }
    std::string out = error.empty() ? std::string(kErrorEdge) : std::string(error);
    if (!kept.empty()) {
        out += ": " + kept[0];
        if (kept.size() > 1) out += " / " + kept[1];
    }
    return out;
}

// The override wins and is not checked for existence; then come Edge's install folders and then
// the executable names, in the order listed. An empty result means none was found.
std::string findHeadlessBrowser() {
    {
        std::lock_guard lk(browserOverrideMu);
        if (!browserOverride.empty()) return browserOverride;
    }
    std::error_code ec;
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
        std::string base = platform::getEnv(var);
        if (base.empty()) continue;
        fs::path p = platform::nativePath(base) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
        if (fs::is_regular_file(p, ec)) return platform::utf8Path(p);
    }
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "msedge"}) {
        std::string found = platform::findExecutable(name);
        if (!found.empty()) return found;
    }
    return "";
}

// After the prefix, C:\a b\orden.html reads C:/a%20b/orden.html, and a folder x#1 reads x%231.
// UTF-8 bytes are encoded one by one, so ñ is %C3%B1.
std::string direccionArchivoPagina(std::string_view path) {
    // Every byte but the unreserved ones and "/" is percent-encoded, so a folder named with "#",
    // "%" or "?" still names the file instead of ending the path early. A Windows drive letter
    // keeps its ":" (an encoded one is no longer read as a drive).
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string p;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        const bool drive = c == ':' && i == 1 && std::isalpha(static_cast<unsigned char>(path[0]));
        if (c == '\\' || c == '/') p += '/';
        else if (unreserved || drive) p += static_cast<char>(c);
        else {
            p += '%';
            p += kHex[c >> 4];
            p += kHex[c & 15];
        }
    }
    // A POSIX absolute path brings its own leading "/", which "file:///" already carries.
    if (p.starts_with("/")) p.erase(0, 1);
    return "file:///" + p;
}

std::vector<std::string> argumentosNavegador(int attempt, const std::string& profileDir, const std::string& pdfPath,
                                             const std::string& pageAddress) {
    // The second try uses the other headless switch, so a browser that fails in one mode gets a
    // chance in the other.
    std::vector<std::string> a{attempt == 1 ? "--headless=new" : "--headless"};
    // Chromium refuses to start as root unless its sandbox is switched off.
    if (platform::runsAsSuperuser()) a.push_back("--no-sandbox");
    for (const char* s : {"--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--metrics-recording-only"})
        a.emplace_back(s);
    a.push_back("--user-data-dir=" + profileDir);
    a.push_back("--no-pdf-header-footer");
    a.push_back("--print-to-pdf=" + pdfPath);
    a.push_back(pageAddress);
    return a;
}

// Returns the bytes on success, and otherwise the diagnostic with the bare error beside it. Three
// events end the loop: the waiter's report, a cancellation or the time limit, and a valid file
// while the browser still runs.
PDFAttempt generatePDFWithBrowser(const PDFCancel& ctx, const std::string& browser, const std::vector<std::string>& args,
                                  const std::string& pdfPath) {
    auto inicio = Clock::now();
    auto limite = inicio + milliseconds(attemptLimitMs.load());
    auto espera = std::make_shared<Espera>();

    // The waiter: runs the browser to its end (or until told to kill it) and reports once.
    std::thread([espera, browser, args] {
        // Browser, arguments and shared state are captured by value, because this detached thread
        // can outlive the call and its references.
        platform::ProcessRun run;
        run.program = browser;
        run.args = args;
        run.cancelled = [espera] { return espera->matar.load(); };
        auto outcome = platform::runProcess(run);
        std::lock_guard lk(espera->mu);
        espera->resultado = std::move(outcome);
        espera->cv.notify_all();
    }).detach();

    auto matarYEsperar = [&] {
        espera->matar = true;
        // The wait gives the browser's error output a chance to arrive; whether it did is not
        // checked, as salidaDeError copes with no report.
        esperarInforme(*espera, Clock::now() + kWaitAfterKill);
    };

    for (;;) {
        // Capped at the limit: with 40 ms left it waits 40 and not 100.
        auto siguiente = std::min(Clock::now() + kTick, limite);
        if (esperarInforme(*espera, siguiente)) {
            platform::ProcessOutcome fin;
            {
                std::lock_guard lk(espera->mu);
                fin = *espera->resultado;
            }
            if (!fin.started) return {"", compactBrowserDiagnostic(fin.error, fin.errOut), fin.error};
            // A valid file counts as success even when the process reported an error.
            auto pdf = waitForValidPDF(pdfPath, kPollAfterExit);
            if (pdf.valid) return {std::move(pdf.bytes), "", ""};
            std::string err = fin.error.empty() ? std::string(kEdgeSinPDF) : fin.error;
            return {"", compactBrowserDiagnostic(err, fin.errOut), err};
        }
        // The callback may be unset, so it is tested before it is called.
        bool cancelada = ctx.cancelled && ctx.cancelled();
        if (cancelada || Clock::now() >= limite) {
            // A last look: a file completed just before the deadline is still delivered. If
            // cancellation and limit fall together, the message names the cancellation.
            auto pdf = readValidPDF(pdfPath);
            matarYEsperar();
            if (pdf.valid) return {std::move(pdf.bytes), "", ""};
            std::string err(cancelada ? kCancelada : kTiempoAgotado);
            return {"", compactBrowserDiagnostic(err, salidaDeError(*espera)), err};
        }
        auto pdf = readValidPDF(pdfPath);
        if (pdf.valid) {
            // The browser may linger after writing; the file is complete, so it is not waited for.
            matarYEsperar();
            return {std::move(pdf.bytes), "", ""};
        }
    }
}

void writeOrderPDFV54(Response& w, const Request& r, const officialOrderDoc& d) {
    auto html = officialOrderHTML(false, d);
    if (!html) return textoPlanoOrden(w, 500, html.error());
    std::string browser = findHeadlessBrowser();
    if (browser.empty()) return textoPlanoOrden(w, 500, kEdgeNoEncontrado);
    auto carpeta = crearCarpetaTrabajo();
    if (!carpeta) return textoPlanoOrden(w, 500, carpeta.error());
    // Takes charge of the folder at once, so the returns below also remove it.
    CarpetaTrabajo trabajo{*carpeta};
    fs::path pagina = trabajo.path / "orden.html";
    if (auto ok = escribirPrivado(pagina, *html); !ok) return textoPlanoOrden(w, 500, ok.error());
    std::string direccion = direccionArchivoPagina(platform::utf8Path(pagina));
    std::string pdfPath = platform::utf8Path(trabajo.path / "orden.pdf");

    PDFCancel ctx{r.clientGone};
    std::vector<std::string> detalles;
    for (int k = 1; k <= 2; ++k) {
        std::error_code ec;
        // Clears what a failed first try left behind, so the second can't mistake it for its own
        // output; a missing file is no problem, hence the ignored ec.
        fs::remove(platform::nativePath(pdfPath), ec);
        // A fresh profile for the second try, because a killed browser may still hold the lock on
        // the first one.
        std::string perfil = platform::utf8Path(trabajo.path / ("edge-profile-" + std::to_string(k)));
        auto intento = generatePDFWithBrowser(ctx, browser, argumentosNavegador(k, perfil, pdfPath, direccion), pdfPath);
        if (!intento.pdf.empty()) return writeOfficialPDFResponse(w, intento.pdf, d);
        std::string kept = !intento.diagnostic.empty() ? intento.diagnostic : intento.error;
        if (!kept.empty()) detalles.push_back(std::move(kept));
    }
    std::string msg(kFalloPDF);
    if (!detalles.empty()) {
        msg += " Detalle técnico: ";
        for (size_t i = 0; i < detalles.size(); ++i) msg += (i ? " | " : "") + detalles[i];
    }
    textoPlanoOrden(w, 500, msg);
}

}  // namespace qz
