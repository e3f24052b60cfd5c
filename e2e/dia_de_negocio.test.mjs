// One business day of the firm through the pages a person uses, against the running stack and the
// sandbox: a logistics user, a project with its cost centre, a product, an OC with its documents,
// a payment, a partial receipt, a guide accepted by SUNAT, a MOD01, the kardex and its books, and
// the administrator's backup. After each step the rows and audit entries that step must leave.
// The day runs on tables PostgreSQL has analysed, as a database that has run a while has them (an
// audit trail of some hundred rows, submission keys among them): the logistics user's saves must
// not depend on the plan a read of theirs gets.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, miembroZip, newPage, signIn, url } from './harness.mjs';
import { AGENCIA, CLIENTE, CONDUCTOR, PROVEEDOR, leer } from './guias_datos.mjs';

const b64url = (s) => Buffer.from(s).toString('base64url');
// Tokens of the services' forms; the stack's sandbox accepts any credential.
const TOKEN_GRE = [b64url('{"alg":"RS256","typ":"JWT"}'), b64url('{"company":"20555000123","exp":4102444800}'),
                   b64url('z'.repeat(256))].join('.');
const TOKEN_PADRON = [b64url('{"alg":"HS256","typ":"JWT"}'), b64url('{"email":"logistica@dervantia.pe","exp":4102444800}'),
                      b64url('y'.repeat(32))].join('.');

// Names of this run only, so rows other tests leave in the stack do not matter.
const tag = String(Date.now() % 1000000).padStart(6, '0');
const letras = [...tag].map((d) => 'ABCDEFGHIJ'[Number(d)]).join('');
const USUARIO = `LOGI${tag}`;
const CLAVE = `Dia-Logistica-${tag}`;

let browser;
let admin;       // the administrator's page
let page;        // the logistics user's page
const errores = [];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-dia-'));

// Statistics on every table of the stack's database, over an audit trail that has grown.
function analizarBase() {
  execFileSync('psql', [process.env.QUIRSOLA_PG, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c',
    `INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
     SELECT 'ANTERIOR', CASE WHEN i % 3 = 0 THEN 'ENVÍO' ELSE 'ÓRDENES OC/OS' END,
            CASE WHEN i % 3 = 0 THEN 'quirsola_crear_orden' ELSE 'CONSULTA' END, 'dia-${tag}-' || i, '{}'
       FROM generate_series(1, 300) i;
     ANALYZE`]);
}

