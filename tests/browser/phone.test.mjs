// The emulated phone in a real browser: headless Chromium on the page that
// `make run` serves, with the demo application behind it.
//
//   node tests/browser/phone.test.mjs BUILD_DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createConnection } from 'node:net';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.argv[2] || join(here, '..', '..', 'build');
const root = mkdtempSync(join(tmpdir(), 'uis-b-'));
let port, url, phone, browser, page;

// Whether something listens on the port, asked by connecting (a probe that
// bound it could fail another phone starting there).
function listening(p) {
  return new Promise(done => {
    const c = createConnection({ host: '127.0.0.1', port: p });
    c.once('connect', () => { c.destroy(); done(true); });
    c.once('error', () => done(false));
  });
}

// Starts the phone on a port nothing listens on. The suites of several
// build trees run side by side on one machine: until the emulator names
// its address in its root, an answer on the port may be another phone's,
// and one that lost the port to another program is started on the next.
async function startPhone() {
  const urlFile = join(root, 'tmp', 'uisvr-emu.url');
  for (let p = 8200 + (process.pid % 500), tries = 0; tries < 20; p++, tries++) {
    if (await listening(p)) continue;
    const run = spawn(join(here, '..', '..', 'scripts', 'run-phone'), [build], {
      env: { ...process.env, ROOT: root, PORT: String(p) },
      stdio: 'ignore',
      detached: true,
    });
    let ended = false;
    run.once('exit', () => { ended = true; });
    const until = Date.now() + 30000;
    while (!ended && !existsSync(urlFile) && Date.now() < until) await new Promise(r => setTimeout(r, 50));
    if (!ended && existsSync(urlFile)) {
      port = p;
      url = `http://127.0.0.1:${port}`;
      return run;
    }
    try { process.kill(-run.pid, 'SIGTERM'); } catch { /* gone */ }
    if (!ended) break;
  }
  assert.fail('the phone did not start');
}

// A screen that the demo shows for a moment only (its messages last 1.2 to
// 1.5 s), brought by act: the emulator is asked to wait for it before act,
// and answers with the lines of the first frame that shows it, however late
// this script would have looked by polling.
async function shownBy(act, text, ms = 20000) {
  const answer = fetch(`${url}/api/wait?text=${encodeURIComponent(text)}&timeout_ms=${ms}`);
  await act();
  const r = await answer;
  const body = await r.json();
  assert.equal(r.status, 200, `the display never showed "${text}": ${JSON.stringify(body)}`);
  return body;
}

async function api(path) {
  const r = await fetch(url + path);
  return r.headers.get('content-type')?.includes('json') ? r.json() : r.text();
}

// Polls until the display's text satisfies want (bounded).
async function screenText(want, ms = 10000) {
  const until = Date.now() + ms;
  let last = '';
  while (Date.now() < until) {
    try {
      last = (await api('/api/text')).text;
      if (want(last)) return last;
    } catch { /* not up yet */ }
    await new Promise(r => setTimeout(r, 100));
  }
  assert.fail(`the display never showed what was expected; it shows:\n${last}`);
}

before(async () => {
  phone = await startPhone();
  await screenText(t => t.includes('Ready'));
  const asRoot = process.getuid && process.getuid() === 0;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: asRoot ? ['--no-sandbox'] : [],
  });
  page = await browser.newPage({ viewport: { width: 640, height: 1040 } });
  await page.goto(url);
  await page.waitForSelector('button[data-key="1"]');
  await page.waitForFunction(() => Number(document.getElementById('screen').dataset.frames) > 0);
});

after(async () => {
  await browser?.close();
  if (phone) {
    try { process.kill(-phone.pid, 'SIGTERM'); } catch { /* gone */ }
    await new Promise(r => setTimeout(r, 300));
  }
  rmSync(root, { recursive: true, force: true });
});

test('the page shows the idle screen of the demo', async () => {
  const text = await screenText(t => t.includes('Ready'));
  assert.match(text, /Extension 1001/);
  const state = await api('/api/state');
  assert.equal(state.power, 'on');
  assert.equal(state.server, 'running');
  const chip = await page.textContent('#server');
  assert.match(chip, /running/);
});

