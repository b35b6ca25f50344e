#include "http.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

const unsigned IDLE_S = 30;  // a connection that sends or takes nothing for this long is closed
const unsigned SPARE = 8;    // connections past the limit told so (503); more wait in the backlog

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// An address as a Host header names it (IPv6 in brackets); "" for another family.
std::string address_text(const sockaddr *sa) {
    char b[NI_MAXHOST];
    bool v6 = sa->sa_family == AF_INET6;
    if ((!v6 && sa->sa_family != AF_INET) ||
        getnameinfo(sa, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), b, sizeof b, nullptr, 0, NI_NUMERICHOST))
        return "";
    return v6 ? "[" + std::string(b) + "]" : b;
}

// A listening TCP socket on the address (IPv6 ones take IPv4 too), or -1
// with errno and why set (EADDRINUSE for a port that is taken).
int bind_listener(const addrinfo *ai, std::string *why) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1, off = 0;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              (ai->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
              bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (ok) return fd;
    int err = errno;
    if (fd >= 0) close(fd);
    *why = strerror(err);
    errno = err;
    return -1;
}

MHD_Result add_pair(void *to, MHD_ValueKind, const char *name, const char *value) {
    ((Pairs *)to)->push_back({name, value ? value : ""});
    return MHD_YES;
}

}  // namespace

// One connection, and the request it is serving (the library serves a
// connection's requests one after another).
struct HttpServer::Conn {
    Conn(HttpServer *s, MHD_Connection *m, int f) : server(s), mhd(m), fd(f), reading_since(now_ms()) {}
    HttpServer *server;
    MHD_Connection *mhd;
    int fd;
    bool excess = false;  // came while limits.connections were open, and none could go
    std::string client;   // client_group() of its address
    std::string uri;   // the target of the request being read, as sent
    HttpRequest req;
    // Head: its next request has not come whole (nor any part of it, maybe);
    // Body: the head is in, the body comes.
    enum State { Head, Body, Pending, Answered, Stream } state = Head;
    int64_t reading_since;   // when it began to owe a request: connected, or answered
    bool shed = false;       // closed by us; the library has yet to see it
    bool suspended = false;
    bool gone = false;       // the client left
    HttpResponse answer;
    std::string out;         // stream data the library has not taken yet
    const char *stream_type = "";
    HttpServer::StreamMark mark;
};

// The library's callbacks.
struct HttpGlue {
    using Conn = HttpServer::Conn;

    static void suspend(Conn &c) {
        MHD_suspend_connection(c.mhd);
        c.suspended = true;
    }

