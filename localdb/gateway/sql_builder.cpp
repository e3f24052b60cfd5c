// SQL builder: parsed requests to one statement each. Names come only from the catalogue, quoted;
// every value travels as a bound text parameter cast to the column's declared type.
#include "localdb/gateway/sql_builder.h"

#include <algorithm>

namespace qzrest {
namespace {

// Fixed aliases keep column references unambiguous whatever the table's column names are.
constexpr const char* kTarget = "_qz_t";
constexpr const char* kBody = "_qz_b";
constexpr const char* kWritten = "_qz_w";
constexpr const char* kRow = "_qz_r";

std::unexpected<ApiError> unknownColumn(const Table& t, const std::string& col) {
    return fail(400, "42703", "column " + t.name + "." + col + " does not exist");
}

std::unexpected<ApiError> nulByte() {
    return fail(400, "22021", "invalid byte sequence for encoding \"UTF8\": 0x00");
}

class Builder {
public:
    Builder(const Table& t, std::vector<std::optional<std::string>>& params) : t_(t), params_(params) {}

    Outcome<std::string> bind(const std::string& value, const std::string& type) {
        if (value.find('\0') != std::string::npos) return nulByte();
        params_.push_back(value);
        return "$" + std::to_string(params_.size()) + "::" + type;
    }

    // A value left for PostgreSQL to type from its use, as PostgREST sends filter values: an
    // operator without a form for the column's type fails as it does there (42883).
    Outcome<std::string> bindUntyped(const std::string& value) {
        if (value.find('\0') != std::string::npos) return nulByte();
        params_.push_back(value);
        return "$" + std::to_string(params_.size());
    }

    Outcome<const Column*> column(const std::string& name) {
        const Column* c = t_.column(name);
        if (!c) return unknownColumn(t_, name);
        return c;
    }

    Outcome<std::string> condition(const FilterNode& n, const std::string& qual) {
        std::string sql;
        if (n.isLogic) {
            sql = "(";
            for (size_t k = 0; k < n.children.size(); ++k) {
                auto part = condition(n.children[k], qual);
                if (!part) return part;
                if (k) sql += n.isAnd ? " AND " : " OR ";
                sql += *part;
            }
            sql += ")";
        } else {
            auto col = column(n.column);
            if (!col) return std::unexpected(col.error());
            std::string ref = qual + "." + quoteIdent((*col)->name);
            const std::string& type = (*col)->castType;
            static const char* cmp[] = {"=", "<>", ">", ">=", "<", "<="};
            switch (n.op) {
                case FilterOp::Eq: case FilterOp::Neq: case FilterOp::Gt:
                case FilterOp::Gte: case FilterOp::Lt: case FilterOp::Lte: {
                    auto p = bind(n.value, type);
                    if (!p) return p;
                    sql = ref + " " + cmp[static_cast<int>(n.op)] + " " + *p;
                    break;
                }
                case FilterOp::Like: case FilterOp::Ilike: {
                    std::string pattern = n.value;
                    for (char& ch : pattern)
                        if (ch == '*') ch = '%';
                    auto p = bindUntyped(pattern);
                    if (!p) return p;
                    sql = ref + (n.op == FilterOp::Like ? " LIKE " : " ILIKE ") + *p;
                    break;
                }
                case FilterOp::In: {
                    if (n.items.empty()) {
                        sql = "false";
                        break;
                    }
                    sql = ref + " IN (";
                    for (size_t k = 0; k < n.items.size(); ++k) {
                        auto p = bind(n.items[k], type);
                        if (!p) return p;
                        sql += (k ? ", " : "") + *p;
                    }
                    sql += ")";
                    break;
                }
                case FilterOp::Is: {
                    // The parser admits only these four words; they are written from constants.
                    const char* word = n.value == "null" ? "NULL" : n.value == "true" ? "TRUE" : n.value == "false" ? "FALSE" : "UNKNOWN";
                    sql = ref + " IS " + word;
                    break;
                }
            }
        }
        if (n.negated) return "NOT (" + sql + ")";
        return sql;
    }

    Outcome<std::string> where(const std::vector<FilterNode>& filters, const std::string& qual) {
        if (filters.empty()) return std::string();
        std::string sql = " WHERE ";
        for (size_t k = 0; k < filters.size(); ++k) {
            auto c = condition(filters[k], qual);
            if (!c) return c;
            if (k) sql += " AND ";
            sql += *c;
        }
        return sql;
    }

