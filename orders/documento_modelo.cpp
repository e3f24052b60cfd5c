// The official order document's record: filling it from sorted lines, totals, pages, amount
// format and the document template's functions. Pure rules, no I/O.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/loose.h"
#include "orders/documento.h"
#include "orders/montos_orden.h"

namespace qz {

namespace {

// Turns an order's stored lines into the record the template prints, and supplies the formatting
// functions the template calls. documentoDesdeLineas reads the header from the first line, makes
// one item per line, takes the amounts in cents from montosOrden and then splits the items into
// pages. documentoJSON converts that record for the template, and orderTemplateFuncs exposes the
// same amount and size rules to it. Lines are used in the order given, so ordenarLineasOrden has
// to run first when they come unsorted. The functions share no mutable state.
bool contiene(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The marker must not be empty: an empty one is found at the same place forever and the loop would
// not end. Searching resumes at the erased spot, so repeated markers standing side by side go too.
std::string quitarTodo(std::string s, std::string_view marker) {
    for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at)) s.erase(at, marker.size());
    return s;
}

size_t puntosCodigo(std::string_view s) { return decodeUTF8(s).size(); }

// A row that is not an object and a missing key both read as null. The result refers into the row,
// or to the static null, so the row has to outlive it.
const Value& campo(const Value& row, const char* key) {
    static const Value nada;
    if (!row.is_object()) return nada;
    auto it = row.find(key);
    return it == row.end() ? nada : *it;
}

std::string texto(const Value& row, const char* key) { return anyString(campo(row, key)); }
double numero(const Value& row, const char* key) { return anyFloat(campo(row, key)); }

}  // namespace

ColumnasCantidad columnasCantidad(const officialOrderDoc& d) {
    // The printed widths of the quantity and description columns, in percent of the table; the
    // quantity's grows past them to hold its longest figure on one line (a digit of 6.8 pt is
    // 1.32 mm, the cell's padding 1.8 mm, the table 194 mm wide), taken from the description.
    const double baseCant = d.EsServicio ? 6.61 : 5.34, baseDesc = d.EsServicio ? 46.89 : 31.89;
    size_t largo = 0;
    // cantidadTexto is also what the template's cantidad function prints, so the text measured
    // here is the text in the cell. With no items the length stays 0 and the base widths hold.
    for (const officialOrderItem& it : d.Items) largo = std::max(largo, cantidadTexto(it.Cantidad).size());
    // Seven characters on a non-service order need 7 * 1.32 + 1.8 = 11.04 mm, or 5.69 %, so the
    // column grows from 5.34 and the description drops from 31.89 to 31.54. Six need 5.01 % and
    // change nothing.
    const double cant = std::max(baseCant, (static_cast<double>(largo) * 1.32 + 1.8) / 194 * 100);
    char a[32], b[32];
    std::snprintf(a, sizeof a, "%.2f%%", cant);
    std::snprintf(b, sizeof b, "%.2f%%", baseDesc - (cant - baseCant));
    return {a, b};
}

Value itemJSON(const officialOrderItem& it) {
    return Value{{"Nro", it.Nro},           {"Tiempo", it.Tiempo},       {"CodigoCot", it.CodigoCot},
                 {"CodigoProd", it.CodigoProd}, {"Modelo", it.Modelo},   {"Descripcion", it.Descripcion},
                 {"Cantidad", it.Cantidad}, {"Unidad", it.Unidad},       {"ValorUnit", it.ValorUnit},
                 {"ValorVenta", it.ValorVenta}};
}

