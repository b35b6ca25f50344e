#include "http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

const int REQUEST_MS = 10000;  // to send a whole request
const int IDLE_MS = 30000;     // an idle kept-alive connection, or one that reads nothing
const int DRAIN_MS = 2000;     // reading what a refused request still sends

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

const char *status_text(int s) {
    switch (s) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

std::string lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding, '+' as a blank; false on a broken escape.
bool url_decode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') {
            *out += ' ';
        } else if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            int h = hex_digit(in[i + 1]), l = hex_digit(in[i + 2]);
            if (h < 0 || l < 0) return false;
            *out += (char)(h << 4 | l);
            i += 2;
        } else {
            *out += in[i];
        }
    }
    return true;
}

bool parse_params(const std::string &s, std::vector<std::pair<std::string, std::string>> *params) {
    size_t at = 0;
    while (at < s.size()) {
        size_t amp = s.find('&', at);
        if (amp == std::string::npos) amp = s.size();
        std::string item = s.substr(at, amp - at), name, value;
        at = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (!url_decode(item.substr(0, eq), &name)) return false;
        if (eq != std::string::npos && !url_decode(item.substr(eq + 1), &value)) return false;
        params->push_back({name, value});
    }
    return true;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string with_port(const std::string &name, int port) { return name + ":" + std::to_string(port); }

std::string address_text(const sockaddr *sa) {
    char b[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in *)sa)->sin_addr, b, sizeof b);
        return b;
    }
    if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &((const sockaddr_in6 *)sa)->sin6_addr, b, sizeof b);
        return std::string("[") + b + "]";
    }
    return "";
}

}  // namespace

bool HttpRequest::has_param(const std::string &name) const {
    for (auto &p : params)
        if (p.first == name) return true;
    return false;
}

std::string HttpRequest::param(const std::string &name) const {
    for (auto &p : params)
        if (p.first == name) return p.second;
    return "";
}

std::string HttpRequest::header(const std::string &name) const {
    auto h = headers.find(name);
    return h == headers.end() ? "" : h->second;
}

std::string json_escape(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c == '\n') {
            o += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o;
}

HttpResponse http_error(int status, const std::string &error, const std::string &reason, const std::string &extra) {
    HttpResponse r;
    r.status = status;
    r.body = "{\"status\":" + std::to_string(status) + ",\"error\":\"" + json_escape(error) + "\",\"reason\":\"" +
             json_escape(reason) + "\"" + extra + "}";
    return r;
}

struct HttpServer::Conn {
    int fd = -1;
    std::string in, out;
    enum State { Reading, Pending, Stream, Closing, Draining } state = Reading;
    bool keep_alive = true;
    bool drain_after = false;  // refused with its body unread
    bool head_only = false;
    int64_t since = 0;         // the start of the current request, or of the state
    int64_t last_write = 0;
    uint64_t id = 0;
    size_t drained = 0;
};

