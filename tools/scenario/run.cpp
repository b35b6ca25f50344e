// Running scenarios against the emulated phone's HTTP API (cpp-httplib),
// and what a run leaves: its messages, the pictures of a failure, a JUnit
// report and a recording.

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex.h>
#include <webp/demux.h>

#include "phone.h"
#include "result.h"
#include "scenario.h"
#include "steps.h"

using json = nlohmann::json;

const char SCENARIO_HELP[] =
    "A scenario is a YAML file: a name and a list of steps, run in order until one fails.\n"
    "\n"
    "  name: Dial and hang up\n"
    "  steps:\n"
    "    - wait-text: Ready\n"
    "    - tap: Call\n"
    "    - type: \"1001#\"\n"
    "    - wait-text: {text: Calling 1001, timeout: 10s}\n"
    "    - expect-screen: {golden: calling.png, region: title}\n"
    "\n"
    "Each step takes its main value (named first below) or a map of its fields:\n"
    "  tap, press, release: key      a key by name or label (1, #, OK, Call, Menu, ...)\n"
    "  hold: key, for                press, wait for the duration, release\n"
    "  type: text, entry             as a user types: entry dtmf (digits) or alphabet (multi-tap)\n"
    "  delay: for                    wait this long\n"
    "  wait-text: text, timeout, selected   until the display shows the text (timeout 5s, at most 60s;\n"
    "                                selected: true, on a menu's selected line)\n"
    "  expect-text: text, absent, selected  the display shows it now (absent: true, does not)\n"
    "  expect-state: power, dot-current, backlight   on|off, bright|dim, on|off\n"
    "  screenshot: path              the display as PNG\n"
    "  expect-screen: golden, region, mask, tolerance, pixels, max-diff-ratio, timeout\n"
    "                                the display, once it holds still, against a golden PNG until\n"
    "                                it matches (timeout 2s): region whole (default), title,\n"
    "                                content, notify, [x, y, w, h]; mask [[x, y, w, h], ...] left\n"
    "                                out; tolerance per channel (0-255, default 0); pixels that may\n"
    "                                differ beyond it (default 0), or max-diff-ratio, their share\n"
    "                                of those compared (0 to 1; with pixels, both hold). golden is\n"
    "                                NAME.png, or a NAME alone: SCENARIO-snapshots/NAME.png beside\n"
    "                                the scenario file (expect-screen: idle)\n"
    "Durations have a unit: 500ms, 2s, 1min. Paths are relative to the scenario file.\n"
    "Quote what YAML would read as something else: \"#\" (a comment), \"*\" (an alias).\n"
    "\n"
    "The run: --report DIR writes DIR/index.html, every step with its screen and time, a failure's\n"
    "expected, actual and diff, each scenario's recording; open it in a browser. --update writes\n"
    "the goldens that are missing or differ, and lists them. --grep PATTERN runs the scenarios\n"
    "whose name matches; --retries N runs a failed one again, up to N times (a pass then is\n"
    "flaky); --timeout 10min bounds the whole run. Exit status: 0 passed (flaky ones too),\n"
    "1 failed, 2 not loaded, nothing matched or no phone, 3 the run's --timeout passed.\n";

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, base.rfind('.'));
}

std::string xml_escape(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '&') o += "&amp;";
        else if (c == '"') o += "&quot;";
        else if (c < 0x20 && c != '\n' && c != '\t') o += '?';  // not allowed in XML 1.0
        else o += (char)c;
    }
    return o;
}

// The phone's HTTP API.
class Phone {
public:
    struct Answer {
        int status = 0;  // 0: no answer
        std::string body, error;
        json doc() const {
            json j = json::parse(body, nullptr, false);
            return j.is_discarded() ? json::object() : j;
        }
    };

    Phone(const std::string &url, const std::string &token) : url_(url), http_(url) {
        http_.set_connection_timeout(5, 0);
        if (!token.empty()) http_.set_bearer_token_auth(token);
    }

    Answer get(const std::string &path, const httplib::Params &params = {}, int64_t wait_ms = 0) {
        http_.set_read_timeout((time_t)(wait_ms / 1000 + 10), 0);
        return answer(http_.Get(path, params, httplib::Headers{}, httplib::Progress()));
    }
    Answer post(const std::string &path, const httplib::Params &params) {
        // A key waits for the server to take it, a text for every letter's
        // commit: the API bounds both.
        http_.set_read_timeout(120, 0);
        return answer(http_.Post(path, params));
    }

