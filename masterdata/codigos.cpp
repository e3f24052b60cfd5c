// Cost-centre and order-number code rules: the pure reductions every module compares codes by.
#include "masterdata/codigos.h"

#include <charconv>
#include <unordered_map>

#include "frame/loose.h"
#include "frame/patterns.h"

namespace qz {

namespace {

std::string recortarMayus(std::string_view s) { return toUpperU(trimSpace(s)); }

bool empiezaCon(std::string_view s, std::string_view prefijo) { return s.starts_with(prefijo); }

bool contiene(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

std::string reemplazarTodo(std::string s, std::string_view de, std::string_view a) {
    // The search resumes after the inserted text, so one pass does not look at its own output:
    // "---" with "--" replaced by "-" ends as "--". The text to replace must not be empty, or the
    // loop would not end.
    for (size_t p = s.find(de); p != std::string::npos; p = s.find(de, p + a.size())) s.replace(p, de.size(), a);
    return s;
}

// Works byte by byte, so the set to remove should hold ASCII characters only; a longer UTF-8
// character would be taken apart.
std::string quitarBytes(std::string_view s, std::string_view quitar) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (quitar.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}


// Signed decimal, 64 bits, the whole text: an optional sign then digits only.
bool leerEntero64(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    bool negativo = false;
    if (s.front() == '+' || s.front() == '-') {
        negativo = s.front() == '-';
        s.remove_prefix(1);
    }
    // A second sign is refused here; without this "+-5" would be read as -5.
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
    // std::from_chars accepts a minus but not a plus, so the sign is taken off and only the minus
    // is put back.
    std::string texto = negativo ? "-" + std::string(s) : std::string(s);
    auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), out);
    // Text left over, as in "2A", and a value beyond 64 bits both count as failure.
    return ec == std::errc() && fin == texto.data() + texto.size();
}

}  // namespace

// Picks the order number out of surrounding text. No-break spaces become plain ones first, so that
// trimming and the pattern treat them as blanks. When nothing matches, the whole cleaned text
// comes back instead of an error.
std::string normalizarNroOrdenEntrada(std::string_view texto) {
    std::string limpio = recortarMayus(reemplazarTodo(std::string(texto), "\xC2\xA0", " "));
    re2::StringPiece hallado;
    if (patterns().nroOrden.Match(limpio, 0, limpio.size(), RE2::UNANCHORED, &hallado, 1))
        return toUpperU(std::string_view(hallado.data(), hallado.size()));
    return limpio;
}

// Cuts the code at its first "MOD" and then trims dashes, dots, commas and blanks from both ends:
// "1234-2024 - mod 2" becomes "1234-2024 - " and then "1234-2024". A text made only of those
// characters gives an empty base.
std::string baseCodigo(std::string_view codigo) {
    std::string s = recortarMayus(codigo);
    // "MOD" at the very start is a code of its own, not a modification marker.
    if (size_t p = s.find("MOD"); p != std::string::npos && p != 0) s.resize(p);
    constexpr std::string_view kBordes = "-., ";
    size_t ini = s.find_first_not_of(kBordes);
    if (ini == std::string::npos) return "";
    size_t fin = s.find_last_not_of(kBordes);
    return s.substr(ini, fin - ini + 1);
}

// No marker gives 0, so the first version ranks below its modifications. "MOD. 2" and "MOD-2" both
// give 2, since the punctuation is removed before reading. A marker without a readable number, as
// "MOD" or "MOD 2A", counts as 1.
int64_t numeroMod(std::string_view codigo) {
    std::string s = recortarMayus(codigo);
    size_t p = s.find("MOD");
    if (p == std::string::npos) return 0;
    std::string resto = trimSpace(quitarBytes(std::string_view(s).substr(p + 3), ".,- "));
    int64_t n = 0;
    return leerEntero64(resto, n) ? n : 1;
}

// The order of steps matters. The prefix "PV " is recognised by its blank, so it goes before
// blanks are removed, and the year is completed last, when blanks and double dashes can no longer
// hide it: "PV 1234 - 24" passes through "1234-24" to "1234-2024".
std::string normalizarCC(std::string_view codigo) {
    std::string s = baseCodigo(codigo);
    if (empiezaCon(s, "PV ")) s = trimSpace(std::string_view(s).substr(3));
    if (empiezaCon(s, "PV-")) s = trimSpace(std::string_view(s).substr(3));
    s = quitarBytes(s, " ");
    while (contiene(s, "--")) s = reemplazarTodo(std::move(s), "--", "-");
    re2::StringPiece anio;
    if (RE2::PartialMatch(s, patterns().ccAnio2, &anio)) s.replace(s.size() - 3, 3, "-20" + std::string(anio));
    return s;
}

// The last four-digit year in the code wins. Failing that, a two-digit one is read as 20xx, and a
// code with neither gives empty text.
std::string extraerAnioCC(std::string_view codigo) {
    std::string s = baseCodigo(codigo);
    const RE2& anio4 = patterns().ccAnio4;
    std::string ultimo;
    re2::StringPiece m[2];
    // Match over the whole text with a start offset keeps "^" bound to the real start of the code.
    for (size_t pos = 0; pos <= s.size() && anio4.Match(s, pos, s.size(), RE2::UNANCHORED, m, 2);) {
        ultimo.assign(m[1].data(), m[1].size());
        size_t fin = static_cast<size_t>(m[0].data() - s.data()) + m[0].size();
        // An empty match moves on by one character, or the loop would find it again forever.
        pos = m[0].empty() ? fin + 1 : fin;
    }
    if (!ultimo.empty()) return ultimo;
    std::string sinBlancos = quitarBytes(s, " ");
    re2::StringPiece dos;
    if (RE2::PartialMatch(sinBlancos, patterns().ccAnio2, &dos)) return "20" + std::string(dos);
    return "";
}

