// Lines that every event of one kind would repeat (a packet dropped at a
// full queue, a write to a client that has gone, a failing driver call):
// the first is written, then at most one summary a second with the count
// of those held back.
#pragma once

#include <stdint.h>

#include "core/trace.h"

struct log_limit {
    // The site of the line held back (trace_site_of its entry). The summary
    // goes to the debug log at its level, label, source and line, or to
    // standard error for a line written to a stream.
    trace_site site;
    const char *what;  // the summary reads "<what>: <n> more"

    int64_t quiet_until_ms = 0;  // lines of this kind are held back until then
    int32_t held = 0;
    log_limit *next_held = nullptr;  // the kinds with lines held back
    int32_t listed = 0;
};

// Non-zero when this occurrence is to be written now, by the caller; zero
// when it only counts towards the next summary.
int log_limit_pass(log_limit *kind);
