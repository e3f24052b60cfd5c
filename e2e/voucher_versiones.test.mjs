// The voucher of an order that went through a MOD, as treasury staff use it: the payments of every
// version are listed with their number, "Pagado" is the sum of the live ones, and once payments are
// annulled they stay listed marked ANULADO, on the voucher and in the treasury page's movements.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launch, newPage, signIn, url } from './harness.mjs';

let browser;
let page;

// Numbers that differ between runs, so earlier rows of the same stack never mix in.
const tag = String(Date.now() % 100000).padStart(5, '0');
const oc = `OC-2033-${tag}`;
const mod = `${oc}MOD01`;

function sql(statements) {
  return execFileSync('psql', [process.env.QUIRSOLA_PG, '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', statements])
    .toString().trim();
}
const pago = (nro, monto) => `SELECT quirsola_registrar_pago('{"nro_orden":"${nro}","monto":${monto},"medio":"CHEQUE","usuario":"E2E"}');`;

before(async () => {
  // The order as creation leaves it, one payment, and the MOD that takes it over.
  sql(`INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,
         cant_pedida, cant_despachada, saldo_pendiente_despacho, valor_unitario, moneda, tipo_orden, total_con_igv,
         total_pagado, saldo_pendiente_pago, estado_pago)
       VALUES (1, '${oc}', '10/12/2033', '20100070970', 'PROVEEDOR ANDINO S.A.C.', 'Torre Norte', '1-001-2033', 'MAT-1',
         'MATERIAL', 'UND', 10, 0, 10, 50, 'SOLES', 'OC', 500, 0, 500, 'PENDIENTE');
       INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion, observacion,
         tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor, monto_retencion_detraccion, estado, usuario)
       VALUES ('10/12/2033', '${oc}', 'PEN', 500, 0, 500, '', 'GENERADO AUTOMÁTICAMENTE AL EMITIR ${oc}', 'COMPROMISO', '',
         0, 0, 0, 'PENDIENTE', 'E2E');` + pago(oc, 30));
  sql(`SELECT quirsola_modificar_orden_v35('${oc}',
         (SELECT jsonb_agg(to_jsonb(c) - 'id' - 'created_at' || '{"cant_pedida":12}' ORDER BY id) FROM bd_control c
           WHERE nro_oc = '${oc}'),
         quirsola_orden_filas_v35(quirsola_orden_ids_v35('${oc}')), 'E2E', 'E2E');`);
  assert.equal(sql(`SELECT count(*) FROM bd_control WHERE nro_oc = '${mod}'`), '1');
  browser = await launch();
  page = await newPage(browser);
  await signIn(page);
});
after(async () => {
  sql(`DELETE FROM bd_pagos WHERE nro_orden IN ('${oc}', '${mod}'); DELETE FROM bd_control WHERE nro_oc IN ('${oc}', '${mod}')`);
  await browser?.close();
});

async function pagarEnLaPagina(monto) {
  await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(mod)));
  await page.click(`button.elegir[data-nro="${mod}"]`);
  await page.fill('#p-monto', monto);
  await Promise.all([page.waitForEvent('load'), page.click('#btn-pagar')]);
}

// The voucher opened from its link: its paid figure and its rows as [orden, tipo, abono].
async function abrirVoucher() {
  await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(mod)));
  const [voucher] = await Promise.all([page.context().waitForEvent('page'),
                                       page.click(`a[href="/module/tesoreria/voucher?nro=${mod}"]`)]);
  await voucher.waitForLoadState();
  const pagado = (await voucher.textContent('.box .line span:nth-child(3)')).replace('Pagado:', '').trim();
  const filas = await voucher.$$eval('#movimientos tbody tr', (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())).map((c) => [c[1], c[2], Number(c[3])]));
  await voucher.close();
  return { pagado, filas };
}

test('el voucher de la MOD lista los pagos de cada versión y suma los vigentes', async () => {
  await pagarEnLaPagina('50');
  const { pagado, filas } = await abrirVoucher();
  assert.equal(pagado, '80.00');
  assert.deepEqual(filas, [
    [oc, 'COMPROMISO', 0], [oc, 'ADELANTO', 30], [mod, 'COMPROMISO', 0], [mod, 'ADELANTO', 50],
  ]);
  assert.deepEqual(page.dialogs, []);
});

test('los pagos anulados quedan listados como ANULADO y no cuentan en Pagado', async () => {
  sql(`SELECT quirsola_ajustar_pago('{"nro_orden":"${mod}","nuevo_pagado":0,"motivo":"PAGO DUPLICADO","anular":true,"usuario":"E2E"}');`);
  await pagarEnLaPagina('20');
  const { pagado, filas } = await abrirVoucher();
  assert.equal(pagado, '20.00');
  assert.deepEqual(filas, [
    [oc, 'COMPROMISO', 0], [oc, 'ADELANTO · ANULADO', 30], [mod, 'COMPROMISO', 0], [mod, 'ADELANTO · ANULADO', 50],
    [mod, 'EXTORNO', 0], [mod, 'ADELANTO', 20],
  ]);

  // The treasury page's movements mark the same rows.
  await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(mod)));
  const movimientos = await page.$$eval('#movimientos tbody tr', (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
  const deLaOrden = movimientos.filter((c) => c[2] === oc || c[2] === mod).map((c) => [c[2], c[3]]);
  assert.deepEqual(deLaOrden, [
    [mod, 'ADELANTO'], [mod, 'EXTORNO'], [mod, 'ADELANTO · ANULADO'], [mod, 'COMPROMISO'], [oc, 'ADELANTO · ANULADO'],
    [oc, 'COMPROMISO'],
  ]);
  assert.deepEqual(page.dialogs, []);
});
