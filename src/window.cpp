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

// The pixel loops are plain loops over a row that the compiler turns into
// vector code: NEON on the phone; on x86-64 each is built for the baseline
// and for AVX2, and the loader picks what the processor has. They keep what
// they read in locals: their byte stores could otherwise alias any field,
// and each would be read again for every pixel.
#if defined(__x86_64__) && defined(__OPTIMIZE__) && !defined(__clang__)
#define PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define PIXEL_LOOP
#endif

static PIXEL_LOOP void fill_pixels(int32_t *px, int32_t colour, size_t n) {
    for (size_t i = 0; i < n; i++) px[i] = colour;
}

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
    fill_pixels(w->pixels, w->background, n);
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

// n pixels as the panel's bytes: red, green, blue, each the top six bits
// of its channel. On a little-endian machine the channels are the pixel's
// bytes 2, 1 and 0, and the loop is a shuffle of bytes and a shift.
static PIXEL_LOOP void convert_pixels(uint8_t *dst, const int32_t *src, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint8_t *b = (const uint8_t *)src;
    for (size_t i = 0; i < n; i++) {
        dst[3 * i] = b[4 * i + 2] >> 2;
        dst[3 * i + 1] = b[4 * i + 1] >> 2;
        dst[3 * i + 2] = b[4 * i] >> 2;
    }
#else
    for (size_t i = 0; i < n; i++) {
        int32_t v = src[i];
        dst[3 * i] = (uint8_t)((v >> 18) & 0x3f);
        dst[3 * i + 1] = (uint8_t)((v >> 10) & 0x3f);
        dst[3 * i + 2] = (uint8_t)((v >> 2) & 0x3f);
    }
#endif
}

// Rows of n pixels, from rows of `stride` values to framebuffer rows. Rows
// that follow each other on the screen and in the window are one run; short
// rows are converted together into `staged` and then copied, as a vector
// loop gains little on a row of a few pixels.
static uint8_t staged[3 * 512];

static void convert_rows(uint8_t *dst, const int32_t *src, int n, int stride, int rows) {
    if (n <= 0 || rows <= 0) return;
    if (n == GLCD_WIDTH && stride == GLCD_WIDTH) {
        convert_pixels(dst, src, (size_t)n * rows);
        return;
    }
    const int per = n == stride ? (int)(sizeof staged / 3) / n : 0;
    if (per < 2) {
        for (int r = 0; r < rows; r++) convert_pixels(dst + 3 * GLCD_WIDTH * r, src + (size_t)r * stride, (size_t)n);
        return;
    }
    for (int r = 0; r < rows; r += per) {
        int k = rows - r < per ? rows - r : per;
        convert_pixels(staged, src + (size_t)r * stride, (size_t)n * k);
        for (int i = 0; i < k; i++) memcpy(dst + 3 * GLCD_WIDTH * (r + i), staged + 3 * n * i, 3 * (size_t)n);
    }
}

// The rows [*r0, *r1) of a window that lie on the screen, and the screen row
// of its first row.
static bool visible_rows(const window *win, int *r0, int *r1, int *top) {
    *top = GLCD_HEIGHT - 1 - win->y_end;
    *r0 = *top < 0 ? -*top : 0;
    *r1 = *top + win->height > GLCD_HEIGHT ? GLCD_HEIGHT - *top : win->height;
    return *r0 < *r1;
}

void show_window(const window *win) {
    int c0, c1, r0, r1, top;
    if (!win || !visible_columns(win, &c0, &c1) || !visible_rows(win, &r0, &r1, &top)) return;
    const int width = win->width;
    convert_rows(shadow_fb + 3 * (GLCD_WIDTH * (top + r0) + win->x + c0), win->pixels + (size_t)r0 * width + c0,
                 c1 - c0, width, r1 - r0);
}

void clear_window(const window *win) {
    int c0, c1, r0, r1, top;
    if (!win || !visible_columns(win, &c0, &c1) || !visible_rows(win, &r0, &r1, &top)) return;
    const int width = win->width, n = c1 - c0, x = win->x + c0;
    uint8_t *const dst = shadow_fb + 3 * (GLCD_WIDTH * (top + r0) + x);
    if (win->backdrop) {
        convert_rows(dst, win->pixels + (size_t)r0 * width + c0, n, width, r1 - r0);
    } else if (win->background == -1 && root) {
        // No background: the root window's pixels at the same screen position.
        convert_rows(dst, root->pixels + GLCD_WIDTH * (top + r0) + x, n, GLCD_WIDTH, r1 - r0);
    } else {
        int32_t line[GLCD_WIDTH];
        fill_pixels(line, win->background == -1 ? 0 : win->background, (size_t)n);
        convert_pixels(dst, line, (size_t)n);
        for (int r = 1; r < r1 - r0; r++) memcpy(dst + 3 * GLCD_WIDTH * r, dst, 3 * (size_t)n);
    }
}

// One glyph row: a set bit writes fg, a clear one keeps the pixel. bits
// holds the row with its leftmost pixel in bit 15.
static PIXEL_LOOP void glyph_row(int32_t *px, unsigned bits, int w, int32_t fg) {
    for (int c = 0; c < w; c++) px[c] = (bits << c) & 0x8000 ? fg : px[c];
}

void font2window(uint8_t ch, window *cell, const window *source, const bitmap_font *font) {
    if (!cell || !font) return;
    const int row_bytes = (font->width + 7) / 8;
    const unsigned char *glyph = font->data + (size_t)ch * font->height * row_bytes;
    const int h = cell->height < font->height ? cell->height : font->height;
    int w = cell->width < font->width ? cell->width : font->width;
    if (w > 16) w = 16;  // no font is wider
    const int32_t fg = cell->foreground, bg = cell->background;
    int32_t *const pixels = cell->pixels;
    const int width = cell->width;
    // Transparent: the source window's pixels at the same place, those of
    // its columns [from, to) that the cell covers. Outside the source the
    // cell keeps its own background.
    const bool transparent = bg == -1 && source;
    int sc0 = 0, from = 0, to = 0;
    if (transparent) {
        sc0 = cell->x - source->x;
        from = sc0 < 0 ? -sc0 : 0;
        to = source->width - sc0 < w ? source->width - sc0 : w;
    }
    for (int r = 0; r < h; r++) {
        const unsigned char *bits = glyph + r * row_bytes;
        int32_t *px = pixels + (size_t)r * width;
        if (bg != -1) {
            fill_pixels(px, bg, (size_t)w);
        } else if (transparent && from < to) {
            int sr = source->height - (cell->y + cell->height - r - source->y);
            if (sr >= 0 && sr < source->height)
                memcpy(px + from, source->pixels + (size_t)sr * source->width + sc0 + from,
                       (size_t)(to - from) * sizeof *px);
        }
        glyph_row(px, (unsigned)bits[0] << 8 | (row_bytes > 1 ? bits[1] : 0), w, fg);
    }
}

// The pixel is blue | green << 8 | red << 16, from the bytes in that order.
static PIXEL_LOOP void bgr_row(int32_t *px, const uint8_t *img, size_t n) {
    for (size_t i = 0; i < n; i++) px[i] = (int32_t)(img[3 * i] | img[3 * i + 1] << 8 | img[3 * i + 2] << 16);
}

void bm2sync(window *win) {
    if (!win || !win->image) return;
    bgr_row(win->pixels, win->image, (size_t)win->width * win->height);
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
