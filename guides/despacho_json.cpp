// The despatch JSON rules: reason and unit tables, the build over rows and order lines, the
// enrichment of older rows, the stored copy and the checks before a send. No I/O here.
#include "guides/despacho_json.h"

#include <cstdio>
#include <set>

#include "frame/loose.h"
#include "guides/registro.h"
#include "masterdata/codigos.h"
#include "masterdata/distritos.h"
#include "masterdata/identidad.h"
#include "guides/hora_lima.h"

namespace qz {

namespace {

// An absent key and a non-object row both give empty text, so the callers below can test with
// empty() and need no separate check that the key is there.
std::string texto(const Value& fila, std::string_view clave) {
    if (!fila.is_object()) return {};
    auto it = fila.find(clave);
    return it == fila.end() ? std::string() : anyString(*it);
}

// A missing number reads as 0, which reglasServicioGRE later refuses for the weight and for the
// quantities, since both must be greater than 0.
double numero(const Value& fila, std::string_view clave) {
    if (!fila.is_object()) return 0;
    auto it = fila.find(clave);
    return it == fila.end() ? 0 : anyFloat(*it);
}

// 0 stands for an absent id: lineaDeFila and buildGuidePayload both read it as a row that names no
// order line.
int64_t entero(const Value& fila, std::string_view clave) {
    if (!fila.is_object()) return 0;
    auto it = fila.find(clave);
    return it == fila.end() ? 0 : anyInt64(*it);
}

// A missing section gives an empty object, so calls can be nested, as in anidado(anidado(fila,
// "detalle_json"), "sunat_payload"), and the reads on the result give empty text or 0. The result
// is a value of its own: changing it does not change the row.
Value anidado(const Value& objeto, std::string_view clave) {
    if (!objeto.is_object()) return Value::object();
    auto it = objeto.find(clave);
    return it == objeto.end() ? Value::object() : jsonMap(*it);
}

// Drops every byte that is not an ASCII digit, so "20-123 45" gives "2012345". The length is not
// checked here; each use of the result sets its own.
std::string soloDigitos(std::string_view s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

// Empty text passes, because the loop finds nothing to refuse. The callers therefore check the
// length beside it.
bool todoDigitos(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes 5 to 12 ASCII capitals or digits. Lower case, hyphens and spaces are refused, so the
// caller uppercases the licence first.
bool licenciaValida(std::string_view s) {
    if (s.size() < 5 || s.size() > 12) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// "abc-123" and "ABC 123" both give "ABC123". Only hyphens and spaces are removed; any other sign
// stays in the plate.
std::string placaAgencia(std::string_view placa) {
    std::string p;
    for (char c : toUpperU(placa))
        if (c != '-' && c != ' ') p += c;
    return p;
}

// Counts code points rather than bytes, so the cut cannot fall inside an accented letter and leave
// broken UTF-8. Text within the limit comes back as it was.
std::string primerosCodePoints(std::string_view s, size_t n) {
    std::u32string cp = decodeUTF8(s);
    if (cp.size() <= n) return std::string(s);
    return encodeUTF8(std::u32string_view(cp).substr(0, n));
}

// SUNAT takes dates with the offset of Peru, whatever the PC's own zone.
std::string fechaHora(int y, int m, int d, int hh, int mm, int ss) {
    // Room for any int in every field, so the text is never cut (and the compiler can tell).
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d-05:00", y, m, d, hh, mm, ss);
    return buf;
}

// The day comes from the row and the time of day from the clock: a row dated 2024-03-05 built at
// 14:07:09 gives "2024-03-05T14:07:09-05:00". A date that cannot be read falls back to the whole
// of ahora.
std::string fechaEmision(std::string_view fecha, const std::tm& ahora) {
    auto f = parseFechaEntrada(fecha);
    if (!f) return fechaHora(ahora.tm_year + 1900, ahora.tm_mon + 1, ahora.tm_mday, ahora.tm_hour, ahora.tm_min,
                             ahora.tm_sec);
    return fechaHora(f->year, f->month, f->day, ahora.tm_hour, ahora.tm_min, ahora.tm_sec);
}

// Works like fechaEmision but with the time at midnight. A transfer on the day of issue still
// passes the date rule, because reglasServicioGRE compares only the first ten characters, the day.
std::string fechaTraslado(std::string_view fecha, const std::tm& ahora) {
    auto f = parseFechaEntrada(fecha);
    if (!f) return fechaHora(ahora.tm_year + 1900, ahora.tm_mon + 1, ahora.tm_mday, 0, 0, 0);
    return fechaHora(f->year, f->month, f->day, 0, 0, 0);
}

// An invalid code is turned into empty text instead of failing the build; reglasServicioGRE is
// what refuses the guide for it, naming the point concerned.
std::string ubigeoSiValido(const Value& detalle, std::string_view clave) {
    std::string u = texto(detalle, clave);
    return ubigeoGuiaValido(u) ? u : std::string();
}

// The order line of one guide row; nullptr when none matches.
const Row* lineaDeFila(const Row& fila, const Rows& lineas) {
    // Order and product are compared in upper case on both sides, so a difference of case alone
    // does not separate a row from its line.
    const std::string oc = toUpperU(texto(fila, "nro_oc_asociada"));
    const std::string cod = toUpperU(texto(fila, "codigo_producto"));
    const int64_t id = entero(fila, "bd_control_id");
    for (const Row& linea : lineas) {
        if (toUpperU(texto(linea, "nro_oc")) != oc || toUpperU(texto(linea, "cod_prod")) != cod) continue;
        // The id chooses among lines that share order and product; it cannot match by itself a
        // line of another order or product. A row without an id takes the first line that agrees
        // on those two.
        if (id != 0 && entero(linea, "id") != id) continue;
        return &linea;
    }
    return nullptr;
}

// Fills the carrier of an agency transport, and the vehicle and driver when the row names them.
// Everything is checked before envio is written, so a refusal leaves it as it came.
Status transporteAgencia(Value& envio, const Row& cabecera, const Value& detalle) {
    const std::string ruc = soloDigitos(texto(cabecera, "transportista_ruc"));
    const std::string razon = texto(cabecera, "transportista_razon");
    if (ruc.size() != 11 || razon.empty()) return Err(std::string(kErrAgenciaIncompleta));
    Value transportista = {{"tipoDoc", "6"}, {"numDoc", ruc}, {"rznSocial", razon}};
    const std::string mtc = texto(cabecera, "transportista_mtc");
    if (!mtc.empty()) {
        transportista["nroMtc"] = mtc;
        transportista["mtc"] = mtc;
    }

    const std::string placa = placaAgencia(texto(cabecera, "placa"));
    const std::string dni = toUpperU(texto(cabecera, "conductor_doc"));
    // Plate and driver go together or not at all. With both empty the guide carries only the
    // carrier; as soon as one is present, the plate, an 8-digit document, a valid licence, names
    // and surnames are all required. A plate with no driver document is refused, for example.
    if (!placa.empty() || !dni.empty()) {
        const std::string licencia = toUpperU(texto(detalle, "conductor_licencia"));
        const std::string nombres = texto(detalle, "conductor_nombres");
        const std::string apellidos = texto(detalle, "conductor_apellidos");
        if (dni.size() != 8 || !todoDigitos(dni) || !licenciaValida(licencia) || nombres.empty() ||
            apellidos.empty() || placa.empty())
            return Err(std::string(kErrAgenciaConductor));
        transportista["placa"] = placa;
        transportista["choferTipoDoc"] = "1";
        transportista["choferDoc"] = dni;
        envio["vehiculo"] = {{"placa", placa}};
        envio["choferes"] = Value::array({Value{{"tipo", "Principal"},
                                                {"tipoDoc", "1"},
                                                {"nroDoc", dni},
                                                {"licencia", licencia},
                                                {"nombres", nombres},
                                                {"apellidos", apellidos}}});
        // The indicator goes in only together with the vehicle and driver written just above, so a
        // guide with the carrier alone does not carry it.
        envio["indicadores"] = Value::array({std::string(kIndicadorAgenciaConductor)});
    }
    envio["transportista"] = std::move(transportista);
    return {};
}

}  // namespace

// Compares the whole reason, trimmed and in upper case: " venta " gives "01". Anything not listed
// becomes "13" with its own text as the description, so an empty reason gives "13" with no
// description, which validateGuidePayload refuses unless motivo_otros supplied one.
std::pair<std::string, std::string> motivoSunat(std::string_view motivo) {
    const std::string m = toUpperU(trimSpace(motivo));
    if (m == "VENTA") return {"01", "VENTA"};
    if (m == "COMPRA") return {"02", "COMPRA"};
    // Catalogue 20: a return is "06" ("08" is an import).
    if (m == "DEVOLUCION" || m == "DEVOLUCIÓN") return {"06", "DEVOLUCION"};
    if (m == "TRASLADO ENTRE ESTABLECIMIENTOS DE LA MISMA EMPRESA") return {"04", m};
    return {"13", m};
}

// An empty unit counts as "NIU". A unit not in the table comes back exactly as it was given, so
// one already written as a code, such as "BX", passes through; whether it is a valid code is
// decided later by unidadCatalogo03.
std::string unidadSunat(std::string_view um) {
    struct Par {
        std::string_view texto, codigo;
    };
    static constexpr Par tabla[] = {
        {"", "NIU"},        {"UND", "NIU"},    {"UNIDAD", "NIU"}, {"UNIDADES", "NIU"}, {"GLB", "NIU"},
        {"GLOBAL", "NIU"},  {"PZA", "NIU"},    {"PIEZA", "NIU"},  {"JGO", "NIU"},      {"JUEGO", "NIU"},
        {"KG", "KGM"},      {"KILO", "KGM"},   {"KILOGRAMO", "KGM"},
        {"M", "MTR"},       {"MT", "MTR"},     {"METRO", "MTR"},
        {"M2", "MTK"},      {"M²", "MTK"},     {"M3", "MTQ"},     {"M³", "MTQ"},
        {"L", "LTR"},       {"LT", "LTR"},     {"LITRO", "LTR"},
        {"H", "HUR"},       {"HR", "HUR"},     {"HORA", "HUR"},
        {"DIA", "DAY"},     {"DÍA", "DAY"},
        {"SRV", "ZZ"},      {"SERV", "ZZ"},    {"SERVICIO", "ZZ"}, {"SERVICIOS", "ZZ"},
    };
    const std::string u = toUpperU(trimSpace(um));
    for (const Par& p : tabla)
        if (u == p.texto) return std::string(p.codigo);
    return std::string(um);
}

// Validates the plate first, so a refused one leaves envio unchanged. On success it replaces the
// vehicle, carrier and indicators whole and removes any drivers, so nothing of an agency transport
// remains beside the M1L mark.
Status configurarEnvioM1L(Value& envio, std::string_view placa) {
    auto p = normalizarPlacaM1L(placa);
    if (!p) return Err(p.error());
    envio["vehiculoM1L"] = true;
    envio["indicadores"] = Value::array({std::string(kIndicadorM1L)});
    envio["vehiculo"] = {{"placa", *p}};
    envio["transportista"] = {{"placa", *p}};
    envio.erase("choferes");
    return {};
}

// The first row supplies everything about the guide as a whole, and each row adds one item. Only
// what makes the build impossible fails here; the content is judged by validateGuidePayload, so a
// JSON returned from here is not yet fit to send.
Result<Value> buildGuidePayload(const Rows& filas, const Rows& lineas, const CompanyProfile& perfil,
                                const std::tm& ahora) {
    if (filas.empty()) return Err(std::string(kErrGuiaVacia));
    const Row& cabecera = filas.front();

    const std::string nro = texto(cabecera, "nro_guia");
    // Splits at the first hyphen: "T001-00000123" gives the series "T001" and the number "123".
    const size_t guion = nro.find('-');
    if (guion == std::string::npos) return Err(std::string(kErrCorrelativoGuia));
    const std::string serie = nro.substr(0, guion);
    std::string correlativo = nro.substr(guion + 1);
    // With a number made only of zeros, or with nothing after the hyphen, find_first_not_of
    // returns npos and the whole text is erased; the next line then puts back a single "0".
    correlativo.erase(0, correlativo.find_first_not_of('0'));
    if (correlativo.empty()) correlativo = "0";

    // Stored as an object, or as JSON text by older writers: both read the same.
    const Value detalle = anidado(cabecera, "detalle_json");
    const std::string ubigeoPartida = ubigeoSiValido(detalle, "ubigeo_partida");
    const std::string ubigeoLlegada = ubigeoSiValido(detalle, "ubigeo_llegada");

    auto [codTraslado, desTraslado] = motivoSunat(texto(cabecera, "motivo_traslado"));
    // Only reason "13" takes the free text of the detail as its description. The other reasons
    // keep the fixed text that goes with their code, whatever motivo_otros says.
    if (codTraslado == "13") {
        const std::string otros = texto(detalle, "motivo_otros");
        if (!otros.empty()) desTraslado = otros;
    }

    Value details = Value::array();
    for (const Row& fila : filas) {
        const Row* linea = lineaDeFila(fila, lineas);
        const std::string codigo = texto(fila, "codigo_producto");
        const int64_t idLinea = entero(fila, "bd_control_id");
        // A row that names an order line must find it, or the item would go out with a description
        // and unit that are not its own. A row with no id and no match is accepted, with its
        // product code as the description and "NIU" as the unit.
        if (!linea && idLinea != 0)
            return Err("El ítem original " + std::to_string(idLinea) + " de la guía no coincide con la OC/producto " +
                       codigo);
        details.push_back({{"codigo", codigo},
                           {"descripcion", linea ? texto(*linea, "descripcion") : codigo},
                           {"unidad", linea ? unidadSunat(texto(*linea, "um")) : std::string("NIU")},
                           {"cantidad", numero(fila, "cantidad_despachada")}});
    }

    // One date feeds the four date keys of envio below, so they cannot disagree.
    const std::string fechaEnvio = fechaTraslado(texto(cabecera, "fecha_entrega"), ahora);
    // Only the digits are kept, and their count sets the document type further down: 11 digits
    // give "6", any other length "1". Lengths other than 8 and 11 still get a type here and are
    // refused by reglasServicioGRE.
    const std::string numDoc = soloDigitos(texto(cabecera, "destinatario_ruc"));
    const std::string puntoLlegada = texto(cabecera, "punto_llegada");

    Value envio = {
        {"codTraslado", codTraslado},
        {"desTraslado", desTraslado},
        {"modTraslado", "01"},
        {"fecTraslado", fechaEnvio},
        {"fecInicioTraslado", fechaEnvio},
        {"fecEntregaBienes", fechaEnvio},
        {"fechaEntregaBienes", fechaEnvio},
        {"pesoTotal", numero(cabecera, "peso_total")},
        {"undPesoTotal", "KGM"},
        {"partida", {{"ubigueo", ubigeoPartida}, {"direccion", texto(cabecera, "punto_partida")}}},
        {"llegada", {{"ubigueo", ubigeoLlegada}, {"direccion", puntoLlegada}}},
    };

    const std::string modalidad = toUpperU(texto(cabecera, "modalidad_transporte"));
    // The agency is looked for first and anywhere in the text, so a mode that mentions it is
    // treated as agency even if it would also pass as M1L. A mode that is neither stops the build,
    // since there would be no carrier or vehicle to write.
    const bool agencia = modalidad.find("AGENCIA") != std::string::npos;
    if (!agencia && !esVehiculoM1L(modalidad)) return Err(std::string(kErrModalidadNoReconocida));
    if (agencia) {
        if (auto st = transporteAgencia(envio, cabecera, detalle); !st) return Err(st.error());
    } else if (auto st = configurarEnvioM1L(envio, texto(cabecera, "placa")); !st) {
        return Err(st.error());
    }

    // envio and details are moved into the payload, so both must be complete before this point and
    // must not be read after it. The company's address joins the profile's street with the ubigeo
    // of the departure point.
    Value payload = {
        {"version", "2022"},
        {"tipoDoc", "09"},
        {"serie", serie},
        {"correlativo", correlativo},
        {"fechaEmision", fechaEmision(texto(cabecera, "fecha"), ahora)},
        {"company",
         {{"ruc", std::string(kRucEmpresa)},
          {"razonSocial", perfil.razonSocial},
          {"nombreComercial", perfil.razonSocial},
          {"address", {{"ubigueo", ubigeoPartida}, {"direccion", perfil.direccion}}}}},
        {"destinatario",
         {{"tipoDoc", numDoc.size() == 11 ? "6" : "1"},
          {"numDoc", numDoc},
          {"rznSocial", texto(cabecera, "destinatario_nombre")},
          {"address", {{"direccion", puntoLlegada}}}}},
        {"envio", std::move(envio)},
        {"details", std::move(details)},
    };
    // A long observation is shortened here rather than refused, and the key is left out when there
    // is no text.
    const std::string observacion = texto(detalle, "observacion");
    if (!observacion.empty()) payload["observacion"] = primerosCodePoints(observacion, kMaxObservacionDespacho);
    return payload;
}

// Takes the time at each call, so two builds of the same rows can differ in fechaEmision. Use the
// overload above when the result must be repeatable.
Result<Value> buildGuidePayload(const Rows& filas, const Rows& lineas) {
    return buildGuidePayload(filas, lineas, currentProfile(), horaLima());
}

// Looks only at the first row. No rows, no stored copy and an empty stored object all give
// nullopt, so a caller that gets a value has a JSON with content.
std::optional<Value> guidePayloadSnapshot(const Rows& filas) {
    if (filas.empty()) return std::nullopt;
    Value guardado = anidado(anidado(filas.front(), "detalle_json"), "sunat_payload");
    if (guardado.empty()) return std::nullopt;
    return guardado;
}

// Picks out the lines of the orders the guide's rows name, in the order they came, so that only
// those are copied. The order numbers are stored in upper case, and a line is kept only when the
// key claveOrdenGuia gives for it is equal to one of them.
Rows lineasDeLaGuia(FilasVista lineas, const Rows& filas) {
    std::set<std::string, std::less<>> ordenes;
    for (const Row& fila : filas) ordenes.insert(toUpperU(texto(fila, "nro_oc_asociada")));
    Rows out;
    std::string propia;
    for (FilaVista linea : lineas)
        if (ordenes.contains(claveOrdenGuia(linea, "nro_oc", propia))) out.push_back(linea.fila());
    return out;
}

// Returns filled copies and leaves the caller's rows untouched. Values are worked out once from
// the first row, then from its order line, then from the supplier or the cost centre catalogue,
// and they only fill columns that are empty: text already stored wins.
Rows enrichGuideRows(const Rows& filas, const Rows& lineas, const CatalogoCC& catalogo,
                     const BuscarProveedor& proveedor) {
    Rows copias = filas;
    if (copias.empty()) return copias;
    const Row& cabecera = filas.front();

    const std::string nroOC = toUpperU(texto(cabecera, "nro_oc_asociada"));
    const Row* linea = nullptr;
    // The first line of the header's order is enough here, whatever its product, because only data
    // common to the order is taken from it.
    for (const Row& l : lineas)
        if (toUpperU(texto(l, "nro_oc")) == nroOC) {
            linea = &l;
            break;
        }

    std::string cc = texto(cabecera, "centro_costo");
    if (cc.empty() && linea) cc = texto(*linea, "centro_costo");
    // The prefix is tested on the uppercased text, so "cc:" counts too, but the value is cut from
    // the original to keep its case: "cc: Norte" gives "Norte". Used only when neither the row nor
    // its order line names a cost centre.
    if (cc.empty() && nroOC.starts_with("CC:")) cc = trimSpace(texto(cabecera, "nro_oc_asociada").substr(3));
    const CentroCostoVista* vista = cc.empty() ? nullptr : catalogo.buscar(normalizarCC(cc));

    std::string partida = texto(cabecera, "punto_partida");
    std::string llegada = texto(cabecera, "punto_llegada");
    std::string proyecto = texto(cabecera, "proyecto");
    std::string docDestino = texto(cabecera, "destinatario_ruc");
    std::string nombreDestino = texto(cabecera, "destinatario_nombre");
    if (linea) {
        // The supplier lookup runs only when the departure point is still empty and a lookup was
        // given; calling an empty one would fail.
        if (partida.empty() && proveedor)
            partida = anyString(proveedor(texto(*linea, "ruc"), texto(*linea, "cliente")).value("domicilio_fiscal", Value()));
        if (llegada.empty()) llegada = texto(*linea, "lugar_entrega");
        if (proyecto.empty()) proyecto = texto(*linea, "proyecto");
    }
    // Runs after the order line, so a project found there is kept and the catalogue fills only
    // what is still empty.
    if (vista) {
        if (proyecto.empty()) proyecto = trimSpace(vista->Proyecto);
        if (docDestino.empty()) docDestino = trimSpace(vista->RUC);
        if (nombreDestino.empty()) nombreDestino = trimSpace(vista->Cliente);
    }

    // Holds pointers to the local texts above, so the loop below sees their final values; they
    // must outlive it.
    const std::pair<const char*, const std::string*> relleno[] = {
        {"centro_costo", &cc},          {"proyecto", &proyecto},        {"destinatario_ruc", &docDestino},
        {"destinatario_nombre", &nombreDestino}, {"punto_partida", &partida}, {"punto_llegada", &llegada},
    };
    for (Row& fila : copias) {
        if (!fila.is_object()) continue;
        for (const auto& [columna, valor] : relleno)
            if (texto(fila, columna).empty() && !valor->empty()) fila[columna] = *valor;
        // The fallback is each row's own issue date, not the header's, unlike the columns filled
        // just above.
        if (texto(fila, "fecha_entrega").empty()) fila["fecha_entrega"] = texto(fila, "fecha");
    }
    return copias;
}

// The address changes only when the master record's ruc equals the payload's document exactly and
// the record has an address; otherwise the payload stays as it was. The address object is replaced
// whole, so any other key in it is lost.
void aplicarDomicilioMaestro(Value& payload, const std::optional<Row>& maestro) {
    // The key is checked before it is read with brackets, which would otherwise add an empty
    // recipient to the payload.
    if (!maestro || !payload.is_object() || !payload.contains("destinatario")) return;
    Value& destinatario = payload["destinatario"];
    const std::string numDoc = texto(destinatario, "numDoc");
    const std::string domicilio = texto(*maestro, "domicilio_fiscal");
    if (numDoc.empty() || texto(*maestro, "ruc") != numDoc || domicilio.empty()) return;
    destinatario["address"] = {{"direccion", domicilio}};
}

// Reads through anidado and texto, so a payload lacking a whole section gets the message for that
// section instead of an exception. The specific messages come first; the general rules of
// reglasServicioGRE run last.
Status validateGuidePayload(const Value& payload) {
    const Value destinatario = anidado(payload, "destinatario");
    if (texto(destinatario, "numDoc").empty() || texto(destinatario, "rznSocial").empty())
        return Err(std::string(kErrDestinatarioIncompleto));
    const Value envio = anidado(payload, "envio");
    if (texto(anidado(envio, "partida"), "direccion").empty()) return Err(std::string(kErrPartidaVacia));
    if (texto(anidado(envio, "llegada"), "direccion").empty()) return Err(std::string(kErrLlegadaVacia));
    if (texto(envio, "codTraslado") == "13" && texto(envio, "desTraslado").empty())
        return Err(std::string(kErrMotivoIncompleto));
    // A JSON without a list of items would reach SUNAT with nothing to dispatch: refused like an empty one.
    const Value* details = payload.is_object() && payload.contains("details") ? &payload.at("details") : nullptr;
    if (!details || !details->is_array() || details->empty()) return Err(std::string(kErrGuiaSinItems));

    // What the service refuses is refused here too: a claimed guide is never sent again, so a
    // refusal after the claim would strand the guide and its order balance.
    return reglasServicioGRE(contenidoServicioGRE(payload));
}

// Flattens the JSON into the fields the rules read and judges nothing itself: what is missing
// becomes empty text or 0, and reglasServicioGRE decides whether that is acceptable.
ContenidoServicioGRE contenidoServicioGRE(const Value& payload) {
    ContenidoServicioGRE c;
    const Value destinatario = anidado(payload, "destinatario");
    const Value envio = anidado(payload, "envio");
    const Value partida = anidado(envio, "partida");
    const Value llegada = anidado(envio, "llegada");
    c.ubigeoPartida = texto(partida, "ubigueo");
    c.ubigeoLlegada = texto(llegada, "ubigueo");
    c.numDocDestinatario = texto(destinatario, "numDoc");
    // Keeps only the day: "2024-03-05T14:07:09-05:00" becomes "2024-03-05". Shorter or empty text
    // is taken as it is, without an error.
    c.fechaEmision = texto(payload, "fechaEmision").substr(0, 10);
    c.fechaTraslado = texto(envio, "fecTraslado").substr(0, 10);
    c.pesoTotal = numero(envio, "pesoTotal");
    c.direccionPartida = texto(partida, "direccion");
    c.direccionLlegada = texto(llegada, "direccion");
    c.direccionDestinatario = texto(anidado(destinatario, "address"), "direccion");
    c.razonDestinatario = texto(destinatario, "rznSocial");
    c.razonTransportista = texto(anidado(envio, "transportista"), "rznSocial");
    c.desTraslado = texto(envio, "desTraslado");
    c.observacion = texto(payload, "observacion");
    if (payload.is_object() && payload.contains("details") && payload.at("details").is_array())
        for (const Value& d : payload.at("details")) {
            const Value item = jsonMap(d);
            c.items.push_back({texto(item, "codigo"), texto(item, "descripcion"), texto(item, "unidad"),
                               numero(item, "cantidad")});
        }
    return c;
}

namespace {

// yyyy-mm-dd as a real calendar date, so that two of them compare as text.
bool fechaISO(std::string_view s) {
    // The length is tested first, so every index used here and in the loop, up to 9, is within the
    // text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return parseFechaEntrada(s).has_value();
}

// Turns "2024-03-05" into "05/03/2024". It needs the full ten characters, since substr throws when
// its start is beyond the end; the caller runs fechaISO on both dates first.
std::string fechaVista(std::string_view iso) {
    return std::string(iso.substr(8, 2)) + "/" + std::string(iso.substr(5, 2)) + "/" + std::string(iso.substr(0, 4));
}

}  // namespace

// Stops at the first rule broken, so the order of the checks decides which message staff see when
// several things are wrong.
Status reglasServicioGRE(const ContenidoServicioGRE& c) {
    for (const auto& [punto, ubigeo] : {std::pair<const char*, const std::string*>{"partida", &c.ubigeoPartida},
                                        std::pair<const char*, const std::string*>{"llegada", &c.ubigeoLlegada}}) {
        if (!ubigeoGuiaValido(*ubigeo)) return Err("ubigeo de " + std::string(punto) + " vacío o inválido");
        // SUNAT takes only the districts of its catalogue 13; naming the code lets the list be
        // brought up to date when a new district is created.
        if (!distritoINEI(*ubigeo))
            return Err("ubigeo de " + std::string(punto) + " " + trimSpace(*ubigeo) +
                       " no figura en la lista oficial de distritos del INEI (catálogo 13 de SUNAT)");
    }
    const std::string& numDoc = c.numDocDestinatario;
    if ((numDoc.size() != 8 && numDoc.size() != 11) || !todoDigitos(numDoc))
        return Err("el documento del destinatario debe tener 8 u 11 dígitos");
    // The dates are compared only when both are real ISO days, because only then does text order
    // equal calendar order. The same day is accepted.
    if (fechaISO(c.fechaEmision) && fechaISO(c.fechaTraslado) && c.fechaTraslado < c.fechaEmision)
        return Err("la fecha de traslado " + fechaVista(c.fechaTraslado) + " es anterior a la fecha de emisión " +
                   fechaVista(c.fechaEmision));
    // Written as a negated comparison so that NaN is refused too; pesoTotal <= 0 would let it
    // through. The quantity of each item is tested the same way.
    if (!(c.pesoTotal > 0)) return Err("el peso total debe ser mayor que 0");
    const struct {
        const char* nombre;
        // Refers to the strings of c without copying them, so the table is valid only while c
        // lives.
        const std::string& valor;
        size_t limite;
    } textos[] = {
        {"dirección de partida", c.direccionPartida, kMaxTextoSUNAT},
        {"dirección de llegada", c.direccionLlegada, kMaxTextoSUNAT},
        {"dirección del destinatario", c.direccionDestinatario, kMaxTextoSUNAT},
        {"razón social del destinatario", c.razonDestinatario, kMaxTextoSUNAT},
        {"razón social del transportista", c.razonTransportista, kMaxTextoSUNAT},
        {"descripción del motivo de traslado", c.desTraslado, kMaxTextoSUNAT},
        {"observación", c.observacion, kMaxObservacionSUNAT},
    };
    // Lengths are in code points, so "dirección" counts 9 although it takes 10 bytes in UTF-8.
    // Empty texts pass, as the carrier's name does in an M1L transport, which has none.
    for (const auto& t : textos)
        if (decodeUTF8(t.valor).size() > t.limite)
            return Err(std::string(t.nombre) + " supera " + std::to_string(t.limite) + " caracteres");
    size_t n = 0;
    // A content with no items passes this loop; validateGuidePayload refuses that case before it
    // calls here. Items are numbered from 1 in the messages.
    for (const ItemServicioGRE& item : c.items) {
        ++n;
        const std::string item_n = " en el ítem " + std::to_string(n);
        if (!unidadCatalogo03(item.unidad))
            return Err("unidad de medida \"" + item.unidad + "\" no es un código SUNAT (catálogo 03)" + item_n);
        if (trimSpace(item.descripcion).empty()) return Err("descripción vacía" + item_n);
        if (decodeUTF8(item.descripcion).size() > kMaxDescripcionItemSUNAT)
            return Err("descripción supera " + std::to_string(kMaxDescripcionItemSUNAT) + " caracteres" + item_n);
        if (decodeUTF8(item.codigo).size() > kMaxCodigoItemSUNAT)
            return Err("código de producto supera " + std::to_string(kMaxCodigoItemSUNAT) + " caracteres" + item_n);
        if (!(item.cantidad > 0)) return Err("la cantidad debe ser mayor que 0" + item_n);
    }
    return {};
}

// The match is exact, so "kgm" or " KGM" is not a code. Every code that the table in unidadSunat
// can produce must also be listed here, or a unit translated there would be refused before the
// send.
bool unidadCatalogo03(std::string_view codigo) {
    // The codes of SUNAT's catalogue 03 (UN/ECE recommendation 20) a firm of this trade dispatches in.
    static constexpr std::string_view tabla[] = {
        "NIU", "ZZ",  "KGM", "GRM", "TNE", "LBR", "ONZ", "MTR", "CMT", "MMT", "KTM", "MTK", "CMK", "MTQ",
        "CMQ", "LTR", "MLT", "GLL", "GLI", "HUR", "MIN", "DAY", "MON", "ANN", "BX",  "PK",  "SET", "PR",
        "DZN", "BG",  "BO",  "BJ",  "BLL", "CT",  "CY",  "CA",  "CH",  "CJ",  "C62", "KT",  "RM",  "ST",
        "TU",  "4A",  "BE",  "DR",  "FOT", "FTK", "INH", "YRD", "KWH", "MWH", "UM",  "RL",  "LEF", "PF",
        "PG",  "PL",  "QD",  "SA",  "TB",  "U2",  "UN",  "PZ",  "BAR", "HLT", "GRO", "MLL", "LTN", "MGM",
    };
    for (std::string_view c : tabla)
        if (codigo == c) return true;
    return false;
}

}  // namespace qz
