#include "http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

const unsigned IDLE_S = 10;      // a connection that sends or takes nothing for this long is closed
const unsigned SPARE = 8;        // connections past the limit told so (503); more wait in the backlog
const size_t CONN_MEMORY = 32768;  // the library's buffers for one connection: a head fits

std::string with_port(const std::string &name, int port) { return name + ":" + std::to_string(port); }

std::string lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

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

bool is_loopback(const sockaddr *sa) {
    if (sa->sa_family == AF_INET) return (ntohl(((const sockaddr_in *)sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family != AF_INET6) return false;
    const in6_addr &a = ((const sockaddr_in6 *)sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

MHD_Result add_pair(void *to, MHD_ValueKind, const char *name, const char *value) {
    ((Pairs *)to)->push_back({name, value ? value : ""});
    return MHD_YES;
}

void add_headers(MHD_Response *m, const std::string &type, const Pairs &headers) {
    MHD_add_response_header(m, "Content-Type", type.c_str());
    MHD_add_response_header(m, "Cache-Control", "no-store");
    MHD_add_response_header(m, "X-Content-Type-Options", "nosniff");
    for (auto &h : headers) MHD_add_response_header(m, h.first.c_str(), h.second.c_str());
}

}  // namespace

// One connection, and the request it is serving (the library serves a
// connection's requests one after another).
struct HttpServer::Conn {
    Conn(MHD_Connection *m, int f, bool e) : mhd(m), fd(f), excess(e) {}
    MHD_Connection *mhd;
    int fd;
    bool excess;       // came while limits.connections were open
    std::string uri;   // the target of the request being read, as sent
    HttpRequest req;
    enum State { Idle, Body, Pending, Answered, Stream } state = Idle;
    bool refused = false;    // its body went past the limit: read on, never kept
    bool suspended = false;
    bool gone = false;       // the client left, or its stream fell behind
    HttpResponse answer;
    std::string out;         // stream data the library has not taken yet
};

// The library's callbacks.
struct HttpGlue {
    using Conn = HttpServer::Conn;

    static Conn *conn_of(MHD_Connection *mc) {
        return (Conn *)MHD_get_connection_info(mc, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context;
    }

    static void log(void *cls, const char *fmt, va_list ap) {
        // Kept for a failing start only: what a client provokes is no news.
        HttpServer &s = *(HttpServer *)cls;
        vsnprintf(s.error_, sizeof s.error_, fmt, ap);
    }

    static void connection(void *cls, MHD_Connection *mc, void **context, MHD_ConnectionNotificationCode code) {
        HttpServer &s = *(HttpServer *)cls;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            int fd = MHD_get_connection_info(mc, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
            *context = new Conn(mc, fd, (int)s.conns_.size() >= s.limits.connections);
            s.conns_.push_back((Conn *)*context);
            return;
        }
        Conn *c = (Conn *)*context;
        s.conns_.erase(std::find(s.conns_.begin(), s.conns_.end(), c));
        if (c->req.id) s.by_id_.erase(c->req.id);
        delete c;
        // At its connection limit the library takes its listening socket up
        // again only in a later run; one is due now.
        s.closed_ = true;
    }

    static void *uri(void *, const char *uri, MHD_Connection *mc) {
        conn_of(mc)->uri = uri;
        return nullptr;
    }

    static void completed(void *cls, MHD_Connection *, void **request, MHD_RequestTerminationCode) {
        HttpServer &s = *(HttpServer *)cls;
        Conn *c = (Conn *)*request;
        if (!c) return;
        s.by_id_.erase(c->req.id);
        c->req = HttpRequest();
        c->state = Conn::Idle;
        c->out.clear();
        *request = nullptr;
    }

    static MHD_Result queue(Conn &c, const HttpResponse &r) {
        MHD_Response *m =
            MHD_create_response_from_buffer(r.body.size(), (void *)r.body.data(), MHD_RESPMEM_MUST_COPY);
        add_headers(m, r.type, r.headers);
        MHD_Result ok = MHD_queue_response(c.mhd, (unsigned)r.status, m);
        MHD_destroy_response(m);
        return ok;
    }

    static ssize_t stream_read(void *cls, uint64_t, char *buf, size_t max) {
        Conn &c = *(Conn *)cls;
        if (c.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (c.out.empty()) {
            // Nothing to send: off the loop until stream_send() has some.
            MHD_suspend_connection(c.mhd);
            c.suspended = true;
            return 0;
        }
        size_t n = std::min(max, c.out.size());
        memcpy(buf, c.out.data(), n);
        c.out.erase(0, n);
        return (ssize_t)n;
    }

    static MHD_Result request(void *cls, MHD_Connection *mc, const char *, const char *method, const char *,
                              const char *data, size_t *size, void **request) {
        HttpServer &s = *(HttpServer *)cls;
        Conn &c = *conn_of(mc);
        if (!*request) {  // the head is in
            *request = &c;
            c.req = HttpRequest();
            c.req.method = method;
            c.req.target = c.uri;
            c.refused = c.gone = false;
            MHD_get_connection_values(mc, MHD_HEADER_KIND, add_pair, &c.req.headers);
            MHD_get_connection_values(mc, MHD_COOKIE_KIND, add_pair, &c.req.cookies);
            HttpResponse no = c.excess ? http_error(503, "too many connections",
                                                    "at most " + std::to_string(s.limits.connections) +
                                                        " connections at once")
                                       : check_head(c.req, s.access_, s.limits);
            if (c.excess) no.headers.push_back({"Connection", "close"});
            if (no.status) return queue(c, no);
            c.state = Conn::Body;
            return MHD_YES;
        }
        if (*size) {
            c.refused = c.refused || c.req.body.size() + *size > s.limits.body;
            if (c.refused) std::string().swap(c.req.body);
            else c.req.body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        if (c.state == Conn::Body) {  // the whole request is in
            if (c.refused)
                return queue(c, http_error(413, "request body too large",
                                           "a request body may have at most " + std::to_string(s.limits.body) +
                                               " bytes"));
            HttpResponse no = check_body(c.req, s.access_);
            if (no.status) return queue(c, no);
            c.req.id = s.next_id_++;
            s.by_id_[c.req.id] = &c;
            c.state = Conn::Pending;
            if (s.on_request) s.on_request(c.req);  // may answer at once
        }
        if (c.gone) return MHD_NO;
        if (c.state == Conn::Answered) return queue(c, c.answer);
        if (c.state == Conn::Stream) {
            MHD_Response *m = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, stream_read, &c, nullptr);
            add_headers(m, "text/event-stream", {});
            MHD_Result ok = MHD_queue_response(mc, 200, m);
            MHD_destroy_response(m);
            return ok;
        }
        // Off the loop until respond().
        MHD_suspend_connection(mc);
        c.suspended = true;
        return MHD_YES;
    }
};

HttpServer::HttpServer() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
    if (daemon_) {
        // The library must not be stopped with a connection suspended.
        for (Conn *c : conns_) {
            c->gone = true;
            resume(*c);
        }
        MHD_stop_daemon(daemon_);
    }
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
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    loopback_ = is_loopback(ai->ai_addr);
    freeaddrinfo(ai);
    if (fd < 0) {
        *why = strerror(err);
        errno = err;
        return false;
    }
    access_.port = port;
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]", lower(bind_addr), served};
    ifaddrs *ifs = nullptr;
    if (wildcard && getifaddrs(&ifs) == 0) {
        for (ifaddrs *i = ifs; i; i = i->ifa_next)
            if (i->ifa_addr) names.push_back(address_text(i->ifa_addr));
        freeifaddrs(ifs);
    }
    std::vector<std::string> &hosts = access_.hosts;
    for (auto &n : names) {
        if (n.empty()) continue;
        if (bind_addr.find(':') != std::string::npos && n == lower(bind_addr)) continue;  // bare IPv6
        std::string h = with_port(n, port);
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
        if (port == 80 && std::find(hosts.begin(), hosts.end(), n) == hosts.end()) hosts.push_back(n);
    }
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, HttpGlue::request, this,
        MHD_OPTION_EXTERNAL_LOGGER, HttpGlue::log, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, (unsigned)limits.connections + SPARE, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        CONN_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_S, MHD_OPTION_NOTIFY_CONNECTION, HttpGlue::connection,
        this, MHD_OPTION_NOTIFY_COMPLETED, HttpGlue::completed, this, MHD_OPTION_URI_LOG_CALLBACK, HttpGlue::uri,
        this, MHD_OPTION_END);
    if (!daemon_) {
        *why = error_[0] ? error_ : "the HTTP library did not start";
        close(fd);
        errno = EIO;
        return false;
    }
    return true;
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

void HttpServer::resume(Conn &c) {
    if (!c.suspended) return;
    c.suspended = false;
    MHD_resume_connection(c.mhd);
    resumed_ = true;
}

bool HttpServer::open(uint64_t id) const {
    auto it = by_id_.find(id);
    return it != by_id_.end() && !it->second->gone;
}

std::vector<uint64_t> HttpServer::streams() const {
    std::vector<uint64_t> s;
    for (Conn *c : conns_)
        if (c->state == Conn::Stream && !c->gone) s.push_back(c->req.id);
    return s;
}

void HttpServer::respond(uint64_t id, const HttpResponse &r) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Pending) return;
    Conn &c = *it->second;
    c.answer = r;
    c.state = Conn::Answered;
    resume(c);
}

bool HttpServer::start_stream(uint64_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Pending) return false;
    if ((int)streams().size() >= limits.streams) {
        HttpResponse r = http_error(503, "too many event streams",
                                    "at most " + std::to_string(limits.streams) + " event streams are served at once");
        r.headers.push_back({"Connection", "close"});
        respond(id, r);
        return false;
    }
    it->second->state = Conn::Stream;
    resume(*it->second);
    return true;
}

