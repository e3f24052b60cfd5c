// The kardex page as the warehouse uses it: the stock of a product received, issued and returned,
// the period and text filters of the form, and the movement CSV behind the export link.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, rest, signIn, url } from './harness.mjs';

let browser;
let page;
const errors = [];
// Codes of this run only, so rows other tests leave in the stack do not matter.
const run = Date.now().toString(36).toUpperCase();
const ACE = `E2E${run}-ACE`;
const OC = `OC-2026-E${run}`;

const seed = (table, rows) => rest('POST', table, rows);

const recepcion = (nia, fecha, cantidad, costo, estado) => ({
  nia, fecha, nro_oc: OC, centro_costo: '1-001-2026', proyecto: 'Torre Norte', codigo_producto: ACE,
  descripcion: 'Acero corrugado', um: 'VAR', cantidad, costo_unitario: costo, moneda: 'SOLES', estado,
});
const guia = (nro, cantidad, estado) => ({
  nro_guia: nro, fecha: '10/12/2026', nro_oc_asociada: OC, codigo_producto: ACE, cantidad_despachada: cantidad, estado,
  centro_costo: '', proyecto: '', detalle_json: { descripcion: 'Según guía' },
});

before(async () => {
  await seed('bd_control', [{
    item_nro: 1, nro_oc: OC, fecha: '01/11/2026', ruc: '20100070970', cliente: 'PROVEEDOR ANDINO S.A.C.', cod_prod: ACE,
    descripcion: 'Acero corrugado', um: 'VAR', centro_costo: '1-001-2026', proyecto: 'Torre Norte', moneda: 'SOLES',
    valor_unitario: 40, cant_pedida: 200, cant_despachada: 0, garantia: '', tipo_orden: 'OC', estado_pago: 'PENDIENTE',
  }]);
  await seed('bd_almacen_movimientos', [
    recepcion(`NIA-${run}-1`, '28/11/2026', 100, 40, 'ACTIVO'),
    recepcion(`NIA-${run}-2`, '05/12/2026', 50, 46, 'ACTIVO'),
    recepcion(`NIA-${run}-3`, '06/12/2026', 30, 50, 'REVERTIDO'),
  ]);
  await seed('bd_kardex_movimientos', [{
    documento: `NS-${run}`, tipo: 'SALIDA', vinculo_directo: '', fecha: '08/12/2026', nro_oc: OC, centro_costo: '',
    proyecto: '', codigo_producto: ACE, descripcion: '', um: '', cantidad: 20, costo_unitario: 0, moneda: '', estado: 'ACTIVO',
  }]);
  await seed('bd_guias', [guia(`T001-${run}1`, 60, 'REGISTRADA'), guia(`T001-${run}2`, 15, 'ANULADA')]);
  await seed('bd_devoluciones', [{
    guia_devolucion: `EG07-${run}`, fecha: '12/12/2026', nro_oc: OC, codigo_producto: ACE, cantidad_devuelta: 10,
    reingreso_kardex: null,
  }]);
  browser = await launch();
  page = await newPage(browser);
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page);
});
after(async () => { await browser?.close(); });

const cells = (selector) => page.$$eval(selector, (tds) => tds.map((td) => td.textContent.trim()));

test('el kardex muestra stock, promedio y valor, filtra por periodo y texto y exporta el CSV', async () => {
  const res = await page.goto(url('/module/kardex'));
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'Kardex / Control de Materiales - QUIRSOLA Business Suite');
  const fila = `#productos tr:has(td b:text-is("${ACE}")) td`;
  assert.deepEqual(await cells(fila), [ACE, 'Acero corrugado', 'VAR', '160', '80', '80', 'PEN', '41.88',
    '3350.00', OC, 'Torre Norte', '']);

  // The form: December 2026 and the product code.
  await page.selectOption('#f-year', '2026');
  await page.selectOption('#f-month', '12');
  await page.fill('#f-q', ACE.toLowerCase() + ' & más');
  await Promise.all([page.waitForURL(/year=2026/), page.click('button:text("🔎 Filtrar")')]);
  assert.equal(await page.inputValue('#f-q'), ACE.toLowerCase() + ' & más');
  assert.equal(await page.$eval('#f-month', (s) => s.value), '12');
  assert.equal(await page.$$eval('#productos tbody tr', (rows) => rows.length), 0, 'el texto no coincide con ningún producto');

  await page.fill('#f-q', ACE.toLowerCase());
  await Promise.all([page.waitForURL(/q=/), page.click('button:text("🔎 Filtrar")')]);
  assert.equal(await page.$$eval('#productos tbody tr', (rows) => rows.length), 1);
  const docs = await page.$$eval('#movimientos tbody tr td:nth-child(2)', (tds) => tds.map((td) => td.textContent.trim()));
  for (const d of [`NIA-${run}-2`, `NS-${run}`, `T001-${run}1`, `EG07-${run}`]) assert.ok(docs.includes(d), d);
  assert.ok(!docs.includes(`NIA-${run}-1`), 'noviembre queda fuera del periodo');

  const href = await page.getAttribute('#dl-csv', 'href');
  assert.equal(href, `/module/kardex/export.csv?year=2026&month=12&q=${encodeURIComponent(ACE.toLowerCase())}`);
  assert.match(await page.getAttribute('#dl-libro', 'href'), /&tc=3\.75$/);
  const csv = await page.evaluate(async (h) => {
    const r = await fetch(h, { credentials: 'same-origin' });
    return { status: r.status, disposition: r.headers.get('Content-Disposition'), text: await r.text() };
  }, href);
  assert.equal(csv.status, 200);
  assert.match(csv.disposition, /Kardex_Movimientos\.csv/);
  const lines = csv.text.replace(/^\uFEFF/, '').trim().split('\n');
  assert.equal(lines[0], 'FECHA;DOCUMENTO;TIPO;CODIGO;DESCRIPCION;UM;CC;PROYECTO;ENTRADA;SALIDA;COSTO UNITARIO;MONEDA');
  assert.deepEqual(lines.slice(1).map((l) => l.split(';').slice(0, 2).join(' ')), [
    `05/12/2026 NIA-${run}-2`, `08/12/2026 NS-${run}`, `10/12/2026 T001-${run}1`, `12/12/2026 EG07-${run}`,
  ]);
  assert.equal(lines[2].split(';').slice(8).join(';'), '0;20;40;PEN');

  await Promise.all([page.waitForURL(/\/module\/kardex$/), page.click('a:text("Limpiar")')]);
  assert.equal(await page.inputValue('#f-q'), '');
  assert.deepEqual(errors, []);
  assert.deepEqual(page.dialogs, []);
});
