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
#include "step_table.h"
#include "steps.h"

namespace {

// Turns the text of a scenario into a Scenario whose steps are checked and ready to run.
// load_scenario reads and parses the file, walks the top-level keys, then gives each item of the
// steps to one Loader, which finds the step's form in the step table and puts each field into a
// Step through the member pointer in its FieldSpec. Past the parsing, errors don't stop the walk:
// the Loader adds them to the caller's string and remembers that one occurred, so one load can
// report several bad steps. A step that passes gets its summary, and the path of a named golden,
// before it is kept.
std::string words(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); i++) s += (i ? i + 1 == w.size() ? " or " : ", " : "") + w[i];
    return s;
}

std::string step_words() {
    std::vector<std::string> w;
    for (auto &s : step_specs()) w.push_back(s.word);
    return words(w);
}

std::string field_words(const StepSpec &form) {
    std::vector<std::string> w;
    for (auto &f : form.fields) w.push_back(f.name);
    return words(w);
}

const size_t MAX_MASKS = 64;

// Takes digits alone, so a sign, a space or a decimal point is refused. The limit of nine digits
// keeps atol within a 32-bit long, as 999999999 still fits. out is written even when the value is
// over max, so it counts only when the result is true.
bool whole_number(const std::string &v, long max, long *out) {
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = atol(v.c_str());
    return *out <= max;
}

