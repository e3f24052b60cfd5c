// The RUC address book (bd_direcciones_ruc): reading a RUC's addresses and recording one.
#include "masterdata/direcciones.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "frame/loose.h"
#include "frame/rest.h"
#include "masterdata/identidad.h"

namespace qz {

namespace {

constexpr long long kPagina = 500;
// Saves of a RUC that keep finding its rows changed since they read them give up after this many reads.
constexpr int kIntentosDireccion = 8;
constexpr std::string_view kSelect = "id,ruc,razon_social,tipo,direccion,ubigeo,fuente,es_fiscal,actualizado_en";

std::string campo(const Row& fila, const char* nombre) {
    auto it = fila.find(nombre);
    return it == fila.end() ? std::string() : anyString(*it);
}

bool mismaDireccion(std::string_view a, std::string_view b) { return toUpperU(a) == toUpperU(b); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long diasCiviles(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool digitos(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string soloDigitos(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

std::string ahoraRFC3339Local() {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
#ifdef _WIN32
    // Windows' strftime writes the zone's name for %z: the offset is worked out from the clock.
    localtime_s(&lt, &t);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    std::tm wall = lt;
    long off = static_cast<long>(_mkgmtime(&wall) - t) / 60;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
    return std::string(buf) + zone;
#else
    localtime_r(&t, &lt);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &lt);
    std::string s = buf;  // "+hhmm" → "+hh:mm"
    if (s.size() >= 5) s.insert(s.size() - 2, ":");
    return s;
#endif
}

std::optional<long long> parseRFC3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (s.size() < 20 || !digitos(s, 0, 4, y) || s[4] != '-' || !digitos(s, 5, 2, mo) || s[7] != '-' ||
        !digitos(s, 8, 2, d) || s[10] != 'T' || !digitos(s, 11, 2, h) || s[13] != ':' || !digitos(s, 14, 2, mi) ||
        s[16] != ':' || !digitos(s, 17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i + 1) return std::nullopt;
        i = j;
    }
    long long offset = 0;
    if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
        offset = 0;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int oh, om;
        if (!digitos(s, i + 1, 2, oh) || !digitos(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    long long dias = diasCiviles(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return dias * 86400 + h * 3600LL + mi * 60LL + se - offset;
}

Result<Rows> direccionesRUC(std::string_view rucIn) {
    std::string ruc = soloDigitos(rucIn);
    if (ruc.size() != 11) return Rows{};
    Rows all;
    for (long long offset = 0;; offset += kPagina) {
        Query q{"bd_direcciones_ruc"};
        q.select(kSelect).eq("ruc", ruc).order("es_fiscal.desc,id.asc").limit(kPagina).offset(offset);
        auto a = supabaseRequest("GET", q.str());
        if (!a) return Err(a.error());
        if (a->status < 200 || a->status > 299) return Err("direcciones HTTP " + std::to_string(a->status));
        auto page = decodeRows(a->body);
        if (!page) return Err(page.error());
        const size_t got = page->size();
        for (auto& row : *page) all.push_back(std::move(row));
        if (got < static_cast<size_t>(kPagina)) return all;
    }
}

std::string tipoDireccionNueva(bool fiscal, std::string_view fuente) {
    if (fiscal) return std::string(kTipoDomicilioFiscal);
    if (toUpperU(fuente).find("SELECCION") != std::string::npos) return std::string(kTipoSeleccionada);
    return std::string(kTipoAnexo);
}

bool fuenteOficial(std::string_view fuente) { return fuente == kFuenteApisPeruRUC || fuente == kFuenteSunatAnexo; }

Value cambiosDireccionRUC(const Row& fila, std::string_view razonSocial, std::string_view ubigeoIn, bool fiscal,
                          std::string_view fuente, std::string_view ahora) {
    Value patch = Value::object();
    patch["actualizado_en"] = std::string(ahora);
    std::string razon = toUpperU(trimSpace(razonSocial));
    if (!razon.empty()) patch["razon_social"] = razon;

    const std::string fuenteFila = campo(fila, "fuente");
    const bool filaOficial = fuenteOficial(fuenteFila);
    const bool nuevaOficial = fuenteOficial(fuente);
    const bool filaFiscal = fila.contains("es_fiscal") && anyBool(fila["es_fiscal"]);

    std::string ubigeo = trimSpace(ubigeoIn);
    // A valid ubigeo of an official row is never replaced from a user's choice; an empty or
    // invalid one is filled.
    const bool protegido = filaOficial && !nuevaOficial && ubigeoGuiaValido(campo(fila, "ubigeo"));
    if (ubigeoGuiaValido(ubigeo) && !protegido) patch["ubigeo"] = ubigeo;

    bool admite;
    if (fuente == kFuenteMaestros) admite = fuenteFila.empty();
    else if (fuente == kFuenteSunatAnexo && filaFiscal) admite = fuenteFila.empty();
    else admite = true;
    if (admite && (!filaOficial || nuevaOficial)) patch["fuente"] = std::string(fuente);

    if (fiscal) {
        patch["es_fiscal"] = true;
        patch["tipo"] = std::string(kTipoDomicilioFiscal);
    }
    return patch;
}

Status guardarDireccionRUC(std::string_view rucIn, std::string_view razonSocial, std::string_view direccionIn,
                           std::string_view ubigeo, bool fiscal, std::string_view fuente) {
    std::string ruc = soloDigitos(rucIn);
    std::string direccion = toUpperU(trimSpace(direccionIn));
    if (ruc.size() != 11 || direccion.empty()) return {};

    // The row is added, or updated, in the database only while the RUC's rows are still the ones
    // read here, so parallel saves of one address add it once and no update decides on a row
    // that changed meanwhile; when they changed, the rows are read again.
    for (int intento = 0;; ++intento) {
        auto filas = direccionesRUC(ruc);
        if (!filas) return Err(filas.error());
        const Row* hallada = nullptr;
        for (const Row& f : *filas) {
            if (mismaDireccion(campo(f, "direccion"), direccion)) {
                hallada = &f;
                break;
            }
        }
        if (intento == kIntentosDireccion) return Err("La libreta de direcciones del RUC " + ruc + " cambia sin cesar");
        Value answer;
        if (hallada) {
            long long id = hallada->contains("id") ? anyInt64((*hallada)["id"]) : 0;
            if (id <= 0) return {};
            Value antes = {{"direccion", (*hallada).value("direccion", Value())},
                           {"fuente", campo(*hallada, "fuente")},
                           {"ubigeo", campo(*hallada, "ubigeo")},
                           {"es_fiscal", hallada->contains("es_fiscal") && anyBool((*hallada)["es_fiscal"])}};
            Value cambios = cambiosDireccionRUC(*hallada, razonSocial, ubigeo, fiscal, fuente, ahoraRFC3339Local());
            if (auto s = rpcJSON("quirsola_direccion_actualizar",
                                 Value{{"p_id", id}, {"p_antes", std::move(antes)}, {"p_cambios", std::move(cambios)}}, &answer);
                !s)
                return s;
            if (anyBool(answer.value("actualizado", Value()))) return {};
            continue;
        }
        Value vistas = Value::array();
        for (const Row& f : *filas) vistas.push_back(anyInt64(campo(f, "id")));
        Value nueva = {{"ruc", ruc},
                       {"razon_social", toUpperU(trimSpace(razonSocial))},
                       {"tipo", tipoDireccionNueva(fiscal, fuente)},
                       {"direccion", direccion},
                       {"ubigeo", trimSpace(ubigeo)},
                       {"fuente", std::string(fuente)},
                       {"es_fiscal", fiscal}};
        if (auto s = rpcJSON("quirsola_direccion_insertar", Value{{"p_fila", nueva}, {"p_vistas", vistas}}, &answer); !s)
            return s;
        if (anyBool(answer.value("insertado", Value()))) return {};
    }
}

}  // namespace qz
