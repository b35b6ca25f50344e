// Start-up, client connections and their output queues, the keypad callback.

#include "uisvr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bl.h"
#include "cv_window.h"
#include "keycode.h"
#include "platform.h"
#include "reset.h"

static const char SRC[] = "uisvr";
static const char SOCKET_PATH[] = "/tmp/uisvr.0";
static const char KEYPAD_PATH[] = "/dev/kbd";

static void keypad_retry(void *server);

// Returns -1 at the first failure. The struct is freed only while nothing points to it; once the
// listening socket is registered with it as context, a failed keypad open leaves both in place.
int uisvr_init(void) {
    // Before anything reads the configuration a cut-short reset left.
    reset_resume();
    uisvr *server = (uisvr *)calloc(1, sizeof *server);
    if (!server) {
        __debug_log(2, "uisvr_init", SRC, 154, "FAILED");
        return -1;
    }
    // calloc leaves 0 here, which is a valid descriptor number; -1 marks the keypad as not open.
    server->kbd_fd = -1;
    const char *venid = getsyscfg("VENID");
    server->venid_zem = venid && strcmp(venid, "zem") == 0;

    server->listen_fd = unix_listen(-1, SOCKET_PATH);
    if (server->listen_fd < 0) {
        __debug_log(2, "uisvr_init", SRC, 160, "FAILED");
        free(server);  // nothing refers to it yet
        return -1;
    }
    register_sock(server->listen_fd, EV_READABLE, server, uisvr_listen_callback);
    server->conns = nullptr;
    server->first_conn = nullptr;

    cv_windows_init();

    server->kbd_fd = dev_open(KEYPAD_PATH, O_RDONLY);
    if (server->kbd_fd < 0) {
        __debug_log(1, "uisvr_init", SRC, 203, "SYS ERROR: %m");
        return -1;
    }
    register_sock(server->kbd_fd, EV_READABLE, server, uisvr_keypad_callback);

    server->input_timer = create_timer(1000, server, char_input);
    oled_timer_init();
    const char *kp = getsyscfg("KP_TYPE");
    // A missing value, or anything but exactly "1" or "2", gives 0: "2" gives 2, but "02" gives 0.
    server->kp_type = kp && strcmp(kp, "1") == 0 ? 1 : kp && strcmp(kp, "2") == 0 ? 2 : 0;

    // turn_on_backlight returns at once while backlight_auto is 0 and otherwise starts
    // backlight_timer, so both are set before it is called.
    server->backlight_auto = 1;
    server->backlight_timer = create_timer(30000, server, turn_off_backlight);
    turn_on_backlight(server);
    server->scroll_timer = create_timer(200, server, menu_scrolling);
    server->fcn_timer = create_timer(1500, server, fcn_pressed_timeout);
    return 0;
}

// ------------------------------------------------------------------ accept

void uisvr_listen_callback(void *ctx, int flags) {
    uisvr *server = (uisvr *)ctx;
    if (!(flags & EV_READABLE)) return;
    int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        __debug_log(1, "uisvr_listen_callback", SRC, 264, "SYS ERROR: %m");
        return;
    }
    uisvr_new_connection(server, fd);
}

// Puts the connection at the head of server->conns, which makes the newest client the foreground.
// first_conn stays with the earliest: after A, B and C connect, the list is C, B, A and first_conn
// is A. The function owns fd and closes it when there is no memory.
void uisvr_new_connection(uisvr *server, int fd) {
    uiconn *conn = (uiconn *)calloc(1, sizeof *conn);
    if (!conn) {
        __debug_log(2, "uisvr_new_connection", SRC, 843, "FAILED");
        close(fd);
        return;
    }
    if (!server->first_conn) server->first_conn = conn;
    conn->next = server->conns;
    // A character pending in the previous foreground is not committed.
    stop_timer(server->input_timer);
    server->conns = conn;
    conn->server = server;
    conn->fd = fd;
    register_sock(fd, EV_READABLE, conn, uiconn_callback);
}

// ------------------------------------------------------------------ I/O

void uiconn_callback(void *ctx, int flags) {
    uiconn *conn = (uiconn *)ctx;
    if (flags & EV_READABLE) {
        uint8_t cmd;
        ssize_t n = read(conn->fd, &cmd, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            __debug_log(1, "uiconn_callback", SRC, 878, "SYS ERROR: %m");
            // A socket whose reads keep failing would be reported on every
            // pass; it is closed instead.
            uiconn_close(conn);
            return;
        }
        if (n == 0) {
            uiconn_close(conn);
            return;
        }
        // -2 means conn has been closed and freed, so nothing below may touch it. After -1 it is
        // still open and the writable part runs as usual.
        if (uiconn_process_cmd(conn, cmd) == -2) return;
    }
    if (flags & EV_WRITABLE) {
        // Interest goes back to reading on the writable call after the last packet, not with it:
        // two queued packets take three calls.
        if (dataqueue_is_empty(&conn->out_queue)) {
            register_sock(conn->fd, EV_READABLE, conn, uiconn_callback);
            return;
        }
        uint8_t *item = (uint8_t *)dataqueue_getnext(&conn->out_queue);
        conn->queued--;
        // The two bytes in front of the data hold its length, low byte first: 0x2c, 0x01 is
        // 0x012c, or 300 bytes.
        size_t len = (size_t)item[0] | (size_t)item[1] << 8;
        if (send(conn->fd, item + 2, len, MSG_NOSIGNAL) < 0)
            __debug_log(1, "uiconn_callback", SRC, 906, "SYS ERROR: %m");
        free(item);
    }
    if (flags & EV_ERROR) uiconn_close(conn);
}

