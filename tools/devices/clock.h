// The clock peer: the phone's clock when the server runs with
// --virtual-time (clock_message.h). It tells the server where the clock
// starts, moves it on when asked, and knows the time the server's clock
// shows and when its next timer is due. A restarted server (the phone
// rebooted) connects again and goes on from the time reached.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class ClockPeer {
public:
    ClockPeer() = default;
    ~ClockPeer();
    ClockPeer(const ClockPeer &) = delete;
    ClockPeer &operator=(const ClockPeer &) = delete;

    bool listen(const std::string &path, int64_t start_ms = 0);
    void stop();

    struct Reading {
        int64_t now_ms = 0;
        int64_t next_due_ms = -1;  // -1: no timer runs
    };
    // NOT_CONNECTED: a server was being started and did not connect in time.
    enum Result { ADVANCED, NO_SERVER, NO_ANSWER, NOT_CONNECTED };
    // Moves the clock on by ms and waits (at most timeout_ms of real time)
    // until the server is idle at the new time. One advance at a time.
    // While a server is expected it waits for one to connect, and an
    // advance whose server stopped on the way (the phone rebooted) goes on
    // with the rest of it on the next one.
    Result advance(int64_t ms, int timeout_ms, Reading *out);
    // Whether a server runs on this clock or is being started (the phone
    // boots): an advance meanwhile waits at most within_ms for it to
    // connect. Not expected, an advance without a server fails at once.
    void expect_server(int within_ms);
    void expect_no_server();
    // What the clock shows now, as far as the server has told.
    Reading reading() const;
    int64_t now_ms() const { return reading().now_ms; }
    bool connected() const;
    // Waits (a bounded time) for a server to connect.
    bool wait_connected(int timeout_ms);

private:
    void run();
    void serve(int fd);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::mutex advancing_;
    Reading now_;
    int conn_fd_ = -1;
    uint64_t connection_ = 0;  // counts the servers that connected
    uint64_t sent_ = 0;        // ADVANCEs sent on the connection
    uint64_t answers_ = 0;     // IDLE answers on it, one an ADVANCE, in order
    bool expected_ = false;    // a server runs or is being started
    int expect_within_ms_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    bool stop_ = false;
    std::thread thread_;
    std::string path_;
};
