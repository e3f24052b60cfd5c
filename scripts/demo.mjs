// Loads the demonstration data into a running local stack through the program's own interfaces,
// signed in as the first administrator, so every row is exactly what the program writes.
// Refuses, changing nothing, when the database already holds business data; a load that fails part
// way removes every row it wrote.
// Environment: the lines of var/stack.env (QUIRSOLA_URL, QUIRSOLA_REST_URL, QUIRSOLA_REST_SERVICE_KEY,
// QUIRSOLA_CA_FILE, QUIRSOLA_ADMIN_USER, QUIRSOLA_ADMIN_PASSWORD).
import https from 'node:https';
import http from 'node:http';
import fs from 'node:fs';

const env = process.env;
const ca = env.QUIRSOLA_CA_FILE ? fs.readFileSync(env.QUIRSOLA_CA_FILE) : undefined;

function request(method, target, headers, body) {
  const mod = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request(target, { method, ca, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Business tables: any row in one of them means the database is in use.
const TABLAS = ['bd_maestros', 'bd_proyectos', 'bd_control', 'bd_pagos', 'bd_guias', 'bd_almacen_movimientos',
                'bd_kardex_movimientos'];

async function tablasConDatos() {
  const con = [];
  for (const t of TABLAS) {
    const r = await request('GET', new URL(`/rest/v1/${t}?select=*&limit=1`, env.QUIRSOLA_REST_URL),
                            { apikey: env.QUIRSOLA_REST_SERVICE_KEY, Authorization: `Bearer ${env.QUIRSOLA_REST_SERVICE_KEY}` });
    if (r.status !== 200) throw new Error(`no se pudo leer ${t}: HTTP ${r.status}`);
    if (JSON.parse(r.text).length > 0) con.push(t);
  }
  return con;
}

// Tables the load writes (the audit trail and the addresses the look-ups keep included), children
// first: a failed load removes its rows from each of them.
const ESCRITAS = ['bd_kardex_movimientos', 'bd_almacen_movimientos', 'bd_devoluciones', 'bd_guias', 'bd_pagos',
                  'bd_control', 'bd_proyectos', 'bd_maestros', 'bd_direcciones_ruc', 'bd_auditoria'];
const restHeaders = { apikey: env.QUIRSOLA_REST_SERVICE_KEY, Authorization: `Bearer ${env.QUIRSOLA_REST_SERVICE_KEY}` };

// The highest id of each written table before the load.
async function ultimosIds() {
  const out = {};
  for (const t of ESCRITAS) {
    const r = await request('GET', new URL(`/rest/v1/${t}?select=id&order=id.desc&limit=1`, env.QUIRSOLA_REST_URL), restHeaders);
    if (r.status !== 200) throw new Error(`no se pudo leer ${t}: HTTP ${r.status}`);
    const filas = JSON.parse(r.text);
    out[t] = filas.length ? Number(filas[0].id) : 0;
  }
  return out;
}

// Removes every row written after the given ids; answers the tables it could not clean.
async function retirar(desde) {
  const quedan = [];
  for (const t of ESCRITAS) {
    const r = await request('DELETE', new URL(`/rest/v1/${t}?id=gt.${desde[t]}`, env.QUIRSOLA_REST_URL), restHeaders)
      .catch(() => ({ status: 0 }));
    if (r.status >= 300 || r.status === 0) quedan.push(t);
  }
  return quedan;
}

let cookie = '';
async function api(path, body) {
  const r = await request('POST', new URL(path, env.QUIRSOLA_URL),
                          { 'Content-Type': 'application/json', Cookie: cookie }, JSON.stringify(body));
  const set = r.headers['set-cookie'];
  if (set) cookie = set.map((c) => c.split(';')[0]).join('; ');
  let json;
  try { json = JSON.parse(r.text); } catch { json = { error: r.text.trim() }; }
  if (r.status !== 200 || json.ok === false) {
    throw new Error(`${path}: HTTP ${r.status} ${json.error ?? json.message ?? r.text}`);
  }
  return json;
}

// Sandbox parties (their RUCs carry a wrong check digit on purpose).
const CLIENTE = '20601234567';
const PROVEEDOR = '20509876543';
const PROVEEDOR_NOMBRE = 'CONSTRUCTORA PACHACAMAC S.A.';
const FECHA = new Date().toISOString().slice(0, 10);

const PROYECTOS = [
  { cc: '100101-GR-2026', proyecto: 'CHILLER PLANTA NORTE', unidad: 'HVAC', mercado: 'INDUSTRIA' },
  { cc: '100102-GR-2026', proyecto: 'CAMARA FRIGORIFICA ALMACEN SUR', unidad: 'REFRIGERACION', mercado: 'ALIMENTOS' },
  { cc: '100103-GR-2026', proyecto: 'VENTILACION CLINICA SAN ISIDRO', unidad: 'HVAC', mercado: 'SALUD' },
];
const PRODUCTOS = [
  { descripcion: 'TUBERIA DE COBRE 7/8 PULG TIPO L', prefijo: 'TUB', um: 'MTR' },
  { descripcion: 'AISLAMIENTO ELASTOMERICO 1 PULG', prefijo: 'AIS', um: 'MTR' },
  { descripcion: 'VALVULA DE BOLA BRONCE 1 PULG', prefijo: 'VAL', um: 'NIU' },
  { descripcion: 'REFRIGERANTE R-410A CILINDRO 11 KG', prefijo: 'REF', um: 'NIU' },
];

async function main() {
  const con = await tablasConDatos();
  if (con.length > 0) {
    console.error(`La base de datos ya contiene datos (${con.join(', ')}); los datos de demostración ` +
                  'solo se cargan en una base vacía. No se cambió nada.');
    process.exit(2);
  }
  const desde = await ultimosIds();
  try {
    await cargar();
  } catch (e) {
    const quedan = await retirar(desde);
    console.error(`No se pudieron cargar los datos de demostración: ${e.message}`);
    console.error(quedan.length === 0
      ? 'Se retiró todo lo que la carga había escrito: la base de datos quedó vacía como estaba.'
      : `No se pudo retirar lo escrito en ${quedan.join(', ')}: vacíe esas tablas antes de volver a cargar.`);
    process.exit(1);
  }
}

async function cargar() {
  await api('/api/login', { User: env.QUIRSOLA_ADMIN_USER, Pass: env.QUIRSOLA_ADMIN_PASSWORD });
  // The sandbox's RUC/DNI look-up accepts any well-formed token; the real service needs the firm's own.
  const b64 = (t) => Buffer.from(t).toString('base64url');
  const tokenPadron = [b64('{"alg":"HS256","typ":"JWT"}'), b64('{"email":"demo@dervantia.pe","exp":4102444800}'), b64('d'.repeat(32))].join('.');
  await api('/api/padron/token', { Token: tokenPadron });
  // The sandbox's despatch service, like the look-up, accepts any token of the service's form.
  await api('/api/apisperu/credenciales', {
    gre: [b64('{"alg":"RS256","typ":"JWT"}'), b64('{"company":"20555000123","exp":4102444800}'), b64('d'.repeat(256))].join('.'),
    padron: tokenPadron,
  });

  for (const p of PROYECTOS) {
    await api('/api/proyectos/nuevo', {
      unidad: p.unidad, responsable: 'ING. CARLA MENDOZA', mercado: p.mercado, cc: p.cc, ruc: CLIENTE,
      cliente: 'FRIO ANDINO S.A.C.', proyecto: p.proyecto, doc_aprob: 'OC CLIENTE 001', direccion: 'AV. LOS PINOS 120',
      dolares: 0, soles: 85000, margen: 0.25, montaje: true,
    });
  }
  const codigos = [];
  for (const p of PRODUCTOS) {
    const r = await api('/api/productos/nuevo', { ...p, proveedor: PROVEEDOR_NOMBRE, confirmar_similar: true });
    codigos.push({ ...p, codigo: r.producto.codigo_prod ?? r.producto.codigo });
  }

  // Orders: one paid and received, one half paid and partly received and dispatched, one pending, one OS.
  const ordenes = [];
  const pedidos = [
    { tipo: 'OC', cc: PROYECTOS[0].cc, items: [[0, 40, 32.5], [1, 40, 8.2]] },
    { tipo: 'OC', cc: PROYECTOS[1].cc, items: [[2, 12, 95], [3, 6, 410]] },
    { tipo: 'OC', cc: PROYECTOS[2].cc, items: [[1, 25, 8.2]] },
    { tipo: 'OS', cc: PROYECTOS[2].cc, items: [] },
    { tipo: 'OC', cc: PROYECTOS[1].cc, items: [[0, 15, 32.5]] },
  ];
  for (const o of pedidos) {
    const items = o.tipo === 'OS'
      ? [{ codigo: '', descripcion: 'SERVICIO DE IZAJE DE EQUIPOS', um: 'ZZ', cantidad: 1, precio: 1800 }]
      : o.items.map(([i, cantidad, precio]) => ({
        codigo: codigos[i].codigo, descripcion: codigos[i].descripcion, um: codigos[i].um, cantidad, precio }));
    const r = await api('/api/ordenes/nueva', {
      tipo: o.tipo, fecha: FECHA, cc: o.cc, proveedor_ruc: PROVEEDOR, proveedor_nombre: PROVEEDOR_NOMBRE,
      proveedor_direccion: 'AV. INDUSTRIAL 455, LURIN', contacto: 'JORGE SALAZAR', telefono: '01 555 0101',
      cond_pago: 'CREDITO 30 DIAS', lugar_entrega: 'ALMACEN CENTRAL', responsable: 'ING. CARLA MENDOZA',
      moneda: 'SOLES', solicitante: 'LOGISTICA', guardar_modo: 'NUEVA', items,
    });
    ordenes.push(r);
  }
  const lineas = async (nro) => JSON.parse((await request('GET',
    new URL(`/rest/v1/bd_control?select=id,cant_pedida&nro_oc=eq.${nro}&order=item_nro`, env.QUIRSOLA_REST_URL),
    { apikey: env.QUIRSOLA_REST_SERVICE_KEY, Authorization: `Bearer ${env.QUIRSOLA_REST_SERVICE_KEY}` })).text);

  // Treasury: the first order paid in full, the second half paid.
  await api('/api/tesoreria/pago', { nro_orden: ordenes[0].nro, monto: ordenes[0].total, medio: 'TRANSFERENCIA',
                                     operacion: 'OP-DEMO-001', observacion: 'pago total' });
  await api('/api/tesoreria/pago', { nro_orden: ordenes[1].nro, monto: Math.round(ordenes[1].total * 50) / 100,
                                     medio: 'CHEQUE', operacion: 'OP-DEMO-002', observacion: 'adelanto 50 %' });
  // Warehouse: the first order received in full, the second in part.
  const primera = await lineas(ordenes[0].nro);
  for (const l of primera) {
    await api('/api/almacen/recepcion', { control_id: l.id, cantidad: Number(l.cant_pedida), guia_proveedor: 'EG07-000101' });
  }
  const segunda = await lineas(ordenes[1].nro);
  await api('/api/almacen/recepcion', { control_id: segunda[0].id, cantidad: 8, guia_proveedor: 'EG07-000102' });

  // A guide that dispatches part of the first order to its project.
  const guia = await api('/api/guias/nueva', {
    nro_oc: ordenes[0].nro, fecha: FECHA, motivo: 'VENTA', peso: 45, fecha_entrega: FECHA,
    direccion_partida: 'AV. INDUSTRIAL 455, LURIN', direccion_llegada: 'AV. LOS PINOS 120, ATE',
    ubigeo_partida: '150119', ubigeo_llegada: '150103', modalidad: 'TRANSPORTE PÚBLICO (Vehículo Menor M1/L)',
    placa: 'ABC123', confirmar_despacho: true, despacho_directo: false,
    items: primera.map((l) => ({ id: l.id, cantidad: 20 })),
  });
  // The guide goes to SUNAT (the sandbox accepts it at once).
  const envio = await api('/api/guias/sunat', { nro_guia: guia.nro_guia, consultar_solo: false, ticket_manual: '' });
  if (!/ACEPTADA/.test(envio.message ?? '')) throw new Error(`SUNAT no aceptó la guía ${guia.nro_guia}: ${envio.message ?? ''}`);
  // An internal issue note: part of the first order's stock goes out to its project.
  const nota = await api('/api/kardex/movimiento', {
    tipo: 'SALIDA', fecha: FECHA, nro_oc: ordenes[0].nro, guia_proveedor: '', factura_proveedor: '',
    destino: 'OBRA CHILLER PLANTA NORTE', responsable: 'ING. CARLA MENDOZA', observacion: 'consumo en obra',
    items: [{ id: primera[0].id, cantidad: 5 }],
  });
  // The last order was typed by mistake and is cancelled.
  await api('/api/ordenes/anular', { Nro: ordenes[4].nro, Motivo: 'Duplicada por error de digitación' });
  console.log(`Datos de demostración cargados: ${PROYECTOS.length} proyectos, ${PRODUCTOS.length} productos, ` +
              `${ordenes.length} órdenes (${ordenes.map((o) => o.nro).join(', ')}; ${ordenes[4].nro} anulada), ` +
              `2 pagos, 3 recepciones, la guía ${guia.nro_guia} aceptada por SUNAT, ` +
              `la nota de salida ${nota.documento}.`);
}

main().catch((e) => {
  console.error(`No se pudieron cargar los datos de demostración: ${e.message}`);
  process.exit(1);
});
