// The XML steps of the official order workbook: row and drawing shifts, cell writes, column
// widths, page set-up, print area and print titles, over the template's parsed parts.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include <pugixml.hpp>

#include "frame/loose.h"
#include "frame/writers.h"
#include "orders/libro_oficial.h"

namespace qz {

namespace {

constexpr int kFilaCopia = 33;     // the template row copied for more items
constexpr int kFilaDibujoMax = 32;  // the drawing counts rows from 0: its 32 is the sheet's 33

// pugixml writes a CR raw, and a reader turns it into LF; it writes a control character as its
// reference. A cell's CR travels as this control, which no cell text can hold (textoXMLPermitido
// replaces it), and the serialiser turns that reference into CR's own.
constexpr char kMarcaRetorno = '\x01';
constexpr std::string_view kReferenciaMarca = "&#01;";

// The element name without its namespace prefix, so a template saved with "x:" prefixes reads alike.
std::string_view local(const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto p = name.find(':');
    return p == std::string_view::npos ? name : name.substr(p + 1);
}

template <class F>
void walk(pugi::xml_node n, F&& f) {
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        f(c);
        walk(c, f);
    }
}

pugi::xml_node primero(pugi::xml_node n, std::string_view name) {
    pugi::xml_node hallado;
    walk(n, [&](pugi::xml_node c) {
        if (!hallado && local(c) == name) hallado = c;
    });
    return hallado;
}

std::vector<pugi::xml_node> todos(pugi::xml_node n, std::string_view name) {
    std::vector<pugi::xml_node> out;
    walk(n, [&](pugi::xml_node c) {
        if (local(c) == name) out.push_back(c);
    });
    return out;
}

// The same element name as a sibling's, so new elements share the template's prefix.
std::string nombreComo(const pugi::xml_node& modelo, std::string_view localName) {
    std::string_view name = modelo.name();
    auto p = name.find(':');
    if (p == std::string_view::npos) return std::string(localName);
    return std::string(name.substr(0, p + 1)) + std::string(localName);
}

std::optional<int> entero(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "AB12" -> ("AB", 12) when it is one to three capital letters and a row number.
std::optional<std::pair<std::string, int>> partirRef(std::string_view ref) {
    size_t k = 0;
    while (k < ref.size() && ref[k] >= 'A' && ref[k] <= 'Z') ++k;
    if (k < 1 || k > 3) return std::nullopt;
    auto fila = entero(ref.substr(k));
    if (!fila) return std::nullopt;
    return std::pair{std::string(ref.substr(0, k)), *fila};
}

std::optional<int> numeroFila(const pugi::xml_node& row) { return entero(row.attribute("r").value()); }

void renumerar(pugi::xml_node row, int oldNumber, int newNumber) {
    row.attribute("r").set_value(std::to_string(newNumber).c_str());
    walk(row, [&](pugi::xml_node c) {
        auto a = c.attribute("r");
        if (!a) return;
        auto ref = partirRef(a.value());
        if (ref && ref->second == oldNumber) a.set_value((ref->first + std::to_string(newNumber)).c_str());
    });
}

class StringWriter : public pugi::xml_writer {
public:
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Every cell element with that reference, in document order.
std::vector<pugi::xml_node> celdas(pugi::xml_node sheet, std::string_view ref) {
    std::vector<pugi::xml_node> out;
    auto data = primero(sheet, "sheetData");
    if (!data) return out;
    for (auto row : data.children()) {
        if (local(row) != "row") continue;
        for (auto c : row.children())
            if (local(c) == "c" && std::string_view(c.attribute("r").value()) == ref) out.push_back(c);
    }
    return out;
}

std::string estiloDe(pugi::xml_node sheet, std::string_view ref) {
    auto cs = celdas(sheet, ref);
    return cs.empty() ? std::string() : std::string(cs.front().attribute("s").value());
}

void reescribir(pugi::xml_node c, std::string_view value, bool isNumber, std::string_view style) {
    std::string ref = c.attribute("r").value();
    std::string s = style.empty() ? std::string(c.attribute("s").value()) : std::string(style);
    while (c.first_attribute()) c.remove_attribute(c.first_attribute());
    while (c.first_child()) c.remove_child(c.first_child());
    c.append_attribute("r").set_value(ref.c_str());
    if (!s.empty()) c.append_attribute("s").set_value(s.c_str());
    if (value.empty()) return;
    if (isNumber) {
        c.append_child(nombreComo(c, "v").c_str()).text().set(std::string(value).c_str());
        return;
    }
    c.append_attribute("t").set_value("inlineStr");
    auto t = c.append_child(nombreComo(c, "is").c_str()).append_child(nombreComo(c, "t").c_str());
    t.append_attribute("xml:space").set_value("preserve");
    std::string text = textoXMLPermitido(textoCeldaExcel(value));
    for (char& ch : text)
        if (ch == '\r') ch = kMarcaRetorno;
    t.text().set(text.c_str());
}

// A self-closing cell is looked for first (every one is rewritten); else the first cell with content.
void escribirCelda(pugi::xml_node sheet, std::string_view ref, std::string_view value, bool isNumber,
                   std::string_view style) {
    auto cs = celdas(sheet, ref);
    bool algunoVacio = false;
    for (auto& c : cs)
        if (!c.first_child()) algunoVacio = true;
    for (auto& c : cs) {
        if (algunoVacio && c.first_child()) continue;
        reescribir(c, value, isNumber, style);
        if (!algunoVacio) break;
    }
}

void texto(pugi::xml_node sheet, const std::string& ref, std::string_view value) {
    escribirCelda(sheet, ref, value, false, "");
}
void numero(pugi::xml_node sheet, const std::string& ref, double n) {
    escribirCelda(sheet, ref, numeroCelda(n), true, "");
}

void anchoColumna(pugi::xml_node sheet, int column, double width) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", width);
    for (auto col : todos(sheet, "col")) {
        if (entero(col.attribute("min").value()) != column || entero(col.attribute("max").value()) != column) continue;
        if (auto a = col.attribute("width")) {
            a.set_value(buf);
            continue;
        }
        col.append_attribute("width").set_value(buf);
        col.append_attribute("customWidth").set_value("1");
    }
}

std::string ref(char col, int row) { return std::string(1, col) + std::to_string(row); }

template <class F>
std::string sobreTexto(std::string_view xml, F&& f) {
    pugi::xml_document doc;
    if (!libro::parsear(doc, xml)) return std::string(xml);
    f(doc);
    return libro::serializar(doc);
}

}  // namespace

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\r': out += "&#13;"; break;
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
    return out;
}

