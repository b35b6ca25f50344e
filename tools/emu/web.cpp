// The emulator's web side: the page, live events and the HTTP API.
//
//   GET  /                      the phone
//   GET  /events                server-sent events: "state" on every change
//   GET  /api/state             panel state as JSON
//   GET  /api/frame.png?scale=N the display as PNG
//   GET  /api/text              the text lines on the display
//   GET  /api/keys              the keypad
//   POST /api/key/press?key=1   (or code=0x53); also /api/key/release, /api/key/tap

#include <httplib.h>
#include <png.h>
#include <stdio.h>

#include <atomic>

#include "emu.h"
#include "peer.h"
#include "window.h"

const std::vector<PhoneKey> phone_keys = {
    {0x61, "W", "W", "Menu", ""},          {0x62, "w", "w", "Mute", ""},
    {0x13, "V", "V", "End call", ""},      {0x71, "r", "r", "Right · Vol +", ""},
    {0x72, "l", "l", "Left · Vol −", ""},      {0x01, "B", "B", "Back", ""},
    {0x11, "S", "S", "OK, choose", ""},    {0x02, "Y", "Y", "Call, send", ""},
    {0x12, "C", "C", "Clear", ""},         {0x53, "1", "1", "", "G"},
    {0x52, "2", "2", "abc", "g"},          {0x51, "3", "3", "def", "s"},
    {0x43, "4", "4", "ghi", "M"},          {0x42, "5", "5", "jkl", "L"},
    {0x41, "6", "6", "mno", "E"},          {0x33, "7", "7", "pqrs", "q"},
    {0x32, "8", "8", "tuv", "a"},          {0x31, "9", "9", "wxyz", "p"},
    {0x23, "*", "*", ".,!?:", ""},         {0x22, "0", "0", "+-", "y"},
    {0x21, "#", "#", "@%&", "R"},          {0x73, "fn", "Fn", "Function", ""},
    {0x03, "hold", "Hold", "11 s: factory reset", ""},
};

const PhoneKey *find_key(const std::string &k) {
    for (auto &key : phone_keys)
        if (k == key.name) return &key;
    char *end;
    long code = strtol(k.c_str(), &end, 0);
    if (k.empty() || *end || code < 0 || code > 0x7f) return nullptr;
    for (auto &key : phone_keys)
        if (key.code == code) return &key;
    return nullptr;
}

namespace {

httplib::Server *g_server;
std::atomic<bool> g_stopping{false};

void write_png_data(png_structp png, png_bytep data, png_size_t n) {
    ((std::string *)png_get_io_ptr(png))->append((const char *)data, n);
}

std::string json_escape(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c == '\n') {
            o += "\\n";
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o;
}

std::string state_json(const PanelState &s, const std::string &root) {
    const char *power = s.power < 0 ? "unknown" : s.power ? "on" : "off";
    const char *dot = s.dim < 0 ? "unknown" : s.dim ? "dim" : "bright";
    const char *bl = s.backlight < 0 ? "unknown" : s.backlight ? "on" : "off";
    char b[512];
    snprintf(b, sizeof b,
             "{\"power\":\"%s\",\"dot_current\":\"%s\",\"backlight\":\"%s\",\"frames\":%llu,"
             "\"server\":\"%s\",\"restarts\":%d,\"version\":%llu,\"root\":\"%s\"}",
             power, dot, bl, (unsigned long long)s.frames, s.server_running ? "running" : "stopped", s.restarts,
             (unsigned long long)s.version, json_escape(root).c_str());
    return b;
}

extern const char PAGE[];

}  // namespace

