// What staff do by mistake on their first days, in Chromium at 1366×768: a double click on a
// button that writes records once, amounts are read as the pages show them, a write whose answer
// is lost is never reported unsaved, and a second press on a slow export is told to wait.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, signIn, url } from './harness.mjs';
import { insertar, leer, sembrarOrden } from './guias_datos.mjs';

// Numbers of this run only, so rows other tests leave in the stack do not matter.
const tag = String(Date.now() % 100000).padStart(5, '0');
const KEY_FORMA = /^[A-Za-z0-9_-]{16,64}$/;

let browser;
let page;

// A signed-in page at the size staff use; its prompts take the answers queued in page.respuestas,
// the rest of its dialogs are recorded and dismissed.
async function paginaDePersonal() {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const p = await context.newPage();
  p.dialogs = [];
  p.respuestas = [];
  p.on('dialog', async (d) => {
    p.dialogs.push(d.message());
    if (d.type() === 'prompt' && p.respuestas.length) await d.accept(p.respuestas.shift());
    else if (d.type() === 'confirm') await d.accept();
    else await d.dismiss();
  });
  await signIn(p);
  return p;
}

// The POSTs the page sends to one route, as they leave.
function enviados(p, ruta) {
  const lista = [];
  p.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === ruta) lista.push(r);
  });
  return lista;
}

const texto = (p, sel) => p.textContent(sel).then((t) => t.trim());
const esperarTexto = (p, sel, re) =>
  p.waitForFunction(({ sel, src }) => new RegExp(src).test(document.querySelector(sel)?.textContent ?? ''),
    { sel, src: re.source }, { timeout: 30000 });

