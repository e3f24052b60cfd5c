// The claim identity and send start in the rows, this PC's identity and the send record of a guide's folder.
#include "guides/envio_registro.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "guides/artefactos.h"
#include "guides/gre_cdr.h"
#include "guides/gre_gate.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kRegistroFile = "envio_sunat.json";

std::string aleatorio() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string columna(const Row& row, std::string_view clave) {
    if (!row.is_object()) return {};
    auto it = row.find(clave);
    return it == row.end() ? std::string() : anyString(*it);
}

Value campo(const Row& row, std::string_view clave) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(clave);
    return it == row.end() ? Value(nullptr) : *it;
}

std::string registroPath(std::string_view number) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) /
                              platform::nativePath(std::string(kRegistroFile)));
}

// The folder's record; null when there is none, a non-object when it cannot be read as one.
Value leerRegistro(std::string_view number) {
    auto texto = readArtifact(registroPath(number));
    if (!texto) return nullptr;
    auto v = parseLoose(*texto);
    return v && v->is_object() ? *v : Value("ilegible");
}

// The row ids of a guide, ascending, as one text: the guide's identity in the database, which a
// restored database keeps and a guide registered again under the same number does not.
std::string idsDe(const Rows& rows) {
    std::vector<long long> ids;
    for (const Row& row : rows) ids.push_back(anyInt64(campo(row, "id")));
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (long long id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

std::string ticketDeFilas(const Rows& rows) {
    for (const Row& row : rows)
        if (std::string t = trimSpace(columna(row, "ticket_sunat")); !t.empty()) return t;
    return {};
}

struct Registro {
    std::string reclamo, ticket, motivoNoSalio;
    bool iniciado = false, noSalio = false;
    // Whether the first byte of the send was about to be written; records of older programs say
    // nothing of it, and are kept so, since their "began" may have sent.
    std::optional<bool> primerByte;
};

// The record names the guide it belongs to: number, issue date, recipient, row ids and, once
// known, its ticket.
Status escribirRegistro(std::string_view number, const Rows& rows, const Registro& reg) {
    if (rows.empty()) return Err(std::string(kErrSinFilas));
    Value r = {{"reclamo", reg.reclamo},
               {"nro", std::string(number)},
               {"fecha", columna(rows.front(), "fecha")},
               {"destinatario", columna(rows.front(), "destinatario_ruc")},
               {"ids", idsDe(rows)},
               {"ticket", reg.ticket},
               {"envio_iniciado", reg.iniciado}};
    if (reg.primerByte) r["primer_byte"] = *reg.primerByte;
    if (reg.noSalio) {
        r["no_salio"] = true;
        r["motivo_no_salio"] = reg.motivoNoSalio;
    }
    return writeArtifact(registroPath(number), wireJSON(r), kPermisoPrivado);
}

Status escribirRegistro(std::string_view number, const Rows& rows, std::string_view reclamoId, bool iniciado,
                        bool primerByte) {
    Registro reg;
    reg.reclamo = std::string(reclamoId);
    reg.iniciado = iniciado;
    reg.primerByte = primerByte;
    return escribirRegistro(number, rows, reg);
}

// A record this program can read: an object naming its claim (empty for none), issue date and recipient.
bool registroLegible(const Value& r) {
    if (!r.is_object()) return false;
    for (const char* k : {"reclamo", "fecha", "destinatario"})
        if (!r.contains(k) || !r.at(k).is_string()) return false;
    return true;
}

// The record says the send of its claim may have reached SUNAT and nothing of its outcome: its
// first byte was about to be written (a record of an older program: its send began), and neither
// a ticket nor "not sent" followed.
bool registroQuizaEnSunat(const Value& r) {
    // A record that names no claim says no more than the files themselves.
    if (!registroLegible(r) || columna(r, "reclamo").empty() || !columna(r, "ticket").empty() ||
        r.value("no_salio", false))
        return false;
    if (r.contains("primer_byte")) return r.at("primer_byte").is_boolean() && r.at("primer_byte").get<bool>();
    return r.value("envio_iniciado", false);
}

// Moves a record that no longer names the rows' claim out of the way, under a name of its own:
// kept for whoever wants to see it, never read again.
void apartarRegistro(std::string_view number) {
    const std::string destino = platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) /
                                                   ("envio_sunat.apartado-" + std::to_string(std::time(nullptr)) + "-" +
                                                    aleatorio().substr(0, 8) + ".json"));
    std::error_code ec;
    std::filesystem::rename(platform::nativePath(registroPath(number)), platform::nativePath(destino), ec);
}

