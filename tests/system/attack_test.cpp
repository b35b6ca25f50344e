// The real server against what a buggy or hostile local program does: work
// that keeps the loop busy while the hold key is tapped, a display driver
// that answers slowly just then, clients that draw without end on a slow
// panel, a server stopped just after a press, connections left open (or
// passed on) until every slot is taken, a count that walks a huge menu, and
// a factory reset on a full disk.

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "screen_text.h"
#include "phone.h"
#include "phone_test.h"
#include "programs.h"
#include "uiclient.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum : uint8_t { KEY_HOLD = 0x03, KEY_HOLD_RELEASE = 0x83, KEY_1 = 0x53 };

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The state letter of a process (R, S, T, ...), 0 when it cannot be read.
char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(") ");
    return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

// Clients of one program that draw without end: each sends icon commands as
// fast as its socket takes them, on a thread of its own, until the end.
class Drawers {
public:
    explicit Drawers(std::vector<int> fds) : fds_(std::move(fds)) {
        for (size_t i = 0; i < fds_.size(); i++) {
            int fd = fds_[i];
            std::string icon = i % 2 ? std::string("\x03", 1) + (char)(i % 6) : std::string("\x02", 1) + (char)(i % 4 / 2);
            std::string f = uiclient::frame('B', icon);
            threads_.emplace_back([this, fd, f] {
                while (!stop_ && send(fd, f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size()) {
                }
            });
        }
    }
    ~Drawers() {
        stop_ = true;
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto &t : threads_) t.join();
        for (int fd : fds_) close(fd);
    }

private:
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// The longest a frame took the display driver (from its first request to
// the answer to its write), as the driver saw it.
struct FrameClock {
    int answer_ms = 0;
    std::mutex mu;
    int64_t began = -1;
    int64_t longest = 0;
    static void on_message(const DriverMessage &m, void *ctx) {
        FrameClock *c = (FrameClock *)ctx;
        std::lock_guard<std::mutex> l(c->mu);
        if (m.op == PEER_IOCTL && m.request == 161) c->began = now_ms();
        if (m.op == PEER_WRITE && c->began >= 0) {
            c->longest = std::max(c->longest, now_ms() - c->began + c->answer_ms);
            c->began = -1;
        }
    }
    int64_t longest_ms() {
        std::lock_guard<std::mutex> l(mu);
        return longest;
    }
};

// A packet's bytes from fd within ms, waiting in poll (no sleeps between
// looks, which would add to what is measured).
std::string read_within(int fd, size_t want, int ms) {
    std::string got;
    int64_t end = now_ms() + ms;
    while (got.size() < want) {
        int64_t left = end - now_ms();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        char buf[64];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}


class Attack : public Phone {
protected:
    static constexpr size_t FLASH_SIZE = 8192;

    void SetUp() override {
        Phone::SetUp();
        // The partitions a reset erases: erased, they read as zeros.
        for (const char *p : {"syscfg", "hwinfo", "fla5", "fla6", "fla7"})
            write_file(root + "/dev/" + p, std::string(FLASH_SIZE, '\xff'));
        ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
        ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
        ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    }
    std::string out() { return read_file(root + "/out"); }
    bool flash_erased() { return read_file(root + "/dev/fla5") == std::string(FLASH_SIZE, '\0'); }
    bool connect(uiclient::Connection &ui) {
        return eventually([&] { return ui.connect(sock()) == 0; });
    }
    // The server has measured the hold: its line for the release is out.
    std::string release_measured(int ms = 30000) {
        eventually([&] { return out().find("tv2.tv_sec ") != std::string::npos; }, ms);
        return out();
    }
public:
    static bool round_trip_of(int fd, const std::string &text) { return round_trip(fd, text); }
    using Phone::connect_client;
    using Phone::root;
    std::string sock() { return root + "/tmp/uisvr.0"; }
    static bool closed(int fd) {
        char b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    // The log's first line about a connection closed to make room for a
    // newcomer, when its opener's pid starts with `by`: the idle time it
    // names is a whole number of seconds no longer than the test has run
    // (every connection is younger), whatever the speed of the machine.
    ::testing::AssertionResult made_room_logged(const std::string &by) {
        const std::string log = read_file(root + "/log");
        const long long ran_s = (now_ms() - began_ms) / 1000;
        const std::string head = "clients connected: closed the connection idle longest (";
        const std::string tail = " s, connected by pid " + by;
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            size_t digits = at + head.size(), end = digits;
            while (end < log.size() && isdigit((unsigned char)log[end])) end++;
            if (end == digits || log.compare(end, tail.size(), tail) != 0) continue;
            long long idle_s = std::stoll(log.substr(digits, end - digits));
            if (idle_s > ran_s)
                return ::testing::AssertionFailure() << "idle " << idle_s << " s after " << ran_s << " s of the test: " << log;
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no such line: " << log;
    }
    const int64_t began_ms = now_ms();
    // Descriptors the server has open.
    size_t server_fds() {
        size_t n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (!d) return 0;
        while (readdir(d)) n++;
        closedir(d);
        return n;
    }

protected:
    // The foreground's prompt answers its own input: the server is free.
    static bool round_trip(int fd, const std::string &text, int ms = 5000) {
        send_frame(fd, 'i', "disp\n<MProbe\n<i1\n<M\n");
        send_frame(fd, 'm', text);
        send_frame(fd, 'G', "");
        std::string want = uiclient::frame('I', text);
        return read_some(fd, want.size(), ms) == want;
    }
    // n connections of the test's own, in order; fewer if one failed.
    std::vector<int> connect_clients(int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            int fd = connect_client();
            if (fd < 0) break;
            fds.push_back(fd);
        }
        return fds;
    }
    // The newest connection, once the server has it as its foreground.
    int foreground() {
        int fd = connect_client();
        if (fd >= 0 && !round_trip(fd, "ready")) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The hold key goes down, and the foreground has its key.
    bool press_hold(int fg) { return kbd.send(KEY_HOLD) && read_some(fg, 6) == "K0001h"; }

    // The load of the first attack: a display driver that takes 40 ms a
    // call (what a frame over the panel's serial bus costs) and 40 clients
    // of one program drawing icons in a loop; the call application, the
    // foreground, on a text screen.
    static constexpr int SLOW_CALL_MS = 40;
    FrameClock frame_clock;
    std::unique_ptr<Drawers> drawers;
    int under_load() {
        std::vector<int> fds = connect_clients(40);
        if (fds.size() != 40u) return -1;
        int fg = foreground();
        if (fg < 0) return -1;
        send_frame(fg, 'T', "disp\n<MIn a call\n");
        frame_clock.answer_ms = SLOW_CALL_MS;
        glcd.on_message(FrameClock::on_message, &frame_clock);
        glcd.answer_after(SLOW_CALL_MS);
        drawers = std::make_unique<Drawers>(fds);
        // The drawing has begun.
        size_t frames = glcd.frames();
        if (!eventually([&] { return glcd.frames() >= frames + 3; }, 10000)) return -1;
        return fg;
    }
    void TearDown() override {
        drawers.reset();
        glcd.answer_after(0);
        Phone::TearDown();
    }
};

// --- keys and timers before drawing --------------------------------------

// With a 40 ms-per-call display and 40 clients drawing in a loop, the call
// application gets each of 50 keys within 250 ms (the 99th percentile), or
// within one frame of the display's, as the driver measured it, and a
// little, on a machine so loaded that a frame takes longer than 200 ms.
TEST_F(Attack, KeysReachTheCallApplicationPastASlowPanelAndFortyDrawingClients) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int fg = under_load();
    ASSERT_GE(fg, 0);
    std::vector<int64_t> took;
    for (int i = 0; i < 50; i++) {
        int64_t t0 = now_ms();
        ASSERT_TRUE(kbd.send(KEY_1));
        std::string got = read_within(fg, 6, 30000);
        took.push_back(now_ms() - t0);
        ASSERT_EQ("K00011", got) << "key " << i;
        // Keys some 0.3 to 0.5 s apart, so that each meets the drawing at
        // another point.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 37) % 200));
    }
    std::sort(took.begin(), took.end());
    int64_t p99 = took[(size_t)std::ceil(0.99 * (double)took.size()) - 1];
    int64_t frame = frame_clock.longest_ms();
    RecordProperty("key_p99_ms", (int)p99);
    RecordProperty("key_median_ms", (int)took[took.size() / 2]);
    RecordProperty("frame_longest_ms", (int)frame);
    std::string all;
    for (int64_t t : took) all += " " + std::to_string(t);
    EXPECT_LE(p99, std::max<int64_t>(250, frame + 50)) << "a frame took " << frame << " ms at most; the keys took" << all;
    EXPECT_TRUE(alive());
}

// Under the same load a real 11.5 s hold of the hold key resets.
TEST_F(Attack, RealHoldPastASlowPanelAndFortyDrawingClientsResets) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int fg = under_load();
    ASSERT_GE(fg, 0);
    int64_t pressed = now_ms();
    ASSERT_TRUE(kbd.send(KEY_HOLD));
    // (How soon the key arrives is the test above.)
    ASSERT_EQ("K0001h", read_within(fg, 6, 11000));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(11500 - (now_ms() - pressed)));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    std::string o = release_measured();
    EXPECT_THAT(o, HasSubstr("factory reset\n"));
    drawers.reset();
    EXPECT_TRUE(eventually([&] { return flash_erased(); }, 20000));
}

