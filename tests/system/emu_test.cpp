// The emulated phone: its file system, its devices, its HTTP API, the
// reboot, and uictl against it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <poll.h>

#include <fstream>
#include <sstream>

#include "emulator.h"
#include "eventually.h"
#include "files.h"
#include "process.h"
#include "uiclient.h"

extern char **environ;

using ::testing::HasSubstr;

namespace {

TEST_F(Emulator, LaysOutThePhonesFileSystem) {
    start({"--no-server"});
    struct stat st;
    for (const char *f : {"/usr/etc/icon/startup.bmp", "/usr/etc/icon/wallpaper.bmp", "/usr/etc/icon/title.bmp",
                          "/usr/etc/icon/mute.bmp", "/usr/etc/icon/call.bmp"})
        EXPECT_EQ(0, stat(phone(f).c_str(), &st)) << f;
    EXPECT_EQ(0, stat(phone("/usr/etc/icon/startup.bmp").c_str(), &st));
    // A 54-byte header and three bytes a pixel: 54 + 160 x 128 x 3 = 61494. A row takes 480 bytes,
    // already a multiple of four, so the rows carry no padding and the plain product is exact.
    EXPECT_EQ(54 + 160 * 128 * 3, st.st_size);
    EXPECT_EQ(0, stat(phone("/usr/etc/icon/title.bmp").c_str(), &st));
    EXPECT_EQ(54 + 160 * 18 * 3, st.st_size);
    EXPECT_THAT(read_file(phone("/etc/syscfg.conf")), HasSubstr("SIP_LOCAL_PHONE_NUM=\"1001\""));
    EXPECT_THAT(read_file(phone("/etc/syscfg.conf")), HasSubstr("BOOT_CYCLE_COUNTER="));
    for (auto [name, size] : {std::pair<const char *, off_t>{"/dev/syscfg", 65536}, {"/dev/hwinfo", 8192},
                              {"/dev/fla5", 262144}, {"/dev/fla6", 262144}, {"/dev/fla7", 524288}}) {
        // A failed stat would leave the previous file's values in st, and the size check would
        // then judge the wrong file, so the test stops here instead.
        ASSERT_EQ(0, stat(phone(name).c_str(), &st)) << name;
        EXPECT_EQ(size, st.st_size) << name;
    }
    ASSERT_EQ(0, stat(phone("/tmp/svcctl").c_str(), &st));
    // The pipe is how a restart is asked for: RebootRequestRestartsTheServer writes its request
    // into it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const char *s : {"/dev/glcd", "/dev/gpio", "/dev/kbd"}) {
        ASSERT_EQ(0, stat(phone(s).c_str(), &st)) << s;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << s;
    }
}

// The page is written as three files and served as one document: the
// style sheet and the script in place of the tags that name them, the
// script's tables filled in, so the browser asks for nothing else.
TEST_F(Emulator, ServesThePageFilesAsOneDocument) {
    start({"--no-server"});
    auto r = http->Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    EXPECT_EQ("text/html; charset=utf-8", r->get_header_value("Content-Type"));
    const std::string &page = r->body;
    for (const char *gone : {"page.css", "page.js", "@KEY_ROWS@", "@HOLD_RESET_MS@"})
        EXPECT_EQ(std::string::npos, page.find(gone)) << gone;
    EXPECT_THAT(page, HasSubstr("<title>uisvr — emulated phone</title>"));
    EXPECT_THAT(page, HasSubstr("\n<style>\n  :root {"));
    EXPECT_THAT(page, HasSubstr("}\n</style>\n</head>\n"));
    EXPECT_THAT(page, HasSubstr("\n<script>\n// The keypad's rows"));
    EXPECT_THAT(page, HasSubstr("\nlisten();\n</script>\n</body>\n</html>\n"));
    EXPECT_THAT(page, HasSubstr("const groups = {\"soft\":[\"W\",\"w\",\"V\",\"l\",\"r\"],"));
    EXPECT_THAT(page, HasSubstr("const HOLD_RESET_MS = 11000;\n"));
    // Every line of the files, the style sheet's indented as the head is.
    std::istringstream css(read_file(SOURCE_DIR "/tools/emu/page.css")), js(read_file(SOURCE_DIR "/tools/emu/page.js"));
    for (std::string line; std::getline(css, line);) {
        if (!line.empty()) {
            EXPECT_THAT(page, HasSubstr("\n  " + line + "\n"));
        }
    }
    for (std::string line; std::getline(js, line);) {
        if (line.find('@') == std::string::npos) {
            EXPECT_THAT(page, HasSubstr(line + "\n"));
        }
    }
}

TEST_F(Emulator, KeepsThePanelStateFromTheDriverTraffic) {
    start({"--no-server"});
    // The test takes the server's place here and speaks to the two driver sockets itself, so the
    // state it reads back comes from these calls and from no server's drawing.
    Driver glcd(phone("/dev/glcd")), gpio(phone("/dev/gpio"));
    ASSERT_GE(glcd.fd, 0);
    ASSERT_GE(gpio.fd, 0);
    EXPECT_EQ(0, glcd.ioctl(2, {1}));
    EXPECT_EQ(0, glcd.ioctl(14, {171, 74, 203}));
    // One full screen: 160 x 128 pixels with three bytes each make 61440. A colour value has 6
    // bits, so 63 is full strength, and the step of three in the loop sets the first byte of each
    // pixel.
    std::vector<uint8_t> frame(61440, 0);
    for (size_t i = 0; i < frame.size(); i += 3) frame[i] = 63;  // all red
    // A frame is answered with the number of bytes taken, unlike the control calls around it,
    // which answer 0.
    EXPECT_EQ(61440, glcd.call(2, 0, frame));
    EXPECT_EQ(0, gpio.call(1, 1, {7, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "on"}, {"dot_current", "bright"}, {"backlight", "on"}, {"frames", 1}}));
    EXPECT_EQ(0, glcd.ioctl(14, {17, 17, 17}));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"dot_current", "dim"}}));
    EXPECT_EQ(0, glcd.ioctl(2, {0}));
    EXPECT_EQ(0, gpio.call(1, 1, {7, 0, 0, 0, 0, 0, 0, 0}));
    // The dot current is still dim because switching the power off leaves it as it was; the two
    // are kept apart in the state.
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "off"}, {"dot_current", "dim"}, {"backlight", "off"}}));
    // Off, the display shows again on what wakes it (the server never
    // powers it on again): a bright dot current or a frame, not a dim one.
    EXPECT_EQ(0, glcd.ioctl(14, {17, 17, 17}));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "off"}}));
    EXPECT_EQ(0, glcd.ioctl(14, {171, 74, 203}));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "on"}, {"dot_current", "bright"}}));
    EXPECT_EQ(0, glcd.ioctl(2, {0}));
    EXPECT_EQ(61440, glcd.call(2, 0, frame));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "on"}}));
    EXPECT_EQ(0, glcd.ioctl(2, {0}));
    // Another line is not the backlight.
    EXPECT_EQ(0, gpio.call(1, 1, {3, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"backlight", "off"}}));
    // The frame as PNG, at a scale.
    std::string png = get("/api/frame.png?scale=2");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ("\x89PNG", png.substr(0, 4));
    // A PNG starts with 8 signature bytes, then a 4-byte length and the 4-byte name of the first
    // chunk, so the width sits at offset 16, high byte first. At scale 2 the 160 columns become
    // 320. The size check above keeps these indexes inside the string.
    uint32_t w = (uint8_t)png[16] << 24 | (uint8_t)png[17] << 16 | (uint8_t)png[18] << 8 | (uint8_t)png[19];
    EXPECT_EQ(320u, w);
}

