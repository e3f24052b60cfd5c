// Our HTML template engine: Go-template-like syntax with contextual auto-escaping.
//
// Syntax: {{.Key}} {{.A.B}} {{$}} {{$x := pipeline}} {{$x = pipeline}} {{if p}}…{{else if p}}…{{else}}…{{end}}
// {{range p}}…{{else}}…{{end}} {{range $i, $v := p}} {{with p}}…{{end}} {{f a b}} {{p | f a}}
// {{/* comment */}} {{- trims -}}, literals "text" `raw` 12 1.5 true false nil, built-ins
// and or not eq ne lt le gt ge len index print printf html js urlquery.
// Every value printed lands escaped for its context: element text, quoted or unquoted attribute
// values, URL attributes (unsafe schemes neutralised), <script> and event-handler attributes
// (values become JSON), <style> and style attributes. A value in a tag or attribute name, or one
// that would change the page's structure, is an execution error; values inside comments are dropped.
// A pipeline ending in html, js or urlquery where that is the place's own escaping is not escaped twice.
// Also {{break}} {{continue}} in range, {{else with}}, and range over an integer n (0 … n-1).
// Named partials: {{define "name"}}…{{end}} (outside every block) defines one, {{template "name"}} or
// {{template "name" pipeline}} includes it with that value as its dot (and as its $), {{block "name"
// pipeline}}…{{end}} defines and includes a default another text may replace. A partial's text is
// escaped for wherever it is included, exactly as if it stood there.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"
#include "frame/value.h"

namespace qz::tmpl {

using Func = std::function<Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

class Template {
public:
    Template();
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Parses a template; a syntax error or an unknown function is an error naming the line.
Result<Template> parse(std::string_view text, const FuncMap& funcs);
// Parses a template together with files of named partials it may include (a page and its layout).
// A partial file holds only {{define}}s; a name the template defines again replaces the file's.
// The template including a name nothing defines is a parse error (a partial file's inclusions fail
// when they run).
Result<Template> parse(std::string_view text, const FuncMap& funcs, std::span<const std::string_view> partials);
// Executes into a buffer; a failure (wrong kind of value, missing function) is an error.
Result<std::string> execute(const Template& t, const Value& data);

// Bounds on one execution, so a faulty template cannot exhaust the process.
struct Limits {
    size_t maxSteps = 20'000'000;   // nodes and commands evaluated
    size_t maxOutput = 64u << 20;   // bytes written
};
Result<std::string> execute(const Template& t, const Value& data, const Limits& limits);

// Content the program itself vouches for (like Go's template.URL and template.CSS): a trusted
// address printed at the start of an address attribute skips the scheme filter (a data: picture),
// trusted CSS in a style attribute or element skips the CSS value filter; both are still escaped
// for the attribute's quoting, and anywhere else they are ordinary text. Only these two functions
// make such values: they are binary values of their own subtype, which no decoded JSON text yields.
Value trustedURL(std::string text);
Value trustedCSS(std::string text);

// Markup made by running one named partial alone, with data as its dot and $, from element text:
// an error unless it ends in element text again. Printed in element text it goes out as it is
// (the place is as the partial found it); anywhere else it is ordinary text. With several data,
// the partial runs once for each, each on a thread of its own, and the markups are joined in
// order (a long list's rows, made in slices; each slice's data is freed on its thread once used);
// the first failure is the answer.
Result<Value> executeFragment(const Template& t, std::string_view name, const Value& data, const Limits& limits);
Result<Value> executeFragments(const Template& t, std::string_view name, std::vector<Value> datos, const Limits& limits);
// The same with the data of each run made by datoDe(i) on the run's own thread, just before the
// partial runs, and freed there: a long list's values are made, read and freed by one thread
// each, where values made on some threads and freed on others keep every thread's allocator busy
// with the others' memory.
Result<Value> executeFragments(const Template& t, std::string_view name, size_t veces,
                               const std::function<Value(size_t)>& datoDe, const Limits& limits);

}  // namespace qz::tmpl
