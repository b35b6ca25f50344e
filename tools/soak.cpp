// uisvr-soak: many clients sending random valid and invalid frames while
// key codes arrive, for a while. It checks that the server stays up and
// answers, that its memory stays flat, and that the packets each client
// gets are its own, whole, once and in order (the queue bound may drop
// some, by design).
//
// usage: uisvr-soak [--seconds N] [--clients N] [--server PATH] [--seed N]
//                   [--no-memory-check]   (for a sanitized server, whose
//                                          allocator holds freed memory back)

#include <errno.h>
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
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "memory.h"
#include "peer.h"
#include "phone.h"
#include "uiclient.h"


namespace {

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long status_kb(pid_t pid, const char *field) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') v = atol(line + n + 1);
    fclose(f);
    return v;
}

struct SoakClient {
    int id = 0;
    uiclient::Connection ui;
    long seq = 0;       // the last sequence number sent
    long seen = 0;      // the last one received
    long received = 0;  // packets of any kind
    long verified = 0;  // 'I' packets that carried a whole sequence number
    long next_act = 0;     // sends nothing before this (a stalled client waits a while)
    long awaiting = 0;     // the text it waits to see come back, 0 for none
    long awaited_since = 0;
};

int failures = 0;
void fail(const std::string &what) {
    if (failures++ < 20) fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
}

// The packets due to a client: its own 'I' texts in order, well-formed 'K'
// and 'C' packets.
void check(SoakClient &c, const uiclient::Packet &p) {
    c.received++;
    if (p.type == UISVR_PACKET_KEY) {
        if (p.payload.size() != 1) fail("a K packet of " + std::to_string(p.payload.size()) + " bytes");
        return;
    }
    if (p.type == UISVR_PACKET_CHOICE) {
        if (p.choice() < 0) fail("a C packet without a number: " + p.payload);
        return;
    }
    if (p.type != UISVR_PACKET_INPUT) {
        fail(std::string("a packet of type ") + p.type);
        return;
    }
    if (p.payload.empty()) fail("an empty I packet");
    // "c<id>-<seq>." unless keys typed over it (digits after it are keys').
    int id;
    long seq;
    char dot;
    if (sscanf(p.payload.c_str(), "c%d-%ld%c", &id, &seq, &dot) != 3 || dot != '.') return;
    if (id != c.id) fail("client " + std::to_string(c.id) + " got client " + std::to_string(id) + "'s text");
    if (seq <= c.seen) fail("client " + std::to_string(c.id) + " got " + std::to_string(seq) + " after " +
                            std::to_string(c.seen));
    if (seq > c.seq) fail("client " + std::to_string(c.id) + " got a text it never sent");
    c.seen = seq;
    c.verified++;
    if (seq >= c.awaiting) c.awaiting = 0;
}

const char *markups[] = {"disp\n<MHello\n", "disp\n<LBig\n<SSmall line of text here\n\nnotify\n<S Menu\n",
                         "notify\n<S1\n<S2\n", "disp\n<M\n", "disp\n<i1\n", ""};

std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, 0);
    for (auto &ch : s) ch = (char)rng();
    return s;
}

void act(SoakClient &c, std::mt19937 &rng, bool foreground) {
    int r = (int)(rng() % 100);
    // The foreground mostly types texts to see them come back.
    if (foreground && rng() % 4 != 0) r = 30;
    auto &ui = c.ui;
    if (r < 20) {
        ui.text(markups[rng() % 6]);
    } else if (r < 30) {
        ui.menu("<ZTitle\n<Z<R1 One\n<Z2 Two\n<Z3 Three");
        ui.menu_down(rng() % 4);
    } else if (r < 55) {
        // A text of our own back through the input: "c<id>-<seq>."
        ui.input("disp\n<MSoak\n<i1\n<M\n", rng() % 2);
        ui.set_input("c" + std::to_string(c.id) + "-" + std::to_string(++c.seq) + ".");
        ui.submit_input();
        c.awaiting = c.seq;
        c.awaited_since = now_ms();
    } else if (r < 62) {
        ui.icon((int)(rng() % 5), (int)(rng() % 256));
    } else if (r < 65) {
        ui.wallpaper();
    } else if (r < 70) {
        ui.send(UISVR_CMD_POWER, rng() % 2 ? "LoCk" : UISVR_POWER_UNLOCK);
    } else if (r < 75) {
        ui.send((char)("SLmtwpIP"[rng() % 8]), random_bytes(rng, rng() % 40));
    } else if (r < 85) {
        // Invalid: an unknown code, a garbled length, or plain noise. Each
        // still makes whole frames, so the client stays in step...
        std::string f = r < 78 ? uiclient::frame((char)('a' + rng() % 3), random_bytes(rng, rng() % 30))
                               : r < 81 ? std::string("T-0") + "12"
                                        : uiclient::frame('x', random_bytes(rng, rng() % 300));
        ::send(ui.fd(), f.data(), f.size(), MSG_NOSIGNAL);
    } else if (r < 88 && rng() % 40 == 0) {
        // ...except this one, which stops mid-frame and goes quiet: a
        // second later the server runs the frame with what came, and the
        // client is in step again. Nobody else waits meanwhile.
        std::string f = "T0100disp";
        ::send(ui.fd(), f.data(), f.size(), MSG_NOSIGNAL);
        c.next_act = now_ms() + 1300;
    } else if (r < 92 && rng() % (foreground ? 32 : 4) == 0) {
        // And connects again later, as the newest. Rare enough that a
        // foreground lasts long enough for some of its texts to come back.
        ui.close();
    }
}