TEST_F(Emulator, ApiShowsTextAndSendsKeysToTheApplication) {
    start();
    uiclient::Connection app;
    // The prompt has to be on the screen before any key is sent: this connection is then the one
    // that gets the keys read below.
    ASSERT_TRUE(app_showing(app, "disp\n<MCalling 1001\n\nnotify\n<S Cancel\n", "Calling 1001")) << get("/api/text");
    Json text = get_json("/api/text");
    // The x is that of centred text: 14 characters of 8 pixels are 112 wide, and (160 - 112) / 2 =
    // 24.
    EXPECT_TRUE(has_line(text, {{"text", "Extension 1001"}, {"font", "SUN8x16"}, {"x", 24}, {"y", 0}, {"selected", false}}));
    EXPECT_TRUE(has_line(text, {{"text", "Cancel"}, {"font", "ProFont6x11"}}));
    // A press and a release, by name and by code.
    EXPECT_EQ(200, post("/api/key/press?key=1"));
    EXPECT_EQ(200, post("/api/key/release?key=1"));
    // Code 0x11 is the key whose press arrives as S, as the packets below show. A tap is a press
    // and a release in one request.
    EXPECT_EQ(200, post("/api/key/tap?code=0x11"));
    // An unknown name is refused before any key is sent, so it leaves no packet among those read
    // next.
    EXPECT_EQ(400, post("/api/key/tap?key=nosuch"));
    uiclient::Packet p;
    // Three packets come from two presses and two releases: the release of 1 sends nothing, or it
    // would turn up here before the S.
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ('K', p.type);
    EXPECT_EQ("1", p.payload);
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("S", p.payload);
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("A", p.payload);  // the release of S has a symbol of its own
    EXPECT_TRUE(has_item(get_json("/api/keys"), {{"name", "hold"}}));
}

TEST_F(Emulator, RebootRequestRestartsTheServer) {
    start();
    // Two frames show that the first server has started and drawn, so the restart counted later
    // follows a server that was really running.
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"frames", 2}}); }));
    // Opening a pipe for writing with O_NONBLOCK fails at once when nobody reads it, so the check
    // on fd also proves that the emulator is listening, and the test cannot hang here.
    int fd = open(phone("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The length is that of the text alone, without the closing zero byte.
    ASSERT_EQ(12, write(fd, "start reboot", 12));
    close(fd);
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"restarts", 1}}); }));
    // This has to come after the wait for the restart count: before the request the old server
    // satisfied the same condition, and the test would go on too early.
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"server", "running"}, {"power", "on"}}); }));
    // The new server has the keypad.
    uiclient::Connection app;
    ASSERT_TRUE(eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; }));
    // The new server may take the application's connection before it has the keypad, and until
    // then a tap is refused. A refused tap sends no key, so the repeats leave a single 5 for the
    // application.
    ASSERT_TRUE(eventually([&] { return post("/api/key/tap?key=5") == 200; }));
    uiclient::Packet p;
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("5", p.payload);
}

TEST_F(Emulator, UictlDrivesTheServer) {
    start();
    std::string uictl = UICTL_BIN;
    std::string sock = phone("/tmp/uisvr.0");
    // The client commands below do not retry, so the server's socket must exist before the first
    // of them runs.
    ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }));
    auto run = [&](const std::string &args) {
        // The arguments go through a shell as they stand, which is why the callers put screen text
        // in single quotes: it keeps the < signs and the backslashes away from the shell. Each run
        // replaces uictl.out.
        std::string cmd = uictl + " --socket " + sock + " " + args + " > " + root + "/uictl.out 2>&1";
        return WEXITSTATUS(system(cmd.c_str()));
    };
    EXPECT_EQ(0, run("text --no-wait 'disp\\n<MHello uictl\\n'"));
    EXPECT_TRUE(eventually([&] { return shown().find("Hello uictl") != std::string::npos; }));
    EXPECT_EQ(0, run("menu --no-wait '<ZMain menu\\n<Z<R1 Call log\\n<Z2 Settings'"));
    EXPECT_TRUE(eventually([&] { return shown().find("1 Call log") != std::string::npos; }));
    EXPECT_EQ(0, run("send B '\\x03\\x02'"));
    EXPECT_EQ(0, run("icon mute on"));
    EXPECT_EQ(0, run("display lock"));
    // Status 2 marks a wrong command line, apart from 1, which the picture tests expect for a file
    // that cannot be read.
    EXPECT_EQ(2, run("display sideways"));
    EXPECT_EQ(0, run("text --help"));
    // The file was emptied by the last run, so this text is the help alone.
    EXPECT_THAT(read_file(root + "/uictl.out"), HasSubstr("usage: uictl text"));
    // listen: prints the key pressed through the API.
    std::string out = root + "/listen.out";
    pid_t l = spawn({uictl, "--socket", sock, "listen", "--count", "1", "--timeout", "5000"}, out);
    // The listener may not be connected yet when the first tap is made, so the tap is repeated
    // until something is printed. Several taps may get through, but --count 1 ends the listener
    // after one, and the output is still a single line.
    ASSERT_TRUE(eventually([&] { return post("/api/key/tap?key=7") == 200 && read_file(out).size() > 0; }));
    int status;
    waitpid(l, &status, 0);
    EXPECT_EQ("K 7\n", read_file(out));
}


// --- the display after the server switched it off ---

TEST_F(Emulator, DisplayShowsAgainOnAKeyAfterTheServerSwitchedItOff) {
    start();
    uiclient::Connection app;
    // The screen must be drawn before the display goes off, so that the text checked at the end is
    // known to have been there.
    ASSERT_TRUE(app_showing(app, "disp\n<MAwake\n", "Awake"));
    // "disoff" dims the panel and switches it off, as the idle timer's
    // second step does after 60 s.
    app.display_off();
    // Both values are waited for together: the dim current alone could be seen between the two
    // steps, while the panel is still on.
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"power", "off"}, {"dot_current", "dim"}}); }))
        << get("/api/state");
    // A key wakes it: the bright dot current and the frame, no power request.
    ASSERT_EQ(200, post("/api/key/tap?key=5"));
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"power", "on"}, {"dot_current", "bright"}}); }))
        << get("/api/state");
    // The screen after waking is the application's own, not an empty one, though the application
    // sent nothing again.
    EXPECT_THAT(shown(), HasSubstr("Awake"));
}

// --- the port ---

