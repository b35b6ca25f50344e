// The emulated phone, started by a test on a root and a port of its own,
// and its HTTP API.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver_message.h"
#include "eventually.h"
#include "files.h"
#include "process.h"
#include "uiclient.h"
#include "unix_address.h"

using Json = nlohmann::json;

// An answer's body as JSON; null when it is none.
inline Json parsed(const std::string &body) {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// Whether j has every member of want, each with want's value.
inline ::testing::AssertionResult has_members(const Json &j, const Json &want) {
    for (auto &[name, value] : want.items())
        if (!j.is_object() || !j.contains(name) || j[name] != value)
            return ::testing::AssertionFailure() << "no \"" << name << "\": " << value.dump() << " in " << j.dump();
    return ::testing::AssertionSuccess();
}

// Whether the array list has an item with the members of want.
inline ::testing::AssertionResult has_item(const Json &list, const Json &want) {
    if (list.is_array())
        for (auto &item : list)
            if (has_members(item, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no item with " << want.dump() << " in " << list.dump();
}

// Whether a screen's JSON (GET /api/text) has a line with the members of want.
inline ::testing::AssertionResult has_line(const Json &screen, const Json &want) {
    return has_item(screen.is_object() ? screen.value("lines", Json()) : Json(), want);
}

// What an answer says, for tables of answers to look in: an error's
// "error: reason", the names of the members of any other JSON answer, the
// text of one that is no JSON (a page).
inline std::string said(const std::string &body) {
    Json j = parsed(body);
    if (!j.is_object()) return j.is_null() ? body : j.dump();
    if (j.contains("error") && j.contains("reason"))
        return j["error"].get<std::string>() + ": " + j["reason"].get<std::string>();
    std::string names;
    for (auto &[name, value] : j.items()) names += (names.empty() ? "" : " ") + name;
    return names;
}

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
    Json get_json(const std::string &path) { return parsed(get(path)); }
    // What the display shows, a line a line (GET /api/text's "text").
    std::string shown() {
        Json t = get_json("/api/text");
        return t.is_object() && t["text"].is_string() ? t["text"].get<std::string>() : "";
    }
    // An application connected to the phone with its text screen on the
    // display, once /api/text reads back `text`.
    bool app_showing(uiclient::Connection &app, const std::string &markup, const std::string &text) {
        if (!eventually([&] { return app.connect(phone("/tmp/uisvr.0")) == 0; })) return false;
        app.text(markup);
        return eventually([&] { return shown().find(text) != std::string::npos; });
    }
    int post(const std::string &path) {
        auto r = http->Post(path.c_str(), "", "text/plain");
        return r ? r->status : -1;
    }
    std::string phone(const char *p) { return root + "/phone" + p; }
};

// A client that speaks HTTP byte by byte, as the test writes it.
// A process's resident memory, KiB; -1 when it cannot be read.
inline long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return -1;
}

// Reads fd until cond(what came) holds, the peer closes, or ms pass.
template <class F>
std::string read_until(int fd, F cond, int ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond(got) && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char b[65536];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, (size_t)n);
    }
    return got;
}

struct Raw {
    int fd = -1;
    Raw(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Raw() {
        if (fd >= 0) close(fd);
    }
    bool put(const std::string &s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
    // Reads until want is in what came, the peer closes, or ms pass.
    std::string until(const std::string &want, int ms = 5000) {
        return read_until(fd, [&](const std::string &got) { return got.find(want) != std::string::npos; }, ms);
    }
    // Whether the peer has closed: what it sent before is read and dropped.
    bool closed() {
        char b[4096];
        for (;;) {
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
};

// Speaks the driver protocol as the server would.
struct Driver {
    int fd = -1;
    explicit Driver(const std::string &path) {
        sockaddr_un sa;
        if (unix_address(path.c_str(), &sa) < 0) return;
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Driver() {
        if (fd >= 0) close(fd);
    }
    int32_t call(uint32_t op, uint32_t req, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> m(DRV_HEAD_SIZE + payload.size());
        drv_encode_head(m.data(), drv_head{op, req, (uint32_t)payload.size()});
        if (!payload.empty()) memcpy(&m[DRV_HEAD_SIZE], payload.data(), payload.size());
        if (write(fd, m.data(), m.size()) != (ssize_t)m.size()) return -999;
        uint8_t reply[DRV_ANSWER_SIZE];
        if (read(fd, reply, sizeof reply) != (ssize_t)sizeof reply) return -999;
        return drv_decode_answer(reply).result;
    }
    int32_t ioctl(uint32_t req, std::vector<int32_t> words) {
        std::vector<uint8_t> p(words.size() * 4);
        for (size_t i = 0; i < words.size(); i++) drv_put32(&p[4 * i], (uint32_t)words[i]);
        return call(DRV_OP_IOCTL, req, p);
    }
};
