// A row far down a long list works as the first one does: in the guides register, the recovery,
// the manual ticket and the management link of a guide in a later block; in the warehouse, Elegir
// and a reception on a line in a later block, and the entry note's link and Revertir on a reception
// in a later block. Their controls come in only when their block is first shown; printed, every row
// carries them, shown or not. Past the tenth block, the orders list, the treasury, the report, the
// register and the warehouse lines send their rows unparsed: they become rows when scrolled to,
// searched for or printed.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, rest, signIn, textoPDF, url } from './harness.mjs';

let browser;
let page;
const marca = `ZZB${Date.now().toString(36).toUpperCase()}`;
const lineas = 150;     // more than one block of 100 rows
const recepciones = 110;
const guias = Array.from({ length: 150 }, (_, i) => `T998-${String((Date.now() + i) % 1e8).padStart(8, '0')}`);
// A cost centre of this run alone: the register shows a guide with its centre's project and
// client, which here name the run's mark, so another test's guide under a shared centre would
// match the search too.
const centro = `8${Date.now() % 90000 + 10000}-2026`;
const nroLinea = (i) => `OC-2026-${marca}-${String(i).padStart(4, '0')}`;

before(async () => {
  await rest('POST', 'bd_control', Array.from({ length: lineas }, (_, i) => ({
    item_nro: 1, nro_oc: nroLinea(i), fecha: '15/03/2026', ruc: '20509876543', cliente: `CLIENTE ${marca}`,
    proyecto: `PROYECTO ${marca}`, centro_costo: centro, cod_prod: `PRD-${marca}`, descripcion: `TUBO ${marca}`,
    um: 'NIU', cant_pedida: 10, cant_despachada: 0, saldo_pendiente_despacho: 10, moneda: 'SOLES', valor_unitario: 1,
    total_con_igv: 10, total_pagado: 0, saldo_pendiente_pago: 10, estado_pago: 'PENDIENTE', tipo_orden: 'OC',
  })));
  // One guide per row, sent and accepted: each row is its guide's first, with a recovery button. Of
  // another product than the lines', so that the stock the reversal needs stays in the warehouse.
  await rest('POST', 'bd_guias', guias.map((nro, i) => ({
    nro_guia: nro, fecha: '15/03/2026', nro_oc_asociada: nroLinea(i), codigo_producto: `GUI-${marca}`,
    cantidad_despachada: 1, estado: 'EMITIDA', estado_sunat: 'ACEPTADA SUNAT', punto_partida: 'AV. A 1',
    punto_llegada: 'JR. B 2', destinatario_ruc: '20601234567', destinatario_nombre: `CLIENTE ${marca}`,
    proyecto: `PROYECTO ${marca}`, centro_costo: centro, motivo_traslado: 'VENTA', peso_total: 1,
    fecha_entrega: '2026-03-15', modalidad_transporte: 'PRIVADO', placa: 'ABC123', conductor_doc: '12345678',
  })));
  browser = await launch();
  page = await newPage(browser);
  await page.setViewportSize({ width: 1366, height: 768 });
  await signIn(page);
});
after(async () => {
  await browser?.close();
  const como = encodeURIComponent(`*${marca}*`);
  await rest('DELETE', `bd_guias?nro_oc_asociada=like.${como}`);
  await rest('DELETE', `bd_almacen_movimientos?nro_oc=like.${como}`);
  await rest('DELETE', `bd_kardex_movimientos?nro_oc=like.${como}`);
  await rest('DELETE', `bd_auditoria?documento_ref=like.${como}`);
  await rest('DELETE', `bd_control?nro_oc=like.${como}`);
});

// The list's last row, which lies in a block never shown yet: it has no controls until scrolled to.
async function ultimaFila(lista, fila, control) {
  assert.ok(await page.locator(`#${lista} .bloque`).count() >= 2, `#${lista}: varios bloques`);
  const ultima = page.locator(`#${lista} tbody ${fila}`).last();
  assert.equal(await ultima.locator(control).count(), 0, `#${lista}: sin controles antes de mostrarse`);
  await ultima.scrollIntoViewIfNeeded();
  await ultima.locator(control).first().waitFor();
  return ultima;
}

// How often a text stands in another.
const veces = (texto, valor) => texto.split(valor).length - 1;

