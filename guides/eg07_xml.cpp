// Reading of an EG07 file: a guarded XML parse into a generic element tree and the UBL
// DespatchAdvice fields the import stores.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <pugixml.hpp>

#include "frame/app.h"
#include "frame/loose.h"
#include "guides/eg07.h"

namespace qz {

namespace {

// A portal guide has a few dozen lines; these bounds only stop hostile files.
constexpr int kMaxProfundidad = 128;
// The count covers the whole document, root included: element 200000 is still accepted and the
// next one stops the conversion.
constexpr size_t kMaxElementos = 200000;

// Folds only A to Z, so the result does not depend on the locale and the bytes of accented letters
// pass unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool igualSinCaso(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

// Drops a namespace prefix, so "cbc:ID" becomes "ID" and a file may bind its prefixes to other
// names.
std::string_view localName(std::string_view n) {
    size_t c = n.rfind(':');
    return c == std::string_view::npos ? n : n.substr(c + 1);
}

std::string motivoPugi(pugi::xml_parse_status s) {
    switch (s) {
        case pugi::status_end_element_mismatch: return "etiqueta de cierre que no corresponde";
        case pugi::status_unrecognized_tag: return "etiqueta no reconocida";
        case pugi::status_bad_start_element:
        case pugi::status_bad_end_element: return "etiqueta mal formada";
        case pugi::status_bad_attribute: return "atributo mal formado";
        case pugi::status_bad_cdata: return "sección CDATA mal formada";
        case pugi::status_bad_comment: return "comentario mal formado";
        case pugi::status_bad_pi: return "declaración o instrucción mal formada";
        case pugi::status_bad_doctype: return "DOCTYPE mal formado";
        case pugi::status_bad_pcdata: return "texto mal formado";
        case pugi::status_no_document_element: return "sin elemento raíz";
        case pugi::status_out_of_memory: return "memoria insuficiente";
        default: return "estructura inválida";
    }
}

// One instance is shared by the whole recursion of convertir: it carries the running element count
// and the reason of the first refusal.
struct Conversion {
    size_t elementos = 0;
    std::string error;
};

// Copies a pugi element and all below it into an xmlNode that owns its strings, so the tree
// outlives the pugi document. On false, dst is left half built and c.error says why; the caller
// must discard the tree.
bool convertir(const pugi::xml_node& src, xmlNode& dst, int profundidad, Conversion& c) {
    if (profundidad > kMaxProfundidad) {
        c.error = "anidamiento excesivo";
        return false;
    }
    if (++c.elementos > kMaxElementos) {
        c.error = "demasiados elementos";
        return false;
    }
    dst.name = src.name();
    for (const auto& a : src.attributes()) dst.attrs.emplace_back(a.name(), a.value());
    // Text pieces and CDATA sections directly under the element are joined in order, while a
    // child's text stays with the child: "<a>1<b>2</b>3</a>" gives "13" for a and "2" for b.
    for (const auto& ch : src.children()) {
        if (ch.type() == pugi::node_pcdata || ch.type() == pugi::node_cdata) {
            dst.text += ch.value();
        } else if (ch.type() == pugi::node_element) {
            dst.children.emplace_back();
            // The reference to children.back() stays valid during the call, since the recursion
            // adds only to that child's own list.
            if (!convertir(ch, dst.children.back(), profundidad + 1, c)) return false;
        }
    }
    return true;
}

// Visits the node itself before its children, so matches come out in document order, and a match
// nested inside another match is listed too.
void todos(const xmlNode* n, std::string_view name, std::vector<const xmlNode*>& out) {
    if (xmlNombreIgual(n->name, name)) out.push_back(n);
    for (const auto& ch : n->children) todos(&ch, name, out);
}

// Text of the element found by a chain of first-below searches from `n`.
std::string textoCadena(const xmlNode* n, std::initializer_list<std::string_view> nombres) {
    // A name that is not found turns n null and the chain ends in an empty string, so callers may
    // pass a null start and need not test each step.
    for (auto nombre : nombres) {
        if (!n) return "";
        n = xmlFirst(n, nombre);
    }
    return xmlText(n);
}

// Needs m between 1 and 12, as it indexes the table directly; fechaEG07 tests the month first.
// February has 29 days in 2000 and 2024 but 28 in 1900.
int diasDelMes(int y, int m) {
    static constexpr int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return dias[m - 1];
}

}  // namespace

bool xmlNombreIgual(std::string_view written, std::string_view wanted) {
    return igualSinCaso(localName(written), localName(wanted));
}

const xmlNode* xmlDirect(const xmlNode* n, std::string_view name) {
    if (!n) return nullptr;
    for (const auto& ch : n->children)
        if (xmlNombreIgual(ch.name, name)) return &ch;
    return nullptr;
}

// Looks at the direct children before going deeper, then takes the subtrees in document order. An
// element's own ID therefore wins over one nested in an earlier sibling. The node n itself is
// never a match.
const xmlNode* xmlFirst(const xmlNode* n, std::string_view name) {
    if (!n) return nullptr;
    if (const xmlNode* d = xmlDirect(n, name)) return d;
    for (const auto& ch : n->children)
        if (const xmlNode* hit = xmlFirst(&ch, name)) return hit;
    return nullptr;
}

// The pointers lead into the caller's tree and are good only while that tree lives unchanged.
// Unlike xmlFirst, n itself can be among the results.
std::vector<const xmlNode*> xmlAll(const xmlNode* n, std::string_view name) {
    std::vector<const xmlNode*> out;
    if (n) todos(n, name, out);
    return out;
}

std::string xmlAttr(const xmlNode* n, std::string_view name) {
    if (!n) return "";
    for (const auto& [k, v] : n->attrs)
        if (xmlNombreIgual(k, name)) return trimSpace(v);
    return "";
}

std::string xmlText(const xmlNode* n) { return n ? trimSpace(n->text) : ""; }

// Checks the encoding, parses, refuses by declaration and only then builds the tree, so no caller
// sees a partly accepted file. Byte offsets in its messages count from after a byte order mark.
Result<xmlNode> parseXMLTree(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (validUTF8(bytes) != bytes) return Err("XML inválido: el archivo no está en UTF-8");
    pugi::xml_document doc;
    // pugixml drops the declaration and the DOCTYPE unless asked to keep them; without these two
    // flags the loop below would find neither and its refusals would never fire.
    const unsigned opciones = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype;
    // The encoding is fixed here rather than detected, which is why a declaration naming another
    // one is refused below instead of being ignored.
    pugi::xml_parse_result res = doc.load_buffer(bytes.data(), bytes.size(), opciones, pugi::encoding_utf8);
    if (!res) {
        return Err("XML inválido: " + motivoPugi(res.status) + " (byte " + std::to_string(res.offset) + ")");
    }
    for (const auto& n : doc.children()) {
        // A DTD is never read: refusing it means no entity can be declared, expanded or fetched.
        if (n.type() == pugi::node_doctype) return Err("XML inválido: no se admiten declaraciones DOCTYPE");
        if (n.type() == pugi::node_declaration) {
            std::string enc = trimSpace(n.attribute("encoding").value());
            if (!enc.empty() && !igualSinCaso(enc, "UTF-8") && !igualSinCaso(enc, "UTF8"))
                return Err("XML inválido: codificación " + enc + " no admitida; use UTF-8");
        }
    }
    pugi::xml_node raiz = doc.document_element();
    if (!raiz) return Err("XML inválido: sin elemento raíz");
    xmlNode arbol;
    Conversion c;
    if (!convertir(raiz, arbol, 0, c)) return Err("XML inválido: " + c.error);
    return arbol;
}

// Turns "2024-03-05" into "05/03/2024". Text that is not a real calendar date in that exact form,
// such as "2023-02-29" or one with a time zone after it, is returned as it came, untrimmed.
std::string fechaEG07(std::string_view texto) {
    std::string t = trimSpace(texto);
    auto digitos = [&](size_t from, size_t n, int& out) {
        out = 0;
        for (size_t i = from; i < from + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, m, d;
    // The length test must stay first: it is what makes the fixed positions read after it exist.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digitos(0, 4, y) || !digitos(5, 2, m) || !digitos(8, 2, d))
        return std::string(texto);
    if (m < 1 || m > 12 || d < 1 || d > diasDelMes(y, m)) return std::string(texto);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, m, y);
    return buf;
}

// Reads a quantity with a point or a comma as decimal mark and gives three outcomes: a number, an
// error that refuses the whole guide, or 0 for text not taken as a number, which makes
// parseEG07XML skip the line.
Result<double> cantidadEG07(std::string_view texto) {
    const std::string t = trimSpace(texto);
    const std::string quien = "la cantidad «" + t + "»";
    std::string_view s = t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const size_t marca = s.find_first_of(".,");
    const std::string_view entera = s.substr(0, marca);
    const std::string_view fraccion = marca == std::string_view::npos ? std::string_view() : s.substr(marca + 1);
    auto digitos = [](std::string_view d) { return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digitos(entera) || (!fraccion.empty() && !digitos(fraccion))) {
        // A number in an exponent is still a number, never taken as some other figure.
        const size_t e = s.find_first_of("eE");
        // "1e3" and "1.5E2" are refused here, while text that does not begin with a digit falls
        // through to 0. A missing quantity arrives as an empty string and ends as 0 as well.
        if (e != std::string_view::npos && e > 0 && std::isdigit(static_cast<unsigned char>(s[0])))
            return Err(quien + " no es un número válido");
        return 0.0;
    }
    // "1,234" could mean 1234 or 1.234, so it is refused. "0,234", "1234,567" and "1,25" can only
    // be decimals and pass. With no mark, s[0] is looked at, which is a digit by now.
    if (s[marca == std::string_view::npos ? 0 : marca] == ',' && entera.size() <= 3 && fraccion.size() == 3 && entera[0] != '0')
        return Err(quien + " es ambigua: escriba los decimales con punto");
    // Its decimals are counted on the digits as written, before any double holds them.
    const size_t ultimo = fraccion.find_last_not_of('0');
    // Trailing zeros do not count: "2.500" has one decimal and "3.000" has none.
    const size_t decimales = ultimo == std::string_view::npos ? 0 : ultimo + 1;
    if (decimales > static_cast<size_t>(kDecimalesCantidad))
        return Err(quien + " admite hasta " + std::to_string(kDecimalesCantidad) + " decimales");
    // Rebuilt with a point because from_chars accepts no comma: "12,5" becomes "12.5", and both
    // "7" and "7." become "7.0".
    const std::string plano = std::string(entera) + "." + std::string(fraccion.empty() ? "0" : fraccion);
    double v = 0;
    auto [p, ec] = std::from_chars(plano.data(), plano.data() + plano.size(), v);
    if (ec != std::errc() || p != plano.data() + plano.size() || !std::isfinite(v)) return Err(quien + " no es un número válido");
    if (auto f = faltaCifra(v, kDecimalesCantidad); !f.empty()) return Err(quien + f);
    return v;
}

// Reads the header first and then the lines, copying every value into g, because raiz and all node
// pointers lead into arbol, which ends with this function. A missing date or recipient leaves an
// empty field; only a missing number, no usable line or a refused quantity rejects the guide.
Result<GuiaEG07> parseEG07XML(std::string_view bytes) {
    auto arbol = parseXMLTree(bytes);
    if (!arbol) return Err(arbol.error());
    const xmlNode* raiz = &*arbol;

    GuiaEG07 g;
    g.nroGuia = xmlText(xmlDirect(raiz, "ID"));
    // Reached when the root has no ID text of its own; the search then goes deeper and takes the
    // first ID found there.
    if (g.nroGuia.empty()) g.nroGuia = xmlText(xmlFirst(raiz, "ID"));
    g.nroGuia = toUpperU(g.nroGuia);
    g.fecha = fechaEG07(xmlText(xmlDirect(raiz, "IssueDate")));

    const xmlNode* cliente = xmlFirst(raiz, "DeliveryCustomerParty");
    g.destinatarioDoc = textoCadena(cliente, {"PartyIdentification", "ID"});
    g.destinatarioNombre = toUpperU(textoCadena(cliente, {"PartyLegalEntity", "RegistrationName"}));

    // The document type, the issuer's RUC and the series are not tested.

    size_t n = 0;
    // n counts skipped lines too, so the number in an error message is the line's position in the
    // file.
    for (const xmlNode* linea : xmlAll(raiz, "DespatchLine")) {
        ++n;
        const xmlNode* cant = xmlFirst(linea, "DeliveredQuantity");
        LineaEG07 l;
        // A quantity the kardex cannot hold as written refuses the guide: stored rounded or whole,
        // the stock would move by another figure than the one the portal shows.
        auto cantidad = cantidadEG07(xmlText(cant));
        if (!cantidad) return Err("Línea " + std::to_string(n) + ": " + cantidad.error());
        l.cantidad = *cantidad;
        // Runs before the item is read: a line without a positive quantity moves no stock and gets
        // no row.
        if (!(l.cantidad > 0)) continue;
        l.um = toUpperU(xmlAttr(cant, "unitCode"));
        const xmlNode* item = xmlFirst(linea, "Item");
        l.descripcion = toUpperU(textoCadena(item, {"Description"}));
        if (item) {
            l.codigo = textoCadena(item, {"SellersItemIdentification", "ID"});
            // The seller's own code is preferred, and the classification code serves only when
            // that one is empty.
            if (l.codigo.empty()) l.codigo = textoCadena(item, {"CommodityClassification", "ItemClassificationCode"});
        }
        // Outside the item test, so a line with no Item also gets a code: line ID 3 gives
        // "EG07-3". Only the line's direct ID is used, never one nested below it.
        if (l.codigo.empty()) l.codigo = "EG07-" + xmlText(xmlDirect(linea, "ID"));
        l.codigo = toUpperU(l.codigo);
        g.lineas.push_back(std::move(l));
    }
    // Ensures at least one line in every guide returned; the import reads filas[0] for its audit
    // text and relies on it.
    if (g.nroGuia.empty() || g.lineas.empty()) return Err(std::string(kErrEG07SinGuiaOLineas));
    return g;
}

// Makes one row per line, in file order, with the guide's number, date and recipient repeated in
// each. A guide without lines would give an empty array.
Value filasEG07(const GuiaEG07& g) {
    Value filas = Value::array();
    for (const auto& l : g.lineas) {
        filas.push_back(Value{{"nro_guia", g.nroGuia},
                              {"fecha", g.fecha},
                              {"nro_oc_asociada", std::string(kEG07OrdenAsociada)},
                              {"codigo_producto", l.codigo},
                              {"cantidad_despachada", l.cantidad},
                              {"estado", std::string(kEG07Estado)},
                              {"estado_sunat", std::string(kEG07EstadoSunat)},
                              {"destinatario_ruc", trimSpace(g.destinatarioDoc)},
                              {"destinatario_nombre", toUpperU(trimSpace(g.destinatarioNombre))},
                              {"detalle_json", Value{{"descripcion", l.descripcion},
                                                     {"um", l.um},
                                                     {"origen", std::string(kEG07Origen)}}}});
    }
    return filas;
}

}  // namespace qz
