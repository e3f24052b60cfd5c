// The writes and one-order look-ups of bench/escrituras_volumen.sh, through the program on two
// running stacks (an empty database and one at volume), in strict turns:
//   node bench/escrituras_volumen.mjs VACIA/stack.env VOLUMEN/stack.env
// On each stack it first signs in, sets the sandbox's tokens and registers a project and two
// products the volume never touched; then, PARES times, on one stack and then the other, it saves a
// 2-line order, receives its first line, pays part of it, registers a guide of part of its second
// line, sends that guide, asks /api/orden-info for the order and /api/ordenes-vigentes, each timed
// on its own. It prints each median, the ratio of the volume's to the empty database's, and then
// CLIENTES clients saving orders at once on each stack: orders per second, mean and longest save.
// Environment: PARES (8), CLIENTES (8), ORDENES_POR_CLIENTE (4); DEPURAR=1 prints every request and its time.
import https from 'node:https';
import http from 'node:http';
import fs from 'node:fs';

const PARES = Number(process.env.PARES ?? 8);
const CLIENTES = Number(process.env.CLIENTES ?? 8);
const ORDENES_POR_CLIENTE = Number(process.env.ORDENES_POR_CLIENTE ?? 4);

function leerEnv(ruta) {
  const env = {};
  for (const linea of fs.readFileSync(ruta, 'utf8').split('\n')) {
    const m = /^(?:export\s+)?([A-Z_][A-Z0-9_]*)=(.*)$/.exec(linea.trim());
    if (m) env[m[1]] = m[2].replace(/^(['"])(.*)\1$/, '$2');
  }
  return env;
}

function request(stack, method, path, body, cookie) {
  const target = new URL(path, stack.env.QUIRSOLA_URL);
  const mod = target.protocol === 'https:' ? https : http;
  const headers = { Cookie: cookie ?? stack.cookie };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return new Promise((resolve, reject) => {
    const req = mod.request(target, { method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function api(stack, method, path, body, cookie) {
  const t0 = Date.now();
  const r = await request(stack, method, path, body, cookie);
  if (process.env.DEPURAR) process.stderr.write(`${stack.nombre} ${method} ${path}: ${r.status} ${Date.now() - t0} ms\n`);
  let json;
  try { json = JSON.parse(r.text); } catch { json = { error: r.text.trim().slice(0, 200) }; }
  if (r.status !== 200 || json.ok === false) throw new Error(`${stack.nombre} ${path}: HTTP ${r.status} ${json.error ?? json.message ?? ''}`);
  return json;
}

async function iniciarSesion(stack) {
  const r = await request(stack, 'POST', '/api/login', { User: stack.env.QUIRSOLA_ADMIN_USER, Pass: stack.env.QUIRSOLA_ADMIN_PASSWORD }, '');
  const set = r.headers['set-cookie'];
  if (!set) throw new Error(`${stack.nombre}: no se pudo iniciar sesión (HTTP ${r.status})`);
  return set.map((c) => c.split(';')[0]).join('; ');
}

const CLIENTE = '20601234567';
const PROVEEDOR = '20509876543';
const PROVEEDOR_NOMBRE = 'CONSTRUCTORA PACHACAMAC S.A.';
const FECHA = new Date().toISOString().slice(0, 10);
const CC = '100901-BV-2026';

async function preparar(stack) {
  stack.cookie = await iniciarSesion(stack);
  const b64 = (t) => Buffer.from(t).toString('base64url');
  const padron = [b64('{"alg":"HS256","typ":"JWT"}'), b64('{"email":"bench@dervantia.pe","exp":4102444800}'), b64('d'.repeat(32))].join('.');
  await api(stack, 'POST', '/api/padron/token', { Token: padron });
  await api(stack, 'POST', '/api/apisperu/credenciales', {
    gre: [b64('{"alg":"RS256","typ":"JWT"}'), b64('{"company":"20555000123","exp":4102444800}'), b64('d'.repeat(256))].join('.'),
    padron,
  });
  // A stack measured again keeps the project of its first run.
  await api(stack, 'POST', '/api/proyectos/nuevo', {
    unidad: 'HVAC', responsable: 'ING. CARLA MENDOZA', mercado: 'INDUSTRIA', cc: CC, ruc: CLIENTE,
    cliente: 'FRIO ANDINO S.A.C.', proyecto: 'BANCO DE ESCRITURAS', doc_aprob: 'OC CLIENTE 001',
    direccion: 'AV. LOS PINOS 120', dolares: 0, soles: 85000, margen: 0.25, montaje: true,
  }).catch((e) => { if (!/ya existe/.test(e.message)) throw e; });
  stack.productos = [];
  // Products of this run alone: the volume never touched them.
  const corrida = `${process.pid}-${stack.nombre === 'vacía' ? 'A' : 'B'}`;
  for (const [descripcion, prefijo] of [[`TUBERIA DE COBRE BANCO ${corrida}`, 'TUB'], [`VALVULA DE BOLA BANCO ${corrida}`, 'VAL']]) {
    const r = await api(stack, 'POST', '/api/productos/nuevo', {
      descripcion, prefijo, um: 'NIU', proveedor: PROVEEDOR_NOMBRE, confirmar_similar: true });
    stack.productos.push({ codigo: r.producto.codigo_prod ?? r.producto.codigo, descripcion });
  }
}

function orden(stack) {
  return {
    tipo: 'OC', fecha: FECHA, cc: CC, proveedor_ruc: PROVEEDOR, proveedor_nombre: PROVEEDOR_NOMBRE,
    proveedor_direccion: 'AV. INDUSTRIAL 455, LURIN', contacto: 'JORGE SALAZAR', telefono: '01 555 0101',
    cond_pago: 'CREDITO 30 DIAS', lugar_entrega: 'ALMACEN CENTRAL', responsable: 'ING. CARLA MENDOZA',
    moneda: 'SOLES', solicitante: 'LOGISTICA', guardar_modo: 'NUEVA',
    items: stack.productos.map((p) => ({ codigo: p.codigo, descripcion: p.descripcion, um: 'NIU', cantidad: 10, precio: 25 })),
  };
}

async function cronometrar(tiempos, que, f) {
  const t0 = process.hrtime.bigint();
  const r = await f();
  (tiempos[que] ??= []).push(Number(process.hrtime.bigint() - t0) / 1e9);
  return r;
}

// One turn on one stack: the chain of the table, each step timed.
async function turno(stack) {
  const t = stack.tiempos;
  const o = await cronometrar(t, 'orden guardada (/api/ordenes/nueva)', () => api(stack, 'POST', '/api/ordenes/nueva', orden(stack)));
  const info = await api(stack, 'GET', `/api/orden-info?nro=${encodeURIComponent(o.nro)}`);
  const [l1, l2] = info.items;
  await cronometrar(t, 'recepción (/api/almacen/recepcion)', () =>
    api(stack, 'POST', '/api/almacen/recepcion', { control_id: l1.id, cantidad: 10, guia_proveedor: 'EG07-BANCO' }));
  await cronometrar(t, 'pago (/api/tesoreria/pago)', () => api(stack, 'POST', '/api/tesoreria/pago', {
    nro_orden: o.nro, monto: 100, medio: 'TRANSFERENCIA', operacion: `OP-${o.nro}`, observacion: 'banco' }));
  const guia = await cronometrar(t, 'guía registrada (/api/guias/nueva)', () => api(stack, 'POST', '/api/guias/nueva', {
    nro_oc: o.nro, fecha: FECHA, motivo: 'VENTA', peso: 45, fecha_entrega: FECHA,
    direccion_partida: 'AV. INDUSTRIAL 455, LURIN', direccion_llegada: 'AV. LOS PINOS 120, ATE',
    ubigeo_partida: '150119', ubigeo_llegada: '150103', modalidad: 'TRANSPORTE PÚBLICO (Vehículo Menor M1/L)',
    placa: 'ABC123', confirmar_despacho: true, despacho_directo: false, items: [{ id: l2.id, cantidad: 4 }],
  }));
  await cronometrar(t, 'guía enviada (/api/guias/sunat)', () =>
    api(stack, 'POST', '/api/guias/sunat', { nro_guia: guia.nro_guia, consultar_solo: false, ticket_manual: '' }));
  await cronometrar(t, '/api/orden-info', () => api(stack, 'GET', `/api/orden-info?nro=${encodeURIComponent(o.nro)}`));
  await cronometrar(t, '/api/ordenes-vigentes', () => api(stack, 'GET', '/api/ordenes-vigentes'));
}

// CLIENTES clients, each signed in on its own, saving ORDENES_POR_CLIENTE orders one after another.
async function concurrentes(stack) {
  const cookies = [];
  for (let i = 0; i < CLIENTES; i++) cookies.push(await iniciarSesion(stack));
  const tiempos = [];
  const t0 = process.hrtime.bigint();
  await Promise.all(cookies.map(async (cookie) => {
    for (let k = 0; k < ORDENES_POR_CLIENTE; k++) {
      const a = process.hrtime.bigint();
      await api(stack, 'POST', '/api/ordenes/nueva', orden(stack), cookie);
      tiempos.push(Number(process.hrtime.bigint() - a) / 1e9);
    }
  }));
  const total = Number(process.hrtime.bigint() - t0) / 1e9;
  return { porSegundo: tiempos.length / total, media: tiempos.reduce((s, x) => s + x, 0) / tiempos.length,
           maximo: Math.max(...tiempos) };
}

const mediana = (xs) => { const s = [...xs].sort((a, b) => a - b); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

async function main() {
  const [rutaVacia, rutaVolumen] = process.argv.slice(2);
  const stacks = [{ nombre: 'vacía', env: leerEnv(rutaVacia), tiempos: {} },
                  { nombre: 'volumen', env: leerEnv(rutaVolumen), tiempos: {} }];
  for (const s of stacks) await preparar(s);
  // One warm-up turn each, not counted: the first save of a process pays its own start.
  for (const s of stacks) { await turno(s); s.tiempos = {}; }
  for (let i = 0; i < PARES; i++) {
    for (const s of stacks) await turno(s);
    process.stderr.write(`par ${i + 1} de ${PARES}\n`);
  }

  const [vacia, volumen] = stacks;
  console.log(`\nmedianas de ${PARES} pares, en turnos estrictos`);
  console.log('| qué | vacía | volumen | razón |');
  console.log('|---|---|---|---|');
  for (const que of Object.keys(vacia.tiempos)) {
    const a = mediana(vacia.tiempos[que]), b = mediana(volumen.tiempos[que]);
    console.log(`| ${que} | ${a.toFixed(3)} s | ${b.toFixed(3)} s | ${(b / a).toFixed(2)}x |`);
  }
  console.log(`\n${CLIENTES} clientes guardando órdenes a la vez (${ORDENES_POR_CLIENTE} cada uno)`);
  const c = {};
  for (const s of stacks) {
    c[s.nombre] = await concurrentes(s);
    const r = c[s.nombre];
    console.log(`${s.nombre}: ${r.porSegundo.toFixed(2)} órdenes/s, cada una ${r.media.toFixed(3)} s (máx. ${r.maximo.toFixed(3)} s)`);
  }
  console.log(`razón de órdenes/s, volumen / vacía: ${(c.volumen.porSegundo / c['vacía'].porSegundo).toFixed(2)}`);
}

main().catch((e) => { console.error(e.message); process.exit(1); });