std::string textoXMLPermitido(std::string_view text) {
    std::u32string cps = decodeUTF8(text);  // invalid sequences are already U+FFFD
    for (char32_t& c : cps) {
        bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        if (control || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
    }
    return encodeUTF8(cps);
}

std::string numeroCelda(double n) {
    if (!std::isfinite(n)) return "0";
    if (n == 0) return "0";  // also -0
    char buf[512];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, p);
}

namespace libro {

bool parsear(pugi::xml_document& doc, std::string_view xml) {
    // No DOCTYPE is honoured and pugixml expands no custom entities; white space between elements stays.
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata,
                               pugi::encoding_utf8);
    return static_cast<bool>(res);
}

std::string serializar(const pugi::xml_document& doc) {
    StringWriter w;
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // format_no_declaration drops only the declaration pugixml would add; the template's own one is a node.
    for (size_t p = w.out.find(kReferenciaMarca); p != std::string::npos; p = w.out.find(kReferenciaMarca, p + 5))
        w.out.replace(p, kReferenciaMarca.size(), "&#13;");
    return std::move(w.out);
}

void shiftOrderSheetRows(pugi::xml_document& sheet, int extra) {
    if (extra <= 0) return;
    auto data = primero(sheet, "sheetData");
    if (!data) return;
    pugi::xml_node copia, primeraMayor;
    std::vector<std::pair<pugi::xml_node, int>> mayores;
    for (auto row : data.children()) {
        if (local(row) != "row") continue;
        auto n = numeroFila(row);
        if (!n) continue;
        if (*n == kFilaCopia && !copia) copia = row;
        if (*n > kFilaCopia) {
            if (!primeraMayor) primeraMayor = row;
            mayores.emplace_back(row, *n);
        }
    }
    for (auto& [row, n] : mayores) renumerar(row, n, n + extra);
    if (copia && primeraMayor) {
        for (int k = 1; k <= extra; ++k) {
            auto nueva = data.insert_copy_before(copia, primeraMayor);
            renumerar(nueva, kFilaCopia, kFilaCopia + k);
        }
    }
    for (auto dim : todos(sheet, "dimension")) {
        std::string r = dim.attribute("ref").value();
        auto colon = r.find(':');
        if (colon == std::string::npos) continue;
        auto fin = partirRef(std::string_view(r).substr(colon + 1));
        if (!fin) continue;
        dim.attribute("ref").set_value((r.substr(0, colon + 1) + fin->first + std::to_string(kUltimaFilaPlantilla + extra)).c_str());
    }
}