// --- a stall is never credited as holding ----------------------------------

// The server is stopped (SIGSTOP) as it waits, just after it has read the
// press of a 0.3 s tap, and continued 12 s later: the tap is no hold.
TEST_F(Attack, ServerStoppedAfterThePressOfATapDoesNotReset) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int fg = foreground();
    ASSERT_GE(fg, 0);
    ASSERT_TRUE(press_hold(fg));
    // Only this test stops and continues it: the kernel's hang-up of a
    // stopped job whose group is left orphaned is not for a server in a
    // group of its own.
    ASSERT_EQ(pid, getpgid(pid));
    // Asleep in its wait, with nothing left to do for the press.
    ASSERT_TRUE(eventually([&] {
        if (process_state(pid) != 'S') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return process_state(pid) == 'S';
    }));
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    std::this_thread::sleep_for(std::chrono::milliseconds(11700));
    ASSERT_EQ(0, kill(pid, SIGCONT));
    std::string o = release_measured();
    EXPECT_THAT(o, HasSubstr("time is not enough\n"));
    EXPECT_THAT(o, Not(HasSubstr("factory reset")));
    EXPECT_FALSE(flash_erased());
    EXPECT_TRUE(alive());
}

// Background clients walk 9999-line menus as the hold key is tapped: the
// release, 0.3 s after the press, is no hold of 11 s.
TEST_F(Attack, HoldTapWhileOthersWalkHugeMenusIsNoReset) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<std::unique_ptr<uiclient::Connection>> background;
    for (int i = 0; i < 3; i++) {
        background.push_back(std::make_unique<uiclient::Connection>());
        ASSERT_TRUE(connect(*background.back()));
        background.back()->menu(std::string(9999, '\n'));
    }
    int fg = foreground();
    ASSERT_GE(fg, 0);
    ASSERT_TRUE(press_hold(fg));
    for (auto &b : background) b->send('t', "7fffffff");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    std::string o = release_measured();
    EXPECT_THAT(o, HasSubstr("time is not enough\n"));
    EXPECT_THAT(o, Not(HasSubstr("factory reset")));
    EXPECT_FALSE(flash_erased());
    // Each walk printed the menu once, not at each of its lines.
    EXPECT_LT(o.size(), 256u * 1024);
}

