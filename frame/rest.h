// The one road to the hosted database: PostgREST requests, readers, writers, functions, audit.
#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/app.h"
#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "platform/boot_clock.h"

namespace qz {

// A raw answer, whatever its status.
struct HttpAnswer {
    int status = 0;
    Headers headers;
    std::string body;
};

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// Builds "table?select=…&col=op.value…": every name and value escaped, nothing spliced by hand.
class Query {
public:
    explicit Query(std::string table);
    Query& select(std::string_view list);
    Query& order(std::string_view expr);            // e.g. "id.desc"; "" sends nothing
    Query& limit(long long n);
    Query& offset(long long n);
    // A filter "col=op.value", e.g. filter("usuario", "eq", name). The value is escaped as it stands;
    // for "in" pass the items to in() instead.
    Query& filter(std::string_view column, std::string_view op, std::string_view value);
    Query& eq(std::string_view column, std::string_view value) { return filter(column, "eq", value); }
    // "col=in.(a,b)" with each item quoted as PostgREST asks ("" and \ escaped).
    Query& in(std::string_view column, const std::vector<std::string>& items);
    // A ready filter expression for one column, e.g. ("or", "(a.eq.1,b.eq.2)"); escaped as a whole.
    Query& raw(std::string_view name, std::string_view expression);
    std::string str() const;

private:
    std::string table_;
    std::vector<std::pair<std::string, std::string>> parts_;
};

// Extra filters of fetchFilteredRows: column -> list of filter expressions ("eq.T001-1").
using Filters = std::map<std::string, std::vector<std::string>>;

// The signed-in user's token the requests of this thread carry as `Authorization: Bearer` (the
// `apikey` header keeps the public key); empty: the public key alone, as start-up, the sign-in
// page and the company profile go. The session guard sets it for the request's thread; work
// handed to other threads takes it along (ComoUsuario, enOtroHilo).
const std::string& tokenDelHilo();
void usarTokenEnEsteHilo(std::string token);
// Whether a token is a project API key of the current form ("sb_…"), not a JWT: a tool acting
// with the secret key sends it as its apikey and never as Bearer.
bool esClaveDeProyecto(std::string_view token);
// For the scope of one object, this thread's requests carry `token` (empty: the public key).
class ComoUsuario {
public:
    explicit ComoUsuario(std::string token);
    ~ComoUsuario();
    ComoUsuario(const ComoUsuario&) = delete;
    ComoUsuario& operator=(const ComoUsuario&) = delete;

private:
    std::optional<std::string> antes_;
};
// Test hook: the token of a thread that set none (the test stack's service key, so suites that
// call the subsystems' reads and writes without a session reach the database as its loader).
void setTokenPorDefectoForTest(std::string token);
// Test hook: this thread goes back to the default token (a handler called directly left its
// session's token on the thread).
void olvidarTokenDelHiloForTest();
// Runs f on another thread whose requests carry this thread's token.
template <class F>
auto enOtroHilo(F f) {
    return std::async(std::launch::async, [token = tokenDelHilo(), f = std::move(f)]() mutable {
        ComoUsuario como(token);
        return f();
    });
}
// Whether the database refused this thread's user token (401) since the last reset: the user's
// session has ended (blocked, inactive, expired or forged token).
bool tokenRechazado();
void olvidarTokenRechazado();
// Whether that refusal said the database holds no record of the session (a restore from a copy
// taken before the sign-in), not that it ended.
bool sesionAusenteEnLaBase();
// What the database answers (401) instead of "Su sesión terminó" when it holds no record of the
// session at all: it went back to a copy taken before the sign-in (its own text,
// quirsola_interno.texto_sesion_ausente).
inline constexpr std::string_view kErrSesionAusente =
    "La base de datos ya no tiene esta sesión: pudo ser restaurada de una copia anterior a su ingreso. "
    "Vuelva a ingresar con su usuario y contraseña y repita lo que estaba haciendo";
// Whether a 401 of the REST layer is that answer.
bool esSesionAusente(const HttpAnswer& a);

// Refuses, without sending anything, a request whose request line ("METHOD /rest/v1/… HTTP/1.1")
// would exceed kMaxLineaPeticionRest: the error is then kDireccionDemasiadoLarga. A request whose
// transaction the database rolled back for crossing another one (deadlock or serialization
// failure) is asked again, up to kIntentosTransaccionDeshecha times in all: the last answer is
// returned.
Result<HttpAnswer> supabaseRequest(std::string_view method, std::string_view pathAndQuery,
                                   const std::optional<std::string>& body = std::nullopt,
                                   std::string_view prefer = "");
// POST rpc/<function> of a function that only reads: its answer is taken as a read's, as the
// database's to a GET (the fate of a write is not looked for in it).
Result<HttpAnswer> leerRPC(std::string_view function, const std::string& body);
// The longest request line sent to the database, line break included (the local gateway's and
// common servers' limit).
inline constexpr size_t kMaxLineaPeticionRest = 8 * 1024;
inline constexpr int kIntentosTransaccionDeshecha = 5;
inline constexpr std::string_view kDireccionDemasiadoLarga =
    "La consulta supera el largo máximo de una dirección de la base de datos";
bool direccionRestCabe(std::string_view method, std::string_view pathAndQuery);
// Whether a request of this thread was refused for its length since the last reset: the route
// guard then answers the route's refusal instead of a server error.
bool direccionRestRechazada();
void olvidarDireccionRestRechazada();
// Whether the last request of this thread was a write (any method but GET and HEAD) that went out
// and lost its answer (the connection dropped, the time ran out) or got an answer that is not the
// database's own refusal (any 5xx with or without a JSON body, a body that is not JSON, a refusal
// without the database's error code and message): the database may have applied it, so the caller
// must not report it as not saved.
bool escrituraSinRespuesta();

// What a request is told when the database does not answer.
inline constexpr std::string_view kErrSinBase = "No se pudo conectar con la base de datos. Intente nuevamente.";
// While one lives on a thread, the first request of that thread the database does not answer (no
// connection, the time ran out, the gateway's 502/503/504 to a read) marks the database as
// unreachable, and every later request of the thread fails at once with kErrSinBase without being
// sent: a request that makes many reads and writes is bounded by one time-out instead of one per
// call, and says the database is unreachable instead of what the first check that read it needed.
// A write that went out and lost its answer marks nothing (it may be stored; escrituraSinRespuesta).
class AtajoSinBase {
public:
    AtajoSinBase();
    ~AtajoSinBase();
    AtajoSinBase(const AtajoSinBase&) = delete;
    AtajoSinBase& operator=(const AtajoSinBase&) = delete;
    // Whether the database was found unreachable on this thread since the guard was made.
    static bool baseInalcanzable();

private:
    bool antes_;
};
struct ModuleDef;
class TablaFilas;  // the generic module page's table description
Result<Rows> fetchFilteredRows(std::string_view table, std::string_view select, std::string_view order,
                               int pageSize, const Filters& filters = {});
// The same read kept as a compact table: the road of whole-table reads (frame/tabla.h).
Result<TablaFilas> fetchTabla(std::string_view table, std::string_view select, std::string_view order, int pageSize,
                         const Filters& filters = {});
// The same read in the order of the rows' ids (select must include id), page after page by id
// instead of by offset: the database finds each page through the key's index, where an offset
// makes it step over every row before the page, so a read costs what its rows cost at any size.
// Once the first page has counted the rows, the rest are read at once in ranges of ids.
Result<TablaFilas> fetchTablaPorId(std::string_view table, std::string_view select, bool descendente, int pageSize,
                                   const Filters& filters = {});
// A long read through a database function that answers the rows of one range of ids (its
// arguments p_desde and p_hasta, both included) as one JSON list of rows, each the list of its
// values in the order of `columnas` (decodeTablaListas): a row's values weigh about half its
// object and the database writes them in about half the time. The ranges span the table's ids
// from its lowest to its highest, `ancho` ids each, so no answer holds more rows than that; they
// are read side by side and joined in the read's order, each answer in the function's own order.
Result<TablaFilas> fetchListasPorId(std::string_view table, std::string_view function,
                                    const std::vector<std::string>& columnas, bool descendente, long long ancho);
Status postJSON(std::string_view pathAndQuery, const Value& value);
Status patchJSON(std::string_view pathAndQuery, const Value& value);
Status deleteRows(std::string_view pathAndQuery);
// POST rpc/<fn>; with a target the 2xx body is decoded into it (an empty body then fails).
Status rpcJSON(std::string_view function, const Value& params, Value* target);
// Adds one audit row through the database, which names it after the session's user (the one the
// caller passes, whose token the request carries); the outcome is dropped.
void registrarAuditoria(std::string_view modulo, std::string_view accion, std::string_view documentoRef,
                        std::string_view detalle, const User& user);
// The audit row a database function writes in the write's own transaction (its "auditoria"
// argument): a "{name}" in the texts is the function's answer field of that name. The function
// keeps only its detail: module, action and reference are its own, whatever this row says.
Value filaAuditoria(std::string_view modulo, std::string_view accion, std::string_view documentoRef,
                    std::string_view detalle, const User& user);
// Decodes a 2xx answer body as a JSON array of objects into loose rows (numbers as doubles): the
// compact table's reading, handed out row by row.
Result<Rows> decodeRows(std::string_view body);

// The shared outbound client (20-second whole-exchange time-out, size-capped bodies, the CA
// bundle of the settings). Used by the REST client, the update download and the official look-ups.
struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    long timeoutMs = 20000;
    size_t maxBody = 64u << 20;
    bool followRedirects = true;
    bool sameOriginRedirectsOnly = false;
    bool truncateBody = false;  // a longer body is cut at maxBody and answered without error
    // When set, the first byte of the request is written only before this moment (a clock that
    // counts a suspended PC): connection and TLS must be done by then, and past it nothing is
    // written (an error with ultimoPedidoSinEscribir() true).
    std::optional<platform::BootClock::time_point> primerByteAntes;
    // When set, called once the connection (and TLS) is ready, just before the first byte is
    // written; false stops the exchange there, nothing written (ultimoPedidoSinEscribir() true).
    // When it took longer than a server may keep an idle connection (or the server closed it
    // meanwhile), nothing is written on that connection: the request goes on a new one, once,
    // and the step is called again there.
    std::function<bool()> antesDelPrimerByte;
};
Result<HttpAnswer> httpDo(const OutboundRequest& req);
// Whether the last exchange of this thread failed before any byte of its request was written
// (no connection, TLS refused): the server then cannot have acted on it.
bool ultimoPedidoSinEscribir();

// The company profile and update record, read by the firm's RUC.
struct PerfilEmpresa {
    CompanyProfile perfil;
    UpdateRecord update;
};
Result<PerfilEmpresa> cargarPerfilEmpresa();

}  // namespace qz
