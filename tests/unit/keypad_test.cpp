// Key translation, the function key and the hold, dispatch, text entry and
// menu selection.

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "fixture.h"
#include "input/keycode.h"
#include "input/lcdctl.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Key codes of the keypad the server translates for.
enum : uint8_t {
    K1 = 0x53, K2 = 0x52, K3 = 0x51, K4 = 0x43, K5 = 0x42, K6 = 0x41, K7 = 0x33, K8 = 0x32, K9 = 0x31,
    K0 = 0x22, KSTAR = 0x23, KHASH = 0x21, KS = 0x11, KY = 0x02, KC = 0x12, KB = 0x01, KFN = 0x73, KHOLD = 0x03,
};

std::map<char, uint8_t> digit_code = {{'1', K1}, {'2', K2}, {'3', K3}, {'4', K4}, {'5', K5}, {'6', K6}, {'7', K7},
                                      {'8', K8}, {'9', K9}, {'0', K0}, {'*', KSTAR}, {'#', KHASH}};

}  // namespace

// --- the key maps -----------------------------------------------------------------

TEST(KeyMaps, ServerMapWithAndWithoutModifier) {
    uisvr server{};
    server.fcn_timer = create_timer(1500, &server, fcn_pressed_timeout);
    struct {
        uint8_t code;
        int plain, modified;
    } table[] = {
        {0x01, 'B', 'B'}, {0x02, 'Y', 'Y'}, {0x11, 'S', 'S'}, {0x12, 'C', 'C'}, {0x13, 'V', 'V'}, {0x21, '#', 'R'},
        {0x22, '0', 'y'}, {0x23, '*', '*'}, {0x31, '9', 'p'}, {0x32, '8', 'a'}, {0x33, '7', 'q'}, {0x41, '6', 'E'},
        {0x42, '5', 'L'}, {0x43, '4', 'M'}, {0x51, '3', 's'}, {0x52, '2', 'g'}, {0x53, '1', 'G'}, {0x61, 'W', 'W'},
        {0x62, 'w', 'w'}, {0x71, 'r', 'r'}, {0x72, 'l', 'l'}, {0x81, 'b', 'b'}, {0x82, 'Z', 'Z'}, {0x91, 'A', 'A'},
        {0x92, 193, 193}, {0x83, 0, 0}, {0x00, 0, 0}, {0x14, 0, 0}, {0xa1, 0, 0}, {0xd3, 0, 0}, {0xff, 0, 0},
    };
    for (auto &k : table) {
        fcn_pressed = 0;
        EXPECT_EQ(k.plain, keycode_corvane(&server, k.code)) << std::hex << (int)k.code;
        fcn_pressed = 1;
        EXPECT_EQ(k.modified, keycode_corvane(&server, k.code)) << std::hex << (int)k.code;
    }
    fcn_pressed = 0;
    EXPECT_EQ('z', keycode_corvane(&server, 0x73));
    EXPECT_EQ('h', keycode_corvane(&server, 0x03));
    fcn_pressed = 0;
    EXPECT_EQ('1', keycode_corvane(&server, 0x153));  // only the low 8 bits count
}

TEST(KeyMaps, FurtherMaps) {
    struct {
        uint8_t code;
        int conver, conver2, conver3, zem;
    } table[] = {
        {0x01, 'v', 'R', '1', '1'}, {0x02, 't', 'B', '4', '4'}, {0x03, 'F', 0, '7', '7'},    {0x04, 'c', 0, '*', '*'},
        {0x11, '*', 'S', '2', '2'}, {0x12, '7', 'C', '5', '5'}, {0x13, '4', 0, '8', '8'},    {0x14, '1', 0, '0', '0'},
        {0x21, '0', '#', '3', '3'}, {0x22, '8', '0', '6', '6'}, {0x23, '5', '*', '9', '9'},  {0x24, '2', 0, '#', '#'},
        {0x31, '#', '9', 0, 'u'},   {0x32, '9', '8', 'C', 'd'}, {0x33, '6', '7', 'd', 'l'},  {0x34, '3', 0, 'u', 'r'},
        {0x41, 'R', '6', 0, 0},     {0x42, 'E', '5', 's', 'M'}, {0x43, 'f', '4', 'R', 'R'},  {0x44, 'C', 0, 't', 'C'},
        {0x51, 'S', '3', 'S', 'S'}, {0x52, 'u', '2', 'h', 't'}, {0x53, 'l', '1', 'M', 'f'},  {0x54, 'M', 0, 'l', 'E'},
        {0x61, 'B', 0, 'B', 'B'},   {0x62, 'r', 0, 'r', 0},     {0x63, 'd', 0, 0, 'v'},      {0x64, 'h', 0, 'f', 'h'},
        {0x71, 0, 'd', 0, 0},       {0x72, 0, 'u', 0, 0},       {0x73, 0, 'M', 0, 0},        {0x91, 0, 'A', 0, 0},
        {0x92, 0, 193, 0, 0},       {0xb1, 0, 0, 0, 'U'},       {0xb2, 0, 0, 193, 'D'},      {0xb3, 0, 0, 'D', 193},
        {0xb4, 0, 0, 'U', 0},       {0xc4, 193, 0, 0, 193},     {0xd1, 'A', 0, 'A', 'A'},    {0xd2, 'U', 0, 193, 0},
        {0xe2, 210, 0, 0, 0},       {0xe3, 'D', 0, 0, 0},       {0xf1, 0, 'D', 0, 0},        {0xf2, 0, 'U', 0, 0},
        {0x00, 0, 0, 0, 0},         {0x81, 0, 0, 0, 0},         {0xff, 0, 0, 0, 0},
    };
    for (auto &k : table) {
        EXPECT_EQ(k.conver, keycode_conver(k.code)) << std::hex << (int)k.code;
        EXPECT_EQ(k.conver2, keycode_conver2(k.code)) << std::hex << (int)k.code;
        EXPECT_EQ(k.conver3, keycode_conver3(k.code)) << std::hex << (int)k.code;
        EXPECT_EQ(k.zem, keycode_conver_zem(k.code)) << std::hex << (int)k.code;
    }
    testing::internal::CaptureStdout();
    keycode_conver(0x153);
    EXPECT_EQ(" keycode 53 \n", testing::internal::GetCapturedStdout());
}

// --- the function key ---------------------------------------------------------------

