// Shared set-up of the browser tests: Debian's Chromium driven by Playwright's core library,
// against the stack that scripts/test started (addresses in the environment, from var/stack.env).
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

export const ERP = process.env.QUIRSOLA_URL;
if (!ERP) throw new Error('QUIRSOLA_URL no está definido: ejecute las pruebas con scripts/test');

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// A page that records every dialog it would have shown, so tests can assert none fired.
export async function newPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.dismiss(); });
  return page;
}

export function url(path, base = ERP) { return new URL(path, base).toString(); }

// One request to the stack's database through its REST gateway: the answer's JSON (null when it
// has none), or a failure naming the request when the status is 300 or more. Writes answer
// nothing unless prefer asks for the written rows ('return=representation').
export function rest(method, pathAndQuery, body, { prefer = 'return=minimal' } = {}) {
  const target = new URL(`/rest/v1/${pathAndQuery}`, process.env.QUIRSOLA_REST_URL);
  const key = process.env.QUIRSOLA_REST_SERVICE_KEY;
  const mod = target.protocol === 'https:' ? https : http;
  const ca = process.env.QUIRSOLA_CA_FILE ? fs.readFileSync(process.env.QUIRSOLA_CA_FILE) : undefined;
  return new Promise((resolve, reject) => {
    const req = mod.request(target, {
      method, ca,
      headers: { apikey: key, Authorization: `Bearer ${key}`, 'Content-Type': 'application/json', Prefer: prefer },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        if (res.statusCode >= 300) return reject(new Error(`${method} ${pathAndQuery}: HTTP ${res.statusCode} ${text}`));
        resolve(text ? JSON.parse(text) : null);
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Signs in through the login form with the stack's first administrator (or given credentials), on
// the stack's program or on the one at base.
export async function signIn(page, user = process.env.QUIRSOLA_ADMIN_USER, pass = process.env.QUIRSOLA_ADMIN_PASSWORD,
                             base = ERP) {
  await page.goto(url('/', base));
  await page.click('#usuario');
  await page.fill('#usuario', user);
  await page.click('#clave');
  await page.fill('#clave', pass);
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click('#ingresar')]);
}

// Another instance of the program on the stack's database and sandbox (another PC of the firm),
// with a data folder of its own and, when given, more environment variables (a dialog helper of the
// test's own, say): { child, address, home, exited, stop() }, or null when the program is not built
// beside the stack. exited resolves with the exit code.
export async function startERP(env = {}) {
  const varDir = process.env.QUIRSOLA_VAR_DIR;
  const bin = process.env.QUIRSOLA_ERP_BIN || (varDir ? path.join(varDir, '..', 'frame', 'quirsola-erp') : '');
  if (!bin || !fs.existsSync(bin)) return null;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-erp2-'));
  const child = spawn(bin, [], { env: { ...process.env, LOCALAPPDATA: home, QUIRSOLA_BROWSER: 'none', ...env },
                                 stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill();
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    const address = await new Promise((resolve, reject) => {
      let output = '';
      const timer = setTimeout(() => reject(new Error('el segundo ERP no arrancó')), 20000);
      child.stdout.on('data', (d) => {
        output += d;
        const m = output.match(/http:\/\/127\.0\.0\.1:\d+\//);
        if (m) { clearTimeout(timer); resolve(m[0]); }
      });
      child.on('exit', () => { clearTimeout(timer); reject(new Error('el segundo ERP terminó')); });
    });
    return { child, address, home, exited, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// One member of a ZIP file as a Buffer (null when absent), found through the central directory.
export function miembroZip(buf, nombre) {
  let fin = buf.length - 22;
  while (fin >= 0 && buf.readUInt32LE(fin) !== 0x06054b50) fin -= 1;
  let p = buf.readUInt32LE(fin + 16);
  for (let i = buf.readUInt16LE(fin + 10); i > 0; i -= 1) {
    const metodo = buf.readUInt16LE(p + 10);
    const tam = buf.readUInt32LE(p + 20);
    const n = buf.readUInt16LE(p + 28);
    const siguiente = p + 46 + n + buf.readUInt16LE(p + 30) + buf.readUInt16LE(p + 32);
    if (buf.toString('utf8', p + 46, p + 46 + n) === nombre) {
      const local = buf.readUInt32LE(p + 42);
      const datos = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
      const crudo = buf.subarray(datos, datos + tam);
      return metodo === 8 ? zlib.inflateRawSync(crudo) : crudo;
    }
    p = siguiente;
  }
  return null;
}

// A PDF's text as pdftotext (poppler) reads it, its white space made single spaces.
export function textoPDF(pdf) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-pdf-'));
  try {
    const archivo = path.join(dir, 'lista.pdf');
    fs.writeFileSync(archivo, pdf);
    return execFileSync('pdftotext', ['-enc', 'UTF-8', archivo, '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
