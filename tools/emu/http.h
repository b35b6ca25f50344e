// The emulator's HTTP: libmicrohttpd, driven from one poll loop in one
// thread through its epoll descriptor. The library reads and writes the
// connections (request heads, chunked bodies, 100-continue, keep-alive,
// pipelining, timeouts); what is decided about a request is in api.h. A long
// request (an event stream, a wait for the screen, a key sequence) is a
// suspended connection, so none holds the loop or a thread, and no number
// of them can starve the rest.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"

struct MHD_Daemon;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds, listens and starts serving; false with the errno and a reason
    // when it cannot.
    bool listen(const std::string &bind, int port, std::string *why);
    // Only this machine reaches the address served.
    bool loopback() const { return loopback_; }
    // Every request must show this token from now on.
    void require_token(const std::string &token) { access_.token = token; }

    HttpLimits limits;
    // Called in the loop for each request that passed the checks. The
    // handler answers with respond() now or later, or makes it a stream.
    std::function<void(const HttpRequest &)> on_request;
    // Called in the loop after wake() and whenever it asked to be; returns
    // the milliseconds until it wants to be called again (or -1: no need).
    std::function<int()> on_tick;

    void respond(uint64_t id, const HttpResponse &r);
    // Answers with an event stream; false (and a 503 is sent) when there
    // are limits.streams streams already.
    bool start_stream(uint64_t id);
    void stream_send(uint64_t id, const std::string &data);
    std::vector<uint64_t> streams() const;
    bool open(uint64_t id) const;  // the request still waits for its answer

    // Runs until stop(); thread-safe: wake(), stop().
    void run();
    void wake();
    void stop();

    struct Conn;

private:
    friend struct HttpGlue;
    void resume(Conn &c);

    MHD_Daemon *daemon_ = nullptr;
    int wake_[2] = {-1, -1};
    bool loopback_ = false;
    Access access_;
    std::vector<Conn *> conns_;
    std::map<uint64_t, Conn *> by_id_;
    uint64_t next_id_ = 1;
    // Taken up by the library only in its next run: a connection closed (at
    // its limit it listens again then), or one resumed.
    bool closed_ = false, resumed_ = false;
    char error_[256] = "";
    bool stopping_ = false;
    std::mutex stop_mu_;
    bool stop_asked_ = false;
};
