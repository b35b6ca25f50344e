// The device access layer. A driver path that is a Unix-domain socket is an
// emulated driver: every ioctl and write becomes one message of the
// emulated-driver protocol (driver_message.h), answered by result and
// errno. Anything else is a real device.

#include "platform.h"
#include "driver_message.h"
#include "unix_address.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// An emulated driver connection. After a failed call the connection is shut
// down but its descriptor kept, so the layers above hold the same number
// until a later call connects it again.
struct emulated {
    int fd;
    char *path;
    bool up;
    int64_t next_try_ms;  // on fw_now_ms: no reconnect before this
};
// A phone has a few drivers: a short list.
emulated *g_emulated;
size_t g_emulated_count, g_emulated_cap;

// Real time, whatever clock the framework runs on: the peer is a real
// program, and the wait for it is a real wait.
int64_t real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0 late.
int ready_by(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - real_ms();
        if (left < 0) left = 0;
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int)left);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return 1;  // the next call reports the error
    }
}

// The socket of an emulated driver, connected and non-blocking, or -1.
int connect_peer(const char *path) {
    sockaddr_un sa;
    if (unix_address(path, &sa) < 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A full backlog makes a non-blocking connect fail at once, rather
    // than wait for a peer that is not accepting.
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void drop(int fd, emulated &e) {
    shutdown(fd, SHUT_RDWR);
    e.up = false;
    e.next_try_ms = fw_now_ms() + DEV_RECONNECT_MS;
}

bool reconnect(int fd, emulated &e) {
    if (fw_now_ms() < e.next_try_ms) return false;
    e.next_try_ms = fw_now_ms() + DEV_RECONNECT_MS;
    int s = connect_peer(e.path);
    if (s < 0) return false;
    bool ok = dup2(s, fd) == fd;
    close(s);
    if (ok) {
        // dup2 leaves the descriptor flags behind.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        e.up = true;
        __debug_log(4, "dev_reconnect", "device", __LINE__, "%s connected again", e.path);
    }
    return ok;
}

// The error of a call that could not be completed: EPIPE when the peer has
// gone, ETIMEDOUT when it did not answer, EIO when it answered in part.
// The message goes out of its parts as they are, without a copy.
int send_by(int fd, iovec *iov, int parts, int64_t deadline) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = (size_t)parts;
    for (;;) {
        while (m.msg_iovlen > 0 && m.msg_iov[0].iov_len == 0) {
            m.msg_iov++;
            m.msg_iovlen--;
        }
        if (m.msg_iovlen == 0) break;
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w > 0) {
            for (size_t left = (size_t)w; left > 0;) {
                size_t k = left < m.msg_iov[0].iov_len ? left : m.msg_iov[0].iov_len;
                m.msg_iov[0].iov_base = (uint8_t *)m.msg_iov[0].iov_base + k;
                m.msg_iov[0].iov_len -= k;
                left -= k;
                if (m.msg_iov[0].iov_len == 0 && left > 0) {
                    m.msg_iov++;
                    m.msg_iovlen--;
                }
            }
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready_by(fd, POLLOUT, deadline)) return ETIMEDOUT;
            continue;
        }
        return EPIPE;
    }
    return 0;
}

int recv_by(int fd, uint8_t *p, size_t n, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready_by(fd, POLLIN, deadline)) return got ? EIO : ETIMEDOUT;
            continue;
        }
        return got ? EIO : EPIPE;
    }
    return 0;
}

// One call to an emulated driver.
long emulated_call(int fd, emulated &e, uint32_t op, uint32_t request, const void *payload, size_t len) {
    if (!e.up && !reconnect(fd, e)) {
        errno = EPIPE;
        return -1;
    }
    uint8_t head[DRV_HEAD_SIZE];
    drv_encode_head(head, drv_head{op, request, (uint32_t)len});
    iovec iov[2] = {{head, sizeof head}, {(void *)payload, len}};
    uint8_t reply[DRV_ANSWER_SIZE];
    int64_t deadline = real_ms() + DEV_REPLY_MS;
    int err = send_by(fd, iov, 2, deadline);
    if (!err) err = recv_by(fd, reply, sizeof reply, deadline);
    if (err) {
        // A late or partial answer would be taken for the next call's:
        // this connection is done with.
        drop(fd, e);
        __debug_log(1, "emulated_call", "device", __LINE__, "%s: %s, dropped", e.path, strerror(err));
        errno = err;
        return -1;
    }
    drv_answer a = drv_decode_answer(reply);
    if (a.error) errno = a.error;
    return a.result;
}

// --- fault injection for the plain file calls ---
struct failure {
    int nth;  // 0: none armed
    int err;
    ssize_t short_len;
    bool sticky;  // every call after the nth fails as well
};
failure g_fail[SYS_OP_COUNT];
int g_calls[SYS_OP_COUNT];