// A display driver that takes 0.4 s for every call, just inside its
// deadline, while eight clients each send an icon command as the tap
// arrives: the loop is busy some 13 s, and the release read then is no
// hold of 13 s.
TEST_F(Attack, SlowDisplayWithIconCommandsAtATapIsNoReset) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<std::unique_ptr<uiclient::Connection>> clients;
    for (int i = 0; i < 8; i++) {
        clients.push_back(std::make_unique<uiclient::Connection>());
        ASSERT_TRUE(connect(*clients.back()));
    }
    int fg = foreground();
    ASSERT_GE(fg, 0);
    glcd.answer_after(400);
    ASSERT_TRUE(press_hold(fg));
    for (auto &c : clients) c->volume(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    std::string o = release_measured(60000);
    glcd.answer_after(0);
    EXPECT_THAT(o, HasSubstr("time is not enough\n"));
    EXPECT_THAT(o, Not(HasSubstr("factory reset")));
    EXPECT_FALSE(flash_erased());
}

// A real hold with the loop idle: the release wakes the loop 12.5 s after
// the press, and the phone resets.
TEST_F(Attack, RealHoldWithTheLoopIdleStillResets) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int fg = foreground();
    ASSERT_GE(fg, 0);
    ASSERT_TRUE(press_hold(fg));
    std::this_thread::sleep_for(std::chrono::milliseconds(12500));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    std::string o = release_measured();
    EXPECT_THAT(o, HasSubstr("factory reset\n"));
    EXPECT_TRUE(eventually([&] { return flash_erased(); }, 10000));
}

