// The kardex routes: the five reads, the stock ledger page, the movement CSV and the SUNAT books.
#include <charconv>
#include <ctime>
#include <future>

#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tmpl/tmpl.h"
#include "frame/writers.h"
#include "guides/hora_lima.h"
#include "inventory/kardex.h"
#include "masterdata/catalogo.h"

namespace qz {

namespace {

constexpr std::string_view kTipoCambioPagina = "3.75";  // what the T.C. box proposes

// The builders read nothing of the consignee: its columns are left out of every read.
constexpr const char* kColumnasGuias =
    "id,nro_guia,fecha,nro_oc_asociada,codigo_producto,cantidad_despachada,estado,centro_costo,proyecto,detalle_json";
// The page's two long reads, in the order their database functions list the values.
const std::vector<std::string> kListaComprasPagina = {"id", "nro_oc", "estado_pago", "centro_costo", "proyecto",
                                                      "moneda", "cod_prod", "descripcion", "um", "valor_unitario",
                                                      "cant_despachada", "garantia", "no_kardex"};
const std::vector<std::string> kListaGuiasPagina = {"id", "nro_guia", "fecha", "nro_oc_asociada", "codigo_producto",
                                                    "cantidad_despachada", "estado", "centro_costo", "proyecto",
                                                    "detalle_json"};
// Ids per call of those functions: no answer holds more rows than this.
constexpr long long kIdsPorLista = 2500;

constexpr const char* kColumnasRecepcionesPagina =
    "id,nia,fecha,nro_oc,bd_control_id,centro_costo,proyecto,codigo_producto,descripcion,um,cantidad,costo_unitario,"
    "moneda,estado";
constexpr const char* kColumnasRecepcionesLista =
    "id,nia,fecha,nro_oc,centro_costo,proyecto,codigo_producto,descripcion,um,cantidad,costo_unitario,moneda,estado";
constexpr const char* kColumnasInternosPagina =
    "id,documento,tipo,vinculo_directo,fecha,nro_oc,bd_control_id,centro_costo,proyecto,codigo_producto,descripcion,um,"
    "cantidad,costo_unitario,moneda,estado";
constexpr const char* kColumnasInternosLista =
    "id,documento,tipo,vinculo_directo,fecha,nro_oc,centro_costo,proyecto,codigo_producto,descripcion,um,cantidad,"
    "costo_unitario,moneda,estado";
constexpr const char* kColumnasDevoluciones =
    "id,guia_origen_id,fecha,nro_oc,guia_devolucion,codigo_producto,cantidad_devuelta,reingreso_kardex";

const Value kAniosKardex = {"2026", "2025", "2024", "2023", "2022", "2021", "2020"};
// The month list of the form: value and the name shown after it.
Value mesesKardex() {
    static const char* const nombres[] = {"Enero", "Febrero", "Marzo",     "Abril",   "Mayo",      "Junio",
                                          "Julio", "Agosto",  "Setiembre", "Octubre", "Noviembre", "Diciembre"};
    Value meses = Value::array();
    for (int m = 1; m <= 12; ++m)
        meses.push_back(Value{{"Num", (m < 10 ? "0" : "") + std::to_string(m)}, {"Nombre", nombres[m - 1]}});
    return meses;
}

constexpr std::string_view kArchivoCSV = "Kardex_Movimientos.csv";

const std::vector<std::string> kCabeceraCSV = {"FECHA",    "DOCUMENTO", "TIPO",    "CODIGO",  "DESCRIPCION",    "UM",
                                               "CC",       "PROYECTO",  "ENTRADA", "SALIDA",  "COSTO UNITARIO", "MONEDA"};

// The T.C. box shows the rate as typed; the book links carry it as the books read it ("3,80" is
// 3.8), so a book is valued at the rate the page shows. A rate the books cannot read ("1e3",
// "3.800") is refused: it is said so and the links keep the rate they carry without one.
void ponerTipoCambio(Value& data, std::string_view tecleado) {
    const std::string tc = trimSpace(tecleado).empty() ? std::string(kTipoCambioPagina) : std::string(tecleado);
    const auto leido = tipoCambioLeido(tc);
    data["TC"] = tc;
    data["TCLibros"] = numberPlain(tipoCambioKardex(tc));
    data["TCAviso"] = leido ? std::string()
                            : "T.C. «" + tc + "» no es un tipo de cambio válido: los libros usan " +
                                  numberPlain(tipoCambioKardex("")) + ".";
}

Value productoJSON(const KardexProductoVista& v) {
    return Value{{"Codigo", v.Codigo},
                 {"Descripcion", v.Descripcion},
                 {"UM", v.UM},
                 {"Moneda", v.Moneda},
                 {"UltimaOrden", v.UltimaOrden},
                 {"UltimoProyecto", v.UltimoProyecto},
                 {"Entradas", v.Entradas},
                 {"Salidas", v.Salidas},
                 {"Stock", v.Stock},
                 {"Negativo", v.Stock < 0},
                 {"CostoPromedio", v.CostoPromedio},
                 {"ValorStock", v.ValorStock},
                 {"Alerta", v.Alerta}};
}

Value movimientoJSON(const KardexMovimientoVista& m) {
    return Value{{"Fecha", m.Fecha},     {"Documento", m.Documento},
                 {"Tipo", m.Tipo},       {"Codigo", m.Codigo},
                 {"Descripcion", m.Descripcion}, {"UM", m.UM},
                 {"CC", m.CC},           {"Proyecto", m.Proyecto},
                 {"Moneda", m.Moneda},   {"Entrada", m.Entrada},
                 {"Salida", m.Salida},   {"CostoUnit", m.CostoUnit}};
}

// The columns of the page's two lists, from their rows, in the page's order.
std::string anchosProductos(const std::vector<KardexProductoVista>& filas) {
    AnchosLista a({{"CÓDIGO"}, {"PRODUCTO / MATERIAL", 280}, {"UM"}, {"ENTRADAS FÍSICAS"}, {"SALIDAS"}, {"STOCK"},
                   {"MONEDA"}, {"COSTO PROM."}, {"VALOR STOCK"}, {"ÚLTIMA OC"}, {"ÚLTIMO PROYECTO", 200}, {"OBS.", 200}});
    for (const KardexProductoVista& v : filas) {
        a.texto(0, v.Codigo, true);
        a.texto(1, v.Descripcion);
        a.texto(2, v.UM);
        a.importe(3, v.Entradas);
        a.importe(4, v.Salidas);
        a.importe(5, v.Stock, v.Stock < 0);  // a negative stock is drawn bold
        a.texto(6, v.Moneda);
        a.importe(7, v.CostoPromedio);
        a.importe(8, v.ValorStock);
        a.texto(9, v.UltimaOrden);
        a.texto(10, v.UltimoProyecto);
        a.texto(11, v.Alerta);
    }
    return a.estilo();
}

std::string anchosMovimientos(const std::vector<KardexMovimientoVista>& filas) {
    AnchosLista a({{"FECHA"}, {"DOCUMENTO"}, {"TIPO"}, {"CÓDIGO"}, {"DESCRIPCIÓN", 260}, {"UM"}, {"C.C."},
                   {"PROYECTO", 200}, {"ENTRADA"}, {"SALIDA"}, {"C.U."}, {"MONEDA"}});
    for (const KardexMovimientoVista& m : filas) {
        a.texto(0, m.Fecha);
        a.texto(1, m.Documento);
        a.texto(2, m.Tipo);
        a.texto(3, m.Codigo);
        a.texto(4, m.Descripcion);
        a.texto(5, m.UM);
        a.texto(6, m.CC);
        a.texto(7, m.Proyecto);
        a.importe(8, m.Entrada);
        a.importe(9, m.Salida);
        a.importe(10, m.CostoUnit);
        a.texto(11, m.Moneda);
    }
    return a.estilo();
}

// The movement list of the exports, read anew for each export.
Result<std::vector<KardexMovimientoVista>> listaMovimientos(std::string_view year, std::string_view month,
                                                            std::string_view q) {
    auto f = leerFuentesKardex(LecturaKardex::Lista);
    if (!f) return Err(f.error());
    return kardexMovimientosFiltrados(*f, year, month, q);
}

void libro(Response& w, const Request& r, std::string_view kind, std::string_view prefijo) {
    // A rate given but unreadable is refused: a book valued at another rate than the one asked for
    // would read as right.
    const std::string tc = r.query("tc");
    if (!trimSpace(tc).empty() && !tipoCambioLeido(tc))
        return w.text(400, "T.C. «" + tc + "» no es un tipo de cambio válido; " + std::string(kTipoCambioComo));
    const KardexXlsxParams p = xlsxParams(r);
    auto movs = listaMovimientos(p.year, p.month, p.q);
    if (!movs) return w.text(500, movs.error());
    // The running average needs every movement; the sheets are then made row by row as they go out.
    auto hojas = kardexHojas(kardexCalculado(std::move(*movs), p.tc), p.year, p.month, kind, p.tc);
    // The stamp is Lima's time, whatever the PC's zone.
    const std::tm t = horaLima();
    char sello[32];
    const size_t n = std::strftime(sello, sizeof sello, "%Y%m%d_%H%M%S", &t);
    writeXLSX(w, std::string(prefijo) + std::string(sello, n) + ".xlsx", std::move(hojas));
}

}  // namespace

const char* const kColumnasLineasKardex =
    "id,nro_oc,estado_pago,centro_costo,proyecto,total_con_igv,moneda,cod_prod,descripcion,um,valor_unitario,"
    "cant_despachada,garantia,no_kardex";

Result<FuentesKardex> leerFuentesKardex(LecturaKardex para) {
    const bool pagina = para == LecturaKardex::Pagina;
    FuentesKardex f;
    // The five reads need nothing of one another, so they go on side by side; a failure is still
    // reported in this order. Of the catalogue the ledger shows nothing but its current lines, so
    // only they are read.
    //
    // Each read asks the database for no more than the rows the builders can count, by filters
    // that keep a superset of them (the builders still apply their own exact tests): receptions
    // and internal notes count only when ACTIVO; the page describes stock by purchase-order lines
    // alone, and every line whose number could share a base number with a purchase order holds
    // "OC-" in some case, so every version of such an order is read and the current one is found
    // as in the whole catalogue (quirsola_kardex_compras).
    //
    // The page's two long reads, the purchase lines and the guides, come through database
    // functions in compact form (fetchListasPorId): the rows a page shows are the same, in the same
    // order, and the database writes them in half the time. The exports read the tables.
    const Filters activos{{"estado", {"ilike.*activo*"}}};
    auto catalogo = enOtroHilo([pagina]() -> Result<TablaFilas> {
        if (!pagina) return cargarOrdenesVigentes(kColumnasLineasKardex);
        auto r = fetchListasPorId("bd_control", "quirsola_kardex_compras", kListaComprasPagina, true, kIdsPorLista);
        if (!r) return Err(r.error());
        return ordenesVigentesMovidas(std::move(*r));
    });
    // Each table in ascending id, read page after page by id: an offset read steps over every row
    // before its page, so its cost grew with the square of the movements.
    auto guias = enOtroHilo([pagina] {
        return pagina ? fetchListasPorId("bd_guias", "quirsola_kardex_guias", kListaGuiasPagina, false, kIdsPorLista)
                      : fetchTablaPorId("bd_guias", kColumnasGuias, false, 1000);
    });
    auto recepciones = enOtroHilo([pagina, activos] {
        return fetchTablaPorId("bd_almacen_movimientos", pagina ? kColumnasRecepcionesPagina : kColumnasRecepcionesLista,
                               false, 5000, activos);
    });
    auto internos = fetchTablaPorId("bd_kardex_movimientos", pagina ? kColumnasInternosPagina : kColumnasInternosLista,
                                    false, 5000, activos);
    auto dev = fetchTablaPorId("bd_devoluciones", kColumnasDevoluciones, false, pagina ? 1000 : 5000);
    auto cat = catalogo.get();
    auto gre = guias.get();
    auto rec = recepciones.get();
    if (!cat) return Err(cat.error());
    f.lineas = std::move(*cat);
    if (!gre) return Err(gre.error());
    f.guias = std::move(*gre);
    if (!rec) return Err(rec.error());
    f.recepciones = std::move(*rec);
    if (!internos) return Err(internos.error());
    f.internos = std::move(*internos);
    // Returns are an addition: without them the ledger is still shown.
    if (dev) f.devoluciones = std::move(*dev);
    return f;
}

void handleKardex(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    const User user = session ? session->user : User{};
    const std::string_view tpl = asset("templates/kardex.html");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(user)}};

    auto fuentes = leerFuentesKardex(LecturaKardex::Pagina);
    if (!fuentes) {
        data["Error"] = fuentes.error();
        return render(w, tpl, data);
    }
    const std::string year = trimSpace(r.query("year")), month = trimSpace(r.query("month"));
    const KardexPagina page = buildKardexPage(*fuentes, toUpperU(trimSpace(r.query("q"))), year, month);

    Value rows = Value::array(), moves = Value::array();
    for (const KardexProductoVista& v : page.Rows) rows.push_back(productoJSON(v));
    for (const KardexMovimientoVista& m : page.Moves) moves.push_back(movimientoJSON(m));
    data["Rows"] = std::move(rows);
    data["Moves"] = std::move(moves);
    data["Anchos"] = tmpl::trustedCSS(anchosProductos(page.Rows));
    data["AnchosMov"] = tmpl::trustedCSS(anchosMovimientos(page.Moves));
    data["Count"] = page.Count;
    data["Entradas"] = page.Entradas;
    data["Salidas"] = page.Salidas;
    data["Stock"] = page.Stock;
    data["Excluded"] = page.Excluded;
    data["Legacy"] = page.Legacy;
    data["Query"] = r.query("q");
    data["Year"] = year;
    data["Month"] = month;
    data["Years"] = kAniosKardex;
    data["Months"] = mesesKardex();
    ponerTipoCambio(data, r.query("tc"));
    render(w, tpl, data);
}

