// Device peers for tests and the development peer: an emulated display or
// GPIO driver that records every message and answers it, and a keypad that
// writes key codes.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_message.h"

enum { PEER_IOCTL = DRV_OP_IOCTL, PEER_WRITE = DRV_OP_WRITE };

struct DriverMessage {
    uint32_t op;
    uint32_t request;
    uint32_t length;  // bytes that followed the header
    // The argument block; for a write (a frame) only while it is handed to
    // the on_message hook: the record keeps the last frame alone.
    std::vector<uint8_t> payload;

    // The argument block as 32-bit words.
    std::vector<int32_t> words() const;
};

// A listening Unix stream socket at path, in place of what was there; -1
// when it cannot be had.
int listen_unix(const std::string &path);

class DriverPeer;
// The messages a driver saw, as "161:0,159,0,127" (request and argument
// words) and "W61440" (a write of that many bytes).
std::vector<std::string> request_trace(const DriverPeer &peer);

// Serves the emulated-driver protocol on a listening socket, one connection
// at a time, on a thread of its own.
class DriverPeer {
public:
    DriverPeer() = default;
    ~DriverPeer();
    DriverPeer(const DriverPeer &) = delete;
    DriverPeer &operator=(const DriverPeer &) = delete;

    bool listen(const std::string &path);
    void stop();

    // The messages so far (at most the newest MESSAGES_KEPT of them).
    std::vector<DriverMessage> messages() const;
    enum { MESSAGES_KEPT = 1 << 16 };
    void clear();
    // Frames written so far and the last of them.
    size_t frames() const;
    std::vector<uint8_t> last_frame() const;
    bool connected() const;

    // Answer matching messages with -1 and err; times -1: from now on.
    void fail(uint32_t op, uint32_t request, int err, int times = -1);
    void fail_clear();
    // Close the connection, as a driver that went away would.
    void hang_up();
    // How the next message is answered: not at all, with 4 of the 8 reply
    // bytes, or in full after delay_ms. The ones after it are answered as
    // usual.
    enum Answer { ANSWER_NEVER, ANSWER_SHORT, ANSWER_LATE };
    void misanswer(Answer how, int delay_ms = 0);
    // A slow driver: every message answered only after delay_ms (0: at once).
    void answer_after(int delay_ms);
    // Called for every message after it is recorded (from the peer thread).
    void on_message(void (*fn)(const DriverMessage &, void *), void *ctx);

private:
    void run();
    bool serve_one(int fd);

    struct Failure {
        uint32_t op, request;
        int err, times;
    };
    mutable std::mutex mu_;
    std::vector<DriverMessage> log_;
    std::vector<uint8_t> last_frame_;
    size_t frames_ = 0;
    std::vector<Failure> failures_;
    void (*hook_)(const DriverMessage &, void *) = nullptr;
    void *hook_ctx_ = nullptr;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int wake_[2] = {-1, -1};
    bool hang_up_ = false;
    int misanswer_ = -1;
    int misanswer_delay_ms_ = 0;
    int slow_ms_ = 0;
    std::thread thread_;
    std::string path_;
};

// The keypad driver: accepts the server's connection and writes key codes.
// Safe to use from several threads.
class KeypadPeer {
public:
    ~KeypadPeer();
    bool listen(const std::string &path);
    // Waits (a bounded time) for the server to connect, then writes the code;
    // a connection that has gone (a restarted server) is replaced first.
    bool send(uint8_t code, int timeout_ms = 5000);
    bool wait_connected(int timeout_ms = 5000);
    void hang_up();
    void stop();

private:
    bool accept_locked(int timeout_ms);
    std::mutex mu_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::string path_;
};
