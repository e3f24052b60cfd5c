#!/usr/bin/env python3
"""Writes the two official order workbook templates carried inside the ERP:
orden_compra.xlsx (OC, sheet "1_Orden_Compra", form A..J) and orden_servicio.xlsx
(OS, sheet "1_Orden_Servicio", form A..I). 68 rows each: head 1-3, order head 4-8,
item headings 11, item rows 12-33, totals 34-37, foot 37-43, purchase conditions 45-58.
Standard library only; the output is deterministic (fixed time stamps, fixed pictures)."""
import os, re, struct, zipfile, zlib
from xml.sax.saxutils import escape, unescape

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = (2026, 1, 5, 8, 0, 0)

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NSR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NSPKG = "http://schemas.openxmlformats.org/package/2006/relationships"
XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

# ---------- pictures ----------

def png(w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))
    def chunk(t, d):
        c = struct.pack(">I", len(d)) + t + d
        return c + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))

class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0
    def put(self, code, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((code >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.n = 0, 0
    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)

# Standard luminance Huffman tables (ITU T.81 K.3).
DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_VALS = list(range(12))
AC_BITS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d]
AC_VALS = bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa")

def huff_codes(bits, vals):
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes

def jpeg_gray(w, h, level):
    """A baseline grey JPEG of one even level: every 8x8 block has only its DC term."""
    def seg(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body
    dc, ac = huff_codes(DC_BITS, DC_VALS), huff_codes(AC_BITS, AC_VALS)
    b = Bits()
    prev = 0
    for _ in range(((w + 7) // 8) * ((h + 7) // 8)):
        value = 8 * (level - 128)
        diff, prev = value - prev, value
        cat = abs(diff).bit_length()
        b.put(*dc[cat])
        if cat:
            b.put(diff if diff > 0 else diff + (1 << cat) - 1, cat)
        b.put(*ac[0x00])  # end of block
    data = b.flush()
    return (b"\xff\xd8" + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + seg(0xDB, b"\x00" + bytes([1] * 64))
            + seg(0xC0, struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00")
            + seg(0xC4, b"\x00" + bytes(DC_BITS) + bytes(DC_VALS))
            + seg(0xC4, b"\x10" + bytes(AC_BITS) + AC_VALS)
            + seg(0xDA, b"\x01\x01\x00\x00\x3f\x00") + data + b"\xff\xd9")

def emf_blank():
    """An EMF of one header record and the end record (a blank 100x100 thumbnail)."""
    header = struct.pack("<II4i4i4sIIIHHIIIii", 1, 88, 0, 0, 99, 99, 0, 0, 2646, 2646,
                         b" EMF", 0x10000, 88 + 20, 2, 0, 0, 0, 0, 0, 1024, 768)
    header += struct.pack("<ii", 270, 203)
    eof = struct.pack("<IIIII", 14, 20, 0, 16, 20)
    return header + eof

NAVY, GOLD, WHITE = (14, 43, 84), (232, 176, 48), (255, 255, 255)
LOGO = png(96, 48, lambda x, y: NAVY if (x // 12 + y // 12) % 2 == 0 else GOLD)
BANNER = png(240, 24, lambda x, y: GOLD if y < 4 or y > 19 else NAVY)
FIRMA_GG = jpeg_gray(64, 32, 200)
FIRMA_LOG = jpeg_gray(64, 32, 176)

# ---------- texts ----------

# The form's head and purchase conditions come from the official document's HTML template, so
# the printed order and its workbook always carry the same texts. The workbook has thirteen
# condition rows (46 to 58) for the document's fourteen conditions: the two about where invoices
# are sent share one row.
def _documento():
    with open(os.path.join(HERE, "..", "templates", "orden_documento.html"), encoding="utf-8") as f:
        return f.read()

def _cabecera(html):
    codigo = re.search(r"<div>(Código: [^<]+)</div>", html).group(1)
    version = re.search(r"<div>(Versión: [^<]+)</div>", html).group(1)
    fecha = re.search(r"Fecha: ([0-9/]+)", html).group(1)
    return codigo, version, "Fecha: " + fecha

def _condiciones(html):
    bloque = html[html.index("<h4>CONDICIONES DE COMPRA:</h4>"):]
    bloque = bloque[:bloque.index("</ol>")]
    lineas = [unescape(t) for t in re.findall(r"<li>(.*?)</li>", bloque)]
    assert len(lineas) == 14, len(lineas)
    numeradas = ["%d. %s" % (n + 1, t) for n, t in enumerate(lineas)]
    filas = numeradas[:7] + [numeradas[7] + " " + numeradas[8]] + numeradas[9:]
    return ["CONDICIONES DE COMPRA:"] + filas

CABECERA = _cabecera(_documento())
CONDICIONES = _condiciones(_documento())

class Strings:
    def __init__(self):
        self.items, self.index = [], {}
    def id(self, text):
        if text not in self.index:
            self.index[text] = len(self.items)
            self.items.append(text)
        return self.index[text]
    def xml(self, count):
        body = "".join('<si><t xml:space="preserve">%s</t></si>' % escape(t) for t in self.items)
        return HEAD + '<sst xmlns="%s" count="%d" uniqueCount="%d">%s</sst>' % (NS, count, len(self.items), body)

# style indexes of styles.xml
S_DEF, S_TITLE, S_LABEL, S_VALUE, S_HEAD, S_ITEM, S_NUM, S_TOTAL = range(8)

def styles_xml():
    fonts = ('<fonts count="3"><font><sz val="9"/><name val="Arial"/></font>'
             '<font><b/><sz val="9"/><name val="Arial"/></font>'
             '<font><b/><sz val="14"/><name val="Arial"/></font></fonts>')
    fills = ('<fills count="3"><fill><patternFill patternType="none"/></fill>'
             '<fill><patternFill patternType="gray125"/></fill>'
             '<fill><patternFill patternType="solid"><fgColor rgb="FFD9E1F2"/><bgColor indexed="64"/></patternFill></fill></fills>')
    borders = ('<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>'
               '<border><left style="thin"/><right style="thin"/><top style="thin"/><bottom style="thin"/><diagonal/></border></borders>')
    xfs = ['<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>',
           '<xf numFmtId="0" fontId="2" fillId="0" borderId="0" xfId="0" applyFont="1"/>',
           '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>',
           '<xf numFmtId="0" fontId="0" fillId="0" borderId="1" xfId="0" applyBorder="1"/>',
           '<xf numFmtId="0" fontId="1" fillId="2" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1"><alignment horizontal="center" wrapText="1"/></xf>',
           '<xf numFmtId="0" fontId="0" fillId="0" borderId="1" xfId="0" applyBorder="1"><alignment wrapText="1" vertical="top"/></xf>',
           '<xf numFmtId="4" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>',
           '<xf numFmtId="0" fontId="1" fillId="0" borderId="1" xfId="0" applyFont="1" applyBorder="1"><alignment horizontal="right"/></xf>']
    return (HEAD + '<styleSheet xmlns="%s">' % NS + fonts + fills + borders
            + '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            + '<cellXfs count="%d">%s</cellXfs>' % (len(xfs), "".join(xfs))
            + '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>')

def col_letter(n):
    return "ABCDEFGHIJ"[n - 1]

def build_sheet(servicio, sst):
    last = 9 if servicio else 10
    cells = {}  # (row, col) -> (style, text or None)
    def put(row, col, style, text=None):
        cells[(row, col)] = (style, text)
    titulo = "ORDEN DE SERVICIO" if servicio else "ORDEN DE COMPRA"
    put(1, 1, S_DEF, "FORMATO · " + CABECERA[0]); put(1, 4, S_TITLE, titulo)
    put(2, 1, S_DEF, CABECERA[1])
    put(3, 1, S_DEF, CABECERA[2])
    for r, label in zip(range(4, 9), ["N° ORDEN:", "PROVEEDOR:", "RUC:", "TELÉFONO:", "COND. PAGO:"]):
        put(r, 2, S_LABEL, label); put(r, 3, S_VALUE)
    for r, label in zip(range(4, 8), ["FECHA:", "MONEDA:", "CONTACTO:", "ACTIVIDAD:"]):
        put(r, 7, S_LABEL, label)
    put(8, 7, S_LABEL)
    for r in range(4, 9):
        put(r, 8, S_VALUE)
        if servicio:
            put(r, 5, S_VALUE); put(r, 6, S_VALUE)
    for r in (9, 10):
        put(r, 2, S_DEF)
    if servicio:
        heads = ["ÍTEM", "TIEMPO DE EJECUCIÓN", "DESCRIPCIÓN", "CANT.", "UND.", "V. UNIT.", "V. VENTA"]
        item_cols = range(2, 9)
    else:
        heads = ["ÍTEM", "TIEMPO DE ENTREGA", "COD. COTIZACIÓN", "COD. PRODUCTO", "MODELO / CÓDIGO",
                 "DESCRIPCIÓN", "CANT.", "UND.", "V. UNIT.", "V. VENTA"]
        item_cols = range(1, 11)
    for c, h in zip(item_cols, heads):
        put(11, c, S_HEAD, h)
    for r in range(12, 34):
        for c in item_cols:
            put(r, c, S_NUM if c in ((5, 7, 8) if servicio else (7, 9, 10)) else S_ITEM)
    lab, val = (7, 8) if servicio else (9, 10)
    for r, label in zip(range(34, 38), ["DESCUENTO :", "SUBTOTAL :", "IGV 18% :", "TOTAL :"]):
        put(r, lab, S_TOTAL, label); put(r, val, S_TOTAL)
    put(35, 2, S_LABEL, "OBSERVACIONES:"); put(35, 3, S_VALUE)
    foot = ["PROYECTO:", "RESPONSABLE:", "OFERTA / COTIZACIÓN:", "GARANTÍA:", "LUGAR DE ENTREGA:",
            "SOLICITANTE:", "TELÉFONO:"]
    for r, label in zip(range(37, 44), foot):
        put(r, 2, S_LABEL, label); put(r, 3, S_VALUE)
    for i, line in enumerate(CONDICIONES):
        put(45 + i, 2, S_LABEL if i == 0 else S_DEF, line)
    count = 0
    rows = []
    for r in range(1, 69):
        cs = []
        for c in range(1, last + 1):
            if (r, c) not in cells:
                continue
            style, text = cells[(r, c)]
            ref = "%s%d" % (col_letter(c), r)
            if text is None:
                cs.append('<c r="%s" s="%d"/>' % (ref, style))
            else:
                count += 1
                cs.append('<c r="%s" s="%d" t="s"><v>%d</v></c>' % (ref, style, sst.id(text)))
        ht = ' ht="24" customHeight="1"' if r in (1, 11) else ""
        rows.append('<row r="%d" spans="1:%d"%s>%s</row>' % (r, last, ht, "".join(cs)))
    widths = ([12, 30, 14, 14, 30, 14, 10, 10, 12] if servicio
              else [6, 16, 14, 14, 20, 36, 10, 8, 12, 14])
    cols = "".join('<col min="%d" max="%d" width="%.4f" customWidth="1"/>' % (i + 1, i + 1, w)
                   for i, w in enumerate(widths))
    L = col_letter(last)
    xml = (HEAD + '<worksheet xmlns="%s" xmlns:r="%s">' % (NS, NSR)
           + '<sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>'
           + '<dimension ref="A1:%s68"/>' % L
           + '<sheetViews><sheetView showGridLines="0" tabSelected="1" workbookViewId="0"/></sheetViews>'
           + '<sheetFormatPr defaultRowHeight="12.75"/>'
           + '<cols>%s</cols>' % cols
           + '<sheetData>\n' + "\n".join(rows) + '\n</sheetData>'
           + '<mergeCells count="2"><mergeCell ref="D1:%s2"/><mergeCell ref="A3:C3"/></mergeCells>' % ("G" if servicio else "H")
           + '<pageMargins left="0.4" right="0.4" top="0.5" bottom="0.5" header="0.3" footer="0.3"/>'
           + '<pageSetup paperSize="9" scale="85" fitToHeight="1" orientation="portrait" r:id="rId2"/>'
           + '<drawing r:id="rId1"/></worksheet>')
    return xml, count

def anchor(kind, idx, c0, r0, c1, r1, name, text=None, rid=None):
    pos = ('<xdr:from><xdr:col>%d</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>%d</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>'
           '<xdr:to><xdr:col>%d</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>%d</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>') % (c0, r0, c1, r1)
    if kind == "pic":
        body = ('<xdr:pic><xdr:nvPicPr><xdr:cNvPr id="%d" name="%s"/><xdr:cNvPicPr><a:picLocks noChangeAspect="1"/></xdr:cNvPicPr></xdr:nvPicPr>'
                '<xdr:blipFill><a:blip r:embed="%s"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>'
                '<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>') % (idx, name, rid)
    else:
        paras = "".join('<a:p><a:pPr algn="ctr"/><a:r><a:rPr lang="es-PE" sz="800"/><a:t>%s</a:t></a:r></a:p>' % escape(t) for t in text)
        body = ('<xdr:sp macro="" textlink=""><xdr:nvSpPr><xdr:cNvPr id="%d" name="%s"/><xdr:cNvSpPr txBox="1"/></xdr:nvSpPr>'
                '<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr>'
                '<xdr:txBody><a:bodyPr wrap="square"/><a:lstStyle/>%s</xdr:txBody></xdr:sp>') % (idx, name, paras)
    return '<xdr:twoCellAnchor editAs="oneCell">%s%s<xdr:clientData/></xdr:twoCellAnchor>' % (pos, body)

def drawing_xml(servicio):
    right = 6 if servicio else 7
    parts = [
        anchor("pic", 2, 0, 0, 1, 3, "Logo", rid="rId1"),
        anchor("sp", 3, 1, 0, 3, 3, "Empresa", ["QUIRSOLA S.A.C.", "RUC 20555000123"]),
        anchor("pic", 4, right, 38, right + 1, 42, "Firma Gerencia General", rid="rId2"),
        anchor("pic", 5, right + 1, 38, right + 2, 42, "Firma Jefe de Logística", rid="rId3"),
        anchor("sp", 6, right, 41, right + 1, 44, "Pie Gerencia", ["__________________", "GERENTE GENERAL", "Carlos Quiroz S."]),
        anchor("sp", 7, right + 1, 41, right + 2, 44, "Pie Logística", ["__________________", "JEFE DE LOGÍSTICA", "Ana Solano R."]),
        anchor("pic", 8, 0, 58, 9 if servicio else 10, 65, "Banda", rid="rId4"),
    ]
    return HEAD + '<xdr:wsDr xmlns:xdr="%s" xmlns:a="%s" xmlns:r="%s">%s</xdr:wsDr>' % (XDR, A, NSR, "".join(parts))

def rels(items):
    body = "".join('<Relationship Id="%s" Type="%s" Target="%s"/>' % i for i in items)
    return HEAD + '<Relationships xmlns="%s">%s</Relationships>' % (NSPKG, body)

OD = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

def package(servicio):
    sheet_name = "1_Orden_Servicio" if servicio else "1_Orden_Compra"
    last = "I" if servicio else "J"
    sst = Strings()
    sheet, count = build_sheet(servicio, sst)
    content_types = (HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="bin" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.printerSettings"/>'
        '<Default Extension="emf" ContentType="image/x-emf"/>'
        '<Default Extension="jpeg" ContentType="image/jpeg"/>'
        '<Default Extension="png" ContentType="image/png"/>'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>'
        '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/xl/drawings/drawing1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>'
        '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
        '<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>'
        '</Types>')
    root_rels = rels([("rId3", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties", "docProps/core.xml"),
                      ("rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail", "docProps/thumbnail.emf"),
                      ("rId1", OD + "officeDocument", "xl/workbook.xml"),
                      ("rId4", OD + "extended-properties", "docProps/app.xml")])
    workbook = (HEAD + '<workbook xmlns="%s" xmlns:r="%s">' % (NS, NSR)
                + '<bookViews><workbookView xWindow="0" yWindow="0" windowWidth="20000" windowHeight="12000"/></bookViews>'
                + '<sheets><sheet name="%s" sheetId="1" r:id="rId1"/></sheets>' % sheet_name
                + '<definedNames><definedName name="_xlnm.Print_Area" localSheetId="0">\'%s\'!$A$1:$%s$67</definedName></definedNames>' % (sheet_name, last)
                + '<calcPr calcId="191029"/></workbook>')
    wb_rels = rels([("rId3", OD + "styles", "styles.xml"), ("rId2", OD + "theme", "theme/theme1.xml"),
                    ("rId1", OD + "worksheet", "worksheets/sheet1.xml"), ("rId4", OD + "sharedStrings", "sharedStrings.xml")])
    theme = (HEAD + '<a:theme xmlns:a="%s" name="Quirsola"><a:themeElements>' % A
             + '<a:clrScheme name="Quirsola"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>'
             + '<a:dk2><a:srgbClr val="0E2B54"/></a:dk2><a:lt2><a:srgbClr val="E7E6E6"/></a:lt2>'
             + "".join('<a:accent%d><a:srgbClr val="%s"/></a:accent%d>' % (i, c, i) for i, c in enumerate(["1E60AA", "E8B030", "A5A5A5", "FFC000", "5B9BD5", "70AD47"], 1))
             + '<a:hlink><a:srgbClr val="0563C1"/></a:hlink><a:folHlink><a:srgbClr val="954F72"/></a:folHlink></a:clrScheme>'
             + '<a:fontScheme name="Quirsola"><a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>'
             + '<a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>'
             + '<a:fmtScheme name="Quirsola"><a:fillStyleLst>' + '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3 + '</a:fillStyleLst>'
             + '<a:lnStyleLst>' + '<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>' * 3 + '</a:lnStyleLst>'
             + '<a:effectStyleLst>' + '<a:effectStyle><a:effectLst/></a:effectStyle>' * 3 + '</a:effectStyleLst>'
             + '<a:bgFillStyleLst>' + '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3 + '</a:bgFillStyleLst></a:fmtScheme>'
             + '</a:themeElements></a:theme>')
    sheet_rels = rels([("rId2", OD + "printerSettings", "../printerSettings/printerSettings1.bin"),
                       ("rId1", OD + "drawing", "../drawings/drawing1.xml")])
    drawing_rels = rels([("rId1", OD + "image", "../media/image1.png"), ("rId2", OD + "image", "../media/image2.jpeg"),
                         ("rId3", OD + "image", "../media/image3.jpeg"), ("rId4", OD + "image", "../media/image4.png")])
    printer = b"QUIRSOLA A4\x00" + bytes(52) + struct.pack("<HHHHIhhhhh", 0x0401, 0x0401, 156, 0, 0x0000FF53, 1, 9, 2970, 2100, 100)
    core = (HEAD + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            '<dc:title>%s</dc:title><dc:creator>QUIRSOLA Logística</dc:creator>'
            '<dcterms:created xsi:type="dcterms:W3CDTF">2026-01-05T08:00:00Z</dcterms:created>'
            '<dcterms:modified xsi:type="dcterms:W3CDTF">2026-01-05T08:00:00Z</dcterms:modified>'
            '</cp:coreProperties>') % ("Orden de servicio" if servicio else "Orden de compra")
    app = (HEAD + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">'
           '<Application>Microsoft Excel</Application><Company>QUIRSOLA S.A.C.</Company></Properties>')
    return [
        ("[Content_Types].xml", content_types), ("_rels/.rels", root_rels), ("xl/workbook.xml", workbook),
        ("xl/_rels/workbook.xml.rels", wb_rels), ("xl/worksheets/sheet1.xml", sheet), ("xl/theme/theme1.xml", theme),
        ("xl/styles.xml", styles_xml()), ("xl/sharedStrings.xml", sst.xml(count)),
        ("xl/drawings/drawing1.xml", drawing_xml(servicio)),
        ("xl/media/image1.png", LOGO), ("xl/media/image2.jpeg", FIRMA_GG), ("xl/media/image3.jpeg", FIRMA_LOG),
        ("xl/media/image4.png", BANNER), ("docProps/thumbnail.emf", emf_blank()),
        ("xl/worksheets/_rels/sheet1.xml.rels", sheet_rels), ("xl/drawings/_rels/drawing1.xml.rels", drawing_rels),
        ("xl/printerSettings/printerSettings1.bin", printer), ("docProps/core.xml", core), ("docProps/app.xml", app),
    ]

def write(path, parts):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in parts:
            info = zipfile.ZipInfo(name, STAMP)
            # Like the firm's own templates, the pictures are stored and the rest deflated.
            info.compress_type = zipfile.ZIP_STORED if name.startswith("xl/media/") else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data.encode("utf-8") if isinstance(data, str) else data)

if __name__ == "__main__":
    write(os.path.join(HERE, "orden_compra.xlsx"), package(False))
    write(os.path.join(HERE, "orden_servicio.xlsx"), package(True))
