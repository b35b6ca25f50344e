// The client command protocol: frames in, packets out.
//
//   command frame:  code (1) | length, ASCII decimal (4) | payload
//   packet:         type (1) | length, four digits (4)   | payload

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "display/cv_window.h"
#include "input/lcdctl.h"
#include "platform.h"
#include "core/trace.h"
#include "core/uisvr.h"
#include "display/window.h"
#include "uisvr_frame.h"

static void replace(char **field, char *value) {
    free(*field);
    *field = value;
}

static int is_foreground(const uiconn *conn) { return conn->server->conns == conn; }

// Every command has a handler of one form, found by its code in the table
// at the end of this file. The payload buffer is `size` bytes, zero-filled
// past what came. The caller frees it once the handler returns, unless the
// command's row says that the handler takes it.
namespace {
struct command {
    uint8_t code;
    int32_t mode;        // the screen mode a screen command sets
    bool takes_payload;  // the payload becomes the connection's content
    void (*run)(uiconn *conn, const command &cmd, char *payload, size_t size);
};
}  // namespace

// 'T', 'w' and 'M' share these steps.
static void set_screen(uiconn *conn, int mode, char *payload) {
    conn->mode = mode;
    replace(&conn->content, payload);
    replace(&conn->input_view, nullptr);
    conn->view_size = 0;
    conn->scroll_pos = 0;
    conn->menu_pos = 0;
    conn->cursor = 0;
}

// 'T', 'w': a text screen.
static void cmd_screen(uiconn *conn, const command &c, char *payload, size_t) {
    set_screen(conn, c.mode, payload);
    if (is_foreground(conn)) uisvr_update_screen(conn->server);
}

static void cmd_menu(uiconn *conn, const command &c, char *payload, size_t) {
    set_screen(conn, c.mode, payload);
    conn->line_total = line_count(conn->content);
    scroll_line = 1;
    if (detect_if_have_menu_choice(conn->content)) {
        line_down(conn);
        if (is_foreground(conn)) show_menu(conn->content, conn->input_view);
    } else if (is_foreground(conn)) {
        uisvr_update_screen(conn->server);
    }
}

// 'i', 'p', 'I', 'P': an input prompt.
static void cmd_prompt(uiconn *conn, const command &c, char *payload, size_t payload_size) {
    char *view = (char *)calloc(1, payload_size);
    conn->mode = c.mode;
    free(conn->input_buf);
    replace(&conn->input_view, view);
    conn->view_size = view ? payload_size : 0;
    conn->input_buf = (char *)calloc(1, INPUT_BUF_SIZE);
    conn->input_method = INPUT_DTMF;
    conn->pending_key = 0;
    replace(&conn->content, payload);
    conn->cursor = 0;
    conn->input_len = 0;
    conn->scroll_pos = 0;
    conn->menu_pos = 0;
    if (is_foreground(conn)) uisvr_update_screen(conn->server);
}

// 'L': the last n characters of the screen text become the typed input.
static void cmd_last_chars(uiconn *conn, const command &, char *payload, size_t) {
    long n = strtol(payload, nullptr, 0);
    if (n < 1 || n > UISVR_TAKE_LAST_MAX || !conn->content || !conn->input_buf) return;
    long have = (long)strlen(conn->content);
    if (n > have) n = have;
    memcpy(conn->input_buf, conn->content + have - n, (size_t)n);
    if (is_foreground(conn)) conn->input_len = (uint8_t)n;
}

// 'S': digits or letters.
static void cmd_input_method(uiconn *conn, const command &, char *payload, size_t) {
    if (strcmp(payload, UISVR_METHOD_ALPHABET) == 0)
        conn->input_method = INPUT_ALPHABET;
    else if (strcmp(payload, UISVR_METHOD_DTMF) == 0)
        conn->input_method = INPUT_DTMF;
}

