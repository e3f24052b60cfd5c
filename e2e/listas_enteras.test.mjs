// Every value of the long lists shows whole on a 1366×768 screen: a modification's order number, a
// twelve-digit amount, a partial reception, a long cost-centre code with its year, a one-word market,
// the guides' recovery button; free texts wrap instead. Printed, every column is on paper and every
// page of a list carries its headings.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { launch, newPage, rest, signIn, textoPDF, url } from './harness.mjs';

let browser;
let page;
const marca = `ZZV${Date.now().toString(36).toUpperCase()}`;
const nro = `OC-2026-${marca}-00005MOD12`;
const cc = `5${String(Date.now() % 1e6).padStart(6, '0')}-CLIMATIZACION-INDUSTRIAL-2026`;
const guia = `T999-${String(Date.now() % 1e8).padStart(8, '0')}`;
const monto = 123456789012.34;  // twelve digits before the point
const montoTexto = '123456789012.34';
const largo = `RAZÓN SOCIAL ${marca} DE UN NOMBRE MUY LARGO QUE NO CABE EN UNA SOLA LÍNEA DE LA COLUMNA S.A.C.`;
const relleno = 240;  // more order lines of the same search, so that the printed list runs to several pages

before(async () => {
  await rest('POST', 'bd_proyectos', [{
    nro: marca, cc, tipo_mercado: 'TELECOMUNICACIONES', vendedor: 'VENDEDOR E2E', ruc_dni: '20601234567', cliente: largo,
    proyecto_hvac: `PROYECTO ${marca}`, soles: monto, dolares: monto, total_ventas: monto, fecha_venta: '15/03/2026',
    fecha_creacion_cc: '15/03/2026', responsable: 'RESP',
  }]);
  const linea = (nroOC, i) => ({
    item_nro: i, nro_oc: nroOC, fecha: '15/03/2026', ruc: '20509876543', cliente: largo, proyecto: `PROYECTO ${marca}`,
    centro_costo: cc, cod_prod: 'PRD000001', descripcion: `DESCRIPCION ${marca} ${largo}`, um: 'NIU', cant_pedida: 10,
    cant_despachada: 4, saldo_pendiente_despacho: 6, moneda: 'DÓLARES', valor_unitario: monto / 10, total_con_igv: monto,
    total_pagado: 0, saldo_pendiente_pago: monto, estado_pago: 'PENDIENTE', tipo_orden: 'OC', cond_pago: 'CREDITO 30 DIAS',
    lugar_entrega: 'ALMACEN LIMA', cliente_final: largo,
  });
  const [principal] = await rest('POST', 'bd_control', [linea(nro, 1)], { prefer: 'return=representation' });
  await rest('POST', 'bd_control', Array.from({ length: relleno }, (_, i) => linea(`OC-2026-${marca}-R${String(i).padStart(4, '0')}`, 1)));
  await rest('POST', 'bd_almacen_movimientos', [{
    nia: `NIA-2026-${marca}`, fecha: '15/03/2026', fecha_hora: '15/03/2026 10:15:00', nro_oc: nro, bd_control_id: principal.id,
    ruc_proveedor: '20509876543', proveedor: largo, guia_proveedor: 'G001-00012345', factura_proveedor: 'F001-00098765',
    centro_costo: cc, proyecto: `PROYECTO ${marca}`, codigo_producto: 'PRD000001', descripcion: `DESCRIPCION ${marca}`, um: 'NIU',
    cantidad: 4, costo_unitario: monto / 10, moneda: 'DÓLARES', responsable: 'ALMACENERO', estado: 'ACTIVO', creado_por: 'ADMIN',
  }]);
  await rest('POST', 'bd_guias', [{
    nro_guia: guia, fecha: '15/03/2026', nro_oc_asociada: nro, codigo_producto: 'PRD000001', cantidad_despachada: 4,
    bd_control_id: principal.id, estado: 'EMITIDA', estado_sunat: 'ACEPTADA SUNAT', punto_partida: `AV. ${largo}`,
    punto_llegada: `OBRA ${largo}`, destinatario_ruc: '20601234567', destinatario_nombre: largo, proyecto: `PROYECTO ${marca}`,
    centro_costo: cc, motivo_traslado: 'VENTA', peso_total: 12.5, fecha_entrega: '2026-03-15', modalidad_transporte: 'PRIVADO',
    placa: 'ABC123', conductor_doc: '12345678', detalle_json: { item: 1, descripcion: `DESCRIPCION ${marca}`, um: 'NIU' },
  }]);
  await rest('POST', 'bd_pagos', [{
    fecha: '15/03/2026', nro_orden: nro, moneda: 'DÓLARES', total_oc: monto, monto_abonado: 4374883.83,
    saldo_pendiente: 123452414128.51, nro_operacion: `OP-${marca}`, observacion: `ABONO ${largo}`, tipo_movimiento: 'PAGO',
    medio_pago: 'TRANSFERENCIA', porcentaje_tributario: 0, monto_neto_proveedor: 4374883.83, monto_retencion_detraccion: 0,
    estado: 'REGISTRADO', usuario: 'ADMIN',
  }]);
  await rest('POST', 'bd_kardex_movimientos', [{
    documento: `NI-2026-${marca}`, tipo: 'INGRESO', fecha: '15/03/2026', nro_oc: nro, bd_control_id: principal.id,
    centro_costo: cc, proyecto: `PROYECTO ${marca}`, destino: largo, codigo_producto: 'PRD000001', descripcion: `DESCRIPCION ${marca}`,
    um: 'NIU', cantidad: 2, costo_unitario: 1, moneda: 'DÓLARES', responsable: 'ALMACENERO', estado: 'ACTIVO', creado_por: 'ADMIN',
  }]);
  await rest('POST', 'bd_auditoria', [{
    fecha_hora: '15/03/2026 10:15:00', usuario: 'ADMIN', nombre_completo: 'ADMINISTRADOR', modulo: 'ORDENES',
    accion: 'MODIFICACIÓN', documento_ref: nro, detalle_cambio: `C.C. ${cc} ${largo}`,
  }]);
  await rest('POST', 'bd_maestros', [{
    tipo_registro: 'PROVEEDOR', ruc: '20999999991', razon_social: largo, domicilio_fiscal: `AV. ${largo}`,
  }]);
  browser = await launch();
  page = await newPage(browser);
  await page.setViewportSize({ width: 1366, height: 768 });
  await signIn(page);
});
after(async () => {
  await browser?.close();
  const como = encodeURIComponent(`*${marca}*`);
  await rest('DELETE', `bd_control?nro_oc=like.${como}`);
  await rest('DELETE', `bd_proyectos?nro=eq.${marca}`);
  await rest('DELETE', `bd_almacen_movimientos?nro_oc=like.${como}`);
  await rest('DELETE', `bd_guias?nro_guia=eq.${guia}`);
  await rest('DELETE', `bd_pagos?nro_orden=like.${como}`);
  await rest('DELETE', `bd_kardex_movimientos?nro_oc=like.${como}`);
  await rest('DELETE', `bd_auditoria?documento_ref=like.${como}`);
  await rest('DELETE', `bd_maestros?ruc=eq.20999999991`);
});

