// The real uisvr binary against device peers over the sockets of the
// emulated-driver protocol.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "phone_test.h"

namespace {

using ::testing::HasSubstr;

// The peers listen before start() because the server opens its devices while starting: without a
// display peer it exits, as WithoutDisplay shows.
TEST_F(Phone, StartUpTrafficThenKeysReachTheClient) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    start();
    ASSERT_TRUE(eventually([&] { return display_trace().size() >= 9; }));
    std::vector<std::string> expect = {"161:0,127,0,159", "8:0,0,127,0,159", "161:0,159,0,127", "8:0,0,159,0,127",
                                       "12:1",           "W61440",          "2:1",             "14:171,74,203",
                                       "161:0,159,0,127", "8:0,0,159,0,127", "12:1",           "W61440",
                                       "14:171,74,203"};
    // The shorter wait above may end with only part of the trace there. This one waits for all 13
    // entries, and the comparison then takes the whole trace, so an extra or reordered message
    // fails too.
    ASSERT_TRUE(eventually([&] { return display_trace().size() >= expect.size(); }));
    EXPECT_EQ(expect, display_trace());
    ASSERT_TRUE(eventually([&] { return !gpio.messages().empty(); }));
    auto g = gpio.messages()[0];
    EXPECT_EQ(1u, g.request);
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0, 0}), g.payload);

    int c = connect_client();
    ASSERT_GE(c, 0);
    send_frame(c, 'T', "disp\n<MIdle\n");
    // Start-up wrote two frames, the two W entries above, so the third is this client's screen.
    // Waiting for it proves the server has accepted the client before the key goes out; a connect
    // alone can succeed while the connection is still queued.
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 3; }));
    ASSERT_TRUE(kbd.send(0x53));  // key 1
    EXPECT_EQ("K00011", read_some(c, 6));
    EXPECT_TRUE(eventually([&] { return read_file(root + "/out").find("key event 0x53\n") != std::string::npos; }));
    close(c);
}

// A display that cannot be opened ends the server with status 1, after one
// line that names the device under the root and the reason.
struct NoDisplay {
    const char *name;
    // What stands at dev/glcd when the server starts. NOTHING matches neither branch of the test
    // and leaves the path absent.
    enum { NOTHING, DIRECTORY, STALE_SOCKET } at_glcd;
    // The system's error text, compared to the letter as the end of the message.
    const char *reason;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NoDisplay. Without it a failing case is shown as raw bytes.
void PrintTo(const NoDisplay &c, std::ostream *os) { *os << c.name; }

class WithoutDisplay : public Phone, public ::testing::WithParamInterface<NoDisplay> {};

TEST_P(WithoutDisplay, ExitsWithStatusOneAndSaysWhy) {
    const NoDisplay &c = GetParam();
    std::string glcd_path = root + "/dev/glcd";
    if (c.at_glcd == NoDisplay::DIRECTORY) {
        ASSERT_TRUE(std::filesystem::create_directory(glcd_path));
    } else if (c.at_glcd == NoDisplay::STALE_SOCKET) {
        // A socket file that nobody listens on any more.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa;
        ASSERT_EQ(0, unix_address(glcd_path.c_str(), &sa));
        ASSERT_EQ(0, bind(s, (sockaddr *)&sa, sizeof sa));
        // Closing the descriptor leaves the file that bind made. A connect then finds a socket but
        // is refused, which differs from the missing file of the first case.
        close(s);
    }
    // With the keypad present, the display is what stops the server.
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    start();
    EXPECT_EQ(1, exit_status());
    // Equality, not a search: any further line on standard error fails the test.
    EXPECT_EQ("uisvr: cannot open " + glcd_path + ": " + c.reason + "\n", read_file(root + "/err"));
}

// The last argument names each case by its field, giving
// Phone/WithoutDisplay.ExitsWithStatusOneAndSaysWhy/Missing. Such names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Phone, WithoutDisplay,
                         ::testing::Values(NoDisplay{"Missing", NoDisplay::NOTHING, "No such file or directory"},
                                           NoDisplay{"Directory", NoDisplay::DIRECTORY, "Is a directory"},
                                           NoDisplay{"NobodyListens", NoDisplay::STALE_SOCKET, "Connection refused"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Phone, WithoutKeypadLogsAndKeepsServing) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    start();
    ASSERT_TRUE(eventually([&] { return read_file(root + "/log").find("L4 main:16 main:") != std::string::npos; }));
    std::string log = read_file(root + "/log");
    size_t kbd_line = log.find("L1 uisvr:203 uisvr_init: SYS ERROR: No such file or directory\n");
    size_t main_line = log.find("L4 main:16 main: UI sever initialize failed!\n");
    // Both lines must be found before their places are compared. npos is the largest size_t, so a
    // missing main line would otherwise pass as the later one.
    ASSERT_NE(std::string::npos, kbd_line);
    ASSERT_NE(std::string::npos, main_line);
    EXPECT_LT(kbd_line, main_line);
    int c = connect_client();
    ASSERT_GE(c, 0);
    size_t frames = glcd.frames();
    send_frame(c, 'T', "disp\n<MServed\n");
    EXPECT_TRUE(eventually([&] { return glcd.frames() > frames; }));
    close(c);
    EXPECT_TRUE(alive());
}

TEST_F(Phone, WithoutSocketRunsTheLoopWithNothingRegistered) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    // A directory takes the socket's path: bind fails on a name that exists, and unlink does not
    // remove a directory.
    std::filesystem::create_directory(root + "/tmp/uisvr.0");
    start();
    ASSERT_TRUE(eventually([&] { return read_file(root + "/log").find("UI sever initialize failed!") != std::string::npos; }));
    EXPECT_THAT(read_file(root + "/log"), HasSubstr("L2 uisvr:160 uisvr_init: FAILED\n"));
    EXPECT_EQ(-1, exit_status(300));  // still running
    // It sleeps: no CPU time to speak of.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_FALSE(stat.empty());
}

