// Start-up, connections, the output queue and the command protocol.

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "display/cv_window.h"
#include "fixture.h"
#include "display/window.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Queues a 'K' packet the way dispatch does.
int queue_key(uiconn *conn, const char *text) {
    // fill_packet hands back an allocated buffer through p. The return value is the queue's own: 0
    // when the packet was taken, -1 when the queue is full, which the tests below check.
    char *p;
    int len = fill_packet('K', text, &p);
    return uiconn_write_to_user(conn, p, len);
}

}  // namespace

TEST_F(ServerTest, StartsWithEveryDevice) {
    ASSERT_EQ(0, Start());
    ASSERT_NE(nullptr, srv);
    EXPECT_GE(srv->listen_fd, 0);
    EXPECT_GE(srv->kbd_fd, 0);
    EXPECT_EQ(EV_READABLE, fw_registered_mask(srv->listen_fd));
    EXPECT_EQ(EV_READABLE, fw_registered_mask(srv->kbd_fd));
    // Two timers run after start-up: display power and backlight.
    EXPECT_TRUE(fw_timer_running(oled_timer));
    EXPECT_TRUE(fw_timer_running(srv->backlight_timer));
    // These timers are idle at this point, yet input_timer and fcn_timer must have handles
    // already, as checked below: 0 means no timer, and calls with handle 0 are refused.
    EXPECT_FALSE(fw_timer_running(srv->input_timer));
    EXPECT_FALSE(fw_timer_running(srv->scroll_timer));
    EXPECT_FALSE(fw_timer_running(srv->fcn_timer));
    EXPECT_NE(0u, srv->input_timer);
    EXPECT_NE(0u, srv->fcn_timer);
    EXPECT_EQ(nullptr, srv->conns);
    EXPECT_EQ(nullptr, srv->first_conn);
}

TEST_F(ServerTest, KeepsConfigurationValuesNothingUses) {
    // Appended, not assigned, so the settings the fixture starts with stay in force. One value is
    // bare and the other quoted; both forms must parse.
    syscfg += "VENID=zem\nKP_TYPE=\"2\"\n";
    ASSERT_EQ(0, Start());
    EXPECT_EQ(1, srv->venid_zem);
    EXPECT_EQ(2, srv->kp_type);
}

// A missing keypad makes start-up return -1 but must not stop the server: srv stays set and
// clients are served. Compare the listen failure below, which leaves nothing behind.
TEST_F(ServerTest, WithoutKeypadStillServesClients) {
    with_kbd = false;
    EXPECT_EQ(-1, Start());
    EXPECT_THAT(log(), HasSubstr("L1 uisvr:203 uisvr_init: SYS ERROR: No such file or directory\n"));
    ASSERT_NE(nullptr, srv);
    // No keypad callback; the rest is set up as usual.
    EXPECT_NE(0u, srv->input_timer);
    EXPECT_NE(0u, srv->backlight_timer);
    // The one registration left is the listening socket; the keypad would have been the second.
    EXPECT_EQ(1, fw_registered_count());
    // Calls with handle 0 do nothing.
    EXPECT_EQ(-1, start_timer(0, 1));
    EXPECT_EQ(-1, stop_timer(0));

    CONNECT(c);
    size_t frames = glcd.frames();
    c.send('T', "disp\n<MHello\n");
    pump();
    EXPECT_EQ(frames + 1, glcd.frames());
    ASSERT_NE(nullptr, fg());
    EXPECT_STREQ("disp\n<MHello\n", fg()->content);
    // 'G' with no input timer is harmless.
    c.send('G', "");
    pump();
}

TEST_F(ServerTest, ListenFailureLeavesNothingRegistered) {
    // Listening is set up before the display is opened, so a path that cannot be bound ends
    // start-up with no descriptor registered and no display connection.
    std::filesystem::create_directory(root + "/tmp/uisvr.0");  // something that is not a socket
    EXPECT_EQ(-1, Start());
    EXPECT_THAT(log(), HasSubstr("L2 uisvr:160 uisvr_init: FAILED\n"));
    EXPECT_EQ(0, fw_registered_count());
    // The display was never opened.
    EXPECT_FALSE(glcd.connected());
}

TEST_F(ServerTest, StaleSocketFileIsReplaced) {
    // A socket file that nobody listens on, as a crashed run leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa;
    ASSERT_EQ(0, unix_address((root + "/tmp/uisvr.0").c_str(), &sa));
    // Bound but not put into the listening state. Closing a Unix socket does not remove its path,
    // so the file stays behind after close and a plain bind to it would fail with an address in
    // use.
    ASSERT_EQ(0, bind(fd, (sockaddr *)&sa, sizeof sa));
    close(fd);
    EXPECT_EQ(0, Start());
    CONNECT(c);
    EXPECT_NE(nullptr, fg());
}

