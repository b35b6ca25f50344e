/* The client library: one connection to the server, its frames out and its
 * packets in. Plain C and the C library only, so that a call application in
 * C pays for nothing else.
 *
 * Packets come into one buffer that holds the longest frame there can be.
 * uiclient_next() hands out a payload where it lies, with a NUL written
 * over the byte after it (kept aside and put back at the next call), so
 * reading copies nothing and allocates nothing. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "uiclient.h"
#include "uisvr_frame.h"
#include "unix_address.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Between calls, start never passes len and len never passes UICLIENT_FRAME_MAX. The three flags
   are only ever set, not cleared, so a connection that has failed in one of these ways stays
   failed. */
struct uiclient {
    int fd;
    /* 0 while the stream is open; then ECONNRESET at its end, or the
     * errno of the read that failed. */
    int gone;
    /* A frame went out only in part: the server would read what follows
     * as the rest of it. */
    int out_of_step;
    /* The bytes at start are no packet. */
    int garbled;
    size_t start, len; /* the bytes not yet handed out: in[start] to in[len - 1] */
    /* 0 can mean nowhere because the NUL goes after a whole frame, so it is never nearer to the
       front than one header. */
    size_t held_at;    /* where uiclient_next() wrote its NUL; 0 for nowhere */
    char held;         /* the byte that stood there */
    /* The one byte more is for the NUL: a frame that ends at UICLIENT_FRAME_MAX still has a place
       after it. */
    char in[UICLIENT_FRAME_MAX + 1];
};

static int invalid(void) {
    errno = EINVAL;
    return -1;
}

/* ------------------------------------------------------------------ frames */

int uiclient_frame_header(char out[UICLIENT_HEADER_SIZE], int code, size_t len) {
    /* The code is checked first, so that a refusal by uisvr_frame_header() can be reported as a
       matter of length. */
    if (!out || code < 0 || code > 255) return invalid();
    if (uisvr_frame_header(out, code, len) < 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return UICLIENT_HEADER_SIZE;
}

ssize_t uiclient_frame_encode(void *out, size_t size, int code, const void *payload, size_t len) {
    char head[UICLIENT_HEADER_SIZE];
    if (!out || (!payload && len)) return invalid();
    /* This comes before the size test, since it turns away a length that four digits cannot hold;
       the sum in that test then cannot wrap round. */
    if (uiclient_frame_header(head, code, len) < 0) return -1;
    /* Nothing is written into a buffer too small for the frame. */
    if (size < UICLIENT_HEADER_SIZE + len) {
        errno = ENOBUFS;
        return -1;
    }
    memcpy(out, head, sizeof head);
    if (len) memcpy((char *)out + UICLIENT_HEADER_SIZE, payload, len);
    return (ssize_t)(UICLIENT_HEADER_SIZE + len);
}

ssize_t uiclient_frame_decode(const void *buf, size_t n, struct uiclient_packet *p) {
    int type;
    size_t len;
    long whole;
    if ((!buf && n) || !p) return invalid();
    whole = uisvr_frame_parse(buf, n, &type, &len);
    if (whole < 0) {
        errno = EPROTO;
        return -1;
    }
    /* The frame is not whole yet, and *p is left untouched. */
    if (whole == 0) return 0;
    p->type = type;
    p->len = len;
    p->payload = (const char *)buf + UICLIENT_HEADER_SIZE;
    return (ssize_t)whole;
}

/* -------------------------------------------------------------- connecting */

uiclient_handle *uiclient_open(const char *path) {
    struct sockaddr_un sa;
    struct uiclient *c;
    int err;
    if (!path) {
        const char *env = getenv(UISVR_SOCKET_ENV);
        path = env && *env ? env : UICLIENT_DEFAULT_SOCKET;
    }
    if (unix_address(path, &sa) < 0) return NULL;
    /* Zeroed memory is the right start: stream open, in step, buffer empty, no NUL to take back. */
    c = (struct uiclient *)calloc(1, sizeof *c);
    if (!c) return NULL;
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        /* close() and free() may change errno, so the reason for the failure is kept across them. */
        err = errno;
        if (c->fd >= 0) close(c->fd);
        free(c);
        errno = err;
        return NULL;
    }
    return c;
}

void uiclient_close(uiclient_handle *c) {
    if (!c) return;
    close(c->fd);
    free(c);
}

int uiclient_fd(const uiclient_handle *c) { return c ? c->fd : invalid(); }

/* ---------------------------------------------------------------- commands */

