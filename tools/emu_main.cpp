// uisvr-emu: a phone on the desktop. It lays out a phone's file system,
// serves its display, GPIO and keypad drivers, runs the server on it,
// reboots it when asked, and shows it all on a web page. With --app it runs
// the application under test too, and with --scenario it runs scenarios
// against it all and exits with their status.

#include "emu.h"
#include "uisvr_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app.h"
#include "power/bl.h"
#include "clock.h"
#include "input/keycode.h"
#include "peer.h"
#include "phone.h"
#include "recording.h"
#include "scenario.h"

extern char **environ;

namespace {

struct Options {
    std::string root = "build/phone";
    std::string server;  // default: default_server()
    bool server_given = false;
    bool no_server = false;
    WebOptions web;
    std::string app;                     // the application's command line
    std::vector<std::string> scenarios;  // run these, then exit with their status
    ScenarioOptions run;
    long keep_seconds = 60;              // of the display, for recordings
    bool virtual_time = false;           // the server on the phone's own clock
    int64_t app_timeout_ms = 30000;      // for the first screen
};

Panel g_panel;
std::atomic<bool> g_stop{false};
pid_t g_server = -1;
std::mutex g_server_mu;
pid_t g_app = -1;       // the application's process group
int g_app_status = -1;  // how it ended, once it has
uint64_t g_app_frames = 0;  // frames written before it started
std::mutex g_app_mu;

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void usage(FILE *to) {
    fprintf(to,
            "usage: uisvr-emu [--root DIR] [--server PATH | --no-server] [--port N] [--bind ADDR] [--token T]\n"
            "                 [--app CMD [--app-timeout TIME]] [--scenario FILE... [--junit FILE] [--artifacts DIR]\n"
            "                 [--record FILE] [--report DIR] [--grep PATTERN] [--retries N] [--timeout DURATION]\n"
            "                 [--update] [--fail-output TEXT]... [--jobs N] [--shard K/N]] [--recording-seconds N]\n"
            "                 [--request-timeout N] [--virtual-time]\n"
            "  --root DIR     the phone's file system (default build/phone), laid out if missing\n"
            "  --server PATH  the uisvr to run on it (default: uisvr next to this program,\n"
            "                 else the installed one)\n"
            "  --no-server    serve the devices only; start uisvr --root DIR by hand\n"
            "  --port N       the web page's port (default 8160); one emulator a port\n"
            "  --bind ADDR    the address to serve on (default 127.0.0.1)\n"
            "  --token T      the token every request must show (default $UISVR_EMU_TOKEN);\n"
            "                 made at random when ADDR is no loopback address\n"
            "  --app CMD      run the application CMD (by /bin/sh) on the phone, with UISVR_SOCKET\n"
            "                 and UISVR_ROOT in its environment; its output goes to DIR/app.out and\n"
            "                 to GET /api/app, where the scenarios' wait-output and expect-output read it\n"
            "  --app-timeout TIME  how long the application has for its first screen (default 30s)\n"
            "  --scenario FILE...  once the first screen shows, run these scenarios (see uictl(1)),\n"
            "                 stop everything and exit with their status: 0 passed, 1 failed,\n"
            "                 2 not loaded or the phone did not start, 3 --timeout passed; --junit,\n"
            "                 --artifacts, --record, --report, --grep, --retries, --timeout, --update\n"
            "                 and --fail-output as uictl scenario takes them (--timeout counts the start-up in;\n"
            "                 a retry starts the application afresh)\n"
            "  --recording-seconds N  how much of the display is kept for recordings (default 60)\n"
            "  --request-timeout N  seconds a client has to send a request whole (default 10)\n"
            "  --virtual-time the server runs on the phone's own clock, which stands still until\n"
            "                 POST /api/clock/advance (or a scenario's advance, hold or delay) moves it;\n"
            "                 a phone for scenarios that all say clock: virtual runs on it anyway\n"
            "  --jobs N       with --scenario: N phones at once (each its own root DIR/job-K, port,\n"
            "                 server and application), each file on one of them; results in file\n"
            "                 order, one --junit and one --report (default N: half the processors)\n"
            "  --shard K/N    with --scenario: only the K-th of N fixed slices of the files\n");
}

// --- the devices ---

void on_display(const DriverMessage &m, void *recording) {
    g_panel.update([&](PanelState &s) {
        // The server powers the panel on once, at start-up; every later
        // wake-up is a bright dot current and a frame. So after a power-off
        // either of those shows the display again; a dim request does not.
        if (m.op == PEER_WRITE) {
            if (m.payload.size() == s.frame.size()) s.frame = m.payload;
            s.frames++;
            if (s.power == 0) s.power = 1;
            return;
        }
        auto w = m.words();
        if (m.request == GLCD_POWER && !w.empty()) s.power = w[0] ? 1 : 0;
        if (m.request == GLCD_DOT_CURRENT && w.size() == 3) {
            s.dim = std::equal(w.begin(), w.end(), GLCD_DOT_DIM) ? 1 : 0;
            if (!s.dim && s.power == 0) s.power = 1;
        }
    });
    if (m.op == PEER_WRITE) static_cast<Recording *>(recording)->frame(phone_now_ms(), m.payload);
}

void on_gpio(const DriverMessage &m, void *) {
    const size_t state = offsetof(gpio_request, state);
    if (m.op != PEER_IOCTL || m.request != GPIO_SET_LINE || m.payload.size() <= state) return;
    if (m.words()[0] != BACKLIGHT_LINE) return;
    g_panel.update([&](PanelState &s) { s.backlight = m.payload[state] ? 1 : 0; });
}

// --- the server ---

// No server runs, nor is one started: an advance has none to wait for.
void server_gone() {
    if (ClockPeer *clock = phone_clock()) clock->expect_no_server();
}

void start_server(const Options &o) {
    std::lock_guard<std::mutex> g(g_server_mu);
    std::vector<std::string> args = {o.server, "--root", o.root, "--log", o.root + "/uisvr.log"};
    if (o.virtual_time) args.push_back("--virtual-time");
    // Once it is started, an advance of the clock waits for it to connect,
    // as long as its start may take.
    if (ClockPeer *clock = phone_clock()) clock->expect_server((int)o.app_timeout_ms);
    g_server = start_program(args, o.root + "/uisvr.out");
    if (g_server < 0) fprintf(stderr, "uisvr-emu: cannot start %s: %s\n", o.server.c_str(), strerror(errno));
    bool running = g_server > 0;
    if (!running) server_gone();
    g_panel.update([&](PanelState &s) { s.server_running = running; });
}

// rebooting: another server is started after it, and an advance meanwhile
// waits for that one.
void stop_server(bool rebooting = false) {
    std::lock_guard<std::mutex> g(g_server_mu);
    if (!rebooting) server_gone();
    if (g_server <= 0) return;
    kill(g_server, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(g_server, nullptr, WNOHANG) == g_server) {
            g_server = -1;
            break;
        }
        usleep(10000);
    }
    if (g_server > 0) {
        kill(g_server, SIGKILL);
        waitpid(g_server, nullptr, 0);
        g_server = -1;
    }
    g_panel.update([](PanelState &s) { s.server_running = false; });
}

