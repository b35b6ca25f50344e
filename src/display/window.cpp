// Framebuffer and windows. Only show_window and clear_window write the
// shadow framebuffer, only sync_fb reads it, and every write is clipped to
// the screen.

#include "display/window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display/cv_window.h"
#include "core/loglimit.h"
#include "core/trace.h"
#include "platform.h"

uint8_t shadow_fb[GLCD_FRAME_BYTES];
int oled_fd = -1;

const bitmap_font *const small_font = &font_vga_6x11;
const bitmap_font *const middle_font = &font_sun_8x16;
const bitmap_font *const large_font = &font_sun_12x22;

// The pixel loops are plain loops over a row that the compiler turns into
// vector code: NEON on the phone. On x86-64 each is built for the baseline
// and for AVX2 too, and the C library says once which the processor runs.
// They keep what they read in locals: their byte stores could otherwise
// alias any field, and each would be read again for every pixel.
//
//   PIXEL_LOOP(name, (parameters), (arguments)) { body }
//
// defines the function `name`.
#if defined(__x86_64__) && defined(__OPTIMIZE__) && defined(__GNUC__) && !defined(__clang__) && \
    __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>

#include <immintrin.h>

static const bool with_avx2 = CPU_FEATURE_ACTIVE(AVX2);
#define PIXEL_AVX2 1

#define PIXEL_LOOP(name, params, args)                                                   \
    static inline __attribute__((always_inline)) void name##_body params;                \
    __attribute__((target("avx2"))) static void name##_avx2 params { name##_body args; } \
    static void name##_base params { name##_body args; }                                 \
    static void name params {                                                            \
        if (with_avx2)                                                                   \
            name##_avx2 args;                                                            \
        else                                                                             \
            name##_base args;                                                            \
    }                                                                                    \
    static inline __attribute__((always_inline)) void name##_body params
#else
#define PIXEL_LOOP(name, params, args) static void name params
#endif

PIXEL_LOOP(fill_pixels, (int32_t *px, int32_t colour, size_t n), (px, colour, n)) {
    for (size_t i = 0; i < n; i++) px[i] = colour;
}

// Everything of a window but its pixels.
static void place_window(window *w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t background,
                         int32_t foreground, window *parent, const char *name, int inherit) {
    if (width < 0) width = 0;
    if (height < 0) height = 0;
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
}

window *create_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t background,
                      int32_t foreground, window *parent, const char *name, int inherit, int backdrop) {
    window *w = (window *)calloc(1, sizeof *w);
    if (!w) return nullptr;
    place_window(w, x, y, width, height, background, foreground, parent, name, inherit);
    size_t n = (size_t)w->width * (size_t)w->height;
    w->pixels = (int32_t *)malloc((n ? n : 1) * sizeof(int32_t));
    if (!w->pixels) {
        free(w);
        return nullptr;
    }
    fill_pixels(w->pixels, w->background, n);
    w->backdrop = backdrop;
    return w;
}

window layout_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t background, int32_t foreground,
                     window *parent, const char *name) {
    window w;
    memset(&w, 0, sizeof w);
    place_window(&w, x, y, width, height, background, foreground, parent, name, 0);
    return w;
}

