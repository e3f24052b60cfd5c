// Registration of a project / cost centre through its page against the sandbox's official
// look-up, then editing the same cost centre through the editing page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { launch, newPage, signIn, url } from './harness.mjs';

let browser;
let page;

const b64url = (s) => Buffer.from(s).toString('base64url');
// A RUC/DNI token of the service's form; the sandbox of the stack accepts any credential.
const token = [b64url('{"alg":"HS256","typ":"JWT"}'), b64url('{"email":"e2e@dervantia.pe","exp":4102444800}'),
               b64url('x'.repeat(32))].join('.');

// A code that differs between runs.
const tag = String(Date.now() % 1000000).padStart(6, '0');
const codigo = `CC-E2E-${tag}-2026`;

before(async () => {
  browser = await launch();
  page = await newPage(browser);
  await signIn(page);
  const r = await page.evaluate(async (t) => {
    const res = await fetch('/api/padron/token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Token: t }) });
    return { status: res.status, body: await res.json() };
  }, token);
  assert.equal(r.status, 200, JSON.stringify(r.body));
});
after(async () => { await browser?.close(); });

// The official look-ups the stack's sandbox received for one document.
function consultasDe(doc) {
  return new Promise((resolve, reject) => {
    const ca = process.env.QUIRSOLA_CA_FILE ? readFileSync(process.env.QUIRSOLA_CA_FILE) : undefined;
    https.get(process.env.QUIRSOLA_SANDBOX_URL + '/__sandbox/log', { ca }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(body).requests.filter((r) => r.path.endsWith('/' + doc)).length);
        } catch (e) { reject(e); }
      });
    }).on('error', reject);
  });
}

test('un clic en SUNAT hace una sola consulta oficial', async () => {
  const ruc = '20509876543';
  await page.goto(url('/module/proyectos/nuevo'));
  const antes = await consultasDe(ruc);
  await page.fill('#ruc', ruc);
  // The click first takes the focus off the field (its silent look-up) and then presses the button.
  await page.click('#btnSunat');
  await page.waitForFunction(() => document.getElementById('cliente').value === 'CONSTRUCTORA PACHACAMAC S.A.');
  await page.waitForLoadState('networkidle');
  assert.equal(await consultasDe(ruc), antes + 1);
  // A second press for the document already loaded asks nothing more.
  await page.click('#btnSunat');
  await page.waitForLoadState('networkidle');
  assert.equal(await consultasDe(ruc), antes + 1);
});

test('un C.C. del histórico no se registra como proyecto nuevo', async () => {
  await page.goto(url('/module/proyectos/nuevo'));
  await page.fill('#responsable', 'CARLA RIVAS');
  await page.waitForFunction(() => /-CR-\d{4}$/.test(document.getElementById('cc').value));
  await page.fill('#cc', '000027-GG-2026');
  await page.fill('#ruc', '20509876543');
  await page.press('#ruc', 'Tab');
  await page.waitForFunction(() => document.getElementById('cliente').value === 'CONSTRUCTORA PACHACAMAC S.A.');
  await page.fill('#proyecto', 'toma del histórico');
  await page.click('#btnGuardar');
  await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('❌'));
  assert.match(await page.textContent('#msg'), /^❌ Ese C\.C\. ya existe con información de proyecto\./);
  assert.equal(new URL(page.url()).pathname, '/module/proyectos/nuevo');
});

test('una identidad que no viene de APISPERU no llena el cliente', async () => {
  await page.route('**/api/padron/consultar', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ ok: true, data: { fuente: 'MAESTROS', ruc: '20509876543', razon_social: 'DEL MAESTRO SAC' } }),
  }));
  try {
    await page.goto(url('/module/proyectos/nuevo'));
    await page.fill('#ruc', '20509876543');
    await page.click('#btnSunat');
    await page.waitForFunction(() => document.getElementById('rucLinea').textContent.includes('Consulta oficial no disponible'));
    assert.equal(await page.inputValue('#cliente'), '');
  } finally {
    await page.unroute('**/api/padron/consultar');
  }
});

