// Parser of the PostgREST query string: select list, filters, logic trees, order, limit and offset.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localdb/gateway/api_error.h"

namespace qzrest {

enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, Like, Ilike, In, Is };

struct SelectItem {
    std::string column;  // "*" for every column
    std::string alias;   // empty when not renamed
};

// One node of a filter tree: a condition on a column, or an and/or over children.
struct FilterNode {
    bool isLogic = false;
    bool negated = false;
    // condition
    std::string column;
    FilterOp op = FilterOp::Eq;
    std::string value;               // the operand; for Is one of null/true/false/unknown
    std::vector<std::string> items;  // the operands of In
    // logic
    bool isAnd = true;
    std::vector<FilterNode> children;
};

struct OrderItem {
    std::string column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

struct ParsedQuery {
    std::vector<SelectItem> select;  // empty: every column
    std::vector<FilterNode> filters; // joined by AND
    std::vector<OrderItem> order;
    std::optional<long long> limit;
    std::optional<long long> offset;
    std::optional<std::vector<std::string>> columns;  // columns=: the body keys a write takes
};

// Percent-decoding of one query component; '+' stands for a blank.
std::string percentDecode(std::string_view s);

// Splits a raw query (the text after '?') into decoded name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view raw);

Outcome<std::vector<SelectItem>> parseSelect(std::string_view text);
Outcome<std::vector<OrderItem>> parseOrder(std::string_view text);
// A column filter's value such as "eq.5", "not.in.(1,2)" or "is.null".
Outcome<FilterNode> parseFilter(const std::string& column, std::string_view expr);
// The value of or=/and= such as "(a.eq.1,and(b.gt.2,c.is.null))".
Outcome<FilterNode> parseLogic(bool isAnd, bool negated, std::string_view text);
Outcome<ParsedQuery> parseQuery(std::string_view rawQuery);

}  // namespace qzrest
