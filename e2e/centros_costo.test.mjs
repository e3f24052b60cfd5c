// The cost-centre page, its CSV export and the JSON search, in the browser against the running stack.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { launch, newPage, rest, signIn, url } from './harness.mjs';

let browser;
let page;
before(async () => {
  browser = await launch();
  page = await newPage(browser);
  // The whole list is a page of about 4 MB: on a busy machine loading it outlasts Playwright's
  // 30 s default, so every wait here waits for its event with a deadline that holds under load.
  page.setDefaultTimeout(300_000);
  page.setDefaultNavigationTimeout(300_000);
  await signIn(page);
});
after(async () => { await browser?.close(); });

// Whether a table of the stack's database holds no row (read through the REST gateway).
function tableEmpty(table) {
  const target = new URL(`/rest/v1/${table}?select=id&limit=1`, process.env.QUIRSOLA_REST_URL);
  const key = process.env.QUIRSOLA_REST_SERVICE_KEY;
  const mod = target.protocol === 'https:' ? https : http;
  const ca = process.env.QUIRSOLA_CA_FILE ? fs.readFileSync(process.env.QUIRSOLA_CA_FILE) : undefined;
  return new Promise((resolve, reject) => {
    mod.get(target, { ca, headers: { apikey: key, Authorization: `Bearer ${key}` } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => (res.statusCode < 300 ? resolve(JSON.parse(body).length === 0) : reject(new Error(`${table}: HTTP ${res.statusCode}`))));
    }).on('error', reject);
  });
}

// A request without a session, as a browser makes it: a navigation (node's fetch always calls
// itself a script, so the plain client stands in for the address bar).
function sinSesion(path, navegacion) {
  const headers = navegacion ? { 'Sec-Fetch-Mode': 'navigate', Accept: 'text/html' } : { 'Sec-Fetch-Mode': 'cors', Accept: '*/*' };
  return new Promise((resolve, reject) => {
    http.get(url(path), { headers }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location, body }));
    }).on('error', reject);
  });
}

test('sin sesión la página y la exportación redirigen al inicio, y la búsqueda del script dice que la sesión terminó', async () => {
  for (const path of ['/module/proyectos', '/module/proyectos/export.csv']) {
    const res = await sinSesion(path, true);
    assert.equal(res.status, 303, path);
    assert.equal(new URL(res.location, url('/')).pathname, '/', path);
  }
  for (const path of ['/module/proyectos', '/api/centros-costo']) {
    const res = await sinSesion(path, false);
    assert.equal(res.status, 401, path);
    assert.equal(JSON.parse(res.body).error, 'Su sesión terminó: vuelva a ingresar', path);
  }
});

test('/module/proyectos/ con barra final no es la página', async () => {
  const res = await page.request.get(url('/module/proyectos/'));
  assert.equal(res.status(), 404);
  assert.equal((await res.text()).trim(), '404 page not found');
});

test('la exportación CSV y la búsqueda JSON', async () => {
  const empty = (await tableEmpty('bd_proyectos')) && (await tableEmpty('bd_control'));
  const res = await page.request.get(url('/module/proyectos/export.csv'));
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-disposition'] || '', /Centros_de_Costo\.csv/);
  const bytes = await res.body();
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = bytes.subarray(3).toString('utf8').split('\n').filter((l) => l !== '');
  assert.equal(lines[0], 'AÑO;UNIDAD;CC BASE;CC VIGENTE;MOD;PROYECTO;CLIENTE;RUC;RESPONSABLE;MERCADO;FECHA CC;VENTA S;VENTA USD;ESTADO;FUENTE');
  if (empty) {
    assert.equal(lines.length - 1, 4122);
    assert.ok(lines.slice(1).every((l) => l.endsWith(';EXCEL')));
  } else {
    assert.ok(lines.length - 1 >= 4122);
  }

  const api = await (await page.request.get(url('/api/centros-costo'))).json();
  assert.equal(api.ok, true);
  assert.equal(api.count, 500);
  assert.equal(api.rows.length, 500);
  for (let i = 1; i < api.rows.length; i++) assert.ok(api.rows[i - 1].Anio >= api.rows[i].Anio);
  assert.deepEqual(Object.keys(api.rows[0]).slice(0, 4), ['CCBase', 'CCVigente', 'CCNorm', 'Anio']);
  const todos = await (await page.request.get(url('/api/centros-costo?year=todos'))).json();
  assert.equal(todos.count, 0);
});

