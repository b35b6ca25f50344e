// The server record, the connection record, and the operations of the
// server module: start-up, connections, the command protocol, key dispatch,
// text entry and the menu scroll state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "framework.h"
#include "uisvr_wire.h"

struct uiconn;

struct uisvr {
    int32_t listen_fd;
    int32_t kbd_fd;
    timer_handle input_timer;
    timer_handle backlight_timer;
    timer_handle scroll_timer;
    timer_handle fcn_timer;
    uiconn *conns;       // head of the connection list: the foreground
    uiconn *first_conn;  // where 'R' goes
    // Read at start-up and kept; nothing chooses by them.
    int32_t venid_zem;
    int32_t kp_type;
    // The automatic backlight; start-up sets it and nothing clears it.
    int32_t backlight_auto;
    // Reopens the keypad after its driver went away or was not there.
    timer_handle kbd_retry_timer;
    // Runs frames whose rest has not come in time: one timer for all of
    // them, armed for the earliest.
    timer_handle frame_timer;
    // Takes up accepting again after the descriptor limit was reached.
    timer_handle accept_timer;
    int32_t accept_paused;
    int32_t conn_count;
    // One log line per episode of accepts paused at the descriptor limit.
    int32_t refusing;
};

enum {
    GRID_ROWS = 7,
    GRID_COLS = 26,
    GRID_SIZE = GRID_ROWS * GRID_COLS,
    INPUT_BUF_SIZE = UISVR_SET_INPUT_MAX + 1,
    PAYLOAD_EXTRA = 128,  // a payload buffer is its length + this, zero-filled
    PACKET_TEXT_MAX = UISVR_PACKET_PAYLOAD_MAX,
    // Packets waiting for a client that does not read: beyond this the
    // newest is dropped.
    UICONN_QUEUE_MAX = UISVR_QUEUE_MAX,
    // How long the rest of a frame may take to arrive after its command
    // byte; then it runs with what came.
    FRAME_WAIT_MS = UISVR_FRAME_WAIT_MS,
    // A multi-tap letter stays pending this long after its last tap.
    INPUT_COMMIT_MS = UISVR_TAP_COMMIT_MS,
    // And UISVR_CONN_MAX open client connections: with all taken, a
    // newcomer gets the slot of the connection idle longest (never the
    // foreground or the first).
};

// The command frame a connection is receiving. Nothing waits for its
// bytes: each readable callback adds what has arrived.
struct uiframe {
    int32_t active;
    uint8_t cmd;
    uint8_t field_got;  // digits of the length field so far
    char field[UISVR_LENGTH_DIGITS];
    int32_t length;     // -1 until the length field is whole
    char *payload;      // length + PAYLOAD_EXTRA bytes, zero-filled; null
                        // when it could not be had: the bytes are dropped
    size_t size;
    int32_t got;
    int64_t deadline_ms;
};

// Screen modes (uiconn.mode).
enum {
    MODE_NONE = UISVR_MODE_NONE,
    MODE_MENU = UISVR_MODE_MENU,
    MODE_TEXT = UISVR_MODE_TEXT,
    MODE_INPUT = UISVR_MODE_INPUT,
    MODE_INPUT_MASKED = UISVR_MODE_INPUT_MASKED,
    MODE_FULL_INPUT = UISVR_MODE_FULL_INPUT,
    MODE_FULL_INPUT_MASKED = UISVR_MODE_FULL_INPUT_MASKED,
    MODE_FULL_TEXT = UISVR_MODE_FULL_TEXT,
};

enum { INPUT_DTMF = 1, INPUT_ALPHABET = 2 };

struct uiconn {
    uisvr *server;
    int32_t fd;
    char grid[GRID_SIZE];
    dataqueue out_queue;
    int32_t mode;
    char *content;
    char *input_view;
    int32_t scroll_pos;
    int32_t menu_pos;
    int32_t cursor;
    uint8_t input_len;
    char *input_buf;
    uint8_t pending_key;
    int32_t input_method;
    int32_t line_total;
    uiconn *next;
    // Room in input_view (the prompt's payload buffer size).
    size_t view_size;
    // Items in out_queue, with the one being written.
    int32_t queued;
    // The packet being written, and how much of it is out: a client whose
    // socket takes only part of a packet gets the rest next time.
    uint8_t *out_item;
    size_t out_sent;
    uiframe frame;
    // The process that connected (SO_PEERCRED); 0 when unknown. It may be
    // gone, and another process hold the connection now.
    int32_t peer_pid;
    // When the client last sent anything, or connected.
    int64_t active_ms;
};

static inline int mode_is_input(int m) { return m >= MODE_INPUT && m <= MODE_FULL_INPUT_MASKED; }
static inline int mode_is_masked(int m) { return m == MODE_INPUT_MASKED || m == MODE_FULL_INPUT_MASKED; }
static inline int mode_is_full(int m) { return m >= MODE_FULL_INPUT && m <= MODE_FULL_TEXT; }

// start-up
int uisvr_init(void);

// connections
void uisvr_listen_callback(void *server, int flags);
void uisvr_new_connection(uisvr *server, int fd);
void uiconn_callback(void *conn, int flags);
int uiconn_write_to_user(uiconn *conn, char *packet, int length);
void free_dataqueue(uiconn *conn);
void uiconn_close(uiconn *conn);

// command protocol: a frame starts with its command byte and runs once it
// is whole, its stream ends, or FRAME_WAIT_MS have passed. 1 when it ran,
// 0 while more of it is to come, -1 when a read failed.
int uiconn_process_cmd(uiconn *conn, uint8_t cmd);
int uiconn_continue_frame(uiconn *conn);
void uiconn_frame_timeout(void *server);
void uiconn_frame_release(uiconn *conn);
int fill_packet(uint8_t type, const char *text, char **packet);
void uisvr_update_screen(uisvr *server);
// Builds a packet and queues it: every packet the server sends goes
// through here. 0 when it was built and handed to the queue (which may
// still drop it), -1 when it could not be built.
int uisvr_send_text(uiconn *conn, uint8_t type, const char *text);

// keypad and dispatch
void uisvr_keypad_callback(void *server, int flags);
void uisvr_process_input(uisvr *server, int code);
// Acts on a translated key symbol (also those of the further key maps).
void uisvr_dispatch_symbol(uisvr *server, uint8_t sym);

// text entry
int process_input_key(uiconn *conn, int key);
void char_input(void *server);
int same_key(uint8_t key, uint8_t pending);
uint8_t get_next_char(uint8_t key, uint8_t pending);
// Multi-tap letters: each key's cycle, its own symbol first. The emulator's
// API types text by it.
inline constexpr const char *tap_table[UISVR_TAP_CYCLE_COUNT] = UISVR_TAP_CYCLES;

// menu scrolling
void menu_scrolling(void *server);
void set_cursor(uisvr *server, int cursor);
void menu_scroll_down(uiconn *conn);
void menu_scroll_up(uiconn *conn);
extern int32_t scroll_line;
extern int32_t scroll_dir;
