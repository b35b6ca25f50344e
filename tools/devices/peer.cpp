/*
 * Answers driver requests over one Unix stream socket and sends key codes over another. DriverPeer
 * serves one connection at a time on its own thread: serve_one() reads a message, picks the
 * result, calls the hook, records the message and then answers. Other threads set failures, delays
 * and the hook and read the record under mu_, while the wake_ pipe gets the thread out of poll()
 * to stop or hang up. KeypadPeer has no thread: it accepts a client when a caller sends or waits.
 * For both, listen() comes first, and stop() closes the sockets and removes the path.
 */
#include "peer.h"
#include "driver_message.h"
#include "unix_address.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A stream may hand over a message in pieces, so this loops until n bytes are in; end of file or
// an error gives false, even halfway.
bool read_all(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

}  // namespace

int listen_unix(const std::string &path) {
    sockaddr_un sa;
    if (unix_address(path.c_str(), &sa) < 0) return -1;
    // bind() fails if the path exists, so a socket file left from an earlier run has to go first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0 || ::listen(fd, 8) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<int32_t> DriverMessage::words() const {
    std::vector<int32_t> w;
    for (size_t i = 0; i + 4 <= payload.size(); i += 4) w.push_back((int32_t)drv_get32(&payload[i]));
    return w;
}

std::vector<std::string> request_trace(const DriverPeer &peer) {
    std::vector<std::string> out;
    for (auto &m : peer.messages()) {
        if (m.op == PEER_WRITE) {
            out.push_back("W" + std::to_string(m.length));
            continue;
        }
        std::string s = std::to_string(m.request) + ":";
        auto w = m.words();
        for (size_t i = 0; i < w.size(); i++) s += (i ? "," : "") + std::to_string(w[i]);
        out.push_back(s);
    }
    return out;
}

DriverPeer::~DriverPeer() { stop(); }

bool DriverPeer::listen(const std::string &path) {
    path_ = path;
    listen_fd_ = listen_unix(path);
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void DriverPeer::stop() {
    if (!thread_.joinable()) return;
    char c = 'q';
    (void)!write(wake_[1], &c, 1);
    // The thread uses these descriptors, so they are closed only after it has ended.
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    if (conn_fd_ >= 0) close(conn_fd_);
    listen_fd_ = conn_fd_ = -1;
    unlink(path_.c_str());
}

void DriverPeer::run() {
    for (;;) {
        // While a client is connected the listening socket is not polled; a second client waits in
        // the backlog.
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {conn_fd_ >= 0 ? conn_fd_ : listen_fd_, POLLIN, 0}};
        if (poll(p, 2, 100) < 0 && errno != EINTR) return;
        if (p[0].revents) {
            char c;
            // 'q' ends the thread; the 'h' from hang_up() only wakes it to look at hang_up_.
            if (read(wake_[0], &c, 1) == 1 && c == 'q') return;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            if (hang_up_ && conn_fd_ >= 0) {
                close(conn_fd_);
                conn_fd_ = -1;
                hang_up_ = false;
                continue;
            }
        }
        if (!p[1].revents) continue;
        if (conn_fd_ < 0) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> g(mu_);
            if (fd >= 0) conn_fd_ = fd;
            continue;
        }
        if (!serve_one(conn_fd_)) {
            std::lock_guard<std::mutex> g(mu_);
            close(conn_fd_);
            conn_fd_ = -1;
        }
    }
}