Value documentoJSON(const officialOrderDoc& d) {
    Value items = Value::array();
    for (const auto& it : d.Items) items.push_back(itemJSON(it));
    Value pages = Value::array();
    for (const auto& page : d.Pages) {
        Value p = Value::array();
        for (const auto& it : page) p.push_back(itemJSON(it));
        pages.push_back(std::move(p));
    }
    const ColumnasCantidad col = columnasCantidad(d);
    return Value{{"Nro", d.Nro},
                 {"ColCant", col.cantidad},
                 {"ColDesc", col.descripcion},
                 {"Fecha", d.Fecha},
                 {"Proveedor", d.Proveedor},
                 {"RUC", d.RUC},
                 {"Telefono", d.Telefono},
                 {"CondPago", d.CondPago},
                 {"Moneda", d.Moneda},
                 {"Contacto", d.Contacto},
                 {"Proyecto", d.Proyecto},
                 {"CC", d.CC},
                 {"Oferta", d.Oferta},
                 {"Garantia", d.Garantia},
                 {"LugarEntrega", d.LugarEntrega},
                 {"Responsable", d.Responsable},
                 {"Solicitante", d.Solicitante},
                 {"TelefonoPie", d.TelefonoPie},
                 {"EsServicio", d.EsServicio},
                 {"SinIGV", d.SinIGV},
                 {"Draft", d.Draft},
                 {"Simbolo", d.Simbolo},
                 {"Descuento", d.Descuento},
                 {"Subtotal", d.Subtotal},
                 {"IGV", d.IGV},
                 {"Total", d.Total},
                 {"Items", std::move(items)},
                 {"Pages", std::move(pages)},
                 {"LogoData", d.LogoData},
                 {"BannerData", d.BannerData},
                 {"FirmaGGData", d.FirmaGGData},
                 {"FirmaLogData", d.FirmaLogData}};
}

// Lines with equal item_nro go by id, and lines equal in both keep their incoming order. Item/id
// pairs 2/5, 1/9, 1/7 come out as 1/7, 1/9, 2/5. The order decides which line supplies the header
// and how the items are numbered.
void ordenarLineasOrden(std::vector<Value>& lineas) {
    std::stable_sort(lineas.begin(), lineas.end(), [](const Value& a, const Value& b) {
        int64_t ia = anyInt64(campo(a, "item_nro")), ib = anyInt64(campo(b, "item_nro"));
        if (ia != ib) return ia < ib;
        return anyInt64(campo(a, "id")) < anyInt64(campo(b, "id"));
    });
}

officialOrderDoc documentoDesdeLineas(std::string_view nro, const std::vector<Value>& lineas, const CentroCostoVista& fila) {
    static const Value sinLinea = Value::object();
    const Value& first = lineas.empty() ? sinLinea : lineas.front();
    officialOrderDoc d;
    // The number the caller asked for, not the stored nro_oc: the document shows what was requested.
    d.Nro = toUpperU(trimSpace(nro));
    d.EsServicio = d.Nro.starts_with("OS-");
    d.Fecha = texto(first, "fecha");
    d.Proveedor = texto(first, "cliente");
    d.RUC = texto(first, "ruc");
    d.Telefono = texto(first, "telefono_cab");
    d.CondPago = texto(first, "cond_pago");
    d.Moneda = texto(first, "moneda");
    d.Contacto = texto(first, "contacto");
    d.Proyecto = texto(first, "proyecto");
    d.CC = texto(first, "centro_costo");
    d.Oferta = texto(first, "oferta_cotizacion");
    std::string garantia = texto(first, "garantia");
    d.LugarEntrega = texto(first, "lugar_entrega");
    d.Responsable = texto(first, "responsable");
    d.Solicitante = texto(first, "solicitante");
    d.TelefonoPie = texto(first, "telefono_pie");
    if (trimSpace(d.Proyecto).empty()) d.Proyecto = fila.Proyecto;
    if (trimSpace(d.CC).empty()) d.CC = fila.CCBase;

    const Value& sinIGV = campo(first, "sin_igv");
    // A stored boolean wins, even false over a [SIN-IGV] marker in the warranty text; the marker
    // decides when sin_igv is missing or of another type.
    d.SinIGV = sinIGV.is_boolean() ? sinIGV.get<bool>() : contiene(toUpperU(garantia), "[SIN-IGV]");
    // The markers are control text and not for print: "12 meses [NO-KARDEX]" becomes "12 meses".
    // The flag above reads the local garantia, which still holds them.
    d.Garantia = trimSpace(quitarTodo(quitarTodo(garantia, "[NO-KARDEX]"), "[SIN-IGV]"));
    d.Simbolo = contiene(toUpperU(d.Moneda), "DOLAR") || contiene(d.Moneda, "$") ? "$ " : "S/ ";
    d.Descuento = numero(first, "descuento");

    std::vector<ItemMonto> montos;
    int64_t n = 0;
    for (const auto& linea : lineas) {
        officialOrderItem it;
        // The printed number is the position in the list, not the stored item_nro: lines stored as
        // 10 and 20 print as 1 and 2.
        it.Nro = ++n;
        it.Tiempo = texto(linea, "tiempo_entrega");
        it.CodigoCot = texto(linea, "codigo_cot");
        it.CodigoProd = texto(linea, "cod_prod");
        it.Modelo = texto(linea, "modelo_codigo");
        it.Descripcion = texto(linea, "descripcion");
        it.Cantidad = numero(linea, "cant_pedida");
        it.Unidad = texto(linea, "um");
        it.ValorUnit = numero(linea, "valor_unitario");
        // montos and d.Items grow together, one entry per line, because the results are written
        // back by index below.
        montos.push_back({it.Cantidad, it.ValorUnit});
        d.Items.push_back(std::move(it));
    }
    // Each printed figure is the cents the order holds: the printed lines add up to the subtotal
    // and subtotal + IGV to the total, the total stored with the order.
    const MontosOrden m = montosOrden(montos, d.Descuento, d.SinIGV);
    for (size_t i = 0; i < d.Items.size(); ++i) d.Items[i].ValorVenta = deCentimos(m.items[i]);
    d.Descuento = deCentimos(m.descuento);  // the cents the subtotal took off, whatever was stored
    d.Subtotal = deCentimos(m.subtotal);
    d.IGV = deCentimos(m.igv);
    d.Total = deCentimos(m.total);
    // Has to come last: the pages hold copies of the items, so splitting before ValorVenta is set
    // would leave the pages without the line amounts.
    d.Pages = paginateOfficialItems(d.Items);
    return d;
}

