#include "core/loglimit.h"

#include <errno.h>
#include <stdio.h>

#include "framework.h"
#include "platform.h"

enum { QUIET_MS = 1000 };

static log_limit *held_kinds;
static timer_handle flush_timer;

static void log_limit_flush(void *context);

static void arm_flush(void) {
    if (!held_kinds) {
        stop_timer(flush_timer);
        return;
    }
    int64_t first = held_kinds->quiet_until_ms;
    for (log_limit *k = held_kinds; k; k = k->next_held)
        if (k->quiet_until_ms < first) first = k->quiet_until_ms;
    if (!flush_timer) flush_timer = create_timer(QUIET_MS, nullptr, log_limit_flush);
    int64_t wait = first - fw_now_ms();
    set_timer_period(flush_timer, wait < 1 ? 1 : (int)wait);
    start_timer(flush_timer, 1);
}

static void summary(const log_limit *k) {
    if (k->site.sink < 1)  // a stream: the summary goes to standard error
        trace<TR_HELD_BACK_STDERR>(k->what, (int)k->held);
    else
        trace_summary<TR_HELD_BACK>(k->site, k->what, (int)k->held);
}

static void log_limit_flush(void *context) {
    (void)context;
    int64_t now = fw_now_ms();
    log_limit **at = &held_kinds;
    while (*at) {
        log_limit *k = *at;
        if (k->quiet_until_ms > now) {
            at = &k->next_held;
            continue;
        }
        summary(k);
        // The summary starts a quiet second of its own.
        k->held = 0;
        k->quiet_until_ms = now + QUIET_MS;
        k->listed = 0;
        *at = k->next_held;
    }
    arm_flush();
}

int log_limit_pass(log_limit *k) {
    int64_t now = fw_now_ms();
    if (!k->listed && now >= k->quiet_until_ms) {
        k->quiet_until_ms = now + QUIET_MS;
        return 1;
    }
    k->held++;
    if (!k->listed) {
        int saved = errno;  // the caller's line may still want its %m
        k->listed = 1;
        k->next_held = held_kinds;
        held_kinds = k;
        arm_flush();
        errno = saved;
    }
    return 0;
}
