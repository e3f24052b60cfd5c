// Sign-in, dashboard, generic module page, users page, audit page and sign-out in the browser.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, url, signIn } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test('una clave equivocada muestra el mensaje en la página', async () => {
  const page = await newPage(browser);
  await page.goto(url('/'));
  await page.click('#usuario');
  await page.fill('#usuario', process.env.QUIRSOLA_ADMIN_USER);
  await page.click('#clave');
  await page.fill('#clave', 'no-es-la-clave');
  await page.click('#ingresar');
  await page.waitForSelector('#error', { state: 'visible' });
  assert.equal(await page.textContent('#error'), 'usuario o contraseña incorrectos');
});

test('el administrador entra, recorre el panel, crea un usuario y lo encuentra en la auditoría', async () => {
  const page = await newPage(browser);
  await signIn(page);
  assert.equal(await page.locator('.card').count(), 8);
  assert.match(await page.textContent('body'), /DERVANTIA S\.A\.C\./);
  for (const link of ['USUARIOS Y ROLES', 'AUDITORÍA', 'BACKUP', 'PADRÓN RUC / DNI']) {
    assert.equal(await page.locator('a', { hasText: link }).count(), 1, link);
  }

  await page.click('a[href="/module/planillas"]');
  await page.waitForURL(/\/module\/planillas$/);
  assert.match(await page.textContent('header'), /registros cargados/);
  assert.equal(await page.title(), 'Planillas y RR.HH. - QUIRSOLA Business Suite');

  // A hostile user name is shown as text everywhere, including what "Editar" hands to the form.
  const hostile = '<script>alert(1)</script>';
  await page.goto(url('/admin/usuarios'));
  await page.fill('#fUsuario', hostile);
  await page.fill('#fNombre', `"'><img src=x onerror=alert(1)>`);
  await page.fill('#fClave', 'Clave-Prueba-1');
  await page.click('#btnGuardar');
  // A reused stack already has the user: then it is updated instead of created.
  await page.waitForFunction(() => /Usuario (creado|actualizado)/.test(document.getElementById('msg').textContent));
  await page.waitForLoadState('load');
  await page.waitForFunction((h) => document.body.innerText.includes(h.toUpperCase()), hostile);
  const row = page.locator('tr', { hasText: hostile.toUpperCase() });
  assert.equal(await row.count(), 1);
  await row.locator('button.editar').click();
  assert.equal(await page.inputValue('#fUsuario'), hostile.toUpperCase());
  assert.equal(await page.inputValue('#fNombre'), `"'><IMG SRC=X ONERROR=ALERT(1)>`);
  assert.equal(await page.locator('img[src="x"]').count(), 0);

  await page.goto(url('/admin/auditoria?q=' + encodeURIComponent('crear usuario')));
  const audit = page.locator('tr', { hasText: hostile.toUpperCase() });
  assert.ok(await audit.count() >= 1);
  assert.match(await audit.last().textContent(), /CREAR USUARIO/);
  assert.deepEqual(page.dialogs, []);

  await page.goto(url('/dashboard'));
  await Promise.all([page.waitForURL(url('/')), page.click('form.salir button')]);
  const res = await page.goto(url('/dashboard'));
  assert.equal(new URL(res.url()).pathname, '/');
});

test('cinco claves equivocadas bloquean un nombre y el administrador lo desbloquea desde la página', async () => {
  const nombre = `BLOQUEO${Date.now()}`;
  const visita = await newPage(browser);
  const intentar = async () => {
    await visita.goto(url('/'));
    await visita.bringToFront();
    await visita.click('#usuario');
    await visita.fill('#usuario', nombre);
    await visita.click('#clave');
    await visita.fill('#clave', 'no-es-la-clave');
    await visita.click('#ingresar');
    await visita.waitForSelector('#error', { state: 'visible' });
    return visita.textContent('#error');
  };
  for (let i = 0; i < 4; i++) assert.equal(await intentar(), 'usuario o contraseña incorrectos');
  assert.match(await intentar(), /^Demasiados intentos fallidos con este usuario/);

  const page = await newPage(browser);
  // This flow answers the page's confirmation and reads its notice.
  page.removeAllListeners('dialog');
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.accept(); });
  await signIn(page);
  await page.goto(url('/admin/usuarios'));
  const fila = page.locator('#bloqueos tr', { hasText: nombre });
  assert.equal(await fila.count(), 1);
  await Promise.all([page.waitForEvent('load'), fila.locator('button.desbloquear').click()]);
  assert.equal(page.dialogs[0], `¿Desbloquear el ingreso de ${nombre}?`);
  assert.equal(page.dialogs.length, 2);
  assert.equal(await page.locator('#bloqueos tr', { hasText: nombre }).count(), 0);
  assert.equal(await intentar(), 'usuario o contraseña incorrectos');
});
