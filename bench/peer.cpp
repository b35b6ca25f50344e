// The peer measured beside the server: LCDd (Debian's lcdproc) with its
// text driver, on this machine, on the loopback only. The same figures as
// the end-to-end benchmark takes of the server:
//   a client's widget_set -> the text in the driver's output, p50 and p99;
//   the widget_set is sent at a random moment, as a client's updates come
//   whenever they come (LCDd draws on a fixed frame clock)
//   memory idle (no client), counted as memory.h says, in each of a few
//   rounds with LCDd just started, and their median
//   wake-ups (voluntary context switches) and all context switches a
//   second while idle
// When LCDd is not installed it says so and ends with status 0.
//
// usage: uisvr-bench-peer [--lcdd PATH] [--samples N] [--idle-seconds N] [--rounds N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memory.h"

namespace {

int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Where the installed configuration says the drivers are, else the usual
// places.
std::string driver_path() {
    if (FILE *f = fopen("/etc/LCDd.conf", "r")) {
        char line[512];
        std::string path;
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "DriverPath=", 11) == 0) {
                path = line + 11;
                while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
            }
        fclose(f);
        if (!path.empty() && access((path + "text.so").c_str(), R_OK) == 0) return path;
    }
    for (const char *d : {"/usr/lib/x86_64-linux-gnu/lcdproc/", "/usr/lib/aarch64-linux-gnu/lcdproc/",
                          "/usr/lib/arm-linux-gnueabihf/lcdproc/", "/usr/lib/lcdproc/", "/usr/local/lib/lcdproc/"})
        if (access((std::string(d) + "text.so").c_str(), R_OK) == 0) return d;
    return "";
}

// A loopback port nobody listens on just now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0) return fd;
    close(fd);
    return -1;
}

// Sends a command line and reads the answer line (lines the server sends of
// its own accord, "listen" and "ignore", are skipped); empty on failure.
std::string ask(int fd, const std::string &cmd) {
    std::string line = cmd + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return "";
    std::string got;
    int64_t until = now_us() + 2000000;
    for (;;) {
        size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            std::string answer = got.substr(0, nl);
            got.erase(0, nl + 1);
            if (answer.compare(0, 6, "listen") == 0 || answer.compare(0, 6, "ignore") == 0) continue;
            return answer;
        }
        pollfd p = {fd, POLLIN, 0};
        int left = (int)((until - now_us()) / 1000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return "";
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, (size_t)n);
    }
}

// Reads the driver's output until it holds mark; false after two seconds.
bool wait_for(int out, const std::string &mark) {
    std::string seen;
    int64_t until = now_us() + 2000000;
    for (;;) {
        if (seen.find(mark) != std::string::npos) return true;
        if (seen.size() > 4096) seen.erase(0, seen.size() - 256);
        pollfd p = {out, POLLIN, 0};
        int left = (int)((until - now_us()) / 1000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, (size_t)n);
    }
}

void drain(int out) {
    char buf[4096];
    while (read(out, buf, sizeof buf) > 0) {
    }
}

// LCDd running, its output on a terminal.
struct Lcdd {
    pid_t pid = -1;
    int out = -1;  // the terminal's other side
    int port = -1;
};