// Notices a server that ended by itself, and says how it ended.
void watch_server() {
    std::lock_guard<std::mutex> g(g_server_mu);
    int status;
    if (g_server > 0 && waitpid(g_server, &status, WNOHANG) == g_server) {
        g_server = -1;
        server_gone();
        g_panel.update([](PanelState &s) { s.server_running = false; });
        if (g_stop) return;  // a stop was asked for: not news
        if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM))
            fprintf(stderr, "uisvr-emu: the server was stopped (%s)\n", strsignal(WTERMSIG(status)));
        else if (WIFSIGNALED(status))
            fprintf(stderr, "uisvr-emu: the server ended on signal %d (%s); see uisvr.out\n", WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
        else
            fprintf(stderr, "uisvr-emu: the server ended with status %d; see uisvr.out\n", WEXITSTATUS(status));
    }
}

// --- the application ---

// Accepted connections on the client socket, from the kernel's list of Unix
// sockets: each carries the socket's path and is connected (state 03); -1
// when the list cannot be read.
int count_clients(const std::string &socket_path) {
    std::ifstream f("/proc/net/unix");
    if (!f) return -1;
    std::string line, tail = " " + socket_path;
    int n = 0;
    while (std::getline(f, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
        char st[8];
        if (sscanf(line.c_str(), "%*s %*s %*s %*s %*s %7s", st) == 1 && strcmp(st, "03") == 0) n++;
    }
    return n;
}

// The application runs as given, by the shell, in a process group of its
// own so that whatever it starts is stopped with it.
void start_app(const Options &o) {
    std::vector<std::string> env_text = {UISVR_SOCKET_ENV "=" + o.root + UISVR_SOCKET_PATH, "UISVR_ROOT=" + o.root};
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(&e[0]);
    for (char **e = environ; *e; e++)
        if (strncmp(*e, UISVR_SOCKET_ENV "=", sizeof UISVR_SOCKET_ENV) && strncmp(*e, "UISVR_ROOT=", 11))
            env.push_back(*e);
    env.push_back(nullptr);
    std::string out = o.root + "/app.out";
    // Its standard output and error through pipes, read as they come: the
    // scenarios look at them, and DIR/app.out keeps them for the user.
    int pipes[2][2];
    if (pipe2(pipes[0], O_CLOEXEC) < 0 || pipe2(pipes[1], O_CLOEXEC) < 0) {
        fprintf(stderr, "uisvr-emu: cannot start the application: %s\n", strerror(errno));
        return;
    }
    int record = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipes[0][1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipes[1][1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    const char *argv[] = {"/bin/sh", "-c", o.app.c_str(), nullptr};
    // Counted before it runs: on a loaded machine it may connect and have
    // its screen drawn before this thread runs again, and a count taken
    // after that would hold its screen for one from before it.
    uint64_t frames_before = g_panel.frames();
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/bin/sh", &fa, &at, (char *const *)argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(pipes[0][1]);
    close(pipes[1][1]);
    std::lock_guard<std::mutex> g(g_app_mu);
    if (err) {
        close(pipes[0][0]);
        close(pipes[1][0]);
        if (record >= 0) close(record);
        fprintf(stderr, "uisvr-emu: cannot start the application: %s\n", strerror(err));
        return;
    }
    app_output().started(pid, o.app);
    g_app_frames = frames_before;
    std::thread(read_app_output, pipes[0][0], pipes[1][0], record).detach();
    g_app = pid;
    g_app_status = -1;
    printf("uisvr-emu: the application runs: %s (output in %s)\n", o.app.c_str(), out.c_str());
}

// Ends the application's process group: asked first, then made to.
void stop_app() {
    std::lock_guard<std::mutex> g(g_app_mu);
    if (g_app <= 0) return;
    kill(-g_app, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = waitpid(g_app, nullptr, WNOHANG) == g_app;
        if (!gone) usleep(10000);
    }
    kill(-g_app, SIGKILL);  // and whatever it left behind
    if (!gone) waitpid(g_app, nullptr, 0);
    g_app = -1;
}

// Notices an application that ended by itself, and says so once; its
// status, or -1 while it runs (or none was started).
int watch_app(const Options &o) {
    std::lock_guard<std::mutex> g(g_app_mu);
    int status;
    if (g_app <= 0 || waitpid(g_app, &status, WNOHANG) != g_app) return g_app_status;
    kill(-g_app, SIGKILL);  // what it started goes with it
    g_app = -1;
    g_app_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    app_output().ended(status, now_ms());
    if (!g_stop)
        fprintf(stderr, "uisvr-emu: the application ended %s; its output is in %s/app.out\n",
                how_it_ended(WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : -1)
                    .c_str(),
                o.root.c_str());
    return g_app_status;
}

// Whether the application holds a connection to the server: once seen, it
// is kept; -1 when that cannot be told.
int app_connected(const std::string &socket_path) {
    pid_t group;
    {
        std::lock_guard<std::mutex> g(g_app_mu);
        group = g_app;
    }
    if (group <= 0) return 0;
    int n = group_connections(group, socket_path);
    if (n > 0) app_output().saw_connection();
    return n < 0 ? -1 : n > 0;
}

// The end of the application's output, at most max_bytes of it.
void show_app_output(const Options &o, size_t max_bytes = 8192) {
    std::string path = o.root + "/app.out";
    // Only the end is read: a chatty application's output can be larger
    // than this process should hold.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::streamoff size = f ? (std::streamoff)f.tellg() : 0;
    bool cut = size > (std::streamoff)max_bytes;
    f.seekg(cut ? size - (std::streamoff)max_bytes : 0);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fprintf(stderr, "uisvr-emu: the application's output (%s)%s:\n%s%s", path.c_str(), cut ? ", its end" : "",
            all.c_str(), all.empty() || all.back() == '\n' ? "" : "\n");
}

// The service controller's FIFO, open before the server starts: the server
// writes to it without waiting, and a write with no reader yet fails (ENXIO).
// Open for reading and writing: the FIFO then never reports end of file
// between writers.
int open_service_fifo(const Options &o) {
    std::string fifo = o.root + "/tmp/svcctl";
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) perror(fifo.c_str());
    return fd;
}

// The service controller: "start reboot" restarts the server, as the
// phone would reboot.
void service_controller(const Options &o, int fd, KeypadPeer &keypad) {
    if (fd < 0) return;
    std::string got;
    std::string socket_path = o.root + UISVR_SOCKET_PATH;
    int64_t counted = 0;
    while (!g_stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
        }
        if (!o.no_server) watch_server();
        watch_app(o);
        if (!o.app.empty() && now_ms() - counted >= 500 && !app_output().since(~0ull, 0, now_ms()).connected)
            app_connected(socket_path);
        // Whether an application is connected, for the page.
        if (now_ms() - counted >= 500) {
            counted = now_ms();
            int clients = count_clients(socket_path);
            if (clients != g_panel.snapshot().clients) g_panel.update([&](PanelState &s) { s.clients = clients; });
        }
        size_t at = got.find("start reboot");
        if (at == std::string::npos) {
            if (got.size() > 4096) got.erase(0, got.size() - 64);
            continue;
        }
        got.erase(0, at + 12);
        printf("uisvr-emu: reboot requested\n");
        g_panel.update([](PanelState &s) {
            s.restarts++;
            s.power = -1;
            s.dim = -1;
            std::fill(s.frame.begin(), s.frame.end(), 0);
        });
        if (o.no_server) continue;
        // From here until the next server connects, an advance of the
        // clock waits for it (the one in hand goes on with it).
        if (ClockPeer *clock = phone_clock()) clock->expect_server((int)o.app_timeout_ms);
        stop_server(true);
        keypad.hang_up();
        usleep(300000);  // the boot
        start_server(o);
    }
    // A request that came as everything stopped is still told, though
    // nothing reboots any more.
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    if (got.find("start reboot") != std::string::npos) printf("uisvr-emu: reboot requested as the phone stopped\n");
    close(fd);
    stop_web();  // Ctrl-C ends the web side too
}

std::atomic<int> g_signal{0};
void on_signal(int sig) {
    g_signal = sig;
    g_stop = true;
}

// One emulator per phone root: a second would take over the first one's
// device sockets.
bool lock_root(const std::string &root) {
    std::string path = root + "/tmp/uisvr-emu.pid";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        char pid[32] = "";
        (void)!read(fd, pid, sizeof pid - 1);
        fprintf(stderr, "uisvr-emu: another emulator (pid %d) runs the phone in %s; stop it or give another --root\n",
                atoi(pid), root.c_str());
        close(fd);
        return false;
    }
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (ftruncate(fd, 0) < 0 || write(fd, pid, (size_t)n) != n) perror(path.c_str());
    return true;  // held until the process ends
}