HttpServer::HttpServer() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
    for (Conn *c : conns_) {
        if (c->fd >= 0) close(c->fd);
        delete c;
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

bool HttpServer::listen(const std::string &bind_addr, int port, std::string *why) {
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(bind_addr.c_str(), service.c_str(), &hints, &ai);
    if (rc != 0) {
        *why = gai_strerror(rc);
        errno = EADDRNOTAVAIL;
        return false;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = errno;
    if (fd >= 0) {
        // Lets a restarted emulator take its port back at once; unlike
        // SO_REUSEPORT it never lets a second one listen beside it.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0 || ::listen(fd, 64) < 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    std::string served = address_text(ai->ai_addr);
    bool wildcard = false;
    if (ai->ai_family == AF_INET) wildcard = ((sockaddr_in *)ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (ai->ai_family == AF_INET6) wildcard = IN6_IS_ADDR_UNSPECIFIED(&((sockaddr_in6 *)ai->ai_addr)->sin6_addr);
    freeaddrinfo(ai);
    if (fd < 0) {
        *why = strerror(err);
        errno = err;
        return false;
    }
    set_nonblocking(fd);
    listen_fd_ = fd;
    port_ = port;
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]", lower(bind_addr), served};
    ifaddrs *ifs = nullptr;
    if (wildcard && getifaddrs(&ifs) == 0) {
        for (ifaddrs *i = ifs; i; i = i->ifa_next)
            if (i->ifa_addr) names.push_back(address_text(i->ifa_addr));
        freeifaddrs(ifs);
    }
    for (auto &n : names) {
        if (n.empty()) continue;
        if (bind_addr.find(':') != std::string::npos && n == lower(bind_addr)) continue;  // bare IPv6
        std::string h = with_port(n, port);
        if (std::find(hosts_.begin(), hosts_.end(), h) == hosts_.end()) hosts_.push_back(h);
        if (port == 80 && std::find(hosts_.begin(), hosts_.end(), n) == hosts_.end()) hosts_.push_back(n);
    }
    return true;
}

bool HttpServer::host_allowed(const std::string &host) const {
    std::string h = lower(host);
    return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

void HttpServer::wake() {
    char c = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &c, 1);
}

void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(stop_mu_);
        stop_asked_ = true;
    }
    wake();
}

bool HttpServer::open(uint64_t id) const { return by_id_.count(id) != 0; }

std::vector<uint64_t> HttpServer::streams() const {
    std::vector<uint64_t> s;
    for (Conn *c : conns_)
        if (c->fd >= 0 && c->state == Conn::Stream) s.push_back(c->id);
    return s;
}

void HttpServer::finish(Conn &c, const HttpResponse &r, bool close_after) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + status_text(r.status) + "\r\n";
    head += "Content-Type: " + r.type + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (auto &h : r.headers) head += h.first + ": " + h.second + "\r\n";
    bool closing = close_after || !c.keep_alive;
    head += closing ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    c.out += head;
    if (!c.head_only) c.out += r.body;
    if (c.id) by_id_.erase(c.id);
    c.id = 0;
    c.state = closing ? Conn::Closing : Conn::Reading;
    c.since = now_ms();
}

void HttpServer::respond(uint64_t id, const HttpResponse &r) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Pending) return;
    Conn &c = *it->second;
    finish(c, r, false);
    if (c.state == Conn::Reading) parse(c);  // a request sent behind this one
}

bool HttpServer::start_stream(uint64_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Pending) return false;
    Conn &c = *it->second;
    if ((int)streams().size() >= limits.streams) {
        finish(c, http_error(503, "too many event streams",
                             "at most " + std::to_string(limits.streams) + " event streams are served at once"),
               true);
        return false;
    }
    c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    c.state = Conn::Stream;
    return true;
}

void HttpServer::stream_send(uint64_t id, const std::string &data) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Stream) return;
    Conn &c = *it->second;
    // A reader that has stopped reading loses its stream, not our memory.
    if (c.out.size() + data.size() > limits.stream_backlog) {
        c.out.clear();
        c.state = Conn::Closing;
        by_id_.erase(id);
        c.id = 0;
        shutdown(c.fd, SHUT_RDWR);
        return;
    }
    c.out += data;
}

void HttpServer::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if ((int)conns_.size() >= limits.connections) {
            HttpResponse r = http_error(503, "too many connections",
                                        "at most " + std::to_string(limits.connections) + " connections at once");
            std::string msg = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
            (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        Conn *c = new Conn;
        c->fd = fd;
        c->since = c->last_write = now_ms();
        conns_.push_back(c);
    }
}