// True when this call is the one told to fail; *short_len then says whether
// it transfers a few bytes instead.
bool injected(sys_op op, ssize_t *short_len) {
    g_calls[op]++;
    failure &f = g_fail[op];
    if (f.nth <= 0) return false;
    if (--f.nth > 0) return false;
    *short_len = f.short_len;
    if (f.sticky) {
        f.nth = 1;
        f.short_len = -1;
    }
    if (*short_len < 0) errno = f.err;
    return true;
}

}  // namespace

static emulated *emulated_of(int fd) {
    for (size_t i = 0; i < g_emulated_count; i++)
        if (g_emulated[i].fd == fd) return &g_emulated[i];
    return nullptr;
}

static void forget_emulated(int fd) {
    emulated *e = emulated_of(fd);
    if (!e) return;
    free(e->path);
    *e = g_emulated[--g_emulated_count];
}

// An emulated driver's socket at path, which its record keeps (and frees).
static int open_emulated(char *path) {
    int fd = connect_peer(path);
    if (fd < 0) return -1;
    forget_emulated(fd);  // a number closed without dev_close
    if (g_emulated_count == g_emulated_cap) {
        size_t cap = g_emulated_cap ? 2 * g_emulated_cap : 4;
        void *more = realloc(g_emulated, cap * sizeof *g_emulated);
        if (!more) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        g_emulated = (emulated *)more;
        g_emulated_cap = cap;
    }
    g_emulated[g_emulated_count++] = {fd, path, true, 0};
    return fd;
}

int dev_open(const char *abs_path, int flags) {
    char *p = fw_path(abs_path);
    if (!p) return -1;
    struct stat st;
    int fd;
    if (stat(p, &st) == 0 && S_ISSOCK(st.st_mode)) {
        fd = open_emulated(p);
        if (fd >= 0) return fd;
    } else {
        fd = open(p, flags | O_CLOEXEC);
    }
    int err = errno;
    free(p);
    errno = err;
    return fd;
}

int dev_ioctl(int fd, unsigned long request, void *block, size_t block_len) {
    if (emulated *e = emulated_of(fd))
        return (int)emulated_call(fd, *e, DRV_OP_IOCTL, (uint32_t)request, block, block_len);
    return ioctl(fd, request, block);
}

int dev_ioctl_value(int fd, unsigned long request, int value) {
    if (emulated *e = emulated_of(fd)) {
        uint8_t word[4];
        drv_put32(word, (uint32_t)value);
        return (int)emulated_call(fd, *e, DRV_OP_IOCTL, (uint32_t)request, word, sizeof word);
    }
    return ioctl(fd, request, (unsigned long)value);
}

ssize_t dev_write(int fd, const void *buf, size_t len) {
    if (emulated *e = emulated_of(fd)) return emulated_call(fd, *e, DRV_OP_WRITE, 0, buf, len);
    return write(fd, buf, len);
}

int dev_close(int fd) {
    forget_emulated(fd);
    return close(fd);
}

// ------------------------------------------------------------------ files

int sys_open(const char *abs_path, int flags) {
    ssize_t short_len;
    if (injected(SYS_OPEN, &short_len)) return -1;
    char *p = fw_path(abs_path);
    if (!p) return -1;
    int fd = open(p, flags | O_CLOEXEC);
    int err = errno;
    free(p);
    errno = err;
    return fd;
}

ssize_t sys_read(int fd, void *buf, size_t len) {
    ssize_t short_len;
    if (injected(SYS_READ, &short_len)) {
        if (short_len < 0) return -1;
        len = (size_t)short_len < len ? (size_t)short_len : len;
    }
    return read(fd, buf, len);
}

ssize_t sys_write(int fd, const void *buf, size_t len) {
    ssize_t short_len;
    if (injected(SYS_WRITE, &short_len)) {
        if (short_len < 0) return -1;
        len = (size_t)short_len < len ? (size_t)short_len : len;
    }
    return write(fd, buf, len);
}

off_t sys_lseek(int fd, off_t off, int whence) {
    ssize_t short_len;
    if (injected(SYS_LSEEK, &short_len)) return -1;
    return lseek(fd, off, whence);
}

int sys_close(int fd) { return close(fd); }

void *sys_calloc(size_t count, size_t size) {
    ssize_t short_len;
    if (injected(SYS_ALLOC, &short_len)) return nullptr;
    return calloc(count, size);
}

static int g_syncs;
static int g_sync_on = 1;

void sys_sync(void) {
    g_syncs++;
    if (g_sync_on) sync();
}

void sys_sync_enable(int on) { g_sync_on = on; }

int sys_sync_count(void) { return g_syncs; }

void sys_fail_nth(sys_op op, int nth, int err, ssize_t short_len) { g_fail[op] = {nth, err, short_len, false}; }

void sys_fail_from(sys_op op, int nth, int err, ssize_t short_len) { g_fail[op] = {nth, err, short_len, true}; }

void sys_fail_clear(void) {
    for (failure &f : g_fail) f = {0, 0, -1, false};
}

int sys_call_count(sys_op op) { return g_calls[op]; }
