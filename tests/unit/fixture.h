// The server in process on a temporary root, with fake drivers that record
// every request, a client helper and the virtual clock.
//
// Each test runs in a process of its own (ctest runs them so): the
// server's module state lives as long as the process, as on the phone.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "peer.h"
#include "platform.h"
#include "uiclient.h"
#include "unix_address.h"
#include "core/uisvr.h"

struct Packet {
    char type;
    std::string payload;
    bool operator==(const Packet &o) const { return type == o.type && payload == o.payload; }
};
inline std::ostream &operator<<(std::ostream &os, const Packet &p) {
    return os << p.type << '"' << p.payload << '"';
}

// Solid test pictures: easy to tell apart in a frame.
enum : uint32_t {
    STARTUP_COLOUR = 0x808080,
    WALLPAPER_COLOUR = 0x4080c0,
    TITLE_COLOUR = 0xc0c0c0,
    MUTE_COLOUR = 0xff00ff,
    CALL_COLOUR = 0x00ffff,
};

class Client {
public:
    explicit Client(const std::string &root) {
        sockaddr_un sa;
        if (unix_address((root + "/tmp/uisvr.0").c_str(), &sa) < 0) return;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, (sockaddr *)&sa, sizeof sa) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // A socket connected already (by another program, say).
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    bool ok() const { return fd_ >= 0; }
    // The server has closed its end: what it sent is read, then end of stream.
    bool closed_by_server() {
        packets();
        char byte;
        return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }
    int fd() const { return fd_; }
    void send_raw(const std::string &bytes) { ASSERT_EQ((ssize_t)bytes.size(), ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
    // A frame as the client library makes it; send_raw for any other bytes.
    void send(char cmd, const std::string &payload) {
        std::string frame = uiclient::frame(cmd, payload);
        ASSERT_FALSE(frame.empty()) << "no frame carries " << payload.size() << " bytes; send_raw sends them";
        send_raw(frame);
    }
    // Everything that has arrived, parsed into packets.
    std::vector<Packet> packets() {
        char buf[8192];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            pending_.append(buf, (size_t)n);
        }
        std::vector<Packet> out;
        uiclient_packet p;
        for (ssize_t n; (n = uiclient_frame_decode(pending_.data(), pending_.size(), &p)) > 0;) {
            out.push_back({(char)p.type, std::string(p.payload, p.len)});
            pending_.erase(0, (size_t)n);
        }
        return out;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

class ServerTest : public ::testing::Test {
public:
    std::string root;
    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    uisvr *srv = nullptr;
    std::string syscfg = "SIP_LOCAL_PHONE_NUM=\"1001\"\nUPTIME_COUNTER=\"123\"\nBOOT_CYCLE_COUNTER=\"45\"\n";
    bool with_glcd = true, with_gpio = true, with_kbd = true, with_fifo = true;
    static constexpr int64_t START_MS = 1000000;

    void SetUp() override {
        root = make_root("u");
        ASSERT_FALSE(root.empty());
        std::string icons = root + "/usr/etc/icon/";
        write_bmp(icons + "startup.bmp", 160, 128, [](int, int) { return STARTUP_COLOUR; });
        write_bmp(icons + "wallpaper.bmp", 160, 128, [](int, int) { return WALLPAPER_COLOUR; });
        write_bmp(icons + "title.bmp", 160, 18, [](int, int) { return TITLE_COLOUR; });
        write_bmp(icons + "mute.bmp", 16, 16, [](int, int) { return MUTE_COLOUR; });
        write_bmp(icons + "call.bmp", 16, 16, [](int, int) { return CALL_COLOUR; });
        for (auto [name, size] : {std::pair<const char *, size_t>{"syscfg", 65536}, {"hwinfo", 16384},
                                  {"fla5", 20000}, {"fla6", 8192}, {"fla7", 4096}})
            write_file(root + "/dev/" + name, std::string(size, '\xff'));
    }

    void TearDown() override {
        glcd.stop();
        gpio.stop();
        kbd.stop();
        remove_tree(root);
    }

    // Starts the server as main does; returns what uisvr_init returned.
    int Start(std::vector<std::string> extra_args = {}) {
        write_file(root + "/etc/syscfg.conf", syscfg);
        if (with_glcd) {
            EXPECT_TRUE(glcd.listen(root + "/dev/glcd"));
        }
        if (with_gpio) {
            EXPECT_TRUE(gpio.listen(root + "/dev/gpio"));
        }
        if (with_kbd) {
            EXPECT_TRUE(kbd.listen(root + "/dev/kbd"));
        }
        if (with_fifo) mkfifo((root + "/tmp/svcctl").c_str(), 0600);
        std::vector<std::string> args = {"uisvr", "--root", root, "--log", root + "/log"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        fw_clock_virtual(START_MS);
        app_init((int)args.size(), argv.data(), 0, "uisvr");
        int rc = uisvr_init();
        srv = (uisvr *)fw_context_of(uisvr_listen_callback);
        if (with_kbd && rc == 0) {
            EXPECT_TRUE(kbd.wait_connected());
        }
        pump();
        return rc;
    }

    // Runs loop passes until nothing is ready any more.
    void pump() {
        for (int i = 0; i < 10000 && app_run_once(0) > 0; i++) {
        }
    }

    void advance(int64_t ms) {
        fw_clock_advance(ms);
        pump();
    }

    // A key press (and release when release_too) through the keypad driver.
    void key(uint8_t code) {
        ASSERT_TRUE(kbd.send(code));
        pump();
    }
    void tap(uint8_t code) {
        key(code);
        key(code | 0x80);
    }

    std::string log() { return read_file(root + "/log"); }
    uiconn *fg() { return srv ? srv->conns : nullptr; }

    std::vector<std::string> display_trace() { return request_trace(glcd); }
    std::vector<std::string> gpio_trace() { return request_trace(gpio); }
};

// How often needle stands in hay (a log, captured output).
inline int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// A connected client once the server has accepted it.
#define CONNECT(name)        \
    Client name(root);       \
    ASSERT_TRUE(name.ok());  \
    pump()