namespace {

// Gives a command's status as a shell would: its exit code, or 128 plus the signal's number, such
// as 137 for signal 9. Taking WEXITSTATUS alone could make a killed command look like a success
// with 0.
int run_status(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The directory the emulator was built in, which the run-phone script takes as its argument:
// build/emu gives build. The path must contain a slash, or the whole name comes back.
std::string build_dir() {
    std::string emu = EMU_BIN;
    return emu.substr(0, emu.rfind('/'));
}

}  // namespace

TEST_F(Emulator, ABusyPortSaysSoWithAFreeOneAndExitsNonZero) {
    start({"--no-server"});
    std::string out = root + "/second.out";
    // The second emulator gets a root of its own, so that the port is the one thing the two share
    // and the failure can have no other cause.
    std::string cmd = std::string(EMU_BIN) + " --no-server --root " + root + "/other --port " + std::to_string(port) +
                      " > " + out + " 2>&1";
    EXPECT_EQ(1, run_status(cmd));
    std::string said = read_file(out);
    EXPECT_THAT(said, HasSubstr("cannot serve http://127.0.0.1:" + std::to_string(port) + "/: Address already in use"));
    EXPECT_THAT(said, HasSubstr("port " + std::to_string(port) + " is in use; try make run PORT="));
    // Nothing of the second phone was laid out, and the first keeps its port.
    EXPECT_NE(0, access((root + "/other").c_str(), F_OK));
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"server", "stopped"}}));
    // make run's script ends with the emulator's failure.
    cmd = "ROOT=" + root + "/other2 PORT=" + std::to_string(port) + " " + SOURCE_DIR + "/scripts/run-phone " +
          build_dir() + " > " + out + " 2>&1";
    // The script has to pass the failure on as its own status, or make would report success with
    // no phone running.
    EXPECT_EQ(1, run_status(cmd));
    EXPECT_THAT(read_file(out), HasSubstr("is in use; try make run PORT="));
    EXPECT_THAT(read_file(out), HasSubstr("run-phone: the emulator did not start"));
    // One phone root, one emulator (on a port that is free now).
    int other = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // No port was set in sa, so the kernel picks a free one and getsockname reads it back. If
        // either call fails, other stays 0 and the assertion below stops the test.
        if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0)
            other = ntohs(sa.sin_port);
        close(fd);
    }
    ASSERT_GT(other, 0);
    // Now the root is the running phone's and the port is free, the reverse of the first case, so
    // the refusal must come from the root. It names the pid of the emulator that holds it.
    cmd = std::string(EMU_BIN) + " --no-server --root " + root + "/phone --port " + std::to_string(other) + " > " +
          out + " 2>&1";
    EXPECT_EQ(1, run_status(cmd));
    EXPECT_THAT(read_file(out), HasSubstr("another emulator (pid " + std::to_string(pid) + ") runs the phone"));
    // 99999 is past the largest port, 65535: a wrong argument, hence status 2 and not the 1 of an
    // emulator that could not start.
    EXPECT_EQ(2, run_status(std::string(EMU_BIN) + " --port 99999 > " + out + " 2>&1"));
    EXPECT_THAT(read_file(out), HasSubstr("--port takes a port number from 1 to 65535"));
}

// Another program took the test's port after it was found free: the
// emulator is started again on another, and the answers are its own.
TEST_F(Emulator, TheTestsPhoneMovesWhenItsPortIsTaken) {
    // A port this test holds (the kernel's choice, so that no other
    // program on the machine can have it), handed to the phone as its own.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, (sockaddr *)&sa, sizeof sa));
    // With a listener on it, a connect to this port succeeds although no emulator is there. A
    // started phone therefore cannot be told by a connect alone.
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(fd, (sockaddr *)&sa, &len));
    int taken = ntohs(sa.sin_port);
    use_port(taken);
    start({"--no-server"});
    // The port is held until start has returned; released earlier, the emulator could have had it
    // after all and nothing would have moved.
    close(fd);
    EXPECT_NE(taken, port);
    // This test's own socket answers no request, so an answer with a server state in it comes from
    // the emulator on the new port.
    EXPECT_THAT(get("/api/state"), HasSubstr("\"server\":\"stopped\""));
}

TEST_F(Emulator, CtrlCIsARequestedStopNotAnEndedServer) {
    // As from a terminal: the signal reaches the emulator and the server.
    pid = spawn({EMU_BIN, "--root", root + "/phone", "--port", std::to_string(port)}, root + "/emu.out", true);
    ASSERT_GT(pid, 0);
    // Two frames prove that the server is up as well, so the signal finds both processes.
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"frames", 2}}); }));
    ASSERT_EQ(0, killpg(pid, SIGINT));
    int status;
    // WNOHANG lets the wait be repeated within a time limit; a plain waitpid would hang the test
    // if the emulator ignored the signal.
    ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    // The process has been reaped and its number may be given to another, so the fixture must no
    // longer take it for a phone to stop.
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string said = read_file(root + "/emu.out");
    EXPECT_THAT(said, HasSubstr("uisvr-emu: stopped on request (Ctrl-C)"));
    EXPECT_THAT(said, ::testing::Not(HasSubstr("the server ended")));
}

// --- the HTTP API stays local ---