// This PC's clock, moved by the test-only setting prueba_desfase_reloj_s so tests can run a
// program whose clock is wrong. Only what the program writes for people reads it: every claim
// time and window is the database's.
long long relojPC() {
    long long desfase = 0;
    const std::string t = trimSpace(setting("prueba_desfase_reloj_s"));
    (void)std::from_chars(t.data(), t.data() + t.size(), desfase);
    return static_cast<long long>(std::time(nullptr)) + desfase;
}

std::string textoRegistroDanado(std::string_view number) {
    return "El registro de envío de esta PC está dañado: " + registroPath(number) +
           ". No se envió ni se cambió el estado de la guía. Retire ese archivo de la carpeta de la guía y pulse de "
           "nuevo: si la guía llegó a enviarse lo dicen sus filas en Supabase, no ese archivo.";
}

// The stored XML names this guide: number, issue date and recipient of the rows.
bool xmlDeEstasFilas(std::string_view number, std::string_view xml, const Row& primera) {
    if (!greXMLIdentity(number, xml)) return false;
    const DatosXMLGuia d = greXMLDatos(xml);
    auto fecha = parseFechaEntrada(columna(primera, "fecha"));
    char iso[16] = {0};
    if (fecha) std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", fecha->year, fecha->month, fecha->day);
    return fecha && d.fecha == iso && d.destinatario == trimSpace(columna(primera, "destinatario_ruc"));
}

// How far the test-only suspensions at pause points moved the send's clock, in nanoseconds.
std::atomic<long long>& saltoDeSuspension() {
    static std::atomic<long long> salto{0};
    return salto;
}

bool todas(const Rows& rows, auto&& cumple) {
    if (rows.empty()) return false;
    for (const Row& row : rows)
        if (!cumple(row)) return false;
    return true;
}

}  // namespace

std::string textoParaElPersonal(std::string_view error) {
    const bool relojRechazado = error.find("certificate is not yet valid") != std::string_view::npos ||
                                error.find("certificate has expired") != std::string_view::npos;
    if (relojRechazado && (error.starts_with("SSL certificate problem") || error.starts_with("Supabase")))
        return std::string(kErrRelojDeLaPC);
    if (error.starts_with("Supabase HTTP 5")) return std::string(kErrSupabaseNoResponde);
    return std::string(error);
}

std::string pcIdentity() {
    static const std::string id = [] {
        const std::string path = platform::utf8Path(platform::nativePath(localDataDir()) / "pc_id.txt");
        if (auto t = readArtifact(path); t && trimSpace(*t).size() == 32) return trimSpace(*t);
        std::string nuevo = aleatorio();
        (void)writeArtifact(path, nuevo, kPermisoPrivado);
        // Another process of this PC may have written its own first: the file decides.
        if (auto t = readArtifact(path); t && trimSpace(*t).size() == 32) return trimSpace(*t);
        return nuevo;
    }();
    return id;
}

Value nuevoReclamo(const Rows& rows) {
    const Row primera = rows.empty() ? Row::object() : rows.front();
    return {{"id", aleatorio()},
            {"pc", pcIdentity()},
            {"reclamado_en", relojPC()},  // replaced by the database's clock when the claim is applied
            {"plazo_s", kPlazoReclamoSegundos},
            {"envio_iniciado_en", nullptr},
            {"estado_sunat_anterior", campo(primera, "estado_sunat")},
            {"cdr_mensaje_anterior", campo(primera, "cdr_mensaje")}};
}

