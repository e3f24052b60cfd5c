// Parser of the PostgREST query string: select list, filters, logic trees, order, limit and offset.
// Pure text to structure; names are checked against the catalogue later, by the SQL builder.
#include "localdb/gateway/query_parse.h"

#include <cctype>

namespace qzrest {
namespace {

// PostgREST's form: the quoted source name, then where in the text (1-based) the parse stopped.
std::unexpected<ApiError> parseError(std::string what, std::string_view text, std::string details = {}, size_t column = 1) {
    // Empty details are handed on as no value, so fail can tell "no details" from a text.
    std::optional<std::string> d;
    if (!details.empty()) d = std::move(details);
    return fail(400, "PGRST100",
                "\"failed to parse " + what + " (" + std::string(text) + ")\" (line 1, column " + std::to_string(column) + ")", d);
}

// Returns -1 for anything that is not a hex digit; percentDecode relies on this to recognise a
// malformed escape and copy it unchanged.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at every top-level comma (outside double quotes and parentheses).
std::vector<std::string_view> splitTopLevel(std::string_view s) {
    // There is one piece more than there are splitting commas, so empty text gives one empty
    // piece. The callers depend on that to refuse an empty list or a stray comma. For example,
    // a,"b,c",d gives three pieces, with the quotes still on the second.
    std::vector<std::string_view> out;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // The escaped character is skipped unseen, so \" does not close the quoted part.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The tail after the last comma is added even when empty: "a," gives "a" and "".
    out.push_back(s.substr(start));
    return out;
}

// Reads a double-quoted text at s[i] == '"' with backslash escapes; i ends after the closing quote.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
    std::string out;
    // The first ++i steps over the opening quote, which the caller has already checked.
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            // A backslash with nothing after it counts as unterminated, like a missing closing
            // quote.
            if (++i >= s.size()) return std::nullopt;
            // An escape yields the next character itself: \" gives a quote and \n gives the letter
            // n, not a line break.
            out += s[i];
        } else if (c == '"') {
            ++i;
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// Quotes are removed only when one quoted text spans the whole value. "a" becomes a, while "a"b
// comes back unchanged with its quotes, and no error is raised.
std::string unquoteValue(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"') {
        size_t i = 0;
        auto q = readQuoted(v, i);
        if (q && i == v.size()) return *q;
    }
    return std::string(v);
}

// Items are kept as written, blanks included, unless double-quoted: ("a,b",c) gives a,b and c.
// Quoting is the way to put a comma inside an item.
Outcome<std::vector<std::string>> parseInList(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return parseError("filter", text, "in needs a list in parentheses");
    std::string_view inner = text.substr(1, text.size() - 2);
    std::vector<std::string> items;
    // Without this return the loop would push one empty string, so "()" would mean a list holding
    // "" instead of a list with no items.
    if (inner.empty()) return items;
    size_t i = 0;
    while (true) {
        if (i < inner.size() && inner[i] == '"') {
            auto q = readQuoted(inner, i);
            if (!q) return parseError("filter", text, "unterminated quoted value");
            items.push_back(std::move(*q));
        } else {
            size_t start = i;
            while (i < inner.size() && inner[i] != ',') ++i;
            items.emplace_back(inner.substr(start, i - start));
        }
        // An unquoted item stops at a comma or at the end, so the comma check below can fail only
        // after a quoted item, as in ("a"b).
        if (i == inner.size()) break;
        if (inner[i] != ',') return parseError("filter", text, "expected a comma after a quoted value");
        // After a trailing comma i equals the size, and the next round adds one empty item before
        // leaving: (1,) gives "1" and "".
        ++i;
    }
    return items;
}

// Names match exactly and in lower case. "not" is absent because parseFilterExpr strips it as a
// prefix before looking up the operator.
std::optional<FilterOp> opFromName(std::string_view name) {
    static const std::pair<std::string_view, FilterOp> ops[] = {
        {"eq", FilterOp::Eq},   {"neq", FilterOp::Neq},    {"gt", FilterOp::Gt}, {"gte", FilterOp::Gte},
        {"lt", FilterOp::Lt},   {"lte", FilterOp::Lte},    {"like", FilterOp::Like},
        {"ilike", FilterOp::Ilike}, {"in", FilterOp::In}, {"is", FilterOp::Is},
    };
    for (auto& [n, op] : ops)
        if (n == name) return op;
    return std::nullopt;
}

// "op.value" or "not.op.value"; inside logic trees scalar values may be double-quoted.
Outcome<FilterNode> parseFilterExpr(const std::string& column, std::string_view expr, bool inTree) {
    FilterNode node;
    node.column = column;
    std::string_view rest = expr;
    // One "not." is removed at most: in not.not.eq.1 the second "not" is then looked up as an
    // operator and refused.
    if (rest.starts_with("not.")) {
        node.negated = true;
        rest.remove_prefix(4);
    }
    // Only the first dot separates, so the value may hold dots: eq.1.5 is the operator eq with the
    // value 1.5.
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return parseError("filter", expr, "expected an operator and a value such as eq.1");
    auto op = opFromName(rest.substr(0, dot));
    if (!op) return parseError("filter", expr, "unknown operator " + std::string(rest.substr(0, dot)));
    node.op = *op;
    std::string_view value = rest.substr(dot + 1);
    // The operands of In go to items and value stays empty. parseInList handles quotes itself, so
    // inTree makes no difference here.
    if (node.op == FilterOp::In) {
        auto items = parseInList(value);
        if (!items) return std::unexpected(items.error());
        node.items = std::move(*items);
        return node;
    }
    // In a tree, quotes shield commas and parentheses and are not part of the value. A plain
    // column filter needs no shield, so its quotes are kept as data.
    node.value = inTree ? unquoteValue(value) : std::string(value);
    if (node.op == FilterOp::Is) {
        std::string v;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char can hold for non-ASCII bytes.
        for (char c : node.value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v != "null" && v != "true" && v != "false" && v != "unknown")
            return parseError("filter", expr, "is accepts null, true, false or unknown");
        // The lower-case form is stored, so is.NULL and is.null give the same node and later code
        // meets only the four accepted words.
        node.value = v;
    }
    return node;
}

// One cursor is passed by reference through the whole recursion. The text is never shortened, so i
// + 1 is a column counted from the start of the full tree.
struct TreeCursor {
    std::string_view s;
    size_t i = 0;
};

// Declared ahead because items and lists call each other: a list reads items, and an and/or item
// reads a nested list.
Outcome<FilterNode> parseTreeItem(TreeCursor& c);

// At '(' : the children of a logic node up to the matching ')'.
Outcome<std::vector<FilterNode>> parseTreeList(TreeCursor& c) {
    if (c.i >= c.s.size() || c.s[c.i] != '(') return parseError("logic tree", c.s, "expected (", c.i + 1);
    ++c.i;
    std::vector<FilterNode> children;
    while (true) {
        // An item cannot be empty, so "()" and a trailing comma fail here, and a list that is
        // returned has at least one child.
        auto item = parseTreeItem(c);
        if (!item) return std::unexpected(item.error());
        children.push_back(std::move(*item));
        // A condition may run to the end of the text, as in (a.eq.1, and the missing parenthesis
        // is noticed only here.
        if (c.i >= c.s.size()) return parseError("logic tree", c.s, "unexpected end of input expecting \",\" or \")\"", c.i + 1);
        if (c.s[c.i] == ',') {
            ++c.i;
            continue;
        }
        if (c.s[c.i] == ')') {
            ++c.i;
            return children;
        }
        // Reached only after a nested group, as in (and(a.eq.1)x), since a condition itself stops
        // at a comma, a closing parenthesis or the end.
        return parseError("logic tree", c.s, "unexpected character after a condition", c.i + 1);
    }
}

Outcome<FilterNode> parseTreeItem(TreeCursor& c) {
    std::string_view rest = c.s.substr(c.i);
    bool negated = false;
    // The opening parenthesis is part of the match, so a column that is itself called not, and or
    // or can still be used: and.eq.1 is a condition on the column and.
    if (rest.starts_with("not.and(") || rest.starts_with("not.or(")) {
        negated = true;
        c.i += 4;
        rest = c.s.substr(c.i);
    }
    if (rest.starts_with("and(") || rest.starts_with("or(")) {
        FilterNode node;
        node.isLogic = true;
        node.negated = negated;
        node.isAnd = rest.starts_with("and(");
        // Skips the word but not its parenthesis, because parseTreeList expects to start on it.
        c.i += node.isAnd ? 3 : 2;
        auto children = parseTreeList(c);
        if (!children) return std::unexpected(children.error());
        node.children = std::move(*children);
        return node;
    }
    // A condition: field '.' expression, the expression running to a top-level ',' or ')'.
    std::string column;
    // A quoted name may contain dots, commas and parentheses: "a.b".eq.1 is a condition on the
    // column a.b. The dot check below then applies to the character after the closing quote.
    if (c.i < c.s.size() && c.s[c.i] == '"') {
        auto q = readQuoted(c.s, c.i);
        if (!q) return parseError("logic tree", c.s, "unterminated quoted name", c.i + 1);
        column = std::move(*q);
    } else {
        size_t start = c.i;
        while (c.i < c.s.size() && c.s[c.i] != '.' && c.s[c.i] != ',' && c.s[c.i] != '(' && c.s[c.i] != ')') ++c.i;
        column = std::string(trimBlanks(c.s.substr(start, c.i - start)));
    }
    if (column.empty() || c.i >= c.s.size() || c.s[c.i] != '.')
        return parseError("logic tree", c.s, "expected a condition such as col.eq.1", c.i + 1);
    ++c.i;
    size_t start = c.i;
    // Parentheses are reserved inside a tree: only the list of in.(...) may use them; a value
    // that holds one must be double-quoted.
    std::string_view expr = c.s.substr(start);
    // Decided once from the start of the expression. In (id.in.(1,2),b.eq.3) the comma between 1
    // and 2 is at depth 1 and is passed over; the one after the inner parenthesis is at depth 0
    // and ends the condition.
    const bool list = expr.starts_with("in.(") || expr.starts_with("not.in.(");
    int depth = 0;
    bool quoted = false;
    for (; c.i < c.s.size(); ++c.i) {
        char ch = c.s[c.i];
        if (quoted) {
            // If the backslash is the last character, i ends up beyond the text with quoted still
            // true, so the check after the loop must come before the substr.
            if (ch == '\\') ++c.i;
            else if (ch == '"') quoted = false;
            continue;
        }
        if (ch == '"') quoted = true;
        else if (ch == '(') {
            // Depth never exceeds 1, because a list cannot hold another unquoted parenthesis.
            if (!list || depth > 0) return parseError("logic tree", c.s, "unexpected \"(\" expecting a value, \",\" or \")\"", c.i + 1);
            ++depth;
        } else if (ch == ')') {
            // This parenthesis closes the enclosing group, so it is left unread for parseTreeList.
            if (depth == 0) break;
            --depth;
        } else if (ch == ',' && depth == 0) break;
    }
    if (quoted || c.i > c.s.size()) return parseError("logic tree", c.s, "unterminated quoted value", c.i + 1);
    return parseFilterExpr(column, c.s.substr(start, c.i - start), true);
}

// Digits alone are accepted, so a sign or a blank is an error and the result is never negative.
Outcome<long long> parseCount(std::string_view what, std::string_view text) {
    const std::string name = std::string(what) + " parameter";
    if (text.empty()) return parseError(name, text, "unexpected end of input expecting digit");
    long long n = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        char ch = text[k];
        if (ch < '0' || ch > '9') return parseError(name, text, "unexpected \"" + std::string(1, ch) + "\" expecting digit or end of input", k + 1);
        // Eighteen digits fit a long long whatever they are, so n cannot overflow. Leading zeros
        // count towards the limit too.
        if (k >= 18) return parseError(name, text, "number too large", k + 1);
        n = n * 10 + (ch - '0');
    }
    return n;
}

