// Loading a scenario file (YAML, through yaml-cpp). Everything is checked
// here, before any step runs: a step or a field that is not known, a value
// of the wrong kind, a duration without its unit. Each error names the
// file and the line.

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <sstream>

#include "phone_keys.h"
#include "outputs.h"
#include "scenario.h"
#include "steps.h"

namespace {

enum class Type { Text, Word, Duration, Flag, Count, Region, Masks, Ratio, Golden };

struct Field {
    const char *name;
    Type type;
    bool required;
    std::string Step::*text = nullptr;  // where a Text or Word goes
    const char *words[2] = {nullptr, nullptr};  // a Word's two values
};

struct StepSpec {
    const char *word;
    StepKind kind;
    const char *main;  // the field a plain value is; nullptr: the step takes a map only
    std::vector<Field> fields;
};

const std::vector<StepSpec> &specs() {
    static const std::vector<StepSpec> all = {
        {"tap", StepKind::Tap, "key", {{"key", Type::Text, true, &Step::key}}},
        {"press", StepKind::Press, "key", {{"key", Type::Text, true, &Step::key}}},
        {"release", StepKind::Release, "key", {{"key", Type::Text, true, &Step::key}}},
        {"hold", StepKind::Hold, "key", {{"key", Type::Text, true, &Step::key}, {"for", Type::Duration, true}}},
        {"type",
         StepKind::Type,
         "text",
         {{"text", Type::Text, true, &Step::text}, {"entry", Type::Word, false, &Step::entry, {"dtmf", "alphabet"}}}},
        {"delay", StepKind::Delay, "for", {{"for", Type::Duration, true}}},
        {"advance", StepKind::Advance, "by", {{"by", Type::Duration, true}}},
        {"wait-text",
         StepKind::WaitText,
         "text",
         {{"text", Type::Text, true, &Step::text}, {"timeout", Type::Duration, false}, {"selected", Type::Flag, false}}},
        {"expect-text",
         StepKind::ExpectText,
         "text",
         {{"text", Type::Text, true, &Step::text}, {"absent", Type::Flag, false}, {"selected", Type::Flag, false}}},
        {"wait-output",
         StepKind::WaitOutput,
         "text",
         {{"text", Type::Text, true, &Step::text},
          {"timeout", Type::Duration, false},
          {"stream", Type::Word, false, &Step::stream, {"stdout", "stderr"}}}},
        {"expect-output",
         StepKind::ExpectOutput,
         "text",
         {{"text", Type::Text, true, &Step::text},
          {"absent", Type::Flag, false},
          {"stream", Type::Word, false, &Step::stream, {"stdout", "stderr"}}}},
        {"expect-state",
         StepKind::ExpectState,
         nullptr,
         {{"power", Type::Word, false, &Step::power, {"on", "off"}},
          {"dot-current", Type::Word, false, &Step::dot_current, {"bright", "dim"}},
          {"backlight", Type::Word, false, &Step::backlight, {"on", "off"}}}},
        {"screenshot", StepKind::Screenshot, "path", {{"path", Type::Text, true, &Step::path}}},
        {"expect-screen",
         StepKind::ExpectScreen,
         "golden",
         {{"golden", Type::Golden, true, &Step::path},
          {"region", Type::Region, false},
          {"mask", Type::Masks, false},
          {"tolerance", Type::Count, false},
          {"pixels", Type::Count, false},
          {"max-diff-ratio", Type::Ratio, false},
          {"timeout", Type::Duration, false}}},
    };
    return all;
}

const int64_t MAX_MS = 3600 * 1000;
const int64_t MAX_WAIT_MS = 60000;  // as long as the phone's API waits
const int64_t MAX_ADVANCE_MS = 24LL * 3600 * 1000;  // as far as the phone's clock moves at once
const size_t MAX_MASKS = 64;

std::string words(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); i++) s += (i ? i + 1 == w.size() ? " or " : ", " : "") + w[i];
    return s;
}

std::string step_words() {
    std::vector<std::string> w;
    for (auto &s : specs()) w.push_back(s.word);
    return words(w);
}

std::string field_words(const StepSpec &form) {
    std::vector<std::string> w;
    for (auto &f : form.fields) w.push_back(f.name);
    return words(w);
}

bool whole_number(const std::string &v, long max, long *out) {
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = atol(v.c_str());
    return *out <= max;
}

class Loader {
public:
    Loader(const std::string &file, std::string *errors) : file_(file), errors_(errors) {}

    void error(const YAML::Node &at, const std::string &why) { error(line(at), why); }
    void error(int line, const std::string &why) {
        *errors_ += file_ + ":" + std::to_string(line) + ": " + why + "\n";
        failed_ = true;
    }
    static int line(const YAML::Node &n) { return n.Mark().line + 1; }
    bool failed() const { return failed_; }

