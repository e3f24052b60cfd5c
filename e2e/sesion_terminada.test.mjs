// A write after the session ended in another tab, in Chromium at 1366×768: the page says to sign in
// again, never that the operation may have been saved, and nothing is stored. Pages whose writes go
// through the shared sender and pages that post on their own alike.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, signIn, url } from './harness.mjs';
import { PROVEEDOR, guardarTokenPadron, insertar, leer, sembrarOrden, teclearOrdenNueva } from './guias_datos.mjs';

const SESION = 'Su sesión terminó: vuelva a ingresar';
const tag = String(Date.now() % 100000).padStart(5, '0');

let browser;
let context;
let page;

before(async () => {
  browser = await launch();
  context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push(d.message());
    if (d.type() === 'confirm') await d.accept(); else await d.dismiss();
  });
  await signIn(page);
  assert.equal(await guardarTokenPadron(page), 200);
});
after(async () => { await browser?.close(); });

// Signs out from a second tab of the same browser, as staff closing the session elsewhere do.
async function salirEnOtraPestana() {
  const otra = await context.newPage();
  await otra.goto(url('/dashboard'));
  const estado = await otra.evaluate(async () => (await fetch('/api/logout', { method: 'POST', redirect: 'manual' })).type);
  assert.ok(estado === 'opaqueredirect' || estado === 'basic', estado);
  await otra.close();
  const sigue = await page.request.get(url('/dashboard'), { maxRedirects: 0 });
  assert.equal(sigue.status(), 303, 'the session is over for every tab');
}

async function esperarTexto(sel) {
  await page.waitForFunction(({ sel, t }) => (document.querySelector(sel)?.textContent ?? '').includes(t),
    { sel, t: SESION }, { timeout: 30000 });
  return page.textContent(sel);
}

// A registered internal guide of its own order, answered {oc, nro}.
async function guiaInterna() {
  const oc = await sembrarOrden([{ cod: `SES${tag}`, saldo: 4 }]);
  const r = await page.evaluate(async (oc) => {
    const res = await fetch('/api/guias/nueva', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        nro_oc: oc.nro, fecha: '2026-12-15', motivo: 'VENTA', peso: 3, fecha_entrega: '2026-12-15',
        direccion_partida: 'AV. A 1', direccion_llegada: 'JR. B 2', ubigeo_partida: '150101', ubigeo_llegada: '150103',
        modalidad: 'TRANSPORTE PÚBLICO (Vehículo Menor M1/L)', placa: 'ABC123', confirmar_despacho: true,
        despacho_directo: false, items: oc.ids.map((id) => ({ id, cantidad: 1 })),
      }),
    });
    return res.json();
  }, oc);
  assert.equal(r.ok, true, JSON.stringify(r));
  return { oc, nro: r.nro_guia };
}

// Each page: made ready to write while signed in, then the press after the sign-out elsewhere,
// where its message shows, and what must be unchanged in the database.
const casos = [
  {
    name: 'Tesorería: REGISTRAR PAGO (por el envío compartido)',
    preparar: async () => {
      const nro = `OC-2034-${tag}`;
      await insertar('bd_control', [{
        item_nro: 1, nro_oc: nro, fecha: '10/12/2026', ruc: PROVEEDOR, cliente: 'CONSTRUCTORA PACHACAMAC S.A.',
        proyecto: 'Torre Norte', centro_costo: '1-001-2034', cod_prod: 'MAT-1', descripcion: 'MATERIAL', um: 'UND',
        cant_pedida: 1, valor_unitario: 100, moneda: 'SOLES', tipo_orden: 'OC', total_con_igv: 100, total_pagado: 0,
        saldo_pendiente_pago: 100, estado_pago: 'PENDIENTE',
      }]);
      await page.goto(url('/module/tesoreria?q=' + encodeURIComponent(nro)));
      await page.click(`button.elegir[data-nro="${nro}"]`);
      await page.fill('#p-monto', 'S/ 40.00');
      await page.fill('#p-operacion', `OP-SES-${tag}`);
      return { boton: '#btn-pagar', mensaje: '#p-msg',
               guardado: async () => leer(`bd_pagos?select=id&nro_orden=eq.${nro}&monto_abonado=gt.0`) };
    },
  },
  {
    name: 'Gestionar guía: anular una guía interna',
    preparar: async () => {
      const { oc, nro } = await guiaInterna();
      await page.goto(url(`/module/guias/gestionar?nro=${encodeURIComponent(nro)}`));
      await page.fill('#anMotivo', 'No hubo traslado: el cliente canceló el recojo');
      await page.check('#anConfirmo');
      return { boton: '#btnAnular', mensaje: '#estado',
               guardado: async () => leer(`bd_guias?select=estado&nro_guia=eq.${nro}&estado=like.*ANULAD*`),
               despues: async () => {
                 const saldos = await leer(`bd_control?select=saldo_pendiente_despacho&nro_oc=eq.${oc.nro}`);
                 assert.deepEqual(saldos, [{ saldo_pendiente_despacho: 3 }]);
               } };
    },
  },
  {
    name: 'Orden nueva: GUARDAR',
    preparar: async () => {
      const codigo = `SOR${tag}`;
      await teclearOrdenNueva(page, codigo, `TUBO SESION ${tag}`);
      return { boton: '#btn-nueva', mensaje: '#msg',
               guardado: async () => leer(`bd_control?select=nro_oc&cod_prod=eq.${codigo}`) };
    },
  },
];

for (const c of casos) {
  test(`${c.name}: tras cerrar la sesión en otra pestaña dice que vuelva a ingresar`, async () => {
    const p = await c.preparar();
    await salirEnOtraPestana();
    page.dialogs = [];
    await page.click(p.boton);
    const texto = await esperarTexto(p.mensaje);
    assert.doesNotMatch(texto, /puede haberse guardado|pudo quedar|NO SE GUARDÓ/i, texto);
    for (const d of page.dialogs) assert.doesNotMatch(d, /puede haberse guardado/, d);
    assert.deepEqual(await p.guardado(), [], 'nothing stored');
    if (p.despues) await p.despues();
    await signIn(page);
  });
}