TEST_F(ServerTest, FunctionKeyModifier) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    testing::internal::CaptureStdout();
    key(KFN);
    key(K1);
    advance(1000);
    key(K1);  // still armed: several keys in a row
    key(KSTAR);  // ignores the modifier and leaves it armed
    key(K6);     // 'E' ends it at once
    key(K6);
    key(KFN);
    advance(1500);  // times out
    key(K1);
    key(KFN);
    advance(1000);
    key(KFN);  // a second press restarts the 1500 ms
    advance(1000);
    key(K2);
    advance(500);
    key(K2);
    std::string out = testing::internal::GetCapturedStdout();
    std::string got;
    for (auto &p : c.packets()) got += p.payload;
    EXPECT_EQ("zGG*E6z1zzg2", got);
    EXPECT_THAT(out, HasSubstr("fcn pressed\n"));
    EXPECT_THAT(out, HasSubstr("fcn pressed timeout\n"));
}

TEST_F(ServerTest, KeysWithoutAClientChangeNoKeyState) {
    ASSERT_EQ(0, Start());
    key(KFN);
    EXPECT_EQ(0, fcn_pressed);
    key(KHOLD);
    EXPECT_EQ(0, hld_start);
    CONNECT(c);
    key(K1);
    EXPECT_THAT(c.packets(), ElementsAre(Packet{'K', "1"}));
}

// --- the hold -----------------------------------------------------------------------

class HoldTest : public ServerTest {
protected:
    // Press the hold key at press_ms and release it at release_ms after
    // the start (1000 s on the clock); true when a factory reset ran.
    bool hold(int64_t press_ms, int64_t release_ms) {
        advance(press_ms - (fw_now_ms() - START_MS));
        key(KHOLD);
        advance(release_ms - (fw_now_ms() - START_MS));
        testing::internal::CaptureStdout();
        key(KHOLD | 0x80);
        out = testing::internal::GetCapturedStdout();
        return out.find("factory reset\n") != std::string::npos;
    }
    std::string out;

    // Runs press and release sequences, one step per word:
    //   A+ A-   client A (or B) connects or closes
    //   P R     press or release of the hold key
    //   L K     the keypad driver goes away, or is back (its reopening takes 1000 ms)
    //   digits  milliseconds pass, the loop idle
    //   B3000   a callback keeps the loop busy for 3000 ms; B3000r and B3000p
    //           with the release (press) of the hold key arriving as it starts
    //   W3000   the loop idle for 3000 ms, waiting as it does (in slices
    //           while a hold is open)
    //   S3000   the loop stalled for 3000 ms inside one wait (frozen, or
    //           starved); S3000r with the release arriving as it starts,
    //           S3000rc and the process stopped and continued (SIGCONT)
    // Returns what was printed.
    std::string run_steps(const char *steps) {
        std::map<std::string, std::unique_ptr<Client>> clients;
        testing::internal::CaptureStdout();
        std::istringstream words(steps);
        std::string w;
        while (words >> w) {
            if (w.size() == 2 && (w[1] == '+' || w[1] == '-')) {
                if (w[1] == '+')
                    clients[w.substr(0, 1)] = std::make_unique<Client>(root);
                else
                    clients.erase(w.substr(0, 1));
                pump();
            } else if (w == "P" || w == "R") {
                key(w == "P" ? KHOLD : KHOLD | 0x80);
            } else if (w == "L") {
                kbd.hang_up();
                pump();
                EXPECT_EQ(-1, srv->kbd_fd) << steps;
            } else if (w == "K") {
                advance(1000);
                EXPECT_TRUE(kbd.wait_connected(1000)) << steps;
                pump();
                EXPECT_GE(srv->kbd_fd, 0) << steps;
            } else if (w[0] == 'W') {
                idle_left = std::stoll(w.substr(1));
                fw_clock_on_wait(on_wait, this);
                for (int i = 0; i < 100000 && idle_left > 0; i++) app_run_once(-1);
                fw_clock_on_wait(nullptr, nullptr);
                pump();
            } else if (w[0] == 'S') {
                stall_ms = std::stoll(w.substr(1));
                stall_code = w.find('r') != std::string::npos ? KHOLD | 0x80 : -1;
                stall_stop = w.find('c') != std::string::npos;
                fw_clock_on_wait(on_wait, this);
                for (int i = 0; i < 100 && stall_ms > 0; i++) app_run_once(-1);
                fw_clock_on_wait(nullptr, nullptr);
                pump();
            } else if (w[0] == 'B') {
                char arrives = w.back() == 'r' || w.back() == 'p' ? w.back() : 0;
                busy(std::stoll(w.substr(1)), arrives == 'r' ? KHOLD | 0x80 : arrives == 'p' ? KHOLD : -1);
            } else {
                advance(std::stoll(w));
            }
        }
        return testing::internal::GetCapturedStdout();
    }

    // A callback of the loop that takes ms, as one busy with a slow driver
    // or a costly command would; a key code may arrive as it starts.
    void busy(int64_t ms, int code) {
        if (busy_fd[0] < 0) {
            ASSERT_EQ(0, pipe2(busy_fd, O_CLOEXEC | O_NONBLOCK));
            register_sock(busy_fd[0], EV_READABLE, this, [](void *ctx, int) {
                HoldTest *t = (HoldTest *)ctx;
                char c;
                while (read(t->busy_fd[0], &c, 1) == 1) {
                }
                if (t->busy_code >= 0) t->kbd.send((uint8_t)t->busy_code);
                fw_sleep_ms((int)t->busy_ms);
            });
        }
        busy_ms = ms;
        busy_code = code;
        ASSERT_EQ(1, write(busy_fd[1], "x", 1));
        pump();
    }
    int busy_fd[2] = {-1, -1};
    int64_t busy_ms = 0;
    int busy_code = -1;

    // What stands for the loop's waits in virtual time: the idle time left,
    // or one stall.
    static void on_wait(int64_t allowed, void *ctx) {
        HoldTest *t = (HoldTest *)ctx;
        if (t->stall_ms > 0) {
            if (t->stall_code >= 0) t->kbd.send((uint8_t)t->stall_code);
            if (t->stall_stop) raise(SIGCONT);
            fw_clock_advance(t->stall_ms);
            t->stall_ms = 0;
            return;
        }
        int64_t d = allowed < 0 || allowed > t->idle_left ? t->idle_left : allowed;
        fw_clock_advance(d);
        t->idle_left -= d;
    }
    int64_t idle_left = 0;
    int64_t stall_ms = 0;
    int stall_code = -1;
    bool stall_stop = false;
};

TEST_F(HoldTest, ElevenSecondsReset) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    EXPECT_TRUE(hold(500, 11500));  // 1000.5 s to 1011.5 s
    EXPECT_THAT(out, HasSubstr("tv2.tv_sec 1011, tv1.tv_sec 1000\n"));
    EXPECT_THAT(out, HasSubstr("!!!!!!  reset system config !!!!!!!!!!!\n"));
    EXPECT_EQ((std::vector<Packet>{{'K', "h"}}), c.packets());  // nothing for the release
}