bool DriverPeer::serve_one(int fd) {
    uint8_t head[DRV_HEAD_SIZE];
    if (!read_all(fd, head, sizeof head)) return false;
    drv_head h = drv_decode_head(head);
    DriverMessage m;
    m.op = h.op;
    m.request = h.request;
    uint32_t len = h.length;
    // Checked before the payload is allocated: a length over 1 MiB drops the connection without an
    // answer.
    if (len > (1u << 20)) return false;
    m.length = len;
    m.payload.resize(len);
    if (len && !read_all(fd, m.payload.data(), len)) return false;
    int32_t result = m.op == PEER_WRITE ? (int32_t)len : 0;
    int32_t err = 0;
    void (*hook)(const DriverMessage &, void *);
    void *hook_ctx;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &f : failures_) {
            // A positive times counts down to 0, where the rule is spent; a negative one never
            // runs out. The request number matters only for PEER_IOCTL, and the first matching
            // rule wins.
            if (f.times == 0 || f.op != m.op || (m.op == PEER_IOCTL && f.request != m.request)) continue;
            if (f.times > 0) f.times--;
            result = -1;
            err = f.err;
            break;
        }
        hook = hook_;
        hook_ctx = hook_ctx_;
    }
    // Called with mu_ released, since a hook that calls back into this class, say messages(),
    // would otherwise deadlock.
    if (hook) hook(m, hook_ctx);
    {
        // A long run writes frames without end: the record keeps the last
        // one and a bounded list of the messages, not every frame.
        std::lock_guard<std::mutex> g(mu_);
        if (m.op == PEER_WRITE) {
            if (result >= 0) {
                frames_++;
                last_frame_.swap(m.payload);
            }
            m.payload.clear();
            m.payload.shrink_to_fit();
        }
        // A full record loses its older half at once, so the list is not shifted again for every
        // later message.
        if (log_.size() >= MESSAGES_KEPT) log_.erase(log_.begin(), log_.begin() + MESSAGES_KEPT / 2);
        log_.push_back(std::move(m));
    }
    uint8_t reply[DRV_ANSWER_SIZE];
    drv_encode_answer(reply, drv_answer{result, err});
    int how, delay_ms;
    {
        std::lock_guard<std::mutex> g(mu_);
        how = misanswer_;
        delay_ms = how == ANSWER_LATE ? misanswer_delay_ms_ : slow_ms_;
        misanswer_ = -1;
    }
    // True keeps the connection open, so the client is left waiting rather than seeing a hang-up.
    if (how == ANSWER_NEVER) return true;
    if (how == ANSWER_SHORT) return write_all(fd, reply, 4);
    if (delay_ms > 0) usleep((useconds_t)delay_ms * 1000);
    return write_all(fd, reply, sizeof reply);
}

void DriverPeer::answer_after(int delay_ms) {
    std::lock_guard<std::mutex> g(mu_);
    slow_ms_ = delay_ms;
}

void DriverPeer::misanswer(Answer how, int delay_ms) {
    std::lock_guard<std::mutex> g(mu_);
    misanswer_ = how;
    misanswer_delay_ms_ = delay_ms;
}

std::vector<DriverMessage> DriverPeer::messages() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void DriverPeer::clear() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

size_t DriverPeer::frames() const {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
}

std::vector<uint8_t> DriverPeer::last_frame() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_frame_;
}

bool DriverPeer::connected() const {
    std::lock_guard<std::mutex> g(mu_);
    return conn_fd_ >= 0;
}

void DriverPeer::fail(uint32_t op, uint32_t request, int err, int times) {
    std::lock_guard<std::mutex> g(mu_);
    failures_.push_back({op, request, err, times});
}

void DriverPeer::fail_clear() {
    std::lock_guard<std::mutex> g(mu_);
    failures_.clear();
}

// While the peer thread runs, it alone closes the connection, so this sets the flag, wakes the
// thread and waits, for at most 500 sleeps of 1 ms.
void DriverPeer::hang_up() {
    {
        std::lock_guard<std::mutex> g(mu_);
        hang_up_ = true;
    }
    char c = 'h';
    (void)!write(wake_[1], &c, 1);
    // Wait until the peer thread has closed it.
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!hang_up_) return;
        }
        usleep(1000);
    }
}

void DriverPeer::on_message(void (*fn)(const DriverMessage &, void *), void *ctx) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = fn;
    hook_ctx_ = ctx;
}

// ------------------------------------------------------------------ keypad

KeypadPeer::~KeypadPeer() { stop(); }

bool KeypadPeer::listen(const std::string &path) {
    path_ = path;
    listen_fd_ = listen_unix(path);
    return listen_fd_ >= 0;
}

// The caller must hold mu_.
bool KeypadPeer::accept_locked(int timeout_ms) {
    if (conn_fd_ >= 0) return true;
    pollfd p = {listen_fd_, POLLIN, 0};
    if (listen_fd_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
}

bool KeypadPeer::wait_connected(int timeout_ms) {
    std::lock_guard<std::mutex> g(mu_);
    return accept_locked(timeout_ms);
}

bool KeypadPeer::send(uint8_t code, int timeout_ms) {
    std::lock_guard<std::mutex> g(mu_);
    // A write fails if the client has closed the old connection, so that one is dropped and a new
    // one accepted for a second try; the wait can thus take timeout_ms twice.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!accept_locked(timeout_ms)) return false;
        if (write_all(conn_fd_, &code, 1)) return true;
        close(conn_fd_);
        conn_fd_ = -1;
    }
    return false;
}

void KeypadPeer::hang_up() {
    std::lock_guard<std::mutex> g(mu_);
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
}

void KeypadPeer::stop() {
    // hang_up() locks mu_ itself, and the mutex is not recursive, so it must run before the lock
    // below.
    hang_up();
    std::lock_guard<std::mutex> g(mu_);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    listen_fd_ = -1;
}
