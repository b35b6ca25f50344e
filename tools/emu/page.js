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