// A case of a table of hold steps (run_steps), each in a process and on a
// server of its own: it is named by its steps.
struct HoldCase {
    const char *steps;
    bool resets;
    const char *trace;  // the release's line, when given
};
void PrintTo(const HoldCase &c, std::ostream *os) { *os << '"' << c.steps << '"'; }

std::string steps_name(const ::testing::TestParamInfo<HoldCase> &info) {
    std::string name;
    for (const char *c = info.param.steps; *c; c++)
        name += *c == '+' ? "in" : *c == '-' ? "out" : *c == ' ' ? "_" : std::string(1, *c);
    return name;
}

class HoldSteps : public HoldTest, public ::testing::WithParamInterface<HoldCase> {};

// Only a press and its release, both seen, 11.000 s or more apart, reset.
using OnlyARealHoldOfElevenSecondsResets = HoldSteps;

TEST_P(OnlyARealHoldOfElevenSecondsResets, Steps) {
    ASSERT_EQ(0, Start());
    const HoldCase &k = GetParam();
    std::string o = run_steps(k.steps);
    EXPECT_EQ(k.resets, o.find("factory reset\n") != std::string::npos) << o;
    EXPECT_THAT(o, HasSubstr("tv2.tv_sec "));
}

INSTANTIATE_TEST_SUITE_P(HoldTest, OnlyARealHoldOfElevenSecondsResets,
                         ::testing::Values(
                             HoldCase{"A+ P 10900 R", false, nullptr},
                             HoldCase{"A+ P 10999 R", false, nullptr},
                             HoldCase{"A+ P 11000 R", true, nullptr},
                             HoldCase{"A+ P 11100 R", true, nullptr},
                             // 11 seconds apart on the seconds field: 10.1 s held
                             HoldCase{"A+ 900 P 10100 R", false, nullptr},
                             HoldCase{"A+ 50 P 10940 R", false, nullptr},
                             // the stamp moved to the short release
                             HoldCase{"A+ P 5000 R 7000 R", false, nullptr},
                             // a release with no press
                             HoldCase{"A+ 30000 R", false, nullptr},
                             // The press seen, its release dropped with nobody
                             // connected, a later press dropped too, then a
                             // release 1 s after a client came back.
                             HoldCase{"A+ P A- 5000 R 5000 P B+ 1000 R", false, nullptr},
                             HoldCase{"A+ P A- 5000 R B+ 7000 R", false, nullptr},
                             // the press came while nobody listened
                             HoldCase{"P A+ 12000 R", false, nullptr},
                             // Both events seen, whoever is connected between them.
                             HoldCase{"A+ P B+ 4000 A- 7000 R", true, nullptr},
                             HoldCase{"A+ P 5000 A- B+ 6000 R", true, nullptr},
                             HoldCase{"A+ P 5000 A- B+ 5900 R", false, nullptr},
                             // The keypad lost, or reopened, between press and release.
                             HoldCase{"A+ P 2000 L 1000 K 9000 R", false, nullptr},
                             HoldCase{"A+ P L K 11000 R", false, nullptr},
                             HoldCase{"A+ P L K P 11000 R", true, nullptr},
                             HoldCase{"A+ P L K P 10900 R", false, nullptr}),
                         steps_name);

// A hold counts only as long as the key was seen held: the loop must have
// found the keypad with nothing to read 11 s or more after the press was
// read. A release read late, after the loop was busy, is taken at the last
// moment the keypad was seen quiet.
using AHoldCountsOnlyWhileTheKeypadWasSeenQuiet = HoldSteps;

