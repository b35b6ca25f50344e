// End to end over the real sockets, against the real server:
//   client command -> frame at the emulated display driver
//   key code       -> 'K' packet at the client
// each beside its floor: a trivial program making the same driver calls
// over the same kind of socket; and the processor time each takes for a
// command. In rounds, each with a server and a floor just started, whose
// medians are the figures; the server's memory idle (counted as memory.h
// says) is taken in every round. Then the system calls for a screen, by
// kind, beside the floor's; and on the last round's server the waits
// while clients stall, the memory with 64 clients and after 100 000
// commands, and its context switches while nothing talks.
//
// usage: uisvr-bench-e2e [--server PATH] [--samples N] [--rounds N]

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "memory.h"
#include "peer.h"
#include "phone.h"
#include "platform.h"
#include "stall.h"
#include "uiclient.h"
#include "uisvr_frame.h"


namespace {

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

std::atomic<int64_t> g_frame_at{0};
std::atomic<uint64_t> g_frames{0};
void on_frame(const DriverMessage &m, void *) {
    if (m.op != PEER_WRITE) return;
    g_frame_at = now_ns();
    g_frames++;
}

// Waits (spinning, to measure the path and not the wake-up) for the next frame.
int64_t next_frame(uint64_t seen) {
    int64_t until = now_ns() + 2000000000LL;
    while (g_frames.load() == seen)
        if (now_ns() > until) return -1;
    return g_frame_at.load();
}

struct Stats {
    double p50, p99;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

bool read_full(int fd, char *p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The same display calls as one screen refresh: 161, 8, 12 and the frame.
void frame_calls(int glcd, const uint8_t *fb) {
    int bounds[4] = {0, 159, 0, 127}, area[5] = {0, 0, 159, 0, 127};
    dev_ioctl(glcd, 161, bounds, sizeof bounds);
    dev_ioctl(glcd, 8, area, sizeof area);
    dev_ioctl_value(glcd, 12, 1);
    dev_write(glcd, fb, 61440);
}

// Processor time a task has had so far, in nanoseconds (the scheduler's
// own account), or -1.
int64_t cpu_ns(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (!f) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

struct Samples {
    std::vector<double> cmd, key;  // microseconds
    int64_t cpu_ns = 0;            // the program's processor time for the counted commands
    int cpu_commands = 0;
};

// Command -> frame and key -> 'K' packet latencies in microseconds,
// through the client connection ui and the keypad driver kbd, and the
// processor time of pid, the program that serves them, for the commands.
// The first commands of a round are not counted: after the other
// program's turn the first calls find the peers asleep, whichever program
// makes them.
void measure(uiclient::Connection &ui, KeypadPeer &kbd, pid_t pid, int samples, Samples *out) {
    const int warm_up = 2;
    int64_t cpu0 = 0;
    for (int i = -warm_up; i < samples; i++) {
        if (i == 0) cpu0 = cpu_ns(pid);
        uint64_t seen = g_frames;
        int64_t t0 = now_ns();
        ui.text("disp\n<MBench " + std::to_string(i) + "\n");
        int64_t t1 = next_frame(seen);
        if (t1 > 0 && i >= 0) out->cmd.push_back((double)(t1 - t0) / 1000.0);
    }
    int64_t cpu1 = cpu_ns(pid);
    if (cpu0 >= 0 && cpu1 >= 0) {
        out->cpu_ns += cpu1 - cpu0;
        out->cpu_commands += samples;
    }
    for (int i = 0; i < samples; i++) {
        int64_t t0 = now_ns();
        kbd.send(0x53);
        uiclient::Packet p;
        if (ui.read(&p, 2000) == 1) out->key.push_back((double)(now_ns() - t0) / 1000.0);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A program on the PATH, or empty.
std::string on_path(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return "";
}

// A tracer that counts system calls by kind: perf trace (the kernel's
// tracepoints: the program runs at its own pace) where it can trace here,
// else strace -c (ptrace: every call stops the program). The command that
// runs a program under it with its summary in file; empty when neither.
struct Tracer {
    std::string name;
    std::vector<std::string> command(const std::string &file) const {
        if (name == "perf trace") return {on_path("perf"), "trace", "-s", "-o", file, "--"};
        if (name == "strace -c") return {on_path("strace"), "-c", "-o", file, "--"};
        return {};
    }
};

Tracer find_tracer(const std::string &dir) {
    for (const char *name : {"perf trace", "strace -c"}) {
        Tracer t{name};
        std::vector<std::string> args = t.command(dir + "/tracer-probe");
        if (args[0].empty()) continue;
        args.push_back("/bin/true");
        pid_t pid = start_program(args);
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        if (status == 0) return t;
    }
    return {""};
}

// Calls by kind from a tracer's summary: strace's rows end in the call's
// name with the count in the fourth column; perf's start with the name
// and the count.
std::vector<std::pair<std::string, long>> tracer_counts(const std::string &file) {
    std::vector<std::pair<std::string, long>> out;
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::vector<std::string> w;
        for (char *t = strtok(line, " \t\n"); t; t = strtok(nullptr, " \t\n")) w.push_back(t);
        auto number = [](const std::string &x) { return !x.empty() && strspn(x.c_str(), "0123456789") == x.size(); };
        if (w.size() >= 8 && number(w[1]) && number(w[2]) && !number(w[0]))
            out.push_back({w[0], atol(w[1].c_str())});  // perf trace
        else if ((w.size() == 5 || w.size() == 6) && number(w[3]) && w.back() != "total" && w[0][0] != '%')
            out.push_back({w.back(), atol(w[3].c_str())});  // strace -c
    }
    fclose(f);
    return out;
}

// The system calls of one screen, by kind: the program runs under the
// tracer twice, serving few and then many screens, and the difference is
// divided by the screens between, so that starting and stopping cancel.
// run(tracer command, screens) starts the program, has it serve that many
// screens and stops it.
using ScreenCalls = std::vector<std::pair<std::string, double>>;
ScreenCalls calls_per_screen(const Tracer &tracer, const std::string &dir,
                             const std::function<bool(const std::vector<std::string> &, int)> &run) {
    const int few = 20, many = 220;
    std::vector<std::pair<std::string, long>> counts[2];
    for (int k = 0; k < 2; k++) {
        std::string file = dir + "/tracer-summary";
        unlink(file.c_str());
        if (!run(tracer.command(file), k ? many : few)) return {};
        counts[k] = tracer_counts(file);
    }
    ScreenCalls out;
    for (auto &[name, n] : counts[1]) {
        long before = 0;
        for (auto &[name0, n0] : counts[0])
            if (name0 == name) before = n0;
        double per = (double)(n - before) / (many - few);
        if (per >= 0.05) out.push_back({name, per});
    }
    std::stable_sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.second > b.second; });
    return out;
}

// "15.0 (sendmsg 4.0, recvfrom 4.0, ...)"
std::string describe_calls(const ScreenCalls &calls) {
    double total = 0;
    std::string parts;
    char buf[64];
    for (auto &[name, n] : calls) {
        total += n;
        snprintf(buf, sizeof buf, "%s%s %.1f", parts.empty() ? "" : ", ", name.c_str(), n);
        parts += buf;
    }
    snprintf(buf, sizeof buf, "%.1f", total);
    return std::string(buf) + " (" + parts + ")";
}

// The floor: a program of its own, as the server is, that reads each
// command and makes a refresh's driver calls, and for each key the calls of
// a key and its packet. It ends when its client goes.
int floor_program(const std::string &froot, const std::string &fsock) {
    int lfd = listen_unix(fsock);
    int g = dev_open((froot + "/dev/glcd").c_str(), O_RDWR);
    int b = dev_open((froot + "/dev/gpio").c_str(), O_RDWR);
    int k = dev_open((froot + "/dev/kbd").c_str(), O_RDONLY);
    int c = accept(lfd, nullptr, nullptr);
    static uint8_t fb[61440];
    pollfd p[2] = {{c, POLLIN, 0}, {k, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) <= 0) break;
        if (p[0].revents) {  // a command: read the frame, refresh
            char head[UISVR_HEADER_SIZE];
            if (!read_full(c, head, sizeof head)) break;
            int length = uisvr_frame_length_field(head + 1, UISVR_LENGTH_DIGITS);
            std::vector<char> body((size_t)(length > 0 ? length : 0));
            if (!read_full(c, body.data(), body.size())) break;
            frame_calls(g, fb);
        }
        if (p[1].revents) {  // a key: backlight, wake (dot, frame, dot), the packet
            char code;
            if (read(k, &code, 1) != 1) break;
            uint8_t line[8] = {7, 0, 0, 0, 1, 0, 0, 0};
            int dot[3] = {171, 74, 203};
            dev_ioctl(b, 1, line, sizeof line);
            dev_ioctl(g, 14, dot, sizeof dot);
            frame_calls(g, fb);
            dev_ioctl(g, 14, dot, sizeof dot);
            (void)!send(c, "K00011", 6, MSG_NOSIGNAL);
        }
    }
    close(c);
    return 0;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The server on the phone at root, started (after whatever is in front
// of it in args, a tracer) and ready: its socket there and the keypad
// connected. Its pid, or -1.
pid_t start_server(std::vector<std::string> args, const std::string &server, const std::string &root,
                   KeypadPeer &kbd) {
    std::string sock = root + UISVR_SOCKET_PATH;
    unlink(sock.c_str());  // the last one's
    kbd.hang_up();
    for (const std::string &a : {server, std::string("--root"), root, std::string("--log"), root + "/log",
                                 std::string("--log-level"), std::string("1")})
        args.push_back(a);
    pid_t pid = start_program(args);
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
    if (pid > 0 && !kbd.wait_connected(5000)) {
        stop(pid);
        return -1;
    }
    return pid;
}

// The floor program, started and connected to through f, or -1.
pid_t start_floor(std::vector<std::string> args, const std::string &self, const std::string &froot,
                  const std::string &fsock, uiclient::Connection &f, KeypadPeer &fk) {
    unlink(fsock.c_str());
    fk.hang_up();
    for (const std::string &a : {self, std::string("--floor"), froot, fsock}) args.push_back(a);
    pid_t pid = start_program(args);
    for (int i = 0; i < 500 && access(fsock.c_str(), F_OK) != 0; i++) usleep(10000);
    if (pid > 0 && (f.connect(fsock) < 0 || !fk.wait_connected(2000))) {
        stop(pid);
        return -1;
    }
    return pid;
}

// The program a tracer started (its only child).
pid_t child_of(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
    long child = -1;
    if (f) {
        if (fscanf(f, "%ld", &child) != 1) child = -1;
        fclose(f);
    }
    return (pid_t)child;
}

// n text screens through ui, each waiting for its frame.
void screens(uiclient::Connection &ui, int n) {
    for (int i = 0; i < n; i++) {
        uint64_t seen = g_frames;
        ui.text("disp\n<MBench " + std::to_string(i) + "\n");
        next_frame(seen);
    }
}

struct Round {
    Stats cmd, cmd_floor, key, key_floor;
    double cpu_us = 0, cpu_floor_us = 0;  // processor time for a command
    MemoryCount idle;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--floor") return floor_program(argv[2], argv[3]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string server;
    int samples = 2000, rounds = 5;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--server" && i + 1 < argc) server = argv[++i];
        else if (a == "--samples" && i + 1 < argc) samples = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, atoi(argv[++i]));
    }
    if (server.empty()) server = sibling_program("uisvr");
    const std::string self = sibling_program("uisvr-bench-e2e");
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/uis-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    if (!lay_out_phone(root)) return 1;
    // The server reads a file changed this lately again at every screen:
    // the phone's files have long settled.
    sleep(FILE_SETTLE_S + 1);

    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    glcd.on_message(on_frame, nullptr);
    if (!listen_devices(root, glcd, gpio, kbd)) return 1;
    std::string sock = root + UISVR_SOCKET_PATH;

    // The floors: the same calls from a program that does nothing else (this
    // one, started again), with drivers of their own (a driver peer serves
    // one connection at a time). Server and floor take turns, 20 samples
    // each, so that both see the same load on the machine.
    std::string froot = root + "/floor", fsock = root + "/tmp/floor.0";
    make_dirs(froot + "/dev");
    DriverPeer fglcd, fgpio;
    KeypadPeer fk;
    fglcd.on_message(on_frame, nullptr);
    if (!listen_devices(froot, fglcd, fgpio, fk)) return 1;

    std::vector<Round> results;
    pid_t pid = -1;
    uiclient::Connection ui;
    for (int r = 0; r < rounds; r++) {
        stop(pid);
        ui.close();
        pid = start_server({}, server, root, kbd);
        if (pid < 0) {
            printf("e2e: the server did not start\n");
            return 1;
        }
        usleep(200000);
        Round round;
        round.idle = count_memory(pid);
        ui.connect(sock);
        uiclient::Connection f;
        pid_t floor = start_floor({}, self, froot, fsock, f, fk);
        if (floor < 0) {
            printf("e2e: the floor did not start\n");
            return 1;
        }
        Samples mine, theirs;
        const int turn = 20;
        for (int done = 0; done < samples; done += turn) {
            int n = std::min(turn, samples - done);
            measure(ui, kbd, pid, n, &mine);
            measure(f, fk, floor, n, &theirs);
        }
        f.close();
        waitpid(floor, nullptr, 0);
        round.cmd = stats(mine.cmd);
        round.cmd_floor = stats(theirs.cmd);
        round.key = stats(mine.key);
        round.key_floor = stats(theirs.key);
        if (mine.cpu_commands) round.cpu_us = mine.cpu_ns / 1000.0 / mine.cpu_commands;
        if (theirs.cpu_commands) round.cpu_floor_us = theirs.cpu_ns / 1000.0 / theirs.cpu_commands;
        printf("e2e round %d: command -> frame p50 %.1f us (floor %.1f us, %.2fx); key -> K packet p50 %.1f us "
               "(floor %.1f us, %.2fx); processor time a command %.1f us (floor %.1f us); memory idle %ld KiB\n",
               r + 1, round.cmd.p50, round.cmd_floor.p50, round.cmd.p50 / round.cmd_floor.p50, round.key.p50,
               round.key_floor.p50, round.key.p50 / round.key_floor.p50, round.cpu_us, round.cpu_floor_us,
               round.idle.kb);
        results.push_back(round);
    }
    auto med = [&](auto field) {
        std::vector<double> v;
        for (auto &r : results) v.push_back(field(r));
        return median(v);
    };
    // The round whose idle memory is the median, for its table.
    std::vector<Round> by_memory = results;
    std::sort(by_memory.begin(), by_memory.end(), [](const Round &a, const Round &b) { return a.idle.kb < b.idle.kb; });
    const MemoryCount &mem_idle = by_memory[by_memory.size() / 2].idle;

    // The system calls of a screen, by kind, the server's beside the floor's.
    stop(pid);
    ui.close();
    Tracer tracer = find_tracer(root);
    ScreenCalls calls, calls_floor;
    if (!tracer.name.empty()) {
        calls = calls_per_screen(tracer, root, [&](const std::vector<std::string> &wrap, int n) {
            pid_t t = start_server(wrap, server, root, kbd);
            uiclient::Connection c;
            if (t < 0 || c.connect(sock) < 0) return stop(t), false;
            screens(c, n);
            c.close();
            usleep(100000);  // the server takes the close before it stops
            stop(child_of(t));
            waitpid(t, nullptr, 0);
            return true;
        });
        calls_floor = calls_per_screen(tracer, root, [&](const std::vector<std::string> &wrap, int n) {
            uiclient::Connection c;
            pid_t t = start_floor(wrap, self, froot, fsock, c, fk);
            if (t < 0) return stop(t), false;
            screens(c, n);
            c.close();  // the floor ends when its client goes
            waitpid(t, nullptr, 0);
            return true;
        });
    }
    fk.stop();
    fglcd.stop();
    fgpio.stop();

    // A server started afresh for the rest.
    pid = start_server({}, server, root, kbd);
    ui.connect(sock);

    // The worst wait of another client, and of the keys, while clients
    // stall mid-frame in turn.
    StallDelays stall;
    bool stall_ok = measure_stall_delays(sock, kbd, 4, 600, 12, &stall);

    // Memory with 64 clients, then after 100 000 commands.
    std::vector<uiclient::Connection> many(64);
    for (auto &c : many) {
        c.connect(sock);
        c.text("disp\n<MClient\n");
    }
    usleep(300000);
    MemoryCount mem_64 = count_memory(pid);
    for (auto &c : many) c.close();
    const char *cmds[] = {"S", "L", "o", "t", "x"};
    for (int i = 0; i < 100000; i++) {
        if (i % 10 == 0)
            ui.text("disp\n<MCommand " + std::to_string(i) + "\n");
        else
            ui.send(cmds[i % 5][0], i % 5 == 2 ? "unknown" : "3");
        uiclient::Packet p;
        ui.pump();
        while (ui.next(&p)) {
        }
    }
    ui.text("disp\n<MDone\n");
    usleep(500000);
    MemoryCount mem_100k = count_memory(pid);

    // Quiet: the display off, nobody talking.
    ui.display_off();
    ui.close();
    usleep(500000);
    MemoryCount mem_off = count_memory(pid);
    long cs0 = context_switches(pid);
    sleep(10);
    long cs1 = context_switches(pid);

    double c50 = med([](const Round &r) { return r.cmd.p50; }), cf50 = med([](const Round &r) { return r.cmd_floor.p50; });
    double c99 = med([](const Round &r) { return r.cmd.p99; }), cf99 = med([](const Round &r) { return r.cmd_floor.p99; });
    double k50 = med([](const Round &r) { return r.key.p50; }), kf50 = med([](const Round &r) { return r.key_floor.p50; });
    double k99 = med([](const Round &r) { return r.key.p99; }), kf99 = med([](const Round &r) { return r.key_floor.p99; });
    int n = (int)results.size();
    printf("e2e command -> frame: p50 %.1f us (floor %.1f us, %.2fx), p99 %.1f us (floor %.1f us, %.2fx), "
           "median of %d rounds of %d samples\n",
           c50, cf50, med([](const Round &r) { return r.cmd.p50 / r.cmd_floor.p50; }), c99, cf99,
           med([](const Round &r) { return r.cmd.p99 / r.cmd_floor.p99; }), n, samples);
    printf("e2e key -> K packet: p50 %.1f us (floor %.1f us, %.2fx), p99 %.1f us (floor %.1f us, %.2fx), "
           "median of %d rounds of %d samples\n",
           k50, kf50, med([](const Round &r) { return r.key.p50 / r.key_floor.p50; }), k99, kf99,
           med([](const Round &r) { return r.key.p99 / r.key_floor.p99; }), n, samples);
    printf("e2e processor time a command: %.1f us (floor %.1f us), median of %d rounds\n",
           med([](const Round &r) { return r.cpu_us; }), med([](const Round &r) { return r.cpu_floor_us; }), n);
    if (stall_ok) {
        Stats sc = stats(stall.command_us), sk = stats(stall.key_us);
        printf("e2e while 4 clients stall mid-frame in turn (600 ms each): command p50 %.1f us, worst %.1f us; "
               "key p50 %.1f us, worst %.1f us\n",
               sc.p50, *std::max_element(stall.command_us.begin(), stall.command_us.end()), sk.p50,
               *std::max_element(stall.key_us.begin(), stall.key_us.end()));
    } else {
        printf("e2e while clients stall mid-frame: the server stopped answering\n");
    }
    if (tracer.name.empty())
        printf("syscalls a screen: not counted (neither perf trace nor strace can trace here)\n");
    else
        printf("syscalls a screen (%s): uisvr %s; floor %s\n", tracer.name.c_str(), describe_calls(calls).c_str(),
               describe_calls(calls_floor).c_str());
    std::string rounds_kb;
    for (auto &r : results) rounds_kb += (rounds_kb.empty() ? "" : ", ") + std::to_string(r.idle.kb);
    printf("memory idle: %s\n", describe(mem_idle).c_str());
    printf("memory idle in each round: %s KiB\n", rounds_kb.c_str());
    printf("memory with 64 clients: %s\n", describe(mem_64).c_str());
    printf("memory after 100000 commands: %s\n", describe(mem_100k).c_str());
    printf("memory idle again, display off: %s\n", describe(mem_off).c_str());
    printf("idle context switches: %ld in 10 s (%.1f per second)\n", cs1 - cs0, (cs1 - cs0) / 10.0);

    stop(pid);
    glcd.stop();
    gpio.stop();
    kbd.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
