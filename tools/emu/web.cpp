// The emulator's web side: the page, live events and the HTTP API.
//
//   GET  /                      the phone
//   GET  /events                server-sent events: "state" on every change
//   GET  /api                   what is here
//   GET  /api/state             panel state as JSON
//   GET  /api/frame.png?scale=N the display as PNG
//   GET  /api/text              the text lines on the display, the selected ones marked
//   GET  /api/wait?text=T&timeout_ms=N[&selected=1]   until the display shows T (200) or not (408)
//   GET  /api/recording.webp?seconds=N&scale=S   the last N s of the display, animated
//   GET  /api/keys              the keypad
//   POST /api/key/press?key=1   (or code=0x53); also /api/key/release, /api/key/tap
//   POST /api/type?text=T       types T as a user would (entry=dtmf|alphabet)
//   GET  /favicon.ico           the page's icon
//
// Requests are served by one poll loop (http.h). Keys go out on a thread
// of their own, one job after another, as a user's fingers would: a job
// waits for the server to have taken each key before the next.

#include <errno.h>
#include <netdb.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "emu.h"
#include "http.h"
#include "peer.h"
#include "recording.h"
#include "window.h"

extern const char PAGE[];  // page.cpp

const std::vector<PhoneKey> phone_keys = {
    {0x61, "W", "Menu", "W", "", "m", "m"},
    {0x62, "w", "Mute", "w", "", "u", "u"},
    {0x13, "V", "End", "V · end call", "", "v", "v"},
    {0x71, "r", "Right", "r · vol +", "", "ArrowRight", "→"},
    {0x72, "l", "Left", "l · vol −", "", "ArrowLeft", "←"},
    {0x01, "B", "Back", "B", "", "Escape", "Esc"},
    {0x11, "S", "OK", "S · choose", "", "Enter", "Enter"},
    {0x02, "Y", "Call", "Y · send", "", "y", "y"},
    {0x12, "C", "Clear", "C · erase", "", "Backspace", "⌫"},
    {0x53, "1", "1", "", "G", "1", "1"},
    {0x52, "2", "2", "abc", "g", "2", "2"},
    {0x51, "3", "3", "def", "s", "3", "3"},
    {0x43, "4", "4", "ghi", "M", "4", "4"},
    {0x42, "5", "5", "jkl", "L", "5", "5"},
    {0x41, "6", "6", "mno", "E", "6", "6"},
    {0x33, "7", "7", "pqrs", "q", "7", "7"},
    {0x32, "8", "8", "tuv", "a", "8", "8"},
    {0x31, "9", "9", "wxyz", "p", "9", "9"},
    {0x23, "*", "*", ".,!?:", "", "*", "*"},
    {0x22, "0", "0", "+-", "y", "0", "0"},
    {0x21, "#", "#", "@%&", "R", "#", "#"},
    {0x73, "fn", "Fn", "function", "", "f", "f"},
    {0x03, "hold", "Hold", "11 s: factory reset", "", "h", "h"},
};