TEST_P(AHoldCountsOnlyWhileTheKeypadWasSeenQuiet, Steps) {
    ASSERT_EQ(0, Start());
    const HoldCase &k = GetParam();
    // From a whole second, as the trace lines count.
    advance(1000 - (fw_now_ms() % 1000));
    int64_t start = fw_now_ms();
    std::string o = run_steps(k.steps);
    EXPECT_EQ(k.resets, o.find("factory reset\n") != std::string::npos) << o;
    if (k.trace) {
        std::string t = k.trace;
        // The seconds in the table count from 1000 at the case's start.
        char want[64];
        int a, b;
        ASSERT_EQ(2, sscanf(t.c_str(), "tv2.tv_sec %d, tv1.tv_sec %d", &a, &b));
        snprintf(want, sizeof want, "tv2.tv_sec %d, tv1.tv_sec %d\n", (int)(start / 1000) + a - 1000,
                 (int)(start / 1000) + b - 1000);
        EXPECT_THAT(o, HasSubstr(want));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HoldTest, AHoldCountsOnlyWhileTheKeypadWasSeenQuiet,
    ::testing::Values(
        // A tap whose release waits while a callback takes 12 s.
        HoldCase{"A+ P 300 B12000r", false, "tv2.tv_sec 1000, tv1.tv_sec 1000\n"},
        HoldCase{"A+ P B12000r", false, nullptr},
        HoldCase{"A+ P 5000 B12000r", false, "tv2.tv_sec 1005, tv1.tv_sec 1000\n"},
        HoldCase{"A+ P 10999 B5000r", false, nullptr},
        // Seen held at 11 s, then busy when the release comes: it resets.
        HoldCase{"A+ P 11000 B5000r", true, "tv2.tv_sec 1011, tv1.tv_sec 1000\n"},
        // Busy twice for 3 s during a hold of 11.5 s, or busy for the
        // whole of it: the keypad was seen quiet after 11 s.
        HoldCase{"A+ P B3000 3000 B3000 2500 R", true, "tv2.tv_sec 1011, tv1.tv_sec 1000\n"},
        HoldCase{"A+ P B3000 B3000 B3000 B3000 R", true, "tv2.tv_sec 1012, tv1.tv_sec 1000\n"},
        HoldCase{"A+ P B12000 R", true, nullptr},
        // A press read late counts from when it was read.
        HoldCase{"A+ B12000p 1000 R", false, "tv2.tv_sec 1013, tv1.tv_sec 1012\n"},
        HoldCase{"A+ B12000p 11000 R", true, nullptr},
        // Press and release both waiting: no time held at all.
        HoldCase{"A+ B12000p B100r", false, "tv2.tv_sec 1012, tv1.tv_sec 1012\n"}),
    steps_name);

// A stall is never credited as holding. With a hold open the loop waits in
// slices of FW_QUIET_SLICE_MS; a wait that comes back late is credited only
// up to its allowed end, and one during which the process was stopped
// (SIGCONT) not at all. An idle loop still sees a real hold whole.
using AStallIsNeverCreditedAsHolding = HoldSteps;

TEST_P(AStallIsNeverCreditedAsHolding, Steps) {
    ASSERT_EQ(0, Start());
    const HoldCase &k = GetParam();
    advance(1000 - (fw_now_ms() % 1000));
    std::string o = run_steps(k.steps);
    EXPECT_EQ(k.resets, o.find("factory reset\n") != std::string::npos) << o;
    if (k.trace) {
        EXPECT_THAT(o, HasSubstr(k.trace));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HoldTest, AStallIsNeverCreditedAsHolding,
    ::testing::Values(
        // The tap of the attack: stopped just after the press was read, the
        // release comes during the stop.
        HoldCase{"A+ P S12000rc", false, nullptr},
        HoldCase{"A+ P 300 S12000rc", false, nullptr},
        // Frozen (no SIGCONT): the wait is credited up to its slice's end.
        HoldCase{"A+ P S12000r", false, nullptr},
        HoldCase{"A+ P 300 S12000r", false, nullptr},
        HoldCase{"A+ P W10850 S5000r", false, nullptr},
        HoldCase{"A+ P W10850 S5000rc", false, nullptr},
        // Seen held 11 s before the stall: it resets.
        HoldCase{"A+ P W11000 S5000rc", true, nullptr},
        HoldCase{"A+ P W11000 S5000r", true, nullptr},
        // A stall that no release came in: the key was down all through
        // it, as the look after it tells.
        HoldCase{"A+ P W2000 S6000 W2000 R", false, nullptr},
        HoldCase{"A+ P W2000 S6000 W3000 R", true, nullptr},
        // An idle loop waiting in slices sees a real hold whole.
        HoldCase{"A+ P W11000 R", true, nullptr},
        HoldCase{"A+ P W10900 R", false, nullptr},
        // and a busy one too.
        HoldCase{"A+ P B4000 W3000 B4000 R", true, nullptr},
        HoldCase{"A+ P B4000 W2900 B4000 R", false, nullptr}),
    steps_name);

// While a hold is open the loop never waits longer than a slice.
TEST_F(HoldTest, WhileAHoldIsOpenTheLoopWaitsInSlices) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::vector<int64_t> allowed;
    auto note = [](int64_t ms, void *ctx) {
        ((std::vector<int64_t> *)ctx)->push_back(ms);
        fw_clock_advance(ms < 0 ? 1000 : ms);
    };
    fw_clock_on_wait(note, &allowed);
    app_run_once(-1);
    ASSERT_EQ(1u, allowed.size());
    EXPECT_GT(allowed[0], FW_QUIET_SLICE_MS);  // no hold: until the next timer
    key(KHOLD);
    allowed.clear();
    for (int i = 0; i < 5; i++) app_run_once(-1);
    EXPECT_THAT(allowed, ElementsAre(FW_QUIET_SLICE_MS, FW_QUIET_SLICE_MS, FW_QUIET_SLICE_MS, FW_QUIET_SLICE_MS,
                                     FW_QUIET_SLICE_MS));
    fw_clock_on_wait(nullptr, nullptr);
    key(KHOLD | 0x80);
    fw_clock_on_wait(note, &allowed);
    allowed.clear();
    app_run_once(-1);
    ASSERT_EQ(1u, allowed.size());
    EXPECT_GT(allowed[0], FW_QUIET_SLICE_MS);
    fw_clock_on_wait(nullptr, nullptr);
}

TEST_F(HoldTest, TenWholeSecondsDoNot) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    EXPECT_FALSE(hold(0, 10900));  // 1000.0 s to 1010.9 s: 10.9 s held
    EXPECT_THAT(out, HasSubstr("time is not enough\n"));
    EXPECT_EQ(tv1.tv_sec, tv2.tv_sec);
    EXPECT_EQ(tv1.tv_usec, tv2.tv_usec);
}

TEST_F(HoldTest, ReleaseWithoutAPressIsNoHold) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(30000);
    testing::internal::CaptureStdout();
    key(KHOLD | 0x80);  // tv1 is still zero: 1030 s "held"
    std::string o = testing::internal::GetCapturedStdout();
    EXPECT_THAT(o, HasSubstr("time is not enough\n"));
    EXPECT_THAT(o, testing::Not(HasSubstr("factory reset")));
    // A press while nobody was connected is not translated either.
    c.close();
    pump();
    key(KHOLD);
    CONNECT(d);
    advance(20000);
    testing::internal::CaptureStdout();
    key(KHOLD | 0x80);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("factory reset")));
    // Two presses, one release: the second press re-stamps.
    advance(10000);
    key(KHOLD);
    advance(5000);
    key(KHOLD);
    advance(7000);
    testing::internal::CaptureStdout();
    key(KHOLD | 0x80);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("time is not enough\n"));
}

TEST_F(HoldTest, SettingTheClockDuringAHoldCannotReset) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    key(KHOLD);
    fw_clock_set_time_of_day(4000000000LL);  // someone sets the time of day forward
    advance(2000);
    testing::internal::CaptureStdout();
    key(KHOLD | 0x80);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("time is not enough\n"));
}

TEST_F(ServerTest, HoldFlagsTraceOnly) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    key(KHOLD);
    EXPECT_EQ(1, hld_start);
    key(K5);
    EXPECT_EQ(0, hld_start);
    EXPECT_EQ(1, hld_inprogress);
    key(KS);
    EXPECT_EQ(0, hld_inprogress);
    testing::internal::CaptureStdout();
    key(KB);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("hld_start 0, hld_progress 0\n"));
    key(KHOLD);
    key(KHOLD);  // toggled back
    EXPECT_EQ(0, hld_start);
}

// --- dispatch -------------------------------------------------------------------------

class DispatchTest : public ServerTest {
protected:
    void screen(int mode) {
        switch (mode) {
        case 0:
            break;
        case 1:
            c->send('M', "Title\nOne\nTwo");
            break;
        case 2:
            c->send('T', "disp\n<MText\n");
            break;
        case 4:
            c->send('i', "disp\n<MNumber\n<i1\n<M\n");
            break;
        case 5:
            c->send('p', "disp\n<MPIN\n<i1\n<M\n");
            break;
        case 8:
            c->send('w', "disp\n<MFull\n");
            break;
        }
        pump();
        ASSERT_EQ(mode, fg()->mode);
    }
    void type(const std::string &keys) {
        for (char ch : keys) key(digit_code[ch]);
    }
    std::unique_ptr<Client> c;
};

