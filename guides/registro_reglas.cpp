// The pure rules of a guide registration: observation, order lines, recipient, items, transfer
// data, transport, and the function arguments and audit text built from them.
#include <cstdio>

#include "frame/loose.h"
#include "frame/patterns.h"
#include "guides/registro.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"
#include "masterdata/identidad_verificada.h"

namespace qz {
namespace {

std::string campo(const Row& row, const char* columna) {
    if (!row.is_object()) return {};
    auto it = row.find(columna);
    return it == row.end() ? std::string() : anyString(*it);
}

bool contiene(std::string_view texto, std::string_view parte) { return texto.find(parte) != std::string_view::npos; }

std::string mayusculas(std::string_view s) { return toUpperU(trimSpace(s)); }

std::string dosDecimales(double x) { return fixedPoint(x, 2); }

}  // namespace

bool esVehiculoM1L(std::string_view modalidad) {
    const std::string m = mayusculas(modalidad);
    if (contiene(m, "AGENCIA")) return false;
    return contiene(m, "M1/L") || contiene(m, "M1 / L") || contiene(m, "VEHÍCULO MENOR") || contiene(m, "VEHICULO MENOR");
}

Result<std::string> normalizarPlacaM1L(std::string_view placa) {
    std::string p;
    for (char c : mayusculas(placa))
        if (c != '-' && c != ' ') p += c;
    bool valida = p.size() >= 6 && p.size() <= 8;
    bool soloCeros = true;
    for (char c : p) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) valida = false;
        if (c != '0') soloCeros = false;
    }
    if (!valida || soloCeros) return Err(std::string(kErrPlacaM1L));
    return p;
}

Status normalizarObservacionGuia(std::string& observacion) {
    observacion = mayusculas(observacion);
    if (decodeUTF8(observacion).size() > kMaxObservacionGuia) return Err(std::string(kErrObservacionLarga));
    return {};
}

std::string_view claveOrdenGuia(FilaVista fila, std::string_view columna, std::string& propia) {
    return fila.textoMayusculas(columna, propia);
}

Rows lineasDeOrdenGuia(FilasVista vigentes, std::string_view nroOC) {
    const std::string buscado = toUpperU(nroOC);
    Rows lineas;
    if (buscado.empty()) return lineas;
    std::string propia;
    for (FilaVista linea : vigentes)
        if (claveOrdenGuia(linea, "nro_oc", propia) == buscado) lineas.push_back(linea.fila());
    return lineas;
}

bool esOrdenServicioGuia(std::string_view nroOC, FilaVista primeraLinea) {
    return mayusculas(primeraLinea.texto("tipo_orden")) == "OS" || toUpperU(nroOC).starts_with("OS-");
}

Result<DestinatarioGuia> destinatarioGuia(const Row& primeraLinea, const CatalogoCC& catalogo) {
    std::string cc = campo(primeraLinea, "cc_referencia");
    if (cc.empty()) cc = campo(primeraLinea, "centro_costo");
    const CentroCostoVista* encontrada = catalogo.buscar(normalizarCC(cc));
    if (!encontrada) return Err(std::string(kErrSinDestinatario));
    const CentroCostoVista fila = identidadOrdenHistoricaV53(primeraLinea, *encontrada);
    const std::string cliente = trimSpace(fila.Cliente);
    if (fila.Estado != kEstadoActivo || cliente.empty() || !documentoIdentidadV53(fila.RUC) ||
        documentoIdentidadV53(cliente))
        return Err(std::string(kErrSinDestinatario));
    DestinatarioGuia d;
    d.documento = trimSpace(fila.RUC);
    d.nombre = cliente;
    d.centroCosto = encontrada->CCBase;
    d.proyecto = campo(primeraLinea, "proyecto");
    if (d.proyecto.empty()) d.proyecto = encontrada->Proyecto;
    return d;
}

Result<std::vector<GuiaItemInput>> itemsDespachoGuia(const std::vector<GuiaItemInput>& items, const Rows& lineas) {
    if (items.empty()) return Err(std::string(kErrSinItems));
    std::vector<GuiaItemInput> kept;
    for (const GuiaItemInput& item : items) {
        if (item.Cantidad == 0) continue;
        const Row* linea = nullptr;
        for (const Row& l : lineas)
            if (l.is_object() && l.contains("id") && anyInt64(l["id"]) == item.ID) {
                linea = &l;
                break;
            }
        if (!linea) return Err(std::string(kErrItemInvalido));
        if (item.Cantidad < 0) return Err("La cantidad de " + campo(*linea, "cod_prod") + " no puede ser negativa");
        if (!conDecimales(item.Cantidad))
            return Err("La cantidad de " + campo(*linea, "cod_prod") + " admite hasta " + std::to_string(kDecimalesCantidad) +
                       " decimales");
        const double saldo = anyFloat(linea->value("saldo_pendiente_despacho", Value()));
        // The margin is compared on the difference, with room for one binary rounding, so that
        // balance + 0.0001 typed in decimal still passes.
        if (item.Cantidad - saldo > kToleranciaSaldo + 1e-9)
            return Err("La cantidad de " + campo(*linea, "cod_prod") + " supera el saldo disponible " + dosDecimales(saldo));
        kept.push_back(item);
    }
    if (kept.empty()) return Err(std::string(kErrSinCantidad));
    return kept;
}

