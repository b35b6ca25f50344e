// The scenario runner's options, taken alike by uictl scenario and
// uisvr-emu --scenario.

#include "scenario.h"

bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why) {
    for (size_t i = 0; i < args.size();) {
        const std::string &a = args[i];
        std::string *value = a == "--artifacts" ? &o->artifacts : a == "--junit" ? &o->junit
                           : a == "--record"    ? &o->record
                           : a == "--phone"     ? &o->phone
                                                : nullptr;
        if (a == "--fail-output") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                *why = a + " needs the text that fails a scenario when the application prints it";
                return false;
            }
            o->fail_output.push_back(args[i + 1]);
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
        } else if (a == "--update") {
            o->update = true;
            args.erase(args.begin() + (long)i);
        } else if (value) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                *why = a + " needs its value";
                return false;
            }
            *value = args[i + 1];
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
        } else {
            i++;
        }
    }
    return true;
}