before(async () => {
  analizarBase();
  browser = await launch();
  admin = await newPage(browser);
  await signIn(admin);
});
after(async () => {
  await browser?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// The sandbox's scripting endpoint (and its request log, with no body).
function sandbox(ruta, cuerpo) {
  const ca = fs.readFileSync(process.env.QUIRSOLA_CA_FILE);
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(ruta, process.env.QUIRSOLA_SANDBOX_URL), {
      method: cuerpo === undefined ? 'GET' : 'POST', ca, headers: { 'Content-Type': 'application/json' },
    }, (res) => {
      let t = '';
      res.on('data', (c) => { t += c; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(t)) : reject(new Error(`${ruta}: ${t}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(cuerpo));
  });
}

// Audit rows written after the given id.
let ultimaAuditoria = 0;
async function auditoriaNueva() {
  const filas = await leer(`bd_auditoria?select=id,usuario,modulo,accion,documento_ref&id=gt.${ultimaAuditoria}&order=id.asc`);
  if (filas.length) ultimaAuditoria = filas[filas.length - 1].id;
  return filas.map(({ usuario, modulo, accion, documento_ref: ref }) => ({ usuario, modulo, accion, ref }));
}
// The audit trail of a step holds each expected entry (accion matched as a pattern).
async function auditoriaDelPaso(esperadas) {
  const filas = await auditoriaNueva();
  for (const e of esperadas) {
    const hallada = filas.find((f) => f.usuario === e.usuario && (e.modulo === undefined || f.modulo === e.modulo) &&
      e.accion.test(f.accion) && (e.ref === undefined || f.ref === e.ref));
    assert.ok(hallada, `falta en la auditoría ${JSON.stringify({ ...e, accion: String(e.accion) })}; hay ${JSON.stringify(filas)}`);
  }
}

// A download behind a link the page shows, fetched with that page's session.
async function descargar(p, selector) {
  const href = await p.getAttribute(selector, 'href');
  assert.ok(href, `${selector} sin dirección`);
  const res = await p.request.get(new URL(href, p.url()).toString());
  assert.equal(res.status(), 200, `${href}: ${res.status()}`);
  return { href, cuerpo: await res.body(), disposicion: res.headers()['content-disposition'] ?? '' };
}

// Every sheet of the given workbooks as CSV lines of cells, as LibreOffice reads them (one start
// of LibreOffice for all: its start is most of the time). Answers {archivo: {hoja: filas}}.
function hojasLibreOffice(libros) {
  const carpeta = fs.mkdtempSync(path.join(dir, 'lo-'));
  const archivos = Object.entries(libros).map(([nombre, bytes]) => {
    fs.writeFileSync(path.join(carpeta, `${nombre}.xlsx`), bytes);
    return path.join(carpeta, `${nombre}.xlsx`);
  });
  execFileSync('soffice', [`-env:UserInstallation=file://${carpeta}/perfil`, '--headless', '--convert-to',
    'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1', '--outdir', path.join(carpeta, 'csv'), ...archivos],
  { cwd: carpeta, env: { ...process.env, HOME: carpeta }, timeout: 120000, stdio: 'pipe' });
  const out = Object.fromEntries(Object.keys(libros).map((n) => [n, {}]));
  for (const f of fs.readdirSync(path.join(carpeta, 'csv'))) {
    const [, nombre, hoja] = f.match(/^([^-]+)-(.*)\.csv$/);
    const texto = fs.readFileSync(path.join(carpeta, 'csv', f), 'utf8');
    out[nombre][hoja] = texto.split('\n').filter((l) => l !== '').map((l) => l.split(',').map((c) => c.replace(/^"|"$/g, '')));
  }
  return out;
}

const esperar = (p, id, re, timeout = 30000) =>
  p.waitForFunction(({ id, src }) => new RegExp(src).test(document.getElementById(id).textContent), { id, src: re.source }, { timeout });
const numero = (v) => Number(v);

// What the day carries from step to step.
const dia = {};

test('un día de negocio: de un proyecto a los libros de SUNAT y el backup', async (t) => {
  let fallo = null;
  const paso = (nombre, fn) => t.test(nombre, { skip: fallo ? `no se llegó: falló «${fallo}»` : false }, async () => {
    try { await fn(); } catch (e) { fallo = nombre; throw e; }
  });
  await auditoriaNueva();

  await paso('paso 1: el administrador crea un usuario de logística y ese usuario entra', async () => {
    await admin.goto(url('/admin/usuarios'));
    await admin.fill('#fUsuario', USUARIO);
    await admin.fill('#fNombre', `Lucía Logística ${letras}`);
    await admin.selectOption('#fRol', 'LOGISTICA');
    await admin.fill('#fClave', CLAVE);
    await admin.click('#btnGuardar');
    await esperar(admin, 'msg', /Usuario creado/);
    assert.deepEqual(await leer(`bd_usuarios?select=usuario,rol,estado&usuario=eq.${USUARIO}`),
      [{ usuario: USUARIO, rol: 'LOGISTICA', estado: 'ACTIVO' }]);

    page = await newPage(browser);
    page.on('pageerror', (e) => errores.push(String(e)));
    await signIn(page, USUARIO, CLAVE);
    assert.match(await page.textContent('body'), new RegExp(`LUCÍA LOGÍSTICA ${letras}`, 'i'));
    await auditoriaDelPaso([{ usuario: process.env.QUIRSOLA_ADMIN_USER.toUpperCase(), accion: /CREAR USUARIO/, ref: USUARIO }]);
  });

  await paso('paso 2: registra las credenciales de APIsPERÚ, un proyecto con su C.C. y un producto nuevo', async () => {
    await page.goto(url('/module/guias/token'));
    await page.fill('#tokenGre', TOKEN_GRE);
    await page.fill('#tokenPadron', TOKEN_PADRON);
    await Promise.all([page.waitForEvent('load'), page.click('#btnGuardar')]);
    assert.equal((await page.textContent('#estadoTexto')).trim(), '🟢 PRODUCCIÓN CONFIGURADA');

    await page.goto(url('/module/proyectos/nuevo'));
    // The code the page suggests from the responsible person's initials is the one kept.
    await page.fill('#responsable', 'LUCIA LOGISTICA');
    await page.waitForFunction(() => /^\d{6}-LL-\d{4}$/.test(document.getElementById('cc').value));
    const CC = dia.cc = await page.inputValue('#cc');
    await page.fill('#ruc', CLIENTE);
    await page.press('#ruc', 'Tab');
    await page.waitForFunction(() => document.getElementById('cliente').value === 'FRIO ANDINO S.A.C.');
    await page.fill('#proyecto', `chiller planta ${letras}`);
    await page.fill('#soles', '48000');
    await page.click('#btnGuardar');
    await esperar(page, 'msg', /^✅/);
    assert.equal(await page.textContent('#msg'), `✅ Proyecto / Centro de Costo guardado correctamente · ${CC}`);
    const proyectos = await leer(`bd_proyectos?select=cc,ruc_dni,cliente,proyecto_hvac&cc=eq.${CC}`);
    assert.deepEqual(proyectos, [{ cc: CC, ruc_dni: CLIENTE, cliente: 'FRIO ANDINO S.A.C.', proyecto_hvac: `CHILLER PLANTA ${letras}` }]);

    await page.goto(url('/module/productos'));
    await page.fill('#np-desc', `TUBERIA ${letras} COBRE 7/8 PULG`);
    await page.selectOption('#np-um', 'MTR');
    await page.waitForFunction(() => !document.getElementById('np-crear').disabled);
    await page.click('#np-crear');
    await esperar(page, 'np-msg', /^✅ Creado /);
    dia.codigoA = (await page.textContent('#np-msg')).replace('✅ Creado ', '').trim();
    assert.deepEqual(await leer(`bd_maestros?select=codigo_prod,descripcion,um&codigo_prod=eq.${dia.codigoA}`),
      [{ codigo_prod: dia.codigoA, descripcion: `TUBERIA ${letras} COBRE 7/8 PULG`, um: 'MTR' }]);
    await auditoriaDelPaso([
      { usuario: USUARIO, accion: /CONFIGURAR/ },
      { usuario: USUARIO, modulo: 'PADRÓN RUC/DNI', accion: /^CONSULTA$/, ref: CLIENTE },
      { usuario: USUARIO, modulo: 'PROYECTOS / C.C.', accion: /^CREACIÓN$/, ref: CC },
      { usuario: USUARIO, modulo: 'MAESTRO DE PRODUCTOS', accion: /^CREACIÓN$/, ref: dia.codigoA },
    ]);
  });

  await paso('paso 3: una OC de dos productos a un proveedor buscado por RUC, su borrador, el guardado, su PDF y su Excel', async () => {
    await page.goto(url('/module/ordenes/nueva'));
    await page.fill('#cc-q', dia.cc);
    await page.click('#cc-buscar');
    await page.click('#cc-sug button >> nth=0');
    await page.waitForFunction((cc) => document.getElementById('cc').value === cc, dia.cc);
    await page.waitForFunction(() => /Nombre oficial verificado/.test(document.getElementById('cliente-msg').textContent));
    assert.equal(await page.inputValue('#cliente'), 'FRIO ANDINO S.A.C.');

    await page.fill('#prov-ruc', PROVEEDOR);
    await page.click('#prov-sunat');
    await esperar(page, 'prov-msg', /Datos oficiales cargados/);
    assert.equal(await page.inputValue('#prov-nombre'), 'CONSTRUCTORA PACHACAMAC S.A.');

    await page.fill('#prod-q', dia.codigoA);
    await page.click('#prod-buscar');
    await page.click('#prod-sug button >> nth=0');
    assert.equal(await page.inputValue('#items tbody tr:nth-child(1) .codigo'), dia.codigoA);
    // The second product is new: created from the order through the catalogue's pop-up.
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#prod-nuevo')]);
    await popup.waitForLoadState('domcontentloaded');
    await popup.fill('#np-desc', `VALVULA ${letras} BOLA BRONCE 1 PULG`);
    await popup.selectOption('#np-um', 'NIU');
    await popup.waitForFunction(() => !document.getElementById('np-crear').disabled);
    await Promise.all([popup.waitForEvent('close'), popup.click('#np-crear').catch(() => {})]);
    await page.waitForFunction(() => document.querySelectorAll('#items tbody tr').length === 2);
    dia.codigoB = await page.inputValue('#items tbody tr:nth-child(2) .codigo');

    await page.fill('#items tbody tr:nth-child(1) .cantidad', '10');
    await page.fill('#items tbody tr:nth-child(1) .precio', '30');
    await page.fill('#items tbody tr:nth-child(2) .cantidad', '4');
    await page.fill('#items tbody tr:nth-child(2) .precio', '100');
    assert.equal(await page.textContent('#t-subtotal'), '700.00');
    assert.equal(await page.textContent('#t-total'), '826.00');
    await page.waitForFunction(() => /^OC-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));

    await page.click('#btn-preview');
    await page.waitForFunction(() => {
      const host = document.querySelector('#prev-area > div');
      return host && host.shadowRoot && /BORRADOR/.test(host.shadowRoot.textContent);
    }, null, { timeout: 30000 });
    assert.match(await page.evaluate(() => document.querySelector('#prev-area > div').shadowRoot.textContent), new RegExp(letras));
    await page.click('#prev-volver');
    // The preview wrote nothing.
    assert.deepEqual(await leer(`bd_control?select=id&centro_costo=eq.${dia.cc}`), []);

    await page.click('#btn-nueva');
    await page.waitForFunction(() => document.getElementById('numero-nota').textContent === 'GUARDADA / EMITIDA', null, { timeout: 30000 });
    dia.oc = (await page.textContent('#numero')).trim();
    const lineas = await leer(`bd_control?select=id,cod_prod,cant_pedida,valor_unitario,centro_costo,ruc&nro_oc=eq.${dia.oc}&order=item_nro.asc`);
    assert.deepEqual(lineas.map((l) => [l.cod_prod, numero(l.cant_pedida), numero(l.valor_unitario), l.centro_costo, l.ruc]), [
      [dia.codigoA, 10, 30, dia.cc, PROVEEDOR], [dia.codigoB, 4, 100, dia.cc, PROVEEDOR]]);
    dia.lineas = lineas.map((l) => l.id);
    // Saving the order leaves its commitment for treasury.
    const compromiso = await leer(`bd_pagos?select=tipo_movimiento,total_oc,saldo_pendiente&nro_orden=eq.${dia.oc}`);
    assert.deepEqual(compromiso.map((p) => [p.tipo_movimiento, numero(p.total_oc), numero(p.saldo_pendiente)]), [['COMPROMISO', 826, 826]]);

    const pdf = await descargar(page, '#ps-pdf');
    assert.equal(pdf.cuerpo.subarray(0, 5).toString(), '%PDF-');
    assert.match(pdf.disposicion, new RegExp(`${dia.oc}.*\\.pdf`));
    const libro = await descargar(page, '#ps-xlsx');
    assert.match(libro.disposicion, new RegExp(`${dia.oc}.*\\.xlsx`));
    const hoja = ['xl/sharedStrings.xml', 'xl/worksheets/sheet1.xml'].map((m) => String(miembroZip(libro.cuerpo, m) ?? '')).join('');
    assert.match(hoja, new RegExp(`VALVULA ${letras}`));
    await auditoriaDelPaso([
      { usuario: USUARIO, modulo: 'PADRÓN RUC/DNI', accion: /^CONSULTA$/, ref: PROVEEDOR },
      { usuario: USUARIO, modulo: 'MAESTRO DE PRODUCTOS', accion: /^CREACIÓN$/, ref: dia.codigoB },
      { usuario: USUARIO, modulo: 'ÓRDENES OC/OS', accion: /^CREACIÓN$/, ref: dia.oc },
    ]);
  });

  await paso('paso 4: tesorería paga la mitad y almacén recibe parte de una línea e imprime la NIA', async () => {
    await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(dia.oc)));
    await page.click(`button.elegir[data-nro="${dia.oc}"]`);
    assert.equal(await page.inputValue('#p-monto'), '826.00');
    await page.fill('#p-monto', '413');
    await page.fill('#p-operacion', `OP-${tag}`);
    await page.fill('#p-observacion', 'adelanto 50 %');
    await Promise.all([page.waitForEvent('load'), page.click('#btn-pagar')]);
    const pagos = await leer(`bd_pagos?select=tipo_movimiento,monto_abonado,saldo_pendiente,nro_operacion&nro_orden=eq.${dia.oc}&order=id.asc`);
    assert.deepEqual(pagos.map((p) => [p.tipo_movimiento, numero(p.monto_abonado), numero(p.saldo_pendiente), p.nro_operacion]),
      [['COMPROMISO', 0, 826, ''], ['ADELANTO', 413, 413, `OP-${tag}`]]);

    await page.goto(url('/module/almacen?q=' + encodeURIComponent(dia.oc)));
    await page.click(`button.elegir[data-id="${dia.lineas[0]}"]`);
    assert.equal(await page.inputValue('#r-cantidad'), '10.00');
    await page.fill('#r-cantidad', '6');
    await page.fill('#r-guia', `EG07-${tag}`);
    await page.click('#btn-recibir');
    await esperar(page, 'r-msg', /^✅ .* · NIA/);
    dia.nia = (await page.textContent('#r-msg')).split(' · ').pop().trim();
    await page.waitForEvent('load');
    const recepciones = await leer(`bd_almacen_movimientos?select=nia,codigo_producto,cantidad,estado&nro_oc=eq.${dia.oc}`);
    assert.deepEqual(recepciones.map((r) => [r.nia, r.codigo_producto, numero(r.cantidad), r.estado]),
      [[dia.nia, dia.codigoA, 6, 'ACTIVO']]);

    const [nota] = await Promise.all([page.waitForEvent('popup'), page.click(`#recepciones a:text-is("${dia.nia}")`)]);
    await nota.waitForLoadState('domcontentloaded');
    await nota.evaluate(() => { window.__impreso = 0; window.print = () => { window.__impreso += 1; }; });
    assert.match(await nota.textContent('#nia'), new RegExp(dia.nia));
    assert.match(await nota.textContent('#items'), new RegExp(`${dia.codigoA}[\\s\\S]*6`));
    await nota.click('#imprimir');
    assert.equal(await nota.evaluate(() => window.__impreso), 1);
    await nota.close();
    await auditoriaDelPaso([
      { usuario: USUARIO, modulo: 'TESORERÍA', accion: /^PAGO \/ ADELANTO$/, ref: dia.oc },
      { usuario: USUARIO, modulo: 'ALMACÉN', accion: new RegExp(`^INGRESO FÍSICO ${dia.nia}$`), ref: String(dia.lineas[0]) },
    ]);
  });

  await paso('paso 5: guía desde la OC por lo recibido, enviada a SUNAT y aceptada tras dos «en proceso»; PDF y CDR del registro', async () => {
    await page.goto(url('/module/guias/nueva?oc=' + encodeURIComponent(dia.oc)));
    await page.waitForFunction((n) => document.getElementById('infoOC').textContent.includes(n), dia.oc);
    assert.equal(await page.locator('#tablaItems tbody tr').count(), 2);
    await page.fill('#tablaItems tbody tr:nth-child(1) input', '6');
    await page.fill('#tablaItems tbody tr:nth-child(2) input', '0');
    await page.fill('#transRuc', AGENCIA);
    await page.press('#transRuc', 'Tab');
    await page.waitForFunction(() => document.getElementById('transRazon').value !== '');
    await page.fill('#conductorDoc', CONDUCTOR);
    await page.press('#conductorDoc', 'Tab');
    await page.waitForFunction(() => document.getElementById('conductorNombre').value !== '');
    await page.fill('#conductorLicencia', 'Q45678901');
    await page.fill('#placa', 'ABC-123');
    await page.fill('#direccionPartida', 'Av. Industrial 455 Lurin');
    await page.fill('#ubigeoPartida', '150119');
    await page.fill('#direccionLlegada', 'Av. Nicolas Ayllon 2450 Ate');
    await page.fill('#ubigeoLlegada', '150103');
    // The goods leave the firm's own warehouse, not straight from the supplier.
    await page.selectOption('#despachoDirecto', 'false');
    await page.check('#confirmar');
    await page.click('#btnRegistrar');
    await esperar(page, 'msg', /^(✅|❌)/);
    assert.match(await page.textContent('#msg'), /^✅ Despacho registrado\..* · T001-\d+$/);
    dia.guia = (await page.textContent('#msg')).split(' · ').pop();
    await page.waitForURL((u) => u.pathname === '/module/guias' && u.searchParams.get('q') === dia.guia);
    assert.deepEqual(await leer(`bd_guias?select=codigo_producto,cantidad_despachada,estado&nro_guia=eq.${dia.guia}`),
      [{ codigo_producto: dia.codigoA, cantidad_despachada: 6, estado: 'REGISTRADA INTERNA' }]);

    // SUNAT answers "still processing" to the first two status queries of this guide's ticket.
    await sandbox('/__sandbox/failure', { target: `status:${dia.guia}`, processing: 2 });
    page.removeAllListeners('dialog');
    const avisos = [];
    page.on('dialog', async (d) => { avisos.push(d.message()); await d.accept(); });
    await Promise.all([page.waitForEvent('load', { timeout: 60000 }),
                       page.click(`#guias tbody tr[data-guia="${dia.guia}"] button.enviar`)]);
    page.removeAllListeners('dialog');
    page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.dismiss(); });
    assert.equal(avisos[0], `¿Enviar o consultar ${dia.guia} mediante ApisPerú?`);
    assert.match(avisos[1], /^✅ Guía ACEPTADA SUNAT con CDR código 0/);
    const [guia] = await leer(`bd_guias?select=estado,estado_sunat,ticket_sunat,cdr_codigo&nro_guia=eq.${dia.guia}`);
    assert.equal(guia.estado_sunat, 'ACEPTADA SUNAT', JSON.stringify(guia));
    // One send, then the ticket asked three times: "still processing" twice, accepted the third.
    const { requests } = await sandbox('/__sandbox/log');
    const correlativo = `"correlativo":"${dia.guia.split('-')[1]}"`;
    assert.equal(requests.filter((e) => e.path === '/api/v1/despatch/send' && String(e.body).includes(correlativo)).length, 1);
    assert.equal(requests.filter((e) => e.path === '/api/v1/despatch/status' && String(e.query).includes(guia.ticket_sunat)).length, 3);
    assert.match(await page.locator(`#guias tbody tr[data-guia="${dia.guia}"]`).textContent(), /ACEPTADA SUNAT/);

    await Promise.all([page.waitForURL(/\/module\/guias\/gestionar\?nro=/),
                       page.locator(`#guias tbody tr[data-guia="${dia.guia}"] a`, { hasText: 'Gestionar guía' }).click()]);
    const pdf = await descargar(page, 'a:text-is("Guardar PDF")');
    assert.equal(pdf.cuerpo.subarray(0, 5).toString(), '%PDF-');
    const cdr = await descargar(page, 'a:text-is("CDR ZIP")');
    assert.equal(cdr.cuerpo.readUInt32LE(0), 0x04034b50);
    await auditoriaDelPaso([
      { usuario: USUARIO, modulo: 'GUÍAS / DESPACHOS', accion: /^REGISTRO INTERNO$/, ref: dia.guia },
      { usuario: USUARIO, modulo: 'GUÍAS GRE', accion: /^RECUPERACIÓN CDR$/, ref: dia.guia },
    ]);
  });

  await paso('paso 6: MOD01 sube la cantidad de la otra línea y conserva el pago y lo despachado', async () => {
    await page.goto(url('/module/ordenes?q=' + encodeURIComponent(dia.oc)));
    await Promise.all([page.waitForURL(/mode=mod/), page.click(`tr[data-nro="${dia.oc}"] a.a-mod`)]);
    await page.waitForFunction(() => !document.getElementById('btn-mod').disabled, null, { timeout: 30000 });
    await page.fill('#items tbody tr:nth-child(2) .cantidad', '7');
    await page.click('#btn-mod');
    await page.waitForFunction(() => document.getElementById('numero-nota').textContent === 'GUARDADA / EMITIDA', null, { timeout: 30000 });
    dia.mod = (await page.textContent('#numero')).trim();
    assert.equal(dia.mod, `${dia.oc}MOD01`);
    const lineas = await leer(`bd_control?select=cod_prod,cant_pedida,cant_despachada,saldo_pendiente_despacho&nro_oc=eq.${dia.mod}&order=item_nro.asc`);
    assert.deepEqual(lineas.map((l) => [l.cod_prod, numero(l.cant_pedida), numero(l.cant_despachada), numero(l.saldo_pendiente_despacho)]),
      [[dia.codigoA, 10, 6, 4], [dia.codigoB, 7, 0, 7]]);
    assert.match((await leer(`bd_control?select=estado_pago&nro_oc=eq.${dia.oc}`))[0].estado_pago, /REEMPLAZ/);
    await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(dia.mod)));
    const fila = page.locator('#ordenes tbody tr', { has: page.locator(`b:text-is("${dia.mod}")`) });
    // 700 + 300 more of the second line, with IGV: 1180.00; 413.00 paid carries over.
    assert.deepEqual((await fila.locator('td.num').allTextContents()).map((s) => s.trim()), ['1180.00', '413.00', '767.00']);
    await auditoriaDelPaso([{ usuario: USUARIO, modulo: 'ÓRDENES OC/OS', accion: /^MOD$/, ref: dia.mod }]);
  });

  await paso('paso 7: el kardex muestra lo recibido menos lo despachado y los libros 12.1, 13.1 e integral lo confirman en LibreOffice', async () => {
    await page.goto(url('/module/kardex?q=' + encodeURIComponent(letras)));
    const celdas = (codigo) => page.$$eval(`#productos tr:has(td b:text-is("${codigo}")) td`, (tds) => tds.map((td) => td.textContent.trim()));
    const a = await celdas(dia.codigoA);
    assert.deepEqual(a.slice(0, 6), [dia.codigoA, `TUBERIA ${letras} COBRE 7/8 PULG`, 'MTR', '6', '6', '']);
    const b = await celdas(dia.codigoB);
    // The page shows a zero as an empty cell.
    assert.ok(b.length === 0 || b[5] === '', JSON.stringify(b));

    // What each sheet must show for the product, as LibreOffice reads it: 12.1 entry, exit and
    // running balance in units; 13.1 units in and out and the running balance in soles; the summary
    // entries, exits, stock and value.
    const esperado = {
      FORMATO_12_1_SUNAT: { celdas: (f) => f.slice(-3), filas: [['6', '0', '6'], ['0', '6', '0']] },
      FORMATO_13_1_SUNAT: { celdas: (f) => [f[9], f[12], f.at(-1)], filas: [['6', '0', '180'], ['0', '6', '0']] },
      RESUMEN_STOCK: { celdas: (f) => f.slice(3), filas: [['6', '6', '0', '0']] },
    };
    const libros = {};
    for (const [selector, nombre] of [['#dl-121', 'l121'], ['#dl-131', 'l131'], ['#dl-libro', 'integral']])
      libros[nombre] = (await descargar(page, selector)).cuerpo;
    const leidos = hojasLibreOffice(libros);
    const hojas = { l121: ['FORMATO_12_1_SUNAT'], l131: ['FORMATO_13_1_SUNAT'],
                    integral: ['FORMATO_12_1_SUNAT', 'FORMATO_13_1_SUNAT', 'RESUMEN_STOCK'] };
    for (const [nombre, leidas] of Object.entries(leidos)) {
      assert.deepEqual(Object.keys(leidas).sort(), hojas[nombre], nombre);
      for (const [hoja, filas] of Object.entries(leidas)) {
        const delProducto = filas.filter((f) => f.includes(dia.codigoA));
        assert.deepEqual(delProducto.map(esperado[hoja].celdas), esperado[hoja].filas, `${nombre} ${hoja}`);
      }
    }
  });

  await paso('paso 8: el backup lógico del administrador guarda cada fila que escribió el día', async () => {
    await admin.goto(url('/admin/backup'));
    const [descarga] = await Promise.all([admin.waitForEvent('download'), admin.click('a[href="/admin/backup.zip"]')]);
    const zip = fs.readFileSync(await descarga.path());
    const tabla = (t) => JSON.parse(miembroZip(zip, `${t}.json`).toString()) ?? [];
    const ids = (filas) => filas.map((f) => f.id).sort((x, y) => x - y);
    const esperadas = {
      bd_usuarios: await leer(`bd_usuarios?select=id&usuario=eq.${USUARIO}`),
      bd_proyectos: await leer(`bd_proyectos?select=id&cc=eq.${dia.cc}`),
      bd_maestros: await leer(`bd_maestros?select=id&codigo_prod=in.(${dia.codigoA},${dia.codigoB})`),
      bd_control: await leer(`bd_control?select=id&nro_oc=in.(${dia.oc},${dia.mod})`),
      bd_pagos: await leer(`bd_pagos?select=id&nro_orden=in.(${dia.oc},${dia.mod})`),
      bd_almacen_movimientos: await leer(`bd_almacen_movimientos?select=id&nro_oc=in.(${dia.oc},${dia.mod})`),
      bd_guias: await leer(`bd_guias?select=id&nro_guia=eq.${dia.guia}`),
      // The submission keys are the database functions' own: no user reads them, nor the backup.
      bd_auditoria: await leer(`bd_auditoria?select=id&usuario=eq.${USUARIO}&modulo=neq.${encodeURIComponent('ENVÍO')}`),
    };
    for (const [t, filas] of Object.entries(esperadas)) {
      assert.ok(filas.length > 0, `${t}: el día no dejó filas`);
      const enZip = new Set(ids(tabla(t)));
      assert.deepEqual(ids(filas).filter((id) => !enZip.has(id)), [], `${t}: filas del día fuera del backup`);
    }
    assert.deepEqual(tabla('bd_auditoria').filter((f) => f.modulo === 'ENVÍO'), [], 'claves de envío en el backup');
    await auditoriaDelPaso([{ usuario: process.env.QUIRSOLA_ADMIN_USER.toUpperCase(), modulo: 'BACKUP', accion: /EXPORTAR BACKUP/ }]);
    assert.deepEqual(errores, []);
  });
});