Status validarDatosTrasladoGuia(CrearGuiaInput& in) {
    if (trimSpace(in.DireccionPartida).empty() || trimSpace(in.DireccionLlegada).empty())
        return Err(std::string(kErrDirecciones));
    if (!ubigeoGuiaValido(in.UbigeoPartida) || !ubigeoGuiaValido(in.UbigeoLlegada)) return Err(std::string(kErrUbigeos));
    in.UbigeoPartida = trimSpace(in.UbigeoPartida);
    in.UbigeoLlegada = trimSpace(in.UbigeoLlegada);
    if (!(in.Peso > 0)) return Err(std::string(kErrPeso));
    if (auto f = faltaCifra(in.Peso, kDecimalesCantidad); !f.empty()) return Err("El peso" + f);
    if (!parseFechaEntrada(in.FechaEntrega)) return Err(std::string(kErrFechaEntrega));
    const std::string motivo = mayusculas(in.Motivo);
    if (motivo.empty() || (motivo == "OTROS" && trimSpace(in.MotivoOtros).empty())) return Err(std::string(kErrMotivo));
    return {};
}

VerificadorIdentidad VerificadorIdentidad::oficial() {
    return VerificadorIdentidad{[](std::string_view d) { return nombreVerificadoV52(d); },
                                [](std::string_view d) { return identidadVerificadaV52(d); }};
}

Result<TransporteGuia> validarTransporteGuia(const CrearGuiaInput& in, const VerificadorIdentidad& verificar) {
    TransporteGuia t;
    t.modalidad = mayusculas(in.Modalidad);
    const bool agencia = contiene(t.modalidad, "AGENCIA");
    t.m1l = esVehiculoM1L(t.modalidad);
    if (!agencia && !t.m1l) return Err(std::string(kErrModalidad));

    if (t.m1l) {
        // The small vehicle travels without carrier or driver: whatever was posted is dropped.
        auto placa = normalizarPlacaM1L(in.Placa);
        if (!placa) return Err(placa.error());
        t.placa = std::move(*placa);
        return t;
    }

    t.transRUC = trimSpace(in.TransRUC);
    if (!RE2::FullMatch(t.transRUC, patterns().ruc)) return Err(std::string(kErrRUCAgencia));
    auto razon = verificar.nombre(t.transRUC);
    if (!razon) return Err("Transportista: " + razon.error());
    t.transRazon = mayusculas(*razon);
    t.transMTC = mayusculas(in.TransMTC);

    const std::string doc = trimSpace(in.ConductorDoc);
    const std::string licencia = mayusculas(in.ConductorLicencia);
    const std::string placa = trimSpace(in.Placa);
    if (doc.empty() && licencia.empty() && placa.empty()) return t;
    if (!RE2::FullMatch(doc, patterns().dni) || !RE2::FullMatch(licencia, patterns().licencia) || placa.empty())
        return Err(std::string(kErrConductorIncompleto));
    auto persona = verificar.identidad(doc);
    if (!persona) return Err("Conductor: " + persona.error());
    t.conductorNombres = campo(*persona, "nombres");
    t.conductorApellidos = campo(*persona, "apellidos");
    if (t.conductorNombres.empty() || t.conductorApellidos.empty()) return Err(std::string(kErrReniecIncompleto));
    t.conductorDoc = toUpperU(doc);
    t.conductorLicencia = licencia;
    t.placa = toUpperU(placa);
    return t;
}

