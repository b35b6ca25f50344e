// The scenario runner's options, taken alike by uictl scenario and
// uisvr-emu --scenario.

#include <ctype.h>
#include <math.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "scenario.h"

// Takes the scenario options out of an argument list, leaving the rest for the caller, and picks
// scenarios by name. take_scenario_flags walks the arguments and hands values with a format of
// their own to the take_ helpers, which fill ScenarioOptions or return false with a message in
// *why. --timeout gets its milliseconds from scenario_duration_ms, which gives -1 for text it
// can't read and one more than a day for anything longer than a day. scenarios_named works on
// names already loaded and prints its own errors.
int64_t scenario_duration_ms(const std::string &v) {
    const int64_t MAX_MS = 24 * 3600 * 1000;  // as far as the phone's clock moves at once; beyond any other use
    const char *p = v.c_str();
    char *end;
    // strtod alone would also take leading blanks, a sign, "inf" or "nan", so the first character
    // must be a digit or a point.
    if (!*p || !(isdigit((unsigned char)*p) || *p == '.')) return -1;
    double n = strtod(p, &end);
    std::string unit = end;
    // The unit is all that follows the number, so "90" and "90 s" are both refused, while "1.5min"
    // gives 1.5 * 60000 = 90000.
    double scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "min" ? 60000 : -1;
    if (scale < 0 || !isfinite(n)) return -1;
    double ms = n * scale;
    // Checked before rounding, since a huge double has no int64_t value: 2000min is 120000000 ms
    // and comes back as 86400001.
    if (ms > (double)MAX_MS) return MAX_MS + 1;  // more than anyone asks for
    return (int64_t)llround(ms);
}

// Fills *chosen with indices into names, in their order; an empty grep chooses them all. The
// pattern may match anywhere in a name, in either case. False means a bad pattern or no match,
// already reported on standard error.
bool scenarios_named(const std::string &grep, const std::vector<std::string> &names, std::vector<size_t> *chosen) {
    chosen->clear();
    if (grep.empty()) {
        for (size_t i = 0; i < names.size(); i++) chosen->push_back(i);
        return true;
    }
    regex_t re;
    int bad = regcomp(&re, grep.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (bad) {
        char msg[256];
        regerror(bad, &re, msg, sizeof msg);
        fprintf(stderr, "uictl: --grep %s: %s\n", grep.c_str(), msg);
        return false;
    }
    std::string listed;
    for (size_t i = 0; i < names.size(); i++) {
        listed += (listed.empty() ? "" : ", ") + ("\"" + names[i] + "\"");
        if (regexec(&re, names[i].c_str(), 0, nullptr, 0) == 0) chosen->push_back(i);
    }
    regfree(&re);
    if (chosen->empty()) {
        fprintf(stderr, "uictl: no scenario's name matches --grep %s; their names are %s\n", grep.c_str(), listed.c_str());
        return false;
    }
    return true;
}

namespace {

// --order N,N,...: a phone's files' places in a run on several.
bool take_order(const std::string &v, ScenarioOptions *o, std::string *why) {
    o->file_order.clear();
    // For "0,3,6" the pieces start at 0, 2 and 4; the last ends at the text's end, 5, so at
    // becomes 6 and the loop stops. An empty value gives an empty list and no error.
    for (size_t at = 0; at < v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        std::string n = v.substr(at, comma - at);
        // Nine digits at most keep atol in range even where long has 32 bits.
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
            *why = "--order takes the files' places, as 0,3,6, not " + v;
            return false;
        }
        o->file_order.push_back((size_t)atol(n.c_str()));
        at = comma + 1;
    }
    return true;
}

bool take_jobs(const std::string &v, ScenarioOptions *o, std::string *why) {
    char *end;
    long n = strtol(v.c_str(), &end, 10);
    // *end refuses trailing text such as "4x"; a number too large for long comes back as LONG_MAX
    // and fails the upper bound.
    if (v.empty() || *end || n < 1 || n > 256) {
        *why = "--jobs takes the number of phones, 1 to 256, not " + (v.empty() ? "nothing" : v);
        return false;
    }
    o->jobs = (int)n;
    return true;
}

bool take_shard(const std::string &v, ScenarioOptions *o, std::string *why) {
    char *end;
    // For "2/5" the first strtol stops at the slash with k = 2, and the second reads n = 5 and
    // moves end to the terminator. Without a slash n stays 0 and is refused below.
    long k = strtol(v.c_str(), &end, 10), n = *end == '/' ? strtol(end + 1, &end, 10) : 0;
    if (v.empty() || *end || v[0] < '0' || v[0] > '9' || n < 1 || n > 1000 || k < 1 || k > n) {
        *why = "--shard takes K/N, the K-th of N slices (1 <= K <= N), not " + (v.empty() ? "nothing" : v);
        return false;
    }
    o->shard = (int)k;
    o->shards = (int)n;
    return true;
}

// --retries and --timeout, read once every flag is taken.
bool take_retries_and_timeout(const std::string &retries, const std::string &timeout, ScenarioOptions *o,
                              std::string *why) {
    if (!retries.empty()) {
        if (retries.size() > 2 || retries.find_first_not_of("0123456789") != std::string::npos || atoi(retries.c_str()) > 10) {
            *why = "--retries takes a number from 0 to 10, not " + retries;
            return false;
        }
        o->retries = atoi(retries.c_str());
    }
    if (!timeout.empty()) {
        o->timeout_ms = scenario_duration_ms(timeout);
        // Covers both the -1 of unreadable text and a time that rounds to nothing, as 0.4ms does.
        // timeout_ms is already overwritten here, so the options are not to be used after a false.
        if (o->timeout_ms <= 0) {
            *why = "--timeout takes the whole run's time with its unit, as 90s or 10min, not " + timeout;
            return false;
        }
    }
    return true;
}

}  // namespace