int uiclient_send(uiclient_handle *c, int code, const void *payload, size_t len) {
    char head[UICLIENT_HEADER_SIZE];
    struct iovec iov[2];
    struct msghdr m;
    /* Counts header and payload together. It is also how a failure below tells whether part of the
       frame has gone out already. */
    size_t left = UICLIENT_HEADER_SIZE + len;
    if (!c || (!payload && len)) return invalid();
    if (uiclient_frame_header(head, code, len) < 0) return -1;
    if (c->out_of_step) {
        errno = EPIPE;
        return -1;
    }
    /* Header and payload in one call, without copying the payload. */
    iov[0].iov_base = head;
    iov[0].iov_len = sizeof head;
    iov[1].iov_base = (void *)payload;
    iov[1].iov_len = len;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    while (left) {
        ssize_t n = sendmsg(c->fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            /* If nothing of this frame was sent, left still has its first value and the connection
               stays usable; a later send can start a fresh frame. */
            if (left < UICLIENT_HEADER_SIZE + len) c->out_of_step = 1;
            return -1;
        }
        left -= (size_t)n;
        /* Steps over what the socket took, so the next sendmsg() goes on from there. With a 5-byte
           header, a 10-byte payload and 8 bytes sent, the first pass uses up the header and leaves
           n at 3; the second moves the payload on by 3 with 7 to go, which is also what left
           holds. */
        while (n > 0) {
            if ((size_t)n >= m.msg_iov->iov_len) {
                n -= (ssize_t)m.msg_iov->iov_len;
                m.msg_iov++;
                m.msg_iovlen--;
            } else {
                m.msg_iov->iov_base = (char *)m.msg_iov->iov_base + n;
                m.msg_iov->iov_len -= (size_t)n;
                n = 0;
            }
        }
    }
    return 0;
}

static int send_text(uiclient_handle *c, int code, const char *text) {
    /* Must precede the strlen() below, which cannot take NULL. */
    if (!text) return invalid();
    return uiclient_send(c, code, text, strlen(text));
}

int uiclient_text(uiclient_handle *c, const char *markup) { return send_text(c, UISVR_CMD_TEXT, markup); }
int uiclient_full_text(uiclient_handle *c, const char *markup) { return send_text(c, UISVR_CMD_FULL_TEXT, markup); }
int uiclient_menu(uiclient_handle *c, const char *lines) { return send_text(c, UISVR_CMD_MENU, lines); }

int uiclient_menu_down(uiclient_handle *c, unsigned lines) {
    char hex[16];
    /* This count travels in hexadecimal, so 16 lines go out as "10"; uiclient_take_last_chars()
       writes its number in decimal. */
    snprintf(hex, sizeof hex, "%x", lines);
    return send_text(c, UISVR_CMD_MENU_DOWN, hex);
}

int uiclient_input(uiclient_handle *c, const char *markup, int flags) {
    static const char codes[] = {UISVR_CMD_INPUT, UISVR_CMD_INPUT_MASKED, UISVR_CMD_FULL_INPUT,
                                 UISVR_CMD_FULL_INPUT_MASKED};
    /* Also keeps the index into codes within 0 to 3: UICLIENT_MASKED is 1 and UICLIENT_FULL is 2,
       so both together pick the last entry. */
    if (flags & ~(UICLIENT_MASKED | UICLIENT_FULL)) return invalid();
    return send_text(c, codes[flags], markup);
}

int uiclient_input_method(uiclient_handle *c, int method) {
    if (method == UICLIENT_DTMF) return send_text(c, UISVR_CMD_INPUT_METHOD, UISVR_METHOD_DTMF);
    if (method == UICLIENT_ALPHABET) return send_text(c, UISVR_CMD_INPUT_METHOD, UISVR_METHOD_ALPHABET);
    return invalid();
}

int uiclient_set_input(uiclient_handle *c, const char *typed) { return send_text(c, UISVR_CMD_SET_INPUT, typed); }

int uiclient_take_last_chars(uiclient_handle *c, int n) {
    char dec[16];
    snprintf(dec, sizeof dec, "%d", n);
    return send_text(c, UISVR_CMD_TAKE_LAST, dec);
}

int uiclient_submit_input(uiclient_handle *c) { return uiclient_send(c, UISVR_CMD_SUBMIT, NULL, 0); }

int uiclient_icon(uiclient_handle *c, int which, int value) {
    char p[2];
    if (which < 0 || which > 255 || value < 0 || value > 255) return invalid();
    p[0] = (char)which;
    p[1] = (char)value;
    /* Two raw bytes, not text: either may be 0, where send_text() would cut the payload short. */
    return uiclient_send(c, UISVR_CMD_ICON, p, sizeof p);
}

int uiclient_volume(uiclient_handle *c, int level) {
    /* The server reads the value as a signed byte. */
    if (level < -128) level = -128;
    if (level > 127) level = 127;
    /* The mask gives uiclient_icon() the 0-255 it insists on: -1 goes as 255 and reads as -1
       again. Without the clamping, 200 would arrive as -56 and count as negative. */
    return uiclient_icon(c, UISVR_ICON_VOLUME, level & 0xff);
}

