// What staff meet once an answer has come, in Chromium at 1366×768 with long names everywhere: a
// save pressed again just after its answer is the same write, stored once and answered in the
// first answer's words.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, signIn, url } from './harness.mjs';
import { guardarTokenPadron, insertar, leer, sembrarOrden, teclearOrdenNueva } from './guias_datos.mjs';

// Numbers and names of this run only, so rows other tests leave in the stack do not matter.
const tag = String(Date.now() % 100000).padStart(5, '0');
const LARGO = 'CORPORACION AGROINDUSTRIAL Y DE NEGOCIACIONES ANDINAS DEL SUR ORIENTE PERUANO';

let browser;
let page;

// A signed-in page at the size staff use; confirmations are accepted and every dialog recorded.
async function paginaDePersonal() {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const p = await context.newPage();
  p.dialogs = [];
  p.on('dialog', async (d) => {
    p.dialogs.push(d.message());
    if (d.type() === 'confirm') await d.accept(); else await d.dismiss();
  });
  await signIn(p);
  return p;
}

const esperarTexto = (p, sel, re) =>
  p.waitForFunction(({ sel, src }) => new RegExp(src).test(document.querySelector(sel)?.textContent ?? ''),
    { sel, src: re.source }, { timeout: 30000 });
const vaciar = (p, sel) => p.evaluate((s) => { document.querySelector(s).textContent = ''; }, sel);

// A current OC of one line of the given total, for treasury, under long names.
async function ordenParaPagar(total) {
  const nro = `OC-2033-${String((Number(tag) * 7 + 13) % 90000 + 10000)}`;
  await insertar('bd_control', [{
    item_nro: 1, nro_oc: nro, fecha: '10/12/2026', ruc: '20100070970', cliente: `${LARGO} S.A.C.`,
    proyecto: `AMPLIACION DE LA PLANTA DE FRIO ${LARGO}`, centro_costo: '1-001-2033', cod_prod: 'MAT-1',
    descripcion: `MATERIAL DE ${LARGO}`, um: 'UND', cant_pedida: 1, valor_unitario: total, moneda: 'SOLES', tipo_orden: 'OC',
    total_con_igv: total, total_pagado: 0, saldo_pendiente_pago: total, estado_pago: 'PENDIENTE',
  }]);
  return nro;
}

// Two portal guides of this run's numbers, one line each.
function guiasEG07() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-eg07-'));
  const nros = [1, 2].map((i) => `EG07-${String((Number(tag) * 10 + i) % 100000000).padStart(8, '0')}`);
  const archivos = nros.map((nro, i) => {
    const xml = `<?xml version="1.0" encoding="UTF-8"?>
<DespatchAdvice xmlns="urn:oasis:names:specification:ubl:schema:xsd:DespatchAdvice-2"
    xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
    xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
  <cbc:ID>${nro}</cbc:ID>
  <cbc:IssueDate>2026-03-07</cbc:IssueDate>
  <cac:DeliveryCustomerParty><cac:Party>
    <cac:PartyIdentification><cbc:ID schemeID="6">20601234567</cbc:ID></cac:PartyIdentification>
    <cac:PartyLegalEntity><cbc:RegistrationName>${LARGO} S.A.C.</cbc:RegistrationName></cac:PartyLegalEntity>
  </cac:Party></cac:DeliveryCustomerParty>
  <cac:DespatchLine>
    <cbc:ID>1</cbc:ID>
    <cbc:DeliveredQuantity unitCode="NIU">${i + 3}</cbc:DeliveredQuantity>
    <cac:Item><cbc:Description>TUBO DE COBRE DE ${LARGO}</cbc:Description></cac:Item>
  </cac:DespatchLine>
</DespatchAdvice>`;
    const archivo = path.join(dir, `${nro}.xml`);
    fs.writeFileSync(archivo, xml);
    return archivo;
  });
  return { nros, archivos };
}

const nroLista = (nros) => nros.map(encodeURIComponent).join(',');