    static Conn &conn_of(MHD_Connection *mc) {
        return *(Conn *)MHD_get_connection_info(mc, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context;
    }

    // Off loopback, one address (an IPv6 /64) may hold only so many
    // connections; the one past them is closed before it is served.
    static MHD_Result accept(void *cls, const sockaddr *sa, socklen_t) {
        HttpServer &s = *(HttpServer *)cls;
        bool loopback;
        std::string client = client_group(sa, &loopback);
        if (loopback) return MHD_YES;
        int held = (int)std::count_if(s.conns_.begin(), s.conns_.end(),
                                      [&](Conn *c) { return !c->shed && c->client == client; });
        return held < s.limits.per_address ? MHD_YES : MHD_NO;
    }

    static void connection(void *cls, MHD_Connection *mc, void **context, MHD_ConnectionNotificationCode code) {
        HttpServer &s = *(HttpServer *)cls;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            int fd = MHD_get_connection_info(mc, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
            Conn *c = new Conn(&s, mc, fd);
            bool loopback;
            c->client = client_group(MHD_get_connection_info(mc, MHD_CONNECTION_INFO_CLIENT_ADDRESS)->client_addr,
                                     &loopback);
            // Full: the connection that has owed its request longest makes
            // room, so connections that send nothing (or a byte now and
            // then) cannot keep a client out. Only when every connection is
            // being served is the new one told it must wait.
            int live = (int)std::count_if(s.conns_.begin(), s.conns_.end(), [](Conn *o) { return !o->shed; });
            if (live >= s.limits.connections && !s.shed_oldest_head()) c->excess = true;
            s.conns_.push_back(c);
            *context = c;
            return;
        }
        Conn *c = (Conn *)*context;
        s.conns_.erase(std::find(s.conns_.begin(), s.conns_.end(), c));
        if (c->req.id) s.by_id_.erase(c->req.id);
        delete c;
        // At its connection limit the library takes its listening socket up
        // again only in a later run.
        s.again_ = true;
    }

    // A request was answered (or given up): the connection owes the next.
    static void completed(void *, MHD_Connection *mc, void **, MHD_RequestTerminationCode) {
        Conn &c = conn_of(mc);
        c.state = Conn::Head;
        c.reading_since = now_ms();
    }

    // A request begins: its target as sent, and no request state (nullptr).
    static void *uri(void *, const char *uri, MHD_Connection *mc) {
        conn_of(mc).uri = uri;
        return nullptr;
    }

    // Queues m with our headers; the library keeps what it needs of it.
    static MHD_Result queue(MHD_Connection *mc, int status, MHD_Response *m, const std::string &type,
                            const Pairs &headers) {
        MHD_add_response_header(m, "Content-Type", type.c_str());
        MHD_add_response_header(m, "Cache-Control", "no-store");
        MHD_add_response_header(m, "X-Content-Type-Options", "nosniff");
        for (auto &h : headers) MHD_add_response_header(m, h.first.c_str(), h.second.c_str());
        MHD_Result ok = MHD_queue_response(mc, (unsigned)status, m);
        MHD_destroy_response(m);
        return ok;
    }
    static MHD_Result queue(MHD_Connection *mc, const HttpResponse &r) {
        return queue(mc, r.status,
                     MHD_create_response_from_buffer(r.body.size(), (void *)r.body.data(), MHD_RESPMEM_MUST_COPY),
                     r.type, r.headers);
    }

    // Answered at once: an answer being sent owes no request.
    static MHD_Result refuse(Conn &c, const HttpResponse &no) {
        c.state = Conn::Answered;
        return queue(c.mhd, no);
    }

    static ssize_t stream_read(void *cls, uint64_t, char *buf, size_t max) {
        Conn &c = *(Conn *)cls;
        if (c.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (c.out.empty() && c.server->on_stream) c.out = c.server->on_stream(c.mark);
        if (c.out.empty()) {  // nothing new: off the loop until wake_streams()
            suspend(c);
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
        Conn &c = conn_of(mc);
        if (!*request) {  // the head is in
            *request = &c;
            c.req = HttpRequest();
            c.req.method = method;
            c.req.target = c.uri;
            c.req.client = c.client;
            c.gone = false;
            MHD_get_connection_values(mc, MHD_HEADER_KIND, add_pair, &c.req.headers);
            MHD_get_connection_values(mc, MHD_COOKIE_KIND, add_pair, &c.req.cookies);
            HttpResponse no = c.excess ? http_error(503, "too many connections", "at most " +
                                                    std::to_string(s.limits.connections) + " connections at once")
                                       : check_head(c.req, s.access_, s.limits);
            if (c.excess) no.headers.push_back({"Connection", "close"});
            if (no.status) return refuse(c, no);
            c.state = Conn::Body;
            return MHD_YES;
        }
        if (*size) {  // a part of the body: kept within the limit, past it only counted
            c.req.body_length += *size;
            if (c.req.body_length <= s.limits.body) c.req.body.append(data, *size);
            else std::string().swap(c.req.body);
            *size = 0;
            return MHD_YES;
        }
        if (c.state == Conn::Body) {  // the whole request is in
            HttpResponse no = check_body(c.req, s.access_, s.limits);
            if (no.status) return refuse(c, no);
            c.req.id = s.next_id_++;
            s.by_id_[c.req.id] = &c;
            c.state = Conn::Pending;
            if (s.on_request) s.on_request(c.req);  // may answer at once
        }
        if (c.gone) return MHD_NO;
        if (c.state == Conn::Answered) return queue(mc, c.answer);
        if (c.state == Conn::Stream)
            return queue(mc, 200, MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, stream_read, &c, nullptr),
                         c.stream_type, {});
        suspend(c);  // off the loop until respond()
        return MHD_YES;
    }
};

HttpServer::HttpServer() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
    if (daemon_) {
        // The library must not be stopped with a connection suspended.
        for (Conn *c : conns_) {
            c->gone = true;
            resume(*c);
        }
        MHD_stop_daemon(daemon_);
    }
    if (wake_ >= 0) close(wake_);
}

bool HttpServer::listen(const std::string &bind_addr, int port, std::string &token, std::string *why) {
    addrinfo hints{}, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int rc = getaddrinfo(bind_addr.c_str(), std::to_string(port).c_str(), &hints, &ai);
    if (rc != 0) {
        *why = gai_strerror(rc);
        errno = EADDRNOTAVAIL;
        return false;
    }
    // The socket is bound here and handed to the library, so that a bind
    // that fails says why on every version of it (some leave errno as it
    // was). SO_REUSEADDR: a restarted emulator takes its port back at once;
    // not SO_REUSEPORT, which would let a second one listen beside it.
    int fd = bind_listener(ai, why);
    int err = errno;
    std::string served = address_text(ai->ai_addr);
    freeaddrinfo(ai);
    if (fd < 0) {
        errno = err;
        return false;
    }
    bool wildcard = served == "0.0.0.0" || served == "[::]";
    bool loopback = served.rfind("127.", 0) == 0 || served == "[::1]" || served.rfind("[::ffff:127.", 0) == 0;
    errno = 0;
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, HttpGlue::accept, this, HttpGlue::request,
                               this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
                               (unsigned)limits.connections + SPARE, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_S,
                               MHD_OPTION_NOTIFY_CONNECTION, HttpGlue::connection, this, MHD_OPTION_URI_LOG_CALLBACK,
                               HttpGlue::uri, this, MHD_OPTION_NOTIFY_COMPLETED, HttpGlue::completed, this,
                               MHD_OPTION_END);
    if (!daemon_) {
        err = errno;
        // The library closes the socket it was given when it stops, not
        // when it fails to start.
        if (fcntl(fd, F_GETFD) >= 0) close(fd);
        *why = err ? strerror(err) : "the HTTP library did not start";
        errno = err ? err : EIO;
        return false;
    }
    access_.cookie = "uisvr_emu_token_" + std::to_string(port);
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
        std::string h = n + ":" + std::to_string(port);
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
        if (port == 80 && std::find(hosts.begin(), hosts.end(), n) == hosts.end()) hosts.push_back(n);
    }
    unsigned char b[16];
    if (token.empty() && !loopback) {  // one that nobody can guess
        if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) {
            *why = std::string("no random token: ") + strerror(errno);
            return false;
        }
        for (unsigned char c : b) token.append(1, "0123456789abcdef"[c >> 4]).append(1, "0123456789abcdef"[c & 15]);
    }
    access_.token = token;
    return true;
}

