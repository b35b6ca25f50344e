// Nothing waits on a client or a device: frames are assembled as their
// bytes come, deadlines run on the virtual clock, and the loop stays free
// for everyone else.

#include <fcntl.h>
#include <sys/ioctl.h>

#include <memory>

#include "power/bl.h"
#include "display/cv_window.h"
#include "fixture.h"
#include "programs.h"
#include "display/window.h"

using ::testing::HasSubstr;
using ::testing::Not;

// A frame that stops part way: nobody else waits for it, and it runs with
// what came once FRAME_WAIT_MS have passed since its command byte.
namespace {

// What of a frame comes before a stall, and what runs at the deadline.
struct Stall {
    const char *name;
    std::string first;    // sent, then nothing for a while
    const char *content;  // what runs at the deadline
};
void PrintTo(const Stall &k, std::ostream *os) { *os << k.name; }

class StalledFramesRunWithWhatCameAndNobodyWaits : public ServerTest, public ::testing::WithParamInterface<Stall> {};

}  // namespace

TEST_P(StalledFramesRunWithWhatCameAndNobodyWaits, Frame) {
    const Stall &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(other);
    CONNECT(stalled);
    uiconn *s = fg(), *o = fg()->next;
    stalled.send_raw(k.first);
    pump();
    EXPECT_EQ(nullptr, s->content);
    // The other client is served at once, at the same instant.
    int64_t t0 = fw_now_ms();
    other.send('T', "disp\n<MServed\n");
    pump();
    EXPECT_STREQ("disp\n<MServed\n", o->content);
    EXPECT_EQ(t0, fw_now_ms());
    advance(FRAME_WAIT_MS - 1);
    EXPECT_EQ(nullptr, s->content);
    advance(1);
    ASSERT_NE(nullptr, s->content);
    EXPECT_STREQ(k.content, s->content);
    EXPECT_EQ(MODE_TEXT, s->mode);
    // The connection stays, and reading goes on from where it was.
    stalled.send('T', "disp\n<MNext\n");
    pump();
    EXPECT_STREQ("disp\n<MNext\n", s->content);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, StalledFramesRunWithWhatCameAndNobodyWaits,
                         ::testing::Values(Stall{"command byte alone", "T", ""},
                                           Stall{"half the length field", "T00", ""},
                                           Stall{"length field whole", "T0100", ""},
                                           Stall{"part of the payload", "T0100disp\n", "disp\n"}));

TEST_F(ServerTest, FrameCompletedJustBeforeItsDeadlineIsWhole) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send_raw("T");
    pump();
    advance(950);
    c.send_raw("0012disp\n<MHello");
    pump();
    EXPECT_STREQ("disp\n<MHello", fg()->content);
    // No deadline is left over to cut the next frame short.
    c.send_raw("T0012disp\n");
    pump();
    advance(FRAME_WAIT_MS - 1);
    c.send_raw("<MAgain");
    pump();
    EXPECT_STREQ("disp\n<MAgain", fg()->content);
}

TEST_F(ServerTest, OneTimerServesTheDeadlinesOfManyStalledClients) {
    ASSERT_EQ(0, Start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; i++) {
        clients.push_back(std::make_unique<Client>(root));
        pump();
        clients.back()->send_raw("T0010disp");
        pump();
        advance(100);  // each a little later than the one before
    }
    // After 1000 ms from its own command byte each runs, in turn.
    int ran = 0;
    for (int step = 0; step < 8; step++) {
        advance(step == 0 ? FRAME_WAIT_MS - 800 : 100);
        ran = 0;
        for (uiconn *c = srv->conns; c; c = c->next) ran += c->content != nullptr;
        EXPECT_EQ(step + 1, ran);
    }
}

TEST_F(ServerTest, AtMostOneFramePerCallbackSoAFloodStarvesNobody) {
    ASSERT_EQ(0, Start());
    CONNECT(quiet);
    CONNECT(flood);
    uiconn *f = fg(), *q = fg()->next;
    std::string frames;
    for (int i = 0; i < 50; i++) frames += "S0004DTMF";
    flood.send_raw(frames);
    quiet.send('T', "disp\n<MHi\n");
    app_run_once(0);
    EXPECT_STREQ("disp\n<MHi\n", q->content);
    int left = 0;
    ASSERT_EQ(0, ioctl(f->fd, FIONREAD, &left));
    EXPECT_EQ(49 * 9, left);
}