    bool scalar(const YAML::Node &n, const std::string &what, std::string *out) {
        if (!n.IsScalar()) {
            error(n, what + " takes a single value here");
            return false;
        }
        *out = n.Scalar();
        return true;
    }

    void region(const YAML::Node &n, Region *r, const char *what = "region") {
        if (n.IsScalar() && !strcmp(what, "region")) {
            static const std::vector<std::string> names = {"whole", "title", "content", "notify"};
            for (auto &name : names)
                if (n.Scalar() == name) {
                    r->name = name;
                    return;
                }
            return error(n, "region is whole, title, content, notify, [x, y, w, h] or {x:, y:, w:, h:}, not " +
                                n.Scalar());
        }
        long v[4] = {0, 0, 0, 0};
        const char *names[4] = {"x", "y", "w", "h"};
        bool ok = true;
        if (n.IsSequence() && n.size() == 4) {
            for (size_t i = 0; i < 4 && ok; i++) ok = n[i].IsScalar() && whole_number(n[i].Scalar(), 1000, &v[i]);
        } else if (n.IsMap() && n.size() == 4) {
            for (size_t i = 0; i < 4 && ok; i++) ok = n[names[i]] && n[names[i]].IsScalar() && whole_number(n[names[i]].Scalar(), 1000, &v[i]);
        } else {
            ok = false;
        }
        if (!ok)
            return error(n, std::string("a ") + what + " rectangle is [x, y, w, h] or {x:, y:, w:, h:}, whole numbers of pixels");
        if (v[2] < 1 || v[3] < 1 || v[0] + v[2] > 160 || v[1] + v[3] > 128)
            return error(n, std::string("the ") + what + " " + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " +
                                std::to_string(v[2]) + " x " + std::to_string(v[3]) +
                                " is not within the display's 160 x 128 pixels");
        r->name = "";
        r->x = (int)v[0];
        r->y = (int)v[1];
        r->w = (int)v[2];
        r->h = (int)v[3];
    }

    void field(const StepSpec &form, const Field &f, const YAML::Node &value, Step *s) {
        std::string v, what = std::string(form.word) + "'s " + f.name;
        if (f.type == Type::Region) return region(value, &s->region);
        if (f.type == Type::Masks) {
            // A list of rectangles; one alone may stand without its list.
            bool one = value.IsSequence() && value.size() == 4 && value[0].IsScalar();
            if (!value.IsSequence() || value.size() == 0 || one)
                return error(value, "mask is a list of rectangles, as [[0, 0, 40, 18]] or [[0, 0, 40, 18], [120, 0, 40, 18]]");
            if (value.size() > MAX_MASKS) return error(value, "mask has at most " + std::to_string(MAX_MASKS) + " rectangles");
            for (const YAML::Node &m : value) {
                Region r;
                region(m, &r, "mask");
                s->masks.push_back(r);
            }
            return;
        }
        if (!scalar(value, what, &v)) return;
        switch (f.type) {
        case Type::Text:
            if (v.empty()) return error(value, what + " is empty");
            if (f.text == &Step::path) {
                // A file the run writes (a screenshot, a golden with
                // --update, the pictures of a failure beside it).
                std::string clean, bad = inside_path(v, &clean);
                if (!bad.empty()) return error(value, what + " " + v + " " + bad);
                v = clean;
            }
            s->*f.text = v;
            return;
        case Type::Word:
            if (v != f.words[0] && v != f.words[1])
                return error(value, what + " is " + f.words[0] + " or " + f.words[1] + ", not " + v);
            s->*f.text = v;
            return;
        case Type::Duration: {
            int64_t ms = scenario_duration_ms(v);
            if (ms < 0) return error(value, what + " is a duration with its unit, as 500ms, 2s or 1min, not " + v);
            int64_t max = !strcmp(f.name, "timeout") ? MAX_WAIT_MS : !strcmp(f.name, "by") ? MAX_ADVANCE_MS : MAX_MS;
            if (ms > max)
                return error(value, what + " is at most " +
                                        (max == MAX_ADVANCE_MS ? std::string("a day (1440min)") : std::to_string(max / 1000) + "s"));
            s->ms = ms;
            return;
        }
        case Type::Flag: {
            bool b;
            if (!YAML::convert<bool>::decode(value, b)) return error(value, what + " is true or false, not " + v);
            if (!strcmp(f.name, "absent")) s->absent = b;
            else s->selected = b;
            return;
        }
        case Type::Count: {
            long n;
            long max = !strcmp(f.name, "tolerance") ? 255 : 160 * 128;
            if (!whole_number(v, max, &n))
                return error(value, what + " is a whole number from 0 to " + std::to_string(max) + ", not " + v);
            if (!strcmp(f.name, "tolerance")) s->tolerance = (int)n;
            else s->pixels = n;
            return;
        }
        case Type::Ratio: {
            char *end;
            double r = strtod(v.c_str(), &end);
            if (v.empty() || *end || !(r >= 0 && r <= 1) || !isdigit((unsigned char)v[0]))
                return error(value, what + " is a share of the pixels compared, from 0 to 1 (0.01 is one in a hundred), not " + v);
            s->ratio = r;
            return;
        }
        case Type::Golden:
            // A path names its PNG file; a name alone stands for the
            // golden kept for it beside the scenario.
            if (v.size() > 4 && v.compare(v.size() - 4, 4, ".png") == 0) {
                // Written with --update, the pictures of a failure beside it.
                std::string clean, bad = inside_path(v, &clean);
                if (!bad.empty()) return error(value, what + " " + v + " " + bad);
                s->path = clean;
                return;
            }
            if (v.empty() || v.size() > 64 || v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                                     std::string::npos || v[0] == '.')
                return error(value, what + " is a PNG file (NAME.png) or a name of up to 64 letters, digits, '-', '_' and '.', "
                                    "not starting with '.', for its golden in the scenario's -snapshots folder; not " + v);
            s->golden_name = v;
            return;
        case Type::Region:
        case Type::Masks:
            return;
        }
    }

