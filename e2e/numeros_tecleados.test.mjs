// What staff type in a number box is what is stored, in Chromium at 1366×768: a weight or a margin
// with a decimal comma, an amount in another currency than the order's, a negative discount or
// quantity refused before anything is sent; the kardex rate reaching the books; and the buttons that
// pay for an official look-up taking one press per look-up.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { launch, miembroZip, rest, signIn, url } from './harness.mjs';
import { AGENCIA, CLIENTE, CONDUCTOR, PROVEEDOR, guardarTokenPadron, insertar, leer, sembrarOrden } from './guias_datos.mjs';

// Numbers of this run only, so rows other tests leave in the stack do not matter.
const tag = String(Date.now() % 100000).padStart(5, '0');

let browser;
let page;

before(async () => {
  browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  page = await context.newPage();
  page.dialogs = [];
  // What a test types into the page's next prompts, in order.
  page.tecleos = [];
  page.on('dialog', async (d) => {
    if (d.type() === 'prompt' && page.tecleos.length > 0) { await d.accept(page.tecleos.shift()); return; }
    page.dialogs.push(d.message());
    if (d.type() === 'confirm') await d.accept(); else await d.dismiss();
  });
  await signIn(page);
  assert.equal(await guardarTokenPadron(page), 200);
});
after(async () => { await browser?.close(); });

// The POSTs the page sends to one route, as they leave.
function enviados(ruta) {
  const lista = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === ruta) lista.push(r);
  });
  return lista;
}
const esperarTexto = (sel, re) =>
  page.waitForFunction(({ sel, src }) => new RegExp(src).test(document.querySelector(sel)?.textContent ?? ''),
    { sel, src: re.source }, { timeout: 30000 });

// The official RUC look-ups the stack's sandbox received for one document.
function consultasDe(doc) {
  return new Promise((resolve, reject) => {
    const ca = process.env.QUIRSOLA_CA_FILE ? readFileSync(process.env.QUIRSOLA_CA_FILE) : undefined;
    https.get(process.env.QUIRSOLA_SANDBOX_URL + '/__sandbox/log', { ca }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(body).requests.filter((r) => r.path === `/api/v1/ruc/${doc}`).length);
        } catch (e) { reject(e); }
      });
    }).on('error', reject);
  });
}

// Holds the page's requests to a route until soltar() is called, so the busy state can be seen;
// soltar waits for the first request to arrive and for every held one to go on.
async function retener(patron) {
  let soltar, llego;
  const suelta = new Promise((resolve) => { soltar = resolve; });
  const primera = new Promise((resolve) => { llego = resolve; });
  const seguidas = [];
  await page.route(patron, (route) => {
    llego();
    seguidas.push(suelta.then(() => route.continue()));
  });
  return {
    soltar: async () => {
      await primera;
      soltar();
      await Promise.all(seguidas);
      await page.unroute(patron);
    },
  };
}