TEST_F(ServerTest, LiveSocketIsNotTakenOver) {
    int fd = unix_listen(-1, (root + "/tmp/uisvr.0").c_str());
    ASSERT_GE(fd, 0);
    // The first descriptor is still listening, so the second call has to fail instead of removing
    // the file. Together with the stale-file test this pins both sides of the rule: replace a dead
    // socket, leave a live one.
    EXPECT_EQ(-1, unix_listen(-1, (root + "/tmp/uisvr.0").c_str()));
    close(fd);
}

namespace {

// A group other than our own that we may give a file to, or "" when there is
// none (as root any group will do).
std::string another_group() {
    // Root may give a file to whatever group it likes, so a few common names are tried. Other
    // users may choose just among the groups they belong to, which the second half searches.
    if (geteuid() == 0) {
        for (const char *name : {"daemon", "nogroup", "users"}) {
            struct group *g = getgrnam(name);
            // Our own group is passed over because the socket gets it by default, and a test using
            // it could not tell whether the option had worked.
            if (g && g->gr_gid != getegid()) return name;
        }
        return "";
    }
    gid_t groups[64];
    // With more than 64 groups getgroups returns -1, the loop body does not run and the result is
    // "", so the test is skipped rather than failed.
    int n = getgroups(64, groups);
    for (int i = 0; i < n; i++) {
        struct group *g = getgrgid(groups[i]);
        // A group id need not have a name, hence the null check. The name lives in storage that
        // getgrgid may reuse; returning it as std::string copies it in time.
        if (g && groups[i] != getegid()) return g->gr_name;
    }
    return "";
}

}  // namespace

TEST_F(ServerTest, ClientSocketIsForOwnerAndGroupWhateverTheUmask) {
    // With a umask of 0 nothing trims the mode, so 0660 can only come from the server setting it
    // itself.
    mode_t was = umask(0);
    int rc = Start();
    // The umask belongs to the whole process. It is put back before the assertion, since a failing
    // ASSERT leaves the test at once and later tests would inherit the open mask.
    umask(was);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/tmp/uisvr.0").c_str(), &st));
    // The mask 07777 drops the file type bits but keeps set-id and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(getegid(), st.st_gid);  // the server's own group
    CONNECT(c);
    EXPECT_NE(nullptr, fg());
}

TEST_F(ServerTest, SocketGroupOption) {
    std::string name = another_group();
    if (name.empty()) GTEST_SKIP() << "no second group to give the socket to";
    mode_t was = umask(0);
    int rc = Start({"--socket-group", name});
    umask(was);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/tmp/uisvr.0").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(getgrnam(name.c_str())->gr_gid, st.st_gid);
    CONNECT(c);
    EXPECT_NE(nullptr, fg());
}

// The list runs from newest to oldest: fg() is its head and next leads to the connection accepted
// before it. first_conn is a separate pointer to the earliest one, so with A and B open it equals
// fg()->next.
TEST_F(ServerTest, NewestConnectionIsForegroundAndCloseRedrawsTheNext) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    a.send('T', "disp\n<MScreen A\n");
    pump();
    CONNECT(b);
    uiconn *ca = srv->first_conn;
    ASSERT_NE(nullptr, ca);
    // B has taken the foreground merely by connecting, before it sent a command.
    EXPECT_NE(ca, fg());
    EXPECT_EQ(ca, fg()->next);
    // Accepting draws nothing; B's screen shows with its first command.
    size_t frames = glcd.frames();
    b.send('T', "disp\n<MScreen B\n");
    pump();
    EXPECT_EQ(frames + 1, glcd.frames());
    std::vector<uint8_t> screen_b = glcd.last_frame();
    // A background screen command updates A's record without drawing.
    a.send('T', "disp\n<MScreen A2\n");
    pump();
    EXPECT_EQ(frames + 1, glcd.frames());
    EXPECT_STREQ("disp\n<MScreen A2\n", ca->content);

    b.close();
    pump();
    EXPECT_EQ(frames + 2, glcd.frames());
    EXPECT_EQ(ca, fg());
    // The redraw comes from A's stored record, which holds "Screen A2", the text it sent while in
    // the background.
    EXPECT_NE(screen_b, glcd.last_frame());
    EXPECT_EQ(ca, srv->first_conn);

    // Closing the last one draws nothing and clears first_conn.
    a.close();
    pump();
    EXPECT_EQ(frames + 2, glcd.frames());
    EXPECT_EQ(nullptr, fg());
    EXPECT_EQ(nullptr, srv->first_conn);
    CONNECT(c);
    EXPECT_EQ(fg(), srv->first_conn);
}