// --- a new application always gets in -----------------------------------

// One program opens 80 connections and leaves them open: every one gets in,
// each of the last 16 in the slot of the one idle longest (never the
// first). Another program's client is then served, in under a second.
TEST_F(Attack, IdleConnectionsOfOneProgramDoNotShutOutAnother) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<int> hog = connect_clients(80);
    ASSERT_EQ(80u, hog.size());
    // The 16 idle longest but the first: closed by the server.
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        for (int fd : hog) n += closed(fd);
        return n == 16;
    }));
    EXPECT_FALSE(closed(hog[0]));
    for (int i = 1; i <= 16; i++) EXPECT_TRUE(closed(hog[(size_t)i])) << i;
    for (int i = 17; i < 80; i++) EXPECT_FALSE(closed(hog[(size_t)i])) << i;
    OtherProgram app(sock());
    ASSERT_TRUE(app.ok());
    auto t0 = std::chrono::steady_clock::now();
    int fd = app.connect();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(round_trip(fd, "answered"));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 1.0);
    EXPECT_FALSE(closed(hog[0]));
    EXPECT_TRUE(eventually([&] { return closed(hog[17]); }));
    EXPECT_THAT(read_file(root + "/log"), HasSubstr("64 clients connected: closed the connection idle longest ("));
    EXPECT_TRUE(made_room_logged(std::to_string(getpid()) + ") for pid "));
    close(fd);
    for (int h : hog) close(h);
    EXPECT_TRUE(alive());
}

// The call application's connections (its first, and a second one it
// opens) and a newly started application all get in, in under a second
// each, while every other slot is held.
void NewApplicationAndTheCallApplicationGetIn(Attack *t, int call) {
    auto served_within_a_second = [&](int fd, const char *text) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = fd >= 0 && Attack::round_trip_of(fd, text);
        return ok && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
    };
    int second = t->connect_client();
    EXPECT_TRUE(served_within_a_second(second, "second"));
    OtherProgram app(t->sock());
    ASSERT_TRUE(app.ok());
    int fd = app.connect();
    EXPECT_TRUE(served_within_a_second(fd, "new"));
    EXPECT_FALSE(t->closed(call));
    EXPECT_FALSE(t->closed(second));
    // The log names who came (at most a line a second: the first).
    EXPECT_TRUE(t->made_room_logged(""));
    EXPECT_THAT(read_file(t->root + "/log"), HasSubstr(") for pid " + std::to_string(getpid()) + "\n"));
    close(fd);
    close(second);
}

// 63 connections opened by short-lived programs and passed to one holder.
TEST_F(Attack, ConnectionsPassedToOneHolderLockNoApplicationOut) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int call = foreground();
    ASSERT_GE(call, 0);
    std::vector<int> held;
    for (int i = 0; i < 63; i++) {
        OtherProgram opener(sock());  // gone at the end of the turn
        int fd = opener.connect();
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(round_trip(held.back(), "held"));  // all 64 are in
    NewApplicationAndTheCallApplicationGetIn(this, call);
    for (int fd : held) close(fd);
    EXPECT_TRUE(alive());
}

