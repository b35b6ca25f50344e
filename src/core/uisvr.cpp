// Start-up, client connections and their output queues, the keypad callback.

#include "core/uisvr.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "power/bl.h"
#include "display/cv_window.h"
#include "input/keycode.h"
#include "core/loglimit.h"
#include "core/trace.h"
#include "platform.h"
#include "flash/reset.h"

static const char SOCKET_PATH[] = UISVR_SOCKET_PATH;
static const char KEYPAD_PATH[] = "/dev/kbd";

enum { KEYPAD_RETRY_MS = 1000, ACCEPT_RETRY_MS = 1000 };

static void keypad_retry(void *server);
static void listen_first(uisvr *server);
static void keypad_opened(uisvr *server);
static void accept_resume(void *server);

int uisvr_init(void) {
    // Before anything reads the configuration a cut-short reset left.
    reset_resume();
    uisvr *server = (uisvr *)calloc(1, sizeof *server);
    if (!server) {
        trace<TR_INIT_NO_MEMORY>();
        return -1;
    }
    server->kbd_fd = -1;
    const char *venid = getsyscfg("VENID");
    server->venid_zem = venid && strcmp(venid, "zem") == 0;

    server->listen_fd = unix_listen(-1, SOCKET_PATH);
    if (server->listen_fd < 0) {
        trace<TR_INIT_LISTEN_FAILED>();
        free(server);  // nothing refers to it yet
        return -1;
    }
    // A client that goes before its connection is accepted must not leave
    // the accept waiting.
    fcntl(server->listen_fd, F_SETFL, fcntl(server->listen_fd, F_GETFL) | O_NONBLOCK);
    listen_first(server);
    server->conns = nullptr;
    server->first_conn = nullptr;
    server->frame_timer = create_timer(FRAME_WAIT_MS, server, uiconn_frame_timeout);
    server->accept_timer = create_timer(ACCEPT_RETRY_MS, server, accept_resume);

    cv_windows_init();

    // Without the keypad everything else is still set up: the panel must
    // dim and the backlight go off whatever the keypad does. It is opened
    // again once a second until it appears.
    int rc = 0;
    server->kbd_retry_timer = create_timer(KEYPAD_RETRY_MS, server, keypad_retry);
    server->kbd_fd = dev_open(KEYPAD_PATH, O_RDONLY);
    if (server->kbd_fd < 0) {
        trace<TR_INIT_NO_KEYPAD>();
        start_timer(server->kbd_retry_timer, 1);
        rc = -1;
    } else {
        keypad_opened(server);
    }

    server->input_timer = create_timer(INPUT_COMMIT_MS, server, char_input);
    oled_timer_init();
    const char *kp = getsyscfg("KP_TYPE");
    server->kp_type = kp && strcmp(kp, "1") == 0 ? 1 : kp && strcmp(kp, "2") == 0 ? 2 : 0;

    server->backlight_auto = 1;
    server->backlight_timer = create_timer(30000, server, turn_off_backlight);
    turn_on_backlight(server);
    server->scroll_timer = create_timer(200, server, menu_scrolling);
    server->fcn_timer = create_timer(1500, server, fcn_pressed_timeout);
    return rc;
}

// ------------------------------------------------------------------ accept

// An application that connects as a key comes is accepted first, with the
// keys, and the key goes to it: accepting draws nothing and costs little.
static void listen_first(uisvr *server) {
    register_sock(server->listen_fd, EV_READABLE, server, uisvr_listen_callback);
    fw_sock_first(server->listen_fd, 1);
}

// At the descriptor limit, or while a client that has gone holds the last
// slot, the listening socket would be reported readable on every pass: it
// is left alone until a connection closes, or for a second. Clients that
// connect meanwhile wait in the backlog.
static void accept_pause(uisvr *server) {
    unregister_sock(server->listen_fd, server, uisvr_listen_callback);
    server->accept_paused = 1;
    start_timer(server->accept_timer, 1);
}

static void accept_resume(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    if (!server->accept_paused) return;
    server->accept_paused = 0;
    stop_timer(server->accept_timer);
    listen_first(server);
}

