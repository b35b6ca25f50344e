// The emulated phone's page in headless Chromium: from a key event on the
// page to its new picture painted, measured inside the page to the
// requestAnimationFrame after the change, on the dialling prompt (each key
// adds a digit or erases one, so each changes the picture). Beside it the
// floor: the same page painting a frame it already holds, through the same
// code, to the requestAnimationFrame after. Then both again with four busy
// processes on the machine.
//
//   node bench/page.mjs BUILD [--keys N]
//   node --experimental-websocket bench/page.mjs BUILD --soak SECONDS
//       the memory of the page and of the emulator over keys and idle
//       spells. Chromium runs without Playwright then: its network
//       inspection keeps every request it has seen, which would be counted
//       as the page's. The keys go in over the debugging protocol's Input
//       domain alone.
import { spawn } from 'node:child_process';
import { createConnection } from 'node:net';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(pathToFileURL(join(here, '..', 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs')));

const args = process.argv.slice(2);
const build = resolve(args[0] || 'build');
const option = (name, otherwise) => { const i = args.indexOf(name); return i < 0 ? otherwise : Number(args[i + 1]); };
const keys = option('--keys', 50);
const soak = option('--soak', 0);
const root = mkdtempSync(join(tmpdir(), 'uis-bench-page-'));
const sleep = ms => new Promise(r => setTimeout(r, ms));

function listening(port) {
  return new Promise(done => {
    const c = createConnection({ host: '127.0.0.1', port });
    c.once('connect', () => { c.destroy(); done(true); });
    c.once('error', () => done(false));
  });
}

// The emulator with the demo, on a port nothing listens on; up once it
// names its address in its root.
async function startPhone() {
  const urlFile = join(root, 'phone', 'tmp', 'uisvr-emu.url');
  for (let port = 8700 + (process.pid % 300), tries = 0; tries < 20; port++, tries++) {
    if (await listening(port)) continue;
    const emu = spawn(join(build, 'uisvr-emu'), ['--root', join(root, 'phone'), '--port', String(port),
                                                 '--app', join(build, 'uisvr-demo')], { stdio: 'ignore' });
    let ended = false;
    emu.once('exit', () => { ended = true; });
    const until = Date.now() + 30000;
    while (!ended && !existsSync(urlFile) && Date.now() < until) await sleep(50);
    if (!ended && existsSync(urlFile)) return { emu, url: `http://127.0.0.1:${port}` };
    emu.kill();
  }
  throw new Error('the phone did not start');
}

async function shows(url, text) {
  for (const until = Date.now() + 15000; Date.now() < until; await sleep(50)) {
    try { if ((await (await fetch(url + '/api/text')).json()).text.includes(text)) return; } catch { /* not yet */ }
  }
  throw new Error(`the display never showed ${text}`);
}

// Resident memory of a process, KiB.
function rss(pid) {
  try { return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]); } catch { return 0; }
}
// Memory a process has written to itself, KiB: its heap and other
// anonymous pages, not the libraries' pages it shares with others.
function dirty(pid) {
  try { return Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/Private_Dirty:\s+(\d+)/)[1]); } catch { return 0; }
}
// The renderers of the browser this program started.
function renderers(ancestor) {
  const parent = {};
  const all = readdirSync('/proc').filter(d => /^\d+$/.test(d));
  for (const p of all) {
    try { parent[p] = readFileSync(`/proc/${p}/status`, 'utf8').match(/PPid:\s+(\d+)/)[1]; } catch { /* gone */ }
  }
  const under = p => { for (let q = p; q && q !== '1'; q = parent[q]) if (q === String(ancestor)) return true; return false; };
  return all.filter(p => {
    try { return under(p) && readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer'); } catch { return false; }
  });
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p / 100 * s.length) - 1))];
}

