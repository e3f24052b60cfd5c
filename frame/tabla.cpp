// Compact rows: the table, its row views and the decoder that writes a database answer straight
// into it.
#include "frame/tabla.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "frame/loose.h"
#include "frame/rest.h"

namespace qz {

namespace {

const TablaFilas::Celda kAusente{{0}, 0, TablaFilas::Tipo::ausente};

TablaFilas::Celda celdaNumero(double d) {
    TablaFilas::Celda c{{0}, 0, TablaFilas::Tipo::numero};
    c.numero = d;
    return c;
}

TablaFilas::Celda celdaSimple(TablaFilas::Tipo t) { return TablaFilas::Celda{{0}, 0, t}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table

TablaFilas::TablaFilas(const Rows& filas) {
    for (const Row& row : filas) {
        nuevaFila();
        if (!row.is_object()) continue;
        for (auto it = row.begin(); it != row.end(); ++it) {
            const size_t col = columnaParaEscribir(it.key());
            const Value& v = it.value();
            switch (v.type()) {
                case Value::value_t::null: poner(col, celdaSimple(Tipo::nulo)); break;
                case Value::value_t::boolean: poner(col, celdaSimple(v.get<bool>() ? Tipo::verdadero : Tipo::falso)); break;
                case Value::value_t::number_float:
                case Value::value_t::number_integer:
                case Value::value_t::number_unsigned: poner(col, celdaNumero(v.get<double>())); break;
                case Value::value_t::string:
                case Value::value_t::binary: {
                    const size_t inicio = texto_.size();
                    if (v.is_string()) {
                        texto_ += v.get_ref<const std::string&>();
                    } else {
                        const auto& b = v.get_binary();
                        texto_.append(b.begin(), b.end());
                    }
                    Celda c{{0}, static_cast<uint32_t>(texto_.size() - inicio), Tipo::texto};
                    c.inicio = inicio;
                    poner(col, c);
                    break;
                }
                default: {
                    const size_t inicio = texto_.size();
                    texto_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    Celda c{{0}, static_cast<uint32_t>(texto_.size() - inicio), Tipo::anidado};
                    c.inicio = inicio;
                    poner(col, c);
                    break;
                }
            }
        }
    }
}

size_t TablaFilas::columna(std::string_view nombre) const {
    auto it = indice_.find(nombre);
    return it == indice_.end() ? nombres_.size() : it->second;
}

const TablaFilas::Celda& TablaFilas::celda(size_t fila, std::string_view nombre) const {
    const size_t c = columna(nombre);
    return c == nombres_.size() ? kAusente : celda(fila, c);
}

void TablaFilas::nuevaFila() {
    celdas_.resize(celdas_.size() + nombres_.size(), kAusente);
    ++filas_;
}

size_t TablaFilas::columnaParaEscribir(std::string_view nombre) {
    if (auto it = indice_.find(nombre); it != indice_.end()) return it->second;
    ensanchar();
    nombres_.emplace_back(nombre);
    indice_.emplace(nombres_.back(), nombres_.size() - 1);
    return nombres_.size() - 1;
}

void TablaFilas::ensanchar() {
    const size_t n = nombres_.size();
    if (filas_ == 0) return;
    decltype(celdas_) nuevas;
    nuevas.reserve(filas_ * (n + 1));
    for (size_t f = 0; f < filas_; ++f) {
        nuevas.insert(nuevas.end(), celdas_.begin() + static_cast<ptrdiff_t>(f * n),
                      celdas_.begin() + static_cast<ptrdiff_t>((f + 1) * n));
        nuevas.push_back(kAusente);
    }
    celdas_ = std::move(nuevas);
}

void TablaFilas::poner(size_t columna, Celda c) { celdas_[(filas_ - 1) * nombres_.size() + columna] = c; }

void TablaFilas::reservar(size_t filas, size_t bytes) {
    celdas_.reserve(filas * std::max<size_t>(nombres_.size(), 1));
    if (bytes) texto_.reserve(bytes);
}

void TablaFilas::retener(const std::vector<char>& guardar) {
    const size_t n = nombres_.size();
    size_t destino = 0;
    for (size_t f = 0; f < filas_; ++f) {
        if (f >= guardar.size() || !guardar[f]) continue;
        if (destino != f)
            std::copy(celdas_.begin() + static_cast<ptrdiff_t>(f * n), celdas_.begin() + static_cast<ptrdiff_t>((f + 1) * n),
                      celdas_.begin() + static_cast<ptrdiff_t>(destino * n));
        ++destino;
    }
    filas_ = destino;
    celdas_.resize(filas_ * n);
}

void TablaFilas::anexar(TablaFilas&& otra) {
    if (otra.filas_ == 0) return;
    if (filas_ == 0 && nombres_.empty()) {
        *this = std::move(otra);
        return;
    }
    const uint64_t base = texto_.size();
    texto_ += otra.texto_;
    auto desplazada = [base](Celda c) {
        if (c.tipo == Tipo::texto || c.tipo == Tipo::anidado) c.inicio += base;
        return c;
    };
    if (otra.nombres_ == nombres_) {
        const size_t desde = celdas_.size();
        celdas_.insert(celdas_.end(), otra.celdas_.begin(), otra.celdas_.end());
        for (size_t i = desde; i < celdas_.size(); ++i) celdas_[i] = desplazada(celdas_[i]);
        filas_ += otra.filas_;
        return;
    }
    std::vector<size_t> destino;
    for (const std::string& nombre : otra.nombres_) destino.push_back(columnaParaEscribir(nombre));
    for (size_t f = 0; f < otra.filas_; ++f) {
        nuevaFila();
        for (size_t c = 0; c < otra.nombres_.size(); ++c) poner(destino[c], desplazada(otra.celda(f, c)));
    }
}

Rows TablaFilas::filas() const {
    Rows out;
    out.reserve(filas_);
    for (size_t f = 0; f < filas_; ++f) out.push_back((*this)[f].fila());
    return out;
}

// ---------------------------------------------------------------------------------------------
// A row of either kind

namespace {

const Value* buscar(const Row& row, std::string_view columna) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(columna);
    return it == row.end() ? nullptr : &*it;
}

Value valorCelda(const TablaFilas& t, const TablaFilas::Celda& c) {
    switch (c.tipo) {
        case TablaFilas::Tipo::ausente:
        case TablaFilas::Tipo::nulo: return Value();
        case TablaFilas::Tipo::falso: return Value(false);
        case TablaFilas::Tipo::verdadero: return Value(true);
        case TablaFilas::Tipo::numero: return Value(c.numero);
        case TablaFilas::Tipo::texto: return Value(std::string(t.textoCelda(c)));
        case TablaFilas::Tipo::anidado: {
            auto v = parseLoose(t.textoCelda(c));  // written by the decoder: always valid
            return v ? std::move(*v) : Value();
        }
    }
    return Value();
}

}  // namespace

bool FilaVista::contiene(std::string_view columna) const {
    if (row_) return buscar(*row_, columna) != nullptr;
    return tabla_->celda(fila_, columna).tipo != TablaFilas::Tipo::ausente;
}

bool FilaVista::nula(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return !v || v->is_null();
    }
    const auto t = tabla_->celda(fila_, columna).tipo;
    return t == TablaFilas::Tipo::ausente || t == TablaFilas::Tipo::nulo;
}

bool FilaVista::esTexto(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v && v->is_string();
    }
    return tabla_->celda(fila_, columna).tipo == TablaFilas::Tipo::texto;
}

