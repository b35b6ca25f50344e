// uisvr-emu: a phone on the desktop. It lays out a phone's file system,
// serves its display, GPIO and keypad drivers, runs the server on it,
// reboots it when asked, and shows it all on a web page.

#include "emu.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "icons.h"
#include "peer.h"

extern char **environ;

namespace {

struct Options {
    std::string root = "build/phone";
    std::string server;  // default: uisvr next to this program
    bool no_server = false;
    WebOptions web;
};

Panel g_panel;
std::atomic<bool> g_stop{false};
pid_t g_server = -1;
std::mutex g_server_mu;

void usage(FILE *to) {
    fprintf(to,
            "usage: uisvr-emu [--root DIR] [--server PATH | --no-server] [--port N] [--bind ADDR]\n"
            "  --root DIR     the phone's file system (default build/phone), laid out if missing\n"
            "  --server PATH  the uisvr to run on it (default: uisvr next to this program)\n"
            "  --no-server    serve the devices only; start uisvr --root DIR by hand\n"
            "  --port N       the web page's port (default 8160)\n"
            "  --bind ADDR    the address to serve on (default 127.0.0.1)\n");
}

bool mkdirs(const std::string &path) {
    std::string p;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!p.empty() && mkdir(p.c_str(), 0755) < 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) p += path[i];
    }
    return true;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The phone's file system: directories, pictures, configuration, flash
// partitions of the phone's sizes and the service controller's FIFO.
bool lay_out(const std::string &root) {
    for (const char *d : {"/dev", "/tmp", "/etc", "/usr/etc/icon"})
        if (!mkdirs(root + d)) {
            perror((root + d).c_str());
            return false;
        }
    if (write_default_icons(root + "/usr/etc/icon") < 0) return false;
    std::string cfg = root + "/etc/syscfg.conf";
    if (!exists(cfg)) {
        FILE *f = fopen(cfg.c_str(), "w");
        if (!f) return false;
        fprintf(f, "# System configuration of the emulated phone.\n"
                   "SIP_LOCAL_PHONE_NUM=\"1001\"\nUPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"1\"\n");
        fclose(f);
    }
    struct {
        const char *name;
        off_t size;
    } parts[] = {{"syscfg", 64 * 1024}, {"hwinfo", 8 * 1024}, {"fla5", 256 * 1024}, {"fla6", 256 * 1024},
                 {"fla7", 512 * 1024}};
    for (auto &p : parts) {
        std::string f = root + "/dev/" + p.name;
        if (exists(f)) continue;
        int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || ftruncate(fd, p.size) < 0) {
            perror(f.c_str());
            return false;
        }
        close(fd);
    }
    std::string fifo = root + "/tmp/svcctl";
    if (!exists(fifo) && mkfifo(fifo.c_str(), 0600) < 0) {
        perror(fifo.c_str());
        return false;
    }
    return true;
}

// --- the devices ---

void on_display(const DriverMessage &m, void *) {
    g_panel.update([&](PanelState &s) {
        if (m.op == PEER_WRITE) {
            if (m.payload.size() == s.frame.size()) s.frame = m.payload;
            s.frames++;
            return;
        }
        auto w = m.words();
        if (m.request == 2 && !w.empty()) s.power = w[0] ? 1 : 0;
        if (m.request == 14 && w.size() == 3) s.dim = (w[0] == 17 && w[1] == 17 && w[2] == 17) ? 1 : 0;
    });
}

void on_gpio(const DriverMessage &m, void *) {
    if (m.op != PEER_IOCTL || m.request != 1 || m.payload.size() < 5) return;
    int line = (int)m.words()[0];
    if (line != 7) return;
    g_panel.update([&](PanelState &s) { s.backlight = m.payload[4] ? 1 : 0; });
}

// --- the server ---

void start_server(const Options &o) {
    std::string log = o.root + "/uisvr.log", out = o.root + "/uisvr.out";
    std::vector<std::string> args = {o.server, "--root", o.root, "--log", log};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::lock_guard<std::mutex> g(g_server_mu);
    if (posix_spawn(&g_server, o.server.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "uisvr-emu: cannot start %s: %s\n", o.server.c_str(), strerror(errno));
        g_server = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    bool running = g_server > 0;
    g_panel.update([&](PanelState &s) { s.server_running = running; });
}

void stop_server() {
    std::lock_guard<std::mutex> g(g_server_mu);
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

// Notices a server that ended by itself.
void watch_server() {
    std::lock_guard<std::mutex> g(g_server_mu);
    if (g_server > 0 && waitpid(g_server, nullptr, WNOHANG) == g_server) {
        fprintf(stderr, "uisvr-emu: the server ended; see uisvr.out\n");
        g_server = -1;
        g_panel.update([](PanelState &s) { s.server_running = false; });
    }
}

// The service controller: "start reboot" restarts the server, as the
// phone would reboot.
void service_controller(const Options &o, KeypadPeer &keypad) {
    std::string fifo = o.root + "/tmp/svcctl";
    // Open for reading and writing: the FIFO then never reports end of file
    // between writers.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(fifo.c_str());
        return;
    }
    std::string got;
    while (!g_stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
        }
        if (!o.no_server) watch_server();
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
        stop_server();
        keypad.hang_up();
        usleep(300000);  // the boot
        start_server(o);
    }
    close(fd);
    stop_web();  // Ctrl-C ends the web side too
}

void on_signal(int) { g_stop = true; }

std::string default_server(const char *argv0) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(argv0);
    size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/uisvr";
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--root") o.root = value();
        else if (a == "--server") o.server = value();
        else if (a == "--no-server") o.no_server = true;
        else if (a == "--port") o.web.port = atoi(value().c_str());
        else if (a == "--bind") o.web.bind = value();
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "uisvr-emu: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.server.empty()) o.server = default_server(argv[0]);
    char abs[PATH_MAX];
    if (!mkdirs(o.root) || !realpath(o.root.c_str(), abs)) {
        perror(o.root.c_str());
        return 1;
    }
    o.root = abs;
    if (!lay_out(o.root)) return 1;

    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    DriverPeer glcd, gpio;
    KeypadPeer keypad;
    glcd.on_message(on_display, nullptr);
    gpio.on_message(on_gpio, nullptr);
    if (!glcd.listen(o.root + "/dev/glcd") || !gpio.listen(o.root + "/dev/gpio") ||
        !keypad.listen(o.root + "/dev/kbd")) {
        fprintf(stderr, "uisvr-emu: cannot serve the devices under %s/dev\n", o.root.c_str());
        return 1;
    }
    if (!o.no_server) start_server(o);
    std::thread controller([&] { service_controller(o, keypad); });

    printf("uisvr-emu: the phone is at http://%s:%d/\n", o.web.bind.c_str(), o.web.port);
    printf("uisvr-emu: root %s, client socket %s/tmp/uisvr.0\n", o.root.c_str(), o.root.c_str());
    if (o.no_server) printf("uisvr-emu: start the server with: uisvr --root %s\n", o.root.c_str());
    bool served = serve_web(o.web, g_panel, keypad, o.root);
    g_stop = true;
    controller.join();
    if (!o.no_server) stop_server();
    if (!served) {
        fprintf(stderr, "uisvr-emu: cannot serve http://%s:%d/\n", o.web.bind.c_str(), o.web.port);
        return 1;
    }
    return 0;
}