TEST_F(ServerTest, ClosingBackgroundConnectionKeepsOrderAndRedraws) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    CONNECT(b);
    CONNECT(c);
    // cb is kept for its address alone. Once b has closed, the record it points to is gone and
    // must not be read; the later check just compares pointers.
    uiconn *cc = fg(), *cb = cc->next;
    c.send('T', "disp\n<MTop\n");
    pump();
    size_t frames = glcd.frames();
    std::vector<uint8_t> shown = glcd.last_frame();
    b.close();
    pump();
    EXPECT_EQ(cc, fg());
    ASSERT_NE(nullptr, cc->next);
    EXPECT_EQ(srv->first_conn, cc->next);
    EXPECT_NE(cb, cc->next);
    // Closing a background connection costs one redraw as well, and the picture must come out
    // identical to the one before it.
    EXPECT_EQ(frames + 1, glcd.frames());
    EXPECT_EQ(shown, glcd.last_frame());
}

TEST_F(ServerTest, FirstConnIsEmptyOnceItClosesUntilTheNextAccept) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    CONNECT(b);
    CONNECT(c);
    uiconn *ca = srv->first_conn;
    // Three clients give the order c, b, a, so the oldest is two steps behind the foreground.
    ASSERT_EQ(ca, fg()->next->next);
    // Closing another connection leaves it alone.
    b.close();
    pump();
    EXPECT_EQ(ca, srv->first_conn);
    // Closing the first empties it, though a connection remains.
    a.close();
    pump();
    ASSERT_NE(nullptr, fg());
    // first_conn does not move on to the surviving connection c. It stays null until another
    // client is accepted, and c is passed over.
    EXPECT_EQ(nullptr, srv->first_conn);
    // 'R' is dropped meanwhile.
    uisvr_dispatch_symbol(srv, 'R');
    pump();
    EXPECT_TRUE(c.packets().empty());
    // The next connection accepted takes it, and keeps it.
    CONNECT(d);
    uiconn *cd = fg();
    EXPECT_EQ(cd, srv->first_conn);
    CONNECT(e);
    EXPECT_EQ(cd, srv->first_conn);
    uisvr_dispatch_symbol(srv, 'R');
    pump();
    // The symbol goes to first_conn, not to the foreground: e is newest and in front, yet d gets
    // the packet, as a 'K' with the symbol as its text.
    EXPECT_THAT(d.packets(), ElementsAre(Packet{'K', "R"}));
    EXPECT_TRUE(e.packets().empty());
    EXPECT_TRUE(c.packets().empty());
}

// Three queued packets take five passes here: three that send one packet each, a fourth that finds
// the queue empty and switches back to reading, and a fifth that reads the waiting command.
TEST_F(ServerTest, PacketsGoOutOnePerWritablePassAndReadingWaits) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    uiconn *conn = fg();
    for (const char *t : {"1", "2", "3"}) ASSERT_EQ(0, queue_key(conn, t));
    // Queuing replaces the interest in reading with interest in writing; the two are not watched
    // together. That is what holds back the command sent next.
    EXPECT_EQ(EV_WRITABLE, fw_registered_mask(conn->fd));
    c.send('T', "disp\n<MLater\n");  // not read while packets wait
    for (const char *t : {"1", "2", "3"}) {
        app_run_once(0);
        auto got = c.packets();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ((Packet{'K', t}), got[0]);
        // A null content shows that the 'T' command is still unread in the socket.
        EXPECT_EQ(nullptr, conn->content);
    }
    // Sending the last packet does not switch the mask back. The change waits for a writable pass
    // with nothing left to send.
    EXPECT_EQ(EV_WRITABLE, fw_registered_mask(conn->fd));
    app_run_once(0);  // the fourth pass finds the queue empty
    EXPECT_EQ(EV_READABLE, fw_registered_mask(conn->fd));
    EXPECT_EQ(nullptr, conn->content);
    app_run_once(0);
    EXPECT_STREQ("disp\n<MLater\n", conn->content);
}

TEST_F(ServerTest, QueuedItemCarriesLittleEndianLength) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string text(300, 'x');
    char *p;
    int len = fill_packet('I', text.c_str(), &p);
    // Five header bytes, the command and four length digits, plus 300 of text.
    ASSERT_EQ(305, len);
    ASSERT_EQ(0, uiconn_write_to_user(fg(), p, len));
    dataqueue_node *head = fg()->out_queue.head;
    ASSERT_NE(nullptr, head);
    uint8_t *item = (uint8_t *)dataqueue_getnext(&fg()->out_queue);
    // The queued item starts with the packet length in two bytes, low byte first: 305 is 0x131, so
    // item[0] is 0x31 and item[1] is 1. The packet itself begins at offset 2.
    EXPECT_EQ(305 & 0xff, item[0]);
    EXPECT_EQ(305 >> 8, item[1]);
    EXPECT_EQ(0, memcmp(item + 2, "I0300xxx", 8));
    free(item);
    // The item was taken out behind the connection's back, so the test must free it and correct
    // the count that the connection keeps beside the queue.
    fg()->queued--;
}