test('clicking keys dials, and the keyboard ends the call', async () => {
  for (const k of ['1', '0', '0', '1', '#']) await page.click(`button[data-key="${k}"]`);
  await screenText(t => t.includes('Calling 1001'));
  // The picture in the page follows the display.
  await displayMatchesPage();
  await page.screenshot({ path: join(build, 'browser-phone.png') });
  await shownBy(() => page.keyboard.press('v'), 'Call ended');
  await screenText(t => t.includes('Ready'));
});

// Types on the dialling prompt while the page's first key request is held
// back until every key has been made (and a little longer): the others are
// sent meanwhile, and overtake it on the way. Once `requests` have been
// answered, returns them in the order of their numbers on the page's
// channel, and how many were on their way at once at most.
async function typeWithTheFirstKeyHeldBack(typeKeys, requests) {
  let typed;
  const allTyped = new Promise(r => { typed = r; });
  const sent = [];
  const routed = new Set();
  let most = 0;
  const answered = response => routed.delete(response.request());
  const failed = req => routed.delete(req);
  page.on('response', answered);
  page.on('requestfailed', failed);
  await page.route('**/api/key/**', async route => {
    const u = new URL(route.request().url());
    sent.push({ seq: Number(u.searchParams.get('seq')), key: `${u.pathname.split('/').pop()} ${u.searchParams.get('key')}` });
    routed.add(route.request());
    most = Math.max(most, routed.size);
    if (sent.length === 1) {
      await allTyped;
      await new Promise(r => setTimeout(r, 300));
    }
    await route.continue();
  });
  try {
    await typeKeys();
    typed();
    await until(async () => sent.length >= requests && routed.size === 0, 'every key request answered');
  } finally {
    typed();
    await page.unroute('**/api/key/**');
    page.off('response', answered);
    page.off('requestfailed', failed);
  }
  return { sent: sent.sort((a, b) => a.seq - b.seq).map(s => s.key), seqs: sent.map(s => s.seq), most };
}

test('keys typed fast reach the phone in order while a request is slow', async () => {
  const cases = [
    { how: 'keyboard', number: '2468', type: keys => page.keyboard.type(keys) },
    { how: 'clicks', number: '9753', type: async keys => { for (const k of keys) await page.click(`button[data-key="${k}"]`); } },
  ];
  for (const c of cases) {
    await screenText(t => t.includes('Ready'));
    // Call opens the prompt; its requests are answered before the next keys.
    const answered = page.waitForResponse(r => r.url().includes('/api/key/release?key=Y'));
    await page.keyboard.press('y');
    await answered;
    await screenText(t => t.includes('Dial'));
    const made = [...c.number + '#'].flatMap(k => [`press ${k}`, `release ${k}`]);
    const { sent, seqs, most } = await typeWithTheFirstKeyHeldBack(() => c.type(c.number + '#'), made.length);
    await screenText(t => t.includes(`Calling ${c.number}`));
    assert.deepEqual(sent, made, `${c.how}: the key requests in the order of their numbers`);
    const numbers = [...seqs].sort((a, b) => a - b);
    assert.deepEqual(numbers, numbers.map((_, i) => numbers[0] + i), `${c.how}: numbered one after another`);
    assert.ok(most > 1, `${c.how}: the keys after the held one did not wait for its answer (${most} on their way at most)`);
    await shownBy(() => page.keyboard.press('v'), 'Call ended');
  }
  await screenText(t => t.includes('Ready'));
});

test('a page that falls behind shows the newest frame, and a hidden one holds no stream', async () => {
  await screenText(t => t.includes('Ready'));
  await displayMatchesPage();
  const painted = () => page.evaluate(() => Number(document.getElementById('screen').dataset.frames));
  // The page busy for a while the display changes: what came meanwhile is
  // applied at once, the newest frame shown.
  const busy = page.evaluate(() => { const end = performance.now() + 1500; while (performance.now() < end); });
  await fetch(url + '/api/type?text=123', { method: 'POST' });
  await busy;
  await displayMatchesPage();
  // Hidden, the page reads nothing; shown again, it shows the frame of now.
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const before = await painted();
  await fetch(url + '/api/type?text=45', { method: 'POST' });
  await screenText(t => t.includes('12345'));
  await new Promise(r => setTimeout(r, 300));
  assert.equal(await painted(), before, 'a hidden page painted');
  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await displayMatchesPage();
  await page.keyboard.press('Escape');
  await screenText(t => t.includes('Ready'));
});

