// Scenarios: a test of a call application written as a list of steps (keys,
// typing, waits, checks of the text, the state and the picture), run
// against the emulated phone's HTTP API. uictl scenario and uisvr-emu
// --scenario both run them through here.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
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
    std::string report;     // an HTML report of the run in this directory, when given
    std::vector<std::string> fail_output;  // the application writing any of these fails its scenario
    bool update = false;    // expect-screen writes its golden where it is missing or differs
    std::string grep;       // run only the scenarios whose name matches (extended, any case)
    int retries = 0;        // a failed scenario runs again up to this often; a pass then is flaky
    int64_t timeout_ms = 0; // the whole run's, 0 none; exit status 3 when it passes
    // When the whole run began (uisvr-emu counts the phone's start-up in);
    // the epoch: when run_scenarios is called.
    std::chrono::steady_clock::time_point started{};
    bool virtual_time = false;  // the phone must run on its own clock (a phone started for the run does)
    // A phone's part of a run on several (--results FILE): each scenario's
    // result as data, for the run that merges them; the report's parts go
    // into --report DIR, whose index that run writes.
    std::string results;
    int jobs = 0;               // phones at once (--jobs N; 0: not asked for)
    int shard = 0, shards = 0;  // --shard K/N: the K-th of N slices of the files (0: all)
    // Set from elsewhere to end the run early (it then counts as failed).
    const std::atomic<bool> *cancel = nullptr;
    // Called before a failed scenario runs again (uisvr-emu starts the
    // application afresh); false with the reason ends the retries.
    std::function<bool(std::string *why)> before_retry;
    // Each file's place in the whole run, which orders the report's parts
    // (a runner that shares the files out among phones gives it); default
    // their order here.
    std::vector<size_t> file_order;
};

// Exit statuses of a run.
enum { SCENARIOS_PASSED = 0, SCENARIOS_FAILED = 1, SCENARIOS_NOT_RUN = 2, SCENARIOS_TIMED_OUT = 3 };

// Takes --artifacts DIR, --junit FILE, --record FILE, --report DIR,
// --grep PATTERN, --retries N, --timeout DURATION, --fail-output TEXT (any
// number), --update, --virtual-time, --results FILE, --order N,N,...,
// --jobs N and --shard K/N out of args; false with the reason when one
// lacks its value or has a bad one.
bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why);

// "500ms", "2s", "1.5s", "1min" in milliseconds; -1 when it is none (a
// number without its unit among them).
int64_t scenario_duration_ms(const std::string &v);

// Loads every file, then runs each scenario in turn, its steps in order
// until one fails. Says what happens on standard output and each failure
// on standard error. SCENARIOS_PASSED when every scenario passed (some
// perhaps on a retry), SCENARIOS_FAILED when a step failed,
// SCENARIOS_NOT_RUN when a file does not load, no scenario matches --grep
// or no phone answers (nothing is run then), SCENARIOS_TIMED_OUT when the
// run's --timeout passed.
int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o);

// DIR/index.html of the report in DIR, made from the scenarios' parts in
// its sub-folders (DIR/NNNN-NAME/result.json), in the order of their
// names; false with the reason. run_scenarios calls it; a runner that
// gathers the parts of several runs into one directory calls it again.
bool write_report_index(const std::string &dir, std::string *why);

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

// The indices of the names that match --grep PATTERN (an extended regular
// expression, any case; every name when it is empty). False, with what
// uictl says on standard error, when the pattern is none or matches none.
bool scenarios_named(const std::string &grep, const std::vector<std::string> &names, std::vector<size_t> *chosen);

// The scenario format, for --help.
std::string scenario_help();
