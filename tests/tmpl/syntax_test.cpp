// The template language: each construct, the built-ins, default printing, and parse/execution errors.
#include <gtest/gtest.h>

#include "tests/tmpl/render_helper.h"

using qz::Value;
using qz::testing::runTemplate;

namespace {

const qz::tmpl::FuncMap& testFuncs() {
    static const qz::tmpl::FuncMap funcs = {
        {"three", [](const std::vector<Value>&) -> qz::Result<Value> { return Value(3); }},
        {"join", [](const std::vector<Value>& a) -> qz::Result<Value> {
             std::string s;
             for (auto& v : a) s += (s.empty() ? "" : "+") + v.dump();
             return Value(s);
         }},
        {"boom", [](const std::vector<Value>&) -> qz::Result<Value> { return qz::Err("estalló"); }},
    };
    return funcs;
}

struct Case {
    const char* name;
    const char* text;
    const char* data;  // JSON
    const char* want;
};

const Case kCases[] = {
    {"field", "{{.A}}", R"J({"A":"x"})J", "x"},
    {"nested field", "{{.A.B}}", R"J({"A":{"B":"y"}})J", "y"},
    {"missing key prints nothing", "[{{.Nope}}]", R"J({})J", "[]"},
    {"missing chain prints nothing", "[{{.Nope.Deeper}}]", R"J({})J", "[]"},
    {"dot", "{{.}}", R"J("t")J", "t"},
    {"dollar inside with", "{{with .A}}{{.B}}{{$.C}}{{end}}", R"J({"A":{"B":1},"C":2})J", "12"},
    {"variable", "{{$x := .A}}{{$x}}{{$x}}", R"J({"A":"v"})J", "vv"},
    {"variable field", "{{$r := .A}}{{$r.B}}", R"J({"A":{"B":"k"}})J", "k"},
    {"assignment reaches outer scope", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "{}", "2"},
    {"if true", "{{if .A}}si{{end}}", R"J({"A":1})J", "si"},
    {"if false", "{{if .A}}si{{end}}", R"J({"A":0})J", ""},
    {"if else", "{{if .A}}si{{else}}no{{end}}", R"J({"A":""})J", "no"},
    {"else if first", "{{if eq .N 1}}uno{{else if eq .N 2}}dos{{else}}otro{{end}}", R"J({"N":1})J", "uno"},
    {"else if second", "{{if eq .N 1}}uno{{else if eq .N 2}}dos{{else}}otro{{end}}", R"J({"N":2.0})J", "dos"},
    {"else if last", "{{if eq .N 1}}uno{{else if eq .N 2}}dos{{else}}otro{{end}}", R"J({"N":3})J", "otro"},
    {"if declares", "{{if $v := .A}}{{$v}}{{end}}", R"J({"A":"w"})J", "w"},
    {"range list", "{{range .L}}[{{.}}]{{end}}", R"J({"L":[1,"b",true]})J", "[1][b][true]"},
    {"range index and value", "{{range $i, $v := .L}}{{$i}}={{$v}};{{end}}", R"J({"L":["a","b"]})J", "0=a;1=b;"},
    {"range one variable is the element", "{{range $v := .L}}{{$v}}{{end}}", R"J({"L":["a","b"]})J", "ab"},
    {"range object in byte order", "{{range $k, $v := .M}}{{$k}}={{$v}} {{end}}", R"J({"M":{"b":1,"a":2,"B":3}})J", "B=3 a=2 b=1 "},
    {"range else on empty", "{{range .L}}x{{else}}vacío{{end}}", R"J({"L":[]})J", "vacío"},
    {"range else on null", "{{range .L}}x{{else}}vacío{{end}}", R"J({})J", "vacío"},
    {"range keeps $", "{{range .L}}{{$.P}}{{.}}{{end}}", R"J({"L":[1,2],"P":"-"})J", "-1-2"},
    {"range break and continue", "{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}", R"J({"L":[1,2,3,4,5]})J", "13"},
    {"range over integer", "{{range 3}}{{.}}{{end}}", "{}", "012"},
    {"with", "{{with .A}}{{.}}{{else}}none{{end}}", R"J({"A":"z"})J", "z"},
    {"with else", "{{with .A}}{{.}}{{else}}none{{end}}", R"J({"A":[]})J", "none"},
    {"else with", "{{with .A}}a{{else with .B}}{{.}}{{end}}", R"J({"B":"b"})J", "b"},
    {"pipeline", R"J({{.A | printf "%s!"}})J", R"J({"A":"hola"})J", "hola!"},
    {"pipeline chain", R"J({{.A | printf "%s-%s" "x" | len}})J", R"J({"A":"yy"})J", "4"},
    {"parenthesised argument", R"J({{printf "%d/%s" (len .L) .S}})J", R"J({"L":[1,2],"S":"s"})J", "2/s"},
    {"field of parenthesised", "{{(index .L 0).N}}", R"J({"L":[{"N":"n"}]})J", "n"},
    {"niladic function as argument", R"J({{printf "%d" three}})J", "{}", "3"},
    {"custom function", "{{join 1 \"a\" .B}}", R"J({"B":null})J", "1+&#34;a&#34;+null"},
    {"comment", "a{{/* nada */}}b", "{}", "ab"},
    {"trim both sides", "a  \n{{- .A -}}\n  b", R"J({"A":"x"})J", "axb"},
    {"trim comment", "a {{- /* c */ -}} b", "{}", "ab"},
    {"negative number is not trim", "{{-3}}", "{}", "-3"},
    {"string escapes", R"J({{"a\tb\u00e9\x41"}})J", "{}", "a\tbéA"},
    {"raw string", "{{`a\\n`}}", "{}", "a\\n"},
    {"char constant", "{{'a'}}", "{}", "97"},
    {"hex integer", "{{0x1F}}", "{}", "31"},
    {"float literal", "{{1.5}}", "{}", "1.5"},
    {"default int", "{{.N}}", R"J({"N":12})J", "12"},
    {"default double", "{{.N}}", R"J({"N":12.5})J", "12.5"},
    {"default double from 1e6 uses exponent", "{{.N}}", R"J({"N":1000000.0})J", "1e+06"},
    {"default bool", "{{.B}}", R"J({"B":false})J", "false"},
    {"default null", "[{{.Z}}]", R"J({"Z":null})J", "[]"},
    {"and returns first false", "{{and 1 0 2}}", "{}", "0"},
    {"and returns last", "{{and 1 \"x\"}}", "{}", "x"},
    {"or returns first true", "{{or 0 \"\" \"y\" 3}}", "{}", "y"},
    {"and short-circuits", "{{and false (boom)}}", "{}", "false"},
    {"not", "{{not 0}}{{not \"a\"}}", "{}", "truefalse"},
    {"eq any of", "{{eq 3 1 2 3}}", "{}", "true"},
    {"eq int and double", "{{eq .N 2}}", R"J({"N":2.0})J", "true"},
    {"eq different kinds", "{{eq .S 1}}", R"J({"S":"1"})J", "false"},
    {"eq null", "{{eq .Z nil}}", "{}", "true"},
    {"ne", "{{ne \"a\" \"b\"}}", "{}", "true"},
    {"lt mixed numbers", "{{lt 1 1.5}}", "{}", "true"},
    {"le gt ge", "{{le 2 2}}{{gt 1 2}}{{ge \"b\" \"a\"}}", "{}", "truefalsetrue"},
    {"len text list table", "{{len \"añ\"}}{{len .L}}{{len .M}}", R"J({"L":[1,2],"M":{"a":1}})J", "321"},
    {"index list and table", "{{index .L 1}}{{index .M \"k\"}}[{{index .M \"no\"}}]", R"J({"L":[5,6],"M":{"k":"v"}})J", "6v[]"},
    {"index nested", "{{index .M \"a\" 0}}", R"J({"M":{"a":["q"]}})J", "q"},
    {"print spacing", "{{print \"a\" 1 2 \"b\"}}", "{}", "a1 2b"},
    {"printf verbs", R"J({{printf "%5.2f|%-4s|%03d|%x|%q|%v|%t|%%" 3.14159 "ab" 7 255 "c" .N true}})J", R"J({"N":1.5})J", " 3.14|ab  |007|ff|&#34;c&#34;|1.5|true|%"},
    {"printf d of integral double", R"J({{printf "%d" .N}})J", R"J({"N":3.0})J", "3"},
    {"printf missing and extra", R"J({{printf "%s %s" "a"}}|{{printf "x" 1}})J", "{}", "a %!s(MISSING)|x%!(EXTRA 1)"},
    {"html in text is escaped once", R"J({{html "<b>"}})J", "{}", "&lt;b&gt;"},
    {"urlquery", R"J({{urlquery "a b&c"}})J", "{}", "a%20b%26c"},
};

TEST(TemplateSyntax, Constructs) {
    for (const Case& c : kCases) {
        auto got = runTemplate(c.text, Value::parse(c.data), testFuncs());
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(TemplateSyntax, Truthiness) {
    struct T {
        const char* value;
        bool want;
    } cases[] = {{"null", false}, {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false}, {"[]", false}, {"{}", false},
                 {"true", true},  {"1", true},      {"-0.5", true}, {"\"a\"", true}, {"[0]", true}, {"{\"a\":null}", true}};
    for (auto& c : cases) {
        auto got = runTemplate("{{if .}}1{{else}}0{{end}}", Value::parse(c.value));
        ASSERT_TRUE(got.has_value()) << c.value;
        EXPECT_EQ(*got, c.want ? "1" : "0") << c.value;
    }
}

TEST(TemplateSyntax, ParseErrorsNameTheLine) {
    struct E {
        const char* name;
        const char* text;
        const char* wantPart;
    } cases[] = {
        {"unclosed action", "a\n{{.A", "línea 2"},
        {"unknown function", "\n\n{{nofunc 1}}", "línea 3: función no definida \"nofunc\""},
        {"missing end", "{{if .A}}x", "falta {{end}}"},
        {"stray end", "x{{end}}", "{{end}} sin bloque"},
        {"stray else", "x{{else}}", "{{else}} sin bloque"},
        {"double else", "{{if 1}}a{{else}}b{{else}}c{{end}}", "{{else}} repetido"},
        {"undefined variable", "{{$y}}", "variable no definida $y"},
        {"variable out of scope", "{{if 1}}{{$v := 1}}{{end}}{{$v}}", "variable no definida $v"},
        {"assign to undefined", "{{$z = 1}}", "variable no definida $z"},
        {"break outside range", "{{break}}", "fuera de range"},
        {"unterminated string", "{{\"abc}}", "texto sin cerrar"},
        {"undefined partial", "{{template \"x\"}}", "plantilla no definida \"x\""},
        {"nil command", "{{nil}}", "nil no es un comando"},
        {"non-function stage", "{{.A | .B}}", "no es una función"},
        {"unclosed comment", "{{/* x }}", "comentario sin cerrar"},
        {"unclosed paren", "{{(len .A}}", "símbolo inesperado"},
    };
    for (auto& c : cases) {
        auto got = runTemplate(c.text, Value::object(), testFuncs());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_NE(got.error().find(c.wantPart), std::string::npos) << c.name << ": " << got.error();
    }
}

TEST(TemplateSyntax, ExecutionErrors) {
    struct E {
        const char* name;
        const char* text;
        const char* data;
        const char* wantPart;
    } cases[] = {
        {"field of a number", "\n{{.A.B}}", R"J({"A":1})J", "línea 2: no se puede leer el campo B"},
        {"range over text", "{{range .S}}{{end}}", R"J({"S":"ab"})J", "no se puede recorrer"},
        {"lt of text and number", "{{lt .S 1}}", R"J({"S":"a"})J", "no comparables"},
        {"len of number", "{{len 3}}", "{}", "len"},
        {"function error", "{{boom}}", "{}", "boom: estalló"},
        {"argument to a field", "{{.A 1}}", R"J({"A":1})J", "solo una función admite argumentos"},
        {"index out of range", "{{index .L 5}}", R"J({"L":[1]})J", "fuera de rango"},
    };
    for (auto& c : cases) {
        auto got = runTemplate(c.text, Value::parse(c.data), testFuncs());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_NE(got.error().find(c.wantPart), std::string::npos) << c.name << ": " << got.error();
    }
}

TEST(TemplateSyntax, LimitsStopRunawayTemplates) {
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "{{if 1}}";
    for (int i = 0; i < 200; ++i) deep += "{{end}}";
    auto nested = runTemplate(deep, Value::object());
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().find("anidada demasiado"), std::string::npos);

    auto t = qz::tmpl::parse("{{range 1000000}}{{range 1000000}}x{{end}}{{end}}", {});
    ASSERT_TRUE(t.has_value());
    auto slow = qz::tmpl::execute(*t, Value::object(), {.maxSteps = 100000, .maxOutput = 1u << 20});
    ASSERT_FALSE(slow.has_value());
}

}  // namespace
