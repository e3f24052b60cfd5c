// The order road as a person walks it, in the browser against the running stack and the sandbox:
// a new OC with an official RUC look-up, catalogue and pop-up products, the draft preview and the
// save; a new OS with typed services; load, corrections, MOD, clone and cancellation from the list;
// a hostile description in a draft.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, rest, signIn, url } from './harness.mjs';

let browser;
let page;
const errors = [];

const lineas = (nro) => rest('GET', `bd_control?select=nro_oc,cod_prod,descripcion,cant_pedida,valor_unitario,estado_pago&nro_oc=eq.${encodeURIComponent(nro)}&order=item_nro.asc`);

const tag = String(Date.now() % 1000000).padStart(6, '0');
const letters = [...tag].map((d) => 'ABCDEFGHIJ'[Number(d)]).join('');
const codigo = `EOR${tag}`;
let ccBase = '';

before(async () => {
  browser = await launch();
  page = await newPage(browser);
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page);
  // The RUC/DNI look-up needs a token of that service's shape on this PC; the sandbox accepts any.
  const b64 = (s) => Buffer.from(s).toString('base64url');
  const token = [b64('{"alg":"HS256","typ":"JWT"}'), b64('{"email":"compras@dervantia.pe"}'), b64('Z'.repeat(32))].join('.');
  const tok = await page.request.post(url('/api/padron/token'), { data: { Token: token } });
  assert.equal(tok.status(), 200);
  await rest('POST', 'bd_maestros', [{ tipo_registro: 'PRODUCTO', codigo_prod: codigo, descripcion: `VALVULA ${letters} BOLA 1"`, um: 'NIU', modelo_medida: '1 PULG' }]);
  const cc = await (await page.request.get(url('/api/centros-costo?q=2025'))).json();
  ccBase = cc.rows.find((r) => r.Proyecto && r.CCBase).CCBase;
});
after(async () => { await browser?.close(); });

async function elegirCC(p) {
  await p.fill('#cc-q', ccBase);
  await p.click('#cc-buscar');
  await p.click('#cc-sug button >> nth=0');
  await p.waitForFunction(() => document.getElementById('cc').value !== '');
  // The end client of the historic cost centre is unknown to the sandbox: one it knows is typed.
  await p.fill('#cliente-ruc', '20498765432');
  await p.press('#cliente-ruc', 'Tab');
  await p.waitForFunction(() => /Nombre oficial verificado/.test(document.getElementById('cliente-msg').textContent));
}

async function esperarMensaje(p, re) {
  await p.waitForFunction((src) => new RegExp(src).test(document.getElementById('msg').textContent), re.source, { timeout: 30000 });
  return p.textContent('#msg');
}

// A new OC through the whole page; answers its number.
async function nuevaOC(p, precio = '25.5') {
  await p.goto(url('/module/ordenes/nueva'));
  await elegirCC(p);
  await p.fill('#prov-ruc', '20601234567');
  await p.click('#prov-sunat');
  await p.waitForFunction(() => /Datos oficiales cargados/.test(document.getElementById('prov-msg').textContent));
  await p.fill('#prod-q', codigo);
  await p.click('#prod-buscar');
  await p.click('#prod-sug button >> nth=0');
  await p.fill('#items tbody tr:nth-child(1) .precio', precio);
  await p.waitForFunction(() => /^OC-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));
  return p;
}

async function guardarNueva(p) {
  await p.click('#btn-nueva');
  await p.waitForFunction(() => document.getElementById('numero-nota').textContent === 'GUARDADA / EMITIDA', null, { timeout: 30000 });
  return (await p.textContent('#numero')).trim();
}