const PhoneKey *find_key(const std::string &k) {
    if (k.empty() || k.size() > 8) return nullptr;
    // Compared as C strings below, so a NUL or any other junk must not
    // get that far: "3\0" is no name of the 3 key.
    for (unsigned char c : k)
        if (c < 0x21 || c > 0x7e) return nullptr;
    for (auto &key : phone_keys)
        if (k == key.name || strcasecmp(k.c_str(), key.label) == 0) return &key;
    // A code: decimal or 0x and hex digits, nothing else (no blank, no NUL).
    bool hex = k.size() > 2 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X');
    const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (k.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos) return nullptr;
    unsigned long code = strtoul(k.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
    for (auto &key : phone_keys)
        if (key.code == code) return &key;
    return nullptr;
}

std::string key_names() {
    std::string s;
    for (auto &k : phone_keys) {
        s += (s.empty() ? "" : " ") + std::string(k.name);
        if (strcmp(k.name, k.label) && strcasecmp(k.name, k.label)) s += std::string(" ") + k.label;
    }
    return s;
}

namespace {

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

HttpServer *g_http;

void write_png_data(png_structp png, png_bytep data, png_size_t n) {
    ((std::string *)png_get_io_ptr(png))->append((const char *)data, n);
}

std::string state_json(const PanelState &s, const std::string &root) {
    const char *power = s.power < 0 ? "unknown" : s.power ? "on" : "off";
    const char *dot = s.dim < 0 ? "unknown" : s.dim ? "dim" : "bright";
    const char *bl = s.backlight < 0 ? "unknown" : s.backlight ? "on" : "off";
    std::string hold = s.hold_since < 0 ? "null" : std::to_string(now_ms() - s.hold_since);
    std::string clients = s.clients < 0 ? "null" : std::to_string(s.clients);
    char b[512];
    snprintf(b, sizeof b,
             "{\"power\":\"%s\",\"dot_current\":\"%s\",\"backlight\":\"%s\",\"frames\":%llu,"
             "\"server\":\"%s\",\"restarts\":%d,\"hold_ms\":%s,\"version\":%llu,\"clients\":%s,\"root\":\"",
             power, dot, bl, (unsigned long long)s.frames, s.server_running ? "running" : "stopped", s.restarts,
             hold.c_str(), (unsigned long long)s.version, clients.c_str());
    return b + json_escape(root) + "\",\"socket\":\"" + json_escape(root + "/tmp/uisvr.0") + "\"}";
}

// The members of a screen's JSON: "lines" and "text" (all lines, one a line).
std::string screen_members(const std::vector<ScreenLine> &lines, std::string *all) {
    std::string j = "\"lines\":[";
    all->clear();
    for (size_t i = 0; i < lines.size(); i++) {
        char b[128];
        snprintf(b, sizeof b, "\",\"font\":\"%s\",\"x\":%d,\"y\":%d,\"selected\":%s}", lines[i].font->name, lines[i].x,
                 lines[i].y, lines[i].selected ? "true" : "false");
        j += std::string(i ? "," : "") + "{\"text\":\"" + json_escape(lines[i].text) + b;
        *all += (i ? "\n" : "") + lines[i].text;
    }
    return j + "],\"text\":\"" + json_escape(*all) + "\"";
}

HttpResponse json(const std::string &body) {
    HttpResponse r;
    r.body = body;
    return r;
}

HttpResponse content(const char *type, const std::string &body) {
    HttpResponse r;
    r.type = type;
    r.body = body;
    return r;
}

// What each multi-tap key types, in the order of its taps (the server's
// letter entry).
const char *const TAPS[] = {"1", "0+-", "2abcABC", "3defDEF", "4ghiGHI", "5jklJKL", "6mnoMNO", "7pqrsPQRS",
                            "8tuvTUV", "9wxyzWXYZ", "#@%&", "*.,!?: "};

// ---- keys, on their own thread ----

class KeyWorker {
public:
    KeyWorker(Panel &panel, KeypadPeer &keypad, Recording &recording)
        : panel_(panel), keypad_(keypad), recording_(recording) {
        thread_ = std::thread([this] { run(); });
    }
    ~KeyWorker() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    static const size_t MAX_JOBS = 64;
    bool add(uint64_t id, std::function<HttpResponse(KeyWorker &)> job) {
        std::lock_guard<std::mutex> g(mu_);
        if (jobs_.size() >= MAX_JOBS) return false;
        jobs_.push_back({id, std::move(job)});
        cv_.notify_all();
        return true;
    }
    // Answers of finished jobs, for the loop to send.
    std::vector<std::pair<uint64_t, HttpResponse>> take_done() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::pair<uint64_t, HttpResponse>> d;
        d.swap(done_);
        return d;
    }

    // Sends one key code; with wait, returns once the server has taken it
    // (every key the server reads wakes the display, which writes a frame),
    // or after a bounded time. "" or the reason it failed.
    std::string send(uint8_t code, bool wait, int64_t *taken_at = nullptr) {
        if (code == 0x03) panel_.update([](PanelState &s) { s.hold_since = now_ms(); });
        if (code == 0x83) panel_.update([](PanelState &s) { s.hold_since = -1; });
        uint64_t before = panel_.frames();
        if (!keypad_.send(code, 1000)) return "the server is not connected to the keypad";
        for (auto &k : phone_keys)
            if (k.code == (code & 0x7f)) recording_.key(now_ms(), k.label, !(code & 0x80));
        if (wait && !frame_after(before, now_ms() + 3000)) return "the server did not take the key within 3 s";
        if (taken_at) *taken_at = now_ms();
        return "";
    }
    // Waits for a frame newer than the count seen, until the deadline.
    bool frame_after(uint64_t seen, int64_t deadline, int64_t not_before = 0) {
        for (;;) {
            uint64_t v = panel_.version();
            uint64_t f = panel_.frames();
            if (f > seen && now_ms() >= not_before) return true;
            if (f > seen) seen = f;  // too early: another screen, not the commit
            int64_t left = deadline - now_ms();
            if (left <= 0 || stopping()) return false;
            panel_.wait_change(v, (int)(left < 200 ? left : 200));
        }
    }
    uint64_t frames() { return panel_.frames(); }
    // Waits until no frame has come for quiet_ms (the application has
    // drawn what the last key made it draw), at most until the deadline.
    void settle(int quiet_ms, int64_t deadline) {
        uint64_t seen = panel_.frames();
        int64_t last = now_ms();
        while (!stopping()) {
            int64_t now = now_ms();
            if (now - last >= quiet_ms || now >= deadline) return;
            uint64_t v = panel_.version();
            panel_.wait_change(v, (int)std::min<int64_t>(quiet_ms - (now - last), deadline - now));
            uint64_t f = panel_.frames();
            if (f != seen) {
                seen = f;
                last = now_ms();
            }
        }
    }
    bool stopping() {
        std::lock_guard<std::mutex> g(mu_);
        return stop_;
    }

private:
    void run() {
        for (;;) {
            std::pair<uint64_t, std::function<HttpResponse(KeyWorker &)>> job;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            HttpResponse r = job.second(*this);
            {
                std::lock_guard<std::mutex> g(mu_);
                done_.push_back({job.first, r});
            }
            if (g_http) g_http->wake();
        }
    }
    Panel &panel_;
    KeypadPeer &keypad_;
    Recording &recording_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint64_t, std::function<HttpResponse(KeyWorker &)>>> jobs_;
    std::vector<std::pair<uint64_t, HttpResponse>> done_;
    bool stop_ = false;
    std::thread thread_;
};

HttpResponse unknown_key(const std::string &given) {
    std::string valid;
    for (auto &k : phone_keys) {
        valid += std::string(valid.empty() ? "" : ",") + "\"" + json_escape(k.name) + "\"";
        if (strcmp(k.name, k.label)) valid += ",\"" + json_escape(k.label) + "\"";
    }
    bool junk = false;
    for (unsigned char c : given) junk |= c < 0x21 || c > 0x7e;
    return http_error(400, "no such key",
                      junk ? "a key name has no blank, control or non-ASCII character"
                           : given.empty() ? "name the key with key=NAME or code=N"
                                           : "no key is named " + given + "; names and codes are listed in \"valid\"",
                      ",\"valid\":[" + valid + "]");
}

// One character typed: the key and how often it is tapped.
struct Tap {
    const PhoneKey *key;
    int times;
};

// The taps for text, or the reason it cannot be typed.
std::string plan_taps(const std::string &text, bool alphabet, std::vector<Tap> *taps) {
    for (unsigned char c : text) {
        const char *row = nullptr;
        int at = -1;
        for (const char *t : TAPS) {
            const char *p = strchr(t, c);
            if (c && p && (alphabet || p == t)) {
                row = t;
                at = (int)(p - t);
                break;
            }
        }
        if (!row) {
            char b[8];
            snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "'%c'" : "\\x%02x", c);
            return std::string("cannot type ") + b +
                   (alphabet ? ": letter entry has 0-9, a-z, A-Z, * # + - . , ! ? : @ % & and the blank"
                             : ": digit entry has 0-9, * and # (entry=alphabet types letters)");
        }
        taps->push_back({find_key(std::string(1, row[0])), at + 1});
    }
    return "";
}

