// The real server against what a buggy or hostile local program does: work
// that keeps the loop busy while the hold key is tapped, a display driver
// that answers slowly just then, connections left open until every slot is
// taken, and a count that walks a huge menu.

#include <memory>

#include "phone_test.h"
#include "programs.h"
#include "uiclient.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum : uint8_t { KEY_HOLD = 0x03, KEY_HOLD_RELEASE = 0x83 };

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
    std::string sock() { return root + "/tmp/uisvr.0"; }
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
};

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

// One program leaves 80 connections open: the first 64 fill every slot, the
// rest are answered at once with a close. Another program's client is then
// served, in under a second, in the slot of the hog's oldest connection.
TEST_F(Attack, IdleConnectionsOfOneProgramDoNotShutOutAnother) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<int> hog = connect_clients(80);
    ASSERT_EQ(80u, hog.size());
    // The 16 beyond the limit: closed by the server, none left waiting.
    auto closed = [](int fd) {
        char b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        for (int fd : hog) n += closed(fd);
        return n == 16;
    }));
    for (int i = 0; i < 64; i++) EXPECT_FALSE(closed(hog[i])) << i;
    OtherProgram app(sock());
    ASSERT_TRUE(app.ok());
    auto t0 = std::chrono::steady_clock::now();
    int fd = app.connect();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(round_trip(fd, "answered"));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 1.0);
    // The slot was the hog's oldest but the first connection.
    EXPECT_FALSE(closed(hog[0]));
    EXPECT_TRUE(eventually([&] { return closed(hog[1]); }));
    EXPECT_THAT(read_file(root + "/log"), HasSubstr("closed the oldest of the 64 clients of pid " +
                                                    std::to_string(getpid()) + " for pid " + std::to_string(app.pid())));
    close(fd);
    for (int h : hog) close(h);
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