// Edits args in place: flags and their values go, everything else stays in order. On false both
// args and *o may be half changed. A repeated --fail-output adds a text, while for the other flags
// with a value the last one counts.
bool take_scenario_flags(std::vector<std::string> &args, ScenarioOptions *o, std::string *why) {
    std::string retries, timeout;
    // No step in the loop header: after an erase, i already stands on the next argument.
    for (size_t i = 0; i < args.size();) {
        // A reference into args, which an erase makes stand for other text, so each branch uses it
        // before erasing.
        const std::string &a = args[i];
        std::string *value = a == "--artifacts" ? &o->artifacts : a == "--junit" ? &o->junit
                           : a == "--record"    ? &o->record
                           : a == "--report"    ? &o->report
                           : a == "--grep"      ? &o->grep
                           : a == "--retries"   ? &retries
                           : a == "--timeout"   ? &timeout
                           : a == "--phone"     ? &o->phone
                           : a == "--results"   ? &o->results
                                                : nullptr;
        // A copy, so it outlives the erase. Empty stands for a missing value too, and refusing it
        // ensures that there are two elements to erase.
        std::string next = i + 1 < args.size() ? args[i + 1] : "";
        if (a == "--fail-output") {
            if (next.empty()) {
                *why = a + " needs the text that fails a scenario when the application prints it";
                return false;
            }
            o->fail_output.push_back(next);
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
        } else if (a == "--update" || a == "--virtual-time") {
            (a == "--update" ? o->update : o->virtual_time) = true;
            args.erase(args.begin() + (long)i);
        } else if (a == "--order") {
            if (!take_order(next, o, why)) return false;
            // --order may be the last argument, as take_order accepts an empty value; the bound
            // keeps the erase inside the list.
            args.erase(args.begin() + (long)i, args.begin() + (long)std::min(i + 2, args.size()));
        } else if (a == "--jobs" || a == "--shard") {
            if (!(a == "--jobs" ? take_jobs(next, o, why) : take_shard(next, o, why))) return false;
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
        } else if (value) {
            if (next.empty()) {
                *why = a + " needs its value";
                return false;
            }
            *value = next;
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
        } else {
            i++;
        }
    }
    return take_retries_and_timeout(retries, timeout, o, why);
}
