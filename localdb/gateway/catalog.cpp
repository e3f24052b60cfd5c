// Catalogue of schema public, read from pg_catalog: the only source of names the SQL builder writes.
#include "localdb/gateway/catalog.h"

#include <nlohmann/json.hpp>

namespace qzrest {
namespace {

const char* kTablesSql = R"SQL(
SELECT c.relname, a.attname, format_type(a.atttypid, NULL), format_type(a.atttypid, a.atttypmod)
FROM pg_class c
JOIN pg_namespace n ON n.oid = c.relnamespace
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
ORDER BY c.relname, a.attnum
)SQL";

const char* kFunctionsSql = R"SQL(
SELECT p.proname, p.pronargdefaults, p.proretset, format_type(p.prorettype, NULL),
       (rt.typtype = 'c' OR p.prorettype = 'record'::regtype),
       coalesce(array_to_json(p.proargnames)::text, '[]'),
       coalesce(array_to_json(p.proargmodes)::text, 'null'),
       (SELECT coalesce(json_agg(format_type(x, NULL) ORDER BY o), '[]')::text
        FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY AS u(x, o)),
       p.provolatile
FROM pg_proc p
JOIN pg_namespace n ON n.oid = p.pronamespace
JOIN pg_type rt ON rt.oid = p.prorettype
WHERE n.nspname = 'public' AND p.prokind = 'f'
ORDER BY p.proname, p.oid
)SQL";

std::unexpected<ApiError> catalogError(PGresult* res) {
    std::string msg = res ? PQresultErrorMessage(res) : "sin resultado";
    if (res) PQclear(res);
    return fail(503, "PGRST002", "Could not query the database for the schema cache. Retrying.", msg);
}

}  // namespace

const Column* Table::column(const std::string& n) const {
    for (auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

const Table* Catalog::table(const std::string& n) const {
    auto it = tables.find(n);
    return it == tables.end() ? nullptr : &it->second;
}

const Function* Catalog::function(const std::string& n, const std::set<std::string>& argNames) const {
    const Function* best = nullptr;
    auto [lo, hi] = functions.equal_range(n);
    for (auto it = lo; it != hi; ++it) {
        const Function& f = it->second;
        std::set<std::string> declared;
        bool requiredPresent = true;
        for (auto& a : f.args) {
            declared.insert(a.name);
            if (!a.hasDefault && !argNames.contains(a.name)) requiredPresent = false;
        }
        bool allKnown = true;
        for (auto& k : argNames)
            if (!declared.contains(k)) allKnown = false;
        if (!requiredPresent || !allKnown) continue;
        // Several overloads may fit when defaults cover the rest: the one with fewest arguments wins.
        if (!best || f.args.size() < best->args.size()) best = &f;
    }
    return best;
}

std::optional<Table> Catalog::resultTable(const Function& f) const {
    if (!f.outColumns.empty()) return Table{f.name, f.outColumns};
    if (const Table* t = table(f.returnType); t && f.returnsRow) return Table{f.name, t->columns};
    return std::nullopt;
}

Outcome<Catalog> loadCatalog(PGconn* conn) {
    Catalog cat;
    PGresult* res = PQexec(conn, kTablesSql);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) return catalogError(res);
    for (int r = 0; r < PQntuples(res); ++r) {
        std::string tname = PQgetvalue(res, r, 0);
        Table& t = cat.tables[tname];
        t.name = tname;
        t.columns.push_back(Column{PQgetvalue(res, r, 1), PQgetvalue(res, r, 2), PQgetvalue(res, r, 3)});
    }
    PQclear(res);

    res = PQexec(conn, kFunctionsSql);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) return catalogError(res);
    for (int r = 0; r < PQntuples(res); ++r) {
        Function f;
        f.name = PQgetvalue(res, r, 0);
        int ndefaults = std::atoi(PQgetvalue(res, r, 1));
        f.returnsSet = PQgetvalue(res, r, 2)[0] == 't';
        f.returnType = PQgetvalue(res, r, 3);
        f.returnsRow = PQgetvalue(res, r, 4)[0] == 't';
        f.readOnly = PQgetvalue(res, r, 8)[0] != 'v';
        auto names = nlohmann::json::parse(PQgetvalue(res, r, 5), nullptr, false);
        auto modes = nlohmann::json::parse(PQgetvalue(res, r, 6), nullptr, false);
        auto types = nlohmann::json::parse(PQgetvalue(res, r, 7), nullptr, false);
        if (!types.is_array()) continue;
        bool usable = true;
        for (size_t k = 0; k < types.size(); ++k) {
            std::string mode = modes.is_array() && k < modes.size() ? modes[k].get<std::string>() : "i";
            std::string name = names.is_array() && k < names.size() ? names[k].get<std::string>() : "";
            if (mode == "o" || mode == "t") {  // results, not arguments
                std::string type = types[k].get<std::string>();
                f.outColumns.push_back(Column{name, type, type});
                continue;
            }
            if (name.empty()) usable = false;  // only callable with named arguments
            f.args.push_back(FunctionArg{name, types[k].get<std::string>(), false});
        }
        if (!usable) continue;
        for (int k = 0; k < ndefaults && k < static_cast<int>(f.args.size()); ++k)
            f.args[f.args.size() - 1 - k].hasDefault = true;
        cat.functions.emplace(f.name, std::move(f));
    }
    PQclear(res);
    return cat;
}

std::shared_ptr<const Catalog> CatalogStore::get() const {
    std::lock_guard lock(mu_);
    return current_;
}

void CatalogStore::set(std::shared_ptr<const Catalog> c) {
    std::lock_guard lock(mu_);
    current_ = std::move(c);
}

}  // namespace qzrest
