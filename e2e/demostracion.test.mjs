// The demonstration data: `scripts/run --background --demo` on a stack of its own with a fresh
// database fills every module page with rows; a second --demo on that stack refuses and changes nothing.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import https from 'node:https';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = process.env.QUIRSOLA_BUILD_DIR ?? path.join(ROOT, 'build');
const VAR = path.join(BUILD, 'e2e-demo-var');

function run(...args) {
  return new Promise((resolve) => {
    execFile(path.join(ROOT, 'scripts/run'), args, {
      cwd: ROOT, env: { ...process.env, QUIRSOLA_BUILD_DIR: BUILD, QUIRSOLA_VAR_DIR: VAR }, maxBuffer: 1 << 24,
    }, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

function stackEnv() {
  const env = {};
  for (const line of fs.readFileSync(path.join(VAR, 'stack.env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)=(.*)$/);
    if (m) env[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
  }
  return env;
}

// Row counts of the business tables, read through the stack's gateway.
async function cuentas(env) {
  const ca = fs.readFileSync(env.QUIRSOLA_CA_FILE);
  const out = {};
  for (const t of ['bd_maestros', 'bd_proyectos', 'bd_control', 'bd_pagos', 'bd_guias', 'bd_almacen_movimientos',
                   'bd_kardex_movimientos', 'bd_auditoria']) {
    out[t] = await new Promise((resolve, reject) => {
      https.get(new URL(`/rest/v1/${t}?select=id`, env.QUIRSOLA_REST_URL), {
        ca, headers: { apikey: env.QUIRSOLA_REST_SERVICE_KEY, Authorization: `Bearer ${env.QUIRSOLA_REST_SERVICE_KEY}` },
      }, (res) => {
        let s = '';
        res.on('data', (c) => { s += c; });
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(s).length) : reject(new Error(`${t}: ${s}`))));
      }).on('error', reject);
    });
  }
  return out;
}

let browser;
before(() => { fs.rmSync(VAR, { recursive: true, force: true }); });
after(async () => {
  await browser?.close();
  await run('--stop');
  fs.rmSync(VAR, { recursive: true, force: true });
});

// Runs the loader alone against the running stack.
function cargarDemo(env) {
  return new Promise((resolve) => {
    execFile('node', [path.join(ROOT, 'scripts/demo.mjs')], { cwd: ROOT, env: { ...process.env, ...env }, maxBuffer: 1 << 24 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// Scripts the stack's sandbox.
function sandbox(env, ruta, cuerpo) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(ruta, env.QUIRSOLA_SANDBOX_URL), {
      method: 'POST', ca: fs.readFileSync(env.QUIRSOLA_CA_FILE), headers: { 'Content-Type': 'application/json' },
    }, (res) => { res.resume(); res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(ruta)))); });
    req.on('error', reject);
    req.end(JSON.stringify(cuerpo));
  });
}

test('una carga que falla a mitad de camino retira lo que escribió', async () => {
  const started = await run('--background');
  assert.equal(started.code, 0, started.stdout + started.stderr);
  const env = stackEnv();
  const antes = await cuentas(env);
  // SUNAT's despatch service fails: by then projects, products, orders, payments, receipts and a
  // guide are written.
  await sandbox(env, '/__sandbox/failure', { target: 'send', status: 500 });
  const fallida = await cargarDemo(env);
  assert.equal(fallida.code, 1, fallida.stdout + fallida.stderr);
  assert.match(fallida.stderr, /No se pudieron cargar los datos de demostración: .*\nSe retiró todo lo que la carga había escrito/);
  assert.deepEqual(await cuentas(env), antes);
  // The failed guide's send had begun, so this PC keeps its files (it may be at SUNAT): the next
  // load is made on a new stack, a new database and a new PC alike.
  await run('--stop');
  fs.rmSync(VAR, { recursive: true, force: true });
});

test('--demo llena cada página de módulo en una base nueva y se niega en una base con datos', async () => {
  const first = await run('--background', '--demo');
  assert.equal(first.code, 0, first.stdout + first.stderr);
  assert.match(first.stdout, /Datos de demostración cargados: 3 proyectos, 4 productos, 5 órdenes .*anulada.*aceptada por SUNAT.*nota de salida/);
  const env = stackEnv();

  browser = await launch();
  const page = await (await browser.newContext()).newPage();
  const erp = (p) => new URL(p, env.QUIRSOLA_URL).toString();
  await page.goto(erp('/'));
  await page.click('#usuario');
  await page.fill('#usuario', env.QUIRSOLA_ADMIN_USER);
  await page.click('#clave');
  await page.fill('#clave', env.QUIRSOLA_ADMIN_PASSWORD);
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click('#ingresar')]);

  // Each module page, and a text only the demonstration rows put on it.
  const paginas = [
    ['/module/productos', 'VALVULA DE BOLA BRONCE 1 PULG'],
    ['/module/ordenes', 'OS-2026-00001'],
    ['/module/ordenes/reporte', 'OC-2026-00003'],
    ['/module/tesoreria', 'OC-2026-00002'],
    ['/module/almacen', 'OC-2026-00001'],
    ['/module/guias', 'T001-1'],
    ['/module/kardex', 'TUB000001'],
    ['/module/kardex/movimientos', 'OBRA CHILLER PLANTA NORTE'],
    ['/module/proyectos', 'CHILLER PLANTA NORTE'],
  ];
  const faltan = [];
  for (const [p, texto] of paginas) {
    const res = await page.goto(erp(p), { waitUntil: 'domcontentloaded', timeout: 60000 });
    assert.equal(res.status(), 200, p);
    // The cost-centre page carries the whole historic list: it takes longer to draw.
    const visto = await page.waitForFunction((t) => document.documentElement.innerHTML.includes(t), texto, { timeout: 20000 })
      .then(() => true, () => false);
    faltan.push(...(visto ? [] : [`${p}: no muestra ${texto}`]));
  }

  assert.deepEqual(faltan, []);

  const antes = await cuentas(env);
  const second = await run('--background', '--demo');
  assert.equal(second.code, 2, second.stdout + second.stderr);
  assert.match(second.stderr, /La base de datos ya contiene datos .*No se cambió nada\./);
  assert.deepEqual(await cuentas(stackEnv()), antes);
});
