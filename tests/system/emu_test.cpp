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

#include "files.h"
#include "uiclient.h"

extern char **environ;

using ::testing::HasSubstr;

namespace {

template <class F>
bool eventually(F cond, int ms = 8000) {
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

class Emulator : public ::testing::Test {
protected:
    std::string root;
    int port = 0;
    pid_t pid = -1;
    std::unique_ptr<httplib::Client> http;

    void SetUp() override {
        root = make_root("e");
        port = 9000 + (getpid() % 3000);
        http = std::make_unique<httplib::Client>("127.0.0.1", port);
        http->set_connection_timeout(2);
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        remove_tree(root);
    }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {EMU_BIN, "--root", root + "/phone", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args, root + "/emu.out");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return (bool)http->Get("/api/state"); })) << read_file(root + "/emu.out");
    }
    std::string get(const std::string &path) {
        auto r = http->Get(path.c_str());
        return r && r->status == 200 ? r->body : "";
    }
    int post(const std::string &path) {
        auto r = http->Post(path.c_str(), "", "text/plain");
        return r ? r->status : -1;
    }
    std::string phone(const char *p) { return root + "/phone" + p; }
};

TEST_F(Emulator, LaysOutThePhonesFileSystem) {
    start({"--no-server"});
    struct stat st;
    for (const char *f : {"/usr/etc/icon/startup.bmp", "/usr/etc/icon/wallpaper.bmp", "/usr/etc/icon/title.bmp",
                          "/usr/etc/icon/mute.bmp", "/usr/etc/icon/call.bmp"})
        EXPECT_EQ(0, stat(phone(f).c_str(), &st)) << f;
    EXPECT_EQ(0, stat(phone("/usr/etc/icon/startup.bmp").c_str(), &st));
    EXPECT_EQ(54 + 160 * 128 * 3, st.st_size);
    EXPECT_EQ(0, stat(phone("/usr/etc/icon/title.bmp").c_str(), &st));
    EXPECT_EQ(54 + 160 * 18 * 3, st.st_size);
    EXPECT_THAT(read_file(phone("/etc/syscfg.conf")), HasSubstr("SIP_LOCAL_PHONE_NUM=\"1001\""));
    EXPECT_THAT(read_file(phone("/etc/syscfg.conf")), HasSubstr("BOOT_CYCLE_COUNTER="));
    for (auto [name, size] : {std::pair<const char *, off_t>{"/dev/syscfg", 65536}, {"/dev/hwinfo", 8192},
                              {"/dev/fla5", 262144}, {"/dev/fla6", 262144}, {"/dev/fla7", 524288}}) {
        ASSERT_EQ(0, stat(phone(name).c_str(), &st)) << name;
        EXPECT_EQ(size, st.st_size) << name;
    }
    ASSERT_EQ(0, stat(phone("/tmp/svcctl").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const char *s : {"/dev/glcd", "/dev/gpio", "/dev/kbd"}) {
        ASSERT_EQ(0, stat(phone(s).c_str(), &st)) << s;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << s;
    }
}

namespace {

// Speaks the driver protocol as the server would.
struct Driver {
    int fd = -1;
    explicit Driver(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) fd = -1;
    }
    ~Driver() {
        if (fd >= 0) close(fd);
    }
    int32_t call(uint32_t op, uint32_t req, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> m(12 + payload.size());
        uint32_t head[3] = {op, req, (uint32_t)payload.size()};
        memcpy(m.data(), head, 12);
        if (!payload.empty()) memcpy(&m[12], payload.data(), payload.size());
        if (write(fd, m.data(), m.size()) != (ssize_t)m.size()) return -999;
        int32_t reply[2];
        if (read(fd, reply, 8) != 8) return -999;
        return reply[0];
    }
    int32_t ioctl(uint32_t req, std::vector<int32_t> words) {
        std::vector<uint8_t> p(words.size() * 4);
        memcpy(p.data(), words.data(), p.size());
        return call(1, req, p);
    }
};

}  // namespace

