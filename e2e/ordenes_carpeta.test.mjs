// The order folder as a person uses it, in the browser against a program of its own on the stack's
// database: "MI CARPETA" on the orders list picks the folder through a scripted dialog helper that
// stands in for the native dialog, then an order loaded from the list saves its PDF and Excel pair
// there, and a second press is refused without overwriting either file.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, miembroZip, rest, signIn, startERP, url } from './harness.mjs';

const n = String(Date.now() % 90000 + 10000);
const nro = `OC-2026-${n}`;
const descripcion = `VÁLVULA ÑANDÚ ${n} BOLA 1"`;

// The folder the helper answers: a non-ASCII name, so its UTF-8 must survive Base64 both ways.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-carpeta-'));
const carpeta = path.join(dir, 'Órdenes ñandú');
const llamadas = path.join(dir, 'llamadas');
const helper = path.join(dir, 'dialogo.sh');

let browser;
let otro;

before(async () => {
  fs.mkdirSync(carpeta);
  // Each call leaves its mode and start folder (one line each) and answers the folder, no line end.
  fs.writeFileSync(helper, '#!/bin/sh\n' +
    `printf '%s|%s\\n' "$1" "$QUIRSOLA_EXPORT_FOLDER" >> '${llamadas}'\n` +
    `printf '%s' '${Buffer.from(carpeta, 'utf8').toString('base64')}'\n`, { mode: 0o755 });
  await rest('POST', 'bd_control', [{
    item_nro: 1, nro_oc: nro, fecha: '10/12/2026', ruc: '20601234567', cliente: 'FRIO ANDINO S.A.C.',
    proyecto: 'Torre Norte', centro_costo: `9${n}-2026`, moneda: 'SOLES', descripcion, cod_prod: `VAL${n}`, um: 'NIU',
    cant_pedida: 2, valor_unitario: 50, total_con_igv: 118, estado_pago: 'PENDIENTE', tipo_orden: 'OC',
  }]);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (otro) {
    otro.stop();
    await otro.exited;
  }
  await rest('DELETE', `bd_control?nro_oc=eq.${encodeURIComponent(nro)}`);
  fs.rmSync(dir, { recursive: true, force: true });
});

// Presses a folder button and answers what the program said: the route's status and body, and
// the alert the page showed (accepted by the page's own listener).
async function pulsar(page, selector, ruta) {
  const [respuesta, aviso] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === ruta && r.request().method() === 'POST', { timeout: 180000 }),
    page.waitForEvent('dialog', { timeout: 180000 }),
    page.click(selector),
  ]);
  return { status: respuesta.status(), cuerpo: await respuesta.json(), aviso: aviso.message() };
}

const archivos = () => fs.readdirSync(carpeta).sort();
const leerLlamadas = () => fs.readFileSync(llamadas, 'utf8').split('\n').filter(Boolean);

