// Display power: dim 30 s after the last wake-up, off 30 s later. A lock
// keeps a bright panel from being switched off (it is still dimmed).

#include <stddef.h>
#include <string.h>

#include "display/cv_window.h"
#include "platform.h"
#include "core/trace.h"
#include "display/window.h"


timer_handle oled_timer;
int32_t oled_step;
int32_t oled_lock;

// --- the display's work, once a pass ---------------------------------------
//
// Inside the loop, what a key or a command asks of the panel is done at the
// end of the pass, after the keys have been read and their packets sent: a
// frame (sync_fb), or a wake-up (its dot current, frame and dot current
// again). Any other request first writes what is owed, so the panel sees
// every request in the order it was made; frames that follow each other
// come to one, the last. Every key still has its wake-up, and so its frame,
// which is how a key is seen taken.

// Wake-ups owed, each the requests of oled_onoff(1) and turn_on_oled. At
// most a few keys are read in a pass.
static int wakes_owed;
// A frame is not written again sooner than the last one took after it
// ended: the panel is busy at most half the loop's time, which is left to
// the keys and the clients. A driver that stalls holds frames back a
// bounded time. A key's wake-up is not held back.
enum { FRAME_GAP_MAX_MS = 500 };
static int64_t next_frame_ms;

static int dot_current_request(int on) {
    int32_t block[3];
    memcpy(block, on ? GLCD_DOT_BRIGHT : GLCD_DOT_DIM, sizeof block);
    return dev_ioctl(oled_fd, GLCD_DOT_CURRENT, block, sizeof block);
}

static void wake_requests(void) {
    dot_current_request(1);
    fb_write_frame();
    dot_current_request(1);
}

void display_flush(void) {
    if (wakes_owed > 0) {
        for (; wakes_owed > 0; wakes_owed--) wake_requests();
    } else if (fb_frame_pending()) {
        fb_write_frame();
    }
}

int64_t display_due_at(void) {
    if (wakes_owed > 0) return fw_now_ms();
    return fb_frame_pending() ? next_frame_ms : -1;
}

void display_pass_end(void) {
    int64_t now = fw_now_ms();
    int64_t due = display_due_at();
    if (due < 0 || now < due) return;
    display_flush();
    int64_t ended = fw_now_ms();
    int64_t took = ended - now;
    next_frame_ms = ended + (took < (int64_t)FRAME_GAP_MAX_MS ? took : (int64_t)FRAME_GAP_MAX_MS);
}

static int power_request(int on) {
    display_flush();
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
    // A key's wake-up is drawn after the key has gone to its client.
    if (fw_in_pass()) {
        wakes_owed++;
    } else {
        oled_onoff(1);
        oled_dot_current(1);
    }
    start_timer(oled_timer, 1);
}

int oled_onoff(int on) {
    display_flush();
    dot_current_request(on);
    if (on) {
        fb_write_frame();
        return 0;
    }
    int result = power_request(0);
    // The panel is dark and the phone idle: what the screens freed goes
    // back to the system.
    fw_trim_memory();
    return result;
}

int oled_dot_current(int on) {
    display_flush();
    return dot_current_request(on);
}

void lock_oled_onoff(int lock) {
    oled_lock = lock;
    stop_timer(oled_timer);
    start_timer(oled_timer, 1);
    trace<TR_POWER_LOCK>(lock);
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
    trace<TR_POWER_STEP>(oled_lock, oled_step);

}