// Every list of each page, searched to the fixture's rows, and the values that must show whole
// (thirteen lists in all).
const paginas = [
  { ruta: `/module/ordenes?q=${marca}`, listas: ['ordenes'], valores: [nro, cc, montoTexto, 'DÓLARES'] },
  { ruta: `/module/tesoreria?q=${marca}`, listas: ['ordenes', 'movimientos'], valores: [nro, cc, montoTexto, 'DÓLARES', '4374883.83', '123452414128.51'] },
  { ruta: `/module/almacen?q=${marca}`, listas: ['lineas', 'recepciones'], valores: [nro, cc, 'RECEPCIÓN PARCIAL', `NIA-2026-${marca}`, 'Revertir'] },
  { ruta: `/module/ordenes/reporte?q=${marca}`, listas: ['reporte'], valores: [nro, cc, montoTexto, 'DÓLARES'] },
  { ruta: `/module/proyectos?q=${marca}`, listas: ['tabla'], valores: [cc, montoTexto, 'TELECOMUNICACIONES'] },
  { ruta: `/module/guias?q=${marca}`, listas: ['guias'], valores: [guia, nro, cc, 'Recuperar CDR / PDF', 'ACEPTADA SUNAT'] },
  { ruta: `/module/kardex?q=${marca}`, listas: ['productos', 'movimientos'], valores: ['PRD000001', nro, cc] },
  { ruta: '/module/kardex/movimientos', listas: ['lista'], valores: [`NI-2026-${marca}`, nro, cc] },
  { ruta: `/admin/auditoria?q=${marca}`, listas: ['auditoria'], valores: [nro, 'MODIFICACIÓN'] },
  { ruta: `/admin/padron?q=${marca}`, listas: ['padron'], valores: ['20999999991'] },
];