test('Guía: el peso "12,5" se guarda como 12.5 kg; un peso ilegible y una cantidad negativa se rechazan sin enviar', async () => {
  const oc = await sembrarOrden([{ cod: `PES-${tag}-A`, saldo: 10 }, { cod: `PES-${tag}-B`, saldo: 5 }]);
  const posts = enviados('/api/guias/nueva');
  await page.goto(url('/module/guias/nueva'));
  await page.fill('#buscarOC', oc.nro);
  await page.press('#buscarOC', 'Enter');
  await page.locator('#listaOC .oc', { hasText: oc.nro }).click();
  await page.waitForFunction((n) => document.getElementById('infoOC').textContent.includes(n), oc.nro);

  await page.fill('#transRuc', AGENCIA);
  await page.press('#transRuc', 'Tab');
  await page.waitForFunction(() => document.getElementById('transRazon').value !== '');
  await page.fill('#conductorDoc', CONDUCTOR);
  await page.press('#conductorDoc', 'Tab');
  await page.waitForFunction(() => document.getElementById('conductorNombre').value !== '');
  await page.fill('#conductorLicencia', 'Q45678901');
  await page.fill('#placa', 'ABC-123');
  await page.fill('#direccionPartida', 'Cal. Las Peñas 301 Miraflores');
  await page.fill('#ubigeoPartida', '150122');
  await page.fill('#direccionLlegada', 'Av. Nicolas Ayllon 2450 Ate');
  await page.fill('#ubigeoLlegada', '150103');
  await page.check('#confirmar');

  // A negative quantity is refused with its reason, never dropped while the other line is sent.
  await page.fill('#tablaItems tbody tr:nth-child(2) input', '-5');
  await page.click('#btnRegistrar');
  await esperarTexto('#msg', /^❌/);
  assert.equal(await page.textContent('#msg'), `❌ Cantidad de PES-${tag}-B: «-5» no puede ser negativo`);
  await page.fill('#tablaItems tbody tr:nth-child(2) input', '0,5');

  for (const [peso, error] of [['abc', '❌ Peso KGM: «abc» no es un número válido'], ['', '❌ Peso KGM: Ingrese una cantidad'],
                               ['-1', '❌ Peso KGM: «-1» no puede ser negativo'],
                               // A lone mark before three digits: 1.5 kg to some, 1500 kg to others.
                               ['1.500', '❌ Peso KGM: «1.500» es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00'],
                               ['1,500', '❌ Peso KGM: «1,500» es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00'],
                               // A weight keeps a quantity's four decimals, as the program does.
                               ['1,23456', '❌ Peso KGM admite hasta 4 decimales']]) {
    await page.fill('#peso', peso);
    await page.click('#btnRegistrar');
    await page.waitForFunction((e) => document.getElementById('msg').textContent === e, error);
  }
  assert.equal(posts.length, 0, 'nada se envía mientras una caja no se lee');

  await page.fill('#peso', '12,5');
  await page.click('#btnRegistrar');
  await esperarTexto('#msg', /^(✅|❌|⚠️)/);
  const mensaje = await page.textContent('#msg');
  assert.match(mensaje, /^✅ .* · T001-\d+$/);
  assert.equal(posts.length, 1);
  assert.equal(posts[0].postDataJSON().peso, 12.5);
  const nroGuia = mensaje.split(' · ').pop();
  const guias = await leer(`bd_guias?select=codigo_producto,cantidad_despachada,peso_total&nro_guia=eq.${nroGuia}&order=id.asc`);
  assert.deepEqual(guias, [
    { codigo_producto: `PES-${tag}-A`, cantidad_despachada: 10, peso_total: 12.5 },
    { codigo_producto: `PES-${tag}-B`, cantidad_despachada: 0.5, peso_total: 12.5 },
  ]);
});

