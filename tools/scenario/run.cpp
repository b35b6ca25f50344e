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
#include <map>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "output.h"
#include "outputs.h"
#include "phone.h"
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
    "  wait-output: text, timeout, stream   until a line the application writes (stream stdout or\n"
    "                                stderr, default both) holds the text, after the line the last\n"
    "                                wait-output found (timeout 5s, at most 60s)\n"
    "  expect-output: text, absent, stream  a line of its output in this scenario holds it now\n"
    "  screenshot: path              the display as PNG\n"
    "  expect-screen: golden, region, tolerance, pixels, timeout   the display, once it holds\n"
    "                                still, against a golden PNG until it matches (timeout 2s):\n"
    "                                region whole (default), title, content, notify, [x, y, w, h];\n"
    "                                tolerance per channel (0-255, default 0); pixels that may\n"
    "                                differ beyond it (default 0)\n"
    "Text is matched as part of one line, case-sensitive: on the display as the user reads it\n"
    "(Unicode, so wait-text: Müller matches the code page 437 bytes an application sends), in\n"
    "the output as the application writes it. The output steps need the application started by\n"
    "uisvr-emu --app; once it ends (or writes a --fail-output text) the scenario fails at once,\n"
    "with how it ended and the last it wrote, and so does every scenario after it.\n"
    "Durations have a unit: 500ms, 2s, 1min. Paths are relative to the scenario file and stay\n"
    "in its directory (no absolute path, no way out through ..); a file of at most 1 MiB.\n"
    "Quote what YAML would read as something else: \"#\" (a comment), \"*\" (an alias).\n";

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string stem(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, base.rfind('.'));
}

// A file a run writes: base is the scenario's directory or --artifacts,
// rel stays below it (outputs.h).
struct Place {
    std::string base, rel;
    std::string path() const { return base == "." ? rel : base + "/" + rel; }
};

bool write_place(const Place &at, const std::string &data, std::string *why) {
    return write_output(at.base, at.rel, data, why);
}
bool write_place_png(const Place &at, const Picture &p, std::string *why) {
    std::string data;
    return png_data(p, &data, why, false) && write_place(at, data, why);
}

