// The shadow framebuffer, windows, the three bitmap fonts, and the screen
// markup with its layout into the notify, disp and menu areas.
//
// Window coordinates: x from the left (0..159), y upward from the bottom
// row (0..127); framebuffer row = 127 - y. Colours are 0xRRGGBB in a signed
// 32-bit value; -1 is transparent only where a function says so.
#pragma once

#include <stdint.h>

#include "display/glcd.h"

struct window {
    int32_t width;
    int32_t height;
    int32_t x;
    int32_t x_end;
    int32_t y;
    int32_t y_end;
    const uint8_t *image;  // borrowed; valid only while an image is loaded
    int32_t *pixels;       // width * height values, top row first
    window *parent;        // borrowed; used only for inheritance
    const char *name;      // borrowed label
    int32_t background;
    int32_t foreground;
    int32_t backdrop;  // the window's own pixels are the backdrop of its text
};

struct bitmap_font {
    const char *name;
    int32_t width;
    int32_t height;
    const unsigned char *data;  // 256 glyphs, height rows of ceil(width/8) bytes
};

extern const bitmap_font font_vga_6x11;
extern const bitmap_font font_sun_8x16;
extern const bitmap_font font_sun_12x22;
extern const bitmap_font *const small_font;
extern const bitmap_font *const middle_font;
extern const bitmap_font *const large_font;

extern uint8_t shadow_fb[GLCD_FRAME_BYTES];
extern int oled_fd;

window *create_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t background,
                      int32_t foreground, window *parent, const char *name, int inherit, int backdrop);
// A window that only marks out an area to lay lines out in: what
// create_window would give, without pixels of its own, which nothing would
// read (it is no backdrop, and clearing it paints its background, or the
// root's pixels, over the area). Showing it shows nothing.
window layout_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t background, int32_t foreground,
                     window *parent, const char *name);
// The window at column x, its pixels its background again, as a window
// created there would be.
void move_window(window *win, int32_t x);
void destroy_window(window *win);
void show_window(const window *win);
void clear_window(const window *win);
void font2window(uint8_t ch, window *cell, const window *source, const bitmap_font *font);
void bm2sync(window *win);
// The shadow framebuffer is to go to the display: inside the loop with the
// pass's display work (display_flush), outside it at once.
void sync_fb(void);
int fb_frame_pending(void);
// Writes the shadow framebuffer to the display now.
void fb_write_frame(void);

// --- markup and layout ---------------------------------------------------

enum { LINES_PER_TABLE = 8, LINE_TEXT = 64 };
enum { STYLE_NORMAL = 0, STYLE_INVERSE = 1, STYLE_F = 2 };

struct text_line {
    int32_t len;  // 0 ends the table
    int32_t flush_left;
    int32_t style;
    const bitmap_font *font;
    char text[LINE_TEXT];
    // The line that holds the typed input: wider than its window it shows
    // its end, where the typing is.
    int32_t show_end;
};

extern text_line line_disp[LINES_PER_TABLE];
extern text_line line_notify[LINES_PER_TABLE];
extern text_line menu_line[LINES_PER_TABLE];
extern int32_t notify_height;

void show_string(const char *text, const char *input, int full);
void show_menu(const char *text, const char *extra);
void draw_lines_in_window(text_line *lines, window *win);
void draw_notify_window(void);
void draw_disp_window(int full);
void draw_menu_window(void);
void draw_lines(text_line *lines, window *win);
