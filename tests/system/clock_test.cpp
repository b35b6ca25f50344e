// The real server on the clock a peer drives (--virtual-time): its timers
// at their own times and only when the clock is moved, the hold measured
// on that clock, and the factory reset with its pause, through to the
// registry and the reboot request.

#include <fcntl.h>
#include <sys/stat.h>

#include "clock.h"
#include "phone_test.h"
#include <algorithm>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum : uint8_t { KEY_HOLD = 0x03, KEY_HOLD_RELEASE = 0x83 };
const char *DIM = "14:17,17,17", *BRIGHT = "14:171,74,203", *POWER_OFF = "2:0";
const char *BACKLIGHT_OFF = "1:7,0";

class OnItsClock : public Phone {
protected:
    static constexpr size_t FLASH_SIZE = 8192;
    ClockPeer clock;
    int svcctl = -1;

    void SetUp() override {
        Phone::SetUp();
        write_file(root + "/etc/syscfg.conf",
                   "SIP_LOCAL_PHONE_NUM=\"1001\"\nUPTIME_COUNTER=\"123\"\nBOOT_CYCLE_COUNTER=\"45\"\n");
        for (const char *p : {"syscfg", "hwinfo", "fla5", "fla6", "fla7"})
            write_file(root + "/dev/" + p, std::string(FLASH_SIZE, '\xff'));
        ASSERT_EQ(0, mkfifo((root + "/tmp/svcctl").c_str(), 0600));
        // The service controller: a reader, so that the request can be written.
        svcctl = open((root + "/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(svcctl, 0);
        ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
        ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
        ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
        ASSERT_TRUE(clock.listen(root + "/dev/clock", 5000));
        start({"--virtual-time"});
        ASSERT_TRUE(clock.wait_connected(10000)) << read_file(root + "/err");
        ASSERT_TRUE(kbd.wait_connected());
        // Started: the first advance (by nothing) is answered once the
        // server idles with its timers created.
        ASSERT_EQ(ClockPeer::ADVANCED, advance(0));
    }
    void TearDown() override {
        if (svcctl >= 0) close(svcctl);
        clock.stop();
        Phone::TearDown();
    }
    ClockPeer::Result advance(int64_t ms) { return clock.advance(ms, 30000, &now); }
    ClockPeer::Reading now;

    std::string out() { return read_file(root + "/out"); }
    std::string rebooted() {
        char buf[64];
        ssize_t n = read(svcctl, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    bool erased(const char *part) { return read_file(root + "/dev/" + part) == std::string(FLASH_SIZE, '\0'); }
    static size_t count(const std::vector<std::string> &trace, const std::string &what) {
        return (size_t)std::count(trace.begin(), trace.end(), what);
    }
    // A client in the foreground with the hold key's press in its hands.
    int hold_down() {
        int fd = connect_client();
        if (fd < 0) return -1;
        // Its screen drawn: the server has it as its foreground, and the
        // key goes to it (keys come before a new connection in a pass).
        size_t frames = glcd.frames();
        send_frame(fd, 'T', "disp\n<MReady\n");
        if (!eventually([&] { return glcd.frames() > frames; }) || !kbd.send(KEY_HOLD) ||
            read_some(fd, 6) != "K0001h") {
            close(fd);
            return -1;
        }
        return fd;
    }
};

TEST_F(OnItsClock, TheDisplayDimsAt30sAndSwitchesOffAt60sAndOnlyWhenTheClockIsMoved) {
    EXPECT_EQ(5000, now.now_ms) << "the clock starts where the peer says";
    EXPECT_EQ(35000, now.next_due_ms) << "the display's and the backlight's timers";
    ASSERT_EQ(ClockPeer::ADVANCED, advance(29999));
    std::vector<std::string> d = display_trace(), g = request_trace(gpio);
    EXPECT_EQ(0u, count(d, DIM));
    EXPECT_EQ(0u, count(g, BACKLIGHT_OFF));
    EXPECT_EQ(35000, now.next_due_ms);

    ASSERT_EQ(ClockPeer::ADVANCED, advance(1));
    d = display_trace();
    g = request_trace(gpio);
    EXPECT_EQ(35000, now.now_ms);
    EXPECT_EQ(1u, count(d, DIM));
    EXPECT_EQ(0u, count(d, POWER_OFF));
    EXPECT_EQ(BACKLIGHT_OFF, g.back()) << "the backlight's 30 s are up too";
    EXPECT_EQ(65000, now.next_due_ms) << "the switch-off";

    // Both steps in one advance, each at its own time: the dim, then the
    // dim and the power request of the switch-off.
    ASSERT_EQ(ClockPeer::ADVANCED, advance(30000 + 86400000LL));
    d = display_trace();
    EXPECT_EQ(2u, count(d, DIM));
    EXPECT_EQ(1u, count(d, POWER_OFF));
    EXPECT_EQ(POWER_OFF, d.back());
    EXPECT_EQ(-1, now.next_due_ms) << "nothing more is due";
    EXPECT_THAT(read_file(root + "/log"), HasSubstr("oled_step=0"));

    // A key wakes it at the time the clock stands at.
    size_t bright = count(d, BRIGHT);
    ASSERT_TRUE(kbd.send(0x22));
    ASSERT_TRUE(eventually([&] { return count(display_trace(), BRIGHT) == bright + 2; }));
    ASSERT_EQ(ClockPeer::ADVANCED, advance(0));
    EXPECT_EQ(now.now_ms + 30000, now.next_due_ms);
}

// The hold key held on the clock: a release before 11 s of it is no hold,
// whatever real time passed; 11 s resets, and the reboot request waits
// for the pause's 4 s on the same clock.
struct Hold {
    int64_t ms;
    bool resets;
};
class HeldOnItsClock : public OnItsClock, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldOnItsClock, OnlyElevenSecondsOfTheClockReset) {
    int fg = hold_down();
    ASSERT_GE(fg, 0);
    ASSERT_EQ(ClockPeer::ADVANCED, advance(GetParam().ms));
    ASSERT_TRUE(kbd.send(KEY_HOLD_RELEASE));
    ASSERT_TRUE(eventually([&] { return out().find("tv2.tv_sec ") != std::string::npos; })) << out();
    if (!GetParam().resets) {
        EXPECT_THAT(out(), HasSubstr("time is not enough\n"));
        EXPECT_THAT(out(), Not(HasSubstr("factory reset")));
        ASSERT_EQ(ClockPeer::ADVANCED, advance(10000));
        EXPECT_FALSE(erased("fla5"));
        EXPECT_EQ("", rebooted());
        close(fg);
        return;
    }
    // Erased and the counters kept before the pause.
    ASSERT_TRUE(eventually([&] { return out().find("Reset success\n") != std::string::npos; })) << out();
    EXPECT_TRUE(erased("fla5"));
    EXPECT_TRUE(erased("fla6"));
    EXPECT_TRUE(erased("fla7"));
    std::string reg = read_file(root + "/dev/syscfg");
    ASSERT_EQ(0, reg.compare(0, 4, std::string("REG\0", 4)));
    EXPECT_THAT(reg, HasSubstr("UPTIME_COUNTER=\"123\"\nBOOT_CYCLE_COUNTER=\"45\"\n"));
    // The pause: real time passes and nothing comes; 3999 ms of the clock
    // end inside it, and the answer says when it ends.
    int64_t pause_from = now.now_ms;
    ASSERT_EQ(ClockPeer::ADVANCED, advance(3999));
    EXPECT_EQ("", rebooted());
    EXPECT_EQ(pause_from + 4000, now.next_due_ms);
    ASSERT_EQ(ClockPeer::ADVANCED, advance(1));
    EXPECT_EQ("start reboot", rebooted());
    close(fg);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldOnItsClock,
                         ::testing::Values(Hold{300, false}, Hold{10999, false}, Hold{11000, true}),
                         [](const auto &info) { return std::to_string(info.param.ms) + "ms"; });

TEST(ClockOption, WithoutAClockPeerTheServerEndsAndSaysWhy) {
    std::string root = make_root("c");
    std::string cmd = std::string(UISVR_BIN) + " --root " + root + " --virtual-time 2> " + root + "/err";
    int st = system(cmd.c_str());
    EXPECT_EQ(1, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("no clock at " + root + "/dev/clock"));
    remove_tree(root);
}

}  // namespace