test('una OC nueva: C.C., RUC oficial, producto del catálogo y del pop-up, vista previa y guardado', async () => {
  errors.length = 0;
  await page.goto(url('/module/ordenes/nueva'));
  assert.equal(await page.title(), 'Orden - QUIRSOLA Business Suite');
  await elegirCC(page);
  assert.equal(await page.inputValue('#cc'), ccBase);
  assert.equal(await page.inputValue('#cliente'), 'TRANSPORTES CHASKI E.I.R.L.');

  await page.fill('#prov-ruc', '20601234567');
  await page.click('#prov-sunat');
  await page.waitForFunction(() => /Datos oficiales cargados/.test(document.getElementById('prov-msg').textContent));
  assert.equal(await page.inputValue('#prov-nombre'), 'FRIO ANDINO S.A.C.');
  assert.equal(await page.getAttribute('#prov-nombre', 'readonly'), '');
  assert.match(await page.inputValue('#prov-dir'), /^AV. NICOLAS AYLLON 2450/);
  assert.equal(await page.inputValue('#prov-ubigeo'), '150103');

  await page.fill('#prod-q', codigo);
  await page.click('#prod-buscar');
  await page.click('#prod-sug button >> nth=0');
  assert.equal(await page.inputValue('#items tbody tr:nth-child(1) .codigo'), codigo);
  assert.equal(await page.inputValue('#items tbody tr:nth-child(1) .modelo'), '1 PULG');

  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#prod-nuevo')]);
  await popup.waitForLoadState('domcontentloaded');
  const desc = `CODO ${letters} COBRE 3/4`;
  await popup.fill('#np-desc', desc);
  await popup.selectOption('#np-um', 'MTR');
  await popup.waitForFunction(() => !document.getElementById('np-crear').disabled);
  await Promise.all([popup.waitForEvent('close'), popup.click('#np-crear').catch(() => {})]);
  await page.waitForFunction(() => document.querySelectorAll('#items tbody tr').length === 2);
  assert.equal(await page.inputValue('#items tbody tr:nth-child(2) .descripcion'), desc);
  assert.equal(await page.inputValue('#items tbody tr:nth-child(2) .um'), 'MTR');

  await page.fill('#items tbody tr:nth-child(1) .cantidad', '2');
  await page.fill('#items tbody tr:nth-child(1) .precio', '1000');
  await page.fill('#items tbody tr:nth-child(2) .precio', '50');
  assert.equal(await page.textContent('#t-subtotal'), '2,050.00');
  assert.equal(await page.textContent('#t-total'), '2,419.00');
  await page.waitForFunction(() => /^OC-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));
  const previo = await page.textContent('#numero');

  await page.click('#btn-preview');
  await page.waitForFunction(() => {
    const host = document.querySelector('#prev-area > div');
    return host && host.shadowRoot && /BORRADOR/.test(host.shadowRoot.textContent);
  }, null, { timeout: 30000 });
  assert.equal(await page.textContent('#prev-status'), '');
  assert.match(await page.evaluate(() => document.querySelector('#prev-area > div').shadowRoot.textContent), new RegExp(letters));
  await page.click('#prev-volver');
  assert.equal(await page.isHidden('#dlg-preview'), true);

  const nro = await guardarNueva(page);
  assert.equal(nro, previo);
  assert.match(await page.textContent('#msg'), /^✅ .* · OC-\d{4}-\d{5} — ahora puede elegir dónde guardar PDF\/Excel sin crear otra orden\.$/);
  assert.equal(await page.isVisible('#post-guardado'), true);
  assert.equal(await page.isHidden('#acciones-guardar'), true);
  assert.equal(new URL(await page.getAttribute('#ps-abrir', 'href'), url('/')).searchParams.get('source'), nro);

  const rows = await lineas(nro);
  assert.deepEqual(rows.map((r) => r.cod_prod.slice(0, 3)), ['EOR', 'COD']);
  assert.deepEqual(rows.map((r) => Number(r.cant_pedida)), [2, 1]);

  await page.goto(url('/module/ordenes?q=' + encodeURIComponent(nro)));
  assert.equal(await page.title(), 'Órdenes - QUIRSOLA Business Suite');
  assert.equal(await page.locator(`tr[data-nro="${nro}"]`).count(), 2);
  assert.deepEqual(errors, []);
  assert.deepEqual(page.dialogs, []);
});

test('una OS nueva con dos servicios escritos queda como SRV-1 y SRV-2', async () => {
  await page.goto(url('/module/ordenes/nueva'));
  await page.selectOption('#tipo', 'OS');
  assert.equal(await page.textContent('#sec3-titulo'), '3 · Servicios');
  assert.equal(await page.isHidden('#prod-nuevo'), true);
  await page.waitForFunction(() => document.querySelectorAll('#items tbody tr').length === 1);
  assert.equal(await page.inputValue('#items tbody tr:nth-child(1) .um'), 'ZZ');
  await elegirCC(page);
  await page.fill('#prov-ruc', '20601234567');
  await page.click('#prov-sunat');
  await page.waitForFunction(() => /Datos oficiales cargados/.test(document.getElementById('prov-msg').textContent));
  await page.fill('#items tbody tr:nth-child(1) .descripcion', `MANTENIMIENTO ${letters} CHILLER`);
  await page.fill('#items tbody tr:nth-child(1) .precio', '300');
  await page.click('#srv-agregar');
  await page.fill('#items tbody tr:nth-child(2) .descripcion', `PUESTA EN MARCHA ${letters}`);
  await page.fill('#items tbody tr:nth-child(2) .precio', '120');
  await page.waitForFunction(() => /^OS-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));
  const nro = await guardarNueva(page);
  assert.match(nro, /^OS-\d{4}-\d{5}$/);
  const rows = await lineas(nro);
  assert.deepEqual(rows.map((r) => r.cod_prod), ['SRV-1', 'SRV-2']);
});