    Outcome<std::string> selectList(const std::vector<SelectItem>& items, const std::string& qual) {
        if (items.empty()) return qual + ".*";
        std::string sql;
        for (size_t k = 0; k < items.size(); ++k) {
            if (k) sql += ", ";
            if (items[k].column == "*") {
                sql += qual + ".*";
                continue;
            }
            auto col = column(items[k].column);
            if (!col) return std::unexpected(col.error());
            sql += qual + "." + quoteIdent((*col)->name);
            if (!items[k].alias.empty()) {
                if (items[k].alias.find('\0') != std::string::npos) return nulByte();
                sql += " AS " + quoteIdent(items[k].alias);
            }
        }
        return sql;
    }

    Outcome<std::string> orderBy(const std::vector<OrderItem>& order, const std::string& qual) {
        // Like PostgREST, no order unless asked for: callers that page ask for one on a unique key.
        std::string sql;
        for (size_t k = 0; k < order.size(); ++k) {
            auto col = column(order[k].column);
            if (!col) return std::unexpected(col.error());
            sql += (k ? ", " : " ORDER BY ") + qual + "." + quoteIdent((*col)->name) + (order[k].descending ? " DESC" : " ASC");
            if (order[k].nullsFirst) sql += *order[k].nullsFirst ? " NULLS FIRST" : " NULLS LAST";
        }
        return sql;
    }