test('Proyecto: el margen "0,30" se guarda como 0.30, uno ilegible se rechaza, y la edición rechaza una venta negativa', async () => {
  const codigo = `CC-NUM-${tag}-2026`;
  const posts = enviados('/api/proyectos/nuevo');
  await page.goto(url('/module/proyectos/nuevo'));
  await page.fill('#responsable', 'JEFE PLANTA');
  await page.waitForFunction(() => /^10\d{4}-JP-\d{4}$/.test(document.getElementById('cc').value));
  await page.fill('#cc', codigo);
  await page.fill('#ruc', CLIENTE);
  await page.press('#ruc', 'Tab');
  await page.waitForFunction(() => document.getElementById('cliente').value === 'FRIO ANDINO S.A.C.');
  await page.fill('#proyecto', 'chiller numeros');
  await page.fill('#soles', '1,250.50');

  for (const [margen, error] of [['abc', '❌ Margen inicial: «abc» no es un número válido'], ['', '❌ Margen inicial: Ingrese el margen inicial'],
                                 ['-0,1', '❌ Margen inicial: «-0,1» no puede ser negativo']]) {
    await page.fill('#margen', margen);
    await page.click('#btnGuardar');
    await page.waitForFunction((e) => document.getElementById('msg').textContent === e, error);
  }
  await page.fill('#margen', '0.25');
  await page.fill('#dolares', 'S/ 100');
  await page.click('#btnGuardar');
  await page.waitForFunction(() => document.getElementById('msg').textContent ===
    '❌ Venta USD: «S/ 100» está en soles y la venta es en dólares');
  assert.equal(posts.length, 0);

  await page.fill('#dolares', '0');
  await page.fill('#margen', '0,30');
  await page.click('#btnGuardar');
  await esperarTexto('#msg', /^✅/);
  assert.equal(posts.length, 1);
  await page.waitForURL((u) => u.pathname === '/module/proyectos');
  const [fila] = await leer(`bd_proyectos?select=margen_inicial,soles,dolares&cc=eq.${codigo}`);
  assert.deepEqual(fila, { margen_inicial: 0.3, soles: 1250.5, dolares: 0 });

  await page.goto(url('/module/proyectos/editar?cc=' + encodeURIComponent(codigo)));
  assert.equal(await page.inputValue('#margen'), '0.3');
  const ediciones = enviados('/api/proyectos/editar');
  await page.fill('#soles', '-5');
  await page.click('#btnGuardar');
  await page.waitForFunction(() => document.getElementById('msg').textContent === '❌ Venta PEN: «-5» no puede ser negativo');
  assert.equal(ediciones.length, 0);
  // The server refuses it too, whatever sends it.
  const r = await page.evaluate(async (id) => {
    const res = await fetch('/api/proyectos/editar', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Idempotency-Key': 'e2e-venta-negativa-' + id },
      body: JSON.stringify({ id, cc: document.getElementById('cc').value, ruc: document.getElementById('ruc').value,
        cliente: '', proyecto: 'x', responsable: '', mercado: '', dolares: 0, soles: -5, margen: 0.3, doc_aprob: '' }) });
    return { status: res.status, body: await res.json() };
  }, Number(await page.getAttribute('#app', 'data-id')));
  assert.deepEqual(r, { status: 400, body: { ok: false, error: 'La venta no puede ser negativa' } });
  const [despues] = await leer(`bd_proyectos?select=soles&cc=eq.${codigo}`);
  assert.equal(despues.soles, 1250.5);
});

test('Tesorería: "US$ 15.5" en una orden en soles se rechaza sin enviar; "15,5" se registra como 15.50', async () => {
  const nro = `OC-2033-${tag}`;
  await insertar('bd_control', [{
    item_nro: 1, nro_oc: nro, fecha: '10/12/2026', ruc: PROVEEDOR, cliente: 'CONSTRUCTORA PACHACAMAC S.A.',
    proyecto: 'Torre Norte', centro_costo: '1-001-2033', cod_prod: 'MAT-1', descripcion: 'MATERIAL', um: 'UND',
    cant_pedida: 1, valor_unitario: 100, moneda: 'SOLES', tipo_orden: 'OC', total_con_igv: 100, total_pagado: 0,
    saldo_pendiente_pago: 100, estado_pago: 'PENDIENTE',
  }]);
  const posts = enviados('/api/tesoreria/pago');
  await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(nro)));
  await page.click(`button.elegir[data-nro="${nro}"]`);
  for (const [monto, error] of [['US$ 15.5', '❌ Monto a aplicar: «US$ 15.5» está en dólares y la orden es en soles'],
                                ['-15', '❌ Monto a aplicar: «-15» no puede ser negativo'],
                                ['1.500', '❌ Monto a aplicar: «1.500» es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00'],
                                ['5.000', '❌ Monto a aplicar: «5.000» es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00'],
                                // What the database would refuse, in its words and before sending.
                                ['0,00001', '❌ El monto admite hasta 2 decimales'],
                                ['1,0055', '❌ El monto admite hasta 2 decimales'],
                                // Counted on the digits typed, not on the double they make (100).
                                ['99.999999999999999', '❌ El monto admite hasta 2 decimales'],
                                ['10000000000000', '❌ El monto supera 9,999,999,999,999.99, la mayor cifra que el sistema guarda exacta']]) {
    await page.fill('#p-monto', monto);
    await page.click('#btn-pagar');
    await page.waitForFunction((e) => document.getElementById('p-msg').textContent === e, error);
  }
  await page.fill('#p-monto', '15,5');
  await page.fill('#p-porcentaje', '1.23456');
  await page.click('#btn-pagar');
  await page.waitForFunction((e) => document.getElementById('p-msg').textContent === e, '❌ El % tributario admite hasta 2 decimales');
  await page.fill('#p-porcentaje', '1234.56');
  await page.click('#btn-pagar');
  await page.waitForFunction((e) => document.getElementById('p-msg').textContent === e,
    '❌ El porcentaje tributario debe estar entre 0 y 100');
  await page.fill('#p-porcentaje', '0');
  assert.equal(posts.length, 0);
  assert.deepEqual(await leer(`bd_pagos?select=id&nro_orden=eq.${nro}&monto_abonado=gt.0`), []);

  // The adjustment prompt reads the same way: "5.000" is not taken for five.
  const ajustes = enviados('/api/tesoreria/ajuste');
  for (const nuevo of ['5.000', '1.500']) {
    page.tecleos.push(nuevo);
    await page.click('#btn-ajustar');
    await page.waitForFunction((e) => document.getElementById('p-msg').textContent === e,
      `❌ «${nuevo}» es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00`);
  }
  assert.equal(ajustes.length, 0);
  assert.deepEqual(await leer(`bd_pagos?select=id&nro_orden=eq.${nro}&tipo_movimiento=neq.COMPROMISO`), []);

  await page.fill('#p-monto', 'S/ 15,5');
  await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click('#btn-pagar')]);
  assert.equal(posts.length, 1);
  assert.equal(posts[0].postDataJSON().monto, 15.5);
  const pagos = await leer(`bd_pagos?select=monto_abonado&nro_orden=eq.${nro}&monto_abonado=gt.0`);
  assert.deepEqual(pagos.map((p) => Number(p.monto_abonado)), [15.5]);
});