void handleKardexExportCSV(Response& w, const Request& r) {
    auto movs = listaMovimientos(trimSpace(r.query("year")), trimSpace(r.query("month")),
                                 toUpperU(trimSpace(r.query("q"))));
    if (!movs) return w.text(500, movs.error());
    writeCSV(w, kArchivoCSV, [movs = std::move(*movs)](CsvWriter& csv) -> Status {
        if (!csv.write(kCabeceraCSV)) return {};
        for (const KardexMovimientoVista& m : movs)
            // Quantities and unit prices as stored, up to four decimals: the rows add up to the kardex.
            if (!csv.write({m.Fecha, m.Documento, m.Tipo, m.Codigo, m.Descripcion, m.UM, m.CC, m.Proyecto,
                            cantidadTexto(m.Entrada), cantidadTexto(m.Salida), cantidadTexto(m.CostoUnit), m.Moneda}))
                break;
        return {};
    });
}

void handleKardex121XLSX(Response& w, const Request& r) { libro(w, r, "121", "Kardex_12_1_"); }
void handleKardex131XLSX(Response& w, const Request& r) { libro(w, r, "131", "Kardex_13_1_"); }
void handleKardexLibroXLSX(Response& w, const Request& r) { libro(w, r, "all", "Kardex_Integral_"); }

}  // namespace qz
