// Key dispatch, text entry (DTMF digits and multi-tap letters) and the menu
// scroll state.

#include <stdio.h>
#include <string.h>

#include "power/bl.h"
#include "input/keycode.h"
#include "input/lcdctl.h"
#include "core/trace.h"
#include "core/uisvr.h"

int32_t scroll_line;
int32_t scroll_dir;

enum {
    DTMF_TAKES_WHILE = 31,      // a digit is taken while at most this many stand
    ALPHABET_TAKES_WHILE = 47,  // likewise for multi-tap keys
    INPUT_LEN_LIMIT = 59,
    SYM_BACKSPACE_UP = UISVR_KEY_CLEAR_RELEASE,
    SYM_RELEASE_210 = 210,
};

// ------------------------------------------------------------------ text entry

// Only a key that has a cycle can continue one: 'B' and 't' begin none, so
// they stay keys even when the same letter is pending.
int same_key(uint8_t key, uint8_t pending) {
    if (pending == 0) return 0;
    for (const char *s : tap_table)
        if ((uint8_t)s[0] == key) return strchr(s, pending) != nullptr;
    return 0;
}

uint8_t get_next_char(uint8_t key, uint8_t pending) {
    if (pending == 0) return key;
    for (const char *s : tap_table) {
        const char *p = strchr(s, pending);
        if (p) return (uint8_t)(p[1] ? p[1] : s[0]);
    }
    return 0;
}

static size_t view_len(const uiconn *conn) { return conn->input_view ? strlen(conn->input_view) : 0; }

static void view_append(uiconn *conn, char c) {
    size_t n = view_len(conn);
    // Typing on after a send appends to the old view; it never outgrows it.
    if (!conn->input_view || n + 1 >= conn->view_size) return;
    conn->input_view[n] = c;
    conn->input_view[n + 1] = 0;
}

static void view_replace_last(uiconn *conn, char c) {
    size_t n = view_len(conn);
    if (n) conn->input_view[n - 1] = c;
}

static void view_drop_last(uiconn *conn) {
    size_t n = view_len(conn);
    if (n) conn->input_view[n - 1] = 0;
}

static int is_entry_key(int key) {
    return (key >= '0' && key <= '9') || key == '*' || key == '#' || key == 'B' || key == 't';
}

// Terminates the typed text where input_len stands and starts over from 0.
static void finish_input(uiconn *conn) {
    conn->input_buf[conn->input_len] = 0;
    conn->pending_key = 0;
    conn->input_len = 0;
}

static int dtmf_key(uiconn *conn, int key) {
    uisvr *server = conn->server;
    stop_timer(server->input_timer);
    if (key == '#' || key == 't') {
        finish_input(conn);
        if (conn->input_buf[0] && uisvr_send_text(conn, UISVR_PACKET_INPUT, conn->input_buf) == 0)
            uisvr_update_screen(server);
        return 1;
    }
    if (key == 'B') return 1;
    // The limit counts what is being typed now, not an old text that a
    // send left in the buffer.
    if (conn->input_len > DTMF_TAKES_WHILE) return 1;
    conn->input_buf[conn->input_len] = (char)key;
    view_append(conn, mode_is_masked(conn->mode) ? 'X' : (char)key);
    conn->input_len++;
    return 1;
}

// The traces of multi-tap entry keep their shape on a masked prompt but
// name no key and no typed character.
static void trace_tap(const uiconn *conn, int key, int same) {
    if (mode_is_masked(conn->mode))
        trace<TR_TAP_MASKED>();
    else
        trace<TR_TAP>(key, conn->pending_key, same);
}

static const char *traced_view(const uiconn *conn) {
    return mode_is_masked(conn->mode) ? "masked" : conn->input_view ? conn->input_view : "";
}

static int alphabet_key(uiconn *conn, int key) {
    uisvr *server = conn->server;
    int same = same_key((uint8_t)key, conn->pending_key);
    trace_tap(conn, key, same);
    if (conn->input_len > ALPHABET_TAKES_WHILE) return 1;
    if (same) {
        conn->pending_key = get_next_char((uint8_t)key, conn->pending_key);
        view_replace_last(conn, (char)conn->pending_key);
        trace<TR_TAP_AGAIN_CHECK>();
        trace<TR_TAP_AGAIN_VIEW>(traced_view(conn));
        uisvr_update_screen(server);
        stop_timer(server->input_timer);
        start_timer(server->input_timer, 1);
        return 0;
    }
    if (conn->input_len > INPUT_LEN_LIMIT) return 1;
    if (conn->pending_key) {
        stop_timer(server->input_timer);
        char_input(server);
    }
    if (key != 'B' && key != 't') {
        conn->pending_key = (uint8_t)key;
        view_append(conn, (char)key);
    }
    trace<TR_TAP_NEW_CHECK>();
    trace<TR_TAP_NEW_VIEW>(traced_view(conn));
    uisvr_update_screen(server);
    start_timer(server->input_timer, 1);
    return 1;
}

static int backspace(uiconn *conn) {
    uisvr *server = conn->server;
    if (conn->input_len == 0) return 1;
    stop_timer(server->input_timer);
    if (conn->pending_key) {
        // The pending character is the last one shown: it goes, and the
        // committed text stays as it is on the screen.
        conn->pending_key = 0;
        view_drop_last(conn);
    } else {
        view_drop_last(conn);
        conn->input_len--;
        conn->cursor--;
    }
    start_timer(server->input_timer, 1);
    return 1;
}

