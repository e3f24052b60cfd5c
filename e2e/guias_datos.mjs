// Rows for the guide browser tests, written and read straight through the stack's REST gateway
// (a current order with its cost centre), and the RUC/DNI token the official look-ups need.
import { rest as restGateway, url } from './harness.mjs';

// Writes answer the rows as stored, which the tests read back.
const rest = (method, pathAndQuery, body) => restGateway(method, pathAndQuery, body, { prefer: 'return=representation' });

export const leer = (pathAndQuery) => rest('GET', pathAndQuery);
export const insertar = (tabla, filas) => rest('POST', tabla, filas);
export const actualizar = (tablaYFiltro, cambios) => rest('PATCH', tablaYFiltro, cambios);

// Sandbox parties (devservices/fixtures).
export const PROVEEDOR = '20509876543';   // CONSTRUCTORA PACHACAMAC S.A.
export const CLIENTE = '20601234567';     // FRIO ANDINO S.A.C.
export const AGENCIA = '20498765432';     // TRANSPORTES CHASKI E.I.R.L.
export const CONDUCTOR = '45678901';      // ROSA QUISPE MAMANI

const b64url = (s) => Buffer.from(s).toString('base64url');
export const tokenPadron = [b64url('{"alg":"HS256","typ":"JWT"}'), b64url('{"email":"e2e@dervantia.pe","exp":4102444800}'),
                            b64url('x'.repeat(32))].join('.');

// Stores the RUC/DNI token through the signed-in page.
export async function guardarTokenPadron(page) {
  return page.evaluate(async (t) => {
    const res = await fetch('/api/padron/token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Token: t }) });
    return res.status;
  }, tokenPadron);
}

let secuencia = 0;
// A current OC of its own cost centre (client FRIO ANDINO) with one line per given item
// ({cod, saldo, desc?, um?}); numbers differ between runs. Answers {nro, cc, ids}.
export async function sembrarOrden(items) {
  secuencia += 1;
  const n = String((Date.now() + secuencia * 7919) % 90000 + 10000);
  const nro = `OC-2026-${n}`;
  const cc = `19${n.slice(1)}-GR-2026`;
  await insertar('bd_proyectos', [{ cc, ruc_dni: CLIENTE, cliente: 'FRIO ANDINO', proyecto_hvac: `CHILLER E2E ${n}` }]);
  const filas = items.map((it, i) => ({
    item_nro: i + 1, nro_oc: nro, fecha: '01/12/2026', ruc: PROVEEDOR, cliente: 'CONSTRUCTORA PACHACAMAC S.A.',
    proyecto: '', centro_costo: cc, cc_referencia: '', cod_prod: it.cod, descripcion: it.desc ?? `TUBO ${it.cod}`,
    um: it.um ?? 'UND', cant_pedida: it.pedida ?? it.saldo, cant_despachada: (it.pedida ?? it.saldo) - it.saldo,
    saldo_pendiente_despacho: it.saldo, tipo_orden: 'OC', estado_pago: 'PENDIENTE', moneda: 'SOLES',
    lugar_entrega: it.lugar ?? '',
  }));
  const guardadas = await insertar('bd_control', filas);
  return { nro, cc, ids: guardadas.map((f) => f.id) };
}

// A new order typed on the order page of the program at base up to the press of GUARDAR: a product
// of its own (codigo, descripcion) on a cost centre with a project, the official client and
// supplier, one line at 25.5.
export async function teclearOrdenNueva(page, codigo, descripcion, base) {
  await insertar('bd_maestros', [{ tipo_registro: 'PRODUCTO', codigo_prod: codigo, descripcion, um: 'NIU' }]);
  const centros = await (await page.request.get(url('/api/centros-costo?q=2025', base))).json();
  const cc = centros.rows.find((r) => r.Proyecto && r.CCBase).CCBase;
  await page.goto(url('/module/ordenes/nueva', base));
  await page.fill('#cc-q', cc);
  await page.click('#cc-buscar');
  await page.click('#cc-sug button >> nth=0');
  await page.waitForFunction(() => document.getElementById('cc').value !== '');
  await page.fill('#cliente-ruc', CLIENTE);
  await page.press('#cliente-ruc', 'Tab');
  await page.waitForFunction(() => /Nombre oficial verificado/.test(document.getElementById('cliente-msg').textContent),
    null, { timeout: 30000 });
  await page.fill('#prov-ruc', PROVEEDOR);
  await page.click('#prov-sunat');
  await page.waitForFunction(() => /Datos oficiales cargados/.test(document.getElementById('prov-msg').textContent),
    null, { timeout: 30000 });
  await page.fill('#prod-q', codigo);
  await page.click('#prod-buscar');
  await page.click('#prod-sug button >> nth=0');
  await page.fill('#items tbody tr:nth-child(1) .precio', '25.5');
  await page.waitForFunction(() => /^OC-\d{4}-\d{5}$/.test(document.getElementById('numero').textContent));
}
