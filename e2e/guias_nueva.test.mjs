// The guide entry page as a warehouse person uses it: pick a current OC, adjust quantities, look up
// the carrier in the sandbox, fill the addresses, preview the draft and register the guide; the
// small-vehicle modality, a late order answer, and hostile text in the draft.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, signIn, url } from './harness.mjs';
import { AGENCIA, CONDUCTOR, guardarTokenPadron, leer, sembrarOrden } from './guias_datos.mjs';

let browser;
let page;

before(async () => {
  browser = await launch();
  page = await newPage(browser);
  await signIn(page);
  assert.equal(await guardarTokenPadron(page), 200);
});
after(async () => { await browser?.close(); });

// Opens the entry page and loads an order by choosing it from the search results.
async function elegirOrden(nro) {
  await page.goto(url('/module/guias/nueva'));
  await page.fill('#buscarOC', nro);
  await page.press('#buscarOC', 'Enter');
  await page.locator('#listaOC .oc', { hasText: nro }).click();
  await page.waitForFunction((n) => document.getElementById('infoOC').textContent.includes(n), nro);
}

const filasTabla = () => page.locator('#tablaItems tbody tr');
// The draft as drawn inside the dialog's shadow root.
const textoBorrador = () => page.evaluate(() => document.getElementById('previewArea').shadowRoot.textContent);

async function abrirBorrador() {
  await page.click('#btnPreview');
  await page.waitForFunction(() => {
    const raiz = document.getElementById('previewArea').shadowRoot;
    return (raiz && raiz.textContent.includes('NUMERACIÓN PENDIENTE')) ||
      document.getElementById('previewEstado').textContent.startsWith('No se pudo mostrar');
  });
  assert.equal(await page.textContent('#previewEstado'), '');
  return textoBorrador();
}

test('registrar una guía desde una OC vigente con dos saldos', async () => {
  const oc = await sembrarOrden([{ cod: 'TUB-E2E-A', saldo: 10 }, { cod: 'VAL-E2E-B', saldo: 5 },
                                 { cod: 'SIN-SALDO', saldo: 0, pedida: 3 }]);
  await elegirOrden(oc.nro);

  // Only lines with balance, the balance as default quantity.
  assert.equal(await filasTabla().count(), 2);
  assert.deepEqual(await page.locator('#tablaItems tbody tr input').evaluateAll((es) => es.map((e) => e.value)), ['10', '5']);
  assert.equal(await page.isEnabled('#btnRegistrar'), true);
  await page.fill('#tablaItems tbody tr:nth-child(2) input', '2');

  // The carrier through the sandbox's official look-up.
  await page.fill('#transRuc', AGENCIA);
  await page.press('#transRuc', 'Tab');
  await page.waitForFunction(() => document.getElementById('transRazon').value !== '');
  assert.equal(await page.inputValue('#transRazon'), 'TRANSPORTES CHASKI E.I.R.L.');
  assert.equal(await page.textContent('#msgIdentidad'), 'Nombre oficial verificado y bloqueado.');
  await page.fill('#conductorDoc', CONDUCTOR);
  await page.press('#conductorDoc', 'Tab');
  await page.waitForFunction(() => document.getElementById('conductorNombre').value !== '');
  await page.fill('#conductorLicencia', 'Q45678901');
  await page.fill('#placa', 'ABC-123');

  await page.fill('#direccionPartida', 'Cal. Las Peñas 301 Miraflores');
  await page.fill('#ubigeoPartida', '150122');
  await page.fill('#direccionLlegada', 'Av. Nicolas Ayllon 2450 Ate');
  await page.fill('#ubigeoLlegada', '150103');

  // A quantity above the balance is warned about on the draft, not refused.
  await page.fill('#tablaItems tbody tr:nth-child(1) input', '11');
  let borrador = await abrirBorrador();
  assert.match(borrador, /⚠ Cantidad superior al saldo: TUB-E2E-A/);
  assert.match(borrador, /FRIO ANDINO/);
  assert.match(borrador, /11\.0000/);
  await page.click('#btnVolver');
  assert.equal(await page.evaluate(() => document.getElementById('dlgPreview').open), false);

  await page.fill('#tablaItems tbody tr:nth-child(1) input', '10');
  borrador = await abrirBorrador();
  assert.doesNotMatch(borrador, /Cantidad superior al saldo/);
  assert.match(borrador, /VAL-E2E-B.*NIU.*2\.0000/s);
  await page.keyboard.press('Escape');

  // Previews wrote nothing.
  assert.deepEqual(await leer(`bd_guias?select=id&nro_oc_asociada=eq.${oc.nro}`), []);

  await page.check('#confirmar');
  await page.click('#btnRegistrar');
  await page.waitForFunction(() => /^(✅|❌)/.test(document.getElementById('msg').textContent));
  const mensaje = await page.textContent('#msg');
  assert.match(mensaje, /^✅ Despacho registrado\..* · T001-\d+$/);
  const nroGuia = mensaje.split(' · ').pop();
  await page.waitForURL((u) => u.pathname === '/module/guias' && u.searchParams.get('q') === nroGuia);

  const guias = await leer(`bd_guias?select=estado,codigo_producto,cantidad_despachada,transportista_razon&nro_guia=eq.${nroGuia}&order=id.asc`);
  assert.deepEqual(guias, [
    { estado: 'REGISTRADA INTERNA', codigo_producto: 'TUB-E2E-A', cantidad_despachada: 10, transportista_razon: 'TRANSPORTES CHASKI E.I.R.L.' },
    { estado: 'REGISTRADA INTERNA', codigo_producto: 'VAL-E2E-B', cantidad_despachada: 2, transportista_razon: 'TRANSPORTES CHASKI E.I.R.L.' },
  ]);
  const saldos = await leer(`bd_control?select=saldo_pendiente_despacho&nro_oc=eq.${oc.nro}&order=id.asc`);
  assert.deepEqual(saldos.map((s) => s.saldo_pendiente_despacho), [0, 3, 0]);
});