ReclamoEnvio reclamoDe(const Rows& rows) {
    ReclamoEnvio r;
    if (rows.empty()) return r;
    Value e = jsonMap(jsonMap(campo(rows.front(), "detalle_json")).value("sunat_envio", Value()));
    if (!e.is_object()) return r;
    r.id = columna(e, "id");
    r.pc = columna(e, "pc");
    r.estadoAnterior = campo(e, "estado_sunat_anterior");
    r.mensajeAnterior = campo(e, "cdr_mensaje_anterior");
    r.reclamadoEn = anyInt64(campo(e, "reclamado_en"));
    r.registraInicio = e.contains("envio_iniciado_en");
    r.iniciadoEn = r.registraInicio ? anyInt64(campo(e, "envio_iniciado_en")) : 0;
    r.primerByteEn = anyInt64(campo(e, "primer_byte_en"));
    r.generacionReclamo = anyInt64(campo(e, "generacion_reclamo"));
    return r;
}

bool reclamadaSinTicket(const Rows& rows) {
    return todas(rows, [](const Row& row) {
        return toUpperU(trimSpace(columna(row, "estado_sunat"))) == kEstadoPendienteCDR &&
               trimSpace(columna(row, "ticket_sunat")).empty();
    });
}

Result<long long> relojBase() {
    Value v;
    if (auto st = rpcJSON("quirsola_reloj_envio", Value::object(), &v); !st) return Err(st.error());
    const long long ahora = anyInt64(campo(v, "ahora"));
    if (ahora <= 0) return Err("Supabase no devolvió la hora");
    return ahora;
}

bool reclamoFresco(const ReclamoEnvio& r, long long ahora) {
    const long long edad = ahora - std::max(r.reclamadoEn, r.iniciadoEn);
    return r.presente() && edad < kSegundosEnvioMasLargo;
}

bool rechazadaAlEnviar(const Rows& rows) {
    return todas(rows, [](const Row& row) {
        return toUpperU(trimSpace(columna(row, "estado_sunat"))) == kEstadoRechazadaEnvio &&
               trimSpace(columna(row, "ticket_sunat")).empty();
    });
}

bool estadoSunatRechazo(std::string_view estadoSunat) {
    const std::string e = toUpperU(trimSpace(estadoSunat));
    return e == kEstadoRechazadaEnvio || e == kEstadoRechazadaSunat;
}

std::string avisoGuiaRechazada(std::string_view nro, const Rows& rows) {
    if (rows.empty()) return "";
    const Row& primera = rows.front();
    if (toUpperU(columna(primera, "estado")).find("ANULAD") != std::string::npos) return "";
    const std::string estado = toUpperU(trimSpace(columna(primera, "estado_sunat")));
    if (!estadoSunatRechazo(estado)) return "";
    std::string motivo;
    if (const std::string codigo = trimSpace(columna(primera, "cdr_codigo")); !codigo.empty()) {
        motivo = " (código " + codigo;
        if (const std::string m = trimSpace(columna(primera, "cdr_mensaje")); !m.empty()) motivo += ": " + m;
        motivo += ")";
    }
    const std::string guia(nro);
    // What each refusal admits: a guide the service refused at its send never reached SUNAT and is
    // annulled internally; one SUNAT refused in its CDR was received, so its cancellation is recorded.
    if (estado == kEstadoRechazadaEnvio)
        return "SUNAT rechazó el envío de la guía " + guia + motivo +
               ": no tiene ni tendrá CDR, PDF ni XML oficial. No la reenvíe ni intente recuperar su CDR: anúlela en "
               "Gestionar guía (anulación interna; restituye el saldo de la OC) y registre una nueva guía desde la OC.";
    return "SUNAT rechazó la guía " + guia + motivo +
           ": no tendrá CDR de aceptación, PDF ni XML oficial. No la reenvíe ni intente recuperar otro CDR: "
           "regularícela en Gestionar guía registrando su baja (restituye el saldo de la OC; se conserva el CDR de "
           "rechazo) y registre una nueva guía desde la OC.";
}

std::string candadoEnvioPath(std::string_view number) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) / ".envio.lock");
}

std::string candadoEnCursoPath(std::string_view number) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) / ".envio_en_curso.lock");
}

