// The key figures of the treasury page and the orders report with one order in soles and one in
// dollars: one figure per currency, never one sum of both.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launch, newPage, signIn, url } from './harness.mjs';

let browser;
let page;

// Numbers that differ between runs, so earlier rows of the same stack never mix in.
const tag = String(Date.now() % 100000).padStart(5, '0');
const soles = `OC-2031-${tag}`;
const dolares = `OC-2031-${String((Number(tag) + 1) % 100000).padStart(5, '0')}`;

function sql(statements) {
  execFileSync('psql', [process.env.QUIRSOLA_PG, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c', statements]);
}

before(async () => {
  const linea = (nro, moneda, total) =>
    `INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,
       cant_pedida, valor_unitario, moneda, tipo_orden, total_con_igv, total_pagado, saldo_pendiente_pago, estado_pago)
     VALUES (1, '${nro}', '10/12/2031', '20100070970', 'PROVEEDOR ANDINO S.A.C.', 'Torre Norte', '1-001-2031',
       'MAT-1', 'MATERIAL', 'UND', 1, ${total}, '${moneda}', 'OC', ${total}, 0, ${total}, 'PENDIENTE');`;
  sql(linea(soles, 'SOLES', 988.25) + linea(dolares, 'DOLARES', 1770));
  browser = await launch();
  page = await newPage(browser);
  await signIn(page);
});
after(async () => {
  sql(`DELETE FROM bd_control WHERE nro_oc IN ('${soles}', '${dolares}')`);
  await browser?.close();
});

test('Tesorería muestra una cifra por moneda', async () => {
  await page.goto(url('/module/tesoreria'));
  await page.fill('#f-q', 'OC-2031-');
  await Promise.all([page.waitForURL(/q=OC-2031-/), page.press('#f-q', 'Enter')]);
  assert.equal(await page.textContent('#k-count'), '2');
  assert.equal(await page.textContent('#k-total'), 'S/ 988.25 · US$ 1,770.00');
  assert.equal(await page.textContent('#k-saldo'), 'S/ 988.25 · US$ 1,770.00');
  assert.deepEqual(page.dialogs, []);
});

test('el reporte de órdenes muestra una cifra por moneda', async () => {
  await page.goto(url('/module/ordenes/reporte'));
  await page.selectOption('#f-year', 'TODOS');
  await page.selectOption('#f-month', 'TODOS');
  await page.fill('#f-q', 'OC-2031-');
  await Promise.all([page.waitForURL(/q=OC-2031-/), page.press('#f-q', 'Enter')]);
  assert.equal(await page.textContent('#k-count'), '2');
  assert.equal(await page.textContent('#k-total'), 'S/ 988.25 · US$ 1,770.00');
  assert.equal(await page.textContent('#k-pagado'), 'S/ 0.00 · US$ 0.00');
  assert.deepEqual(page.dialogs, []);
});