HttpResponse type_text(KeyWorker &w, const std::string &text, bool alphabet, const std::vector<Tap> &taps) {
    const PhoneKey *last = nullptr;
    int64_t last_press = 0;
    uint64_t frames = 0;
    int keys = 0;
    // A letter stays pending until the server's 1000 ms commit, which draws
    // the screen; the next letter on the same key waits for that frame.
    // Frames sooner than 700 ms after the tap are other drawing.
    auto committed = [&] { return w.frame_after(frames, last_press + 5000, last_press + 700); };
    const std::string no_commit = "the server did not commit a letter within 5 s; is the prompt a letter prompt?";
    for (const Tap &t : taps) {
        if (alphabet && last == t.key && !committed()) return http_error(504, "no commit", no_commit);
        for (int i = 0; i < t.times; i++) {
            std::string err = w.send(t.key->code, true, &last_press);
            if (err.empty()) err = w.send((uint8_t)(t.key->code | 0x80), true);
            if (!err.empty()) return http_error(503, "key not sent", err);
            frames = w.frames();
            keys++;
        }
        last = t.key;
        // As a user looks before the next key: the application may answer
        // this one with a new screen (the first digit opens a dialling
        // prompt). Not between a letter's taps, which must come within 1 s.
        w.settle(150, now_ms() + 1000);
    }
    if (alphabet && last && !committed()) return http_error(504, "no commit", no_commit);
    return json("{\"ok\":true,\"typed\":\"" + json_escape(text) + "\",\"entry\":\"" +
                (alphabet ? "alphabet" : "dtmf") + "\",\"taps\":" + std::to_string(keys) + "}");
}

