// The device access layer. A driver path that is a Unix-domain socket is an
// emulated driver: every ioctl and write becomes one message
//   op (1 ioctl, 2 write), request, length, payload   -- 32-bit little-endian
// answered by result and errno (8 bytes). Anything else is a real device.

#include "platform.h"
#include "unix_address.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace {

std::set<int> g_emulated;

enum { OP_IOCTL = 1, OP_WRITE = 2 };

void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool recv_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// One call to an emulated driver. A peer that has gone away gives EPIPE.
long emulated_call(int fd, uint32_t op, uint32_t request, const void *payload, size_t len) {
    std::vector<uint8_t> msg(12 + len);
    put32(&msg[0], op);
    put32(&msg[4], request);
    put32(&msg[8], (uint32_t)len);
    if (len) memcpy(&msg[12], payload, len);
    uint8_t reply[8];
    if (!send_all(fd, msg.data(), msg.size()) || !recv_all(fd, reply, sizeof reply)) {
        errno = EPIPE;
        return -1;
    }
    int32_t result = (int32_t)get32(reply);
    int32_t err = (int32_t)get32(reply + 4);
    if (err) errno = err;
    return result;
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

int dev_open(const char *abs_path, int flags) {
    std::string p = fw_path(abs_path);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un sa;
        if (!unix_address(p, &sa)) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        g_emulated.insert(fd);
        return fd;
    }
    return open(p.c_str(), flags | O_CLOEXEC);
}

int dev_ioctl(int fd, unsigned long request, void *block, size_t block_len) {
    if (g_emulated.count(fd)) return (int)emulated_call(fd, OP_IOCTL, (uint32_t)request, block, block_len);
    return ioctl(fd, request, block);
}

int dev_ioctl_value(int fd, unsigned long request, int value) {
    if (g_emulated.count(fd)) {
        uint8_t word[4];
        put32(word, (uint32_t)value);
        return (int)emulated_call(fd, OP_IOCTL, (uint32_t)request, word, sizeof word);
    }
    return ioctl(fd, request, (unsigned long)value);
}

ssize_t dev_write(int fd, const void *buf, size_t len) {
    if (g_emulated.count(fd)) return emulated_call(fd, OP_WRITE, 0, buf, len);
    return write(fd, buf, len);
}

int dev_close(int fd) {
    g_emulated.erase(fd);
    return close(fd);
}

// ------------------------------------------------------------------ files

int sys_open(const char *abs_path, int flags) {
    ssize_t short_len;
    if (injected(SYS_OPEN, &short_len)) return -1;
    return open(fw_path(abs_path).c_str(), flags | O_CLOEXEC);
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
    for (auto &f : g_fail) f = {0, 0, -1, false};
}

int sys_call_count(sys_op op) { return g_calls[op]; }
