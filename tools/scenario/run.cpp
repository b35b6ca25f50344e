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
#include <map>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <webp/demux.h>

#include "output.h"
#include "outputs.h"
#include "phone.h"
#include "result.h"
#include "scenario.h"
#include "steps.h"

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot distort
// durations or the recording length derived from them.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Drops the directory and the last extension only: "tests/dial.v2.yaml" gives "dial.v2". Without a
// dot, rfind returns npos and substr keeps the whole name.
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
    // The unsigned type matters: bytes of a UTF-8 sequence are 0x80 and above, and as negative
    // chars they would pass the c < 0x20 test and turn into question marks.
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
        httplib::Headers headers;
        // Parses without throwing. A body that is not JSON, such as a picture, becomes an empty
        // object, so callers can use value() with defaults. A member of the wrong type still makes
        // value() throw, which Runner::run catches around each step.
        json doc() const {
            json j = json::parse(body, nullptr, false);
            return j.is_discarded() ? json::object() : j;
        }
    };

    Phone(const std::string &url, const std::string &token) : url_(url), http_(url) {
        http_.set_connection_timeout(5, 0);
        if (!token.empty()) http_.set_bearer_token_auth(token);
    }

    // The read timeout is the server's own waiting time plus 10 s, so the server gets to answer
    // first: a wait-text of 5000 ms allows 15 s. It is set on each call because the client is
    // shared and post() leaves it at 120 s.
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
    // Joins the lines with " | " and then names the selected ones: lines Call and Menu with Menu
    // selected give "Call | Menu", selected "Menu". An answer without a lines array gives an empty
    // pair of quotes, so it can be used on any reply.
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
        a.headers = r->headers;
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
    // The three vectors run in parallel: index i is the same key in each, and list() relies on
    // that. Runner::check appends to all of them together.
    std::vector<std::string> names, labels;
    std::vector<long> codes;
    // Tries the names exactly, then the labels ignoring case, then the codes, written in decimal
    // or as 0x hex: "0x1b" and "27" both mean code 27. A key named "1" is therefore found by name
    // before 1 is read as a code.
    bool takes(const std::string &k) const {
        for (auto &n : names)
            if (k == n) return true;
        for (auto &l : labels)
            if (strcasecmp(k.c_str(), l.c_str()) == 0) return true;
        bool hex = k.size() > 2 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X');
        const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // Only plain digits get through, at most 8 characters with the prefix, so strtol below
        // meets neither a sign nor an overflow. A bare "0x" is not counted as hex and fails here
        // on its x.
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

// A default Outcome is a success, which is why steps end in "return {}". The braced returns
// elsewhere fill the members by position, so their order must stay.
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
    Runner(const ScenarioOptions &o, Clock::time_point deadline)
        : o_(o), phone_(o.phone, o.token), deadline_(deadline),
          app_([this](uint64_t from, std::string *body, std::string *why) {
              Phone::Answer a = phone_.get("/api/app", {{"from", std::to_string(from)}});
              *body = a.body;
              *why = a.status ? "status " + std::to_string(a.status) : a.error;
              return a.status == 200;
          }, o.fail_output) {}

    // The phone answers and takes every key the scenarios name: "" if so,
    // else what to say.
    std::string check(const std::vector<const Scenario *> &all) {
        Phone::Answer a = phone_.get("/api/keys");
        json keys = a.doc();
        if (a.status != 200 || !keys.is_array()) return no_phone(a);
        for (auto &k : keys) {
            if (!k.is_object()) continue;
            keys_.names.push_back(k.value("name", ""));
            keys_.labels.push_back(k.value("label", ""));
            keys_.codes.push_back(k.value("code", -1L));
        }
        Phone::Answer c = phone_.get("/api/clock");
        virtual_ = c.status == 200 && c.doc().value("mode", "") == "virtual";
        const char *start_it = "start it with uisvr-emu --virtual-time";
        if (o_.virtual_time && !virtual_)
            return "uictl: the phone at " + phone_.url() + " runs on real time, and --virtual-time asks for its own clock; " +
                   start_it;
        bool ok = true, clock_ok = true;
        for (auto *sc : all) {
            // Before any key: a scenario that cannot run on this clock would
            // otherwise fail halfway, or wait minutes for what it meant to skip.
            if (sc->clock == "virtual" && !virtual_)
                fprintf(stderr, "%s:%d: the scenario asks for the phone's own clock, and this phone runs on real time; %s\n",
                        sc->file.c_str(), sc->clock_line, start_it);
            if (sc->clock == "real" && virtual_)
                fprintf(stderr, "%s:%d: the scenario asks for real time, and this phone runs on its own clock\n",
                        sc->file.c_str(), sc->clock_line);
            clock_ok &= sc->clock.empty() || (sc->clock == "virtual") == virtual_;
            for (auto &s : sc->steps)
                if (s.kind == StepKind::Advance && !virtual_) {
                    fprintf(stderr, "%s:%d: %s moves the phone's clock, and this phone runs on real time; %s\n",
                            sc->file.c_str(), s.line, s.summary.c_str(), start_it);
                    clock_ok = false;
                }
        }
        for (auto *sc : all)
            for (auto &s : sc->steps)
                if (!s.key.empty() && !keys_.takes(s.key)) {
                    fprintf(stderr, "%s:%d: the phone has no key %s; its keys are %s\n", sc->file.c_str(), s.line,
                            s.key.c_str(), keys_.list().c_str());
                    ok = false;
                }
        if (!clock_ok) return "uictl: the scenarios ask for a clock the phone does not run on";
        return ok ? "" : "uictl: the scenarios name keys the phone does not have";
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
        print_scenario_end(r);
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

    // The display from the phone's time since (phone_time()) until now;
    // without a time, the last seconds.
    // marks, times on the phone's clock, come back as where they fall in
    // the recording (s), when the phone says.
    bool recording(int64_t since, int64_t seconds, std::string *webp, std::string *why,
                   const std::vector<int64_t> &marks = {}, std::vector<double> *placed = nullptr) {
        httplib::Params p = {{"scale", "2"}};
        if (since >= 0) p.insert({"since_ms", std::to_string(since)});
        else p.insert({"seconds", std::to_string(seconds)});
        std::string list;
        for (int64_t m : marks) list += (list.empty() ? "" : ",") + std::to_string(m);
        if (!list.empty()) p.insert({"marks", list});
        Phone::Answer a = phone_.get("/api/recording.webp", p);
        if (a.status != 200) {
            *why = a.status ? a.error : "no answer: " + a.error;
            return false;
        }
        *webp = a.body;
        if (placed) {
            placed->clear();
            auto h = a.headers.find("X-Recording-Marks");
            std::string v = h == a.headers.end() ? "" : h->second;
            for (size_t at = 0; !v.empty() && at <= v.size();) {
                size_t comma = v.find(',', at);
                placed->push_back(atof(v.substr(at, comma - at).c_str()) / 1000);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            if (placed->size() != marks.size()) placed->clear();
        }
        return true;
    }
    bool record(int64_t since, int64_t seconds, const std::string &path, std::string *why) {
        std::string webp;
        return recording(since, seconds, &webp, why) && write_whole(path, webp, why);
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

    // What stops a step: the run's stop or timeout, the application's end
    // or a --fail-output text.
    std::string stop_reason() const {
        bool run_stopped = timed_out_ || (o_.cancel && o_.cancel->load());
        std::string app = app_.stop_reason();
        if (!app.empty() && !run_stopped) return app;
        return timed_out_ ? "the run's --timeout of " + seconds_text(o_.timeout_ms) + " passed" : "the run was stopped";
    }
    // Stopped, or the application's end or output stops the scenario.
    bool halted() {
        if (stopped()) return true;
        app_.poll(100);
        return !app_.stop_reason().empty();
    }
    // At most ms, and no longer than the run has left. Rounded up, so that
    // a step cut short by the run ends past the run's deadline, where the
    // run's end is seen as the reason.
    int64_t within(int64_t ms) const {
        if (deadline_ == Clock::time_point{}) return ms;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return std::max<int64_t>(0, std::min<int64_t>(ms, left));
    }

    // What the application wrote during the attempt, for the report: its
    // end when that is much.
    void take_output(Attempt *at) const {
        const size_t MAX_OUTPUT = 64 * 1024;
        at->has_output = app_.has_app();
        std::string text;
        size_t left_out = 0;
        for (auto it = app_.lines().rbegin(); it != app_.lines().rend(); ++it) {
            if (text.size() + it->text.size() + 1 > MAX_OUTPUT) {
                left_out = (size_t)(app_.lines().rend() - it);
                break;
            }
            text.insert(0, it->text + "\n");
        }
        at->output = (left_out ? "[... the first " + std::to_string(left_out) + " lines left out]\n" : "") + text;
    }

    // One run of the scenario's steps, until one fails.
    Attempt attempt(const Scenario &sc) {
        Attempt at;
        auto start = Clock::now();
        int64_t since = phone_time(), phone_at = since;
        output_from_ = output_cursor_ = app_.begin();
        at.steps.resize(sc.steps.size());
        for (size_t i = 0; i < sc.steps.size(); i++) at.steps[i].step = &sc.steps[i];
        for (size_t i = 0; i < sc.steps.size(); i++) {
            const Step &s = sc.steps[i];
            StepRecord &rec = at.steps[i];
            rec.start = seconds_since(start);
            Outcome out = guarded_step(sc, s, &rec);
            rec.seconds = seconds_since(start) - rec.start;
            rec.status = out.ok ? "passed" : "failed";
            if (!o_.report.empty()) {
                // Where the step falls on the recording, which runs on the
                // phone's time (its own clock, when it has one): from where
                // the one before it ended to now.
                rec.phone_start = phone_at;
                rec.phone_end = phone_at = phone_time();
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
        take_output(&at);
        if (!at.passed || !o_.report.empty()) keep_recording(sc, since, seconds_since(start), &at);
        return at;
    }

    // A step, unless the run or the application has stopped the scenario,
    // with what stops it meanwhile as its failure.
    Outcome guarded_step(const Scenario &sc, const Step &s, StepRecord *rec) {
        record_ = rec;
        Outcome out;
        try {
            // The application's end or a --fail-output text ends the
            // scenario at once, whenever it comes: the step it came in
            // fails.
            app_.poll();
            out = stopped() || !app_.stop_reason().empty() ? Outcome{false, stop_reason(), {}} : step(sc, s);
            if (out.ok) {
                app_.poll();
                if (!app_.stop_reason().empty()) out = {false, app_.stop_reason(), out.artifacts};
            }
        } catch (const json::exception &e) {
            out = {false, std::string("the phone's answer does not read: ") + e.what(), {}};
        }
        record_ = nullptr;
        if (!out.ok && stopped() && out.why != stop_reason()) out.why += " (" + stop_reason() + ")";
        return out;
    }

    // What led to a failure, as the display showed it from the attempt's
    // start (since, on the phone's time; end, the attempt's seconds then):
    // a recording beside the scenario, and for the report the attempt's
    // recording with each step's start and end placed on it.
    void keep_recording(const Scenario &sc, int64_t since, double end, Attempt *at) {
        std::string webp, why;
        // Each step's start and end, placed on the recording by the phone.
        std::vector<int64_t> marks;
        for (auto &rec : at->steps)
            if (!o_.report.empty() && rec.phone_start >= 0 && rec.phone_end >= 0)
                marks.insert(marks.end(), {rec.phone_start, rec.phone_end});
        std::vector<double> placed;
        if (!recording(since, (int64_t)ceil(at->seconds) + 1, &webp, &why, marks, &placed)) {
            fprintf(stderr, "uictl: no recording of %s: %s\n", at->passed ? "the scenario" : "the failure", why.c_str());
            return;
        }
        if (!at->passed) {
            Place place = failure_recording(sc);
            if (write_place(place, webp, &why)) at->artifacts.push_back(place.path());
            else fprintf(stderr, "uictl: no recording of the failure: %s\n", why.c_str());
        }
        if (!o_.report.empty()) {
            at->recording_seconds = webp_seconds(webp);
            size_t k = 0;
            for (auto &rec : at->steps)
                if (!placed.empty() && rec.phone_start >= 0 && rec.phone_end >= 0) {
                    rec.mark = placed[k++];
                    rec.mark_end = placed[k++];
                    // One still picture is a WebP without its time: the marks have it.
                    at->recording_seconds = std::max(at->recording_seconds, rec.mark_end);
                }
            at->recording_start = end - at->recording_seconds;
            at->recording = std::move(webp);
        }
    }

    // Waits ms; false when the run is stopped first, or the application's
    // end or a --fail-output text stops the scenario.
    bool pause(int64_t ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!halted()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            timespec t = {0, (long)std::min<int64_t>(left, 100) * 1000000};
            nanosleep(&t, nullptr);
        }
        return false;
    }

    // A path the scenario names (inside its directory, as loading made sure).
    std::string path_in(const Scenario &sc, const std::string &p) const { return Place{sc.dir, p}.path(); }

    // Asks the phone for its text at the moment of failure, which costs one more request and may
    // show a later display than the one that was judged. Steps that already hold the judged text
    // pass it to Phone::describe instead.
    Outcome failed(const std::string &expected) { return {false, expected + "; the phone shows " + phone_.shows(), {}}; }
    Outcome refused(const Phone::Answer &a) {
        return failed(a.status ? "the phone refused it (" + std::to_string(a.status) + "): " + a.error
                               : "the phone did not answer: " + a.error);
    }

    // On the phone's own clock a wait is the clock moved on, answered once
    // the phone is idle at the new time; false (with the outcome) when it
    // was not, or the run was stopped.
    bool wait(int64_t ms, Outcome *failure) {
        if (!virtual_) {
            if (pause(ms)) return true;
            *failure = {false, stop_reason(), {}};
            return false;
        }
        Phone::Answer a = phone_.post("/api/clock/advance", {{"by", std::to_string(ms) + "ms"}});
        if (a.status == 200) return true;
        *failure = refused(a);
        return false;
    }

    Outcome key(const char *action, const std::string &k) {
        Phone::Answer a = phone_.post(std::string("/api/key/") + action, {{"key", k}});
        return a.status == 200 ? Outcome{} : refused(a);
    }

    // One step, by its kind.
    Outcome step(const Scenario &sc, const Step &s) {
        switch (s.kind) {
        case StepKind::Tap: return key("tap", s.key);
        case StepKind::Press: return key("press", s.key);
        case StepKind::Release: return key("release", s.key);
        case StepKind::Hold: return hold(s);
        case StepKind::Type: return type(s);
        case StepKind::Delay:
        case StepKind::Advance: {
            Outcome o;
            wait(s.ms, &o);
            return o;
        }
        case StepKind::WaitText: return wait_text(s);
        case StepKind::ExpectText: return expect_text(s);
        case StepKind::ExpectState: return expect_state(s);
        case StepKind::Screenshot: return screenshot(sc, s);
        case StepKind::ExpectScreen: return screen(sc, s);
        case StepKind::WaitOutput:
        case StepKind::ExpectOutput: return output_step(s);
        }
        return {};
    }

    Outcome hold(const Step &s) {
        Outcome o = key("press", s.key), waited;
        if (!o.ok) return o;
        bool whole = wait(s.ms, &waited);
        o = key("release", s.key);  // even when stopped: no key is left held
        if (o.ok && !whole) return waited;
        return o;
    }

    Outcome type(const Step &s) {
        httplib::Params p = {{"text", s.text}};
        if (!s.entry.empty()) p.insert({"entry", s.entry});
        Phone::Answer a = phone_.post("/api/type", p);
        return a.status == 200 ? Outcome{} : refused(a);
    }

    Outcome wait_text(const Step &s) {
        // In slices, so that the application's end stops it at once.
        auto until = Clock::now() + std::chrono::milliseconds(within(s.ms));
        Phone::Answer a;
        for (bool first = true;; first = false) {
            // The wait ends at its time, not a little before.
            auto now = Clock::now();
            if (!first && now >= until) break;
            int64_t left = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            httplib::Params p = {{"text", s.text}, {"timeout_ms", std::to_string(std::min<int64_t>(left, 250))}};
            if (s.selected) p.insert({"selected", "1"});
            a = phone_.get("/api/wait", p, left);
            if (a.status == 200) return {};
            if (a.status != 408) return refused(a);
            if (halted()) return {false, stop_reason(), {}};
        }
        return {false,
                "expected \"" + s.text + "\"" + (s.selected ? " on a selected line" : "") + " within " + seconds_text(s.ms) +
                    "; the phone shows " + Phone::describe(a.doc()),
                {}};
    }

    Outcome expect_text(const Step &s) {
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

    Outcome expect_state(const Step &s) {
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

    Outcome screenshot(const Scenario &sc, const Step &s) {
        Phone::Answer a = phone_.get("/api/frame.png");
        if (a.status != 200) return refused(a);
        std::string why;
        Place at{sc.dir, s.path};
        if (!write_place(at, a.body, &why)) return {false, why, {}};
        return {true, "", {at.path()}};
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
        auto until = Clock::now() + std::chrono::milliseconds(within(s.ms));
        for (;;) {
            if (app_.find(s.text, s.stream, &output_cursor_)) return {};
            if (!app_.stop_reason().empty()) return {false, app_.stop_reason(), {}};
            if (Clock::now() >= until) break;
            if (!pause(50)) return {false, stop_reason(), {}};
            app_.poll();
        }
        return {false, "expected \"" + s.text + "\"" + where + " within " + seconds_text(s.ms) + wrote(), {}};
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
    Outcome update_golden(const Scenario &sc, const Step &s, const Picture &actual, const std::string &because) {
        std::string why, golden_path = path_in(sc, s.path);
        if (!write_place_png({sc.dir, s.path}, actual, &why)) return {false, why, {}};
        printf("  wrote %s (%s)\n", golden_path.c_str(), because.c_str());
        updated_.push_back(golden_path + " (" + because + ")");
        return {};
    }

    // What expect-screen compares, and where a failure leaves its pictures.
    struct ScreenCheck {
        std::string golden_path;
        Picture actual, golden;
        Place actual_at, diff_at;
        Outcome out;
    };

    Outcome screen(const Scenario &sc, const Step &s) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(within(s.ms));
        ScreenCheck k;
        k.golden_path = path_in(sc, s.path);
        if (!steady_picture(deadline, &k.actual, &k.out)) return k.out;
        // The actual picture and the diff: beside the golden, or in the
        // scenario's folder among the artifacts.
        k.actual_at = beside_golden(sc, s.path, ".actual.png");
        k.diff_at = beside_golden(sc, s.path, ".diff.png");
        Region placed;
        std::string because, failure;
        if (!usable_golden(s, &k, &placed, &because, &failure)) {
            if (o_.update) return update_golden(sc, s, k.actual, because);
            return screen_fails(s, &k, failure);
        }
        // Compared again as the display changes, until the timeout.
        Comparison c = compare_screens(k.golden, k.actual, placed, s.tolerance, s.masks);
        while (c.differing > allowed_pixels(s, c.compared) && !stopped() && Clock::now() < deadline) {
            pause(STEADY_MS);
            if (!steady_picture(deadline, &k.actual, &k.out)) return k.out;
            c = compare_screens(k.golden, k.actual, placed, s.tolerance, s.masks);
        }
        long allowed = allowed_pixels(s, c.compared);
        if (c.differing <= allowed) return {};
        if (o_.update)
            return update_golden(sc, s, k.actual,
                                 std::to_string(c.differing) + " pixel" + (c.differing == 1 ? "" : "s") + " differed");
        return screen_differs(s, placed, c, allowed, &k);
    }

    // The golden read, of the display's size, with the step's region on
    // it; false with why --update would write it and why the step fails.
    bool usable_golden(const Step &s, ScreenCheck *k, Region *placed, std::string *because, std::string *failure) {
        std::string why;
        if (!read_png(k->golden_path, &k->golden, &why)) {
            k->golden = Picture();
            *because = "it was missing";
            *failure = "the golden " + k->golden_path + " does not read (" + why + "); --update writes it";
            return false;
        }
        if (k->golden.w != k->actual.w || k->golden.h != k->actual.h) {
            *because = "it was of another size";
            *failure = "the golden is " + std::to_string(k->golden.w) + " x " + std::to_string(k->golden.h) +
                       " pixels, the display " + std::to_string(k->actual.w) + " x " + std::to_string(k->actual.h);
            return false;
        }
        if (!place_region(s.region, k->golden, placed, &why)) {
            *because = *failure = why;
            return false;
        }
        return true;
    }

    // The actual picture kept among the artifacts.
    void keep_actual(ScreenCheck *k) {
        std::string w;
        if (write_place_png(k->actual_at, k->actual, &w)) k->out.artifacts.push_back(k->actual_at.path());
        else fprintf(stderr, "uictl: %s\n", w.c_str());
    }

    // What the report shows of a failure: the pictures, and with a
    // comparison what it found.
    void evidence(const Step &s, const ScreenCheck &k, const Comparison *c, const Region *placed) {
        if (!record_) return;
        ScreenFailure &f = record_->screen_failure;
        record_->has_screen_failure = true;
        f.golden = k.golden_path;
        std::string w;
        if (k.golden.w) png_data(k.golden, &f.expected, &w, false);
        png_data(k.actual, &f.actual, &w, false);
        f.masks = s.masks;
        if (!c) return;
        png_data(c->diff, &f.diff, &w, false);
        f.compared = *placed;
        f.around = c->around;
        f.differing = c->differing;
        f.allowed = allowed_pixels(s, c->compared);
        f.worst = c->worst;
    }

    // A golden that cannot be compared.
    Outcome screen_fails(const Step &s, ScreenCheck *k, const std::string &why) {
        keep_actual(k);
        evidence(s, *k, nullptr, nullptr);
        k->out.ok = false;
        k->out.why = why;
        return k->out;
    }

    // More pixels differ than the step allows: the pictures, the diff and
    // what differs where.
    Outcome screen_differs(const Step &s, const Region &placed, const Comparison &c, long allowed, ScreenCheck *k) {
        std::string why;
        keep_actual(k);
        evidence(s, *k, &c, &placed);
        if (write_place_png(k->diff_at, c.diff, &why)) k->out.artifacts.push_back(k->diff_at.path());
        else fprintf(stderr, "uictl: %s\n", why.c_str());
        Outcome &out = k->out;
        out.ok = false;
        std::string limit = std::to_string(allowed) + " pixel" + (allowed == 1 ? "" : "s");
        if (s.ratio >= 0) {
            char r[64];
            snprintf(r, sizeof r, " (max-diff-ratio %g of %ld compared)", s.ratio, c.compared);
            limit += r;
        }
        std::string masked = s.masks.empty() ? "" : ", " + std::to_string(s.masks.size()) + " masked";
        out.why = "expected at most " + limit + " of " + placed.describe() + " (" + s.region.describe() + masked +
                  ") to differ from " + k->golden_path + " by more than " + std::to_string(s.tolerance) +
                  " in a channel; " + std::to_string(c.differing) + " do, in " + c.around.describe() + ", by up to " +
                  std::to_string(c.worst) + "; the phone shows " + phone_.shows();
        return out;
    }

    const ScenarioOptions &o_;
    Phone phone_;
    Keys keys_;
    Clock::time_point deadline_;
    AppWatch app_;
    uint64_t output_from_ = 0, output_cursor_ = 0;  // the attempt's first line; after wait-output's last match
    bool timed_out_ = false;
    StepRecord *record_ = nullptr;  // the step that runs
    std::vector<std::string> updated_;
    bool virtual_ = false;  // the phone runs on its own clock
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

}  // namespace

bool write_junit(const std::string &path, const std::vector<ScenarioResult> &results, double seconds, std::string *why) {
    int failures = 0, skipped = 0, errors = 0;
    for (auto &r : results) {
        failures += r.run && !r.passed();
        errors += !r.run && r.error;
        skipped += !r.run && !r.error;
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
        std::vector<std::string> artifacts;
        for (auto &a : r.attempts) artifacts.insert(artifacts.end(), a.artifacts.begin(), a.artifacts.end());
        if (r.run && r.passed() && artifacts.empty() && !r.flaky()) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        if (!r.run && r.error)
            x += "      <error message=\"" + xml_escape(r.not_run) + "\" type=\"not loaded\">" + xml_escape(r.not_run) +
                 "</error>\n";
        else if (!r.run)
            x += "      <skipped message=\"" +
                 xml_escape(r.not_run.empty() ? "not run: the run's --timeout passed before it began" : r.not_run) +
                 "\"/>\n";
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

void print_scenario_end(const ScenarioResult &r) {
    if (r.flaky()) printf("  flaky: passed on retry %zu (%.1f s)\n", r.attempts.size() - 1, r.seconds);
    else if (r.passed()) printf("  passed (%.1f s)\n", r.seconds);
    else if (r.run) printf("  FAILED (%.1f s)\n", r.seconds);
    else printf("  not run\n");
    fflush(stdout);
}

bool write_results(const std::string &path, const std::vector<ScenarioResult> &results, std::string *why) {
    json all = json::array();
    for (auto &r : results) {
        json attempts = json::array();
        for (auto &a : r.attempts)
            attempts.push_back(
                {{"passed", a.passed}, {"message", a.message}, {"seconds", a.seconds}, {"artifacts", a.artifacts}});
        all.push_back({{"file", r.scenario ? r.scenario->file : ""},
                       {"order", r.order},
                       {"run", r.run},
                       {"seconds", r.seconds},
                       {"attempts", attempts}});
    }
    return write_whole(path, all.dump(1, ' ', false, json::error_handler_t::replace) + "\n", why);
}

bool read_results(const std::string &path, std::vector<ScenarioResult> *results, std::vector<std::string> *files,
                  std::string *why) {
    std::ifstream f(path);
    if (!f) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    json all = json::parse(f, nullptr, false);
    if (!all.is_array()) {
        *why = path + ": no list of results";
        return false;
    }
    try {
        for (auto &j : all) {
            ScenarioResult r;
            r.order = j.at("order").get<size_t>();
            r.run = j.at("run").get<bool>();
            r.seconds = j.at("seconds").get<double>();
            for (auto &ja : j.at("attempts")) {
                Attempt a;
                a.passed = ja.at("passed").get<bool>();
                a.message = ja.at("message").get<std::string>();
                a.seconds = ja.at("seconds").get<double>();
                a.artifacts = ja.at("artifacts").get<std::vector<std::string>>();
                r.attempts.push_back(a);
            }
            files->push_back(j.at("file").get<std::string>());
            results->push_back(r);
        }
    } catch (const json::exception &e) {
        *why = path + ": " + e.what();
        return false;
    }
    return true;
}

void print_summary(const std::vector<ScenarioResult> &results, const std::string &why_not_run) {
    int failed = 0, flaky = 0, not_run = 0;
    for (auto &r : results) {
        failed += r.run && !r.passed();
        flaky += r.flaky();
        not_run += !r.run;
    }
    size_t passed = results.size() - (size_t)(failed + flaky + not_run);
    printf("%zu scenario%s: %zu passed, %s%d failed", results.size(), results.size() == 1 ? "" : "s", passed,
           flaky ? (std::to_string(flaky) + " flaky, ").c_str() : "", failed);
    if (not_run) printf(", %d not run: %s", not_run, why_not_run.c_str());
    printf("\n");
    fflush(stdout);
}

bool scenarios_ask_virtual_time(const std::vector<std::string> &files) {
    for (auto &f : files) {
        Scenario sc;
        std::string errors;
        if (!load_scenario(f, &sc, &errors) || sc.clock != "virtual") return false;
    }
    return !files.empty();
}

int write_run_reports(const ScenarioOptions &o, const std::vector<ScenarioResult> &results, double seconds, bool index,
                      int status) {
    std::string why;
    if (!o.junit.empty() && !write_junit(o.junit, results, seconds, &why)) {
        fprintf(stderr, "uictl: %s\n", why.c_str());
        status = status ? status : SCENARIOS_FAILED;
    }
    if (!o.report.empty() && index) {
        if (write_report_index(o.report, &why)) {
            printf("report: %s/index.html\n", o.report.c_str());
        } else {
            fprintf(stderr, "uictl: report: %s\n", why.c_str());
            status = status ? status : SCENARIOS_FAILED;
        }
    }
    return status;
}

namespace {

// Every file loaded, each scenario with a name; false when one does not
// load, with its reasons in errors.
bool load_all(const std::vector<std::string> &files, std::vector<Scenario> *all, std::vector<std::string> *errors) {
    all->assign(files.size(), Scenario());
    errors->assign(files.size(), "");
    bool loaded = true;
    for (size_t i = 0; i < files.size(); i++) {
        Scenario &sc = (*all)[i];
        loaded &= load_scenario(files[i], &sc, &(*errors)[i]);
        if (sc.file.empty()) sc.file = files[i];
        if (sc.name.empty()) sc.name = stem(files[i]);
    }
    return loaded;
}

// Nothing runs unless everything can: the JUnit report says why, each
// scenario's reason in why (an error when error and the reason is its own).
int none_run(const std::vector<Scenario> &all, const std::vector<std::string> &why, bool error,
             const ScenarioOptions &o) {
    std::vector<ScenarioResult> results(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        results[i].scenario = &all[i];
        results[i].order = i;
        results[i].not_run = why[i].empty() ? "not run: another scenario file does not load" : why[i];
        results[i].error = error && !why[i].empty();
    }
    std::string w;
    if (!o.junit.empty() && !write_junit(o.junit, results, 0, &w)) fprintf(stderr, "uictl: %s\n", w.c_str());
    return SCENARIOS_NOT_RUN;
}

// --grep: the scenarios by name, as CI picks some out, each with its
// place in the whole run; false when none is chosen.
bool choose(const std::vector<Scenario> &all, const ScenarioOptions &o, std::vector<const Scenario *> *chosen,
            std::vector<size_t> *order) {
    std::vector<std::string> names;
    for (auto &sc : all) names.push_back(sc.name);
    std::vector<size_t> picked;
    if (!scenarios_named(o.grep, names, &picked)) return false;
    for (size_t i : picked) {
        chosen->push_back(&all[i]);
        order->push_back(i < o.file_order.size() ? o.file_order[i] : i);
    }
    return true;
}

// The report's directory, made, and what an earlier report left there
// cleared, unless this run is a phone's part of one on several (the
// report is then that run's to clear).
bool make_report_dir(const ScenarioOptions &o) {
    if (o.report.empty()) return true;
    if (!make_dirs(o.report)) {
        fprintf(stderr, "uictl: %s: %s\n", o.report.c_str(), strerror(errno));
        return false;
    }
    if (o.results.empty()) clear_report(o.report);
    return true;
}

// Each chosen scenario in turn, or not run once the run has stopped; its
// part of the report written as it ends.
std::vector<ScenarioResult> run_each(Runner &runner, const std::vector<const Scenario *> &chosen,
                                     const std::vector<size_t> &order, const ScenarioOptions &o) {
    std::vector<ScenarioResult> results;
    std::string why;
    for (size_t i = 0; i < chosen.size(); i++) {
        ScenarioResult r;
        if (runner.stopped()) {
            r.scenario = chosen[i];
            r.order = order[i];
        } else {
            runner.clear_failures(*chosen[i]);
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
    return results;
}

// What the run leaves once its scenarios have run: the recording, the
// reports, a phone's part as data, the goldens --update wrote and the
// summary; the run's exit status.
int finish(Runner &runner, const std::vector<ScenarioResult> &results, double seconds, int64_t run_since,
           const ScenarioOptions &o) {
    int failed = 0, not_run = 0;
    for (auto &r : results) {
        failed += r.run && !r.passed();
        not_run += !r.run;
    }
    // Scenarios not run count against the run: it was stopped or timed out.
    int status = runner.timed_out() ? SCENARIOS_TIMED_OUT : failed || not_run ? SCENARIOS_FAILED : SCENARIOS_PASSED;
    std::string why;
    if (!o.record.empty()) {
        if (runner.record(run_since, (int64_t)ceil(seconds) + 1, o.record, &why)) printf("recording: %s\n", o.record.c_str());
        else fprintf(stderr, "uictl: no recording: %s\n", why.c_str());
    }
    // A phone's part of a run on several: the report's index is that run's.
    const bool part = !o.results.empty();
    status = write_run_reports(o, results, seconds, !part, status);
    if (part && !write_results(o.results, results, &why)) {
        fprintf(stderr, "uictl: %s\n", why.c_str());
        status = status ? status : SCENARIOS_FAILED;
    }
    if (o.update) {
        const auto &wrote = runner.updated();
        if (wrote.empty()) printf("--update wrote no golden: each one matches the phone\n");
        else printf("--update wrote %zu golden%s:\n", wrote.size(), wrote.size() == 1 ? "" : "s");
        for (auto &w : wrote) printf("  %s\n", w.c_str());
    }
    print_summary(results, runner.timed_out() ? "the run's --timeout of " + seconds_text(o.timeout_ms) + " passed"
                                              : "the run was stopped");
    return status;
}

}  // namespace

int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o) {
    if (files.empty()) {
        fprintf(stderr, "uictl: no scenario file given\n");
        return SCENARIOS_NOT_RUN;
    }
    std::vector<Scenario> all;
    std::vector<std::string> errors;
    bool loaded = load_all(files, &all, &errors);
    name_folders(&all);
    if (!loaded) {
        for (auto &e : errors) fprintf(stderr, "%s", e.c_str());
        for (auto &e : errors)
            while (!e.empty() && e.back() == '\n') e.pop_back();
        return none_run(all, errors, true, o);
    }
    std::vector<const Scenario *> chosen;
    std::vector<size_t> order;
    if (!choose(all, o, &chosen, &order)) return SCENARIOS_NOT_RUN;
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
    if (!make_report_dir(o)) return SCENARIOS_NOT_RUN;
    auto start = Clock::now();
    Clock::time_point deadline{};
    if (o.timeout_ms > 0)
        deadline = (o.started == Clock::time_point{} ? start : o.started) + std::chrono::milliseconds(o.timeout_ms);
    Runner runner(run, deadline);
    std::string refusal = runner.check(chosen);
    if (!refusal.empty()) {
        fprintf(stderr, "%s\n", refusal.c_str());
        return none_run(all, std::vector<std::string>(all.size(), "not run: " + refusal.substr(refusal.find(' ') + 1)),
                        true, o);
    }
    int64_t run_since = runner.phone_time();
    std::vector<ScenarioResult> results = run_each(runner, chosen, order, o);
    return finish(runner, results, seconds_since(start), run_since, o);
}