// More orders than the ten blocks a page parses at once, one line each, under their own tag;
// service orders, which no stock figure counts. Their numbers, sorted.
const ordenesLejanas = 1050;
async function crearOrdenesLejanas(etiqueta) {
  const nros = Array.from({ length: ordenesLejanas }, (_, i) => `OS-2026-${etiqueta}-${String(i).padStart(4, '0')}`);
  await rest('POST', 'bd_control', nros.map((nro_oc) => ({
    item_nro: 1, nro_oc, fecha: '15/03/2026', ruc: '20509876543', cliente: 'CLIENTE E2E',
    proyecto: 'PROYECTO E2E', centro_costo: centro, cod_prod: 'SRV-E2E', descripcion: 'SERVICIO', um: 'ZZ',
    cant_pedida: 1, cant_despachada: 0, saldo_pendiente_despacho: 1, moneda: 'SOLES', valor_unitario: 1,
    total_con_igv: 1, total_pagado: 0, saldo_pendiente_pago: 1, estado_pago: 'PENDIENTE', tipo_orden: 'OS',
  })));
  return nros.sort();
}

// A list of more rows than the ten blocks a page parses at once, just loaded: those ten blocks as
// rows, the one after them still text.
async function conDiezBloques(lista, filas) {
  assert.equal(await filas.count(), 1000, `#${lista}: diez bloques leídos con la página`);
  assert.equal(await page.locator(`#${lista} .bloque[data-diferido]`).count(), 1, `#${lista}`);
}

// Printed straight after its load, without a scroll, a list carries every row: all of them in its
// table, and its last on paper. The paper's text, for more.
async function enPapel(ruta, numeros, todos) {
  await page.goto(ruta);
  const texto = textoPDF(await page.pdf({ preferCSSPageSize: true, printBackground: true }));
  assert.deepEqual(await numeros(), todos, `${ruta}: al imprimir`);
  assert.match(texto, new RegExp(todos[todos.length - 1]), ruta);
  return texto;
}

test('impresos, el registro de guías y las líneas de almacén llevan los controles de cada fila', async () => {
  for (const [ruta, lista, texto, n] of [[`/module/guias?q=${marca}`, 'guias', 'Recuperar CDR / PDF', guias.length],
                                        [`/module/almacen?q=${marca}`, 'lineas', 'Elegir', lineas]]) {
    await page.goto(url(ruta));
    assert.ok(await page.locator(`#${lista} .bloque`).count() >= 2, `#${lista}: varios bloques`);
    const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    assert.equal(veces(textoPDF(pdf), texto), n, `${ruta}: «${texto}» en cada fila impresa`);
  }
});

test('en el registro de guías, una guía de un bloque lejano se recupera, recibe un ticket y se gestiona', async () => {
  await page.goto(url(`/module/guias?q=${marca}`));
  assert.equal(await page.locator('#guias tbody tr[data-guia]').count(), guias.length);
  const ultima = await ultimaFila('guias', 'tr[data-guia]', 'button.recuperar');
  // The oldest guide comes last.
  const nro = guias[0];
  assert.equal(await ultima.getAttribute('data-guia'), nro);
  assert.equal((await ultima.locator('td.acc').textContent()), 'Recuperar CDR / PDFGestionar guíaTicket manual');
  // Each button asks about its own row's guide (the dialogs are dismissed: nothing is sent).
  page.dialogs = [];
  await ultima.locator('button.recuperar').click();
  await ultima.locator('button.ticket').click();
  assert.deepEqual(page.dialogs, [`¿Recuperar CDR y documentos de ${nro} sin reenviar?`,
    `Ticket de APIsPERÚ correspondiente a ${nro}. Solo se vincula si el CDR identifica esta guía.`]);
  await Promise.all([page.waitForURL(/\/module\/guias\/gestionar\?nro=/), ultima.locator('a.gestionar').click()]);
  assert.equal(new URL(page.url()).searchParams.get('nro'), nro);
  assert.equal(await page.textContent('#nroGuia'), nro);
});

