// The product pop-up picker: an ERP page opens /module/productos?popup=1, picks or creates a
// product, and receives it as a window message from its own origin.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, rest, signIn, url } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Rows written straight into the master table, as older data may be (an empty unit included).
const seed = (rows) => rest('POST', 'bd_maestros', rows);

// Opens the picker from a signed-in ERP page that records the messages it receives.
async function openPicker(page, query) {
  await page.evaluate(() => {
    window.__recibidos = [];
    if (!window.__escuchando) {
      window.__escuchando = true;
      window.addEventListener('message', (ev) => window.__recibidos.push({ origin: ev.origin, data: ev.data }));
    }
  });
  const [popup] = await Promise.all([
    page.waitForEvent('popup'),
    page.evaluate((q) => {
      window.open('/module/productos?popup=1&q=' + encodeURIComponent(q), 'QUIRSOLA_PRODUCTO',
                  'width=1050,height=780,resizable=yes,scrollbars=yes');
    }, query),
  ]);
  await popup.waitForLoadState('domcontentloaded');
  return popup;
}

const received = (page) => page.evaluate(() => window.__recibidos);

// Clicks a control that closes its own window. The click may still be settling when the window
// goes, so a failure of the click counts only while the window is still open.
async function clickAndClose(popup, selector) {
  await Promise.all([
    popup.waitForEvent('close'),
    popup.click(selector).catch((e) => { if (!popup.isClosed() && !/closed/.test(e.message)) throw e; }),
  ]);
}

// Six digits that differ between runs, so the seeded codes and descriptions are new each time.
const tag = String(Date.now() % 1000000).padStart(6, '0');
const letters = [...tag].map((d) => 'ABCDEFGHIJ'[Number(d)]).join('');

test('USAR en la ventana emergente entrega el producto a la página que la abrió', async () => {
  await seed([
    { tipo_registro: 'PRODUCTO', codigo_prod: `EEA${tag}`, descripcion: `BRIDA ${letters} "CIEGA" <B>`, um: 'NIU' },
    { tipo_registro: 'PRODUCTO', codigo_prod: `EEB${tag}`, descripcion: `MANGUERA ${letters}`, um: '' },
  ]);
  const page = await newPage(browser);
  await signIn(page);
  const origin = new URL(url('/')).origin;

  const popup = await openPicker(page, `EEA${tag}`);
  assert.equal(await popup.locator('button.usar').count(), 1);
  await clickAndClose(popup, 'button.usar');
  await page.waitForFunction(() => window.__recibidos.length > 0);
  assert.deepEqual(await received(page), [{
    origin,
    data: { type: 'quirsola-producto-creado',
            producto: { codigo: `EEA${tag}`, descripcion: `BRIDA ${letters} "CIEGA" <B>`, um: 'NIU' } },
  }]);

  // A product without unit asks for one: "X" is refused with an alert and nothing is sent,
  // then "kg" is sent as KG.
  const second = await openPicker(page, `EEB${tag}`);
  const dialogs = [];
  let answer = 'X';
  second.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'prompt') await d.accept(answer); else await d.dismiss();
  });
  await second.click('button.usar');
  await second.waitForTimeout(200);
  assert.deepEqual(dialogs, [
    { type: 'prompt', message: 'El producto no tiene UM registrada. Confirme la unidad de medida para este documento (ej. NIU, MTR, KGM):' },
    { type: 'alert', message: 'Unidad de medida inválida.' },
  ]);
  assert.equal(second.isClosed(), false);
  assert.deepEqual(await received(page), []);

  answer = ' kg ';
  await clickAndClose(second, 'button.usar');
  await page.waitForFunction(() => window.__recibidos.length > 0);
  assert.deepEqual((await received(page))[0].data,
                   { type: 'quirsola-producto-creado', producto: { codigo: `EEB${tag}`, descripcion: `MANGUERA ${letters}`, um: 'KG' } });
});

test('crear un producto en la ventana emergente lo entrega con su código definitivo', async () => {
  const page = await newPage(browser);
  await signIn(page);
  const popup = await openPicker(page, '');
  const desc = `PRENSAESTOPA ${letters} NYLON`;
  await popup.fill('#np-desc', desc);
  await popup.selectOption('#np-um', 'MTR');
  await popup.waitForFunction(() => !document.getElementById('np-crear').disabled);
  const preview = await popup.textContent('#np-code');
  assert.match(preview, /^PRE[0-9]{6}$/);
  await clickAndClose(popup, '#np-crear');
  await page.waitForFunction(() => window.__recibidos.length > 0);
  const [msg] = await received(page);
  assert.equal(msg.data.type, 'quirsola-producto-creado');
  assert.match(msg.data.producto.codigo, /^PRE[0-9]{6}$/);
  assert.equal(msg.data.producto.descripcion, desc);
  assert.equal(msg.data.producto.um, 'MTR');

  // The same description again is refused as a duplicate, on the normal page this time.
  const again = await newPage(browser);
  await signIn(again);
  await again.goto(url('/module/productos'));
  await again.fill('#np-desc', desc.toLowerCase());
  await again.selectOption('#np-um', 'MTR');
  await again.waitForFunction(() => !document.getElementById('np-crear').disabled);
  await again.click('#np-crear');
  await again.waitForFunction(() => document.getElementById('np-msg').textContent.startsWith('⚠'));
  assert.equal(await again.textContent('#np-msg'), '⚠ Este producto ya existe. Use el producto existente.');
  assert.deepEqual(again.dialogs, []);
});

test('Editar datos guarda el cambio y vuelve al catálogo filtrado por el código', async () => {
  await seed([{ tipo_registro: 'PRODUCTO', codigo_prod: `EEC${tag}`, descripcion: `TEE ${letters}`, um: 'NIU',
                proveedor: 'ACME', modelo_medida: '' }]);
  const page = await newPage(browser);
  await signIn(page);
  await page.goto(url(`/module/productos?q=EEC${tag}`));
  await page.click('button.editar');
  assert.equal(await page.inputValue('#ed-codigo'), `EEC${tag}`);
  assert.equal(await page.inputValue('#ed-prov'), 'ACME');
  await page.fill('#ed-modelo', '1/2 PULG');
  // The page reloads itself at the same address, so wait for the navigation, not the address.
  await Promise.all([page.waitForEvent('load'), page.click('#ed-guardar')]);
  assert.equal(new URL(page.url()).search, `?q=EEC${tag}`);
  assert.match(await page.textContent('#tabla tbody'), /1\/2 PULG/);

  // The row changed meanwhile: a second save with the old values is refused with the database's text.
  await page.click('button.editar');
  await page.evaluate(() => { document.querySelector('button.editar').dataset.modelo = 'otro'; });
  await page.fill('#ed-modelo', '3/4 PULG');
  await page.click('#ed-cancelar');
  await page.click('button.editar');
  await page.fill('#ed-modelo', '3/4 PULG');
  await page.click('#ed-guardar');
  await page.waitForFunction(() => /recargue el catálogo/.test(document.getElementById('ed-msg').textContent));
  assert.deepEqual(page.dialogs, []);
});