TEST_F(Emulator, KeepsThePanelStateFromTheDriverTraffic) {
    start({"--no-server"});
    Driver glcd(phone("/dev/glcd")), gpio(phone("/dev/gpio"));
    ASSERT_GE(glcd.fd, 0);
    ASSERT_GE(gpio.fd, 0);
    EXPECT_EQ(0, glcd.ioctl(2, {1}));
    EXPECT_EQ(0, glcd.ioctl(14, {171, 74, 203}));
    std::vector<uint8_t> frame(61440, 0);
    for (size_t i = 0; i < frame.size(); i += 3) frame[i] = 63;  // all red
    EXPECT_EQ(61440, glcd.call(2, 0, frame));
    EXPECT_EQ(0, gpio.call(1, 1, {7, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_THAT(get("/api/state"), HasSubstr("\"power\":\"on\",\"dot_current\":\"bright\",\"backlight\":\"on\",\"frames\":1"));
    EXPECT_EQ(0, glcd.ioctl(14, {17, 17, 17}));
    EXPECT_THAT(get("/api/state"), HasSubstr("\"dot_current\":\"dim\""));
    EXPECT_EQ(0, glcd.ioctl(2, {0}));
    EXPECT_EQ(0, gpio.call(1, 1, {7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_THAT(get("/api/state"), HasSubstr("\"power\":\"off\",\"dot_current\":\"dim\",\"backlight\":\"off\""));
    // Another line is not the backlight.
    EXPECT_EQ(0, gpio.call(1, 1, {3, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_THAT(get("/api/state"), HasSubstr("\"backlight\":\"off\""));
    // The frame as PNG, at a scale.
    std::string png = get("/api/frame.png?scale=2");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ("\x89PNG", png.substr(0, 4));
    uint32_t w = (uint8_t)png[16] << 24 | (uint8_t)png[17] << 16 | (uint8_t)png[18] << 8 | (uint8_t)png[19];
    EXPECT_EQ(320u, w);
}

TEST_F(Emulator, ApiShowsTextAndSendsKeysToTheApplication) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; }));
    app.text("disp\n<MCalling 1001\n\nnotify\n<S Cancel\n");
    ASSERT_TRUE(eventually([&] { return get("/api/text").find("Calling 1001") != std::string::npos; }))
        << get("/api/text");
    std::string text = get("/api/text");
    EXPECT_THAT(text, HasSubstr("{\"text\":\"Extension 1001\",\"font\":\"SUN8x16\",\"x\":24,\"y\":0}"));
    EXPECT_THAT(text, HasSubstr("\"text\":\"Cancel\",\"font\":\"ProFont6x11\""));
    // A press and a release, by name and by code.
    EXPECT_EQ(200, post("/api/key/press?key=1"));
    EXPECT_EQ(200, post("/api/key/release?key=1"));
    EXPECT_EQ(200, post("/api/key/tap?code=0x11"));
    EXPECT_EQ(400, post("/api/key/tap?key=nosuch"));
    uiclient::Packet p;
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ('K', p.type);
    EXPECT_EQ("1", p.payload);
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("S", p.payload);
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("A", p.payload);  // the release of S has a symbol of its own
    EXPECT_THAT(get("/api/keys"), HasSubstr("\"name\":\"hold\""));
}

TEST_F(Emulator, RebootRequestRestartsTheServer) {
    start();
    ASSERT_TRUE(eventually([&] { return get("/api/state").find("\"frames\":2") != std::string::npos; }));
    int fd = open(phone("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(12, write(fd, "start reboot", 12));
    close(fd);
    ASSERT_TRUE(eventually([&] { return get("/api/state").find("\"restarts\":1") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] {
        std::string s = get("/api/state");
        return s.find("\"server\":\"running\"") != std::string::npos && s.find("\"power\":\"on\"") != std::string::npos;
    }));
    // The new server has the keypad.
    uiclient::Connection app;
    ASSERT_TRUE(eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; }));
    ASSERT_TRUE(eventually([&] { return post("/api/key/tap?key=5") == 200; }));
    uiclient::Packet p;
    ASSERT_EQ(1, app.read(&p, 3000));
    EXPECT_EQ("5", p.payload);
}

TEST_F(Emulator, UictlDrivesTheServer) {
    start();
    std::string uictl = UICTL_BIN;
    std::string sock = phone("/tmp/uisvr.0");
    ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }));
    auto run = [&](const std::string &args) {
        std::string cmd = uictl + " --socket " + sock + " " + args + " > " + root + "/uictl.out 2>&1";
        return WEXITSTATUS(system(cmd.c_str()));
    };
    EXPECT_EQ(0, run("text 'disp\\n<MHello uictl\\n'"));
    EXPECT_TRUE(eventually([&] { return get("/api/text").find("Hello uictl") != std::string::npos; }));
    EXPECT_EQ(0, run("menu '<ZMain menu\\n<Z<R1 Call log\\n<Z2 Settings'"));
    EXPECT_TRUE(eventually([&] { return get("/api/text").find("1 Call log") != std::string::npos; }));
    EXPECT_EQ(0, run("send B '\\x03\\x02'"));
    EXPECT_EQ(0, run("icon mute on"));
    EXPECT_EQ(0, run("display lock"));
    EXPECT_EQ(2, run("display sideways"));
    EXPECT_EQ(0, run("text --help"));
    EXPECT_THAT(read_file(root + "/uictl.out"), HasSubstr("usage: uictl text"));
    // listen: prints the key pressed through the API.
    std::string out = root + "/listen.out";
    pid_t l = spawn({uictl, "--socket", sock, "listen", "--count", "1", "--timeout", "5000"}, out);
    ASSERT_TRUE(eventually([&] { return post("/api/key/tap?key=7") == 200 && read_file(out).size() > 0; }));
    int status;
    waitpid(l, &status, 0);
    EXPECT_EQ("K 7\n", read_file(out));
}

}  // namespace