// 63 connections, each held by a live process of its own.
TEST_F(Attack, SixtyThreeLiveProcessesLockNoApplicationOut) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int call = foreground();
    ASSERT_GE(call, 0);
    size_t before = server_fds();
    sockaddr_un sa;
    ASSERT_EQ(0, unix_address(sock().c_str(), &sa));
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    std::vector<pid_t> holders;
    for (int i = 0; i < 63; i++) {
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            char ok = fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        holders.push_back(c);
        char ok = 0;
        ASSERT_EQ(1, read(ready[0], &ok, 1));
        ASSERT_EQ('y', ok);
    }
    // Every holder is in before the newcomers come.
    ASSERT_TRUE(eventually([&] { return server_fds() == before + 63; })) << server_fds() - before;
    NewApplicationAndTheCallApplicationGetIn(this, call);
    for (pid_t c : holders) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(alive());
}

// Below the limit nothing changes: one program's 64 connections are all
// accepted and each is served when it is the foreground.
TEST_F(Attack, SixtyFourConnectionsOfOneProgramAreAllServed) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<int> fds = connect_clients(64);
    ASSERT_EQ(64u, fds.size());
    // Newest first: each becomes the foreground when the one after it
    // closes, and the server draws its screen.
    for (int i = 63; i >= 0; i--) {
        EXPECT_TRUE(round_trip(fds[(size_t)i], "c" + std::to_string(i))) << i;
        size_t frames = glcd.frames();
        close(fds[(size_t)i]);
        if (i > 0) {
            EXPECT_TRUE(eventually([&] { return glcd.frames() > frames; })) << i;
        }
    }
    EXPECT_TRUE(alive());
}

// 't' 0x7fffffff from a background client on a 9999-line menu: the server
// spends little time on it and prints the menu once.
TEST_F(Attack, LineDownOnAHugeMenuCostsTheServerLittle) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    uiclient::Connection walker;
    ASSERT_TRUE(connect(walker));
    int fg = connect_client();
    ASSERT_GE(fg, 0);
    ASSERT_TRUE(round_trip(fg, "ready"));
    size_t before_out = out().size();
    long before = cpu_ticks(pid);
    walker.menu(std::string(9999, '\n'));
    walker.send('t', "7fffffff");
    walker.send('t', "7fffffff");
    EXPECT_TRUE(round_trip(fg, "after"));
    long used = cpu_ticks(pid) - before;
    // The walk as many single steps took some 1600 ticks of 10 ms each.
    EXPECT_LT(used, 50) << "CPU ticks";
    EXPECT_LT(out().size() - before_out, 64u * 1024);
    close(fg);
}

}  // namespace

namespace {

// --- a reset tells the truth on a full disk ----------------------------------

// A file system of its own for fla5, too small for what the phone needs:
// a tmpfs mounted in a mount namespace of the server's own (a user
// namespace's too when not root), so that it works as root and as any
// user. The paths are made before the server's process is forked, which
// then only makes system calls.
struct SmallDisk {
    static constexpr int IMAGE = 8192;
    std::string dir, image, filler;
    std::string uid_map, gid_map;
    static SmallDisk *current;

    // In the calling process: a namespace of its own with the small file
    // system at dir, fla5 on it sparse but for its last 4 KiB, which hold
    // the secret, and the rest of it filled.
    bool enter() const {
        if (unshare(CLONE_NEWNS) < 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0) return false;
            if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
                !put("/proc/self/gid_map", gid_map))
                return false;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return false;
        if (mount("uisvr-test", dir.c_str(), "tmpfs", 0, "size=64k") < 0) return false;
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, IMAGE) < 0) return false;
        char block[4096];
        memset(block, 0xff, sizeof block);
        memcpy(block + sizeof block - 16, "SECRET-CONTACTS!", 16);
        if (pwrite(fd, block, sizeof block, IMAGE - (off_t)sizeof block) != (ssize_t)sizeof block) return false;
        close(fd);
        fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        return true;
    }
    static bool put(const char *path, const std::string &text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
        if (fd >= 0) close(fd);
        return ok;
    }
    // Whether this machine lets a process do so: tried in a child.
    bool possible() const {
        pid_t c = fork();
        if (c < 0) return false;
        if (c == 0) _exit(enter() ? 0 : 1);
        int status = 0;
        waitpid(c, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};
SmallDisk *SmallDisk::current;

}  // namespace

