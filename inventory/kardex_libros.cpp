// The SUNAT permanent inventory books: document split, exchange rate, perpetual weighted average in
// soles and the sheets of formats 12.1 and 13.1 and the stock summary.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "frame/loose.h"
#include "inventory/kardex_motor.h"
#include "inventory/kardex_texto.h"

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

}  // namespace

DocSunat docSunatParts(std::string_view documento, std::string_view tipo) {
    const std::string d = kardex_texto::normal(documento);
    if (d.starts_with("T001-")) return {"09", "T001", d.substr(5)};
    if (d.starts_with("NIA-")) return {"00", "NIA", d.substr(4)};
    if (kardex_texto::mayus(std::string(tipo)).find("DEVOLU") != std::string::npos) {
        const size_t guion = d.find('-');
        if (guion != std::string::npos && guion != 0) return {"09", d.substr(0, guion), d.substr(guion + 1)};
    }
    return {"00", "", d};
}

std::optional<double> tipoCambioLeido(std::string_view text) {
    // A rate is never thousands: "3.752" is the official rate, not 3752.
    const auto cifra = cifraTecleada(text, true);
    if (!cifra) return std::nullopt;
    const std::string& s = *cifra;
    double x = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::fixed);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    if (!std::isfinite(x) || x < kTipoCambioMenor || x > kTipoCambioMayor) return std::nullopt;
    if (!conDecimales(x, kDecimalesTipoCambio)) return std::nullopt;
    return x;
}

double tipoCambioKardex(std::string_view text) { return tipoCambioLeido(text).value_or(kTipoCambioDefecto); }

KardexXlsxParams xlsxParams(const Request& r) {
    KardexXlsxParams p;
    p.year = trimSpace(r.query("year"));
    p.month = trimSpace(r.query("month"));
    p.q = toUpperU(trimSpace(r.query("q")));
    p.tc = tipoCambioKardex(r.query("tc"));  // missing reads as "", which is 3.75
    return p;
}

namespace {

// A date as one comparable number (yyyymmdd), -1 when it does not parse.
int32_t diaDe(std::string_view fecha) {
    auto f = parseFechaEntrada(fecha);
    return f ? f->year * 10000 + f->month * 100 + f->day : -1;
}

bool antesEn(int32_t da, const std::string& docA, int32_t db, const std::string& docB) {
    if (da >= 0 && db >= 0 && da != db) return da < db;
    return docA < docB;
}

}  // namespace

bool antesEnLibro(const KardexMovimientoVista& a, const KardexMovimientoVista& b) {
    return antesEn(diaDe(a.Fecha), a.Documento, diaDe(b.Fecha), b.Documento);
}

