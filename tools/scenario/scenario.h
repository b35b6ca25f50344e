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
    std::string token;      // shown to the phone as a bearer token, when it asks for one
    std::string artifacts;  // where failures leave their pictures; "" beside the goldens and scenarios
    std::string junit;      // a JUnit XML report, when given
    std::string record;     // the whole run as an animated WebP, when given
    bool update = false;    // expect-screen writes its golden instead of comparing
    bool virtual_time = false;  // the phone must run on its own clock (a phone started for the run does)
    std::string results;    // each scenario's result as JSON, for a run that merges several phones'
    int jobs = 0;           // phones at once (--jobs N; 0: not asked for)
    int shard = 0, shards = 0;  // --shard K/N: the K-th of N slices of the files (0: all)
    // Set from elsewhere to end the run early (it then counts as failed).
    const std::atomic<bool> *cancel = nullptr;
};

// Takes --artifacts DIR, --junit FILE, --record FILE, --update,
// --virtual-time, --results FILE, --jobs N and --shard K/N out of args;
// false with the reason when one lacks its value or has a wrong one.
bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why);

// Loads every file, then runs each scenario in turn, its steps in order
// until one fails. Says what happens on standard output and each failure
// on standard error. 0 when every scenario passed, 1 when a step failed,
// 2 when a file does not load or no phone answers (nothing is run then).
int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o);

// Whether every file asks for the phone's own clock (clock: virtual); false
// when one does not, or does not load (the run then says why).
bool scenarios_ask_virtual_time(const std::vector<std::string> &files);

// How a run on several phones starts them: the emulator program, where
// their roots go (DIR/job-1, ...) and what each is started with besides
// its root, port, scenarios and results (--app, --server, --virtual-time,
// and the runner's own flags that each phone's run takes).
struct PhoneJobs {
    std::string emulator;
    std::string roots;
    std::vector<std::string> phone_args;
};
// The number of phones when --jobs does not say: half the processors.
int default_jobs();
// Runs the files (or the --shard slice of them) on o.jobs phones at once,
// each file on one of them, each phone its own emulator process: results
// in file order, one JUnit report, the status as run_scenarios gives it.
int run_scenario_jobs(const std::vector<std::string> &files, const ScenarioOptions &o, const PhoneJobs &phones);

// The scenario format, for --help.
extern const char SCENARIO_HELP[];