// What a key sends by the foreground's screen mode and what has been typed,
// each case on a server of its own.
struct DispatchCase {
    int mode;
    const char *typed;
    uint8_t code;
    std::vector<Packet> sent;
};
void PrintTo(const DispatchCase &c, std::ostream *os) {
    *os << "mode " << c.mode << " typed '" << c.typed << "' code 0x" << std::hex << (int)c.code;
}

class SymbolsByModeAndTypedState : public DispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(SymbolsByModeAndTypedState, Key) {
    ASSERT_EQ(0, Start());
    const DispatchCase &k = GetParam();
    c = std::make_unique<Client>(root);
    pump();
    screen(k.mode);
    type(k.typed);
    c->packets();
    key(k.code);
    EXPECT_EQ(k.sent, c->packets());
    if (k.mode >= 4 && (k.code == KS || k.code == KY)) {
        EXPECT_EQ(0, fg()->input_len);
    }
}

INSTANTIATE_TEST_SUITE_P(DispatchTest, SymbolsByModeAndTypedState,
                         ::testing::Values(DispatchCase{0, "", KS, {{'K', "S"}}},
                                           DispatchCase{0, "", KY, {{'K', "Y"}}},
                                           DispatchCase{0, "", K1, {{'K', "1"}}},
                                           DispatchCase{1, "", KS, {{'C', "1"}}},
                                           DispatchCase{1, "", KY, {{'K', "Y"}}},
                                           DispatchCase{1, "", K7, {{'K', "7"}}},
                                           DispatchCase{2, "", KS, {{'K', "S"}}},
                                           DispatchCase{2, "", KY, {{'K', "Y"}}},
                                           DispatchCase{4, "", KS, {{'K', "S"}}},
                                           DispatchCase{4, "", KY, {{'K', "Y"}}},
                                           DispatchCase{4, "123", KS, {{'I', "123"}}},
                                           DispatchCase{5, "123", KY, {{'I', "123"}}},
                                           DispatchCase{4, "42", KHASH, {{'I', "42"}}},
                                           DispatchCase{4, "", KHASH, {{'K', "#"}}},
                                           DispatchCase{4, "", K1, {{'K', "1"}}},
                                           DispatchCase{4, "", KC, {{'K', "C"}}},
                                           DispatchCase{4, "", KFN, {{'K', "z"}}},
                                           DispatchCase{8, "", KS, {{'K', "S"}}},
                                           DispatchCase{8, "", K9, {{'K', "9"}}}),
                         [](const ::testing::TestParamInfo<DispatchCase> &info) {
                             char name[64];
                             snprintf(name, sizeof name, "Mode%d_Typed%s_Code%02x", info.param.mode,
                                      *info.param.typed ? info.param.typed : "Nothing", info.param.code);
                             return std::string(name);
                         });

TEST_F(DispatchTest, HashAfterSendGoesToTheClient) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(4);
    testing::internal::CaptureStdout();
    type("42#");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(" Filter the # in dial \n "));
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "4"}, Packet{'K', "2"}, Packet{'I', "42"}));
    type("#");
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "#"}));
}

TEST_F(DispatchTest, RGoesToTheFirstConnection) {
    ASSERT_EQ(0, Start());
    Client first(root);
    pump();
    c = std::make_unique<Client>(root);
    pump();
    key(KFN);
    key(KHASH);  // 'R'
    key(K1);     // 'G', still armed
    EXPECT_THAT(first.packets(), ElementsAre(Packet{'K', "R"}));
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "z"}, Packet{'K', "G"}));
    // Once the first has gone 'R' is dropped, while others stay connected...
    Client third(root);
    pump();
    first.close();
    pump();
    key(KFN);
    key(KHASH);
    EXPECT_TRUE(c->packets().empty());
    EXPECT_THAT(third.packets(), ElementsAre(Packet{'K', "z"}));
    // ...until the next connection, a restarted first client, takes its place.
    Client restarted(root);
    pump();
    key(KFN);
    key(KHASH);
    EXPECT_THAT(restarted.packets(), ElementsAre(Packet{'K', "z"}, Packet{'K', "R"}));
    EXPECT_TRUE(c->packets().empty());
    EXPECT_TRUE(third.packets().empty());
}

TEST_F(DispatchTest, ScrollSymbolsOfTheFurtherMaps) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(2);
    uisvr_dispatch_symbol(srv, 'd');
    pump();
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "d"}));
    EXPECT_FALSE(fw_timer_running(srv->scroll_timer));
    screen(1);
    testing::internal::CaptureStdout();
    uisvr_dispatch_symbol(srv, 'd');
    pump();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("row 0: line "));
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "d"}));
    EXPECT_TRUE(fw_timer_running(srv->scroll_timer));
    EXPECT_EQ(0, scroll_dir);
    uisvr_dispatch_symbol(srv, 'u');
    EXPECT_EQ(1, scroll_dir);
    uisvr_dispatch_symbol(srv, 'D');
    pump();
    EXPECT_FALSE(fw_timer_running(srv->scroll_timer));
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "u"}));
}

// --- text entry ---------------------------------------------------------------------

class EntryTest : public DispatchTest {
protected:
    void alphabet(int mode = 4) {
        c = std::make_unique<Client>(root);
        pump();
        screen(mode);
        c->send('S', "ALPHABET");
        pump();
    }
    std::string view() { return fg()->input_view; }
    std::string committed() { return std::string(fg()->input_buf, fg()->input_len); }
};

TEST_F(EntryTest, MultiTapCyclesOfEveryKey) {
    ASSERT_EQ(0, Start());
    alphabet();
    for (const char *cycle : tap_table) {
        char k = cycle[0];
        std::string seen;
        size_t n = strlen(cycle);
        for (size_t i = 0; i <= n; i++) {
            key(digit_code[k]);
            seen += (char)fg()->pending_key;
            advance(900);
        }
        EXPECT_EQ(std::string(cycle) + k, seen) << cycle;  // and round again
        advance(1000);  // commit
        EXPECT_EQ(0, fg()->pending_key);
    }
    EXPECT_EQ("1023456789#*", committed());
}

TEST_F(EntryTest, CommitTimerAndNewKeys) {
    ASSERT_EQ(0, Start());
    alphabet();
    key(K2);
    key(K2);
    EXPECT_EQ("a", view());
    advance(999);
    EXPECT_EQ("", committed());
    advance(1);
    EXPECT_EQ("a", committed());
    key(K2);
    key(K3);  // a new key commits the pending one
    EXPECT_EQ("a2", committed());
    EXPECT_EQ('3', fg()->pending_key);
    EXPECT_EQ("a23", view());
    key(K1);
    key(K1);  // '1' has one character: it stays '1'
    EXPECT_EQ("a231", view());
    key(KB);  // commits, types nothing
    EXPECT_EQ("a231", committed());
    EXPECT_EQ(0, fg()->pending_key);
}