    // The display's text for a message: its lines, the selected ones named.
    std::string shows() {
        Answer a = get("/api/text");
        if (a.status != 200) return "(no answer: " + a.error + ")";
        return describe(a.doc());
    }
    static std::string describe(const json &screen) {
        std::string text, selected;
        if (!screen.contains("lines") || !screen["lines"].is_array()) return "\"\"";
        for (auto &l : screen["lines"]) {
            std::string t = l.value("text", "");
            text += (text.empty() ? "" : " | ") + t;
            if (l.value("selected", false)) selected += (selected.empty() ? "" : ", ") + ("\"" + t + "\"");
        }
        return "\"" + text + "\"" + (selected.empty() ? "" : ", selected " + selected);
    }
    const std::string &url() const { return url_; }

private:
    Answer answer(const httplib::Result &r) {
        Answer a;
        if (!r) {
            a.error = httplib::to_string(r.error());
            return a;
        }
        a.status = r->status;
        a.body = r->body;
        json j = a.doc();
        a.error = j.is_object() ? j.value("reason", r->body.substr(0, 200)) : "";
        return a;
    }
    std::string url_;
    httplib::Client http_;
};

// The names the phone takes for its keys, from GET /api/keys.
struct Keys {
    std::vector<std::string> names, labels;
    std::vector<long> codes;
    bool takes(const std::string &k) const {
        for (auto &n : names)
            if (k == n) return true;
        for (auto &l : labels)
            if (strcasecmp(k.c_str(), l.c_str()) == 0) return true;
        bool hex = k.size() > 2 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X');
        const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (k.size() <= (hex ? 2u : 0u) || k.size() > 8 || k.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos)
            return false;
        long code = strtol(k.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
        for (long c : codes)
            if (c == code) return true;
        return false;
    }
    std::string list() const {
        std::string s;
        for (size_t i = 0; i < names.size(); i++)
            s += (i ? " " : "") + names[i] + (strcasecmp(names[i].c_str(), labels[i].c_str()) ? "/" + labels[i] : "");
        return s;
    }
};

struct Outcome {
    bool ok = true;
    std::string why;  // what was expected and what the phone shows
    std::vector<std::string> artifacts;
};

// The length of an animated WebP, in seconds; 0 when it does not read.
double webp_seconds(const std::string &webp) {
    WebPData data = {(const uint8_t *)webp.data(), webp.size()};
    WebPDemuxer *demux = WebPDemux(&data);
    if (!demux) return 0;
    double ms = 0;
    WebPIterator it;
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        do ms += it.duration;
        while (WebPDemuxNextFrame(&it));
        WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);
    return ms / 1000;
}

std::string seconds_text(int64_t ms) {
    char t[32];
    snprintf(t, sizeof t, "%g s", (double)ms / 1000);
    return t;
}

class Runner {
public:
    Runner(const ScenarioOptions &o, Clock::time_point deadline) : o_(o), phone_(o.phone, o.token), deadline_(deadline) {}

    // The phone answers and takes every key the scenarios name; 2 if not.
    int check(const std::vector<const Scenario *> &all) {
        Phone::Answer a = phone_.get("/api/keys");
        json keys = a.doc();
        if (a.status != 200 || !keys.is_array()) {
            fprintf(stderr, "uictl: no phone answers at %s: %s\n", phone_.url().c_str(),
                    a.status ? ("status " + std::to_string(a.status)).c_str() : a.error.c_str());
            return SCENARIOS_NOT_RUN;
        }
        for (auto &k : keys) {
            if (!k.is_object()) continue;
            keys_.names.push_back(k.value("name", ""));
            keys_.labels.push_back(k.value("label", ""));
            keys_.codes.push_back(k.value("code", -1L));
        }
        bool ok = true;
        for (auto *sc : all)
            for (auto &s : sc->steps)
                if (!s.key.empty() && !keys_.takes(s.key)) {
                    fprintf(stderr, "%s:%d: the phone has no key %s; its keys are %s\n", sc->file.c_str(), s.line,
                            s.key.c_str(), keys_.list().c_str());
                    ok = false;
                }
        return ok ? SCENARIOS_PASSED : SCENARIOS_NOT_RUN;
    }