std::optional<std::string_view> FilaVista::textoCrudo(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string_view(v->get_ref<const std::string&>());
    }
    const TablaFilas::Celda& c = tabla_->celda(fila_, columna);
    if (c.tipo != TablaFilas::Tipo::texto) return std::nullopt;
    return tabla_->textoCelda(c);
}

std::optional<std::string_view> FilaVista::jsonCrudo(std::string_view columna) const {
    if (row_) return std::nullopt;
    const TablaFilas::Celda& c = tabla_->celda(fila_, columna);
    if (c.tipo != TablaFilas::Tipo::anidado) return std::nullopt;
    return tabla_->textoCelda(c);
}

std::string FilaVista::texto(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v ? anyString(*v) : std::string();
    }
    const TablaFilas::Celda& c = tabla_->celda(fila_, columna);
    switch (c.tipo) {
        case TablaFilas::Tipo::ausente:
        case TablaFilas::Tipo::nulo: return std::string();
        case TablaFilas::Tipo::falso: return "false";
        case TablaFilas::Tipo::verdadero: return "true";
        case TablaFilas::Tipo::numero: return numberText(c.numero);
        case TablaFilas::Tipo::texto: return trimSpace(tabla_->textoCelda(c));
        case TablaFilas::Tipo::anidado: return anyString(valorCelda(*tabla_, c));
    }
    return std::string();
}

