// Query-string parser, SQL builder and Content-Range rules of the gateway, without a database.
#include <gtest/gtest.h>

#include "localdb/gateway/query_parse.h"
#include "localdb/gateway/rest_handlers.h"
#include "localdb/gateway/sql_builder.h"

using namespace qzrest;

namespace {

// A compact text form of a filter tree, to compare parses in tables.
std::string show(const FilterNode& n) {
    std::string s = n.negated ? "!" : "";
    if (n.isLogic) {
        s += n.isAnd ? "and(" : "or(";
        for (size_t k = 0; k < n.children.size(); ++k) s += (k ? "," : "") + show(n.children[k]);
        return s + ")";
    }
    static const char* ops[] = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "in", "is"};
    s += n.column + " " + ops[static_cast<int>(n.op)] + " ";
    if (n.op != FilterOp::In) return s + "[" + n.value + "]";
    for (auto& i : n.items) s += "[" + i + "]";
    return s;
}

std::string showQuery(const std::string& raw) {
    auto q = parseQuery(raw);
    if (!q) return "ERR " + q.error().code;
    std::string s;
    for (auto& f : q->filters) s += (s.empty() ? "" : " & ") + show(f);
    return s;
}

}  // namespace

TEST(QueryParse, Filters) {
    struct Case {
        const char* name;
        const char* raw;
        const char* want;
    } cases[] = {
        {"plain eq", "id=eq.5", "id eq [5]"},
        {"value keeps its dots and commas", "note=eq.a.b,c", "note eq [a.b,c]"},
        {"percent and plus decoding", "name=eq.two+words%2B%C3%B1", "name eq [two words+ñ]"},
        {"not", "qty=not.eq.2", "!qty eq [2]"},
        {"is words", "flag=is.TRUE&qty=not.is.null", "flag is [true] & !qty is [null]"},
        {"is refuses other words", "qty=is.maybe", "ERR PGRST100"},
        {"in with quoted items", R"~(note=in.("x,y","(p)",plain,"a\"q"))~", R"~(note in [x,y][(p)][plain][a"q])~"},
        {"in encoded like raw", "note=in.%28%22x%2Cy%22%2Cb%29", "note in [x,y][b]"},
        {"empty in", "id=in.()", "id in "},
        {"in needs parentheses", "id=in.1,2", "ERR PGRST100"},
        {"like keeps stars for the builder", "name=like.*an*", "name like [*an*]"},
        {"unknown operator", "id=foo.1", "ERR PGRST100"},
        {"missing operator", "id=5", "ERR PGRST100"},
        {"or with nested and", "or=(a.eq.1,and(b.gt.2,c.is.null))", "or(a eq [1],and(b gt [2],c is [null]))"},
        {"or encoded like raw", "or=%28a.eq.1%2Cb.eq.2%29", "or(a eq [1],b eq [2])"},
        {"quoted value in a tree", R"~(or=(note.eq."x,y",note.eq."(p)"))~", "or(note eq [x,y],note eq [(p)])"},
        {"in inside a tree", "or=(id.in.(1,2),not.and(a.eq.1,b.neq.2))", "or(id in [1][2],!and(a eq [1],b neq [2]))"},
        {"not.or at top", "not.or=(a.eq.1,b.eq.2)", "!or(a eq [1],b eq [2])"},
        {"unbalanced tree", "or=(a.eq.1", "ERR PGRST100"},
        {"text after a tree", "or=(a.eq.1)x", "ERR PGRST100"},
        {"empty tree item", "or=(a.eq.1,)", "ERR PGRST100"},
        {"limit must be a number", "limit=-1", "ERR PGRST100"},
        {"offset must be a number", "offset=1e3", "ERR PGRST100"},
        {"limit and offset are not filters", "limit=5&offset=0", ""},
    };
    for (auto& c : cases) EXPECT_EQ(showQuery(c.raw), c.want) << c.name;
}