void shiftDrawingRows(pugi::xml_document& drawing, int extra) {
    if (extra <= 0) return;
    walk(drawing, [&](pugi::xml_node n) {
        if (local(n) != "row") return;
        auto parent = local(n.parent());
        if (parent != "from" && parent != "to") return;
        auto v = entero(n.text().get());
        if (v && *v > kFilaDibujoMax) n.text().set(std::to_string(*v + extra).c_str());
    });
}

void fillOrderSheetXML(pugi::xml_document& sheet, int extra, const officialOrderDoc& d) {
    const bool os = d.EsServicio;
    if (os) {
        anchoColumna(sheet, 2, 34.5);
        anchoColumna(sheet, 9, 40.5);
    } else {
        anchoColumna(sheet, 1, 8.5);
        anchoColumna(sheet, 2, 32.5);
        anchoColumna(sheet, 5, 36);
    }
    texto(sheet, "C4", d.Nro);
    texto(sheet, "C5", d.Proveedor);
    texto(sheet, "C6", d.RUC);
    texto(sheet, "C7", d.Telefono);
    texto(sheet, "C8", d.CondPago);
    const std::string* valores[] = {&d.Fecha, &d.Moneda, &d.Contacto, &d.Proyecto, &d.CC};
    if (os) {
        static constexpr std::string_view kEtiquetas[] = {"FECHA:", "MONEDA:", "CONTACTO:", "PROYECTO:", "C.C.:"};
        std::string estiloB4 = estiloDe(sheet, "B4");
        for (int i = 0; i < 5; ++i) {
            escribirCelda(sheet, ref('E', 4 + i), kEtiquetas[i], false, estiloB4);
            texto(sheet, ref('F', 4 + i), *valores[i]);
            texto(sheet, ref('G', 4 + i), "");
        }
    } else {
        texto(sheet, "G7", "PROYECTO:");
        texto(sheet, "G8", "C.C.:");
        for (int i = 0; i < 5; ++i) texto(sheet, ref('H', 4 + i), *valores[i]);
    }

    const char primera = os ? 'B' : 'A';
    const char ultima = os ? 'H' : 'J';
    for (int row = 12; row <= 33 + extra; ++row)
        for (char c = primera; c <= ultima; ++c) texto(sheet, ref(c, row), "");
    int n = 0;
    for (const auto& it : d.Items) {
        ++n;
        int row = 11 + n;
        if (os) {
            texto(sheet, ref('B', row), std::to_string(n));
            texto(sheet, ref('C', row), it.Tiempo);
            texto(sheet, ref('D', row), it.Descripcion);
            numero(sheet, ref('E', row), it.Cantidad);
            texto(sheet, ref('F', row), it.Unidad);
            numero(sheet, ref('G', row), it.ValorUnit);
            numero(sheet, ref('H', row), it.ValorVenta);
            continue;
        }
        texto(sheet, ref('A', row), std::to_string(n));
        texto(sheet, ref('B', row), it.Tiempo);
        texto(sheet, ref('C', row), it.CodigoCot);
        texto(sheet, ref('D', row), it.CodigoProd);
        texto(sheet, ref('E', row), it.Modelo);
        texto(sheet, ref('F', row), it.Descripcion);
        numero(sheet, ref('G', row), it.Cantidad);
        texto(sheet, ref('H', row), it.Unidad);
        numero(sheet, ref('I', row), it.ValorUnit);
        numero(sheet, ref('J', row), it.ValorVenta);
    }

    const char etiqueta = os ? 'G' : 'I';
    const char valor = os ? 'H' : 'J';
    texto(sheet, ref(etiqueta, 36 + extra), d.SinIGV ? "IGV 0% :" : "IGV 18% :");
    const double montos[] = {d.Descuento, d.Subtotal, d.IGV, d.Total};
    for (int i = 0; i < 4; ++i) texto(sheet, ref(valor, 34 + extra + i), d.Simbolo + moneyOfficial(montos[i]));
    texto(sheet, ref('C', 35 + extra), "");
    const std::string* pie[] = {&d.Proyecto, &d.Responsable, &d.Oferta, &d.Garantia, &d.LugarEntrega, &d.Solicitante,
                                &d.TelefonoPie};
    for (int i = 0; i < 7; ++i) texto(sheet, ref('C', 37 + extra + i), *pie[i]);
}

void setOrderPageSetup(pugi::xml_document& sheet, bool onePage) {
    for (auto ps : todos(sheet, "pageSetup")) {
        for (const char* a : {"scale", "fitToWidth", "fitToHeight"})
            while (ps.attribute(a)) ps.remove_attribute(a);
        ps.append_attribute("fitToWidth").set_value("1");
        ps.append_attribute("fitToHeight").set_value(onePage ? "1" : "0");
    }
}