    // The scenario, and again after a failure as often as --retries allows.
    ScenarioResult run(const Scenario &sc, size_t order) {
        ScenarioResult r;
        r.scenario = &sc;
        r.order = order;
        r.run = true;
        auto start = Clock::now();
        printf("%s: %s\n", sc.file.c_str(), sc.name.c_str());
        fflush(stdout);
        for (int k = 0;; k++) {
            r.attempts.push_back(attempt(sc));
            const Attempt &a = r.attempts.back();
            if (a.passed) break;
            fprintf(stderr, "%s\n", a.message.c_str());
            for (auto &f : a.artifacts) fprintf(stderr, "  %s\n", f.c_str());
            if (k >= o_.retries || stopped()) break;
            printf("  failed; again (retry %d of %d)\n", k + 1, o_.retries);
            fflush(stdout);
            std::string why;
            if (o_.before_retry && !o_.before_retry(&why)) {
                fprintf(stderr, "uictl: no retry of %s: %s\n", sc.file.c_str(), why.c_str());
                break;
            }
        }
        r.seconds = seconds_since(start);
        if (r.flaky()) printf("  flaky: passed on retry %zu (%.1f s)\n", r.attempts.size() - 1, r.seconds);
        else if (r.passed()) printf("  passed (%.1f s)\n", r.seconds);
        else printf("  FAILED (%.1f s)\n", r.seconds);
        fflush(stdout);
        return r;
    }

    // The last `seconds` of the display.
    bool recording(int64_t seconds, std::string *webp, std::string *why) {
        Phone::Answer a = phone_.get("/api/recording.webp", {{"seconds", std::to_string(seconds)}, {"scale", "2"}});
        if (a.status != 200) {
            *why = a.status ? a.error : "no answer: " + a.error;
            return false;
        }
        *webp = a.body;
        return true;
    }
    bool record(int64_t seconds, const std::string &path, std::string *why) {
        std::string webp;
        return recording(seconds, &webp, why) && write_whole(path, webp, why);
    }

    // Stopped from outside, or past the run's --timeout.
    bool stopped() {
        if (o_.cancel && o_.cancel->load()) return true;
        if (deadline_ != Clock::time_point{} && Clock::now() >= deadline_) timed_out_ = true;
        return timed_out_;
    }
    bool timed_out() const { return timed_out_; }
    // The goldens --update wrote, each with why.
    const std::vector<std::string> &updated() const { return updated_; }

private:
    std::string stop_reason() const {
        return timed_out_ ? "the run's --timeout of " + seconds_text(o_.timeout_ms) + " passed" : "the run was stopped";
    }
    // At most ms, and no longer than the run has left.
    int64_t within(int64_t ms) const {
        if (deadline_ == Clock::time_point{}) return ms;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return std::max<int64_t>(0, std::min<int64_t>(ms, left));
    }

    // The size of the application's output file, -1 when there is none.
    long long output_size() const {
        struct stat st;
        return o_.app_output.empty() || stat(o_.app_output.c_str(), &st) != 0 ? -1 : (long long)st.st_size;
    }
    // What the application wrote since the last attempt took its part (all
    // of it for the first), its end when that is much.
    void take_output(Attempt *at) {
        long long from = output_taken_;
        const long long MAX_OUTPUT = 64 * 1024;
        long long to = output_size();
        if (to < 0) return;
        if (from < 0 || from > to) from = 0;  // started again, the file anew
        std::ifstream f(o_.app_output, std::ios::binary);
        long long begin = std::max(from, to - MAX_OUTPUT);
        f.seekg(begin);
        std::string text((size_t)(to - begin), '\0');
        f.read(&text[0], (std::streamsize)text.size());
        text.resize((size_t)std::max<std::streamsize>(0, f.gcount()));
        output_taken_ = to;
        at->has_output = true;
        at->output = (begin > from ? "[... the first " + std::to_string(begin - from) + " bytes left out]\n" : "") + text;
    }