// Each save of the day, pressed once, answered, and pressed again at once on the same form (after
// the reload the page makes with the write done, when it makes one): the second answer says what
// the first said and the rows are those of one write.
const guardados = [
  {
    nombre: 'el pago', ruta: '/api/tesoreria/pago', boton: '#btn-pagar', msg: '#p-msg', recarga: true, respuesta: /^✅ Pago registrado/,
    preparar: async (p) => {
      const nro = await ordenParaPagar(3000);
      await p.goto(url('/module/tesoreria?q=' + encodeURIComponent(nro)));
      await p.click(`button.elegir[data-nro="${nro}"]`);
      await p.fill('#p-monto', 'S/ 1,000.00');
      await p.fill('#p-operacion', `OP-${tag}-${LARGO}`.slice(0, 60));
      await p.fill('#p-observacion', `PAGO DE ${LARGO}`);
      return nro;
    },
    filas: (nro) => leer(`bd_pagos?select=id&nro_orden=eq.${nro}`),
  },
  {
    nombre: 'la recepción', ruta: '/api/almacen/recepcion', boton: '#btn-recibir', msg: '#r-msg', recarga: true, respuesta: /^✅ .* · NIA/,
    preparar: async (p) => {
      const orden = await sembrarOrden([{ cod: `REP-${tag}`, saldo: 10, desc: `VALVULA DE ${LARGO}` }]);
      await p.goto(url('/module/almacen?q=' + encodeURIComponent(orden.nro)));
      await p.click(`button.elegir[data-id="${orden.ids[0]}"]`);
      await p.fill('#r-cantidad', '4');
      await p.fill('#r-guia', `EG07-${tag}-${LARGO}`.slice(0, 60));
      await p.fill('#r-responsable', LARGO);
      return orden.nro;
    },
    filas: (nro) => leer(`bd_almacen_movimientos?select=id&nro_oc=eq.${nro}`),
  },
  {
    nombre: 'la nota de ingreso interno', ruta: '/api/kardex/movimiento', boton: '#b-registrar', msg: '#msg', recarga: true, respuesta: /^✅ /,
    preparar: async (p) => {
      const orden = await sembrarOrden([{ cod: `KRP-${tag}`, saldo: 20, desc: `COMPRESOR DE ${LARGO}` }]);
      await p.goto(url('/module/kardex/movimientos'));
      await p.fill('#f-oc', orden.nro);
      await p.click('#b-cargar');
      const caja = `#items input.cantidad[data-id="${orden.ids[0]}"]`;
      await p.waitForSelector(caja);
      await p.fill(caja, '2');
      await p.fill('#f-obs', `INGRESO DE ${LARGO}`);
      return orden.nro;
    },
    filas: (nro) => leer(`bd_kardex_movimientos?select=id&nro_oc=eq.${nro}`),
  },
  {
    nombre: 'la importación EG07 de dos guías', ruta: '/api/guias/eg07/import', boton: '#btnImportar', msg: '#resultado', respuesta: /^✅ Importadas 2 guía\(s\); omitidas 0/,
    preparar: async (p) => {
      const { nros, archivos } = guiasEG07();
      await p.goto(url('/module/guias/eg07'));
      await p.setInputFiles('#archivos', archivos);
      return nros;
    },
    // One guide per number, whatever its lines.
    filas: async (nros) => [...new Set((await leer(`bd_guias?select=nro_guia&nro_guia=in.(${nroLista(nros)})`)).map((g) => g.nro_guia))],
    guardadas: 2,
  },
  {
    nombre: 'la corrección de una orden', ruta: '/api/ordenes/nueva', boton: '#btn-corregir', msg: '#msg', respuesta: /los datos fueron releídos y confirmados/,
    preparar: async (p) => {
      await teclearOrdenNueva(p, `PRR${tag}`, `EQUIPO DE ${LARGO}`);
      await p.click('#btn-nueva');
      await p.waitForFunction(() => document.getElementById('numero-nota').textContent === 'GUARDADA / EMITIDA', null, { timeout: 30000 });
      const nro = (await p.textContent('#numero')).trim();
      await p.goto(url('/module/ordenes/nueva?mode=load&source=' + encodeURIComponent(nro)));
      await p.waitForFunction(() => !document.getElementById('btn-corregir').disabled, null, { timeout: 30000 });
      await p.fill('#items tbody tr:nth-child(1) .precio', '26');
      return nro;
    },
    filas: (nro) => leer(`bd_auditoria?select=id&modulo=eq.${encodeURIComponent('ÓRDENES OC/OS')}&accion=eq.${encodeURIComponent('CORRECCIÓN')}&documento_ref=eq.${nro}`),
  },
];

before(async () => {
  browser = await launch();
  page = await paginaDePersonal();
  // The order's official client and supplier are looked up with the RUC/DNI token.
  assert.equal(await guardarTokenPadron(page), 200);
});
after(async () => { await browser?.close(); });

test('un guardado pulsado otra vez justo después de su respuesta guarda una vez y responde con las mismas palabras', async (t) => {
  for (const g of guardados) {
    await t.test(g.nombre, async () => {
      const clave = await g.preparar(page);
      const pedidos = [];
      const anotar = (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === g.ruta) pedidos.push(r.headers()['idempotency-key']); };
      page.on('request', anotar);
      try {
        const cargada = g.recarga ? page.waitForEvent('load', { timeout: 30000 }) : null;
        await page.click(g.boton);
        await esperarTexto(page, g.msg, g.respuesta);
        const primera = (await page.textContent(g.msg)).trim();
        if (cargada) {
          await cargada;
          // The page reloads with the write done and the form as it was sent.
          await esperarTexto(page, g.msg, g.respuesta);
          await page.waitForFunction((b) => !document.querySelector(b).disabled, g.boton);
        } else {
          await page.waitForTimeout(300);
        }
        await vaciar(page, g.msg);
        const otraCarga = g.recarga ? page.waitForEvent('load', { timeout: 30000 }) : null;
        await page.click(g.boton);
        await esperarTexto(page, g.msg, g.respuesta);
        assert.equal((await page.textContent(g.msg)).trim(), primera, 'the repeat is told in the first answer\'s words');
        await otraCarga;
        assert.deepEqual(page.dialogs, [], 'no dialog such as "Seleccione una orden"');
        assert.equal((await g.filas(clave)).length, g.guardadas ?? 1);
        // A repeat that went out carried the first press's key.
        assert.ok(pedidos.length >= 1 && pedidos.every((k) => k === pedidos[0]), `one key: ${pedidos}`);
      } finally {
        page.off('request', anotar);
        page.dialogs.length = 0;
      }
    });
  }
});
