// The client command protocol: frames in, packets out.
//
//   command frame:  code (1) | length, ASCII decimal (4) | payload
//   packet:         type (1) | length, four digits (4)   | payload

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cv_window.h"
#include "lcdctl.h"
#include "platform.h"
#include "uisvr.h"
#include "window.h"

static const char SRC[] = "uisvr";

// Reads up to len bytes, waiting until they are all there, the stream ends
// or the deadline passes. Returns the bytes read, -1 on a failed read, -2
// when the deadline passed first.
static ssize_t read_frame_part(int fd, char *buf, size_t len, int64_t deadline) {
    size_t got = 0;
    while (got < len) {
        int r = fw_wait_readable(fd, deadline);
        if (r < 0) return -1;
        if (r == 0) return -2;
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return got ? (ssize_t)got : -1;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// The field owns its string: the old one is freed and value is taken over, not copied. A null
// value just clears the field.
static void replace(char **field, char *value) {
    free(*field);
    *field = value;
}

// The head of the list is the connection on screen. Screen and prompt commands update a background
// connection's state without drawing it; uiconn_close refreshes the screen when it comes to the
// head.
static int is_foreground(const uiconn *conn) { return conn->server->conns == conn; }

static void send_text(uiconn *conn, uint8_t type, const char *text) {
    char *packet;
    int len = fill_packet(type, text, &packet);
    if (len > 0) uiconn_write_to_user(conn, packet, len);
}

// 'T', 'w' and 'M' share these steps.
static void set_screen(uiconn *conn, int mode, char *payload) {
    conn->mode = mode;
    replace(&conn->content, payload);
    // view_size goes to 0 with the view, and cmd_set_input checks both. input_buf is left alone,
    // so 'L', 'm' and 'G' still find the one from an earlier prompt.
    replace(&conn->input_view, nullptr);
    conn->view_size = 0;
    conn->scroll_pos = 0;
    conn->menu_pos = 0;
    conn->cursor = 0;
}

static void cmd_menu(uiconn *conn, char *payload) {
    set_screen(conn, MODE_MENU, payload);
    conn->line_total = line_count(conn->content);
    scroll_line = 1;
    if (detect_if_have_menu_choice(conn->content)) {
        line_down(conn);
        if (is_foreground(conn)) show_menu(conn->content, conn->input_view);
    } else if (is_foreground(conn)) {
        uisvr_update_screen(conn->server);
    }
}

static void cmd_prompt(uiconn *conn, int mode, char *payload, size_t payload_size) {
    // If this allocation fails, the view is null with size 0 and cmd_set_input skips it.
    char *view = (char *)calloc(1, payload_size);
    conn->mode = mode;
    free(conn->input_buf);
    replace(&conn->input_view, view);
    conn->view_size = view ? payload_size : 0;
    conn->input_buf = (char *)calloc(1, INPUT_BUF_SIZE);
    // Each prompt starts in DTMF, so an 'S' command choosing ALPHABET has to follow the prompt,
    // not precede it.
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
static void cmd_last_chars(uiconn *conn, const char *payload) {
    // Base 0 takes decimal, 0x hex and leading-zero octal. With "Hello" as the content, 3 copies
    // "llo", and 9 is cut to 5 and copies it all. No terminator is written here; cmd_send_input
    // puts one at input_len.
    long n = strtol(payload, nullptr, 0);
    if (n < 1 || n > 59 || !conn->content || !conn->input_buf) return;
    long have = (long)strlen(conn->content);
    if (n > have) n = have;
    memcpy(conn->input_buf, conn->content + have - n, (size_t)n);
    if (is_foreground(conn)) conn->input_len = (uint8_t)n;
}

// 'm': preset the typed input.
static void cmd_set_input(uiconn *conn, const char *payload) {
    size_t len = strlen(payload);
    if (conn->input_view && conn->view_size) {
        size_t n = len < conn->view_size - 1 ? len : conn->view_size - 1;
        memcpy(conn->input_view, payload, n);
        // A masked prompt shows preset characters as it shows typed ones.
        if (mode_is_masked(conn->mode)) memset(conn->input_view, 'X', n);
        conn->input_view[n] = 0;
    }
    if (conn->input_buf) {
        // The real characters go here even on a masked prompt, as 'G' sends this buffer and not
        // the view.
        size_t n = len < INPUT_BUF_SIZE - 1 ? len : INPUT_BUF_SIZE - 1;
        memcpy(conn->input_buf, payload, n);
        conn->input_buf[n] = 0;
        conn->input_len = (uint8_t)n;
    }
    if (is_foreground(conn)) uisvr_update_screen(conn->server);
}

// 'G': send what has been typed.
static void cmd_send_input(uiconn *conn) {
    if (!is_foreground(conn) || !conn->input_buf) return;
    uisvr *server = conn->server;
    // With ALPHABET the last character may still be waiting for input_timer. The timer is stopped
    // and its callback run directly, before the terminator is placed, so that the character is
    // part of what is sent.
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->input_timer);
        char_input(server);
    }
    conn->input_buf[conn->input_len] = 0;
    conn->pending_key = 0;
    conn->input_len = 0;
    if (!conn->input_buf[0]) return;
    char *packet;
    int len = fill_packet('I', conn->input_buf, &packet);
    if (len <= 0) return;
    uiconn_write_to_user(conn, packet, len);
    uisvr_update_screen(server);
}

// 't': move the menu selection down n lines.
static void cmd_line_down(uiconn *conn, const char *payload) {
    // The count is hexadecimal: "10" moves up to 16 lines. A value that turns negative as an
    // int32_t, such as "ffffffff", moves none.
    int32_t n = (int32_t)strtoul(payload, nullptr, 16);
    for (int32_t i = 0; i < n && conn->content; i++) {
        int32_t m = conn->menu_pos, c = conn->cursor, s = conn->scroll_pos;
        line_down(conn);
        // Once at the end nothing moves any more; a huge count stops there.
        if (m == conn->menu_pos && c == conn->cursor && s == conn->scroll_pos) break;
    }
    if (is_foreground(conn)) uisvr_update_screen(conn->server);
    set_cursor(conn->server, conn->cursor);
}

static void cmd_power(const char *payload) {
    // Case does not matter, and other words do nothing. The lock is one flag for the whole
    // process, and uiconn_close does not release it. "disoff" leaves oled_step and its timer as
    // they were.
    if (strcasecmp(payload, "lock") == 0)
        lock_oled_onoff(1);
    else if (strcasecmp(payload, "unlock") == 0)
        lock_oled_onoff(0);
    else if (strcasecmp(payload, "dison") == 0)
        turn_on_oled();
    else if (strcasecmp(payload, "disoff") == 0)
        oled_onoff(0);
}

static void cmd_icon(const char *payload) {
    // Raw bytes, not digits: icon 2 with the byte 0x01 loads the mute image, while the character
    // '1' (0x31) clears the window.
    uint8_t icon = (uint8_t)payload[0], value = (uint8_t)payload[1];
    switch (icon) {
    case 2:
        if (value == 1)
            load_image_to_window("/usr/etc/icon/mute.bmp", mute_window);
        else
            clear_window(mute_window);
        break;
    case 3:
        // Signed, so bytes from 0x80 up are negative: 0xff is stored as -1 and draws no icon.
        show_vol_state = (int8_t)value;
        fprintf(stderr, "vol state=%d\n", show_vol_state);
        if (show_vol_state >= 0) show_vol_icon((uint8_t)show_vol_state);
        break;
    case 4:
        if (value == 1)
            load_image_to_window("/usr/etc/icon/call.bmp", pending_window);
        else
            clear_window(pending_window);
        break;
    default:
        break;
    }
    fprintf(stderr, "%s:%s:%d: sync fb\n", SRC, "uiconn_process_cmd", 1057);
    sync_fb();
}

// Reads the rest of a frame whose code byte uiconn_callback has taken, and runs it. Returns 0 when
// done, -1 when the frame could not be read or stored, with conn still open, and -2 when conn has
// been closed and freed.
int uiconn_process_cmd(uiconn *conn, uint8_t cmd) {
    // One deadline covers the length field and the payload together, which bounds how long a
    // client that stops mid-frame can hold up this call.
    int64_t deadline = fw_now_ms() + FRAME_WAIT_MS;
    char field[5] = {0};
    ssize_t n = read_frame_part(conn->fd, field, 4, deadline);
    if (n == -2) {
        __debug_log(2, "uiconn_process_cmd", SRC, 927, "client stalled in the length field, dropped");
        uiconn_close(conn);
        return -2;
    }
    if (n < 0) {
        __debug_log(1, "uiconn_process_cmd", SRC, 930, "SYS ERROR: %m");
        return -1;
    }
    // The fifth byte stays zero and ends the string: "0012" gives 12, and four digits reach 9999
    // at most. Text that is not a number gives 0.
    int length = atoi(field);
    if (length < 0) length = 0;  // a negative length reads no payload
    // calloc zeroes the bytes past the payload, so handlers can treat it as a string. A stream
    // that ends early leaves the missing part zero as well.
    size_t size = (size_t)length + PAYLOAD_EXTRA;
    char *payload = (char *)calloc(1, size);
    if (!payload) {
        __debug_log(2, "uiconn_process_cmd", SRC, 935, "FAILED");
        return -1;
    }
    n = read_frame_part(conn->fd, payload, (size_t)length, deadline);
    if (n == -2) {
        __debug_log(2, "uiconn_process_cmd", SRC, 937, "client stalled in the payload, dropped");
        free(payload);
        uiconn_close(conn);
        return -2;
    }
    if (n < 0) {
        __debug_log(1, "uiconn_process_cmd", SRC, 939, "SYS ERROR: %m");
        free(payload);
        return -1;
    }

    // The screen and prompt cases return because conn->content now owns payload, and 'G' frees it
    // itself. The cases that break only read it, and it is freed below.
    switch (cmd) {
    case 'M':
        cmd_menu(conn, payload);
        return 0;
    case 'T':
    case 'w':
        set_screen(conn, cmd == 'T' ? MODE_TEXT : MODE_FULL_TEXT, payload);
        if (is_foreground(conn)) uisvr_update_screen(conn->server);
        return 0;
    case 'i':
        cmd_prompt(conn, MODE_INPUT, payload, size);
        return 0;
    case 'p':
        cmd_prompt(conn, MODE_INPUT_MASKED, payload, size);
        return 0;
    case 'I':
        cmd_prompt(conn, MODE_FULL_INPUT, payload, size);
        return 0;
    case 'P':
        cmd_prompt(conn, MODE_FULL_INPUT_MASKED, payload, size);
        return 0;
    case 'L':
        cmd_last_chars(conn, payload);
        break;
    case 'S':
        if (strcmp(payload, "ALPHABET") == 0)
            conn->input_method = INPUT_ALPHABET;
        else if (strcmp(payload, "DTMF") == 0)
            conn->input_method = INPUT_DTMF;
        break;
    case 'm':
        cmd_set_input(conn, payload);
        break;
    case 'G':
        free(payload);
        cmd_send_input(conn);
        return 0;
    case 't':
        cmd_line_down(conn, payload);
        break;
    case 'o':
        cmd_power(payload);
        break;
    case 'B':
        cmd_icon(payload);
        break;
    case 'W':
        load_image_to_window("/usr/etc/icon/wallpaper.bmp", root);
        uisvr_load_title();
        break;
    default:
        break;
    }
    free(payload);
    return 0;
}

// Builds type, four digits and text: 'I' with "12" becomes I000212 and returns 7. The buffer also
// holds a terminating zero, which is not counted. The caller owns *packet, which is left unset on
// -1.
int fill_packet(uint8_t type, const char *text, char **packet) {
    size_t len = strlen(text);
    if (len > PACKET_TEXT_MAX) return -1;
    char *buf = (char *)malloc(len + 6);
    if (!buf) return -1;
    buf[0] = (char)type;
    snprintf(buf + 1, 5, "%04u", (unsigned)len);
    memcpy(buf + 5, text, len + 1);
    *packet = buf;
    return (int)len + 5;
}

void uisvr_update_screen(uisvr *server) { oled_refresh(server); }

// Used by dispatch and text entry too.
void uisvr_send_text(uiconn *conn, uint8_t type, const char *text) { send_text(conn, type, text); }
