// The scenario steps, their fields and what they do (step_table.h).

#include "step_table.h"

#include <string.h>

namespace {

// Holds the table of steps and derives the help from it, so that a default or bound is written
// once. Small builders fill the field entries, step_specs owns the finished table, and the two
// finders look entries up by word or name. For the list, step_groups gathers neighbouring steps
// that read alike, step_help fills in the placeholders, and step_list_help lays the result out in
// columns. The pointers handed around all lead into that one table, which is built on first use
// and not changed here.
const int64_t MAX_MS = 3600 * 1000;
const int64_t MAX_WAIT_MS = 60000;                  // as long as the phone's API waits
const int64_t MAX_ADVANCE_MS = 24LL * 3600 * 1000;  // as far as the phone's clock moves at once
const long MAX_PIXELS = 160 * 128;

// The base for the other builders: no default, no bound, no destination. The values follow the
// order of FieldSpec's members, so a member added or moved there must be matched here.
FieldSpec field(const char *name, FieldType type, bool required) {
    return {name, type, required, nullptr, 0, nullptr, nullptr, nullptr, {nullptr, nullptr}};
}
FieldSpec text(const char *name, std::string Step::*to, FieldType type = FieldType::Text) {
    FieldSpec f = field(name, type, true);
    f.text = to;
    return f;
}
// Optional, so leaving it out keeps the Step member's own initial value, an empty string.
FieldSpec word(const char *name, std::string Step::*to, const char *a, const char *b) {
    FieldSpec f = field(name, FieldType::Word, false);
    f.text = to;
    f.words[0] = a;
    f.words[1] = b;
    return f;
}
// Required exactly when it has no default. No Step member is named in the entry, unlike for text,
// flags and counts, so the table alone does not tell where the value goes.
FieldSpec duration(const char *name, int64_t max, const char *default_value = nullptr) {
    FieldSpec f = field(name, FieldType::Duration, !default_value);
    f.default_value = default_value;
    f.max = max;
    return f;
}
FieldSpec flag(const char *name, bool Step::*to) {
    FieldSpec f = field(name, FieldType::Flag, false);
    f.flag = to;
    return f;
}
// Without a default an absent count stays distinguishable: pixels then keeps Step's -1, which
// allowed_pixels reads as not given.
FieldSpec count(const char *name, long Step::*to, long max, const char *default_value = nullptr) {
    FieldSpec f = field(name, FieldType::Count, false);
    f.count = to;
    f.max = max;
    f.default_value = default_value;
    return f;
}
FieldSpec with_default(FieldSpec f, const char *default_value) {
    f.default_value = default_value;
    return f;
}

const char KEY_HELP[] = "a key by name or label (1, #, OK, Call, Menu, ...)";

}  // namespace

// Order carries meaning twice. A plain step's lone value goes to its first field, so that one must
// stay in front; and step_groups joins only neighbours, so tap, press and release must stay
// together to share one entry. The static vector lives until the program ends, which keeps
// pointers to its entries valid.
const std::vector<StepSpec> &step_specs() {
    static const std::vector<StepSpec> all = {
        {"tap", StepKind::Tap, true, {text("key", &Step::key)}, KEY_HELP},
        {"press", StepKind::Press, true, {text("key", &Step::key)}, KEY_HELP},
        {"release", StepKind::Release, true, {text("key", &Step::key)}, KEY_HELP},
        {"hold", StepKind::Hold, true, {text("key", &Step::key), duration("for", MAX_MS)},
         "press, wait for the duration, release"},
        {"type", StepKind::Type, true, {text("text", &Step::text), word("entry", &Step::entry, "dtmf", "alphabet")},
         "as a user types: entry dtmf (digits) or alphabet (multi-tap)"},
        {"delay", StepKind::Delay, true, {duration("for", MAX_MS)}, "wait this long"},
        {"advance", StepKind::Advance, true, {duration("by", MAX_ADVANCE_MS)},
         "move the phone's own clock on (at most {by.max}); the phone\n"
         "runs every timer due on the way, each at its time"},
        {"wait-text", StepKind::WaitText, true,
         {text("text", &Step::text), duration("timeout", MAX_WAIT_MS, "5s"), flag("selected", &Step::selected)},
         "until the display shows the text (timeout {timeout}, at most {timeout.max};\n"
         "selected: true, on a menu's selected line)"},
        {"expect-text", StepKind::ExpectText, true,
         {text("text", &Step::text), flag("absent", &Step::absent), flag("selected", &Step::selected)},
         "the display shows it now (absent: true, does not)"},
        {"wait-output", StepKind::WaitOutput, true,
         {text("text", &Step::text), duration("timeout", MAX_WAIT_MS, "5s"),
          word("stream", &Step::stream, "stdout", "stderr")},
         "until a line the application writes (stream stdout or\n"
         "stderr, default both) holds the text, after the line the last\n"
         "wait-output found (timeout {timeout}, at most {timeout.max})"},
        {"expect-output", StepKind::ExpectOutput, true,
         {text("text", &Step::text), flag("absent", &Step::absent), word("stream", &Step::stream, "stdout", "stderr")},
         "a line of its output in this scenario holds it now"},
        {"expect-state", StepKind::ExpectState, false,
         {word("power", &Step::power, "on", "off"), word("dot-current", &Step::dot_current, "bright", "dim"),
          word("backlight", &Step::backlight, "on", "off")},
         "{power.words}, {dot-current.words}, {backlight.words}"},
        {"screenshot", StepKind::Screenshot, true, {text("path", &Step::path, FieldType::Path)}, "the display as PNG"},
        {"expect-screen", StepKind::ExpectScreen, true,
         {text("golden", &Step::path, FieldType::Golden), with_default(field("region", FieldType::Region, false), "whole"),
          field("mask", FieldType::Masks, false), count("tolerance", &Step::tolerance, 255, "0"),
          count("pixels", &Step::pixels, MAX_PIXELS), field("max-diff-ratio", FieldType::Ratio, false),
          duration("timeout", MAX_WAIT_MS, "2s")},
         "the display, once it holds still, against a golden PNG until\n"
         "it matches (timeout {timeout}): region {region} (default), title,\n"
         "content, notify, [x, y, w, h]; mask [[x, y, w, h], ...] left\n"
         "out; tolerance per channel (0-{tolerance.max}, default {tolerance}); pixels that may\n"
         "differ beyond it (default 0), or max-diff-ratio, their share\n"
         "of those compared (0 to 1; with pixels, both hold). golden is\n"
         "NAME.png, or a NAME alone: SCENARIO-snapshots/NAME.png beside\n"
         "the scenario file (expect-screen: idle)"},
    };
    return all;
}