std::string frame_png(const std::vector<uint8_t> &frame, int scale) {
    if (scale < 1) scale = 1;
    if (scale > 8) scale = 8;
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "";
    }
    png_set_write_fn(png, &out, write_png_data, nullptr);
    png_set_IHDR(png, info, 160 * scale, 128 * scale, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row((size_t)160 * scale * 3);
    for (int y = 0; y < 128; y++) {
        for (int x = 0; x < 160; x++)
            for (int k = 0; k < 3; k++) {
                uint8_t v = frame[3 * (y * 160 + x) + k] & 0x3f;
                for (int s = 0; s < scale; s++) row[3 * (x * scale + s) + k] = (uint8_t)(v << 2 | v >> 4);
            }
        for (int s = 0; s < scale; s++) png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void stop_web() {
    g_stopping = true;
    if (g_server) g_server->stop();
}

bool serve_web(const WebOptions &opt, Panel &panel, KeypadPeer &keypad, const std::string &root) {
    httplib::Server svr;
    g_server = &svr;

    svr.Get("/", [](const httplib::Request &, httplib::Response &res) { res.set_content(PAGE, "text/html; charset=utf-8"); });

    svr.Get("/api/state", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(state_json(panel.snapshot(), root), "application/json");
    });

    svr.Get("/api/frame.png", [&](const httplib::Request &req, httplib::Response &res) {
        int scale = req.has_param("scale") ? atoi(req.get_param_value("scale").c_str()) : 1;
        res.set_header("Cache-Control", "no-store");
        res.set_content(frame_png(panel.snapshot().frame, scale), "image/png");
    });

    svr.Get("/api/text", [&](const httplib::Request &, httplib::Response &res) {
        auto lines = decode_text(panel.snapshot().frame);
        std::string j = "{\"lines\":[", all;
        for (size_t i = 0; i < lines.size(); i++) {
            char b[128];
            snprintf(b, sizeof b, "\",\"font\":\"%s\",\"x\":%d,\"y\":%d}", lines[i].font->name, lines[i].x, lines[i].y);
            j += std::string(i ? "," : "") + "{\"text\":\"" + json_escape(lines[i].text) + b;
            all += (i ? "\n" : "") + lines[i].text;
        }
        j += "],\"text\":\"" + json_escape(all) + "\"}";
        res.set_content(j, "application/json");
    });

    svr.Get("/api/keys", [](const httplib::Request &, httplib::Response &res) {
        std::string j = "[";
        for (size_t i = 0; i < phone_keys.size(); i++) {
            auto &k = phone_keys[i];
            char b[64];
            snprintf(b, sizeof b, "{\"code\":%d,", k.code);
            j += std::string(i ? "," : "") + b + "\"name\":\"" + json_escape(k.name) + "\",\"label\":\"" +
                 json_escape(k.label) + "\",\"role\":\"" + json_escape(k.role) + "\",\"fn\":\"" +
                 json_escape(k.with_fn) + "\"}";
        }
        res.set_content(j + "]", "application/json");
    });

    auto key_route = [&](int action) {
        return [&, action](const httplib::Request &req, httplib::Response &res) {
            std::string which = req.has_param("key") ? req.get_param_value("key") : req.get_param_value("code");
            const PhoneKey *k = find_key(which);
            if (!k) {
                res.status = 400;
                res.set_content("{\"error\":\"no such key\"}", "application/json");
                return;
            }
            bool ok = true;
            if (action != 1) ok = keypad.send(k->code, 1000);
            if (ok && action != 0) ok = keypad.send((uint8_t)(k->code | 0x80), 1000);
            if (!ok) {
                res.status = 503;
                res.set_content("{\"error\":\"the server is not connected to the keypad\"}", "application/json");
                return;
            }
            res.set_content("{\"ok\":true}", "application/json");
        };
    };
    svr.Post("/api/key/press", key_route(0));
    svr.Post("/api/key/release", key_route(1));
    svr.Post("/api/key/tap", key_route(2));

    svr.Get("/events", [&](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        struct Seen {
            uint64_t version = ~0ull;
            int quiet = 0;
        };
        auto seen = std::make_shared<Seen>();
        res.set_chunked_content_provider("text/event-stream", [&, seen](size_t, httplib::DataSink &sink) {
            if (g_stopping) return false;
            // Waits at most a second, so that stopping is never held up.
            uint64_t v = panel.wait_change(seen->version, 1000);
            std::string msg;
            if (v != seen->version) {
                seen->version = v;
                seen->quiet = 0;
                msg = "event: state\ndata: " + state_json(panel.snapshot(), root) + "\n\n";
            } else if (++seen->quiet >= 15) {
                seen->quiet = 0;
                msg = ": still here\n\n";
            } else {
                return true;
            }
            return sink.write(msg.data(), msg.size());
        });
    });

    if (g_stopping) return true;
    bool ok = svr.listen(opt.bind.c_str(), opt.port);
    g_server = nullptr;
    return ok;
}

namespace {

const char PAGE[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>uisvr — emulated phone</title>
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
  .status { display: flex; gap: 8px; margin: 12px 2px 14px; flex-wrap: wrap; }
  .chip { padding: 3px 9px; border-radius: 999px; background: #1d242d; color: var(--muted); font-size: 12px; }
  .chip b { color: var(--text); font-weight: 600; }
  .chip.warn b { color: #ffcf6e; }
  .row { display: grid; gap: 10px; margin-bottom: 10px; }
  .soft { grid-template-columns: repeat(5, 1fr); }
  .nav { grid-template-columns: repeat(4, 1fr); }
  .digits { grid-template-columns: repeat(3, 1fr); }
  .extra { grid-template-columns: 1fr 1fr; }
  button.key { background: var(--key); color: var(--text); border: 0; border-radius: 12px; padding: 8px 6px 7px;
               cursor: pointer; user-select: none; touch-action: none; position: relative; min-height: 54px;
               box-shadow: 0 2px 0 #1c232b; font: inherit; }
  button.key:hover { background: var(--key-hi); }
  button.key.down { transform: translateY(2px); box-shadow: none; background: #5d6c7e; }
  .key .label { display: block; font-size: 19px; font-weight: 600; }
  .key .role { display: block; font-size: 11px; color: var(--muted); margin-top: 2px; }
  .key .fn { position: absolute; top: 5px; right: 8px; font-size: 11px; color: #8fc3ff; }
  .key.ok { background: #2f6f4f; } .key.ok:hover { background: #3a855f; }
  .key.hold { background: #6a3b3b; } .key.hold:hover { background: #814848; }
  .help { color: var(--muted); font-size: 12px; margin-top: 8px; text-align: center; }
  kbd { background: #1d242d; border-radius: 4px; padding: 0 4px; color: var(--text); }
</style>
</head>
<body>
<div class="phone">
  <div class="bezel"><img id="screen" alt="display" width="480" height="384"></div>
  <div class="status">
    <span class="chip" id="power">Display <b>…</b></span>
    <span class="chip" id="backlight">Backlight <b>…</b></span>
    <span class="chip" id="server">Server <b>…</b></span>
    <span class="chip" id="frames">Frames <b>0</b></span>
  </div>
  <div class="row soft" id="soft"></div>
  <div class="row nav" id="nav"></div>
  <div class="row digits" id="digits"></div>
  <div class="row extra" id="extra"></div>
  <div class="help">Keys: <kbd>0</kbd>–<kbd>9</kbd> <kbd>*</kbd> <kbd>#</kbd> ·
    <kbd>Enter</kbd> OK · <kbd>Backspace</kbd> Clear · <kbd>Esc</kbd> Back · <kbd>y</kbd> Call ·
    <kbd>m</kbd> Menu · <kbd>u</kbd> Mute · <kbd>v</kbd> End ·
    <kbd>←</kbd> <kbd>→</kbd> · <kbd>f</kbd> Fn · <kbd>h</kbd> Hold</div>
</div>
<script>
const groups = { soft: ['W','w','V','r','l'], nav: ['B','S','Y','C'],
                 digits: ['1','2','3','4','5','6','7','8','9','*','0','#'], extra: ['fn','hold'] };
const shortcuts = { Enter: 'S', Backspace: 'C', Escape: 'B', y: 'Y', m: 'W', u: 'w', v: 'V',
                    ArrowRight: 'r', ArrowLeft: 'l', f: 'fn', h: 'hold' };
const buttons = {};
const down = new Set();

function send(action, name) {
  return fetch('/api/key/' + action + '?key=' + encodeURIComponent(name), { method: 'POST' });
}
function press(name) { if (down.has(name)) return; down.add(name); buttons[name]?.classList.add('down'); send('press', name); }
function release(name) { if (!down.has(name)) return; down.delete(name); buttons[name]?.classList.remove('down'); send('release', name); }

fetch('/api/keys').then(r => r.json()).then(keys => {
  const byName = Object.fromEntries(keys.map(k => [k.name, k]));
  for (const [group, names] of Object.entries(groups)) {
    const row = document.getElementById(group);
    for (const name of names) {
      const k = byName[name];
      if (!k) continue;
      const b = document.createElement('button');
      b.className = 'key' + (name === 'S' ? ' ok' : '') + (name === 'hold' ? ' hold' : '');
      b.dataset.key = name;
      b.title = (k.role || k.label) + ' (code 0x' + k.code.toString(16).padStart(2, '0') + ')';
      b.innerHTML = '<span class="label"></span><span class="role"></span>' + (k.fn ? '<span class="fn"></span>' : '');
      b.querySelector('.label').textContent = k.label;
      b.querySelector('.role').textContent = k.role || '\u00a0';
      if (k.fn) b.querySelector('.fn').textContent = 'Fn ' + k.fn;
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
  if (/^[0-9*#]$/.test(e.key)) return e.key;
  return shortcuts[e.key] || null;
}
addEventListener('keydown', e => { const n = keyName(e); if (!n) return; e.preventDefault(); if (!e.repeat) press(n); });
addEventListener('keyup', e => { const n = keyName(e); if (!n) return; e.preventDefault(); release(n); });
addEventListener('blur', () => [...down].forEach(release));

const screen = document.getElementById('screen');
let shownFrames = -1;
function show(s) {
  const chip = (id, text, warn) => { const c = document.getElementById(id); c.querySelector('b').textContent = text; c.classList.toggle('warn', !!warn); };
  const power = s.power === 'off' ? 'off' : s.dot_current === 'dim' ? 'dimmed' : s.power === 'on' ? 'on' : '…';
  chip('power', power, power !== 'on');
  chip('backlight', s.backlight, s.backlight !== 'on');
  chip('server', s.server + (s.restarts ? ' · ' + s.restarts + ' reboot' + (s.restarts > 1 ? 's' : '') : ''), s.server !== 'running');
  chip('frames', s.frames);
  screen.classList.toggle('off', s.power === 'off');
  screen.classList.toggle('dark', s.power !== 'off' && s.backlight === 'off');
  screen.classList.toggle('dim', s.power !== 'off' && s.backlight !== 'off' && s.dot_current === 'dim');
  if (s.frames !== shownFrames) { shownFrames = s.frames; screen.src = '/api/frame.png?scale=3&n=' + s.frames + '.' + s.restarts; }
}
function listen() {
  const es = new EventSource('/events');
  es.addEventListener('state', e => show(JSON.parse(e.data)));
  es.onerror = () => { es.close(); setTimeout(listen, 1000); };
}
fetch('/api/state').then(r => r.json()).then(show);
listen();
</script>
</body>
</html>
)HTML";

}  // namespace