int uiclient_mute_icon(uiclient_handle *c, int on) { return uiclient_icon(c, UISVR_ICON_MUTE, on ? 1 : 0); }
int uiclient_call_icon(uiclient_handle *c, int on) { return uiclient_icon(c, UISVR_ICON_CALL, on ? 1 : 0); }
int uiclient_wallpaper(uiclient_handle *c) { return uiclient_send(c, UISVR_CMD_WALLPAPER, NULL, 0); }
int uiclient_display_lock(uiclient_handle *c, int lock) {
    return send_text(c, UISVR_CMD_POWER, lock ? UISVR_POWER_LOCK : UISVR_POWER_UNLOCK);
}
int uiclient_display_on(uiclient_handle *c) { return send_text(c, UISVR_CMD_POWER, UISVR_POWER_ON); }
int uiclient_display_off(uiclient_handle *c) { return send_text(c, UISVR_CMD_POWER, UISVR_POWER_OFF); }

/* ----------------------------------------------------------------- packets */

/* The payload handed out last is no longer in use. */
static void put_back(struct uiclient *c) {
    /* The byte under the NUL may be the code of the next frame, so it has to be back before
       anything is parsed, moved or received. */
    if (c->held_at) c->in[c->held_at] = c->held;
    c->held_at = 0;
    if (c->start == c->len) c->start = c->len = 0;
}

int uiclient_pump(uiclient_handle *c) {
    int taken = 0;
    if (!c) return invalid();
    /* Done before the move and recv(): later, the kept byte would overwrite fresh data. */
    put_back(c);
    /* Moves what is left to the front, so that a frame begun has room to become whole. With start
       20 and len 32, 12 bytes move and len becomes 12. */
    if (c->start) {
        memmove(c->in, c->in + c->start, c->len - c->start);
        c->len -= c->start;
        c->start = 0;
    }
    /* Stopping at a full buffer matters: recv() with no room would return 0, which would be taken
       for the end of the stream. */
    while (!c->gone && c->len < UICLIENT_FRAME_MAX) {
        ssize_t n = recv(c->fd, c->in + c->len, UICLIENT_FRAME_MAX - c->len, MSG_DONTWAIT);
        if (n > 0) {
            c->len += (size_t)n;
            taken += (int)n;
        } else if (n == 0) {
            c->gone = ECONNRESET;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            c->gone = errno;
        }
    }
    /* Bytes that came just before the end are reported first; the next call gives the error. */
    if (c->gone && !taken) {
        errno = c->gone;
        return -1;
    }
    return taken;
}

int uiclient_next(uiclient_handle *c, struct uiclient_packet *p) {
    ssize_t n;
    if (!c || !p) return invalid();
    put_back(c);
    if (c->garbled) {
        errno = EPROTO;
        return -1;
    }
    n = uiclient_frame_decode(c->in + c->start, c->len - c->start, p);
    if (n <= 0) {
        /* start stays at the bad bytes, and the flag makes every later call fail without parsing
           again. */
        if (n < 0) c->garbled = 1;
        return (int)n;
    }
    c->start += (size_t)n;
    /* start is now just past the payload. After the 6 bytes of "K0001x" at the front, the NUL goes
       to in[6], and the code of a following packet waits in held. */
    c->held_at = c->start;
    c->held = c->in[c->start];
    c->in[c->start] = 0;
    return 1;
}

static long long now_ms(void) {
    /* The monotonic clock keeps a time-out right when the system's time is set. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int uiclient_read(uiclient_handle *c, struct uiclient_packet *p, int timeout_ms) {
    /* Fixed once, so that signals and packets arriving in pieces do not lengthen the wait. */
    long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
    if (!c || !p) return invalid();
    for (;;) {
        struct pollfd pfd;
        /* The buffer comes before the socket: poll() knows nothing of packets already taken, and
           would wait although one is ready. It also means that no whole packet is left behind when
           the pump below fails. */
        int wait = -1, r = uiclient_next(c, p);
        if (r != 0) return r;
        if (uiclient_pump(c) < 0) return -1;
        /* Tried before the time is checked, so a time-out of 0 still finds a packet that has just
           arrived. */
        r = uiclient_next(c, p);
        if (r != 0) return r;
        if (timeout_ms >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0) return 0;
            wait = left > 0x7fffffff ? 0x7fffffff : (int)left;
        }
        pfd.fd = c->fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        /* A time-out or a signal is no result yet: the loop looks at the socket once more, then
           the deadline decides. */
        if (poll(&pfd, 1, wait) < 0 && errno != EINTR) return -1;
    }
}

int uiclient_key(const struct uiclient_packet *p) {
    if (!p || p->type != UISVR_PACKET_KEY || p->len < 1) return -1;
    /* Without the cast, a symbol above 127 could come out negative where char is signed, 193 as
       -63. */
    return (unsigned char)p->payload[0];
}

int uiclient_choice(const struct uiclient_packet *p) {
    size_t i;
    long n = 0;
    /* Nine digits at most, as 999999999 still fits an int and ten digits may not. */
    if (!p || p->type != UISVR_PACKET_CHOICE || p->len < 1 || p->len > 9) return -1;
    for (i = 0; i < p->len; i++) {
        if (p->payload[i] < '0' || p->payload[i] > '9') return -1;
        /* For "12", n is 1 and then 12. A sign or a space has already been refused above. */
        n = n * 10 + (p->payload[i] - '0');
    }
    return (int)n;
}
