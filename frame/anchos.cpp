// The column widths of a long list from the texts its rows show (see anchos.h).
#include "frame/anchos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "frame/loose.h"

namespace qz {

namespace {

// Faces draw the same text a little differently: a few hundredths and a pixel or two to spare keep
// a face slightly wider than the one measured from cutting the text's last letter.
constexpr double kHolgura = 1.04;
constexpr double kExtra = 3;

// Advances of DejaVu Sans (the browser's sans fallback, wider than the firm's faces) for
// U+0020..U+007E, in thousandths of an em, regular and bold.
constexpr uint16_t kNormal[95] = {
    318, 401, 460, 838, 637, 951, 780, 275, 391, 391, 500, 838, 318, 361, 318, 337,
    637, 637, 637, 637, 637, 637, 637, 637, 637, 637, 337, 337, 838, 838, 838, 531,
    1000, 685, 687, 699, 771, 632, 576, 775, 752, 295, 295, 656, 558, 863, 749, 788,
    604, 788, 695, 635, 611, 732, 685, 989, 686, 611, 686, 391, 337, 391, 838, 500,
    500, 613, 635, 550, 635, 616, 353, 635, 634, 278, 278, 580, 278, 975, 634, 612,
    635, 635, 412, 521, 393, 634, 592, 818, 592, 592, 525, 637, 337, 637, 838,
};
constexpr uint16_t kNegrita[95] = {
    349, 457, 521, 838, 696, 1002, 873, 307, 458, 458, 523, 838, 380, 416, 380, 366,
    696, 696, 696, 696, 696, 696, 696, 696, 696, 696, 400, 400, 838, 838, 838, 581,
    1000, 774, 763, 734, 831, 684, 684, 821, 837, 373, 373, 775, 638, 996, 837, 851,
    733, 851, 771, 721, 683, 813, 774, 1104, 771, 725, 726, 458, 366, 458, 838, 500,
    500, 675, 716, 593, 716, 679, 436, 716, 712, 343, 343, 666, 343, 1042, 712, 688,
    716, 716, 494, 596, 479, 712, 652, 924, 646, 652, 583, 712, 366, 712, 838,
};

// The letter of U+00C0..U+00FF without its accent (drawn as wide as it), or 0 for the signs there.
constexpr char kBase[64 + 1] = "AAAAAA\0CEEEEIIII\0NOOOOO\0OUUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0ouuuuy\0y";

// The advance of one code point, in thousandths of an em.
uint32_t avance(uint32_t cp, bool negrita) {
    const uint16_t* t = negrita ? kNegrita : kNormal;
    if (cp >= 0x20 && cp < 0x7f) return t[cp - 0x20];
    if (cp >= 0xc0 && cp <= 0xff && kBase[cp - 0xc0] != '\0') return t[static_cast<unsigned char>(kBase[cp - 0xc0]) - 0x20];
    if (cp == 0xb7) return t['.' - 0x20];     // the middle dot between a code and its name
    if (cp == 0xad || cp == 0x200b) return 0;  // soft hyphen, zero-width space
    if (cp >= 0x1f000 || (cp >= 0x2600 && cp < 0x2800)) return 1250;  // pictures (emoji): wider than an em
    return 1000;                               // any other sign: an em, more than most
}

double conHolgura(double px) { return px == 0 ? 0 : px * kHolgura + kExtra; }

// The money function's text: two decimals, nothing for zero, a minus kept on a tiny negative.
std::string textoImporte(double x) {
    if (x == 0) return "";
    std::string s = fixedPoint(x, 2);
    if (std::signbit(x) && !s.starts_with("-")) s.insert(0, "-");
    return s;
}

}  // namespace

std::string textoValor(const Value& v, bool conStr) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_number_float()) return conStr ? numberPlain(v.get<double>()) : numberText(v.get<double>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_boolean()) return conStr ? (v.get<bool>() ? "Sí" : "No") : (v.get<bool>() ? "true" : "false");
    return v.dump();
}

double anchoTexto(std::string_view s, bool negrita, double tamano) {
    uint64_t milesimas = 0;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xf0) cp = c & 0x07, n = 4;
        else if (c >= 0xe0) cp = c & 0x0f, n = 3;
        else if (c >= 0xc0) cp = c & 0x1f, n = 2;
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        milesimas += avance(cp, negrita);
        i += n;
    }
    return static_cast<double>(milesimas) * tamano / 1000;
}

AnchosLista::AnchosLista(std::vector<Columna> columnas, double relleno) : relleno_(relleno) {
    cols_.reserve(columnas.size());
    for (Columna& c : columnas) cols_.push_back(Estado{std::move(c)});
}

void AnchosLista::texto(size_t columna, std::string_view s, bool negrita) {
    Estado& e = cols_.at(columna);
    medirPalabras(e, s, negrita);
    if (e.texto >= e.columna.limite) return;  // a free text already as wide as it may be
    e.texto = std::max(e.texto, anchoTexto(s, negrita));
}