    bool step(const YAML::Node &item, Step *s) {
        if (!item.IsMap() || item.size() != 1) {
            std::string found;
            if (item.IsMap())
                for (auto it = item.begin(); it != item.end(); ++it)
                    found += (found.empty() ? "" : ", ") + it->first.as<std::string>("?");
            error(item, "a step is one of " + step_words() + ", with its value" +
                            (found.empty() ? std::string() : "; this one has " + found));
            return false;
        }
        auto entry = item.begin();
        YAML::Node key = entry->first, value = entry->second;
        std::string word = key.IsScalar() ? key.Scalar() : "";
        s->line = line(key);
        s->word = word;
        const StepSpec *form = nullptr;
        for (auto &sp : specs())
            if (word == sp.word) form = &sp;
        if (!form) {
            error(key, "no step is called " + (word.empty() ? std::string("that") : word) + "; the steps are " +
                           step_words());
            return false;
        }
        s->kind = form->kind;
        size_t errors_before = errors_->size();
        std::set<std::string> given;
        if (value.IsMap()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                std::string name = it->first.IsScalar() ? it->first.Scalar() : "";
                const Field *f = nullptr;
                for (auto &fs : form->fields)
                    if (name == fs.name) f = &fs;
                if (!f) {
                    error(it->first, std::string(form->word) + " has no field " + (name.empty() ? "like that" : name) +
                                         "; its fields are " + field_words(*form));
                    continue;
                }
                if (!given.insert(name).second) {
                    error(it->first, std::string(form->word) + "'s " + name + " is given twice");
                    continue;
                }
                field(*form, *f, it->second, s);
            }
        } else if (value.IsScalar() && form->main) {
            for (auto &f : form->fields)
                if (!strcmp(f.name, form->main)) field(*form, f, value, s);
            given.insert(form->main);
        } else if (value.IsNull() || !form->main) {
            // A bare # starts a comment and a bare * an alias, which leaves
            // no value: the likeliest reason a key or a text is missing.
            if (form->main)
                error(key, std::string(form->word) + " needs its " + form->main +
                               " (YAML reads a bare # as a comment: write \"#\" and \"*\")");
            else
                error(key, std::string(form->word) + " takes a map of " + field_words(*form) + ", as {" +
                               form->fields[0].name + ": on}");
            return false;
        } else {
            error(value, std::string(form->word) + " takes its " + form->main + " or a map of " + field_words(*form));
            return false;
        }
        for (auto &f : form->fields)
            if (f.required && !given.count(f.name))
                error(key, std::string(form->word) + " needs its " + f.name);
        if (s->kind == StepKind::ExpectState && given.empty())
            error(key, "expect-state needs one of " + field_words(*form));
        bool matches = s->kind == StepKind::WaitText || s->kind == StepKind::ExpectText ||
                       s->kind == StepKind::WaitOutput || s->kind == StepKind::ExpectOutput;
        if (matches && s->text.find('\n') != std::string::npos)
            error(value, s->word + "'s text is matched within one line, and this one holds a line feed");
        if (s->kind == StepKind::Type && !s->text.empty()) {
            // As the phone's API would refuse it, but before anything runs.
            bool alphabet;
            std::vector<Tap> taps;
            std::string bad = plan_typing(s->text, s->entry, &alphabet, &taps);
            if (!bad.empty()) error(value, "type \"" + s->text + "\": " + bad);
        }
        if ((s->kind == StepKind::WaitText || s->kind == StepKind::WaitOutput) && !given.count("timeout")) s->ms = 5000;
        if (s->kind == StepKind::ExpectScreen && !given.count("timeout")) s->ms = 2000;
        return errors_->size() == errors_before;
    }

