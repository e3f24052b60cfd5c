// Headless Chromium on the list pages, for bench/pages_at_volume.sh:
//   node bench/pages_browser.mjs BASE COOKIE PATH...
// For each path, in a browser of its own: the time from navigation until a click on the last row
// of the list works (the row is laid out, hit-testable and its click reaches the page; a block sent
// unparsed is scrolled to first), and the
// renderer's peak memory (the largest peak resident size among the renderer processes). Beside it,
// in the same run, the same for a static page of the same rows' visible texts in blocks of 500, each
// a fixed-layout table inside a content-visibility:auto box, with no script: what the browser
// itself takes for that content. Served from 127.0.0.1 by this script.
// Prints one line per path:
//   PATH SECONDS MB static STATIC_SECONDS STATIC_MB ratio SECONDS/STATIC_SECONDS server FIRST_BYTE
//   browser-ratio (SECONDS-FIRST_BYTE)/(STATIC_SECONDS-its first byte) loads R1,R2,… (each load's
//   seconds over those of the static load beside it)
// (the program sends a page once it is whole: until its first byte the browser only waits).
// with ">LIMIT" for a load past QUIRSOLA_BENCH_BROWSER_LIMIT seconds (300 unless set) and ">MB" for
// a renderer past QUIRSOLA_BENCH_BROWSER_MEM megabytes (12000 unless set): the load is cut there.
// Each figure is the median of QUIRSOLA_BENCH_BROWSER_RUNS loads (1 unless set), the page's and the
// static page's loaded in turns.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(path.join(root, 'e2e', 'package.json'))('playwright-core');

const [base, cookie, ...paths] = process.argv.slice(2);
const [name, value] = cookie.split(/=(.*)/s);
const runs = Number(process.env.QUIRSOLA_BENCH_BROWSER_RUNS || 1);
const limit = Number(process.env.QUIRSOLA_BENCH_BROWSER_LIMIT || 300);
const memLimit = Number(process.env.QUIRSOLA_BENCH_BROWSER_MEM || 12000);

// The peak resident size (MB) of the renderer processes under the browser's own process.
function rendererPeakMB(browserPid) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  let peak = 0;
  const pending = [browserPid];
  while (pending.length) {
    const pid = pending.pop();
    for (const c of children.get(pid) || []) pending.push(c);
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) peak = Math.max(peak, Number(m[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}

class Cut extends Error {}

// One load in a fresh browser: [seconds, MB], or a Cut naming the bound it passed.
async function load(address, withCookie) {
  // Launched as a server so that its process (and so its renderers) can be found.
  const server = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--renderer-process-limit=1'],
  });
  const pid = server.process().pid;
  const browser = await chromium.connect(server.wsEndpoint());
  let overMemory = false, peak = 0;
  const watch = setInterval(() => {
    peak = Math.max(peak, rendererPeakMB(pid));
    if (peak > memLimit && !overMemory) { overMemory = true; server.kill().catch(() => {}); }
  }, 250);
  // The bound's timer is cleared once the load is over: left pending, it would keep the script
  // alive for the whole bound after its last figure.
  let bound;
  const bounded = (p) => Promise.race([p, new Promise((_, rej) => { bound = setTimeout(() => rej(new Cut(`>${limit}`)), limit * 1000); })]);
  try {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    if (withCookie) await context.addCookies([{ name, value, url: base }]);
    const page = await context.newPage();
    page.on('dialog', (d) => d.dismiss().catch(() => {}));
    await page.goto('about:blank');
    const t0 = Date.now();
    await bounded((async () => {
      await page.goto(address, { waitUntil: 'domcontentloaded', timeout: limit * 1000 });
      // A list that sends its later blocks unparsed (data-diferido) makes each one rows as it comes
      // near the screen: its last row is there once the list's end is scrolled to, as a person
      // reaching for it would.
      await page.evaluate(() => new Promise((listo) => {
        const bloques = document.querySelectorAll('.bloque');
        const ultimo = bloques[bloques.length - 1];
        if (!ultimo || !ultimo.hasAttribute('data-diferido')) return listo();
        ultimo.scrollIntoView();
        const mirar = () => (ultimo.hasAttribute('data-diferido') ? requestAnimationFrame(mirar) : listo());
        mirar();
      }));
      // The last row's last cell without a control in it: a click there changes nothing.
      await page.evaluate(() => {
        const rows = document.querySelectorAll('tbody tr');
        const tr = rows[rows.length - 1];
        const cells = [...tr.cells].filter((td) => !td.querySelector('a,button,input,select,textarea'));
        const td = cells[cells.length - 1] || tr.cells[tr.cells.length - 1];
        td.setAttribute('data-bench-ultima', '');
        window.__benchClick = new Promise((r) => td.addEventListener('click', r, { once: true }));
      });
      await page.click('[data-bench-ultima]', { timeout: limit * 1000 });
      await page.evaluate(() => window.__benchClick);
    })());
    const seconds = (Date.now() - t0) / 1000;
    // The program answers once the page is whole, so its first byte is the server's share.
    const server = await page.evaluate(() => performance.getEntriesByType('navigation')[0].responseStart / 1000);
    peak = Math.max(peak, rendererPeakMB(pid));
    return [seconds, peak, server];
  } catch (e) {
    if (overMemory) throw new Cut(`>${memLimit}MB`);
    throw e;
  } finally {
    clearTimeout(bound);
    clearInterval(watch);
    await browser.close().catch(() => {});
    await server.close().catch(() => {});
  }
}