struct Wait {
    uint64_t id;
    std::string text;
    bool selected;  // on a selected line
    int64_t deadline;
};

struct Web {
    Panel &panel;
    KeypadPeer &keypad;
    Recording &recording;
    std::string root;
    KeyWorker keys;
    // Recordings are encoded on a thread of their own, one after another:
    // an encoding holds up neither the keys nor the other requests.
    KeyWorker pictures;
    std::vector<Wait> waits;
    uint64_t decoded_version = ~0ull;
    std::vector<ScreenLine> lines;
    std::string screen;  // the JSON members of lines
    std::string screen_text;
    uint64_t sent_version = ~0ull;
    int64_t last_event = 0;

    Web(Panel &p, KeypadPeer &k, Recording &rec, const std::string &r)
        : panel(p), keypad(k), recording(rec), root(r), keys(p, k, rec), pictures(p, k, rec) {}

    void decode() {
        PanelState s = panel.snapshot();
        if (s.version == decoded_version) return;
        decoded_version = s.version;
        lines = decode_text(s.frame);
        screen = screen_members(lines, &screen_text);
    }
    void request(const HttpRequest &req);
    int tick();
    bool shown(const Wait &w) const;
};

struct Route {
    const char *path;
    const char *method;
};
const Route ROUTES[] = {{"/", "GET"},           {"/events", "GET"},        {"/api", "GET"},
                        {"/api/state", "GET"},  {"/api/frame.png", "GET"}, {"/api/text", "GET"},
                        {"/api/wait", "GET"},   {"/api/keys", "GET"},      {"/api/key/press", "POST"},
                        {"/api/key/release", "POST"}, {"/api/key/tap", "POST"}, {"/api/type", "POST"},
                        {"/api/recording.webp", "GET"}, {"/favicon.ico", "GET"}};

// A whole number in [lo, hi] from a parameter, or the reason it is not.
std::string number_param(const HttpRequest &req, const char *name, long lo, long hi, long *out) {
    if (!req.has_param(name)) return "";
    std::string v = req.param(name);
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
        atol(v.c_str()) < lo || atol(v.c_str()) > hi)
        return std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    *out = atol(v.c_str());
    return "";
}

