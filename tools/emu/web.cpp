// The emulator's web side: the page, live events and the HTTP API (the
// routes are the table in api.cpp; GET /api lists them).
//
// Requests are served by one poll loop (http.h). Keys go out on a thread
// of their own, one job after another, as a user's fingers would: a job
// waits for the server to have taken each key before the next. The page
// numbers its keys and sends each at once; they are put back in the order
// made before they join the jobs (live.h).

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "clock.h"
#include "app.h"
#include "emu.h"
#include "http.h"
#include "input/keycode.h"
#include "live.h"
#include "peer.h"
#include "picture.h"
#include "recording.h"
#include "core/uisvr.h"
#include "display/window.h"


namespace {

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

HttpServer *g_http;
ClockPeer *g_clock;

// The phone's clock: its mode, its time and its next due timer.
Json clock_json() {
    if (!g_clock) return {{"mode", "real"}, {"now_ms", now_ms()}, {"next_due_ms", Json()}, {"next_due_in_ms", Json()}};
    ClockPeer::Reading r = g_clock->reading();
    return {{"mode", "virtual"},
            {"now_ms", r.now_ms},
            {"next_due_ms", r.next_due_ms < 0 ? Json() : Json(r.next_due_ms)},
            {"next_due_in_ms", r.next_due_ms < 0 ? Json() : Json(r.next_due_ms - r.now_ms)},
            {"server", g_clock->connected() ? "connected" : "not connected"}};
}

// How long an advance may take in real time: every timer on the way runs,
// and the application answers what they made the server send.
const int ADVANCE_ANSWER_MS = 30000;

HttpResponse advance_clock(int64_t ms) {
    ClockPeer::Reading r;
    ClockPeer::Result got = g_clock->advance(ms, ADVANCE_ANSWER_MS, &r);
    if (got == ClockPeer::NO_SERVER)
        return http_error(503, "no server on the clock", "the server is not connected to the phone's clock; is it running?",
                          {{"clock", clock_json()}});
    if (got == ClockPeer::NOT_CONNECTED)
        return http_error(503, "no server on the clock",
                          "the server started on the phone did not connect to its clock within its start-up time "
                          "(--app-timeout); see uisvr.out",
                          {{"clock", clock_json()}});
    if (got == ClockPeer::NO_ANSWER)
        return http_error(504, "server busy", "the server was not idle at the new time within " +
                                                  std::to_string(ADVANCE_ANSWER_MS / 1000) + " s",
                          {{"clock", clock_json()}});
    Json j = clock_json();
    j["advanced_ms"] = ms;
    return {200, "application/json", json_text(j), {}};
}

Json state_json(const PanelState &s, const std::string &root) {
    auto known = [](int v, const char *yes, const char *no) { return v < 0 ? "unknown" : v ? yes : no; };
    return {{"power", known(s.power, "on", "off")},
            {"dot_current", known(s.dim, "dim", "bright")},
            {"backlight", known(s.backlight, "on", "off")},
            {"frames", s.frames},
            {"server", s.server_running ? "running" : "stopped"},
            {"restarts", s.restarts},
            {"hold_ms", s.hold_since < 0 ? Json() : Json(phone_now_ms() - s.hold_since)},
            {"version", s.version},
            {"clients", s.clients < 0 ? Json() : Json(s.clients)},
            {"root", root},
            {"socket", root + UISVR_SOCKET_PATH},
            {"time_ms", phone_now_ms()},
            {"clock", clock_json()}};
}

// A screen's JSON: "lines" and "text" (all lines, one a line).
Json screen_json(const std::vector<ScreenLine> &lines, std::string *all) {
    Json j = Json::array();
    all->clear();
    for (size_t i = 0; i < lines.size(); i++) {
        const ScreenLine &l = lines[i];
        j.push_back({{"text", l.text}, {"font", l.font->name}, {"x", l.x}, {"y", l.y}, {"selected", l.selected}});
        *all += (i ? "\n" : "") + l.text;
    }
    return {{"lines", j}, {"text", *all}};
}

HttpResponse content(const char *type, const std::string &body) { return {200, type, body, {}}; }
HttpResponse json(const Json &body) { return content("application/json", json_text(body)); }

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
        if (code == KEY_HOLD) panel_.update([](PanelState &s) { s.hold_since = phone_now_ms(); });
        if (code == KEY_HOLD_RELEASE) panel_.update([](PanelState &s) { s.hold_since = -1; });
        uint64_t before = panel_.frames();
        if (!keypad_.send(code, 1000)) return "the server is not connected to the keypad";
        for (auto &k : phone_keys)
            if (k.code == (code & ~KEY_RELEASE)) recording_.key(phone_now_ms(), k.label, !(code & KEY_RELEASE));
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

HttpResponse type_text(KeyWorker &w, const std::string &text, bool alphabet, const std::vector<Tap> &taps) {
    const PhoneKey *last = nullptr;
    int64_t last_press = 0;
    uint64_t frames = 0;
    int keys = 0;
    // A letter stays pending until the server's 1000 ms commit, which draws
    // the screen; the next letter on the same key waits for that frame.
    // Frames sooner than 700 ms after the tap are other drawing.
    // On the phone's own clock the commit comes when the clock has moved
    // on by the commit's time; the advance returns once it is drawn.
    auto committed = [&] {
        if (g_clock) return g_clock->advance(INPUT_COMMIT_MS, ADVANCE_ANSWER_MS, nullptr) == ClockPeer::ADVANCED;
        return w.frame_after(frames, last_press + 5000, last_press + 700);
    };
    const std::string no_commit = "the server did not commit a letter within 5 s; is the prompt a letter prompt?";
    for (const Tap &t : taps) {
        if (alphabet && last == t.key && !committed()) return http_error(504, "no commit", no_commit);
        for (int i = 0; i < t.times; i++) {
            std::string err = w.send(t.key->code, true, &last_press);
            if (err.empty()) err = w.send((uint8_t)(t.key->code | KEY_RELEASE), true);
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
    return json({{"ok", true}, {"typed", text}, {"entry", alphabet ? "alphabet" : "dtmf"}, {"taps", keys}});
}

// How long a recording asked for at now is: seconds=N, or since_ms=T
// (a time_ms of GET /api/state) until now.
int64_t recording_ms(const Call &call, int64_t now) {
    return call.since_ms >= 0 ? std::max<int64_t>(1, now - call.since_ms) : (int64_t)call.seconds * 1000;
}

// GET /api/recording.webp?seconds=N&scale=S: the last N seconds (at most
// what is kept), or since_ms=T: from then on, as a lossless animated WebP,
// S times the display's size.
HttpResponse recording_webp(const Recording &rec, int64_t ms, long scale, int64_t now,
                            const std::atomic<bool> *cancel, const std::vector<int64_t> &marks) {
    HttpResponse r;
    std::string why;
    std::vector<int64_t> shown;
    if (!rec.webp(now, std::min<int64_t>(ms, rec.keep_ms()), (int)scale, &r.body, &why, cancel, &marks, &shown))
        return http_error(404, "nothing recorded", why);
    r.type = "image/webp";
    // marks=T1,T2: where those times fall in it, in ms from its start.
    if (!marks.empty()) {
        std::string places;
        for (int64_t s : shown) places += (places.empty() ? "" : ",") + std::to_string(s);
        r.headers.push_back({"X-Recording-Marks", places});
    }
    // Named by when it was made, as a saved picture should be.
    time_t t = time(nullptr);
    struct tm tm;
    char name[64];
    strftime(name, sizeof name, "inline; filename=\"phone-%Y%m%d-%H%M%S.webp\"", localtime_r(&t, &tm));
    r.headers.push_back({"Content-Disposition", name});
    return r;
}

// ---- recordings, on their own thread ----

// Recordings are made on a thread of their own, one at a time, so that an
// encoding holds up neither the keys nor the other requests. One costs up
// to minutes of processor time, so only a few may wait, a client's own no
// more than PER_CLIENT; one whose client has left is dropped, and the one
// being made stops at its next picture, as it does when the emulator stops.
class Recorder {
public:
    enum { MAX_JOBS = 8, PER_CLIENT = 2 };
    struct Job {
        uint64_t id;
        std::string client;
        int64_t ms;
        long scale;
        int64_t now;  // the recording ends when it was asked for
        std::vector<int64_t> marks;
    };
    explicit Recorder(const Recording &rec) : rec_(rec) { thread_ = std::thread([this] { run(); }); }
    ~Recorder() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
            cancel_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
        thread_.join();
    }
    // Takes the job (status 0), or says why not.
    HttpResponse add(const Job &job) {
        std::lock_guard<std::mutex> g(mu_);
        size_t all = jobs_.size() + (running_ ? 1 : 0);
        size_t theirs = (size_t)std::count_if(jobs_.begin(), jobs_.end(), [&](const Job &j) { return j.client == job.client; }) +
                        (running_ && running_client_ == job.client ? 1 : 0);
        if (theirs >= PER_CLIENT)
            return http_error(429, "too many recordings",
                              "a client may have " + std::to_string(PER_CLIENT) +
                                  " recordings made or waiting at once; this one asks from " + job.client);
        if (all >= MAX_JOBS)
            return http_error(503, "too many recordings waiting",
                              "at most " + std::to_string(MAX_JOBS) + " recordings are made or wait at once");
        jobs_.push_back(job);
        cv_.notify_all();
        return {0, "", "", {}};
    }
    // Drops the jobs whose request waits no longer: its client left.
    template <class Open>
    void drop_gone(Open open) {
        std::lock_guard<std::mutex> g(mu_);
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const Job &j) { return !open(j.id); }), jobs_.end());
        if (running_ && !open(running_id_)) cancel_ = true;
    }
    std::vector<std::pair<uint64_t, HttpResponse>> take_done() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::pair<uint64_t, HttpResponse>> d;
        d.swap(done_);
        return d;
    }