// Starts LCDd with its text driver on a port of its own, and waits until it
// takes connections.
bool start_lcdd(const std::string &lcdd, const std::string &drivers, const std::string &dir, Lcdd *run) {
    int port = free_port();
    // Its defaults but for the text driver, a port of our own and messages
    // to a file: the frame rate, the server screen and the rest as shipped.
    std::string conf = dir + "/LCDd.conf";
    if (FILE *f = fopen(conf.c_str(), "w")) {
        fprintf(f,
                "[server]\nDriverPath=%s\nDriver=text\nBind=127.0.0.1\nPort=%d\nReportToSyslog=no\n"
                "ReportLevel=2\nForeground=yes\n\n[text]\nSize=20x4\n",
                drivers.c_str(), port);
        fclose(f);
    }
    // Its output goes to a terminal, as the text driver's does: a pipe
    // would hold it back in the C library's buffer for seconds.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return false;
    std::string terminal = ptsname(master);
    termios raw;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open(terminal.c_str(), O_RDWR);
        if (tty < 0) _exit(127);
        if (tcgetattr(tty, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(tty, TCSANOW, &raw);
        }
        dup2(tty, 1);
        int err = open((dir + "/LCDd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execl(lcdd.c_str(), "LCDd", "-f", "-c", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    run->pid = pid;
    run->out = master;
    run->port = port;
    int probe = -1;
    for (int i = 0; i < 500 && probe < 0; i++) {
        probe = connect_port(port);
        if (probe < 0) usleep(10000);
    }
    if (probe < 0) return false;
    close(probe);
    return true;
}

void stop_lcdd(Lcdd &run) {
    if (run.pid > 0) {
        kill(run.pid, SIGTERM);
        waitpid(run.pid, nullptr, 0);
    }
    if (run.out >= 0) close(run.out);
    run = Lcdd();
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string lcdd = "/usr/sbin/LCDd";
    int samples = 200, idle_seconds = 10, rounds = 5;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--lcdd" && i + 1 < argc) lcdd = argv[++i];
        else if (a == "--samples" && i + 1 < argc) samples = atoi(argv[++i]);
        else if (a == "--idle-seconds" && i + 1 < argc) idle_seconds = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: %s [--lcdd PATH] [--samples N] [--idle-seconds N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    std::string drivers = driver_path();
    if (access(lcdd.c_str(), X_OK) != 0 || drivers.empty()) {
        printf("peer LCDd: not installed (scripts/install-deps --bench installs lcdproc)\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/uis-peer-XXXXXX";
    std::string dir = mkdtemp(tmpl);

    // The median idle memory of LCDd just started, round after round; the
    // last round's LCDd goes on to be measured idle and under a client.
    std::vector<MemoryCount> idle;
    Lcdd lcdd_run;
    bool ok = false;
    for (int r = 0; r < rounds; r++) {
        if (r) stop_lcdd(lcdd_run);
        ok = start_lcdd(lcdd, drivers, dir, &lcdd_run);
        if (!ok) break;
        // Idle: started, nobody connected (the probe has gone).
        usleep(1000000);
        drain(lcdd_run.out);
        idle.push_back(count_memory(lcdd_run.pid));
    }
    const pid_t pid = lcdd_run.pid;
    const int out = lcdd_run.out;
    long cs = -1, wakes = -1;
    std::vector<double> lat;
    if (ok) {
        long cs0 = context_switches(pid), w0 = context_switches(pid, true);
        for (int64_t until = now_us() + (int64_t)idle_seconds * 1000000; now_us() < until;) {
            drain(out);  // its output must not fill the pipe and stop it
            usleep(100000);
        }
        long cs1 = context_switches(pid), w1 = context_switches(pid, true);
        cs = cs0 >= 0 && cs1 >= 0 ? cs1 - cs0 : -1;
        wakes = w0 >= 0 && w1 >= 0 ? w1 - w0 : -1;

        int c = connect_port(lcdd_run.port);
        ok = c >= 0 && ask(c, "hello").compare(0, 7, "connect") == 0 && ask(c, "screen_add s") == "success" &&
             ask(c, "screen_set s -priority foreground") == "success" &&
             ask(c, "widget_add s w string") == "success";
        std::mt19937 rng(17);
        for (int i = 0; ok && i < samples; i++) {
            std::string mark = "B" + std::to_string(i) + "E";
            usleep((useconds_t)(rng() % 200000));
            drain(out);
            int64_t t0 = now_us();
            std::string line = "widget_set s w 1 1 {" + mark + "}\n";
            if (send(c, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) break;
            if (!wait_for(out, mark)) break;
            lat.push_back((double)(now_us() - t0) / 1000.0);
        }
        if (c >= 0) close(c);
    }
    stop_lcdd(lcdd_run);
    if (lat.empty()) {
        printf("peer LCDd: did not run as expected; its messages:\n");
        fflush(stdout);
        std::ifstream err(dir + "/LCDd.err");
        std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        fputs(said.c_str(), stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (lat.empty()) return 1;
    std::sort(lat.begin(), lat.end());
    printf("peer LCDd widget_set -> output: p50 %.1f ms, p99 %.1f ms, %zu samples\n", lat[lat.size() / 2],
           lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], lat.size());
    std::string each;
    for (auto &m : idle) each += (each.empty() ? "" : ", ") + std::to_string(m.kb);
    std::sort(idle.begin(), idle.end(), [](const MemoryCount &a, const MemoryCount &b) { return a.kb < b.kb; });
    printf("peer LCDd memory idle: %s\n", describe(idle[idle.size() / 2]).c_str());
    printf("peer LCDd memory idle in each round: %s KiB\n", each.c_str());
    printf("peer LCDd idle wake-ups: %ld in %d s (%.1f per second); context switches %.1f per second\n", wakes,
           idle_seconds, (double)wakes / idle_seconds, (double)cs / idle_seconds);
    return 0;
}