TEST_F(EntryTest, MaskedEntry) {
    ASSERT_EQ(0, Start());
    alphabet(5);
    key(K4);
    key(K4);
    EXPECT_EQ("g", view());  // pending shows in clear
    advance(1000);
    EXPECT_EQ("X", view());
    EXPECT_EQ("g", committed());
    c = std::make_unique<Client>(root);
    pump();
    screen(5);
    type("12");
    EXPECT_EQ("XX", view());
    EXPECT_EQ("12", committed());
}

// What the server writes while one types on a prompt must not depend on
// which keys were typed when the prompt is masked: the same session with
// another PIN gives the same standard output, standard error and log.
TEST_F(EntryTest, MaskedPromptsNameNoKeyAndNoTypedCharacter) {
    ASSERT_EQ(0, Start());
    auto session = [&](char prompt, bool alphabet, const std::string &keys, const std::string &preset) {
        c = std::make_unique<Client>(root);
        pump();
        size_t logged = log().size();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c->send(prompt, "disp\n<MPIN\n<i1\n<M\n");
        if (alphabet) c->send('S', "ALPHABET");
        c->send('m', preset);
        pump();
        for (char k : keys) tap(digit_code[k]);
        advance(1000);  // the last one committed
        tap(KC);
        tap(KS);
        std::string out = testing::internal::GetCapturedStdout();
        out += "\n-- standard error\n" + testing::internal::GetCapturedStderr();
        out += "\n-- log\n" + log().substr(logged);
        c.reset();
        pump();
        return out;
    };
    for (char prompt : {'p', 'P', 'i', 'I'}) {
        bool masked = prompt == 'p' || prompt == 'P';
        for (bool alphabet : {false, true}) {
            std::string a = session(prompt, alphabet, "2258#80", "Zyx9");
            std::string b = session(prompt, alphabet, "3369#97", "Qrs4");
            std::string what = std::string(1, prompt) + (alphabet ? " ALPHABET" : " DTMF");
            if (!masked) {
                EXPECT_NE(a, b) << what;  // the traces do name keys on a plain prompt
                continue;
            }
            EXPECT_EQ(a, b) << what;
            EXPECT_THAT(a, HasSubstr("key event masked\n")) << what;
            EXPECT_THAT(a, testing::Not(HasSubstr("key event 0x"))) << what;
            EXPECT_THAT(a, testing::Not(HasSubstr("Zyx9"))) << what;
            if (alphabet) {
                EXPECT_THAT(a, HasSubstr("key=masked lastchar=masked same_key=masked\n")) << what;
                EXPECT_THAT(a, HasSubstr("process_input_key():486: stext=masked\n")) << what;
                EXPECT_THAT(a, HasSubstr("process_input_key():453: stext=masked\n")) << what;
            }
        }
    }
    // Once the prompt has gone, keys are traced again.
    c = std::make_unique<Client>(root);
    pump();
    c->send('T', "disp\n<MDone\n");
    pump();
    testing::internal::CaptureStdout();
    key(K1);
    EXPECT_EQ("key event 0x53\n", testing::internal::GetCapturedStdout());
}

TEST_F(EntryTest, PresetInputOnAMaskedPromptShowsAsX) {
    ASSERT_EQ(0, Start());
    for (char prompt : {'p', 'P'}) {
        for (bool alphabet : {false, true}) {
            c = std::make_unique<Client>(root);
            pump();
            c->send(prompt, "disp\n<MPIN\n<i1\n<M\n");
            if (alphabet) c->send('S', "ALPHABET");
            c->send('m', "4711");
            pump();
            EXPECT_EQ("XXXX", view()) << prompt;
            EXPECT_EQ("4711", committed()) << prompt;
            type("2");
            advance(1000);
            EXPECT_EQ("XXXXX", view()) << prompt;
            c->packets();
            key(KS);
            EXPECT_THAT(c->packets(), ElementsAre(Packet{'I', "47112"})) << prompt;
        }
    }
    // On a plain prompt the preset shows as it is.
    c = std::make_unique<Client>(root);
    pump();
    c->send('i', "disp\n<MNumber\n<i1\n<M\n");
    c->send('m', "4711");
    pump();
    EXPECT_EQ("4711", view());
}

TEST_F(EntryTest, DtmfLimitAndBackspace) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(4);
    type(std::string(33, '5'));
    EXPECT_EQ(32, fg()->input_len);
    c->packets();
    type("#");
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'I', std::string(32, '5')}));

    screen(4);
    type("123");
    key(KC);
    EXPECT_EQ("12", view());
    EXPECT_EQ(2, fg()->input_len);
    EXPECT_EQ(-1, fg()->cursor);
    type("4");
    EXPECT_EQ("124", committed());
    // Backspace with nothing committed does nothing.
    screen(4);
    key(KC);
    EXPECT_EQ(0, fg()->input_len);
    EXPECT_EQ("", view());
    // The release of backspace stops the timer it started.
    type("9");
    key(KC);
    EXPECT_TRUE(fw_timer_running(srv->input_timer));
    key(0x92);
    EXPECT_FALSE(fw_timer_running(srv->input_timer));
    // Held past the commit time: the timer fires with nothing pending.
    type("8");
    key(KC);
    advance(1500);
    EXPECT_EQ(0, fg()->input_len);
    EXPECT_EQ("", view());
}

TEST_F(EntryTest, DtmfSendThenTypeOnTheSameScreen) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(4);
    type("42#7#");
    std::vector<Packet> sent;
    for (auto &p : c->packets())
        if (p.type == 'I') sent.push_back(p);
    EXPECT_THAT(sent, ElementsAre(Packet{'I', "42"}, Packet{'I', "7"}));
    EXPECT_EQ("427", view());
    // 'B' changes nothing.
    key(KB);
    EXPECT_EQ("427", view());
}

// 'B' and 't' act as their keys whatever is pending: the pending character
// is committed, nothing is typed, and the cycle does not move on. Taps are
// digit keys; '.' waits for the commit.
namespace {

// 'B' or 't' after these taps ('.': the commit timer runs out) on a prompt.
struct PendingKey {
    int mode, method;
    const char *taps;
    uint8_t sym;
    const char *committed, *view;
    bool timer;  // the commit timer runs afterwards
    std::vector<Packet> sent;
};
void PrintTo(const PendingKey &k, std::ostream *os) {
    *os << "method " << k.method << " taps '" << k.taps << "' then " << (char)k.sym;
}

class BAndTAreKeysWhateverIsPending : public EntryTest, public ::testing::WithParamInterface<PendingKey> {};

// Keys typed before and after the first send, and the texts sent.
struct EntryLimits {
    int method, first, second;
    size_t first_sent, second_sent;
};
void PrintTo(const EntryLimits &k, std::ostream *os) {
    *os << "method " << k.method << ", " << k.first << " then " << k.second << " keys";
}

class TypingAfterASendAtAndBelowEachLimit : public EntryTest, public ::testing::WithParamInterface<EntryLimits> {};

}  // namespace

