// The HTML report of a scenario run, opened from its directory in headless
// Chromium: a run of the demo with a scenario that passes, one that passes
// on its retry and one whose golden screen differs.
//
//   node tests/browser/report.test.mjs BUILD_DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { copyFileSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, '..', '..');
const build = process.argv[2] || join(source, 'build');
const root = mkdtempSync(join(tmpdir(), 'uis-r-'));
const report = join(root, 'report');
let browser, page, run;
const requests = [], problems = [];

function listening(p) {
  return new Promise(done => {
    const c = createConnection({ host: '127.0.0.1', port: p });
    c.once('connect', () => { c.destroy(); done(true); });
    c.once('error', () => done(false));
  });
}

before(async () => {
  copyFileSync(join(source, 'tests', 'scenarios', 'golden', 'idle-hints.png'), join(root, 'idle.png'));
  writeFileSync(join(root, 'pass.yaml'),
    'name: Idle shows Ready\nsteps:\n  - wait-text: Ready\n  - expect-screen: {golden: idle.png, region: notify}\n');
  // The application shows "Starting" the first time it runs, the demo after.
  writeFileSync(join(root, 'flaky.yaml'),
    'name: Ready once started again\nsteps:\n  - wait-text: {text: Ready, timeout: 1s}\n');
  writeFileSync(join(root, 'fail.yaml'),
    'name: The dial screen against the idle golden\nsteps:\n  - tap: Call\n  - wait-text: Dial\n' +
    '  - expect-screen: {golden: idle.png, timeout: 0s, mask: [[0, 0, 40, 18]]}\n  - tap: End\n');
  const app = `if [ -e "$UISVR_ROOT/started" ]; then exec ${build}/uisvr-demo; fi; touch "$UISVR_ROOT/started"; ` +
    `exec ${build}/uictl text 'disp\\n<MStarting\\n'`;
  // A port nothing listens on; one taken meanwhile by another program fails
  // the start (status 1 before any scenario), and the next is tried.
  for (let p = 8700 + (process.pid % 500), tries = 0; tries < 20; p++, tries++) {
    if (await listening(p)) continue;
    run = spawnSync(join(build, 'uisvr-emu'), ['--root', join(root, 'phone'), '--port', String(p), '--app', app,
      '--scenario', join(root, 'flaky.yaml'), join(root, 'pass.yaml'), join(root, 'fail.yaml'),
      '--retries', '1', '--report', report], { encoding: 'utf8', timeout: 120000 });
    if (existsSync(join(report, 'index.html'))) break;
    rmSync(join(root, 'phone'), { recursive: true, force: true });
  }
  assert.ok(existsSync(join(report, 'index.html')), `no report was written:\n${run?.stdout}\n${run?.stderr}`);
  const asRoot = process.getuid && process.getuid() === 0;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: asRoot ? ['--no-sandbox'] : [],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 1600 } });
  // Nothing outside the report's directory is asked for.
  const inside = pathToFileURL(report).href + '/';
  await page.route('**/*', r => {
    const url = r.request().url();
    requests.push(url);
    return url.startsWith(inside) ? r.continue() : r.abort();
  });
  page.on('pageerror', e => problems.push(String(e)));
  page.on('console', m => { if (m.type() === 'error') problems.push(m.text()); });
  await page.goto(pathToFileURL(join(report, 'index.html')).href);
  await page.waitForSelector('body[data-ready="1"]');
});

after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

test('the run ends as its scenarios did', () => {
  assert.equal(run.status, 1, run.stdout + run.stderr);
  assert.match(run.stdout, /3 scenarios: 1 passed, 1 flaky, 1 failed/);
});

test('the summary counts passed, flaky and failed', async () => {
  const counts = await page.textContent('#counts');
  assert.match(counts, /3 scenarios/);
  for (const c of ['1 passed', '1 flaky', '1 failed']) assert.ok(counts.includes(c), counts);
  // Each is a filter.
  await page.click('#counts button[data-status="failed"]');
  assert.deepEqual(await page.$$eval('section.scenario:not(.hidden)', s => s.map(x => x.dataset.status)), ['failed']);
  await page.click('#counts button[data-status="failed"]');
  assert.equal(await page.$$eval('section.scenario:not(.hidden)', s => s.length), 3);
});

