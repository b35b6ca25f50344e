// The emulated phone's page: the display as the panel shows it, painted
// from the frames the emulator streams, and a keypad whose keys (and the
// keyboard keys printed on them) send a key's press and release.

#include <algorithm>
#include <string>

#include "api.h"
#include "input/keycode.h"

namespace {

const char PAGE[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>uisvr — emulated phone</title>
<link rel="icon" href="/favicon.ico" type="image/svg+xml">
<style>
  :root { --body: #2b3440; --key: #3a4553; --key-hi: #4b5868; --text: #e9eef3; --muted: #9aa7b4; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: linear-gradient(160deg, #dfe6ee, #b9c6d4); font: 14px/1.3 system-ui, sans-serif; }
  .phone { background: var(--body); border-radius: 28px; padding: 22px 22px 26px; width: 548px;
           box-shadow: 0 18px 40px rgba(20,30,40,.35), inset 0 1px 0 rgba(255,255,255,.08); color: var(--text); }
  .bezel { background: #0c0f13; border-radius: 10px; padding: 14px; position: relative; }
  #screen { display: block; width: 480px; height: 384px; image-rendering: pixelated; image-rendering: crisp-edges;
            transition: filter .25s, opacity .25s; }
  #screen.dim { filter: brightness(.55); }
  #screen.dark { filter: brightness(.12); }
  #screen.off { opacity: 0; }
  .noapp { position: absolute; left: 14px; right: 14px; bottom: 14px; padding: 10px 14px; background: rgba(12,15,19,.88);
           color: var(--text); font-size: 13px; line-height: 1.5; border-radius: 0 0 4px 4px; }
  .noapp code { font: 12px ui-monospace, monospace; color: #ffcf6e; word-break: break-all; }
  a.chip { text-decoration: none; margin-left: auto; }
  a.chip:hover { color: var(--text); background: #2a333e; }
  .status { display: flex; gap: 8px; margin: 12px 2px 14px; flex-wrap: wrap; }
  .chip { padding: 3px 9px; border-radius: 999px; background: #1d242d; color: var(--muted); font-size: 12px; }
  .chip b { color: var(--text); font-weight: 600; }
  .chip.warn b { color: #ffcf6e; }
  .row { display: grid; gap: 10px; margin-bottom: 10px; }
  .soft { grid-template-columns: repeat(5, 1fr); }
  .nav { grid-template-columns: repeat(4, 1fr); }
  .digits { grid-template-columns: repeat(3, 1fr); }
  .extra { grid-template-columns: 1fr 1fr; }
  button.key { background: var(--key); color: var(--text); border: 0; border-radius: 12px; padding: 13px 6px 7px;
               cursor: pointer; user-select: none; touch-action: none; position: relative; min-height: 58px;
               box-shadow: 0 2px 0 #1c232b; font: inherit; overflow: hidden; }
  button.key:hover { background: var(--key-hi); }
  button.key.down { transform: translateY(2px); box-shadow: none; background: #5d6c7e; }
  .key .label { display: block; font-size: 18px; font-weight: 600; }
  .key .role { display: block; font-size: 11px; color: var(--muted); margin-top: 2px; }
  .key .fn { position: absolute; top: 5px; right: 8px; font-size: 11px; color: #8fc3ff; }
  .key kbd { position: absolute; top: 5px; left: 7px; font-size: 10px; }
  .key.ok { background: #2f6f4f; } .key.ok:hover { background: #3a855f; }
  .key.hold { background: #6a3b3b; } .key.hold:hover { background: #814848; }
  .key .progress { position: absolute; left: 0; bottom: 0; height: 5px; width: 0; background: #ffcf6e; }
  .key .progress.full { background: #ff6e6e; }
  .help { color: var(--muted); font-size: 12px; margin-top: 8px; text-align: center; line-height: 1.7; }
  #advance input { width: 4em; background: #11161c; color: var(--text); border: 1px solid #2a333e; border-radius: 4px; font: inherit; }
  #advance button { background: #2a333e; color: var(--text); border: 0; border-radius: 4px; font: inherit; cursor: pointer; }
  kbd { background: #1d242d; border-radius: 4px; padding: 0 4px; color: var(--text); font: 11px ui-monospace, monospace; }
</style>
</head>
<body>
<div class="phone">
  <div class="bezel"><canvas id="screen" role="img" aria-label="display" width="160" height="128"></canvas>
    <div class="noapp" id="noapp" hidden>No application is connected. Connect yours to <code id="socket"></code>
      (its client library takes <code>UISVR_SOCKET</code>), or start it with the phone: <code>make run APP='CMD'</code>.</div></div>
  <div class="status">
    <span class="chip" id="power">Display <b>…</b></span>
    <span class="chip" id="backlight">Backlight <b>…</b></span>
    <span class="chip" id="server">Server <b>…</b></span>
    <span class="chip" id="app">Application <b>…</b></span>
    <span class="chip" id="clock" hidden title="The phone's own clock: it stands still until advanced">Clock <b>…</b></span>
    <form class="chip" id="advance" hidden><input id="advance-by" value="30s" size="5" aria-label="by how much">
      <button type="submit">advance</button></form>
    <a class="chip" id="save" href="/api/recording.webp?seconds=30&amp;scale=2" download
       title="The display's last 30 seconds with the keys pressed, as an animated picture for a bug report">Save the last 30 s</a>
  </div>
  <div class="row soft" id="soft"></div>
  <div class="row nav" id="nav"></div>
  <div class="row digits" id="digits"></div>
  <div class="row extra" id="extra"></div>
  <div class="help" id="help">Keyboard: 0–9 * # and the keys printed on the keys.</div>
</div>
<script>
// The keypad's rows by key name, and the hold that resets: from the tables
// the server translates with (page_html() writes them in).
const groups = @KEY_ROWS@;
const HOLD_RESET_MS = @HOLD_RESET_MS@;
const buttons = {};
const byKeyboard = {};
const down = new Set();

// Every key is sent at once, numbered on this page's channel: requests on
// their way together may reach the emulator in any order (a slow one is
// overtaken), and it puts them back in the order made, so a release never
// comes before its press. A request that fails holds up the ones after it
// for a few seconds at most.
const channel = Array.from(crypto.getRandomValues(new Uint8Array(16)), b => b.toString(16).padStart(2, '0')).join('');
let keySeq = 0;
const unanswered = new Set();
function send(action, name) {
  const seq = ++keySeq;
  unanswered.add(seq);
  // The answer is read, so that nothing of the request is kept for it.
  fetch(`/api/key/${action}?key=${encodeURIComponent(name)}&channel=${channel}&seq=${seq}`, { method: 'POST' })
    .then(r => r.arrayBuffer()).catch(() => {}).finally(() => unanswered.delete(seq));
}
function press(name) { if (down.has(name)) return; down.add(name); buttons[name]?.classList.add('down'); send('press', name); }
function release(name) { if (!down.has(name)) return; down.delete(name); buttons[name]?.classList.remove('down'); send('release', name); }

fetch('/api/keys').then(r => r.json()).then(keys => {
  const byName = Object.fromEntries(keys.map(k => [k.name, k]));
  const legend = [];
  for (const k of keys) {
    byKeyboard[k.keyboard] = k.name;
    if (k.keyboard !== k.label) legend.push(`<kbd>${k.keyboard_label}</kbd> ${k.label}`);
  }
  document.getElementById('help').innerHTML = 'Keyboard: <kbd>0</kbd>–<kbd>9</kbd> <kbd>*</kbd> <kbd>#</kbd> · ' + legend.join(' · ');
  for (const [group, names] of Object.entries(groups)) {
    const row = document.getElementById(group);
    for (const name of names) {
      const k = byName[name];
      if (!k) continue;
      const b = document.createElement('button');
      b.className = 'key' + (name === 'S' ? ' ok' : '') + (name === 'hold' ? ' hold' : '');
      b.dataset.key = name;
      b.title = `${k.label}: symbol ${k.name}, code 0x${k.code.toString(16).padStart(2, '0')}; keyboard ${k.keyboard_label}`;
      b.innerHTML = '<span class="label"></span><span class="role"></span>' + (k.fn ? '<span class="fn"></span>' : '') +
                    (k.keyboard !== k.label ? '<kbd></kbd>' : '') + (name === 'hold' ? '<span class="progress"></span>' : '');
      b.querySelector('.label').textContent = k.label;
      b.querySelector('.role').textContent = k.role || '\u00a0';
      b.dataset.role = k.role;
      if (k.fn) b.querySelector('.fn').textContent = 'Fn ' + k.fn;
      if (k.keyboard !== k.label) b.querySelector('kbd').textContent = k.keyboard_label;
      b.addEventListener('pointerdown', e => { e.preventDefault(); b.setPointerCapture(e.pointerId); press(name); });
      b.addEventListener('pointerup', () => release(name));
      b.addEventListener('pointercancel', () => release(name));
      b.addEventListener('lostpointercapture', () => release(name));
      row.appendChild(b);
      buttons[name] = b;
    }
  }
});

function keyName(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  return byKeyboard[e.key] || null;
}
addEventListener('keydown', e => { const n = keyName(e); if (!n) return; e.preventDefault(); if (!e.repeat) press(n); });
addEventListener('keyup', e => { const n = keyName(e); if (!n) return; e.preventDefault(); release(n); });
addEventListener('blur', () => [...down].forEach(release));

// The hold key shows how long it is held, and how far that is toward the
// factory reset the server starts when it is released after 11 s.
let holdBase = null;
function showHold() {
  const b = buttons.hold;
  if (!b) return;
  const bar = b.querySelector('.progress'), role = b.querySelector('.role');
  if (holdBase === null) { bar.style.width = '0'; bar.classList.remove('full'); role.textContent = b.dataset.role; return; }
  const ms = holdBase.ms + (performance.now() - holdBase.at);
  const s = Math.floor(ms / 1000);
  bar.style.width = Math.min(100, ms / HOLD_RESET_MS * 100).toFixed(1) + '%';
  bar.classList.toggle('full', ms >= HOLD_RESET_MS);
  role.textContent = ms >= HOLD_RESET_MS ? `${s} s: release to reset` : `held ${s} s of ${HOLD_RESET_MS / 1000}`;
}
setInterval(showHold, 100);

const screen = document.getElementById('screen');
const ctx = screen.getContext('2d');
const picture = ctx.createImageData(160, 128);
for (let i = 3; i < picture.data.length; i += 4) picture.data[i] = 255;
let shownFrames = -1;
function show(s) {
  const chip = (id, text, warn) => { const c = document.getElementById(id); c.querySelector('b').textContent = text; c.classList.toggle('warn', !!warn); };
  const power = s.power === 'off' ? 'off' : s.dot_current === 'dim' ? 'dimmed' : s.power === 'on' ? 'on' : '…';
  chip('power', power, power !== 'on');
  chip('backlight', s.backlight, s.backlight !== 'on');
  chip('server', s.server + (s.restarts ? ' · ' + s.restarts + ' reboot' + (s.restarts > 1 ? 's' : '') : ''), s.server !== 'running');
  const apps = s.clients === null || s.clients === undefined ? '…' : s.clients ? 'connected' + (s.clients > 1 ? ' (' + s.clients + ')' : '') : 'none';
  chip('app', apps, apps === 'none');
  document.getElementById('noapp').hidden = !(s.clients === 0 && s.server === 'running');
  document.getElementById('socket').textContent = s.socket || '';
  screen.classList.toggle('off', s.power === 'off');
  screen.classList.toggle('dark', s.power !== 'off' && s.backlight === 'off');
  screen.classList.toggle('dim', s.power !== 'off' && s.backlight !== 'off' && s.dot_current === 'dim');
  holdBase = s.hold_ms === null || s.hold_ms === undefined ? null : { ms: s.hold_ms, at: performance.now() };
  showHold();
  showClock(s.clock);
}
// The phone's own clock, when it runs on one: its time and what is due.
function showClock(c) {
  const virt = !!c && c.mode === 'virtual';
  document.getElementById('clock').hidden = !virt;
  document.getElementById('advance').hidden = !virt;
  if (!virt) return;
  const t = c.now_ms, h = Math.floor(t / 3600000), m = Math.floor(t / 60000) % 60, sec = (t % 60000) / 1000;
  const next = c.next_due_in_ms === null ? 'nothing due' : 'next in ' + (c.next_due_in_ms / 1000) + ' s';
  document.getElementById('clock').querySelector('b').textContent =
    `${h}:${String(m).padStart(2, '0')}:${sec.toFixed(3).padStart(6, '0')} · ${next}`;
}
document.getElementById('advance').addEventListener('submit', async e => {
  e.preventDefault();
  const by = document.getElementById('advance-by').value.trim();
  const r = await fetch('/api/clock/advance?by=' + encodeURIComponent(by), { method: 'POST' });
  const j = await r.json();
  if (r.ok) showClock(j); else alert(j.reason || 'the clock was not advanced');
});

// The stream's records (a length, a kind, its body; uisvr-emu(1)): the
// state, and each frame as the areas that changed. What has come is applied
// in order and painted once, so a page that fell behind shows the newest
// frame at once. It tells who listens (tests, the benchmark) with a "paint"
// event on the display.
const utf8 = new TextDecoder();
let partial = null;  // the start of a record still coming
function take(chunk) {
  let b = chunk;
  if (partial) { b = new Uint8Array(partial.length + chunk.length); b.set(partial); b.set(chunk, partial.length); }
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const px = picture.data;
  let at = 0, state = null, frames = null, x0 = 160, y0 = 128, x1 = 0, y1 = 0;
  while (b.length - at >= 5 && b.length - at - 4 >= v.getUint32(at, true)) {
    const end = at + 4 + v.getUint32(at, true), kind = b[at + 4];
    let p = at + 5;
    if (kind === 0x46) {  // F: a frame
      frames = v.getUint32(p, true);
      const areas = v.getUint16(p + 4, true);
      p += 6;
      for (let i = 0; i < areas; i++) {
        const x = v.getUint16(p, true), y = v.getUint16(p + 2, true), w = v.getUint16(p + 4, true), h = v.getUint16(p + 6, true);
        p += 8;
        for (let row = y; row < y + h; row++)
          for (let q = (row * 160 + x) * 4, e = q + w * 4; q < e; q += 4, p += 3) {
            const r = b[p] & 63, g = b[p + 1] & 63, bl = b[p + 2] & 63;  // 6 bits to 8
            px[q] = r << 2 | r >> 4; px[q + 1] = g << 2 | g >> 4; px[q + 2] = bl << 2 | bl >> 4;
          }
        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x + w); y1 = Math.max(y1, y + h);
      }
    } else if (kind === 0x53) {  // S: the state
      state = JSON.parse(utf8.decode(b.subarray(p, end)));
    }
    at = end;
  }
  partial = at < b.length ? b.slice(at) : null;
  if (x1 > x0) ctx.putImageData(picture, 0, 0, x0, y0, x1 - x0, y1 - y0);
  if (frames !== null) {
    shownFrames = frames;
    screen.dataset.frames = frames;
    screen.dispatchEvent(new CustomEvent('paint', { detail: { frames, changed: x1 > x0 } }));
  }
  if (state) show(state);
}

// One stream, open while the page is seen: a hidden page holds none and
// costs nothing; shown again it opens a new one, which starts with the
// whole frame. It names the key channel, and the number of the key it
// waits for, so an emulator started since knows where the keys begin.
let stream = null;
async function listen() {
  if (stream || document.hidden) return;
  const ctl = stream = new AbortController();
  try {
    const next = unanswered.size ? Math.min(...unanswered) : keySeq + 1;
    const r = await fetch(`/api/frames?channel=${channel}&next=${next}`, { signal: ctl.signal });
    if (!r.ok) throw new Error(r.status);
    partial = null;
    const reader = r.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      take(value);
    }
  } catch { /* gone: open again below */ }
  if (stream !== ctl) return;  // closed on purpose
  stream = null;
  setTimeout(listen, 1000);
}
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) return listen();
  stream?.abort();
  stream = null;
});
listen();
</script>
</body>
</html>
)HTML";

// "@NAME@" in the page becomes what.
void fill(std::string *page, const std::string &name, const std::string &what) {
    size_t at = page->find("@" + name + "@");
    if (at != std::string::npos) page->replace(at, name.size() + 2, what);
}

}  // namespace

const std::string &page_html() {
    static const std::string page = [] {
        // Rows in the order of the keys' table, each key at its column.
        Json rows = Json::object();
        std::vector<const PhoneKey *> keys;
        for (auto &k : phone_keys) keys.push_back(&k);
        std::stable_sort(keys.begin(), keys.end(), [](auto *a, auto *b) { return a->column < b->column; });
        for (auto &k : phone_keys)
            if (!rows.contains(k.row)) rows[k.row] = Json::array();
        for (auto *k : keys) rows[k->row].push_back(k->name);
        std::string p = PAGE;
        fill(&p, "KEY_ROWS", json_text(rows));
        fill(&p, "HOLD_RESET_MS", std::to_string(HOLD_RESET_MS));
        return p;
    }();
    return page;
}