TEST_P(BAndTAreKeysWhateverIsPending, Key) {
    const PendingKey &k = GetParam();
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(k.mode);
    if (k.method == INPUT_ALPHABET) {
        c->send('S', "ALPHABET");
        pump();
    }
    for (const char *t = k.taps; *t; t++) {
        if (*t == '.')
            advance(1000);
        else
            key(digit_code[*t]);
    }
    c->packets();
    if (k.sym == 'B')
        key(KB);
    else
        uisvr_dispatch_symbol(srv, k.sym);  // 't' comes from the further key maps
    pump();
    EXPECT_EQ(0, fg()->pending_key);
    EXPECT_EQ(k.committed, committed());
    EXPECT_EQ(k.view, view());
    EXPECT_EQ(k.timer, (bool)fw_timer_running(srv->input_timer));
    EXPECT_EQ(k.sent, c->packets());
    // Nothing is left for the timer to type, and the next key starts afresh.
    advance(1000);
    EXPECT_EQ(k.committed, committed());
    if (k.method == INPUT_ALPHABET) {
        key(K3);
        EXPECT_EQ('3', fg()->pending_key);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EntryTest, BAndTAreKeysWhateverIsPending,
    ::testing::Values(PendingKey{4, INPUT_ALPHABET, "", 'B', "", "", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "2.", 'B', "2", "2", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "2", 'B', "2", "2", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "22", 'B', "a", "a", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "222222", 'B', "B", "B", false, {{'K', "B"}}},  // 'B' itself pending
                      PendingKey{4, INPUT_ALPHABET, "3.22222", 'B', "3A", "3A", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "88", 'B', "t", "t", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "##", 'B', "@", "@", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "*******", 'B', " ", " ", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "1", 'B', "1", "1", false, {{'K', "B"}}},
                      PendingKey{5, INPUT_ALPHABET, "222222", 'B', "B", "X", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_ALPHABET, "", 't', "", "", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "2", 't', "2", "2", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "222222", 't', "B", "B", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "88", 't', "t", "t", true, {{'K', "t"}}},  // 't' itself pending
                      PendingKey{4, INPUT_ALPHABET, "2.88", 't', "2t", "2t", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "88888", 't', "T", "T", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "999999", 't', "W", "W", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_ALPHABET, "0", 't', "0", "0", true, {{'K', "t"}}},
                      PendingKey{5, INPUT_ALPHABET, "88", 't', "t", "X", true, {{'K', "t"}}},
                      PendingKey{4, INPUT_DTMF, "", 'B', "", "", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_DTMF, "12", 'B', "12", "12", false, {{'K', "B"}}},
                      PendingKey{4, INPUT_DTMF, "", 't', "", "", false, {{'K', "t"}}},
                      PendingKey{4, INPUT_DTMF, "12", 't', "", "12", false, {{'I', "12"}, {'K', "t"}}}));

// After a send, the limits count the new input, not the old text that is
// still in the buffer: each entry holds up to 32 DTMF or 49 ALPHABET keys.
TEST_P(TypingAfterASendAtAndBelowEachLimit, Entry) {
    const EntryLimits &k = GetParam();
    ASSERT_EQ(0, Start());
    // Alternate keys: in the ALPHABET method each one is a new key. The
    // packets are read as they come, as a client does.
    std::vector<Packet> sent;
    auto press = [&](uint8_t code) {
        key(code);
        for (auto &p : c->packets())
            if (p.type == 'I') sent.push_back(p);
    };
    auto entry = [&](int n) {
        for (int i = 0; i < n; i++) press(i % 2 ? K3 : K2);
    };
    auto alternating = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += i % 2 ? '3' : '2';
        return s;
    };
    if (k.method == INPUT_ALPHABET) {
        alphabet();
    } else {
        c = std::make_unique<Client>(root);
        pump();
        screen(4);
    }
    uint8_t send = k.method == INPUT_DTMF ? KHASH : KS;
    entry(k.first);
    press(send);
    entry(k.second);
    press(send);
    EXPECT_THAT(sent, ElementsAre(Packet{'I', alternating(k.first_sent)}, Packet{'I', alternating(k.second_sent)}));
}

INSTANTIATE_TEST_SUITE_P(EntryTest, TypingAfterASendAtAndBelowEachLimit,
                         ::testing::Values(EntryLimits{INPUT_DTMF, 31, 1, 31, 1},
                                           EntryLimits{INPUT_DTMF, 32, 1, 32, 1},
                                           EntryLimits{INPUT_DTMF, 33, 2, 32, 2},
                                           EntryLimits{INPUT_DTMF, 32, 33, 32, 32},
                                           EntryLimits{INPUT_ALPHABET, 48, 1, 48, 1},
                                           EntryLimits{INPUT_ALPHABET, 49, 1, 49, 1},
                                           EntryLimits{INPUT_ALPHABET, 60, 2, 49, 2},
                                           EntryLimits{INPUT_ALPHABET, 49, 60, 49, 49}));

TEST_F(EntryTest, AlphabetLimitIsFortyNine) {
    ASSERT_EQ(0, Start());
    alphabet();
    for (int i = 0; i < 60; i++) {
        key(i % 2 ? K2 : K3);
    }
    advance(1000);
    EXPECT_EQ(49, fg()->input_len);
}

TEST_F(EntryTest, BackspaceWithACharacterPendingRemovesIt) {
    ASSERT_EQ(0, Start());
    alphabet();
    key(K2);
    advance(1000);
    key(K3);
    key(K3);  // '2' committed, 'd' pending
    EXPECT_EQ("2d", view());
    key(KC);
    EXPECT_EQ("2", view());
    EXPECT_EQ("2", committed());
    EXPECT_EQ(0, fg()->pending_key);
    advance(1000);
    EXPECT_EQ("2", committed());
    key(K4);
    advance(1000);
    EXPECT_EQ("24", committed());
    EXPECT_EQ("24", view());
}