private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = jobs_.front();
                jobs_.pop_front();
                running_ = true;
                running_id_ = job.id;
                running_client_ = job.client;
                cancel_ = false;
            }
            HttpResponse r = recording_webp(rec_, job.ms, job.scale, job.now, &cancel_, job.marks);
            {
                std::lock_guard<std::mutex> g(mu_);
                running_ = false;
                if (!cancel_) done_.push_back({job.id, r});
            }
            if (g_http) g_http->wake();
        }
    }
    const Recording &rec_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool running_ = false;
    uint64_t running_id_ = 0;
    std::string running_client_;
    std::atomic<bool> cancel_{false};
    std::vector<std::pair<uint64_t, HttpResponse>> done_;
    bool stop_ = false;
    std::thread thread_;
};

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
    Recorder pictures;
    std::vector<Wait> waits;
    uint64_t decoded_version = ~0ull;
    std::vector<ScreenLine> lines;
    Json screen;  // of lines
    std::string screen_text;
    uint64_t woke_version = ~0ull;
    int64_t woke_at = 0;
    KeyOrder order;
    // Keys of the pages' channels, taken and not yet let through.
    std::map<uint64_t, std::function<HttpResponse(KeyWorker &)>> in_order;
    enum { EVENTS, FRAMES };  // the kinds of stream

    Web(Panel &p, KeypadPeer &k, Recording &rec, const std::string &r)
        : panel(p), keypad(k), recording(rec), root(r), keys(p, k, rec), pictures(rec) {}

    void decode() {
        PanelState s = panel.snapshot();
        if (s.version == decoded_version) return;
        decoded_version = s.version;
        lines = decode_text(s.frame);
        screen = screen_json(lines, &screen_text);
    }
    void request(const HttpRequest &req);
    int tick();
    bool shown(const Wait &w) const;
    void key_in_order(uint64_t id, const Call &call, std::function<HttpResponse(KeyWorker &)> job);
    void run_due(const std::vector<uint64_t> &due);
    std::string stream(HttpServer::StreamMark &mark) {
        if (mark.kind == FRAMES) return frames(mark);
        PanelState s = panel.snapshot();
        int64_t now = now_ms();
        std::string msg = mark.version == ~0ull ? "retry: 1000\n\n" : "";
        if (s.version != mark.version) msg += "event: state\ndata: " + json_text(state_json(s, root)) + "\n\n";
        else if (now - mark.at >= 15000) msg = ": still here\n\n";
        else return "";
        mark.version = s.version;
        mark.at = now;
        return msg;
    }
    // The page's stream: what changed of the frame, then the state, as
    // they are when its reader can take more; the frames in between are
    // never sent.
    std::string frames(HttpServer::StreamMark &mark) {
        PanelState s = panel.snapshot();
        int64_t now = now_ms();
        std::string out;
        if (s.version != mark.version) {
            if (s.frames != mark.frames || mark.shown.empty()) out = frame_record(mark.shown, s.frame, s.frames);
            out += live_record(LIVE_STATE, json_text(state_json(s, root)));
        } else if (now - mark.at >= 15000) {
            out = live_record(LIVE_ALIVE, "");
        } else {
            return "";
        }
        mark.version = s.version;
        mark.frames = s.frames;
        mark.at = now;
        return out;
    }
};

