// What a scenario's run comes to, as data: printed, written into the JUnit
// report, and passed from each phone of a run on several to the run that
// merges them (--results FILE, JSON).
#pragma once

#include <string>
#include <vector>

struct ScenarioResult {
    std::string file, name;
    bool passed = true;
    std::string message;  // file:line: step: why
    std::vector<std::string> artifacts;
    double seconds = 0;
};

// "FILE: NAME", as a run begins a scenario.
void print_scenario_start(const ScenarioResult &r);
// How it ended: the failure and its artifacts on standard error, passed or
// FAILED with the time on standard output.
void print_scenario_end(const ScenarioResult &r);
bool write_junit(const std::string &path, const std::vector<ScenarioResult> &results, double seconds, std::string *why);
bool write_results(const std::string &path, const std::vector<ScenarioResult> &results, std::string *why);
// false with the reason when the file is missing or is no list of results.
bool read_results(const std::string &path, std::vector<ScenarioResult> *results, std::string *why);
// The run's last line: "N scenarios: P passed, F failed".
void print_summary(const std::vector<ScenarioResult> &results);
