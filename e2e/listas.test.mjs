// The long lists in the browser: every row is in the page (as many rows as the counters say; the
// orders list's far blocks as text until searched, printed or scrolled to), in blocks under one
// header that lines up with them, and find-in-page, the keyboard, the lazy links and printing
// reach a row at the very end.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, rest, signIn, url } from './harness.mjs';

let browser;
let page;
const marca = `ZZLISTA${Date.now().toString(36).toUpperCase()}`;
const lineas = 1203;  // three blocks, the last one short


before(async () => {
  // Order lines of numbers no numbering hands out, removed again at the end.
  const filas = [];
  for (let i = 0; i < lineas; i++) {
    filas.push({
      item_nro: 1, nro_oc: `${marca}-${String(i).padStart(5, '0')}`, fecha: '15/03/2026', ruc: '20100000001',
      cliente: 'PROVEEDOR LISTA S.A.C.', proyecto: `PROYECTO ${marca}`, centro_costo: '', cod_prod: 'PRD000001',
      descripcion: `DESCRIPCION ${marca}`, um: 'NIU', cant_pedida: 10, cant_despachada: 4, saldo_pendiente_despacho: 6,
      moneda: 'SOLES', valor_unitario: 10, total_con_igv: 118, estado_pago: 'PENDIENTE', tipo_orden: 'OC',
    });
  }
  await rest('POST', 'bd_control', filas);
  browser = await launch();
  page = await newPage(browser);
  await signIn(page);
});
after(async () => {
  await browser?.close();
  await rest('DELETE', `bd_control?nro_oc=like.${encodeURIComponent(marca + '-*')}`);
});

// The list's rows against its counter, its blocks, and the header's columns against each block's.
async function revisarLista(id, contador) {
  const total = Number(await page.textContent(contador));
  const forma = await page.evaluate((id) => {
    const lista = document.getElementById(id);
    const cabeza = [...lista.querySelectorAll('.lista-cabeza th')].map((th) => th.getBoundingClientRect());
    const bloques = [...lista.querySelectorAll('.bloque')];
    const desalineados = [];
    for (const [b, bloque] of bloques.entries()) {
      const celdas = [...bloque.querySelector('tr').cells].map((td) => td.getBoundingClientRect());
      if (celdas.length !== cabeza.length) desalineados.push(`bloque ${b}: ${celdas.length} celdas`);
      celdas.forEach((r, c) => {
        if (Math.abs(r.left - cabeza[c].left) > 0.5 || Math.abs(r.width - cabeza[c].width) > 0.5) desalineados.push(`bloque ${b}, columna ${c + 1}`);
      });
    }
    return {
      filas: lista.querySelectorAll('tbody tr').length,
      porBloque: bloques.map((b) => b.querySelectorAll('tr').length),
      desalineados,
      cabezaFija: getComputedStyle(lista.querySelector('.lista-cabeza')).position,
      // No box of its own scrolls the list: the page does.
      cajaDesplazable: [...document.querySelectorAll('main *')].some((e) => e.contains(lista) && getComputedStyle(e).overflow !== 'visible'),
    };
  }, id);
  assert.equal(forma.filas, total, `${id}: filas en la página`);
  assert.deepEqual(forma.porBloque, Array.from({ length: Math.ceil(total / 100) }, (_, b) => Math.min(100, total - b * 100)));
  assert.deepEqual(forma.desalineados, []);
  assert.equal(forma.cabezaFija, 'sticky');
  assert.equal(forma.cajaDesplazable, false);
  return total;
}

// Find-in-page for the text of the list's last row: searching on reaches it and shows it on screen.
async function buscarUltima(id, texto) {
  const hallada = await page.evaluate(({ id, texto }) => {
    const filas = document.getElementById(id).querySelectorAll('tbody tr');
    const ultima = filas[filas.length - 1];
    window.getSelection().removeAllRanges();
    while (window.find(texto, true, false, false, false, false, false)) {
      const nodo = window.getSelection().anchorNode;
      if (ultima.contains(nodo)) return true;
    }
    return false;
  }, { id, texto });
  assert.equal(hallada, true, `${id}: la búsqueda llega a "${texto}" en la última fila`);
  await page.waitForFunction((id) => {
    const filas = document.getElementById(id).querySelectorAll('tbody tr');
    const r = filas[filas.length - 1].getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  }, id);
}