TEST_F(ServerTest, PayloadThatCannotBeAllocatedIsReadAndDropped) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    size_t frames = glcd.frames();
    sys_fail_nth(SYS_ALLOC, 1, ENOMEM);
    // A text whose payload starts like a command of its own.
    std::string text = "o0006disoff" + std::string(100, 'x');
    c.send('T', text);
    c.send('w', "disp\n<MAfter\n");
    pump();
    sys_fail_clear();
    EXPECT_THAT(log(), HasSubstr("L2 uisvr:935 uiconn_process_cmd: FAILED"));
    // Nothing of the payload ran: the panel was not switched off, and the
    // next frame is read in step.
    for (auto &m : display_trace()) EXPECT_NE("2:0", m);
    EXPECT_STREQ("disp\n<MAfter\n", fg()->content);
    EXPECT_EQ(MODE_FULL_TEXT, fg()->mode);
    EXPECT_EQ(frames + 1, glcd.frames());
}

// At the limit a newcomer always gets in, in the slot of the connection
// idle longest, whoever opened the connections and whoever holds them now:
// here 63 were opened by programs that have gone and passed to one holder.
// The foreground and the first connection (the call application's, where
// 'R' goes) are never taken, however long they have been idle.
TEST_F(ServerTest, AtTheLimitTheConnectionIdleLongestMakesRoomWhoeverHoldsIt) {
    ASSERT_EQ(0, Start());
    CONNECT(call_app);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < UISVR_CONN_MAX - 1; i++) {
        OtherProgram opener(root + "/tmp/uisvr.0");  // gone at the end of the turn
        held.push_back(std::make_unique<Client>(opener.connect()));
        ASSERT_TRUE(held.back()->ok());
    }
    pump();
    ASSERT_EQ(UISVR_CONN_MAX, srv->conn_count);
    uiconn *first = srv->first_conn;
    // A second later every held connection but one sends something; the
    // call application's first connection stays idle.
    advance(1000);
    const int idlest = 7;
    for (int i = 0; i < (int)held.size(); i++)
        if (i != idlest && i != (int)held.size() - 1) held[(size_t)i]->send('S', "DTMF");
    pump();
    advance(2500);
    OtherProgram newcomer_program(root + "/tmp/uisvr.0");
    Client newcomer(newcomer_program.connect());
    ASSERT_TRUE(newcomer.ok());
    pump();
    EXPECT_FALSE(newcomer.closed_by_server());
    EXPECT_EQ(UISVR_CONN_MAX, srv->conn_count);
    EXPECT_EQ(newcomer_program.pid(), fg()->peer_pid);
    EXPECT_EQ(first, srv->first_conn);
    EXPECT_FALSE(call_app.closed_by_server());
    for (int i = 0; i < (int)held.size(); i++) EXPECT_EQ(i == idlest, held[(size_t)i]->closed_by_server()) << i;
    // The log names whose connection it was and who came.
    EXPECT_THAT(log(), HasSubstr("64 clients connected: closed the connection idle longest (3 s, connected by pid "));
    EXPECT_THAT(log(), HasSubstr(") for pid " + std::to_string(newcomer_program.pid())));
    // The call application's own second connection gets in too, in the
    // slot of the last held connection, which has sent nothing either.
    Client second(root);
    ASSERT_TRUE(second.ok());
    pump();
    EXPECT_FALSE(second.closed_by_server());
    EXPECT_FALSE(call_app.closed_by_server());
    EXPECT_TRUE(held.back()->closed_by_server());
    // More in the same second: each gets in, and the log has one line a
    // second for them all.
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 0; i < 5; i++) {
        more.push_back(std::make_unique<Client>(root));
        pump();
        EXPECT_FALSE(more.back()->closed_by_server()) << i;
    }
    EXPECT_EQ(1, count(log(), "closed the connection idle longest ("));
    advance(1000);
    EXPECT_EQ(1, count(log(), "the connection idle longest closed: 6 more"));
    EXPECT_FALSE(call_app.closed_by_server());
    EXPECT_FALSE(newcomer.closed_by_server());
    EXPECT_EQ(UISVR_CONN_MAX, srv->conn_count);
    // A program that closes a connection and opens another at once finds
    // the slot it gave up, even before the server has read the close.
    more.back()->close();
    Client again(root);
    pump();
    EXPECT_FALSE(again.closed_by_server());
    EXPECT_EQ(UISVR_CONN_MAX, srv->conn_count);
}