// GET /api/app?from=N: the application the emulator runs (--app), how it
// ended, and its output from line N on.
Json app_json(long from) {
    AppOutput::View v = app_output().since((uint64_t)from, 256 * 1024, now_ms());
    if (!v.started) return {{"app", "none"}};
    Json lines = Json::array();
    for (auto &l : v.lines) lines.push_back({{"n", l.n}, {"stream", l.err ? "stderr" : "stdout"}, {"text", l.text}});
    Json j = {{"app", v.running ? "running" : "ended"}, {"command", v.command}, {"pid", v.pid}, {"connected", v.connected}};
    if (!v.running) {
        j["status"] = v.status >= 0 ? Json(v.status) : Json();
        j["signal"] = v.signal >= 0 ? Json(v.signal) : Json();
        j["ended"] = how_it_ended(v.status, v.signal);
    }
    j["from"] = v.from;
    j["next"] = v.next;
    j["more"] = v.more;
    j["lines"] = lines;
    return j;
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
    Call call = parse_call(req);
    if (call.refusal.status) return http.respond(req.id, call.refusal);
    std::function<HttpResponse(KeyWorker &)> job;
    switch (call.op) {
    case Op::Page: return http.respond(req.id, content("text/html; charset=utf-8", page_html()));
    case Op::Api: return http.respond(req.id, json(api_json()));
    case Op::State: return http.respond(req.id, json(state_json(panel.snapshot(), root)));
    case Op::Favicon: return http.respond(req.id, content("image/svg+xml", FAVICON));
    case Op::Recording: {
        // Those whose clients have left make room for this one.
        pictures.drop_gone([&](uint64_t id) { return http.still_open(id); });
        HttpResponse no =
            pictures.add({req.id, req.client, recording_ms(call, phone_now_ms()), call.scale, phone_now_ms(), call.marks});
        if (no.status) http.respond(req.id, no);
        return;
    }
    case Op::Frame:
        return http.respond(req.id, content("image/png", frame_png(panel.snapshot().frame, (int)call.scale)));
    case Op::Text: decode(); return http.respond(req.id, json(screen));
    case Op::Wait:
        if (waits.size() >= http.limits.waits)
            return http.respond(req.id, http_error(503, "too many waits",
                                                   "at most " + std::to_string(http.limits.waits) +
                                                       " waits are served at once"));
        waits.push_back({req.id, call.text, call.selected, now_ms() + call.timeout_ms});
        return;  // answered by tick()
    case Op::Keys: return http.respond(req.id, json(keys_json()));
    case Op::App: return http.respond(req.id, json(app_json(call.from)));
    case Op::Clock: return http.respond(req.id, json(clock_json()));
    case Op::Advance:
        if (!g_clock)
            return http.respond(req.id, http_error(409, "real clock",
                                                   "the phone runs on real time; start it with uisvr-emu --virtual-time "
                                                   "to advance its clock",
                                                   {{"clock", clock_json()}}));
        // In turn with the keys: a hold's press, its time and its release.
        job = [ms = call.advance_ms](KeyWorker &) { return advance_clock(ms); };
        break;
    case Op::Events: http.start_stream(req.id); return;
    case Op::Frames: {
        HttpServer::StreamMark mark;
        mark.kind = FRAMES;
        if (!call.channel.empty()) order.open(call.channel, call.next, now_ms());
        http.start_stream(req.id, "application/octet-stream", std::move(mark));
        return;
    }
    case Op::Type:
        job = [call](KeyWorker &w) { return type_text(w, call.text, call.alphabet, call.taps); };
        break;
    case Op::Press:
    case Op::Release:
    case Op::Tap:
        job = [op = call.op, code = call.key->code, name = std::string(call.key->name)](KeyWorker &w) {
            std::string err;
            if (op != Op::Release) err = w.send(code, op == Op::Tap);
            if (err.empty() && op != Op::Press) err = w.send((uint8_t)(code | KEY_RELEASE), op == Op::Tap);
            if (!err.empty()) return http_error(503, "key not sent", err);
            return json({{"ok", true}, {"key", name}, {"code", code}});
        };
        if (!call.channel.empty()) return key_in_order(req.id, call, std::move(job));
        break;
    }
    if (!keys.add(req.id, std::move(job)))
        http.respond(req.id, http_error(503, "too many keys waiting", "at most 64 key requests wait at once"));
}