test('se registra un C.C. nuevo y luego se edita', async () => {
  await page.goto(url('/module/proyectos/nuevo'));
  assert.equal(await page.textContent('h1'), 'Nuevo Proyecto / Centro de Costo');
  // The suggestion follows the responsible person's initials.
  await page.fill('#responsable', 'JEFE PLANTA');
  await page.waitForFunction(() => /^10\d{4}-JP-\d{4}$/.test(document.getElementById('cc').value));
  await page.fill('#cc', codigo.toLowerCase());

  await page.fill('#ruc', '20509876543');
  await page.press('#ruc', 'Tab');  // leaving the field runs the silent look-up
  await page.waitForFunction(() => document.getElementById('cliente').value === 'CONSTRUCTORA PACHACAMAC S.A.');
  assert.match(await page.textContent('#rucLinea'), /Datos oficiales cargados/);
  assert.notEqual(await page.inputValue('#direccion'), '');

  await page.fill('#proyecto', 'chiller torre norte');
  await page.fill('#margen', '0.3');
  await page.click('#btnGuardar');
  await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('✅'));
  assert.equal(await page.textContent('#msg'), `✅ Proyecto / Centro de Costo guardado correctamente · ${codigo}`);
  await page.waitForURL((u) => u.pathname === '/module/proyectos' && u.searchParams.get('q') === codigo);

  await page.goto(url('/module/proyectos/editar?cc=' + encodeURIComponent(codigo)));
  assert.equal(await page.inputValue('#cc'), codigo);
  assert.equal(await page.inputValue('#proyecto'), 'CHILLER TORRE NORTE');
  assert.equal(await page.inputValue('#cliente'), 'CONSTRUCTORA PACHACAMAC S.A.');
  assert.equal(await page.locator('#nota').count(), 0);  // a live C.C., not a historic one

  // Another client: typing empties the name, the official look-up fills it again.
  await page.fill('#ruc', '20601234567');
  assert.equal(await page.inputValue('#cliente'), '');
  await page.press('#ruc', 'Tab');
  await page.waitForFunction(() => document.getElementById('rucLinea').textContent === 'Nombre oficial verificado y bloqueado.');
  assert.equal(await page.inputValue('#cliente'), 'FRIO ANDINO S.A.C.');
  await page.fill('#proyecto', 'chiller torre sur');
  await page.click('#btnGuardar');
  await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('✅'));
  assert.equal(await page.textContent('#msg'), '✅ Proyecto / C.C. actualizado');

  await page.goto(url('/module/proyectos/editar?cc=' + encodeURIComponent(codigo)));
  assert.equal(await page.inputValue('#proyecto'), 'CHILLER TORRE SUR');
  assert.equal(await page.inputValue('#cliente'), 'FRIO ANDINO S.A.C.');
  assert.equal(await page.inputValue('#margen'), '0.3');
});

test('una modificación y una reparación se prellenan desde el C.C. de origen', async () => {
  await page.goto(url(`/module/proyectos/nuevo?source=${encodeURIComponent(codigo)}&mode=mod`));
  assert.equal(await page.textContent('h1'), 'Nueva Modificación / Adicional de C.C.');
  await page.waitForFunction((c) => document.getElementById('cc').value === c + '-MOD. 01', codigo);
  assert.equal(await page.inputValue('#responsable'), 'JEFE PLANTA');
  assert.equal(await page.inputValue('#ruc'), '20601234567');
  await page.waitForFunction(() => document.getElementById('cliente').value === 'FRIO ANDINO S.A.C.');

  await page.goto(url(`/module/proyectos/nuevo?source=${encodeURIComponent(codigo)}&mode=repair`));
  assert.equal(await page.textContent('h1'), 'Completar C.C. faltante');
  await page.waitForFunction((c) => document.getElementById('cc').value === c, codigo);
});
