// Scenarios need yaml-cpp, which a build without it (the phone's, where
// Debian has no yaml-cpp for it beside the desktop's) goes without.

#include <stdio.h>

#include "scenario.h"

std::string scenario_help() { return "This build runs no scenarios: it was built without yaml-cpp (libyaml-cpp-dev).\n"; }

int run_scenarios(const std::vector<std::string> &, const ScenarioOptions &) {
    fprintf(stderr, "uictl: scenarios are not in this build, which was made without yaml-cpp (libyaml-cpp-dev); "
                    "run them from a desktop build\n");
    return 2;
}

bool scenarios_ask_virtual_time(const std::vector<std::string> &) { return false; }

int default_jobs() { return 1; }

int run_scenario_jobs(const std::vector<std::string> &files, const ScenarioOptions &o, const PhoneJobs &) {
    return run_scenarios(files, o);
}
