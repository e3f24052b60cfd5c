// Page rendering: the six template functions, the two page scripts every page carries, and render.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "frame/assets.h"
#include "frame/http/server.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/settings.h"
#include "frame/tmpl/tmpl.h"
#include "platform/memory.h"

namespace qz {

namespace {

constexpr std::string_view kRenderFailed = "Error al generar la página";

// Intercepts clicks on links to the export routes and asks for the native save-as dialog instead.
constexpr std::string_view kSaveAsScript = R"JS((function () {
  var rutas = [
    "/module/productos/export.xlsx",
    "/module/ordenes/export.xlsx",
    "/module/ordenes/export.pdf",
    "/module/ordenes/reporte.csv",
    "/module/ordenes/reporte.xlsx",
    "/api/guias/pdf",
    "/api/guias/excel",
    "/api/guias/xml",
    "/api/guias/cdr",
    "/api/guias/cdr-xml",
    "/module/proyectos/export.csv",
    "/module/kardex/export.csv",
    "/module/kardex/12.1.xlsx",
    "/module/kardex/13.1.xlsx",
    "/module/kardex/libro.xlsx"
  ];
  var ocupado = false;
  // A small notice while a file is being prepared: exports take seconds, and a press meanwhile is
  // told to wait instead of being dropped unseen.
  var temporizador = null;
  window.qzAvisoTrabajo = function (texto, cerrarEnMs) {
    var n = document.getElementById("qz-aviso-trabajo");
    if (!n) {
      n = document.createElement("div");
      n.id = "qz-aviso-trabajo";
      n.setAttribute("role", "status");
      n.setAttribute("aria-live", "polite");
      n.style.cssText = "position:fixed;right:16px;bottom:16px;z-index:2147483647;max-width:420px;background:#0e2b54;" +
        "color:#fff;padding:10px 14px;border-radius:10px;font:600 13px 'Segoe UI',Roboto,Arial,sans-serif;" +
        "box-shadow:0 4px 14px rgba(0,0,0,.25)";
      document.body.appendChild(n);
    }
    if (temporizador) clearTimeout(temporizador);
    temporizador = null;
    if (texto === null) { n.hidden = true; return; }
    n.textContent = texto;
    n.hidden = false;
    if (cerrarEnMs) temporizador = setTimeout(function () { n.hidden = true; temporizador = null; }, cerrarEnMs);
  };
  function direccionExportable(direccion) {
    var u;
    try { u = new URL(String(direccion), window.location.href); } catch (e) { return null; }
    if (u.origin !== window.location.origin || rutas.indexOf(u.pathname) < 0) return null;
    return u;
  }
  window.qzGuardarComo = function (direccion) {
    var u = direccionExportable(direccion);
    if (!u) return;
    if (ocupado) {
      window.qzAvisoTrabajo("Espere: el archivo anterior aún se está preparando o su diálogo Guardar como está abierto.");
      return;
    }
    ocupado = true;
    window.qzAvisoTrabajo("Preparando el archivo… puede tardar unos segundos.");
    fetch(u.href, { method: "GET", headers: { "X-Quirsola-Guardar": "1" }, cache: "no-store", credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (d) {
        if (!d || d.ok !== true) {
          window.qzAvisoTrabajo(null);
          alert("No se pudo guardar: " + ((d && d.error) || "No se pudo guardar"));
          return;
        }
        if (d.cancelado === true) { window.qzAvisoTrabajo("Guardado cancelado.", 4000); return; }
        var texto = d.message == null ? "" : String(d.message);
        window.qzAvisoTrabajo("✅ Listo. " + texto, 8000);
        alert(texto);
      })
      .catch(function (e) {
        window.qzAvisoTrabajo(null);
        alert("No se pudo guardar: " + (e && e.message ? e.message : String(e)));
      })
      .finally(function () { ocupado = false; });
  };
  document.addEventListener("click", function (ev) {
    if (ev.defaultPrevented) return;
    var t = ev.target;
    var a = t && t.closest ? t.closest("a[href]") : null;
    if (!a || a.hasAttribute("data-qz-preview")) return;
    var u = direccionExportable(a.getAttribute("href"));
    if (!u) return;
    ev.preventDefault();
    window.qzGuardarComo(u.href);
  });
})();)JS";

