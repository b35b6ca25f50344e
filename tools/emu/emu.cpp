// uisvr-emu: a phone on the desktop. It lays out a phone's file system,
// serves its display, GPIO and keypad drivers, runs the server on it,
// reboots it when asked, and shows it all on a web page.

#include "emu.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "peer.h"
#include "phone.h"


namespace {

struct Options {
    std::string root = "build/phone";
    std::string server;  // default: default_server()
    bool no_server = false;
    WebOptions web;
};

Panel g_panel;
std::atomic<bool> g_stop{false};
pid_t g_server = -1;
std::mutex g_server_mu;

void usage(FILE *to) {
    fprintf(to,
            "usage: uisvr-emu [--root DIR] [--server PATH | --no-server] [--port N] [--bind ADDR] [--token T]\n"
            "  --root DIR     the phone's file system (default build/phone), laid out if missing\n"
            "  --server PATH  the uisvr to run on it (default: uisvr next to this program,\n"
            "                 else the installed one)\n"
            "  --no-server    serve the devices only; start uisvr --root DIR by hand\n"
            "  --port N       the web page's port (default 8160); one emulator a port\n"
            "  --bind ADDR    the address to serve on (default 127.0.0.1)\n"
            "  --token T      the token every request must show (default $UISVR_EMU_TOKEN);\n"
            "                 made at random when ADDR is no loopback address\n");
}

// --- the devices ---

void on_display(const DriverMessage &m, void *) {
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
        if (m.request == 2 && !w.empty()) s.power = w[0] ? 1 : 0;
        if (m.request == 14 && w.size() == 3) {
            s.dim = (w[0] == 17 && w[1] == 17 && w[2] == 17) ? 1 : 0;
            if (!s.dim && s.power == 0) s.power = 1;
        }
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
    std::lock_guard<std::mutex> g(g_server_mu);
    g_server = start_program({o.server, "--root", o.root, "--log", o.root + "/uisvr.log"}, o.root + "/uisvr.out");
    if (g_server < 0) fprintf(stderr, "uisvr-emu: cannot start %s: %s\n", o.server.c_str(), strerror(errno));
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

// Notices a server that ended by itself, and says how it ended.
void watch_server() {
    std::lock_guard<std::mutex> g(g_server_mu);
    int status;
    if (g_server > 0 && waitpid(g_server, &status, WNOHANG) == g_server) {
        g_server = -1;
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
        else if (a == "--port") {
            std::string v = value();
            char *end;
            long port = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || port < 1 || port > 65535) {
                fprintf(stderr, "uisvr-emu: --port takes a port number from 1 to 65535, not %s\n", v.c_str());
                return 2;
            }
            o.web.port = (int)port;
        } else if (a == "--bind") o.web.bind = value();
        else if (a == "--token") o.web.token = value();
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "uisvr-emu: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.server.empty()) o.server = default_server();
    // The token goes into a cookie and an address as it is, and never into a message.
    if (o.web.token.empty() && getenv("UISVR_EMU_TOKEN")) o.web.token = getenv("UISVR_EMU_TOKEN");
    const char *letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
    if (o.web.token.size() > 256 || o.web.token.find_first_not_of(letters) != std::string::npos) {
        fprintf(stderr, "uisvr-emu: a token has at most 256 letters, digits, '-', '.', '_' or '~'\n");
        return 2;
    }
    // The port first: a busy one ends this before anything of the phone's
    // is touched.
    std::string why;
    if (!open_web(o.web, &why)) {
        int err = errno;
        fprintf(stderr, "uisvr-emu: cannot serve http://%s:%d/: %s\n", o.web.bind.c_str(), o.web.port, why.c_str());
        if (err == EADDRINUSE) {
            int next = free_port_after(o.web.bind, o.web.port);
            if (next)
                fprintf(stderr, "uisvr-emu: port %d is in use; try make run PORT=%d (or uisvr-emu --port %d)\n",
                        o.web.port, next, next);
            else
                fprintf(stderr, "uisvr-emu: port %d is in use; try make run PORT=N with a free port N\n", o.web.port);
        }
        return 1;
    }
    char abs[PATH_MAX];
    if (!make_dirs(o.root + "/tmp") || !realpath(o.root.c_str(), abs)) {
        perror(o.root.c_str());
        return 1;
    }
    o.root = abs;
    if (!lock_root(o.root) || !lay_out_phone(o.root)) return 1;

    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    DriverPeer glcd, gpio;
    KeypadPeer keypad;
    glcd.on_message(on_display, nullptr);
    gpio.on_message(on_gpio, nullptr);
    if (!listen_devices(o.root, glcd, gpio, keypad)) return 1;
    if (!o.no_server) start_server(o);
    std::thread controller([&] { service_controller(o, keypad); });

    // The one place the token is written: the address the user opens.
    bool v6 = o.web.bind.find(':') != std::string::npos;
    printf("uisvr-emu: the phone is at http://%s%s%s:%d/%s%s\n", v6 ? "[" : "", o.web.bind.c_str(), v6 ? "]" : "",
           o.web.port, o.web.token.empty() ? "" : "?token=", o.web.token.c_str());
    printf("uisvr-emu: root %s, client socket %s/tmp/uisvr.0\n", o.root.c_str(), o.root.c_str());
    if (o.no_server) printf("uisvr-emu: start the server with: uisvr --root %s\n", o.root.c_str());
    serve_web(g_panel, keypad, o.root);
    g_stop = true;
    controller.join();
    if (!o.no_server) stop_server();
    if (g_signal == SIGINT)
        printf("uisvr-emu: stopped on request (Ctrl-C); the server is stopped too\n");
    else if (g_signal)
        printf("uisvr-emu: stopped on request (%s)\n", strsignal(g_signal));
    return 0;
}