int process_input_key(uiconn *conn, int key) {
    key &= 0xff;
    if (!conn->input_buf) return 1;
    if (key == UISVR_KEY_CLEAR) return backspace(conn);
    if (key == SYM_BACKSPACE_UP || key == SYM_RELEASE_210) {
        stop_timer(conn->server->input_timer);
        return 1;
    }
    if (!is_entry_key(key)) return 1;
    if (conn->input_method == INPUT_DTMF) return dtmf_key(conn, key);
    if (conn->input_method == INPUT_ALPHABET) return alphabet_key(conn, key);
    return 1;
}

void char_input(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    uiconn *conn = server->conns;
    if (!conn) return;
    if (conn->input_buf && conn->input_len <= INPUT_LEN_LIMIT && conn->pending_key) {
        conn->input_buf[conn->input_len++] = (char)conn->pending_key;
        if (mode_is_masked(conn->mode)) view_replace_last(conn, 'X');
        conn->pending_key = 0;
    }
    uisvr_update_screen(server);
}

// ------------------------------------------------------------------ dispatch

// OK or Call on an input screen: commit and send the typed text.
static void commit_and_send(uiconn *conn, const char *key) {
    uisvr *server = conn->server;
    if (!conn->input_buf) {
        uisvr_send_text(conn, UISVR_PACKET_KEY, key);
        return;
    }
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->input_timer);
        char_input(server);
    }
    finish_input(conn);
    // What was typed, or the key itself when nothing was.
    bool typed = conn->input_buf[0] != 0;
    int type = typed ? UISVR_PACKET_INPUT : UISVR_PACKET_KEY;
    if (uisvr_send_text(conn, (uint8_t)type, typed ? conn->input_buf : key) == 0) uisvr_update_screen(server);
}

static void input_default(uiconn *conn, uint8_t sym) {
    uisvr *server = conn->server;
    if (process_input_key(conn, sym)) uisvr_update_screen(server);
    if (sym == 'M' || sym == 'B') stop_timer(server->input_timer);
    if (sym == '#' && conn->input_method == INPUT_DTMF && conn->input_buf && conn->input_buf[0]) {
        // Text entry has just sent the digits; the '#' itself stays here.
        trace<TR_DIAL_HASH_FILTERED>();

        return;
    }
    char key[2] = {(char)sym, 0};
    uisvr_send_text(conn, UISVR_PACKET_KEY, key);
}

static void menu_key(uiconn *conn, uint8_t sym) {
    uisvr *server = conn->server;
    if (conn->mode == MODE_MENU) {
        if (sym == 'd')
            menu_scroll_down(conn);
        else
            menu_scroll_up(conn);
        uisvr_update_screen(server);
        set_cursor(server, conn->cursor);
        scroll_dir = sym == 'd' ? 0 : 1;
        start_timer(server->scroll_timer, 1);
    }
    char key[2] = {(char)sym, 0};
    uisvr_send_text(conn, UISVR_PACKET_KEY, key);
}

void uisvr_process_input(uisvr *server, int code) {
    if (!server->conns) {
        // Nothing is translated, but a hold must not span a dropped press
        // or release of the hold key.
        if ((code & 0x7f) == KEY_HOLD) keycode_hold_clear();
        return;
    }
    uint8_t sym = (uint8_t)keycode_corvane(server, code & 0xff);
    if (sym) uisvr_dispatch_symbol(server, sym);
}

void uisvr_dispatch_symbol(uisvr *server, uint8_t sym) {
    uiconn *conn = server->conns;
    if (!conn || !sym) return;
    char key[2] = {(char)sym, 0};
    int mode = conn->mode;
    switch (sym) {
    case 'D':
    case 'U':
        stop_timer(server->scroll_timer);
        return;
    case UISVR_KEY_FN_HASH:
        stop_timer(server->input_timer);
        if (server->first_conn) uisvr_send_text(server->first_conn, UISVR_PACKET_KEY, key);
        return;
    case UISVR_KEY_OK:
        if (mode == MODE_MENU) {
            char choice[16];
            snprintf(choice, sizeof choice, "%d", menu_choice(conn->content, conn->menu_pos));
            uisvr_send_text(conn, UISVR_PACKET_CHOICE, choice);
            return;
        }
        [[fallthrough]];
    case UISVR_KEY_CALL:
        if (mode_is_input(mode)) {
            commit_and_send(conn, key);
            return;
        }
        uisvr_send_text(conn, UISVR_PACKET_KEY, key);
        return;
    case 'd':
    case 'u':
        menu_key(conn, sym);
        return;
    case UISVR_KEY_FN:
        uisvr_send_text(conn, UISVR_PACKET_KEY, key);
        return;
    default:
        if (mode_is_input(mode))
            input_default(conn, sym);
        else
            uisvr_send_text(conn, UISVR_PACKET_KEY, key);
        return;
    }
}

// ------------------------------------------------------------------ menu scroll

void menu_scroll_down(uiconn *conn) {
    scroll_line++;
    if (scroll_line == conn->line_total + 1) {
        line_up_times(conn, conn->line_total);
        scroll_line = 1;
    } else {
        line_down(conn);
    }
}

void menu_scroll_up(uiconn *conn) {
    scroll_line--;
    if (scroll_line == 0) {
        line_down_times(conn, conn->line_total);
        scroll_line = conn->line_total;
    } else {
        line_up(conn);
    }
}

void menu_scrolling(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    uiconn *conn = server->conns;
    if (!conn) return;
    stop_timer(server->scroll_timer);
    if (conn->mode != MODE_MENU) return;
    turn_on_backlight(server);
    start_timer(server->scroll_timer, 1);
    if (scroll_dir == 1)
        menu_scroll_up(conn);
    else
        menu_scroll_down(conn);
    uisvr_update_screen(server);
}

void set_cursor(uisvr *server, int cursor) { lcd_set_cursor(server, cursor); }