// A golden's path without its .png, for the pictures named after it.
std::string without_png(const std::string &p) {
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0 ? p.substr(0, p.size() - 4) : p;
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
            a.error = failure(r.error());
            return a;
        }
        a.status = r->status;
        a.body = r->body;
        json j = a.doc();
        a.error = j.is_object() ? j.value("reason", r->body.substr(0, 200)) : "";
        return a;
    }
    // What became of a request that got no answer, in words.
    static std::string failure(httplib::Error e) {
        switch (e) {
        case httplib::Error::Connection: return "nothing accepts connections there";
        case httplib::Error::ConnectionTimeout: return "the connection was not accepted within 5 s";
        case httplib::Error::Read: return "the connection broke off before the answer";
        case httplib::Error::Write: return "the connection broke off while the request was sent";
        case httplib::Error::BindIPAddress: return "no connection could be made (" + httplib::to_string(e) + ")";
        default: return httplib::to_string(e);
        }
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

struct Result {
    const Scenario *scenario;
    std::vector<AppLine> output;  // what the application wrote during it
    bool passed = true;
    std::string not_run;  // why it did not run at all
    bool error = false;   // and that is its own fault (it does not load)
    std::string message;  // file:line: step: why
    std::vector<std::string> artifacts;
    double seconds = 0;
};

class Runner {
public:
    Runner(const ScenarioOptions &o)
        : o_(o), phone_(o.phone, o.token), app_([this](uint64_t from, std::string *body, std::string *why) {
              Phone::Answer a = phone_.get("/api/app", {{"from", std::to_string(from)}});
              *body = a.body;
              *why = a.status ? "status " + std::to_string(a.status) : a.error;
              return a.status == 200;
          }, o.fail_output) {}

    // The phone answers and takes every key the scenarios name: "" if so,
    // else what to say.
    std::string check(const std::vector<Scenario> &all) {
        Phone::Answer a = phone_.get("/api/keys");
        json keys = a.doc();
        if (a.status != 200 || !keys.is_array()) return no_phone(a);
        for (auto &k : keys) {
            if (!k.is_object()) continue;
            keys_.names.push_back(k.value("name", ""));
            keys_.labels.push_back(k.value("label", ""));
            keys_.codes.push_back(k.value("code", -1L));
        }
        bool ok = true;
        for (auto &sc : all)
            for (auto &s : sc.steps)
                if (!s.key.empty() && !keys_.takes(s.key)) {
                    fprintf(stderr, "%s:%d: the phone has no key %s; its keys are %s\n", sc.file.c_str(), s.line,
                            s.key.c_str(), keys_.list().c_str());
                    ok = false;
                }
        return ok ? "" : "uictl: the scenarios name keys the phone does not have";
    }

    Result run(const Scenario &sc) {
        Result r;
        r.scenario = &sc;
        auto start = Clock::now();
        int64_t since = phone_time();
        output_from_ = output_cursor_ = app_.begin();
        printf("%s: %s\n", sc.file.c_str(), sc.name.c_str());
        fflush(stdout);
        for (size_t i = 0; i < sc.steps.size(); i++) {
            const Step &s = sc.steps[i];
            Outcome out;
            try {
                // The application's end or a --fail-output text ends the
                // scenario at once, whenever it comes: the step it came in
                // fails.
                app_.poll();
                std::string stop = app_.stop_reason();
                out = cancelled()     ? Outcome{false, "the run was stopped", {}}
                      : !stop.empty() ? Outcome{false, stop, {}}
                                      : step(sc, s);
                if (out.ok) {
                    app_.poll();
                    if (!(stop = app_.stop_reason()).empty()) out = {false, stop, out.artifacts};
                }
            } catch (const json::exception &e) {
                out = {false, std::string("the phone's answer does not read: ") + e.what(), {}};
            }
            r.artifacts.insert(r.artifacts.end(), out.artifacts.begin(), out.artifacts.end());
            if (!out.ok) {
                r.passed = false;
                r.message = sc.file + ":" + std::to_string(s.line) + ": " + s.summary + ": " + out.why;
                break;
            }
        }
        r.seconds = seconds_since(start);
        r.output.assign(app_.lines().begin(), app_.lines().end());
        if (!r.passed) {
            // What led to it, as the display showed it from the scenario's start.
            Place at = failure_recording(sc);
            std::string why;
            if (record(since, at, &why)) r.artifacts.push_back(at.path());
            else fprintf(stderr, "uictl: no recording of the failure: %s\n", why.c_str());
        }
        if (r.passed) {
            printf("  passed (%.1f s)\n", r.seconds);
        } else {
            fprintf(stderr, "%s\n", r.message.c_str());
            for (auto &a : r.artifacts) fprintf(stderr, "  %s\n", a.c_str());
            printf("  FAILED (%.1f s)\n", r.seconds);
        }
        fflush(stdout);
        return r;
    }

    // The phone's time, as its recordings count it; -1 when it does not say.
    int64_t phone_time() {
        Phone::Answer a = phone_.get("/api/state");
        json st = a.doc();
        return a.status == 200 && st.contains("time_ms") && st["time_ms"].is_number_integer()
                   ? st["time_ms"].get<int64_t>()
                   : -1;
    }

    // The display from the phone's time since (phone_time()) until now
    // into at; without a time, the last seconds.
    bool record(int64_t since, const Place &at, std::string *why, int64_t seconds = 60) {
        httplib::Params p = {{"scale", "2"}};
        if (since >= 0) p.insert({"since_ms", std::to_string(since)});
        else p.insert({"seconds", std::to_string(seconds)});
        Phone::Answer a = phone_.get("/api/recording.webp", p);
        if (a.status != 200) {
            *why = a.status ? a.error : "no answer: " + a.error;
            return false;
        }
        return write_place(at, a.body, why);
    }

    // Where a failure leaves its files: beside the scenario and its
    // goldens, or in the scenario's own folder under --artifacts.
    Place failure_recording(const Scenario &sc) const {
        if (o_.artifacts.empty()) return {sc.dir, stem(sc.file) + ".failed.webp"};
        return {o_.artifacts, sc.key + "/failure.webp"};
    }
    Place beside_golden(const Scenario &sc, const std::string &golden, const char *suffix) const {
        if (o_.artifacts.empty()) return {sc.dir, without_png(golden) + suffix};
        return {o_.artifacts, sc.key + "/" + without_png(golden) + suffix};
    }

    // What an earlier failed run of the scenario left, removed before it
    // runs again: what is there after a run is this run's.
    void clear_failures(const Scenario &sc) const {
        std::vector<Place> old = {failure_recording(sc)};
        for (auto &s : sc.steps)
            if (s.kind == StepKind::ExpectScreen)
                for (const char *suffix : {".actual.png", ".diff.png"}) old.push_back(beside_golden(sc, s.path, suffix));
        for (auto &p : old) remove_output(p.base, p.rel);
    }

private:
    bool cancelled() const { return o_.cancel && o_.cancel->load(); }

    // Why the phone asked for did not answer, what was asked for and how
    // to get a phone there.
    std::string no_phone(const Phone::Answer &a) const {
        std::string where = phone_.url() + (o_.phone_from.empty() ? "" : " (" + o_.phone_from + ")");
        if (a.status == 401)
            return "uictl: the phone at " + where + " refused the run (401): " + a.error +
                   "; give its token in UISVR_EMU_TOKEN";
        if (a.status)
            return "uictl: the phone at " + where + " answered " + std::to_string(a.status) +
                   (a.error.empty() ? "" : ": " + a.error) + "; is it a uisvr-emu?";
        bool by_default = o_.phone_from.compare(0, 11, "the default") == 0;
        std::string start = !o_.root.empty() ? "uisvr-emu --root " + o_.root
                            : by_default     ? "make run, or uisvr-emu --port " + port_of(phone_.url())
                                             : "uisvr-emu --port " + port_of(phone_.url());
        return "uictl: no phone answers at " + where + ": " + a.error + "; start one with: " + start;
    }
    static std::string port_of(const std::string &url) {
        size_t colon = url.rfind(':');
        return colon == std::string::npos || url.find("]", colon) != std::string::npos ? "8160" : url.substr(colon + 1);
    }

    // Waits ms, or less when the run is stopped or the application's end
    // or a --fail-output text stops the scenario.
    void pause(int64_t ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!cancelled()) {
            app_.poll(100);
            if (!app_.stop_reason().empty()) return;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            timespec t = {0, (long)std::min<int64_t>(left, 100) * 1000000};
            nanosleep(&t, nullptr);
        }
    }

    // A path the scenario names (inside its directory, as loading made sure).
    std::string path_in(const Scenario &sc, const std::string &p) const { return Place{sc.dir, p}.path(); }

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
            pause(s.ms);
            return key("release", s.key);
        }
        case StepKind::Type: {
            httplib::Params p = {{"text", s.text}};
            if (!s.entry.empty()) p.insert({"entry", s.entry});
            Phone::Answer a = phone_.post("/api/type", p);
            return a.status == 200 ? Outcome{} : refused(a);
        }
        case StepKind::Delay:
            pause(s.ms);
            return {};
        case StepKind::WaitText: {
            // In slices, so that the application's end stops it at once.
            auto deadline = Clock::now() + std::chrono::milliseconds(s.ms);
            Phone::Answer a;
            for (;;) {
                int64_t left = std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
                httplib::Params p = {{"text", s.text}, {"timeout_ms", std::to_string(std::min<int64_t>(left, 250))}};
                if (s.selected) p.insert({"selected", "1"});
                a = phone_.get("/api/wait", p, left);
                if (a.status == 200) return {};
                if (a.status != 408) return refused(a);
                app_.poll();
                std::string stop = app_.stop_reason();
                if (!stop.empty()) return {false, stop, {}};
                if (left <= 250 || cancelled()) break;
            }
            char within[32];
            snprintf(within, sizeof within, "%g s", (double)s.ms / 1000);
            return {false,
                    "expected \"" + s.text + "\"" + (s.selected ? " on a selected line" : "") + " within " + within +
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
            std::string why;
            Place at{sc.dir, s.path};
            if (!write_place(at, a.body, &why)) return {false, why, {}};
            return {true, "", {at.path()}};
        }
        case StepKind::ExpectScreen: return screen(sc, s);
        case StepKind::WaitOutput:
        case StepKind::ExpectOutput: return output_step(s);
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
            if (Clock::now() >= deadline || cancelled()) break;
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

    Outcome screen(const Scenario &sc, const Step &s) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(s.ms);
        Picture actual, golden;
        Outcome out;
        std::string why, golden_path = path_in(sc, s.path);
        if (!steady_picture(deadline, &actual, &out)) return out;
        if (o_.update) {
            if (!write_place_png({sc.dir, s.path}, actual, &why)) return {false, why, {}};
            printf("  updated %s\n", golden_path.c_str());
            return {};
        }
        // The actual picture and the diff: beside the golden, or in the
        // scenario's folder among the artifacts.
        Place actual_at = beside_golden(sc, s.path, ".actual.png"), diff_at = beside_golden(sc, s.path, ".diff.png");
        auto keep_actual = [&] {
            std::string w;
            if (write_place_png(actual_at, actual, &w)) out.artifacts.push_back(actual_at.path());
            else fprintf(stderr, "uictl: %s\n", w.c_str());
        };
        if (!read_png(golden_path, &golden, &why)) {
            keep_actual();
            out.ok = false;
            out.why = "the golden " + golden_path + " does not read (" + why + "); --update writes it";
            return out;
        }
        if (golden.w != actual.w || golden.h != actual.h) {
            keep_actual();
            out.ok = false;
            out.why = "the golden is " + std::to_string(golden.w) + " x " + std::to_string(golden.h) +
                      " pixels, the display " + std::to_string(actual.w) + " x " + std::to_string(actual.h);
            return out;
        }
        Region placed;
        if (!place_region(s.region, golden, &placed, &why)) {
            keep_actual();
            out.ok = false;
            out.why = why;
            return out;
        }
        // Compared again as the display changes, until the timeout.
        Comparison c = compare_screens(golden, actual, placed, s.tolerance);
        while (c.differing > s.pixels && !cancelled() && Clock::now() < deadline) {
            pause(STEADY_MS);
            if (!steady_picture(deadline, &actual, &out)) return out;
            c = compare_screens(golden, actual, placed, s.tolerance);
        }
        if (c.differing <= s.pixels) return {};
        keep_actual();
        if (write_place_png(diff_at, c.diff, &why)) out.artifacts.push_back(diff_at.path());
        else fprintf(stderr, "uictl: %s\n", why.c_str());
        out.ok = false;
        out.why = "expected at most " + std::to_string(s.pixels) + " pixel" + (s.pixels == 1 ? "" : "s") + " of " +
                  placed.describe() + " (" + s.region.describe() + ") to differ from " + golden_path + " by more than " +
                  std::to_string(s.tolerance) + " in a channel; " + std::to_string(c.differing) + " do, in " +
                  c.around.describe() + ", by up to " + std::to_string(c.worst) + "; the phone shows " + phone_.shows();
        return out;
    }

    // The application's output since the scenario began, as a message
    // shows it.
    std::string wrote() const {
        std::string last;
        size_t n = 0;
        for (auto it = app_.lines().rbegin(); it != app_.lines().rend() && n < 5; ++it, n++)
            last = "\n    " + it->text + last;
        return last.empty() ? "; the application has written nothing in this scenario"
                            : "; the last the application wrote:" + last;
    }

    Outcome output_step(const Step &s) {
        app_.poll();
        if (!app_.has_app()) return {false, app_.no_app_reason(), {}};
        std::string where = s.stream.empty() ? "" : " on " + s.stream;
        if (s.kind == StepKind::ExpectOutput) {
            uint64_t from = output_from_;
            bool found = app_.find(s.text, s.stream, &from);
            if (found != s.absent) return {};
            return {false,
                    (s.absent ? "expected no \"" : "expected \"") + s.text + "\"" + where +
                        " in the application's output of this scenario" + wrote(),
                    {}};
        }
        // From where the last wait-output matched: waits follow the output.
        auto deadline = Clock::now() + std::chrono::milliseconds(s.ms);
        for (;;) {
            if (app_.find(s.text, s.stream, &output_cursor_)) return {};
            std::string stop = app_.stop_reason();
            if (!stop.empty()) return {false, stop, {}};
            if (Clock::now() >= deadline || cancelled()) break;
            pause(50);
            app_.poll();
        }
        char within[32];
        snprintf(within, sizeof within, "%g s", (double)s.ms / 1000);
        return {false, "expected \"" + s.text + "\"" + where + " within " + within + wrote(), {}};
    }

    const ScenarioOptions &o_;
    Phone phone_;
    Keys keys_;
    AppWatch app_;
    uint64_t output_from_ = 0, output_cursor_ = 0;  // this scenario's first line; after wait-output's last match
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