test('en almacén, una línea de un bloque lejano se elige y se recibe; la NIA y Revertir de una recepción lejana funcionan', async () => {
  await page.goto(url(`/module/almacen?q=${marca}`));
  assert.equal(await page.locator('#lineas tbody tr').count(), lineas);
  const ultima = await ultimaFila('lineas', 'tr', 'button.elegir');
  const nro = await ultima.locator('td').nth(1).textContent();
  await ultima.locator('button.elegir').click();
  assert.equal(await page.textContent('#seleccion'), `${nro} · PRD-${marca} · TUBO ${marca} · Saldo 10.00`);
  assert.equal(await page.inputValue('#r-cantidad'), '10.00');
  await page.fill('#r-cantidad', '2');
  await page.fill('#r-guia', `G-${marca}`);
  await Promise.all([page.waitForEvent('load'), page.click('#btn-recibir')]);
  const [recibida] = await rest('GET', `bd_almacen_movimientos?select=id,nia,cantidad,estado&nro_oc=eq.${nro}`);
  assert.deepEqual([Number(recibida.cantidad), recibida.estado], [2, 'ACTIVO']);

  // More receptions after it, through the page's own form helper, so that it lies in a later block.
  const n = await page.evaluate(async ({ marca, recepciones }) => {
    const ids = [...document.querySelectorAll('#lineas tbody tr[data-id]')].map((tr) => Number(tr.dataset.id));
    let hechas = 0;
    for (const id of ids.slice(0, recepciones)) {
      const r = await window.qzFormularios.enviar('/api/almacen/recepcion', { control_id: id, cantidad: 1,
        guia_proveedor: `G-${marca}`, factura_proveedor: '', responsable: 'ALMACENERO E2E' }, window.qzFormularios.formulario());
      if (r.ok) hechas++;
    }
    return hechas;
  }, { marca, recepciones });
  assert.equal(n, recepciones);

  await page.goto(url(`/module/almacen?q=${marca}`));
  const fila = page.locator('#recepciones tbody tr', { hasText: recibida.nia });
  assert.equal(await fila.count(), 1);
  assert.equal(await fila.locator('button.revertir').count(), 0, 'sin controles antes de mostrarse');
  await fila.scrollIntoViewIfNeeded();
  await fila.locator('button.revertir').waitFor();
  // The entry note opens beside the page.
  const [nota] = await Promise.all([page.waitForEvent('popup'), fila.locator('a.link').click()]);
  await nota.waitForLoadState();
  assert.equal(new URL(nota.url()).pathname, '/module/almacen/nia');
  assert.equal(new URL(nota.url()).searchParams.get('nro'), recibida.nia);
  assert.match(await nota.content(), new RegExp(recibida.nia));
  await nota.close();
  // Revertir asks for the reason and reverses that reception.
  page.removeAllListeners('dialog');
  page.dialogs = [];
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.accept('RECEPCIÓN DE PRUEBA'); });
  await Promise.all([page.waitForEvent('load'), fila.locator('button.revertir').click()]);
  assert.deepEqual(page.dialogs, ['Motivo de reversión:']);
  const [revertida] = await rest('GET', `bd_almacen_movimientos?select=estado&id=eq.${recibida.id}`);
  assert.equal(revertida.estado, 'REVERTIDO');
});

test('la lista de órdenes trae sus bloques lejanos sin leer: los muestra al llegar a ellos, al buscar y al imprimir', async () => {
  const deOrdenes = `${marca}-ORD`;
  const todos = await crearOrdenesLejanas(deOrdenes);
  const ordenes = todos.length;
  const filas = page.locator('#ordenes tbody tr[data-nro]');
  const numeros = () => filas.evaluateAll((trs) => trs.map((tr) => tr.dataset.nro).sort());
  const ruta = url(`/module/ordenes?q=${deOrdenes}`);

  await page.goto(ruta);
  assert.equal(await page.textContent('#k-count'), String(ordenes));
  await conDiezBloques('ordenes', filas);
  // Scrolled to, the last block becomes rows, and its last row's controls work.
  await page.locator('#ordenes .bloque').last().scrollIntoViewIfNeeded();
  const ultima = filas.last();
  await ultima.locator('a.a-ver').waitFor();
  assert.equal(await filas.count(), ordenes);
  assert.deepEqual(await numeros(), todos);
  const nro = await ultima.getAttribute('data-nro');
  await ultima.locator('a.a-ver').focus();
  assert.equal(await ultima.locator('a.a-ver').getAttribute('href'), `/module/ordenes/imprimir?nro=${encodeURIComponent(nro)}`);

  // The browser's search sees every row.
  await page.goto(ruta);
  assert.equal(await filas.count(), 1000);
  await page.keyboard.press('Control+f');
  assert.deepEqual(await numeros(), todos);
  assert.equal(await page.locator('#ordenes .bloque[data-diferido]').count(), 0);

  // So does paper, without a scroll.
  assert.match(await enPapel(ruta, numeros, todos), new RegExp(todos[0]));
});

test('la tesorería trae sus bloques lejanos sin leer: una orden del último se elige, su Voucher la nombra y el papel las lleva todas', async () => {
  const deTesoreria = `${marca}-TES`;
  const todos = await crearOrdenesLejanas(deTesoreria);
  const filas = page.locator('#ordenes tbody tr[data-nro]');
  const numeros = () => filas.evaluateAll((trs) => trs.map((tr) => tr.dataset.nro).sort());
  const ruta = url(`/module/tesoreria?q=${deTesoreria}`);

  await page.goto(ruta);
  assert.equal(await page.textContent('#k-count'), String(todos.length));
  await conDiezBloques('ordenes', filas);
  // Scrolled to, the last block becomes rows with their controls, and its last order is chosen.
  await page.locator('#ordenes .bloque').last().scrollIntoViewIfNeeded();
  const ultima = filas.last();
  await ultima.locator('button.elegir').waitFor();
  assert.deepEqual(await numeros(), todos);
  const nro = await ultima.getAttribute('data-nro');
  assert.equal(await ultima.locator('a.link').getAttribute('href'), `/module/tesoreria/voucher?nro=${encodeURIComponent(nro)}`);
  await ultima.locator('button.elegir').click();
  assert.ok((await page.textContent('#seleccion')).startsWith(`${nro} · Saldo `));

  // Paper carries every order, without a scroll.
  await enPapel(ruta, numeros, todos);
});

