// Compact rows: what a whole-table read keeps. The columns are named once per table, every
// value is a fixed-size cell, and every text lives in one buffer of the table, so a table of
// fifty thousand rows is a handful of allocations, made and freed whole.
//
// Rows read the same whether they come from a TablaFilas or a loose Row: FilaVista and FilasVista
// take either, so a rule written over them serves the whole-table reads and the small rows of
// fixtures and single look-ups alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/grande.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

class TablaFilas;

// A text's hash whether it is held or viewed: a map keyed by std::string with this hash and
// std::equal_to<> is looked up by a std::string_view without making a string of it.
struct HashTexto {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One row, read as the loose values read it: a missing column reads as null.
class FilaVista {
public:
    FilaVista(const Row& row) : row_(&row) {}  // NOLINT: a loose row reads the same way
    FilaVista(const TablaFilas& tabla, size_t fila) : tabla_(&tabla), fila_(fila) {}

    bool contiene(std::string_view columna) const;  // present, even as null
    bool nula(std::string_view columna) const;      // absent or null
    bool esTexto(std::string_view columna) const;
    // A text value as it stands (not trimmed); nothing for any other value.
    std::optional<std::string_view> textoCrudo(std::string_view columna) const;
    // A nested value (object or list) as the JSON text the table holds it in, for a look at its
    // bytes before parsing it; nothing for any other value, or a row not held in a table.
    std::optional<std::string_view> jsonCrudo(std::string_view columna) const;
    std::string texto(std::string_view columna) const;  // anyString
    // texto() as a view: of the stored text when it has nothing to trim, else of aux, which holds
    // it. For keys and comparisons over every row of a table, with no copy.
    std::string_view texto(std::string_view columna, std::string& aux) const;
    // toUpperU(texto()) the same way: no copy when there is nothing to trim or raise.
    std::string_view textoMayusculas(std::string_view columna, std::string& aux) const;
    double numero(std::string_view columna) const;      // anyFloat
    int64_t entero(std::string_view columna) const;     // anyInt64
    bool booleano(std::string_view columna) const;      // anyBool
    Value valor(std::string_view columna) const;        // the loose value; null when absent
    Value mapa(std::string_view columna) const;         // jsonMap
    std::string detalle(std::string_view clave) const;  // detailString
    bool detalleBool(std::string_view clave) const;     // detailBool
    size_t size() const;                                // present columns
    Row fila() const;                                   // the whole row as a loose object

private:
    const Row* row_ = nullptr;
    const TablaFilas* tabla_ = nullptr;
    size_t fila_ = 0;
};

class TablaFilas {
public:
    // The one buffer of the table's texts; a long read's is a block of its own (AsignadorGrande).
    using Texto = std::basic_string<char, std::char_traits<char>, AsignadorGrande<char>>;
    enum class Tipo : uint8_t { ausente, nulo, falso, verdadero, numero, texto, anidado };
    // A text or nested value is a span of the table's buffer (a nested one as its JSON text).
    struct Celda {
        union {
            double numero;
            uint64_t inicio;
        };
        uint32_t largo;
        Tipo tipo;
    };

    TablaFilas() = default;
    // The same rows in compact form (fixtures and small sets).
    explicit TablaFilas(const Rows& filas);

    size_t size() const { return filas_; }
    bool empty() const { return filas_ == 0; }
    size_t columnas() const { return nombres_.size(); }
    size_t bytesTexto() const { return texto_.size(); }  // of the one text buffer
    const std::string& nombreColumna(size_t c) const { return nombres_[c]; }
    // The column's position, or columnas() when the table has no such column.
    size_t columna(std::string_view nombre) const;

    FilaVista operator[](size_t i) const { return FilaVista(*this, i); }
    FilaVista front() const { return (*this)[0]; }
    FilaVista back() const { return (*this)[filas_ - 1]; }

    const Celda& celda(size_t fila, size_t columna) const { return celdas_[fila * nombres_.size() + columna]; }
    // The cell of a named column; an absent one when the table has no such column.
    const Celda& celda(size_t fila, std::string_view columna) const;
    std::string_view textoCelda(const Celda& c) const { return std::string_view(texto_).substr(c.inicio, c.largo); }

    // Keeps, in order, the rows whose flag is set (the buffer keeps the others' texts).
    void retener(const std::vector<char>& guardar);
    // Appends the rows of another read of the same table.
    void anexar(TablaFilas&& otra);
    Rows filas() const;

    // Building, for the decoder: a new row of absent cells, then its values.
    void nuevaFila();
    size_t columnaParaEscribir(std::string_view nombre);  // adds the column when new
    void poner(size_t columna, Celda c);
    Texto& buffer() { return texto_; }
    void reservar(size_t filas, size_t bytes);

private:
    void ensanchar();  // one more column for every row

    std::vector<std::string> nombres_;
    std::unordered_map<std::string, size_t, HashTexto, std::equal_to<>> indice_;
    std::vector<Celda, AsignadorGrande<Celda>> celdas_;
    Texto texto_;
    size_t filas_ = 0;
};

// Either rows: a whole-table read or loose rows, read the same way.
class FilasVista {
public:
    FilasVista();                                          // no rows
    FilasVista(const Rows& filas) : rows_(&filas) {}      // NOLINT: implicit on purpose
    FilasVista(const TablaFilas& tabla) : tabla_(&tabla) {}    // NOLINT
    // A braced row would reach the rows through the loose value's own conversion and fail when
    // run: write Rows{...}.
    FilasVista(std::initializer_list<Row>) = delete;

    size_t size() const { return rows_ ? rows_->size() : tabla_->size(); }
    bool empty() const { return size() == 0; }
    FilaVista operator[](size_t i) const { return rows_ ? FilaVista((*rows_)[i]) : FilaVista(*tabla_, i); }
    FilaVista front() const { return (*this)[0]; }

    class iterator {
    public:
        iterator(const FilasVista* f, size_t i) : f_(f), i_(i) {}
        FilaVista operator*() const { return (*f_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const FilasVista* f_;
        size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

private:
    const Rows* rows_ = nullptr;
    const TablaFilas* tabla_ = nullptr;
};

// Decodes a database answer (a JSON array of objects) into a compact table; the same values and
// errors as decodeRows.
Result<TablaFilas> decodeTabla(std::string_view body);
// The same from a compact answer: a JSON list of rows, each the list of its values in the order of
// the columns named. A row is read as the object of those columns would be.
Result<TablaFilas> decodeTablaListas(std::string_view body, const std::vector<std::string>& columnas);
// The same rows appended to t, whose columns they become or join. On a failure t holds part of
// them: a read that fails is dropped whole.
Status decodeTablaListasEn(TablaFilas& t, std::string_view body, const std::vector<std::string>& columnas);

}  // namespace qz
