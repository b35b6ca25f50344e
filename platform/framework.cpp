// The application framework on a desktop host: a poll loop, millisecond
// timers on the monotonic (or virtual) clock, data queues, the system
// configuration file, the debug log and the command line.
//
// Plain C library calls only: the server needs no C++ run-time library,
// and its pages are then not part of what the server costs a phone.

#include "framework.h"
#include "platform.h"
#include "unix_address.h"

#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef UISVR_VERSION
#define UISVR_VERSION "0.1.0"
#endif

namespace {

char *g_root;    // null: "/"
char *g_syscfg;  // null: <root>/etc/syscfg.conf
FILE *g_log = nullptr;
int g_log_level = 4;
// The group that may connect to the client socket; unset: the server's own.
bool g_socket_group_set = false;
gid_t g_socket_gid = 0;

// --- clock ---
bool g_virtual = false;
bool g_virtual_tod = false;  // the time of day moves with the virtual clock
bool g_driven = false;       // the virtual clock is a peer's (--virtual-time)
int g_virtual_wait = 0;      // how long a pass on the virtual clock waits
int64_t g_virtual_ms = 0;
int64_t g_tod_offset_ms = 0;  // virtual time of day = virtual clock + offset

// --- sockets ---
struct registration {
    int fd;
    int mask;
    void *context;
    sock_callback callback;
    uint64_t generation;  // changes on every (re)registration
    // The last moment the loop saw nothing to read on fd (-1: never), and
    // whether a pass that is about to wait looks first without waiting, so
    // that fd becoming readable during the wait is told apart from fd
    // found readable at once.
    int64_t quiet_ms;
    bool watch_quiet;
    bool first;  // looked at before the others, at both ends of every pass
};
// The registrations and timers hold the contexts that live as long as the
// process (the server record among them); they are never freed.
registration *g_socks;
size_t g_sock_count, g_sock_cap;
uint64_t g_generation = 0;
// What one loop pass polls, kept between passes.
registration *g_snapshot;
size_t *g_snapshot_at;  // where each of the snapshot's stands in g_socks
pollfd *g_pfds;
size_t g_poll_cap;

// --- the pass ---
bool g_in_pass;
// The work done once at the end of every pass (the drawing), and when it
// is next due (-1: nothing owed): a pass waits no longer than that.
int64_t (*g_end_due)(void);
void (*g_end_work)(void);
// SIGCONTs received: a wait during which one came was a stop.
volatile sig_atomic_t g_continued;
void on_continue(int) { g_continued = g_continued + 1; }
// In virtual time, what stands for a wait (in-process tests).
void (*g_wait_hook)(int64_t allowed_ms, void *ctx);
void *g_wait_ctx;

// --- timers ---
struct timer_rec {
    int period_ms;
    void *context;
    timer_callback callback;
    bool running;
    int remaining;  // expiries left; -1 unbounded
    int64_t due_ms;
};
timer_rec *g_timers;  // handle = index + 1
size_t g_timer_count, g_timer_cap;

// Room for one more of count records in *array; false when memory runs out.
bool grow(void **array, size_t *cap, size_t count, size_t size) {
    if (count < *cap) return true;
    size_t more = *cap ? 2 * *cap : 8;
    void *p = realloc(*array, more * size);
    if (!p) return false;
    *array = p;
    *cap = more;
    return true;
}

timer_rec *timer_of(timer_handle h) {
    if (h == 0 || h > g_timer_count) return nullptr;
    return &g_timers[h - 1];
}

registration *reg_of(int fd) {
    for (size_t i = 0; i < g_sock_count; i++)
        if (g_socks[i].fd == fd) return &g_socks[i];
    return nullptr;
}

// A copy of text in *to, freeing what was there; false when memory runs out.
bool set_text(char **to, const char *text) {
    char *p = strdup(text);
    if (!p) return false;
    free(*to);
    *to = p;
    return true;
}

void usage(FILE *to, const char *name) {
    fprintf(to,
            "usage: %s [--root DIR] [--syscfg FILE] [--log FILE] [--log-level N] [--socket-group NAME]\n"
            "       [--virtual-time] [--help] [--version]\n"
            "  --root DIR           resolve every device, socket, FIFO and picture path under DIR (default /)\n"
            "  --syscfg FILE        system configuration, KEY=VALUE lines (default DIR/etc/syscfg.conf)\n"
            "  --log FILE           where the debug log goes (default standard error)\n"
            "  --log-level N        log levels 1..N (default 4: all)\n"
            "  --socket-group NAME  the group whose members may connect to the client socket,\n"
            "                       which has mode 0660 (default: the server's own group)\n"
            "  --virtual-time       run every timer on the clock that the peer on DIR/dev/clock\n"
            "                       drives: time stands still until it advances it (see uisvr(8))\n",
            name);
}

// Runs the earliest timer that is due at `now`, if any. Returns whether one ran.
bool run_one_due_timer(int64_t now) {
    timer_rec *best = nullptr;
    for (size_t i = 0; i < g_timer_count; i++) {
        timer_rec &t = g_timers[i];
        if (t.running && t.due_ms <= now && (!best || t.due_ms < best->due_ms)) best = &t;
    }
    if (!best) return false;
    if (best->remaining > 0) best->remaining--;
    if (best->remaining == 0)
        best->running = false;
    else
        best->due_ms += best->period_ms;
    // Copy out: the callback may create timers and move the array.
    timer_callback cb = best->callback;
    void *ctx = best->context;
    if (cb) cb(ctx);
    return true;
}

void run_due_timers() {
    // A bound per pass keeps a timer that re-arms itself from starving sockets.
    for (int i = 0; i < 1024 && run_one_due_timer(fw_now_ms()); i++) {
    }
}

int64_t next_due_ms() {
    int64_t next = -1;
    for (size_t i = 0; i < g_timer_count; i++) {
        const timer_rec &t = g_timers[i];
        if (t.running && (next < 0 || t.due_ms < next)) next = t.due_ms;
    }
    return next;
}

}  // namespace

