// What a PC knows of its guides' sends, written back into their rows on every action and into a
// database found restored from an older copy (by the send generation it answers), before that PC
// sends or annuls anything.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include <re2/re2.h>

#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/rest.h"
#include "frame/writers.h"
#include "guides/artefactos.h"
#include "guides/envio_registro.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"
#include "platform/file_lock.h"
#include "platform/paths.h"

namespace qz {

namespace {

std::string columna(const Row& row, std::string_view clave) {
    if (!row.is_object()) return {};
    auto it = row.find(clave);
    return it == row.end() ? std::string() : anyString(*it);
}

long long entero(const Value& v, std::string_view clave) {
    if (!v.is_object()) return 0;
    auto it = v.find(clave);
    return it == v.end() ? 0 : anyInt64(*it);
}

// The highest send generation of the database this PC saw, kept in its data folder (apart from
// the guides' folders, which a synced or copied Documents folder may bring back older).
std::string generacionPath() { return platform::utf8Path(platform::nativePath(localDataDir()) / "generacion_envios.txt"); }

std::mutex& generacionMutex() {
    static std::mutex mu;
    return mu;
}

long long leerGeneracion() {
    auto t = readArtifact(generacionPath());
    if (!t) return 0;
    const std::string v = trimSpace(*t);
    long long g = 0;
    (void)std::from_chars(v.data(), v.data() + v.size(), g);
    return g;
}

void fijarGeneracion(long long g) { (void)writeArtifact(generacionPath(), std::to_string(g), kPermisoPrivado); }

// Raises the highest generation seen to the one a database answer carries.
void anotarGeneracionLocal(const Value& respuesta) {
    const long long g = entero(respuesta, "generacion");
    if (g <= 0) return;
    std::lock_guard lock(generacionMutex());
    if (g > leerGeneracion()) fijarGeneracion(g);
}

}  // namespace

void anotarGeneracionEnvio(const Value& respuesta) { anotarGeneracionLocal(respuesta); }

namespace {

// Whether this program found the database restored from an older copy.
std::atomic<bool>& restauradaEnEsteArranque() {
    static std::atomic<bool> vista{false};
    return vista;
}
bool baseVistaRestaurada() { return restauradaEnEsteArranque().load(); }

// The generation the database answered after its latest restore found by any PC, as its last
// clock read said.
std::atomic<long long>& restauradaHasta() {
    static std::atomic<long long> hasta{0};
    return hasta;
}

// The latest restore of the database this PC learned of, kept beside the highest generation.
std::string restauracionPath() {
    return platform::utf8Path(platform::nativePath(localDataDir()) / "restauracion_envios.txt");
}
// -1 when this PC never looked: the restores before then are no news to it.
long long restauracionVista() {
    auto t = readArtifact(restauracionPath());
    if (!t) return -1;
    const std::string v = trimSpace(*t);
    long long n = 0;
    (void)std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
}

// Reads the rows again and checks them: every step that changed them decides on what they say now.
Status releerFilas(std::string_view number, Rows& rows) {
    auto leidas = buscarFilasGuia(number, "*");
    if (!leidas) return Err(leidas.error());
    if (auto st = checkGreRows(number, *leidas); !st) return st;
    rows = std::move(*leidas);
    return {};
}

// asentarConocimiento with whether its failure is the database's (a write not made or not
// confirmed) rather than what the folder is (another guide's, damaged, or rows that no longer
// admit what it knows).
Result<std::string> asentar(std::string_view number, Rows& rows, bool& fallaDeLaBase) {
    fallaDeLaBase = false;
    std::string nota;
    auto archivos = archivosDeEstaGuia(number, rows);
    if (!archivos) return Err(archivos.error());
    auto deLaBase = [&](const std::string& texto) -> Result<std::string> {
        fallaDeLaBase = true;
        return Err(texto);
    };
    if (*archivos == ArchivosGuia::DeBaseRestaurada) {
        // This PC sent it: its ticket goes into the rows, and the guide is recovered, never sent again.
        auto diario = recoveryTicket(number, rows);
        if (!diario) return Err(diario.error());
        if (auto st = recuperarDeBaseRestaurada(number, rows, *diario); !st)
            return deLaBase(std::string(kNotaBaseRestaurada) + " No se pudo guardar el ticket en Supabase: " + st.error());
        if (auto st = releerFilas(number, rows); !st) return deLaBase(st.error());
        nota = std::string(kNotaBaseRestaurada);
    }
    ReclamoEnvio rec = reclamoDe(rows);
    // The rows carry this PC's claim without the ticket its send got (written first in the
    // folder; the database lost it or never answered): the ticket goes in.
    if (*archivos == ArchivosGuia::Propios && rec.presente() && reclamadaSinTicket(rows) &&
        reclamoDelRegistro(number) == rec.id) {
        auto diario = recoveryTicket(number, rows);
        if (diario && !diario->empty()) {
            auto puesto = registrarTicketEnvio(number, rec.id, *diario);
            if (!puesto) return deLaBase("Esta PC guarda el ticket " + *diario + " de esta guía, pero no pudo registrarlo en Supabase: " + puesto.error());
            if (auto st = releerFilas(number, rows); !st) return deLaBase(st.error());
            rec = reclamoDe(rows);
        }
    }
    // The rows lack the start, or the mark of the first byte, of a send this PC's folder says may
    // be at SUNAT (a database restored from an older copy lost it).
    const bool inicioPerdido =
        *archivos == ArchivosGuia::EnvioDeBaseRestaurada ||
        (rec.presente() && (rec.envioNoIniciado() || (rec.registraInicio && rec.primerByteEn == 0)) &&
         reclamoDelRegistro(number) == rec.id && reclamadaSinTicket(rows) && envioQuizaEnSunat(number, rows));
    if (inicioPerdido) {
        auto puesto = restaurarEnvioIncierto(number, rows, reclamoDelRegistro(number));
        if (!puesto) return deLaBase(std::string(kErrEnvioIncierto) + " No se pudo registrarlo en Supabase: " + puesto.error());
        if (!*puesto) return Err(std::string(kErrEnvioIncierto));
        if (auto st = releerFilas(number, rows); !st) return deLaBase(st.error());
        nota = std::string(kNotaEnvioRestaurado);
    }
    // This PC knows the send of the rows' claim never left, and the rows are still to be told. Once
    // this program found the database restored, rows without the mark of a first byte may have
    // lost it: only a record written after the fact still proves the send never left.
    auto motivo = noEnviadaPendiente(number, rows);
    if (motivo && *motivo == kMotivoSinPrimerByte && baseVistaRestaurada()) motivo.reset();
    if (motivo) {
        const bool sinMarca = *motivo == kMotivoSinPrimerByte;
        if (auto st = registrarNoEnviada(number, rows, reclamoDe(rows).id, *motivo, sinMarca); !st)
            return deLaBase("Esta PC sabe que la guía no se envió, pero aún no pudo registrarlo en Supabase (" +
                            st.error() + "); no se envió. Pulse de nuevo cuando Supabase responda.");
        if (auto st = releerFilas(number, rows); !st) return deLaBase(st.error());
    }
    // A begun claim of any PC whose rows prove it never left (its first byte never marked within
    // its bound, the claim newer than the latest restore) is released, so the guide is sendable
    // again and never taken for one that may be at SUNAT. A send this PC's folder says may be at
    // SUNAT is not released on the rows' word.
    if (ReclamoEnvio vencido = reclamoDe(rows); vencido.presente() && vencido.primerByteEn == 0 &&
                                               vencido.iniciadoEn > 0 && reclamadaSinTicket(rows) &&
                                               !envioQuizaEnSunat(number, rows)) {
        auto ahora = relojBase();
        if (!ahora) return deLaBase(ahora.error());
        if (reclamoVencidoSinMarca(vencido, *ahora)) {
            auto liberada = liberarReclamoVencido(number, rows, vencido.id);
            if (!liberada) return deLaBase(liberada.error());
            if (auto st = releerFilas(number, rows); !st) return deLaBase(st.error());
        }
    }
    return nota;
}

// What is now true of the guide pressed, once what this PC knows is in its rows: said with the
// notice of a restore, so staff know whether it was sent.
std::string estadoTrasRestaurar(std::string_view number) {
    auto rows = buscarFilasGuia(number, "*");
    if (!rows || rows->empty()) return "";
    const std::string nro(number);
    std::string ticket;
    for (const Row& f : *rows)
        if (std::string t = trimSpace(columna(f, "ticket_sunat")); !t.empty()) ticket = t;
    if (toUpperU(columna(rows->front(), "estado")).find("ANULAD") != std::string::npos)
        return " La guía " + nro + " figura anulada.";
    if (!ticket.empty())
        return " La guía " + nro + " figura enviada a SUNAT con el ticket " + ticket +
               ": no la envíe de nuevo; pulse Recuperar CDR / PDF para obtener su CDR.";
    if (reclamadaSinTicket(*rows))
        return " La guía " + nro + " puede estar ya en SUNAT (su envío empezó y no se conoce su resultado): no la envíe "
               "de nuevo; obtenga su ticket en el panel de APIsPERÚ y regístrelo con \"Ticket manual\".";
    if (greMaySend(*rows))
        return " Esta PC no sabe de ningún envío de la guía " + nro +
               ": figura sin enviar y puede enviarla; si otra PC la envió, esa PC lo registrará al abrirse.";
    return "";
}

// Writes back what this PC's folders know of every guide they hold but `propia`, and the numbers
// they show sent. False when something of it could not be written to the database (detalle says
// what).
bool asentarCarpetas(std::string& detalle, std::string_view propia) {
    std::vector<std::string> numeros;
    for (const std::string& carpeta : guiasConArchivosDeEnvio())
        if (std::string n = normalizarNroGuiaEntrada(carpeta); RE2::FullMatch(n, patterns().guia)) numeros.push_back(n);
    std::vector<std::string> aAsentar = numeros;
    std::erase(aAsentar, std::string(propia));
    // Numbering never gives again a number this PC knows SUNAT holds, though a restored database
    // lost its guide.
    if (std::vector<std::string> enviados = numerosConEnvio(numeros); !enviados.empty()) {
        Value lista = Value::array();
        for (const std::string& n : enviados) lista.push_back(n);
        Value r;
        if (auto st = rpcJSON("quirsola_registrar_numeros_enviados", Value{{"p_nros", std::move(lista)}}, &r); !st) {
            detalle = st.error();
            return false;
        }
    }
    bool completo = true;
    // The rows are read a block of guides at a time; each guide is then settled under its turns,
    // on rows read again inside them.
    constexpr size_t kBloque = 50;
    for (size_t desde = 0; desde < aAsentar.size(); desde += kBloque) {
        std::string lista;
        for (size_t i = desde; i < std::min(aAsentar.size(), desde + kBloque); ++i)
            lista += (lista.empty() ? "" : ",") + aAsentar[i];
        auto leidas = fetchFilteredRows("bd_guias", "id,nro_guia,estado_sunat,ticket_sunat", "id.asc", 1000,
                                        {{"nro_guia", {"in.(" + lista + ")"}}});
        if (!leidas) {
            detalle = leidas.error();
            return false;
        }
        // Rows that carry a ticket already hold all a folder can tell them.
        std::vector<std::string> presentes;
        for (const Row& f : *leidas)
            if (trimSpace(columna(f, "ticket_sunat")).empty()) presentes.push_back(columna(f, "nro_guia"));
        std::sort(presentes.begin(), presentes.end());
        presentes.erase(std::unique(presentes.begin(), presentes.end()), presentes.end());
        for (const std::string& number : presentes) {
            std::lock_guard<std::mutex> porGuia(guideEmissionLock(number));
            platform::FileLock candado(candadoEnvioPath(number));
            // A send of another program of this PC is in flight: that program writes its own outcome.
            platform::FileLock enCurso(candadoEnCursoPath(number), false);
            if (!candado.error().empty() || enCurso.busy() || !enCurso.error().empty()) continue;
            auto rows = buscarFilasGuia(number, "*");
            if (!rows) {
                detalle = number + ": " + rows.error();
                return false;
            }
            if (rows->empty() || !checkGreRows(number, *rows)) continue;
            bool fallaDeLaBase = false;
            if (auto r = asentar(number, *rows, fallaDeLaBase); !r && fallaDeLaBase) {
                detalle = number + ": " + r.error();
                completo = false;
            }
        }
    }
    return completo;
}

}  // namespace

Result<std::string> asentarConocimiento(std::string_view number, Rows& rows) {
    bool fallaDeLaBase = false;
    return asentar(number, rows, fallaDeLaBase);
}

bool reclamoAnteriorARestauracion(const ReclamoEnvio& r) {
    const long long hasta = restauradaHasta().load();
    return r.presente() && hasta > 0 && r.generacionReclamo <= hasta;
}

Status asegurarBaseAlDia(std::string* aviso, std::string_view propia) {
    static std::mutex mu;
    static bool asentadas = false;
    Value v;
    // A database that does not answer fails the action's own reads and writes.
    if (auto st = rpcJSON("quirsola_reloj_envio", Value::object(), &v); !st) return {};
    long long actual = entero(v, "generacion");
    std::lock_guard lock(mu);
    const long long vista = leerGeneracion();
    // Found here (the database answers less than this PC saw), or by another PC since this one
    // last looked.
    const long long restauracionAntes = restauracionVista();
    const bool restaurada =
        actual < vista || (restauracionAntes >= 0 && entero(v, "restauracion") > restauracionAntes);
    restauradaHasta() = entero(v, "restaurada_hasta");
    // Whether this PC is the one that recorded the restore: the others that find it later write
    // back what they know and go on with their action.
    bool registradaAqui = false;
    if (actual < vista) {
        Value r;
        if (auto st = rpcJSON("quirsola_registrar_restauracion_envios",
                              Value{{"p_vista", vista}, {"p_conocida", std::max(restauracionAntes, 0LL)}}, &r);
            !st)
            return Err(std::string(kErrBaseRestaurada) + st.error());
        registradaAqui = r.is_object() && r.value("registrada", false);
        // Read again: the restore recorded, by this PC or another that found it first.
        Value otra;
        if (auto st = rpcJSON("quirsola_reloj_envio", Value::object(), &otra); st) v = otra;
        actual = entero(v, "generacion");
        restauradaHasta() = entero(v, "restaurada_hasta");
    }
    if (!restaurada && asentadas) {
        anotarGeneracionLocal(v);
        return {};
    }
    if (restaurada) restauradaEnEsteArranque() = true;
    std::string detalle;
    // Without a restore the guide pressed is left to the action, which settles it and tells what it
    // wrote; a restore found settles it with the rest, before its notice says what is true of it.
    if (!asentarCarpetas(detalle, restaurada ? std::string_view() : propia)) {
        if (!restaurada) return {};  // written back at the next action
        return Err(std::string(kErrBaseRestaurada) + detalle);
    }
    asentadas = true;
    // The database's generations went on past what this PC saw when it recorded the restore.
    anotarGeneracionLocal(v);
    (void)writeArtifact(restauracionPath(), std::to_string(entero(v, "restauracion")), kPermisoPrivado);
    if (registradaAqui && aviso) {
        *aviso = std::string(kAvisoBaseRestaurada);
        if (!propia.empty()) *aviso += estadoTrasRestaurar(propia);
    }
    return {};
}

}  // namespace qz