// Saves an order's documents into a folder the user picks (the order pages call these from buttons).
constexpr std::string_view kOrderFolderScript = R"JS((function () {
  var ocupado = false;
  function aviso(texto, cerrarEnMs) { if (window.qzAvisoTrabajo) window.qzAvisoTrabajo(texto, cerrarEnMs); }
  function pedidoCarpeta(ruta, cuerpo) {
    if (ocupado) {
      aviso("Espere: los documentos anteriores aún se están preparando o su diálogo de carpeta está abierto.");
      return;
    }
    ocupado = true;
    aviso("Preparando los documentos… puede tardar unos segundos.");
    fetch(ruta, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quirsola-Carpeta": "1" },
      body: JSON.stringify(cuerpo),
      credentials: "same-origin"
    })
      .then(function (r) { return r.json(); })
      .then(function (d) {
        if (!d || d.ok === false) throw new Error((d && d.error) || "No se pudo guardar");
        if (d.cancelado === true) { aviso("Guardado cancelado.", 4000); return; }
        var texto = d.message == null ? "" : String(d.message);
        var nota = document.getElementById("folderMsg");
        if (nota) nota.textContent = texto;
        aviso("✅ Listo. " + texto, 8000);
        alert(texto);
      })
      .catch(function (e) {
        aviso(null);
        alert((e && e.message ? e.message : String(e)) + "\nLa orden guardada no se modifica. Puede reintentar o usar PDF y Excel por separado.");
      })
      .finally(function () { ocupado = false; });
  }
  window.elegirCarpeta = function () { pedidoCarpeta("/api/ordenes/carpeta", {}); };
  window.guardarAmbosNro = function (nro) {
    if (nro === undefined || nro === null || String(nro) === "") return;
    pedidoCarpeta("/api/ordenes/guardar-ambos", { Nro: nro });
  };
})();)JS";