TEST_F(ServerTest, QueueIsBoundedForClientsThatDoNotRead) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // Nothing is pumped while filling, so no packet leaves and the limit is reached exactly.
    for (int i = 0; i < UICONN_QUEUE_MAX; i++) ASSERT_EQ(0, queue_key(fg(), "k"));
    EXPECT_EQ(-1, queue_key(fg(), "dropped"));
    EXPECT_THAT(log(), HasSubstr("queue full"));
    EXPECT_EQ(UICONN_QUEUE_MAX, fg()->queued);
    // The socket takes only so much before the client reads.
    std::vector<Packet> got;
    // The rounds are capped at 100, so a lost packet ends in a failed count below and not in an
    // endless loop.
    for (int i = 0; i < 100 && got.size() < (size_t)UICONN_QUEUE_MAX; i++) {
        pump();
        auto more = c.packets();
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ((size_t)UICONN_QUEUE_MAX, got.size());
    // The exact count and a last packet of "k" show that the refused "dropped" was not queued
    // after all.
    EXPECT_EQ((Packet{'K', "k"}), got.back());
    // Once drained there is room again.
    EXPECT_EQ(0, queue_key(fg(), "again"));
}

TEST_F(ServerTest, ClientThatGoesAwayWithPacketsWaitingIsClosed) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    for (int i = 0; i < 3; i++) queue_key(fg(), "k");
    c.close();
    pump();  // the write fails with EPIPE and the hang-up closes it; no signal ends us
    EXPECT_EQ(nullptr, fg());
}

TEST(FillPacket, BuildsFourDigitLengthAndRefusesLongTexts) {
    char *p = nullptr;
    // The longest text accepted: 4089 characters and the 5-byte header make 4094.
    std::string t(4089, 'a');
    ASSERT_EQ(4094, fill_packet('I', t.c_str(), &p));
    EXPECT_EQ(0, memcmp(p, "I4089aaa", 8));
    EXPECT_EQ(0, p[4094]);  // a terminator, not counted
    free(p);
    p = nullptr;
    // At 4090 characters the packet is refused and p stays as it was, so there is nothing to free.
    // p was reset above to make this visible.
    t += 'a';
    EXPECT_EQ(-1, fill_packet('I', t.c_str(), &p));
    EXPECT_EQ(nullptr, p);
    ASSERT_EQ(5, fill_packet('K', "", &p));
    EXPECT_EQ(0, memcmp(p, "K0000", 5));
    free(p);
}

// --- the commands ------------------------------------------------------------

namespace {

struct ScreenCase {
    char cmd;
    int mode;
};
// GoogleTest finds PrintTo through the argument's namespace and uses it to name the case in
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const ScreenCase &c, std::ostream *os) { *os << "'" << c.cmd << "'"; }

class TextCommandsSetModeAndResetPositions : public ServerTest, public ::testing::WithParamInterface<ScreenCase> {};
class PromptCommandsSetUpInputAfresh : public ServerTest, public ::testing::WithParamInterface<ScreenCase> {};

}  // namespace

TEST_P(TextCommandsSetModeAndResetPositions, Command) {
    const ScreenCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // Non-zero starting values, since a new connection's zeros would hide a command that forgot to
    // reset them.
    fg()->scroll_pos = fg()->menu_pos = fg()->cursor = 5;
    c.send(k.cmd, "");
    pump();
    EXPECT_EQ(k.mode, fg()->mode);
    ASSERT_NE(nullptr, fg()->content);
    // An empty payload is stored as an empty string, not as null, which is what a connection holds
    // before its first screen.
    EXPECT_STREQ("", fg()->content);
    EXPECT_EQ(nullptr, fg()->input_view);
    EXPECT_EQ(0, fg()->scroll_pos);
    EXPECT_EQ(0, fg()->menu_pos);
    EXPECT_EQ(0, fg()->cursor);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, TextCommandsSetModeAndResetPositions,
                         ::testing::Values(ScreenCase{'T', MODE_TEXT}, ScreenCase{'w', MODE_FULL_TEXT},
                                           ScreenCase{'M', MODE_MENU}));