test('la página filtra sin cambiar los contadores', async () => {
  await page.goto(url('/module/proyectos'));
  assert.equal(await page.title(), 'Proyectos y Centros de Costo - QUIRSOLA Business Suite');
  const total = Number(await page.textContent('#total-master'));
  assert.ok(total >= 4122);
  const counters = async () => Promise.all(['#total-master', '#activos', '#reservados', '#vinculados'].map((s) => page.textContent(s)));
  const before = await counters();
  assert.equal(Number(await page.textContent('#count')), total);

  await page.selectOption('#f-state', 'RESERVADO');
  await Promise.all([page.waitForURL(/state=RESERVADO/), page.click('#filtrar')]);
  assert.deepEqual(await counters(), before);
  assert.equal(await page.textContent('#count'), before[2]);
  assert.equal(await page.locator('#tabla tbody a.usar').count(), 0);  // only active rows have actions
  assert.equal(await page.inputValue('#f-state'), 'RESERVADO');
  const href = await page.getAttribute('#exportar', 'href');
  assert.match(href, /state=RESERVADO/);

  await Promise.all([page.waitForURL(/\/module\/proyectos$/), page.click('#limpiar')]);
  assert.equal(Number(await page.textContent('#count')), total);
  assert.ok(await page.locator('#tabla tbody a.usar').count() > 0);
  assert.deepEqual(page.dialogs, []);
});

// A PDF's words as pdftotext (poppler) reads them.
function palabrasPDF(pdf) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-pdf-'));
  try {
    const archivo = path.join(dir, 'centros.pdf');
    fs.writeFileSync(archivo, pdf);
    return execFileSync('pdftotext', ['-enc', 'UTF-8', archivo, '-'], { encoding: 'utf8' }).split(/\s+/).filter((p) => p);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Last in this file: it adds projects, and the export's test above counts the rows of an empty stack.
test('impresa, la lista de centros de costo deja enteras las palabras de los clientes y proyectos', async () => {
  const marca = `ZZP${Date.now().toString(36).toUpperCase()}`;
  // Names as the firm's clients have them: long words that a column held at a paper width under
  // theirs would cut in the middle ("NEGOCIACIONE" / "S").
  const clientes = ['NEGOCIACIONES ÑAWPA RUMI S.A.', 'CORPORACION AGROINDUSTRIAL DEL NORTE S.A.C.',
    'TELECOMUNICACIONES Y ELECTROMECANICA INTEGRAL E.I.R.L.', 'MUNICIPALIDAD DISTRITAL DE SANTIAGO DE SURCO',
    'INVERSIONES INMOBILIARIAS CONSTRUCTORA HUANCAVELICA S.A.', 'CONSORCIO SUPERVISOR HIDROENERGETICO CHAGLLA'];
  const proyectos = ['AMPLIACION DE SUBESTACION ELECTRICA', 'MANTENIMIENTO PREVENTIVO CLIMATIZACION',
    'IMPLEMENTACION INFRAESTRUCTURA TECNOLOGICA', 'REHABILITACION ELECTROMECANICA'];
  const filas = Array.from({ length: 60 }, (_, i) => ({
    nro: `${marca}-${i}`, cc: `5${String(i).padStart(5, '0')}-${marca}-2026`, tipo_mercado: 'INDUSTRIA',
    vendedor: 'VENDEDOR E2E', ruc_dni: `20${String(600000000 + i)}`, cliente: clientes[i % clientes.length],
    proyecto_hvac: `${proyectos[i % proyectos.length]} ${marca}`, soles: 1000 + i, dolares: 0, total_ventas: 1000 + i,
    fecha_venta: '15/03/2026', fecha_creacion_cc: '15/03/2026', responsable: 'RESP',
  }));
  await rest('POST', 'bd_proyectos', filas);

  await page.goto(url(`/module/proyectos?q=${marca}`));
  const nombres = await page.evaluate(() => {
    const cabezas = [...document.querySelectorAll('#tabla thead th')].map((th) => th.textContent.trim());
    const col = (n) => cabezas.indexOf(n);
    return [...document.querySelectorAll('#tabla tbody tr')].flatMap((tr) =>
      [col('CLIENTE'), col('PROYECTO')].map((i) => tr.cells[i].textContent.replace(/\s+/g, ' ').trim()));
  });
  assert.equal(nombres.length, 2 * filas.length);
  // Each word as often as the printed names hold it.
  const buscadas = {};
  for (const nombre of nombres) for (const p of nombre.split(' ')) buscadas[p] = (buscadas[p] || 0) + 1;
  const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  const vistas = {};
  for (const p of palabrasPDF(pdf)) vistas[p] = (vistas[p] || 0) + 1;
  const partidas = Object.entries(buscadas).filter(([p, n]) => (vistas[p] || 0) < n).map(([p, n]) => `«${p}» ${vistas[p] || 0}/${n}`);
  assert.deepEqual(partidas, [], 'palabras que no están enteras en el papel');
});