// Estimates the room a line takes from the length of its description: 95 characters weigh 100, 96
// weigh 165 and 181 weigh 230.
int pesoItemCentesimas(const officialOrderItem& it) {
    size_t len = puntosCodigo(it.Descripcion);
    if (len <= 95) return 100;
    if (len <= 180) return 165;
    return 230;
}

// Weights in hundredths keep the page limits exact (22 and 39 units).
std::vector<std::vector<officialOrderItem>> paginateOfficialItems(const std::vector<officialOrderItem>& items) {
    constexpr int kUltima = 2200, kOtra = 3900;
    std::vector<std::vector<officialOrderItem>> pages;
    // One empty page rather than none, so a document without items still has a page.
    if (items.empty()) return {{}};
    size_t i = 0;
    // Each round asks whether the rest fits a last page and otherwise fills a page to the larger
    // limit. 40 lines of weight 100 give pages of 39 and 1; 30 lines fit one larger page but
    // exceed 2200, so an empty last page follows.
    for (;;) {
        int resto = 0;
        for (size_t k = i; k < items.size(); ++k) resto += pesoItemCentesimas(items[k]);
        if (resto <= kUltima) {
            pages.emplace_back(items.begin() + static_cast<ptrdiff_t>(i), items.end());
            return pages;
        }
        std::vector<officialOrderItem> page;
        int peso = 0;
        while (i < items.size()) {
            int w = pesoItemCentesimas(items[i]);
            // An item is taken onto an empty page whatever its weight, so i advances in each round
            // and the loop ends. With items of 165, 23 make 3795 and the next, which would reach
            // 3960, is left for the following page.
            if (!page.empty() && peso + w > kOtra) break;
            peso += w;
            page.push_back(items[i++]);
        }
        pages.push_back(std::move(page));
        if (i == items.size()) {
            pages.emplace_back();  // the totals need a page of their own
            return pages;
        }
    }
}

// Infinity and NaN print as 0.00. The sign is set aside before grouping, since counted as a digit
// it would turn -123 into "-,123".
std::string moneyOfficial(double amount) {
    if (!std::isfinite(amount)) return "0.00";
    // Every digit of the amount, however large: a fixed buffer would cut the point off.
    std::string s = fixedPoint(std::fabs(amount), 2);
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), out;
    for (size_t k = 0; k < whole.size(); ++k) {
        if (k > 0 && (whole.size() - k) % 3 == 0) out += ',';
        out += whole[k];
    }
    return (amount < 0 ? "-" : "") + out + s.substr(dot);
}

// Shorter text gets larger type, measured without outer spaces. 45 characters give 6.50 pt for
// "contact" and 7.20 pt for other kinds, an unknown kind included.
std::string fitHeader(std::string_view text, std::string_view kind) {
    size_t n = puntosCodigo(trimSpace(text));
    double pt;
    if (kind == "contact")
        pt = n > 60 ? 5.40 : n >= 49 ? 5.90 : n >= 39 ? 6.50 : n >= 31 ? 7.00 : 7.75;
    else
        pt = n > 80 ? 5.80 : n >= 63 ? 6.30 : n >= 49 ? 6.80 : n >= 37 ? 7.20 : 7.75;
    char buf[32];
    std::snprintf(buf, sizeof buf, "font-size:%.2fpt", pt);
    return buf;
}