// A prompt command starts the typing state afresh, including the method, which falls back to DTMF.
// line_total is left alone, hence the 9 that must survive.
TEST_P(PromptCommandsSetUpInputAfresh, Command) {
    const ScreenCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    fg()->input_method = INPUT_ALPHABET;
    fg()->line_total = 9;
    c.send(k.cmd, "disp\n<MNumber\n<i1\n");
    pump();
    EXPECT_EQ(k.mode, fg()->mode);
    EXPECT_EQ(INPUT_DTMF, fg()->input_method);
    EXPECT_EQ(0, fg()->input_len);
    EXPECT_EQ(0, fg()->pending_key);
    ASSERT_NE(nullptr, fg()->input_buf);
    ASSERT_NE(nullptr, fg()->input_view);
    EXPECT_STREQ("", fg()->input_view);
    // The view is sized from the prompt: 18 characters of text here, plus PAYLOAD_EXTRA for what
    // is typed into it.
    EXPECT_EQ(strlen("disp\n<MNumber\n<i1\n") + PAYLOAD_EXTRA, fg()->view_size);
    EXPECT_EQ(9, fg()->line_total);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, PromptCommandsSetUpInputAfresh,
                         ::testing::Values(ScreenCase{'i', 4}, ScreenCase{'p', 5}, ScreenCase{'I', 6},
                                           ScreenCase{'P', 7}));

namespace {

// An input method word, on a prompt whose method was `before`.
struct MethodCase {
    const char *text;
    int before, method;
};
void PrintTo(const MethodCase &c, std::ostream *os) { *os << '"' << c.text << "\" after " << c.before; }

class InputMethodCommandIsExactAndCaseSensitive : public ServerTest,
                                                  public ::testing::WithParamInterface<MethodCase> {};

// A count of 'L', on a prompt with nothing typed.
struct CountCase {
    const char *text;
    int len;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class LastCharsCommandTakesCountsInThreeBases : public ServerTest, public ::testing::WithParamInterface<CountCase> {};

}  // namespace

TEST_P(InputMethodCommandIsExactAndCaseSensitive, Word) {
    const MethodCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('i', "disp\n<MX\n");
    pump();
    // Set after the prompt, because 'i' itself puts the method back to DTMF.
    fg()->input_method = k.before;
    c.send('S', k.text);
    pump();
    EXPECT_EQ(k.method, fg()->input_method);
}

// "DTMFX" starts from the alphabet method so that a mere prefix match would show as a change.
// Words that do not match leave the method as it was.
INSTANTIATE_TEST_SUITE_P(ServerTest, InputMethodCommandIsExactAndCaseSensitive,
                         ::testing::Values(MethodCase{"alphabet", INPUT_DTMF, INPUT_DTMF},
                                           MethodCase{"ALPHABET", INPUT_DTMF, INPUT_ALPHABET},
                                           MethodCase{"DTMFX", INPUT_ALPHABET, INPUT_ALPHABET},
                                           MethodCase{"DTMF", INPUT_ALPHABET, INPUT_DTMF},
                                           MethodCase{"", INPUT_DTMF, INPUT_DTMF}));

// 'L' copies the last characters of the prompt text into the input buffer. The count follows C
// notation: "0x3b" is 59, "010" is 8 and "abc" is 0. 59 is accepted, while 60 takes nothing.
TEST_P(LastCharsCommandTakesCountsInThreeBases, Count) {
    const CountCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string content = "disp\n<MCall 0123456789012345678901234567890123456789012345678901234567890\n";
    c.send('i', content);
    pump();
    size_t frames = glcd.frames();
    c.send('L', k.text);
    pump();
    EXPECT_EQ(k.len, fg()->input_len);
    EXPECT_EQ(frames, glcd.frames());
    if (k.len) {
        // The characters are counted from the raw text, markup and newline included: a count of 5
        // gives "7890" and the final newline.
        EXPECT_EQ(content.substr(content.size() - k.len), std::string(fg()->input_buf, k.len));
    }
}

INSTANTIATE_TEST_SUITE_P(ServerTest, LastCharsCommandTakesCountsInThreeBases,
                         ::testing::Values(CountCase{"0", 0}, CountCase{"60", 0}, CountCase{"abc", 0},
                                           CountCase{"0x3b", 59}, CountCase{"010", 8}, CountCase{"5", 5}));

TEST_F(ServerTest, LastCharsBeyondTheTextTakeTheWholeText) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('i', "ab");
    pump();
    c.send('L', "9");
    pump();
    EXPECT_EQ(2, fg()->input_len);
    EXPECT_STREQ("ab", fg()->input_buf);
}

TEST_F(ServerTest, InputCommandsBeforeAnyPromptAreHarmless) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('L', "5");
    c.send('m', "12345");
    c.send('G', "");
    c.send('t', "3");
    pump();
    EXPECT_EQ(0, fg()->input_len);
    EXPECT_TRUE(c.packets().empty());
    // Now there is a text to copy from, but the screen is not a prompt, so 'L' must still leave
    // the input empty.
    c.send('T', "abc");
    c.send('L', "2");
    pump();
    EXPECT_EQ(0, fg()->input_len);
}

