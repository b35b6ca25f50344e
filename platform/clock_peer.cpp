// The clock a peer drives (uisvr --virtual-time): the framework's timers run
// on time that stands still until the peer on <root>/dev/clock advances it
// (clock_message.h). An advance steps the clock from one due timer to the
// next, and between the steps the loop makes a pass that does not wait, so
// that each timer runs at its own time and what it sets going (a frame, a
// packet) is done at that time too. The peer's answer goes once a pass at
// the new time found nothing to do.
//
// Only time moves here: keys, commands and the drivers' answers are read
// as the loop always reads them, and stamped with the clock as it stands.

#include "platform.h"
#include "clock_message.h"
#include "unix_address.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

int g_fd = -1;
int64_t g_target = 0;        // where the advances asked for end
int g_answers = 0;           // advances not yet answered
bool g_stepped = false;      // the clock moved after the last pass
uint8_t g_in[CLOCK_MESSAGE_SIZE];
size_t g_in_len = 0;

int64_t real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sends one message, waiting for room at most DEV_REPLY_MS: a peer that
// does not read is dropped, as a driver that does not answer is.
bool send_message(uint32_t op, int64_t a, int64_t b) {
    if (g_fd < 0) return false;
    uint8_t m[CLOCK_MESSAGE_SIZE];
    clock_encode(m, {op, a, b});
    size_t sent = 0;
    int64_t deadline = real_ms() + DEV_REPLY_MS;
    while (sent < sizeof m) {
        ssize_t w = send(g_fd, m + sent, sizeof m - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        int64_t left = deadline - real_ms();
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
            pollfd p = {g_fd, POLLOUT, 0};
            poll(&p, 1, (int)left);
            continue;
        }
        return false;
    }
    return true;
}

void peer_gone(const char *why) {
    __debug_log(1, "clock_peer", "clock", __LINE__, "the clock peer %s; the clock stands still from now on", why);
    unregister_sock(g_fd, nullptr, nullptr);
    close(g_fd);
    g_fd = -1;
    g_answers = 0;
    g_target = fw_now_ms();
    fw_clock_wait(-1);
}

void take(const clock_message &m) {
    if (m.op != CLOCK_ADVANCE) return;  // START comes once, before the loop
    int64_t ms = m.a < 0 ? 0 : m.a > CLOCK_MAX_ADVANCE_MS ? CLOCK_MAX_ADVANCE_MS : m.a;
    int64_t from = g_answers > 0 ? g_target : fw_now_ms();
    g_target = from + ms;
    g_answers++;
    fw_clock_wait(0);
}

// Reads what the peer has sent, without waiting; false when it has gone.
bool read_messages() {
    for (;;) {
        ssize_t r = recv(g_fd, g_in + g_in_len, sizeof g_in - g_in_len, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r <= 0) return false;
        g_in_len += (size_t)r;
        if (g_in_len == sizeof g_in) {
            g_in_len = 0;
            take(clock_decode(g_in));
        }
    }
}

void on_clock(void *context, int flags) {
    (void)context;
    if (!read_messages() || (flags & EV_ERROR)) peer_gone("has gone");
}

// Moves the clock to ms and tells the peer.
void move_to(int64_t ms) {
    if (ms <= fw_now_ms()) return;
    fw_clock_move_to(ms);
    g_stepped = true;
    if (!send_message(CLOCK_TICK, ms, 0)) peer_gone("does not read");
}

// The answers owed, now that the loop is idle at the new time.
void answer(int64_t next_due) {
    int64_t now = fw_now_ms();
    while (g_answers > 0 && g_fd >= 0) {
        g_answers--;
        if (!send_message(CLOCK_IDLE, now, next_due)) peer_gone("does not read");
    }
}

}  // namespace

int fw_clock_peer_start(void) {
    char *path = fw_path("/dev/clock");
    sockaddr_un sa;
    int fd = -1;
    if (path && unix_address(path, &sa) == 0) fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = errno;
    if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        err = errno;
        close(fd);
        fd = -1;
    }
    // The start time comes first; a peer that does not give it soon is
    // no clock.
    uint8_t m[CLOCK_MESSAGE_SIZE];
    size_t got = 0;
    int64_t deadline = real_ms() + 5000;
    while (fd >= 0 && got < sizeof m) {
        pollfd p = {fd, POLLIN, 0};
        int64_t left = deadline - real_ms();
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) {
            err = ETIMEDOUT;
            break;
        }
        ssize_t r = recv(fd, m + got, sizeof m - got, 0);
        if (r <= 0 && !(r < 0 && errno == EINTR)) {
            err = r < 0 ? errno : ECONNRESET;
            break;
        }
        if (r > 0) got += (size_t)r;
    }
    clock_message start = clock_decode(m);
    if (fd < 0 || got < sizeof m || start.op != CLOCK_START || start.a < 0) {
        if (fd >= 0 && got == sizeof m) err = EPROTO;
        if (fd >= 0) close(fd);
        errno = err;
        free(path);
        return -1;
    }
    free(path);
    g_fd = fd;
    fw_clock_driven(start.a);
    g_target = start.a;
    return register_sock(fd, EV_READABLE, nullptr, on_clock);
}

void fw_clock_peer_pass_done(int ran) {
    if (g_answers == 0) {
        fw_clock_wait(-1);  // time stands still: wait for anything
        return;
    }
    fw_clock_wait(0);
    // A pass that did something, or the first at a new time (its timers
    // ran at its start), is followed by another before the clock moves on.
    bool busy = ran > 0 || g_stepped;
    g_stepped = false;
    int64_t next = fw_next_due_ms(), now = fw_now_ms();
    if (busy || (next >= 0 && next <= now)) return;
    if (now < g_target) {
        move_to(next >= 0 && next <= g_target ? next : g_target);
        return;
    }
    answer(next);
    if (g_answers == 0) fw_clock_wait(-1);
}

void fw_clock_peer_sleep(int ms) {
    // Nothing else runs during the pause, as on the phone; it ends once
    // the peer has moved the clock past it. An advance that ends within it
    // is answered at once, naming the pause's end as what is due next.
    int64_t until = fw_now_ms() + ms;
    while (fw_now_ms() < until && g_fd >= 0) {
        if (g_answers > 0) {
            move_to(g_target < until ? g_target : until);
            // One that reaches the pause's end is answered by the loop,
            // idle after what follows the pause.
            if (fw_now_ms() >= g_target && fw_now_ms() < until) answer(until);
            continue;
        }
        pollfd p = {g_fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        if (!read_messages()) peer_gone("has gone");
    }
}