test('la lista de órdenes tiene todas sus filas, en bloques bajo una cabecera alineada, hasta la última', async () => {
  await page.goto(url('/module/ordenes?q=' + encodeURIComponent(marca)));
  // Its far blocks come unparsed; the browser's search (Ctrl+F) makes every one of them rows.
  assert.equal(await page.locator('#ordenes .bloque[data-diferido]').count(), 3);
  await page.keyboard.press('Control+f');
  const total = await revisarLista('ordenes', '#k-count');
  assert.equal(total, lineas);

  const ultimoNro = await page.$$eval('#ordenes tbody tr', (trs) => trs[trs.length - 1].getAttribute('data-nro'));
  assert.match(ultimoNro, new RegExp(`^${marca}-\\d{5}$`));
  const ultima = page.locator(`#ordenes tr[data-nro="${ultimoNro}"]`);
  assert.equal(await ultima.count(), 1);
  await buscarUltima('ordenes', ultimoNro);

  // The controls keep the Part's texts (the icon comes from style, the label is the link's own).
  assert.equal(await ultima.locator('a.a-ver').evaluate((a) => getComputedStyle(a, '::before').content + a.textContent),
    '"🖨️ "VER / REIMPR.');
  // The keyboard walks the last row's controls, and each gets its address when it takes the focus.
  await ultima.locator('a.a-cargar').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'a-ver');
  assert.equal(new URL(await page.evaluate(() => document.activeElement.href)).searchParams.get('nro'), ultimoNro);
  await page.keyboard.press('Tab');
  assert.equal(new URL(await page.evaluate(() => document.activeElement.href)).pathname, '/module/ordenes/export.pdf');

  // Printing lays out every block.
  await page.emulateMedia({ media: 'print' });
  assert.deepEqual(await page.$$eval('#ordenes .bloque', (bs) => [...new Set(bs.map((b) => getComputedStyle(b).contentVisibility))]), ['visible']);
  await page.emulateMedia({ media: 'screen' });
  assert.deepEqual(page.dialogs, []);
});

test('la página de centros de costo tiene todas sus filas y la búsqueda en la página llega a la última', async () => {
  await page.goto(url('/module/proyectos'));
  const total = await revisarLista('tabla', '#count');
  assert.ok(total >= 4122, String(total));
  const texto = await page.evaluate(() => {
    const filas = document.querySelectorAll('#tabla tbody tr');
    return filas[filas.length - 1].cells[4].textContent.trim();
  });
  assert.notEqual(texto, '');
  await buscarUltima('tabla', texto);
  assert.deepEqual(page.dialogs, []);
});

test('las demás listas con cabecera y bloques muestran cada fila que traen', async () => {
  for (const [ruta, id] of [['/module/guias', 'guias'], ['/module/almacen', 'lineas'], ['/module/almacen', 'recepciones'],
    ['/module/tesoreria', 'ordenes'], ['/module/tesoreria', 'movimientos'], ['/module/kardex', 'productos'],
    ['/module/kardex', 'movimientos'], ['/module/ordenes/reporte', 'reporte']]) {
    await page.goto(url(ruta));
    const forma = await page.evaluate((id) => {
      const lista = document.getElementById(id);
      const cabeza = [...lista.querySelectorAll('.lista-cabeza th')];
      const primera = lista.querySelector('.bloque tr');
      return {
        filas: lista.querySelectorAll('tbody tr').length,
        enBloques: [...lista.querySelectorAll('.bloque tr')].length,
        columnas: cabeza.length,
        alineada: !primera || [...primera.cells].every((td, c) => Math.abs(td.getBoundingClientRect().left - cabeza[c].getBoundingClientRect().left) < 0.5),
      };
    }, id);
    assert.equal(forma.enBloques, forma.filas, `${ruta} #${id}`);
    assert.ok(forma.columnas > 0, `${ruta} #${id}`);
    assert.equal(forma.alineada, true, `${ruta} #${id}`);
  }
  assert.deepEqual(page.dialogs, []);
});