std::vector<kardexCalcRow> kardexCalculado(std::vector<KardexMovimientoVista> movimientos, double tc) {
    const double tasa = tc > 0 ? tc : kTipoCambioDefecto;
    // The order is not a strict weak ordering when unparsable dates sit among parsable ones, so
    // std::sort would be undefined here; the merge sort gives one result for any input.
    // Each date is parsed once, not at every comparison.
    struct Clave {
        int32_t dia;
        size_t i;
    };
    std::vector<Clave> claves;
    claves.reserve(movimientos.size());
    for (size_t i = 0; i < movimientos.size(); ++i) claves.push_back({diaDe(movimientos[i].Fecha), i});
    ordenEstable(claves, [&](const Clave& a, const Clave& b) {
        return antesEn(a.dia, movimientos[a.i].Documento, b.dia, movimientos[b.i].Documento);
    });

    struct Estado {
        double qty = 0, val = 0;
    };
    std::unordered_map<std::string, Estado> estados;
    std::vector<kardexCalcRow> filas;
    filas.reserve(movimientos.size());
    for (const Clave& k : claves) {
        KardexMovimientoVista& m = movimientos[k.i];  // ours: its texts move into the row
        kardexCalcRow f;
        DocSunat doc = docSunatParts(m.Documento, m.Tipo);
        f.TipoDoc = std::move(doc.TipoDoc);
        f.Serie = std::move(doc.Serie);
        f.Numero = std::move(doc.Numero);
        f.Fecha = std::move(m.Fecha);
        f.TipoOp = std::move(m.Tipo);
        f.Codigo = kardex_texto::mayus(std::move(m.Codigo));
        f.Descripcion = std::move(m.Descripcion);
        f.UM = std::move(m.UM);
        f.CC = m.CC.empty() ? std::move(m.Proyecto) : std::move(m.CC);
        Estado& st = estados[f.Codigo];
        if (m.Entrada > 0) {
            f.EntQty = m.Entrada;
            // In decimal, as written: a dollar cost at the rate is exact to its seventh decimal, and
            // the entry's value is its cents, halves away from zero (5 × 735.687 is 3678.44, where
            // the binary product prints 3678.43).
            const bool dolares = kardex_texto::mayus(m.Moneda) == "USD";
            const auto cu = dolares ? productoRedondeado({m.CostoUnit, tasa}, 8) : std::nullopt;
            f.EntCU = !dolares ? m.CostoUnit : cu ? static_cast<double>(*cu) / 1e8 : m.CostoUnit * tasa;
            const auto total = dolares ? productoRedondeado({m.CostoUnit, tasa, f.EntQty}, 2)
                                       : productoRedondeado({m.CostoUnit, f.EntQty}, 2);
            f.EntTotal = total ? static_cast<double>(*total) / 100 : f.EntCU * f.EntQty;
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

namespace {

// The four rows above a book's table: title, firm and period, a blank row, the column names.
std::vector<FilaXlsx> cabeceraLibro(std::string_view titulo, std::string linea, std::vector<std::string> columnas) {
    std::vector<FilaXlsx> rows;
    rows.push_back({std::string(titulo)});
    rows.push_back({std::move(linea)});
    rows.push_back({});
    FilaXlsx h;
    for (std::string& c : columnas) h.emplace_back(std::move(c));
    rows.push_back(std::move(h));
    return rows;
}

using FilasLibro = std::shared_ptr<const std::vector<kardexCalcRow>>;

// A sheet of the book: its head, then one row per valued movement made by `fila` as it goes out.
HojaXlsx hojaLibro(std::string nombre, std::vector<FilaXlsx> cabecera, FilasLibro filas,
                   void (*fila)(const kardexCalcRow&, FilaXlsx&)) {
    auto head = std::make_shared<const std::vector<FilaXlsx>>(std::move(cabecera));
    return {std::move(nombre), [head, filas, fila](const PonerFilaXlsx& poner) -> Status {
                for (const FilaXlsx& h : *head)
                    if (!poner(h)) return {};
                FilaXlsx r;
                for (const kardexCalcRow& f : *filas) {
                    r.clear();
                    fila(f, r);
                    if (!poner(r)) return {};
                }
                return {};
            }};
}

void fila121(const kardexCalcRow& f, FilaXlsx& r) {
    for (const std::string* t : {&f.Fecha, &f.TipoDoc, &f.Serie, &f.Numero, &f.TipoOp, &f.Codigo, &f.Descripcion, &f.UM})
        r.emplace_back(*t);
    for (double x : {f.EntQty, f.SalQty, f.SaldoQty}) r.emplace_back(XlsxCantidad{x});
}

void fila131(const kardexCalcRow& f, FilaXlsx& r) {
    for (const std::string* t : {&f.Fecha, &f.TipoDoc, &f.Serie, &f.Numero, &f.TipoOp, &f.Codigo, &f.Descripcion, &f.UM, &f.CC})
        r.emplace_back(*t);
    r.emplace_back(XlsxCantidad{f.EntQty});
    for (double x : {f.EntCU, f.EntTotal}) r.emplace_back(x);
    r.emplace_back(XlsxCantidad{f.SalQty});
    for (double x : {f.SalCU, f.SalTotal, f.SaldoValor}) r.emplace_back(x);
}

// The stock summary: one row per product code in byte order, its totals and last balance. Made
// whole before the book goes out, a row per product: its texts stay in the movements.
HojaXlsx hojaResumen(std::vector<FilaXlsx> cabecera, FilasLibro filas) {
    struct Suma {
        const std::string *codigo, *desc, *um;
        double ent = 0, sal = 0, stock = 0, val = 0;
    };
    std::unordered_map<std::string_view, size_t> donde;
    auto sumas = std::make_shared<std::vector<Suma>>();
    for (const kardexCalcRow& f : *filas) {
        auto [it, nuevo] = donde.try_emplace(f.Codigo, sumas->size());
        if (nuevo) sumas->push_back({&f.Codigo, &f.Descripcion, &f.UM});
        Suma& s = (*sumas)[it->second];
        s.ent += f.EntQty;
        s.sal += f.SalQty;
        s.stock = f.SaldoQty;
        s.val = f.SaldoValor;
    }
    std::sort(sumas->begin(), sumas->end(), [](const Suma& a, const Suma& b) { return *a.codigo < *b.codigo; });
    auto head = std::make_shared<const std::vector<FilaXlsx>>(std::move(cabecera));
    // The movements stay held while the sheet can still be asked for: the sums point into them.
    return {"RESUMEN_STOCK", [head, sumas, filas](const PonerFilaXlsx& poner) -> Status {
                for (const FilaXlsx& h : *head)
                    if (!poner(h)) return {};
                FilaXlsx r;
                for (const Suma& s : *sumas) {
                    r.clear();
                    r.emplace_back(*s.codigo);
                    r.emplace_back(*s.desc);
                    r.emplace_back(*s.um);
                    for (double x : {s.ent, s.sal, s.stock}) r.emplace_back(XlsxCantidad{x});
                    r.emplace_back(s.val);
                    if (!poner(r)) return {};
                }
                return {};
            }};
}

}  // namespace

std::vector<HojaXlsx> kardexHojas(std::vector<kardexCalcRow> filas, std::string_view year, std::string_view month,
                                  std::string_view kind, double tc) {
    const std::string empresa = std::string(kEmpresa) + periodoKardex(year, month);
    const auto datos = std::make_shared<const std::vector<kardexCalcRow>>(std::move(filas));
    HojaXlsx f121 = hojaLibro(
        "FORMATO_12_1_SUNAT",
        cabeceraLibro("FORMATO 12.1: REGISTRO DEL INVENTARIO PERMANENTE EN UNIDADES FÍSICAS", empresa,
                      {"FECHA", "TIPO DOC.", "SERIE", "NÚMERO / OC", "TIPO OPERACIÓN", "CÓDIGO PROD.",
                       "DESCRIPCIÓN DEL MATERIAL", "UM", "ENTRADA FÍSICA", "SALIDA FÍSICA", "SALDO FINAL FÍSICO"}),
        datos, fila121);
    if (kind == "121") return {std::move(f121)};
    HojaXlsx f131 = hojaLibro(
        "FORMATO_13_1_SUNAT",
        cabeceraLibro("FORMATO 13.1: REGISTRO DE INVENTARIO PERMANENTE VALORIZADO", empresa + " | TC USD " + fijo(tc, 4),
                      {"FECHA", "TIPO DOC.", "SERIE", "NÚMERO / OC", "TIPO OPERACIÓN", "CÓDIGO PROD.", "DESCRIPCIÓN",
                       "UM", "C.C. / PROY.", "ENT. CANT.", "ENT. C.U. S/", "ENT. TOTAL S/", "SAL. CANT.",
                       "SAL. C.U. S/", "SAL. TOTAL S/", "SALDO VALORIZADO S/"}),
        datos, fila131);
    if (kind == "131") return {std::move(f131)};
    HojaXlsx resumen = hojaResumen(cabeceraLibro("RESUMEN DE STOCK FÍSICO Y VALORIZADO", empresa,
                                                 {"CÓDIGO", "DESCRIPCIÓN", "UM", "TOTAL ENTRADAS", "TOTAL SALIDAS",
                                                  "STOCK", "VALOR INVENTARIO S/"}),
                                   datos);
    return {std::move(f121), std::move(f131), std::move(resumen)};
}

std::vector<xlsxSheet> kardexSheets(std::vector<kardexCalcRow> filas, std::string_view year,
                                    std::string_view month, std::string_view kind, double tc) {
    std::vector<xlsxSheet> out;
    // The book's sources never fail.
    for (const HojaXlsx& h : kardexHojas(std::move(filas), year, month, kind, tc)) out.push_back(*hojaCompleta(h));
    return out;
}

}  // namespace qz
