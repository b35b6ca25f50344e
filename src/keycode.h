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
    KEY_HOLD = 0x03,          // held 11 s or more: factory reset
    KEY_HOLD_RELEASE = 0x83,
    KEY_FUNCTION = 0x73,      // arms the modifier for the digit keys
    HOLD_RESET_MS = 11000,    // a hold this long or longer resets
};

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
