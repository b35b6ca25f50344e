// The emulated phone in a real browser: headless Chromium on the page that
// `make run` serves, with the demo application behind it.
//
//   node tests/browser/phone.test.mjs BUILD_DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.argv[2] || join(here, '..', '..', 'build');
const port = 8200 + (process.pid % 500);
const url = `http://127.0.0.1:${port}`;
const root = mkdtempSync(join(tmpdir(), 'uis-b-'));
let phone, browser, page;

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
  phone = spawn(join(here, '..', '..', 'scripts', 'run-phone'), [build], {
    env: { ...process.env, ROOT: root, PORT: String(port) },
    stdio: 'ignore',
    detached: true,
  });
  await screenText(t => t.includes('Ready'));
  const asRoot = process.getuid && process.getuid() === 0;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: asRoot ? ['--no-sandbox'] : [],
  });
  page = await browser.newPage({ viewport: { width: 640, height: 1000 } });
  await page.goto(url);
  await page.waitForSelector('button[data-key="1"]');
  await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 480);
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
  await page.waitForFunction(() => !document.getElementById('screen').src.endsWith('n=0.0'));
  await page.screenshot({ path: join(build, 'browser-phone.png') });
  await page.keyboard.press('v');
  await screenText(t => t.includes('Call ended'));
  await screenText(t => t.includes('Ready'));
});

test('the menu opens on its soft key and shows the mute icon', async () => {
  await page.keyboard.press('m');
  await screenText(t => t.includes('Menu') && t.includes('Volume'));
  await page.click('button[data-key="4"]');
  await screenText(t => t.includes('Muted'));
  const png = await fetch(url + '/api/frame.png').then(r => r.arrayBuffer());
  assert.ok(png.byteLength > 100);
});
