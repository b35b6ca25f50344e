// uisvr-bench-commands: what one command costs the server at its worst.
// For every command code, the server in process (display at /dev/null, its
// traces written to a file as a log would be) is sent the 9999-byte
// payloads that cost it most, after whatever screen makes them costliest,
// and the time from the frame's arrival until the loop is idle again is
// measured. The menu's scroll keys, which walk the whole menu when they
// wrap, are measured beside them.
//
// usage: uisvr-bench-commands [--runs N] [--all]
// Prints one line per command with its costliest payload (--all: every
// payload too), the costliest scroll key, and the worst of all.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "icons.h"
#include "inprocess.h"
#include "platform.h"
#include "core/uisvr.h"
#include "uiclient.h"

namespace {

enum { PAYLOAD_MAX = UICLIENT_PAYLOAD_MAX, GOAL_US = 5000 };

using uiclient::frame;

// payload padded to 9999 bytes with fill.
std::string padded(std::string payload, char fill) {
    if (payload.size() < PAYLOAD_MAX) payload.append(PAYLOAD_MAX - payload.size(), fill);
    return payload.substr(0, PAYLOAD_MAX);
}

std::string repeated(const std::string &unit) {
    std::string s;
    while (s.size() < PAYLOAD_MAX) s += unit;
    return s.substr(0, PAYLOAD_MAX);
}

// The texts that make a screen, a menu or a prompt cost most: the most
// lines, the longest line, rows that wrap exactly at the grid's width, every
// line full and inverse, markup sections over and over.
struct Text {
    const char *name;
    std::string text;
};

std::vector<Text> costly_texts() {
    std::string full_lines = "notify\n";
    for (int i = 0; i < 8; i++) full_lines += "<S" + std::string(63, 'W') + "\n";
    full_lines += "disp\n";
    for (int i = 0; i < 8; i++) full_lines += "<L" + std::string(63, 'W') + "\n";
    std::string menu_lines;
    for (int i = 0; i < 8; i++) menu_lines += "<Z<R" + std::string(63, 'W') + "\n";
    return {
        {"9999 line breaks", std::string(PAYLOAD_MAX, '\n')},
        {"one line of 9999", padded("disp\n<M", 'x')},
        {"lines of 26", repeated(std::string(26, 'x') + "\n")},
        {"lines of 27", repeated(std::string(27, 'x') + "\n")},
        {"16 full lines", padded(full_lines, '\n')},
        {"8 full inverse menu lines", padded(menu_lines, '\n')},
        {"sections over and over", repeated("disp\n<Mx\nnotify\n<Sy\n")},
        {"input line of 9999", padded("disp\n<MNumber\n<i1\n<M", 'x')},
        {"tags of one line", padded("disp\n<M", '<')},
    };
}

struct Case {
    std::string name;
    std::vector<std::string> setup;  // frames that make the screen
    std::string measured;            // the frame timed
};

std::vector<Case> cases_for(char code) {
    std::vector<Case> out;
    auto texts = costly_texts();
    auto add = [&](const std::string &name, std::vector<std::string> setup, const std::string &payload) {
        out.push_back({name, std::move(setup), frame(code, payload)});
    };
    switch (code) {
    case 'M':
    case 'T':
    case 'w':
    case 'i':
    case 'p':
    case 'I':
    case 'P':
        for (auto &t : texts) add(t.name, {}, t.text);
        break;
    case 't':
        // The count the payload holds after 9991 zeros, on each menu.
        for (auto &t : texts) add(std::string("0x7fffffff on a menu of ") + t.name, {frame('M', t.text)},
                                  std::string(PAYLOAD_MAX - 8, '0') + "7fffffff");
        break;
    case 'm':
        for (char prompt : {'i', 'p'})
            add(std::string("9999 characters on a ") + (prompt == 'p' ? "masked " : "") + "prompt of 9999",
                {frame(prompt, texts[7].text)}, std::string(PAYLOAD_MAX, '7'));
        break;
    case 'L':
        add("0x3b after 9995 blanks, on a text of 9999", {frame('i', texts[7].text)}, std::string(PAYLOAD_MAX - 4, ' ') + "0x3b");
        break;
    case 'S':
        add("ALPHABET and 9991 more", {frame('i', texts[7].text)}, padded("ALPHABET", 'x'));
        break;
    case 'G':
        add("187 letters typed", {frame('i', texts[7].text), frame('S', "ALPHABET"), frame('m', std::string(187, 'k'))},
            std::string(PAYLOAD_MAX, 'x'));
        break;
    case 'o':
        for (const char *word : {"dison", "disoff", "lock", "unlock"})
            add(std::string(word) + ", display off before", {frame('o', "disoff")},
                std::string(word) + std::string(PAYLOAD_MAX - strlen(word), '\0'));
        break;
    case 'B':
        add("mute icon", {}, padded(std::string("\x02\x01", 2), 'x'));
        add("call icon", {}, padded(std::string("\x04\x01", 2), 'x'));
        add("volume 5", {}, padded(std::string("\x03\x05", 2), 'x'));
        break;
    case 'W':
        add("wallpaper", {frame('T', texts[4].text)}, std::string(PAYLOAD_MAX, 'x'));
        break;
    default:
        add("9999 bytes", {}, std::string(PAYLOAD_MAX, 'x'));
        break;
    }
    return out;
}

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A client of its own: the newest connection, so the foreground.
struct Client {
    uisvr *server;
    int fd = -1;
    explicit Client(uisvr *s) : server(s) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) abort();
        int big = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        uisvr_new_connection(server, sv[0]);
        fd = sv[1];
    }
    ~Client() {
        close(fd);
        inprocess_pump();
    }
    void send_all(const std::string &bytes) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) abort();
    }
    void drain() {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

struct Result {
    std::string name;
    double median_us, worst_us;
};

Result measure(uisvr *server, const Case &k, int runs, int trace_fd) {
    std::vector<double> times;
    for (int r = 0; r < runs; r++) {
        Client c(server);
        for (auto &f : k.setup) {
            c.send_all(f);
            inprocess_pump();
        }
        c.drain();
        c.send_all(k.measured);
        double t0 = now_us();
        inprocess_pump();
        times.push_back(now_us() - t0);
        c.drain();
        // The traces go on piling up in the file; start it afresh.
        if (ftruncate(trace_fd, 0) == 0) lseek(trace_fd, 0, SEEK_SET);
    }
    std::sort(times.begin(), times.end());
    return {k.name, times[times.size() / 2], times.back()};
}

// A scroll key on a menu of text: 'u' on the first item wraps to the last,
// 'd' on the last wraps to the first, walking the whole menu each time.
Result measure_wrap(uisvr *server, const Text &t, uint8_t key, int runs, int trace_fd) {
    std::vector<double> times;
    for (int r = 0; r < runs; r++) {
        Client c(server);
        c.send_all(frame('M', t.text));
        inprocess_pump();
        if (key == 'd') uisvr_dispatch_symbol(server, 'u');  // to the last item
        uisvr_dispatch_symbol(server, 'D');                  // no auto-scroll
        c.drain();
        double t0 = now_us();
        uisvr_dispatch_symbol(server, key);
        uisvr_dispatch_symbol(server, 'D');
        inprocess_pump();
        times.push_back(now_us() - t0);
        c.drain();
        if (ftruncate(trace_fd, 0) == 0) lseek(trace_fd, 0, SEEK_SET);
    }
    std::sort(times.begin(), times.end());
    return {std::string(key == 'd' ? "'d' on the last item" : "'u' on the first item") + " of a menu of " + t.name,
            times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 15;
    bool all = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--all") == 0) {
            all = true;
        } else {
            fprintf(stderr, "usage: %s [--runs N] [--all]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1) runs = 1;
    // The figures go to the standard output as it was; the server's
    // traces to a file.
    FILE *out = fdopen(dup(1), "w");
    inprocess_pictures(write_default_icons);
    uisvr *server = inprocess_server();
    std::string traces = std::string(inprocess_root()) + "/traces";
    int trace_fd = open(traces.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!out || trace_fd < 0) return 1;
    fflush(stdout);
    fflush(stderr);
    dup2(trace_fd, 1);
    dup2(trace_fd, 2);

    // Every command, and one the server does not know.
    const char known[] = UISVR_CMD_CODES;
    const std::string codes = std::string(known, sizeof known) + "x";
    Result worst{"", 0, 0};
    char worst_code = 0;
    for (const char *c = codes.c_str(); *c; c++) {
        Result costliest{"", -1, -1};
        for (auto &k : cases_for(*c)) {
            Result r = measure(server, k, runs, trace_fd);
            if (all) fprintf(out, "  '%c' %s: %.3f\n", *c, r.name.c_str(), r.median_us / 1000);
            if (r.median_us > costliest.median_us) costliest = r;
        }
        fprintf(out, "command '%c' %s: median %.3f ms, worst %.3f ms\n", *c, costliest.name.c_str(),
                costliest.median_us / 1000, costliest.worst_us / 1000);
        if (costliest.worst_us > worst.worst_us) {
            worst = costliest;
            worst_code = *c;
        }
    }
    Result wrap{"", -1, -1};
    for (auto &t : costly_texts())
        for (uint8_t key : {'u', 'd'}) {
            Result r = measure_wrap(server, t, key, runs, trace_fd);
            if (r.median_us > wrap.median_us) wrap = r;
        }
    fprintf(out, "menu scroll %s: median %.3f ms, worst %.3f ms\n", wrap.name.c_str(), wrap.median_us / 1000,
            wrap.worst_us / 1000);
    fprintf(out, "commands: the costliest is '%c' %s, worst %.3f ms of %d runs each (goal under %d ms)\n", worst_code,
            worst.name.c_str(), worst.worst_us / 1000, runs, GOAL_US / 1000);
    fclose(out);
    return 0;
}