ContenidoServicioGRE contenidoServicioRegistro(const CrearGuiaInput& in, const RegistroGuia& reg, const Rows& lineas,
                                               const std::optional<Row>& maestro) {
    auto iso = [](std::string_view fecha) {
        auto f = parseFechaEntrada(fecha);
        char buf[16] = "";
        if (f) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f->year, f->month, f->day);
        return std::string(buf);
    };
    ContenidoServicioGRE c;
    c.ubigeoPartida = trimSpace(in.UbigeoPartida);
    c.ubigeoLlegada = trimSpace(in.UbigeoLlegada);
    for (char d : reg.destinatario.documento)
        if (d >= '0' && d <= '9') c.numDocDestinatario += d;
    c.fechaEmision = iso(reg.fecha);
    c.fechaTraslado = iso(in.FechaEntrega);
    c.pesoTotal = in.Peso;
    c.direccionPartida = mayusculas(in.DireccionPartida);
    c.direccionLlegada = mayusculas(in.DireccionLlegada);
    c.direccionDestinatario = c.direccionLlegada;
    if (maestro && campo(*maestro, "ruc") == c.numDocDestinatario && !campo(*maestro, "domicilio_fiscal").empty())
        c.direccionDestinatario = campo(*maestro, "domicilio_fiscal");
    c.razonDestinatario = trimSpace(reg.destinatario.nombre);
    c.razonTransportista = reg.transporte.m1l ? "" : trimSpace(reg.transporte.transRazon);
    auto [codigo, descripcion] = motivoSunat(in.Motivo);
    if (codigo == "13" && !trimSpace(in.MotivoOtros).empty()) descripcion = trimSpace(in.MotivoOtros);
    c.desTraslado = std::move(descripcion);
    c.observacion = trimSpace(in.Observacion);
    for (const GuiaItemInput& item : reg.items) {
        ItemServicioGRE i;
        i.cantidad = item.Cantidad;
        for (const Row& l : lineas)
            if (l.is_object() && l.contains("id") && anyInt64(l["id"]) == item.ID) {
                i.codigo = campo(l, "cod_prod");
                i.descripcion = campo(l, "descripcion");
                i.unidad = unidadSunat(campo(l, "um"));
                break;
            }
        c.items.push_back(std::move(i));
    }
    return c;
}

Value argumentosCrearGuia(const CrearGuiaInput& in, const RegistroGuia& reg, std::string_view usuario) {
    const TransporteGuia& t = reg.transporte;
    Value detalle = {
        {"motivo_otros", in.MotivoOtros},
        {"ubigeo_partida", in.UbigeoPartida},
        {"ubigeo_llegada", in.UbigeoLlegada},
        {"observacion", in.Observacion},
        {"despacho_directo", in.DespachoDirecto},
        {"conductor_nombres", t.conductorNombres},
        {"conductor_apellidos", t.conductorApellidos},
        {"conductor_licencia", t.conductorLicencia},
    };
    Value cabecera = {
        {"nro_oc", reg.nroOC},
        {"fecha", reg.fecha},
        {"destinatario_ruc", reg.destinatario.documento},
        {"destinatario_nombre", reg.destinatario.nombre},
        {"proyecto", reg.destinatario.proyecto},
        {"centro_costo", reg.destinatario.centroCosto},
        {"punto_partida", mayusculas(in.DireccionPartida)},
        {"punto_llegada", mayusculas(in.DireccionLlegada)},
        {"motivo_traslado", mayusculas(in.Motivo)},
        {"peso_total", in.Peso},
        {"fecha_entrega", in.FechaEntrega},
        {"modalidad_transporte", t.modalidad},
        {"transportista_ruc", t.transRUC},
        {"transportista_razon", t.transRazon},
        {"transportista_mtc", t.transMTC},
        {"placa", t.placa},
        {"conductor_doc", t.conductorDoc},
        {"detalle_json", std::move(detalle)},
    };
    Value items = Value::array();
    for (const GuiaItemInput& i : reg.items) items.push_back({{"id", i.ID}, {"cantidad", i.Cantidad}});
    return Value{{"p_header", std::move(cabecera)}, {"p_items", std::move(items)}, {"p_usuario", std::string(usuario)}};
}

std::string detalleAuditoriaGuia(const CrearGuiaInput& in, const RegistroGuia& reg) {
    const TransporteGuia& t = reg.transporte;
    std::string motivo = mayusculas(in.Motivo);
    if (motivo == "OTROS" && !trimSpace(in.MotivoOtros).empty()) motivo += ": " + mayusculas(in.MotivoOtros);
    const std::string transRUC = t.m1l ? "" : in.TransRUC;
    const std::string conductor = t.m1l ? "" : in.ConductorDoc;
    const std::string placa = t.m1l ? t.placa : in.Placa;
    return "OC: " + reg.nroOC + " | CC: " + reg.destinatario.centroCosto + " | Destinatario: " + reg.destinatario.nombre +
           " (" + reg.destinatario.documento + ") | Motivo: " + motivo + " | Peso: " + dosDecimales(in.Peso) +
           " | Fec.Entrega: " + in.FechaEntrega + " | Partida: " + in.DireccionPartida + " | Llegada: " +
           in.DireccionLlegada + " | Modalidad: " + in.Modalidad + " | Transportista: " + transRUC + " " + t.transRazon +
           " | Placa: " + placa + " | Conductor: " + conductor + " | Ítems: " + std::to_string(reg.items.size());
}

}  // namespace qz
