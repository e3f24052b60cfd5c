// SUNAT's annex file: cached download under one lock, line parsing, and the annex scan of a RUC.
#include "masterdata/anexos_sunat.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <random>

#include "platform/windows/wintext.h"
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zip.h>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "masterdata/direcciones.h"
#include "masterdata/identidad.h"
#include "platform/env.h"

namespace qz {

namespace {

constexpr size_t kLimiteDescarga = 536870912;  // 512 MiB
constexpr long kTimeoutDescargaMs = 90000;
constexpr size_t kBufferInicial = 64 * 1024;
constexpr size_t kLineaMaxima = 2097152;       // 2 MiB
constexpr long long kFrescura = 24 * 3600;
constexpr long long kTamanoMinimo = 1000;

std::mutex anexoLock;  // the freshness check and the download, one at a time per process
std::atomic<size_t> limiteDescarga{kLimiteDescarga};

std::string zipErrorText(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

// Opens a ZIP archive for reading; the archive or libzip's failure text.
Result<zip_t*> abrirZip(const std::string& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) return Err(zipErrorText(code));
    return z;
}

// ---- download ----

struct Descarga {
    int fd = -1;
    size_t escritos = 0;
    size_t limite = 0;
    bool excede = false;
    bool fallaEscritura = false;
    bool statusMalo = false;
    CURL* h = nullptr;
};

size_t alRecibir(char* data, size_t size, size_t n, void* user) {
    auto* d = static_cast<Descarga*>(user);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(d->h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        d->statusMalo = true;  // the error page is not copied anywhere
        return 0;
    }
    if (d->escritos + len > d->limite) {
        d->excede = true;
        return 0;
    }
    size_t off = 0;
    while (off < len) {
        ssize_t w = ::write(d->fd, data + off, len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            d->fallaEscritura = true;
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    d->escritos += len;
    return len;
}

CURLcode agregarCA(CURL*, void* sslctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

std::string direccionParaErrores(const std::string& url) {
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

// The loopback stack is always reached directly, whatever proxy the environment names.
std::string sinProxy() {
    std::string env = platform::getEnv("NO_PROXY");
    if (env.empty()) env = platform::getEnv("no_proxy");
    if (env == "*") return env;
    return env.empty() ? std::string("localhost,127.0.0.1,::1") : env + ",localhost,127.0.0.1,::1";
}

// Streams the download into fd; the status on success.
Status descargarEn(const std::string& url, int fd) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) return Err("no se pudo iniciar el cliente HTTP");
    Descarga d;
    d.fd = fd;
    d.h = h;
    d.limite = limiteDescarga.load();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string ca = setting("ca_file");
    const std::string noProxy = sinProxy();
    curl_slist* headers = curl_slist_append(nullptr, ("User-Agent: " + std::string(kUserAgent)).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutDescargaMs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alRecibir);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) {
        if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, agregarCA) == CURLE_OK)
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca);
        else
            curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);

    if (d.excede) return Err("Padrón excede el límite de descarga");
    if (d.fallaEscritura) return Err("Padrón: no se pudo escribir el archivo temporal");
    if (d.statusMalo || (rc == CURLE_OK && (status < 200 || status > 299)))
        return Err("SUNAT HTTP " + std::to_string(status));
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return Err("GET " + direccionParaErrores(url) + ": " + detail);
    }
    return {};
}

