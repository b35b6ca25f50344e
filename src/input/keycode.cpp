// Key maps, the function-key modifier and the hold measurement.

#include "input/keycode.h"

#include <stdio.h>

#include "platform.h"
#include "flash/reset.h"
#include "core/trace.h"
#include "core/uisvr.h"

int32_t fcn_pressed;
int32_t hld_start;
int32_t hld_inprogress;
struct timeval tv1;
struct timeval tv2;
// A press of the hold key is waiting for its release: when it was read,
// and the keypad it came from.
static int32_t hld_pressed;
static int64_t hld_press_ms;
static int32_t hld_fd = -1;

namespace {

// Columns: keycode_conver, keycode_conver2, keycode_conver3, keycode_conver_zem.
struct further_entry {
    uint8_t code;
    uint8_t sym[4];
};
const further_entry further_maps[] = {
    {0x01, {'v', 'R', '1', '1'}}, {0x02, {'t', 'B', '4', '4'}}, {0x03, {'F', 0, '7', '7'}},
    {0x04, {'c', 0, '*', '*'}},   {0x11, {'*', 'S', '2', '2'}}, {0x12, {'7', 'C', '5', '5'}},
    {0x13, {'4', 0, '8', '8'}},   {0x14, {'1', 0, '0', '0'}},   {0x21, {'0', '#', '3', '3'}},
    {0x22, {'8', '0', '6', '6'}}, {0x23, {'5', '*', '9', '9'}}, {0x24, {'2', 0, '#', '#'}},
    {0x31, {'#', '9', 0, 'u'}},   {0x32, {'9', '8', 'C', 'd'}}, {0x33, {'6', '7', 'd', 'l'}},
    {0x34, {'3', 0, 'u', 'r'}},   {0x41, {'R', '6', 0, 0}},     {0x42, {'E', '5', 's', 'M'}},
    {0x43, {'f', '4', 'R', 'R'}}, {0x44, {'C', 0, 't', 'C'}},   {0x51, {'S', '3', 'S', 'S'}},
    {0x52, {'u', '2', 'h', 't'}}, {0x53, {'l', '1', 'M', 'f'}}, {0x54, {'M', 0, 'l', 'E'}},
    {0x61, {'B', 0, 'B', 'B'}},   {0x62, {'r', 0, 'r', 0}},     {0x63, {'d', 0, 0, 'v'}},
    {0x64, {'h', 0, 'f', 'h'}},   {0x71, {0, 'd', 0, 0}},       {0x72, {0, 'u', 0, 0}},
    {0x73, {0, 'M', 0, 0}},       {0x91, {0, 'A', 0, 0}},       {0x92, {0, 193, 0, 0}},
    {0xB1, {0, 0, 0, 'U'}},       {0xB2, {0, 0, 193, 'D'}},     {0xB3, {0, 0, 'D', 193}},
    {0xB4, {0, 0, 'U', 0}},       {0xC4, {193, 0, 0, 193}},     {0xD1, {'A', 0, 'A', 'A'}},
    {0xD2, {'U', 0, 193, 0}},     {0xE2, {210, 0, 0, 0}},       {0xE3, {'D', 0, 0, 0}},
    {0xF1, {0, 'D', 0, 0}},       {0xF2, {0, 'U', 0, 0}},
};

int further(int code, int column) {
    for (const auto &e : further_maps)
        if (e.code == (code & 0xff)) return e.sym[column];
    return 0;
}

bool is_digit_block(int code) {
    int row = code >> 4, col = code & 0x0f;
    return row >= 2 && row <= 5 && col >= 1 && col <= 3;
}

void end_modifier(uisvr *server) {
    fcn_pressed = 0;
    stop_timer(server->fcn_timer);
}

struct timeval time_value(int64_t ms) {
    struct timeval tv;
    tv.tv_sec = (time_t)(ms / 1000);
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    return tv;
}

void hold_pressed(uisvr *server) {
    hld_pressed = 1;
    // The press may have come earlier than it was read; counting from the
    // read can only make the hold shorter.
    hld_press_ms = fw_now_ms();
    hld_fd = server->kbd_fd;
    fw_sock_watch_quiet(hld_fd, 1);
    tv1 = time_value(hld_press_ms);
}

void hold_released(uisvr *server) {
    // The release came after the keypad was last seen quiet, and the key
    // is known to have been down only until then: when the loop was busy
    // and read the release late, that is the moment taken, not the read.
    // The hold is measured on the monotonic clock, in milliseconds: setting
    // the time of day during a hold cannot start a reset, and 10.1 s is not
    // 11.
    int64_t quiet = fw_sock_quiet_ms(server->kbd_fd);
    int64_t release = quiet >= 0 ? quiet : fw_now_ms();
    if (hld_pressed && release < hld_press_ms) release = hld_press_ms;
    tv2 = time_value(release);
    trace<TR_HOLD_RELEASED>((int)tv2.tv_sec, (int)tv1.tv_sec);
    // A release with no press before it is no hold.
    bool reset = hld_pressed && release - hld_press_ms >= HOLD_RESET_MS;
    keycode_hold_clear();
    if (reset) {
        trace<TR_HOLD_RESET>();
        reset_syscfg();
        return;
    }
    trace<TR_HOLD_TOO_SHORT>();
    tv1 = tv2;
}

}  // namespace

int keycode_corvane(uisvr *server, int code) {
    code &= 0xff;
    if (code == KEY_FUNCTION) {
        trace<TR_FCN_PRESSED>();
        if (fcn_pressed) stop_timer(server->fcn_timer);
        start_timer(server->fcn_timer, 2);
        fcn_pressed = 1;
        return UISVR_KEY_FN;
    }
    if (code == KEY_HOLD) {
        hld_start = !hld_start;
        hold_pressed(server);
        trace<TR_HOLD_PRESSED>((int)tv1.tv_sec);
        return UISVR_KEY_HOLD;
    }
    if (code == KEY_HOLD_RELEASE) {
        hold_released(server);
        return 0;
    }
    if (code == 0x01) trace<TR_HOLD_FLAGS>(hld_start, hld_inprogress);
    if (code == 0x11) hld_inprogress = 0;
    if (is_digit_block(code) && hld_start) {
        hld_inprogress = 1;
        hld_start = 0;
    }
    const key_entry *e = corvane_entry(code);
    if (!e) return 0;
    if (fcn_pressed && e->with_modifier) {
        if (code == 0x41 || code == 0x43 || code == 0x51) end_modifier(server);
        return e->with_modifier;
    }
    return e->symbol;
}

void keycode_hold_clear(void) {
    hld_pressed = 0;
    fw_sock_watch_quiet(hld_fd, 0);
    hld_fd = -1;
}

void fcn_pressed_timeout(void *ctx) {
    trace<TR_FCN_TIMEOUT>();
    end_modifier((uisvr *)ctx);
}

int keycode_conver(int code) {
    trace<TR_KEYCODE>(code & 0xff);

    return further(code, 0);
}

int keycode_conver2(int code) { return further(code, 1); }
int keycode_conver3(int code) { return further(code, 2); }
int keycode_conver_zem(int code) { return further(code, 3); }