Status registrarReclamo(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return escribirRegistro(number, rows, reclamoId, false, false);
}

Status registrarInicioEnvio(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return escribirRegistro(number, rows, reclamoId, true, false);
}

Status marcarPrimerByte(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return escribirRegistro(number, rows, reclamoId, true, true);
}

Status iniciarEnvio(std::string_view number, std::string_view reclamoId) {
    Value v;
    if (auto st = rpcJSON("quirsola_iniciar_envio_guia", Value{{"p_nro", std::string(number)}, {"p_reclamo", std::string(reclamoId)}},
                          &v);
        !st) {
        const std::string propio = mensajeDeLaBase(st.error());
        return Err(propio.empty() ? st.error() : propio);
    }
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó el inicio del envío");
    anotarGeneracionEnvio(v);
    return {};
}

Status marcarPrimerByteEnFilas(std::string_view number, std::string_view reclamoId) {
    Value v;
    if (auto st = rpcJSON("quirsola_marcar_primer_byte_guia",
                          Value{{"p_nro", std::string(number)}, {"p_reclamo", std::string(reclamoId)}}, &v);
        !st) {
        const std::string propio = mensajeDeLaBase(st.error());
        return Err(propio.empty() ? st.error() : propio);
    }
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó el comienzo del envío");
    anotarGeneracionEnvio(v);
    return {};
}

Result<TicketRegistrado> registrarTicketEnvio(std::string_view number, std::string_view reclamoId,
                                              std::string_view ticket) {
    Value v;
    if (auto st = rpcJSON("quirsola_registrar_ticket_envio",
                          Value{{"p_nro", std::string(number)},
                                {"p_reclamo", std::string(reclamoId)},
                                {"p_ticket", std::string(ticket)}},
                          &v);
        !st) {
        const std::string propio = mensajeDeLaBase(st.error());
        return Err(propio.empty() ? st.error() : propio);
    }
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó el ticket");
    anotarGeneracionEnvio(v);
    TicketRegistrado t;
    t.registrado = v.value("registrado", false);
    t.anulada = v.value("anulada", false);
    t.nota = columna(v, "nota");
    return t;
}

void anotarTicketEnvio(std::string_view number, const Rows& rows, std::string_view reclamoId, std::string_view ticket) {
    Value r = leerRegistro(number);
    if (!registroLegible(r) || columna(r, "reclamo") != reclamoId) return;
    Registro reg;
    reg.reclamo = std::string(reclamoId);
    reg.ticket = std::string(ticket);
    reg.iniciado = true;
    reg.primerByte = true;
    (void)escribirRegistro(number, rows, reg);
}

void vincularArchivos(std::string_view number, const Rows& rows, std::string_view ticket) {
    Value r = leerRegistro(number);
    if (!r.is_null() && !(registroLegible(r) && columna(r, "ticket").empty())) return;
    Registro reg;
    reg.reclamo = r.is_null() ? reclamoDe(rows).id : columna(r, "reclamo");
    reg.ticket = std::string(ticket);
    reg.iniciado = r.is_object() && r.value("envio_iniciado", false);
    if (r.is_object() && r.contains("primer_byte") && r.at("primer_byte").is_boolean())
        reg.primerByte = r.at("primer_byte").get<bool>();
    (void)escribirRegistro(number, rows, reg);
}