void HttpServer::parse(Conn &c) {
    while (c.state == Conn::Reading && !c.in.empty()) {
        size_t end = c.in.find("\r\n\r\n");
        size_t head_len = end == std::string::npos ? c.in.size() : end;
        if (head_len > limits.head) {
            size_t line = c.in.find("\r\n");
            if (line == std::string::npos || line > limits.head)
                finish(c, http_error(414, "request line too long",
                                     "the request line may have at most " + std::to_string(limits.head) + " bytes"),
                       true);
            else
                finish(c, http_error(431, "headers too large",
                                     "the request head may have at most " + std::to_string(limits.head) + " bytes"),
                       true);
            c.in.clear();
            return;
        }
        if (end == std::string::npos) return;
        c.head_only = false;
        std::string head = c.in.substr(0, end);
        std::vector<std::string> lines;
        for (size_t at = 0; at <= head.size();) {
            size_t nl = head.find("\r\n", at);
            if (nl == std::string::npos) nl = head.size();
            lines.push_back(head.substr(at, nl - at));
            at = nl + 2;
        }
        HttpRequest req;
        auto bad = [&](const std::string &why) {
            c.in.clear();
            finish(c, http_error(400, "bad request", why), true);
        };
        // The request line: METHOD TARGET HTTP/1.x
        const std::string &rl = lines[0];
        size_t s1 = rl.find(' '), s2 = s1 == std::string::npos ? s1 : rl.find(' ', s1 + 1);
        if (s1 == std::string::npos || s2 == std::string::npos || rl.find(' ', s2 + 1) != std::string::npos)
            return bad("the request line is not METHOD TARGET HTTP/1.1");
        req.method = rl.substr(0, s1);
        std::string target = rl.substr(s1 + 1, s2 - s1 - 1), version = rl.substr(s2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("only HTTP/1.0 and HTTP/1.1 are spoken");
        if (target.empty() || target[0] != '/') return bad("the target must be a path");
        for (unsigned char ch : target)
            if (ch <= 0x20 || ch >= 0x7f) return bad("the target holds a control character");
        size_t q = target.find('?');
        req.path = target.substr(0, q);
        req.query = q == std::string::npos ? "" : target.substr(q + 1);
        for (size_t i = 1; i < lines.size(); i++) {
            const std::string &l = lines[i];
            size_t colon = l.find(':');
            if (colon == std::string::npos || colon == 0 || l[0] == ' ' || l[0] == '\t')
                return bad("a header line is not NAME: VALUE");
            std::string name = lower(l.substr(0, colon)), value = trim(l.substr(colon + 1));
            for (unsigned char ch : value)
                if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return bad("a header holds a control character");
            if (req.headers.count(name) && (name == "host" || name == "content-length"))
                return bad("the " + name + " header is given twice");
            req.headers[name] = value;
        }
        c.keep_alive = version == "HTTP/1.1" ? lower(req.header("connection")) != "close"
                                             : lower(req.header("connection")) == "keep-alive";
        c.head_only = req.method == "HEAD";
        if (!req.headers.count("host")) return bad("a Host header is required");
        if (!host_allowed(req.header("host"))) {
            c.in.clear();
            std::string names;
            for (auto &h : hosts_) names += (names.empty() ? "" : ", ") + h;
            finish(c, http_error(403, "host not allowed",
                                 "this emulator answers to " + names + " only, not to " + req.header("host")),
                   true);
            return;
        }
        if (req.headers.count("transfer-encoding")) {
            c.in.clear();
            finish(c, http_error(501, "transfer coding not taken",
                                 "send a request body with a Content-Length of at most " +
                                     std::to_string(limits.body) + " bytes"),
                   true);
            c.drain_after = true;
            return;
        }
        size_t body_len = 0;
        if (req.headers.count("content-length")) {
            const std::string &v = req.header("content-length");
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                return bad("the Content-Length is not a number");
            unsigned long long n = strtoull(v.c_str(), nullptr, 10);
            if (n > limits.body) {
                c.in.clear();
                finish(c, http_error(413, "request body too large",
                                     "a request body may have at most " + std::to_string(limits.body) + " bytes"),
                       true);
                c.drain_after = true;
                return;
            }
            body_len = (size_t)n;
        }
        if (c.in.size() < end + 4 + body_len) return;  // the body is still coming
        std::string body = c.in.substr(end + 4, body_len);
        c.in.erase(0, end + 4 + body_len);
        if (!parse_params(req.query, &req.params)) return bad("the query has a broken %-escape");
        std::string type = lower(req.header("content-type"));
        if (!body.empty() && type.compare(0, 33, "application/x-www-form-urlencoded") == 0 &&
            !parse_params(body, &req.params))
            return bad("the form body has a broken %-escape");
        // Pages elsewhere may send simple requests here; none of them may
        // change the phone.
        if (req.method != "GET" && req.method != "HEAD") {
            std::string origin = req.header("origin"), site = lower(req.header("sec-fetch-site"));
            bool same = true;
            if (req.headers.count("origin")) {
                same = false;
                for (auto &h : hosts_)
                    if (lower(origin) == "http://" + h) same = true;
            }
            if (req.headers.count("sec-fetch-site") && site != "same-origin" && site != "none") same = false;
            if (!same) {
                finish(c, http_error(403, "cross-origin request",
                                     "requests from other origins may not change the phone" +
                                         (origin.empty() ? std::string() : " (Origin " + origin + ")")),
                       false);
                continue;
            }
        }
        req.id = next_id_++;
        c.id = req.id;
        c.state = Conn::Pending;
        by_id_[req.id] = &c;
        if (on_request) on_request(req);
        else finish(c, http_error(500, "no handler", "the server has no request handler"), true);
    }
}

void HttpServer::on_readable(Conn &c) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // The client is gone (or has said all it will): nothing more to
            // answer once what is written has gone.
            if (c.state == Conn::Reading && c.out.empty()) {
                close(c.fd);
                c.fd = -1;
            } else if (c.state == Conn::Draining) {
                close(c.fd);
                c.fd = -1;
            } else {
                c.state = Conn::Closing;
            }
            return;
        }
        if (c.state == Conn::Draining) {
            c.drained += (size_t)n;
            continue;
        }
        if (c.state != Conn::Reading) return;
        c.in.append(buf, (size_t)n);
        if (c.in.size() == (size_t)n) c.since = now_ms();
        parse(c);
        if (c.state != Conn::Reading) return;
    }
}