void move_window(window *win, int32_t x) {
    win->x = x;
    win->x_end = x + win->width - 1;
    fill_pixels(win->pixels, win->background, (size_t)win->width * (size_t)win->height);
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
static inline __attribute__((always_inline)) void convert_each(uint8_t *dst, const int32_t *src, size_t n) {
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

#ifdef PIXEL_AVX2
static void convert_pixels_base(uint8_t *dst, const int32_t *src, size_t n) { convert_each(dst, src, n); }

// The compiler makes slow work of the shuffle with AVX2, so it is spelled
// out: eight pixels a step, every byte's top six bits (the 16-bit lanes
// shifted, then masked), each pixel's red, green and blue picked out in
// each half (12 bytes of 16), and the halves joined. The 32-byte store
// reaches 8 bytes past the 24 it fills: the loop stops while that still
// lies inside the destination, and the baseline loop takes the rest.
__attribute__((target("avx2"))) static void convert_pixels_avx2(uint8_t *dst, const int32_t *src, size_t n) {
    const __m256i low6 = _mm256_set1_epi8(0x3f);
    const __m256i pick = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    size_t i = 0;
    for (; i + 11 <= n; i += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(src + i));
        v = _mm256_shuffle_epi8(_mm256_and_si256(_mm256_srli_epi16(v, 2), low6), pick);
        _mm256_storeu_si256((__m256i *)(dst + 3 * i), _mm256_permutevar8x32_epi32(v, join));
    }
    convert_pixels_base(dst + 3 * i, src + i, n - i);
}

static void convert_pixels(uint8_t *dst, const int32_t *src, size_t n) {
    if (with_avx2)
        convert_pixels_avx2(dst, src, n);
    else
        convert_pixels_base(dst, src, n);
}
#else
static void convert_pixels(uint8_t *dst, const int32_t *src, size_t n) { convert_each(dst, src, n); }
#endif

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
    if (!win || !win->pixels || !visible_columns(win, &c0, &c1) || !visible_rows(win, &r0, &r1, &top)) return;
    const int width = win->width;
    convert_rows(shadow_fb + 3 * (GLCD_WIDTH * (top + r0) + win->x + c0), win->pixels + (size_t)r0 * width + c0,
                 c1 - c0, width, r1 - r0);
}