std::string_view FilaVista::texto(std::string_view columna, std::string& aux) const {
    if (auto t = textoCrudo(columna)) {
        // A printable ASCII byte is never part of a space: such ends have nothing to trim.
        auto plano = [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u > 0x20 && u < 0x7f;
        };
        if (t->empty() || (plano(t->front()) && plano(t->back()))) return *t;
    }
    aux = texto(columna);
    return aux;
}

std::string_view FilaVista::textoMayusculas(std::string_view columna, std::string& aux) const {
    const std::string_view t = texto(columna, aux);
    for (char ch : t) {
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 0x80 || (u >= 'a' && u <= 'z')) {
            aux = toUpperU(t);
            return aux;
        }
    }
    return t;
}

double FilaVista::numero(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v ? anyFloat(*v) : 0.0;
    }
    const TablaFilas::Celda& c = tabla_->celda(fila_, columna);
    switch (c.tipo) {
        case TablaFilas::Tipo::numero: return c.numero;
        case TablaFilas::Tipo::texto: return anyFloatText(trimSpace(tabla_->textoCelda(c)));
        case TablaFilas::Tipo::anidado: return anyFloat(valorCelda(*tabla_, c));
        default: return 0.0;  // null, absent, and a boolean reads as a text that is no number
    }
}

int64_t FilaVista::entero(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v ? anyInt64(*v) : 0;
    }
    return anyInt64(Value(numero(columna)));  // decoded numbers are doubles, as a text is read
}

bool FilaVista::booleano(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v && anyBool(*v);
    }
    const TablaFilas::Celda& c = tabla_->celda(fila_, columna);
    switch (c.tipo) {
        case TablaFilas::Tipo::ausente:
        case TablaFilas::Tipo::nulo:
        case TablaFilas::Tipo::falso: return false;
        case TablaFilas::Tipo::verdadero: return true;
        case TablaFilas::Tipo::numero: return c.numero != 0;  // NaN is true
        default: return anyBool(valorCelda(*tabla_, c));
    }
}

Value FilaVista::valor(std::string_view columna) const {
    if (row_) {
        const Value* v = buscar(*row_, columna);
        return v ? *v : Value();
    }
    return valorCelda(*tabla_, tabla_->celda(fila_, columna));
}

Value FilaVista::mapa(std::string_view columna) const { return jsonMap(valor(columna)); }

std::string FilaVista::detalle(std::string_view clave) const {
    if (row_) return detailString(*row_, clave);
    if (!contiene("detalle_json")) return std::string();
    const Value d = mapa("detalle_json");
    auto it = d.find(clave);
    return it == d.end() ? std::string() : anyString(*it);
}

bool FilaVista::detalleBool(std::string_view clave) const {
    if (row_) return detailBool(*row_, clave);
    if (!contiene("detalle_json")) return false;
    const Value d = mapa("detalle_json");
    auto it = d.find(clave);
    return it != d.end() && anyBool(*it);
}

size_t FilaVista::size() const {
    if (row_) return row_->is_object() ? row_->size() : 0;
    size_t n = 0;
    for (size_t c = 0; c < tabla_->columnas(); ++c) n += tabla_->celda(fila_, c).tipo != TablaFilas::Tipo::ausente;
    return n;
}

Row FilaVista::fila() const {
    if (row_) return *row_;
    Row out = Row::object();
    for (size_t c = 0; c < tabla_->columnas(); ++c) {
        const TablaFilas::Celda& celda = tabla_->celda(fila_, c);
        if (celda.tipo != TablaFilas::Tipo::ausente) out[tabla_->nombreColumna(c)] = valorCelda(*tabla_, celda);
    }
    return out;
}