// The factory reset on a full disk, with fla5 a sparse image there (as the
// emulator laid them out before): the erase runs out of room before fla5's
// end, with "SECRET-CONTACTS!" still in its last 4 KiB. The reset says it
// failed, in its output and on the screen, and its pending mark stays for
// the next start.
TEST_F(Attack, ResetOnAFullDiskWithASparseImageSaysItFailed) {
    SmallDisk disk;
    disk.dir = root + "/small";
    disk.image = disk.dir + "/fla5";
    disk.filler = disk.dir + "/filler";
    disk.uid_map = "0 " + std::to_string(getuid()) + " 1";
    disk.gid_map = "0 " + std::to_string(getgid()) + " 1";
    ASSERT_TRUE(make_dirs(disk.dir));
    if (!disk.possible()) GTEST_SKIP() << "no mount namespace with a small file system to be had here";
    unlink((root + "/dev/fla5").c_str());
    ASSERT_EQ(0, symlink("../small/fla5", (root + "/dev/fla5").c_str()));
    SmallDisk::current = &disk;
    in_server_process = [](Phone *) { return SmallDisk::current->enter(); };
    start();
    ASSERT_TRUE(kbd.wait_connected());
    int fg = foreground();
    ASSERT_GE(fg, 0);
    std::string fla5 = "/proc/" + std::to_string(pid) + "/root" + disk.image;
    ASSERT_EQ('!', read_file(fla5).back()) << "fla5 as the server sees it";
    ASSERT_TRUE(press_hold(fg));
    std::this_thread::sleep_for(std::chrono::milliseconds(11500));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    ASSERT_THAT(release_measured(), HasSubstr("factory reset\n"));
    // "Reset Failed" shows during the reset's pause.
    bool failed_shown = eventually(
        [&] {
            std::string text;
            for (auto &l : decode_text(glcd.last_frame())) text += l.text + "\n";
            return text.find("Reset Failed") != std::string::npos;
        },
        8000);
    EXPECT_TRUE(failed_shown);
    ASSERT_TRUE(eventually([&] { return out().find("RESET syscfg fail") != std::string::npos; }, 10000)) << out();
    EXPECT_THAT(out(), Not(HasSubstr("Reset success")));
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("cannot erase /dev/fla5: No space left on device"));
    std::string image = read_file(fla5);
    EXPECT_EQ(8192u, image.size());
    EXPECT_EQ("SECRET-CONTACTS!", image.substr(image.size() - 16));
    EXPECT_EQ(std::string("reset pending\0\0\0", 16), read_file(root + "/dev/syscfg").substr(240, 16));
}

// The emulator lays its flash images out allocated, not sparse: erasing
// one never needs room the disk may not have.
TEST(PhoneLayout, FlashImagesAreAllocated) {
    std::string root = make_root("l");
    ASSERT_FALSE(root.empty());
    // One left sparse by an older emulator, with something in it.
    int fd = open((root + "/dev/fla6").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 256 * 1024));
    ASSERT_EQ(4, pwrite(fd, "kept", 4, 8192));
    close(fd);
    ASSERT_TRUE(lay_out_phone(root));
    EXPECT_EQ("kept", read_file(root + "/dev/fla6").substr(8192, 4));
    for (const char *p : {"syscfg", "hwinfo", "fla5", "fla6", "fla7"}) {
        struct stat st;
        ASSERT_EQ(0, stat((root + "/dev/" + p).c_str(), &st)) << p;
        EXPECT_GT(st.st_size, 0) << p;
        EXPECT_GE((off_t)st.st_blocks * 512, st.st_size) << p;
    }
    remove_tree(root);
}