// What the browser cuts in a list: every heading and cell whose content is wider than its box,
// and, for each value asked, whether it shows on one line in some cell (not split, not cut).
async function cortes(id, valores) {
  return page.evaluate(({ id, valores }) => {
    const lista = document.getElementById(id);
    const cortadas = [];
    for (const el of lista.querySelectorAll('th, td, td *')) {
      if (el.scrollWidth > el.clientWidth) cortadas.push(`${el.tagName} «${el.textContent.trim().slice(0, 60)}» ${el.scrollWidth}>${el.clientWidth}`);
    }
    const enteros = {};
    for (const v of valores) {
      enteros[v] = false;
      const paso = document.createTreeWalker(lista, NodeFilter.SHOW_TEXT);
      for (let n = paso.nextNode(); n; n = paso.nextNode()) {
        const i = n.data.indexOf(v);
        if (i < 0) continue;
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + v.length);
        const lineas = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (lineas.size === 1) enteros[v] = true;
      }
      // A button's label is its own text node.
      if (!enteros[v]) enteros[v] = [...lista.querySelectorAll('button')].some((b) => b.textContent === v && b.getClientRects().length === 1);
    }
    return { cortadas, enteros, filas: lista.querySelectorAll('tbody tr').length };
  }, { id, valores });
}

test('en cada lista ningún identificador, estado ni importe se corta y los textos largos pasan a otra línea', async () => {
  for (const { ruta, listas, valores } of paginas) {
    await page.goto(url(ruta));
    const vistos = {};
    for (const id of listas) {
      const r = await cortes(id, valores);
      assert.ok(r.filas > 0, `${ruta} #${id}: sin filas`);
      assert.deepEqual(r.cortadas, [], `${ruta} #${id}`);
      for (const [v, entero] of Object.entries(r.enteros)) vistos[v] = vistos[v] || entero;
    }
    for (const v of valores) assert.equal(vistos[v], true, `${ruta}: «${v}» entero en una línea`);
    // The long name wraps inside its column instead of widening the list.
    if (ruta.startsWith('/module/ordenes?')) {
      const alto = await page.$eval('#ordenes tbody tr', (tr) => tr.cells[6].getBoundingClientRect().height);
      assert.ok(alto > 40, `el proveedor largo ocupa varias líneas (${alto} px)`);
    }
  }
  assert.deepEqual(page.dialogs, []);
});

test('los movimientos de tesorería muestran los importes con dos decimales y el botón Elegir no toca el enlace Voucher', async () => {
  await page.goto(url(`/module/tesoreria?q=${marca}`));
  const fila = await page.$eval('#movimientos tbody tr', (tr) => [...tr.cells].map((td) => td.textContent));
  assert.ok(fila.includes('4374883.83'), fila.join(' | '));
  assert.ok(fila.includes('123452414128.51'), fila.join(' | '));
  assert.equal(fila.some((t) => /e[+-]\d/.test(t)), false, fila.join(' | '));
  const hueco = await page.$eval('#ordenes tbody tr', (tr) => {
    const b = tr.querySelector('button.elegir').getBoundingClientRect();
    const a = tr.querySelector('a.link').getBoundingClientRect();
    return a.left - b.right;
  });
  assert.ok(hueco >= 6, `espacio entre Elegir y Voucher: ${hueco} px`);
  // The controls come in from the list's template carrying their row's order.
  const controles = await page.$eval('#ordenes tbody tr[data-nro]', (tr) => {
    const b = tr.querySelector('button.elegir');
    return {
      fila: { nro: tr.dataset.nro, saldo: tr.dataset.saldo, moneda: tr.dataset.moneda },
      boton: { nro: b.dataset.nro, saldo: b.dataset.saldo, moneda: b.dataset.moneda },
      href: tr.querySelector('a.link').getAttribute('href'),
    };
  });
  assert.ok(controles.fila.nro.includes(marca), controles.fila.nro);
  assert.deepEqual(controles.boton, controles.fila);
  assert.equal(controles.href, `/module/tesoreria/voucher?nro=${encodeURIComponent(controles.fila.nro)}`);
});

test('en la lista entera de tesorería, los controles de una fila llegan cuando su bloque se muestra', async () => {
  await page.goto(url('/module/tesoreria'));
  const bloques = await page.locator('#ordenes .bloque').count();
  assert.ok(bloques >= 1);
  // A block never shown has none; the last row's come in once it is scrolled to.
  const ultima = page.locator('#ordenes tbody tr[data-nro]').last();
  const nroUltima = await ultima.getAttribute('data-nro');
  if (bloques > 2) assert.equal(await ultima.locator('button.elegir').count(), 0);
  await ultima.scrollIntoViewIfNeeded();
  await ultima.locator('button.elegir').waitFor();
  assert.equal(await ultima.locator('button.elegir').getAttribute('data-nro'), nroUltima);
  await ultima.locator('button.elegir').click();
  const seleccion = await page.textContent('#seleccion');
  assert.ok(seleccion.startsWith(`${nroUltima} · Saldo `), seleccion);
});

