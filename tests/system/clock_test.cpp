// The real server on the clock a peer drives (--virtual-time): its timers
// at their own times and only when the clock is moved, the hold measured
// on that clock, and the factory reset with its pause, through to the
// registry and the reboot request.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

#include "clock.h"
#include "phone_test.h"
#include <algorithm>
#include <future>
#include <memory>

#include "clock_message.h"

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

// A server of the test's own on the peer, message by message: where the
// peer's side of a reboot can be made to happen at any point.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::string &path) {
        sockaddr_un sa;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (unix_address(path.c_str(), &sa) < 0 || connect(fd_, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ScriptedServer() { gone(); }
    bool connected() const { return fd_ >= 0; }
    // The next message from the peer; op 0 when none comes.
    clock_message next() {
        uint8_t m[CLOCK_MESSAGE_SIZE];
        size_t got = 0;
        while (fd_ >= 0 && got < sizeof m) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            ssize_t r = recv(fd_, m + got, sizeof m - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
        }
        return got == sizeof m ? clock_decode(m) : clock_message{0, 0, 0};
    }
    void say(uint32_t op, int64_t a, int64_t b = 0) {
        uint8_t m[CLOCK_MESSAGE_SIZE];
        clock_encode(m, {op, a, b});
        ASSERT_EQ((ssize_t)sizeof m, send(fd_, m, sizeof m, MSG_NOSIGNAL));
    }
    // As a server does on connecting: the start, and the first advance's answer.
    void start(int64_t expect_now) {
        clock_message m = next();
        EXPECT_EQ((uint32_t)CLOCK_START, m.op);
        EXPECT_EQ(expect_now, m.a) << "the next server does not start where the clock stood";
        m = next();
        EXPECT_EQ((uint32_t)CLOCK_ADVANCE, m.op);
        EXPECT_EQ(0, m.a);
        say(CLOCK_IDLE, expect_now, -1);
    }
    void gone() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class ClockRestarts : public ::testing::Test {
protected:
    std::string root = make_root("k");
    ClockPeer clock;
    void SetUp() override { ASSERT_TRUE(clock.listen(root + "/clock", 1000)); }
    void TearDown() override {
        clock.stop();
        remove_tree(root);
    }
    std::future<ClockPeer::Result> advance(int64_t ms, ClockPeer::Reading *r) {
        return std::async(std::launch::async, [this, ms, r] { return clock.advance(ms, 30000, r); });
    }
};

// An advance that a reboot cuts short: the server it went to stops after
// ticking part of the way and before its answer; the advance waits for the
// next server and goes the rest of the way on it.
TEST_F(ClockRestarts, AnAdvanceCutShortByARebootGoesOnOnTheNextServer) {
    clock.expect_server(30000);
    auto first = std::make_unique<ScriptedServer>(root + "/clock");
    ASSERT_TRUE(first->connected());
    first->start(1000);
    ClockPeer::Reading r;
    auto done = advance(5000, &r);
    clock_message m = first->next();
    ASSERT_EQ((uint32_t)CLOCK_ADVANCE, m.op);
    EXPECT_EQ(5000, m.a);
    first->say(CLOCK_TICK, 3000);  // the timer that asks for the reboot runs, and then
    ASSERT_TRUE(eventually([&] { return clock.reading().now_ms == 3000; }));
    first->gone();                 // the server is stopped before it answers
    ASSERT_TRUE(eventually([&] { return !clock.connected(); }));
    EXPECT_NE(std::future_status::ready, done.wait_for(std::chrono::seconds(0)))
        << "the advance ended with no server, while one is being started";
    ScriptedServer next(root + "/clock");
    ASSERT_TRUE(next.connected());
    next.start(3000);
    m = next.next();
    ASSERT_EQ((uint32_t)CLOCK_ADVANCE, m.op);
    EXPECT_EQ(3000, m.a) << "the rest of the advance, from 3000 to 6000";
    next.say(CLOCK_IDLE, 6000, 8000);
    EXPECT_EQ(ClockPeer::ADVANCED, done.get());
    EXPECT_EQ(6000, r.now_ms);
    EXPECT_EQ(8000, r.next_due_ms);
}

// Between a server's stop and the next one's connection: an advance waits
// for it; with none expected, or once a start has failed, it ends at once
// with no server; a server that does not connect in time ends it too.
TEST_F(ClockRestarts, WithoutAServerAnAdvanceWaitsOnlyForOneThatIsBeingStarted) {
    ClockPeer::Reading r;
    EXPECT_EQ(ClockPeer::NO_SERVER, clock.advance(1000, 30000, &r)) << "nothing is started";
    EXPECT_EQ(1000, r.now_ms);

    clock.expect_server(30000);
    auto waiting = advance(500, &r);
    {
        ScriptedServer s(root + "/clock");
        ASSERT_TRUE(s.connected());
        s.start(1000);
        clock_message m = s.next();
        ASSERT_EQ((uint32_t)CLOCK_ADVANCE, m.op);
        EXPECT_EQ(500, m.a);
        s.say(CLOCK_IDLE, 1500, -1);
        EXPECT_EQ(ClockPeer::ADVANCED, waiting.get());
        EXPECT_EQ(1500, r.now_ms);
        // It ends on the way, and the emulator has found it ended: no
        // server comes.
        waiting = advance(500, &r);
        m = s.next();
        ASSERT_EQ((uint32_t)CLOCK_ADVANCE, m.op);
    }
    clock.expect_no_server();
    EXPECT_EQ(ClockPeer::NO_SERVER, waiting.get());
    EXPECT_EQ(ClockPeer::NO_SERVER, clock.advance(500, 30000, &r));

    clock.expect_server(50);  // and none connects
    EXPECT_EQ(ClockPeer::NOT_CONNECTED, clock.advance(500, 30000, &r));
    EXPECT_EQ(1500, r.now_ms) << "an advance that went nowhere moved the clock";
}

TEST(ClockOption, WithoutAClockPeerTheServerEndsAndSaysWhy) {
    std::string root = make_root("c");
    std::string cmd = std::string(UISVR_BIN) + " --root " + root + " --virtual-time 2> " + root + "/err";
    int st = system(cmd.c_str());
    EXPECT_EQ(1, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("no clock at " + root + "/dev/clock"));
    remove_tree(root);
}

}  // namespace