test('desde la lista: CARGAR, corregir dos veces, MOD, CLONAR y ANULAR', async () => {
  const nro = await guardarNueva(await nuevaOC(page, '10'));

  // CARGAR → correct the same number, then again without reloading by hand.
  await page.goto(url('/module/ordenes?cargar=1&q=' + encodeURIComponent(nro)));
  await Promise.all([page.waitForURL(/mode=load/), page.click(`tr[data-nro="${nro}"] a.a-cargar`)]);
  await page.waitForFunction(() => !document.getElementById('btn-corregir').disabled, null, { timeout: 30000 });
  assert.equal(await page.textContent('#numero'), nro);
  await page.fill('#items tbody tr:nth-child(1) .precio', '11');
  await page.click('#btn-corregir');
  await esperarMensaje(page, /los datos fueron releídos y confirmados/);
  assert.equal(await page.textContent('#numero-nota'), 'CORRECCIÓN CONFIRMADA EN SUPABASE');
  await page.waitForFunction(() => !document.getElementById('btn-corregir').disabled);
  assert.deepEqual((await lineas(nro)).map((r) => Number(r.valor_unitario)), [11]);
  await page.fill('#items tbody tr:nth-child(1) .precio', '12');
  await page.click('#btn-corregir');
  await page.waitForFunction(() => /^✅/.test(document.getElementById('msg').textContent) &&
    document.getElementById('btn-corregir').disabled === false, null, { timeout: 30000 });
  assert.deepEqual((await lineas(nro)).map((r) => Number(r.valor_unitario)), [12]);

  // MOD → MOD01; the old version shows as replaced in load mode, both save buttons disabled.
  await page.goto(url('/module/ordenes?q=' + encodeURIComponent(nro)));
  await Promise.all([page.waitForURL(/mode=mod/), page.click(`tr[data-nro="${nro}"] a.a-mod`)]);
  await page.waitForFunction(() => !document.getElementById('btn-mod').disabled, null, { timeout: 30000 });
  await page.fill('#items tbody tr:nth-child(1) .cantidad', '3');
  await page.click('#btn-mod');
  await page.waitForFunction(() => document.getElementById('numero-nota').textContent === 'GUARDADA / EMITIDA', null, { timeout: 30000 });
  const mod = (await page.textContent('#numero')).trim();
  assert.equal(mod, nro + 'MOD01');
  assert.equal((await lineas(mod)).length, 1);
  assert.match((await lineas(nro))[0].estado_pago, /REEMPLAZ/);

  await page.goto(url('/module/ordenes?cargar=1&q=' + encodeURIComponent(nro)));
  assert.match(await page.textContent(`tr[data-nro="${nro}"] td.estado`), /REEMPLAZ/);
  await page.click(`tr[data-nro="${nro}"] a.a-cargar`);
  await esperarMensaje(page, /versión histórica\/reemplazada/);
  assert.match(await page.textContent('#msg'), new RegExp(`La vigente es ${mod}\\.`));
  assert.equal(await page.isDisabled('#btn-corregir'), true);
  assert.equal(await page.isDisabled('#btn-mod'), true);

  // CLONAR gives a new number.
  await page.goto(url('/module/ordenes?q=' + encodeURIComponent(mod)));
  await Promise.all([page.waitForURL(/mode=clone/), page.click(`tr[data-nro="${mod}"] a.a-clonar`)]);
  await page.waitForFunction(() => !document.getElementById('btn-nueva').disabled, null, { timeout: 30000 });
  await page.waitForFunction(() => /^OC-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));
  const clon = await guardarNueva(page);
  assert.notEqual(clon, nro);
  assert.doesNotMatch(clon, /MOD/);
  assert.equal((await lineas(clon)).length, 1);

  // ANULAR with a reason takes the order off the default list.
  await page.goto(url('/module/ordenes?q=' + encodeURIComponent(clon)));
  page.removeAllListeners('dialog');
  page.once('dialog', (d) => d.accept('Error de digitación'));
  await Promise.all([page.waitForEvent('load'), page.click(`tr[data-nro="${clon}"] button.anular`)]);
  assert.equal(await page.locator(`tr[data-nro="${clon}"]`).count(), 0);
  assert.match((await lineas(clon))[0].estado_pago, /ANULAD/);
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.dismiss(); });
});