FilasVista::FilasVista() {
    static const Rows ninguna;
    rows_ = &ninguna;
}

// ---------------------------------------------------------------------------------------------
// The decoder

namespace {

constexpr const char* kNoEsLista = "respuesta inválida de la base de datos: se esperaba una lista de filas";
constexpr const char* kNoEsObjeto = "respuesta inválida de la base de datos: una fila no es un objeto";
constexpr const char* kJSONInvalido = "JSON inválido";
constexpr const char* kNoEsListaDeValores =
    "respuesta inválida de la base de datos: una fila no es una lista de sus columnas";
// As for every loose value: deeper nesting does not decode (the list is level 1, a row level 2).
constexpr size_t kMaxDepth = 10000;

// Reads the JSON text of a list of objects; texts are unescaped straight into the table's buffer,
// nested values are checked and kept as their own text. The text has been repaired before, so it
// is valid UTF-8 and holds no surrogate escape that does not pair.
class Lector {
public:
    Lector(std::string_view s, TablaFilas& t) : s_(s), t_(t) {}

    const char* forma = nullptr;  // well-formed JSON of the wrong shape, when it is
    bool demasiadoHondo = false;

    // A list of objects, each a row.
    bool leer() {
        return lista([this] {
            if (!ver('{')) return mal(kNoEsObjeto);
            ++p_;
            return fila();
        });
    }

    // A list of lists, each a row's values in the order of the columns given; a row of another
    // length is a wrong shape.
    bool leerListas(const std::vector<std::string>& columnas) {
        std::vector<size_t> cols;
        cols.reserve(columnas.size());
        for (const std::string& c : columnas) cols.push_back(t_.columnaParaEscribir(c));
        return lista([&] {
            if (!ver('[')) return mal(kNoEsListaDeValores);
            ++p_;
            return valores(cols);
        });
    }

private:
    // The answer's list of rows, each read by leerFila from its first byte. The first row tells the
    // columns and about how many more rows the answer holds, after those t has.
    template <class LeerFila>
    bool lista(LeerFila leerFila) {
        blancos();
        if (!ver('[')) return mal(kNoEsLista);
        ++p_;
        blancos();
        if (ver(']')) return fin();
        for (bool primera = true;; primera = false) {
            blancos();
            const size_t desde = p_;
            if (!leerFila()) return false;
            if (primera) t_.reservar(t_.size() + s_.size() / (p_ - desde + 1) + 16, 0);
            blancos();
            if (ver(',')) {
                ++p_;
                continue;
            }
            if (ver(']')) return fin();
            return false;
        }
    }

    // After a row's "[": its values, one for each column, then its "]".
    bool valores(const std::vector<size_t>& cols) {
        t_.nuevaFila();
        for (size_t k = 0;; ++k) {
            blancos();
            if (k == 0 && ver(']')) {
                if (!cols.empty()) return mal(kNoEsListaDeValores);
                break;
            }
            if (k >= cols.size()) return mal(kNoEsListaDeValores);
            if (!valor(cols[k])) return false;
            blancos();
            if (ver(',')) {
                ++p_;
                continue;
            }
            if (!ver(']')) return false;
            if (k + 1 != cols.size()) return mal(kNoEsListaDeValores);
            break;
        }
        ++p_;
        return true;
    }