    // One run of the scenario's steps, until one fails.
    Attempt attempt(const Scenario &sc) {
        Attempt at;
        auto start = Clock::now();
        at.steps.resize(sc.steps.size());
        for (size_t i = 0; i < sc.steps.size(); i++) at.steps[i].step = &sc.steps[i];
        for (size_t i = 0; i < sc.steps.size(); i++) {
            const Step &s = sc.steps[i];
            StepRecord &rec = at.steps[i];
            rec.start = seconds_since(start);
            record_ = &rec;
            Outcome out;
            try {
                out = stopped() ? Outcome{false, stop_reason(), {}} : step(sc, s);
            } catch (const json::exception &e) {
                out = {false, std::string("the phone's answer does not read: ") + e.what(), {}};
            }
            record_ = nullptr;
            if (!out.ok && stopped() && out.why != stop_reason()) out.why += " (" + stop_reason() + ")";
            rec.seconds = seconds_since(start) - rec.start;
            rec.status = out.ok ? "passed" : "failed";
            if (!o_.report.empty()) {
                Phone::Answer f = phone_.get("/api/frame.png");
                if (f.status == 200) rec.screen = f.body;
            }
            at.artifacts.insert(at.artifacts.end(), out.artifacts.begin(), out.artifacts.end());
            if (!out.ok) {
                rec.why = out.why;
                at.passed = false;
                at.message = sc.file + ":" + std::to_string(s.line) + ": " + s.summary + ": " + out.why;
                break;
            }
        }
        at.seconds = seconds_since(start);
        if (!o_.report.empty()) take_output(&at);
        if (at.passed && o_.report.empty()) return at;
        // What led to it, as the display showed it.
        std::string webp, why;
        double end = seconds_since(start);
        if (!recording((int64_t)ceil(at.seconds) + 1, &webp, &why)) {
            fprintf(stderr, "uictl: no recording of %s: %s\n", at.passed ? "the scenario" : "the failure", why.c_str());
            return at;
        }
        if (!at.passed) {
            std::string path = artifact(sc, o_.artifacts.empty() ? stem(sc.file) + ".failed.webp" : stem(sc.file) + ".webp");
            if (write_whole(path, webp, &why)) at.artifacts.push_back(path);
            else fprintf(stderr, "uictl: no recording of the failure: %s\n", why.c_str());
        }
        if (!o_.report.empty()) {
            at.recording_start = end - webp_seconds(webp);
            at.recording = std::move(webp);
        }
        return at;
    }

