/*
 * Keeps a virtual clock for one server at a time over a Unix stream socket. A thread accepts the
 * connection, sends the start time and an advance by zero, then reads fixed-size replies that move
 * the shown time on. Callers send further advances from their own threads and sleep on the
 * condition variable until that thread has counted the answer. One mutex guards the reading, the
 * connection and the counters both sides use; a second one lets advances through one by one.
 */
#include "clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "clock_message.h"
#include "peer.h"

ClockPeer::~ClockPeer() { stop(); }

bool ClockPeer::listen(const std::string &path, int64_t start_ms) {
    path_ = path;
    now_.now_ms = start_ms;
    listen_fd_ = listen_unix(path);
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ClockPeer::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        (void)!write(wake_[1], "x", 1);
        // mu_ is free again here: serve locks it on its way out, so joining with it held would
        // deadlock.
        thread_.join();
    }
    cv_.notify_all();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
        listen_fd_ = -1;
    }
    for (int &fd : wake_)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

void ClockPeer::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        // The byte stop wrote is never read, so when serve has left because of it, this poll still
        // sees it and the thread ends.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
    }
}

// One server, from its connection until it goes (or a newer one comes:
// the old one has then been stopped).
void ClockPeer::serve(int fd) {
    uint8_t m[CLOCK_MESSAGE_SIZE];
    {
        std::lock_guard<std::mutex> g(mu_);
        clock_encode(m, {CLOCK_START, now_.now_ms, 0});
        now_.next_due_ms = -1;
    }
    if (send(fd, m, sizeof m, MSG_NOSIGNAL) != (ssize_t)sizeof m) {
        close(fd);
        return;
    }
    // At once an advance by nothing: its answer says when the server's
    // first timer is due.
    clock_encode(m, {CLOCK_ADVANCE, 0, 0});
    if (send(fd, m, sizeof m, MSG_NOSIGNAL) != (ssize_t)sizeof m) {
        close(fd);
        return;
    }
    {
        // conn_fd_ is set only after both messages went out, so no caller's advance can overtake
        // them. The advance by nothing is number 1; a caller's first is number 2 and needs two
        // answers, so the answer to number 1 cannot end its wait.
        std::lock_guard<std::mutex> g(mu_);
        conn_fd_ = fd;
        connection_++;
        sent_ = 1;
        answers_ = 0;
    }
    cv_.notify_all();
    size_t got = 0;
    for (;;) {
        pollfd p[3] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (poll(p, 3, -1) < 0 && errno != EINTR) break;
        if (p[1].revents || p[2].revents) break;  // stopping, or a new server
        if (!p[0].revents) continue;
        ssize_t r = recv(fd, m + got, sizeof m - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
        if (got < sizeof m) continue;
        got = 0;
        clock_message c = clock_decode(m);
        std::lock_guard<std::mutex> g(mu_);
        if (c.op == CLOCK_TICK && c.a > now_.now_ms) now_.now_ms = c.a;
        if (c.op == CLOCK_IDLE) {
            if (c.a > now_.now_ms) now_.now_ms = c.a;
            now_.next_due_ms = c.b;
            answers_++;
            cv_.notify_all();
        }
    }
    {
        // Cleared under the lock before the close, because advance sends with mu_ held and must
        // not reach a closed or reused descriptor.
        std::lock_guard<std::mutex> g(mu_);
        conn_fd_ = -1;
        now_.next_due_ms = -1;
    }
    cv_.notify_all();
    close(fd);
}

ClockPeer::Result ClockPeer::advance(int64_t ms, int timeout_ms, Reading *out) {
    // Held throughout, since waiting on cv_ gives up mu_ and another advance could slip in.
    std::lock_guard<std::mutex> one(advancing_);
    std::unique_lock<std::mutex> l(mu_);
    Result result = NO_SERVER;
    int64_t target = -1;
    for (;;) {
        if (conn_fd_ < 0 && expected_) {
            cv_.wait_for(l, std::chrono::milliseconds(expect_within_ms_),
                         [&] { return stop_ || conn_fd_ >= 0 || !expected_; });
            if (conn_fd_ < 0 && expected_ && !stop_) result = NOT_CONNECTED;
        }
        if (conn_fd_ < 0 || stop_) break;
        // The server is idle here (one advance at a time), so the clock shows
        // its time. A server stopped on the way has gone part of the advance,
        // and the next one starts where it stood.
        if (target < 0) target = now_.now_ms + ms;
        // From 1000 an advance by 500 aims at 1500. If the server goes after a tick at 1200, the
        // next one is sent only the remaining 300.
        uint8_t m[CLOCK_MESSAGE_SIZE];
        clock_encode(m, {CLOCK_ADVANCE, std::max<int64_t>(0, target - now_.now_ms), 0});
        // A new server may connect and reset the counters before this thread wakes; the connection
        // number tells its answers from the old one's.
        uint64_t connection = connection_, want = ++sent_;
        bool sent = send(conn_fd_, m, sizeof m, MSG_NOSIGNAL) == (ssize_t)sizeof m;
        // A failed send is a server going: its end is waited for as well.
        bool answered = cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
            return stop_ || connection_ != connection || conn_fd_ < 0 || (sent && answers_ >= want);
        });
        if (sent && connection_ == connection && answers_ >= want) {
            result = ADVANCED;
            break;
        }
        if (!answered) {
            result = NO_ANSWER;
            break;
        }
        // The server went before it answered. Unless another is expected the result stays
        // NO_SERVER; otherwise the loop waits for the next one.
        if (!expected_) break;
    }
    if (out) *out = now_;
    return result;
}

void ClockPeer::expect_server(int within_ms) {
    {
        std::lock_guard<std::mutex> g(mu_);
        expected_ = true;
        expect_within_ms_ = within_ms;
    }
    cv_.notify_all();
}

void ClockPeer::expect_no_server() {
    {
        std::lock_guard<std::mutex> g(mu_);
        expected_ = false;
    }
    cv_.notify_all();
}

ClockPeer::Reading ClockPeer::reading() const {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
}

bool ClockPeer::connected() const {
    std::lock_guard<std::mutex> g(mu_);
    return conn_fd_ >= 0;
}

bool ClockPeer::wait_connected(int timeout_ms) {
    std::unique_lock<std::mutex> l(mu_);
    // stop ends the wait too, so the connection is tested once more.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return conn_fd_ >= 0 || stop_; }) &&
           conn_fd_ >= 0;
}