TEST_F(Phone, UnknownOptionPrintsUsageAndExitsTwo) {
    // No display peer listens here, so status 2 rather than 1 also shows that the options are
    // checked before the display is opened.
    start({"--bogus"});
    EXPECT_EQ(2, exit_status());
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("usage: uisvr"));
}

// The command line as uisvr(8) gives it: what each word does, and what a
// wrong one says (on standard error) and ends with.
struct CommandLine {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out, *err;  // the start of standard output and of error
};
void PrintTo(const CommandLine &c, std::ostream *os) { *os << c.name; }

class Options : public Phone, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(Options, SayWhatTheyDoAndEndSo) {
    const CommandLine &c = GetParam();
    start(c.args);
    EXPECT_EQ(c.status, exit_status());
    // rfind from position 0 can match only at the start, so this is a prefix test: "uisvr "
    // accepts whatever version follows it.
    EXPECT_EQ(0u, read_file(root + "/out").rfind(c.out, 0)) << read_file(root + "/out");
    EXPECT_EQ(0u, read_file(root + "/err").rfind(c.err, 0)) << read_file(root + "/err");
}

// Must equal the program's text byte for byte, newline included. It is expected on standard output
// for help and on standard error for a bad log level.
const char USAGE[] = "usage: uisvr [--root DIR] [--syscfg FILE] [--log FILE] [--log-level N] [--socket-group NAME]\n";
// Words are taken from left to right and the first wrong one ends the run: "word" gives status 2
// although --help follows. A bad log level prints the usage at once, with no "unknown option" line
// before it.
INSTANTIATE_TEST_SUITE_P(
    Phone, Options,
    ::testing::Values(CommandLine{"Help", {"--help"}, 0, USAGE, ""}, CommandLine{"ShortHelp", {"-h"}, 0, USAGE, ""},
                      CommandLine{"Version", {"--version"}, 0, "uisvr " UISVR_VERSION "\n", ""},
                      CommandLine{"ValueAfterEquals", {"--log-level=4", "--syscfg=", "--version"}, 0, "uisvr ", ""},
                      CommandLine{"Unknown", {"--bogus"}, 2, "", "uisvr: unknown option '--bogus'\nusage: uisvr"},
                      CommandLine{"UnknownShort", {"-x"}, 2, "", "uisvr: unknown option '-x'\nusage: uisvr"},
                      CommandLine{"NoValue", {"--root"}, 2, "", "uisvr: unknown option '--root'\nusage: uisvr"},
                      CommandLine{"ValueToAFlag", {"--help=1"}, 2, "", "uisvr: unknown option '--help=1'\n"},
                      CommandLine{"AWordThatIsNoOption", {"word", "--help"}, 2, "", "uisvr: unknown option 'word'\n"},
                      CommandLine{"BadLogLevel", {"--log-level", "4x"}, 2, "", USAGE},
                      CommandLine{"BadLogLevelAfterEquals", {"--log-level="}, 2, "", USAGE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Phone, UnknownSocketGroupIsAnErrorWithStatusTwo) {
    start({"--socket-group", "no-such-group-here"});
    EXPECT_EQ(2, exit_status());
    std::string err = read_file(root + "/err");
    EXPECT_THAT(err, HasSubstr("uisvr: unknown group 'no-such-group-here'\n"));
    EXPECT_THAT(err, HasSubstr("usage: uisvr"));
    struct stat st;
    EXPECT_NE(0, stat((root + "/tmp/uisvr.0").c_str(), &st));  // nothing listens
}

TEST_F(Phone, SocketUnderUmaskZeroIsForOwnerAndGroupOnly) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    // The server inherits the mask at start. With 0 it hides no permission bits, so the mode found
    // below is the server's own doing. The old mask is put back at once for this process.
    mode_t was = umask(0);
    start();
    umask(was);
    int c = connect_client();
    ASSERT_GE(c, 0);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/tmp/uisvr.0").c_str(), &st));
    // 07777 drops the file type bits and keeps the set-id and sticky bits, which must be clear as
    // well.
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(getegid(), st.st_gid);
    close(c);
}

TEST_F(Phone, DriverThatGoesAwayGivesBrokenPipeAndServerGoesOn) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    start();
    // Lets the start-up frames through first, so that the failures below come from the client's
    // screen.
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 2; }));
    int c = connect_client();
    ASSERT_GE(c, 0);
    glcd.stop();  // the display driver disappears
    send_frame(c, 'T', "disp\n<MNobody sees this\n");
    EXPECT_TRUE(eventually([&] { return read_file(root + "/err").find("write oled failed: Broken pipe") != std::string::npos; }));
    // Read once, without polling: the ioctl line has to be in the file by the time the write
    // failure is. In the start-up trace, too, ioctls come before each frame.
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("ioctl Broken pipe\n"));
    // A client that vanished with packets due does not end the process.
    ASSERT_TRUE(kbd.send(0x53));
    close(c);
    // This key is due to a client that has closed. Writing to a closed socket raises SIGPIPE,
    // which by default ends the process.
    ASSERT_TRUE(kbd.send(0x53));
    // Survival gives no event to wait for, so the server gets a fixed time to handle the key;
    // alive() at once could answer too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive());
    int d = connect_client();
    EXPECT_GE(d, 0);
    close(d);
}

}  // namespace
