/*
 * Scales pictures to the phone's windows and turns them, or frames of its display, into 8-bit
 * pixels and BMP bytes. A caller can look up a window's size by name, fit a picture over a
 * background of that size, and hand the result to the writer, which encodes it in memory before
 * touching the disk. The only state shared is the constant table of windows.
 */
#include "picture.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include "display/glcd.h"

const std::vector<PictureKind> &picture_kinds() {
    static const std::vector<PictureKind> kinds = {
        {"startup", 160, 128}, {"wallpaper", 160, 128}, {"title", 160, 18}, {"mute", 16, 16}, {"call", 16, 16}};
    return kinds;
}

const PictureKind *find_picture_kind(const std::string &name) {
    for (auto &k : picture_kinds())
        if (name == k.name) return &k;
    return nullptr;
}

Picture fit_picture(const Picture &in, int w, int h, bool contain, const Picture &behind) {
    Picture out = behind;
    // An empty source or a background of another size gives the background back unchanged, so the
    // result is w x h only if behind is.
    if (in.w <= 0 || in.h <= 0 || out.w != w || out.h != h) return out;
    double sx = (double)w / in.w, sy = (double)h / in.h;
    // A 320 x 128 source for 160 x 128 has ratios 0.5 and 1: contain takes 0.5 and leaves 32 rows
    // free above and below, cover takes 1 and ox = -80 cuts 80 columns from each side.
    double s = contain ? fmin(sx, sy) : fmax(sx, sy);
    // Where the scaled picture's corner lands in the window.
    double ox = (w - in.w * s) / 2, oy = (h - in.h * s) / 2;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The output pixel's square, in source pixels.
            double x0 = (x - ox) / s, x1 = (x + 1 - ox) / s, y0 = (y - oy) / s, y1 = (y + 1 - oy) / s;
            double area = (x1 - x0) * (y1 - y0), sum[4] = {0, 0, 0, 0};
            for (int j = (int)floor(fmax(y0, 0)); j < in.h && j < y1; j++) {
                double fy = fmin(y1, j + 1) - fmax(y0, j);
                if (fy <= 0) continue;
                for (int i = (int)floor(fmax(x0, 0)); i < in.w && i < x1; i++) {
                    double f = fy * (fmin(x1, i + 1) - fmax(x0, i));
                    if (f <= 0) continue;
                    const uint8_t *p = in.at(i, j);
                    double a = p[3] / 255.0 * f;
                    for (int k = 0; k < 3; k++) sum[k] += p[k] * a;
                    sum[3] += a;
                }
            }
            // What the picture leaves uncovered shows what is behind.
            uint8_t *o = out.at(x, y);
            // sum[3] is the area covered, weighted by alpha; off the picture it is 0, so the
            // background pixel stays as it was.
            double rest = area - sum[3];
            for (int k = 0; k < 3; k++) o[k] = (uint8_t)lround(fmin(255, (sum[k] + o[k] * rest) / area));
            o[3] = 255;
        }
    return out;
}

Picture frame_picture(const uint8_t *frame, int scale) {
    if (scale < 1) scale = 1;
    Picture out(GLCD_WIDTH * scale, GLCD_HEIGHT * scale);
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) {
            const uint8_t *in = &frame[3 * ((size_t)(y / scale) * GLCD_WIDTH + (size_t)(x / scale))];
            uint8_t *o = out.at(x, y);
            for (int k = 0; k < 3; k++) {
                // Repeating the top bits at the bottom reaches the full range: 63 becomes 252 | 3
                // = 255, and 0 stays 0.
                uint8_t v = in[k] & 0x3f;
                o[k] = (uint8_t)(v << 2 | v >> 4);  // 6 bits to 8
            }
        }
    return out;
}

std::vector<uint8_t> picture_bmp(const Picture &p) {
    size_t data = (size_t)p.w * p.h * 3;
    std::vector<uint8_t> v(54 + data, 0);
    auto put32 = [&](size_t at, unsigned x) {
        // Lowest byte first, whatever the host's byte order.
        for (int i = 0; i < 4; i++) v[at + i] = (unsigned char)(x >> (8 * i));
    };
    v[0] = 'B';
    v[1] = 'M';
    put32(2, (unsigned)v.size());
    put32(10, 54);
    put32(14, 40);
    put32(18, (unsigned)p.w);
    put32(22, (unsigned)p.h);
    v[26] = 1;
    v[28] = 24;
    put32(34, (unsigned)data);
    size_t i = 54;
    for (int y = 0; y < p.h; y++)  // top row first, as the phone reads it
        for (int x = 0; x < p.w; x++) {
            const uint8_t *c = p.at(x, y);
            v[i++] = c[2];
            v[i++] = c[1];
            v[i++] = c[0];
        }
    return v;
}

int write_picture_bmp(const std::string &path, const Picture &p) {
    std::vector<uint8_t> v = picture_bmp(p);
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return -1;
    bool ok = fwrite(v.data(), 1, v.size(), f) == v.size();
    // Saved at once, as fclose and unlink may overwrite errno.
    int err = errno;
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 0;
    if (ok) err = errno;
    unlink(tmp.c_str());
    errno = err;
    return -1;
}