TEST_F(EntryTest, AlphabetHashCyclesAndIsForwarded) {
    ASSERT_EQ(0, Start());
    alphabet();
    c->packets();
    key(KHASH);
    key(KHASH);
    EXPECT_EQ('@', fg()->pending_key);
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "#"}, Packet{'K', "#"}));
    // 'M' stops the commit timer: the character stays pending.
    key(KFN);
    key(K4);
    advance(5000);
    EXPECT_EQ('@', fg()->pending_key);
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'K', "z"}, Packet{'K', "M"}));
    // 'S' commits it and sends.
    key(KS);
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'I', "@"}));
}

TEST_F(EntryTest, NewConnectionStopsTheCommitTimer) {
    ASSERT_EQ(0, Start());
    alphabet();
    key(K2);
    uiconn *was = fg();
    Client other(root);
    pump();
    advance(2000);
    EXPECT_EQ('2', was->pending_key);
}

// --- menus and the text grid --------------------------------------------------------------

TEST(TextGrid, LineCount) {
    struct {
        std::string text;
        int lines;
    } cases[] = {{"abc", 0}, {"abc\n", 1}, {std::string(27, 'x'), 1}, {std::string(26, 'x'), 0},
                 {std::string(26, 'x') + "\n", 1}, {"a\nb\nc\nd", 3}, {"a\nb\nc\nd\n", 4}, {"", 0}};
    for (auto &k : cases) EXPECT_EQ(k.lines, line_count(k.text.c_str())) << k.text;
}

TEST_F(DispatchTest, FourLineMenuWrapsBothWays) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    for (auto [text, total, walk] : {std::tuple<const char *, int, std::vector<int>>{"T\nA\nB\nC", 3, {2, 3, 1}},
                                     {"T\nA\nB\nC\n", 4, {2, 3, 4, 1}}}) {
        c->send('M', text);
        pump();
        EXPECT_EQ(total, fg()->line_total);
        EXPECT_EQ(1, menu_choice(fg()->content, fg()->menu_pos));
        for (int expect : walk) {
            menu_scroll_down(fg());
            EXPECT_EQ(expect, menu_choice(fg()->content, fg()->menu_pos)) << text;
        }
        menu_scroll_up(fg());
        EXPECT_EQ(total, menu_choice(fg()->content, fg()->menu_pos)) << text;
        // 'S' sends what is selected.
        c->packets();
        key(KS);
        EXPECT_THAT(c->packets(), ElementsAre(Packet{'C', std::to_string(total)}));
    }
}

TEST_F(DispatchTest, MenuWithoutLineBreakHasChoiceZero) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    c->send('M', "Just a title");
    pump();
    EXPECT_EQ(0, fg()->line_total);
    for (int i = 0; i < 3; i++) menu_scroll_down(fg());
    menu_scroll_up(fg());
    key(KS);
    EXPECT_THAT(c->packets(), ElementsAre(Packet{'C', "0"}));
}

TEST_F(DispatchTest, LongMenuMovesTheWindowAfterRowSix) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    std::string text;
    for (int i = 0; i < 12; i++) text += "item" + std::to_string(i) + "\n";
    c->send('M', text);
    pump();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; i++) menu_scroll_down(fg());  // rows 2..6
    EXPECT_EQ(0, fg()->scroll_pos);
    menu_scroll_down(fg());
    EXPECT_EQ(6, fg()->scroll_pos);  // one display row: "item0\n"
    menu_scroll_down(fg());
    EXPECT_EQ(12, fg()->scroll_pos);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("pos 6 \n"));
    EXPECT_EQ(0, memcmp(fg()->grid, "item2", 5));
    menu_scroll_up(fg());
    EXPECT_EQ(6, fg()->scroll_pos);
    menu_scroll_up(fg());
    EXPECT_EQ(0, fg()->scroll_pos);
}

TEST_F(DispatchTest, TwentySixCharacterLineTakesOneRow) {
    ASSERT_EQ(0, Start());
    uiconn conn{};
    std::string text = std::string(26, 'a') + "\nb\n";
    for (int i = 0; i < 7; i++) text += "line\n";
    conn.content = text.data();
    conn.cursor = 156;  // the selection on the last row: the next step moves the window
    testing::internal::CaptureStdout();
    line_down(&conn);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(27, conn.scroll_pos);
    EXPECT_EQ('b', conn.grid[0]);
    EXPECT_EQ(' ', conn.grid[1]);
    conn.content = nullptr;
}

TEST_F(DispatchTest, LineUpAtTheFirstItemKeepsTheSelection) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    c->send('M', "T\nA\nB");
    pump();
    ASSERT_EQ(26, fg()->cursor);
    int pos = fg()->menu_pos;
    line_up(fg());
    EXPECT_EQ(26, fg()->cursor);
    EXPECT_EQ(pos, fg()->menu_pos);
}

TEST_F(DispatchTest, SetCursorTraces) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    screen(2);
    testing::internal::CaptureStdout();
    set_cursor(srv, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("row 6: line "));
    EXPECT_THAT(log(), testing::Not(HasSubstr("y=")));
    testing::internal::CaptureStdout();
    set_cursor(srv, 208);
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(log(), HasSubstr("L4 lcdctl:48 lcd_set_cursor: y=6 "));
}

TEST_F(DispatchTest, AutoScrollWrapsAndStopsOnANonMenuScreen) {
    ASSERT_EQ(0, Start());
    c = std::make_unique<Client>(root);
    pump();
    c->send('M', "T\nA\nB\nC");
    pump();
    testing::internal::CaptureStdout();
    uisvr_dispatch_symbol(srv, 'd');  // to 2, and the timer starts
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) {
        advance(200);
        seen.push_back(menu_choice(fg()->content, fg()->menu_pos));
    }
    EXPECT_EQ((std::vector<int>{3, 1, 2, 3}), seen);
    gpio.clear();
    advance(200);
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));  // each step keeps the backlight on
    c->send('T', "disp\n<MDone\n");
    pump();
    advance(200);
    EXPECT_FALSE(fw_timer_running(srv->scroll_timer));
    testing::internal::GetCapturedStdout();
}

TEST_F(ServerTest, KeypadThatGoesAwayIsHandledOnceAndOpenedAgain) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    kbd.hang_up();
    int ran = 0;
    for (int i = 0; i < 50; i++) ran += app_run_once(0);
    EXPECT_EQ(1, ran);  // the end of file, once; no spinning on it
    EXPECT_EQ(-1, srv->kbd_fd);
    std::string l = log();
    EXPECT_EQ(l.find("keypad closed"), l.rfind("keypad closed"));
    // The driver is back: the next second's retry opens it again.
    advance(1000);
    ASSERT_TRUE(kbd.wait_connected(1000));
    key(0x53);
    EXPECT_THAT(c.packets(), ElementsAre(Packet{'K', "1"}));
}
