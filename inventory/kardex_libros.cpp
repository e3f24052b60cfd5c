// The SUNAT permanent inventory books: document split, exchange rate, perpetual weighted average in
// soles and the sheets of formats 12.1 and 13.1 and the stock summary.
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "frame/loose.h"
#include "inventory/kardex_motor.h"

namespace qz {

namespace {

constexpr double kTipoCambioDefecto = 3.75;
constexpr std::string_view kEmpresa = "QUIRSOLA Business Suite | RUC 20555000123 | PERIODO ";

std::string fijo(double x, int decimales) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimales);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

// A plain decimal: digits with at most one point (at least one digit), then optionally an
// exponent with its own digits. No blanks, signs, hexadecimal, "nan" or "inf".
bool decimalLlano(std::string_view s) {
    size_t i = 0, digitos = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digitos;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digitos;
    }
    if (digitos == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

}  // namespace

DocSunat docSunatParts(std::string_view documento, std::string_view tipo) {
    const std::string d = toUpperU(trimSpace(documento));
    if (d.starts_with("T001-")) return {"09", "T001", d.substr(5)};
    if (d.starts_with("NIA-")) return {"00", "NIA", d.substr(4)};
    if (toUpperU(tipo).find("DEVOLU") != std::string::npos) {
        const size_t guion = d.find('-');
        if (guion != std::string::npos && guion != 0) return {"09", d.substr(0, guion), d.substr(guion + 1)};
    }
    return {"00", "", d};
}

double tipoCambioKardex(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == ',') c = '.';
    if (!decimalLlano(s)) return kTipoCambioDefecto;
    double x = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return kTipoCambioDefecto;
    if (!std::isfinite(x) || !(x > 0)) return kTipoCambioDefecto;
    return x;
}

KardexXlsxParams xlsxParams(const Request& r) {
    KardexXlsxParams p;
    p.year = trimSpace(r.query("year"));
    p.month = trimSpace(r.query("month"));
    p.q = toUpperU(trimSpace(r.query("q")));
    p.tc = tipoCambioKardex(r.query("tc"));  // missing reads as "", which is 3.75
    return p;
}

bool antesEnLibro(const KardexMovimientoVista& a, const KardexMovimientoVista& b) {
    auto fa = parseFechaEntrada(a.Fecha), fb = parseFechaEntrada(b.Fecha);
    if (fa && fb && *fa != *fb) {
        if (fa->year != fb->year) return fa->year < fb->year;
        if (fa->month != fb->month) return fa->month < fb->month;
        return fa->day < fb->day;
    }
    return a.Documento < b.Documento;
}

std::vector<kardexCalcRow> kardexCalculado(std::vector<KardexMovimientoVista> movimientos, double tc) {
    const double tasa = tc > 0 ? tc : kTipoCambioDefecto;
    // The order is not a strict weak ordering when unparsable dates sit among parsable ones, so
    // std::sort would be undefined here; the merge sort gives one result for any input.
    ordenEstable(movimientos, antesEnLibro);

    struct Estado {
        double qty = 0, val = 0;
    };
    std::unordered_map<std::string, Estado> estados;
    std::vector<kardexCalcRow> filas;
    filas.reserve(movimientos.size());
    for (const KardexMovimientoVista& m : movimientos) {
        kardexCalcRow f;
        f.Fecha = m.Fecha;
        DocSunat doc = docSunatParts(m.Documento, m.Tipo);
        f.TipoDoc = std::move(doc.TipoDoc);
        f.Serie = std::move(doc.Serie);
        f.Numero = std::move(doc.Numero);
        f.TipoOp = m.Tipo;
        f.Codigo = toUpperU(m.Codigo);
        f.Descripcion = m.Descripcion;
        f.UM = m.UM;
        f.CC = m.CC.empty() ? m.Proyecto : m.CC;
        Estado& st = estados[f.Codigo];
        if (m.Entrada > 0) {
            f.EntQty = m.Entrada;
            f.EntCU = toUpperU(m.Moneda) == "USD" ? m.CostoUnit * tasa : m.CostoUnit;
            f.EntTotal = f.EntCU * f.EntQty;
            st.qty += f.EntQty;
            st.val += f.EntTotal;
        } else if (m.Salida > 0) {
            const double cu = st.qty > 0 ? st.val / st.qty : 0;
            f.SalQty = m.Salida;
            f.SalCU = cu;
            f.SalTotal = cu * f.SalQty;
            st.qty -= f.SalQty;
            st.val -= f.SalTotal;
            // Rounding dust left by the average is not a negative balance.
            if (st.qty > -0.0001 && st.qty < 0) st.qty = 0;
            if (st.val > -0.01 && st.val < 0) st.val = 0;
        }
        f.SaldoQty = st.qty;
        f.SaldoValor = st.val;
        filas.push_back(std::move(f));
    }
    return filas;
}