// The code decides before the texts do: "-MANT-" inside it outranks the first digit, so
// "1200-MANT-2024" is maintenance despite its 1. Market and project are consulted only when the
// code starts with none of the digits tested, and there the order of the tests settles texts that
// contain several words.
std::string inferirUnidad(std::string_view codigo, std::string_view mercado, std::string_view proyecto) {
    std::string k = toUpperU(normalizarCC(codigo));
    char primero = k.empty() ? '\0' : k.front();
    if (contiene(k, "-MANT-") || primero == '2') return std::string(kUnidadMantenimiento);
    if (primero == '1') return std::string(kUnidadHVAC);
    if (primero == '3') return std::string(kUnidadACI);
    if (primero == '4') return std::string(kUnidadElectrico);
    if (empiezaCon(k, "5F") || primero == '5') return std::string(kUnidadIngenieria);
    if (primero == '6') return std::string(kUnidadDLM);
    if (primero == '8') return std::string(kUnidadTramoFaro);
    if (primero == '9') return std::string(kUnidadOrbita);
    std::string t = toUpperU(std::string(mercado) + " " + std::string(proyecto));
    // Plain substring tests on purpose: the letters ACI inside any word count.
    if (contiene(t, "MANT")) return std::string(kUnidadMantenimiento);
    if (contiene(t, "ACI")) return std::string(kUnidadACI);
    if (contiene(t, "HVAC")) return std::string(kUnidadHVAC);
    return std::string(kUnidadGeneral);
}

// Tests word stems, so both ANULADO and ANULADA count.
bool esOrdenInactiva(FilaVista linea) {
    std::string estado = toUpperU(linea.texto("estado_pago"));
    return contiene(estado, "ANULAD") || contiene(estado, "REEMPLAZAD");
}

// The first pass finds the highest modification per base among active lines, the second marks the
// lines that carry it. With orders 100, 100 MOD 1 and an annulled 100 MOD 2, the maximum is 1 and
// only the MOD 1 lines are marked. The answer has one entry per line given, in the same order.
std::vector<char> lineasVigentes(FilasVista lineas) {
    struct Parte {
        std::string base;
        int64_t mod = 0;
    };
    // Every line of an order repeats its number, and lines share a handful of states: each is
    // worked out once, not once per line.
    std::unordered_map<std::string, Parte, HashTexto, std::equal_to<>> porNumero;
    std::unordered_map<std::string_view, bool> inactivoPorEstado;  // keys live in the lines
    std::unordered_map<std::string_view, int64_t> maximo;  // keys live in porNumero
    // These pointers, like the text views used as keys in maximo, stay valid while porNumero
    // grows, because std::unordered_map does not move its elements on a rehash. Another kind of
    // map could break both.
    std::vector<const Parte*> partes(lineas.size(), nullptr);
    std::string aux;
    for (size_t i = 0; i < lineas.size(); ++i) {
        const FilaVista linea = lineas[i];
        const std::string_view nro = linea.texto("nro_oc", aux);
        if (nro.empty()) continue;
        bool inactiva;
        if (auto estado = linea.textoCrudo("estado_pago")) {
            auto [memo, nuevo] = inactivoPorEstado.try_emplace(*estado);
            if (nuevo) memo->second = esOrdenInactiva(linea);
            inactiva = memo->second;
        } else {
            inactiva = esOrdenInactiva(linea);
        }
        // Inactive lines leave before the maximum is taken, so an annulled modification does not
        // displace the version before it.
        if (inactiva) continue;
        auto memo = porNumero.find(nro);
        if (memo == porNumero.end()) {
            memo = porNumero.emplace(std::string(nro), Parte{}).first;
            memo->second = {toUpperU(baseCodigo(memo->first)), numeroMod(memo->first)};
        }
        const Parte& p = memo->second;
        partes[i] = &p;
        auto [it, nuevo] = maximo.try_emplace(p.base, p.mod);
        if (!nuevo && p.mod > it->second) it->second = p.mod;
    }
    std::vector<char> vigente(lineas.size(), 0);
    // Lines without a number or inactive have no entry in partes and keep their 0. The look-up
    // cannot miss, since the first pass recorded the base of every line that has one.
    for (size_t i = 0; i < lineas.size(); ++i)
        if (partes[i]) vigente[i] = partes[i]->mod == maximo.find(partes[i]->base)->second;
    return vigente;
}

Rows filtrarOrdenesVigentes(const Rows& lineas) {
    const std::vector<char> vigente = lineasVigentes(lineas);
    Rows out;
    for (size_t i = 0; i < lineas.size(); ++i)
        if (vigente[i]) out.push_back(lineas[i]);
    return out;
}

// The mark counts anywhere inside a text and in any letter case; one marked text is enough. The
// overload below applies the same test and must change along with it.
bool textoMarcaAnulado(std::initializer_list<std::string_view> textos) {
    for (std::string_view t : textos)
        if (contiene(toUpperU(t), "ANULAD")) return true;
    return false;
}

bool textoMarcaAnulado(const std::vector<std::string>& textos) {
    for (const std::string& t : textos)
        if (contiene(toUpperU(t), "ANULAD")) return true;
    return false;
}

}  // namespace qz