// Each scenario's folder under --artifacts: its file's name, and where two
// files of the run share that, with a mark of its full path beside it, so
// that the same file gets the same folder whatever else runs with it.
void name_folders(std::vector<Scenario> *all) {
    std::map<std::string, int> taken;
    for (auto &sc : *all) taken[stem(sc.file)]++;
    for (auto &sc : *all) {
        sc.key = stem(sc.file);
        if (sc.key.empty() || sc.key[0] == '.') sc.key = "scenario" + sc.key;
        if (taken[stem(sc.file)] < 2) continue;
        char *full = realpath(sc.file.c_str(), nullptr);
        std::string path = full ? full : sc.file;
        free(full);
        uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : path) h = (h ^ c) * 16777619u;
        char mark[16];
        snprintf(mark, sizeof mark, "-%08x", h);
        sc.key += mark;
    }
}

bool write_junit(const std::string &path, const std::vector<Result> &results, double seconds, std::string *why) {
    int failures = 0, errors = 0, skipped = 0;
    for (auto &r : results) {
        errors += r.error;
        skipped += !r.not_run.empty() && !r.error;
        failures += !r.passed && r.not_run.empty();
    }
    char head[256];
    snprintf(head, sizeof head, "tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\"",
             results.size(), failures, errors, skipped, seconds);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + std::string(head) +
                    ">\n  <testsuite name=\"scenarios\" " + head + ">\n";
    for (auto &r : results) {
        char t[32];
        snprintf(t, sizeof t, "%.3f", r.seconds);
        x += "    <testcase classname=\"" + xml_escape(stem(r.scenario->file)) + "\" name=\"" +
             xml_escape(r.scenario->name) + "\" file=\"" + xml_escape(r.scenario->file) + "\" time=\"" + t + "\"";
        if (r.passed && r.artifacts.empty()) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        if (!r.not_run.empty()) {
            x += r.error ? "      <error message=\"" + xml_escape(r.not_run) + "\" type=\"not loaded\">" +
                               xml_escape(r.not_run) + "</error>\n"
                         : "      <skipped message=\"" + xml_escape(r.not_run) + "\"/>\n";
            x += "    </testcase>\n";
            continue;
        }
        std::string files;
        for (auto &a : r.artifacts) files += "\n" + a;
        if (!r.passed)
            x += "      <failure message=\"" + xml_escape(r.message) + "\" type=\"step failed\">" +
                 xml_escape(r.message + (files.empty() ? "" : "\nartifacts:" + files)) + "</failure>\n";
        if (!r.artifacts.empty()) {
            // The attachment lines CI servers pick up.
            x += "      <system-out>";
            for (auto &a : r.artifacts) x += "[[ATTACHMENT|" + xml_escape(a) + "]]\n";
            x += "</system-out>\n";
        }
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return write_output_file(path, x, why);
}

}  // namespace