// Hooks into the page: the time of each key event, and the first paint
// that changes the picture after it (when it is on the canvas, and the
// requestAnimationFrame after). The floor is made the same way from a key
// the phone has no use for ('q'), whose handler paints a frame the page
// holds already: the picture it shows, or its inverse, as the stream
// would send it.
function instrument() {
  const m = window.__bench = { t0: 0, painted: 0, done: null, resolve: null, lastPaint: performance.now() };
  // A record of the whole frame, as the stream sends it.
  const record = invert => {
    const px = picture.data, body = new Uint8Array(4 + 2 + 8 + 160 * 128 * 3);
    const v = new DataView(body.buffer);
    v.setUint32(0, shownFrames, true);
    v.setUint16(4, 1, true);
    v.setUint16(10, 160, true);
    v.setUint16(12, 128, true);
    for (let i = 0, o = 14; i < 160 * 128; i++)
      for (let k = 0; k < 3; k++, o++) body[o] = (invert ? 255 - px[4 * i + k] : px[4 * i + k]) >> 2;
    const r = new Uint8Array(5 + body.length);
    new DataView(r.buffer).setUint32(0, body.length + 1, true);
    r[4] = 0x46;
    r.set(body, 5);
    return r;
  };
  let held = null, floors = 0;
  addEventListener('keydown', e => {
    m.t0 = performance.now();
    if (e.key !== 'q') return;
    held ??= [record(true), record(false)];
    take(held[floors++ % 2]);
  }, { capture: true });
  screen.addEventListener('paint', e => {
    m.lastPaint = performance.now();
    if (!m.t0 || !e.detail.changed || m.done !== null) return;
    m.painted = performance.now() - m.t0;
    requestAnimationFrame(() => { m.done = performance.now() - m.t0; m.resolve?.(); });
  });
  m.arm = () => { m.t0 = 0; m.done = null; m.resolve = null; };
}

// Waits until the page has painted nothing for quiet ms.
async function settle(page, quiet = 250) {
  for (;;) {
    const since = await page.evaluate(() => performance.now() - window.__bench.lastPaint);
    if (since >= quiet) return;
    await sleep(quiet - since + 10);
  }
}

// The prompt's keys: five digits, then five erasures, and again.
const keyAt = i => (i % 10 < 5 ? String((i % 10) + 1) : 'Backspace');
const floorKey = () => 'q';

// n keys, each to its picture; keyAt(i) is the key made.
async function measure(page, n, keyAt) {
  const done = [], painted = [];
  for (let i = 0; i < n; i++) {
    await page.evaluate(() => window.__bench.arm());
    await page.keyboard.down(keyAt(i));
    const t = await page.evaluate(() => window.__bench.done !== null ? window.__bench :
      new Promise(r => { window.__bench.resolve = () => r(window.__bench); }));
    done.push(t.done);
    painted.push(t.painted);
    await page.keyboard.up(keyAt(i));
    await settle(page);
  }
  return { done, painted };
}

