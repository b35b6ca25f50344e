/*
 * Frames commands for the server's Unix socket and cuts the packets that come back out of a byte
 * stream. The command helpers go through send(), which has frame() build the bytes and writes them
 * all before it returns. Inbound, pump() moves what the socket holds into in_, next() takes one
 * packet off its front, and read() joins the two with a timed wait. Closing sets fd_ to -1 but
 * leaves in_ alone, so packets already received can still be taken until a new connection
 * succeeds.
 */
#include "uiclient.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace uiclient {

const char *default_socket() {
    const char *env = getenv("UISVR_SOCKET");
    return env && *env ? env : DEFAULT_SOCKET;
}

// The whole payload must parse as a number: "12" gives 12, "12x" gives -1.
int Packet::choice() const {
    if (type != 'C' || payload.empty()) return -1;
    char *end;
    long n = strtol(payload.c_str(), &end, 10);
    return *end ? -1 : (int)n;
}

// A frame is the command byte, four decimal digits of length, then the payload: 'T' with "Hi"
// becomes T0002Hi. Anything past 9999 bytes is cut, so the length field stays four digits and
// agrees with what follows.
std::string frame(char command, const std::string &payload) {
    char len[8];
    snprintf(len, sizeof len, "%04zu", payload.size() > 9999 ? (size_t)9999 : payload.size());
    return std::string(1, command) + len + payload.substr(0, 9999);
}

std::string unescape(const std::string &t) {
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept.
        if (t[i] != '\\' || i + 1 == t.size()) {
            out += t[i];
            continue;
        }
        char c = t[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'x': {
            int v = 0, digits = 0;
            // At most two hex digits are taken, so \x414 gives "A" and then a plain "4".
            while (digits < 2 && i + 1 < t.size() && isxdigit((unsigned char)t[i + 1])) {
                char h = t[++i];
                v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
                digits++;
            }
            if (digits) out += (char)v;
            else out += "\\x";
            break;
        }
        default: out += c; break;
        }
    }
    return out;
}

Connection::~Connection() { close(); }

int Connection::connect(const std::string &path) {
    close();
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // An equal size is refused too, since the terminating NUL needs a place.
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        // Closing the socket may change errno, and the caller needs the one from connect.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    fd_ = fd;
    in_.clear();
    return 0;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Connection::send(char command, const std::string &payload) {
    if (fd_ < 0) {
        errno = ENOTCONN;
        return -1;
    }
    std::string f = frame(command, payload);
    size_t at = 0;
    while (at < f.size()) {
        ssize_t n = ::send(fd_, f.data() + at, f.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of the frame may be out already; the server would read a later frame as the
            // rest of it, so the connection is given up.
            close();
            return -1;
        }
        at += (size_t)n;
    }
    return 0;
}

int Connection::input(const std::string &markup, bool masked, bool full) {
    return send(full ? (masked ? 'P' : 'I') : (masked ? 'p' : 'i'), markup);
}

int Connection::menu_down(unsigned lines) {
    char hex[16];
    // The count travels in hexadecimal: 26 lines are sent as "1a".
    snprintf(hex, sizeof hex, "%x", lines);
    return send('t', hex);
}

int Connection::volume(int level) {
    if (level < -128) level = -128;
    if (level > 127) level = 127;
    // A negative level goes out as its two's complement byte: -1 becomes 255.
    return icon(3, level & 0xff);
}

int Connection::icon(int which, int value) {
    std::string p;
    p += (char)which;
    p += (char)value;
    return send('B', p);
}

// Returns the bytes taken, or 0 when none are waiting. If the stream ends after some bytes came,
// their count is returned first and the next call gives -1.
int Connection::pump() {
    if (fd_ < 0) return -1;
    int total = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, (size_t)n);
            total += (int)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
        if (n < 0 && errno == EINTR) continue;
        close();  // end of stream or a failed read
        return total ? total : -1;
    }
}

bool Connection::next(Packet *packet) {
    if (in_.size() < 5) return false;
    size_t len = 0;
    for (int i = 1; i < 5; i++) {
        if (!isdigit((unsigned char)in_[i])) {
            in_.clear();  // out of step: nothing after this can be trusted
            return false;
        }
        len = len * 10 + (size_t)(in_[i] - '0');
    }
    // An incomplete packet stays in in_ until a later pump() brings the rest.
    if (in_.size() < 5 + len) return false;
    packet->type = in_[0];
    packet->payload = in_.substr(5, len);
    in_.erase(0, 5 + len);
    return true;
}

int Connection::read(Packet *packet, int timeout_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Buffered packets come before the check of fd_, so those that arrived ahead of a close
        // are still delivered.
        if (next(packet)) return 1;
        if (fd_ < 0) return -1;
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeout_ms) return 0;
            // Only the time left is waited, so a signal or half a packet doesn't restart the
            // timeout: 200 ms into 500, poll gets 300.
            wait = (int)(timeout_ms - spent);
        }
        pollfd p = {fd_, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno != EINTR) return -1;
        if (n > 0) {
            int r = pump();
            if (next(packet)) return 1;
            if (r < 0) return -1;
        }
    }
}

}  // namespace uiclient