struct SoakOptions {
    int seconds = 10, clients = 64;
    unsigned seed = 1;
    std::string server;
    bool memory_check = true;
};

// false after a word it does not know, with the usage said.
bool read_options(int argc, char **argv, SoakOptions &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-memory-check") o.memory_check = false;
        else if (a == "--seconds" && i + 1 < argc) o.seconds = atoi(argv[++i]);
        else if (a == "--clients" && i + 1 < argc) o.clients = atoi(argv[++i]);
        else if (a == "--server" && i + 1 < argc) o.server = argv[++i];
        else if (a == "--seed" && i + 1 < argc) o.seed = (unsigned)atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--seconds N] [--clients N] [--server PATH] [--seed N]\n", argv[0]);
            return false;
        }
    }
    return true;
}

// The server on an emulated phone of its own, in a new directory.
struct SoakPhone {
    std::string root, sock;
    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    pid_t pid = -1;  // -1 once it has ended
};

bool start_phone(const std::string &server, SoakPhone &phone) {
    char tmpl[] = "/tmp/uis-soak-XXXXXX";
    phone.root = mkdtemp(tmpl);
    if (!lay_out_phone(phone.root)) return false;
    if (!listen_devices(phone.root, phone.glcd, phone.gpio, phone.kbd)) return false;
    phone.pid = start_program({server, "--root", phone.root, "--log", phone.root + "/log", "--log-level", "2"});
    if (phone.pid < 0) {
        perror("soak: server");
        return false;
    }
    phone.sock = phone.root + UISVR_SOCKET_PATH;
    for (int i = 0; i < 500 && access(phone.sock.c_str(), F_OK) != 0; i++) usleep(10000);
    return true;
}

void stop_phone(SoakPhone &phone) {
    if (phone.pid > 0) {
        kill(phone.pid, SIGTERM);
        waitpid(phone.pid, nullptr, 0);
    }
    phone.glcd.stop();
    phone.gpio.stop();
    phone.kbd.stop();
    std::error_code ec;
    std::filesystem::remove_all(phone.root, ec);
}

// The clients, and what the soak counted while they ran.
struct Soak {
    std::mt19937 rng;
    std::vector<SoakClient> clients;
    std::vector<int> order;  // the connected clients' ids, oldest first
    long keys = 0, actions = 0;
    long rss_start = -1;  // the server's memory after the warm-up
    MemoryCount counted_start;
};

// Now and then a client that is not connected connects, as the newest.
// Returns what to poll: the connected clients.
std::vector<pollfd> connect_some(Soak &soak, const std::string &sock) {
    std::vector<pollfd> pfds;
    for (auto &c : soak.clients) {
        if (!c.ui.connected() && soak.rng() % 4 == 0 && c.ui.connect(sock) == 0) {
            c.seen = c.seq;  // a new connection owes nothing sent on the old one
            c.awaiting = 0;
            soak.order.push_back(c.id);
        }
        if (c.ui.connected()) pfds.push_back({c.ui.fd(), POLLIN, 0});
    }
    return pfds;
}