Outcome<std::vector<std::string>> parseColumns(std::string_view text) {
    std::vector<std::string> out;
    // The 1-based column where the current piece starts. For "a,,b" it moves from 1 to 3, which is
    // where the empty name is reported.
    size_t at = 1;
    for (std::string_view piece : splitTopLevel(text)) {
        std::string_view name = trimBlanks(piece);
        if (name.empty())
            return parseError("columns parameter", text, "unexpected end of input expecting field name (* or [a..z0..9_$])", at);
        out.push_back(unquoteValue(name));
        // Uses the untrimmed piece so that blanks count, plus one for the comma.
        at += piece.size() + 1;
    }
    return out;
}

}  // namespace

// Decodes in one pass, so a decoded percent sign is not read again: %2541 gives %41. An incomplete
// or non-hex escape is copied as it stands, so 100% stays 100%.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The text is split before it is decoded, so an encoded & or = (%26, %3D) stays inside its name or
// value. Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // With start equal to the size, substr is still valid and gives an empty part, which is
    // skipped just like the gap in a=1&&b=2.
    while (start <= raw.size()) {
        size_t amp = raw.find('&', start);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view part = raw.substr(start, amp - start);
        if (!part.empty()) {
            // The first = separates, so the value may contain more of them: a=eq.b=c is the name a
            // with the value eq.b=c.
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) out.emplace_back(percentDecode(part), std::string());
            else out.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return out;
}

