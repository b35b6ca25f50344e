// Framebuffer and windows. Only show_window and clear_window write the
// shadow framebuffer, only sync_fb reads it, and every write is clipped to
// the screen.

#include "window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cv_window.h"
#include "loglimit.h"
#include "platform.h"

uint8_t shadow_fb[GLCD_FRAME_BYTES];
int oled_fd = -1;

const bitmap_font *const small_font = &font_vga_6x11;
const bitmap_font *const middle_font = &font_sun_8x16;
const bitmap_font *const large_font = &font_sun_12x22;

window *create_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t background,
                      int32_t foreground, window *parent, const char *name, int inherit, int backdrop) {
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    window *w = (window *)calloc(1, sizeof *w);
    if (!w) return nullptr;
    w->width = width;
    w->height = height;
    w->x = x;
    w->y = y;
    w->x_end = x + width - 1;
    w->y_end = y + height - 1;
    w->parent = parent;
    w->name = name;
    w->background = inherit && background < 0 && parent ? parent->background : background;
    w->foreground = inherit && foreground < 0 && parent ? parent->foreground : foreground;
    size_t n = (size_t)width * (size_t)height;
    w->pixels = (int32_t *)malloc((n ? n : 1) * sizeof(int32_t));
    if (!w->pixels) {
        free(w);
        return nullptr;
    }
    int32_t *px = w->pixels;
    const int32_t bg = w->background;
    for (size_t i = 0; i < n; i++) px[i] = bg;
    w->backdrop = backdrop;
    return w;
}

void destroy_window(window *win) {
    if (!win) return;
    free(win->pixels);
    free(win);
}

// The columns of a window row that land on the screen: [*c0, *c1).
static bool visible_columns(const window *win, int *c0, int *c1) {
    *c0 = win->x < 0 ? -win->x : 0;
    *c1 = win->x + win->width > GLCD_WIDTH ? GLCD_WIDTH - win->x : win->width;
    return *c0 < *c1;
}

// A 0xRRGGBB colour as the panel's three 6-bit bytes, red in the lowest.
static inline uint32_t converted(int32_t c) {
    return (uint32_t)((c >> 18) & 0x3f) | (uint32_t)((c >> 10) & 0x3f) << 8 | (uint32_t)((c >> 2) & 0x3f) << 16;
}

static inline void convert(uint8_t *p, int32_t c) {
    uint32_t v = converted(c);
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}

// The loops below keep what they read in locals: their byte stores could
// otherwise alias any field, and each would be read again for every pixel.

// Four pixels at a time, as one 8-byte and one 4-byte store, on a
// little-endian machine; byte by byte elsewhere.
static void convert_row(uint8_t *dst, const int32_t *src, int n) {
    int c = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; c + 4 <= n; c += 4) {
        uint32_t p0 = converted(src[c]), p1 = converted(src[c + 1]);
        uint32_t p2 = converted(src[c + 2]), p3 = converted(src[c + 3]);
        uint64_t lo = p0 | (uint64_t)p1 << 24 | (uint64_t)p2 << 48;
        uint32_t hi = p2 >> 16 | p3 << 8;
        memcpy(dst + 3 * c, &lo, 8);
        memcpy(dst + 3 * c + 8, &hi, 4);
    }
#endif
    for (; c < n; c++) convert(dst + 3 * c, src[c]);
}

void show_window(const window *win) {
    int c0, c1;
    if (!win || !visible_columns(win, &c0, &c1)) return;
    const int top = GLCD_HEIGHT - 1 - win->y_end;
    const int width = win->width, n = c1 - c0;
    const int32_t *pixels = win->pixels;
    uint8_t *const first = shadow_fb + 3 * (win->x + c0);
    for (int r = 0, rows = win->height; r < rows; r++) {
        int row = top + r;
        if (row < 0 || row >= GLCD_HEIGHT) continue;
        convert_row(first + 3 * GLCD_WIDTH * row, pixels + (size_t)r * width + c0, n);
    }
}