// 'm': preset the typed input.
static void cmd_set_input(uiconn *conn, const command &, char *payload, size_t) {
    size_t len = strlen(payload);
    if (conn->input_view && conn->view_size) {
        size_t n = len < conn->view_size - 1 ? len : conn->view_size - 1;
        memcpy(conn->input_view, payload, n);
        // A masked prompt shows preset characters as it shows typed ones.
        if (mode_is_masked(conn->mode)) memset(conn->input_view, 'X', n);
        conn->input_view[n] = 0;
    }
    if (conn->input_buf) {
        size_t n = len < INPUT_BUF_SIZE - 1 ? len : INPUT_BUF_SIZE - 1;
        memcpy(conn->input_buf, payload, n);
        conn->input_buf[n] = 0;
        conn->input_len = (uint8_t)n;
    }
    // The foreground's screen is drawn whoever sent this.
    uisvr_update_screen(conn->server);
}

// 'G': send what has been typed.
static void cmd_send_input(uiconn *conn, const command &, char *, size_t) {
    if (!is_foreground(conn) || !conn->input_buf) return;
    uisvr *server = conn->server;
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->input_timer);
        char_input(server);
    }
    conn->input_buf[conn->input_len] = 0;
    conn->pending_key = 0;
    conn->input_len = 0;
    if (!conn->input_buf[0]) return;
    if (uisvr_send_text(conn, UISVR_PACKET_INPUT, conn->input_buf) == 0) uisvr_update_screen(server);
}

// A count as the phone's strtoul reads it, whatever the width of long
// here: 32 bits, a text beyond them saturating to 0xffffffff, a minus sign
// negating what it reads.
static uint32_t strtou32(const char *s, int base) {
    while (isspace((unsigned char)*s)) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) s += 2;
    uint64_t value = 0;
    bool over = false;
    for (;; s++) {
        int d = isdigit((unsigned char)*s) ? *s - '0' : isalpha((unsigned char)*s) ? tolower(*s) - 'a' + 10 : 99;
        if (d >= base) break;
        value = value * (uint64_t)base + (uint64_t)d;
        if (value > 0xffffffffu) {
            over = true;
            value = 0xffffffffu;  // no further digit can bring it back
        }
    }
    if (over) return 0xffffffffu;
    return negative ? (uint32_t)(0u - (uint32_t)value) : (uint32_t)value;
}

// 't': move the menu selection down n lines.
static void cmd_line_down(uiconn *conn, const command &, char *payload, size_t) {
    int32_t n = (int32_t)strtou32(payload, 16);
    if (n > 0 && conn->content) line_down_times(conn, n);
    uisvr_update_screen(conn->server);
    set_cursor(conn->server, conn->cursor);
}

// 'o': display power.
static void cmd_power(uiconn *, const command &, char *payload, size_t) {
    if (strcasecmp(payload, UISVR_POWER_LOCK) == 0)
        lock_oled_onoff(1);
    else if (strcasecmp(payload, UISVR_POWER_UNLOCK) == 0)
        lock_oled_onoff(0);
    else if (strcasecmp(payload, UISVR_POWER_ON) == 0)
        turn_on_oled();
    else if (strcasecmp(payload, UISVR_POWER_OFF) == 0)
        oled_onoff(0);
}

// The mute or call icon: its picture for 1, the background for any other value.
static void show_icon(uint8_t value, const char *picture, window *w) {
    if (value == 1)
        load_image_to_window(picture, w);
    else
        clear_window(w);
}

// 'B': a status icon.
static void cmd_icon(uiconn *, const command &, char *payload, size_t) {
    uint8_t icon = (uint8_t)payload[0], value = (uint8_t)payload[1];
    switch (icon) {
    case UISVR_ICON_MUTE:
        show_icon(value, UISVR_ICON_MUTE_BMP, mute_window);
        break;
    case UISVR_ICON_VOLUME:
        show_vol_state = (int8_t)value;
        trace<TR_VOLUME>(show_vol_state);
        if (show_vol_state >= 0) show_vol_icon((uint8_t)show_vol_state);
        break;
    case UISVR_ICON_CALL:
        show_icon(value, UISVR_ICON_CALL_BMP, pending_window);
        break;
    default:
        break;
    }
    trace<TR_ICON_SYNC_FB>();
    sync_fb();
}

