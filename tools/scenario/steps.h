// A scenario as loaded: its steps, each with the line it stands on, and
// the comparison of a screen with its golden picture.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "picture.h"

// Where on the display a picture is compared: a named area or a rectangle.
struct Region {
    std::string name = "whole";  // whole, title, content, notify; "" for x, y, w, h
    int x = 0, y = 0, w = 160, h = 128;
    std::string describe() const;
};

enum class StepKind {
    Tap, Press, Release, Hold, Type, Delay, Advance, WaitText, ExpectText, ExpectState, Screenshot, ExpectScreen,
    WaitOutput, ExpectOutput
};

// A step as loaded. Its fields' defaults are those of the steps' table
// (step_table.cpp), which the loader gives every field not written.
struct Step {
    StepKind kind;
    std::string word;  // as written: "wait-text"
    int line = 0;
    std::string key, text, entry, path;  // path: the screenshot or the golden, as the file names it
    std::string stream;                  // wait-output, expect-output: stdout, stderr, "" both
    int64_t ms = 0;                      // hold for, delay, advance by, wait-text's and expect-screen's timeout
    bool absent = false, selected = false;
    std::string power, dot_current, backlight;  // expect-state: "" is not checked
    Region region;
    std::vector<Region> masks;  // left out of the comparison: what changes by itself (a clock)
    long tolerance = 0;  // per channel, 0 to 255
    long pixels = -1;   // allowed to differ; -1 not given
    double ratio = -1;  // of the pixels compared, the share allowed to differ; -1 not given
    std::string golden_name;  // expect-screen NAME: the golden is path, derived from the scenario's file
    std::string summary;  // the step as a message names it: wait-text "Ready"
};

struct Scenario {
    std::string file;  // as given
    std::string dir;   // paths in it are relative to this
    std::string name;
    std::string clock;   // "virtual" or "real" when the file asks for one, else ""
    int clock_line = 0;  // where it does
    std::string key;   // its folder under --artifacts: the file's name, unless another file of the run has it
    std::vector<Step> steps;
};

// Loads and checks a scenario file; false with "file:line: why" lines.
bool load_scenario(const std::string &file, Scenario *out, std::string *errors);

// The rectangle of a region on the golden picture (where the notify bar
// is found); false with the reason when it has none there.
bool place_region(const Region &r, const Picture &golden, Region *placed, std::string *why);

// Where a named golden lives: beside the scenario, in a folder named after
// it: tests/login.yaml's "idle" is tests/login-snapshots/idle.png.
std::string named_golden(const std::string &scenario_file, const std::string &name);

struct Comparison {
    long compared = 0;   // pixels in the region and under no mask
    long differing = 0;  // of them, those with a channel beyond the tolerance
    Region around;       // the rectangle around them, when there are any
    int worst = 0;       // the largest difference of a channel among them
    Picture diff;        // the actual picture dimmed, the differing pixels marked
};
// The pixels of the region, less the masks, that differ by more than
// tolerance in red, green or blue; golden and actual are of one size.
Comparison compare_screens(const Picture &golden, const Picture &actual, const Region &placed, int tolerance,
                           const std::vector<Region> &masks = {});
// How many differing pixels the step allows of those compared: pixels,
// the ratio's share, the fewer of the two when both are given, else none.
long allowed_pixels(const Step &s, long compared);
// The colour the diff marks a differing pixel with; no dimmed pixel has it.
extern const uint8_t DIFF_MARK[3];