namespace {

#ifdef _WIN32
// A new file beside the cache under a name no other program holds, open for writing.
int crearTemporal(const std::string& cache, std::string& tmp) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
        tmp = cache + suffix;
        int fd = ::_wopen(platform::widen(tmp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
int asentar(int fd) { return ::_commit(fd); }
void quitar(const std::string& path) { ::_wunlink(platform::widen(path).c_str()); }
// Windows' rename refuses an existing target: the copy is replaced in one step instead.
bool reemplazar(const std::string& from, const std::string& to) {
    return ::MoveFileExW(platform::widen(from).c_str(), platform::widen(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
int crearTemporal(const std::string& cache, std::string& tmp) {
    tmp = cache + ".XXXXXX.tmp";
    return ::mkstemps(tmp.data(), 4);
}
int asentar(int fd) { return ::fsync(fd); }
void quitar(const std::string& path) { ::unlink(path.c_str()); }
bool reemplazar(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }
#endif

}  // namespace

// Downloads into a temporary file of its own beside the cache and renames it over the cache
// only when it is a readable ZIP archive; the temporary file is removed on every other way out.
Status descargarAnexos(const std::string& cache) {
    // A unique name: a second program on this PC downloading at the same time cannot mix its
    // bytes into ours (the annex lock only serialises this process).
    std::string tmp;
    int fd = crearTemporal(cache, tmp);
    if (fd < 0) return Err("Padrón: no se pudo crear el archivo temporal");
    auto fallar = [&](std::string msg) -> Status {
        if (fd >= 0) ::close(fd);
        quitar(tmp);
        return Err(std::move(msg));
    };
    if (auto s = descargarEn(setting("sunat_anexo_url"), fd); !s) return fallar(s.error());
    if (asentar(fd) != 0) return fallar("Padrón: no se pudo escribir el archivo temporal");
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fallar("Padrón: no se pudo cerrar el archivo temporal");
    auto z = abrirZip(tmp);
    if (!z) return fallar("Padrón ZIP inválido: " + z.error());
    zip_discard(*z);
    if (!reemplazar(tmp, cache)) return fallar("Padrón: no se pudo reemplazar la copia local");
    return {};
}

// ---- lines ----

bool utf8Valido(std::string_view s) { return validUTF8(s) == s; }

std::string latin1AUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string recortarCon(std::string_view s, std::string_view cutset) {
    size_t a = 0, b = s.size();
    while (a < b && cutset.find(s[a]) != std::string_view::npos) ++a;
    while (b > a && cutset.find(s[b - 1]) != std::string_view::npos) --b;
    return std::string(s.substr(a, b - a));
}

std::string campoLimpio(std::string_view s) { return recortarCon(trimSpace(s), "\""); }

std::vector<std::string_view> partirTodo(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// SUNAT's published layout: RUC, UBIGEO and ten address columns, "-" for an empty one.
constexpr size_t kColumnasSunat = 12;

// Reads the lines of one archive member; a line longer than 2 MiB stops the reading.
Status leerLineas(zip_file_t* f, const std::string& nombre, const std::function<void(std::string_view)>& porLinea) {
    std::vector<char> buf(kBufferInicial);
    std::string pendiente;
    auto entregar = [&](std::string_view linea) {
        if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
        porLinea(linea);
    };
    const std::string largo = "Padrón: línea de más de 2 MiB en " + nombre;
    for (;;) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) return Err("Padrón: no se pudo leer " + nombre + ": " + zip_file_strerror(f));
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = chunk.find('\n', start);
            if (nl == std::string_view::npos) {
                pendiente.append(chunk.substr(start));
                if (pendiente.size() > kLineaMaxima) return Err(largo);
                break;
            }
            std::string_view parte = chunk.substr(start, nl - start);
            if (pendiente.empty()) {
                if (parte.size() > kLineaMaxima) return Err(largo);
                entregar(parte);
            } else {
                pendiente.append(parte);
                if (pendiente.size() > kLineaMaxima) return Err(largo);
                entregar(pendiente);
                pendiente.clear();
            }
            start = nl + 1;
        }
    }
    if (!pendiente.empty()) entregar(pendiente);
    return {};
}

}  // namespace

std::string sunatAnexoCachePath() { return localDataDir() + "/" + std::string(kAnexoCacheName); }

bool cacheAnexoFresco(const std::string& path, std::chrono::system_clock::time_point ahora) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    long long edad = std::chrono::system_clock::to_time_t(ahora) - static_cast<long long>(st.st_mtime);
    if (edad >= kFrescura || st.st_size <= kTamanoMinimo) return false;
    auto z = abrirZip(path);
    if (!z) return false;
    zip_discard(*z);
    return true;
}

Result<std::string> asegurarPadronAnexosSUNAT() {
    std::lock_guard lock(anexoLock);
    const std::string cache = sunatAnexoCachePath();
    if (cacheAnexoFresco(cache, std::chrono::system_clock::now())) return cache;
    // A stale copy is never used when the download fails: the failure is the answer.
    if (auto s = descargarAnexos(cache); !s) return Err(s.error());
    return cache;
}

std::optional<AnexoGuia> parseAnexoGuia(std::string_view lineaIn, std::string_view ruc) {
    std::string linea = utf8Valido(lineaIn) ? std::string(lineaIn) : latin1AUtf8(lineaIn);
    if (linea.starts_with("\xEF\xBB\xBF")) linea.erase(0, 3);
    linea = trimSpace(linea);

    char sep = 0;
    for (char c : {'|', '\t', ';'})
        if (linea.find(c) != std::string::npos) {
            sep = c;
            break;
        }
    if (!sep) return std::nullopt;
    size_t p1 = linea.find(sep);
    size_t p2 = linea.find(sep, p1 + 1);
    if (p2 == std::string::npos) return std::nullopt;
    std::string_view all(linea);
    if (campoLimpio(all.substr(0, p1)) != ruc) return std::nullopt;
    std::string ubigeo = campoLimpio(all.substr(p1 + 1, p2 - p1 - 1));
    if (!ubigeoGuiaValido(ubigeo)) ubigeo.clear();

    std::string direccion;
    auto columnas = partirTodo(all, sep);
    if (sep == '|' && columnas.size() == kColumnasSunat) {
        // Joining the columns as one text would store "AV.|JAVIER PRADO|-|-|123|…": the address
        // is its non-empty columns joined by single blanks.
        for (size_t i = 2; i < columnas.size(); ++i) {
            std::string c = campoLimpio(columnas[i]);
            if (c.empty() || c == "-") continue;
            if (!direccion.empty()) direccion += ' ';
            direccion += c;
        }
    } else {
        direccion = recortarCon(trimSpace(all.substr(p2 + 1)), "|;\" ");
    }
    direccion = toUpperU(direccion);
    if (direccion.empty() || direccion == "-") return std::nullopt;
    return AnexoGuia{std::move(ubigeo), std::move(direccion)};
}

SyncAnexos syncDireccionesAnexasSUNAT(std::string_view rucIn, std::string_view razonSocial) {
    const std::string ruc = soloDigitos(rucIn);
    if (ruc.size() != 11) return {0, "RUC inválido"};
    auto cache = asegurarPadronAnexosSUNAT();
    if (!cache) return {0, cache.error()};
    auto z = abrirZip(*cache);
    if (!z) return {0, "Padrón ZIP inválido: " + z.error()};

    std::vector<AnexoGuia> hallados;
    zip_int64_t miembros = zip_get_num_entries(*z, 0);
    for (zip_int64_t i = 0; i < miembros; ++i) {
        const char* nombreC = zip_get_name(*z, static_cast<zip_uint64_t>(i), 0);
        std::string nombre = nombreC ? nombreC : "#" + std::to_string(i);
        zip_file_t* f = zip_fopen_index(*z, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            std::string msg = "Padrón: no se pudo abrir " + nombre + ": " + zip_strerror(*z);
            zip_discard(*z);
            return {0, msg};
        }
        auto s = leerLineas(f, nombre, [&](std::string_view linea) {
            // Cheap pre-test: a line that does not hold the digits anywhere cannot be an annex of
            // the RUC (decoding keeps ASCII digits), and the national file has millions of lines.
            if (linea.find(ruc) == std::string_view::npos) return;
            if (auto a = parseAnexoGuia(linea, ruc)) hallados.push_back(std::move(*a));
        });
        zip_fclose(f);
        if (!s) {
            zip_discard(*z);
            return {0, s.error()};
        }
    }
    zip_discard(*z);

    SyncAnexos out;
    for (const AnexoGuia& a : hallados) {
        auto s = guardarDireccionRUC(ruc, razonSocial, a.direccion, a.ubigeo, false, kFuenteSunatAnexo);
        if (s) ++out.guardadas;
        else out.error = s.error();
    }
    return out;
}

bool anexosRUCRecientes(std::string_view ruc, std::chrono::seconds maxAge) {
    auto filas = direccionesRUC(ruc);
    if (!filas) return false;
    const long long ahora = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (const Value& f : *filas) {
        auto fu = f.find("fuente");
        if (fu == f.end() || toUpperU(anyString(*fu)) != kFuenteSunatAnexo) continue;
        auto at = f.find("actualizado_en");
        if (at == f.end()) continue;
        auto t = parseRFC3339(anyString(*at));
        if (t && ahora - *t <= maxAge.count()) return true;
    }
    return false;
}

void setLimiteDescargaAnexosForTest(size_t bytes) { limiteDescarga = bytes ? bytes : kLimiteDescarga; }

}  // namespace qz