// A yes-or-no parameter: 1, true, 0, false; "" or the reason it is not.
std::string flag_param(const HttpRequest &req, const char *name, bool *out) {
    if (!req.has_param(name)) return "";
    std::string v = req.param(name);
    if (v != "1" && v != "true" && v != "0" && v != "false") return std::string(name) + " is 1 or true, 0 or false";
    *out = v == "1" || v == "true";
    return "";
}

// GET /api/recording.webp?seconds=N&scale=S: the last N seconds (at most
// what is kept) as a lossless animated WebP, S times the display's size.
HttpResponse recording_webp(const Recording &rec, const HttpRequest &req, int64_t now) {
    long seconds = 30, scale = 1;
    std::string bad = number_param(req, "seconds", 1, 3600, &seconds);
    if (bad.empty()) bad = number_param(req, "scale", 1, 4, &scale);
    if (!bad.empty()) return http_error(400, "bad recording", bad);
    HttpResponse r;
    std::string why;
    if (!rec.webp(now, std::min<int64_t>(seconds * 1000, rec.keep_ms()), (int)scale, &r.body, &why))
        return http_error(404, "nothing recorded", why);
    r.type = "image/webp";
    // Named by when it was made, as a saved picture should be.
    time_t t = time(nullptr);
    struct tm tm;
    char name[64];
    strftime(name, sizeof name, "inline; filename=\"phone-%Y%m%d-%H%M%S.webp\"", localtime_r(&t, &tm));
    r.headers.push_back({"Content-Disposition", name});
    return r;
}

