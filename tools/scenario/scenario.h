// Scenarios: a test of a call application written as a list of steps (keys,
// typing, waits, checks of the text, the state and the picture), run
// against the emulated phone's HTTP API. uictl scenario and uisvr-emu
// --scenario both run them through here.
#pragma once

#include <atomic>
#include <string>
#include <vector>

struct ScenarioOptions {
    std::string phone = "http://127.0.0.1:8160";
    std::string phone_from;  // how the phone was chosen, for messages: "from --root DIR", "the default"
    std::string root;        // the phone root named (uictl --root), for messages
    std::string token;      // shown to the phone as a bearer token, when it asks for one
    std::string artifacts;  // where failures leave their pictures; "" beside the goldens and scenarios
    std::string junit;      // a JUnit XML report, when given
    std::string record;     // the whole run as an animated WebP, when given
    bool update = false;    // expect-screen writes its golden instead of comparing
    std::vector<std::string> fail_output;  // the application printing any of these fails its scenario
    // Set from elsewhere to end the run early (it then counts as failed).
    const std::atomic<bool> *cancel = nullptr;
};

// Takes --artifacts DIR, --junit FILE, --record FILE, --fail-output TEXT
// (any number) and --update out of args; false with the reason when one
// lacks its value.
bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why);

// Loads every file, then runs each scenario in turn, its steps in order
// until one fails. Says what happens on standard output and each failure
// on standard error. 0 when every scenario passed, 1 when a step failed,
// 2 when a file does not load or no phone answers (nothing is run then).
int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o);

// The scenario format, for --help.
extern const char SCENARIO_HELP[];