test('una orden corregida conserva los ubigeos guardados de direcciones no registradas', async () => {
  const nro = await guardarNueva(await nuevaOC(page, '10'));
  // Addresses typed by hand on an earlier save: neither is among the registered addresses.
  await rest('PATCH', `bd_control?nro_oc=eq.${encodeURIComponent(nro)}`, {
    proveedor_direccion: `AV. SIN REGISTRO ${letters} 101`, proveedor_ubigeo: '150131',
    lugar_entrega: `JR. SIN REGISTRO ${letters} 202`, lugar_entrega_ubigeo: '150132',
  });
  const listas = [];
  const anotar = (r) => { if (r.url().includes('/api/padron/direcciones')) listas.push(r.finished()); };
  page.on('response', anotar);
  await page.goto(url('/module/ordenes/nueva?mode=load&source=' + encodeURIComponent(nro)));
  await page.waitForFunction(() => !document.getElementById('btn-corregir').disabled, null, { timeout: 30000 });
  // Both address lists have come back (the supplier's with its registered addresses).
  await page.waitForFunction(() => document.querySelectorAll('#prov-dirs option').length > 0, null, { timeout: 30000 });
  while (listas.length < 2) await new Promise((r) => setTimeout(r, 100));
  await Promise.all(listas);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  page.off('response', anotar);
  assert.equal(await page.inputValue('#prov-ubigeo'), '150131');
  assert.equal(await page.inputValue('#lugar-ubigeo'), '150132');

  await page.fill('#items tbody tr:nth-child(1) .precio', '11');
  await page.click('#btn-corregir');
  await esperarMensaje(page, /los datos fueron releídos y confirmados/);
  const guardada = await rest('GET', `bd_control?select=proveedor_ubigeo,lugar_entrega_ubigeo&nro_oc=eq.${encodeURIComponent(nro)}`);
  assert.deepEqual(guardada, [{ proveedor_ubigeo: '150131', lugar_entrega_ubigeo: '150132' }]);
});

test('un borrador con una descripción hostil se muestra como texto y no abre diálogos', async () => {
  const p = await newPage(browser);
  await signIn(p);
  await p.goto(url('/module/ordenes/nueva'));
  await p.selectOption('#tipo', 'OS');
  await p.fill('#items tbody tr:nth-child(1) .descripcion', '<img src=x onerror=alert(1)>');
  await p.click('#btn-preview');
  await p.waitForFunction(() => {
    const host = document.querySelector('#prev-area > div');
    return host && host.shadowRoot && /onerror=alert/i.test(host.shadowRoot.textContent);
  }, null, { timeout: 30000 });
  await p.waitForTimeout(300);
  assert.equal(await p.evaluate(() => document.querySelector('#prev-area > div').shadowRoot.querySelectorAll('img[src="x"]').length), 0);
  assert.deepEqual(p.dialogs, []);

  // The same draft in a new tab that cannot reach this page.
  const [tab] = await Promise.all([p.context().waitForEvent('page'), p.click('#prev-tab')]);
  await tab.waitForLoadState('domcontentloaded');
  assert.equal(await tab.evaluate(() => window.opener), null);
  assert.equal(await tab.locator('meta[name="quirsola-preview"]').count(), 1);
  assert.match(await tab.textContent('body'), /onerror=alert/i);
});

test('la página de entrada rechaza una orden que no es un número', async () => {
  for (const q of ['mode=clone', 'source=ABC', 'mode=editar&source=OC-2026-00017']) {
    const res = await page.request.get(url('/module/ordenes/nueva?' + q));
    assert.equal(res.status(), 400, q);
    assert.equal(await res.text(), 'Cargue una OC/OS válida desde el buscador de órdenes.\n');
  }
});