// In a build tree the server sits beside the emulator; installed, the
// server is in sbin and the emulator in bin.
std::string default_server() {
    std::string beside = sibling_program("uisvr");
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return sibling_program(UISVR_EMU_INSTALLED_SERVER);
}

// Where this machine reaches the page and the API.
std::string local_url(const WebOptions &web) {
    std::string host = web.bind == "0.0.0.0" || web.bind.empty() ? "127.0.0.1" : web.bind == "::" ? "::1" : web.bind;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(web.port);
}

// Waits until ready() holds, looking again at every change of the panel
// and at least every 50 ms; false at the deadline or on a stop.
template <class F>
bool wait_until(F ready, int64_t deadline) {
    for (uint64_t v = g_panel.version(); !g_stop && now_ms() < deadline; v = g_panel.wait_change(v, 50))
        if (ready()) return true;
    return false;
}

// Starts the application once the server listens for it (it may not try
// again when it finds no socket); false when the server did not start.
bool start_app_when_listening(const Options &o, int64_t deadline) {
    std::string socket_path = o.root + UISVR_SOCKET_PATH;
    // And once the server has drawn its start-up screen and set the
    // backlight: every frame after the application started is then its.
    if (!o.no_server && !wait_until(
                            [&] {
                                PanelState s = g_panel.snapshot();
                                return access(socket_path.c_str(), F_OK) == 0 && s.frames > 0 && s.backlight >= 0;
                            },
                            deadline)) {
        if (!g_stop) fprintf(stderr, "uisvr-emu: the server did not start; see %s/uisvr.out\n", o.root.c_str());
        return false;
    }
    if (!o.app.empty()) start_app(o);
    return true;
}

