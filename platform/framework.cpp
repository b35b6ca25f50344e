// The application framework on a desktop host: a poll loop, millisecond
// timers on the monotonic (or virtual) clock, data queues, the system
// configuration file, the debug log and the command line.

#include "framework.h"
#include "platform.h"
#include "unix_address.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef UISVR_VERSION
#define UISVR_VERSION "0.1.0"
#endif

namespace {

std::string g_root = "/";
std::string g_syscfg;  // empty: <root>/etc/syscfg.conf
FILE *g_log = nullptr;
int g_log_level = 4;
// The group that may connect to the client socket; unset: the server's own.
bool g_socket_group_set = false;
gid_t g_socket_gid = 0;

// --- clock ---
bool g_virtual = false;
int64_t g_virtual_ms = 0;
int64_t g_tod_offset_ms = 0;  // virtual time of day = virtual clock + offset

// --- sockets ---
struct registration {
    int fd;
    int mask;
    void *context;
    sock_callback callback;
    uint64_t generation;  // changes on every (re)registration
};
// The registrations and timers hold the contexts that live as long as the
// process (the server record among them); they are never destroyed, not
// even at exit, so that those contexts stay reachable to the end.
std::vector<registration> &g_socks = *new std::vector<registration>;
uint64_t g_generation = 0;

// --- timers ---
struct timer_rec {
    int period_ms;
    void *context;
    timer_callback callback;
    bool running;
    int remaining;  // expiries left; -1 unbounded
    int64_t due_ms;
};
std::vector<timer_rec> &g_timers = *new std::vector<timer_rec>;  // handle = index + 1

timer_rec *timer_of(timer_handle h) {
    if (h == 0 || h > g_timers.size()) return nullptr;
    return &g_timers[h - 1];
}

registration *reg_of(int fd) {
    for (auto &r : g_socks)
        if (r.fd == fd) return &r;
    return nullptr;
}

void usage(FILE *to, const char *name) {
    fprintf(to,
            "usage: %s [--root DIR] [--syscfg FILE] [--log FILE] [--log-level N] [--socket-group NAME]\n"
            "       [--help] [--version]\n"
            "  --root DIR           resolve every device, socket, FIFO and picture path under DIR (default /)\n"
            "  --syscfg FILE        system configuration, KEY=VALUE lines (default DIR/etc/syscfg.conf)\n"
            "  --log FILE           where the debug log goes (default standard error)\n"
            "  --log-level N        log levels 1..N (default 4: all)\n"
            "  --socket-group NAME  the group whose members may connect to the client socket,\n"
            "                       which has mode 0660 (default: the server's own group)\n",
            name);
}

// Runs the earliest timer that is due at `now`, if any. Returns whether one ran.
bool run_one_due_timer(int64_t now) {
    timer_rec *best = nullptr;
    for (timer_rec &t : g_timers)
        if (t.running && t.due_ms <= now && (!best || t.due_ms < best->due_ms)) best = &t;
    if (!best) return false;
    if (best->remaining > 0) best->remaining--;
    if (best->remaining == 0)
        best->running = false;
    else
        best->due_ms += best->period_ms;
    // Copy out: the callback may create timers and move the vector.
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
    for (auto &t : g_timers)
        if (t.running && (next < 0 || t.due_ms < next)) next = t.due_ms;
    return next;
}

}  // namespace

// ------------------------------------------------------------------ paths

std::string fw_path(const char *abs_path) {
    if (!abs_path || abs_path[0] != '/') return abs_path ? abs_path : "";
    if (g_root == "/") return abs_path;
    std::string r = g_root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r + abs_path;
}

const char *fw_root(void) { return g_root.c_str(); }

// ------------------------------------------------------------------ clock

