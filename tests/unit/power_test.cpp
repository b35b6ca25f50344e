// Display power steps and lock, and the backlight idle timer, in virtual time.

#include <atomic>

#include "power/bl.h"
#include "display/cv_window.h"
#include "fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// These strings have the form request_trace() builds: the request number, a colon, then the
// payload as 32-bit words. A write is "W" and its byte count.
const char *DIM = "14:17,17,17";
const char *BRIGHT = "14:171,74,203";
// Compared as a whole vector, so the order counts too: BRIGHT is expected twice, before and after
// the other requests and the 61440-byte write.
const std::vector<std::string> WAKE = {BRIGHT, "161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440", BRIGHT};

}  // namespace

namespace {

// The display power timer running out at a step, locked or not.
struct Expiry {
    int step, lock;
    std::vector<std::string> requests;
    bool timer_after;
    int step_after;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Expiry;
// without it a failing row would print as raw bytes.
void PrintTo(const Expiry &k, std::ostream *os) { *os << "step " << k.step << (k.lock ? ", locked" : ""); }

class ExpiryTable : public ServerTest, public ::testing::WithParamInterface<Expiry> {};

}  // namespace

// The callback is called directly, so a row can start from any step, such as -3, without running
// the clock down to it.
TEST_P(ExpiryTable, Step) {
    const Expiry &k = GetParam();
    ASSERT_EQ(0, Start());
    oled_step = k.step;
    oled_lock = k.lock;
    // Armed by hand, so a row that expects no running timer proves that the callback left it
    // stopped.
    start_timer(oled_timer, 1);
    glcd.clear();
    oled_display_off(nullptr);
    EXPECT_EQ(k.requests, display_trace());
    EXPECT_EQ(k.timer_after, (bool)fw_timer_running(oled_timer));
    EXPECT_EQ(k.step_after, oled_step);
}

// An unlocked expiry takes one off the step, even below zero; a locked one ends at 2 in each row.
// Requests go out only from steps 1 and 2, and only step 2 keeps the timer running.
INSTANTIATE_TEST_SUITE_P(ServerTest, ExpiryTable,
                         ::testing::Values(Expiry{2, 0, {DIM}, true, 1}, Expiry{2, 1, {DIM}, true, 2},
                                           Expiry{1, 0, {DIM, "2:0"}, false, 0}, Expiry{1, 1, {DIM, "2:0"}, false, 2},
                                           Expiry{0, 0, {}, false, -1}, Expiry{-3, 0, {}, false, -4},
                                           Expiry{0, 1, {}, false, 2}, Expiry{-3, 1, {}, false, 2}));

TEST_F(ServerTest, IdlePanelDimsThenSwitchesOffThenNothing) {
    ASSERT_EQ(0, Start());
    glcd.clear();
    advance(29999);
    EXPECT_THAT(display_trace(), IsEmpty());
    advance(1);
    EXPECT_THAT(display_trace(), ElementsAre(DIM));
    EXPECT_THAT(log(), HasSubstr("L4 cv_window:265 oled_display_off:  !!!!!!!!!! lock=0  oled_step=1 !!!!!!!!!!!!!\n"));
    advance(30000);
    // The second expiry sends DIM again before "2:0", which makes three requests in all, and the
    // count stays at three below.
    EXPECT_THAT(display_trace(), ElementsAre(DIM, DIM, "2:0"));
    EXPECT_THAT(log(), HasSubstr("lock=0  oled_step=0 !"));
    advance(300000);
    EXPECT_EQ(3u, display_trace().size());
    EXPECT_FALSE(fw_timer_running(oled_timer));
}

TEST_F(ServerTest, KeyWhilePanelIsOffWakesIt) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // Two periods of 30 s take the step from 2 through 1 to 0.
    advance(60000);
    ASSERT_EQ(0, oled_step);
    glcd.clear();
    key(0x53);
    EXPECT_EQ(WAKE, display_trace());
    EXPECT_EQ(2, oled_step);
    EXPECT_TRUE(fw_timer_running(oled_timer));
    // A client's "dison" does the same.
    advance(60000);
    glcd.clear();
    c.send('o', "dison");
    pump();
    EXPECT_EQ(WAKE, display_trace());
}

