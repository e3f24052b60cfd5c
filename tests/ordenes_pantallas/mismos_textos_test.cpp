// The printed order and its workbook carry the same form head and purchase conditions: the
// workbook templates' texts against the official document's HTML template, both as embedded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/assets.h"
#include "tests/writers/zip_read.h"

namespace {

// The texts between each opening tag that starts with `open` and the next "<".
std::vector<std::string> entre(const std::string& text, const std::string& open) {
    std::vector<std::string> out;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        size_t start = text.find('>', at) + 1;
        out.push_back(text.substr(start, text.find('<', start) - start));
    }
    return out;
}

std::vector<std::string> textos(const std::string& xlsx) {
    for (const zipread::Entry& e : zipread::unzipAll(xlsx))
        if (e.name == "xl/sharedStrings.xml") return entre(e.text, "<t ");
    return {};
}

TEST(MismosTextos, WorkbookTemplatesCarryTheDocumentsHeadAndConditions) {
    const std::string html(qz::asset("templates/orden_documento.html"));
    std::string bloque = html.substr(html.find("<h4>CONDICIONES DE COMPRA:</h4>"));
    bloque = bloque.substr(0, bloque.find("</ol>"));
    std::vector<std::string> condiciones = entre(bloque, "<li>");
    ASSERT_EQ(condiciones.size(), 14u);

    for (const char* plantilla : {"order_templates/orden_compra.xlsx", "order_templates/orden_servicio.xlsx"}) {
        SCOPED_TRACE(plantilla);
        std::string todos;
        for (const std::string& t : textos(std::string(qz::asset(plantilla)))) todos += t + "\n";
        for (const char* cabecera : {"Código: GL-KVZ-F002", "Versión: 02\n", "Fecha: 02/04/2024\n", "CONDICIONES DE COMPRA:\n"})
            EXPECT_NE(todos.find(cabecera), std::string::npos) << cabecera;
        EXPECT_NE(html.find(">Versión: 02<"), std::string::npos);
        EXPECT_EQ(todos.find("LOG-F-"), std::string::npos);
        // Each condition once, numbered, in the document's order.
        size_t desde = 0;
        for (size_t i = 0; i < condiciones.size(); ++i) {
            std::string numerada = std::to_string(i + 1) + ". " + condiciones[i];
            size_t at = todos.find(numerada, desde);
            ASSERT_NE(at, std::string::npos) << numerada;
            desde = at + numerada.size();
        }
    }
}

}  // namespace