Result<ArchivosGuia> archivosDeEstaGuia(std::string_view number, const Rows& rows) {
    if (rows.empty()) return Err(std::string(kErrArchivosOtraGuia));
    const std::string diario = [&] {
        auto d = readArtifact(ticketJournal(number));
        return d ? trimSpace(*d) : std::string();
    }();
    const std::string ticketFilas = ticketDeFilas(rows);
    Value r = leerRegistro(number);
    if (!r.is_null() && !registroLegible(r)) return Err(textoRegistroDanado(number));
    if (r.is_object()) {
        const std::string reclamo = columna(r, "reclamo");
        const std::string ticket = columna(r, "ticket");
        // The same ticket in the record and in the rows is the same send, whatever claim the rows
        // carry now (a restored database recovered on another PC with that very ticket).
        const bool mismoReclamo = reclamo.empty() || reclamo == reclamoDe(rows).id ||
                                  (!ticket.empty() && ticket == ticketFilas && r.contains("ids"));
        // Records of older programs name neither the number, the row ids nor the ticket.
        const bool mismaGuia =
            columna(r, "fecha") == columna(rows.front(), "fecha") &&
            columna(r, "destinatario") == columna(rows.front(), "destinatario_ruc") &&
            (!r.contains("nro") || greCanonical(columna(r, "nro")) == greCanonical(number)) &&
            (!r.contains("ids") || columna(r, "ids") == idsDe(rows)) &&
            (ticket.empty() || ticketFilas.empty() || ticket == ticketFilas);
        // A record of an older program that names no claim says no more than the files themselves:
        // the checks of a folder without a record decide.
        const bool soloArchivos = reclamo.empty() && !r.contains("ids");
        const bool coincide = mismoReclamo && mismaGuia;
        if (coincide && !soloArchivos) return ArchivosGuia::Propios;
        const bool quizaEnSunat = !coincide && registroQuizaEnSunat(r) && !localGreCDR(number).presente();
        if (quizaEnSunat && !mismaGuia) return Err(std::string(kErrArchivosOtraGuia));
        if (quizaEnSunat && ticketFilas.empty()) {
            // This PC began a send of these very rows and never learned its outcome, while the rows
            // show it unsent: the database was restored from a copy older than the claim. The send
            // may be at SUNAT whatever the rows say.
            if (greMaySend(rows)) return ArchivosGuia::EnvioDeBaseRestaurada;
            return Err(std::string(kErrEnvioIncierto));
        }
        if (quizaEnSunat) {
            // The rows carry a ticket of their own: they decide, and the record is kept.
        } else if (!coincide && diario.empty() && !localGreCDR(number).presente()) {
            // Nothing of a send is kept here: the claim it names was taken back (or never began)
            // and the rows decide.
            apartarRegistro(number);
        } else if (!coincide) {
            // The rows of this very guide (same ids) show it unsent while this PC keeps its
            // ticket: the database was restored from a copy older than the send.
            // So do rows that carry the send of a PC that knew nothing of it, answered by SUNAT as a
            // number it already holds: the first send's ticket is this PC's.
            if (mismaGuia && r.contains("ids") && ticketFilas.empty() && (greMaySend(rows) || yaEnSunatPorNumero(rows)) &&
                (ticket.empty() || ticket == diario))
                return ArchivosGuia::DeBaseRestaurada;
            return Err(std::string(kErrArchivosOtraGuia));
        }
    }
    // Nothing recorded: files of an older program, which must name this guide to count.
    if (auto xml = readArtifact(greXMLEnvioPath(number)); xml && !xmlDeEstasFilas(number, *xml, rows.front()))
        return Err(std::string(kErrArchivosOtraGuia));
    if (!diario.empty() && !ticketFilas.empty() && diario != ticketFilas) return Err(std::string(kErrArchivosOtraGuia));
    // Rows never sent have no ticket nor CDR of their own.
    if (greMaySend(rows) && (!diario.empty() || localGreCDR(number).presente()))
        return Err(std::string(kErrArchivosOtraGuia));
    return ArchivosGuia::Propios;
}

void reiniciarRegistro(std::string_view number, const Rows& rows, std::string_view ticket) {
    Registro reg;
    reg.ticket = std::string(ticket);
    (void)escribirRegistro(number, rows, reg);
}

namespace {

// Takes the claim back with the release's arguments (`args` beside the guide and the claim) and,
// when it was taken back, sets aside the folder's record of it: that record would otherwise make
// the guide's own rows look like another guide's.
Result<bool> tomarReclamoDeVuelta(std::string_view number, const Rows& rows, std::string_view reclamoId, Value args) {
    if (reclamoId.empty()) return false;
    args["p_nro"] = std::string(number);
    args["p_reclamo"] = std::string(reclamoId);
    Value v;
    if (auto st = rpcJSON("quirsola_liberar_reclamo_guia", args, &v); !st) return Err(st.error());
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó la liberación de la guía");
    const bool liberada = v.value("liberada", false);
    if (Value reg = leerRegistro(number); liberada && registroLegible(reg) && columna(reg, "reclamo") == reclamoId)
        reiniciarRegistro(number, rows, "");
    return liberada;
}

}  // namespace

