// The program reached from another local site in the browser where the administrator is signed
// in: a page on another port posts a new administrator and points a picture at the exit address;
// both are refused, nothing is written and the program keeps running. The dashboard's "SALIR"
// still ends a program (one started for that test, so the stack's program stays up).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { ERP, launch, newPage, signIn, startERP, url } from './harness.mjs';
import { leer } from './guias_datos.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A web server of its own on 127.0.0.1 (a port the system picks) that serves one page.
async function otroSitio(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, address: `http://127.0.0.1:${server.address().port}/` };
}

const nuevoAdministrador = (usuario) => ({ Usuario: usuario, Nombre: 'Intruso', Rol: 'ADMINISTRADOR', Clave: 'Intruso-12345' });

// The classic forged post: a text/plain form whose one field spells a JSON object, sent into a
// frame; a fetch without CORS; and a picture whose address is the program's exit.
function paginaHostil() {
  const guardar = url('/api/admin/usuarios/guardar');
  const campo = JSON.stringify(nuevoAdministrador('INTRUSO-FORM')).slice(0, -1) + ',"x":"';
  const attr = (s) => s.replaceAll('&', '&amp;').replaceAll("'", '&#39;');
  return `<!doctype html><meta charset="utf-8"><title>Ofertas</title>
<iframe name="marco"></iframe>
<form id="f" method="POST" action="${guardar}" enctype="text/plain" target="marco">
  <input type="hidden" name='${attr(campo)}' value='"}'>
</form>
<img src="${url('/api/exit')}" alt="">
<script>
  fetch(${JSON.stringify(guardar)}, { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(JSON.stringify(nuevoAdministrador('INTRUSO-FETCH')))} });
  document.getElementById('f').submit();
</script>`;
}

test('una página de otro puerto no crea usuarios ni cierra el programa', async () => {
  const page = await newPage(browser);
  await signIn(page);
  const sitio = await otroSitio(paginaHostil());
  try {
    const ruta = (r) => (r.url().startsWith(ERP) ? new URL(r.url()).pathname : '');
    const posts = [];
    let salida = null;
    page.on('response', (r) => { if (ruta(r) === '/api/admin/usuarios/guardar') posts.push(r.status()); });
    // The browser hides what a picture's request answered (a text is no picture); it is sent,
    // and the program must still be running after it.
    page.on('request', (r) => { if (ruta(r) === '/api/exit') salida = r; });
    await page.goto(sitio.address);
    const hasta = Date.now() + 60000;
    while ((posts.length < 2 || !salida) && Date.now() < hasta) await page.waitForTimeout(100);
    assert.deepEqual(posts, [403, 403]);
    // The form's answer, shown in the frame (the fetch's answer is opaque to the page).
    const marco = page.frame({ name: 'marco' });
    assert.equal((await marco.textContent('body')).trim(), 'Acceso no permitido');
    assert.ok(salida, 'la imagen pidió la dirección de salida');
    assert.equal(salida.headers().referer, sitio.address);
    await page.waitForTimeout(1000);  // the exit would end the program 200 ms after answering

    const usuarios = await leer(`bd_usuarios?select=usuario&usuario=in.(INTRUSO-FORM,INTRUSO-FETCH,${process.env.QUIRSOLA_ADMIN_USER})`);
    assert.deepEqual(usuarios.map((u) => u.usuario), [process.env.QUIRSOLA_ADMIN_USER]);
    // Still running, and the administrator still signed in.
    const panel = await page.goto(url('/dashboard'));
    assert.equal(panel.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/dashboard');
  } finally {
    sitio.server.close();
    sitio.server.closeAllConnections();
    await page.context().close();
  }
});

test('"SALIR" del panel termina el programa', async () => {
  const otro = await startERP();
  assert.ok(otro, 'el programa no está compilado junto a la pila (QUIRSOLA_ERP_BIN)');
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await signIn(page, undefined, undefined, otro.address);
    await page.click('a[href="/api/exit"]');
    const codigo = await Promise.race([otro.exited, new Promise((resolve) => setTimeout(() => resolve('sigue'), 10000))]);
    assert.equal(codigo, 0);
    await assert.rejects(fetch(otro.address), 'su puerto ya no responde');
  } finally {
    await context.close();
    otro.stop();
  }
  const pila = await fetch(ERP);
  assert.equal(pila.status, 200, 'el programa de la pila sigue en marcha');
});