void AnchosLista::medirPalabras(double& palabra, std::string_view s, bool negrita) {
    for (size_t i = 0; i < s.size();) {
        const size_t fin = std::min(s.find(' ', i), s.size());
        if (fin > i) palabra = std::max(palabra, anchoTexto(s.substr(i, fin - i), negrita));
        i = fin + 1;
    }
}

void AnchosLista::medirPalabras(Estado& e, std::string_view s, bool negrita) {
    // A category's words bound it on screen too; any other free text's only on paper, where it is
    // held narrower than on screen. Identifiers and amounts are never held, so nothing is measured.
    if (e.columna.palabras) return medirPalabras(e.palabra, s, negrita);
    if (e.columna.limite != kSinLimite) medirPalabras(e.palabraPapel, s, negrita);
}

void AnchosLista::texto(size_t columna, std::initializer_list<std::string_view> piezas, bool negrita) {
    Estado& e = cols_.at(columna);
    for (std::string_view p : piezas) medirPalabras(e, p, negrita);
    if (e.texto >= e.columna.limite) return;
    double px = 0;
    for (std::string_view p : piezas) px += anchoTexto(p, negrita);
    e.texto = std::max(e.texto, px);
}

void AnchosLista::importe(size_t columna, double x, bool negrita) {
    Estado& e = cols_.at(columna);
    if (!std::isfinite(x)) return texto(columna, textoImporte(x), negrita);
    e.importeNegrita = e.importeNegrita || negrita;
    if (!e.hayImporte) e.mayor = e.menor = x;
    e.mayor = std::max(e.mayor, x);
    e.menor = std::min(e.menor, x);
    e.hayImporte = true;
}

void AnchosLista::valor(size_t columna, const Value& v, bool conStr, bool negrita) {
    if (v.is_string()) return texto(columna, v.get_ref<const std::string&>(), negrita);
    if (!v.is_null()) texto(columna, textoValor(v, conStr), negrita);
}

void AnchosLista::celdas(const Value& fila, std::initializer_list<std::string_view> claves,
                         std::initializer_list<size_t> negritas) {
    size_t c = 0;
    for (std::string_view k : claves) {
        if (!k.empty())
            if (auto it = fila.find(k); it != fila.end())
                valor(c, *it, false, std::find(negritas.begin(), negritas.end(), c) != negritas.end());
        ++c;
    }
}

double AnchosLista::ancho(size_t columna) const {
    const Estado& e = cols_.at(columna);
    double textos = e.texto;
    if (e.hayImporte)
        textos = std::max({textos, anchoTexto(textoImporte(e.mayor), e.importeNegrita),
                           anchoTexto(textoImporte(e.menor), e.importeNegrita)});
    const double cabeza = conHolgura(anchoTexto(e.columna.cabeza, true));
    const double celdas = std::max(std::min(conHolgura(textos + e.columna.minimo), e.columna.limite - relleno_),
                                   conHolgura(e.palabra));
    return std::ceil(std::max(cabeza, celdas) + relleno_);
}

double AnchosLista::anchoPapel(size_t columna) const {
    const Estado& e = cols_.at(columna);
    const double pantalla = ancho(columna);
    if (e.columna.limite == kSinLimite) return pantalla;  // identifiers, states, amounts: whole
    // A free text wraps sooner; never below its heading, its controls or its widest word.
    const double piso = std::max({conHolgura(anchoTexto(e.columna.cabeza, true)), conHolgura(e.columna.minimo),
                                  conHolgura(std::max(e.palabra, e.palabraPapel)), kLibrePapel - relleno_});
    return std::min(pantalla, std::ceil(piso + relleno_));
}

double AnchosLista::escalaPapel() const {
    double total = 0;
    for (size_t c = 0; c < cols_.size(); ++c) total += anchoPapel(c);
    if (total <= kAnchoPapel) return 1;
    return std::floor(kAnchoPapel / total * 1000) / 1000;  // rounded down: never wider than the paper
}

std::string AnchosLista::estilo() const {
    std::string out;
    double total = 0;
    for (size_t c = 0; c < cols_.size(); ++c) {
        const double px = ancho(c);
        total += px;
        out += "--c" + std::to_string(c + 1) + ":" + std::to_string(static_cast<int64_t>(px)) + "px;";
    }
    out += "min-width:" + std::to_string(static_cast<int64_t>(total)) + "px";
    for (size_t c = 0; c < cols_.size(); ++c)
        if (const double papel = anchoPapel(c); papel < ancho(c))
            out += ";--p" + std::to_string(c + 1) + ":" + std::to_string(static_cast<int64_t>(papel)) + "px";
    char escala[16];
    std::snprintf(escala, sizeof escala, "%.3f", escalaPapel());
    out += ";--papel:";
    out += escala;
    return out;
}

}  // namespace qz
