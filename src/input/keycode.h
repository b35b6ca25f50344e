// Key codes from the keypad and the key symbols made of them.
//
// A key code's bits 0-6 are the key's matrix position (bits 4-6 and 0-3 its
// two coordinates); bit 7 set marks the release of that key. A key symbol
// is an 8-bit character, 0 meaning none.
#pragma once

#include <stdint.h>
#include <sys/time.h>

struct uisvr;

enum {
    KEY_RELEASE = 0x80,       // the bit that makes a press code a release
    KEY_HOLD = 0x03,          // held 11 s or more: factory reset
    KEY_HOLD_RELEASE = 0x83,
    KEY_FUNCTION = 0x73,      // arms the modifier for the digit keys
    HOLD_RESET_MS = 11000,    // a hold this long or longer resets
};

struct key_entry {
    uint8_t code;
    uint8_t symbol;
    uint8_t with_modifier;  // 0: the modifier does not apply
};

// The map the server translates with. The emulated keypad, its page and
// its API name their keys by it.
inline constexpr key_entry corvane_map[] = {
    {0x01, 'B', 0}, {0x02, 'Y', 0}, {0x03, 'h', 0}, {0x11, 'S', 0}, {0x12, 'C', 0}, {0x13, 'V', 0},
    {0x21, '#', 'R'}, {0x22, '0', 'y'}, {0x23, '*', 0}, {0x31, '9', 'p'}, {0x32, '8', 'a'},
    {0x33, '7', 'q'}, {0x41, '6', 'E'}, {0x42, '5', 'L'}, {0x43, '4', 'M'}, {0x51, '3', 's'},
    {0x52, '2', 'g'}, {0x53, '1', 'G'}, {0x61, 'W', 0}, {0x62, 'w', 0}, {0x71, 'r', 0},
    {0x72, 'l', 0}, {0x73, 'z', 0}, {0x81, 'b', 0}, {0x82, 'Z', 0}, {0x83, 0, 0},
    {0x91, 'A', 0}, {0x92, 193, 0},
};

// The entry of a press code in corvane_map, or null.
inline const key_entry *corvane_entry(int code) {
    for (const key_entry &e : corvane_map)
        if (e.code == code) return &e;
    return nullptr;
}

// The map the server translates with, with the function-key modifier and
// the hold measurement.
int keycode_corvane(uisvr *server, int code);
void fcn_pressed_timeout(void *server);
// Forgets a press of the hold key that waits for its release: its release
// will not be seen (dropped while no client listens, or a keypad that went
// away), so no later release may be measured against it.
void keycode_hold_clear(void);

// Further maps of other keypads; nothing translates with them.
int keycode_conver(int code);
int keycode_conver2(int code);
int keycode_conver3(int code);
int keycode_conver_zem(int code);

// Key state, for the traces and tests.
extern int32_t fcn_pressed;
extern int32_t hld_start;
extern int32_t hld_inprogress;
extern struct timeval tv1;
extern struct timeval tv2;
