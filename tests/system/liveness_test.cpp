// The real server stays live for everyone while clients stall mid-frame,
// drivers answer short, late or never, drivers go and come back, and the
// descriptor limit is reached.

#include <algorithm>

#include "phone_test.h"
#include "stall.h"
#include "uiclient.h"

namespace {

using ::testing::HasSubstr;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double worst(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

class Live : public Phone {
protected:
    void SetUp() override {
        Phone::SetUp();
        ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
        ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
        ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    }
    std::string sock() { return root + "/tmp/uisvr.0"; }
    // A client of the library, connected once the server listens.
    bool connect(uiclient::Connection &ui) {
        return eventually([&] { return ui.connect(sock()) == 0; });
    }
};

// Several clients stall mid-frame in turn, each for 600 ms (a wait that
// never reaches the frame deadline). Another client's commands and the keys
// are answered as if nothing stalled: a server that waited for the rest of
// a frame would keep each of them about 600 ms.
TEST_F(Live, ClientsStallingInTurnDelayNeitherOtherClientsNorKeys) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    uiclient::Connection ready;
    ASSERT_TRUE(connect(ready));
    ready.close();
    StallDelays d;
    ASSERT_TRUE(measure_stall_delays(sock(), kbd, 4, 600, 6, &d));
    ASSERT_FALSE(d.command_us.empty());
    ASSERT_FALSE(d.key_us.empty());
    RecordProperty("command_worst_us", (int)worst(d.command_us));
    RecordProperty("key_worst_us", (int)worst(d.key_us));
    EXPECT_LT(median(d.command_us), 50000);
    EXPECT_LT(median(d.key_us), 50000);
    EXPECT_LT(worst(d.command_us), 300000);
    EXPECT_LT(worst(d.key_us), 300000);
}

// How the display driver answers one call, and the reason the server gives.
struct Misanswer {
    const char *name;
    DriverPeer::Answer how;
    const char *error;
};
void PrintTo(const Misanswer &k, std::ostream *os) { *os << k.name; }

class DriverThatAnswersShortLateOrNeverIsDroppedAndConnectedAgain : public Live,
                                                                    public ::testing::WithParamInterface<Misanswer> {};

// A driver that answers short, late or never fails that call; the server
// drops it, goes on, and connects it again a second later.
TEST_P(DriverThatAnswersShortLateOrNeverIsDroppedAndConnectedAgain, Answer) {
    const Misanswer &k = GetParam();
    start();
    ASSERT_TRUE(kbd.wait_connected());
    uiclient::Connection ui;
    ASSERT_TRUE(connect(ui));
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 2; }));
    size_t frames = glcd.frames();
    glcd.misanswer(k.how, 800);
    ui.text(std::string("disp\n<M") + k.name + "\n");
    // The failed call is reported with its reason, and the server answers
    // the next command at once.
    EXPECT_TRUE(eventually([&] { return read_file(root + "/log").find(k.error) != std::string::npos; }));
    ui.input("disp\n<MStill\n<i1\n<M\n");
    ui.set_input(k.name);
    ui.submit_input();
    uiclient::Packet p;
    ASSERT_EQ(1, ui.read(&p, 3000));
    EXPECT_EQ('I', p.type);
    // A second later the driver is connected again and frames arrive.
    EXPECT_TRUE(eventually([&] {
        ui.text("disp\n<MAgain\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return glcd.frames() > frames;
    }));
    EXPECT_TRUE(glcd.connected());
    EXPECT_TRUE(alive());
}

INSTANTIATE_TEST_SUITE_P(Live, DriverThatAnswersShortLateOrNeverIsDroppedAndConnectedAgain,
                         ::testing::Values(Misanswer{"short", DriverPeer::ANSWER_SHORT, "Input/output error"},
                                           Misanswer{"late", DriverPeer::ANSWER_LATE, "Connection timed out"},
                                           Misanswer{"never", DriverPeer::ANSWER_NEVER, "Connection timed out"}));

TEST_F(Live, DisplayAndGpioDriversThatGoAndComeBackAreUsedAgain) {
    start();
    ASSERT_TRUE(kbd.wait_connected());
    uiclient::Connection ui;
    ASSERT_TRUE(connect(ui));
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 2 && gpio.messages().size() >= 1; }));
    size_t frames = glcd.frames(), lines = gpio.messages().size();
    glcd.stop();
    gpio.stop();
    ui.text("disp\n<MNobody sees this\n");
    ASSERT_TRUE(kbd.send(0x53));
    EXPECT_TRUE(eventually([&] { return read_file(root + "/err").find("write oled failed") != std::string::npos; }));
    // The drivers start again, as after a restart of the emulator.
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
    EXPECT_TRUE(eventually([&] {
        ui.text("disp\n<MBack\n");
        kbd.send(0x53);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return glcd.frames() > frames && gpio.messages().size() > lines;
    }));
}

// At the descriptor limit the server neither spins nor floods its log, and
// it accepts again once clients leave.
TEST_F(Live, DescriptorLimitNeitherSpinsNorFloodsAndAcceptsAgain) {
    nofile_limit = 16;
    start();
    ASSERT_TRUE(kbd.wait_connected());
    std::vector<std::unique_ptr<uiclient::Connection>> clients;
    for (int i = 0; i < 24; i++) {
        clients.push_back(std::make_unique<uiclient::Connection>());
        ASSERT_TRUE(connect(*clients.back()));
    }
    ASSERT_TRUE(eventually([&] { return read_file(root + "/log").find("Too many open files") != std::string::npos; }));
    long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long used = cpu_ticks(pid) - before;
    // A spinning loop would use most of the 150 ticks.
    EXPECT_LT(used, 30) << "CPU ticks in 1.5 s";
    EXPECT_LT(read_file(root + "/log").size(), 64u * 1024);
    // The waiting clients are served once others leave.
    clients.front()->close();
    clients.erase(clients.begin());
    auto &last = *clients.back();
    last.input("disp\n<MServed\n<i1\n<M\n");
    last.set_input("served");
    last.submit_input();
    for (size_t i = 0; i + 1 < clients.size(); i++) clients[i]->close();
    uiclient::Packet p;
    ASSERT_EQ(1, last.read(&p, 5000));
    EXPECT_EQ('I', p.type);
    EXPECT_EQ("served", p.payload);
    EXPECT_TRUE(alive());
}

}  // namespace