    bool ver(char c) const { return p_ < s_.size() && s_[p_] == c; }
    bool mal(const char* f) {
        forma = f;
        return false;
    }
    bool fin() {
        ++p_;
        blancos();
        return p_ == s_.size();
    }
    void blancos() {
        while (p_ < s_.size()) {
            const char c = s_[p_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
    }

    // After the row's "{".
    bool fila() {
        t_.nuevaFila();
        blancos();
        if (ver('}')) {
            ++p_;
            return true;
        }
        for (size_t k = 0;; ++k) {
            blancos();
            if (!ver('"')) return false;
            clave_.clear();
            if (!texto(clave_)) return false;
            // Of two equal keys the later wins, as the loose values read them.
            const size_t col = columnaDe(k);
            blancos();
            if (!ver(':')) return false;
            ++p_;
            blancos();
            if (!valor(col)) return false;
            blancos();
            if (ver(',')) {
                ++p_;
                continue;
            }
            if (ver('}')) {
                ++p_;
                return true;
            }
            return false;
        }
    }

    // The rows of one answer name their keys in one order: the column of the previous row's k-th
    // key is tried before the look-up by name.
    size_t columnaDe(size_t k) {
        if (k < orden_.size() && t_.nombreColumna(orden_[k]) == clave_) return orden_[k];
        const size_t col = t_.columnaParaEscribir(clave_);
        if (k >= orden_.size()) orden_.resize(k + 1);
        orden_[k] = col;
        return col;
    }

    bool valor(size_t col) {
        if (p_ >= s_.size()) return false;
        const char c = s_[p_];
        TablaFilas::Texto& buf = t_.buffer();
        if (c == '"') {
            const size_t inicio = buf.size();
            if (!texto(buf)) return false;
            TablaFilas::Celda celda{{0}, static_cast<uint32_t>(buf.size() - inicio), TablaFilas::Tipo::texto};
            celda.inicio = inicio;
            t_.poner(col, celda);
            return true;
        }
        if (c == '{' || c == '[') {
            const size_t desde = p_;
            if (!anidado()) return false;
            const size_t inicio = buf.size();
            buf.append(s_.substr(desde, p_ - desde));
            TablaFilas::Celda celda{{0}, static_cast<uint32_t>(p_ - desde), TablaFilas::Tipo::anidado};
            celda.inicio = inicio;
            t_.poner(col, celda);
            return true;
        }
        if (literal("true")) return t_.poner(col, celdaSimple(TablaFilas::Tipo::verdadero)), true;
        if (literal("false")) return t_.poner(col, celdaSimple(TablaFilas::Tipo::falso)), true;
        if (literal("null")) return t_.poner(col, celdaSimple(TablaFilas::Tipo::nulo)), true;
        double d = 0;
        if (!numero(d)) return false;
        t_.poner(col, celdaNumero(d));
        return true;
    }

    bool literal(std::string_view w) {
        if (s_.substr(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    static bool digito(char c) { return c >= '0' && c <= '9'; }

    // JSON's number grammar, read as a double; a number too large for one does not decode.
    bool numero(double& out) {
        const size_t desde = p_;
        if (ver('-')) ++p_;
        if (ver('0')) {
            ++p_;
        } else if (p_ < s_.size() && digito(s_[p_])) {
            while (p_ < s_.size() && digito(s_[p_])) ++p_;
        } else {
            return false;
        }
        if (ver('.')) {
            ++p_;
            if (!(p_ < s_.size() && digito(s_[p_]))) return false;
            while (p_ < s_.size() && digito(s_[p_])) ++p_;
        }
        if (ver('e') || ver('E')) {
            ++p_;
            if (ver('+') || ver('-')) ++p_;
            if (!(p_ < s_.size() && digito(s_[p_]))) return false;
            while (p_ < s_.size() && digito(s_[p_])) ++p_;
        }
        const char* a = s_.data() + desde;
        const char* b = s_.data() + p_;
        auto r = std::from_chars(a, b, out);
        if (r.ec == std::errc::result_out_of_range) {
            // An underflow reads as zero (as strtod gives it); an overflow does not decode.
            out = std::strtod(std::string(a, b).c_str(), nullptr);
            return std::isfinite(out);
        }
        return r.ec == std::errc() && r.ptr == b && std::isfinite(out);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool unidad(uint32_t& u) {
        if (p_ + 4 > s_.size()) return false;
        u = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(s_[p_ + static_cast<size_t>(i)]);
            if (h < 0) return false;
            u = u * 16 + static_cast<uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // At the opening quote; appends the unescaped text (to a key, or to the table's buffer).
    template <class Texto>
    bool texto(Texto& out) {
        ++p_;
        size_t tramo = p_;
        for (;;) {
            if (p_ >= s_.size()) return false;
            const unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                out.append(s_.data() + tramo, p_ - tramo);
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            out.append(s_.data() + tramo, p_ - tramo);
            ++p_;
            if (p_ >= s_.size()) return false;
            switch (s_[p_++]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t u = 0;
                    if (!unidad(u)) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        uint32_t bajo = 0;
                        if (!(literal("\\u") && unidad(bajo) && bajo >= 0xDC00 && bajo <= 0xDFFF)) return false;
                        u = 0x10000 + ((u - 0xD800) << 10) + (bajo - 0xDC00);
                    }
                    unidad_.clear();
                    appendUTF8(unidad_, u);
                    out.append(unidad_);
                    break;
                }
                default: return false;
            }
            tramo = p_;
        }
    }

    bool escalar() {
        if (ver('"')) {
            basura_.clear();
            return texto(basura_);
        }
        if (literal("true") || literal("false") || literal("null")) return true;
        double d = 0;
        return numero(d);
    }

    bool claveYDosPuntos() {
        blancos();
        if (!ver('"')) return false;
        basura_.clear();
        if (!texto(basura_)) return false;
        blancos();
        if (!ver(':')) return false;
        ++p_;
        return true;
    }

    // A nested value inside a row, checked without building it: at its "{" or "[".
    bool anidado() {
        pila_.clear();
        for (;;) {
            blancos();
            if (ver('{') || ver('[')) {
                if (2 + pila_.size() + 1 > kMaxDepth) {
                    demasiadoHondo = true;
                    return false;
                }
                const char abre = s_[p_++];
                pila_.push_back(abre);
                blancos();
                if (abre == '{') {
                    if (!ver('}')) {
                        if (!claveYDosPuntos()) return false;
                        continue;
                    }
                } else if (!ver(']')) {
                    continue;
                }
                ++p_;
                pila_.pop_back();
            } else if (!escalar()) {
                return false;
            }
            // After a value: a comma asks for the next one, a closing mark ends its container.
            for (;;) {
                if (pila_.empty()) return true;
                blancos();
                const char arriba = pila_.back();
                if (ver(',')) {
                    ++p_;
                    if (arriba == '{' && !claveYDosPuntos()) return false;
                    break;
                }
                if ((arriba == '{' && ver('}')) || (arriba == '[' && ver(']'))) {
                    ++p_;
                    pila_.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    std::string_view s_;
    size_t p_ = 0;
    TablaFilas& t_;
    std::string clave_, basura_, unidad_;  // unidad_: one escaped character as UTF-8
    std::vector<char> pila_;
    std::vector<size_t> orden_;  // column of each key position, as the last row named them
};

// Reads body into t with leer (the Lector's reading of one shape), after the repairs every loose
// value gets; the errors are the loose decoder's.
template <class Leer>
Status decodificarEn(TablaFilas& t, std::string_view body, Leer leer) {
    std::string repaired;
    if (looseTextNeedsRepair(body)) {
        repaired = repairLooseText(body);
        body = repaired;
    }
    // The loose values' reader takes a NUL byte outside a text as the end of the input (inside
    // one it is refused either way): read the same text.
    body = body.substr(0, body.find('\0'));
    Lector lector(body, t);
    if (leer(lector)) return {};
    if (lector.demasiadoHondo) return Err(kJSONInvalido);
    // A wrong shape stops the reading early; a text that is not JSON at all is still told apart.
    if (lector.forma && Value::accept(body)) return Err(lector.forma);
    return Err(kJSONInvalido);
}

template <class Leer>
Result<TablaFilas> decodificar(std::string_view body, Leer leer) {
    TablaFilas t;
    // Texts take most of an answer: never more than all of it.
    t.reservar(0, body.size());
    auto hecho = decodificarEn(t, body, leer);
    if (!hecho) return Err(hecho.error());
    return t;
}

}  // namespace

Result<TablaFilas> decodeTabla(std::string_view body) {
    return decodificar(body, [](Lector& l) { return l.leer(); });
}

Result<TablaFilas> decodeTablaListas(std::string_view body, const std::vector<std::string>& columnas) {
    return decodificar(body, [&columnas](Lector& l) { return l.leerListas(columnas); });
}

Status decodeTablaListasEn(TablaFilas& t, std::string_view body, const std::vector<std::string>& columnas) {
    return decodificarEn(t, body, [&columnas](Lector& l) { return l.leerListas(columnas); });
}

Result<Rows> decodeRows(std::string_view body) {
    auto tabla = decodeTabla(body);
    if (!tabla) return Err(tabla.error());
    return tabla->filas();
}

}  // namespace qz