// Takes over packet and frees it on every path, so the caller must not use it afterwards. The data
// is copied into a queue item behind a two-byte length, hence the 0xffff limit, and
// uiconn_callback sends one item per writable event.
int uiconn_write_to_user(uiconn *conn, char *packet, int length) {
    if (!conn || conn->fd < 0 || length < 0 || length > 0xffff) {
        free(packet);
        return -1;
    }
    if (conn->queued >= UICONN_QUEUE_MAX) {
        __debug_log(2, "uiconn_write_to_user", SRC, 1236, "queue full (%d packets), packet dropped",
                    conn->queued);
        free(packet);
        return -1;
    }
    uint8_t *item = (uint8_t *)malloc((size_t)length + 2);
    if (!item) {
        __debug_log(2, "uiconn_write_to_user", SRC, 1241, "FAILED");
        free(packet);
        return -1;
    }
    item[0] = (uint8_t)(length & 0xff);
    item[1] = (uint8_t)(length >> 8);
    memcpy(item + 2, packet, (size_t)length);
    // Only the first item of an empty queue has to ask for writable events. If adding it fails,
    // the path below goes back to reading.
    if (dataqueue_is_empty(&conn->out_queue)) register_sock(conn->fd, EV_WRITABLE, conn, uiconn_callback);
    if (dataqueue_add(&conn->out_queue, item) < 0) {
        __debug_log(2, "uiconn_write_to_user", SRC, 1241, "FAILED");
        free(item);
        free(packet);
        if (dataqueue_is_empty(&conn->out_queue)) register_sock(conn->fd, EV_READABLE, conn, uiconn_callback);
        return -1;
    }
    conn->queued++;
    free(packet);
    return 0;
}

// The count is reset with the queue, since uiconn_write_to_user tests queued, not the queue
// itself, against UICONN_QUEUE_MAX.
void free_dataqueue(uiconn *conn) {
    while (!dataqueue_is_empty(&conn->out_queue)) free(dataqueue_getnext(&conn->out_queue));
    dataqueue_empty(&conn->out_queue);
    conn->queued = 0;
}

// Unlinks conn and frees it with all it holds, so callers must return without touching it. If the
// head goes, the next connection becomes the foreground; the refresh comes after the relinking so
// that it works from the new list.
void uiconn_close(uiconn *conn) {
    uisvr *server = conn->server;
    stop_timer(server->input_timer);
    // Unregistered while the descriptor is still open: once closed, its number can be given to
    // another socket.
    unregister_sock(conn->fd, conn, uiconn_callback);
    close(conn->fd);
    conn->fd = -1;

    if (server->conns == conn) {
        server->conns = conn->next;
    } else {
        for (uiconn *c = server->conns; c; c = c->next) {
            if (c->next == conn) {
                c->next = conn->next;
                break;
            }
        }
    }
    if (server->conns) {
        // 'R' goes to the oldest connection still open once the first one
        // has gone.
        if (server->first_conn == conn) {
            // Connections are added at the head, so the tail is the oldest: with C, B, A open and
            // A closing, B is picked.
            uiconn *oldest = server->conns;
            while (oldest->next) oldest = oldest->next;
            server->first_conn = oldest;
        }
        oled_refresh(server);
    } else {
        server->first_conn = nullptr;
    }
    free(conn->input_buf);
    free(conn->content);
    free(conn->input_view);
    free_dataqueue(conn);
    free(conn);
}

// ------------------------------------------------------------------ keypad

// The keypad driver went away or keeps failing: stop listening to it and
// try to open it again once a second, so a restarted driver is picked up.
static void keypad_lost(uisvr *server) {
    unregister_sock(server->kbd_fd, server, uisvr_keypad_callback);
    dev_close(server->kbd_fd);
    server->kbd_fd = -1;
    keycode_hold_clear();  // the release of a press before this is never seen
    __debug_log(4, "uisvr_keypad_callback", SRC, 290, "keypad closed, reopening once a second");
    // Created at the first loss and reused for later ones. keypad_retry starts it again after each
    // failed open, so the attempts go on until one succeeds.
    if (!server->kbd_retry_timer) server->kbd_retry_timer = create_timer(1000, server, keypad_retry);
    start_timer(server->kbd_retry_timer, 1);
}

static void keypad_retry(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    int fd = dev_open(KEYPAD_PATH, O_RDONLY);
    if (fd < 0) {
        start_timer(server->kbd_retry_timer, 1);
        return;
    }
    server->kbd_fd = fd;
    keycode_hold_clear();
    register_sock(fd, EV_READABLE, server, uisvr_keypad_callback);
    __debug_log(4, "keypad_retry", SRC, 300, "keypad open again");
}

void uisvr_keypad_callback(void *ctx, int flags) {
    uisvr *server = (uisvr *)ctx;
    // Runs before the read, so an error event counts as activity for the backlight too.
    turn_on_backlight(server);
    if (!(flags & EV_READABLE)) {
        if (flags & EV_ERROR) keypad_lost(server);
        return;
    }
    uint8_t code;
    ssize_t n = read(server->kbd_fd, &code, 1);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        __debug_log(1, "uisvr_keypad_callback", SRC, 282, "SYS ERROR: %m");
        keypad_lost(server);
        return;
    }
    if (n == 0) {
        keypad_lost(server);
        return;
    }
    turn_on_oled();
    // On a masked prompt the code would give the typed secret away.
    if (server->conns && mode_is_masked(server->conns->mode))
        printf("key event masked\n");
    else
        printf("key event 0x%02x\n", code);
    uisvr_process_input(server, code);
}
