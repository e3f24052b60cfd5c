// Every page template is built on the one page layout: rendered, each page carries exactly one
// head and one style block, and the page's own text holds neither, so both came from the layout;
// the screens carry the top bar and the printable papers do not.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "frame/assets.h"
#include "frame/reply.h"
#include "guides/vista_previa_guia.h"
#include "orders/documento.h"

namespace qz {

std::pair<std::string_view, std::string_view> const* embeddedAssets(size_t& n);

namespace {

size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

enum class Forma { Pantalla, Documento };

struct Pagina {
    const char* plantilla;
    Forma forma;
};

// The two papers drawn outside render(): the official order and the guide's draft preview.
std::string dibujada(std::string_view plantilla) {
    if (plantilla == "templates/orden_documento.html") {
        auto html = officialOrderHTML(true, officialOrderDoc{});
        return html ? *html : "error: " + html.error();
    }
    if (plantilla == "templates/guia_borrador.html") {
        auto html = guideDraftHTML(guidePreviewDoc{});
        return html ? *html : "error: " + html.error();
    }
    Response w;
    Value data = {{"Version", "9.9.9"},
                  {"Title", "Módulo"},
                  {"User", {{"NombreCompleto", "Ana Quispe"}, {"Rol", "ADMIN"}, {"Usuario", "ana"}}}};
    // The pages' counters are amounts.
    for (const char* importe : {"Pedida", "Recibida", "Saldo", "Total", "Entradas", "Salidas", "ValorStock", "Stock", "Pagado",
                                "Soles", "Dolares", "GastoSoles", "GastoDolares", "Disponible", "Despachada"})
        data[importe] = 0;
    data["Row"] = {{"Nro", "OC-0001"}, {"Total", 0}, {"Pagado", 0}, {"Saldo", 0}};
    render(w, asset(plantilla), data);
    return w.status == 200 ? w.body : "error: " + std::to_string(w.status) + " " + w.body;
}

TEST(PageLayout, EveryPageIsBuiltOnTheLayout) {
    const Pagina paginas[] = {
        {"templates/almacen.html", Forma::Pantalla},
        {"templates/almacen_nia.html", Forma::Documento},
        {"templates/auditoria.html", Forma::Pantalla},
        {"templates/backup.html", Forma::Pantalla},
        {"templates/centros_costo.html", Forma::Pantalla},
        {"templates/dashboard.html", Forma::Pantalla},
        {"templates/guia_borrador.html", Forma::Documento},
        {"templates/guia_gestionar.html", Forma::Pantalla},
        {"templates/guia_nueva.html", Forma::Pantalla},
        {"templates/guias.html", Forma::Pantalla},
        {"templates/guias_eg07.html", Forma::Pantalla},
        {"templates/guias_token.html", Forma::Pantalla},
        {"templates/kardex.html", Forma::Pantalla},
        {"templates/kardex_mov_imprimir.html", Forma::Documento},
        {"templates/kardex_movimientos.html", Forma::Pantalla},
        {"templates/login.html", Forma::Documento},
        {"templates/modulo.html", Forma::Pantalla},
        {"templates/orden_documento.html", Forma::Documento},
        {"templates/orden_nueva.html", Forma::Pantalla},
        {"templates/ordenes.html", Forma::Pantalla},
        {"templates/ordenes_reporte.html", Forma::Pantalla},
        {"templates/padron.html", Forma::Pantalla},
        {"templates/productos.html", Forma::Pantalla},
        {"templates/proyecto_editar.html", Forma::Pantalla},
        {"templates/proyecto_nuevo.html", Forma::Pantalla},
        {"templates/tesoreria.html", Forma::Pantalla},
        {"templates/tesoreria_voucher.html", Forma::Documento},
        {"templates/usuarios.html", Forma::Pantalla},
    };

    // A page added later is in this table too.
    std::set<std::string_view> enTabla;
    for (const Pagina& p : paginas) enTabla.insert(p.plantilla);
    size_t n = 0;
    const auto* tabla = embeddedAssets(n);
    for (size_t i = 0; i < n; ++i) {
        std::string_view nombre = tabla[i].first;
        if (nombre.starts_with("templates/") && nombre.ends_with(".html") && nombre != kPageLayout) {
            EXPECT_TRUE(enTabla.contains(nombre)) << nombre << " is missing from the table";
        }
    }

    const std::string_view layout = asset(kPageLayout);
    ASSERT_FALSE(layout.empty());
    EXPECT_EQ(count(layout, "<style>"), 2u);  // one in each page form

    for (const Pagina& p : paginas) {
        SCOPED_TRACE(p.plantilla);
        const std::string_view propia = asset(p.plantilla);
        ASSERT_FALSE(propia.empty());
        // The page keeps only what is its own: no head, style block or closing of its own.
        const char* forma = p.forma == Forma::Pantalla ? "{{template \"pagina\" .}}" : "{{template \"documento\" .}}";
        EXPECT_TRUE(propia.starts_with(forma));
        for (const char* compartido : {"<!doctype", "<html", "<head>", "<style", "</style>", "<title>", "</body>", "</html>"})
            EXPECT_EQ(count(propia, compartido), 0u) << compartido;

        const std::string html = dibujada(p.plantilla);
        ASSERT_FALSE(html.starts_with("error:")) << html;
        EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n")) << html.substr(0, 200);
        EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
        EXPECT_EQ(count(html, "<style>"), 1u);
        EXPECT_EQ(count(html, "</style>"), 1u);
        EXPECT_EQ(count(html, "<title>"), 1u);
        EXPECT_EQ(count(html, "<head>"), 1u);
        EXPECT_EQ(count(html, "<body"), 1u);
        EXPECT_EQ(count(html, "<header class=\"top\">"), p.forma == Forma::Pantalla ? 1u : 0u);
        // The style block closes the head it opened in.
        EXPECT_LT(html.find("</style>"), html.find("</head>"));
    }
}

// The screens that keep the shared bar get its rules and markup from the layout, and a page's own
// override of a part of it (the back link, the version and user) replaces only that part.
TEST(PageLayout, SharedTopBar) {
    struct Case {
        const char* plantilla;
        const char* volver;
        const char* datos;
        const char* reglaBarra;
    } cases[] = {
        {"templates/almacen.html", "<a href=\"/dashboard\">← Panel</a>", "<span>v9.9.9</span>\n  <span>Ana Quispe</span>",
         ".top span{color:#c9d6ea;font-size:13px}"},
        {"templates/kardex_movimientos.html", "<a href=\"/module/kardex\">← Kardex</a>", "<span>v9.9.9</span>\n  <span>Ana Quispe</span>",
         ".top span{color:#c9d6ea;font-size:13px}"},
        {"templates/usuarios.html", "<a href=\"/dashboard\">← Panel</a>", "<span>v9.9.9</span>\n</header>",
         ".top span{color:#8fa6c8;font-size:13px}"},
        {"templates/guias_token.html", "<a href=\"/module/guias\">← Guías</a>",
         "<span class=\"pill\">v9.9.9</span>\n  <span class=\"quien\">Ana Quispe</span>", ".quien{color:#8fa6c8;font-size:13px}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plantilla);
        const std::string html = dibujada(c.plantilla);
        EXPECT_NE(html.find("<body>\n<header class=\"top\">\n  " + std::string(c.volver) + "\n  <h1>"), std::string::npos);
        EXPECT_NE(html.find(c.datos), std::string::npos);
        EXPECT_NE(html.find(".top{display:flex;align-items:center;gap:16px;background:#0e2b54;color:#fff;padding:12px 22px}"),
                  std::string::npos);
        EXPECT_NE(html.find(c.reglaBarra), std::string::npos);
        EXPECT_EQ(count(html, ".top span{"), std::string(c.reglaBarra).starts_with(".top span") ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qz
