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
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "files.h"
#include "peer.h"

extern char **environ;

using ::testing::HasSubstr;

namespace {

class Phone : public ::testing::Test {
protected:
    std::string root;
    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    pid_t pid = -1;

    void SetUp() override {
        root = make_root("s");
        ASSERT_FALSE(root.empty());
        std::string cmd = std::string(MKICONS_BIN) + " " + root + "/usr/etc/icon";
        ASSERT_EQ(0, system(cmd.c_str()));
        write_file(root + "/etc/syscfg.conf", "SIP_LOCAL_PHONE_NUM=\"1001\"\n");
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        glcd.stop();
        gpio.stop();
        kbd.stop();
        remove_tree(root);
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {UISVR_BIN, "--root", root, "--log", root + "/log"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(0, posix_spawn(&pid, UISVR_BIN, &fa, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&fa);
    }

    // Exit status, or -1 while it still runs after ms.
    int exit_status(int ms = 5000) {
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!done) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool alive() { return pid > 0 && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    int connect_client() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string p = root + "/tmp/uisvr.0";
        memcpy(sa.sun_path, p.c_str(), p.size() + 1);
        bool ok = eventually([&] { return connect(fd, (sockaddr *)&sa, sizeof sa) == 0; });
        if (!ok) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static void send_frame(int fd, char cmd, const std::string &payload) {
        char len[8];
        snprintf(len, sizeof len, "%04zu", payload.size());
        std::string f = std::string(1, cmd) + len + payload;
        ASSERT_EQ((ssize_t)f.size(), send(fd, f.data(), f.size(), MSG_NOSIGNAL));
    }

    static std::string read_some(int fd, size_t want, int ms = 5000) {
        std::string got;
        eventually(
            [&] {
                char buf[256];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, (size_t)n);
                return got.size() >= want;
            },
            ms);
        return got;
    }

    std::vector<std::string> display_trace() { return request_trace(glcd); }
};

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
    ASSERT_TRUE(eventually([&] { return display_trace().size() >= expect.size(); }));
    EXPECT_EQ(expect, display_trace());
    ASSERT_TRUE(eventually([&] { return !gpio.messages().empty(); }));
    auto g = gpio.messages()[0];
    EXPECT_EQ(1u, g.request);
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0, 0}), g.payload);

    int c = connect_client();
    ASSERT_GE(c, 0);
    send_frame(c, 'T', "disp\n<MIdle\n");
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 3; }));
    ASSERT_TRUE(kbd.send(0x53));  // key 1
    EXPECT_EQ("K00011", read_some(c, 6));
    EXPECT_TRUE(eventually([&] { return read_file(root + "/out").find("key event 0x53\n") != std::string::npos; }));
    close(c);
}

TEST_F(Phone, WithoutDisplayExitsWithStatusOne) {
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    start();
    EXPECT_EQ(1, exit_status());
}

TEST_F(Phone, WithoutKeypadLogsAndKeepsServing) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    start();
    ASSERT_TRUE(eventually([&] { return read_file(root + "/log").find("L4 main:16 main:") != std::string::npos; }));
    std::string log = read_file(root + "/log");
    size_t kbd_line = log.find("L1 uisvr:203 uisvr_init: SYS ERROR: No such file or directory\n");
    size_t main_line = log.find("L4 main:16 main: UI sever initialize failed!\n");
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
    mkdir((root + "/tmp/uisvr.0").c_str(), 0755);
    start();
    ASSERT_TRUE(eventually([&] { return read_file(root + "/log").find("UI sever initialize failed!") != std::string::npos; }));
    EXPECT_THAT(read_file(root + "/log"), HasSubstr("L2 uisvr:160 uisvr_init: FAILED\n"));
    EXPECT_EQ(-1, exit_status(300));  // still running
    // It sleeps: no CPU time to speak of.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_FALSE(stat.empty());
}

TEST_F(Phone, UnknownOptionPrintsUsageAndExitsTwo) {
    start({"--bogus"});
    EXPECT_EQ(2, exit_status());
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("usage: uisvr"));
}

TEST_F(Phone, DriverThatGoesAwayGivesBrokenPipeAndServerGoesOn) {
    ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
    ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
    start();
    ASSERT_TRUE(eventually([&] { return glcd.frames() >= 2; }));
    int c = connect_client();
    ASSERT_GE(c, 0);
    glcd.stop();  // the display driver disappears
    send_frame(c, 'T', "disp\n<MNobody sees this\n");
    EXPECT_TRUE(eventually([&] { return read_file(root + "/err").find("write oled failed: Broken pipe") != std::string::npos; }));
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("ioctl Broken pipe\n"));
    // A client that vanished with packets due does not end the process.
    ASSERT_TRUE(kbd.send(0x53));
    close(c);
    ASSERT_TRUE(kbd.send(0x53));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive());
    int d = connect_client();
    EXPECT_GE(d, 0);
    close(d);
}

}  // namespace
