// The workbook's XML steps on small worksheet, drawing and workbook fragments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orders/libro_oficial.h"

namespace {

using qz::officialOrderDoc;

std::string hoja(std::string_view filas) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:J68"/>)" +
           R"(<cols><col min="1" max="1" width="6.0000" customWidth="1"/><col min="2" max="2"/><col min="3" max="5" width="9"/></cols>)" +
           "<sheetData>" + std::string(filas) + "</sheetData>" +
           R"(<pageSetup paperSize="9" scale="85" fitToHeight="3" orientation="portrait"/></worksheet>)";
}

TEST(NumeroCelda, ShortestPlainDecimalThatReadsBack) {
    struct Case {
        const char* name;
        double in;
        const char* want;
    } cases[] = {
        {"integer has no point", 3, "3"},
        {"half", 2.5, "2.5"},
        {"tenth not 0.1000000000000000055", 0.1, "0.1"},
        {"negative", -1234.5, "-1234.5"},
        {"large without exponent", 1e20, "100000000000000000000"},
        {"tiny without exponent", 1.5e-7, "0.00000015"},
        {"negative zero", -0.0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::numeroCelda(c.in), c.want) << c.name;
}

TEST(TextoXML, EscapeAndForbiddenCharacters) {
    EXPECT_EQ(qz::xmlEscape(std::string("a&b<c>\"d'e\0f", 12)), "a&amp;b&lt;c&gt;&#34;d&#39;e\xEF\xBF\xBD" "f");
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"other controls", "a\x01\x1F\x7F", "a\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
        {"tab, line feed and carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"U+FFFE", "x\xEF\xBF\xBEy", "x\xEF\xBF\xBDy"},
        {"broken UTF-8", "a\xC3(", "a\xEF\xBF\xBD("},
        {"accents stay", "Ñandú ámbito", "Ñandú ámbito"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::textoXMLPermitido(c.in), c.want) << c.name;
}

TEST(ReplaceCell, RewritesOnlyTheCellKeepingItsStyle) {
    const std::string base = hoja(
        R"(<row r="4"><c r="B4" s="2" t="s"><v>7</v></c><c r="C4" s="3"/><c r="C40" s="5" t="s"><v>1</v></c></row>)");
    struct Case {
        const char* name;
        const char* ref;
        std::string value;
        bool number;
        const char* style;
        const char* want;  // the cell as written, or "" for an unchanged worksheet
    } cases[] = {
        {"text into self-closing cell", "C4", "ACME & Hijos", false, "",
         R"(<c r="C4" s="3" t="inlineStr"><is><t xml:space="preserve">ACME &amp; Hijos</t></is></c>)"},
        {"shared string dropped for a number", "B4", "2.5", true, "", R"(<c r="B4" s="2"><v>2.5</v></c>)"},
        {"empty value keeps only the style", "B4", "", false, "", R"(<c r="B4" s="2"/>)"},
        {"caller's style wins", "C4", "FECHA:", false, "2",
         R"(<c r="C4" s="2" t="inlineStr"><is><t xml:space="preserve">FECHA:</t></is></c>)"},
        {"exact reference only (C4 is not C40)", "C40", "x", false, "",
         R"(<c r="C40" s="5" t="inlineStr"><is><t xml:space="preserve">x</t></is></c>)"},
        {"a return travels as its reference, a line feed as itself", "C4", "uno\rdos\r\ntres\n", false, "",
         "<c r=\"C4\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">uno&#13;dos&#13;\ntres\n</t></is></c>"},
        {"absent cell is not created", "D4", "x", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string got = qz::replaceCell(base, c.ref, c.value, c.number, c.style);
        if (std::string_view(c.want).empty()) {
            EXPECT_EQ(got.find("D4"), std::string::npos) << c.name;
            EXPECT_EQ(got, qz::replaceCell(base, "ZZ1", "", false, "")) << c.name;
            continue;
        }
        EXPECT_NE(got.find(c.want), std::string::npos) << c.name << "\n" << got;
    }
    // Leading and trailing blanks survive (preserved spaces).
    EXPECT_NE(qz::replaceCell(base, "C4", "  dos  ", false, "").find(">  dos  </t>"), std::string::npos);
    EXPECT_EQ(qz::cellStyle(base, "B4"), "2");
    EXPECT_EQ(qz::cellStyle(base, "Z9"), "");
}

TEST(ReplaceCell, HostileTextStaysWellFormedAndInert) {
    const std::string base = hoja(R"(<row r="12"><c r="F12" s="5"/></row>)");
    std::string hostil = std::string("</t></is></c><c r=\"A1\"><f>1+1</f></c> ]]> \x01\x02 ") + '\0' + "=CMD()";
    std::string got = qz::replaceCell(base, "F12", hostil, false, "");
    EXPECT_EQ(got.find("<f>"), std::string::npos) << got;
    EXPECT_EQ(got.find('\x01'), std::string::npos);
    EXPECT_EQ(got.find("&#1;"), std::string::npos) << "a character reference to a control is still ill-formed";
    EXPECT_NE(got.find("=CMD()</t>"), std::string::npos) << "a formula-looking text stays a string";
}

TEST(RenumberRow, AttributeAndCellReferencesOfThatRow) {
    std::string got = qz::renumberRow(R"(<row r="33" spans="1:10"><c r="A33" s="1"/><c r="AB33"/><c r="J3"/></row>)", 33, 35);
    EXPECT_EQ(got, R"(<row r="35" spans="1:10"><c r="A35" s="1"/><c r="AB35"/><c r="J3"/></row>)");
}

TEST(ShiftOrderSheetRows, CopiesRow33AndMovesTheRest) {
    std::string filas;
    for (int r : {32, 33, 34, 68})
        filas += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" s=\"" + std::to_string(r) + "\"/></row>\n";
    std::string got = qz::shiftOrderSheetRows(hoja(filas), 2);
    EXPECT_NE(got.find(R"(<row r="32"><c r="A32" s="32"/></row>)" "\n"
                       R"(<row r="33"><c r="A33" s="33"/></row>)" "\n"
                       R"(<row r="34"><c r="A34" s="33"/></row><row r="35"><c r="A35" s="33"/></row>)"
                       R"(<row r="36"><c r="A36" s="34"/></row>)" "\n"
                       R"(<row r="70"><c r="A70" s="68"/></row>)"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(R"(<dimension ref="A1:J70"/>)"), std::string::npos);
    EXPECT_EQ(qz::shiftOrderSheetRows(hoja(filas), 0), hoja(filas));
}

TEST(ShiftDrawingRows, OnlyRowsBelowTheItems) {
    const std::string dibujo =
        R"(<xdr:wsDr xmlns:xdr="x"><xdr:twoCellAnchor><xdr:from><xdr:col>0</xdr:col><xdr:row>0</xdr:row></xdr:from>)"
        R"(<xdr:to><xdr:col>32</xdr:col><xdr:row>32</xdr:row></xdr:to></xdr:twoCellAnchor>)"
        R"(<xdr:twoCellAnchor><xdr:from><xdr:col>40</xdr:col><xdr:row>38</xdr:row></xdr:from>)"
        R"(<xdr:to><xdr:col>7</xdr:col><xdr:row>42</xdr:row></xdr:to></xdr:twoCellAnchor></xdr:wsDr>)";
    std::string got = qz::shiftDrawingRows(dibujo, 3);
    EXPECT_NE(got.find("<xdr:row>0</xdr:row>"), std::string::npos);
    EXPECT_NE(got.find("<xdr:row>32</xdr:row>"), std::string::npos);
    EXPECT_NE(got.find("<xdr:col>40</xdr:col><xdr:row>41</xdr:row>"), std::string::npos) << "columns never move";
    EXPECT_NE(got.find("<xdr:row>45</xdr:row>"), std::string::npos);
}

TEST(SetColWidth, OnlySingleColumnElements) {
    const std::string base = hoja("");
    std::string got = qz::setColWidth(qz::setColWidth(qz::setColWidth(base, 1, 8.5), 2, 32.5), 4, 36);
    EXPECT_NE(got.find(R"(<col min="1" max="1" width="8.5000" customWidth="1"/>)"), std::string::npos) << got;
    EXPECT_NE(got.find(R"(<col min="2" max="2" width="32.5000" customWidth="1"/>)"), std::string::npos);
    EXPECT_NE(got.find(R"(<col min="3" max="5" width="9"/>)"), std::string::npos) << "a range is not that column";
}

TEST(SetOrderPageSetup, FitsOnePageOrOnePageWide) {
    EXPECT_NE(qz::setOrderPageSetup(hoja(""), true)
                  .find(R"(<pageSetup paperSize="9" orientation="portrait" fitToWidth="1" fitToHeight="1"/>)"),
              std::string::npos);
    EXPECT_NE(qz::setOrderPageSetup(hoja(""), false).find(R"(fitToWidth="1" fitToHeight="0"/>)"), std::string::npos);
}

TEST(PrintAreaAndTitles, ByNumberOfItems) {
    const std::string conArea =
        R"(<workbook xmlns="m"><sheets><sheet name="1_Orden_Compra"/></sheets><definedNames>)"
        R"(<definedName name="_xlnm.Print_Area" localSheetId="0">'1_Orden_Compra'!$A$1:$J$67</definedName>)"
        R"(</definedNames><calcPr/></workbook>)";
    const std::string conTitulos =
        R"(<workbook><sheets/><definedNames><definedName name="_xlnm.Print_Titles" localSheetId="0" hidden="1">'x'!$1:$3</definedName></definedNames></workbook>)";
    const std::string sinNombres = R"(<workbook><bookViews/><sheets/><calcPr/></workbook>)";
    const std::string titulos = R"(<definedName name="_xlnm.Print_Titles" localSheetId="0">'1_Orden_Compra'!$1:$11</definedName>)";
    struct Case {
        const char* name;
        std::string in;
        bool withTitles;
        std::string want;
    } cases[] = {
        {"titles added to the defined names", conArea, true,
         R"(<definedName name="_xlnm.Print_Area" localSheetId="0">'1_Orden_Compra'!$A$1:$J$69</definedName>)" + titulos +
             "</definedNames>"},
        {"existing titles replaced", conTitulos, true, "<definedNames>" + titulos + "</definedNames>"},
        {"defined names placed after the sheets", sinNombres, true, "<sheets/><definedNames>" + titulos + "</definedNames><calcPr/>"},
        {"titles removed with 22 items or fewer", conTitulos, false, "<definedNames/></workbook>"},
    };
    for (const auto& c : cases) {
        std::string got = qz::updatePrintTitles(qz::updatePrintArea(c.in, "1_Orden_Compra", "J", 69), "1_Orden_Compra", c.withTitles);
        EXPECT_NE(got.find(c.want), std::string::npos) << c.name << "\n" << got;
    }
    EXPECT_EQ(qz::updatePrintArea(sinNombres, "1_Orden_Compra", "J", 68), qz::updatePrintTitles(sinNombres, "x", false))
        << "a workbook without a print area is left as it is";
}

}  // namespace