void Web::key_in_order(uint64_t id, const Call &call, std::function<HttpResponse(KeyWorker &)> job) {
    std::vector<uint64_t> due;
    switch (order.take(call.channel, call.seq, id, now_ms(), &due)) {
    case KeyOrder::Stale:
        return g_http->respond(id, http_error(409, "key out of order",
                                              "key " + std::to_string(call.seq) + " of channel " + call.channel +
                                                  " comes after the keys made later: sent twice, or given up on "
                                                  "when it had not come within " +
                                                  std::to_string(KeyOrder::GAP_MS / 1000) + " s"));
    case KeyOrder::Full:
        return g_http->respond(id, http_error(503, "too many keys waiting",
                                              "at most " + std::to_string(KeyOrder::HELD) +
                                                  " keys wait for one before them, " +
                                                  std::to_string(KeyOrder::AHEAD) + " ahead of it at most"));
    case KeyOrder::Held:
        // Answered at once: a browser has few connections to a server, and
        // keys held on them could keep the one they wait for from coming.
        g_http->respond(id, {202, "application/json",
                             json_text({{"ok", true},
                                        {"key", call.key->name},
                                        {"code", call.key->code},
                                        {"held", "until the keys before it on its channel have come"}}),
                             {}});
        [[fallthrough]];
    case KeyOrder::Passed:
        in_order[id] = std::move(job);
        return run_due(due);
    }
}