    // Waits ms; false when the run is stopped first.
    bool pause(int64_t ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!stopped()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            timespec t = {0, (long)std::min<int64_t>(left, 100) * 1000000};
            nanosleep(&t, nullptr);
        }
        return false;
    }

    std::string path_in(const Scenario &sc, const std::string &p) const {
        return p[0] == '/' || sc.dir == "." ? p : sc.dir + "/" + p;
    }
    // Where a failure's file goes: --artifacts DIR, or beside the scenario.
    std::string artifact(const Scenario &sc, const std::string &name) const {
        if (o_.artifacts.empty()) return path_in(sc, name);
        return o_.artifacts + "/" + name;
    }

    Outcome failed(const std::string &expected) { return {false, expected + "; the phone shows " + phone_.shows(), {}}; }
    Outcome refused(const Phone::Answer &a) {
        return failed(a.status ? "the phone refused it (" + std::to_string(a.status) + "): " + a.error
                               : "the phone did not answer: " + a.error);
    }

    Outcome key(const char *action, const std::string &k) {
        Phone::Answer a = phone_.post(std::string("/api/key/") + action, {{"key", k}});
        return a.status == 200 ? Outcome{} : refused(a);
    }

    Outcome step(const Scenario &sc, const Step &s) {
        switch (s.kind) {
        case StepKind::Tap: return key("tap", s.key);
        case StepKind::Press: return key("press", s.key);
        case StepKind::Release: return key("release", s.key);
        case StepKind::Hold: {
            Outcome o = key("press", s.key);
            if (!o.ok) return o;
            bool whole = pause(s.ms);
            o = key("release", s.key);  // even when stopped: no key is left held
            if (o.ok && !whole) return {false, stop_reason(), {}};
            return o;
        }
        case StepKind::Type: {
            httplib::Params p = {{"text", s.text}};
            if (!s.entry.empty()) p.insert({"entry", s.entry});
            Phone::Answer a = phone_.post("/api/type", p);
            return a.status == 200 ? Outcome{} : refused(a);
        }
        case StepKind::Delay:
            if (!pause(s.ms)) return {false, stop_reason(), {}};
            return {};
        case StepKind::WaitText: {
            int64_t wait = within(s.ms);
            httplib::Params p = {{"text", s.text}, {"timeout_ms", std::to_string(wait)}};
            if (s.selected) p.insert({"selected", "1"});
            Phone::Answer a = phone_.get("/api/wait", p, wait);
            if (a.status == 200) return {};
            if (a.status != 408) return refused(a);
            return {false,
                    "expected \"" + s.text + "\"" + (s.selected ? " on a selected line" : "") + " within " + seconds_text(s.ms) +
                        "; the phone shows " + Phone::describe(a.doc()),
                    {}};
        }
        case StepKind::ExpectText: {
            Phone::Answer a = phone_.get("/api/text");
            if (a.status != 200) return refused(a);
            json screen = a.doc();
            bool shown = false;
            if (s.selected) {
                for (auto &l : screen.value("lines", json::array()))
                    shown |= l.value("selected", false) && l.value("text", "").find(s.text) != std::string::npos;
            } else {
                shown = screen.value("text", "").find(s.text) != std::string::npos;
            }
            if (shown != s.absent) return {};
            std::string where = s.selected ? " on a selected line" : "";
            return {false,
                    (s.absent ? "expected no \"" + s.text + "\"" + where : "expected \"" + s.text + "\"" + where) +
                        "; the phone shows " + Phone::describe(screen),
                    {}};
        }
        case StepKind::ExpectState: {
            Phone::Answer a = phone_.get("/api/state");
            if (a.status != 200) return refused(a);
            json st = a.doc();
            std::string want, seen;
            auto check = [&](const char *name, const char *member, const std::string &v) {
                if (v.empty()) return;
                std::string is = st.value(member, "unknown");
                want += std::string(want.empty() ? "" : ", ") + name + " " + v;
                seen += std::string(seen.empty() ? "" : ", ") + name + " " + is;
                if (is != v) seen += " (!)";
            };
            check("power", "power", s.power);
            check("dot-current", "dot_current", s.dot_current);
            check("backlight", "backlight", s.backlight);
            if (seen.find("(!)") == std::string::npos) return {};
            return failed("expected " + want + ", the state is " + seen);
        }
        case StepKind::Screenshot: {
            Phone::Answer a = phone_.get("/api/frame.png");
            if (a.status != 200) return refused(a);
            std::string why, path = path_in(sc, s.path);
            if (!write_whole(path, a.body, &why)) return {false, why, {}};
            return {true, "", {path}};
        }
        case StepKind::ExpectScreen: return screen(sc, s);
        }
        return {};
    }

    // The display once it has held still for STEADY_MS (an application
    // draws a screen in several commands), or as it is at the deadline.
    static const int64_t STEADY_MS = 100;
    bool steady_picture(Clock::time_point deadline, Picture *out, Outcome *failure) {
        Phone::Answer a = phone_.get("/api/frame.png");
        for (;;) {
            if (a.status != 200) {
                *failure = refused(a);
                return false;
            }
            if (Clock::now() >= deadline || stopped()) break;
            pause(STEADY_MS);
            Phone::Answer b = phone_.get("/api/frame.png");
            bool same = b.status == 200 && b.body == a.body;
            a = b;
            if (same) break;
        }
        std::string why;
        if (read_png_data(a.body, out, &why)) return true;
        *failure = {false, "the phone's picture does not read: " + why, {}};
        return false;
    }

    // --update: the display as the step's golden, where it was missing or
    // did not match.
    Outcome update_golden(const std::string &golden_path, const Picture &actual, const std::string &because) {
        std::string why;
        if (!make_dirs(parent(golden_path)) || !write_png(golden_path, actual, &why, false))
            return {false, golden_path + ": " + (why.empty() ? strerror(errno) : why), {}};
        printf("  wrote %s (%s)\n", golden_path.c_str(), because.c_str());
        updated_.push_back(golden_path + " (" + because + ")");
        return {};
    }

    Outcome screen(const Scenario &sc, const Step &s) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(within(s.ms));
        Picture actual, golden;
        Outcome out;
        std::string why, golden_path = path_in(sc, s.path);
        if (!steady_picture(deadline, &actual, &out)) return out;
        // The actual picture and the diff: beside the golden, or among the
        // artifacts named by scenario and golden.
        std::string base = o_.artifacts.empty() ? golden_path.substr(0, golden_path.size() - (golden_path.size() > 4 &&
                                                                       golden_path.compare(golden_path.size() - 4, 4, ".png") == 0 ? 4 : 0))
                                                : o_.artifacts + "/" + stem(sc.file) + "-" + stem(s.path);
        std::string actual_path = base + ".actual.png", diff_path = base + ".diff.png";
        auto keep_actual = [&] {
            std::string w;
            if (make_dirs(parent(actual_path)) && write_png(actual_path, actual, &w))
                out.artifacts.push_back(actual_path);
        };
        // What the report shows of a failure.
        auto evidence = [&](const Comparison *c, const Region *placed) {
            if (!record_) return;
            ScreenFailure &f = record_->screen_failure;
            record_->has_screen_failure = true;
            f.golden = golden_path;
            std::string w;
            if (golden.w) png_data(golden, &f.expected, &w, false);
            png_data(actual, &f.actual, &w, false);
            f.masks = s.masks;
            if (!c) return;
            png_data(c->diff, &f.diff, &w, false);
            f.compared = *placed;
            f.around = c->around;
            f.differing = c->differing;
            f.allowed = allowed_pixels(s, c->compared);
            f.worst = c->worst;
        };
        auto fails = [&](const std::string &why_) {
            keep_actual();
            evidence(nullptr, nullptr);
            out.ok = false;
            out.why = why_;
            return out;
        };
        if (!read_png(golden_path, &golden, &why)) {
            if (o_.update) return update_golden(golden_path, actual, "it was missing");
            golden = Picture();
            return fails("the golden " + golden_path + " does not read (" + why + "); --update writes it");
        }
        if (golden.w != actual.w || golden.h != actual.h) {
            if (o_.update) return update_golden(golden_path, actual, "it was of another size");
            return fails("the golden is " + std::to_string(golden.w) + " x " + std::to_string(golden.h) +
                         " pixels, the display " + std::to_string(actual.w) + " x " + std::to_string(actual.h));
        }
        Region placed;
        if (!place_region(s.region, golden, &placed, &why)) {
            if (o_.update) return update_golden(golden_path, actual, why);
            return fails(why);
        }
        // Compared again as the display changes, until the timeout.
        Comparison c = compare_screens(golden, actual, placed, s.tolerance, s.masks);
        while (c.differing > allowed_pixels(s, c.compared) && !stopped() && Clock::now() < deadline) {
            pause(STEADY_MS);
            if (!steady_picture(deadline, &actual, &out)) return out;
            c = compare_screens(golden, actual, placed, s.tolerance, s.masks);
        }
        long allowed = allowed_pixels(s, c.compared);
        if (c.differing <= allowed) return {};
        if (o_.update)
            return update_golden(golden_path, actual,
                                 std::to_string(c.differing) + " pixel" + (c.differing == 1 ? "" : "s") + " differed");
        keep_actual();
        evidence(&c, &placed);
        if (write_png(diff_path, c.diff, &why)) out.artifacts.push_back(diff_path);
        out.ok = false;
        std::string limit = std::to_string(allowed) + " pixel" + (allowed == 1 ? "" : "s");
        if (s.ratio >= 0) {
            char r[64];
            snprintf(r, sizeof r, " (max-diff-ratio %g of %ld compared)", s.ratio, c.compared);
            limit += r;
        }
        std::string masked = s.masks.empty() ? "" : ", " + std::to_string(s.masks.size()) + " masked";
        out.why = "expected at most " + limit + " of " + placed.describe() + " (" + s.region.describe() + masked +
                  ") to differ from " + golden_path + " by more than " + std::to_string(s.tolerance) +
                  " in a channel; " + std::to_string(c.differing) + " do, in " + c.around.describe() + ", by up to " +
                  std::to_string(c.worst) + "; the phone shows " + phone_.shows();
        return out;
    }

    const ScenarioOptions &o_;
    Phone phone_;
    Keys keys_;
    Clock::time_point deadline_;
    bool timed_out_ = false;
    StepRecord *record_ = nullptr;  // the step that runs
    long long output_taken_ = 0;    // of the application's output, what the report has
    std::vector<std::string> updated_;
};

