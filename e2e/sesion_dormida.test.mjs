// A PC that sleeps over lunch, in Chromium at 1366×768: the program stopped (SIGSTOP) longer than its
// users' tokens live (shortened for the test) saves the order typed before, once it wakes; and a
// session that did end keeps the typed order on the page and signs in again over it, after which
// the same press saves it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launch, signIn, startERP } from './harness.mjs';
import { guardarTokenPadron, leer, teclearOrdenNueva } from './guias_datos.mjs';

const tag = String(Date.now() % 100000).padStart(5, '0');
// The gateway, as PostgREST, still takes a token up to 30 seconds past its expiry.
const HOLGURA_GATEWAY = 30;

// As the database owner (the stack's QUIRSOLA_PG): one value, or nothing.
function sql(consulta) {
  return execFileSync('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', process.env.QUIRSOLA_PG, '-c', consulta],
    { encoding: 'utf8' }).trim();
}

async function esperar(cond, ms = 120000) {
  const hasta = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > hasta) throw new Error('no llegó a tiempo');
    await new Promise((r) => setTimeout(r, 250));
  }
}

let browser;
let erp;
let page;

before(async () => {
  assert.ok(process.env.QUIRSOLA_PG, 'QUIRSOLA_PG (stack.env) hace falta para acortar la vida del token');
  // Tokens of three seconds for the sessions opened from now on.
  sql('UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = 3');
  erp = await startERP();
  assert.ok(erp, 'the program is built beside the stack');
  browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  page = await context.newPage();
  await signIn(page, undefined, undefined, erp.address);
  assert.equal(await guardarTokenPadron(page), 200);
});

after(async () => {
  sql('UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = 3600');
  await browser?.close();
  if (erp) {
    try { process.kill(erp.child.pid, 'SIGCONT'); } catch { /* already gone */ }
    erp.stop();
  }
});

// Fills a new order up to the press of GUARDAR; answers the product code whose line it stores.
async function ordenTecleada(sufijo) {
  const codigo = `SDO${tag}${sufijo}`;
  await teclearOrdenNueva(page, codigo, `TUBO DORMIDO ${tag}${sufijo}`, erp.address);
  return codigo;
}

async function guardadaCon(codigo) {
  await page.waitForFunction(() => /GUARDADA|✅/.test(document.getElementById('msg').textContent), null, { timeout: 60000 });
  assert.match(await page.textContent('#msg'), /✅/);
  assert.equal((await leer(`bd_control?select=nro_oc&cod_prod=eq.${codigo}`)).length, 1);
}

test('un programa detenido más que la vida del token guarda la orden al despertar', async () => {
  const codigo = await ordenTecleada('A');
  // The session this program holds for the page: the newest one of the administrator.
  const sesion = sql(`SELECT id FROM quirsola_interno.sesiones WHERE usuario = '${process.env.QUIRSOLA_ADMIN_USER}' ` +
                     'AND terminada IS NULL ORDER BY creada DESC LIMIT 1');
  assert.ok(sesion);
  process.kill(erp.child.pid, 'SIGSTOP');
  try {
    // Asleep until the database's own clock says the last token it gave is refused everywhere.
    await esperar(() => sql(`SELECT now() > token_vence + interval '${HOLGURA_GATEWAY + 1} seconds' ` +
                            `FROM quirsola_interno.sesiones WHERE id = '${sesion}'`) === 't');
  } finally {
    process.kill(erp.child.pid, 'SIGCONT');
  }
  await page.click('#btn-nueva');
  await guardadaCon(codigo);
  assert.equal(sql(`SELECT terminada IS NULL FROM quirsola_interno.sesiones WHERE id = '${sesion}'`), 't', 'the same session went on');
});

test('una sesión terminada conserva lo tecleado y se vuelve a ingresar sin salir de la página', async () => {
  const codigo = await ordenTecleada('B');
  // Ended elsewhere (another tab's sign-out does the same): the database ends every live session
  // of the administrator on this program's side.
  sql(`UPDATE quirsola_interno.sesiones SET terminada = now(), motivo = 'PRUEBA' WHERE usuario = '${process.env.QUIRSOLA_ADMIN_USER}' ` +
      'AND terminada IS NULL');
  await page.click('#btn-nueva');
  await page.waitForSelector('#qz-ingreso', { timeout: 30000 });
  assert.match(await page.textContent('#msg'), /Su sesión terminó: vuelva a ingresar/);
  assert.match(await page.textContent('#qz-ingreso'), /Lo que escribió sigue en esta página/);
  assert.equal((await leer(`bd_control?select=nro_oc&cod_prod=eq.${codigo}`)).length, 0, 'nothing stored');
  // A wrong password is said in the dialog; the right one signs in over the page.
  await page.fill('#qz-ingreso-usuario', process.env.QUIRSOLA_ADMIN_USER);
  await page.fill('#qz-ingreso-clave', 'no-es-la-clave');
  await page.click('#qz-ingreso-btn');
  await page.waitForFunction(() => document.getElementById('qz-ingreso-msg').textContent !== '');
  assert.match(await page.textContent('#qz-ingreso-msg'), /usuario o contraseña incorrectos/);
  await page.fill('#qz-ingreso-clave', process.env.QUIRSOLA_ADMIN_PASSWORD);
  await page.click('#qz-ingreso-btn');
  await page.waitForFunction(() => /Sesión iniciada/.test(document.getElementById('qz-ingreso-texto').textContent));
  await page.click('#qz-ingreso-cerrar');
  assert.equal(await page.$('#qz-ingreso'), null);
  // What was typed is where it was; the same press now stores it.
  assert.equal(await page.inputValue('#items tbody tr:nth-child(1) .precio'), '25.5');
  await page.click('#btn-nueva');
  await guardadaCon(codigo);
});
