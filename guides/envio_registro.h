// Who sends a guide and whether its send began: the claim's identity and the start of its send
// kept in the guide's rows (on the database's clock), this PC's identity, and the send record kept
// in the guide's folder. The rows alone tell a claim that never sent from one whose send may be at
// SUNAT; the folder's record (claim, number, issue date, recipient, row ids, ticket) tells the
// folder of this guide from that of an older guide of the same number, and keeps what this PC
// knows of a send that never left until the rows are told.
//
// The states a guide goes through, and who moves it:
//
//   registered, sendable   estado REGISTRADA INTERNA/INTERNA, estado_sunat empty or a not-sent text,
//                          no ticket, no stored JSON. Written by quirsola_crear_guia.
//      -> claimed          by the emission request of one PC (claimGre: compare-and-set; the rows
//                          get the JSON, "PENDIENTE CDR" and sunat_envio {id, pc, reclamado_en}).
//                          A claim that reaches the rows more than plazo_s seconds after its write
//                          began is refused by the database (the request has given up by then).
//                          The database sets reclamado_en to its own clock and envio_iniciado_en null.
//      -> annulled         ANULAR_INTERNA (quirsola_restituir_guia_v48).
//   claimed, not begun     The PC writes its send record naming that claim id (not begun), and then
//                          quirsola_iniciar_envio_guia records in the rows that the send of that
//                          claim began (compare-and-set on the claim id); without it nothing is sent.
//                          Only once the rows hold the start does the record say "began".
//      -> sendable         released by quirsola_liberar_reclamo_guia, a compare-and-set on the claim
//                          id seen and the send not begun, never decided on rows read before: by a
//                          request of a program carrying the PC identity named in the claim at once,
//                          by any PC once the claim is older than the longest send. The write of the
//                          claim outlived its request, or the program stopped between claim and send.
//                          Nothing was sent. A release that finds the send begun changes nothing.
//      -> annulled         ANULAR_INTERNA at any age; BAJA is refused: the rows show it never sent.
//   claimed, begun         The request writes its first byte within kLimiteInicioEnvioSegundos of the
//                          start, on a clock that counts a suspended PC (relojEnvio), checked again
//                          once the connection is ready; just before that byte the rows are marked
//                          "first byte about to be written" (quirsola_marcar_primer_byte_guia, a
//                          compare-and-set that also holds the bound on the database's clock), then
//                          the folder's record (primer_byte), or nothing is sent. A connection that
//                          waited for those marks longer than a server keeps an idle one is not
//                          written on: the request goes on a new connection, its bound checked again.
//      -> sendable         the sending request knows its request never left or the service did nothing
//                          with it (connection, TLS or DNS failure, connect time-out, the bound of
//                          the start passed, 401/403, 429, the start's own answer lost): it records
//                          "not sent" in its folder's record and then in the rows
//                          (quirsola_liberar_reclamo_guia with p_no_salio, compare-and-set on its
//                          claim id). When the database does not answer, the next press or recovery
//                          on that PC records it. The program ended before the mark (during the
//                          connection or TLS, or between the start and the record's "began"): the
//                          next press or recovery of that PC finds its begun claim without the rows'
//                          mark and a record that names it without its own, and records it as not
//                          sent in the same way (p_sin_marca: the release holds only while the rows
//                          carry no mark). A record without the mark beside rows that carry it is a
//                          copy taken before the mark: it proves nothing, and the guide may be at SUNAT.
//                          Any PC, its folder lost or never there, releases a begun claim whose rows
//                          carry no mark once the bound of its start passed on the database's clock
//                          (no mark can be written then), when the claim is newer than the latest
//                          restore found (p_vencido: reclamoVencidoSinMarca).
//      -> annulled, true   a BAJA recorded meanwhile by another PC for a send this program then
//                          knows never left: the rows become an internal annulment with a note.
//      -> ticket stored    the send answered a ticket (journal, the folder's record, then the rows
//                          through quirsola_registrar_ticket_envio).
//      -> live after annul the ticket came after another PC annulled the guide (a BAJA of a send it
//                          took as uncertain): the rows keep the annulment and its balances, carry
//                          the ticket and kEstadoVigenteTrasAnular with a note: SUNAT holds the
//                          guide live and it is to be cancelled in SUNAT SOL.
//      -> refused at send  the send answered success false with a code other than 1032/1033, or a
//                          400/422 whose body is the service's list of refusals: estado_sunat
//                          "RECHAZADA AL ENVIAR", cdr_codigo/cdr_mensaje the service's.
//      stays claimed       any other failure after the send began (time-out, 5xx, cut answer, no
//                          ticket, 1032/1033: SUNAT holds the number, kAvisoYaEnSunat kept in
//                          cdr_mensaje, and the PC keeping the first send's ticket writes it in): the
//                          guide may be at SUNAT; only a ticket (journal or "Ticket manual") or a
//                          BAJA moves it. A PC whose folder's record does not name the claim sees it
//                          as "Envío en curso en otra PC" while the claim is younger than
//                          kSegundosEnvioMasLargo by the database's clock (whatever PC identity it
//                          carries: a PC set up from a copy of another's data shares it), and neither
//                          ANULAR_INTERNA nor BAJA is accepted then; older, it is uncertain. Another
//                          program of the sending PC is told "Envío en curso en esta PC" while the
//                          send's request holds the folder's in-flight lock (a recovery does not).
//   ticket stored          -> accepted / rejected: recovery with a CDR that names the guide.
//   refused at send        -> annulled: ANULAR_INTERNA. Never sent again.
//   accepted               -> accepted (same CDR again); -> annulled: BAJA; returns keep it accepted.
//   rejected               -> accepted (a later CDR 0); -> annulled: BAJA.
//   annulled               final.
//
// The folder against the rows, in every state: a record whose claim the rows no longer carry, with
// neither ticket nor CDR in the folder, is set aside (renamed) and the rows decide, unless it says
// its send may be at SUNAT (marked "first byte about to be written", or from an older program
// "began", with no ticket nor "not sent" after): such a record is never set aside. A folder whose
// ticket belongs to these very rows (same row ids, number, date, recipient) while they show the
// guide unsent (a database restored from a copy older than the send) has that ticket written into
// the rows and is recovered, never sent again. A record that may be at SUNAT for these very rows
// while they show them unsent, or carry its claim with the start not recorded (restored from a
// copy taken before the send, or at the claim), has its claim written back into the rows as begun
// (quirsola_restaurar_envio_guia, a compare-and-set, with the mark of its first byte): the guide is
// "claimed, begun" for every PC, moved only by a ticket or a BAJA, and this PC never releases that
// claim on the rows' word. A record and rows with the same ticket are the same send, whatever
// claim the rows carry. Any other disagreement is "otra guía", or, for a record that may be at
// SUNAT beside rows without a ticket, kErrEnvioIncierto.
//
// What a PC knows goes back into the rows (asentarConocimiento) on every press, regularisation and
// management page of the guide, and for every guide its folders hold at the first such action of
// a program. Every step the rows record takes the database's next send generation; each PC keeps
// the highest it saw in its data folder, and a program that finds the database's lower (restored
// from an older copy) writes back what its folders know of every guide before it sends or annuls
// anything, and tells staff so.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"
#include "frame/value.h"
#include "platform/boot_clock.h"