Result<Value> fnStr(const std::vector<Value>& args) {
    if (args.size() != 1) return Err("número de argumentos incorrecto");
    const Value& v = args[0];
    if (v.is_null()) return Value("");
    if (v.is_boolean()) return Value(v.get<bool>() ? "Sí" : "No");
    if (v.is_number_float()) return Value(numberPlain(v.get<double>()));
    if (v.is_string()) return v;
    if (v.is_number_unsigned()) return Value(std::to_string(v.get<uint64_t>()));
    if (v.is_number_integer()) return Value(std::to_string(v.get<int64_t>()));
    return Value(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

Result<Value> fnCell(const std::vector<Value>& args) {
    if (args.size() != 2) return Err("número de argumentos incorrecto");
    const Value& row = args[0];
    if (!args[1].is_string()) return Err("la clave debe ser un texto");
    if (row.is_null()) return Value(nullptr);
    if (!row.is_object()) return Err("la fila no es una tabla");
    auto it = row.find(args[1].get<std::string>());
    return it == row.end() ? Value(nullptr) : *it;
}

Result<Value> fnMoney(const std::vector<Value>& args) {
    if (args.size() != 1) return Err("número de argumentos incorrecto");
    if (!args[0].is_number()) return Err("se esperaba un número");
    double x = args[0].get<double>();
    if (x == 0) return Value("");  // -0 too
    std::string s = fixedPoint(x, 2);
    if (std::signbit(x) && !s.starts_with("-")) s.insert(0, "-");  // -0.004 shows as -0.00
    return Value(s);
}

// A quantity with the decimals it has (up to four); 0 shows empty, as an amount does.
Result<Value> fnCantidad(const std::vector<Value>& args) {
    if (args.size() != 1) return Err("número de argumentos incorrecto");
    if (!args[0].is_number()) return Err("se esperaba un número");
    const double x = args[0].get<double>();
    if (x == 0) return Value("");
    return Value(cantidadTexto(x));
}

Result<Value> fnSorted(const std::vector<Value>& args) {
    if (args.size() != 1) return Err("número de argumentos incorrecto");
    Value keys = Value::array();
    if (args[0].is_null()) return keys;
    if (!args[0].is_object()) return Err("se esperaba una tabla");
    for (auto it = args[0].begin(); it != args[0].end(); ++it) keys.push_back(it.key());  // std::map: byte order
    return keys;
}

Result<Value> fnMonths(const std::vector<Value>& args) {
    if (!args.empty()) return Err("número de argumentos incorrecto");
    Value list = Value::array();
    for (int m = 1; m <= 12; ++m) list.push_back((m < 10 ? "0" : "") + std::to_string(m));
    return list;
}

// Rows of one block of a long list (the layout's "lista-bloque"): a few screens' worth, so that the
// browser lays out little more than what is in view (a block is laid out whole or not at all).
constexpr int64_t kFilasPorBloque = 100;

// bloque i [desde]: at row i of a list, the block that row opens, {"filas": the rows a block holds,
// "primero": whether it is the list's first}; nothing (null) at a row inside a block. desde is
// where the rows given begin in the whole list (a slice made apart, see filasEnTramos; nothing or
// 0 for the whole list). It is told only the row's index: a function receives copies of its
// arguments, and a copy of the whole list for every row (or even once, to count it) would cost
// more than the page's own rows.
Result<Value> fnBloque(const std::vector<Value>& args) {
    if (args.empty() || args.size() > 2) return Err("número de argumentos incorrecto");
    if (!args[0].is_number_integer()) return Err("se esperaba un entero");
    if (args.size() == 2 && !args[1].is_null() && !args[1].is_number_integer()) return Err("se esperaba un entero");
    const int64_t i = args[0].get<int64_t>() + (args.size() == 2 && !args[1].is_null() ? args[1].get<int64_t>() : 0);
    if (i < 0 || i % kFilasPorBloque != 0) return Value(nullptr);
    return Value{{"filas", kFilasPorBloque}, {"primero", i == 0}};
}

const tmpl::FuncMap& pageFuncs() {
    static const tmpl::FuncMap funcs = {
        {"str", fnStr}, {"cell", fnCell}, {"money", fnMoney}, {"sorted", fnSorted}, {"months", fnMonths},
        {"bloque", fnBloque}, {"cantidad", fnCantidad},
    };
    return funcs;
}

void renderFailed(Response& w, const std::string& why) {
    logLine("render: " + why);
    w.text(500, kRenderFailed);
}

// The layout with the form helpers in the head of every page the program serves: a page's own script
// calls them as it runs, so they come before it. A document built for a file or a preview (no
// scripts there) gets the layout with that part empty.
std::string layoutWithFormHelpers(bool withScript) {
    std::string layout(asset(kPageLayout));
    layout += "{{define \"formularios\"}}";
    if (withScript) {
        layout += "<script>";
        layout += asset(kFormHelpersScript);
        layout += "</script>\n";
    }
    layout += "{{end}}";
    return layout;
}

}  // namespace

std::string_view saveAsScript() { return kSaveAsScript; }

tmpl::Limits pageLimits() {
    // A page is built whole before its first byte leaves, so that a failure can still answer 500;
    // its bound is therefore what the machine can hold, not a constant a large list outgrows. The
    // rows a page is made of take several times its size in memory, so a quarter of the physical
    // memory is never the first thing to run out.
    constexpr uint64_t kFloor = 64u << 20;
    const uint64_t machine = platform::physicalMemoryBytes();
    uint64_t cap = machine == 0 ? uint64_t{1} << 30 : std::max(kFloor, machine / 4);
    // The setting only lowers the bound (tests, or a machine shared with heavier work).
    const std::string lowered = setting("max_page_bytes");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(lowered.data(), lowered.data() + lowered.size(), n);
    if (ec == std::errc() && end == lowered.data() + lowered.size() && n > 0) cap = std::min(cap, n);

    tmpl::Limits limits;
    limits.maxOutput = static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX));
    // The work a page takes grows with its rows as its size does; the fixed bound stays the floor.
    limits.maxSteps = std::max(limits.maxSteps, limits.maxOutput / 4);
    return limits;
}

Result<tmpl::Template> parsePage(std::string_view templateText, const tmpl::FuncMap& funcs) {
    const std::string layout = layoutWithFormHelpers(false);
    const std::string_view partials[] = {layout};
    return tmpl::parse(templateText, funcs, partials);
}
std::string_view orderFolderScript() { return kOrderFolderScript; }

Result<Value> filasEnTramos(std::string_view templateText, std::string_view parcial, Value::array_t filas,
                            const Value& comunes) {
    return filasEnTramos(templateText, parcial, filas.size(), [&filas](size_t i) { return std::move(filas[i]); },
                         comunes);
}

Result<Value> filasEnTramos(std::string_view templateText, std::string_view parcial, size_t n,
                            const std::function<Value(size_t)>& fila, const Value& comunes) {
    // Slices of whole blocks, a few thousand rows each at least, on up to eight threads.
    constexpr size_t kPorTramo = 4000;
    const size_t maquina = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 8));
    const size_t tramos = std::min(maquina, n / kPorTramo + 1);
    const size_t bloques = (n + kFilasPorBloque - 1) / kFilasPorBloque;
    const size_t paso = std::max<size_t>(1, (bloques + tramos - 1) / tramos) * kFilasPorBloque;
    auto t = parsePage(templateText, pageFuncs());
    if (!t) return Err(t.error());
    const size_t veces = std::max<size_t>(1, (n + paso - 1) / paso);
    return tmpl::executeFragments(*t, parcial, veces, [&](size_t k) {
        Value d = comunes;
        const size_t desde = k * paso, hasta = std::min(n, desde + paso);
        Value::array_t tramo;
        tramo.reserve(hasta - desde);
        for (size_t i = desde; i < hasta; ++i) tramo.push_back(fila(i));
        d["Rows"] = std::move(tramo);
        d["Desde"] = static_cast<int64_t>(desde);
        return d;
    }, pageLimits());
}