Result<bool> liberarReclamo(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return tomarReclamoDeVuelta(number, rows, reclamoId, Value::object());
}

Status registrarNoEnviada(std::string_view number, const Rows& rows, std::string_view reclamoId,
                          std::string_view motivo, bool sinMarca) {
    Registro reg;
    reg.reclamo = std::string(reclamoId);
    reg.iniciado = true;
    reg.primerByte = false;
    reg.noSalio = true;
    reg.motivoNoSalio = std::string(motivo);
    // First in the folder: should the database not answer now, this PC still knows.
    (void)escribirRegistro(number, rows, reg);
    Value v;
    if (auto st = rpcJSON("quirsola_liberar_reclamo_guia",
                          Value{{"p_nro", std::string(number)},
                                {"p_reclamo", std::string(reclamoId)},
                                {"p_no_salio", true},
                                {"p_motivo", std::string(motivo)},
                                {"p_sin_marca", sinMarca}},
                          &v);
        !st)
        return st;
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó que la guía no se envió");
    // The record keeps naming the claim as not sent: a database restored to a copy that still shows
    // it begun is told again, instead of the claim looking like another PC's send in flight. Once
    // the rows carry another claim, the record is set aside like any other.
    return {};
}

bool reclamoVencidoSinMarca(const ReclamoEnvio& r, long long ahora) {
    return r.presente() && r.registraInicio && r.iniciadoEn > 0 && r.primerByteEn == 0 && r.generacionReclamo > 0 &&
           ahora - r.iniciadoEn >= kLimiteInicioEnvioSegundos && !reclamoAnteriorARestauracion(r);
}

Result<bool> liberarReclamoVencido(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return tomarReclamoDeVuelta(number, rows, reclamoId,
                                Value{{"p_motivo", std::string(kMotivoReclamoVencido)}, {"p_vencido", true}});
}

bool yaEnSunatPorNumero(const Rows& rows) {
    return reclamadaSinTicket(rows) && todas(rows, [](const Row& row) {
               const std::string codigo = trimSpace(columna(row, "cdr_codigo"));
               return std::find(std::begin(kCodigosYaRegistrada), std::end(kCodigosYaRegistrada), codigo) !=
                      std::end(kCodigosYaRegistrada);
           });
}

std::vector<std::string> numerosConEnvio(const std::vector<std::string>& numeros) {
    std::vector<std::string> enviados;
    for (const std::string& n : numeros) {
        auto diario = readArtifact(ticketJournal(n));
        const Value r = leerRegistro(n);
        if ((diario && !trimSpace(*diario).empty()) || localGreCDR(n).presente() || registroQuizaEnSunat(r) ||
            (registroLegible(r) && !columna(r, "ticket").empty()))
            enviados.push_back(n);
    }
    return enviados;
}

std::optional<std::string> noEnviadaPendiente(std::string_view number, const Rows& rows) {
    Value r = leerRegistro(number);
    if (!registroLegible(r)) return std::nullopt;
    const ReclamoEnvio rec = reclamoDe(rows);
    if (!rec.presente() || columna(r, "reclamo") != rec.id || !reclamadaSinTicket(rows)) return std::nullopt;
    if (r.value("no_salio", false)) return columna(r, "motivo_no_salio");
    // A record of this program names the claim and says its first byte was never about to be
    // written: the program ended before (or while connecting), and nothing left this PC. Only
    // a begun send of this PC's own claim is taken so; one not begun is released as such.
    const bool sinPrimerByte = r.contains("primer_byte") && r.at("primer_byte").is_boolean() &&
                               !r.at("primer_byte").get<bool>() && columna(r, "ticket").empty();
    if (sinPrimerByte && rec.iniciadoEn != 0 && rec.primerByteEn == 0 && rec.pc == pcIdentity() &&
        !localGreCDR(number).presente())
        return std::string(kMotivoSinPrimerByte);
    return std::nullopt;
}

