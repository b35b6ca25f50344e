// A small HTTP/1.1 server for the emulator's page and API: one thread, one
// poll loop, every connection non-blocking. A long request (an event
// stream, a wait for the screen, a key sequence) holds no thread, so no
// number of them can starve the rest, and each buffer has a bound.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct HttpRequest {
    uint64_t id = 0;  // names the request in respond()
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::pair<std::string, std::string>> params;  // query, then a form body

    bool has_param(const std::string &name) const;
    std::string param(const std::string &name) const;  // "" when absent
    std::string header(const std::string &lower_name) const;
};

struct HttpResponse {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error": error, "reason": reason} with that status; extra is more JSON
// members (",\"valid\":[...]") or "".
HttpResponse http_error(int status, const std::string &error, const std::string &reason,
                        const std::string &extra = "");
std::string json_escape(const std::string &s);

struct HttpLimits {
    size_t head = 8192;         // request line and headers
    size_t body = 4096;         // a request body
    int connections = 64;
    int streams = 16;           // event streams at once
    size_t stream_backlog = 1 << 20;  // unsent bytes before a stream is dropped
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and listens; false with the errno and a reason when it cannot.
    bool listen(const std::string &bind, int port, std::string *why);
    // The Host names it answers to: name:port for 127.0.0.1, localhost, the
    // bind address and, when that is a wildcard, this machine's addresses.
    const std::vector<std::string> &hosts() const { return hosts_; }

    HttpLimits limits;
    // Called in the loop for each request that passed the checks. The
    // handler answers with respond() now or later, or makes it a stream.
    std::function<void(const HttpRequest &)> on_request;
    // Called in the loop after wake() and at least every tick_ms; returns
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

private:
    struct Conn;
    void accept_all();
    void on_readable(Conn &c);
    void on_writable(Conn &c);
    void parse(Conn &c);
    void finish(Conn &c, const HttpResponse &r, bool close_after);
    void close_conn(size_t i);
    bool host_allowed(const std::string &host) const;

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<std::string> hosts_;
    std::vector<Conn *> conns_;
    std::map<uint64_t, Conn *> by_id_;
    uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::mutex stop_mu_;
    bool stop_asked_ = false;
};
