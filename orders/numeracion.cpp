// Order numbers: the next number of a type, year and series, its preview on the entry page.
#include "orders/numeracion.h"

#include <charconv>
#include <cstdio>

#include "frame/auth.h"
#include "frame/localtime.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tabla.h"
#include "masterdata/codigos.h"

namespace qz {

namespace {

constexpr int kPaginaNumeros = 1000;

std::string trimChars(std::string_view s, std::string_view chars) {
    size_t a = s.find_first_not_of(chars);
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(chars);
    return std::string(s.substr(a, b - a + 1));
}

bool parseDecimal(std::string_view s, long long& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string siguienteNroOrden(std::string_view tipo, bool gg, int anio, const std::vector<std::string>& numeros) {
    const std::string t = toUpperU(trimSpace(tipo)) == "OS" ? "OS" : "OC";
    char prefijo[32];
    std::snprintf(prefijo, sizeof prefijo, "%s-%04d-", t.c_str(), anio);
    const std::string pre = prefijo;
    long long mayor = 0;
    for (const auto& n : numeros) {
        std::string nro = toUpperU(trimSpace(n));
        if (nro.empty()) continue;
        std::string base = toUpperU(baseCodigo(nro));
        if (base.ends_with("-GG") != gg || !base.starts_with(pre)) continue;
        std::string_view resto = std::string_view(base).substr(pre.size());
        if (resto.ends_with("-GG")) resto.remove_suffix(3);
        long long v = 0;
        if (!parseDecimal(trimChars(resto, "- \t\r\n"), v)) continue;
        if (v > mayor) mayor = v;
    }
    char out[96];
    std::snprintf(out, sizeof out, "%s%05lld%s", pre.c_str(), mayor + 1, gg ? "-GG" : "");
    return out;
}

std::string siguienteNroMod(std::string_view source, const std::vector<std::string>& numeros) {
    const std::string base = toUpperU(baseCodigo(source));
    int64_t mayor = numeroMod(source);
    for (const auto& n : numeros) {
        if (toUpperU(baseCodigo(n)) != base) continue;
        mayor = std::max(mayor, numeroMod(n));
    }
    char mod[32];
    std::snprintf(mod, sizeof mod, "MOD%02lld", static_cast<long long>(mayor + 1));
    return base + mod;
}

Result<std::vector<std::string>> leerNumerosOrden() {
    auto filas = fetchTabla("bd_control", "nro_oc", "id.desc", kPaginaNumeros);
    if (!filas) return Err(filas.error());
    std::vector<std::string> out;
    out.reserve(filas->size());
    for (size_t i = 0; i < filas->size(); ++i) out.push_back((*filas)[i].texto("nro_oc"));
    return out;
}

Result<PreviewNro> previewNroOrden(const PedidoPreview& p, std::string_view hoy,
                                   const std::vector<std::string>& numeros) {
    std::string tipo = toUpperU(trimSpace(p.tipo));
    if (tipo != "OC" && tipo != "OS") tipo = "OC";
    const bool gg = toLowerU(trimSpace(p.gg)) == "true";
    std::string fecha = trimSpace(p.fecha);
    if (fecha.empty()) fecha = std::string(hoy);
    auto f = fechaBD(fecha);
    if (!f) return Err(std::string(kErrFechaPreview));
    const std::string source = toUpperU(trimSpace(p.source));
    const std::string mode = toLowerU(trimSpace(p.mode));
    if (!source.empty() && mode == "load") return PreviewNro{source, tipo};
    if (!source.empty() && mode == "mod") return PreviewNro{siguienteNroMod(source, numeros), tipo};
    return PreviewNro{siguienteNroOrden(tipo, gg, f->second, numeros), tipo};
}

void handleSiguienteNroOrdenAPI(Response& w, const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !puedeOperarLogistica(s->user)) return writeJSON(w, 403, fail(kErrSinPermisoOrdenes));
    PedidoPreview p{r.query("tipo"), r.query("gg"), r.query("fecha"), r.query("source"), r.query("mode")};
    // The date is checked before the table is read: a bad date costs no scan.
    std::string fecha = trimSpace(p.fecha);
    if (!fecha.empty() && !fechaBD(fecha)) return writeJSON(w, 400, fail(kErrFechaPreview));
    auto numeros = leerNumerosOrden();
    if (!numeros) return writeJSON(w, 500, fail(numeros.error()));
    auto nro = previewNroOrden(p, localNowText("%Y-%m-%d"), *numeros);
    if (!nro) return writeJSON(w, 400, fail(nro.error()));
    writeJSON(w, 200, Value{{"ok", true}, {"nro", nro->nro}, {"tipo", nro->tipo}, {"preview", true}});
}

}  // namespace qz
