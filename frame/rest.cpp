// The hosted-database REST client: query builder, request primitive, readers, writers, functions, audit trail.
#include "frame/rest.h"
#include "frame/rest_recorrido.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "frame/loose.h"
#include "frame/outbound_pool.h"
#include "frame/settings.h"
#include "frame/tabla.h"

namespace qz {

namespace {

constexpr std::string_view kFaltaRestURL = "Falta configurar la base de datos (rest_url)";
constexpr size_t kExcerptRead = 2048;
constexpr size_t kExcerptWrite = 4096;
constexpr size_t kExcerptRPC = 8192;

std::string statusError(const HttpAnswer& a, size_t limit) {
    // The bytes go out as they came; the JSON writer of the answer repairs any cut character.
    return "Supabase HTTP " + std::to_string(a.status) + ": " + a.body.substr(0, limit);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// The database's columns are typed: an id read back as 1234567.0 must go out as 1234567, as the
// integer columns accept. Numbers with no JSON form (NaN, infinities) stop the write.
Result<Value> wireNumbers(const Value& v) {
    if (v.is_number_float()) {
        double x = v.get<double>();
        if (!std::isfinite(x)) return Err("json: valor no admitido: " + std::string(std::isnan(x) ? "NaN" : "+Inf"));
        if (x == std::trunc(x) && std::fabs(x) < 9.0e15) return Value(static_cast<int64_t>(x));
        return v;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) {
            auto w = wireNumbers(item);
            if (!w) return w;
            out.push_back(std::move(*w));
        }
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto w = wireNumbers(it.value());
            if (!w) return w;
            out[it.key()] = std::move(*w);
        }
        return out;
    }
    return v;
}

Result<std::string> encodeBody(const Value& v) {
    auto w = wireNumbers(v);
    if (!w) return Err(w.error());
    return w->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a Content-Range such as "0-999/12345" shows that the last row of the set has been sent.
// An unknown total ("0-999/*") or a missing header shows nothing.
bool rangeReachesEnd(const HttpAnswer& a) {
    auto it = a.headers.find("Content-Range");
    if (it == a.headers.end()) return false;
    std::string_view v = it->second;
    auto slash = v.find('/');
    auto dash = v.find('-');
    if (slash == std::string_view::npos || dash == std::string_view::npos || dash > slash) return false;
    long long last = 0, total = 0;
    auto lastText = v.substr(dash + 1, slash - dash - 1);
    auto totalText = v.substr(slash + 1);
    if (std::from_chars(lastText.data(), lastText.data() + lastText.size(), last).ec != std::errc()) return false;
    auto [p, ec] = std::from_chars(totalText.data(), totalText.data() + totalText.size(), total);
    if (ec != std::errc() || p != totalText.data() + totalText.size()) return false;
    return last + 1 >= total;
}

Status writeRows(std::string_view method, std::string_view pathAndQuery, const std::optional<std::string>& body) {
    auto a = supabaseRequest(method, pathAndQuery, body, "return=minimal");
    if (!a) return Err(a.error());
    if (!is2xx(a->status)) return Err(statusError(*a, body ? kExcerptWrite : kExcerptRead));
    return {};
}

}  // namespace

std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Query::Query(std::string table) : table_(std::move(table)) {}

Query& Query::select(std::string_view list) {
    parts_.emplace_back("select", std::string(list));
    return *this;
}

Query& Query::order(std::string_view expr) {
    if (!expr.empty()) parts_.emplace_back("order", std::string(expr));
    return *this;
}

Query& Query::limit(long long n) {
    parts_.emplace_back("limit", std::to_string(n));
    return *this;
}

Query& Query::offset(long long n) {
    parts_.emplace_back("offset", std::to_string(n));
    return *this;
}

Query& Query::filter(std::string_view column, std::string_view op, std::string_view value) {
    parts_.emplace_back(std::string(column), std::string(op) + "." + std::string(value));
    return *this;
}

Query& Query::in(std::string_view column, const std::vector<std::string>& items) {
    // Every item quoted, so commas, parentheses and dots inside a value stay part of it.
    std::string list = "in.(";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) list += ',';
        list += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') list += '\\';
            list += c;
        }
        list += '"';
    }
    list += ')';
    parts_.emplace_back(std::string(column), std::move(list));
    return *this;
}

