// The scenario steps in one table: each step's word, its fields (what
// kind of value, whether it must be given, its default and its bound) and
// a line on what it does. The loader reads a file by it, --help lists the
// steps from it, and a test holds the manuals' lists of steps to it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "steps.h"

// A field's value as a scenario writes it.
enum class FieldType {
    Text,      // any text but an empty one
    Path,      // a file the run writes, inside the scenario's directory
    Word,      // one of two words
    Duration,  // with its unit: 500ms, 2s, 1min
    Flag,      // true or false
    Count,     // a whole number from 0 to the bound
    Region,    // whole, title, content, notify or a rectangle
    Masks,     // a list of rectangles
    Ratio,     // from 0 to 1
    Golden,    // NAME.png, or a NAME kept beside the scenario
};

struct FieldSpec {
    const char *name;
    FieldType type;
    bool required;
    // Taken when the field is not given, as a scenario would write it;
    // nullptr: none (the field's absence has its own meaning).
    const char *default_value;
    int64_t max;  // a Duration's in ms, a Count's; 0: none of its own
    std::string Step::*text;  // where a Text, Path or Word goes
    bool Step::*flag;         // where a Flag goes
    long Step::*count;        // where a Count goes
    const char *words[2];     // a Word's two values
};

struct StepSpec {
    const char *word;
    StepKind kind;
    bool plain;  // takes the value of its first field alone ("tap: OK"); else a map only
    std::vector<FieldSpec> fields;
    // What it does, for --help: lines that follow one another in its
    // column; {FIELD} stands for the field's default, {FIELD.max} for its
    // bound and {FIELD.words} for its two words.
    const char *help;
};

// Every step, in the order the loader names them.
const std::vector<StepSpec> &step_specs();
const StepSpec *find_step(const std::string &word);
const FieldSpec *find_field(const StepSpec &step, const std::string &name);

// "a day" for a duration of 24 h, "60s" for other durations, "255" for a count.
std::string bound_text(const FieldSpec &f);
// A step's help with its fields' defaults, bounds and words put in.
std::string step_help(const StepSpec &step);

// One entry of the steps' list: the steps that share their fields and
// help ("tap, press, release"), the fields and the help.
struct StepGroup {
    std::vector<const StepSpec *> steps;
    std::string head;  // "tap, press, release: key"
};
std::vector<StepGroup> step_groups();

// The list --help gives: a line or more for each group.
std::string step_list_help();