test('M1/L oculta y vacía la agencia; una placa mala sale en el borrador', async () => {
  const oc = await sembrarOrden([{ cod: 'M1L-E2E', saldo: 4 }]);
  await elegirOrden(oc.nro);
  await page.fill('#transRuc', AGENCIA);
  await page.fill('#transMtc', 'MTC-9');
  await page.selectOption('#modalidad', { index: 1 });
  assert.equal(await page.isVisible('#transRuc'), false);
  assert.equal(await page.isVisible('#conductorLicencia'), false);
  assert.equal(await page.textContent('#lblPlaca'), 'Placa *');
  assert.match(await page.textContent('#msgM1L'), /^M1\/L: registre solo la placa/);
  await page.fill('#placa', 'X-1');

  let enviado = null;
  await page.route('**/api/guias/vista-previa', (route) => { enviado = route.request().postDataJSON(); route.continue(); });
  try {
    const borrador = await abrirBorrador();
    assert.match(borrador, /⚠ Para vehículo M1\/L indique una placa válida de 6 a 8 caracteres alfanuméricos/);
    assert.match(borrador, /X-1/);
  } finally {
    await page.unroute('**/api/guias/vista-previa');
  }
  for (const k of ['transportista_ruc', 'transportista_razon', 'transportista_mtc', 'conductor_doc', 'conductor_licencia'])
    assert.equal(enviado[k], '', k);
  assert.equal(enviado.placa, 'X-1');
  await page.click('#btnVolver');

  await page.selectOption('#modalidad', { index: 0 });
  assert.equal(await page.isVisible('#transRuc'), true);
  assert.equal(await page.inputValue('#transRuc'), '');
  assert.equal(await page.textContent('#lblPlaca'), 'Placa');
});

test('una respuesta tardía de la primera OC no pisa la segunda', async () => {
  const lenta = await sembrarOrden([{ cod: 'LENTA-E2E', saldo: 7 }]);
  const rapida = await sembrarOrden([{ cod: 'RAPIDA-E2E', saldo: 3 }]);
  let soltar;
  const retenida = new Promise((r) => { soltar = r; });
  await page.route('**/api/orden-info?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('nro') === lenta.nro) await retenida;
    await route.continue();
  });
  try {
    await page.goto(url('/module/guias/nueva'));
    await page.fill('#buscarOC', 'E2E');
    await page.press('#buscarOC', 'Enter');
    await page.locator('#listaOC .oc', { hasText: lenta.nro }).click();
    await page.click('#buscarOC');
    await page.fill('#buscarOC', rapida.nro);
    await page.press('#buscarOC', 'Enter');
    await page.locator('#listaOC .oc', { hasText: rapida.nro }).click();
    await page.waitForFunction((n) => document.getElementById('infoOC').textContent.includes(n), rapida.nro);
    const tardia = page.waitForResponse((r) => r.url().includes(encodeURIComponent(lenta.nro)));
    soltar();
    await tardia;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  } finally {
    await page.unroute('**/api/orden-info?*');
  }
  assert.match(await page.textContent('#infoOC'), new RegExp(rapida.nro));
  assert.doesNotMatch(await page.textContent('#infoOC'), new RegExp(lenta.nro));
  assert.deepEqual(await page.locator('#tablaItems tbody td:first-child').allTextContents(), ['RAPIDA-E2E']);
});

test('una descripción hostil se dibuja como texto en el borrador', async () => {
  const oc = await sembrarOrden([{ cod: 'SVG-E2E', saldo: 1, desc: '<svg onload=alert(1)>', um: 'm²' }]);
  await page.goto(url(`/module/guias/nueva?oc=${encodeURIComponent(oc.nro)}`));
  await page.waitForFunction((n) => document.getElementById('infoOC').textContent.includes(n), oc.nro);
  const borrador = await abrirBorrador();
  assert.match(borrador, /<svg onload=alert\(1\)>/);
  assert.match(borrador, /MTK/);
  assert.equal(await page.evaluate(() => document.getElementById('previewArea').shadowRoot.querySelectorAll('svg,script').length), 0);
  assert.deepEqual(page.dialogs, []);
  await page.click('#btnVolver');
});

test('la OC preseleccionada se muestra escapada', async () => {
  await page.goto(url('/module/guias/nueva?oc=%3Cscript%3Ewindow.__x%3D1%3C%2Fscript%3E'));
  await page.waitForFunction(() => document.getElementById('infoOC').textContent !== '');
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.match(await page.inputValue('#buscarOC'), /^<script>window.__x=1<\/script> · $/);
  assert.equal(await page.isEnabled('#btnRegistrar'), false);
});