TEST_F(ServerTest, SetInputCommandCopiesAndClampsToTheBuffers) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('i', "disp\n<MPIN\n<i1\n");
    pump();
    size_t frames = glcd.frames();
    c.send('m', "4711");
    pump();
    EXPECT_STREQ("4711", fg()->input_view);
    EXPECT_STREQ("4711", fg()->input_buf);
    EXPECT_EQ(4, fg()->input_len);
    EXPECT_EQ(frames + 1, glcd.frames());
    // Longer than either buffer: each takes what fits.
    std::string big(500, '7');
    c.send('m', big);
    pump();
    // Each buffer is cut to its own size less the terminator. input_len follows input_buf, which
    // may differ from the length shown in the view.
    EXPECT_EQ(INPUT_BUF_SIZE - 1, (int)strlen(fg()->input_buf));
    EXPECT_EQ(fg()->view_size - 1, strlen(fg()->input_view));
    EXPECT_EQ(INPUT_BUF_SIZE - 1, fg()->input_len);
}

TEST_F(ServerTest, SendInputCommand) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('i', "disp\n<MNumber\n<i1\n");
    pump();
    size_t frames = glcd.frames();
    c.send('G', "ignored");
    pump();
    EXPECT_TRUE(c.packets().empty());  // nothing typed: nothing sent, no redraw
    EXPECT_EQ(frames, glcd.frames());
    // Both commands wait in the socket together but are handled in separate passes, so each brings
    // its own frame: one for the typed text, one for sending it.
    c.send('m', "1001");
    c.send('G', "");
    pump();
    EXPECT_THAT(c.packets(), ElementsAre(Packet{'I', "1001"}));
    EXPECT_EQ(0, fg()->input_len);
    EXPECT_STREQ("1001", fg()->input_view);  // the view is not cleared
    EXPECT_EQ(frames + 2, glcd.frames());

    // From a background connection 'G' does nothing at all.
    c.send('m', "42");
    pump();
    // The new client takes the foreground, so c's 'G' now comes from behind it. The two typed
    // characters must stay unsent and uncleared.
    CONNECT(d);
    c.send('G', "");
    pump();
    EXPECT_TRUE(c.packets().empty());
    EXPECT_EQ(2, fg()->next->input_len);
}

namespace {

// A count of 't' on a twelve-line text, and where the cursor goes.
struct HexCase {
    const char *text;
    int cursor;
};
void PrintTo(const HexCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class LineDownCommandTakesHexCounts : public ServerTest, public ::testing::WithParamInterface<HexCase> {};

// 'm' or 't' from the foreground or from the connection behind it.
struct SenderCase {
    bool background;
    char cmd;
    const char *payload;
};
void PrintTo(const SenderCase &c, std::ostream *os) {
    *os << (c.background ? "background " : "foreground ") << c.cmd << " " << c.payload;
}

class SetInputAndLineDownRedrawTheForegroundFromAnySender : public ServerTest,
                                                            public ::testing::WithParamInterface<SenderCase> {};

std::string twelve_lines() {
    std::string menu;
    for (int i = 0; i < 12; i++) menu += "line " + std::to_string(i) + "\n";
    return menu;
}

}  // namespace

// The count is read as hexadecimal and moves the cursor by 26 for a line: "a" is 10 lines, so 260.
// "7fffffff" stops at the end of the twelve lines, 12 * 26 = 312, and "ffffffff" leaves it at 0.
TEST_P(LineDownCommandTakesHexCounts, Count) {
    const HexCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', twelve_lines());
    pump();
    size_t frames = glcd.frames();
    // The grid trace goes to standard output, so it is captured around the command alone.
    testing::internal::CaptureStdout();
    c.send('t', k.text);
    pump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.cursor, fg()->cursor);
    EXPECT_EQ(frames + 1, glcd.frames());  // redrawn either way
    EXPECT_THAT(out, HasSubstr("row 0: line "));  // and the grid traced
}

INSTANTIATE_TEST_SUITE_P(ServerTest, LineDownCommandTakesHexCounts,
                         ::testing::Values(HexCase{"a", 260}, HexCase{"0", 0}, HexCase{"ffffffff", 0}, HexCase{"3", 78},
                                           HexCase{"7fffffff", 312}));