// A connected client's packets checked, and its next action when it is due.
void serve(Soak &soak, SoakClient &c) {
    uiclient::Packet p;
    bool open = c.ui.pump() >= 0;
    while (c.ui.next(&p)) check(c, p);
    // The newest connection is the one whose screen is shown and whose
    // input comes back: it acts as soon as its last text is back (or
    // late), so the texts verified measure how fast the server answers
    // while the others keep it busy now and then.
    long now = now_ms();
    bool foreground = !soak.order.empty() && soak.order.back() == c.id;
    bool due = foreground ? !c.awaiting || now - c.awaited_since > 100 : true;
    if (open && due && now >= c.next_act) {
        act(c, soak.rng, foreground);
        soak.actions++;
        if (!foreground && c.next_act <= now) c.next_act = now + (long)(soak.rng() % 80);
    }
    if (!open) c.ui.close();
    if (!c.ui.connected()) soak.order.erase(std::remove(soak.order.begin(), soak.order.end(), c.id), soak.order.end());
}

// A random key code, never the hold key's: no factory reset.
void press_a_key(Soak &soak, SoakPhone &phone) {
    uint8_t code;
    do code = (uint8_t)soak.rng(); while ((code & 0x7f) == 0x03);
    phone.kbd.send(code, 100);
    soak.keys++;
}

// The clients at the server for the given time, a key every 3 ms, until
// the time is up or the server ends.
void run_soak(Soak &soak, SoakPhone &phone, int seconds) {
    long start = now_ms(), end = start + seconds * 1000L, next_key = start;
    while (now_ms() < end) {
        if (soak.rss_start < 0 && now_ms() - start > std::min(2000L, seconds * 300L)) {
            soak.rss_start = status_kb(phone.pid, "RssAnon");
            soak.counted_start = count_memory(phone.pid);
        }
        std::vector<pollfd> pfds = connect_some(soak, phone.sock);
        poll(pfds.data(), pfds.size(), 1);
        for (auto &c : soak.clients)
            if (c.ui.connected()) serve(soak, c);
        if (now_ms() >= next_key) {
            press_a_key(soak, phone);
            next_key = now_ms() + 3;
        }
        if (waitpid(phone.pid, nullptr, WNOHANG) == phone.pid) {
            fail("the server ended");
            phone.pid = -1;
            break;
        }
    }
    for (auto &c : soak.clients) c.ui.close();
}

// Still answering: a prompt, a text, and the text back. It is not counted
// with the soak's own texts, which must have come back while the others
// kept the server busy.
bool still_answers(const std::string &sock) {
    uiclient::Connection last;
    if (last.connect(sock) != 0) return false;
    last.input("disp\n<MLast\n<i1\n<M\n");
    last.set_input("c0-1.");
    last.submit_input();
    uiclient::Packet p;
    long until = now_ms() + 5000;
    while (now_ms() < until) {
        int r = last.read(&p, 500);
        if (r < 0) break;
        if (r > 0 && p.type == UISVR_PACKET_INPUT && p.payload.compare(0, 5, "c0-1.") == 0) return true;
    }
    return false;
}

// What came back and what the server's memory did, said; and the soak
// failed when that memory grew or no text came back at all.
void report(const Soak &soak, const SoakOptions &o, pid_t pid) {
    long rss_end = pid > 0 ? status_kb(pid, "RssAnon") : -1;
    MemoryCount counted_end = pid > 0 ? count_memory(pid) : MemoryCount();
    long received = 0, verified = 0;
    for (auto &c : soak.clients) {
        received += c.received;
        verified += c.verified;
    }
    printf("soak: %d s, %d clients, %ld actions, %ld key codes, %ld packets received, %ld texts verified in order\n",
           o.seconds, o.clients, soak.actions, soak.keys, received, verified);
    printf("soak: server private memory %ld kB after warm-up, %ld kB at the end\n", soak.rss_start, rss_end);
    printf("soak: server memory counted %ld KiB after warm-up, %ld KiB at the end\n", soak.counted_start.kb,
           counted_end.kb);
    if (o.memory_check && soak.rss_start > 0 && rss_end > soak.rss_start + 1024)
        fail("the server's memory grew by more than 1 MB");
    if (verified == 0) fail("no text came back at all");
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    SoakOptions o;
    if (!read_options(argc, argv, o)) return 2;
    if (o.server.empty()) o.server = sibling_program("uisvr");
    signal(SIGPIPE, SIG_IGN);

    SoakPhone phone;
    if (!start_phone(o.server, phone)) return 1;
    Soak soak;
    soak.rng.seed(o.seed);
    soak.clients = std::vector<SoakClient>((size_t)o.clients);
    for (int i = 0; i < o.clients; i++) soak.clients[(size_t)i].id = i + 1;
    run_soak(soak, phone, o.seconds);
    if (phone.pid > 0 && !still_answers(phone.sock)) fail("the server does not answer after the soak");
    report(soak, o, phone.pid);
    stop_phone(phone);
    printf("soak: %d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
