// The Windows program under Wine, against the local stack: a throw-away Wine prefix, the ERP
// started without a window, then what a person does with it, each step named on failure:
// sign in, the dashboard, a product created and read back, the APIsPERU credentials stored and read
// through Windows data protection, a workbook exported through the save dialog, and the installer
// answered box by box.
//
//   node scripts/test-wine.mjs [windows-build-dir]     (default: build-windows in the clone)
//
// The stack's addresses and keys come from the environment (var/stack.env of scripts/run). Wine has
// no Windows PowerShell: the prefix gets a stand-in (tests/wine/) that answers the program's fixed
// scripts, and the message boxes are answered by a second program in the same prefix.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const OUT = path.resolve(process.argv[2] || path.join(ROOT, 'build-windows'));
const WINE = process.env.QUIRSOLA_WINE || '/usr/lib/wine/wine64';
const env = process.env;
for (const k of ['QUIRSOLA_REST_URL', 'QUIRSOLA_REST_KEY', 'QUIRSOLA_CA_FILE', 'QUIRSOLA_SANDBOX_URL',
                 'QUIRSOLA_ADMIN_USER', 'QUIRSOLA_ADMIN_PASSWORD']) {
  if (!env[k]) { console.error(`prueba Wine: falta ${k} (cargue var/stack.env de scripts/run)`); process.exit(2); }
}

const exe = (name) => {
  const found = spawnSync('find', [OUT, '-name', `${name}.exe`, '-type', 'f'], { encoding: 'utf8' }).stdout.split('\n')[0];
  if (!found) throw new Error(`no está ${name}.exe en ${OUT} (scripts/build-windows)`);
  return found;
};

const started = Date.now();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quirsola-wine-'));
const prefix = path.join(work, 'prefix');
const home = path.join(work, 'home');
fs.mkdirSync(home);
// Only what Wine needs from this machine: the settings of the program are given one by one below.
// The Windows user has an accented name, so every path under the profile (local data, Documents,
// Programs) carries letters outside ASCII, as on the firm's PCs.
const wineEnv = { PATH: '/usr/bin:/bin', HOME: home, USER: 'José', WINEPREFIX: prefix, WINEDEBUG: '-all',
                  WINEDLLOVERRIDES: 'mscoree,mshtml=', LANG: 'C.UTF-8', TZ: env.TZ || 'UTC' };
const children = [];

let current = '';
async function step(name, fn) {
  current = name;
  const t = Date.now();
  await fn();
  console.log(`prueba Wine: ${name} (${((Date.now() - t) / 1000).toFixed(1)} s)`);
}
function check(cond, what) { if (!cond) throw new Error(what); }

function run(args, opts = {}) {
  const r = spawnSync(WINE, args, { env: { ...wineEnv, ...opts.env }, encoding: 'utf8', timeout: opts.timeout ?? 120000 });
  if (r.error) throw r.error;
  return r;
}
// A Windows program started in the background; its output collected.
function start(args, extraEnv = {}) {
  const child = spawn(WINE, args, { env: { ...wineEnv, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.done = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  children.push(child);
  return child;
}
function within(ms, promise, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), ms); })])
    .finally(() => clearTimeout(timer));
}
const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
const users = () => path.join(prefix, 'drive_c', 'users', fs.readdirSync(path.join(prefix, 'drive_c', 'users')).find((u) => u !== 'Public'));