Query& Query::raw(std::string_view name, std::string_view expression) {
    parts_.emplace_back(std::string(name), std::string(expression));
    return *this;
}

std::string Query::str() const {
    std::string out = table_;
    for (size_t i = 0; i < parts_.size(); ++i) {
        out += i ? '&' : '?';
        out += queryEscape(parts_[i].first);
        out += '=';
        out += queryEscape(parts_[i].second);
    }
    return out;
}

namespace {
thread_local bool tDireccionRechazada = false;
thread_local bool tEscrituraSinRespuesta = false;
thread_local bool tAtajoSinBase = false;      // an AtajoSinBase lives on this thread
thread_local std::optional<std::string> tToken;  // the user's token this thread's requests carry (set: "" is the public key)
std::string tokenPorDefecto;                     // for a thread that set none (tests only)
thread_local bool tTokenRechazado = false;
thread_local bool tSesionAusente = false;
thread_local bool tBaseInalcanzable = false;  // and the database did not answer since
}  // namespace

bool escrituraSinRespuesta() { return tEscrituraSinRespuesta; }

bool esClaveDeProyecto(std::string_view token) { return token.starts_with("sb_"); }

const std::string& tokenDelHilo() { return tToken ? *tToken : tokenPorDefecto; }
void usarTokenEnEsteHilo(std::string token) { tToken = std::move(token); }
void setTokenPorDefectoForTest(std::string token) { tokenPorDefecto = std::move(token); }
void olvidarTokenDelHiloForTest() { tToken.reset(); }
ComoUsuario::ComoUsuario(std::string token) : antes_(std::move(tToken)) { tToken = std::move(token); }
ComoUsuario::~ComoUsuario() { tToken = std::move(antes_); }
bool tokenRechazado() { return tTokenRechazado; }
bool sesionAusenteEnLaBase() { return tSesionAusente; }
void olvidarTokenRechazado() { tTokenRechazado = tSesionAusente = false; }

AtajoSinBase::AtajoSinBase() : antes_(tAtajoSinBase) {
    tAtajoSinBase = true;
    tBaseInalcanzable = false;
}
AtajoSinBase::~AtajoSinBase() {
    tAtajoSinBase = antes_;
    tBaseInalcanzable = false;
}
bool AtajoSinBase::baseInalcanzable() { return tAtajoSinBase && tBaseInalcanzable; }

bool esSesionAusente(const HttpAnswer& a) {
    if (a.status != 401) return false;
    auto v = parseLoose(a.body);
    return v && v->is_object() && v->value("message", Value()) == Value(std::string(kErrSesionAusente));
}

namespace {

// Whether an answer to a write is not the database's own refusal: any 5xx (a proxy's or the
// gateway's 502, 503 or 504, the gateway's own 503 when its connection dropped after the request
// went to the database, a 500 with or without a JSON body), or a body that is not JSON, or a
// refusal that is not an error object with its message. Such an answer may come after the
// database committed; only a refusal the database itself wrote (a 4xx carrying the function's or
// the table's error, its message and code) says nothing was stored.
bool respuestaAjenaALaBase(const HttpAnswer& a) {
    if (a.status >= 500) return true;
    const std::string cuerpo = trimSpace(a.body);
    if (is2xx(a.status) && cuerpo.empty()) return false;  // return=minimal
    if (!nlohmann::json::accept(cuerpo)) return true;
    if (is2xx(a.status)) return false;
    if (a.status < 400) return true;
    const auto error = nlohmann::json::parse(cuerpo, nullptr, false);
    if (!error.is_object()) return true;
    auto mensaje = error.find("message");
    return mensaje == error.end() || !mensaje->is_string();
}

// The database rolled the request's transaction back because it crossed another one (a deadlock
// between two writes that lock the same rows in different orders, or a serialization failure):
// nothing of it was stored, and the database itself says so in its error code.
bool transaccionDeshecha(const HttpAnswer& a) {
    if (a.status < 400) return false;
    const auto error = nlohmann::json::parse(a.body, nullptr, false);
    if (!error.is_object()) return false;
    auto codigo = error.find("code");
    return codigo != error.end() && codigo->is_string() && (*codigo == "40P01" || *codigo == "40001");
}

// The pause before asking again, growing with each try and spread so that the two transactions
// that crossed do not cross again.
std::chrono::milliseconds pausaTrasDeshecha(int vez) {
    thread_local std::minstd_rand azar{std::random_device{}()};
    return std::chrono::milliseconds(20 * vez + static_cast<int>(azar() % 40));
}

}  // namespace