void updatePrintArea(pugi::xml_document& wb, std::string_view sheetName, std::string_view lastColumn, int lastRow) {
    std::string area = "'" + std::string(sheetName) + "'!$A$1:$" + std::string(lastColumn) + "$" + std::to_string(lastRow);
    for (auto dn : todos(wb, "definedName"))
        if (std::string_view(dn.attribute("name").value()) == "_xlnm.Print_Area") dn.text().set(area.c_str());
}

void updatePrintTitles(pugi::xml_document& wb, std::string_view sheetName, bool withTitles) {
    auto titulos = todos(wb, "definedName");
    std::erase_if(titulos, [](const pugi::xml_node& n) {
        return std::string_view(n.attribute("name").value()) != "_xlnm.Print_Titles";
    });
    if (!withTitles) {
        for (auto& n : titulos) n.parent().remove_child(n);
        return;
    }
    std::string contenido = "'" + std::string(sheetName) + "'!$1:$11";
    auto poner = [&](pugi::xml_node dn) {
        while (dn.first_attribute()) dn.remove_attribute(dn.first_attribute());
        while (dn.first_child()) dn.remove_child(dn.first_child());
        dn.append_attribute("name").set_value("_xlnm.Print_Titles");
        dn.append_attribute("localSheetId").set_value("0");
        dn.text().set(contenido.c_str());
    };
    if (!titulos.empty()) return poner(titulos.front());
    if (auto names = primero(wb, "definedNames")) return poner(names.append_child(nombreComo(names, "definedName").c_str()));
    auto root = wb.document_element();
    if (!root || local(root) != "workbook") return;
    // The schema wants definedNames right after the sheets (and their companions), not at the end.
    pugi::xml_node despues;
    for (auto c : root.children())
        if (local(c) == "sheets" || local(c) == "functionGroups" || local(c) == "externalReferences") despues = c;
    auto names = despues ? root.insert_child_after(nombreComo(root, "definedNames").c_str(), despues)
                         : root.append_child(nombreComo(root, "definedNames").c_str());
    poner(names.append_child(nombreComo(root, "definedName").c_str()));
}

}  // namespace libro

std::string shiftOrderSheetRows(std::string_view sheet, int extra) {
    return sobreTexto(sheet, [&](pugi::xml_document& d) { libro::shiftOrderSheetRows(d, extra); });
}

std::string renumberRow(std::string_view row, int oldNumber, int newNumber) {
    return sobreTexto(row, [&](pugi::xml_document& d) {
        if (auto r = d.document_element()) renumerar(r, oldNumber, newNumber);
    });
}

std::string shiftDrawingRows(std::string_view drawing, int extra) {
    return sobreTexto(drawing, [&](pugi::xml_document& d) { libro::shiftDrawingRows(d, extra); });
}

std::string fillOrderSheetXML(std::string_view sheet, int extra, const officialOrderDoc& doc) {
    return sobreTexto(sheet, [&](pugi::xml_document& d) { libro::fillOrderSheetXML(d, extra, doc); });
}

std::string setOrderPageSetup(std::string_view sheet, bool onePage) {
    return sobreTexto(sheet, [&](pugi::xml_document& d) { libro::setOrderPageSetup(d, onePage); });
}

std::string updatePrintArea(std::string_view workbook, std::string_view sheetName, std::string_view lastColumn, int lastRow) {
    return sobreTexto(workbook, [&](pugi::xml_document& d) { libro::updatePrintArea(d, sheetName, lastColumn, lastRow); });
}

std::string updatePrintTitles(std::string_view workbook, std::string_view sheetName, bool withTitles) {
    return sobreTexto(workbook, [&](pugi::xml_document& d) { libro::updatePrintTitles(d, sheetName, withTitles); });
}

std::string setColWidth(std::string_view sheet, int column, double width) {
    return sobreTexto(sheet, [&](pugi::xml_document& d) { anchoColumna(d, column, width); });
}

std::string cellStyle(std::string_view sheet, std::string_view ref) {
    pugi::xml_document doc;
    if (!libro::parsear(doc, sheet)) return "";
    return estiloDe(doc, ref);
}

std::string replaceCell(std::string_view sheet, std::string_view ref, std::string_view value, bool isNumber,
                        std::string_view style) {
    return sobreTexto(sheet, [&](pugi::xml_document& d) { escribirCelda(d, ref, value, isNumber, style); });
}

std::string setCellNumber(std::string_view sheet, std::string_view ref, double n) {
    return replaceCell(sheet, ref, numeroCelda(n), true, "");
}

}  // namespace qz