// Waits for the first screen (the application's, when one is run): 0, or
// the run's exit status when none came by the deadline.
int wait_first_screen(const Options &o, int64_t deadline, bool timeout_is_the_runs) {
    std::string socket_path = o.root + UISVR_SOCKET_PATH;
    // The server draws nothing for a connection until its first screen
    // command, so the first frame after the application connected is its
    // screen. One drawn after it started but before its connection was
    // seen (it is looked for every 50 ms) is taken for it after a while.
    int ended = -1;
    int64_t seen_at = -1;
    uint64_t frames_then = 0;
    bool shown = wait_until(
        [&] {
            // Alone, the server has started once it has drawn its first
            // screen and set the backlight, which it does after that frame:
            // a first step that checks the state sees the state it starts in.
            if (o.app.empty()) {
                PanelState s = g_panel.snapshot();
                return s.frames > 0 && s.backlight >= 0;
            }
            if ((ended = watch_app(o)) >= 0) return true;
            // Its own connection, where the kernel tells whose it is.
            int connected = app_connected(socket_path);
            if (connected < 0) connected = count_clients(socket_path) > 0;
            if (seen_at < 0 && connected > 0) {
                seen_at = now_ms();
                frames_then = g_panel.frames();
            }
            return seen_at >= 0 && (g_panel.frames() > frames_then ||
                                    (frames_then > g_app_frames && now_ms() - seen_at >= 500));
        },
        deadline);
    if (ended < 0 && shown) return SCENARIOS_PASSED;
    if (g_stop) return SCENARIOS_NOT_RUN;
    char within[64];
    snprintf(within, sizeof within, "within %g s (--app-timeout)", (double)o.app_timeout_ms / 1000);
    if (ended >= 0) {
        fprintf(stderr, "uisvr-emu: the application ended before it showed a screen%s\n",
                seen_at >= 0 ? ", having connected to the server" : ", without connecting to the server");
    } else if (timeout_is_the_runs) {
        fprintf(stderr, "uisvr-emu: the run's --timeout of %g s passed before the first screen\n", (double)o.run.timeout_ms / 1000);
        return SCENARIOS_TIMED_OUT;
    } else if (o.app.empty()) {
        fprintf(stderr, "uisvr-emu: the server showed no screen %s\n", within);
    } else if (seen_at >= 0) {
        fprintf(stderr, "uisvr-emu: the application connected to the server but sent no screen %s\n", within);
    } else {
        int clients = count_clients(socket_path);
        fprintf(stderr,
                "uisvr-emu: the application did not connect to the server %s: no process of it holds a "
                "connection to %s, the socket its UISVR_SOCKET names%s\n",
                within, socket_path.c_str(), clients > 0 ? " (another program is connected)" : "");
    }
    return SCENARIOS_NOT_RUN;
}

