// Page rendering and JSON replies: the two writers every handler answers through.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tmpl/tmpl.h"
#include "frame/value.h"

namespace qz {

// Compact JSON on the wire: sorted keys for tables, declared order for records, "<" ">" "&"
// U+2028 U+2029 escaped, shortest numbers, invalid UTF-8 replaced by U+FFFD.
std::string wireJSON(const Value& v);
std::string wireJSON(const Record& v);

void writeJSON(Response& w, int status, const Value& v);
void writeJSON(Response& w, int status, const Record& v);

// {"ok":false,"error":message}
Value fail(std::string_view message);
// {"ok":true,"message":message}
Value okMessage(std::string_view message);

// The page layout every page template is built on: the shared head, styles and top bar.
inline constexpr std::string_view kPageLayout = "templates/layout.html";
// The form helpers every screen carries (submission key, one-press button, amount reader).
inline constexpr std::string_view kFormHelpersScript = "scripts/formularios.js";

// Parses a page template together with the page layout, whose parts it includes and replaces.
Result<tmpl::Template> parsePage(std::string_view templateText, const tmpl::FuncMap& funcs);

// Renders a page template on the page layout with the six template functions; the save-as and
// order-folder scripts go before the page's first "</body>", or before the layout's where the page
// leaves its closing to the layout. A template failure answers 500 (never a cut page); no page is
// refused for its size short of what the machine can hold.
void render(Response& w, std::string_view templateText, const Value& data);

// The rows of a long list made ahead of its page, in slices of whole blocks on several threads:
// the page's partial named parcial runs once for each slice, with comunes and {"Rows": the slice,
// "Desde": where it begins in the list} as its dot (it passes Desde to "bloque"); the markups are
// joined in order, to be printed where the page would have made the rows itself.
Result<Value> filasEnTramos(std::string_view templateText, std::string_view parcial, Value::array_t filas,
                            const Value& comunes);
// The markup of a whole list's rows (filasEnTramos) with its blocks after the first `inmediatos`
// sent unparsed: each such block (data-diferido) holds its table as the text of a script element of
// type text/html, which the page's script makes into rows when the block comes near the screen, is
// printed or is searched (formularios.js). Parsed, a row weighs many times its text in the
// browser's memory, and of a very long list a person sees a few blocks. The markup comes back with
// its last block closed: the page prints it in place of the rows and their "lista-fin". The
// markup is rearranged in its own buffer (filasEnTramos leaves room for it).
Value diferirBloques(Value filas, size_t inmediatos);
// Blocks of rows a long list sends parsed with its page: ten screens and more of a 768-pixel window.
constexpr size_t kBloquesInmediatos = 10;
// The same over n rows whose values fila(i) makes on the slice's own thread, where they are read
// and freed: nothing of the rows' values is made ahead, nor freed by a thread that did not make it.
Result<Value> filasEnTramos(std::string_view templateText, std::string_view parcial, size_t n,
                            const std::function<Value(size_t)>& fila, const Value& comunes);

// The bounds render executes a page under: its size follows the machine's memory (the setting
// max_page_bytes may lower it), its work grows with that size.
tmpl::Limits pageLimits();

// The two inserted page scripts (exposed for tests).
std::string_view saveAsScript();
std::string_view orderFolderScript();

// Decodes a JSON object body through a size limit (1 MiB unless the route sets another).
Result<Value> decodeBody(const Request& r, size_t limit = 1u << 20);
// A field of a decoded body, matched exactly first, else in any letter case; nullptr when absent.
const Value* bodyField(const Value& obj, std::string_view name);
// A text field: absent or null gives "", a non-text gives an error (undecodable body).
Result<std::string> bodyText(const Value& obj, std::string_view name);

}  // namespace qz