test('the failed step is marked, with its line, expected, actual and diff', async () => {
  // Retried once, it failed twice: the last attempt shows.
  assert.deepEqual(await page.locator('section.scenario.failed .tabs button').allTextContents(),
    ['attempt 1: failed', 'attempt 2: failed']);
  const failed = page.locator('section.scenario.failed .attempt:not(.hidden)');
  const step = failed.locator('tr.step.failed');
  assert.equal(await step.count(), 1);
  assert.match(await step.textContent(), /fail\.yaml:5/);
  assert.match(await step.textContent(), /expect-screen idle\.png/);
  // The step after it did not run; those before it passed.
  assert.deepEqual(await failed.locator('tr.step').evaluateAll(r => r.map(x => x.className)),
    ['step passed', 'step passed', 'step failed', 'step notrun']);
  assert.deepEqual(await failed.locator('.screen-failure figcaption').evaluateAll(f => f.slice(0, 3).map(x => x.textContent)),
    ['expected', 'actual', 'diff']);
  // The area that differs is boxed on each picture, the mask shown.
  assert.ok(await failed.locator('.screen-failure .box.around').count() >= 3);
  assert.ok(await failed.locator('.screen-failure .box.mask').count() >= 3);
  // The slider moves the actual picture off the expected one.
  const over = failed.locator('.slider img.over');
  await failed.locator('.slider input').fill('80');
  assert.match(await over.evaluate(i => i.style.clipPath), /inset\(0(px)? 0(px)? 0(px)? 80%\)/);
  // The magnified views are drawn.
  await page.waitForFunction(() => [...document.querySelectorAll('section.failed .attempt:not(.hidden) canvas.magnified')].every(c => c.dataset.drawn));
  assert.equal(await failed.locator('canvas.magnified').count(), 3);
  // On the recording, each step that ran has its mark, the failed one too.
  await page.waitForFunction(() => document.querySelector('section.failed .attempt:not(.hidden) .player')?.dataset.frames);
  assert.equal(await failed.locator('.timeline .marker').count(), 3);
  assert.equal(await failed.locator('.timeline .marker.failed').count(), 1);
});

test('a flaky scenario shows both its attempts', async () => {
  const flaky = page.locator('section.scenario.flaky');
  assert.deepEqual(await flaky.locator('.tabs button').allTextContents(), ['attempt 1: failed', 'attempt 2: passed']);
  // The application's output, each attempt's own: the demo runs for the second.
  assert.match(await flaky.locator('.attempt[data-attempt="2"] pre.output').textContent(), /^uisvr-demo: connected\n/);
  await flaky.locator('.tabs button').first().click();
  assert.match(await flaky.locator('.attempt[data-attempt="1"] pre.message').textContent(),
    /flaky\.yaml:3: wait-text "Ready": expected "Ready" within 1 s; the phone shows ".*Starting/);
});

test('every picture decodes, and a step\'s screen enlarges on click', async () => {
  // The passed scenario starts folded: opened, its pictures load.
  await page.click('section.scenario.passed h2');
  await page.waitForFunction(() => [...document.images].every(i => i.complete));
  const images = await page.$$eval('img', all => all.filter(i => i.closest('dialog') === null)
    .map(i => ({ src: i.src, w: i.naturalWidth, h: i.naturalHeight })));
  assert.ok(images.length >= 10, JSON.stringify(images));
  for (const i of images) {
    assert.ok(i.w > 0, `${i.src} does not decode`);
    assert.ok(i.src.endsWith('.png'), i.src);
    assert.equal(i.w / i.h, 160 / 128, i.src);
  }
  await page.waitForFunction(() => [...document.querySelectorAll('.player')].every(p => p.dataset.frames || p.dataset.error));
  const players = await page.$$eval('.player', p => p.map(x => ({ frames: Number(x.dataset.frames), error: x.dataset.error })));
  assert.equal(players.length, 5, JSON.stringify(players));  // each attempt's: flaky twice, pass, fail twice
  for (const p of players) assert.ok(p.frames > 0, JSON.stringify(p));
  await page.click('section.scenario.passed img.thumb');
  await page.waitForFunction(() => document.getElementById('zoom').open && document.querySelector('#zoom img').naturalWidth > 0);
  await page.screenshot({ path: join(build, 'browser-report.png'), fullPage: true });
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
  const outside = requests.filter(u => !u.startsWith(pathToFileURL(report).href + '/'));
  assert.deepEqual(outside, []);
});

test('without ImageDecoder the recording plays as a picture, its steps still marked', async () => {
  const plain = await browser.newPage({ viewport: { width: 1200, height: 1600 } });
  await plain.addInitScript(() => { delete window.ImageDecoder; });
  const errors = [];
  plain.on('pageerror', e => errors.push(String(e)));
  await plain.goto(pathToFileURL(join(report, 'index.html')).href);
  await plain.waitForSelector('body[data-ready="1"]');
  const player = plain.locator('section.scenario.failed .attempt:not(.hidden) .player');
  await plain.waitForFunction(() => {
    const i = document.querySelector('section.failed .attempt:not(.hidden) .player img');
    return i && i.complete && i.naturalWidth > 0;
  });
  assert.equal(await player.locator('img').evaluate(i => i.naturalWidth), 320);
  assert.equal(await player.locator('.timeline .marker').count(), 3);
  assert.equal(await player.locator('.timeline .marker.failed').count(), 1);
  assert.deepEqual(errors, []);
  await plain.close();
});