test('Orden: un descuento negativo o un precio en otra moneda se rechazan antes de guardar; el SUNAT consulta una vez por pulsación', async () => {
  const posts = enviados('/api/ordenes/nueva');
  const consultas = enviados('/api/padron/consultar');
  await page.goto(url('/module/ordenes/nueva'));
  await page.selectOption('#tipo', 'OS');
  await page.fill('#cc', `1-${tag}-2026`);
  await page.fill('#proyecto', 'Obra numeros');
  await page.fill('#items tbody tr:first-child .descripcion', 'mantenimiento de chiller');
  await page.fill('#items tbody tr:first-child .precio', '100');

  // The SUNAT button: leaving the box and a triple click are one paid look-up, the button busy meanwhile.
  const antes = await consultasDe(PROVEEDOR);
  const retenida = await retener('**/api/padron/consultar');
  await page.fill('#prov-ruc', PROVEEDOR);
  await page.click('#prov-sunat', { clickCount: 3 });
  await page.waitForFunction(() => document.getElementById('prov-sunat').textContent === 'Procesando…');
  assert.equal(await page.isDisabled('#prov-sunat'), true);
  await retenida.soltar();
  await page.waitForFunction(() => document.getElementById('prov-nombre').value === 'CONSTRUCTORA PACHACAMAC S.A.');
  await page.waitForFunction(() => document.getElementById('prov-sunat').textContent === 'SUNAT');
  assert.equal(consultas.length, 1);
  assert.equal(await consultasDe(PROVEEDOR), antes + 1);

  for (const [caja, valor, error] of [
    ['#descuento', '-5', 'Descuento: «-5» no puede ser negativo'],
    ['#descuento', 'US$ 5', 'Descuento: «US$ 5» está en dólares y la orden es en soles'],
    ['#items tbody tr:first-child .precio', 'US$ 100', 'Precio del ítem 1: «US$ 100» está en dólares y la orden es en soles'],
    ['#items tbody tr:first-child .precio', '-100', 'Precio del ítem 1: «-100» no puede ser negativo'],
    ['#items tbody tr:first-child .cantidad', '-1', 'Cantidad del ítem 1: «-1» no puede ser negativo'],
    ['#items tbody tr:first-child .cantidad', '', 'Cantidad del ítem 1: Ingrese una cantidad'],
    // What the program would refuse, in its words, before sending.
    ['#items tbody tr:first-child .precio', '100,00005', 'El precio del ítem 1 admite hasta 4 decimales'],
    ['#items tbody tr:first-child .cantidad', '0,00001', 'La cantidad del ítem 1 admite hasta 4 decimales'],
    ['#items tbody tr:first-child .cantidad', '5.0000000000000001', 'La cantidad del ítem 1 admite hasta 4 decimales'],
    ['#items tbody tr:first-child .cantidad', '100000000000', 'La cantidad del ítem 1 supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta'],
    ['#descuento', '0.125', 'El descuento admite hasta 2 decimales'],
  ]) {
    const antes = await page.inputValue(caja);
    await page.fill(caja, valor);
    await page.click('#btn-nueva');
    await page.waitForFunction((e) => document.getElementById('msg').textContent === e, error);
    await page.fill(caja, antes);
  }
  assert.equal(posts.length, 0, 'ninguna orden se envía con una caja rechazada');
  // In a dollar order the dollar price is its own.
  await page.selectOption('#moneda', 'DOLARES');
  await page.fill('#items tbody tr:first-child .precio', 'US$ 100');
  await page.fill('#descuento', 'S/ 5');
  await page.click('#btn-nueva');
  await page.waitForFunction(() => document.getElementById('msg').textContent === 'Descuento: «S/ 5» está en soles y la orden es en dólares');
  assert.equal(posts.length, 0);
});