    // "name type, ..." for json_to_record(set), and the matching "name, ..." list.
    Outcome<std::pair<std::string, std::string>> bodyColumns(const std::vector<std::string>& keys) {
        std::string defs, names;
        for (size_t k = 0; k < keys.size(); ++k) {
            const Column* c = t_.column(keys[k]);
            if (!c) return fail(400, "PGRST204", "Could not find the '" + keys[k] + "' column of '" + t_.name + "' in the schema cache");
            if (k) {
                defs += ", ";
                names += ", ";
            }
            defs += quoteIdent(c->name) + " " + c->recordType;
            names += quoteIdent(c->name);
        }
        return std::make_pair(defs, names);
    }

private:
    const Table& t_;
    std::vector<std::optional<std::string>>& params_;
};

std::string tableRef(const Table& t) { return "public." + quoteIdent(t.name); }

// What a write returns: the columns the select list and the order name, and every column only
// when the select list asks for all. A table whose columns are granted one by one (bd_usuarios)
// thus answers the columns asked for instead of refusing the whole write, as PostgREST does.
Outcome<std::string> returningList(Builder& b, const ParsedQuery& q) {
    const bool all = q.select.empty() || std::any_of(q.select.begin(), q.select.end(), [](const SelectItem& i) { return i.column == "*"; });
    if (all) return std::string(kTarget) + ".*";
    std::vector<std::string> names;
    auto add = [&](const std::string& name) -> Outcome<bool> {
        auto col = b.column(name);
        if (!col) return std::unexpected(col.error());
        if (std::find(names.begin(), names.end(), (*col)->name) == names.end()) names.push_back((*col)->name);
        return true;
    };
    for (const auto& i : q.select)
        if (auto ok = add(i.column); !ok) return std::unexpected(ok.error());
    for (const auto& o : q.order)
        if (auto ok = add(o.column); !ok) return std::unexpected(ok.error());
    std::string sql;
    for (const auto& n : names) sql += (sql.empty() ? "" : ", ") + std::string(kTarget) + "." + quoteIdent(n);
    return sql;
}

// Wraps a writing statement so that it answers the JSON array of the written rows (in the
// order asked for) and their number.
Outcome<std::string> representationOf(Builder& b, const std::string& writing, const ParsedQuery& q) {
    auto cols = b.selectList(q.select, kWritten);
    if (!cols) return cols;
    auto order = b.orderBy(q.order, kWritten);
    if (!order) return order;
    auto returning = returningList(b, q);
    if (!returning) return returning;
    return "WITH " + std::string(kWritten) + " AS (" + writing + " RETURNING " + *returning + ") SELECT coalesce(json_agg(" + kRow +
           "), '[]')::text, count(" + kRow + ") FROM (SELECT " + *cols + " FROM " + kWritten + *order + ") " + kRow;
}

// The statement of a write: the write alone, or wrapped so that it also returns the rows.
// `st` is the statement whose parameters `b` binds into, so it is taken by reference.
Outcome<SqlStatement> finishWrite(Builder& b, SqlStatement& st, const std::string& writing, bool representation,
                                  const ParsedQuery& q) {
    if (!representation) {
        st.text = writing;
        return st;
    }
    auto rep = representationOf(b, writing, q);
    if (!rep) return std::unexpected(rep.error());
    st.text = *rep;
    return st;
}

// The rows an update or delete reaches: its filters, narrowed to the ordered window of limit and
// offset when asked (PostgREST refuses a window without an order).
Outcome<std::string> writeScope(Builder& b, const Table& t, const ParsedQuery& q) {
    auto where = b.where(q.filters, kTarget);
    if (!where) return where;
    if (!q.limit && !q.offset) return where;
    if (q.order.empty())
        return fail(400, "PGRST109", "A 'limit' was applied without an explicit 'order'", std::nullopt,
                    "Apply an 'order' using unique column(s)");
    auto order = b.orderBy(q.order, kTarget);
    if (!order) return order;
    std::string window = *order;
    if (q.limit) window += " LIMIT " + *b.bind(std::to_string(*q.limit), "bigint");
    if (q.offset) window += " OFFSET " + *b.bind(std::to_string(*q.offset), "bigint");
    return " WHERE " + std::string(kTarget) + ".ctid IN (SELECT " + kTarget + ".ctid FROM public." + quoteIdent(t.name) + " AS " +
           kTarget + *where + window + ")";
}

// A read over rows from `from`: the total (when counted), the page as a JSON array, its length.
Outcome<SqlStatement> finishRead(Builder& b, SqlStatement& st, const std::string& from, const ParsedQuery& q, long long limit,
                                 long long offset, bool countTotal) {
    auto cols = b.selectList(q.select, kTarget);
    if (!cols) return std::unexpected(cols.error());
    auto where = b.where(q.filters, kTarget);
    if (!where) return std::unexpected(where.error());
    auto order = b.orderBy(q.order, kTarget);
    if (!order) return std::unexpected(order.error());
    std::string total = countTotal ? "(SELECT count(*) FROM " + from + *where + ")" : "NULL::bigint";
    st.text = "SELECT " + total + ", coalesce(json_agg(" + kRow + "), '[]')::text, count(" + kRow + ") FROM (SELECT " + *cols +
              " FROM " + from + *where + *order + " LIMIT " + *b.bind(std::to_string(limit), "bigint") + " OFFSET " +
              *b.bind(std::to_string(offset), "bigint") + ") " + kRow;
    return st;
}

// "name type, ..." of the given arguments of f and the call itself with them, named.
std::pair<std::string, std::string> callParts(const Function& f, const std::vector<std::string>& keys) {
    std::string defs, callArgs;
    for (auto& a : f.args) {
        bool given = false;
        for (auto& k : keys) given = given || k == a.name;
        if (!given) continue;  // left to the declared default
        if (!defs.empty()) {
            defs += ", ";
            callArgs += ", ";
        }
        defs += quoteIdent(a.name) + " " + a.type;
        callArgs += quoteIdent(a.name) + " => " + kBody + "." + quoteIdent(a.name);
    }
    return {defs, "public." + quoteIdent(f.name) + "(" + callArgs + ")"};
}

}  // namespace

std::string quoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

Outcome<SqlStatement> buildRead(const Table& t, const ParsedQuery& q, long long limit, long long offset, bool countTotal) {
    SqlStatement st;
    Builder b(t, st.params);
    return finishRead(b, st, tableRef(t) + " AS " + kTarget, q, limit, offset, countTotal);
}

Outcome<SqlStatement> buildFunctionRead(const Function& f, const Table& result, const std::string& body,
                                        const std::vector<std::string>& keys, const ParsedQuery& q, long long limit, long long offset,
                                        bool countTotal) {
    SqlStatement st;
    Builder b(result, st.params);
    auto [defs, call] = callParts(f, keys);
    std::string from = call + " AS " + kTarget;
    if (!defs.empty()) {
        auto p = b.bind(body, "json");
        if (!p) return std::unexpected(p.error());
        from = "json_to_record(" + *p + ") AS " + kBody + "(" + defs + ") CROSS JOIN LATERAL " + from;
    }
    return finishRead(b, st, from, q, limit, offset, countTotal);
}

Outcome<SqlStatement> buildInsert(const Table& t, const std::string& body, bool bodyIsArray, const std::vector<std::string>& keys,
                                  bool representation, const ParsedQuery& q) {
    SqlStatement st;
    Builder b(t, st.params);
    auto cols = b.bodyColumns(keys);
    if (!cols) return std::unexpected(cols.error());
    auto p = b.bind(body, "json");
    if (!p) return std::unexpected(p.error());
    std::string source = std::string(bodyIsArray ? "json_to_recordset(" : "json_to_record(") + *p + ")";
    std::string writing;
    if (keys.empty()) {
        // Objects without keys: one row of defaults per object.
        std::string elems = bodyIsArray ? "json_array_elements(" + *p + ")" : "(SELECT 1) AS " + std::string(kBody);
        writing = "INSERT INTO " + tableRef(t) + " AS " + kTarget + " SELECT FROM " + elems;
    } else {
        writing = "INSERT INTO " + tableRef(t) + " AS " + kTarget + " (" + cols->second + ") SELECT " + cols->second + " FROM " + source +
                  " AS " + kBody + "(" + cols->first + ")";
    }
    return finishWrite(b, st, writing, representation, q);
}

Outcome<SqlStatement> buildUpdate(const Table& t, const std::string& body, const std::vector<std::string>& keys,
                                  const ParsedQuery& q, bool representation) {
    SqlStatement st;
    Builder b(t, st.params);
    auto cols = b.bodyColumns(keys);
    if (!cols) return std::unexpected(cols.error());
    auto p = b.bind(body, "json");
    if (!p) return std::unexpected(p.error());
    auto where = writeScope(b, t, q);
    if (!where) return std::unexpected(where.error());
    std::string sets;
    for (size_t k = 0; k < keys.size(); ++k)
        sets += (k ? ", " : "") + quoteIdent(keys[k]) + " = " + kBody + "." + quoteIdent(keys[k]);
    std::string writing = "UPDATE " + tableRef(t) + " AS " + kTarget + " SET " + sets + " FROM json_to_record(" + *p + ") AS " + kBody +
                          "(" + cols->first + ")" + *where;
    return finishWrite(b, st, writing, representation, q);
}

Outcome<SqlStatement> buildDelete(const Table& t, const ParsedQuery& q, bool representation) {
    SqlStatement st;
    Builder b(t, st.params);
    auto where = writeScope(b, t, q);
    if (!where) return std::unexpected(where.error());
    std::string writing = "DELETE FROM " + tableRef(t) + " AS " + kTarget + *where;
    return finishWrite(b, st, writing, representation, q);
}

CallResult callResultKind(const Function& f) {
    if (f.returnsSet) return CallResult::Set;
    if (f.returnType == "void") return CallResult::Void;
    if (f.returnsRow) return CallResult::Row;
    if (f.returnType == "json" || f.returnType == "jsonb") return CallResult::Json;
    return CallResult::Scalar;
}

SqlStatement buildCall(const Function& f, const std::string& body, const std::vector<std::string>& keys) {
    SqlStatement st;
    auto [defs, call] = callParts(f, keys);
    std::string from;
    if (!defs.empty()) {
        st.params.push_back(body);
        from = " FROM json_to_record($1::json) AS " + std::string(kBody) + "(" + defs + ")";
    }
    switch (callResultKind(f)) {
        case CallResult::Void: st.text = "SELECT " + call + from; break;
        case CallResult::Json: st.text = "SELECT (" + call + ")::text" + from; break;
        case CallResult::Scalar: st.text = "SELECT to_json(" + call + ")::text" + from; break;
        case CallResult::Row:
            st.text = "SELECT row_to_json(" + std::string(kRow) + ")::text" + (from.empty() ? " FROM " : from + ", LATERAL ") + call + " AS " + kRow;
            break;
        case CallResult::Set:
            st.text = "SELECT coalesce(json_agg(" + std::string(kRow) + "), '[]')::text" + (from.empty() ? " FROM " : from + ", LATERAL ") +
                      call + " AS " + kRow;
            break;
    }
    return st;
}

}  // namespace qzrest
