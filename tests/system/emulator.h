// The emulated phone, started by a test on a root and a port of its own,
// and its HTTP API.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eventually.h"
#include "files.h"
#include "process.h"
#include "uiclient.h"

class Emulator : public ::testing::Test {
protected:
    std::string root;
    int port = 0;
    pid_t pid = -1;
    std::unique_ptr<httplib::Client> http;

    void SetUp() override {
        root = make_root("e");
        use_port(free_port(9000 + (getpid() % 3000)));
    }
    // The suites of several build trees run side by side on one machine: a
    // port is taken only when nothing listens on it, asked by connecting
    // (as the emulator asks; a probe that bound it could fail another).
    static int free_port(int from) {
        for (int i = 0; i < 3000; i++) {
            int p = 9000 + (from - 9000 + i) % 3000;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)p);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool refused = fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) < 0 && errno == ECONNREFUSED;
            if (fd >= 0) close(fd);
            if (refused) return p;
        }
        return from;
    }
    void use_port(int p) {
        port = p;
        http = std::make_unique<httplib::Client>("127.0.0.1", port);
        http->set_connection_timeout(2);
    }
    void TearDown() override {
        stop();
        remove_tree(root);
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        pid = -1;
    }
    void start(std::vector<std::string> extra = {}) {
        // The emulator names its address in this file once it holds the
        // port: until then an answer on the port may be another program's.
        std::string url_file = root + "/phone/tmp/uisvr-emu.url";
        for (int attempt = 0;; attempt++) {
            std::vector<std::string> args = {EMU_BIN, "--root", root + "/phone", "--port", std::to_string(port)};
            args.insert(args.end(), extra.begin(), extra.end());
            unlink(url_file.c_str());
            pid = spawn(args, root + "/emu.out");
            ASSERT_GT(pid, 0);
            bool ended = false;
            ASSERT_TRUE(eventually(
                [&] { return access(url_file.c_str(), F_OK) == 0 || (ended = waitpid(pid, nullptr, WNOHANG) == pid); },
                30000));
            if (!ended) break;
            // Taken since it was found free: another port.
            pid = -1;
            std::string said = read_file(root + "/emu.out");
            ASSERT_TRUE(attempt < 20 && said.find("Address already in use") != std::string::npos) << said;
            use_port(free_port(port + 1));
        }
        ASSERT_TRUE(eventually([&] { return (bool)http->Get("/api/state"); }, 30000)) << read_file(root + "/emu.out");
    }
    std::string get(const std::string &path) {
        auto r = http->Get(path.c_str());
        return r && r->status == 200 ? r->body : "";
    }
    // An application connected to the phone with its text screen on the
    // display, once /api/text reads back `shown`.
    bool app_showing(uiclient::Connection &app, const std::string &markup, const std::string &shown) {
        if (!eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; })) return false;
        app.text(markup);
        return eventually([&] { return get("/api/text").find(shown) != std::string::npos; });
    }
    int post(const std::string &path) {
        auto r = http->Post(path.c_str(), "", "text/plain");
        return r ? r->status : -1;
    }
    std::string phone(const char *p) { return root + "/phone" + p; }
};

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
