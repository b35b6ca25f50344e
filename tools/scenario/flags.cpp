// The scenario runner's options, taken alike by uictl scenario and
// uisvr-emu --scenario.

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

#include "scenario.h"

int64_t scenario_duration_ms(const std::string &v) {
    const int64_t MAX_MS = 24 * 3600 * 1000;  // beyond any use: refused by whoever asks for less
    const char *p = v.c_str();
    char *end;
    if (!*p || !(isdigit((unsigned char)*p) || *p == '.')) return -1;
    double n = strtod(p, &end);
    std::string unit = end;
    double scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "min" ? 60000 : -1;
    if (scale < 0 || !isfinite(n)) return -1;
    double ms = n * scale;
    if (ms > (double)MAX_MS) return MAX_MS;
    return (int64_t)llround(ms);
}

bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why) {
    std::string retries, timeout;
    for (size_t i = 0; i < args.size();) {
        const std::string &a = args[i];
        std::string *value = a == "--artifacts" ? &o->artifacts : a == "--junit" ? &o->junit
                           : a == "--record"    ? &o->record
                           : a == "--report"    ? &o->report
                           : a == "--grep"      ? &o->grep
                           : a == "--retries"   ? &retries
                           : a == "--timeout"   ? &timeout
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
    if (!retries.empty()) {
        if (retries.size() > 2 || retries.find_first_not_of("0123456789") != std::string::npos || atoi(retries.c_str()) > 10) {
            *why = "--retries takes a number from 0 to 10, not " + retries;
            return false;
        }
        o->retries = atoi(retries.c_str());
    }
    if (!timeout.empty()) {
        o->timeout_ms = scenario_duration_ms(timeout);
        if (o->timeout_ms <= 0) {
            *why = "--timeout takes the whole run's time with its unit, as 90s or 10min, not " + timeout;
            return false;
        }
    }
    return true;
}