// ------------------------------------------------------------------ paths

char *fw_path(const char *abs_path) {
    if (!abs_path) abs_path = "";
    const char *root = abs_path[0] == '/' && g_root && strcmp(g_root, "/") != 0 ? g_root : "";
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') n--;
    size_t len = n + strlen(abs_path);
    char *out = (char *)malloc(len + 1);
    if (!out) return nullptr;
    memcpy(out, root, n);
    memcpy(out + n, abs_path, len - n + 1);
    return out;
}

const char *fw_root(void) { return g_root ? g_root : "/"; }

// ------------------------------------------------------------------ memory

void fw_trim_memory(void) {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// ------------------------------------------------------------------ clock

int64_t fw_now_ms(void) {
    if (g_virtual) return g_virtual_ms;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void fw_time_of_day(struct timeval *tv) {
    if (g_virtual_tod) {
        int64_t ms = g_virtual_ms + g_tod_offset_ms;
        tv->tv_sec = (time_t)(ms / 1000);
        tv->tv_usec = (suseconds_t)(ms % 1000) * 1000;
        return;
    }
    gettimeofday(tv, nullptr);
}

void fw_sleep_ms(int ms) {
    if (ms <= 0) return;
    if (g_virtual) {
        if (g_driven) return fw_clock_peer_sleep(ms);
        // Nothing runs during the pause; timers that fall due run afterwards.
        g_virtual_ms += ms;
        return;
    }
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void fw_clock_virtual(int64_t start_ms) {
    g_virtual = true;
    g_virtual_tod = true;
    g_virtual_ms = start_ms;
}

void fw_clock_driven(int64_t start_ms) {
    g_virtual = true;
    g_driven = true;
    g_virtual_ms = start_ms;
    // Only the timers' time is the peer's: the time of day stays the
    // machine's, which the files' times are on.
    g_virtual_tod = false;
    g_virtual_wait = -1;
}

void fw_clock_wait(int ms) { g_virtual_wait = ms; }

void fw_clock_advance(int64_t ms) {
    int64_t target = g_virtual_ms + ms;
    for (;;) {
        int64_t next = next_due_ms();
        if (next < 0 || next > target) break;
        if (next > g_virtual_ms) g_virtual_ms = next;
        run_one_due_timer(g_virtual_ms);
    }
    g_virtual_ms = target;
}

void fw_clock_set_time_of_day(int64_t sec) { g_tod_offset_ms = sec * 1000 - g_virtual_ms; }

void fw_clock_move_to(int64_t ms) {
    if (g_virtual && ms > g_virtual_ms) g_virtual_ms = ms;
}

int64_t fw_next_due_ms(void) { return next_due_ms(); }

// ------------------------------------------------------------------ app

namespace {

// A stop (SIGSTOP, a debugger) is told by the SIGCONT that ends it. A poll
// that was stopped comes back at once (poll is never restarted); other
// calls carry on.
void notice_stops() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_continue;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, nullptr);
}

enum { OPT_ROOT = 256, OPT_SYSCFG, OPT_LOG, OPT_LOG_LEVEL, OPT_SOCKET_GROUP, OPT_VIRTUAL_TIME, OPT_VERSION };
const struct option g_options[] = {
    {"root", required_argument, nullptr, OPT_ROOT},
    {"syscfg", required_argument, nullptr, OPT_SYSCFG},
    {"log", required_argument, nullptr, OPT_LOG},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"socket-group", required_argument, nullptr, OPT_SOCKET_GROUP},
    {"virtual-time", no_argument, nullptr, OPT_VIRTUAL_TIME},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// What of the command line is used after it has been read.
struct command_line {
    const char *log_path;
    bool virtual_time;
};

[[noreturn]] void refuse_usage(const char *prog) {
    usage(stderr, prog);
    exit(2);
}

void take_log_level(const char *v, const char *prog) {
    char *end;
    long n = strtol(v, &end, 10);
    if (*v == 0 || *end != 0) refuse_usage(prog);
    g_log_level = (int)n;
}

void take_socket_group(const char *v, const char *prog) {
    struct group *g = getgrnam(v);
    if (!g) {
        fprintf(stderr, "%s: unknown group '%s'\n", prog, v);
        refuse_usage(prog);
    }
    g_socket_group_set = true;
    g_socket_gid = g->gr_gid;
}

// One option o with its value v; word is the option as written, for the
// message when it is unknown or lacks its value. Help and the version end
// the process here, as an error does.
void take_option(int o, const char *v, const char *word, const char *prog, command_line *cl) {
    switch (o) {
    case OPT_ROOT:
        if (!set_text(&g_root, v)) exit(2);
        break;
    case OPT_SYSCFG:
        if (!set_text(&g_syscfg, v)) exit(2);
        break;
    case OPT_LOG:
        cl->log_path = v;
        break;
    case OPT_LOG_LEVEL:
        take_log_level(v, prog);
        break;
    case OPT_SOCKET_GROUP:
        take_socket_group(v, prog);
        break;
    case OPT_VIRTUAL_TIME:
        cl->virtual_time = true;
        break;
    case 'h':
        usage(stdout, prog);
        exit(0);
    case OPT_VERSION:
        printf("%s %s\n", prog, UISVR_VERSION);
        exit(0);
    default:  // unknown, or without its value
        fprintf(stderr, "%s: unknown option '%s'\n", prog, word);
        refuse_usage(prog);
    }
}

// Options in order up to the first word that is none, which is an error as
// any unknown option is; no message of getopt's own. An empty root or
// configuration file stands for the default.
void read_command_line(int argc, char **argv, const char *prog, command_line *cl) {
    opterr = 0;
    optind = 0;
    for (;;) {
        int at = optind ? optind : 1;  // the word being read, for the message
        int o = getopt_long(argc, argv, "+:h", g_options, nullptr);
        if (o == -1) break;
        take_option(o, optarg, at < argc ? argv[at] : "", prog, cl);
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unknown option '%s'\n", prog, argv[optind]);
        refuse_usage(prog);
    }
    if (g_root && !g_root[0]) {
        free(g_root);
        g_root = nullptr;
    }
    if (g_syscfg && !g_syscfg[0]) {
        free(g_syscfg);
        g_syscfg = nullptr;
    }
}

void open_log(const char *path, const char *prog) {
    g_log = fopen(path, "a");
    if (!g_log) {
        fprintf(stderr, "%s: cannot open log %s: %s\n", prog, path, strerror(errno));
        exit(2);
    }
    setvbuf(g_log, nullptr, _IOLBF, 0);
}

void start_peer_clock(const char *prog) {
    if (fw_clock_peer_start() < 0) {
        char *clock = fw_path("/dev/clock");
        fprintf(stderr, "%s: no clock at %s: %s\n", prog, clock ? clock : "/dev/clock", strerror(errno));
        free(clock);
        exit(1);
    }
}

}  // namespace

int app_init(int argc, char **argv, int flags, const char *name) {
    (void)flags;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    notice_stops();
    const char *prog = name ? name : "uisvr";
    command_line cl = {nullptr, false};
    read_command_line(argc, argv, prog, &cl);
    if (cl.log_path) open_log(cl.log_path, prog);
    // Before the server creates its first timer: they all run on this clock.
    if (cl.virtual_time) start_peer_clock(prog);
    return 0;
}

namespace {

// Which registrations a look takes in.
enum look_at {
    LOOK_ALL,
    LOOK_FIRST,
    // Those registered for writing since a generation: a key's packets go
    // out before the pass's drawing.
    LOOK_NEW_WRITERS,
};

bool any_watched() {
    for (size_t i = 0; i < g_sock_count; i++)
        if (g_socks[i].watch_quiet) return true;
    return false;
}

// How long the pass's main look may wait: until the next timer or the
// drawing is due, and in slices while a descriptor's quiet
// moments are watched (a hold of the hold key is open), so that a stall
// inside one wait can be credited to it only up to the slice's end.
int pass_wait_ms(int timeout_ms) {
    int64_t work = g_end_due ? g_end_due() : -1;
    // On the peer's clock: 0 while an advance is under way, as long as
    // needed while time stands still; never while the drawing is due (a
    // key read at the pass's start owes its wake-up).
    if (g_virtual && !g_wait_hook) return work >= 0 && work <= fw_now_ms() ? 0 : g_virtual_wait;
    int64_t wait = timeout_ms;
    int64_t next = next_due_ms();
    if (work >= 0 && (next < 0 || work < next)) next = work;
    if (next >= 0) {
        int64_t until = next - fw_now_ms();
        if (until < 0) until = 0;
        if (wait < 0 || until < wait) wait = until;
    }
    if (any_watched() && (wait < 0 || wait > FW_QUIET_SLICE_MS)) wait = FW_QUIET_SLICE_MS;
    return (int)wait;
}

// Room for a snapshot of every registration; false when memory ran out
// (the look then takes in what fits).
void snapshot_room() {
    if (g_poll_cap >= g_sock_count) return;
    size_t cap = g_sock_cap;
    void *snap = realloc(g_snapshot, cap * sizeof *g_snapshot);
    if (!snap) return;
    g_snapshot = (registration *)snap;
    void *at = realloc(g_snapshot_at, cap * sizeof *g_snapshot_at);
    if (!at) return;
    g_snapshot_at = (size_t *)at;
    void *pfds = realloc(g_pfds, cap * sizeof *g_pfds);
    if (!pfds) return;
    g_pfds = (pollfd *)pfds;
    g_poll_cap = cap;
}

// A wait of wait_ms (-1: as long as needed) that began at begun and ended
// at ended saw the descriptors quiet until this moment. A wait that came
// back later than it was allowed to was stalled (stopped, frozen, starved):
// what happened after its allowed end is not known. One during which the
// process was stopped and continued is known only up to where it began.
int64_t seen_until(int64_t begun, int wait_ms, int64_t ended, bool stopped) {
    if (stopped) return begun;
    if (wait_ms >= 0 && ended > begun + wait_ms) return begun + wait_ms;
    return ended;
}

// One look at the registrations `which` takes in: a poll that waits at
// most wait_ms, the quiet moments noted, then the callbacks, those of the
// descriptors marked first before the others. Returns the callbacks run.
int look(look_at which, uint64_t since, int wait_ms) {
    snapshot_room();
    // Callbacks may register and unregister: poll a copy.
    size_t count = 0;
    bool watched = false;
    for (size_t i = 0; i < g_sock_count && count < g_poll_cap; i++) {
        const registration &r = g_socks[i];
        bool in = which == LOOK_ALL || (which == LOOK_FIRST && r.first) ||
                  (which == LOOK_NEW_WRITERS && r.generation > since && (r.mask & EV_WRITABLE));
        if (!in) continue;
        short ev = 0;
        if (r.mask & EV_READABLE) ev |= POLLIN;
        if (r.mask & EV_WRITABLE) ev |= POLLOUT;
        g_snapshot[count] = r;
        g_snapshot_at[count] = i;
        g_pfds[count] = {r.fd, ev, 0};
        watched |= r.watch_quiet;
        count++;
    }
    if (count == 0 && wait_ms == 0) return 0;
    registration *const snapshot = g_snapshot;
    pollfd *const pfds = g_pfds;
    // A watched descriptor that comes back readable from a wait became so
    // during it; one found readable by a look that did not wait may have
    // been so since the last quiet moment. So a watched wait looks first.
    // In virtual time the test's hook stands for the wait.
    const bool hook = g_virtual && g_wait_hook && wait_ms != 0;
    const bool look_first = wait_ms != 0 && (watched || hook);
    const sig_atomic_t continued = g_continued;
    const int64_t looked = fw_now_ms();
    int n = poll(pfds, count, look_first ? 0 : wait_ms);
    bool waited = !look_first && wait_ms != 0;
    int64_t begun = looked;
    if (n == 0 && look_first) {
        begun = fw_now_ms();
        if (hook) {
            g_wait_hook(wait_ms, g_wait_ctx);
            n = poll(pfds, count, 0);
        } else {
            n = poll(pfds, count, wait_ms);
        }
        waited = true;
    }
    // The clock is read before a look that does not wait: a stall between
    // the poll and the reading cannot be taken for quiet time.
    const int64_t seen =
        waited ? seen_until(begun, wait_ms, fw_now_ms(), g_continued != continued) : looked;
    // No callback has run since the copy: g_socks[g_snapshot_at[i]] is
    // snapshot[i]. A poll that failed (a signal) saw nothing.
    for (size_t i = 0; i < count && n >= 0; i++) {
        registration &r = g_socks[g_snapshot_at[i]];
        if (!(r.mask & EV_READABLE)) continue;
        bool ready = n > 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
        if (!ready || (waited && look_first)) r.quiet_ms = seen;
    }
    int ran = 0;
    for (int round = 0; round < 2 && n > 0; round++) {
        for (size_t i = 0; i < count; i++) {
            short re = pfds[i].revents;
            if (!re || snapshot[i].first != (round == 0)) continue;
            // Skip a descriptor that an earlier callback of this pass
            // unregistered or registered anew.
            registration *cur = reg_of(snapshot[i].fd);
            if (!cur || cur->generation != snapshot[i].generation) continue;
            int flags = 0;
            if (re & POLLIN) flags |= EV_READABLE;
            if (re & POLLOUT) flags |= EV_WRITABLE;
            // A hang-up with data still to read is reported as readable only,
            // so that everything the peer sent is read before the close.
            if ((re & (POLLERR | POLLNVAL)) || ((re & POLLHUP) && !(re & POLLIN))) flags |= EV_ERROR;
            sock_callback cb = cur->callback;
            void *ctx = cur->context;
            cb(ctx, flags);
            ran++;
        }
    }
    return ran;
}

}  // namespace

// The keys (descriptors marked first) and the timers come before the
// clients, and all of them before the drawing, which is done once a pass
// at its end: a key waits at most for the drawing of the pass before.
int app_run_once(int timeout_ms) {
    const bool outer = !g_in_pass;
    g_in_pass = true;
    run_due_timers();
    int ran = look(LOOK_FIRST, 0, 0);
    const uint64_t since = g_generation;
    ran += look(LOOK_ALL, 0, pass_wait_ms(timeout_ms));
    run_due_timers();
    ran += look(LOOK_FIRST, 0, 0);
    ran += look(LOOK_NEW_WRITERS, since, 0);
    if (g_end_work) g_end_work();
    if (outer) g_in_pass = false;
    return ran;
}

int app_run(void) {
    // On a peer's clock each pass is followed by what the clock makes of it.
    if (g_driven)
        for (;;) fw_clock_peer_pass_done(app_run_once(-1));
    for (;;) app_run_once(-1);
    return 0;
}

int fw_in_pass(void) { return g_in_pass; }

void fw_set_pass_end(int64_t (*due)(void), void (*work)(void)) {
    g_end_due = due;
    g_end_work = work;
}

void fw_clock_on_wait(void (*fn)(int64_t allowed_ms, void *ctx), void *ctx) {
    g_wait_hook = fn;
    g_wait_ctx = ctx;
}

// ------------------------------------------------------------------ sockets

static int listen_at(int backlog, const char *p);

int unix_listen(int backlog, const char *path) {
    char *p = fw_path(path);
    int fd = p ? listen_at(backlog, p) : -1;
    int err = errno;
    free(p);
    errno = err;
    return fd;
}

static int listen_at(int backlog, const char *p) {
    sockaddr_un sa;
    if (unix_address(p, &sa) < 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        int err = errno;
        struct stat st;
        bool stale = false;
        // A socket file left by an earlier run that nobody listens on any
        // more may be replaced; anything else at the path is left alone.
        if (err == EADDRINUSE && lstat(p, &st) == 0 && S_ISSOCK(st.st_mode)) {
            int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe >= 0) {
                if (connect(probe, (sockaddr *)&sa, sizeof sa) < 0 && errno == ECONNREFUSED) stale = true;
                close(probe);
            }
        }
        if (!stale || unlink(p) < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    // Whatever the umask: only the owner and the group may connect. Set
    // before listen, so no connection can come in under the wrong mode.
    gid_t group = g_socket_group_set ? g_socket_gid : getegid();
    struct stat st;
    if (stat(p, &st) < 0 || (st.st_gid != group && chown(p, (uid_t)-1, group) < 0) || chmod(p, 0660) < 0 ||
        listen(fd, backlog < 0 ? SOMAXCONN : backlog) < 0) {
        int err = errno;
        close(fd);
        unlink(p);
        errno = err;
        return -1;
    }
    return fd;
}

int register_sock(int fd, int mask, void *context, sock_callback callback) {
    if (fd < 0 || !callback) return -1;
    registration *r = reg_of(fd);
    if (!r) {
        if (!grow((void **)&g_socks, &g_sock_cap, g_sock_count, sizeof *g_socks)) return -1;
        r = &g_socks[g_sock_count++];
        *r = {fd, 0, nullptr, nullptr, 0, -1, false, false};
    }
    r->mask = mask;
    r->context = context;
    r->callback = callback;
    r->generation = ++g_generation;
    return 0;
}

int unregister_sock(int fd, void *context, sock_callback callback) {
    (void)context;
    (void)callback;
    registration *r = reg_of(fd);
    if (!r) return -1;
    memmove(r, r + 1, (size_t)(g_socks + g_sock_count - (r + 1)) * sizeof *r);
    g_sock_count--;
    return 0;
}

void *fw_context_of(sock_callback callback) {
    for (size_t i = 0; i < g_sock_count; i++)
        if (g_socks[i].callback == callback) return g_socks[i].context;
    return nullptr;
}

int fw_registered_count(void) { return (int)g_sock_count; }

int64_t fw_sock_quiet_ms(int fd) {
    registration *r = reg_of(fd);
    return r ? r->quiet_ms : -1;
}

int fw_sock_watch_quiet(int fd, int on) {
    registration *r = reg_of(fd);
    if (!r) return -1;
    r->watch_quiet = on != 0;
    return 0;
}

int fw_sock_first(int fd, int on) {
    registration *r = reg_of(fd);
    if (!r) return -1;
    r->first = on != 0;
    return 0;
}

int fw_registered_mask(int fd) {
    registration *r = reg_of(fd);
    return r ? r->mask : -1;
}

// ------------------------------------------------------------------ timers

timer_handle create_timer(int period_ms, void *context, timer_callback callback) {
    if (period_ms < 1) period_ms = 1;
    if (!grow((void **)&g_timers, &g_timer_cap, g_timer_count, sizeof *g_timers)) return 0;
    g_timers[g_timer_count++] = {period_ms, context, callback, false, 0, 0};
    return (timer_handle)g_timer_count;
}

int start_timer(timer_handle timer, int count) {
    timer_rec *t = timer_of(timer);
    if (!t) return -1;
    if (count == 0) return stop_timer(timer);
    t->running = true;
    t->remaining = count < 0 ? -1 : count;
    t->due_ms = fw_now_ms() + t->period_ms;
    return 0;
}

int stop_timer(timer_handle timer) {
    timer_rec *t = timer_of(timer);
    if (!t) return -1;
    t->running = false;
    return 0;
}

int set_timer_period(timer_handle timer, int period_ms) {
    timer_rec *t = timer_of(timer);
    if (!t) return -1;
    t->period_ms = period_ms < 1 ? 1 : period_ms;
    return 0;
}

int fw_timer_running(timer_handle timer) {
    timer_rec *t = timer_of(timer);
    return t && t->running;
}

// ------------------------------------------------------------------ queues

struct dataqueue_node {
    dataqueue_node *next;
    void *item;
};

int dataqueue_add(dataqueue *q, void *item) {
    dataqueue_node *n = (dataqueue_node *)malloc(sizeof *n);
    if (!n) return -1;
    n->next = nullptr;
    n->item = item;
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
    return 0;
}

int dataqueue_is_empty(const dataqueue *q) { return q->head == nullptr; }

void *dataqueue_getnext(dataqueue *q) {
    dataqueue_node *n = q->head;
    if (!n) return nullptr;
    q->head = n->next;
    if (!q->head) q->tail = nullptr;
    void *item = n->item;
    free(n);
    return item;
}

void dataqueue_empty(dataqueue *q) {
    while (q->head) dataqueue_getnext(q);
}

// ------------------------------------------------------------------ config

namespace {

// What getsyscfg has answered since the file last changed: the server asks
// for a few keys, some of them at every screen (the extension).
struct cfg_answer {
    char *key;
    char *value;  // null: unset
};
enum { CFG_ANSWERS = 8 };
cfg_answer g_cfg_answers[CFG_ANSWERS];
size_t g_cfg_answer_count;
file_watch g_cfg_watch;

void forget_cfg_answers() {
    for (size_t i = 0; i < g_cfg_answer_count; i++) {
        free(g_cfg_answers[i].key);
        free(g_cfg_answers[i].value);
    }
    g_cfg_answer_count = 0;
}

// The value of key in the file at path (*value null when unset); false
// when the file could not be read to its end.
bool read_cfg_value(const char *path, const char *key, char **value) {
    *value = nullptr;
    FILE *f = fopen(path, "r");
    if (!f) return false;
    // A small buffer of our own: the file is short.
    char buf[512];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    bool ok = true;
    char *line = nullptr;
    size_t cap = 0;
    size_t klen = strlen(key);
    while (getline(&line, &cap, f) > 0) {
        size_t len = strlen(line);  // a NUL ends the line
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
        size_t s = strspn(line, " \t");
        if (s == len || line[s] == '#') continue;
        if (len - s <= klen || strncmp(line + s, key, klen) != 0 || line[s + klen] != '=') continue;
        char *v = line + s + klen + 1;
        size_t vlen = len - (s + klen + 1);
        if (vlen >= 2 && v[0] == '"' && v[vlen - 1] == '"') {
            v[vlen - 1] = 0;
            v++;
        }
        if (!set_text(value, v)) ok = false;  // the last assignment wins
    }
    if (ferror(f)) ok = false;
    free(line);
    fclose(f);
    if (!ok) {
        free(*value);
        *value = nullptr;
    }
    return ok;
}

}  // namespace

// Read afresh whenever the file has changed since the key was last asked
// for, which one stat tells (file_watch): a changed value shows at the
// next call, as if the file were read every time.
const char *getsyscfg(const char *key) {
    static char *value;  // the last value given out that is not kept among the answers
    if (!key || !*key) return nullptr;
    char *resolved = g_syscfg ? nullptr : fw_path("/etc/syscfg.conf");
    const char *path = g_syscfg ? g_syscfg : resolved;
    int state = path ? file_watch_check(&g_cfg_watch, path) : -1;
    if (state == 1) {
        for (size_t i = 0; i < g_cfg_answer_count; i++)
            if (strcmp(g_cfg_answers[i].key, key) == 0) {
                free(resolved);
                return g_cfg_answers[i].value;
            }
    } else {
        forget_cfg_answers();
    }
    char *result = nullptr;
    bool whole = path && read_cfg_value(path, key, &result);
    free(resolved);
    free(value);
    value = nullptr;
    if (whole && state >= 0 && g_cfg_answer_count < CFG_ANSWERS) {
        char *k = strdup(key);
        if (k) {
            g_cfg_answers[g_cfg_answer_count++] = {k, result};
            file_watch_held(&g_cfg_watch);
            return result;
        }
    }
    value = result;
    return value;
}

// ------------------------------------------------------------------ log

void __debug_log(int level, const char *function, const char *source, int line, const char *format, ...) {
    int saved = errno;
    if (level > g_log_level) return;
    // Expand %m here rather than trusting every libc to; a '%' in the
    // error text is doubled.
    const char *err = strerror(saved);
    size_t size = 1;
    for (const char *p = format; *p; p++) size += p[0] == '%' && p[1] == 'm' ? 2 * strlen(err) : 1;
    char *fmt = (char *)malloc(size);
    if (!fmt) {
        errno = saved;
        return;
    }
    char *o = fmt;
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            *o++ = '%';
            *o++ = '%';
            p++;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = err; *e; e++) {
                if (*e == '%') *o++ = '%';
                *o++ = *e;
            }
            p++;
        } else {
            *o++ = *p;
        }
    }
    *o = 0;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    free(fmt);
    size_t n = strlen(msg);
    while (n > 0 && msg[n - 1] == '\n') msg[--n] = 0;
    FILE *out = g_log ? g_log : stderr;
    fprintf(out, "L%d %s:%d %s: %s\n", level, source, line, function, msg);
    errno = saved;
}