test('the menu opens on its soft key and shows the mute icon', async () => {
  await page.keyboard.press('m');
  await screenText(t => t.includes('Menu') && t.includes('Volume'));
  await shownBy(() => page.click('button[data-key="4"]'), 'Muted');
  const png = await fetch(url + '/api/frame.png').then(r => r.arrayBuffer());
  assert.ok(png.byteLength > 100);
});

// The page's canvas shows what the display shows: its pixels, scaled up
// as the PNG of the frame, once the page has painted the newest frame.
async function displayMatchesPage() {
  await until(async () => {
    const frames = (await api('/api/state')).frames;
    const png = Buffer.from(await fetch(url + '/api/frame.png').then(r => r.arrayBuffer())).toString('base64');
    if ((await api('/api/state')).frames !== frames) return false;  // a frame came meanwhile
    return page.evaluate(async ({ png, frames }) => {
      const s = document.getElementById('screen');
      if (Number(s.dataset.frames) !== frames) return false;
      const img = new Image();
      img.src = 'data:image/png;base64,' + png;
      await img.decode();
      const c = new OffscreenCanvas(160, 128).getContext('2d');
      c.drawImage(img, 0, 0);
      const want = c.getImageData(0, 0, 160, 128).data, got = s.getContext('2d').getImageData(0, 0, 160, 128).data;
      return want.every((v, i) => v === got[i]);
    }, { png, frames });
  }, 'the page showing the frame the display shows');
}

// Polls fn (bounded) until it returns a true value.
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise(r => setTimeout(r, 100));
  }
  assert.fail(`${what}: never happened (last: ${JSON.stringify(last)})`);
}

test('after the server switches the display off, a key shows it again', async () => {
  await screenText(t => t.includes('Ready'));
  // A client that switches the display off, as the idle timer does after a
  // minute ("disoff": dim, then power off). It stays connected, so nothing
  // redraws behind it.
  const app = createConnection(join(root, 'tmp', 'uisvr.0'));
  await new Promise((ok, fail) => { app.once('connect', ok); app.once('error', fail); });
  app.write('o0006disoff');
  await until(async () => { const s = await api('/api/state'); return s.power === 'off' && s.dot_current === 'dim'; },
              'the display switched off');
  await page.waitForFunction(() => document.getElementById('screen').classList.contains('off'));
  assert.match(await page.textContent('#power'), /off/);
  await page.keyboard.press('5');
  await page.waitForFunction(() => {
    const s = document.getElementById('screen');
    return !s.classList.contains('off') && getComputedStyle(s).opacity === '1';
  });
  assert.match(await page.textContent('#power'), /on/);
  const state = await api('/api/state');
  assert.equal(state.power, 'on');
  assert.equal(state.dot_current, 'bright');
  app.destroy();
  await screenText(t => t.includes('Ready'));
});

test('the hold key shows the seconds held and the way to the reset', async () => {
  const role = () => page.textContent('button[data-key="hold"] .role');
  const width = () => page.$eval('button[data-key="hold"] .progress', e => parseFloat(e.style.width) || 0);
  assert.match(await role(), /11 s: factory reset/);
  await page.keyboard.down('h');
  await until(async () => /held [1-9] s of 11/.test(await role()), 'a second held shown');
  const w1 = await width();
  assert.ok(w1 > 0 && w1 < 100, `progress ${w1}%`);
  await until(async () => (await width()) > w1, 'the progress growing');
  await page.keyboard.up('h');
  await until(async () => /11 s: factory reset/.test(await role()) && (await width()) === 0, 'the hold key back at rest');
  assert.equal((await api('/api/state')).hold_ms, null);
  await screenText(t => t.includes('Ready'));
});

