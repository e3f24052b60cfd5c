// Fuzz target for the template engine: any template text, parsed and executed over hostile data,
// must end in a page or an error, never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame/http/http.h"
#include "frame/reply.h"
#include "frame/tmpl/tmpl.h"

namespace {

const qz::Value& hostileData() {
    static const qz::Value data = qz::Value::parse(R"J({
        "A": "\"><script>alert(1)</script>",
        "B": "javascript:alert(1)",
        "C": "'\";`${x}</style></textarea><!-- \u2028\u2029 \\",
        "N": 1.5, "I": 3, "Big": 1e300, "Neg": -0.0, "Z": null, "T": true, "F": false, "E": "",
        "L": [1, "x", null, {"a": "<b>"}, [true]],
        "M": {"b": 1, "a": "\"", "B": [1, 2], "k": {"z": "</script>"}},
        "Rows": [{"id": 1234567.0, "nombre": "<i>", "monto": 0.125}, {"id": 2.0, "nombre": null}]
    })J");
    return data;
}

// Small stand-ins for page functions, so pipelines through functions are exercised too.
const qz::tmpl::FuncMap& funcs() {
    static const qz::tmpl::FuncMap f = {
        {"id", [](const std::vector<qz::Value>& a) -> qz::Result<qz::Value> { return a.empty() ? qz::Value() : a.back(); }},
        {"fail", [](const std::vector<qz::Value>&) -> qz::Result<qz::Value> { return qz::Err("falla"); }},
        {"list", [](const std::vector<qz::Value>& a) -> qz::Result<qz::Value> { return qz::Value(a); }},
    };
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size > (64u << 10)) return 0;  // page templates are at most tens of kilobytes
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    // Before a NUL byte: a file of partials (a layout) parsed with the rest.
    std::string_view partials[1];
    std::span<const std::string_view> files;
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        partials[0] = text.substr(0, nul);
        text.remove_prefix(nul + 1);
        files = partials;
    }
    auto t = qz::tmpl::parse(text, funcs(), files);
    if (!t) return 0;
    qz::tmpl::Limits limits{.maxSteps = 200'000, .maxOutput = 1u << 20};
    auto page = qz::tmpl::execute(*t, hostileData(), limits);
    (void)qz::tmpl::execute(*t, qz::Value(), limits);
    // The whole render path too (script insertion), for texts that need none of the stand-ins above
    // and ran within the small limits: render then does bounded work and rarely logs a failure.
    if (page && size < 4096 && qz::tmpl::parse(text, {})) {
        qz::Response w;
        qz::render(w, text, hostileData());
    }
    return 0;
}
