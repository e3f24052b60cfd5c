// Project and cost-centre registration: the code suggestion, the registration page and its save.
#include "masterdata/proyectos.h"
#include "frame/localtime.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "masterdata/direcciones.h"
#include "masterdata/historico.h"
#include "masterdata/identidad.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/maestros.h"

namespace qz {
namespace {

// Whether the historic dataset holds the code with project data: a new project under it would
// take over that project's client and name in the catalogue while its old sales stay.
bool historicoConDatos(const std::string& cc) {
    const std::string buscado = normalizarCC(cc);
    for (const ExcelCC& h : cargarExcelHistorico()) {
        if (normalizarCC(h.CCBase) != buscado && normalizarCC(h.CCVigente) != buscado) continue;
        if (!trimSpace(h.Proyecto).empty() || !trimSpace(h.Cliente).empty() || !trimSpace(h.RUCDNI).empty()) return true;
    }
    return false;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

bool contiene(std::string_view texto, std::string_view parte) { return texto.find(parte) != std::string_view::npos; }

bool esSeparadorIniciales(char32_t c) { return c == U'-' || c == U'/' || isSpaceRune(c); }

// The first part of a catalogue code as a sequence number, or -1 when it does not read as one.
long long secuenciaDeCodigo(std::string_view ccBase, std::string_view prefijo) {
    std::string_view parte = ccBase.substr(0, ccBase.find('-'));
    if (parte.starts_with("5F")) parte.remove_prefix(2);
    if (parte.empty()) return -1;
    long long n = 0;
    auto [p, ec] = std::from_chars(parte.data(), parte.data() + parte.size(), n);
    if (ec != std::errc() || p != parte.data() + parte.size() || n < 0) return -1;
    return prefijo == "5F" ? n : n % 10000;
}

std::vector<std::string> distintos(const std::vector<CentroCostoVista>& filas, std::string CentroCostoVista::*campo) {
    std::set<std::string> vistos;
    for (const auto& f : filas)
        if (!trimSpace(f.*campo).empty()) vistos.insert(f.*campo);
    return {vistos.begin(), vistos.end()};
}

Value lista(const std::vector<std::string>& xs) {
    Value out = Value::array();
    for (const auto& x : xs) out.push_back(x);
    return out;
}

// The decoded request; a field of the wrong kind makes the whole body undecodable.
struct CrearProyectoInput {
    std::string unidad, responsable, mercado, cc, ruc, cliente, proyecto, doc_aprob, direccion;
    std::string origen;  // the code a repair or modification starts from; empty for a new project
    double dolares = 0, soles = 0, margen = 0;
    bool montaje = false;
};

Result<double> numeroCampo(const Value& obj, std::string_view clave) {
    const Value* v = bodyField(obj, clave);
    if (!v || v->is_null()) return 0.0;
    if (!v->is_number()) return Err("tipo");
    return v->get<double>();
}

Result<CrearProyectoInput> decodificarCrear(const Request& r) {
    auto body = decodeBody(r);
    if (!body || !body->is_object()) return Err("cuerpo");
    CrearProyectoInput in;
    std::pair<const char*, std::string*> textos[] = {
        {"unidad", &in.unidad},   {"responsable", &in.responsable}, {"mercado", &in.mercado},
        {"cc", &in.cc},           {"ruc", &in.ruc},                 {"cliente", &in.cliente},
        {"proyecto", &in.proyecto}, {"doc_aprob", &in.doc_aprob},   {"direccion", &in.direccion},
        {"origen", &in.origen},
    };
    for (auto& [clave, destino] : textos) {
        auto t = bodyText(*body, clave);
        if (!t) return Err(t.error());
        *destino = std::move(*t);
    }
    std::pair<const char*, double*> numeros[] = {{"dolares", &in.dolares}, {"soles", &in.soles}, {"margen", &in.margen}};
    for (auto& [clave, destino] : numeros) {
        auto n = numeroCampo(*body, clave);
        if (!n) return Err(n.error());
        *destino = *n;
    }
    if (const Value* m = bodyField(*body, "montaje"); m && !m->is_null()) {
        if (!m->is_boolean()) return Err("tipo");
        in.montaje = m->get<bool>();
    }
    return in;
}

std::string mayus(std::string_view s) { return trimSpace(toUpperU(s)); }

}  // namespace

Status revisarVentas(double dolares, double soles) {
    if (dolares < 0 || soles < 0) return Err(std::string(kErrVentaNegativa));
    return {};
}

std::string prefijoUnidadCC(std::string_view unidadIn) {
    const std::string u = toUpperU(trimSpace(unidadIn));
    if (contiene(u, "MANT")) return "20";
    if (contiene(u, "ACI")) return "30";
    if (contiene(u, "ELECT")) return "40";
    if (contiene(u, "INGEN")) return "5F";
    if (contiene(u, "DLM")) return "60";
    if (contiene(u, "JXT") || contiene(u, "STORE")) return "70";
    if (contiene(u, "TRAMO") || contiene(u, "FARO")) return "80";
    if (contiene(u, "ORBITA")) return "90";
    return "10";
}

std::string inicialesResponsable(std::string_view responsable) {
    const std::u32string t = decodeUTF8(toUpperU(trimSpace(responsable)));
    if (auto abre = t.find(U'('); abre != std::u32string::npos) {
        if (auto cierra = t.find(U')', abre + 1); cierra != std::u32string::npos) {
            std::string dentro = trimSpace(encodeUTF8(t.substr(abre + 1, cierra - abre - 1)));
            if (!dentro.empty()) return dentro;
        }
    }
    std::vector<std::u32string> campos;
    std::u32string actual;
    for (char32_t c : t) {
        if (esSeparadorIniciales(c)) {
            if (!actual.empty()) campos.push_back(std::move(actual));
            actual.clear();
        } else {
            actual += c;
        }
    }
    if (!actual.empty()) campos.push_back(std::move(actual));
    if (campos.size() >= 2) return encodeUTF8(std::u32string{campos[0][0], campos[1][0]});
    if (campos.size() == 1 && campos[0].size() >= 2) return encodeUTF8(campos[0].substr(0, 2));
    return "GG";
}

std::string sugerirCodigoCCEn(const std::vector<CentroCostoVista>& filas, std::string_view unidad,
                              std::string_view responsable, bool montaje, int anio) {
    const std::string prefijo = prefijoUnidadCC(unidad);
    long long mayor = 0;
    for (const auto& f : filas) {
        const std::string base = toUpperU(f.CCBase);
        if (!base.starts_with(prefijo)) continue;
        long long n = secuenciaDeCodigo(base, prefijo);
        // Codes from 9000 up are kept for special series and never advance the sequence.
        if (n > mayor && n < 9000) mayor = n;
    }
    char secuencia[32];
    std::snprintf(secuencia, sizeof secuencia, "%04lld", mayor + 1);
    const std::string year = std::to_string(anio);
    if (prefijo == "20") return prefijo + secuencia + "-MANT-" + year;
    if (montaje) return prefijo + secuencia + "-01-MONT-" + year;
    return prefijo + secuencia + "-" + inicialesResponsable(responsable) + "-" + year;
}

Result<std::string> sugerirCodigoCC(std::string_view unidad, std::string_view responsable, bool montaje) {
    auto cat = cargarCatalogo();
    if (!cat) return Err(cat.error());
    return sugerirCodigoCCEn(cat->filas, unidad, responsable, montaje, localNow().tm_year + 1900);
}

ListasProyecto listasProyecto(const std::vector<CentroCostoVista>& filas) {
    return {distintos(filas, &CentroCostoVista::Unidad), distintos(filas, &CentroCostoVista::Vendedor),
            distintos(filas, &CentroCostoVista::Mercado)};
}

std::string fechaHoyDMY() {
    std::tm tm = localNow();
    char buf[40];  // room for any int
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return buf;
}

void handleSugerirCCAPI(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session || !puedeOperarLogistica(session->user)) return writeJSON(w, 403, fail("Sin permiso"));
    const bool montaje = toLowerU(r.query("montaje")) == "true";
    auto cc = sugerirCodigoCC(r.query("unidad"), r.query("responsable"), montaje);
    if (!cc) return writeJSON(w, 500, fail(cc.error()));
    writeJSON(w, 200, Value{{"ok", true}, {"cc", *cc}});
}

void handleNuevoProyectoPage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session) return w.redirect(302, "/");
    if (!puedeOperarLogistica(session->user)) return w.text(403, kErrRolProyectos);
    auto cat = cargarCatalogo();
    if (!cat) return w.text(500, cat.error());
    ListasProyecto listas = listasProyecto(cat->filas);
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(session->user)},
               {"Units", lista(listas.Units)},
               {"Resps", lista(listas.Resps)},
               {"Markets", lista(listas.Markets)},
               {"Source", trimSpace(r.query("source"))},
               {"Mode", trimSpace(r.query("mode"))}};
    render(w, asset("templates/proyecto_nuevo.html"), data);
}

