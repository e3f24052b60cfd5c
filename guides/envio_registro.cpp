// The claim identity and send start in the rows, this PC's identity and the send record of a guide's folder.
#include "guides/envio_registro.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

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

Status escribirRegistro(std::string_view number, const Rows& rows, std::string_view reclamoId, bool iniciado) {
    if (rows.empty()) return Err(std::string(kErrSinFilas));
    Value r = {{"reclamo", std::string(reclamoId)},
               {"fecha", columna(rows.front(), "fecha")},
               {"destinatario", columna(rows.front(), "destinatario_ruc")},
               {"envio_iniciado", iniciado}};
    return writeArtifact(registroPath(number), wireJSON(r), kPermisoPrivado);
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

bool todas(const Rows& rows, auto&& cumple) {
    if (rows.empty()) return false;
    for (const Row& row : rows)
        if (!cumple(row)) return false;
    return true;
}

}  // namespace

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

std::string candadoEnvioPath(std::string_view number) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) / ".envio.lock");
}

std::string candadoEnCursoPath(std::string_view number) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) / ".envio_en_curso.lock");
}

Status registrarInicioEnvio(std::string_view number, const Rows& rows, std::string_view reclamoId) {
    return escribirRegistro(number, rows, reclamoId, true);
}

Status iniciarEnvio(std::string_view number, std::string_view reclamoId) {
    Value v;
    if (auto st = rpcJSON("quirsola_iniciar_envio_guia", Value{{"p_nro", std::string(number)}, {"p_reclamo", std::string(reclamoId)}},
                          &v);
        !st)
        return st;
    if (!v.is_object() || !v.value("ok", false)) return Err("Supabase no confirmó el inicio del envío");
    return {};
}

void vincularArchivos(std::string_view number, const Rows& rows) {
    if (!leerRegistro(number).is_null()) return;
    (void)escribirRegistro(number, rows, reclamoDe(rows).id, false);
}

Status archivosDeEstaGuia(std::string_view number, const Rows& rows) {
    if (rows.empty()) return Err(std::string(kErrArchivosOtraGuia));
    Value r = leerRegistro(number);
    if (!r.is_null() && !r.is_object()) return Err(textoRegistroDanado(number));
    if (r.is_null()) {
        // Nothing recorded: files of an older program, which must name this guide to count.
        if (auto xml = readArtifact(greXMLEnvioPath(number)); xml && !xmlDeEstasFilas(number, *xml, rows.front()))
            return Err(std::string(kErrArchivosOtraGuia));
        // Rows never sent have no ticket nor CDR of their own.
        if (greMaySend(rows)) {
            auto diario = readArtifact(ticketJournal(number));
            if ((diario && !trimSpace(*diario).empty()) || localGreCDR(number).presente())
                return Err(std::string(kErrArchivosOtraGuia));
        }
        return {};
    }
    const std::string reclamo = columna(r, "reclamo");
    if (!reclamo.empty() && reclamo != reclamoDe(rows).id) return Err(std::string(kErrArchivosOtraGuia));
    if (columna(r, "fecha") != columna(rows.front(), "fecha") ||
        columna(r, "destinatario") != columna(rows.front(), "destinatario_ruc"))
        return Err(std::string(kErrArchivosOtraGuia));
    return {};
}

Status liberarReclamo(std::string_view number, const Rows& rows) {
    if (rows.empty()) return Err(std::string(kErrSinFilas));
    const ReclamoEnvio r = reclamoDe(rows);
    Value detalle = jsonMap(campo(rows.front(), "detalle_json"));
    if (!detalle.is_object()) detalle = Value::object();
    for (const char* k : {"sunat_payload", "sunat_payload_guardado_en", "sunat_envio"}) detalle.erase(k);
    if (auto st = greRowGuard(number, rows,
                              Value{{"detalle_json", detalle},
                                    {"estado_sunat", r.estadoAnterior},
                                    {"cdr_mensaje", r.mensajeAnterior}});
        !st)
        return st;
    // The folder's record of the claim taken back would otherwise make the guide's own rows look
    // like another guide's.
    if (Value reg = leerRegistro(number); reg.is_object() && !r.id.empty() && columna(reg, "reclamo") == r.id)
        (void)escribirRegistro(number, rows, "", false);
    return {};
}

}  // namespace qz