namespace qz {

inline constexpr std::string_view kEstadoRechazadaEnvio = "RECHAZADA AL ENVIAR";
// A refusing CDR recovered for the guide: SUNAT received it and refused it.
inline constexpr std::string_view kEstadoRechazadaSunat = "RECHAZADA SUNAT";
inline constexpr std::string_view kErrEnvioOtraPC = "Envío en curso en otra PC: espere y use Recuperar CDR / PDF.";
inline constexpr std::string_view kErrEnvioEstaPC =
    "Envío en curso en esta PC: espere a que termine y use Recuperar CDR / PDF.";
inline constexpr std::string_view kErrArchivosOtraGuia =
    "Los archivos de esta PC pertenecen a otra guía con el mismo número; verifique en SUNAT SOL.";
// Put before the service's own text whenever a send may have reached SUNAT without a ticket here.
inline constexpr std::string_view kAvisoPuedeEstarEnSunat =
    "La guía puede estar ya en SUNAT: no la envíe de nuevo. Obtenga su ticket en el panel de APIsPERÚ y "
    "regístrelo con \"Ticket manual\" para recuperar el CDR. Respuesta del servicio: ";
// A folder whose send of these rows may be at SUNAT while the rows show the guide unsent, or
// carry another claim: nothing is sent again.
inline constexpr std::string_view kErrEnvioIncierto =
    "Esta PC empezó a enviar esta guía y no supo su resultado: la guía puede estar ya en SUNAT y no se envía de "
    "nuevo. Obtenga su ticket en el panel de APIsPERÚ y regístrelo con \"Ticket manual\" para recuperar el CDR; si "
    "la anuló en SUNAT SOL, registre su baja en Gestionar guía.";
inline constexpr std::string_view kNotaEnvioRestaurado =
    "Supabase no registraba el envío de esta guía (base restaurada de una copia anterior), pero esta PC lo empezó y no "
    "supo su resultado: la guía puede estar ya en SUNAT y no se envía de nuevo; queda registrada como enviada sin "
    "ticket.";
// Why the send of a begun claim is known not to have left when the program ended before its first byte.
inline constexpr std::string_view kMotivoSinPrimerByte =
    "El programa se cerró antes de escribir el envío a ApisPerú; la guía no se envió.";
// A database restored from a copy older than what this PC already saw, before this PC wrote back
// what it knows of its guides' sends: nothing is sent or annulled meanwhile.
inline constexpr std::string_view kErrBaseRestaurada =
    "La base de datos de Supabase fue restaurada de una copia anterior a lo que esta PC ya había visto, y esta PC aún "
    "no pudo volver a registrar en ella los envíos de guías que conoce: no se envió ni se anuló nada. Pulse de nuevo "
    "cuando Supabase responda; si persiste, avise a sistemas. Detalle: ";
// Said once the knowledge is written back, with the answer of the action that found the restore.
inline constexpr std::string_view kAvisoBaseRestaurada =
    "La base de datos de Supabase fue restaurada de una copia anterior: esta PC volvió a registrar en ella los envíos de "
    "guías que conocía; en esta pulsación no se envió ni se anuló nada. Abra el programa en cada PC que envía guías para "
    "que registre los suyos antes de enviar o anular guías, verifique en SUNAT SOL las guías enviadas después de la fecha "
    "de la copia y pulse de nuevo.";
// The rows of a send that this PC began to write while another PC annulled the guide.
inline constexpr std::string_view kEstadoVigenteTrasAnular = "VIGENTE EN SUNAT TRAS ANULAR";
inline constexpr std::string_view kNotaBaseRestaurada =
    "Supabase no registraba el envío de esta guía (base restaurada de una copia anterior), pero esta PC guarda su "
    "ticket: se recupera con ese ticket y la guía no se envía de nuevo.";
// Codes of a send refused because the number is already registered at SUNAT.
inline constexpr std::string_view kCodigosYaRegistrada[] = {"1032", "1033"};
// A send SUNAT answered with one of those codes: the number is already at SUNAT, which keeps the
// first document sent under it; the guide is never sent again nor taken for refused.
inline constexpr std::string_view kAvisoYaEnSunat =
    "SUNAT ya tiene registrada una guía con este número: no se envía de nuevo. Pulse Recuperar CDR / PDF en la PC que "
    "la envió primero (guarda su ticket y lo registra en Supabase), o registre el ticket original de APIsPERÚ con "
    "\"Ticket manual\" para recuperar su CDR. Respuesta de SUNAT: ";

// Longer than the longest send (50 s) with its CDR polling and documents: a claim of another PC
// younger than this may still be sending.
inline constexpr long long kSegundosEnvioMasLargo = 120;
// The claim's write must reach the rows within this many seconds of its start, below the
// database client's 20-second time-out, so a claim applied is one its request was still waiting for.
inline constexpr int kPlazoReclamoSegundos = 15;
// The first byte of a send must be written within this many seconds of the start being recorded,
// on a clock that counts a suspended PC (relojEnvio): with the send's own 50 s the whole exchange
// ends well inside kSegundosEnvioMasLargo, so a program frozen or a PC suspended after the start
// never sends once another PC may take the guide as uncertain.
inline constexpr int kLimiteInicioEnvioSegundos = 20;

struct ReclamoEnvio {
    std::string id, pc;
    Value estadoAnterior, mensajeAnterior;  // estado_sunat and cdr_mensaje before the claim
    long long reclamadoEn = 0;              // seconds since 1970, the database's clock
    bool registraInicio = false;            // the rows carry envio_iniciado_en (claims of older programs do not)
    long long iniciadoEn = 0;               // when its send began, the database's clock; 0 not begun
    long long primerByteEn = 0;             // when its first byte was about to be written; 0 never
    long long generacionReclamo = 0;        // the send generation the claim took; 0 for older claims
    bool presente() const { return !id.empty(); }
    // The rows show that the send of this claim never began: nothing of it can be at SUNAT.
    bool envioNoIniciado() const { return presente() && registraInicio && iniciadoEn == 0; }
};

// What staff read instead of a raw failure that says nothing to them, when the whole text is that
// failure: the database not answering (an HTTP 5xx of Supabase), or this PC's clock refused by the
// certificates (TLS "not yet valid" or "expired"); any other text as it is. Only failures before
// anything was sent or changed reach staff bare, so the text says so.
std::string textoParaElPersonal(std::string_view error);
inline constexpr std::string_view kErrSupabaseNoResponde =
    "Supabase no responde (la base de datos no está disponible en este momento): no se envió ni se cambió nada. Espere "
    "unos minutos y pulse de nuevo; si persiste, avise a sistemas.";
inline constexpr std::string_view kErrRelojDeLaPC =
    "La fecha u hora de esta PC no es correcta: los certificados de seguridad de la conexión la rechazan. No se envió "
    "ni se cambió nada. Corrija la fecha y la hora de Windows (con la zona horaria de Lima) y pulse de nuevo.";

// This PC's identity: a random text kept in the local data folder, made on first use.
std::string pcIdentity();
// A fresh claim identity for these rows, stored by the claim under detalle_json.sunat_envio.
Value nuevoReclamo(const Rows& rows);
// The claim identity of the rows (first row); empty for guides claimed without one.
ReclamoEnvio reclamoDe(const Rows& rows);
// Every row claimed and still without a ticket.
bool reclamadaSinTicket(const Rows& rows);
// The database's clock (seconds since 1970): the one clock claims are measured by.
Result<long long> relojBase();
// Younger than the longest send at `ahora` (the database's clock), counted from the claim or the
// start of its send, whichever is later.
bool reclamoFresco(const ReclamoEnvio& r, long long ahora);
// Every row refused at send (no ticket).
bool rechazadaAlEnviar(const Rows& rows);

// Whether a guide's SUNAT state (estado_sunat as stored) is a refusal, by the service at the send
// or by SUNAT's CDR: such a guide never gets an accepting CDR, its PDF or its official XML.
bool estadoSunatRechazo(std::string_view estadoSunat);

// For a guide refused by SUNAT and not annulled (its first row), what staff are told instead of
// its documents: that it was refused, with the code and message kept, and how to regularise it;
// "" for any other guide.
std::string avisoGuiaRechazada(std::string_view nro, const Rows& rows);

// The file whose lock the processes of this PC take in turn from the folder checks to the send.
std::string candadoEnvioPath(std::string_view number);
// The file whose lock a request of this PC holds from its checks until its answer is written, so
// another program of this PC can tell its send is in flight.
std::string candadoEnCursoPath(std::string_view number);
// Records in the guide's folder that a program of this PC made this claim (its send not begun);
// written whole and synced, as every record.
Status registrarReclamo(std::string_view number, const Rows& rows, std::string_view reclamoId);
// Records in the guide's folder that the send of this claim began: only once the rows hold it.
Status registrarInicioEnvio(std::string_view number, const Rows& rows, std::string_view reclamoId);
// Records in the guide's folder that the first byte of this claim's send is about to be written:
// the last step before the request can leave, durable before it returns. Without it, a begun
// send of this PC is known not to have left.
Status marcarPrimerByte(std::string_view number, const Rows& rows, std::string_view reclamoId);
// Records in the guide's rows that the send of this claim begins (quirsola_iniciar_envio_guia);
// an error when the rows no longer carry that claim unsent.
Status iniciarEnvio(std::string_view number, std::string_view reclamoId);
// Records in the guide's rows that the first byte of this claim's send is about to be written
// (quirsola_marcar_primer_byte_guia): where a folder copied back cannot undo it, before the
// folder's own mark. An error when the rows no longer carry that claim begun within its bound;
// nothing is sent then.
Status marcarPrimerByteEnFilas(std::string_view number, std::string_view reclamoId);
// What the rows made of the ticket the send of this claim answered (quirsola_registrar_ticket_envio).
struct TicketRegistrado {
    bool registrado = false;  // the rows carry it now
    bool anulada = false;     // they had been annulled meanwhile: SUNAT holds the guide live
    std::string nota;         // what the firm is to do then
};
Result<TicketRegistrado> registrarTicketEnvio(std::string_view number, std::string_view reclamoId,
                                              std::string_view ticket);
// Adds the ticket the send of this claim answered to the folder's record of that claim.
void anotarTicketEnvio(std::string_view number, const Rows& rows, std::string_view reclamoId, std::string_view ticket);
// Records which guide the folder's files belong to (number, issue date, recipient, row ids,
// ticket) when nothing or no ticket is recorded yet (recovery on a PC that did not send).
void vincularArchivos(std::string_view number, const Rows& rows, std::string_view ticket);

enum class ArchivosGuia {
    Propios,           // the folder's files are these rows' (or there are none)
    DeBaseRestaurada,  // the rows of this very guide show it unsent, and this PC keeps its ticket
    // The rows of this very guide show it unsent, and this PC began its send (its first byte
    // about to be written) without learning the outcome: it may be at SUNAT.
    EnvioDeBaseRestaurada,
};
// Whether the folder's files belong to these rows, in every state: same claim, number, issue
// date, recipient, row ids and ticket as recorded; for a folder without a record, the number,
// issue date and recipient of the stored XML, the journal's ticket equal to the rows', and no
// ticket or CDR beside rows never sent. A record whose claim the rows no longer carry, with
// neither ticket nor CDR in the folder, is set aside (renamed) and the rows decide, unless it
// says its send may be at SUNAT: that one is never set aside, and rows without a ticket that do
// not carry its claim are EnvioDeBaseRestaurada when unsent, else kErrEnvioIncierto. A damaged
// record is reported as such, naming the file.
Result<ArchivosGuia> archivosDeEstaGuia(std::string_view number, const Rows& rows);
// Takes the claim back when every row still carries it and its send never began: one
// compare-and-set in the database (quirsola_liberar_reclamo_guia), never decided on rows read
// before. True when it was taken back; the folder's record of that claim then names none.
Result<bool> liberarReclamo(std::string_view number, const Rows& rows, std::string_view reclamoId);
// The request of this claim never left this PC although its start was recorded: kept first in
// the folder's record, then in the rows (compare-and-set on the claim id), which releases the
// claim. An error when the database did not answer; the folder then keeps it.
// With sinMarca (known from the rows alone: no first byte marked in them), the release also
// requires the rows to carry no such mark.
Status registrarNoEnviada(std::string_view number, const Rows& rows, std::string_view reclamoId,
                          std::string_view motivo, bool sinMarca = false);
// The rows alone prove the send of their begun claim never left, whichever PC made it: its start
// is kLimiteInicioEnvioSegundos or more before `ahora` (the database's clock), no first byte was
// ever marked (the database refuses that mark past the bound), and the claim is newer than the
// latest restore found (a copy taken after the mark would have kept it).
bool reclamoVencidoSinMarca(const ReclamoEnvio& r, long long ahora);
inline constexpr std::string_view kMotivoReclamoVencido =
    "El envío no escribió su primer byte a ApisPerú dentro de su plazo; la guía no se envió.";
// Takes back such a claim as not sent (compare-and-set in the database, which checks the same
// proof on its own clock). True when it was taken back.
Result<bool> liberarReclamoVencido(std::string_view number, const Rows& rows, std::string_view reclamoId);
// The rows' claim was answered by SUNAT as a number it already holds (kCodigosYaRegistrada).
bool yaEnSunatPorNumero(const Rows& rows);
// The numbers of the guides this PC's folders show sent (a ticket, a CDR, or a send that may be
// at SUNAT), for the database's numbering (quirsola_registrar_numeros_enviados).
std::vector<std::string> numerosConEnvio(const std::vector<std::string>& numeros);

// The folder's record says the send of the rows' claim never left and the rows still carry it:
// the reason recorded, or kMotivoSinPrimerByte when the rows show this PC's send of that claim
// begun without the mark of its first byte and the record names that claim without the mark
// either. The absence of the folder's mark alone proves nothing: a copy of the folder from before
// the mark lacks it too; the rows' mark is written before the folder's, and before any byte.
std::optional<std::string> noEnviadaPendiente(std::string_view number, const Rows& rows);
// The folder's record of these rows (same row ids) says their send may be at SUNAT: its first
// byte was about to be written (or, from an older program, it began) and no outcome followed;
// false once the rows carry a ticket or the service's refusal at the send.
bool envioQuizaEnSunat(std::string_view number, const Rows& rows);
// The claim the folder's record names; "" for none.
std::string reclamoDelRegistro(std::string_view number);
// Writes into the rows what this PC's folder knows: the send of its claim began (one compare-and-
// set, quirsola_restaurar_envio_guia: rows unsent, or carrying that claim with the start not
// recorded). True when written; false when the rows were neither.
Result<bool> restaurarEnvioIncierto(std::string_view number, const Rows& rows, std::string_view reclamoId);
// The folder's record names this claim: a program of this PC made it.
bool registroNombraReclamo(std::string_view number, std::string_view reclamoId);
// Writes the ticket kept on this PC into rows that a restored database shows unsent (compare-and-
// set on the rows read), so that no PC sends the guide again, and records the folder as theirs.
Status recuperarDeBaseRestaurada(std::string_view number, const Rows& rows, std::string_view ticket);
// What this PC's folder knows of the guide, written into its rows (rows is read again after any
// write): a ticket of these very rows that a restored database lost goes back into them; a send
// this PC began and whose outcome it never learned is put back as begun with its first byte
// marked, whatever the rows say (it may be at SUNAT); a begun send of this PC that surely never
// left is recorded as not sent, which releases it. The text is a note for the answer ("" for
// none); an error says why the rows could not be told (files of another guide, a damaged record,
// the database not answering).
Result<std::string> asentarConocimiento(std::string_view number, Rows& rows);

// Raises the highest send generation this PC saw to the one a database answer carries.
void anotarGeneracionEnvio(const Value& respuesta);
// The database's send generation now, compared with the highest this PC saw (kept in its data
// folder, raised by every answer that carries one): true when the database went back (restored
// from an older copy). The first call of a program, and every one that finds the database went
// back, first writes back what this PC's folders know of every guide they hold
// (asentarConocimiento over each): an error then means something could not be written, and
// nothing is to be sent or annulled. One restore is one event: `aviso` gets kAvisoBaseRestaurada,
// with what is now true of the guide `propia` (settled with the rest), only on the PC that records
// the restore; a PC that finds it recorded writes back what it knows and its action goes on.
Status asegurarBaseAlDia(std::string* aviso = nullptr, std::string_view propia = "");

// The claim existed in a copy the database was restored from (its generation is not above the
// latest restore found): its send may have begun after the copy was taken and been lost with the
// restore, so no PC but its own takes it for never begun.
bool reclamoAnteriorARestauracion(const ReclamoEnvio& r);
inline constexpr std::string_view kErrReclamoAnteriorARestauracion =
    "Esta guía quedó reclamada para su envío en una copia de la base de datos que luego se restauró: su envío pudo "
    "empezar después de la copia y perderse con la restauración. No se envió ni se anuló nada: pulse Recuperar CDR / PDF "
    "en la PC que la envió, o verifique la guía en SUNAT SOL y, si SUNAT la tiene, registre su ticket con \"Ticket "
    "manual\".";

// Test-only pause points (setting prueba_pausas, names separated by commas): at a point named
// there the program writes pausa_<name> in its data folder and waits until the file is removed;
// with prueba_suspension_s, relojEnvio then stands that many seconds later, as after a suspend.
void pausaDePrueba(std::string_view punto);
// The clock the start bound of a send is measured on: platform::BootClock, which counts a
// suspended PC, plus the test-only suspensions (saltoRelojEnvio, zero outside tests).
platform::BootClock::time_point relojEnvio();
platform::BootClock::duration saltoRelojEnvio();

}  // namespace qz