// Waits for a condition of this side (a dialog seen, a request sent), checking as events arrive.
async function hasta(cond, que) {
  for (let i = 0; !cond(); i += 1) {
    if (i > 600) throw new Error(`no llegó: ${que}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let ordenes = 0;
// A current OC with one line of the given total, as the order creation leaves it for treasury.
async function ordenParaPagar(total) {
  ordenes += 1;
  const nro = `OC-2032-${String((Number(tag) + ordenes * 7919) % 90000 + 10000)}`;
  await insertar('bd_control', [{
    item_nro: 1, nro_oc: nro, fecha: '10/12/2026', ruc: '20100070970', cliente: 'PROVEEDOR ANDINO S.A.C.',
    proyecto: 'Torre Norte', centro_costo: '1-001-2032', cod_prod: 'MAT-1', descripcion: 'MATERIAL', um: 'UND',
    cant_pedida: 1, valor_unitario: total, moneda: 'SOLES', tipo_orden: 'OC', total_con_igv: total, total_pagado: 0,
    saldo_pendiente_pago: total, estado_pago: 'PENDIENTE',
  }]);
  return nro;
}
const pagosDe = async (nro) => (await leer(`bd_pagos?select=tipo_movimiento,monto_abonado,nro_operacion&nro_orden=eq.${nro}&order=id.asc`))
  .map((r) => [r.tipo_movimiento, Number(r.monto_abonado), r.nro_operacion]);
const recepcionesDe = async (nro) => (await leer(`bd_almacen_movimientos?select=cantidad,estado&nro_oc=eq.${nro}&order=id.asc`))
  .map((r) => [Number(r.cantidad), r.estado]);

async function elegirOrden(p, nro) {
  await p.goto(url('/module/tesoreria?q=' + encodeURIComponent(nro)));
  await p.click(`button.elegir[data-nro="${nro}"]`);
}
async function elegirLinea(p, orden) {
  await p.goto(url('/module/almacen?q=' + encodeURIComponent(orden.nro)));
  await p.click(`button.elegir[data-id="${orden.ids[0]}"]`);
}

before(async () => {
  browser = await launch();
  page = await paginaDePersonal();
});
after(async () => { await browser?.close(); });

test('Tesorería: un doble clic en REGISTRAR PAGO registra un solo pago, y el botón vuelve con el error', async () => {
  const nro = await ordenParaPagar(3000);
  await elegirOrden(page, nro);
  const pedidos = enviados(page, '/api/tesoreria/pago');

  // What is not an amount, or could be two, never leaves the page.
  for (const [monto, re] of [['1,010', /ambiguo/], ['12abc', /no es un monto válido/]]) {
    await page.fill('#p-monto', monto);
    await page.click('#btn-pagar');
    await esperarTexto(page, '#p-msg', re);
  }
  assert.equal(pedidos.length, 0);

  // A refusal gives the button back with its own label.
  await page.fill('#p-monto', 'S/ 99,999.00');
  await page.click('#btn-pagar');
  await esperarTexto(page, '#p-msg', /^❌ .*supera el saldo/);
  assert.equal(await page.isEnabled('#btn-pagar'), true);
  assert.equal(await texto(page, '#btn-pagar'), '✓ REGISTRAR PAGO');

  await page.fill('#p-monto', 'S/ 1,000.00');
  await page.fill('#p-operacion', `OP-${tag}`);
  await page.dblclick('#btn-pagar');
  await esperarTexto(page, '#p-msg', /^✅ Pago registrado/);
  // Until the page reloads the button takes no further press.
  assert.equal(await page.isDisabled('#btn-pagar'), true);
  await page.waitForEvent('load');
  assert.equal(pedidos.length, 2, 'el rechazo y el pago');
  assert.deepEqual(await pagosDe(nro), [['ADELANTO', 1000, `OP-${tag}`]]);
  const [rechazo, pago] = pedidos.map((r) => r.headers()['idempotency-key']);
  assert.match(pago, KEY_FORMA);
  assert.equal(rechazo, pago, 'the refused try and its retry are one form');
});

test('Tesorería: CORREGIR / EXTORNAR lee "1,010.00" como 1010 y rechaza "1,010" antes de enviar', async () => {
  const nro = await ordenParaPagar(2124);
  await elegirOrden(page, nro);
  const pedidos = enviados(page, '/api/tesoreria/ajuste');

  page.respuestas.push('1,010');
  await page.click('#btn-ajustar');
  await esperarTexto(page, '#p-msg', /ambiguo/);
  assert.equal(pedidos.length, 0);
  assert.equal(await page.isEnabled('#btn-ajustar'), true);

  page.respuestas.push('1,010.00', 'CORRECCIÓN E2E');
  await Promise.all([page.waitForEvent('load'), page.click('#btn-ajustar')]);
  assert.equal(pedidos.length, 1);
  const [linea] = await leer(`bd_control?select=total_pagado,saldo_pendiente_pago&nro_oc=eq.${nro}`);
  assert.deepEqual([Number(linea.total_pagado), Number(linea.saldo_pendiente_pago)], [1010, 1114]);

  // The paid total as the page now shows it, typed back, is the amount it is.
  await page.click(`button.elegir[data-nro="${nro}"]`);
  page.respuestas.push('S/ 2,124.00', 'CORRECCIÓN E2E');
  await Promise.all([page.waitForEvent('load'), page.click('#btn-ajustar')]);
  const [otra] = await leer(`bd_control?select=total_pagado&nro_oc=eq.${nro}`);
  assert.equal(Number(otra.total_pagado), 2124);
});

test('Almacén: un doble clic en REGISTRAR RECEPCIÓN / NIA registra una sola recepción', async () => {
  const orden = await sembrarOrden([{ cod: `ACE-${tag}`, saldo: 10 }]);
  await elegirLinea(page, orden);
  const pedidos = enviados(page, '/api/almacen/recepcion');
  await page.fill('#r-cantidad', '5,00');
  await page.fill('#r-guia', `EG07-${tag}`);
  await page.dblclick('#btn-recibir');
  await esperarTexto(page, '#r-msg', /^✅ .* · NIA/);
  assert.equal(await page.isDisabled('#btn-recibir'), true);
  await page.waitForEvent('load');
  assert.equal(pedidos.length, 1);
  assert.deepEqual(await recepcionesDe(orden.nro), [[5, 'ACTIVO']]);
});

test('Usuarios: un doble clic en GUARDAR guarda una vez y nunca muestra el inglés de la base', async () => {
  await page.goto(url('/admin/usuarios'));
  const pedidos = enviados(page, '/api/admin/usuarios/guardar');
  await page.fill('#fUsuario', `DOBLE${tag}`);
  await page.fill('#fNombre', 'Usuario de una pulsación');
  await page.fill('#fClave', `Una-Pulsacion-${tag}`);
  // Every text the message box takes until the page reloads.
  await page.evaluate(() => {
    window.textosMsg = [];
    new MutationObserver(() => window.textosMsg.push(document.getElementById('msg').textContent))
      .observe(document.getElementById('msg'), { childList: true, characterData: true, subtree: true });
  });
  await page.dblclick('#btnGuardar');
  await esperarTexto(page, '#msg', /^✅ /);
  const textos = await page.evaluate(() => window.textosMsg);
  await page.waitForEvent('load');
  assert.equal(pedidos.length, 1);
  assert.ok(textos.length > 0);
  for (const t of textos) assert.doesNotMatch(t, /duplicate key|violates|constraint/i);
  assert.equal((await leer(`bd_usuarios?select=id&usuario=eq.DOBLE${tag}`)).length, 1);
});

test('Movimientos internos: "1,500.00" en la cantidad y un doble clic en REGISTRAR dejan un solo NI de 1500', async () => {
  const orden = await sembrarOrden([{ cod: `KAR-${tag}`, saldo: 2000 }]);
  await page.goto(url('/module/kardex/movimientos'));
  const pedidos = enviados(page, '/api/kardex/movimiento');
  await page.fill('#f-oc', orden.nro);
  await page.click('#b-cargar');
  const caja = `#items input.cantidad[data-id="${orden.ids[0]}"]`;
  await page.waitForSelector(caja);

  await page.fill(caja, '1,500');
  await page.click('#b-registrar');
  await esperarTexto(page, '#msg', /ambiguo/);
  assert.equal(pedidos.length, 0);

  await page.fill(caja, '1,500.00');
  await page.dblclick('#b-registrar');
  await esperarTexto(page, '#msg', /^✅ /);
  await page.waitForEvent('load');
  assert.equal(pedidos.length, 1);
  const notas = await leer(`bd_kardex_movimientos?select=cantidad&nro_oc=eq.${orden.nro}`);
  assert.deepEqual(notas.map((n) => Number(n.cantidad)), [1500]);
});

// The write goes out and is stored, and its answer never comes back whole: the connection is cut,
// or something other than the interface answers.
const perdidas = [
  ['la conexión se corta', (route) => route.abort('connectionreset')],
  ['responde algo que no es la interfaz', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad Gateway</h1>' })],
];
const pantallas = [
  {
    nombre: 'el pago', ruta: '/api/tesoreria/pago', boton: '#btn-pagar', msg: '#p-msg',
    preparar: async (p) => { const nro = await ordenParaPagar(100000); await elegirOrden(p, nro); await p.fill('#p-monto', '100'); return nro; },
    filas: pagosDe,
  },
  {
    nombre: 'la recepción', ruta: '/api/almacen/recepcion', boton: '#btn-recibir', msg: '#r-msg',
    preparar: async (p) => {
      const orden = await sembrarOrden([{ cod: `PER-${tag}`, saldo: 10 }]);
      await elegirLinea(p, orden);
      await p.fill('#r-cantidad', '1');
      return orden.nro;
    },
    filas: recepcionesDe,
  },
  {
    nombre: 'la edición de un producto', ruta: '/api/productos/editar', boton: '#ed-guardar', msg: '#ed-msg',
    preparar: async (p) => {
      const codigo = `PEE${tag}${String(++productos).padStart(1, '0')}`;
      await insertar('bd_maestros', [{ tipo_registro: 'PRODUCTO', codigo_prod: codigo, descripcion: `CODO ${codigo}`, um: 'NIU',
                                       proveedor: '', modelo_medida: '' }]);
      await p.goto(url(`/module/productos?q=${codigo}`));
      await p.click('button.editar');
      await p.fill('#ed-modelo', '3/4 PULG');
      return codigo;
    },
    filas: (codigo) => leer(`bd_maestros?select=id&codigo_prod=eq.${codigo}&modelo_medida=eq.${encodeURIComponent('3/4 PULG')}`),
  },
  {
    nombre: 'la edición de un C.C.', ruta: '/api/proyectos/editar', boton: '#btnGuardar', msg: '#msg',
    preparar: async (p) => {
      const cc = `10${String((Number(tag) + ++centros * 17) % 10000).padStart(4, '0')}-PE-2031`;
      await insertar('bd_proyectos', [{ cc, ruc_dni: '20509876543', cliente: 'CONSTRUCTORA PACHACAMAC S.A.', proyecto_hvac: 'CHILLER',
                                        vendedor: 'LUIS', responsable: 'LUIS' }]);
      await p.goto(url('/module/proyectos/editar?cc=' + encodeURIComponent(cc)));
      await p.fill('#proyecto', `chiller perdido ${cc}`);
      await p.fill('#margen', '0.2');
      return cc;
    },
    filas: (cc) => leer(`bd_proyectos?select=id&proyecto_hvac=eq.${encodeURIComponent(`CHILLER PERDIDO ${cc}`)}`),
  },
  {
    nombre: 'la importación EG07', ruta: '/api/guias/eg07/import', boton: '#btnImportar', msg: '#resultado',
    preparar: async (p) => {
      // A guide of this run's own number, from the sample file of the import's suite.
      const nro = `EG07-${String((Number(tag) * 10 + ++guias) % 100000000).padStart(8, '0')}`;
      const xml = fs.readFileSync(new URL('../tests/fixtures/eg07/guia_valida.xml', import.meta.url), 'utf8')
        .replace('eg07-00000123', nro.toLowerCase());
      const archivo = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qz-eg07-')), 'guia.xml');
      fs.writeFileSync(archivo, xml);
      xmlElegido = xml;
      await p.goto(url('/module/guias/eg07'));
      await p.setInputFiles('#archivos', archivo);
      return nro;
    },
    // Playwright hands an intercepted upload on without its files' bytes: the request goes to the
    // program with the page's own headers (its key, its session) and the file the page chose.
    reenviar: (pedido) => {
      const limite = '----qzE2E' + tag;
      const cuerpo = `--${limite}\r\nContent-Disposition: form-data; name="files"; filename="guia.xml"\r\n` +
        `Content-Type: text/xml\r\n\r\n${xmlElegido}\r\n--${limite}--\r\n`;
      return { headers: { ...pedido.headers(), 'content-type': `multipart/form-data; boundary=${limite}` },
               postData: Buffer.from(cuerpo, 'utf8') };
    },
    // One guide, whatever its lines.
    filas: async (nro) => [...new Set((await leer(`bd_guias?select=nro_guia&nro_guia=eq.${nro}`)).map((g) => g.nro_guia))],
  },
];
let productos = 0, centros = 0, guias = 0, xmlElegido = '';

test('una escritura guardada cuya respuesta se pierde nunca se informa como no guardada, y su reintento lleva la misma clave', async (t) => {
  for (const pantalla of pantallas) {
    for (const [como, perder] of perdidas) {
      await t.test(`${pantalla.nombre}: ${como}`, async () => {
        const p = await paginaDePersonal();
        try {
          const nro = await pantalla.preparar(p);
          const claves = [];
          let guardada = false;
          await p.route(`**${pantalla.ruta}`, async (route) => {
            claves.push(route.request().headers()['idempotency-key']);
            if (guardada) return route.abort('connectionreset');  // the retry is only looked at
            const respuesta = await route.fetch(pantalla.reenviar?.(route.request()));
            await respuesta.body();
            guardada = true;
            return perder(route);
          });
          await p.click(pantalla.boton);
          await esperarTexto(p, pantalla.msg, /puede haberse guardado/);
          const aviso = await texto(p, pantalla.msg);
          assert.doesNotMatch(aviso, /No se pudo (registrar|guardar)|no se guardó/i);
          assert.equal((await pantalla.filas(nro)).length, 1, 'the write was stored');
          assert.equal(await p.isEnabled(pantalla.boton), true);

          await p.evaluate((sel) => { document.querySelector(sel).textContent = ''; }, pantalla.msg);
          await p.click(pantalla.boton);
          await esperarTexto(p, pantalla.msg, /puede haberse guardado/);
          assert.equal(claves.length, 2);
          assert.match(claves[0], KEY_FORMA);
          assert.equal(claves[1], claves[0], 'the retry carries the key of the first try');
        } finally {
          await p.context().close();
        }
      });
    }
  }
});

test('una exportación lenta muestra que trabaja, avisa al terminar y pide esperar a un segundo clic', async () => {
  const p = await paginaDePersonal();
  try {
    await p.goto(url('/module/proyectos'));
    let soltar;
    const suelta = new Promise((resolve) => { soltar = resolve; });
    const pedidos = [];
    await p.route('**/module/proyectos/export.csv*', async (route) => {
      pedidos.push(route.request());
      await suelta;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, message: 'Guardado en: /tmp/proyectos.csv' }) });
    });
    await p.click('#exportar');
    await esperarTexto(p, '#qz-aviso-trabajo', /Preparando el archivo/);
    await p.click('#exportar');
    await esperarTexto(p, '#qz-aviso-trabajo', /^Espere/);
    assert.equal(pedidos.length, 1);
    soltar();
    await esperarTexto(p, '#qz-aviso-trabajo', /Listo\. Guardado en: \/tmp\/proyectos\.csv/);
    await hasta(() => p.dialogs.length > 0, 'el aviso de guardado');
    assert.deepEqual(p.dialogs, ['Guardado en: /tmp/proyectos.csv']);
  } finally {
    await p.context().close();
  }
});
