// Named partials: definitions, inclusion with a value, blocks a page replaces, partial files (a
// layout), the escaping of a partial's text for wherever it lands, and the errors.
#include <gtest/gtest.h>

#include "tests/tmpl/render_helper.h"

using qz::Value;
using qz::testing::runTemplate;

namespace {

// Parses the text with one extra file of partials and no functions, then runs it. Parse errors and
// run errors come back through the same result, so callers need not know at which stage a case
// failed. An empty string for the partials is a file that defines nothing.
qz::Result<std::string> runWith(std::string_view text, std::string_view partials, const Value& data) {
    const std::string_view files[] = {partials};
    auto t = qz::tmpl::parse(text, {}, files);
    if (!t) return std::unexpected(t.error());
    return qz::tmpl::execute(*t, data);
}

TEST(Partials, Constructs) {
    // The data is JSON text, parsed for each case. Definitions are gathered from the whole text,
    // so one may follow its use. Variables stay apart: in the case that prints 17, the partial's
    // own variable gives 1 and the caller's is still 7 afterwards.
    struct Case {
        const char* name;
        const char* text;
        const char* data;
        const char* want;
    } cases[] = {
        {"defined once, included twice", R"T({{define "p"}}<b>x</b>{{end}}{{template "p"}}-{{template "p"}})T", "{}", "<b>x</b>-<b>x</b>"},
        {"a definition prints nothing where it stands", R"T(a{{define "p"}}zzz{{end}}b)T", "{}", "ab"},
        {"included before its definition", R"T({{template "p" .A}}{{define "p"}}[{{.}}]{{end}})T", R"J({"A":"v"})J", "[v]"},
        {"the value becomes dot and $", R"T({{define "p"}}{{.N}}/{{$.N}}{{end}}{{range .L}}{{template "p" .}};{{end}})T",
         R"J({"L":[{"N":1},{"N":2}]})J", "1/1;2/2;"},
        {"without a value dot is nil", R"T({{define "p"}}[{{.}}]{{if .}}x{{end}}{{end}}{{template "p"}})T", R"J({"A":1})J", "[]"},
        {"a pipeline as the value", R"T({{define "p"}}{{.}}{{end}}{{template "p" len .L}})T", R"J({"L":[1,2,3]})J", "3"},
        {"a partial declares its own variables", R"T({{define "p"}}{{$x := .}}{{$x}}{{end}}{{$x := 7}}{{template "p" 1}}{{$x}})T", "{}", "17"},
        {"partials include partials", R"T({{define "a"}}({{template "b" .}}){{end}}{{define "b"}}{{.}}{{end}}{{template "a" "<z>"}})T", "{}", "(&lt;z&gt;)"},
        {"a block prints its default", R"T([{{block "b" .}}{{.A}}{{end}}])T", R"J({"A":"d"})J", "[d]"},
        {"range and break inside a partial", R"T({{define "p"}}{{range .}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}{{end}}{{template "p" .L}})T",
         R"J({"L":[1,2,3,4]})J", "12"},
        {"trim markers around definitions", "{{template \"p\"}}\n{{- define \"p\"}}x{{end}}\n", "{}", "x\n"},
    };
    for (auto& c : cases) {
        auto got = runTemplate(c.text, Value::parse(c.data));
        // Fatal, because the next line reads the result, which holds no text when the run failed.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(Partials, PageOverridesTheLayoutsBlocks) {
    // The layout includes titulo and cuerpo without defining them, so a page must supply both. The
    // two blocks, estilos and atributos, have empty defaults that a page may replace. Only
    // definitions print, so the comment and the line breaks around them leave nothing in the
    // output.
    const char* layout = R"T(
{{/* a layout: only definitions */}}
{{define "pagina"}}<title>{{template "titulo" .}}</title><style>{{template "base"}}{{block "estilos" .}}{{end}}</style><body{{block "atributos" .}}{{end}}>{{template "cuerpo" .}}</body>{{end}}
{{define "base"}}p{margin:0}{{end}}
)T";
    struct Case {
        const char* name;
        const char* page;
        const char* want;
    } cases[] = {
        {"the layout's empty blocks", R"T({{template "pagina" .}}{{define "titulo"}}T{{end}}{{define "cuerpo"}}<p>{{.X}}</p>{{end}})T",
         "<title>T</title><style>p{margin:0}</style><body><p>&lt;i&gt;</p></body>"},
        {"the page's own blocks", R"T({{template "pagina" .}}{{define "titulo"}}{{.X}}{{end}}{{define "estilos"}} b{color:red}{{end}}{{define "atributos"}} data-x="{{.X}}"{{end}}{{define "cuerpo"}}c{{end}})T",
         "<title>&lt;i&gt;</title><style>p{margin:0} b{color:red}</style><body data-x=\"&lt;i&gt;\">c</body>"},
    };
    for (auto& c : cases) {
        // The value holds angle brackets, so wherever a case prints it the expected text shows it
        // escaped, also when it comes through the page's own title or attribute block.
        auto got = runWith(c.page, layout, Value{{"X", "<i>"}});
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// The same hostile value through a partial lands exactly as it would written in place.
TEST(Partials, EscapedForWhereTheyAreIncluded) {
    // Each place puts the value in a different context: text, title, quoted and unquoted
    // attributes, a whole address and part of one, script with and without quotes, style, and a
    // comment. A place must hold the dot exactly once, because only the first one is replaced
    // below.
    const char* places[] = {
        "<p>{{.}}</p>",
        "<title>{{.}}</title>",
        "<p title=\"{{.}}\">x</p>",
        "<p title={{.}} class=c>x</p>",
        "<a href=\"{{.}}\">x</a>",
        "<a href=\"/buscar?q={{.}}&amp;p=1\">x</a>",
        "<button onclick=\"f({{.}})\">x</button>",
        "<script>var x = '{{.}}';</script>",
        "<script>var x = {{.}};</script>",
        "<style>p { font-family: \"{{.}}\" }</style>",
        "<p style=\"color: {{.}}\">x</p>",
        "<!-- {{.}} -->",
    };
    // The values attack different contexts: leaving a quoted attribute, a script address, ending a
    // string and a style element, and adding an attribute where there are no quotes.
    const char* values[] = {"\"><script>alert(1)</script>", "javascript:alert(1)", "'\";</style>", "a b onmouseover=alert(1)"};
    for (std::string place : places) {
        std::string viaPartial = place;
        // The 5 is the length of the dot action being replaced. The definition is added at the
        // end, where it prints nothing, so the two templates differ only in how the value is
        // reached.
        viaPartial.replace(viaPartial.find("{{.}}"), 5, "{{template \"v\" .}}");
        viaPartial += "{{define \"v\"}}{{.}}{{end}}";
        for (const char* v : values) {
            auto inPlace = runTemplate(place, Value(v));
            auto included = runTemplate(viaPartial, Value(v));
            ASSERT_TRUE(inPlace.has_value()) << place << ": " << inPlace.error();
            ASSERT_TRUE(included.has_value()) << place << ": " << included.error();
            // The output in place is the reference, so no escaped text is spelled out here, and a
            // change in the escaping rules needs no change in this test as long as partials follow
            // it.
            EXPECT_EQ(*included, *inPlace) << place << " with " << v;
        }
    }
}

// A partial that opens a context leaves the rest of the page in it, as text written there would.
TEST(Partials, ContextCarriesAcrossTheBoundary) {
    // The partial ends inside the address attribute, so the value printed after it has to be
    // treated as an address although that attribute was opened elsewhere. The same value is then
    // printed in a script, where it needs other escaping.
    auto got = runTemplate(R"T({{define "abre"}}<a href="{{end}}{{template "abre"}}{{.}}">x</a><script>var s = {{.}};</script>)T",
                           Value("javascript:alert('<b>')"));
    ASSERT_TRUE(got.has_value()) << got.error();
    // The script address must not survive in the link. The search includes the attribute's name
    // because the word alone may rightly appear in the script's string.
    EXPECT_EQ(got->find("href=\"javascript"), std::string::npos) << *got;
    EXPECT_EQ(got->find("<b>"), std::string::npos) << *got;
}

TEST(Partials, Errors) {
    struct Case {
        const char* name;
        const char* text;
        const char* partials;
        // Only a part of the message is compared. Errors in a partial file start with the prefix
        // partes, and a line number is checked where it matters: the first case puts the inclusion
        // on the second line and expects that line.
        const char* wantPart;
    } cases[] = {
        {"included but never defined", "a\n{{template \"nada\"}}", "", "línea 2: plantilla no definida \"nada\""},
        {"defined twice in one text", R"T({{define "p"}}a{{end}}{{define "p"}}b{{end}})T", "", "definida dos veces"},
        {"block and define of one name", R"T({{block "p" .}}a{{end}}{{define "p"}}b{{end}})T", "", "definida dos veces"},
        {"define inside a block", R"T({{if 1}}{{define "p"}}{{end}}{{end}})T", "", "fuera de todo bloque"},
        {"define inside a define", R"T({{define "a"}}{{define "b"}}{{end}}{{end}})T", "", "fuera de todo bloque"},
        {"name not quoted", "{{template p}}", "", "nombre de la plantilla"},
        {"empty name", "{{define \"\"}}{{end}}", "", "nombre de la plantilla"},
        {"definition without end", "{{define \"p\"}}abc", "", "falta {{end}}"},
        {"declaration as the value", R"T({{define "p"}}{{end}}{{template "p" $x := 1}})T", "", "declaración"},
        {"caller's variables are not visible", R"T({{$x := 1}}{{define "p"}}{{$x}}{{end}})T", "", "variable no definida $x"},
        {"break cannot leave a partial", R"T({{range .L}}{{template "p"}}{{end}}{{define "p"}}{{break}}{{end}})T", "", "fuera de range"},
        {"text outside definitions in a partial file", "{{template \"p\"}}", "x{{define \"p\"}}{{end}}", "partes: fuera de {{define}}"},
        {"syntax error in a partial file", "{{template \"p\"}}", "{{define \"p\"}}{{.A}", "partes: plantilla, línea 1"},
        {"defined twice in a partial file", "", "{{define \"p\"}}{{end}}{{define \"p\"}}{{end}}", "partes: plantilla, línea 1: plantilla \"p\" definida dos veces"},
    };
    for (auto& c : cases) {
        // Run with an empty object, so a case cannot fail for the sake of its data; each must fail
        // by the template alone.
        auto got = runWith(c.text, c.partials, Value::object());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_NE(got.error().find(c.wantPart), std::string::npos) << c.name << ": " << got.error();
    }
}

TEST(Partials, EndlessInclusionIsAnErrorNotACrash) {
    // One partial includes itself and the other two include each other, with and without a value
    // passed on. Neither has a condition that could stop it, so only a limit on depth can end
    // them.
    for (const char* text : {R"T({{define "p"}}x{{template "p"}}{{end}}{{template "p"}})T",
                             R"T({{define "a"}}{{template "b" .}}{{end}}{{define "b"}}{{template "a" .}}{{end}}{{template "a" 1}})T"}) {
        auto got = runTemplate(text, Value::object());
        ASSERT_FALSE(got.has_value()) << text;
        // The message is checked too, so that another error, such as an undefined partial, does
        // not pass for the depth limit.
        EXPECT_NE(got.error().find("demasiado hondo"), std::string::npos) << got.error();
    }
}

}  // namespace