TEST_F(ServerTest, LockKeepsABrightPanelDimmedButOn) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(10000);
    glcd.clear();
    c.send('o', "lock");
    pump();
    EXPECT_THAT(display_trace(), IsEmpty());
    EXPECT_THAT(log(), HasSubstr("L4 cv_window:221 lock_oled_onoff:  !!!!!!!!!! lock=1 !!!!!!!!!!!!!\n"));
    advance(30000);  // 30 s after the lock, not after the wake-up
    EXPECT_THAT(display_trace(), ElementsAre(DIM));
    EXPECT_EQ(2, oled_step);
    // Three more periods, one DIM each: a locked expiry at step 2 keeps the step and leaves the
    // timer running.
    advance(90000);
    EXPECT_THAT(display_trace(), ElementsAre(DIM, DIM, DIM, DIM));
    EXPECT_TRUE(fw_timer_running(oled_timer));
}

TEST_F(ServerTest, LockWhileDimmedSwitchesOffAtTheNextExpiry) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(30000);
    ASSERT_EQ(1, oled_step);
    c.send('o', "lock");
    pump();
    glcd.clear();
    advance(30000);
    EXPECT_THAT(display_trace(), ElementsAre(DIM, "2:0"));
    // Step 2 here does not mean a lit panel: the expiry switched it off, set the step back and
    // left the timer stopped.
    EXPECT_THAT(log(), HasSubstr("lock=1  oled_step=2 !"));
    EXPECT_FALSE(fw_timer_running(oled_timer));
}

TEST_F(ServerTest, LockWhileOffOnlySetsTheStep) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(60000);
    c.send('o', "lock");
    pump();
    glcd.clear();
    advance(30000);
    EXPECT_THAT(display_trace(), IsEmpty());
    // Same outcome as the table row for step 0, locked: the step returns to 2 but nothing is sent,
    // so the panel stays off.
    EXPECT_EQ(2, oled_step);
}

TEST_F(ServerTest, UnlockWhileOffCountsBelowZero) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(60000);
    glcd.clear();
    // The timer had stopped at step 0, so each unlock must start it again for one more expiry: 0
    // to -1, then -1 to -2.
    c.send('o', "unlock");
    pump();
    advance(30000);
    EXPECT_EQ(-1, oled_step);
    EXPECT_THAT(log(), HasSubstr("lock=0  oled_step=-1 !"));
    c.send('o', "UNLOCK");
    pump();
    advance(30000);
    EXPECT_EQ(-2, oled_step);
    EXPECT_THAT(display_trace(), IsEmpty());
    key(0x53);
    EXPECT_EQ(2, oled_step);
}

TEST_F(ServerTest, DisoffActsAtOnceAndLeavesStepAndTimer) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(10000);
    glcd.clear();
    c.send('o', "disoff");
    pump();
    EXPECT_THAT(display_trace(), ElementsAre(DIM, "2:0"));
    EXPECT_EQ(2, oled_step);
    advance(20000);  // the timer still counts from the last wake-up
    // 10 s before the command and 20 s after it make up the 30 s, so this DIM is the step 2
    // expiry, sent though the panel is already off.
    EXPECT_THAT(display_trace(), ElementsAre(DIM, "2:0", DIM));
    advance(30000);
    EXPECT_THAT(display_trace(), ElementsAre(DIM, "2:0", DIM, DIM, "2:0"));
}

// --- backlight ----------------------------------------------------------------

TEST_F(ServerTest, BacklightOnAtStartUpAndOffAfterThirtyQuietSeconds) {
    ASSERT_EQ(0, Start());
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));
    EXPECT_EQ(1, count(log(), "L4 bl:70 back_light: id=7 state=1\n"));
    advance(29999);
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));
    advance(1);
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1", "1:7,0"));
    EXPECT_THAT(log(), HasSubstr("L4 bl:70 back_light: id=7 state=0\n"));
    advance(120000);
    EXPECT_EQ(2u, gpio_trace().size());
}

TEST_F(ServerTest, KeysEveryTenSecondsKeepTheBacklightOn) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    for (int i = 0; i < 6; i++) {
        advance(10000);
        key(0x53);
    }
    auto t = gpio_trace();
    // One request from start-up and one from each of the six keys: a key sends "on" again even
    // when the light is on already.
    EXPECT_EQ(std::vector<std::string>(7, "1:7,1"), t);
    advance(29999);
    EXPECT_EQ(7u, gpio_trace().size());
    advance(1);
    EXPECT_EQ("1:7,0", gpio_trace().back());
}