bool envioQuizaEnSunat(std::string_view number, const Rows& rows) {
    Value r = leerRegistro(number);
    if (!registroQuizaEnSunat(r) || localGreCDR(number).presente() || rows.empty()) return false;
    // A ticket, or the service's refusal at the send, is the outcome the record lacks.
    if (!ticketDeFilas(rows).empty() || rechazadaAlEnviar(rows)) return false;
    // Only a record of these very rows: same row ids (or, from an older program, same issue date
    // and recipient).
    return columna(r, "fecha") == columna(rows.front(), "fecha") &&
           columna(r, "destinatario") == columna(rows.front(), "destinatario_ruc") &&
           (!r.contains("ids") || columna(r, "ids") == idsDe(rows));
}

std::string reclamoDelRegistro(std::string_view number) {
    Value r = leerRegistro(number);
    return registroLegible(r) ? columna(r, "reclamo") : std::string();
}

Result<bool> restaurarEnvioIncierto(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    if (reclamoId.empty() || rows.empty()) return false;
    Value v;
    if (auto st = rpcJSON("quirsola_restaurar_envio_guia",
                          Value{{"p_nro", std::string(number)},
                                {"p_reclamo", std::string(reclamoId)},
                                {"p_pc", pcIdentity()},
                                {"p_ids", idsDe(rows)},
                                {"p_nota", std::string(kNotaEnvioRestaurado)}},
                          &v);
        !st)
        return Err(st.error());
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó el registro del envío");
    anotarGeneracionEnvio(v);
    return v.value("restaurada", false);
}

bool registroNombraReclamo(std::string_view number, std::string_view reclamoId) {
    Value r = leerRegistro(number);
    return !reclamoId.empty() && registroLegible(r) && columna(r, "reclamo") == reclamoId;
}

Status recuperarDeBaseRestaurada(std::string_view number, const Rows& rows, std::string_view ticket) {
    // As the send made them: rows the copy shows unsent are claimed again first; the ticket then
    // goes in with the note, in a call of its own, as the database takes a ticket only on claimed rows.
    Rows reclamadas = rows;
    if (greMaySend(reclamadas)) {
        if (auto st = greRowGuard(number, reclamadas, Value{{"estado_sunat", std::string(kEstadoPendienteCDR)}}); !st)
            return st;
        for (Row& f : reclamadas) f["estado_sunat"] = std::string(kEstadoPendienteCDR);
    }
    if (auto st = greRowGuard(number, reclamadas,
                              Value{{"ticket_sunat", std::string(ticket)}, {"cdr_mensaje", std::string(kNotaBaseRestaurada)}});
        !st)
        return st;
    reiniciarRegistro(number, rows, ticket);
    return {};
}

void pausaDePrueba(std::string_view punto) {
    const std::string puntos = "," + trimSpace(setting("prueba_pausas")) + ",";
    if (puntos.find("," + std::string(punto) + ",") == std::string::npos) return;
    // The test learns the program reached the point from this file, and lets it go on by removing it.
    const std::string marca = platform::utf8Path(platform::nativePath(localDataDir()) / ("pausa_" + std::string(punto)));
    (void)writeArtifact(marca, "", kPermisoPrivado);
    std::error_code ec;
    for (int i = 0; i < 6000 && std::filesystem::exists(platform::nativePath(marca), ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long suspension = 0;
    const std::string t = trimSpace(setting("prueba_suspension_s"));
    if (auto [p, e] = std::from_chars(t.data(), t.data() + t.size(), suspension); e == std::errc() && suspension > 0)
        saltoDeSuspension() += suspension * 1000000000LL;
}

platform::BootClock::duration saltoRelojEnvio() { return platform::BootClock::duration(saltoDeSuspension().load()); }

platform::BootClock::time_point relojEnvio() { return platform::BootClock::now() + saltoRelojEnvio(); }

}  // namespace qz