namespace {

// A float passes when it has no fraction: 3.0 gives 3, while 3.5 is an error carrying the template
// function's name.
Result<int64_t> entero(const Value& v, std::string_view fn) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()) return static_cast<int64_t>(v.get<double>());
    return Err(std::string(fn) + ": se esperaba un número entero");
}

Status aridad(const std::vector<Value>& args, size_t n, std::string_view fn) {
    if (args.size() != n) return Err(std::string(fn) + ": número de argumentos incorrecto");
    return {};
}

}  // namespace

std::string precioOficial(double precio) {
    if (!std::isfinite(precio) || decimalesEscritos(precio) <= 2) return moneyOfficial(precio);
    // The whole part grouped as an amount, then the price's own decimals (up to four).
    const std::string texto = cantidadTexto(precio);
    const size_t punto = texto.find('.');
    if (punto == std::string::npos) return moneyOfficial(precio);
    // Truncated first because moneyOfficial rounds to two decimals: 9.9999 would give 10.00 and
    // print as 10.9999. 1234.5678 becomes "1,234" plus ".5678".
    std::string entero = moneyOfficial(std::trunc(std::fabs(precio)));
    entero.resize(entero.size() - 3);  // its ".00"
    // The sign comes from precio itself, since fabs dropped it; -0.125 would otherwise print as
    // 0.125.
    return (precio < 0 ? "-" : "") + entero + texto.substr(punto);
}

// Each function checks its argument count before it indexes the arguments, and reports a mismatch
// as an error naming the function.
tmpl::FuncMap orderTemplateFuncs() {
    tmpl::FuncMap f;
    f["money"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 1, "money"); !ok) return std::unexpected(ok.error());
        if (!a[0].is_number()) return Err("money: se esperaba un número");
        return Value(moneyOfficial(a[0].get<double>()));
    };
    // A quantity as ordered, with the decimals it has (0.3333 prints 0.3333, not 0.33).
    f["cantidad"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 1, "cantidad"); !ok) return std::unexpected(ok.error());
        if (!a[0].is_number()) return Err("cantidad: se esperaba un número");
        return Value(cantidadTexto(a[0].get<double>()));
    };
    // A unit price in the document's amount form with the decimals it has, two at least.
    f["precio"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 1, "precio"); !ok) return std::unexpected(ok.error());
        if (!a[0].is_number()) return Err("precio: se esperaba un número");
        return Value(precioOficial(a[0].get<double>()));
    };
    f["add"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 2, "add"); !ok) return std::unexpected(ok.error());
        auto x = entero(a[0], "add");
        if (!x) return std::unexpected(x.error());
        auto y = entero(a[1], "add");
        if (!y) return std::unexpected(y.error());
        return Value(*x + *y);
    };
    f["isLast"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 2, "isLast"); !ok) return std::unexpected(ok.error());
        auto i = entero(a[0], "isLast");
        if (!i) return std::unexpected(i.error());
        auto n = entero(a[1], "isLast");
        if (!n) return std::unexpected(n.error());
        // The index counts from zero and n is a count, so index 2 of 3 is the last.
        return Value(*n == *i + 1);
    };
    f["blankRows"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 1, "blankRows"); !ok) return std::unexpected(ok.error());
        auto n = entero(a[0], "blankRows");
        if (!n) return std::unexpected(n.error());
        Value rows = Value::array();
        // Zero or less still gives one row, [0]; 3 gives [0, 1, 2].
        if (*n <= 0) rows.push_back(0);
        for (int64_t k = 0; k < *n; ++k) rows.push_back(k);
        return rows;
    };
    f["safeURL"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 1, "safeURL"); !ok) return std::unexpected(ok.error());
        return tmpl::trustedURL(anyString(a[0]));
    };
    f["fitHeader"] = [](const std::vector<Value>& a) -> Result<Value> {
        if (auto ok = aridad(a, 2, "fitHeader"); !ok) return std::unexpected(ok.error());
        return tmpl::trustedCSS(fitHeader(a[0].is_string() ? a[0].get<std::string>() : anyString(a[0]),
                                          a[1].is_string() ? a[1].get<std::string>() : anyString(a[1])));
    };
    return f;
}

}  // namespace qz