// A client that has closed its end while packets wait for it, which it
// does not read, is never closed by the server: it does not make others
// wait for its slot.
TEST_F(ServerTest, AtTheLimitAClientThatLeftWithoutReadingHoldsNobodyUp) {
    ASSERT_EQ(0, Start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < UISVR_CONN_MAX; i++) clients.push_back(std::make_unique<Client>(root));
    pump();
    ASSERT_EQ(UISVR_CONN_MAX, srv->conn_count);
    // Keys for the foreground, which takes only a little of them.
    int small = 1;
    ASSERT_EQ(0, setsockopt(fg()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    for (int i = 0; i < 100; i++) key(0x53);
    ASSERT_GT(fg()->queued, 0);
    ASSERT_EQ(0, shutdown(clients.back()->fd(), SHUT_WR));
    pump();
    OtherProgram call_app(root + "/tmp/uisvr.0");
    Client app(call_app.connect());
    ASSERT_TRUE(app.ok());
    pump();
    EXPECT_FALSE(app.closed_by_server());
    EXPECT_EQ(call_app.pid(), fg()->peer_pid);
    EXPECT_TRUE(clients[1]->closed_by_server());
}

TEST_F(ServerTest, WithoutKeypadEverythingElseRunsAndTheKeypadIsPickedUp) {
    with_kbd = false;
    EXPECT_EQ(-1, Start());
    EXPECT_THAT(log(), HasSubstr("L1 uisvr:203 uisvr_init: SYS ERROR: No such file or directory\n"));
    // Display power and the backlight run as usual.
    EXPECT_TRUE(fw_timer_running(oled_timer));
    EXPECT_TRUE(fw_timer_running(srv->backlight_timer));
    glcd.clear();
    gpio.clear();
    advance(30000);
    EXPECT_THAT(display_trace(), ::testing::Contains("14:17,17,17"));
    EXPECT_THAT(gpio_trace(), ::testing::ElementsAre("1:7,0"));
    // The keypad appears: within a second it is read.
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    advance(1000);
    ASSERT_TRUE(kbd.wait_connected());
    CONNECT(c);
    key(0x53);
    EXPECT_EQ((std::vector<Packet>{{'K', "1"}}), c.packets());
    EXPECT_EQ(2, oled_step);
}

TEST_F(ServerTest, DisplayDriverThatHangsUpIsConnectedAgainWithinASecond) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    size_t frames = glcd.frames();
    glcd.hang_up();
    testing::internal::CaptureStderr();
    c.send('T', "disp\n<MOne\n");
    pump();
    EXPECT_EQ(frames, glcd.frames());
    // Until a second has passed nothing tries again.
    c.send('T', "disp\n<MTwo\n");
    pump();
    EXPECT_EQ(frames, glcd.frames());
    advance(1000);
    c.send('T', "disp\n<MThree\n");
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames + 1, glcd.frames());
    EXPECT_THAT(err, HasSubstr("write oled failed: Broken pipe"));
}

TEST_F(ServerTest, GpioDriverThatHangsUpIsConnectedAgain) {
    ASSERT_EQ(0, Start());
    gpio.clear();
    gpio.hang_up();
    EXPECT_EQ(-1, back_light(1));
    EXPECT_EQ(-1, back_light(1));  // within the second: no new attempt
    advance(1000);
    EXPECT_EQ(0, back_light(1));
    EXPECT_THAT(gpio_trace(), ::testing::ElementsAre("1:7,1"));
}

// The lines every event of a kind would repeat: the first, then one
// summary a second with a count.
TEST_F(ServerTest, RepeatedFailureLinesAreRateLimited) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    for (int i = 0; i < UICONN_QUEUE_MAX; i++) {
        char *p;
        int len = fill_packet('K', "k", &p);
        ASSERT_EQ(0, uiconn_write_to_user(fg(), p, len));
    }
    glcd.fail(PEER_WRITE, 0, EIO);
    testing::internal::CaptureStderr();
    for (int second = 0; second < 3; second++) {
        for (int i = 0; i < 100; i++) {
            char *p;
            int len = fill_packet('K', "x", &p);
            EXPECT_EQ(-1, uiconn_write_to_user(fg(), p, len));
            sync_fb();
        }
        fw_clock_advance(1000);  // timers only: the queue stays full
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string l = log();
    EXPECT_EQ(1, count(l, "queue full (256 packets), packet dropped"));
    EXPECT_EQ(3, count(l, "queue full, packet dropped: "));
    EXPECT_THAT(l, HasSubstr("queue full, packet dropped: 99 more"));
    EXPECT_EQ(1, count(err, "write oled failed: Input/output error"));
    EXPECT_THAT(err, HasSubstr("write oled failed: 99 more\n"));
    // A quiet second later the next one is written in full again.
    advance(2000);
    testing::internal::CaptureStderr();
    sync_fb();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("write oled failed: Input/output error"));
}
