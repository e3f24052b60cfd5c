// The business pages open for a signed-in administrator without a script error.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, signIn, url } from './harness.mjs';

let browser;
let page;
const errors = [];

before(async () => {
  browser = await launch();
  page = await newPage(browser);
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page);
});
after(async () => { await browser?.close(); });

const pages = [
  ['/module/tesoreria', 'Tesorería - QUIRSOLA Business Suite'],
  ['/module/almacen', 'Almacén - QUIRSOLA Business Suite'],
  ['/module/kardex', 'Kardex / Control de Materiales - QUIRSOLA Business Suite'],
  ['/module/kardex/movimientos', 'Movimientos Internos - QUIRSOLA'],
  ['/module/guias/token', 'ApisPerú GRE - QUIRSOLA Business Suite'],
  ['/module/guias/eg07', 'Importar EG07'],
  ['/module/guias/nueva', 'Nueva Guía - QUIRSOLA Business Suite'],
  ['/module/guias', 'Guías - QUIRSOLA Business Suite'],
  ['/module/ordenes/reporte', 'Reporte OC/OS'],
  ['/module/ordenes', 'Órdenes - QUIRSOLA Business Suite'],
  ['/module/ordenes/nueva', 'Orden - QUIRSOLA Business Suite'],
];

test('las páginas de tesorería, almacén, kardex, guías y reporte abren sin errores de script', async () => {
  for (const [path, title] of pages) {
    errors.length = 0;
    const res = await page.goto(url(path));
    assert.equal(res.status(), 200, path);
    assert.equal(await page.title(), title, path);
    await page.waitForLoadState('load');
    assert.deepEqual(errors, [], path);
  }
  assert.deepEqual(page.dialogs, []);
});