// With --scenario: waits for the first screen, runs the scenarios against
// this phone's API and ends it all.
// When the first screen must have come: within --app-timeout, and before the run's
// --timeout; *runs whether that is the run's.
int64_t first_screen_deadline(const Options &o, std::chrono::steady_clock::time_point started, bool *runs) {
    int64_t deadline = now_ms() + o.app_timeout_ms;
    *runs = false;
    if (o.run.timeout_ms > 0) {
        int64_t left = o.run.timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started).count();
        if (now_ms() + left < deadline) {
            deadline = now_ms() + left;
            *runs = true;
        }
    }
    return deadline;
}

int run_session(const Options &o, std::chrono::steady_clock::time_point started) {
    bool runs_deadline;
    int64_t deadline = first_screen_deadline(o, started, &runs_deadline);
    if (!start_app_when_listening(o, deadline)) return SCENARIOS_NOT_RUN;
    if (int bad = wait_first_screen(o, deadline, runs_deadline)) return bad;
    ScenarioOptions run = o.run;
    run.phone = local_url(o.web);
    run.token = o.web.token;
    run.cancel = &g_stop;
    run.started = started;
    // A retry begins afresh: the application is started again.
    if (!o.app.empty())
        run.before_retry = [&o, started](std::string *why) {
            stop_app();
            printf("uisvr-emu: the application starts again for the retry\n");
            start_app(o);
            bool runs;
            int64_t deadline = first_screen_deadline(o, started, &runs);
            if (wait_first_screen(o, deadline, runs) == SCENARIOS_PASSED) return true;
            *why = "the application showed no screen again";
            return false;
        };
    return run_scenarios(o.scenarios, run);
}

// --- the command line ---

enum { ROOT = 256, SERVER, NO_SERVER, PORT, BIND, TOKEN, APP, SCENARIO, RUN_FLAG, UPDATE, RECORDING_SECONDS, REQUEST_TIMEOUT,
       APP_TIMEOUT, VIRTUAL_TIME };