std::string periodoKardex(std::string_view year, std::string_view month) {
    if (year.empty() || year == "TODOS") return "TODOS";
    return std::string(year) + "-" + std::string(month);
}

std::vector<xlsxSheet> kardexSheets(const std::vector<kardexCalcRow>& filas, std::string_view year,
                                    std::string_view month, std::string_view kind, double tc) {
    const std::string empresa = std::string(kEmpresa) + periodoKardex(year, month);
    auto cabecera = [](std::string_view titulo, std::string linea, std::vector<std::string> columnas) {
        std::vector<std::vector<XlsxCell>> rows;
        rows.push_back({std::string(titulo)});
        rows.push_back({std::move(linea)});
        rows.push_back({});
        std::vector<XlsxCell> h;
        for (std::string& c : columnas) h.emplace_back(std::move(c));
        rows.push_back(std::move(h));
        return rows;
    };

    xlsxSheet f121{"FORMATO_12_1_SUNAT",
                   cabecera("FORMATO 12.1: REGISTRO DEL INVENTARIO PERMANENTE EN UNIDADES FÍSICAS", empresa,
                            {"FECHA", "TIPO DOC.", "SERIE", "NÚMERO / OC", "TIPO OPERACIÓN", "CÓDIGO PROD.",
                             "DESCRIPCIÓN DEL MATERIAL", "UM", "ENTRADA FÍSICA", "SALIDA FÍSICA", "SALDO FINAL FÍSICO"})};
    for (const kardexCalcRow& f : filas)
        f121.Rows.push_back({f.Fecha, f.TipoDoc, f.Serie, f.Numero, f.TipoOp, f.Codigo, f.Descripcion, f.UM, f.EntQty,
                             f.SalQty, f.SaldoQty});

    xlsxSheet f131{"FORMATO_13_1_SUNAT",
                   cabecera("FORMATO 13.1: REGISTRO DE INVENTARIO PERMANENTE VALORIZADO",
                            empresa + " | TC USD " + fijo(tc, 4),
                            {"FECHA", "TIPO DOC.", "SERIE", "NÚMERO / OC", "TIPO OPERACIÓN", "CÓDIGO PROD.", "DESCRIPCIÓN",
                             "UM", "C.C. / PROY.", "ENT. CANT.", "ENT. C.U. S/", "ENT. TOTAL S/", "SAL. CANT.",
                             "SAL. C.U. S/", "SAL. TOTAL S/", "SALDO VALORIZADO S/"})};
    for (const kardexCalcRow& f : filas)
        f131.Rows.push_back({f.Fecha, f.TipoDoc, f.Serie, f.Numero, f.TipoOp, f.Codigo, f.Descripcion, f.UM, f.CC,
                             f.EntQty, f.EntCU, f.EntTotal, f.SalQty, f.SalCU, f.SalTotal, f.SaldoValor});

    if (kind == "121") return {std::move(f121)};
    if (kind == "131") return {std::move(f131)};

    struct Suma {
        std::string desc, um;
        double ent = 0, sal = 0, stock = 0, val = 0;
    };
    std::map<std::string, Suma> sumas;  // codes in byte order
    for (const kardexCalcRow& f : filas) {
        auto [it, nuevo] = sumas.try_emplace(f.Codigo);
        Suma& s = it->second;
        if (nuevo) {
            s.desc = f.Descripcion;
            s.um = f.UM;
        }
        s.ent += f.EntQty;
        s.sal += f.SalQty;
        s.stock = f.SaldoQty;
        s.val = f.SaldoValor;
    }
    xlsxSheet resumen{"RESUMEN_STOCK",
                      cabecera("RESUMEN DE STOCK FÍSICO Y VALORIZADO", empresa,
                               {"CÓDIGO", "DESCRIPCIÓN", "UM", "TOTAL ENTRADAS", "TOTAL SALIDAS", "STOCK",
                                "VALOR INVENTARIO S/"})};
    for (const auto& [codigo, s] : sumas)
        resumen.Rows.push_back({codigo, s.desc, s.um, s.ent, s.sal, s.stock, s.val});
    return {std::move(f121), std::move(f131), std::move(resumen)};
}

}  // namespace qz
