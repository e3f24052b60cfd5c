// The hosted service's own JavaScript client (supabase-js) against the local stack's gateway, with
// the project's keys of both forms: it signs in through the database function, reads as the user
// with the token it got, and after the sign-out that token is refused. Without a user it copies the
// key into Authorization too, which the hosted service refuses for a key of the current form (no
// JWT): the requests go with that key as apikey alone, as the service's guide has it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import { createClient } from '@supabase/supabase-js';

const URL_REST = process.env.QUIRSOLA_REST_URL;
const ca = process.env.QUIRSOLA_CA_FILE ? fs.readFileSync(process.env.QUIRSOLA_CA_FILE) : undefined;

// A fetch that trusts the stack's own certificate authority and keeps the headers of every request;
// unless told to send them as given, a current-form key goes as apikey alone.
function fetchRegistrado(vistos, { tal = false } = {}) {
  return (entrada, init = {}) => new Promise((resolve, reject) => {
    const destino = new URL(typeof entrada === 'string' ? entrada : entrada.url);
    const cabeceras = Object.fromEntries(new Headers(init.headers || {}).entries());
    if (!tal && /^sb_/.test(cabeceras.apikey || '') && cabeceras.authorization === `Bearer ${cabeceras.apikey}`) delete cabeceras.authorization;
    vistos.push(cabeceras);
    const mod = destino.protocol === 'https:' ? https : http;
    const req = mod.request(destino, { method: init.method || 'GET', headers: cabeceras, ca }, (res) => {
      const partes = [];
      res.on('data', (c) => partes.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        resolve(new Response(Buffer.concat(partes), { status: res.statusCode, headers: h }));
      });
    });
    req.on('error', reject);
    req.end(init.body);
  });
}

// The program uses no realtime channel; Node 20 has no WebSocket for the client to find on its own.
class SinTiempoReal { constructor() { throw new Error('sin canal en tiempo real'); } }
const opciones = (vistos, extra = {}) => ({
  global: { fetch: fetchRegistrado(vistos) }, auth: { persistSession: false, autoRefreshToken: false },
  realtime: { transport: SinTiempoReal }, ...extra,
});

for (const [forma, clave] of [['publicable', process.env.QUIRSOLA_REST_PUBLISHABLE_KEY], ['anon heredada', process.env.QUIRSOLA_REST_KEY]]) {
  test(`supabase-js con la clave ${forma}: ingreso, lectura como el usuario y salida`, async () => {
    assert.ok(clave, 'stack.env holds both key forms');
    const vistos = [];
    const publico = createClient(URL_REST, clave, opciones(vistos));
    const { data: sesion, error } = await publico.rpc('quirsola_iniciar_sesion', {
      p_usuario: process.env.QUIRSOLA_ADMIN_USER, p_clave: process.env.QUIRSOLA_ADMIN_PASSWORD });
    assert.equal(error, null, JSON.stringify(error));
    assert.equal(sesion.ok, true);

    const usuario = createClient(URL_REST, clave, opciones(vistos, { accessToken: async () => sesion.token }));
    const propio = await usuario.from('bd_usuarios').select('usuario');
    assert.equal(propio.error, null, JSON.stringify(propio.error));
    assert.ok(propio.data.some((f) => f.usuario === process.env.QUIRSOLA_ADMIN_USER));

    assert.equal((await usuario.rpc('quirsola_cerrar_sesion')).error, null);
    const despues = await usuario.from('bd_usuarios').select('usuario');
    assert.equal(despues.status, 401);
    assert.equal(despues.error?.message, 'Su sesión terminó: vuelva a ingresar');
    // Nor can the ended session renew with its secret.
    const renovada = await publico.rpc('quirsola_renovar_sesion', { p_sesion: sesion.sesion, p_secreto: sesion.secreto });
    assert.equal(renovada.status, 401);

    // No key of the current form went as Bearer.
    for (const h of vistos) assert.doesNotMatch(h.authorization || '', /^bearer\s+sb_/i);
  });
}

test('la clave publicable también como Bearer se rechaza, como en el servicio alojado', async () => {
  const clave = process.env.QUIRSOLA_REST_PUBLISHABLE_KEY;
  const res = await fetchRegistrado([], { tal: true })(`${URL_REST}/rest/v1/rpc/quirsola_iniciar_sesion`, {
    method: 'POST', headers: { apikey: clave, authorization: `Bearer ${clave}`, 'content-type': 'application/json' },
    body: JSON.stringify({ p_usuario: 'NADIE', p_clave: 'x' }),
  });
  assert.equal(res.status, 401);
});