test('MI CARPETA en la lista y PDF + EXCEL EN MI CARPETA en la orden: el par se guarda una vez y no se sobrescribe', async (t) => {
  otro = await startERP({ QUIRSOLA_DIALOG_HELPER: helper });
  if (!otro) return t.skip('sin el programa compilado junto a la pila');
  const base = otro.address;
  const context = await browser.newContext();
  const page = await context.newPage();
  const errores = [];
  const avisos = [];
  page.on('pageerror', (e) => errores.push(String(e)));
  page.on('dialog', async (d) => { avisos.push(d.message()); await d.accept(); });
  await signIn(page, undefined, undefined, base);

  // The list: the folder is chosen, shown and remembered by this PC; the dialog opened with no
  // start folder, as none was remembered yet.
  await page.goto(url('/module/ordenes?cargar=1&q=' + encodeURIComponent(nro), base));
  assert.equal(await page.textContent('#mi-carpeta'), '📁 MI CARPETA');
  const elegida = await pulsar(page, '#mi-carpeta', '/api/ordenes/carpeta');
  assert.equal(elegida.status, 200, JSON.stringify(elegida.cuerpo));
  assert.equal(elegida.cuerpo.carpeta, carpeta);
  assert.equal(elegida.aviso, `Carpeta seleccionada: ${carpeta}`);
  assert.equal(await page.textContent('#folderMsg'), `Carpeta seleccionada: ${carpeta}`);
  assert.equal(await page.textContent('#qz-aviso-trabajo'), `✅ Listo. Carpeta seleccionada: ${carpeta}`);
  assert.equal(fs.readFileSync(path.join(otro.home, 'QUIRSOLA', 'ERP', 'carpeta_exportacion_ordenes.txt'), 'utf8'), carpeta);
  assert.deepEqual(leerLlamadas(), ['folder|']);
  assert.deepEqual(archivos(), [], 'choosing the folder writes nothing into it');

  // The order, loaded from the list: both documents land in the folder, named by the order; the
  // dialog started in the remembered folder.
  await Promise.all([page.waitForURL(/mode=load/), page.click(`tr[data-nro="${nro}"] a.a-cargar`)]);
  const boton = '#acciones-origen button[data-par]';
  assert.equal(await page.textContent(boton), 'PDF + EXCEL EN MI CARPETA');
  assert.equal(await page.getAttribute(boton, 'data-par'), nro);
  const par = await pulsar(page, boton, '/api/ordenes/guardar-ambos');
  assert.equal(par.status, 200, JSON.stringify(par.cuerpo));
  assert.equal(par.aviso, `PDF y Excel guardados en: ${carpeta}`);
  assert.equal(await page.textContent('#folderMsg'), `PDF y Excel guardados en: ${carpeta}`);
  assert.deepEqual(leerLlamadas(), ['folder|', `folder|${carpeta}`]);
  const nombres = archivos();
  assert.deepEqual(nombres, [...par.cuerpo.archivos].sort());
  assert.equal(nombres.length, 2);
  const pdfNombre = nombres.find((f) => f.endsWith('.pdf'));
  const xlsxNombre = nombres.find((f) => f.endsWith('.xlsx'));
  for (const f of [pdfNombre, xlsxNombre]) assert.ok(f?.startsWith(`${nro} - `), `${f} named by the order`);
  assert.equal(pdfNombre.slice(0, -4), xlsxNombre.slice(0, -5), 'one name for the pair');
  const pdf = fs.readFileSync(path.join(carpeta, pdfNombre));
  const xlsx = fs.readFileSync(path.join(carpeta, xlsxNombre));
  assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
  assert.equal(xlsx.subarray(0, 2).toString('latin1'), 'PK');
  const hoja = ['xl/sharedStrings.xml', 'xl/worksheets/sheet1.xml'].map((m) => String(miembroZip(xlsx, m) ?? '')).join('');
  assert.ok(hoja.includes(nro), 'the workbook is the order\'s');
  assert.ok(hoja.includes(`VÁLVULA ÑANDÚ ${n} BOLA 1`), 'the workbook holds the order\'s line');

  // A second press: refused, told as a failure, and both files stay as they were.
  const otra = await pulsar(page, boton, '/api/ordenes/guardar-ambos');
  assert.equal(otra.status, 409, JSON.stringify(otra.cuerpo));
  assert.equal(otra.aviso, `Ya existe ${pdfNombre}. Seleccione otra carpeta o use Guardar como individual para reemplazarlo\n` +
    'La orden guardada no se modifica. Puede reintentar o usar PDF y Excel por separado.');
  assert.equal(await page.isHidden('#qz-aviso-trabajo'), true, 'no "Listo" notice stays on a refusal');
  assert.equal(await page.textContent('#folderMsg'), `PDF y Excel guardados en: ${carpeta}`);
  assert.deepEqual(archivos(), nombres);
  assert.ok(fs.readFileSync(path.join(carpeta, pdfNombre)).equals(pdf), 'the PDF is not overwritten');
  assert.ok(fs.readFileSync(path.join(carpeta, xlsxNombre)).equals(xlsx), 'the workbook is not overwritten');
  assert.deepEqual(leerLlamadas(), ['folder|', `folder|${carpeta}`, `folder|${carpeta}`]);

  assert.deepEqual(avisos, [elegida.aviso, par.aviso, otra.aviso]);
  assert.deepEqual(errores, []);
  await context.close();
});