// A client that has closed its end, whose close the loop has yet to read:
// a program that closes a connection and opens another must find the slot
// it gave up, not be refused for holding it. Only a client whose commands
// are being read counts: its close is read within a few passes. One with
// packets waiting that it does not read might hold its slot for ever.
static bool someone_leaving(const uisvr *server) {
    pollfd p[UISVR_CONN_MAX];
    nfds_t n = 0;
    for (const uiconn *c = server->conns; c && n < UISVR_CONN_MAX; c = c->next)
        if (c->queued == 0) p[n++] = {c->fd, POLLRDHUP, 0};
    if (poll(p, n, 0) <= 0) return false;
    for (nfds_t i = 0; i < n; i++)
        if (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    return false;
}

// The process at the other end of a client socket; 0 when it cannot be told.
static int32_t peer_pid(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return 0;
    return (int32_t)cred.pid;
}

// With every slot taken, a newcomer always gets in: the connection idle
// longest makes room, whoever opened it and whichever process holds it now
// (a descriptor passed on keeps nothing of who made it). The foreground and
// the first connection, where 'R' goes, are never taken. Of equals the
// older goes.
static uiconn *connection_to_close(uisvr *server) {
    uiconn *idlest = nullptr;
    for (uiconn *c = server->conns; c; c = c->next) {
        if (c == server->conns || c == server->first_conn) continue;
        if (!idlest || c->active_ms <= idlest->active_ms) idlest = c;
    }
    return idlest;
}

static log_limit accept_failed = {trace_site_of(TR_ACCEPT_FAILED), "SYS ERROR"};
static log_limit made_room = {trace_site_of(TR_ROOM_MADE), "the connection idle longest closed"};

// At UISVR_CONN_MAX: true when fd may be accepted (room has been made).
static bool make_room(uisvr *server, int fd) {
    uiconn *victim = connection_to_close(server);
    if (!victim) return false;  // only the foreground and the first are open
    if (log_limit_pass(&made_room))
        trace<TR_ROOM_MADE>((int)server->conn_count, (long long)((fw_now_ms() - victim->active_ms) / 1000),
                            (int)victim->peer_pid, (int)peer_pid(fd));
    uiconn_close(victim);
    return true;
}

void uisvr_listen_callback(void *ctx, int flags) {
    uisvr *server = (uisvr *)ctx;
    if (!(flags & EV_READABLE)) return;
    // The slot comes free within a few passes; the newcomer waits in the
    // backlog until then.
    if (server->conn_count >= UISVR_CONN_MAX && someone_leaving(server)) {
        accept_pause(server);
        return;
    }
    int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        if (errno == EMFILE || errno == ENFILE) {
            // Once per episode: it ends when a connection is accepted.
            if (!server->refusing) trace<TR_ACCEPT_FAILED>();
            server->refusing = 1;
            accept_pause(server);
            return;
        }
        if (log_limit_pass(&accept_failed)) trace<TR_ACCEPT_FAILED>();
        return;
    }
    if (server->refusing) trace<TR_ACCEPTING_AGAIN>();
    server->refusing = 0;
    // Every connection is taken from the backlog and answered: nobody
    // waits there behind a program that holds all the slots.
    if (server->conn_count >= UISVR_CONN_MAX && !make_room(server, fd)) {
        close(fd);
        return;
    }
    uisvr_new_connection(server, fd);
}

void uisvr_new_connection(uisvr *server, int fd) {
    uiconn *conn = (uiconn *)calloc(1, sizeof *conn);
    if (!conn) {
        trace<TR_CONN_NO_MEMORY>();
        close(fd);
        return;
    }
    // Nothing ever waits on a client.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!server->first_conn) server->first_conn = conn;
    conn->next = server->conns;
    // A character pending in the previous foreground is not committed.
    stop_timer(server->input_timer);
    server->conns = conn;
    conn->server = server;
    conn->fd = fd;
    conn->peer_pid = peer_pid(fd);
    conn->active_ms = fw_now_ms();
    server->conn_count++;
    register_sock(fd, EV_READABLE, conn, uiconn_callback);
}

// ------------------------------------------------------------------ I/O

static log_limit write_failed = {trace_site_of(TR_PACKET_WRITE_FAILED), "SYS ERROR"};
static log_limit queue_full = {trace_site_of(TR_QUEUE_FULL), "queue full, packet dropped"};

// Writes what is left of the oldest packet. A socket that takes only part
// of it gets the rest at the next writable callback, so the client never
// sees half a packet followed by another.
static void write_packet(uiconn *conn) {
    if (!conn->out_item) {
        conn->out_item = (uint8_t *)dataqueue_getnext(&conn->out_queue);
        conn->out_sent = 0;
    }
    uint8_t *item = conn->out_item;
    size_t len = (size_t)item[0] | (size_t)item[1] << 8;
    ssize_t n = send(conn->fd, item + 2 + conn->out_sent, len - conn->out_sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) {
        if (log_limit_pass(&write_failed)) trace<TR_PACKET_WRITE_FAILED>();
    } else if (conn->out_sent + (size_t)n < len) {
        conn->out_sent += (size_t)n;
        return;
    }
    free(item);
    conn->out_item = nullptr;
    conn->queued--;
}

