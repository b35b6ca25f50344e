// Device faults of every kind: the server keeps serving and its state stays
// consistent.

#include <fcntl.h>

#include "display/cv_window.h"
#include "fixture.h"
#include "flash/reset.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// A client session over every kind of command, the power timers and the
// keys; what the client received.
std::vector<Packet> session(ServerTest &t, Client &c) {
    c.send('W', "");
    c.send('T', "disp\n<MIdle\n\nnotify\n<S Menu\n");
    c.send('B', std::string("\x03\x02", 2));
    c.send('B', std::string("\x02\x01", 2));
    c.send('i', "disp\n<MDial\n<i1\n<M\n");
    // The commands have to be handled before the keys arrive: 0x53 and 0x52 are then typed as 1
    // and 2 into the input, and '#' returns them as "12".
    t.pump();
    t.key(0x53);
    t.key(0x52);
    t.key(0x21);  // '#': sends "12"
    c.send('M', "<ZMenu\n<Z1 One\n<Z2 Two");
    t.pump();
    t.key(0x11);  // 'S': choice 1
    c.send('o', "lock");
    t.pump();
    // Virtual time, so 70 seconds pass at once; advance() also pumps, which lets the timers that
    // fell due run.
    t.advance(70000);
    c.send('o', "unlock");
    t.pump();
    t.advance(70000);
    t.key(0x53);
    return c.packets();
}

// Works on the packets session() returned, because reading them from the client emptied its
// buffer. Only the final 'K' has its position checked; the input and the menu choice may stand
// anywhere before it.
void expect_served(ServerTest &t, const std::vector<Packet> &got) {
    EXPECT_THAT(got, Contains(Packet{'I', "12"}));
    EXPECT_THAT(got, Contains(Packet{'C', "1"}));
    EXPECT_EQ((Packet{'K', "1"}), got.back());
    EXPECT_EQ(2, oled_step);  // the last key woke it
    (void)t;
}

}  // namespace

// The pair is the kind of driver message and the request number that is to fail.
class DisplayFault : public ServerTest, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

TEST_P(DisplayFault, EveryRequestFailingAlways) {
    // Armed before Start(), so the requests made during initialisation fail too, and uisvr_init
    // must still return 0.
    glcd.fail(GetParam().first, GetParam().second, EIO);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, Start());
    Client c(root);
    pump();
    auto got = session(*this, c);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    expect_served(*this, got);
}

INSTANTIATE_TEST_SUITE_P(Requests, DisplayFault,
                         ::testing::Values(std::make_pair(PEER_IOCTL, 161u), std::make_pair(PEER_IOCTL, 8u),
                                           std::make_pair(PEER_IOCTL, 12u), std::make_pair(PEER_IOCTL, 2u),
                                           std::make_pair(PEER_IOCTL, 14u), std::make_pair(PEER_WRITE, 0u)));

TEST_F(ServerTest, GpioRequestFailingAlways) {
    gpio.fail(PEER_IOCTL, 1, EIO);
    ASSERT_EQ(0, Start());
    Client c(root);
    pump();
    testing::internal::CaptureStdout();
    auto got = session(*this, c);
    testing::internal::GetCapturedStdout();
    expect_served(*this, got);
    EXPECT_TRUE(fw_timer_running(srv->backlight_timer));  // keys restart it whatever the driver says
}

TEST_F(ServerTest, DriversThatGoAway) {
    ASSERT_EQ(0, Start());
    Client c(root);
    pump();
    // Stopped only after Start(), so the server already holds open connections and meets the loss
    // in the middle of its work. The keypad driver stays up because session() needs it to press
    // keys.
    glcd.stop();
    gpio.stop();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto got = session(*this, c);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("write oled failed: Broken pipe"));
    expect_served(*this, got);
}

TEST_F(ServerTest, EveryFlashCallOfTheResetFailingInTurn) {
    ASSERT_EQ(0, Start());
    Client c(root);
    pump();
    // A reader must hold the FIFO open, or the reset's attempt to open it for writing fails with
    // ENXIO.
    int reader = open((root + "/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (sys_op op : {SYS_OPEN, SYS_READ, SYS_WRITE, SYS_LSEEK}) {
        int before = sys_call_count(op);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        reset_syscfg();
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // The counter runs on for the whole process, so the difference gives the calls of one
        // undisturbed reset. With 12 writes, for example, the loop below fails write 1, then 2, up
        // to 12. The flash is not restored between runs.
        int calls = sys_call_count(op) - before;
        for (int nth = 1; nth <= calls; nth++) {
            sys_fail_nth(op, nth, EIO);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            reset_syscfg();
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            // Disarmed before the key press, so that a failure the reset did not reach cannot hit
            // a later call.
            sys_fail_clear();
            char buf[64];
            while (read(reader, buf, sizeof buf) > 0) {
            }
            // Still serving.
            key(0x53);
            // Takes only what arrived since the previous round, so an old 'K' cannot pass for a
            // new answer.
            auto got = c.packets();
            ASSERT_FALSE(got.empty()) << op << "/" << nth;
            EXPECT_EQ((Packet{'K', "1"}), got.back()) << op << "/" << nth;
        }
    }
    close(reader);
}

TEST_F(ServerTest, TruncatedAndMissingPictures) {
    std::vector<uint8_t> title = make_bmp(160, 18, [](int, int) { return TITLE_COLOUR; });
    ASSERT_EQ(0, Start());
    Client c(root);
    pump();
    // The lengths cluster around 54 bytes, the usual size of the BMP headers. mute.bmp gets a
    // quarter of each: 8000 gives 2000 bytes, whose header still describes the 160 by 18 title.
    for (size_t len : {0, 1, 10, 30, 46, 50, 54, 55, 1000, 8000}) {
        write_file(root + "/usr/etc/icon/title.bmp", std::vector<uint8_t>(title.begin(), title.begin() + len));
        write_file(root + "/usr/etc/icon/mute.bmp", std::vector<uint8_t>(title.begin(), title.begin() + len / 4));
        testing::internal::CaptureStdout();
        c.send('T', "disp\n<MHello\n");
        c.send('B', std::string("\x02\x01", 2));
        c.send('W', "");
        pump();
        testing::internal::GetCapturedStdout();
    }
    unlink((root + "/usr/etc/icon/wallpaper.bmp").c_str());
    c.send('W', "");
    key(0x53);
    // Nothing was read from the client earlier, so the exact match also shows that none of the
    // commands above brought a packet back.
    EXPECT_THAT(c.packets(), ElementsAre(Packet{'K', "1"}));
}