void Web::run_due(const std::vector<uint64_t> &due) {
    for (uint64_t id : due) {
        auto it = in_order.find(id);
        if (it == in_order.end()) continue;
        if (!keys.add(id, std::move(it->second)))
            g_http->respond(id, http_error(503, "too many keys waiting", "at most 64 key requests wait at once"));
        in_order.erase(it);
    }
}

int Web::tick() {
    HttpServer &http = *g_http;
    for (auto &d : keys.take_done()) http.respond(d.first, d.second);
    pictures.drop_gone([&](uint64_t id) { return http.open(id); });
    for (auto &d : pictures.take_done()) http.respond(d.first, d.second);
    int64_t now = now_ms();
    std::vector<uint64_t> due;
    int next = order.expire(now, &due);
    run_due(due);
    if (!waits.empty()) {
        decode();
        for (size_t i = waits.size(); i-- > 0;) {
            Wait &w = waits[i];
            bool shown = this->shown(w);
            if (!http.open(w.id)) {
            } else if (shown) {
                http.respond(w.id, json(screen));
            } else if (now >= w.deadline) {
                http.respond(w.id, http_error(408, "not shown",
                                              std::string("the display did not show \"") + w.text + "\"" +
                                                  (w.selected ? " on a selected line" : "") + " in time",
                                              screen));
            } else {
                int left = (int)(w.deadline - now);
                if (next < 0 || left < next) next = left;
                continue;
            }
            waits.erase(waits.begin() + (long)i);
        }
    }
    if (http.streams()) {
        // Every stream is given each change, and a line every 15 s that
        // shows it is alive.
        uint64_t v = panel.version();
        if (v != woke_version || now - woke_at >= 15000) {
            woke_version = v;
            woke_at = now;
            http.wake_streams();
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
    std::string out, why;
    if (frame.size() < GLCD_FRAME_BYTES) return "";
    if (!png_data(frame_picture(frame.data(), std::min(std::max(scale, 1), 8)), &out, &why, false)) return "";
    return out;
}

namespace {
HttpServer g_server_instance;
}  // namespace

void use_phone_clock(ClockPeer *clock) { g_clock = clock; }
ClockPeer *phone_clock() { return g_clock; }
int64_t phone_now_ms() { return g_clock ? g_clock->now_ms() : now_ms(); }

bool open_web(WebOptions &opt, std::string *why) {
    g_http = &g_server_instance;
    g_http->limits.request_ms = opt.request_seconds * 1000;
    return g_http->listen(opt.bind, opt.port, opt.token, why);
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
    Web web(panel, keypad, recording, root);
    g_web = &web;
    panel.on_change = panel_changed;
    g_http->on_request = [](const HttpRequest &req) { g_web->request(req); };
    g_http->on_tick = [] { return g_web->tick(); };
    g_http->on_stream = [](HttpServer::StreamMark &m) { return g_web->stream(m); };
    g_http->run();
    panel.on_change = nullptr;
    g_http->on_request = nullptr;
    g_http->on_tick = nullptr;
    g_http->on_stream = nullptr;
    g_web = nullptr;
}

void stop_web() {
    if (g_http) g_http->stop();
}