int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o) {
    if (files.empty()) {
        fprintf(stderr, "uictl: no scenario file given\n");
        return 2;
    }
    std::vector<Scenario> all(files.size());
    std::vector<std::string> errors(files.size());
    bool loaded = true;
    for (size_t i = 0; i < files.size(); i++) {
        loaded &= load_scenario(files[i], &all[i], &errors[i]);
        if (all[i].file.empty()) all[i].file = files[i];
        if (all[i].name.empty()) all[i].name = stem(files[i]);
    }
    name_folders(&all);
    // Nothing runs unless everything can: a report says why.
    auto none_run = [&](const std::vector<std::string> &why, bool load_error) {
        std::vector<Result> results(all.size());
        for (size_t i = 0; i < all.size(); i++) {
            results[i].scenario = &all[i];
            results[i].passed = false;
            results[i].not_run = why[i].empty() ? "not run: another scenario file does not load" : why[i];
            results[i].error = load_error && !why[i].empty();
        }
        std::string w;
        if (!o.junit.empty() && !write_junit(o.junit, results, 0, &w)) fprintf(stderr, "uictl: %s\n", w.c_str());
        return 2;
    };
    if (!loaded) {
        for (auto &e : errors) fprintf(stderr, "%s", e.c_str());
        for (auto &e : errors)
            while (!e.empty() && e.back() == '\n') e.pop_back();
        return none_run(errors, true);
    }
    ScenarioOptions run = o;
    run.phone = phone_address(o.phone);
    std::string refusal;
    if (run.phone.empty())
        refusal = "uictl: --phone takes the phone's address, as http://127.0.0.1:8160, not " + o.phone;
    else if (!o.artifacts.empty() && !make_dirs(o.artifacts))
        refusal = "uictl: " + o.artifacts + ": " + strerror(errno);
    Runner runner(run);
    if (refusal.empty()) refusal = runner.check(all);
    if (!refusal.empty()) {
        fprintf(stderr, "%s\n", refusal.c_str());
        return none_run(std::vector<std::string>(all.size(), "not run: " + refusal.substr(refusal.find(' ') + 1)), true);
    }
    auto start = Clock::now();
    int64_t run_since = runner.phone_time();
    std::vector<Result> results;
    for (auto &sc : all) {
        runner.clear_failures(sc);
        results.push_back(runner.run(sc));
    }
    double seconds = seconds_since(start);
    int failed = 0;
    for (auto &r : results) failed += !r.passed;
    int status = failed ? 1 : 0;
    std::string why;
    if (!o.record.empty()) {
        size_t slash = o.record.rfind('/');
        Place at = slash == std::string::npos ? Place{".", o.record}
                                              : Place{slash ? o.record.substr(0, slash) : "/", o.record.substr(slash + 1)};
        if (runner.record(run_since, at, &why, (int64_t)ceil(seconds) + 1)) printf("recording: %s\n", o.record.c_str());
        else fprintf(stderr, "uictl: no recording: %s\n", why.c_str());
    }
    if (!o.junit.empty() && !write_junit(o.junit, results, seconds, &why)) {
        fprintf(stderr, "uictl: %s\n", why.c_str());
        status = status ? status : 1;
    }
    printf("%zu scenario%s: %zu passed, %d failed\n", results.size(), results.size() == 1 ? "" : "s",
           results.size() - (size_t)failed, failed);
    fflush(stdout);
    return status;
}