// The phone's address, http://HOST:PORT, from what a user may give: the
// page's address as the emulator prints it ends in a slash. "" when it
// names a path.
std::string phone_address(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    size_t scheme = url.find("://");
    size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    return url.size() > host && url.find('/', host) == std::string::npos ? url : "";
}

std::string failure_text(const Attempt &a) {
    std::string files;
    for (auto &f : a.artifacts) files += "\n" + f;
    return xml_escape(a.message + (files.empty() ? "" : "\nartifacts:" + files));
}

// One test case a scenario. A pass on a retry is flaky: a passed case
// with its failed attempts as flakyFailure, as surefire writes them and
// CI servers read them; a failure's earlier attempts are rerunFailure.
bool write_junit(const std::string &path, const std::vector<ScenarioResult> &results, double seconds, std::string *why) {
    int failures = 0, skipped = 0;
    for (auto &r : results) {
        failures += r.run && !r.passed();
        skipped += !r.run;
    }
    char head[256];
    snprintf(head, sizeof head, "tests=\"%zu\" failures=\"%d\" errors=\"0\" skipped=\"%d\" time=\"%.3f\"", results.size(),
             failures, skipped, seconds);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + std::string(head) +
                    ">\n  <testsuite name=\"scenarios\" " + head + ">\n";
    for (auto &r : results) {
        char t[32];
        snprintf(t, sizeof t, "%.3f", r.seconds);
        x += "    <testcase classname=\"" + xml_escape(stem(r.scenario->file)) + "\" name=\"" +
             xml_escape(r.scenario->name) + "\" file=\"" + xml_escape(r.scenario->file) + "\" time=\"" + t + "\"";
        std::vector<std::string> artifacts;
        for (auto &a : r.attempts) artifacts.insert(artifacts.end(), a.artifacts.begin(), a.artifacts.end());
        if (r.run && r.passed() && artifacts.empty() && !r.flaky()) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        if (!r.run) x += "      <skipped message=\"not run: the run's --timeout passed before it began\"/>\n";
        for (size_t i = 0; i < r.attempts.size(); i++) {
            const Attempt &a = r.attempts[i];
            if (a.passed) continue;
            bool last = i + 1 == r.attempts.size();
            const char *tag = r.passed() ? "flakyFailure" : last ? "failure" : "rerunFailure";
            x += std::string("      <") + tag + " message=\"" + xml_escape(a.message) + "\" type=\"step failed\">" +
                 failure_text(a) + "</" + tag + ">\n";
        }
        if (!artifacts.empty()) {
            // The attachment lines CI servers pick up.
            x += "      <system-out>";
            for (auto &a : artifacts) x += "[[ATTACHMENT|" + xml_escape(a) + "]]\n";
            x += "</system-out>\n";
        }
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return write_whole(path, x, why);
}

}  // namespace

