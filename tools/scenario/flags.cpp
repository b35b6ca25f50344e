// The scenario runner's options, taken alike by uictl scenario and
// uisvr-emu --scenario.

#include <stdlib.h>

#include "scenario.h"

bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why) {
    for (size_t i = 0; i < args.size();) {
        const std::string &a = args[i];
        std::string *value = a == "--artifacts" ? &o->artifacts : a == "--junit" ? &o->junit
                           : a == "--record"    ? &o->record
                           : a == "--phone"     ? &o->phone
                           : a == "--results"   ? &o->results
                                                : nullptr;
        if (a == "--update" || a == "--virtual-time") {
            (a == "--update" ? o->update : o->virtual_time) = true;
            args.erase(args.begin() + (long)i);
        } else if (a == "--jobs" || a == "--shard") {
            std::string v = i + 1 < args.size() ? args[i + 1] : "";
            char *end;
            if (a == "--jobs") {
                long n = strtol(v.c_str(), &end, 10);
                if (v.empty() || *end || n < 1 || n > 256) {
                    *why = "--jobs takes the number of phones, 1 to 256, not " + (v.empty() ? "nothing" : v);
                    return false;
                }
                o->jobs = (int)n;
            } else {
                long k = strtol(v.c_str(), &end, 10), n = *end == '/' ? strtol(end + 1, &end, 10) : 0;
                if (v.empty() || *end || v[0] < '0' || v[0] > '9' || n < 1 || n > 1000 || k < 1 || k > n) {
                    *why = "--shard takes K/N, the K-th of N slices (1 <= K <= N), not " + (v.empty() ? "nothing" : v);
                    return false;
                }
                o->shard = (int)k;
                o->shards = (int)n;
            }
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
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