bool direccionRestCabe(std::string_view method, std::string_view pathAndQuery) {
    constexpr std::string_view kPrefijo = "/rest/v1/", kVersionHttp = " HTTP/1.1\r\n";
    return method.size() + 1 + kPrefijo.size() + pathAndQuery.size() + kVersionHttp.size() <= kMaxLineaPeticionRest;
}

bool direccionRestRechazada() { return tDireccionRechazada; }
void olvidarDireccionRestRechazada() { tDireccionRechazada = false; }

namespace {

Result<HttpAnswer> peticion(std::string_view method, std::string_view pathAndQuery,
                            const std::optional<std::string>& body, std::string_view prefer, bool lectura) {
    tEscrituraSinRespuesta = false;
    // Servers refuse longer addresses (414) and may read what follows as further requests; a user's
    // text of any length must never get that far.
    if (!direccionRestCabe(method, pathAndQuery)) {
        tDireccionRechazada = true;
        return Err(std::string(kDireccionDemasiadoLarga));
    }
    if (AtajoSinBase::baseInalcanzable()) return Err(std::string(kErrSinBase));
    std::string base = setting("rest_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return Err(std::string(kFaltaRestURL));
    const std::string key = setting("rest_key");

    OutboundRequest req;
    req.method = std::string(method);
    req.url = base + "/rest/v1/" + std::string(pathAndQuery);
    // A signed-in user's request carries the user's own token: the database decides what it may do.
    // Without one the project key goes alone, as apikey: a key of the current form
    // ("sb_publishable_…", "sb_secret_…") is no JWT, and the hosted service refuses it as Bearer.
    // A tool acting with such a secret key sends it as its apikey.
    const std::string token = tokenDelHilo();
    const bool tokenEsClave = esClaveDeProyecto(token);
    req.headers.emplace("apikey", tokenEsClave ? token : key);
    if (!token.empty() && !tokenEsClave) req.headers.emplace("Authorization", "Bearer " + token);
    req.headers.emplace("Accept", "application/json");
    if (method == "GET") req.headers.emplace("Cache-Control", "no-cache, no-store");
    if (body) req.headers.emplace("Content-Type", "application/json");
    if (!prefer.empty()) req.headers.emplace("Prefer", std::string(prefer));
    req.body = body;
    // The key travels in the headers: it must never be carried to another origin.
    req.followRedirects = true;
    req.sameOriginRedirectsOnly = true;
    auto answer = httpDoReusing(req);
    for (int vez = 1; vez < kIntentosTransaccionDeshecha && answer && transaccionDeshecha(*answer); ++vez) {
        std::this_thread::sleep_for(pausaTrasDeshecha(vez));
        answer = httpDoReusing(req);
    }
    if (answer && answer->status == 401 && !token.empty() && !tokenEsClave) {
        tTokenRechazado = true;
        if (esSesionAusente(*answer)) tSesionAusente = true;
    }
    if (!lectura) tEscrituraSinRespuesta = answer ? respuestaAjenaALaBase(*answer) : peticionSalioSinRespuesta();
    if (tAtajoSinBase) {
        const bool sinRespuesta = !answer && (lectura || !peticionSalioSinRespuesta());
        const bool pasarelaSinBase = answer && lectura && (answer->status == 502 || answer->status == 503 || answer->status == 504);
        if (sinRespuesta || pasarelaSinBase) tBaseInalcanzable = true;
    }
    return answer;
}

}  // namespace

Result<HttpAnswer> supabaseRequest(std::string_view method, std::string_view pathAndQuery,
                                   const std::optional<std::string>& body, std::string_view prefer) {
    return peticion(method, pathAndQuery, body, prefer, method == "GET" || method == "HEAD");
}

Result<HttpAnswer> leerRPC(std::string_view function, const std::string& body) {
    return peticion("POST", "rpc/" + queryEscape(function), body, "", true);
}

namespace {

// Pages asked at the same time once a read knows its total: enough to hide the round trips,
// few enough to leave the database's connections to everyone else.
constexpr size_t kParallelPages = 6;

// The total of a Content-Range ("0-999/12345", "*/12345"); nothing for "*" or no header.
std::optional<long long> rangeTotal(const HttpAnswer& a) {
    auto it = a.headers.find("Content-Range");
    if (it == a.headers.end()) return std::nullopt;
    std::string_view v = it->second;
    auto slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto text = v.substr(slash + 1);
    long long total = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return total;
}

// The id of a row of a read by ids; a read without it cannot go on by them.
Result<long long> idDeFila(std::string_view table, FilaVista f) {
    if (!f.contiene("id") || f.nula("id")) return Err("Lectura de " + std::string(table) + " sin la columna id");
    return static_cast<long long>(f.entero("id"));
}

// Runs leer(0) … leer(n - 1) on up to kParallelPages threads, each as this thread's user.
template <class F>
void aLaVez(size_t n, F leer) {
    std::atomic<size_t> next{0};
    const std::string token = tokenDelHilo();
    auto work = [&] {
        ComoUsuario como(token);
        for (size_t i; (i = next++) < n;) leer(i);
    };
    std::vector<std::thread> workers;
    for (size_t i = 0; i + 1 < std::min(kParallelPages, n); ++i) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
}

// The ranges read after `all`, joined in order into room made once: appending range after range
// would copy the text again at every doubling of the buffer. The first range that failed fails
// the read.
Result<TablaFilas> unirTramos(TablaFilas all, std::vector<Result<TablaFilas>>& leidos) {
    size_t filas = all.size(), bytes = all.bytesTexto();
    for (const auto& l : leidos) {
        if (!l) continue;
        filas += l->size();
        bytes += l->bytesTexto();
    }
    all.reservar(filas, bytes);
    for (auto& l : leidos) {
        if (!l) return Err(l.error());
        all.anexar(std::move(*l));
    }
    return all;
}

template <class Filas>
struct Page {
    Filas rows;
    bool reachesEnd = false;  // its range shows the last row of the set
    std::optional<long long> total;
};

void juntar(Rows& all, Rows&& page) {
    for (auto& row : page) all.push_back(std::move(row));
}
void juntar(TablaFilas& all, TablaFilas&& page) { all.anexar(std::move(page)); }
void reservarFilas(Rows& all, size_t n) { all.reserve(n); }
// The text of the pages still to come is taken to be as long per row as the first page's.
void reservarFilas(TablaFilas& all, size_t n) {
    const size_t porFila = all.empty() ? 0 : all.bytesTexto() / all.size() + 1;
    all.reservar(n, n > all.size() ? all.bytesTexto() + (n - all.size()) * porFila : 0);
}

// Every row of a filtered read, page after page; Filas is the loose rows or a compact table.
template <class Filas, class Decode>
Result<Filas> fetchPaged(std::string_view table, std::string_view select, std::string_view order, int pageSize,
                         const Filters& filters, Decode decode) {
    const long long p = pageSize > 0 ? pageSize : 1000;
    auto readPage = [&](long long limit, long long offset, bool count) -> Result<Page<Filas>> {
        Query q{std::string(table)};
        q.select(select).order(order).limit(limit).offset(offset);
        for (const auto& [name, expressions] : filters)  // std::map: names in ascending byte order
            for (const auto& e : expressions) q.raw(name, e);
        auto a = supabaseRequest("GET", q.str(), std::nullopt, count ? "count=exact" : "");
        if (!a) return Err(a.error());
        // An offset past the end of a counted set (rows deleted meanwhile) is the end of the set.
        if (a->status == 416) return Page<Filas>{{}, true, rangeTotal(*a)};
        if (!is2xx(a->status)) return Err(statusError(*a, kExcerptRead));
        auto rows = decode(a->body);
        if (!rows) return Err(rows.error());
        return Page<Filas>{std::move(*rows), rangeReachesEnd(*a), rangeTotal(*a)};
    };

    // The first page also asks for the total, so the remaining pages can be asked at once.
    auto first = readPage(p, 0, true);
    if (!first) return Err(first.error());
    Filas all = std::move(first->rows);
    if (all.empty()) return all;
    const long long step = static_cast<long long>(all.size());  // the server's cap, if below p
    if (first->reachesEnd) return all;

    std::vector<long long> offsets;
    if (first->total)
        for (long long o = step; o < *first->total; o += step) offsets.push_back(o);
    std::vector<Result<Page<Filas>>> ahead(offsets.size(), Err(std::string()));
    aLaVez(offsets.size(), [&](size_t i) {
        // The last page counts again: a total that changed meanwhile shows there.
        ahead[i] = readPage(step, offsets[i], i + 1 == offsets.size());
    });
    reservarFilas(all, static_cast<size_t>(first->total.value_or(0)));

    // The pages are joined in order. A page shorter than asked leaves a gap before the next one,
    // read here; the read ends only on an empty page or on a range that shows the end, so rows
    // added while reading are read too.
    long long offset = step;
    size_t k = 0;
    for (;;) {
        while (k < offsets.size() && offsets[k] < offset) ++k;  // overtaken by a gap's read
        Page<Filas> page;
        if (k < offsets.size() && offsets[k] == offset) {
            if (!ahead[k]) return Err(ahead[k].error());
            page = std::move(*ahead[k]);
            ++k;
        } else {
            const long long limit = k < offsets.size() ? std::min(p, offsets[k] - offset) : p;
            auto read = readPage(limit, offset, false);
            if (!read) return Err(read.error());
            page = std::move(*read);
        }
        if (page.rows.empty()) return all;
        offset += static_cast<long long>(page.rows.size());
        const bool last = page.reachesEnd;
        juntar(all, std::move(page.rows));
        // The server may cap a page below the size asked for: advance by what came, and take a
        // page as the last one only when the answer's range says the set has ended.
        if (last) return all;
    }
}

}  // namespace

Result<Rows> fetchFilteredRows(std::string_view table, std::string_view select, std::string_view order,
                               int pageSize, const Filters& filters) {
    return fetchPaged<Rows>(table, select, order, pageSize, filters, decodeRows);
}

Result<TablaFilas> fetchTabla(std::string_view table, std::string_view select, std::string_view order, int pageSize,
                         const Filters& filters) {
    return fetchPaged<TablaFilas>(table, select, order, pageSize, filters, decodeTabla);
}

Status recorrerPorClave(std::string_view table, std::string_view select, std::string_view clave, int pageSize,
                        const std::function<bool(Rows&)>& pagina) {
    std::optional<std::string> ultima;
    for (;;) {
        Query q{std::string(table)};
        q.select(select).order(std::string(clave) + ".asc").limit(pageSize > 0 ? pageSize : 1000);
        if (ultima) q.filter(clave, "gt", *ultima);
        auto a = supabaseRequest("GET", q.str(), std::nullopt, "");
        if (!a) return Err(a.error());
        if (!is2xx(a->status)) return Err(statusError(*a, kExcerptRead));
        auto rows = decodeRows(a->body);
        if (!rows) return Err(rows.error());
        // Only an empty page ends the read: the server may cap a page below the size asked for.
        if (rows->empty()) return {};
        auto k = rows->back().find(std::string(clave));
        if (k == rows->back().end() || !(k->is_string() || k->is_number()))
            return Err("la tabla " + std::string(table) + " no trae su clave " + std::string(clave));
        ultima = k->is_string() ? k->get<std::string>() : numberPlain(k->get<double>());
        if (!pagina(*rows)) return {};
    }
}

namespace {

// Ids from a to b, both included; either end may be open.
struct TramoIds {
    std::optional<long long> desde, hasta;
};

}  // namespace

Result<TablaFilas> fetchTablaPorId(std::string_view table, std::string_view select, bool descendente, int pageSize,
                                   const Filters& filters) {
    const long long p = pageSize > 0 ? pageSize : 1000;
    auto leer = [&](std::string_view columnas, bool desc, const TramoIds& t, long long limit,
                    bool count) -> Result<Page<TablaFilas>> {
        Filters f = filters;
        if (t.desde) f["id"].push_back("gte." + std::to_string(*t.desde));
        if (t.hasta) f["id"].push_back("lte." + std::to_string(*t.hasta));
        Query q{std::string(table)};
        q.select(columnas).order(desc ? "id.desc" : "id.asc").limit(limit);
        for (const auto& [name, expressions] : f)
            for (const auto& e : expressions) q.raw(name, e);
        auto a = supabaseRequest("GET", q.str(), std::nullopt, count ? "count=exact" : "");
        if (!a) return Err(a.error());
        if (!is2xx(a->status)) return Err(statusError(*a, kExcerptRead));
        auto rows = decodeTabla(a->body);
        if (!rows) return Err(rows.error());
        return Page<TablaFilas>{std::move(*rows), rangeReachesEnd(*a), rangeTotal(*a)};
    };
    auto idDe = [table](const TablaFilas& t, size_t i) { return idDeFila(table, t[i]); };

    auto first = leer(select, descendente, {}, p, true);
    if (!first) return Err(first.error());
    TablaFilas all = std::move(first->rows);
    if (all.empty() || first->reachesEnd) return all;
    // The server's cap, if below p: a page shorter than this is the end of its range.
    const long long step = static_cast<long long>(all.size());
    auto borde = idDe(all, all.size() - 1);
    if (!borde) return Err(borde.error());

    // Every row of a range, page after page in the read's order, each page past the last id read.
    auto leerTramo = [&](TramoIds t) -> Result<TablaFilas> {
        TablaFilas out;
        for (;;) {
            if (t.desde && t.hasta && *t.desde > *t.hasta) return out;
            auto page = leer(select, descendente, t, step, false);
            if (!page) return Err(page.error());
            const size_t n = page->rows.size();
            if (n == 0) return out;
            auto ultimo = idDe(page->rows, n - 1);
            if (!ultimo) return Err(ultimo.error());
            out.anexar(std::move(page->rows));
            if (static_cast<long long>(n) < step) return out;
            (descendente ? t.hasta : t.desde) = descendente ? *ultimo - 1 : *ultimo + 1;
        }
    };

    // What is left lies past the first page's last id; where it ends, the row at the other end says.
    TramoIds resto = descendente ? TramoIds{std::nullopt, *borde - 1} : TramoIds{*borde + 1, std::nullopt};
    std::vector<TramoIds> tramos{resto};
    if (first->total && *first->total > step) {
        auto otro = leer("id", !descendente, resto, 1, false);
        if (!otro) return Err(otro.error());
        if (otro->rows.empty()) return all;
        auto extremo = idDe(otro->rows, 0);
        if (!extremo) return Err(extremo.error());
        // Ranges of as many ids as a page holds rows on average; a range denser than that takes
        // more pages, an emptier one fewer.
        const long long lo = descendente ? *extremo : *borde + 1, hi = descendente ? *borde - 1 : *extremo;
        const long long paginas = (*first->total - step + step - 1) / step;
        const long long ancho = std::max<long long>(1, (hi - lo + 1 + paginas - 1) / paginas);
        tramos.clear();
        for (long long k = 0; k < paginas; ++k) {
            const long long a = lo + k * ancho;
            if (a > hi) break;
            tramos.push_back({a, std::min(hi, a + ancho - 1)});
        }
        if (descendente) std::reverse(tramos.begin(), tramos.end());
        // Rows added meanwhile past the far end are read too, as a read by offset would (in the
        // descending order they come before the first page and are not read).
        if (!descendente) tramos.push_back({hi + 1, std::nullopt});
    }

    std::vector<Result<TablaFilas>> leidos(tramos.size(), Err(std::string()));
    aLaVez(tramos.size(), [&](size_t i) { leidos[i] = leerTramo(tramos[i]); });
    return unirTramos(std::move(all), leidos);
}

Result<TablaFilas> fetchListasPorId(std::string_view table, std::string_view function,
                                    const std::vector<std::string>& columnas, bool descendente, long long ancho) {
    // The two ends of the table's ids, each the first row of its order.
    auto extremo = [&](bool desc) -> Result<std::optional<long long>> {
        Query q{std::string(table)};
        q.select("id").order(desc ? "id.desc" : "id.asc").limit(1);
        auto a = supabaseRequest("GET", q.str(), std::nullopt, "");
        if (!a) return Err(a.error());
        if (!is2xx(a->status)) return Err(statusError(*a, kExcerptRead));
        auto rows = decodeTabla(a->body);
        if (!rows) return Err(rows.error());
        if (rows->empty()) return std::optional<long long>();
        auto id = idDeFila(table, rows->front());
        if (!id) return Err(id.error());
        return std::optional<long long>(*id);
    };
    auto bajo = extremo(false);
    if (!bajo) return Err(bajo.error());
    if (!*bajo) return TablaFilas();
    auto alto = extremo(true);
    if (!alto) return Err(alto.error());
    if (!*alto || **alto < **bajo) return TablaFilas();

    const long long w = std::max<long long>(1, ancho);
    std::vector<std::pair<long long, long long>> tramos;
    for (long long a = **bajo;; a += w) {
        tramos.emplace_back(a, std::min(**alto, a + w - 1));
        if (**alto - a < w) break;
    }
    if (descendente) std::reverse(tramos.begin(), tramos.end());

    // The answers come in on several threads; this one reads each into the table as soon as it and
    // those before it are in, so no range is made apart and copied again into the whole.
    const size_t n = tramos.size();
    std::vector<std::optional<Result<std::string>>> cuerpos(n);
    std::mutex m;
    std::condition_variable llego;
    std::atomic<bool> parar{false};
    std::thread pidiendo([&, token = tokenDelHilo()] {
        ComoUsuario como(token);
        aLaVez(n, [&](size_t i) {
            Result<std::string> cuerpo = Err(std::string());
            if (!parar) {
                const std::string args = "{\"p_desde\":" + std::to_string(tramos[i].first) +
                                         ",\"p_hasta\":" + std::to_string(tramos[i].second) + "}";
                auto a = leerRPC(function, args);
                if (!a) cuerpo = Err(a.error());
                else if (!is2xx(a->status)) cuerpo = Err(statusError(*a, kExcerptRead));
                else cuerpo = std::move(a->body);
            }
            {
                std::lock_guard<std::mutex> l(m);
                cuerpos[i] = std::move(cuerpo);
            }
            llego.notify_all();
        });
    });
    TablaFilas t;
    Status hecho;
    for (size_t i = 0; i < n && hecho; ++i) {
        Result<std::string> cuerpo = Err(std::string());
        {
            std::unique_lock<std::mutex> l(m);
            llego.wait(l, [&] { return cuerpos[i].has_value(); });
            cuerpo = std::move(*cuerpos[i]);
            cuerpos[i].reset();
        }
        hecho = cuerpo ? decodeTablaListasEn(t, *cuerpo, columnas) : Status(Err(cuerpo.error()));
        // The first range tells about how much room the others take (ids are about as dense).
        if (hecho && i == 0 && n > 1) t.reservar(t.size() * n + t.size() / 8 + 16, t.bytesTexto() * n + t.bytesTexto() / 8 + 64);
    }
    if (!hecho) parar = true;
    pidiendo.join();
    if (!hecho) return Err(hecho.error());
    return t;
}

Status postJSON(std::string_view pathAndQuery, const Value& value) {
    auto body = encodeBody(value);
    if (!body) return Err(body.error());
    return writeRows("POST", pathAndQuery, *body);
}

Status patchJSON(std::string_view pathAndQuery, const Value& value) {
    auto body = encodeBody(value);
    if (!body) return Err(body.error());
    return writeRows("PATCH", pathAndQuery, *body);
}

Status deleteRows(std::string_view pathAndQuery) { return writeRows("DELETE", pathAndQuery, std::nullopt); }

Status rpcJSON(std::string_view function, const Value& params, Value* target) {
    auto body = encodeBody(params);
    if (!body) return Err(body.error());
    const std::string name(function);
    auto a = supabaseRequest("POST", "rpc/" + queryEscape(name), *body, "return=representation");
    if (!a) return Err(a.error());
    if (!is2xx(a->status))
        return Err("Supabase RPC " + name + " HTTP " + std::to_string(a->status) + ": " +
                   a->body.substr(0, kExcerptRPC));
    if (!target) return {};
    if (trimSpace(a->body).empty()) return Err("Supabase RPC " + name + ": respuesta vacía");
    auto v = parseLoose(a->body);
    if (!v) return Err(v.error());
    if (v->is_null()) {
        *target = Value::object();
        return {};
    }
    // Callers read the function's result as a table of named values.
    if (!v->is_object()) return Err("Supabase RPC " + name + ": la respuesta no es un objeto");
    *target = std::move(*v);
    return {};
}

void registrarAuditoria(std::string_view modulo, std::string_view accion, std::string_view documentoRef,
                        std::string_view detalle, const User&) {
    // The database names the row's user from the session's token and gives it its own time (Lima
    // on the database), whatever the zone of this PC: the trail keeps one clock.
    Value params{{"p_modulo", std::string(modulo)},
                 {"p_accion", std::string(accion)},
                 {"p_documento_ref", std::string(documentoRef)},
                 {"p_detalle", std::string(detalle)}};
    // The action is already done; a lost audit row must not change the caller's answer.
    (void)rpcJSON("quirsola_registrar_auditoria", params, nullptr);
}

Value filaAuditoria(std::string_view modulo, std::string_view accion, std::string_view documentoRef,
                    std::string_view detalle, const User& user) {
    return Value{{"usuario", user.usuario},         {"nombre_completo", user.nombreCompleto},
                 {"modulo", std::string(modulo)},   {"accion", std::string(accion)},
                 {"documento_ref", std::string(documentoRef)}, {"detalle", std::string(detalle)}};
}

Result<PerfilEmpresa> cargarPerfilEmpresa() {
    Query q("bd_perfil_empresa");
    q.select("razon_social,direccion,version_nube,url_actualizacion,firma_actualizacion")
        .eq("ruc", kRucEmpresa)
        .limit(1);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (!is2xx(a->status)) return Err(statusError(*a, kExcerptRead));
    auto rows = decodeRows(a->body);
    if (!rows) return Err(rows.error());
    if (rows->empty()) return Err("No se encontró el perfil de la empresa (RUC " + std::string(kRucEmpresa) + ")");
    const Row& row = rows->front();

    PerfilEmpresa out;
    out.perfil.razonSocial = trimSpace(anyString(row.value("razon_social", Value())));
    if (out.perfil.razonSocial.empty()) out.perfil.razonSocial = builtinProfile().razonSocial;
    out.perfil.direccion = trimSpace(anyString(row.value("direccion", Value())));
    // A row without a published version must not offer an update: it reads as the running version.
    out.update.versionNube = trimSpace(anyString(row.value("version_nube", Value())));
    if (out.update.versionNube.empty()) out.update.versionNube = std::string(kVersion);
    out.update.urlActualizacion = trimSpace(anyString(row.value("url_actualizacion", Value())));
    out.update.firma = trimSpace(anyString(row.value("firma_actualizacion", Value())));
    return out;
}

}  // namespace qz