void HttpServer::wake() { eventfd_write(wake_, 1); }

void HttpServer::stop() {
    stop_asked_ = true;
    wake();
}

void HttpServer::resume(Conn &c) {
    if (!c.suspended) return;
    c.suspended = false;
    MHD_resume_connection(c.mhd);
    again_ = true;  // taken up in the library's next run
}

bool HttpServer::open(uint64_t id) const { return by_id_.count(id) != 0; }

bool HttpServer::still_open(uint64_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    pollfd p = {it->second->fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    left(*it->second);
    return false;
}

// Its client left: its request is answered no more, and its place is freed.
void HttpServer::left(Conn &c) {
    c.gone = true;
    by_id_.erase(c.req.id);
    resume(c);
}

// Closed under the library, which finds the end of the stream at its next
// run and frees the connection as one the client closed.
void HttpServer::shed(Conn &c) {
    shutdown(c.fd, SHUT_RDWR);
    c.shed = true;
    again_ = true;
}

bool HttpServer::shed_oldest_head() {
    Conn *oldest = nullptr;
    for (Conn *c : conns_)
        if (!c->shed && c->state == Conn::Head && (!oldest || c->reading_since < oldest->reading_since)) oldest = c;
    if (oldest) shed(*oldest);
    return oldest != nullptr;
}

// Closes the connections that took too long to send their request (a head
// a byte at a time, a body that never ends); the milliseconds until the
// next one is due, or -1.
int HttpServer::shed_late(int64_t now) {
    int next = -1;
    for (Conn *c : conns_) {
        if (c->shed || (c->state != Conn::Head && c->state != Conn::Body)) continue;
        int64_t left = c->reading_since + limits.request_ms - now;
        if (left <= 0) shed(*c);
        else if (next < 0 || left < next) next = (int)std::min<int64_t>(left, 1 << 30);
    }
    return next;
}

int HttpServer::streams() const {
    return (int)std::count_if(conns_.begin(), conns_.end(), [](Conn *c) { return c->state == Conn::Stream; });
}

void HttpServer::wake_streams() {
    for (Conn *c : conns_)
        if (c->state == Conn::Stream) resume(*c);
}

// The request, which waits for its answer no longer; nullptr if none does.
HttpServer::Conn *HttpServer::answering(uint64_t id) {
    auto it = by_id_.find(id);
    Conn *c = it == by_id_.end() ? nullptr : it->second;
    if (c) by_id_.erase(it);
    return c;
}

void HttpServer::respond(uint64_t id, const HttpResponse &r) {
    if (Conn *c = answering(id)) {
        c->answer = r;
        c->state = Conn::Answered;
        resume(*c);
    }
}

bool HttpServer::start_stream(uint64_t id, const char *type, StreamMark mark) {
    if (streams() >= limits.streams) {
        HttpResponse r = http_error(503, "too many streams",
                                    "at most " + std::to_string(limits.streams) +
                                        " streams (event streams and the page's frames) are served at once");
        r.headers.push_back({"Connection", "close"});
        respond(id, r);
        return false;
    }
    Conn *c = answering(id);
    if (!c) return false;
    c->state = Conn::Stream;
    c->stream_type = type;
    c->mark = std::move(mark);
    resume(*c);
    return true;
}

void HttpServer::run() {
    int tick = on_tick ? on_tick() : -1;
    int epoll_fd = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    while (!stop_asked_) {
        // The library's descriptors, and the suspended connections: it does
        // not watch those, and a client that leaves one must free its place.
        std::vector<pollfd> p = {{wake_, POLLIN, 0}, {epoll_fd, POLLIN, 0}};
        for (Conn *c : conns_) p.push_back({c->suspended ? c->fd : -1, POLLRDHUP, 0});
        int late = shed_late(now_ms());
        MHD_UNSIGNED_LONG_LONG ms = 0;
        int timeout = again_ ? 0 : MHD_get_timeout(daemon_, &ms) != MHD_YES ? -1 : (int)std::min(ms, 1ull << 30);
        again_ = false;
        for (int t : {tick, late})
            if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
        eventfd_t woken;
        if (p[0].revents) eventfd_read(wake_, &woken);
        for (size_t i = 0; i < conns_.size(); i++)
            if (p[i + 2].revents) left(*conns_[i]);
        MHD_run(daemon_);
        tick = on_tick ? on_tick() : -1;
    }
}