void HttpServer::on_writable(Conn &c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.out.erase(0, (size_t)n);
        c.last_write = now_ms();
    }
    if (c.state == Conn::Closing) {
        if (c.drain_after) {
            // Read what the client still sends, so that it sees the answer
            // and not a reset; bounded in time, and nothing is kept.
            shutdown(c.fd, SHUT_WR);
            c.state = Conn::Draining;
            c.since = now_ms();
        } else {
            close(c.fd);
            c.fd = -1;
        }
    }
}

void HttpServer::close_conn(size_t i) {
    Conn *c = conns_[i];
    if (c->fd >= 0) close(c->fd);
    if (c->id) by_id_.erase(c->id);
    delete c;
    conns_.erase(conns_.begin() + (long)i);
}

void HttpServer::run() {
    int tick = on_tick ? on_tick() : -1;
    while (!stopping_) {
        std::vector<pollfd> p;
        p.push_back({wake_[0], POLLIN, 0});
        p.push_back({listen_fd_, POLLIN, 0});
        for (Conn *c : conns_) {
            short ev = POLLRDHUP;
            if (c->state == Conn::Reading || c->state == Conn::Draining) ev |= POLLIN;
            if (!c->out.empty() || c->state == Conn::Closing) ev |= POLLOUT;
            p.push_back({c->fd, ev, 0});
        }
        int timeout = 1000;
        if (tick >= 0 && tick < timeout) timeout = tick;
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char b[256];
            while (read(wake_[0], b, sizeof b) > 0) {
            }
            std::lock_guard<std::mutex> g(stop_mu_);
            if (stop_asked_) stopping_ = true;
        }
        if (p[1].revents) accept_all();
        int64_t now = now_ms();
        for (size_t i = 0; i < conns_.size() && i + 2 < p.size(); i++) {
            Conn &c = *conns_[i];
            short re = p[i + 2].revents;
            if (c.fd < 0) continue;
            if (re & (POLLERR | POLLNVAL)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (re & (POLLIN | POLLHUP | POLLRDHUP)) {
                if (c.state == Conn::Reading || c.state == Conn::Draining) {
                    on_readable(c);
                } else if (c.state == Conn::Pending || c.state == Conn::Stream) {
                    // Gone while it waited: its answer has no reader.
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
            }
            if (c.fd >= 0 && (re & POLLOUT)) on_writable(c);
            if (c.fd < 0) continue;
            bool slow = (c.state == Conn::Reading && !c.in.empty() && now - c.since > REQUEST_MS) ||
                        (c.state == Conn::Reading && c.in.empty() && now - c.since > IDLE_MS) ||
                        (c.state == Conn::Draining && (now - c.since > DRAIN_MS || c.drained > (64u << 20))) ||
                        (!c.out.empty() && now - c.last_write > IDLE_MS);
            if (slow) {
                close(c.fd);
                c.fd = -1;
            }
        }
        for (size_t i = conns_.size(); i-- > 0;)
            if (conns_[i]->fd < 0) close_conn(i);
        tick = on_tick ? on_tick() : -1;
    }
}