// Holds what the checks of one file share. They report and return instead of throwing, so the
// caller of a check decides whether to go on.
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

    // A null is not a scalar to yaml-cpp, so a key with nothing after it is refused here as a list
    // or a map is. out is left as it was on failure, which lets a caller keep its default.
    bool scalar(const YAML::Node &n, const std::string &what, std::string *out) {
        if (!n.IsScalar()) {
            error(n, what + " takes a single value here");
            return false;
        }
        *out = n.Scalar();
        return true;
    }

    void region(const YAML::Node &n, Region *r, const char *what = "region") {
        // The names are for a region only; a mask comes in with what as "mask" and goes on to the
        // rectangle forms, where a lone word is refused.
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
            // n is const, so looking up a missing key gives a node that tests false and adds
            // nothing to the map. Four entries with the four names found leave no room for an
            // unknown key.
            for (size_t i = 0; i < 4 && ok; i++) ok = n[names[i]] && n[names[i]].IsScalar() && whole_number(n[names[i]].Scalar(), 1000, &v[i]);
        } else {
            ok = false;
        }
        if (!ok)
            return error(n, std::string("a ") + what + " rectangle is [x, y, w, h] or {x:, y:, w:, h:}, whole numbers of pixels");
        // An edge may touch the display's: x 120 with w 40 makes 160 and passes, x 121 makes 161
        // and fails. Each number is at most 1000 by now, so the sums can't overflow.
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

    // A field's value into the step, checked by its kind and bound.
    void field(const StepSpec &form, const FieldSpec &f, const YAML::Node &value, Step *s) {
        std::string v, what = std::string(form.word) + "'s " + f.name;
        // These two may be lists or maps, so they must leave before scalar(), which would refuse
        // them.
        if (f.type == FieldType::Region) return region(value, &s->region);
        if (f.type == FieldType::Masks) return masks(value, s);
        if (!scalar(value, what, &v)) return;
        switch (f.type) {
        case FieldType::Text:
        case FieldType::Path:
            if (v.empty()) return error(value, what + " is empty");
            if (f.type == FieldType::Path && !inside(what, value, &v)) return;
            s->*f.text = v;
            return;
        case FieldType::Word:
            if (v != f.words[0] && v != f.words[1])
                return error(value, what + " is " + f.words[0] + " or " + f.words[1] + ", not " + v);
            s->*f.text = v;
            return;
        case FieldType::Duration: return duration(f, what, value, v, s);
        case FieldType::Flag: {
            bool b;
            if (!YAML::convert<bool>::decode(value, b)) return error(value, what + " is true or false, not " + v);
            s->*f.flag = b;
            return;
        }
        case FieldType::Count: {
            long n;
            if (!whole_number(v, (long)f.max, &n))
                return error(value, what + " is a whole number from 0 to " + std::to_string(f.max) + ", not " + v);
            s->*f.count = n;
            return;
        }
        case FieldType::Ratio: {
            char *end;
            double r = strtod(v.c_str(), &end);
            // strtod alone would take " 0.5", "+0.5" and "nan", so the first character must be a
            // digit. *end must be the end of the text, which refuses "0.5x" or "1%". Asking for
            // not-within-range, instead of below or above, also refuses a NaN.
            if (v.empty() || *end || !(r >= 0 && r <= 1) || !isdigit((unsigned char)v[0]))
                return error(value, what + " is a share of the pixels compared, from 0 to 1 (0.01 is one in a hundred), not " + v);
            s->ratio = r;
            return;
        }
        case FieldType::Golden: return golden(what, value, v, s);
        case FieldType::Region:
        case FieldType::Masks:
            return;
        }
    }

    // A file the run writes (a screenshot, a golden with --update, the
    // pictures of a failure beside it) stays inside the scenario's
    // directory; v becomes its clean form.
    bool inside(const std::string &what, const YAML::Node &value, std::string *v) {
        // inside_path answers with the reason for a refusal, or with an empty string and the clean
        // path. v changes only on success, so the message shows the path as it was given.
        std::string clean, bad = inside_path(*v, &clean);
        if (!bad.empty()) {
            error(value, what + " " + *v + " " + bad);
            return false;
        }
        *v = clean;
        return true;
    }

    void duration(const FieldSpec &f, const std::string &what, const YAML::Node &value, const std::string &v, Step *s) {
        int64_t ms = scenario_duration_ms(v);
        if (ms < 0) return error(value, what + " is a duration with its unit, as 500ms, 2s or 1min, not " + v);
        if (ms > f.max) {
            // A bound of days is said in minutes too, as a file may write it.
            std::string most = bound_text(f);
            // With a max of 86400000 ms, one day, the message adds (1440min).
            if (f.max % (24 * 3600 * 1000) == 0) most += " (" + std::to_string(f.max / 60000) + "min)";
            return error(value, what + " is at most " + most);
        }
        s->ms = ms;
    }

    // A list of rectangles; one alone may stand without its list.
    void masks(const YAML::Node &value, Step *s) {
        bool one = value.IsSequence() && value.size() == 4 && value[0].IsScalar();
        if (!value.IsSequence() || value.size() == 0 || one)
            return error(value, "mask is a list of rectangles, as [[0, 0, 40, 18]] or [[0, 0, 40, 18], [120, 0, 40, 18]]");
        if (value.size() > MAX_MASKS) return error(value, "mask has at most " + std::to_string(MAX_MASKS) + " rectangles");
        for (const YAML::Node &m : value) {
            Region r;
            region(m, &r, "mask");
            // A rectangle that was refused is pushed too, as a default Region; its error makes
            // step() return false, so the list is not used.
            s->masks.push_back(r);
        }
    }

    // A path names its PNG file; a name alone stands for the golden kept
    // for it beside the scenario.
    void golden(const std::string &what, const YAML::Node &value, std::string v, Step *s) {
        if (v.size() > 4 && v.compare(v.size() - 4, 4, ".png") == 0) {
            // Written with --update, the pictures of a failure beside it.
            if (inside(what, value, &v)) s->path = v;
            return;
        }
        // The allowed characters have no slash, so a name can't lead into another folder.
        if (v.empty() || v.size() > 64 || v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                                 std::string::npos || v[0] == '.')
            return error(value, what + " is a PNG file (NAME.png) or a name of up to 64 letters, digits, '-', '_' and '.', "
                                "not starting with '.', for its golden in the scenario's -snapshots folder; not " + v);
        s->golden_name = v;
    }

    // One item of the steps: its step, its fields, their defaults, and
    // the checks of the whole.
    bool step(const YAML::Node &item, Step *s) {
        if (!single_entry(item)) return false;
        YAML::Node key = item.begin()->first, value = item.begin()->second;
        const StepSpec *form = step_form(key, s);
        if (!form) return false;
        // failed_ covers the whole file and stays set after an earlier bad step, so this step is
        // judged by whether the error text grew while it was read.
        size_t errors_before = errors_->size();
        std::set<std::string> given;
        // False means that no field could be read, so the checks below would only add errors that
        // follow from the first.
        if (!fields(*form, key, value, s, &given)) return false;
        for (auto &f : form->fields)
            if (f.required && !given.count(f.name))
                error(key, std::string(form->word) + " needs its " + f.name);
        // A step whose every field may go unsaid needs one of them said.
        bool any_required = false;
        for (auto &f : form->fields) any_required |= f.required;
        if (!any_required && given.empty()) error(key, s->word + " needs one of " + field_words(*form));
        check_values(value, *s);
        // Defaults go through field() as values from the file do, so a default in the table must
        // pass the same checks. given still holds only what the file itself said, and check_values
        // has already run.
        for (auto &f : form->fields)
            if (f.default_value && !given.count(f.name)) field(*form, f, YAML::Node(f.default_value), s);
        return errors_->size() == errors_before;
    }

    // A step is one map entry: STEP: VALUE.
    bool single_entry(const YAML::Node &item) {
        if (item.IsMap() && item.size() == 1) return true;
        std::string found;
        if (item.IsMap())
            for (auto it = item.begin(); it != item.end(); ++it)
                found += (found.empty() ? "" : ", ") + it->first.as<std::string>("?");
        error(item, "a step is one of " + step_words() + ", with its value" +
                        (found.empty() ? std::string() : "; this one has " + found));
        return false;
    }

    // The step the key names, with the step's word, line and kind set.
    const StepSpec *step_form(const YAML::Node &key, Step *s) {
        std::string word = key.IsScalar() ? key.Scalar() : "";
        s->line = line(key);
        s->word = word;
        const StepSpec *form = find_step(word);
        if (!form) {
            error(key, "no step is called " + (word.empty() ? std::string("that") : word) + "; the steps are " +
                           step_words());
            return nullptr;
        }
        s->kind = form->kind;
        return form;
    }

    // The fields given, as a map or as the step's main value alone, into
    // the step, their names into given; false when the value is neither.
    bool fields(const StepSpec &form, const YAML::Node &key, const YAML::Node &value, Step *s,
                std::set<std::string> *given) {
        // A plain step's main value is the first field of its form, so the order of the fields in
        // the table matters; main stays null for a step that takes only a map.
        const char *main = form.plain ? form.fields[0].name : nullptr;
        if (value.IsMap()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                std::string name = it->first.IsScalar() ? it->first.Scalar() : "";
                const FieldSpec *f = find_field(form, name);
                if (!f) {
                    error(it->first, std::string(form.word) + " has no field " + (name.empty() ? "like that" : name) +
                                         "; its fields are " + field_words(form));
                    continue;
                }
                // yaml-cpp keeps both entries of a repeated key, so the repeat is caught here and
                // the first value stays. The name goes in before its value is checked: a required
                // field with a bad value is then not also reported as missing.
                if (!given->insert(name).second) {
                    error(it->first, std::string(form.word) + "'s " + name + " is given twice");
                    continue;
                }
                field(form, *f, it->second, s);
            }
            return true;
        }
        if (value.IsScalar() && main) {
            field(form, form.fields[0], value, s);
            given->insert(main);
            return true;
        }
        // Catches a missing value, and a scalar or a list given to a step without a main field.
        // Only a list given to a plain step goes on to the last error.
        if (value.IsNull() || !main) {
            // A bare # starts a comment and a bare * an alias, which leaves
            // no value: the likeliest reason a key or a text is missing.
            const FieldSpec &first = form.fields[0];
            if (main)
                error(key, std::string(form.word) + " needs its " + main +
                               " (YAML reads a bare # as a comment: write \"#\" and \"*\")");
            else
                error(key, std::string(form.word) + " takes a map of " + field_words(form) + ", as {" + first.name +
                               ": " + (first.words[0] ? first.words[0] : "...") + "}");
            return false;
        }
        error(value, std::string(form.word) + " takes its " + main + " or a map of " + field_words(form));
        return false;
    }

    // What a step's values must be together: a text matched within one
    // line, a text its entry can type.
    void check_values(const YAML::Node &value, const Step &s) {
        bool matches = s.kind == StepKind::WaitText || s.kind == StepKind::ExpectText ||
                       s.kind == StepKind::WaitOutput || s.kind == StepKind::ExpectOutput;
        if (matches && s.text.find('\n') != std::string::npos)
            error(value, s.word + "'s text is matched within one line, and this one holds a line feed");
        if (s.kind == StepKind::Type && !s.text.empty()) {
            // As the phone's API would refuse it, but before anything runs.
            bool alphabet;
            std::vector<Tap> taps;
            // Run only for its verdict: the taps and the alphabet are dropped, and a text in bad
            // is the reason the entry can't take it.
            std::string bad = plan_typing(s.text, s.entry, &alphabet, &taps);
            if (!bad.empty()) error(value, "type \"" + s.text + "\": " + bad);
        }
    }

private:
    std::string file_;
    std::string *errors_;
    // Once set it stays set, and load_scenario returns its opposite.
    bool failed_ = false;
};

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// Made from the checked step, so it shows values as stored: a delay written as 2s reads "delay
// 2000 ms". Optional parts appear only when set.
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

// Returns true only when this call added no error. On failure out may be partly filled, with the
// steps that passed before or after a bad one, so the caller must not run it. errors is appended
// to, not cleared.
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
    // "t/menu.yaml" gives "t", "/menu.yaml" gives "/" because the slash itself is kept, and
    // "menu.yaml" gives ".".
    out->dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // Cuts at the last dot, so menu.long.yaml is named menu.long; a file without a dot keeps its
    // whole name. A name key below replaces it.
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
            // A step that fails is left out and the loop goes on, so the errors of the steps after
            // it are reported in the same load.
            if (l.step(item, &s)) {
                // base is the file's own name, which a name key doesn't change, so renaming the
                // scenario inside the file leaves its goldens where they are.
                if (!s.golden_name.empty()) s.path = named_golden(base, s.golden_name);
                s.summary = summary(s);
                out->steps.push_back(s);
            }
        }
    }
    // Asks the Loader and not errors, which may have held text before this call.
    return !l.failed();
}