test('Movimientos internos: "-5" dice que no puede ser negativo y no envía nada; "2,5" deja un NI de 2.5', async () => {
  const orden = await sembrarOrden([{ cod: `NEG-${tag}`, saldo: 10 }]);
  await page.goto(url('/module/kardex/movimientos'));
  const pedidos = enviados('/api/kardex/movimiento');
  await page.fill('#f-oc', orden.nro);
  await page.click('#b-cargar');
  const caja = `#items input.cantidad[data-id="${orden.ids[0]}"]`;
  await page.waitForSelector(caja);
  await page.fill(caja, '-5');
  await page.click('#b-registrar');
  await page.waitForFunction(() => document.getElementById('msg').textContent === '❌ Cantidad: «-5» no puede ser negativo');
  assert.equal(pedidos.length, 0);
  await page.fill(caja, '2,5');
  await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click('#b-registrar')]);
  assert.equal(pedidos.length, 1);
  const notas = await leer(`bd_kardex_movimientos?select=cantidad&nro_oc=eq.${orden.nro}`);
  assert.deepEqual(notas.map((n) => Number(n.cantidad)), [2.5]);
});

test('Padrón RUC/DNI: un triple clic en CONSULTAR / GUARDAR hace una sola consulta y muestra el resultado una vez', async () => {
  await page.goto(url('/admin/padron'));
  const consultas = enviados('/api/padron/consultar');
  const antes = await consultasDe(CLIENTE);
  const retenida = await retener('**/api/padron/consultar');
  await page.fill('#doc', CLIENTE);
  await page.click('#btnConsultar', { clickCount: 3 });
  await page.waitForFunction(() => document.getElementById('btnConsultar').textContent === 'Procesando…');
  assert.equal(await page.isDisabled('#btnConsultar'), true);
  await retenida.soltar();
  await page.waitForFunction(() => document.querySelectorAll('#resultado b').length > 0);
  await page.waitForFunction(() => !document.getElementById('btnConsultar').disabled);
  assert.equal(await page.textContent('#btnConsultar'), '🌐 CONSULTAR / GUARDAR');
  assert.deepEqual(await page.$$eval('#resultado b', (bs) => bs.map((b) => b.textContent)), ['FRIO ANDINO S.A.C.']);
  assert.equal(consultas.length, 1);
  assert.equal(await consultasDe(CLIENTE), antes + 1);
});

