// The column widths of a long list, worked out on the server from the texts its rows show.
//
// A long list goes out as fixed-layout tables (see "css-lista" in layout.html), so the browser
// never measures a cell: every column's width is given. Given too narrow, a value is cut; so each
// column is as wide as the widest text it shows, measured here with the advances of a wide sans
// face (the one the browser falls back to when the firm's faces are missing, wider than those):
// identifiers, dates, states and amounts always fit on one line. A free text (a name, a
// description, a remark) has a limit past which it wraps instead of widening the list.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "frame/value.h"

namespace qz {

// The width in pixels of a text at the lists' type size (12 px) or another; bold when drawn bold.
inline constexpr double kTamanoLista = 12;
inline constexpr double kTamanoBoton = 13.34;  // a button that keeps the browser's own type size
double anchoTexto(std::string_view utf8, bool negrita = false, double tamano = kTamanoLista);

// A value's text as a page prints it ({{.}}), or through str when conStr.
std::string textoValor(const Value& v, bool conStr = false);

class AnchosLista {
public:
    static constexpr double kSinLimite = std::numeric_limits<double>::infinity();
    struct Columna {
        std::string_view cabeza;      // the heading's text (headings are bold and never wrap)
        double limite = kSinLimite;   // a free text wraps past this width (padding included)
        double minimo = 0;            // what the column holds besides its texts (controls)
        bool palabras = false;        // wraps only between words: its widest word always fits (a category)
    };
    // On paper (A4 across, 10 mm margins, the page's own padding aside) a list is scaled to this
    // width, its free texts first held at kLibrePapel so that the scale stays as large as it can,
    // yet never narrower than their widest word: paper cannot scroll, and a name cut inside a word
    // ("NEGOCIACIONE" / "S") reads as two names.
    static constexpr double kAnchoPapel = 990;
    static constexpr double kLibrePapel = 110;
    // relleno: a cell's horizontal padding, both sides together.
    AnchosLista(std::vector<Columna> columnas, double relleno = 16);

    // A text of a cell of the column (each line of a cell is one text).
    void texto(size_t columna, std::string_view s, bool negrita = false);
    // A text drawn from pieces, one after the other on one line.
    void texto(size_t columna, std::initializer_list<std::string_view> piezas, bool negrita = false);
    // An amount as the page's money function writes it (two decimals, thousands apart); only the
    // largest and the smallest are written out at the end, since all figures are equally wide.
    void importe(size_t columna, double x, bool negrita = false);
    // A value as the page prints it ({{.}} or {{cell . "k"}}, or through str when conStr).
    void valor(size_t columna, const Value& v, bool conStr = false, bool negrita = false);
    // A row of loose values whose columns each show one key ({{cell . "k"}}), in order; an empty key
    // for a column measured apart, and the bold columns by position.
    void celdas(const Value& fila, std::initializer_list<std::string_view> claves,
                std::initializer_list<size_t> negritas = {});

    // "--c1:…px;--c2:…px;…;min-width:…px", for the list's style attribute, and for paper the widths
    // of the free texts held narrower ("--p7:…px;…") and the scale that fits the list ("--papel:…").
    std::string estilo() const;
    double ancho(size_t columna) const;        // in pixels, padding included
    double anchoPapel(size_t columna) const;   // the same on paper, before the scale
    double escalaPapel() const;                // at most 1

private:
    struct Estado {
        Columna columna;
        double texto = 0;  // the widest text so far, without padding
        double palabra = 0;  // the widest word so far, for a column that wraps only between words
        double palabraPapel = 0;  // the widest word so far of any other free text, for paper
        double mayor = 0, menor = 0;
        bool hayImporte = false, importeNegrita = false;
    };
    static void medirPalabras(double& palabra, std::string_view s, bool negrita);
    static void medirPalabras(Estado& e, std::string_view s, bool negrita);
    std::vector<Estado> cols_;
    double relleno_;
};

}  // namespace qz