let erpURL = '';
let cookie = '';
async function http(method, p, { json, headers = {} } = {}) {
  const h = { Cookie: cookie, ...headers };
  if (method !== 'GET') h.Origin = erpURL.replace(/\/$/, '');
  if (json !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(new URL(p, erpURL), { method, headers: h, body: json === undefined ? undefined : JSON.stringify(json),
                                                redirect: 'manual', signal: AbortSignal.timeout(60000) });
  const text = await res.text();
  let body;
  try { body = JSON.parse(text); } catch { body = text; }
  return { status: res.status, headers: res.headers, body, text };
}

const b64url = (s) => Buffer.from(s).toString('base64url');
// Tokens of the firm's forms; the stack's sandbox accepts any credential of them.
const greToken = [b64url('{"alg":"RS256","typ":"JWT"}'), b64url('{"company":"20555000123","exp":4102444800}'),
                  b64url('w'.repeat(256))].join('.');
const padronToken = [b64url('{"alg":"HS256","typ":"JWT"}'), b64url('{"email":"wine@dervantia.pe","exp":4102444800}'),
                     b64url('v'.repeat(32))].join('.');
const letters = [...randomBytes(8)].map((b) => String.fromCharCode(65 + (b % 26))).join('');
const standinLog = () => { try { return fs.readFileSync(path.join(work, 'standin.log'), 'utf8'); } catch { return ''; } };

let erp;
try {
  const erpExe = exe('quirsola-erp');
  const installerExe = exe('quirsola-installer');
  const standin = exe('powershell-standin');
  const answerer = exe('box-answerer');

  await step('prefijo Wine nuevo', async () => {
    const boot = run(['wineboot', '-i'], { timeout: 240000 });
    check(boot.status === 0, `wineboot terminó con ${boot.status}: ${boot.stderr}`);
    // No display: windows and message boxes live in Wine's null driver, where the answerer finds them.
    run(['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/d', 'null', '/f']);
    // The user's folders are real folders inside the prefix, not links to this machine's home.
    const u = users();
    for (const name of fs.readdirSync(u)) {
      const p = path.join(u, name);
      if (fs.lstatSync(p).isSymbolicLink()) { fs.unlinkSync(p); fs.mkdirSync(p); }
    }
    const psDir = path.join(prefix, 'drive_c', 'windows', 'system32', 'WindowsPowerShell', 'v1.0');
    fs.mkdirSync(psDir, { recursive: true });
    fs.copyFileSync(standin, path.join(psDir, 'powershell.exe'));
    fs.mkdirSync(path.join(u, 'Documents', 'Exportes'));
  });

  const u = users();
  const exportDir = path.join(u, 'Documents', 'Exportes');
  await step('arranque de quirsola-erp.exe sin ventana', async () => {
    erp = start([erpExe], {
      QUIRSOLA_REST_URL: env.QUIRSOLA_REST_URL, QUIRSOLA_REST_KEY: env.QUIRSOLA_REST_KEY,
      QUIRSOLA_CA_FILE: winPath(env.QUIRSOLA_CA_FILE),
      QUIRSOLA_GRE_SEND_URL: `${env.QUIRSOLA_SANDBOX_URL}/api/v1/despatch/send`, QUIRSOLA_RUCDNI_BASE: env.QUIRSOLA_SANDBOX_URL,
      QUIRSOLA_SUNAT_ANEXO_URL: `${env.QUIRSOLA_SANDBOX_URL}/descargaPRR/padron_reducido_local_anexo.zip`,
      QUIRSOLA_BROWSER: 'none',
      QUIRSOLA_STANDIN_SAVE_DIR: `C:\\users\\${path.basename(u)}\\Documents\\Exportes`,
      QUIRSOLA_STANDIN_LOG: winPath(path.join(work, 'standin.log')),
    });
    await within(120000, new Promise((resolve, reject) => {
      const look = () => {
        const m = erp.out.match(/http:\/\/127\.0\.0\.1:[0-9]+\//);
        if (m) return resolve(erpURL = m[0]);
        if (erp.exitCode !== null) return reject(new Error(`terminó con ${erp.exitCode}: ${erp.err.slice(-2000)}`));
        setTimeout(look, 200);
      };
      look();
    }), 'no mostró su dirección en 120 s');
  });

  await step('inicio de sesión por HTTP', async () => {
    const res = await http('POST', '/api/login', { json: { User: env.QUIRSOLA_ADMIN_USER, Pass: env.QUIRSOLA_ADMIN_PASSWORD } });
    check(res.status === 200, `respuesta ${res.status}: ${res.text}`);
    cookie = (res.headers.get('set-cookie') || '').split(';')[0];
    check(cookie.includes('='), 'sin cookie de sesión');
  });

  await step('panel', async () => {
    const res = await http('GET', '/dashboard');
    check(res.status === 200, `respuesta ${res.status}`);
    check(/<html/i.test(res.text) && res.text.includes('/module/'), 'la página no es el panel');
  });

  const descripcion = `TUBO WINE ${letters}`;
  let codigo = '';
  await step('producto creado y leído', async () => {
    const res = await http('POST', '/api/productos/nuevo',
                           { json: { descripcion, prefijo: 'TUB', proveedor: 'PRUEBA WINE', um: 'UND', confirmar_similar: true } });
    check(res.status === 200, `creación: ${res.status} ${res.text}`);
    const back = await http('GET', `/api/productos?q=${encodeURIComponent(letters)}`);
    check(back.status === 200, `lectura: ${back.status}`);
    const row = (back.body.rows || []).find((r) => r.descripcion === descripcion);
    check(row && /^TUB[0-9]+$/.test(row.codigo_prod), `no se leyó el producto: ${back.text.slice(0, 500)}`);
    codigo = row.codigo_prod;
  });

  await step('credenciales APIsPERU con la protección de datos de Windows', async () => {
    const res = await http('POST', '/api/apisperu/credenciales', { json: { gre: greToken, padron: padronToken } });
    check(res.status === 200, `guardado: ${res.status} ${res.text}`);
    const file = path.join(u, 'AppData', 'Local', 'QUIRSOLA', 'ERP', 'apisperu_credenciales_20555000123.dat');
    check(fs.existsSync(file), `no está ${file}`);
    const stored = fs.readFileSync(file);
    for (const secret of [greToken, padronToken, greToken.split('.')[1], padronToken.split('.')[1]])
      check(!stored.includes(secret), 'el archivo guarda una credencial en claro');
    const token = await http('GET', '/api/gre/token');
    check(token.status === 200 && token.body.configured === true, `lectura: ${token.status} ${token.text}`);
    // The credential read back is the one the sandbox receives.
    const diag = await http('POST', '/api/gre/diagnostico', { json: {} });
    check(diag.status === 200 && diag.body.empresa_encontrada === true, `diagnóstico: ${diag.status} ${diag.text}`);
  });

  await step('libro exportado con Guardar como', async () => {
    const res = await http('GET', '/module/productos/export.xlsx', { headers: { 'X-Quirsola-Guardar': '1' } });
    check(res.status === 200 && res.body.ok === true, `respuesta ${res.status}: ${res.text}`);
    check(standinLog().includes('guardar como: Catalogo_QUIRSOLA.xlsx'), `el diálogo no recibió el nombre: ${standinLog()}`);
    const file = path.join(exportDir, 'Catalogo_QUIRSOLA.xlsx');
    check(res.body.message === `Guardado en: C:\\users\\${path.basename(u)}\\Documents\\Exportes\\Catalogo_QUIRSOLA.xlsx`,
          `mensaje: ${res.body.message}`);
    check(fs.existsSync(file), `no está ${file}`);
    const sheet = spawnSync('unzip', ['-p', file, 'xl/worksheets/sheet1.xml'], { encoding: 'utf8' });
    check(sheet.status === 0 && sheet.stdout.includes(codigo), 'el libro no lleva el producto creado');
    check(fs.readdirSync(exportDir).every((n) => !n.startsWith('.quirsola-')), 'quedó un archivo temporal');
  });

  await step('instalador con respuestas', async () => {
    const installer = start([installerExe], { QUIRSOLA_STANDIN_LOG: winPath(path.join(work, 'standin.log')) });
    const boxes = start([answerer, 'QUIRSOLA Business Suite - Instalador v2026.12.55 (R2)', '90', 'si', 'no']);
    const answered = await within(150000, boxes.done, 'los cuadros del instalador no aparecieron');
    const texts = boxes.out.replaceAll('\r', '').trim().split('\n');
    check(answered === 0, `cuadros: ${boxes.out}`);
    check(texts.length === 2 && texts[0].includes('¿Instalar?') && texts[1].includes('¿Desea abrir QUIRSOLA ahora?'),
          `cuadros inesperados:\n${boxes.out}`);
    const code = await within(60000, installer.done, 'el instalador no terminó');
    check(code === 0, `el instalador terminó con ${code}`);
    const folder = path.join(u, 'AppData', 'Local', 'Programs', 'QUIRSOLA ERP');
    const installed = path.join(folder, 'QUIRSOLA-ERP.exe');
    check(fs.existsSync(installed), `no está ${installed}`);
    check(fs.readFileSync(installed).equals(fs.readFileSync(erpExe)), 'el ejecutable instalado difiere de quirsola-erp.exe');
    check(fs.existsSync(path.join(folder, 'QUIRSOLA_ERP.ico')), 'falta el icono');
    const link = path.join(u, 'Desktop', 'QUIRSOLA Business Suite.lnk');
    check(fs.existsSync(link), `no está el acceso directo ${link}`);
    check(fs.readFileSync(link).includes('QUIRSOLA-ERP.exe'), 'el acceso directo no apunta al ejecutable');
    check(standinLog().includes('procesos: ninguno'), 'no se consultaron las copias en ejecución');
    check(/acceso directo: .*QUIRSOLA-ERP\.exe/.test(standinLog()), `acceso directo: ${standinLog()}`);
  });
  console.log(`prueba Wine: todo en orden en ${((Date.now() - started) / 1000).toFixed(0)} s`);
} catch (e) {
  console.error(`prueba Wine: FALLÓ el paso «${current}»: ${e.message}`);
  if (erp) console.error(`salida del ERP:\n${erp.out.slice(-1500)}\n${erp.err.slice(-3000)}`);
  process.exitCode = 1;
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  spawnSync('/usr/lib/wine/wineserver64', ['-k'], { env: wineEnv });
  if (process.exitCode) console.error(`prueba Wine: el prefijo queda en ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
}
