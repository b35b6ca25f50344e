// The emulator's HTTP: libmicrohttpd, driven from one poll loop in one
// thread through its epoll descriptor. The library reads and writes the
// connections (request heads, chunked bodies, 100-continue, keep-alive,
// pipelining, timeouts); what is decided about a request is in api.h. A long
// request (an event stream, a wait for the screen, a key sequence) is a
// suspended connection, so none holds the loop or a thread, and no number
// of them can starve the rest. Nor can connections that never finish their
// request: each has limits.request_ms to send it whole, and when all places
// are taken the one that has owed its request longest gives its place up.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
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
    // when it cannot. Every request must show the token, when there is one;
    // when another machine can reach the address, one is made if none is given.
    bool listen(const std::string &bind, int port, std::string &token, std::string *why);

    HttpLimits limits;
    // Called in the loop for each request that passed the checks. The
    // handler answers with respond() now or later, or makes it a stream.
    std::function<void(const HttpRequest &)> on_request;
    // Called in the loop after wake() and whenever it asked to be; returns
    // the milliseconds until it wants to be called again (or -1: no need).
    std::function<int()> on_tick;

    void respond(uint64_t id, const HttpResponse &r);
    bool open(uint64_t id) const;  // the request still waits for its answer
    // The same, and its client has not left: asked of the socket now, not
    // at the loop's next look.
    bool still_open(uint64_t id);
    // Answers with a stream of the type (server-sent events, or the page's
    // frames); false, and a 503 is sent, when there are limits.streams
    // already. Whenever its client can take more, the stream asks on_stream
    // for its next data ("" for nothing new; mark is the stream's own note
    // of what it was given), so none keeps a backlog.
    struct StreamMark {
        int kind = 0;          // what the stream carries, as start_stream() was told
        uint64_t version = ~0ull;
        int64_t at = 0;
        uint64_t frames = ~0ull;        // the number of the frame its reader holds
        std::vector<uint8_t> shown;     // that frame (none before the first)
    };
    bool start_stream(uint64_t id, const char *type, StreamMark mark);
    bool start_stream(uint64_t id) { return start_stream(id, "text/event-stream", StreamMark()); }
    std::function<std::string(StreamMark &)> on_stream;
    void wake_streams();  // asks every stream that has nothing for more
    int streams() const;

    // Runs until stop(), at once if stop() came first; thread-safe: wake(), stop().
    void run();
    void wake();
    void stop();

    struct Conn;

private:
    friend struct HttpGlue;
    void resume(Conn &c);
    Conn *answering(uint64_t id);
    void left(Conn &c);
    void shed(Conn &c);
    bool shed_oldest_head();
    int shed_late(int64_t now);

    MHD_Daemon *daemon_ = nullptr;
    int wake_;
    Access access_;
    std::vector<Conn *> conns_;
    std::map<uint64_t, Conn *> by_id_;  // the requests waiting for an answer
    uint64_t next_id_ = 1;
    bool again_ = false;  // the library has work for its next run, at once
    std::atomic<bool> stop_asked_{false};
};
