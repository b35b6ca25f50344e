// What a scenario's run leaves as data: its JUnit test case and its part
// of the HTML report are both written from it.
#pragma once

#include <stdint.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "steps.h"

// A failed expect-screen: the three pictures and where they differ.
struct ScreenFailure {
    std::string golden;                  // the golden's path
    std::string expected, actual, diff;  // PNG data; expected "" when the golden does not read
    Region compared;                     // the region as placed on the golden
    std::vector<Region> masks;
    Region around;  // the rectangle around the differing pixels
    long differing = 0, allowed = 0;
    int worst = 0;
};

struct StepRecord {
    const Step *step = nullptr;
    std::string status = "not run";  // passed, failed, not run
    double start = 0, seconds = 0;   // from the attempt's start
    std::string screen;              // PNG data of the display as the step ended (with a report)
    int64_t phone_start = -1, phone_end = -1;  // on the phone's time, ms; -1 unknown
    double mark = -1, mark_end = -1;           // where it falls on the recording, s; -1 unknown
    std::string why;                 // a failure's reason
    bool has_screen_failure = false;
    ScreenFailure screen_failure;
};

struct Attempt {
    bool passed = true;
    std::string message;  // file:line: step: why
    double seconds = 0;
    std::vector<StepRecord> steps;
    std::vector<std::string> artifacts;
    std::string recording;       // WebP data of the attempt (with a report)
    double recording_start = 0;  // its first picture, in seconds from the attempt's start
    double recording_seconds = 0;  // its length
    bool has_output = false;     // whether the runner has the application's output,
    std::string output;          // and what it wrote meanwhile
};

struct ScenarioResult {
    const Scenario *scenario = nullptr;
    size_t order = 0;  // the file's place in the whole run
    bool run = false;  // false: never started (the run's timeout passed first, or it could not be run)
    std::string not_run;  // why it never started, when that was not the timeout
    bool error = false;   // and that was the scenario's own fault (its file does not load)
    std::vector<Attempt> attempts;
    double seconds = 0;  // all attempts
    bool passed() const { return run && !attempts.empty() && attempts.back().passed; }
    bool flaky() const { return passed() && attempts.size() > 1; }
    // passed, flaky, failed or not run
    const char *status() const { return !run ? "not run" : flaky() ? "flaky" : passed() ? "passed" : "failed"; }
};

// How a scenario ended, as a run prints it after its name: passed, flaky
// or FAILED with the time, or not run.
void print_scenario_end(const ScenarioResult &r);
// The run's last line: how many passed, were flaky, failed, were not run
// (and why).
void print_summary(const std::vector<ScenarioResult> &results, const std::string &why_not_run);
// One test case a scenario, in the order given.
bool write_junit(const std::string &path, const std::vector<ScenarioResult> &results, double seconds, std::string *why);
// The run's JUnit report (--junit) and, when index, its HTML report's
// index (--report), each saying where it went or why not: status, or
// SCENARIOS_FAILED in place of a pass when one could not be written.
struct ScenarioOptions;
int write_run_reports(const ScenarioOptions &o, const std::vector<ScenarioResult> &results, double seconds, bool index,
                      int status);
// A phone's part of a run on several (--results FILE): each result as
// data, with its file's name; read back by the run that merges them,
// without the steps and pictures (the report's parts are on disk).
bool write_results(const std::string &path, const std::vector<ScenarioResult> &results, std::string *why);
bool read_results(const std::string &path, std::vector<ScenarioResult> *results, std::vector<std::string> *files,
                  std::string *why);

// Writes data to path, making the directories it needs; false with the reason.
bool write_whole(const std::string &path, const std::string &data, std::string *why);

// DIR/NNNN-NAME/: result.json and the pictures of r; false with the reason.
bool write_report_part(const std::string &dir, const ScenarioResult &r, std::string *why);
// Removes the parts and the index an earlier report left in dir (nothing
// else there), so that the new one shows this run alone.
void clear_report(const std::string &dir);