// The visible texts of the list's rows (those of every <tbody>), as cells of plain rows.
function rowsOf(html) {
  const text = (s) => s.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
  const rows = [];
  // Whole tags are split on, so that a cell's text never begins with what is left of its tag (a
  // cell "<td>PROVEEDOR" must not become "<PROVEEDOR", which the browser reads as an element).
  for (const body of html.split(/<tbody\b[^>]*>/i).slice(1)) {
    const inner = body.split(/<\/tbody>/i)[0];
    for (const tr of inner.split(/<tr\b[^>]*>/i).slice(1)) {
      const cells = tr.split(/<td\b[^>]*>/i).slice(1).map((c) => text(c.replace(/<\/tr>[\s\S]*$/i, '')));
      rows.push(cells);
    }
  }
  return rows;
}

function staticPage(rows) {
  // Not Math.max(...rows): a list of two hundred thousand rows is more arguments than a call takes.
  const cols = rows.reduce((m, r) => Math.max(m, r.length), 1);
  const parts = ['<!doctype html><html lang="es"><head><meta charset="utf-8"><title>estática</title><style>',
    'body{margin:0;font-family:Arial,sans-serif;font-size:12px}',
    '.b{content-visibility:auto;contain-intrinsic-size:auto ', String(500 * 25), 'px}',
    'table{table-layout:fixed;width:100%;border-collapse:collapse}',
    'td{padding:6px 8px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;border-bottom:1px solid #ddd}',
    '</style></head><body>'];
  for (let i = 0; i < rows.length; i += 500) {
    parts.push('<div class="b"><table><tbody>');
    for (const r of rows.slice(i, i + 500)) {
      parts.push('<tr>');
      for (let c = 0; c < cols; c++) parts.push('<td>', r[c] ?? '');
    }
    parts.push('</tbody></table></div>');
  }
  parts.push('</body></html>');
  return parts.join('');
}

// The list page and its static page, loaded in turns (page, static, page, static, …) so that
// whatever else the machine does weighs on both alike. Each is [median seconds, median MB, median
// first byte]; a page cut at a bound is [the bound, null] and is not loaded again.
async function measureSideBySide(address, staticAddress) {
  const page = [[], [], []], fixed = [[], [], []];
  let cut = null;
  for (let i = 0; i < runs; i++) {
    if (!cut) {
      try {
        (await load(address, true)).forEach((x, k) => page[k].push(x));
      } catch (e) {
        if (!(e instanceof Cut)) throw e;
        cut = e.message;
      }
    }
    (await load(staticAddress, false)).forEach((x, k) => fixed[k].push(x));
  }
  // Each load beside the static load that followed it.
  const each = cut ? [] : page[0].map((s, i) => (s / fixed[0][i]).toFixed(2));
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return [cut ? [cut, null] : page.map(median), fixed.map(median), each];
}

const statics = new Map();
const server = http.createServer((req, res) => {
  const body = statics.get(req.url);
  if (body === undefined) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const staticBase = `http://127.0.0.1:${server.address().port}`;
try {
  for (const p of paths) {
    const html = await (await fetch(new URL(p, base), { headers: { Cookie: cookie } })).text();
    const key = `/estatica/${statics.size}`;
    statics.set(key, staticPage(rowsOf(html)));
    const [page, fixed, each] = await measureSideBySide(new URL(p, base).toString(), staticBase + key);
    const shown = ([s, mb]) => (typeof s === 'number' ? `${s.toFixed(2)} ${mb.toFixed(0)}` : `${s} -`);
    const ratio = typeof page[0] === 'number' ? (page[0] / fixed[0]).toFixed(2) : '-';
    const browserOnly = typeof page[0] === 'number' ? ((page[0] - page[2]) / (fixed[0] - fixed[2])).toFixed(2) : '-';
    const serverShare = typeof page[0] === 'number' ? page[2].toFixed(2) : '-';
    console.log(`${p} ${shown(page)} static ${shown(fixed)} ratio ${ratio} server ${serverShare} browser-ratio ${browserOnly}` +
                ` loads ${each.join(',') || '-'}`);
  }
} finally {
  server.close();
}
