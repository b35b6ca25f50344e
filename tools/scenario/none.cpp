// Scenarios need yaml-cpp, which a build without it (the phone's, where
// Debian has no yaml-cpp for it beside the desktop's) goes without.

#include <stdio.h>

#include "scenario.h"

const char SCENARIO_HELP[] = "This build runs no scenarios: it was built without yaml-cpp (libyaml-cpp-dev).\n";

int run_scenarios(const std::vector<std::string> &, const ScenarioOptions &) {
    fprintf(stderr, "uictl: scenarios are not in this build, which was made without yaml-cpp (libyaml-cpp-dev); "
                    "run them from a desktop build\n");
    return 2;
}