namespace {

Value proyectoGuardado(const std::string& cc) {
    return Value{{"ok", true}, {"cc", cc}, {"message", std::string(kMsgProyectoGuardado)}};
}

constexpr std::string_view kFuncionCrearProyecto = "quirsola_crear_proyecto";
constexpr std::string_view kEnvioAjenoProyecto = "clave de envío ajena";

// Inserts the new row with its audit row under the form's key: the REST client's refusal as it
// reports it (a unique code already taken shows as 23505); a key another save took is its own
// error, kEnvioAjenoProyecto.
Status crearProyecto(const Value& fila, const Value& auditoria, const std::string& clave) {
    Value answer;
    if (auto s = rpcJSON(kFuncionCrearProyecto, Value{{"p_fila", fila}, {"p_auditoria", auditoria}, {"p_clave", clave}},
                         &answer);
        !s)
        return s;
    if (envioAjeno(answer)) return Err(std::string(kEnvioAjenoProyecto));
    return {};
}

// Fills a reserved row (id and code) with the form's columns and its audit row under the form's
// key; the same refusals as crearProyecto, and the function's own when the row is no longer reserved.
Status activarProyecto(int64_t id, const Value& fila, const Value& auditoria, const std::string& clave) {
    Value answer;
    if (auto s = rpcJSON("quirsola_activar_proyecto",
                         Value{{"p_id", id}, {"p_fila", fila}, {"p_auditoria", auditoria}, {"p_clave", clave}}, &answer);
        !s)
        return s;
    if (envioAjeno(answer)) return Err(std::string(kEnvioAjenoProyecto));
    return {};
}

}  // namespace

void handleCrearProyectoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto session = sessionFromRequest(r);
    if (!session || !puedeOperarLogistica(session->user)) return writeJSON(w, 403, fail(kErrRolProyectos));
    auto in = decodificarCrear(r);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    ParIdentidad par = identidadParV53(in->cliente, in->ruc);
    auto verificado = nombreVerificadoV52(par.documento);
    if (!verificado) return writeJSON(w, 400, fail(verificado.error()));

    const std::string cc = mayus(in->cc), proyecto = mayus(in->proyecto), cliente = mayus(*verificado);
    const std::string responsable = mayus(in->responsable), mercado = mayus(in->mercado);
    const std::string unidad = mayus(in->unidad), docAprob = mayus(in->doc_aprob);
    const std::string ruc = trimSpace(par.documento);
    if (cc.empty() || proyecto.empty() || cliente.empty() || ruc.empty() || unidad.empty() || responsable.empty())
        return writeJSON(w, 400, fail(kErrCompleteProyecto));
    if (in->margen < 0) return writeJSON(w, 400, fail(kErrMargenNegativo));
    if (auto s = revisarVentas(in->dolares, in->soles); !s) return writeJSON(w, 400, fail(s.error()));
    // Only a new project is held to the historic codes; a repair or modification starts from one.
    if (trimSpace(in->origen).empty() && historicoConDatos(cc)) return writeJSON(w, 409, fail(kErrCCConDatos));

    // The row this form already saved under its key is the first save's success; a key another
    // save took is refused.
    auto previa = respuestaEnvioPrevio(kFuncionCrearProyecto, *clave);
    if (!previa) return writeJSON(w, 500, fail(previa.error()));
    if (*previa) {
        if (envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno("proyecto " + cc));
        return writeJSON(w, 200, proyectoGuardado(cc));
    }
    // The row this very form saved (its key, its code, client and project) is the first save's
    // success, not a clash.
    auto mismoEnvio = [&](const Row& f) {
        return !clave->empty() && anyString(f.value("proyecto_hvac", Value())) == proyecto &&
               anyString(f.value("cliente", Value())) == cliente && anyString(f.value("ruc_dni", Value())) == ruc;
    };
    // A failed read must never pass for "no row": that would insert a second row for a code that
    // already has data.
    Query existe("bd_proyectos");
    existe.eq("cc", cc).select("id,cc,ruc_dni,cliente,proyecto_hvac").limit(10);
    auto a = supabaseRequest("GET", existe.str());
    if (!a) return writeJSON(w, 500, fail(a.error()));
    if (!is2xx(a->status))
        return writeJSON(w, 500, fail("Supabase HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, 2048)));
    auto filas = decodeRows(a->body);
    if (!filas) return writeJSON(w, 500, fail(filas.error()));

    Value fila{{"cc", cc},
               {"tipo_mercado", mercado},
               {"vendedor", responsable},
               {"responsable", responsable},
               {"ruc_dni", ruc},
               {"cliente", cliente},
               {"proyecto_hvac", proyecto},
               {"dolares", in->dolares},
               {"soles", in->soles},
               {"margen_inicial", in->margen},
               {"fecha_creacion_cc", fechaHoyDMY()},
               {"orden_compra_servicio", docAprob}};

    std::string_view accion = kAccionCreacion;
    const std::string detalle = "Proyecto: " + proyecto + " | Cliente: " + cliente + " (" + ruc + ") | Responsable: " +
                                responsable + " | Unidad: " + unidad;
    if (!filas->empty()) {
        for (const Row& f : *filas) {
            if (mismoEnvio(f)) return writeJSON(w, 200, proyectoGuardado(cc));
            for (const char* k : {"proyecto_hvac", "cliente", "ruc_dni"})
                if (f.contains(k) && !trimSpace(anyString(f[k])).empty()) return writeJSON(w, 409, fail(kErrCCConDatos));
        }
        const int64_t id = anyInt64(filas->front().contains("id") ? filas->front()["id"] : Value());
        accion = kAccionActivacion;
        // The row is taken only while still reserved, with its audit row, in one database function.
        if (auto s = activarProyecto(id, fila, filaAuditoria(kModuloProyectos, accion, cc, detalle, session->user), *clave);
            !s) {
            if (escrituraSinRespuesta())
                return writeJSON(w, 500, failPudoGuardarse("El proyecto " + cc + " pudo quedar guardado"));
            if (s.error() == kEnvioAjenoProyecto) return writeJSON(w, 409, failEnvioAjeno("proyecto " + cc));
            if (mensajeDeLaBase(s.error()) == kErrReservadoSinCambio) return writeJSON(w, 500, fail(kErrReservadoSinCambio));
            return writeJSON(w, 500, fail(std::string(kErrGuardarProyecto) + s.error()));
        }
    } else if (auto s = crearProyecto(fila, filaAuditoria(kModuloProyectos, accion, cc, detalle, session->user), *clave);
               !s) {
        // Two saves of one form reach here together; the unique code lets one row in.
        if (rechazoPorDuplicado(s.error())) {
            auto otra = fetchFilteredRows("bd_proyectos", "id,cc,ruc_dni,cliente,proyecto_hvac", "id.asc", 10,
                                          Filters{{"cc", {"eq." + cc}}});
            if (otra && !otra->empty() && mismoEnvio(otra->front())) return writeJSON(w, 200, proyectoGuardado(cc));
            return writeJSON(w, 409, fail("Ya existe el proyecto " + cc));
        }
        if (escrituraSinRespuesta())
            return writeJSON(w, 500, failPudoGuardarse("El proyecto " + cc + " pudo quedar guardado"));
        if (s.error() == kEnvioAjenoProyecto) return writeJSON(w, 409, failEnvioAjeno("proyecto " + cc));
        return writeJSON(w, 500, fail(std::string(kErrGuardarProyecto) + s.error()));
    }

    (void)ensureClienteMaster(ruc, cliente, in->direccion);
    (void)guardarDireccionRUC(ruc, cliente, in->direccion, "", false, kFuenteSeleccionCliente);
    writeJSON(w, 200, proyectoGuardado(cc));
}

}  // namespace qz