private:
    std::string file_;
    std::string *errors_;
    bool failed_ = false;
};

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

std::string summary(const Step &s) {
    switch (s.kind) {
    case StepKind::Tap:
    case StepKind::Press:
    case StepKind::Release: return s.word + " " + s.key;
    case StepKind::Hold: return "hold " + s.key + " for " + std::to_string(s.ms) + " ms";
    case StepKind::Type: return "type " + quoted(s.text);
    case StepKind::Delay: return "delay " + std::to_string(s.ms) + " ms";
    case StepKind::Advance: return "advance " + std::to_string(s.ms) + " ms";
    case StepKind::WaitText: return "wait-text " + quoted(s.text) + (s.selected ? " (selected)" : "");
    case StepKind::ExpectText:
        return "expect-text " + quoted(s.text) + (s.absent ? " (absent)" : "") + (s.selected ? " (selected)" : "");
    case StepKind::WaitOutput:
        return "wait-output " + quoted(s.text) + (s.stream.empty() ? "" : " (" + s.stream + ")");
    case StepKind::ExpectOutput:
        return "expect-output " + quoted(s.text) + (s.absent ? " (absent)" : "") +
               (s.stream.empty() ? "" : " (" + s.stream + ")");
    case StepKind::ExpectState: {
        std::string w;
        if (!s.power.empty()) w += " power " + s.power;
        if (!s.dot_current.empty()) w += " dot-current " + s.dot_current;
        if (!s.backlight.empty()) w += " backlight " + s.backlight;
        return "expect-state" + w;
    }
    case StepKind::Screenshot: return "screenshot " + s.path;
    case StepKind::ExpectScreen:
        return "expect-screen " + (s.golden_name.empty() ? s.path : s.golden_name) + " (" + s.region.describe() +
               (s.masks.empty() ? "" : ", " + std::to_string(s.masks.size()) + " masked") + ")";
    }
    return s.word;
}

}  // namespace

std::string Region::describe() const {
    if (!name.empty()) return name;
    return std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + " x " + std::to_string(h);
}

bool load_scenario(const std::string &file, Scenario *out, std::string *errors) {
    std::string text, why;
    if (!read_scenario_file(file, &text, &why)) {
        *errors += file + ": " + why + "\n";
        return false;
    }
    Loader l(file, errors);
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        l.error(e.mark.line + 1, "not YAML: " + e.msg);
        return false;
    }
    size_t slash = file.rfind('/');
    out->file = file;
    out->dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    out->name = base.substr(0, base.rfind('.'));
    if (!doc.IsMap()) {
        l.error(doc.IsNull() ? 1 : Loader::line(doc), "a scenario is a map of name and steps");
        return false;
    }
    // A node made without a value is defined (a null), so whether the file
    // has steps is kept apart, with the line of their key: a null value
    // stands where the next one begins.
    YAML::Node steps;
    bool has_steps = false;
    int steps_line = 1;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
        if (key == "name") {
            if (!l.scalar(it->second, "name", &out->name)) continue;
        } else if (key == "clock") {
            std::string v;
            if (!l.scalar(it->second, "clock", &v)) continue;
            if (v != "virtual" && v != "real") {
                l.error(it->second, "clock is virtual (the phone's own clock, which the steps move) or real, not " + v);
                continue;
            }
            out->clock = v;
            out->clock_line = Loader::line(it->first);
        } else if (key == "steps") {
            steps = it->second;
            has_steps = true;
            steps_line = Loader::line(it->first);
        } else {
            l.error(it->first, "a scenario has a name, a clock and steps, not " + (key.empty() ? std::string("that") : key));
        }
    }
    if (!has_steps) {
        l.error(1, "the scenario has no steps");
    } else if (!steps.IsSequence() || steps.size() == 0) {
        l.error(steps.IsNull() ? steps_line : Loader::line(steps), "steps is a list: each item \"- STEP: VALUE\"");
    } else {
        for (const YAML::Node &item : steps) {
            Step s;
            if (l.step(item, &s)) {
                if (!s.golden_name.empty()) s.path = named_golden(base, s.golden_name);
                s.summary = summary(s);
                out->steps.push_back(s);
            }
        }
    }
    return !l.failed();
}