test('Kardex: el T.C. "3,80" queda en la caja, llega a los enlaces y el 13.1 valora el dólar a 3.80', async () => {
  const codigo = `E2E${tag}-USD`;
  await rest('POST', 'bd_almacen_movimientos', [{
    nia: `NIA-${tag}-USD`, fecha: '05/12/2026', nro_oc: `OC-2026-U${tag}`, centro_costo: '1-001-2026', proyecto: 'Torre Norte',
    codigo_producto: codigo, descripcion: 'Válvula importada', um: 'UND', cantidad: 5, costo_unitario: 10, moneda: 'DOLARES',
    estado: 'ACTIVO',
  }]);
  await page.goto(url('/module/kardex'));
  assert.equal(await page.inputValue('#f-tc'), '3.75');
  await page.selectOption('#f-year', '2026');
  await page.selectOption('#f-month', '12');
  await page.fill('#f-q', codigo);
  await page.fill('#f-tc', '3,80');
  await Promise.all([page.waitForURL(/tc=3%2C80/), page.click('button:text("🔎 Filtrar")')]);
  assert.equal(await page.inputValue('#f-tc'), '3,80');
  for (const id of ['#dl-121', '#dl-131', '#dl-libro']) assert.match(await page.getAttribute(id, 'href'), /&tc=3\.8$/, id);
  assert.equal(await page.locator('#tc-aviso').count(), 0);

  const hoja = await page.evaluate(async (h) => {
    const r = await fetch(h, { credentials: 'same-origin' });
    return { status: r.status, bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
  }, await page.getAttribute('#dl-131', 'href'));
  assert.equal(hoja.status, 200);
  const xml = miembroZip(Buffer.from(hoja.bytes), 'xl/worksheets/sheet1.xml').toString('utf8');
  // 5 units at 10 dollars: 38 soles each, 190 in all; at 3.75 it would be 37.5 and 187.5.
  const cifras = [...xml.matchAll(/<v>([^<]*)<\/v>/g)].map((m) => Number(m[1]));
  assert.ok(cifras.includes(38) && cifras.includes(190), JSON.stringify(cifras));
  assert.ok(!cifras.includes(37.5) && !cifras.includes(187.5), JSON.stringify(cifras));

  // A rate the books cannot read is said so, with the rate they use.
  await page.fill('#f-tc', 'abc');
  await Promise.all([page.waitForURL(/tc=abc/), page.click('button:text("🔎 Filtrar")')]);
  assert.equal(await page.inputValue('#f-tc'), 'abc');
  assert.equal(await page.textContent('#tc-aviso'), 'T.C. «abc» no es un tipo de cambio válido: los libros usan 3.75.');
  assert.match(await page.getAttribute('#dl-131', 'href'), /&tc=3\.75$/);

  // An exponent, a bare mark at either end, a fourth decimal and a rate out of range are refused the
  // same way: the links keep the rate they carry without one, and a book asked at such a rate refuses.
  for (const tc of ['1e3', '12.', ',5', '3.7512', '1000.5']) {
    await page.fill('#f-tc', tc);
    await Promise.all([page.waitForURL((u) => new URL(u).searchParams.get('tc') === tc), page.click('button:text("🔎 Filtrar")')]);
    assert.equal(await page.inputValue('#f-tc'), tc);
    assert.equal(await page.textContent('#tc-aviso'), `T.C. «${tc}» no es un tipo de cambio válido: los libros usan 3.75.`);
    for (const id of ['#dl-121', '#dl-131', '#dl-libro']) assert.match(await page.getAttribute(id, 'href'), /&tc=3\.75$/, `${tc} ${id}`);
    const libro = await page.evaluate(async (t) => {
      const r = await fetch('/module/kardex/13.1.xlsx?year=2026&month=12&q=&tc=' + encodeURIComponent(t), { credentials: 'same-origin' });
      return { status: r.status, texto: await r.text() };
    }, tc);
    assert.deepEqual(libro, { status: 400, texto: `T.C. «${tc}» no es un tipo de cambio válido; escríbalo con hasta 3 decimales, entre 1 y 9.999, como 3.752 o 3,752\n` });
  }
});

test('ningún diálogo inesperado', () => {
  assert.deepEqual(page.dialogs, []);
});