void uiconn_callback(void *ctx, int flags) {
    uiconn *conn = (uiconn *)ctx;
    if (flags & EV_READABLE) {
        uint8_t cmd;
        ssize_t n = 1;
        conn->active_ms = fw_now_ms();
        if (conn->frame.active) {
            // The rest of a frame whose command byte came earlier.
            uiconn_continue_frame(conn);
        } else if ((n = read(conn->fd, &cmd, 1)) > 0) {
            // At most one frame per callback: a client that floods cannot
            // keep the others waiting.
            uiconn_process_cmd(conn, cmd);
        } else if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            trace<TR_COMMAND_READ_FAILED>();
            // A socket whose reads keep failing would be reported on every
            // pass; it is closed instead.
            uiconn_close(conn);
            return;
        } else {
            uiconn_close(conn);
            return;
        }
    }
    if (flags & EV_WRITABLE) {
        if (!conn->out_item && dataqueue_is_empty(&conn->out_queue)) {
            register_sock(conn->fd, EV_READABLE, conn, uiconn_callback);
            return;
        }
        write_packet(conn);
    }
    if (flags & EV_ERROR) uiconn_close(conn);
}

int uiconn_write_to_user(uiconn *conn, char *packet, int length) {
    if (!conn || conn->fd < 0 || length < 0 || length > 0xffff) {
        free(packet);
        return -1;
    }
    if (conn->queued >= UICONN_QUEUE_MAX) {
        if (log_limit_pass(&queue_full)) trace<TR_QUEUE_FULL>(conn->queued);
        free(packet);
        return -1;
    }
    uint8_t *item = (uint8_t *)malloc((size_t)length + 2);
    if (!item) {
        trace<TR_QUEUE_NO_MEMORY>();
        free(packet);
        return -1;
    }
    item[0] = (uint8_t)(length & 0xff);
    item[1] = (uint8_t)(length >> 8);
    memcpy(item + 2, packet, (size_t)length);
    bool idle = !conn->out_item && dataqueue_is_empty(&conn->out_queue);
    if (dataqueue_add(&conn->out_queue, item) < 0) {
        trace<TR_QUEUE_NO_MEMORY>();
        free(item);
        free(packet);
        return -1;
    }
    if (idle) register_sock(conn->fd, EV_WRITABLE, conn, uiconn_callback);
    conn->queued++;
    free(packet);
    return 0;
}

void free_dataqueue(uiconn *conn) {
    while (!dataqueue_is_empty(&conn->out_queue)) free(dataqueue_getnext(&conn->out_queue));
    dataqueue_empty(&conn->out_queue);
    free(conn->out_item);
    conn->out_item = nullptr;
    conn->queued = 0;
}

void uiconn_close(uiconn *conn) {
    uisvr *server = conn->server;
    stop_timer(server->input_timer);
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
    // With the first connection gone 'R' is dropped until the next accept
    // takes its place: a restarted first client gets 'R' back.
    if (server->first_conn == conn) server->first_conn = nullptr;
    if (server->conns) oled_refresh(server);
    free(conn->input_buf);
    free(conn->content);
    free(conn->input_view);
    uiconn_frame_release(conn);
    free_dataqueue(conn);
    free(conn);
    server->conn_count--;
    fw_trim_memory();
    // A descriptor is free again.
    accept_resume(server);
}

// ------------------------------------------------------------------ keypad

static void keypad_opened(uisvr *server) {
    keycode_hold_clear();  // a press read from an earlier keypad is no hold
    register_sock(server->kbd_fd, EV_READABLE, server, uisvr_keypad_callback);
    // Keys come before the clients' commands and the drawing.
    fw_sock_first(server->kbd_fd, 1);
}

// The keypad driver went away or keeps failing: stop listening to it and
// try to open it again once a second, so a restarted driver is picked up.
static void keypad_lost(uisvr *server) {
    unregister_sock(server->kbd_fd, server, uisvr_keypad_callback);
    dev_close(server->kbd_fd);
    server->kbd_fd = -1;
    keycode_hold_clear();  // the release of a press before this is never seen
    trace<TR_KEYPAD_LOST>();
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
    keypad_opened(server);
    trace<TR_KEYPAD_BACK>();
}

void uisvr_keypad_callback(void *ctx, int flags) {
    uisvr *server = (uisvr *)ctx;
    turn_on_backlight(server);
    if (!(flags & EV_READABLE)) {
        if (flags & EV_ERROR) keypad_lost(server);
        return;
    }
    uint8_t code;
    ssize_t n = read(server->kbd_fd, &code, 1);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        trace<TR_KEYPAD_READ_FAILED>();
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
        trace<TR_KEY_EVENT_MASKED>();
    else
        trace<TR_KEY_EVENT>(code);

    uisvr_process_input(server, code);
}