test('el reporte de órdenes trae sus bloques lejanos sin leer: la búsqueda y el papel ven todos los documentos', async () => {
  const deReporte = `${marca}-REP`;
  const todos = await crearOrdenesLejanas(deReporte);
  const filas = page.locator('#reporte tbody tr');
  const numeros = () => filas.evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent).sort());
  const ruta = url(`/module/ordenes/reporte?year=TODOS&q=${deReporte}`);

  await page.goto(ruta);
  assert.equal(await page.textContent('#k-count'), String(todos.length));
  await conDiezBloques('reporte', filas);
  await page.keyboard.press('Control+f');
  assert.deepEqual(await numeros(), todos);

  await enPapel(ruta, numeros, todos);
});

test('el registro de guías y las líneas de almacén traen sus bloques lejanos sin leer: la última fila recibe sus controles y la búsqueda y el papel las ven todas', async () => {
  const deGuias = `${marca}-GUI`;
  const deAlmacen = `${marca}-ALM`;
  const orden = (etiqueta, i) => `OC-2026-${etiqueta}-${String(i).padStart(4, '0')}`;
  const nrosGuia = Array.from({ length: ordenesLejanas }, (_, i) => `T997-${String((Date.now() + i) % 1e8).padStart(8, '0')}`);
  // Sent and accepted guides, each its own, of the product the first guides carry.
  await rest('POST', 'bd_guias', nrosGuia.map((nro_guia, i) => ({
    nro_guia, fecha: '16/03/2026', nro_oc_asociada: orden(deGuias, i), codigo_producto: `GUI-${marca}`,
    cantidad_despachada: 1, estado: 'EMITIDA', estado_sunat: 'ACEPTADA SUNAT', punto_partida: 'AV. A 1',
    punto_llegada: 'JR. B 2', destinatario_ruc: '20601234567', destinatario_nombre: `CLIENTE ${marca}`,
    proyecto: `PROYECTO ${marca}`, centro_costo: centro, motivo_traslado: 'VENTA', peso_total: 1,
    fecha_entrega: '2026-03-16', modalidad_transporte: 'PRIVADO', placa: 'ABC123', conductor_doc: '12345678',
  })));
  // Purchase lines waiting for their goods, of the product the first lines carry.
  const nrosAlmacen = Array.from({ length: ordenesLejanas }, (_, i) => orden(deAlmacen, i));
  await rest('POST', 'bd_control', nrosAlmacen.map((nro_oc) => ({
    item_nro: 1, nro_oc, fecha: '16/03/2026', ruc: '20509876543', cliente: `CLIENTE ${marca}`,
    proyecto: `PROYECTO ${marca}`, centro_costo: centro, cod_prod: `PRD-${marca}`, descripcion: `TUBO ${marca}`,
    um: 'NIU', cant_pedida: 1, cant_despachada: 0, saldo_pendiente_despacho: 1, moneda: 'SOLES', valor_unitario: 1,
    total_con_igv: 1, total_pagado: 0, saldo_pendiente_pago: 1, estado_pago: 'PENDIENTE', tipo_orden: 'OC',
  })));

  for (const [ruta, lista, control, todos] of [
    [`/module/guias?q=${deGuias}`, 'guias', 'button.recuperar', nrosGuia.sort()],
    [`/module/almacen?q=${deAlmacen}`, 'lineas', 'button.elegir', nrosAlmacen.sort()],
  ]) {
    // Both lists name a row in bold in their second cell.
    const filas = page.locator(`#${lista} tbody tr`);
    const numeros = () => filas.evaluateAll((trs) => trs.map((tr) => tr.cells[1].textContent).sort());

    await page.goto(url(ruta));
    await conDiezBloques(lista, filas);
    // Scrolled to, the last block becomes rows, and its last row gets its controls.
    await page.locator(`#${lista} .bloque`).last().scrollIntoViewIfNeeded();
    await filas.last().locator(control).waitFor();
    assert.deepEqual(await numeros(), todos, ruta);

    // The browser's search sees every row.
    await page.goto(url(ruta));
    await page.keyboard.press('Control+f');
    assert.deepEqual(await numeros(), todos, `${ruta}: al buscar`);

    // So does paper, without a scroll.
    await enPapel(url(ruta), numeros, todos);
  }
});