void clear_window(const window *win) {
    int c0, c1;
    if (!win || !visible_columns(win, &c0, &c1)) return;
    const int top = GLCD_HEIGHT - 1 - win->y_end;
    const int width = win->width, n = c1 - c0, x = win->x + c0;
    const int32_t *own = win->backdrop ? win->pixels : nullptr;
    // A window without a background shows the root window's pixels at the
    // same screen position.
    const int32_t *under = !own && win->background == -1 && root ? root->pixels : nullptr;
    uint8_t fill[3];
    convert(fill, win->background == -1 ? 0 : win->background);
    for (int r = 0, rows = win->height; r < rows; r++) {
        int row = top + r;
        if (row < 0 || row >= GLCD_HEIGHT) continue;
        uint8_t *dst = shadow_fb + 3 * (GLCD_WIDTH * row + x);
        if (own) {
            convert_row(dst, own + (size_t)r * width + c0, n);
        } else if (under) {
            convert_row(dst, under + row * GLCD_WIDTH + x, n);
        } else {
            for (int c = 0; c < n; c++) memcpy(dst + 3 * c, fill, 3);
        }
    }
}

void font2window(uint8_t ch, window *cell, const window *source, const bitmap_font *font) {
    if (!cell || !font) return;
    const int row_bytes = (font->width + 7) / 8;
    const unsigned char *glyph = font->data + (size_t)ch * font->height * row_bytes;
    const int h = cell->height < font->height ? cell->height : font->height;
    const int w = cell->width < font->width ? cell->width : font->width;
    const int32_t fg = cell->foreground, bg = cell->background;
    int32_t *const pixels = cell->pixels;
    const int width = cell->width;
    for (int r = 0; r < h; r++) {
        const unsigned char *bits = glyph + r * row_bytes;
        int32_t *px = pixels + (size_t)r * width;
        // Transparent: the source window's pixel at the same place. Outside
        // the source the cell keeps its own background.
        const int32_t *under = nullptr;
        int sc0 = 0, sw = 0;
        if (bg == -1 && source) {
            int sr = source->height - (cell->y + cell->height - r - source->y);
            if (sr >= 0 && sr < source->height) {
                under = source->pixels + (size_t)sr * source->width;
                sc0 = cell->x - source->x;
                sw = source->width;
            }
        }
        for (int c = 0; c < w; c++) {
            if (bits[c >> 3] & (0x80 >> (c & 7))) {
                px[c] = fg;
            } else if (bg != -1) {
                px[c] = bg;
            } else if (under) {
                int sc = sc0 + c;
                if (sc >= 0 && sc < sw) px[c] = under[sc];
            }
        }
    }
}

void bm2sync(window *win) {
    if (!win || !win->image) return;
    const uint8_t *img = win->image;
    size_t n = (size_t)win->width * win->height;
    for (size_t i = 0; i < n; i++)
        win->pixels[i] = (int32_t)(img[3 * i] | img[3 * i + 1] << 8 | img[3 * i + 2] << 16);
}

// A display that keeps failing would repeat these with every frame.
static log_limit window_failed = {0, "sync_fb", "window", 0, "ioctl 8 failed"};
static log_limit update_failed = {0, "sync_fb", "window", 0, "ioctl 12 failed"};
static log_limit write_failed = {0, "sync_fb", "window", 0, "write oled failed"};

void sync_fb(void) {
    int bounds[4] = {0, 159, 0, 127};
    dev_ioctl(oled_fd, GLCD_FRAME_BOUNDS, bounds, sizeof bounds);
    int area[5] = {0, 0, 159, 0, 127};
    if (dev_ioctl(oled_fd, GLCD_WINDOW, area, sizeof area) < 0 && log_limit_pass(&window_failed))
        fprintf(stderr, "ioctl %m\n");
    if (dev_ioctl_value(oled_fd, GLCD_UPDATE, 1) < 0 && log_limit_pass(&update_failed)) fprintf(stderr, "ioctl %m\n");
    if (dev_write(oled_fd, shadow_fb, sizeof shadow_fb) < 0 && log_limit_pass(&write_failed))
        fprintf(stderr, "write oled failed: %m\n");
}