// 'm' and 't' redraw the foreground screen whichever connection sends them:
// one frame, exactly the frame requests and the foreground's picture.
TEST_P(SetInputAndLineDownRedrawTheForegroundFromAnySender, Command) {
    const SenderCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(a);
    std::string menu = twelve_lines();
    CONNECT(b);
    b.send('i', "disp\n<MNumber\n<i1\n<M\n");
    b.send('m', "42");
    pump();
    Client &sender = k.background ? a : b;
    // The sender first needs a screen its command can work on: a prompt for 'm', a long text for
    // 't'. From the foreground this replaces the prompt set up above.
    sender.send(k.cmd == 'm' ? 'i' : 'T', k.cmd == 'm' ? "disp\n<MPIN\n<i1\n<M\n" : menu);
    pump();
    std::vector<uint8_t> before = glcd.last_frame();
    // Drops the traffic of the set-up, so that the four messages counted below belong to the one
    // command.
    glcd.clear();
    testing::internal::CaptureStdout();
    sender.send(k.cmd, k.payload);
    pump();
    std::string out = testing::internal::GetCapturedStdout();
    auto sent = glcd.messages();
    ASSERT_EQ(4u, sent.size());
    // Spells out request arguments as the driver peer records them: 32-bit words, lowest byte
    // first, so 159 becomes 9f 00 00 00.
    auto words = [](std::vector<int32_t> w) {
        std::vector<uint8_t> bytes;
        for (int32_t v : w)
            for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
        return bytes;
    };
    EXPECT_EQ((uint32_t)PEER_IOCTL, sent[0].op);
    EXPECT_EQ(161u, sent[0].request);
    EXPECT_EQ(words({0, 159, 0, 127}), sent[0].payload);
    EXPECT_EQ((uint32_t)PEER_IOCTL, sent[1].op);
    EXPECT_EQ(8u, sent[1].request);
    EXPECT_EQ(words({0, 0, 159, 0, 127}), sent[1].payload);
    EXPECT_EQ((uint32_t)PEER_IOCTL, sent[2].op);
    EXPECT_EQ(12u, sent[2].request);
    EXPECT_EQ(words({1}), sent[2].payload);
    EXPECT_EQ((uint32_t)PEER_WRITE, sent[3].op);
    // The effects land in the sender's own record, although the picture redrawn is the
    // foreground's.
    uiconn *from = k.background ? fg()->next : fg();
    if (k.cmd == 'm') {
        EXPECT_STREQ(k.payload, from->input_buf);
        EXPECT_STREQ(k.payload, from->input_view);
    } else {
        EXPECT_EQ(26 * (int)strtol(k.payload, nullptr, 16), from->cursor);
        EXPECT_THAT(out, HasSubstr("row 0: line "));  // set_cursor follows the redraw
    }
    // The foreground's screen: only its own 'm' changes what it shows.
    bool changes = !k.background && k.cmd == 'm';
    EXPECT_EQ(changes, before != glcd.last_frame());
}

INSTANTIATE_TEST_SUITE_P(ServerTest, SetInputAndLineDownRedrawTheForegroundFromAnySender,
                         ::testing::Values(SenderCase{true, 'm', "4711"}, SenderCase{true, 't', "3"},
                                           SenderCase{true, 't', "0"}, SenderCase{false, 'm', "99"},
                                           SenderCase{false, 't', "2"}));

TEST_F(ServerTest, PowerWordsInAnyCase) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('o', "LOCK");
    pump();
    EXPECT_EQ(1, oled_lock);
    c.send('o', "UnLock");
    pump();
    EXPECT_EQ(0, oled_lock);
    glcd.clear();
    c.send('o', "DisOff");
    pump();
    EXPECT_THAT(display_trace(), ElementsAre("14:17,17,17", "2:0"));
    glcd.clear();
    c.send('o', "DISON");
    pump();
    // Switching on sends a complete frame, since 160 * 128 pixels of 3 bytes are the 61440 bytes
    // written, with the same request 14 before and after it.
    EXPECT_THAT(display_trace(),
                ElementsAre("14:171,74,203", "161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440", "14:171,74,203"));
    glcd.clear();
    c.send('o', "dim");
    pump();
    EXPECT_TRUE(display_trace().empty());
}

TEST_F(ServerTest, VolumeIconCommand) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    testing::internal::CaptureStderr();
    // Two raw bytes: the first picks the icon, the second is its value. The value is read as
    // signed, so 0xff below becomes -1 and takes the box away.
    c.send('B', std::string("\x03\x03", 2));
    pump();
    EXPECT_EQ(3, show_vol_state);
    c.send('B', std::string("\x03\xff", 2));
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, show_vol_state);
    EXPECT_THAT(err, HasSubstr("vol state=3\nuisvr:uiconn_process_cmd:1057: sync fb\n"));
    EXPECT_THAT(err, HasSubstr("vol state=-1\nuisvr:uiconn_process_cmd:1057: sync fb\n"));
    // Later refreshes draw no volume box.
    testing::internal::CaptureStderr();
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("show vol icon")));
}