// 'W': the wallpaper, shown with the next frame.
static void cmd_wallpaper(uiconn *, const command &, char *, size_t) {
    load_image_to_window(UISVR_ICON_WALLPAPER_BMP, root);
    uisvr_load_title();
}

// ------------------------------------------------------------------ frames

// What one read gave without waiting: bytes, 0 at the end of the stream,
// -1 on a failure, -2 when nothing is there yet.
static ssize_t read_now(int fd, void *buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
}

// The length field is complete, or as complete as it will get.
static void frame_begin_payload(uiframe *f) {
    int length = uisvr_frame_length_field(f->field, f->field_got);
    if (length < 0) length = 0;  // a negative length reads no payload
    f->length = length;
    f->size = (size_t)length + PAYLOAD_EXTRA;
    f->payload = (char *)sys_calloc(1, f->size);
    // Without a buffer the payload's bytes are still read, and dropped,
    // so that they are never taken for commands of their own.
    if (!f->payload) trace<TR_PAYLOAD_NO_MEMORY>();
}

// Adds what has arrived to the frame. 1: it is whole, or the stream ended
// inside it; 0: more is to come; -1: a read failed.
static int frame_read(uiconn *conn) {
    uiframe *f = &conn->frame;
    while (f->length < 0) {
        ssize_t n = read_now(conn->fd, f->field + f->field_got, UISVR_LENGTH_DIGITS - f->field_got);
        if (n == -2) return 0;
        if (n < 0) {
            trace<TR_LENGTH_READ_FAILED>();
            return -1;
        }
        if (n > 0) f->field_got = (uint8_t)(f->field_got + n);
        if (n == 0 || f->field_got == UISVR_LENGTH_DIGITS) frame_begin_payload(f);
        if (n == 0) return 1;
    }
    while (f->got < f->length) {
        char sink[256];
        size_t want = (size_t)(f->length - f->got);
        char *to = f->payload ? f->payload + f->got : sink;
        if (!f->payload && want > sizeof sink) want = sizeof sink;
        ssize_t n = read_now(conn->fd, to, want);
        if (n == -2) return 0;
        if (n < 0) {
            trace<TR_PAYLOAD_READ_FAILED>();

            return -1;
        }
        if (n == 0) return 1;  // runs with the bytes that came
        f->got += (int32_t)n;
    }
    return 1;
}

void uiconn_frame_release(uiconn *conn) {
    free(conn->frame.payload);
    memset(&conn->frame, 0, sizeof conn->frame);
}

// Arms the deadline timer for the earliest frame still arriving.
static void arm_frame_timer(uisvr *server) {
    int64_t first = -1;
    for (uiconn *c = server->conns; c; c = c->next)
        if (c->frame.active && (first < 0 || c->frame.deadline_ms < first)) first = c->frame.deadline_ms;
    if (first < 0) {
        stop_timer(server->frame_timer);
        return;
    }
    int64_t wait = first - fw_now_ms();
    set_timer_period(server->frame_timer, wait < 1 ? 1 : (int)wait);
    start_timer(server->frame_timer, 1);
}

static void carry_out(uiconn *conn, uint8_t cmd, char *payload, size_t size);

// Runs the frame as it stands and makes room for the next.
static void frame_run(uiconn *conn) {
    uiframe f = conn->frame;
    memset(&conn->frame, 0, sizeof conn->frame);
    if (f.payload) carry_out(conn, f.cmd, f.payload, f.size);
}

int uiconn_continue_frame(uiconn *conn) {
    int r = frame_read(conn);
    if (r < 0) {
        uiconn_frame_release(conn);
        return -1;
    }
    if (r == 0) return 0;
    frame_run(conn);
    return 1;
}

