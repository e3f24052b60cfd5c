// The EG07 upload as staff use it: files chosen, imported, the answer lost once the guides were
// stored and the same files imported again, then chosen again for another upload.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, newPage, signIn, url } from './harness.mjs';
import { leer } from './guias_datos.mjs';

const tag = String(Date.now() % 1000000).padStart(6, '0');
let browser;

before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const esperarTexto = (p, re) =>
  p.waitForFunction((src) => new RegExp(src).test(document.getElementById('resultado')?.textContent ?? ''), re.source,
    { timeout: 30000 });

// Two guides of this run's own numbers, from the sample file of the import's suite.
function archivosDeGuias() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-eg07-flujo-'));
  return [1, 2].map((n) => {
    const nro = `EG07-${tag}${n}0`;
    const xml = fs.readFileSync(new URL('../tests/fixtures/eg07/guia_valida.xml', import.meta.url), 'utf8')
      .replace('eg07-00000123', nro.toLowerCase());
    const archivo = path.join(dir, `guia${n}.xml`);
    fs.writeFileSync(archivo, xml);
    return { nro, xml, archivo };
  });
}

// Playwright hands an intercepted upload on without its files' bytes: the request goes to the
// program with the page's own headers (its key, its session) and the files the page chose.
function reenvio(pedido, guias) {
  const limite = '----qzFlujo' + tag;
  let cuerpo = '';
  for (const g of guias) {
    cuerpo += `--${limite}\r\nContent-Disposition: form-data; name="files"; filename="${path.basename(g.archivo)}"\r\n` +
      `Content-Type: text/xml\r\n\r\n${g.xml}\r\n`;
  }
  cuerpo += `--${limite}--\r\n`;
  return { headers: { ...pedido.headers(), 'content-type': `multipart/form-data; boundary=${limite}` },
           postData: Buffer.from(cuerpo, 'utf8') };
}

test('una importación cuya respuesta se pierde se reintenta con su clave sin duplicar, y otra elección es otra importación', async () => {
  const page = await newPage(browser);
  try {
    await signIn(page);
    await page.goto(url('/module/guias/eg07'));
    const guias = archivosDeGuias();
    await page.setInputFiles('#archivos', guias.map((g) => g.archivo));

    const claves = [];
    let perder = true;
    await page.route('**/api/guias/eg07/import', async (route) => {
      claves.push(route.request().headers()['idempotency-key']);
      const respuesta = await route.fetch(reenvio(route.request(), guias));
      if (!perder) return route.fulfill({ response: respuesta });
      await respuesta.body();
      return route.abort('connectionreset');
    });

    await page.click('#btnImportar');
    await esperarTexto(page, /^⚠️ .*puede haberse guardado/);
    const nros = guias.map((g) => g.nro);
    const guardadas = async () => [...new Set((await leer(`bd_guias?select=nro_guia&nro_guia=in.(${nros.join(',')})`))
      .map((g) => g.nro_guia))].sort();
    assert.deepEqual(await guardadas(), nros, 'the database stored both');

    // The same files again: the first upload's answer, nothing written twice.
    perder = false;
    await page.click('#btnImportar');
    await esperarTexto(page, /^✅ Importadas 2 guía\(s\); omitidas 0/);
    assert.equal(claves.length, 2);
    assert.equal(claves[1], claves[0], 'the retry carries the key of the first try');
    assert.deepEqual(await guardadas(), nros);
    const auditoria = await leer(`bd_auditoria?select=documento_ref&accion=eq.IMPORTAR%20EG07&documento_ref=in.(${nros.join(',')})`);
    assert.deepEqual(auditoria.map((a) => a.documento_ref).sort(), nros, 'one audit row per guide');

    // Choosing the files again is another upload: the guides are there already.
    await page.setInputFiles('#archivos', []);
    await page.setInputFiles('#archivos', guias.map((g) => g.archivo));
    await page.click('#btnImportar');
    await esperarTexto(page, /^✅ Importadas 0 guía\(s\); omitidas 2/);
    assert.equal(claves.length, 3);
    assert.notEqual(claves[2], claves[0]);
    assert.match(await page.textContent('#resultado'), new RegExp(`${nros[0]}: ya existía`));
    assert.deepEqual(page.dialogs, []);
  } finally {
    await page.context().close();
  }
});
