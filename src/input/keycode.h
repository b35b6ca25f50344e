// Key codes from the keypad and the key symbols made of them.
//
// A key code's bits 0-6 are the key's matrix position (bits 4-6 and 0-3 its
// two coordinates); bit 7 set marks the release of that key. A key symbol
// is an 8-bit character, 0 meaning none.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "uisvr_wire.h"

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

// The map the server translates with, in the symbols of the wire. The
// emulated keypad, its page and its API name their keys by it.
inline constexpr key_entry corvane_map[] = {
    {0x01, UISVR_KEY_BACK, 0},       {0x02, UISVR_KEY_CALL, 0},         {0x03, UISVR_KEY_HOLD, 0},
    {0x11, UISVR_KEY_OK, 0},         {0x12, UISVR_KEY_CLEAR, 0},        {0x13, UISVR_KEY_END, 0},
    {0x21, '#', UISVR_KEY_FN_HASH},  {0x22, '0', UISVR_KEY_FN_0},       {0x23, '*', 0},
    {0x31, '9', UISVR_KEY_FN_9},     {0x32, '8', UISVR_KEY_FN_8},       {0x33, '7', UISVR_KEY_FN_7},
    {0x41, '6', UISVR_KEY_FN_6},     {0x42, '5', UISVR_KEY_FN_5},       {0x43, '4', UISVR_KEY_FN_4},
    {0x51, '3', UISVR_KEY_FN_3},     {0x52, '2', UISVR_KEY_FN_2},       {0x53, '1', UISVR_KEY_FN_1},
    {0x61, UISVR_KEY_MENU, 0},       {0x62, UISVR_KEY_MUTE, 0},         {0x71, UISVR_KEY_RIGHT, 0},
    {0x72, UISVR_KEY_LEFT, 0},       {0x73, UISVR_KEY_FN, 0},           {0x81, UISVR_KEY_BACK_RELEASE, 0},
    {0x82, UISVR_KEY_CALL_RELEASE, 0}, {0x83, 0, 0},                    {0x91, UISVR_KEY_OK_RELEASE, 0},
    {0x92, UISVR_KEY_CLEAR_RELEASE, 0},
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
