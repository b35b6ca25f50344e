// Display power: dim 30 s after the last wake-up, off 30 s later. A lock
// keeps a bright panel from being switched off (it is still dimmed).

#include <stddef.h>
#include <string.h>

#include "cv_window.h"
#include "platform.h"
#include "window.h"

static const char SRC[] = "cv_window";

timer_handle oled_timer;
int32_t oled_step;
int32_t oled_lock;

static int power_request(int on) {
    int value = on;
    return dev_ioctl(oled_fd, GLCD_POWER, &value, sizeof value);
}

void oled_timer_init(void) {
    oled_step = 2;
    oled_timer = create_timer(30000, nullptr, oled_display_off);
    power_request(1);
    turn_on_oled();
}

void turn_on_oled(void) {
    oled_step = 2;
    oled_onoff(1);
    oled_dot_current(1);
    start_timer(oled_timer, 1);
}

int oled_onoff(int on) {
    oled_dot_current(on);
    if (on) {
        sync_fb();
        return 0;
    }
    int result = power_request(0);
    // The panel is dark and the phone idle: what the screens freed goes
    // back to the system.
    fw_trim_memory();
    return result;
}

int oled_dot_current(int on) {
    int32_t block[3];
    memcpy(block, on ? GLCD_DOT_BRIGHT : GLCD_DOT_DIM, sizeof block);
    return dev_ioctl(oled_fd, GLCD_DOT_CURRENT, block, sizeof block);
}

void lock_oled_onoff(int lock) {
    oled_lock = lock;
    stop_timer(oled_timer);
    start_timer(oled_timer, 1);
    __debug_log(4, "lock_oled_onoff", SRC, 221, " !!!!!!!!!! lock=%d !!!!!!!!!!!!!", lock);
}

void oled_display_off(void *context) {
    (void)context;
    stop_timer(oled_timer);
    if (oled_step == 2) {
        start_timer(oled_timer, 1);
        oled_dot_current(0);
    } else if (oled_step == 1) {
        oled_onoff(0);
    }
    oled_step = oled_lock ? 2 : oled_step - 1;
    __debug_log(4, "oled_display_off", SRC, 265, " !!!!!!!!!! lock=%d  oled_step=%d !!!!!!!!!!!!!", oled_lock,
                oled_step);
}