// The match is exact, case included; nullptr for an unknown word.
const StepSpec *find_step(const std::string &word) {
    for (auto &s : step_specs())
        if (word == s.word) return &s;
    return nullptr;
}

// The result points into step.fields, so it lasts only as long as the step passed in: a copied
// StepSpec must outlive it.
const FieldSpec *find_field(const StepSpec &step, const std::string &name) {
    for (auto &f : step.fields)
        if (name == f.name) return &f;
    return nullptr;
}

std::string bound_text(const FieldSpec &f) {
    if (f.type != FieldType::Duration) return std::to_string(f.max);
    // Whole seconds only: 60000 gives "60s", while a bound of 1500 would read "1s". The day is
    // recognised by its exact value.
    return f.max == MAX_ADVANCE_MS ? "a day" : std::to_string(f.max / 1000) + "s";
}

// Copies the help, replacing each {...}. In wait-text, {timeout} becomes "5s" and {timeout.max}
// "60s"; in expect-state, {power.words} becomes "on|off".
std::string step_help(const StepSpec &step) {
    std::string out;
    for (const char *p = step.help; *p;) {
        const char *close = *p == '{' ? strchr(p, '}') : nullptr;
        // An ordinary character, or a brace that is never closed, is copied as it stands.
        if (!close) {
            out += *p++;
            continue;
        }
        std::string name(p + 1, close), part;
        size_t dot = name.find('.');
        if (dot != std::string::npos) {
            // The part is taken before the name is cut at the dot, since the cut discards it.
            part = name.substr(dot + 1);
            name.resize(dot);
        }
        const FieldSpec *f = find_field(step, name);
        // A placeholder is filled only when the field has that value; a bound of 0 counts as none
        // and leaves the braces in the text.
        if (f && part.empty() && f->default_value) out += f->default_value;
        else if (f && part == "max" && f->max) out += bound_text(*f);
        else if (f && part == "words" && f->words[0]) out += std::string(f->words[0]) + "|" + f->words[1];
        else out.append(p, close + 1);  // left as it is, for the test to find
        p = close + 1;
    }
    return out;
}

std::vector<StepGroup> step_groups() {
    std::vector<StepGroup> groups;
    auto fields = [](const StepSpec &s) {
        std::string w;
        for (auto &f : s.fields) w += std::string(w.empty() ? "" : ", ") + f.name;
        return w;
    };
    for (auto &s : step_specs()) {
        const StepSpec *last = groups.empty() ? nullptr : groups.back().steps.back();
        // Steps join when their help and the names of their fields agree; types, defaults and
        // bounds are not compared. Looking at the last group alone keeps the table's order.
        if (last && !strcmp(last->help, s.help) && fields(*last) == fields(s)) {
            groups.back().steps.push_back(&s);
            continue;
        }
        groups.push_back({{&s}, ""});
    }
    // Heads are made once the groups are complete, as a group can still gain steps during the
    // first pass. Each group has at least one step, so steps[0] exists.
    for (auto &g : groups) {
        for (auto *s : g.steps) g.head += std::string(g.head.empty() ? "" : ", ") + s->word;
        g.head += ": " + fields(*g.steps[0]);
    }
    return groups;
}

std::string step_list_help() {
    // The help in a column of its own, beside its head where that leaves
    // room and below it where not.
    const size_t COLUMN = 32, WIDTH = 100;
    std::string out;
    for (auto &g : step_groups()) {
        std::string help = step_help(*g.steps[0]);
        // Only this line shares a row with the head, so it alone is measured; without a line break
        // the whole help is taken.
        std::string first = help.substr(0, help.find('\n'));
        std::string line = "  " + g.head;
        // Two spaces at least part head and help. "  tap, press, release: key" is 26 long and is
        // padded to 32. The wait-text head is 36, too long for the column, but 36 + 2 + 58 = 96
        // fits within 100, so its help follows on the same row. The expect-screen head leaves no
        // room, and its help starts on the next row.
        if (line.size() + 2 <= COLUMN) line.resize(COLUMN, ' ');
        else if (line.size() + 2 + first.size() <= WIDTH) line += "  ";
        else line += "\n" + std::string(COLUMN, ' ');
        out += line;
        // Later lines are indented to the column even when the first one began further right.
        for (char c : help) out += c == '\n' ? "\n" + std::string(COLUMN, ' ') : std::string(1, c);
        out += "\n";
    }
    return out;
}