// Reads terms such as total:amount,id, where the alias comes before the colon. Empty text is an
// error, not "every column".
Outcome<std::vector<SelectItem>> parseSelect(std::string_view text) {
    std::vector<SelectItem> items;
    for (std::string_view piece : splitTopLevel(text)) {
        piece = trimBlanks(piece);
        if (piece.empty()) return parseError("select", text, "empty column name");
        SelectItem item;
        size_t colon = piece.find(':');
        if (colon != std::string_view::npos) {
            // Must come before the alias is cut off; otherwise amount::text would be read as the
            // column :text renamed to amount.
            if (colon + 1 < piece.size() && piece[colon + 1] == ':') return parseError("select", text, "casts are not supported");
            item.alias = std::string(trimBlanks(piece.substr(0, colon)));
            piece = trimBlanks(piece.substr(colon + 1));
            if (item.alias.empty() || piece.empty()) return parseError("select", text, "empty alias or column");
        }
        item.column = unquoteValue(piece);
        if (item.column == "*" && !item.alias.empty()) return parseError("select", text, "* cannot be renamed");
        items.push_back(std::move(item));
    }
    return items;
}

Outcome<std::vector<OrderItem>> parseOrder(std::string_view text) {
    std::vector<OrderItem> items;
    for (std::string_view piece : splitTopLevel(text)) {
        piece = trimBlanks(piece);
        if (piece.empty()) return parseError("order", text, "empty order term");
        OrderItem item;
        // The dot-separated parts of one term: created.desc.nullslast gives the column and then
        // two modifiers.
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (true) {
            size_t dot = piece.find('.', start);
            parts.push_back(piece.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        item.column = std::string(parts[0]);
        if (item.column.empty()) return parseError("order", text, "empty column name");
        bool directionSeen = false;
        for (size_t k = 1; k < parts.size(); ++k) {
            std::string_view p = parts[k];
            // The direction may appear once and must precede the null placement, so
            // a.nullsfirst.desc is refused. The test on nullsFirst asks whether it was set, not
            // whether it is true.
            if ((p == "asc" || p == "desc") && !directionSeen && !item.nullsFirst) {
                item.descending = p == "desc";
                directionSeen = true;
            } else if ((p == "nullsfirst" || p == "nullslast") && !item.nullsFirst) {
                // nullslast stores false, which differs from leaving the value unset when the
                // client named no placement.
                item.nullsFirst = p == "nullsfirst";
            } else {
                return parseError("order", text, "unknown modifier " + std::string(p));
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

Outcome<FilterNode> parseFilter(const std::string& column, std::string_view expr) {
    return parseFilterExpr(column, expr, false);
}

// The parameter name supplies isAnd and negated, so the text is only the parenthesised list and
// the root node is built here.
Outcome<FilterNode> parseLogic(bool isAnd, bool negated, std::string_view text) {
    TreeCursor c{text, 0};
    auto children = parseTreeList(c);
    if (!children) return std::unexpected(children.error());
    // parseTreeList stops after its matching parenthesis, so leftovers as in (a.eq.1)x have to be
    // caught here.
    if (c.i != text.size()) return parseError("logic tree", text, "text after the closing )");
    FilterNode node;
    node.isLogic = true;
    node.isAnd = isAnd;
    node.negated = negated;
    node.children = std::move(*children);
    return node;
}

// The first error ends the parse and nothing partial is returned. When select, order, limit,
// offset or columns is repeated the last one wins, while filters add up.
Outcome<ParsedQuery> parseQuery(std::string_view rawQuery) {
    ParsedQuery q;
    for (auto& [name, value] : splitQuery(rawQuery)) {
        // The names tested in this chain are taken as parameters, so a column called order cannot
        // be filtered by order=eq.1; and=(order.eq.1) reaches it.
        if (name == "select") {
            auto s = parseSelect(value);
            if (!s) return std::unexpected(s.error());
            q.select = std::move(*s);
            // A lone * becomes the empty list that stands for every column; with other items
            // beside it, as in *,id, the list is kept.
            if (q.select.size() == 1 && q.select[0].column == "*") q.select.clear();
        } else if (name == "order") {
            auto o = parseOrder(value);
            if (!o) return std::unexpected(o.error());
            q.order = std::move(*o);
        } else if (name == "limit" || name == "offset") {
            auto n = parseCount(name, value);
            if (!n) return std::unexpected(n.error());
            (name == "limit" ? q.limit : q.offset) = *n;
        } else if (name == "or" || name == "and" || name == "not.or" || name == "not.and") {
            auto node = parseLogic(name.ends_with("and"), name.starts_with("not."), value);
            if (!node) return std::unexpected(node.error());
            q.filters.push_back(std::move(*node));
        } else if (name == "columns") {
            auto cols = parseColumns(value);
            if (!cols) return std::unexpected(cols.error());
            // parseColumns refuses empty names, so when columns is set it holds at least one.
            q.columns = std::move(*cols);
        } else if (name == "on_conflict") {
            continue;  // a write option the gateway does not need; accepted for compatibility
        } else {
            // Every other name is taken as a column, so a mistyped limt=5 fails for want of an
            // operator. Naming a column twice gives two conditions: a=gte.1&a=lt.5 is a range.
            auto node = parseFilter(name, value);
            if (!node) return std::unexpected(node.error());
            q.filters.push_back(std::move(*node));
        }
    }
    return q;
}

}  // namespace qzrest