int uiconn_process_cmd(uiconn *conn, uint8_t cmd) {
    uiconn_frame_release(conn);
    uiframe *f = &conn->frame;
    f->active = 1;
    f->cmd = cmd;
    f->length = -1;
    f->deadline_ms = fw_now_ms() + FRAME_WAIT_MS;
    int r = uiconn_continue_frame(conn);
    // Most frames arrive whole; only one still arriving needs the timer.
    if (r == 0) arm_frame_timer(conn->server);
    return r;
}

// The deadline of one or more frames has passed: each runs with the bytes
// that came, as a short read would, and the connection reads on.
void uiconn_frame_timeout(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    int64_t now = fw_now_ms();
    // Commands never close connections, so the list holds still meanwhile.
    for (uiconn *c = server->conns; c; c = c->next) {
        uiframe *f = &c->frame;
        if (!f->active || f->deadline_ms > now) continue;
        // What has arrived by now still belongs to the frame.
        int r = frame_read(c);
        if (r < 0) {
            uiconn_frame_release(c);
            continue;
        }
        if (f->length < 0) frame_begin_payload(f);
        frame_run(c);
    }
    arm_frame_timer(server);
}

// ------------------------------------------------------------------ commands

static const command commands[] = {
    // Screens: the payload is kept as the screen's text.
    {UISVR_CMD_MENU, MODE_MENU, true, cmd_menu},
    {UISVR_CMD_TEXT, MODE_TEXT, true, cmd_screen},
    {UISVR_CMD_FULL_TEXT, MODE_FULL_TEXT, true, cmd_screen},
    {UISVR_CMD_INPUT, MODE_INPUT, true, cmd_prompt},
    {UISVR_CMD_INPUT_MASKED, MODE_INPUT_MASKED, true, cmd_prompt},
    {UISVR_CMD_FULL_INPUT, MODE_FULL_INPUT, true, cmd_prompt},
    {UISVR_CMD_FULL_INPUT_MASKED, MODE_FULL_INPUT_MASKED, true, cmd_prompt},
    // The rest: the caller frees the payload.
    {UISVR_CMD_TAKE_LAST, 0, false, cmd_last_chars},
    {UISVR_CMD_INPUT_METHOD, 0, false, cmd_input_method},
    {UISVR_CMD_SET_INPUT, 0, false, cmd_set_input},
    {UISVR_CMD_SUBMIT, 0, false, cmd_send_input},
    {UISVR_CMD_MENU_DOWN, 0, false, cmd_line_down},
    {UISVR_CMD_POWER, 0, false, cmd_power},
    {UISVR_CMD_ICON, 0, false, cmd_icon},
    {UISVR_CMD_WALLPAPER, 0, false, cmd_wallpaper},
};

// A code outside the table does nothing; its payload is read all the same.
static void carry_out(uiconn *conn, uint8_t cmd, char *payload, size_t size) {
    for (const command &c : commands) {
        if (c.code != cmd) continue;
        c.run(conn, c, payload, size);
        if (c.takes_payload) return;
        break;
    }
    free(payload);
}

int fill_packet(uint8_t type, const char *text, char **packet) {
    size_t len = strlen(text);
    if (len > PACKET_TEXT_MAX) return -1;
    char *buf = (char *)malloc(UISVR_HEADER_SIZE + len + 1);
    if (!buf) return -1;
    uisvr_frame_header(buf, type, len);
    memcpy(buf + UISVR_HEADER_SIZE, text, len + 1);
    *packet = buf;
    return UISVR_HEADER_SIZE + (int)len;
}

void uisvr_update_screen(uisvr *server) { oled_refresh(server); }

int uisvr_send_text(uiconn *conn, uint8_t type, const char *text) {
    char *packet;
    int len = fill_packet(type, text, &packet);
    if (len <= 0) return -1;
    uiconn_write_to_user(conn, packet, len);
    return 0;
}