test('los movimientos recientes del kardex están a un clic desde el inicio de la página', async () => {
  await page.goto(url('/module/kardex'));
  await page.click('#ir-recientes');
  await page.waitForFunction(() => {
    const r = document.getElementById('recientes').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
});

// How often a value stands in a text as a whole (between spaces or the text's ends).
function veces(texto, valor) {
  let n = 0;
  const buscado = ` ${valor} `;
  for (let i = (` ${texto} `).indexOf(buscado); i >= 0; i = (` ${texto} `).indexOf(buscado, i + 1)) n++;
  return n;
}

test('impresa, cada lista cabe en el papel: los importes y estados de cada fila están en el PDF', async () => {
  for (const { ruta, listas, valores } of paginas) {
    await page.goto(url(ruta));
    // Each printed row's amounts (figures with two decimals) and states (the state and link columns), and
    // the page's identifiers, with how often each shows in the lists.
    const buscados = await page.evaluate(({ listas, valores }) => {
      const cuenta = {};
      const sumar = (t) => { if (t) cuenta[t] = (cuenta[t] || 0) + 1; };
      for (const id of listas) {
        const lista = document.getElementById(id);
        const cabezas = [...lista.querySelectorAll('thead th')].map((th) => th.textContent.trim());
        for (const tr of lista.querySelectorAll('tbody tr')) {
          [...tr.cells].forEach((td, i) => {
            const texto = td.textContent.replace(/\s+/g, ' ').trim();
            const importe = /^-?[\d,]+\.\d{2}$/.test(texto) || td.classList.contains('num');
            if (importe || /ESTADO|SUNAT|ENLACE/.test(cabezas[i] || '')) sumar(texto);
          });
        }
      }
      for (const v of valores) cuenta[v] = Math.max(cuenta[v] || 0, 1);
      return cuenta;
    }, { listas, valores });
    assert.ok(Object.keys(buscados).length > 0, `${ruta}: nada que buscar`);
    const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    // A4 across: 842 × 595 points.
    assert.match(pdf.toString('latin1'), /\/MediaBox \[0 0 84[12]\.[0-9]+ 59[45]\.[0-9]+\]/, `${ruta}: A4 apaisado`);
    const texto = textoPDF(pdf);
    const faltan = Object.entries(buscados).filter(([v, n]) => veces(texto, v) < n).map(([v, n]) => `«${v}» ${veces(texto, v)}/${n}`);
    assert.deepEqual(faltan, [], `${ruta}: valores que no están enteros en el papel`);
  }
});

// The content streams of a PDF's pages, inflated, in no particular order.
function paginasPDF(pdf) {
  const texto = pdf.toString('latin1');
  const objetos = new Map();
  for (const m of texto.matchAll(/(\d+) 0 obj\b([\s\S]*?)endobj/g)) objetos.set(m[1], m[2]);
  const paginas = [];
  for (const cuerpo of objetos.values()) {
    if (!/\/Type\s*\/Page\b/.test(cuerpo)) continue;
    const c = /\/Contents\s+(\d+) 0 R/.exec(cuerpo);
    const obj = objetos.get(c[1]);
    const inicio = obj.indexOf('stream') + 'stream'.length;
    const datos = obj.slice(inicio, obj.lastIndexOf('endstream')).replace(/^\r?\n/, '');
    paginas.push(zlib.inflateSync(Buffer.from(datos, 'latin1')).toString('latin1'));
  }
  return paginas;
}

test('impresa, cada página de una lista lleva los encabezados de sus columnas', async () => {
  // The headings' dark fill, as the PDF writes it (#0e2b54); the top bar shares it, on page one only.
  const relleno = /\.0549 \.1686 \.3294 rg/;
  await page.goto(url(`/module/ordenes?q=${marca}`));
  const pdf = await page.pdf({ format: 'A4', printBackground: true });
  const hojas = paginasPDF(pdf);
  assert.ok(hojas.length >= 3, `${hojas.length} páginas`);
  assert.deepEqual(hojas.map((h) => relleno.test(h)), hojas.map(() => true));

  // Every list prints as one table whose heading row group repeats, whatever page it is on.
  await page.emulateMedia({ media: 'print' });
  for (const { ruta, listas } of paginas) {
    await page.goto(url(ruta));
    for (const id of listas) {
      const forma = await page.evaluate((id) => {
        const lista = document.getElementById(id);
        return {
          lista: getComputedStyle(lista).display,
          cabeza: getComputedStyle(lista.querySelector('thead')).display,
          bloques: [...new Set([...lista.querySelectorAll('.bloque')].map((b) => getComputedStyle(b).display))],
          tablas: [...new Set([...lista.querySelectorAll('table')].map((t) => getComputedStyle(t).display))],
        };
      }, id);
      assert.deepEqual(forma, { lista: 'table', cabeza: 'table-header-group', bloques: ['table-row-group'], tablas: ['contents'] }, `${ruta} #${id}`);
    }
  }
  await page.emulateMedia({ media: 'screen' });
});