TEST(QueryParse, SelectAndOrder) {
    auto s = parseSelect(" id , nombre:name,*");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 3u);
    EXPECT_EQ((*s)[0].column, "id");
    EXPECT_EQ((*s)[1].alias, "nombre");
    EXPECT_EQ((*s)[1].column, "name");
    EXPECT_EQ((*s)[2].column, "*");
    EXPECT_FALSE(parseSelect("a,,b"));
    EXPECT_FALSE(parseSelect("a::text"));

    auto o = parseOrder("a.desc.nullslast, b,c.nullsfirst");
    ASSERT_TRUE(o);
    ASSERT_EQ(o->size(), 3u);
    EXPECT_TRUE((*o)[0].descending);
    EXPECT_EQ((*o)[0].nullsFirst, false);
    EXPECT_FALSE((*o)[1].descending);
    EXPECT_FALSE((*o)[1].nullsFirst);
    EXPECT_EQ((*o)[2].nullsFirst, true);
    EXPECT_FALSE(parseOrder("a.sideways"));
    EXPECT_FALSE(parseOrder("a.desc.asc"));
}

TEST(SqlBuilder, NamesFromCatalogueValuesBound) {
    Table t{"tbl", {{"id", "integer", "integer"}, {"na\"me", "text", "text"}}};
    ParsedQuery q;
    auto f = parseFilter("id", "in.(1,\"2);drop\")");
    ASSERT_TRUE(f);
    q.filters.push_back(*f);
    auto st = buildRead(t, q, 10, 0, false);
    ASSERT_TRUE(st);
    EXPECT_NE(st->text.find("IN ($1::integer, $2::integer)"), std::string::npos) << st->text;
    EXPECT_EQ(st->text.find("ORDER BY"), std::string::npos) << st->text;  // no order unless asked for
    ASSERT_EQ(st->params.size(), 4u);  // the two items, then limit and offset
    EXPECT_EQ(*st->params[1], "2);drop");

    ParsedQuery bad;
    bad.filters.push_back(*parseFilter("id; drop table tbl", "eq.1"));
    auto e = buildRead(t, bad, 10, 0, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "42703");

    EXPECT_EQ(quoteIdent("na\"me"), "\"na\"\"me\"");
    ParsedQuery nul;
    nul.filters.push_back(*parseFilter("id", std::string("eq.1\0x", 6)));
    EXPECT_EQ(buildRead(t, nul, 10, 0, false).error().code, "22021");
}

TEST(ReadRange, RangeLimitOffsetAndContentRange) {
    struct Case {
        const char* name;
        const char* range;
        std::optional<long long> limit, offset;
        long long wantFirst, wantLast;
    } cases[] = {
        {"nothing asked: max rows", "", {}, {}, 0, 999},
        {"limit below max", "", 10, {}, 0, 9},
        {"limit above max is capped", "", 5000, 20, 20, 1019},
        {"range header", "5-9", {}, {}, 5, 9},
        {"open range header", "5-", {}, {}, 5, 1004},
        {"range and limit intersect", "0-9", 3, 2, 2, 4},
        {"limit zero", "", 0, {}, 0, -1},
        {"a header of another form is ignored", "a-b", {}, {}, 0, 999},
    };
    for (auto& c : cases) {
        auto r = requestedRange(c.range, "", c.limit, c.offset, 1000);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->first, c.wantFirst) << c.name;
        EXPECT_EQ(r->last.value_or(-99), c.wantLast) << c.name;
    }
    EXPECT_FALSE(requestedRange("9-5", "items", {}, {}, 1000));

    struct CR {
        long long first, n;
        std::optional<long long> total;
        const char* want;
        int status;
    } crs[] = {
        {0, 10, {}, "0-9/*", 200},       {0, 0, {}, "*/0", 200},        {40, 0, {}, "*/*", 200},
        {0, 10, 123, "0-9/123", 206},     {0, 3, 3, "0-2/3", 200},        {0, 0, 0, "*/0", 200},
        {10, 5, 15, "10-14/15", 206},
    };
    for (auto& c : crs) {
        auto [v, st] = contentRange(c.first, c.n, c.total, true);
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(st, c.status) << c.want;
    }
}
