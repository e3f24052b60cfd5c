// Product catalogue rules: canonical text, prefix, code form, similarity, duplicate marks and the
// request checks shared by the catalogue's interfaces. No I/O here.
#include "masterdata/productos.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"

namespace qz {
namespace {

const Value& field(const Value& obj, const char* key) {
    static const Value null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

std::string text(const Value& row, const char* key) { return anyString(field(row, key)); }

char32_t foldAccent(char32_t c) {
    switch (c) {
        case U'Á': return U'A';
        case U'É': return U'E';
        case U'Í': return U'I';
        case U'Ó': return U'O';
        case U'Ú': case U'Ü': return U'U';
        case U'Ñ': return U'N';
        default: return c;
    }
}

std::set<std::string> palabrasSignificativas(const std::string& canon) {
    std::set<std::string> out;
    for (auto& w : fieldsSpace(canon))
        if (w.size() >= 2) out.insert(w);  // bytes, not letters: a lone letter or digit says nothing
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Whole-number reading of a query value: optional sign and digits only; anything else is 0.
int64_t wholeNumber(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

}  // namespace

std::string productoCanon(std::string_view s) {
    std::u32string cps = decodeUTF8(toUpperU(trimSpace(s)));
    for (auto& c : cps) c = foldAccent(c);
    std::string out;
    for (auto& w : fieldsSpace(encodeUTF8(cps))) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string productoPrefijo(std::string_view descripcion, std::string_view requested) {
    std::string req = toUpperU(trimSpace(requested));
    if (!req.empty()) return req;
    std::string letters;
    for (char c : productoCanon(descripcion))
        if (c >= 'A' && c <= 'Z') letters += c;  // bytes of other characters are never A-Z
    return letters.size() >= 3 ? letters.substr(0, 3) : "PRD";
}

std::string productoCodigoNormalizado(std::string_view code) {
    std::u32string kept;
    for (char32_t c : decodeUTF8(code))
        if (!isSpaceRune(c)) kept += c;
    return toUpperU(encodeUTF8(kept));
}

double productoSimilitud(std::string_view a, std::string_view b) {
    std::string c1 = productoCanon(a), c2 = productoCanon(b);
    if (c1.empty() || c2.empty()) return 0;
    if (c1 == c2) return 1;
    if (contains(c1, c2) || contains(c2, c1)) return 0.9;
    auto w1 = palabrasSignificativas(c1), w2 = palabrasSignificativas(c2);
    if (w1.empty() && w2.empty()) return 0;
    if (w1 == w2) return 0.99;
    size_t both = 0;
    for (auto& w : w1) both += w2.count(w);
    size_t either = w1.size() + w2.size() - both;
    return static_cast<double>(both) / static_cast<double>(either);
}

Rows similaresProducto(std::string_view descripcion, const Rows& catalogo, int limit, double threshold) {
    if (limit <= 0) limit = 10;
    std::vector<std::pair<double, const Row*>> scored;
    for (auto& row : catalogo) {
        double s = productoSimilitud(descripcion, text(row, "descripcion"));
        if (s >= threshold) scored.emplace_back(s, &row);
    }
    std::stable_sort(scored.begin(), scored.end(), [](auto& x, auto& y) { return x.first > y.first; });
    Rows out;
    for (auto& [score, row] : scored) {
        if (static_cast<int>(out.size()) >= limit) break;
        Row copy = *row;
        copy["similitud"] = mathRound2(score * 100);
        out.push_back(std::move(copy));
    }
    return out;
}

Rows marcarProductosDuplicados(const Rows& maestros) {
    Rows kept;
    for (auto& row : maestros)
        if (toUpperU(text(row, "tipo_registro")) == "PRODUCTO") kept.push_back(row);
    std::unordered_map<std::string, int> count;
    for (auto& row : kept) ++count[productoCodigoNormalizado(text(row, "codigo_prod"))];
    for (auto& row : kept) row["duplicado"] = count[productoCodigoNormalizado(text(row, "codigo_prod"))] >= 2;
    return kept;
}

Rows buscarProductos(const Rows& catalogo, std::string_view q) {
    Rows out;
    std::string needle = toUpperU(trimSpace(q));
    if (needle.empty()) return out;
    std::set<std::string> seen;
    for (auto& row : catalogo) {
        std::string hay = toUpperU(text(row, "codigo_prod") + " " + text(row, "descripcion") + " " +
                                   text(row, "modelo_medida"));
        if (!contains(hay, needle)) continue;
        if (!seen.insert(toUpperU(text(row, "codigo_prod") + "|" + text(row, "descripcion"))).second) continue;
        out.push_back(row);
        if (out.size() >= 80) break;
    }
    return out;
}

PaginaProductos paginarProductos(const Rows& catalogo, std::string_view q, std::string_view pageParam) {
    PaginaProductos p;
    std::string k = productoCanon(q);
    Rows kept;
    for (auto& row : catalogo) {
        if (!k.empty()) {
            std::string hay = productoCanon(text(row, "codigo_prod") + " " + text(row, "descripcion") + " " +
                                            text(row, "proveedor") + " " + text(row, "modelo_medida"));
            if (!contains(hay, k)) continue;
        }
        kept.push_back(row);
    }
    p.count = static_cast<int64_t>(kept.size());
    p.pages = std::max<int64_t>(1, (p.count + kProductosPorPagina - 1) / kProductosPorPagina);
    p.page = std::clamp<int64_t>(wholeNumber(pageParam), 1, p.pages);
    size_t from = static_cast<size_t>((p.page - 1) * kProductosPorPagina);
    for (size_t i = from; i < kept.size() && i < from + kProductosPorPagina; ++i) p.rows.push_back(kept[i]);
    p.prev = p.page > 1 ? p.page - 1 : 0;
    p.next = p.page < p.pages ? p.page + 1 : 0;
    return p;
}

namespace {
constexpr size_t kMaxBytesDescripcionProducto = 4000;
constexpr size_t kMaxBytesProveedorProducto = 1000;
}  // namespace

Result<ProductoNuevo> validarProductoNuevo(std::string_view descripcion, std::string_view prefijo,
                                           std::string_view proveedor, std::string_view um) {
    ProductoNuevo n;
    n.descripcion = toUpperU(trimSpace(descripcion));
    n.um = toUpperU(trimSpace(um));
    if (!RE2::FullMatch(n.um, patterns().codigoCorto)) return Err("Seleccione una unidad de medida válida");
    n.prefijo = productoPrefijo(n.descripcion, prefijo);
    if (!RE2::FullMatch(n.prefijo, patterns().prefijoProducto))
        return Err("El prefijo debe tener exactamente tres letras A-Z");
    if (n.descripcion.empty()) return Err("Ingrese la descripción del producto");
    n.proveedor = toUpperU(trimSpace(proveedor));
    // The creation function's own bounds, said here before any request instead of as its refusal.
    if (n.descripcion.size() > kMaxBytesDescripcionProducto)
        return Err("La descripción del producto admite hasta 4000 bytes (una letra con tilde ocupa dos)");
    if (n.proveedor.size() > kMaxBytesProveedorProducto)
        return Err("El proveedor de referencia admite hasta 1000 bytes");
    return n;
}

bool creacionConfirmada(const Value& answer, const ProductoNuevo& pedido) {
    return anyBool(field(answer, "ok")) &&
           RE2::FullMatch(text(answer, "codigo"), patterns().codigoProducto) &&
           productoCanon(text(answer, "descripcion")) == productoCanon(pedido.descripcion) &&
           text(answer, "um") == pedido.um;
}

Result<ProductoEdicion> decodeProductoEdicion(const Value& body) {
    if (!body.is_object()) return Err("Solicitud inválida");
    ProductoEdicion e;
    if (const Value* id = bodyField(body, "id"); id && !id->is_null()) {
        if (!id->is_number()) return Err("Solicitud inválida");
        double d = id->get<double>();
        // A whole number only, as the row identity is one.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return Err("Solicitud inválida");
        e.id = static_cast<int64_t>(d);
    }
    struct Slot {
        const char* key;
        std::string* out;
    };
    const Slot slots[] = {
        {"codigo", &e.codigo},           {"codigo_anterior", &e.codigoAnterior},
        {"descripcion", &e.descripcion}, {"descripcion_anterior", &e.descripcionAnterior},
        {"um", &e.um},                   {"um_anterior", &e.umAnterior},
        {"proveedor", &e.proveedor},     {"proveedor_anterior", &e.proveedorAnterior},
        {"modelo", &e.modelo},           {"modelo_anterior", &e.modeloAnterior},
    };
    for (auto& s : slots) {
        auto v = bodyText(body, s.key);
        if (!v) return Err("Solicitud inválida");
        *s.out = std::move(*v);
    }
    if (e.id < 1) return Err("Solicitud inválida");
    e.codigo = toUpperU(trimSpace(e.codigo));
    e.descripcion = trimSpace(e.descripcion);
    e.um = toUpperU(trimSpace(e.um));
    return e;
}

bool edicionValida(const ProductoEdicion& e) {
    if (e.codigoAnterior.empty()) return false;
    if (e.descripcion.empty() || e.descripcion.size() > 4000) return false;
    // An older code kept as it was is accepted; a changed code must have the new shape.
    if (e.codigo != e.codigoAnterior && !RE2::FullMatch(e.codigo, patterns().codigoProducto)) return false;
    if (!RE2::FullMatch(e.um, patterns().codigoCorto)) return false;
    if (e.proveedor.size() > 1000) return false;
    if (e.modelo.size() > 2000) return false;
    return true;
}

}  // namespace qz
