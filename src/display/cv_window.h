// The fixed screen elements (background, title bar, mute and call icons,
// volume box), the screen refresh, and display power control.
#pragma once

#include <stdint.h>

#include "framework.h"

struct window;
struct uisvr;

enum { TITLE_Y = 110 };  // the title bar covers rows 110..127

extern window *root;
extern window *title_window;
extern window *mute_window;
extern window *pending_window;
extern window *vol_window;
extern int32_t show_vol_state;

void cv_windows_init(void);
void set_oled_default(int fd);
void load_image_to_window(const char *path, window *win);
void show_vol_icon(uint8_t level);
void uisvr_load_title(void);
void oled_refresh(uisvr *server);

// Display power: 2 bright, 1 dimmed, 0 or below off.
extern timer_handle oled_timer;
extern int32_t oled_step;
extern int32_t oled_lock;

void oled_timer_init(void);
void turn_on_oled(void);
int oled_onoff(int on);
int oled_dot_current(int on);
void lock_oled_onoff(int lock);
// What the display is owed (a wake-up, a frame), written now; when it is
// due (-1: nothing owed); and the loop's end-of-pass work, which writes it
// once it is due.
void display_flush(void);
int64_t display_due_at(void);
void display_pass_end(void);
void oled_display_off(void *context);