test('every key the demo screens name is on the page with its keyboard key', async () => {
  const keys = await api('/api/keys');
  const byLabel = Object.fromEntries(keys.map(k => [k.label, k]));
  const legend = await page.textContent('#help');
  const checked = new Set();
  // The hint lines of the screen shown: "Key: what it does" items.
  // With act, the screen is one that act brings for a moment only.
  async function hints(want, act) {
    const screen = act ? await shownBy(act, want) : await until(async () => {
      const s = await api('/api/text');
      return s.text.includes(want) ? s : null;
    }, `the screen with ${want}`);
    const lines = screen.lines.filter(l => l.font === 'ProFont6x11' && l.text.includes(': '));
    assert.ok(lines.length > 0, `no hints on the screen with ${want}: ${screen.text}`);
    for (const l of lines) {
      // Whole on the display: centred, nothing cut at either end.
      assert.ok(l.text.length <= 26 && l.x === Math.trunc((160 - 6 * l.text.length) / 2), `cut hint "${l.text}"`);
      for (const item of l.text.split(/ {2,}/)) {
        const m = item.match(/^(.+?): \S/);
        assert.ok(m, `hint "${item}" does not say what a key does`);
        for (const name of m[1].split(/\/| or /)) {
          const range = name.match(/^(\d)-(\d)$/);
          const names = range ? Array.from({ length: range[2] - range[1] + 1 }, (_, i) => String(+range[1] + i)) : [name];
          for (const n of names) {
            const k = byLabel[n];
            assert.ok(k, `hint "${l.text}" names ${n}, which is no key`);
            assert.ok(await page.$(`button[data-key="${k.name}"]`), `no button for ${n}`);
            if (k.keyboard !== k.label) {
              assert.equal(await page.textContent(`button[data-key="${k.name}"] kbd`), k.keyboard_label);
              assert.ok(legend.includes(`${k.keyboard_label} ${k.label}`), `the page does not list ${n}'s keyboard key`);
            }
            checked.add(n);
          }
        }
      }
    }
  }
  const press = async key => page.keyboard.press(key);
  await hints('Ready');
  await press('y'); await hints('Dial'); await press('Escape');
  await hints('Ready');
  await press('m'); await hints('Contact');
  await press('3'); await hints('Volume'); await press('Escape');
  await press('m'); await hints('Contact'); await press('2'); await hints('Contact name'); await press('Escape');
  await press('m'); await hints('Contact'); await press('5'); await hints('Enter PIN'); await press('Escape');
  await press('m'); await hints('Contact'); await hints('Sound on', () => press('4')); await press('Enter');
  await hints('Ready');
  await press('y');
  await hints('Dial');  // the prompt takes the digits once it is there
  for (const k of ['1', '0', '0', '1', '#']) await press(k);
  await hints('Calling 1001');
  await hints('Call ended', () => press('v'));
  await screenText(t => t.includes('Ready'));
  for (const k of ['Menu', 'Mute', 'End', 'Left', 'Right', 'Back', 'OK', 'Call', 'Clear'])
    assert.ok(checked.has(k), `no screen's hint names ${k}`);
  await page.screenshot({ path: join(build, 'browser-hints.png') });
});

test('the page has its icon, names the application and saves the last 30 s', async () => {
  const icon = await fetch(url + '/favicon.ico');
  assert.equal(icon.status, 200);
  assert.match(icon.headers.get('content-type'), /^image\/svg\+xml/);
  await until(async () => /connected/.test(await page.textContent('#app')), 'the demo named as connected');
  assert.equal(await page.isHidden('#noapp'), true);
  // The button saves an animated WebP picture named by the time.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  assert.match(download.suggestedFilename(), /^phone-\d{8}-\d{6}\.webp$/);
  const bytes = readFileSync(await download.path());
  assert.equal(bytes.subarray(0, 4).toString(), 'RIFF');
  assert.equal(bytes.subarray(8, 12).toString(), 'WEBP');
  assert.ok(bytes.includes(Buffer.from('ANIM')), 'the picture is not animated');
  // With no application connected the page says so, and names the socket.
  await page.evaluate(async () => show({ ...(await (await fetch('/api/state')).json()), clients: 0 }));
  assert.equal(await page.isVisible('#noapp'), true);
  assert.match(await page.textContent('#noapp'), /No application is connected/);
  assert.equal(await page.textContent('#socket'), join(root, 'tmp', 'uisvr.0'));
  assert.match(await page.textContent('#app'), /none/);
});