// A telephone on its back, for the browser's tab.
const char FAVICON[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect x=\"3\" y=\"2\" width=\"26\" height=\"28\" rx=\"5\" fill=\"#2b3440\"/>"
    "<rect x=\"7\" y=\"6\" width=\"18\" height=\"11\" rx=\"1\" fill=\"#dfe6ee\"/>"
    "<g fill=\"#9aa7b4\"><circle cx=\"10\" cy=\"21\" r=\"1.6\"/><circle cx=\"16\" cy=\"21\" r=\"1.6\"/>"
    "<circle cx=\"22\" cy=\"21\" r=\"1.6\"/><circle cx=\"10\" cy=\"26\" r=\"1.6\"/>"
    "<circle cx=\"16\" cy=\"26\" r=\"1.6\"/><circle cx=\"22\" cy=\"26\" r=\"1.6\"/></g></svg>";

void Web::request(const HttpRequest &req) {
    HttpServer &http = *g_http;
    const Route *route = nullptr;
    for (auto &r : ROUTES)
        if (req.path == r.path) route = &r;
    if (!route)
        return http.respond(req.id, http_error(404, "not found", "nothing is at " + req.path + "; GET /api lists the API"));
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    if (method != route->method) {
        HttpResponse r = http_error(405, "method not allowed",
                                    req.path + " takes " + route->method + (strcmp(route->method, "GET") ? "" : " or HEAD") +
                                        ", not " + req.method);
        r.headers.push_back({"Allow", strcmp(route->method, "GET") ? "POST" : "GET, HEAD"});
        return http.respond(req.id, r);
    }
    const std::string &p = req.path;
    if (p == "/") return http.respond(req.id, content("text/html; charset=utf-8", PAGE));
    if (p == "/api") {
        std::string j = "{\"endpoints\":[";
        for (size_t i = 0; i < sizeof ROUTES / sizeof ROUTES[0]; i++)
            j += std::string(i ? "," : "") + "\"" + ROUTES[i].method + " " + ROUTES[i].path + "\"";
        return http.respond(req.id, json(j + "]}"));
    }
    if (p == "/api/state") return http.respond(req.id, json(state_json(panel.snapshot(), root)));
    if (p == "/favicon.ico") return http.respond(req.id, content("image/svg+xml", FAVICON));
    if (p == "/api/recording.webp") {
        int64_t now = now_ms();  // the recording ends when it was asked for
        Recording &rec = recording;
        HttpRequest params = req;
        if (!pictures.add(req.id, [&rec, params, now](KeyWorker &) { return recording_webp(rec, params, now); }))
            http.respond(req.id, http_error(503, "too many recordings waiting", "at most 64 recordings wait at once"));
        return;
    }
    if (p == "/api/frame.png") {
        long scale = 1;
        std::string bad = number_param(req, "scale", 1, 8, &scale);
        if (!bad.empty()) return http.respond(req.id, http_error(400, "bad scale", bad));
        HttpResponse r;
        r.type = "image/png";
        r.body = frame_png(panel.snapshot().frame, (int)scale);
        return http.respond(req.id, r);
    }
    if (p == "/api/text") {
        decode();
        return http.respond(req.id, json("{" + screen + "}"));
    }
    if (p == "/api/wait") {
        long timeout = 5000;
        bool selected = false;
        std::string bad = number_param(req, "timeout_ms", 0, 60000, &timeout);
        if (bad.empty()) bad = flag_param(req, "selected", &selected);
        std::string text = req.param("text");
        if (bad.empty() && (text.empty() || text.size() > 256)) bad = "text must be 1 to 256 characters to look for";
        if (!bad.empty()) return http.respond(req.id, http_error(400, "bad wait", bad));
        if (waits.size() >= 32)
            return http.respond(req.id, http_error(503, "too many waits", "at most 32 waits are served at once"));
        waits.push_back({req.id, text, selected, now_ms() + timeout});
        return;  // answered by tick()
    }
    if (p == "/api/keys") {
        std::string j = "[";
        for (size_t i = 0; i < phone_keys.size(); i++) {
            auto &k = phone_keys[i];
            j += std::string(i ? "," : "") + "{\"code\":" + std::to_string(k.code) + ",\"name\":\"" +
                 json_escape(k.name) + "\",\"label\":\"" + json_escape(k.label) + "\",\"role\":\"" +
                 json_escape(k.role) + "\",\"fn\":\"" + json_escape(k.with_fn) + "\",\"keyboard\":\"" +
                 json_escape(k.keyboard) + "\",\"keyboard_label\":\"" + json_escape(k.keyboard_label) + "\"}";
        }
        return http.respond(req.id, json(j + "]"));
    }
    if (p == "/events") {
        if (http.start_stream(req.id)) {
            http.stream_send(req.id, "retry: 1000\n\nevent: state\ndata: " + state_json(panel.snapshot(), root) + "\n\n");
        }
        return;
    }
    std::function<HttpResponse(KeyWorker &)> job;
    if (p == "/api/type") {
        std::string text = req.param("text"), entry = req.param("entry");
        if (text.empty() || text.size() > 64)
            return http.respond(req.id, http_error(400, "bad text", "text must be 1 to 64 characters to type"));
        if (!entry.empty() && entry != "alphabet" && entry != "dtmf")
            return http.respond(req.id, http_error(400, "bad entry", "entry is dtmf (digits) or alphabet (letters)"));
        bool alphabet = entry == "alphabet" || (entry.empty() && text.find_first_not_of("0123456789*#") != std::string::npos);
        std::vector<Tap> taps;
        std::string bad = plan_taps(text, alphabet, &taps);
        if (!bad.empty()) return http.respond(req.id, http_error(400, "cannot type", bad));
        job = [text, alphabet, taps](KeyWorker &w) { return type_text(w, text, alphabet, taps); };
    } else {
        bool by_code = !req.has_param("key") && req.has_param("code");
        std::string which = by_code ? req.param("code") : req.param("key");
        const PhoneKey *k = find_key(which);
        if (!k) return http.respond(req.id, unknown_key(which));
        int action = p == "/api/key/press" ? 0 : p == "/api/key/release" ? 1 : 2;
        uint8_t code = k->code;
        std::string name = k->name;
        job = [action, code, name](KeyWorker &w) {
            std::string err;
            if (action != 1) err = w.send(code, action == 2);
            if (err.empty() && action != 0) err = w.send((uint8_t)(code | 0x80), action == 2);
            if (!err.empty()) return http_error(503, "key not sent", err);
            return json("{\"ok\":true,\"key\":\"" + json_escape(name) + "\",\"code\":" + std::to_string(code) + "}");
        };
    }
    if (!keys.add(req.id, std::move(job)))
        http.respond(req.id, http_error(503, "too many keys waiting", "at most 64 key requests wait at once"));
}

int Web::tick() {
    HttpServer &http = *g_http;
    for (auto &d : keys.take_done()) http.respond(d.first, d.second);
    for (auto &d : pictures.take_done()) http.respond(d.first, d.second);
    int64_t now = now_ms();
    int next = -1;
    if (!waits.empty()) {
        decode();
        for (size_t i = waits.size(); i-- > 0;) {
            Wait &w = waits[i];
            bool shown = this->shown(w);
            if (!http.open(w.id)) {
            } else if (shown) {
                http.respond(w.id, json("{" + screen + "}"));
            } else if (now >= w.deadline) {
                http.respond(w.id, http_error(408, "not shown",
                                              std::string("the display did not show \"") + w.text + "\"" +
                                                  (w.selected ? " on a selected line" : "") + " in time",
                                              "," + screen));
            } else {
                int left = (int)(w.deadline - now);
                if (next < 0 || left < next) next = left;
                continue;
            }
            waits.erase(waits.begin() + (long)i);
        }
    }
    auto streams = http.streams();
    if (!streams.empty()) {
        PanelState s = panel.snapshot();
        std::string msg;
        if (s.version != sent_version) {
            msg = "event: state\ndata: " + state_json(s, root) + "\n\n";
        } else if (now - last_event >= 15000) {
            msg = ": still here\n\n";
        }
        if (!msg.empty()) {
            sent_version = s.version;
            last_event = now;
            for (uint64_t id : streams) http.stream_send(id, msg);
        }
        if (next < 0 || next > 15000) next = 15000;
    }
    return next;
}

bool Web::shown(const Wait &w) const {
    if (!w.selected) return screen_text.find(w.text) != std::string::npos;
    for (auto &l : lines)
        if (l.selected && l.text.find(w.text) != std::string::npos) return true;
    return false;
}

Web *g_web;

void panel_changed() {
    if (g_http) g_http->wake();
}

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

namespace {
HttpServer g_server_instance;
std::mutex g_stop_mu;
bool g_stop_early = false;
}  // namespace

bool open_web(const WebOptions &opt, std::string *why) {
    g_http = &g_server_instance;
    return g_http->listen(opt.bind, opt.port, why);
}

int free_port_after(const std::string &bind, int port) {
    // Asked by connecting, not by binding: a probe that took a port, even
    // for a moment, could fail another emulator that starts on it.
    std::string host = bind == "0.0.0.0" || bind.empty() ? "127.0.0.1" : bind == "::" ? "::1" : bind;
    for (int p = port + 1; p < port + 50 && p <= 65535; p++) {
        addrinfo hints{}, *ai = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host.c_str(), std::to_string(p).c_str(), &hints, &ai) != 0) return 0;
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool refused = fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno == ECONNREFUSED;
        if (fd >= 0) close(fd);
        freeaddrinfo(ai);
        if (refused) return p;
    }
    return 0;
}

void serve_web(Panel &panel, KeypadPeer &keypad, Recording &recording, const std::string &root) {
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        if (g_stop_early) return;
    }
    Web web(panel, keypad, recording, root);
    g_web = &web;
    panel.on_change = panel_changed;
    g_http->on_request = [](const HttpRequest &req) { g_web->request(req); };
    g_http->on_tick = [] { return g_web->tick(); };
    g_http->run();
    panel.on_change = nullptr;
    g_http->on_request = nullptr;
    g_http->on_tick = nullptr;
    g_web = nullptr;
}

void stop_web() {
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        g_stop_early = true;
    }
    if (g_http) g_http->stop();
}