int64_t fw_now_ms(void) {
    if (g_virtual) return g_virtual_ms;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void fw_monotonic(struct timeval *tv) {
    if (g_virtual) {
        tv->tv_sec = (time_t)(g_virtual_ms / 1000);
        tv->tv_usec = (suseconds_t)(g_virtual_ms % 1000) * 1000;
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

void fw_time_of_day(struct timeval *tv) {
    if (g_virtual) {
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
    g_virtual_ms = start_ms;
}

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

// ------------------------------------------------------------------ app

int app_init(int argc, char **argv, int flags, const char *name) {
    (void)flags;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    const char *prog = name ? name : "uisvr";
    const char *log_path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *opt) -> const char * {
            std::string eq = std::string(opt) + "=";
            if (a.compare(0, eq.size(), eq) == 0) return argv[i] + eq.size();
            if (a == opt && i + 1 < argc) return argv[++i];
            return nullptr;
        };
        const char *v;
        if ((v = value("--root"))) {
            g_root = v;
        } else if ((v = value("--syscfg"))) {
            g_syscfg = v;
        } else if ((v = value("--log"))) {
            log_path = v;
        } else if ((v = value("--log-level"))) {
            char *end;
            long n = strtol(v, &end, 10);
            if (*v == 0 || *end != 0) {
                usage(stderr, prog);
                exit(2);
            }
            g_log_level = (int)n;
        } else if ((v = value("--socket-group"))) {
            struct group *g = getgrnam(v);
            if (!g) {
                fprintf(stderr, "%s: unknown group '%s'\n", prog, v);
                usage(stderr, prog);
                exit(2);
            }
            g_socket_group_set = true;
            g_socket_gid = g->gr_gid;
        } else if (a == "--help" || a == "-h") {
            usage(stdout, prog);
            exit(0);
        } else if (a == "--version") {
            printf("%s %s\n", prog, UISVR_VERSION);
            exit(0);
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", prog, argv[i]);
            usage(stderr, prog);
            exit(2);
        }
    }
    if (g_root.empty()) g_root = "/";
    if (log_path) {
        g_log = fopen(log_path, "a");
        if (!g_log) {
            fprintf(stderr, "%s: cannot open log %s: %s\n", prog, log_path, strerror(errno));
            exit(2);
        }
        setvbuf(g_log, nullptr, _IOLBF, 0);
    }
    return 0;
}

int app_run_once(int timeout_ms) {
    run_due_timers();

    std::vector<pollfd> pfds;
    std::vector<registration> snapshot = g_socks;
    pfds.reserve(snapshot.size());
    for (auto &r : snapshot) {
        short ev = 0;
        if (r.mask & EV_READABLE) ev |= POLLIN;
        if (r.mask & EV_WRITABLE) ev |= POLLOUT;
        pfds.push_back({r.fd, ev, 0});
    }

    int wait = timeout_ms;
    if (g_virtual) {
        wait = 0;
    } else {
        int64_t next = next_due_ms();
        if (next >= 0) {
            int64_t until = next - fw_now_ms();
            if (until < 0) until = 0;
            if (wait < 0 || until < wait) wait = (int)until;
        }
    }
    int n = poll(pfds.data(), pfds.size(), wait);
    int ran = 0;
    if (n > 0) {
        for (size_t i = 0; i < pfds.size(); i++) {
            short re = pfds[i].revents;
            if (!re) continue;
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
    run_due_timers();
    return ran;
}

int app_run(void) {
    for (;;) app_run_once(-1);
    return 0;
}

// ------------------------------------------------------------------ sockets

int unix_listen(int backlog, const char *path) {
    std::string p = fw_path(path);
    sockaddr_un sa;
    if (!unix_address(p, &sa)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        int err = errno;
        struct stat st;
        bool stale = false;
        // A socket file left by an earlier run that nobody listens on any
        // more may be replaced; anything else at the path is left alone.
        if (err == EADDRINUSE && lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe >= 0) {
                if (connect(probe, (sockaddr *)&sa, sizeof sa) < 0 && errno == ECONNREFUSED) stale = true;
                close(probe);
            }
        }
        if (!stale || unlink(p.c_str()) < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    // Whatever the umask: only the owner and the group may connect. Set
    // before listen, so no connection can come in under the wrong mode.
    gid_t group = g_socket_group_set ? g_socket_gid : getegid();
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || (st.st_gid != group && chown(p.c_str(), (uid_t)-1, group) < 0) ||
        chmod(p.c_str(), 0660) < 0 || listen(fd, backlog < 0 ? SOMAXCONN : backlog) < 0) {
        int err = errno;
        close(fd);
        unlink(p.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

int register_sock(int fd, int mask, void *context, sock_callback callback) {
    if (fd < 0 || !callback) return -1;
    registration *r = reg_of(fd);
    if (!r) {
        g_socks.push_back({fd, 0, nullptr, nullptr, 0});
        r = &g_socks.back();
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
    for (size_t i = 0; i < g_socks.size(); i++) {
        if (g_socks[i].fd == fd) {
            g_socks.erase(g_socks.begin() + i);
            return 0;
        }
    }
    return -1;
}

void *fw_context_of(sock_callback callback) {
    for (auto &r : g_socks)
        if (r.callback == callback) return r.context;
    return nullptr;
}

int fw_registered_count(void) { return (int)g_socks.size(); }

int fw_registered_mask(int fd) {
    registration *r = reg_of(fd);
    return r ? r->mask : -1;
}

// ------------------------------------------------------------------ timers

timer_handle create_timer(int period_ms, void *context, timer_callback callback) {
    if (period_ms < 1) period_ms = 1;
    g_timers.push_back({period_ms, context, callback, false, 0, 0});
    return (timer_handle)g_timers.size();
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

const char *getsyscfg(const char *key) {
    static std::string value;
    if (!key || !*key) return nullptr;
    std::string path = g_syscfg.empty() ? fw_path("/etc/syscfg.conf") : g_syscfg;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    bool found = false;
    std::string result;
    char *line = nullptr;
    size_t cap = 0;
    size_t klen = strlen(key);
    while (getline(&line, &cap, f) > 0) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        size_t s = l.find_first_not_of(" \t");
        if (s == std::string::npos || l[s] == '#') continue;
        if (l.compare(s, klen, key) != 0 || s + klen >= l.size() || l[s + klen] != '=') continue;
        std::string v = l.substr(s + klen + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        result = v;  // the last assignment wins
        found = true;
    }
    free(line);
    fclose(f);
    if (!found) return nullptr;
    value = result;
    return value.c_str();
}

// ------------------------------------------------------------------ log

void __debug_log(int level, const char *function, const char *source, int line, const char *format, ...) {
    int saved = errno;
    if (level > g_log_level) return;
    // Expand %m here rather than trusting every libc to.
    std::string fmt;
    const char *err = strerror(saved);
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            fmt += "%%";
            p++;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = err; *e; e++) {
                if (*e == '%') fmt += '%';
                fmt += *e;
            }
            p++;
        } else {
            fmt += *p;
        }
    }
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, fmt.c_str(), ap);
    va_end(ap);
    size_t n = strlen(msg);
    while (n > 0 && msg[n - 1] == '\n') msg[--n] = 0;
    FILE *out = g_log ? g_log : stderr;
    fprintf(out, "L%d %s:%d %s: %s\n", level, source, line, function, msg);
    errno = saved;
}