// RUN_FLAG: an option the scenario runner takes as it is.
const option OPTIONS[] = {
    {"root", required_argument, nullptr, ROOT},
    {"server", required_argument, nullptr, SERVER},
    {"no-server", no_argument, nullptr, NO_SERVER},
    {"port", required_argument, nullptr, PORT},
    {"bind", required_argument, nullptr, BIND},
    {"token", required_argument, nullptr, TOKEN},
    {"app", required_argument, nullptr, APP},
    {"scenario", required_argument, nullptr, SCENARIO},
    {"junit", required_argument, nullptr, RUN_FLAG},
    {"artifacts", required_argument, nullptr, RUN_FLAG},
    {"record", required_argument, nullptr, RUN_FLAG},
    {"fail-output", required_argument, nullptr, RUN_FLAG},
    {"app-timeout", required_argument, nullptr, APP_TIMEOUT},
    {"report", required_argument, nullptr, RUN_FLAG},
    {"grep", required_argument, nullptr, RUN_FLAG},
    {"retries", required_argument, nullptr, RUN_FLAG},
    {"timeout", required_argument, nullptr, RUN_FLAG},
    {"update", no_argument, nullptr, UPDATE},
    {"jobs", required_argument, nullptr, RUN_FLAG},
    {"shard", required_argument, nullptr, RUN_FLAG},
    {"results", required_argument, nullptr, RUN_FLAG},
    {"order", required_argument, nullptr, RUN_FLAG},
    {"virtual-time", no_argument, nullptr, VIRTUAL_TIME},
    {"recording-seconds", required_argument, nullptr, RECORDING_SECONDS},
    {"request-timeout", required_argument, nullptr, REQUEST_TIMEOUT},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// v as a whole number from lo to hi, or false.
bool whole_number(const std::string &v, long lo, long hi, long *n) {
    char *end;
    *n = strtol(v.c_str(), &end, 10);
    return !v.empty() && !*end && *n >= lo && *n <= hi;
}

// --app-timeout: seconds, or a duration as the scenarios write it (500ms,
// 2s, 1min), from 100 ms to an hour; false when it is none.
bool app_timeout(const std::string &v, int64_t *ms) {
    char *end;
    double n = strtod(v.c_str(), &end);
    std::string unit = end;
    double scale = unit.empty() || unit == "s" ? 1000 : unit == "ms" ? 1 : unit == "min" ? 60000 : -1;
    if (v.empty() || !isdigit((unsigned char)v[0]) || scale < 0 || n * scale < 100 || n * scale > 3600000) return false;
    *ms = (int64_t)(n * scale);
    return true;
}

// The scenario runner's options into o.run; false, having said why, when
// they are wrong or come without --scenario.
bool take_run_flags(std::vector<std::string> &run_flags, Options *o) {
    std::string why;
    bool given = !run_flags.empty();
    if (!take_scenario_flags(run_flags, &o->run, &why)) {
        fprintf(stderr, "uisvr-emu: %s\n", why.c_str());
        return false;
    }
    if (o->scenarios.empty() && given) {
        fprintf(stderr, "uisvr-emu: --junit, --artifacts, --record, --report, --grep, --retries, --timeout, --update, "
                        "--fail-output, --jobs, --shard and --results go with --scenario\n");
        return false;
    }
    return true;
}

// The command line into o: -1 to go on, else the status to exit with (0
// after --help, 2 for a wrong one).
int read_command_line(int argc, char **argv, Options *o) {
    std::vector<std::string> run_flags;  // the scenario runner's own
    // Up to the first word that is no option, which is an error; getopt
    // says nothing itself.
    opterr = 0;
    for (;;) {
        int at = optind, index = -1;
        int opt = getopt_long(argc, argv, "+:h", OPTIONS, &index);
        if (opt == -1) break;
        std::string v = optarg ? optarg : "";
        long n;
        switch (opt) {
        case ROOT: o->root = v; break;
        case SERVER:
            o->server = v;
            o->server_given = true;
            break;
        case NO_SERVER: o->no_server = true; break;
        case PORT:
            if (!whole_number(v, 1, 65535, &n)) {
                fprintf(stderr, "uisvr-emu: --port takes a port number from 1 to 65535, not %s\n", v.c_str());
                return 2;
            }
            o->web.port = (int)n;
            break;
        case BIND: o->web.bind = v; break;
        case TOKEN: o->web.token = v; break;
        case APP: o->app = v; break;
        case SCENARIO:
            // Files up to the next option.
            o->scenarios.push_back(v);
            while (optind < argc && strncmp(argv[optind], "--", 2) != 0) o->scenarios.push_back(argv[optind++]);
            break;
        case RUN_FLAG:
            run_flags.push_back(std::string("--") + OPTIONS[index].name);
            run_flags.push_back(v);
            break;
        case UPDATE: run_flags.push_back("--update"); break;
        case VIRTUAL_TIME: o->virtual_time = true; break;
        case RECORDING_SECONDS:
            if (!whole_number(v, 1, 3600, &o->keep_seconds)) {
                fprintf(stderr, "uisvr-emu: --recording-seconds takes 1 to 3600, not %s\n", v.c_str());
                return 2;
            }
            break;
        case APP_TIMEOUT:
            if (!app_timeout(v, &o->app_timeout_ms)) {
                fprintf(stderr, "uisvr-emu: --app-timeout takes a time from 100ms to 60min, as 45s or 2min, not %s\n",
                        v.c_str());
                return 2;
            }
            break;
        case REQUEST_TIMEOUT:
            if (!whole_number(v, 1, 60, &n)) {
                fprintf(stderr, "uisvr-emu: --request-timeout takes 1 to 60 seconds, not %s\n", v.c_str());
                return 2;
            }
            o->web.request_seconds = (int)n;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case ':':  // an option without its value
            usage(stderr);
            return 2;
        default:
            fprintf(stderr, "uisvr-emu: unknown option %s\n", argv[at]);
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "uisvr-emu: unknown option %s\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    return take_run_flags(run_flags, o) ? -1 : 2;
}

// --- many phones, or this one ---

// With --jobs or --shard: each phone an emulator of its own, this one only
// their runner.
int run_phones(const Options &o, const char *argv0) {
    if (o.no_server) {
        fprintf(stderr, "uisvr-emu: --jobs and --shard start a server on every phone; they do not go with --no-server\n");
        return 2;
    }
    PhoneJobs jobs;
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    jobs.emulator = len > 0 ? std::string(self, (size_t)len) : argv0;
    jobs.roots = o.root;
    if (!o.app.empty())
        jobs.phone_args.insert(jobs.phone_args.end(),
                               {"--app", o.app, "--app-timeout", std::to_string(o.app_timeout_ms) + "ms"});
    if (o.server_given) jobs.phone_args.insert(jobs.phone_args.end(), {"--server", o.server});
    if (o.virtual_time) jobs.phone_args.push_back("--virtual-time");
    jobs.phone_args.insert(jobs.phone_args.end(), {"--recording-seconds", std::to_string(o.keep_seconds)});
    signal(SIGPIPE, SIG_IGN);
    return run_scenario_jobs(o.scenarios, o.run, jobs);
}

// The token, given or from $UISVR_EMU_TOKEN; false, having said why, when
// it has characters that a cookie and an address cannot carry as they are.
bool take_token(WebOptions *web) {
    // It goes into a cookie and an address as it is, and never into a message.
    if (web->token.empty() && getenv("UISVR_EMU_TOKEN")) web->token = getenv("UISVR_EMU_TOKEN");
    const char *letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
    if (web->token.size() > 256 || web->token.find_first_not_of(letters) != std::string::npos) {
        fprintf(stderr, "uisvr-emu: a token has at most 256 letters, digits, '-', '.', '_' or '~'\n");
        return false;
    }
    return true;
}

// The page's port; false, having said why (and which port is free instead).
bool open_port(WebOptions &web) {
    std::string why;
    if (open_web(web, &why)) return true;
    int err = errno;
    fprintf(stderr, "uisvr-emu: cannot serve http://%s:%d/: %s\n", web.bind.c_str(), web.port, why.c_str());
    if (err == EADDRINUSE) {
        int next = free_port_after(web.bind, web.port);
        if (next)
            fprintf(stderr, "uisvr-emu: port %d is in use; try make run PORT=%d (or uisvr-emu --port %d)\n", web.port,
                    next, next);
        else
            fprintf(stderr, "uisvr-emu: port %d is in use; try make run PORT=N with a free port N\n", web.port);
    }
    return false;
}

// For uictl --root DIR scenario: which phone serves this root.
std::string url_file(const std::string &root) { return root + "/tmp/uisvr-emu.url"; }

// The phone's file system, held by this emulator alone, with o.root made
// absolute; false, having said why.
bool set_up_root(Options *o) {
    char abs[PATH_MAX];
    if (!make_dirs(o->root + "/tmp") || !realpath(o->root.c_str(), abs)) {
        perror(o->root.c_str());
        return false;
    }
    o->root = abs;
    if (!lock_root(o->root) || !lay_out_phone(o->root)) return false;
    std::ofstream f(url_file(o->root), std::ios::trunc);
    f << local_url(o->web) << "\n";
    return true;
}

// The phone's drivers served on its device sockets, the display's frames
// kept in recording, and the phone's own clock with --virtual-time; false,
// having said why.
bool serve_devices(const Options &o, DriverPeer &glcd, DriverPeer &gpio, KeypadPeer &keypad, Recording &recording) {
    glcd.on_message(on_display, &recording);
    gpio.on_message(on_gpio, nullptr);
    if (!listen_devices(o.root, glcd, gpio, keypad)) return false;
    static ClockPeer clock;  // as the devices: until the process ends
    if (o.virtual_time) {
        if (!clock.listen(o.root + "/dev/clock")) {
            fprintf(stderr, "uisvr-emu: cannot serve the clock at %s/dev/clock: %s\n", o.root.c_str(), strerror(errno));
            return false;
        }
        use_phone_clock(&clock);
    }
    return true;
}

// Where the phone is, for the user.
void say_where(const Options &o) {
    // The one place the token is written: the address the user opens.
    bool v6 = o.web.bind.find(':') != std::string::npos;
    printf("uisvr-emu: the phone is at http://%s%s%s:%d/%s%s\n", v6 ? "[" : "", o.web.bind.c_str(), v6 ? "]" : "",
           o.web.port, o.web.token.empty() ? "" : "?token=", o.web.token.c_str());
    printf("uisvr-emu: root %s, client socket %s" UISVR_SOCKET_PATH "\n", o.root.c_str(), o.root.c_str());
    if (o.no_server) printf("uisvr-emu: start the server with: uisvr --root %s%s\n", o.root.c_str(), o.virtual_time ? " --virtual-time" : "");
    if (o.virtual_time)
        printf("uisvr-emu: the phone runs on its own clock, which stands still until POST /api/clock/advance moves it\n");
}

// What runs beside the page: the scenarios, which end it all with their
// status, or the application once the server listens.
std::thread start_session(const Options &o, std::chrono::steady_clock::time_point started, int *status) {
    if (!o.scenarios.empty())
        return std::thread([&o, started, status] {
            *status = run_session(o, started);
            g_stop = true;
            stop_web();
        });
    if (!o.app.empty()) return std::thread([&o] { start_app_when_listening(o, now_ms() + o.app_timeout_ms); });
    return std::thread();
}

// A scenario stopped in a hold leaves no key down: the server (this one,
// or one started by hand) would take the hold key for a reset.
void release_hold(KeypadPeer &keypad) {
    if (g_panel.snapshot().hold_since >= 0 && keypad.send(KEY_HOLD_RELEASE, 500))
        g_panel.update([](PanelState &s) { s.hold_since = -1; });
}

void say_how_stopped() {
    if (g_signal == SIGINT)
        printf("uisvr-emu: stopped on request (Ctrl-C); the server is stopped too\n");
    else if (g_signal)
        printf("uisvr-emu: stopped on request (%s)\n", strsignal(g_signal));
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto started = std::chrono::steady_clock::now();  // --timeout counts the phone's start-up in
    Options o;
    if (int exit_status = read_command_line(argc, argv, &o); exit_status >= 0) return exit_status;
    if (o.run.jobs > 0 || o.run.shards > 0) return run_phones(o, argv[0]);
    // A phone for scenarios that all ask for its own clock runs on it.
    if (!o.virtual_time && scenarios_ask_virtual_time(o.scenarios)) o.virtual_time = true;
    // Without a phone to run on, scenarios end as those that find none.
    const int cannot_start = o.scenarios.empty() ? 1 : 2;
    if (o.server.empty()) o.server = default_server();
    if (!take_token(&o.web)) return 2;
    // The port first: a busy one ends this before anything of the phone's
    // is touched.
    if (!open_port(o.web) || !set_up_root(&o)) return cannot_start;

    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    RecordingLimits limits;
    limits.keep_ms = o.keep_seconds * 1000;
    static Recording recording(limits);  // the device threads write to it until the process ends
    DriverPeer glcd, gpio;
    KeypadPeer keypad;
    if (!serve_devices(o, glcd, gpio, keypad, recording)) return cannot_start;
    int svcctl = open_service_fifo(o);
    if (!o.no_server) start_server(o);
    std::thread controller([&] { service_controller(o, svcctl, keypad); });
    say_where(o);
    int status = 0;
    std::thread session = start_session(o, started, &status);
    serve_web(g_panel, keypad, recording, o.root);
    g_stop = true;
    controller.join();
    bool interrupted = g_signal != 0;
    release_hold(keypad);
    if (session.joinable()) {
        // On Ctrl-C a scenario's step may still wait for an answer that will
        // not come.
        if (interrupted && !o.scenarios.empty()) session.detach();
        else session.join();
    }
    stop_app();
    if (!o.no_server) stop_server();
    unlink(url_file(o.root).c_str());
    say_how_stopped();
    if (interrupted && !o.scenarios.empty()) {
        fflush(stdout);
        _exit(130);
    }
    if (status != 0 && !o.app.empty()) show_app_output(o);
    return status;
}