int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o) {
    if (files.empty()) {
        fprintf(stderr, "uictl: no scenario file given\n");
        return SCENARIOS_NOT_RUN;
    }
    std::vector<Scenario> all(files.size());
    std::string errors;
    bool loaded = true;
    for (size_t i = 0; i < files.size(); i++) loaded &= load_scenario(files[i], &all[i], &errors);
    if (!loaded) {
        fprintf(stderr, "%s", errors.c_str());
        return SCENARIOS_NOT_RUN;
    }
    // --grep: the scenarios by name, as CI picks some out.
    std::vector<const Scenario *> chosen;
    std::vector<size_t> order;
    {
        regex_t re;
        int bad = o.grep.empty() ? 0 : regcomp(&re, o.grep.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
        if (bad) {
            char msg[256];
            regerror(bad, &re, msg, sizeof msg);
            fprintf(stderr, "uictl: --grep %s: %s\n", o.grep.c_str(), msg);
            return SCENARIOS_NOT_RUN;
        }
        std::string names;
        for (size_t i = 0; i < all.size(); i++) {
            names += (names.empty() ? "" : ", ") + ("\"" + all[i].name + "\"");
            if (!o.grep.empty() && regexec(&re, all[i].name.c_str(), 0, nullptr, 0) != 0) continue;
            chosen.push_back(&all[i]);
            order.push_back(i < o.file_order.size() ? o.file_order[i] : i);
        }
        if (!o.grep.empty()) regfree(&re);
        if (chosen.empty()) {
            fprintf(stderr, "uictl: no scenario's name matches --grep %s; their names are %s\n", o.grep.c_str(),
                    names.c_str());
            return SCENARIOS_NOT_RUN;
        }
    }
    if (!o.artifacts.empty() && !make_dirs(o.artifacts)) {
        fprintf(stderr, "uictl: %s: %s\n", o.artifacts.c_str(), strerror(errno));
        return SCENARIOS_NOT_RUN;
    }
    ScenarioOptions run = o;
    run.phone = phone_address(o.phone);
    if (run.phone.empty()) {
        fprintf(stderr, "uictl: --phone takes the phone's address, as http://127.0.0.1:8160, not %s\n", o.phone.c_str());
        return SCENARIOS_NOT_RUN;
    }
    if (!o.report.empty()) {
        if (!make_dirs(o.report)) {
            fprintf(stderr, "uictl: %s: %s\n", o.report.c_str(), strerror(errno));
            return SCENARIOS_NOT_RUN;
        }
        clear_report(o.report);
    }
    auto start = Clock::now();
    Clock::time_point deadline{};
    if (o.timeout_ms > 0)
        deadline = (o.started == Clock::time_point{} ? start : o.started) + std::chrono::milliseconds(o.timeout_ms);
    Runner runner(run, deadline);
    if (int bad = runner.check(chosen)) return bad;
    std::vector<ScenarioResult> results;
    std::string why;
    for (size_t i = 0; i < chosen.size(); i++) {
        ScenarioResult r;
        if (runner.stopped()) {
            r.scenario = chosen[i];
            r.order = order[i];
        } else {
            r = runner.run(*chosen[i], order[i]);
        }
        if (!o.report.empty() && !write_report_part(o.report, r, &why)) fprintf(stderr, "uictl: report: %s\n", why.c_str());
        // What the report has of it on disk is not held for the rest of the run.
        for (auto &a : r.attempts) {
            a.recording.clear();
            a.recording.shrink_to_fit();
            a.steps.clear();
        }
        results.push_back(std::move(r));
    }
    double seconds = seconds_since(start);
    int failed = 0, flaky = 0, not_run = 0;
    for (auto &r : results) {
        failed += r.run && !r.passed();
        flaky += r.flaky();
        not_run += !r.run;
    }
    int status = runner.timed_out() ? SCENARIOS_TIMED_OUT : failed ? SCENARIOS_FAILED : SCENARIOS_PASSED;
    if (!o.record.empty()) {
        if (runner.record((int64_t)ceil(seconds) + 1, o.record, &why)) printf("recording: %s\n", o.record.c_str());
        else fprintf(stderr, "uictl: no recording: %s\n", why.c_str());
    }
    if (!o.junit.empty() && !write_junit(o.junit, results, seconds, &why)) {
        fprintf(stderr, "uictl: %s\n", why.c_str());
        status = status ? status : SCENARIOS_FAILED;
    }
    if (!o.report.empty()) {
        if (write_report_index(o.report, &why)) {
            printf("report: %s/index.html\n", o.report.c_str());
        } else {
            fprintf(stderr, "uictl: report: %s\n", why.c_str());
            status = status ? status : SCENARIOS_FAILED;
        }
    }
    if (o.update) {
        const auto &wrote = runner.updated();
        if (wrote.empty()) printf("--update wrote no golden: each one matches the phone\n");
        else printf("--update wrote %zu golden%s:\n", wrote.size(), wrote.size() == 1 ? "" : "s");
        for (auto &w : wrote) printf("  %s\n", w.c_str());
    }
    size_t passed = results.size() - (size_t)(failed + flaky + not_run);
    printf("%zu scenario%s: %zu passed, %s%d failed", results.size(), results.size() == 1 ? "" : "s", passed,
           flaky ? (std::to_string(flaky) + " flaky, ").c_str() : "", failed);
    if (runner.timed_out())
        printf(", %d not run: the run's --timeout of %s passed", not_run, seconds_text(o.timeout_ms).c_str());
    printf("\n");
    fflush(stdout);
    return status;
}