TEST_F(ServerTest, UnknownCommandConsumesItsPayload) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    size_t frames = glcd.frames();
    // If the unknown command's five bytes were not consumed, "T0003" would be taken for a text
    // command and swallow the start of the next frame.
    c.send_raw(std::string("x0005") + "T0003" + "T0008disp\n<M\n");
    pump();
    // "T0003" was the unknown command's payload; the next frame is in step.
    EXPECT_EQ(MODE_TEXT, fg()->mode);
    EXPECT_STREQ("disp\n<M\n", fg()->content);
    EXPECT_EQ(frames + 1, glcd.frames());
}

namespace {

struct LengthCase {
    // A std::string, not a C string, because one frame has zero bytes in its length field.
    std::string frame;
    const char *content;
};
void PrintTo(const LengthCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.frame); }

class LengthFieldConvertsLikeAtoi : public ServerTest, public ::testing::WithParamInterface<LengthCase> {};

}  // namespace

TEST_P(LengthFieldConvertsLikeAtoi, Frame) {
    const LengthCase &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send_raw(k.frame);
    pump();
    EXPECT_STREQ(k.content, fg()->content);
}

// All but the last frame mean 12. Conversion stops at a zero byte or at 'x' and skips a leading
// space; "abcd" has no digits and counts as 0. The explicit size 17 keeps the text behind the zero
// bytes.
INSTANTIATE_TEST_SUITE_P(ServerTest, LengthFieldConvertsLikeAtoi,
                         ::testing::Values(LengthCase{std::string("T0012disp\n<MHello"), "disp\n<MHello"},
                                           LengthCase{std::string("T12\0\0disp\n<MHello", 17), "disp\n<MHello"},
                                           LengthCase{std::string("T 12xdisp\n<MHello"), "disp\n<MHello"},
                                           LengthCase{std::string("Tabcd"), ""}));

TEST_F(ServerTest, NegativeLengthReadsNoPayload) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // The length converts to -12, which counts as no payload. The 'w' frame that follows must then
    // be read from its first byte.
    c.send_raw("T-012");
    c.send('w', "disp\n<MNext\n");
    pump();
    EXPECT_EQ(MODE_FULL_TEXT, fg()->mode);
    EXPECT_STREQ("disp\n<MNext\n", fg()->content);
}

TEST_F(ServerTest, FrameSplitAcrossWritesIsReadWhole) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // The first part arrives alone; the rest is already there by the time
    // the payload is read, as a client writing in pieces delivers it.
    c.send_raw("T00");
    // The split falls inside the length field: "T00" and "12" only together give the 12 bytes of
    // payload.
    c.send_raw("12disp\n");
    c.send_raw("<MHello");
    pump();
    EXPECT_STREQ("disp\n<MHello", fg()->content);
}

TEST_F(ServerTest, FrameCutShortByCloseRunsWithWhatArrived) {
    ASSERT_EQ(0, Start());
    CONNECT(keep);
    CONNECT(c);
    uiconn *ck = fg()->next;
    size_t frames = glcd.frames();
    testing::internal::CaptureStderr();
    // The header promises 100 bytes but 11 arrive before the end of the stream.
    c.send_raw("T0100disp\n<MPart");
    c.close();
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    // The command ran (one refresh), then the close redrew the other client.
    EXPECT_EQ(frames + 2, glcd.frames());
    // One line on standard error for each refresh, so two lines mean that no third redraw took
    // place.
    EXPECT_EQ(2, std::count_if(err.begin(), err.end(), [](char ch) { return ch == '\n'; }));
    EXPECT_EQ(ck, fg());
    EXPECT_EQ(nullptr, ck->next);
}

TEST_F(ServerTest, CommandByteThenCloseRunsWithEmptyPayload) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    CONNECT(b);
    size_t frames = glcd.frames();
    b.send_raw("T");
    b.close();
    pump();
    // 'T' with an empty text still refreshes; then the close redraws a.
    EXPECT_EQ(frames + 2, glcd.frames());
    EXPECT_EQ(nullptr, fg()->next);
}

TEST_F(ServerTest, ConnectAndCloseWithoutCommandsRedrawsThePrevious) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    a.send('T', "disp\n<MA\n");
    pump();
    size_t frames = glcd.frames();
    {
        // The inner block ends the client's life, and with it the connection, before a command was
        // sent. The single extra frame is due to the close, as accepting draws nothing.
        CONNECT(b);
    }
    pump();
    EXPECT_EQ(frames + 1, glcd.frames());
    EXPECT_STREQ("disp\n<MA\n", fg()->content);
}