TEST_F(Emulator, AnswersOnlyItsOwnHostNamesAndOnlySameOriginChanges) {
    start({"--no-server"});
    std::string p = std::to_string(port);
    // One request and its expected answer; said is a piece of the message to look for. The
    // same-origin press expects 503 and not 200, because without a server nothing is connected to
    // the keypad: getting that far proves that the origin check let it pass.
    struct Case {
        const char *method, *path;
        httplib::Headers headers;
        int status;
        const char *said;
    } cases[] = {
        {"GET", "/api/state", {{"Host", "localhost:" + p}}, 200, "power"},
        {"GET", "/api/state", {{"Host", "127.0.0.1:" + p}}, 200, "power"},
        // DNS rebinding: another name for this address.
        {"GET", "/api/state", {{"Host", "attacker.example:" + p}}, 403, "host not allowed"},
        {"GET", "/api/state", {{"Host", "127.0.0.1:1"}}, 403, "host not allowed"},
        // Another page's simple POST, in its two disguises.
        {"POST", "/api/key/tap?key=hold", {{"Origin", "http://attacker.example"}}, 403, "other origins may not change"},
        {"POST", "/api/key/tap?key=hold", {{"Origin", "null"}}, 403, "other origins"},
        {"POST", "/api/key/tap?key=hold", {{"Sec-Fetch-Site", "cross-site"}}, 403, "other origins"},
        {"POST", "/api/key/press?key=hold", {{"Origin", "http://127.0.0.1:" + p}, {"Sec-Fetch-Site", "same-origin"}},
         503, "not connected to the keypad"},
        // Names that are no key.
        {"POST", "/api/key/tap?key=3%00", {}, 400, "no blank, control or non-ASCII"},
        {"POST", "/api/key/tap?key=3%20", {}, 400, "no blank, control"},
        {"POST", "/api/key/tap?code=3%00", {}, 400, "no blank, control or non-ASCII"},
        {"POST", "/api/key/tap?key=nosuch", {}, 400, "no key is named nosuch"},
        {"POST", "/api/key/tap", {}, 400, "name the key with key=NAME or code=N"},
        {"POST", "/api/type?text=1%01", {}, 400, "cannot type \\x01"},
        {"POST", "/api/type?text=Anna&entry=dtmf", {}, 400, "digit entry has 0-9"},
        {"GET", "/api/wait?text=x&timeout_ms=99999999", {}, 400, "timeout_ms must be a whole number"},
        {"GET", "/api/frame.png?scale=0", {}, 400, "scale must be"},
        {"GET", "/api/wait?text=%zz", {}, 400, "the query has a broken %-escape"},
        {"GET", "/api/wait?text=%4", {}, 400, "the query has a broken %-escape"},
        {"GET", "/nothing", {}, 404, "nothing is at /nothing"},
        {"POST", "/api/state", {}, 405, "/api/state takes GET or HEAD, not POST"},
        {"GET", "/api/key/tap?key=1", {}, 405, "takes POST"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = std::string(c.method) == "GET" ? http->Get(c.path, c.headers) : http->Post(c.path, c.headers, "", "text/plain");
        // A result that is false means no HTTP answer came at all. The test must stop there, as
        // the lines below read the answer.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(c.status, r->status) << c.method << " " << c.path << ": " << r->body;
        EXPECT_THAT(said(r->body), HasSubstr(c.said)) << c.path;
        // Refusals have a form of their own: JSON with a reason, so a script can tell what was
        // wrong without reading prose.
        if (c.status != 200) {
            EXPECT_TRUE(parsed(r->body).contains("reason")) << c.path;
            EXPECT_EQ("application/json", r->get_header_value("Content-Type")) << c.path;
        }
    }
    // A name that is none comes back with the names to choose from.
    auto none = http->Post("/api/key/tap?code=3%00", "", "text/plain");
    ASSERT_TRUE(none);
    Json valid = parsed(none->body).value("valid", Json::array());
    // The next line takes the first two names by iterator, which needs at least two to be there.
    ASSERT_GE(valid.size(), 2u) << none->body;
    EXPECT_EQ((Json{"W", "Menu"}), Json(valid.begin(), valid.begin() + 2));
    // The heads that are too long, and the bodies that are too large.
    Raw a(port);
    // The path alone is 9000 bytes, past the 8192 a request line may have, which gives 414. The
    // next request has a short first line and puts its 9000 bytes into a header, which gives 431.
    ASSERT_TRUE(a.put("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"));
    // The closing brace ends the JSON answer, so this returns with the whole body and does not
    // wait for the connection to close.
    std::string got = a.until("}");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 414 "));
    EXPECT_THAT(got, HasSubstr("\"reason\":\"the request line may have at most 8192 bytes\""));
    Raw h(port);
    ASSERT_TRUE(h.put("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Pad: " + std::string(9000, 'a') +
                      "\r\n\r\n"));
    got = h.until("}");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 431 "));
    EXPECT_THAT(got, HasSubstr("\"reason\":\"the request head may have at most 8192 bytes\""));
    // A chunked body is taken, within the same limit.
    Raw b(port);
    // A chunk starts with its length in hexadecimal: fa0 is 4000. Each chunk is below the limit of
    // 4096, but the two sent together make 8000, so the refusal shows that the sum is counted and
    // not each chunk alone.
    std::string chunk = "fa0\r\n" + std::string(4000, 'k') + "\r\n";
    ASSERT_TRUE(b.put("POST /api/key/tap?key=1 HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n"));
    got = b.until("}");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 413 "));
    EXPECT_THAT(got, HasSubstr("a request body may have at most 4096 bytes"));
}

TEST_F(Emulator, RefusedUploadsKeepMemoryFlat) {
    start({"--no-server"});
    // A first request is made before measuring, so that what the emulator sets up to answer one is
    // already in the starting value.
    ASSERT_TRUE(get_json("/api/state").contains("power"));
    long before = rss_kib(pid);
    ASSERT_GT(before, 0);
    Raw up(port);
    // Announces 2 GiB, one byte more than a signed 32-bit number can hold, and sends none of it.
    // The refusal read next must therefore rest on the announced length.
    ASSERT_TRUE(up.put("POST /api/key/tap?key=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2147483648\r\n\r\n"));
    std::string got = up.until("}");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 413 "));
    EXPECT_THAT(got, HasSubstr("a request body may have at most 4096 bytes"));
    // The client goes on sending; the emulator reads and drops it, then
    // closes, and keeps no more memory than before.
    std::string chunk(1 << 20, 'k');
    // Sends up to 16 MiB and stops early once the emulator has closed the connection, since put is
    // then false. Both endings are fine.
    for (int i = 0; i < 16 && up.put(chunk); i++) {
    }
    // The bound is 4 MiB against as much as 16 MiB sent, so an emulator that kept the upload would
    // show, while small changes do not matter.
    EXPECT_LT(rss_kib(pid) - before, 4096) << "kiB grown";
    EXPECT_TRUE(get_json("/api/state").contains("power"));
}

TEST_F(Emulator, EventStreamsAreBoundedAndNeverStarveTheApi) {
    start({"--no-server"});
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 16; i++) {
        streams.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(streams.back()->put("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
        ASSERT_THAT(streams.back()->until("event: state"), HasSubstr("text/event-stream"));
    }
    Raw more(port);
    ASSERT_TRUE(more.put("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_THAT(more.until("}"), HasSubstr("at most 16 streams"));
    // With every stream open, the API answers at once, many times over.
    http->set_read_timeout(2);
    for (int i = 0; i < 40; i++) EXPECT_TRUE(get_json("/api/state").contains("power")) << i;
    // Waits do not hold anything either.
    std::vector<std::unique_ptr<Raw>> waits;
    for (int i = 0; i < 20; i++) {
        waits.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(waits.back()->put("GET /api/wait?text=never&timeout_ms=60000 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(port) + "\r\n\r\n"));
    }
    EXPECT_TRUE(has_item(get_json("/api/keys"), {{"name", "hold"}}));
}

// --- what real clients send ---

namespace {

struct Curl {
    int status;  // the HTTP status, or -1 when curl failed
    std::string body, trace;
};

// curl with args against the emulator on port; its verbose trace kept.
Curl curl(const std::string &dir, int port, const std::string &path, const std::string &args) {
    // Each of curl's outputs has its own file: the body through -o, the status through -w on
    // standard output, the verbose trace on standard error. The limit of 30 s makes a missing
    // answer a failure and not a hang.
    std::string cmd = "curl -sS -v -m 30 -o " + dir + "/curl.body -w '%{http_code}' " + args + " 'http://127.0.0.1:" +
                      std::to_string(port) + path + "' > " + dir + "/curl.code 2> " + dir + "/curl.trace";
    int rc = system(cmd.c_str());
    // curl ends with 0 for an HTTP error as well, so a 400 arrives here as 400; -1 means that
    // there was no usable answer, such as a timeout.
    return {rc == 0 ? atoi(read_file(dir + "/curl.code").c_str()) : -1, read_file(dir + "/curl.body"),
            read_file(dir + "/curl.trace")};
}

// Any numeric line of the kernel's status text; field must include the colon, so that the number
// follows right after it. Used with VmHWM, the peak of resident memory, it also shows memory that
// was taken and given back between two readings.
long vm_kib(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

}  // namespace

TEST_F(Emulator, CurlIsAnsweredAsItSpeaks) {
    start({"--no-server"});
    // The two bodies lie on either side of the limit of 4096: 15 + 2000 = 2015 bytes here and 10 +
    // 5000 = 5010 in the next. The small one names a key that does not exist, so an answer naming
    // nosuch proves that the body was received and decoded.
    ASSERT_TRUE(write_file(root + "/form", "key=nosuch&pad=" + std::string(2000, 'p')));
    ASSERT_TRUE(write_file(root + "/big", "key=1&pad=" + std::string(5000, 'p')));
    const std::string form = "-H 'Content-Type: application/x-www-form-urlencoded' ";
    struct Case {
        const char *what, *args;
        int status;
        const char *said;
    } cases[] = {
        // Waiting up to a minute for "100 Continue" would take curl past its
        // 30 s: an answer at all is an answer at once.
        {"100-continue", "-H 'Expect: 100-continue' --expect100-timeout 60 --data-binary @form", 400,
         "no key is named nosuch"},
        {"chunked", "-H 'Transfer-Encoding: chunked' --data-binary @form", 400, "no key is named nosuch"},
        {"chunked, too large", "-H 'Transfer-Encoding: chunked' --data-binary @big", 413,
         "a request body may have at most 4096 bytes"},
        {"too large, said at once", "-H 'Expect: 100-continue' --expect100-timeout 60 --data-binary @big", 413,
         "a request body may have at most 4096 bytes"},
        {"broken form", "-d 'key=%zz'", 400, "the form body has a broken %-escape"},
        {"HTTP/1.0", "--http1.0 -d key=nosuch", 400, "no key is named nosuch"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string args = c.args;
        size_t at = args.find('@');
        // curl looks for an @ file in the current directory, so the test's root goes in after the
        // sign. The cases with -d have no file and stay as they are.
        if (at != std::string::npos) args.insert(at + 1, root + "/");
        Curl r = curl(root, port, "/api/key/tap", form + args);
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.trace;
        EXPECT_THAT(said(r.body), HasSubstr(c.said)) << c.what;
    }
    const std::string expect = form + "-H 'Expect: 100-continue' --expect100-timeout 60 --data-binary @" + root;
    Curl r = curl(root, port, "/api/key/tap", expect + "/form");
    // The client holds its body back until it is asked, so an acceptable length must be met with
    // the interim answer first.
    EXPECT_THAT(r.trace, HasSubstr("HTTP/1.1 100 Continue"));
    r = curl(root, port, "/api/key/tap", expect + "/big");
    // The announced length is already too large, so the final 413 has to come in place of the
    // interim answer.
    EXPECT_THAT(r.trace, ::testing::Not(HasSubstr("100 Continue"))) << "the body was asked for, not refused at once";
}

TEST_F(Emulator, AChunkedUploadPastTheLimitIsRefusedAndNeverKept) {
    start({"--no-server"});
    ASSERT_TRUE(get_json("/api/state").contains("power"));
    // The peak is measured and not the present size: memory that held the upload and was freed by
    // the end would not show in the latter.
    long before = vm_kib(pid, "VmHWM:");
    ASSERT_GT(before, 0);
    // 64 MiB, chunked: read to its end and dropped, then refused.
    std::string cmd = "head -c 67108864 /dev/zero | curl -sS -m 60 -o " + root + "/up.body -w '%{http_code}' " +
                      "-H 'Transfer-Encoding: chunked' --data-binary @- 'http://127.0.0.1:" + std::to_string(port) +
                      "/api/key/tap' > " + root + "/up.code 2>&1";
    // The status of a pipeline is that of its last command, here curl, which succeeds although the
    // answer is 413. Its error output goes to the same file as the code, so the exact comparison
    // below also shows that it had no complaint.
    EXPECT_EQ(0, system(cmd.c_str())) << read_file(root + "/up.code");
    EXPECT_EQ("413", read_file(root + "/up.code"));
    EXPECT_THAT(read_file(root + "/up.body"), HasSubstr("a request body may have at most 4096 bytes"));
    // At most 8 MiB more at the peak, against 64 MiB sent.
    EXPECT_LT(vm_kib(pid, "VmHWM:") - before, 8192) << "kiB at the peak";
    EXPECT_TRUE(get_json("/api/state").contains("power"));
}

TEST_F(Emulator, PipelinedRequestsAreAnsweredInOrder) {
    start({"--no-server"});
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Raw c(port);
    // All three requests leave in one write, so the later ones wait in the emulator while the
    // first is answered. They end in 200, 404 and 400, which lets the answers be told apart.
    ASSERT_TRUE(c.put("GET /api/keys HTTP/1.1\r\n" + host + "\r\nGET /nothing HTTP/1.1\r\n" + host +
                      "\r\nPOST /api/key/tap?key=nosuch HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"));
    std::string got = c.until("no key is named nosuch");
    size_t keys = got.find("HTTP/1.1 200 "), none = got.find("HTTP/1.1 404 "), bad = got.find("HTTP/1.1 400 ");
    // A text that is missing gives npos, the largest value, which would pass as the right side of
    // a comparison. With bad known to be found, each text that must come before the next one is
    // proved to be there as well.
    ASSERT_NE(std::string::npos, bad) << got;
    EXPECT_LT(keys, got.find("\"name\":\"hold\"")) << got;
    EXPECT_LT(got.find("\"name\":\"hold\""), none) << got;
    EXPECT_LT(none, got.find("nothing is at /nothing")) << got;
    EXPECT_LT(got.find("nothing is at /nothing"), bad) << got;
    // HTTP/1.0: answered, and the connection closed after.
    Raw old(port);
    ASSERT_TRUE(old.put("GET /api/state HTTP/1.0\r\n" + host + "\r\n"));
    // The text asked for does not occur, so this reads until the emulator closes the connection,
    // or for 5 s if it does not.
    got = old.until("no such thing: read to the end");
    EXPECT_THAT(got, HasSubstr(" 200 OK\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("}"));
    char b;
    // recv gives 0 once the peer has closed; on an open connection without data it would give -1.
    EXPECT_EQ(0, recv(old.fd, &b, 1, MSG_DONTWAIT)) << "still open";
}

TEST_F(Emulator, ASlowClientDelaysNoOther) {
    start({"--no-server"});
    // If the emulator did wait for the slow head, the other client would fail after 5 s with a
    // message naming the byte.
    http->set_read_timeout(5);
    // The slow client's head, a byte at a time; between two of its bytes
    // another client asks and is answered each time. A server that waited
    // for the slow head would never answer the other.
    std::string head = "GET /api/keys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // One connection for the whole head: the emulator has to keep what has arrived so far across
    // all the requests answered in between.
    Raw slow(port);
    for (size_t i = 0; i < head.size(); i++) {
        ASSERT_TRUE(slow.put(head.substr(i, 1)));
        ASSERT_TRUE(get_json("/api/state").contains("power")) << "after byte " << i;
    }
    EXPECT_THAT(slow.until("\"name\":\"hold\""), HasSubstr("\"name\":\"hold\""));
}

// At the limit, the connection that has owed its request longest gives way
// to the new one, however often it sends a byte.
TEST_F(Emulator, AtTheConnectionLimitTheOldestUnfinishedRequestGivesWay) {
    start({"--no-server"});
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 64; i++) {
        idle.push_back(std::make_unique<Raw>(port));
        ASSERT_GE(idle.back()->fd, 0);
        ASSERT_TRUE(idle.back()->put(i ? "" : "GET /api/state HTTP/1.1\r\n"));
    }
    std::vector<std::unique_ptr<Raw>> served;  // each kept open: the limit stays reached
    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE("new connection " + std::to_string(n));
        served.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(served.back()->put("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
        ASSERT_THAT(served.back()->until("}"), HasSubstr(" 200 OK"));
        EXPECT_TRUE(eventually([&] { return idle[(size_t)n - 1]->closed(); }));
        for (size_t i = (size_t)n; i < idle.size(); i++) EXPECT_FALSE(idle[i]->closed()) << "connection " << i;
    }
}

// When every connection is in the middle of a request (its head is in),
// none gives way, and the one past the limit is told why.
TEST_F(Emulator, ConnectionsPastTheLimitAreToldWhy) {
    start({"--no-server"});
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<std::unique_ptr<Raw>> busy;
    for (int i = 0; i < 64; i++) {
        busy.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(busy.back()->put("POST /api/key/tap HTTP/1.1\r\n" + host +
                                     "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
        ASSERT_THAT(busy.back()->until("\r\n\r\n"), HasSubstr(" 100 Continue")) << "connection " << i;
    }
    Raw more(port);
    ASSERT_TRUE(more.put("GET /api/state HTTP/1.1\r\n" + host + "\r\n"));
    std::string got = more.until("}");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 503 "));
    EXPECT_THAT(got, HasSubstr("at most 64 connections at once"));
    for (size_t i = 0; i < busy.size(); i++) EXPECT_FALSE(busy[i]->closed()) << "connection " << i;
    busy.clear();
    EXPECT_TRUE(eventually([&] { return get_json("/api/state").contains("power"); }));
}

// --- off this machine: the token ---

TEST_F(Emulator, AnAddressOtherMachinesReachNeedsTheToken) {
    start({"--bind", "0.0.0.0"});
    std::string out = read_file(root + "/emu.out"), p = std::to_string(port);
    std::string at = "uisvr-emu: the phone is at http://0.0.0.0:" + p + "/?token=";
    ASSERT_THAT(out, HasSubstr(at));
    // The token is the 32 characters after the address. The check below that they are hexadecimal
    // digits would fail if the address went on in another way.
    std::string token = out.substr(out.find(at) + at.size(), 32);
    ASSERT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef")) << token;
    // Browsers share cookies between all the ports of a host, so the port is part of the name; two
    // phones on one machine would otherwise overwrite each other's token.
    std::string cookie = "uisvr_emu_token_" + p;
    // Right in 31 of 32 digits, so a comparison that stopped early would let it in.
    std::string wrong = token.substr(0, 31) + (token[31] == '0' ? "1" : "0");  // one digit off
    // The cases fix where a token counts: in the Authorization header, with the scheme in either
    // case, or in the cookie of this port. In the address it opens the page but not the API. One
    // digit too many or too few is refused like a wrong one.
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
        const char *said;
    } cases[] = {
        {"/api/state", {}, 401, "open the address with ?token="},
        {"/api/state", {{"Authorization", "Bearer " + token}}, 200, "power"},
        {"/api/state", {{"Authorization", "bearer " + token}}, 200, "power"},
        {"/api/state", {{"Authorization", "Bearer " + token + "0"}}, 401, "token required"},
        {"/api/state", {{"Authorization", "Bearer " + token.substr(1)}}, 401, "token required"},
        {"/api/state", {{"Authorization", token}}, 401, "token required"},
        {"/api/state", {{"Cookie", "a=b; " + cookie + "=" + token}}, 200, "power"},
        {"/api/state", {{"Cookie", "uisvr_emu_token_1=" + token}}, 401, "token required"},
        {"/events", {}, 401, "token required"},
        {"/?token=" + wrong, {}, 401, "token required"},
        {"/api/state", {{"Authorization", "Bearer " + wrong}}, 401, "token required"},
        {"/api/state?token=" + token, {}, 401, "token required"},
        {"/", {{"Cookie", cookie + "=" + token}}, 200, "<html"},
        // The Host check comes first.
        {"/api/state", {{"Host", "attacker.example:" + p}, {"Authorization", "Bearer " + token}}, 403,
         "host not allowed"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http->Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(c.status, r->status) << c.path << ": " << r->body;
        EXPECT_THAT(said(r->body), HasSubstr(c.said)) << c.path;
        if (c.status == 401) {
            // HTTP requires a 401 to say how to authenticate, and clients rely on this header for
            // it.
            EXPECT_EQ("Bearer realm=\"uisvr-emu\"", r->get_header_value("WWW-Authenticate"));
        }
        // Checked for the successful answers too, so that neither the page nor the state hands the
        // token on.
        EXPECT_EQ(std::string::npos, r->body.find(token)) << c.path;
    }
    // The printed address sets the page's cookie, and leads to the page.
    auto r = http->Get(("/?token=" + token).c_str());
    ASSERT_TRUE(r);
    // The redirect leads to the plain address, so the token does not stay in the browser's address
    // line.
    EXPECT_EQ(303, r->status);
    EXPECT_EQ("/", r->get_header_value("Location"));
    // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict from requests that
    // other sites start.
    EXPECT_EQ(cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict", r->get_header_value("Set-Cookie"));
    // A change with the token passes on to the API.
    r = http->Post("/api/key/tap?key=nosuch", {{"Authorization", "Bearer " + token}}, "", "text/plain");
    ASSERT_TRUE(r);
    // 400 is the API's own complaint about the key name; had the token not been accepted, it would
    // be 401.
    EXPECT_EQ(400, r->status);
    // The token is written once, in the address, and nowhere else.
    ASSERT_TRUE(eventually([&] {
        auto s = http->Get("/api/state", {{"Authorization", "Bearer " + token}});
        // The wait for two frames gives the server time to start and write its output, so the
        // files searched below are not empty by accident.
        return s && has_members(parsed(s->body), {{"frames", 2}});
    }));
    out = read_file(root + "/emu.out");
    // The first and the last place are the same when the text occurs once. It cannot be missing
    // from both, because the token was cut from this same output.
    EXPECT_EQ(out.find(token), out.rfind(token));
    for (const char *f : {"/uisvr.out", "/uisvr.log"})
        EXPECT_EQ(std::string::npos, read_file(phone(f)).find(token)) << f;
}

TEST_F(Emulator, AGivenTokenIsRequiredAndNeverRepeated) {
    std::string p = std::to_string(port), token = "given-token_1.0~";
    // The emulator inherits the environment when it is started, so this has to come before start.
    // It is removed straight after, or the phones of later tests would ask for a token too.
    setenv("UISVR_EMU_TOKEN", token.c_str(), 1);
    start({"--no-server", "--bind", "localhost"});
    unsetenv("UISVR_EMU_TOKEN");
    EXPECT_THAT(read_file(root + "/emu.out"), HasSubstr("at http://localhost:" + p + "/?token=" + token + "\n"));
    auto r = http->Get("/api/state");
    ASSERT_TRUE(r);
    // The phone listens on the local name here, where other tests need no token: giving one is
    // enough to make it required.
    EXPECT_EQ(401, r->status);
    r = http->Get("/api/state", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    // One that cannot go into a cookie or an address as it is is refused,
    // and not repeated.
    std::string out = root + "/bad.out";
    // The single quotes keep the blank and the semicolon from the shell, so the emulator sees the
    // token whole and the refusal is its own.
    std::string cmd = std::string(EMU_BIN) + " --no-server --root " + root + "/other --token 'se cret;'";
    EXPECT_EQ(2, run_status(cmd + " > " + out + " 2>&1"));
    EXPECT_THAT(read_file(out), HasSubstr("a token has at most 256 letters, digits"));
    EXPECT_EQ(std::string::npos, read_file(out).find("se cret"));
}

// --- typing and waiting, as an application's test would ---

TEST_F(Emulator, TypesDigitsAndLettersAndWaitsForTheScreen) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; }));
    uiclient::Packet p;
    // Returns the text of the next finished input and passes over the other packets before it. The
    // two texts in brackets tell in a failure whether nothing came for 5 s or 100 packets without
    // an input did.
    auto typed = [&]() {
        for (int i = 0; i < 100; i++) {
            if (app.read(&p, 5000) != 1) return std::string("(nothing)");
            if (p.type == 'I') return p.payload;
        }
        return std::string("(no I)");
    };
    // Digits on a dialling prompt: # sends them.
    app.input("disp\n<MDial\n<i1\n<M\n");
    // The prompt must show before anything is typed, or the keys would go to the screen before it.
    ASSERT_TRUE(eventually([&] { return shown().find("Dial") != std::string::npos; }));
    // %23 is #, which in a form body has to be escaped. The request names no kind of entry, so the
    // answer tells which one the emulator chose from the prompt.
    auto r = http->Post("/api/type", "text=1001%23", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
    EXPECT_TRUE(has_members(parsed(r->body), {{"entry", "dtmf"}}));
    EXPECT_EQ("1001", typed());
    // Letters on a letter prompt, with the pauses a second letter on the
    // same key needs ("nn"), then OK.
    app.input("disp\n<MName\n<i1\n<S\n");
    app.input_method_alphabet();
    ASSERT_TRUE(eventually([&] { return shown().find("Name") != std::string::npos; }));
    r = http->Post("/api/type?text=Anna%20K.", "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
    // The letters are already on the screen when the request returns, so no repeated check is
    // needed and OK can follow at once.
    EXPECT_THAT(shown(), HasSubstr("Anna K."));
    EXPECT_EQ(200, post("/api/key/tap?key=OK"));
    EXPECT_EQ("Anna K.", typed());
    // Waiting: what shows now, what comes later, and what never comes.
    r = http->Get("/api/wait?text=Name&timeout_ms=2000");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    std::thread later([&] {
        // The pause lets the wait below start while the text is still missing; drawn at once, it
        // would be just another case of text that already shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        app.text("disp\n<MCalling 1001\n");
    });
    r = http->Get("/api/wait?text=Calling%201001&timeout_ms=10000");
    // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the program.
    later.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    EXPECT_TRUE(has_members(parsed(r->body), {{"text", "Extension 1001\nCalling 1001"}}));
    r = http->Get("/api/wait?text=Hung%20up&timeout_ms=300");
    ASSERT_TRUE(r);
    // Even when the time runs out the answer carries the screen's text, so a failed script can say
    // what was shown instead.
    EXPECT_EQ(408, r->status);
    EXPECT_TRUE(has_members(parsed(r->body), {{"text", "Extension 1001\nCalling 1001"}}));
    EXPECT_THAT(said(r->body), HasSubstr("did not show \"Hung up\""));
}

// Requests one after another, as a script makes them, reach the
// application in that order through the client library: the keys of each
// type request in the order of its text, a release after its press even
// with other keys between them. The application reads only at the end, so
// the packets wait in the server's queue and arrive together.
TEST_F(Emulator, KeysReachTheApplicationInTheOrderTheyWereMade) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MKeys\n", "Keys"));
    for (const char *r : {"/api/type?text=2580", "/api/key/press?key=OK", "/api/key/tap?key=7",
                          "/api/key/release?key=OK", "/api/type?text=%2A13%23", "/api/key/tap?key=9"})
        ASSERT_EQ(200, post(r)) << r;
    std::string keys;
    uiclient::Packet p;
    // Twelve keys are due: 2580, then S, 7 and A, then *13#, then 9, which is 4 + 3 + 4 + 1. A
    // lost key ends the loop after 3 s and leaves a shorter string for the comparison.
    while (keys.size() < 12 && app.read(&p, 3000) == 1)
        if (p.type == 'K') keys += p.payload;
    EXPECT_EQ("2580S7A*13#9", keys);  // A: the release of OK
}

// --- uictl as the README and its manual page show it ---

namespace {

// The README's uictl examples by subcommand, for this root.
std::string readme_example(const std::string &sub, const std::string &root) {
    std::ifstream f(std::string(SOURCE_DIR) + "/README.md");
    // The blank at the end keeps a subcommand from matching a longer word that begins with it.
    std::string line, want = "uictl --root build/phone " + sub + " ";
    while (std::getline(f, line))
        if (line.compare(0, want.size(), want) == 0) {
            // Cuts off the remark behind the command; when there is none, find gives npos and the
            // line stays whole.
            line = line.substr(0, line.find("  #"));
            // Puts the built program and the test's phone in place of the README's first words and
            // keeps the rest unchanged, so it is the printed example that runs.
            return std::string(UICTL_BIN) + " --root " + root + line.substr(std::string("uictl --root build/phone").size());
        }
    // An empty string if the README has no such example; each caller checks for a word of the
    // example before running it.
    return "";
}

}  // namespace

TEST_F(Emulator, UictlScreensStayUntilAnsweredOrInterrupted) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MApp screen\n", "App screen"));
    std::string out = root + "/uictl.out";
    auto run_bg = [&](const std::string &cmd) {
        // With exec the shell turns into uictl, so the pid returned is uictl's own and a signal
        // sent to it does not stop at the shell.
        return spawn({"/bin/sh", "-c", "exec " + cmd}, out);
    };
    // True once, when the process has ended, because that call also reaps it. While it is false,
    // status is left unset.
    auto ended = [&](pid_t p, int *status) { return waitpid(p, status, WNOHANG) == p; };
    int status = 0;

    // text: stays, prints the keys, ends on Ctrl-C; the app's screen returns.
    std::string cmd = readme_example("text", root + "/phone");
    ASSERT_THAT(cmd, HasSubstr("Hello"));
    pid_t u = run_bg(cmd);
    ASSERT_TRUE(eventually([&] { return shown().find("Hello") != std::string::npos; })) << read_file(out);
    ASSERT_EQ(200, post("/api/key/tap?key=5"));
    ASSERT_TRUE(eventually([&] { return read_file(out).find("K 5\n") != std::string::npos; })) << read_file(out);
    EXPECT_THAT(shown(), HasSubstr("Hello"));
    // The key was printed and the screen stayed, so the command must still be running; otherwise
    // the signal below would go to a process that is gone.
    EXPECT_FALSE(ended(u, &status));
    kill(u, SIGINT);
    ASSERT_TRUE(eventually([&] { return ended(u, &status); }));
    // The application sent nothing new: the server goes back to its screen once uictl's connection
    // has ended.
    EXPECT_TRUE(eventually([&] { return shown().find("App screen") != std::string::npos; }));

    // menu: OK prints the chosen line and ends.
    cmd = readme_example("menu", root + "/phone");
    ASSERT_THAT(cmd, HasSubstr("Call log"));
    u = run_bg(cmd);
    ASSERT_TRUE(eventually([&] { return shown().find("1 Call log") != std::string::npos; }));
    ASSERT_EQ(200, post("/api/key/tap?key=S"));
    ASSERT_TRUE(eventually([&] { return ended(u, &status); })) << read_file(out);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("C 1 1 Call log\n", read_file(out));

    // input: the typed text, sent with OK, ends it.
    cmd = readme_example("input", root + "/phone");
    ASSERT_THAT(cmd, HasSubstr("--alphabet"));
    u = run_bg(cmd);
    ASSERT_TRUE(eventually([&] { return shown().find("Name") != std::string::npos; }));
    auto r = http->Post("/api/type?text=Bo", "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
    ASSERT_EQ(200, post("/api/key/tap?key=OK"));
    ASSERT_TRUE(eventually([&] { return ended(u, &status); })) << read_file(out);
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Only the end is compared, as the output may have other lines before the finished text.
    EXPECT_THAT(read_file(out), ::testing::EndsWith("I Bo\n"));

    // --no-wait leaves at once, and the app's screen is drawn again.
    EXPECT_EQ(0, run_status(std::string(UICTL_BIN) + " --root " + root + "/phone text --no-wait 'disp\\n<MGone\\n'"));
    EXPECT_TRUE(eventually([&] { return shown().find("App screen") != std::string::npos; }));
}

TEST_F(Emulator, UictlPictureMakesAndInstallsPhonePictures) {
    start();
    // A 320 x 40 PNG: the left half opaque red, the right half transparent.
    std::string png = root + "/in.png";
    // Four bytes a pixel, all zero: transparent black. The loops below then change the left half
    // and set its red and alpha bytes to 255, leaving the right half as it is.
    std::vector<uint8_t> px(320 * 40 * 4, 0);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 160; x++) {
            px[4 * (y * 320 + x)] = 255;
            px[4 * (y * 320 + x) + 3] = 255;
        }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 320;
    img.height = 40;
    img.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&img, png.c_str(), 0, px.data(), 0, nullptr));
    std::string uictl = UICTL_BIN;
    std::string out = root + "/title.bmp";
    EXPECT_EQ(0, run_status(uictl + " picture " + png + " " + out + " --for title > " + root + "/p.out"));
    auto bmp = read_bytes(out);
    ASSERT_EQ(54u + 160 * 18 * 3, bmp.size());
    EXPECT_EQ('B', bmp[0]);
    // Offsets 18 and 22 hold the low bytes of width and height in a BMP header; both numbers are
    // below 256, so one byte tells each.
    EXPECT_EQ(160, bmp[18]);
    EXPECT_EQ(18, bmp[22]);
    // Scaled to fill 160 x 18: the red half is 80 columns, the rest shows
    // the default title bar; the top row is stored first.
    auto pixel = [&](int x, int y) { return std::vector<int>{bmp[54 + 3 * (y * 160 + x) + 2], bmp[54 + 3 * (y * 160 + x) + 1], bmp[54 + 3 * (y * 160 + x)]}; };
    EXPECT_EQ((std::vector<int>{255, 0, 0}), pixel(10, 0));
    // The width is halved, so 160 red columns become 80, numbered 0 to 79. This is the last of
    // them, in the last row.
    EXPECT_EQ((std::vector<int>{255, 0, 0}), pixel(79, 17));
    auto def = read_bytes(phone("/usr/etc/icon/title.bmp"));
    // Column 100 lies right of the red part. Its three bytes equal those of the phone's own title
    // picture, so the transparent half was laid over that and not over a plain colour.
    EXPECT_EQ(std::vector<uint8_t>(def.begin() + 54 + 3 * 100, def.begin() + 54 + 3 * 101),
              std::vector<uint8_t>(bmp.begin() + 54 + 3 * 100, bmp.begin() + 54 + 3 * 101));
    // Installed as the wallpaper, it shows after the wallpaper command.
    EXPECT_EQ(0, run_status(uictl + " picture " + png + " --for wallpaper --contain --install " + root + "/phone > " +
                            root + "/p.out"));
    EXPECT_THAT(read_file(root + "/p.out"), HasSubstr("/usr/etc/icon/wallpaper.bmp: wallpaper, 160 x 128"));
    EXPECT_EQ(54u + 160 * 128 * 3, read_bytes(phone("/usr/etc/icon/wallpaper.bmp")).size());
    uiclient::Connection app;
    ASSERT_TRUE(eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; }));
    app.wallpaper();
    app.full_text("disp\n<MBranded\n");
    // The picture is fetched next, so the text has to be there first; it shows that the frame is
    // the one drawn after the wallpaper command.
    ASSERT_TRUE(eventually([&] { return shown().find("Branded") != std::string::npos; }));
    // --contain: 160 x 20 in the middle of 160 x 128, red on the left.
    std::string shot = get("/api/frame.png");
    png_image rd{};
    rd.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&rd, shot.data(), shot.size()));
    // Reading the head fills in the format of the file, so the wanted one is set after it and
    // before the pixels are read. Three bytes a pixel is what the buffer below is sized for.
    rd.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> frame(160 * 128 * 3);
    ASSERT_TRUE(png_image_finish_read(&rd, nullptr, frame.data(), 0, nullptr));
    // The 20 rows of the picture lie at (128 - 20) / 2 = 54 to 73, so row 64 is inside it and
    // column 5 in its red half.
    EXPECT_EQ(255, frame[3 * (64 * 160 + 5)]);  // red, in 6 bits 63
    EXPECT_EQ(0, frame[3 * (64 * 160 + 5) + 1]);
    // The phone keeps it when the emulator starts again.
    auto installed = read_bytes(phone("/usr/etc/icon/wallpaper.bmp"));
    stop();
    start();
    // Laying out the files at the second start must not put the default wallpaper back over the
    // installed one.
    EXPECT_EQ(installed, read_bytes(phone("/usr/etc/icon/wallpaper.bmp")));
    // Errors name the file and the reason.
    EXPECT_EQ(1, run_status(uictl + " picture " + root + "/none.png " + out + " --for mute 2> " + root + "/p.err"));
    EXPECT_THAT(read_file(root + "/p.err"), HasSubstr("none.png: "));
    write_file(root + "/not.png", std::string("not a picture"));
    // A file that exists but holds no picture fails like a missing one, with 1; the unknown
    // purpose in the next run is a usage error, with 2.
    EXPECT_EQ(1, run_status(uictl + " picture " + root + "/not.png " + out + " --for mute 2> " + root + "/p.err"));
    EXPECT_EQ(2, run_status(uictl + " picture " + png + " " + out + " --for sideways 2> " + root + "/p.err"));
    EXPECT_THAT(read_file(root + "/p.err"), HasSubstr("startup, wallpaper, title, mute or call"));
}


// The README's example test of the demo, against make run's phone.
TEST_F(Emulator, ReadmeExampleTestPassesAgainstTheDemo) {
    std::ifstream f(std::string(SOURCE_DIR) + "/README.md");
    std::string line, script;
    bool in = false;
    while (std::getline(f, line)) {
        // The flag is set before the line is added and the closing fence is tested before it too,
        // so the script gets its first line and not the fence.
        if (line == "#!/bin/sh -e") in = true;
        if (in && line == "```") break;
        if (in) script += line + "\n";
    }
    // If the README's example is gone or begins differently, the script is empty, and an empty
    // script would succeed without testing anything.
    ASSERT_THAT(script, HasSubstr("/api/wait"));
    ASSERT_TRUE(write_file(root + "/example.sh", script));
    // The run-phone script starts further processes, so it gets a group of its own and killpg
    // below ends them together. Root and port are the fixture's, which lets get_json reach this
    // phone.
    pid_t run = spawn({"/usr/bin/env", "ROOT=" + root + "/phone", "PORT=" + std::to_string(port),
                       std::string(SOURCE_DIR) + "/scripts/run-phone", build_dir()},
                      root + "/run.out", true);
    ASSERT_GT(run, 0);
    std::string cmd = "PHONE=http://127.0.0.1:" + std::to_string(port) + " sh " + root + "/example.sh > " + root +
                      "/example.out 2>&1";
    bool up = eventually([&] { return has_members(get_json("/api/state"), {{"server", "running"}}); }, 15000);
    int status = up ? run_status(cmd) : -1;
    // The phone is stopped and reaped before the assertions, since a failed ASSERT would leave the
    // test with the processes still running. That is also why the start and the script's status
    // are kept in variables first.
    killpg(run, SIGTERM);
    waitpid(run, nullptr, 0);
    ASSERT_TRUE(up) << read_file(root + "/run.out");
    EXPECT_EQ(0, status) << read_file(root + "/example.out") << get("/api/text");
    EXPECT_THAT(read_file(root + "/example.out"), HasSubstr("the demo passed"));
}

}  // namespace