void clear_window(const window *win) {
    int c0, c1, r0, r1, top;
    if (!win || !visible_columns(win, &c0, &c1) || !visible_rows(win, &r0, &r1, &top)) return;
    const int width = win->width, n = c1 - c0, x = win->x + c0;
    uint8_t *const dst = shadow_fb + 3 * (GLCD_WIDTH * (top + r0) + x);
    if (win->backdrop && win->pixels) {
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

// Glyph rows of W pixels, a row at a time: a set bit writes fg, a clear one
// bg, or where bg is -1 the pixel of the row `back` gives (the source
// window's, or the cell's own where the source does not reach). bits holds
// a row with its leftmost pixel in bit 15. W is a constant for the fonts
// there are, so that each row is whole vectors.
struct glyph_job {
    const unsigned char *glyph;
    int row_bytes, rows;
    int32_t fg, bg;
    int32_t *px;      // the cell's first row
    int stride;       // the cell's width
    const window *source;
    int source_row;   // the source's buffer row of the cell's first row
    int sc0;          // the source column of the cell's first column
};

template <int W>
static inline __attribute__((always_inline)) void glyph_rows(const glyph_job &j, int w) {
    const int32_t fg = j.fg, bg = j.bg;
    const window *src = j.source;
    // The cell's columns [from, to) that lie inside the source.
    int from = 0, to = 0;
    if (bg == -1 && src) {
        from = j.sc0 < 0 ? -j.sc0 : 0;
        to = src->width - j.sc0 < w ? src->width - j.sc0 : w;
    }
    for (int r = 0; r < j.rows; r++) {
        const unsigned char *g = j.glyph + r * j.row_bytes;
        const unsigned bits = (unsigned)g[0] << 8 | (j.row_bytes > 1 ? g[1] : 0);
        int32_t *px = j.px + (size_t)r * j.stride;
        if (bg != -1) {
            for (int c = 0; c < W; c++) px[c] = (bits << c) & 0x8000 ? fg : bg;
            continue;
        }
        const int32_t *back = px;
        int sr = j.source_row + r;
        if (from < to && sr >= 0 && sr < src->height) {
            const int32_t *under = src->pixels + (size_t)sr * src->width;
            if (from == 0 && to == W)
                back = under + j.sc0;  // the source covers the whole row
            else
                for (int c = from; c < to; c++) px[c] = under[j.sc0 + c];
        }
        for (int c = 0; c < W; c++) px[c] = (bits << c) & 0x8000 ? fg : back[c];
    }
}

// Any other width, up to 16.
static inline __attribute__((always_inline)) void glyph_rows_any(const glyph_job &j, int w) {
    glyph_job k = j;
    for (int r = 0; r < j.rows; r++) {
        int32_t row[16] = {};
        k.glyph = j.glyph + r * j.row_bytes;
        k.rows = 1;
        k.px = row;
        k.source_row = j.source_row + r;
        int32_t *px = j.px + (size_t)r * j.stride;
        memcpy(row, px, (size_t)w * sizeof *row);
        glyph_rows<16>(k, w);
        memcpy(px, row, (size_t)w * sizeof *row);
    }
}

PIXEL_LOOP(draw_glyph, (uint8_t ch, window *cell, const window *source, const bitmap_font *font),
           (ch, cell, source, font)) {
    const int row_bytes = (font->width + 7) / 8;
    const int w = cell->width < font->width ? cell->width : font->width;
    if (w <= 0 || w > 16) return;  // no font is wider
    glyph_job j;
    j.glyph = font->data + (size_t)ch * font->height * row_bytes;
    j.row_bytes = row_bytes;
    j.rows = cell->height < font->height ? cell->height : font->height;
    j.fg = cell->foreground;
    j.bg = cell->background;
    j.px = cell->pixels;
    j.stride = cell->width;
    j.source = source;
    j.source_row = source ? source->height - (cell->y + cell->height - source->y) : 0;
    j.sc0 = source ? cell->x - source->x : 0;
    switch (w) {
    case 6: glyph_rows<6>(j, w); break;
    case 8: glyph_rows<8>(j, w); break;
    case 12: glyph_rows<12>(j, w); break;
    default: glyph_rows_any(j, w); break;
    }
}

void font2window(uint8_t ch, window *cell, const window *source, const bitmap_font *font) {
    if (cell && font) draw_glyph(ch, cell, source, font);
}

// The pixel is blue | green << 8 | red << 16, from the bytes in that order.
// A picture is converted when it is read, not at every screen: one build
// of the loop is enough.
static void bgr_row(int32_t *px, const uint8_t *img, size_t n) {
    for (size_t i = 0; i < n; i++) px[i] = (int32_t)(img[3 * i] | img[3 * i + 1] << 8 | img[3 * i + 2] << 16);
}

void bm2sync(window *win) {
    if (!win || !win->image) return;
    bgr_row(win->pixels, win->image, (size_t)win->width * win->height);
}

// A display that keeps failing would repeat these with every frame.
static log_limit window_failed = {trace_site_of(TR_DISPLAY_REQUEST_FAILED), "ioctl 8 failed"};
static log_limit update_failed = {trace_site_of(TR_DISPLAY_REQUEST_FAILED), "ioctl 12 failed"};
static log_limit write_failed = {trace_site_of(TR_FRAME_WRITE_FAILED), "write oled failed"};

// Inside the loop a frame is composed as commands arrive and written once,
// at the end of the pass (cv_window's display work): a burst of commands
// costs the panel one frame, the last, which shows what the burst's last
// frame would have shown. Outside the loop (start-up) it goes at once.
static bool frame_pending;

void sync_fb(void) {
    if (fw_in_pass()) {
        frame_pending = true;
        return;
    }
    fb_write_frame();
}

int fb_frame_pending(void) { return frame_pending; }

void fb_write_frame(void) {
    frame_pending = false;
    int bounds[4] = {0, 159, 0, 127};
    dev_ioctl(oled_fd, GLCD_FRAME_BOUNDS, bounds, sizeof bounds);
    int area[5] = {0, 0, 159, 0, 127};
    if (dev_ioctl(oled_fd, GLCD_WINDOW, area, sizeof area) < 0 && log_limit_pass(&window_failed))
        trace<TR_DISPLAY_REQUEST_FAILED>();
    if (dev_ioctl_value(oled_fd, GLCD_UPDATE, 1) < 0 && log_limit_pass(&update_failed))
        trace<TR_DISPLAY_REQUEST_FAILED>();
    if (dev_write(oled_fd, shadow_fb, sizeof shadow_fb) < 0 && log_limit_pass(&write_failed))
        trace<TR_FRAME_WRITE_FAILED>();

}