void HttpServer::stream_send(uint64_t id, const std::string &data) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->state != Conn::Stream) return;
    Conn &c = *it->second;
    // A reader that has stopped reading loses its stream, not our memory.
    if (c.out.size() + data.size() > limits.stream_backlog) {
        c.gone = true;
        std::string().swap(c.out);
    } else {
        c.out += data;
    }
    resume(c);
}

void HttpServer::run() {
    int tick = on_tick ? on_tick() : -1;
    int epoll_fd = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    while (!stopping_) {
        // The library's descriptors, and the suspended connections: it does
        // not watch those, and a client that leaves one must free its place.
        std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {epoll_fd, POLLIN, 0}};
        std::vector<Conn *> waiting;
        for (Conn *c : conns_)
            if (c->suspended) {
                p.push_back({c->fd, POLLRDHUP, 0});
                waiting.push_back(c);
            }
        MHD_UNSIGNED_LONG_LONG ms = 0;
        int timeout = closed_ || resumed_ ? 0 : MHD_get_timeout(daemon_, &ms) == MHD_YES ? (int)std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX) : -1;
        closed_ = resumed_ = false;
        if (tick >= 0 && (timeout < 0 || tick < timeout)) timeout = tick;
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char b[256];
            while (read(wake_[0], b, sizeof b) > 0) {
            }
            std::lock_guard<std::mutex> g(stop_mu_);
            if (stop_asked_) stopping_ = true;
        }
        for (size_t i = 0; i < waiting.size(); i++)
            if (p[i + 2].revents) {
                waiting[i]->gone = true;
                resume(*waiting[i]);
            }
        MHD_run(daemon_);
        tick = on_tick ? on_tick() : -1;
    }
}