TEST_F(ServerTest, KeysWithNoClientStillWakeTheBacklight) {
    ASSERT_EQ(0, Start());
    advance(40000);
    key(0x53);
    EXPECT_EQ("1:7,1", gpio_trace().back());
    EXPECT_EQ(3u, gpio_trace().size());
}

TEST_F(ServerTest, ReadinessWithoutTheReadableFlagStillWakesTheBacklight) {
    ASSERT_EQ(0, Start());
    // At 20 s the old period has 10 s left, so the quiet 29999 ms below prove that the callback
    // restarted it.
    advance(20000);
    gpio.clear();
    testing::internal::CaptureStdout();
    uisvr_keypad_callback(srv, 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("key event")));
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));
    advance(29999);  // the period started again
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));
    advance(1);
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1", "1:7,0"));
}

TEST_F(ServerTest, MissingGpioIsOpenedAgainAtEveryUse) {
    // Must be set before Start(), which already uses the backlight.
    with_gpio = false;
    ASSERT_EQ(0, Start());
    CONNECT(c);
    EXPECT_EQ(1, count(log(), "L1 bl:63 back_light: SYS ERROR: No such file or directory\n"));
    advance(1000);  // within a second a repeat would only be counted
    key(0x53);
    EXPECT_EQ(2, count(log(), "L1 bl:63 back_light: SYS ERROR: No such file or directory\n"));
    EXPECT_TRUE(fw_timer_running(srv->backlight_timer));
    // The driver comes up: the next use opens it and stays with it.
    ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
    key(0x53);
    EXPECT_EQ(2, count(log(), "L1 bl:63 back_light: SYS ERROR"));
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1"));
    advance(30000);
    EXPECT_THAT(gpio_trace(), ElementsAre("1:7,1", "1:7,0"));
}

TEST_F(ServerTest, FailingSetLineRequestIsLoggedAndTheTimerRuns) {
    // Set before Start() so that the start-up request is refused too; the rule still holds for the
    // direct call below, until fail_clear().
    gpio.fail(PEER_IOCTL, 1, EINVAL);
    ASSERT_EQ(0, Start());
    EXPECT_THAT(log(), HasSubstr("L1 bl:72 back_light: SYS ERROR: Invalid argument\n"));
    EXPECT_EQ(-1, back_light(1));
    EXPECT_TRUE(fw_timer_running(srv->backlight_timer));
    gpio.fail_clear();
    EXPECT_EQ(0, back_light(1));
}

namespace {

// Whether the client's key had arrived when the display saw its first
// request after the key.
struct KeyBeforeDisplay {
    int client_fd;
    std::atomic<int> looked{0};
    std::atomic<bool> key_there{false};
    static void on_message(const DriverMessage &, void *ctx) {
        KeyBeforeDisplay *k = (KeyBeforeDisplay *)ctx;
        if (k->looked++ > 0) return;
        char buf[8];
        k->key_there = recv(k->client_fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) == 6;
    }
};

}  // namespace

// Keys come before drawing: the key's packet has gone to its client before
// the display is asked for anything the key made (its wake-up), and the
// wake-up's requests are those of a key without the reordering.
TEST_F(ServerTest, AKeyReachesItsClientBeforeItsWakeUpIsDrawn) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    advance(60000);  // the panel is off
    glcd.clear();
    KeyBeforeDisplay seen{c.fd()};
    glcd.on_message(KeyBeforeDisplay::on_message, &seen);
    key(0x53);
    glcd.on_message(nullptr, nullptr);
    EXPECT_GT(seen.looked.load(), 0);
    EXPECT_TRUE(seen.key_there.load());
    EXPECT_EQ(WAKE, display_trace());
    EXPECT_EQ((std::vector<Packet>{{'K', "1"}}), c.packets());
}

// A client that connects as a key comes is accepted with the keys, before
// them, and the key goes to it.
TEST_F(ServerTest, AKeyThatComesWithANewClientGoesToIt) {
    ASSERT_EQ(0, Start());
    Client c(root);  // not yet accepted
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(kbd.send(0x53));
    pump();
    EXPECT_EQ((std::vector<Packet>{{'K', "1"}}), c.packets());
}
