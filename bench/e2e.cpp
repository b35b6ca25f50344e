// End to end over the real sockets, against the real server:
//   client command -> frame at the emulated display driver
//   key code       -> 'K' packet at the client
// each beside its floor: a trivial program making the same driver calls
// over the same kind of socket. Then the server's memory (idle, with 64
// clients, after 100 000 commands; counted as memory.h says) and its
// context switches while nothing talks.
//
// usage: uisvr-bench-e2e [--server PATH] [--samples N]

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
#include <string>
#include <vector>

#include "memory.h"
#include "peer.h"
#include "phone.h"
#include "platform.h"
#include "stall.h"
#include "uiclient.h"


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

int listen_at(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    bind(fd, (sockaddr *)&sa, sizeof sa);
    listen(fd, 4);
    return fd;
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

// Command -> frame and key -> 'K' packet latencies in microseconds,
// through the client connection ui and the keypad driver kbd. The first
// commands of a round are not counted: after the other program's turn the
// first calls find the peers asleep, whichever program makes them.
void measure(uiclient::Connection &ui, KeypadPeer &kbd, int samples, std::vector<double> *cmd,
             std::vector<double> *key) {
    const int warm_up = 2;
    for (int i = -warm_up; i < samples; i++) {
        uint64_t seen = g_frames;
        int64_t t0 = now_ns();
        ui.text("disp\n<MBench " + std::to_string(i) + "\n");
        int64_t t1 = next_frame(seen);
        if (t1 > 0 && i >= 0) cmd->push_back((double)(t1 - t0) / 1000.0);
    }
    for (int i = 0; i < samples; i++) {
        int64_t t0 = now_ns();
        kbd.send(0x53);
        uiclient::Packet p;
        if (ui.read(&p, 2000) == 1) key->push_back((double)(now_ns() - t0) / 1000.0);
    }
}

// The floor: a program of its own, as the server is, that reads each
// command and makes a refresh's driver calls, and for each key the calls of
// a key and its packet. It ends when its client goes.
int floor_program(const std::string &froot, const std::string &fsock) {
    int lfd = listen_at(fsock);
    int g = dev_open((froot + "/dev/glcd").c_str(), O_RDWR);
    int b = dev_open((froot + "/dev/gpio").c_str(), O_RDWR);
    int k = dev_open((froot + "/dev/kbd").c_str(), O_RDONLY);
    int c = accept(lfd, nullptr, nullptr);
    static uint8_t fb[61440];
    pollfd p[2] = {{c, POLLIN, 0}, {k, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) <= 0) break;
        if (p[0].revents) {  // a command: read the frame, refresh
            char head[5];
            if (!read_full(c, head, 5)) break;
            std::vector<char> body((size_t)atoi(std::string(head + 1, 4).c_str()));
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

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--floor") return floor_program(argv[2], argv[3]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string server;
    int samples = 2000;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--server" && i + 1 < argc) server = argv[++i];
        else if (a == "--samples" && i + 1 < argc) samples = atoi(argv[++i]);
    }
    if (server.empty()) server = sibling_program("uisvr");
    const std::string self = sibling_program("uisvr-bench-e2e");
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/uis-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    if (!lay_out_phone(root)) return 1;

    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    glcd.on_message(on_frame, nullptr);
    if (!listen_devices(root, glcd, gpio, kbd)) return 1;
    pid_t pid = start_program({server, "--root", root, "--log", root + "/log", "--log-level", "1"});
    std::string sock = root + "/tmp/uisvr.0";
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
    kbd.wait_connected(5000);
    usleep(200000);
    MemoryCount mem_idle = count_memory(pid);

    uiclient::Connection ui;
    ui.connect(sock);

    // The floors: the same calls from a program that does nothing else (this
    // one, started again), with drivers of their own (a driver peer serves
    // one connection at a time). Server and floor take turns, a round each,
    // so that both see the same load on the machine.
    std::string froot = root + "/floor", fsock = root + "/tmp/floor.0";
    mkdir(froot.c_str(), 0755);
    mkdir((froot + "/dev").c_str(), 0755);
    DriverPeer fglcd, fgpio;
    KeypadPeer fk;
    fglcd.on_message(on_frame, nullptr);
    if (!listen_devices(froot, fglcd, fgpio, fk)) return 1;
    pid_t floor = start_program({self, "--floor", froot, fsock});
    for (int i = 0; i < 500 && access(fsock.c_str(), F_OK) != 0; i++) usleep(10000);
    uiclient::Connection f;
    f.connect(fsock);
    fk.wait_connected(2000);
    std::vector<double> cmd, key, cmd_floor, key_floor;
    const int round = 20;
    for (int done = 0; done < samples; done += round) {
        int n = std::min(round, samples - done);
        measure(ui, kbd, n, &cmd, &key);
        measure(f, fk, n, &cmd_floor, &key_floor);
    }
    f.close();
    fk.stop();
    waitpid(floor, nullptr, 0);
    fglcd.stop();
    fgpio.stop();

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

    Stats c = stats(cmd), cf = stats(cmd_floor), k = stats(key), kf = stats(key_floor);
    printf("e2e command -> frame: p50 %.1f us (floor %.1f us, %.2fx), p99 %.1f us (floor %.1f us, %.2fx), %zu samples\n",
           c.p50, cf.p50, c.p50 / cf.p50, c.p99, cf.p99, c.p99 / cf.p99, cmd.size());
    printf("e2e key -> K packet: p50 %.1f us (floor %.1f us, %.2fx), p99 %.1f us (floor %.1f us, %.2fx), %zu samples\n",
           k.p50, kf.p50, k.p50 / kf.p50, k.p99, kf.p99, k.p99 / kf.p99, key.size());
    if (stall_ok) {
        Stats sc = stats(stall.command_us), sk = stats(stall.key_us);
        printf("e2e while 4 clients stall mid-frame in turn (600 ms each): command p50 %.1f us, worst %.1f us; "
               "key p50 %.1f us, worst %.1f us\n",
               sc.p50, *std::max_element(stall.command_us.begin(), stall.command_us.end()), sk.p50,
               *std::max_element(stall.key_us.begin(), stall.key_us.end()));
    } else {
        printf("e2e while clients stall mid-frame: the server stopped answering\n");
    }
    printf("memory idle: %s\n", describe(mem_idle).c_str());
    printf("memory with 64 clients: %s\n", describe(mem_64).c_str());
    printf("memory after 100000 commands: %s\n", describe(mem_100k).c_str());
    printf("memory idle again, display off: %s\n", describe(mem_off).c_str());
    printf("idle context switches: %ld in 10 s (%.1f per second)\n", cs1 - cs0, (cs1 - cs0) / 10.0);

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    glcd.stop();
    gpio.stop();
    kbd.stop();
    std::string rm = "rm -rf '" + root + "'";
    (void)!system(rm.c_str());
    return 0;
}