// The soak: Chromium started by hand, the page driven by key events over
// the debugging protocol, nothing else of the protocol enabled. The
// memory each minute: the emulator's, the page's renderer's, and the
// page's script heap and elements after a collection of its garbage.
async function soakPage(url, emu) {
  if (!globalThis.WebSocket) throw new Error('the soak needs node --experimental-websocket');
  const profile = mkdtempSync(join(tmpdir(), 'uis-bench-chromium-'));
  const chrome = spawn(process.env.CHROMIUM || '/usr/bin/chromium',
                       ['--headless', '--no-first-run', '--no-default-browser-check', `--user-data-dir=${profile}`,
                        '--remote-debugging-port=0', '--window-size=640,1040',
                        ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), url], { stdio: 'ignore' });
  try {
    let port = null;
    for (const until = Date.now() + 30000; !port && Date.now() < until; await sleep(100))
      try { port = readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]; } catch { /* not yet */ }
    let target = null;
    for (const until = Date.now() + 30000; !target && Date.now() < until; await sleep(100))
      target = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).find(t => t.type === 'page' && t.url.startsWith(url));
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
    let id = 0;
    const waiting = new Map();
    ws.onmessage = m => { const r = JSON.parse(m.data); waiting.get(r.id)?.(r.result); waiting.delete(r.id); };
    const cdp = (method, params = {}) => new Promise(r => { waiting.set(++id, r); ws.send(JSON.stringify({ id, method, params })); });
    const value = async expression => (await cdp('Runtime.evaluate', { expression, returnByValue: true })).result.value;
    const key = async k => {
      const named = k.length === 1 ? { key: k, text: k, windowsVirtualKeyCode: k.toUpperCase().charCodeAt(0) }
                                   : { key: k, windowsVirtualKeyCode: 8 };
      await cdp('Input.dispatchKeyEvent', { type: named.text ? 'keyDown' : 'rawKeyDown', ...named });
      await cdp('Input.dispatchKeyEvent', { type: 'keyUp', ...named });
    };
    for (const until = Date.now() + 15000; Date.now() < until; await sleep(100))
      if (await value("Number(document.getElementById('screen')?.dataset.frames) > 0")) break;
    await key('y');
    await shows(url, 'Dial');
    const sample = async at => {
      await cdp('HeapProfiler.collectGarbage');
      const heap = await value('performance.memory.usedJSHeapSize');
      const nodes = await value("document.getElementsByTagName('*').length");
      const r = renderers(chrome.pid).map(rss);
      const d = renderers(chrome.pid).map(dirty);
      console.log(`page soak ${at} s: emulator ${rss(emu.pid)} KiB (its own ${dirty(emu.pid)} KiB); ` +
                  `page heap ${(heap / 1024).toFixed(0)} KiB, ${nodes} elements; ` +
                  `renderer ${r.length ? Math.max(...r) : 0} KiB (its own ${d.length ? Math.max(...d) : 0} KiB)`);
    };
    const start = Date.now();
    let keysMade = 0, next = 0;
    while (Date.now() - start < soak * 1000) {
      const at = Math.round((Date.now() - start) / 1000);
      if (at >= next) { await sample(at); next += 60; }
      for (let i = 0; i < 40; i++, keysMade++) { await key(keyAt(keysMade)); await sleep(30); }
      await sleep(keysMade % 200 < 40 ? 20000 : 3000);  // now and then an idle spell
    }
    await sample(Math.round((Date.now() - start) / 1000));
    console.log(`page soak: ${keysMade} keys in ${soak} s`);
    ws.close();
  } finally {
    chrome.kill();
    await new Promise(r => chrome.once('exit', r));
    rmSync(profile, { recursive: true, force: true });
  }
}

function busy(n) {
  return Array.from({ length: n }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
}

const { emu, url } = await startPhone();
let workers = [];
// Stopped early, it stops what it started.
for (const sig of ['SIGINT', 'SIGTERM'])
  process.once(sig, () => {
    for (const w of workers) w.kill('SIGKILL');
    emu.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
    process.exit(1);
  });
let browser = null;
try {
  await shows(url, 'Ready');
  if (soak) {
    await soakPage(url, emu);
  } else {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
    });
    const page = await browser.newPage({ viewport: { width: 640, height: 1040 } });
    await page.goto(url);
    await page.waitForFunction(() => Number(document.getElementById('screen').dataset.frames) > 0);
    await page.evaluate(instrument);
    await page.keyboard.press('y');
    await shows(url, 'Dial');
    await settle(page);
    const fmt = t => `p50 ${percentile(t, 50).toFixed(1)} ms, p99 ${percentile(t, 99).toFixed(1)} ms`;
    const round = async what => {
      const k = await measure(page, keys, keyAt), f = await measure(page, keys, floorKey);
      console.log(`page key -> paint${what}: ${fmt(k.done)}, ${keys} keys (on the canvas ${fmt(k.painted)}); ` +
                  `floor ${fmt(f.done)}`);
    };
    await measure(page, 5, keyAt);  // warm up
    await round('');
    workers = busy(4);
    await sleep(500);
    await round(' with 4 busy processes');
  }
} finally {
  for (const w of workers) w.kill('SIGKILL');
  await browser?.close();
  emu.kill('SIGTERM');
  await new Promise(r => emu.once('exit', r));
  rmSync(root, { recursive: true, force: true });
}