Value diferirBloques(Value filas, size_t inmediatos) {
    // The layout's "lista-bloque" opens a block with kAbre…">" and "<table><tbody>", and closes the
    // one before with kCierre; the rows' values are escaped, so neither text comes from them.
    static constexpr std::string_view kAbre = "<div class=\"bloque\" style=\"--filas:";
    static constexpr std::string_view kCierre = "</tbody></table></div>";
    static constexpr std::string_view kCierreDiferido = "</tbody></table></script></div>";
    static constexpr std::string_view kAtributo = " data-diferido><script type=\"text/html\"";
    static constexpr std::string_view kFinTexto = "</script>";
    // Markup is mostly "<": a search that skips by the whole opening's length, not by its first byte.
    static const std::boyer_moore_horspool_searcher buscador(kAbre.begin(), kAbre.end());
    auto& bytes = filas.get_binary();
    const size_t largo = bytes.size();
    struct Insercion {
        size_t en;
        std::string_view texto;
    };
    std::vector<Insercion> inserciones;
    size_t bloques = 0;
    {
        const std::string_view html(reinterpret_cast<const char*>(bytes.data()), largo);
        for (auto it = html.begin(); (it = std::search(it, html.end(), buscador)) != html.end(); ++it, ++bloques) {
            const size_t en = static_cast<size_t>(it - html.begin());
            // The previous block, deferred, closes its text between its table and its box.
            if (bloques > inmediatos && html.substr(0, en).ends_with(kCierre))
                inserciones.push_back({en - std::string_view("</div>").size(), kFinTexto});
            const size_t finEtiqueta = html.find('>', en);
            if (finEtiqueta == std::string_view::npos) break;
            if (bloques >= inmediatos) inserciones.push_back({finEtiqueta, kAtributo});
        }
    }
    if (bloques == 0) return filas;
    const std::string_view cierre = bloques > inmediatos ? kCierreDiferido : kCierre;
    // Rearranged where it lies, from the end back, each byte moved once: the markup of a long list
    // is tens of megabytes, and a second buffer of it costs its size again in fresh memory.
    size_t crece = cierre.size();
    for (const Insercion& i : inserciones) crece += i.texto.size();
    bytes.resize(largo + crece);
    std::uint8_t* d = bytes.data();
    std::memcpy(d + largo + crece - cierre.size(), cierre.data(), cierre.size());
    size_t hasta = largo + crece - cierre.size(), fin = largo;
    for (auto i = inserciones.rbegin(); i != inserciones.rend(); ++i) {
        const size_t tramo = fin - i->en;
        std::memmove(d + hasta - tramo, d + i->en, tramo);
        hasta -= tramo;
        std::memcpy(d + hasta - i->texto.size(), i->texto.data(), i->texto.size());
        hasta -= i->texto.size();
        fin = i->en;
    }
    return filas;
}

void render(Response& w, std::string_view templateText, const Value& data) {
    w.setHeader("Cache-Control", "no-store, no-cache, must-revalidate");
    w.setHeader("Pragma", "no-cache");

    std::string scripts = "<script>";
    scripts += kSaveAsScript;
    scripts += "</script><script>";
    scripts += kOrderFolderScript;
    scripts += "</script>";
    std::string text(templateText);
    std::string layout = layoutWithFormHelpers(true);
    if (size_t at = text.find("</body>"); at != std::string::npos) {
        text.insert(at, scripts);
    } else {
        // Each of the layout's page forms closes the body once; a page uses one of them.
        for (size_t at = layout.find("</body>"); at != std::string::npos; at = layout.find("</body>", at + scripts.size() + 7))
            layout.insert(at, scripts);
    }

    // Parsed on every call: templates are small and nothing is shared between requests.
    const std::string_view partials[] = {layout};
    auto t = tmpl::parse(text, pageFuncs(), partials);
    if (!t) return renderFailed(w, t.error());
    // Executed into a buffer so a failure answers 500 instead of a page cut off with 200.
    auto page = tmpl::execute(*t, data, pageLimits());
    if (!page) return renderFailed(w, page.error());

    w.status = 200;
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.body = std::move(*page);
}

}  // namespace qz
