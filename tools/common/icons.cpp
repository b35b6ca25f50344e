// The phone's default pictures, drawn with the display fonts.

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "icons.h"
#include "display/window.h"

namespace {

struct rgb {
    int r, g, b;
};

struct picture {
    int w, h;
    std::vector<rgb> px;
    picture(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_, {0, 0, 0}) {}
    void set(int x, int y, rgb c) {
        if (x >= 0 && x < w && y >= 0 && y < h) px[(size_t)y * w + x] = c;
    }
    rgb get(int x, int y) const { return px[(size_t)y * w + x]; }
};

rgb mix(rgb a, rgb b, double t) {
    return {(int)lround(a.r + (b.r - a.r) * t), (int)lround(a.g + (b.g - a.g) * t),
            (int)lround(a.b + (b.b - a.b) * t)};
}

void vertical_gradient(picture &p, rgb top, rgb bottom) {
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) p.set(x, y, mix(top, bottom, p.h > 1 ? (double)y / (p.h - 1) : 0));
}

// A filled disc with a soft edge over what is there.
void disc(picture &p, double cx, double cy, double r, rgb c) {
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            double d = hypot(x + 0.5 - cx, y + 0.5 - cy);
            double a = r + 0.5 - d;
            if (a <= 0) continue;
            p.set(x, y, mix(p.get(x, y), c, a > 1 ? 1 : a));
        }
}

void rect(picture &p, int x0, int y0, int w, int h, rgb c) {
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++) p.set(x, y, c);
}

void line(picture &p, double x0, double y0, double x1, double y1, double width, rgb c) {
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            double px = x + 0.5, py = y + 0.5, dx = x1 - x0, dy = y1 - y0;
            double t = ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy);
            t = t < 0 ? 0 : t > 1 ? 1 : t;
            double d = hypot(px - (x0 + t * dx), py - (y0 + t * dy));
            double a = width / 2 + 0.5 - d;
            if (a > 0) p.set(x, y, mix(p.get(x, y), c, a > 1 ? 1 : a));
        }
}

void text(picture &p, const bitmap_font *f, int x, int y, const char *s, rgb c) {
    int row_bytes = (f->width + 7) / 8;
    for (; *s; s++, x += f->width) {
        const unsigned char *g = f->data + (size_t)(unsigned char)*s * f->height * row_bytes;
        for (int r = 0; r < f->height; r++)
            for (int col = 0; col < f->width; col++)
                if (g[r * row_bytes + col / 8] & (0x80 >> (col % 8))) p.set(x + col, y + r, c);
    }
}

void centred_text(picture &p, const bitmap_font *f, int y, const char *s, rgb c) {
    text(p, f, (p.w - f->width * (int)strlen(s)) / 2, y, s, c);
}

// A telephone handset lying on its back, centred at (cx, cy), about s wide:
// an arched grip with an earpiece and a mouthpiece at its ends.
void handset(picture &p, double cx, double cy, double s, rgb c) {
    const double pi = 3.14159265358979;
    double r = 0.42 * s, ay = cy + 0.18 * s;
    for (double a = 200; a < 340; a += 4) {
        double a0 = a * pi / 180, a1 = (a + 4) * pi / 180;
        line(p, cx + r * cos(a0), ay + r * sin(a0), cx + r * cos(a1), ay + r * sin(a1), 0.2 * s, c);
    }
    for (int side : {-1, 1}) {
        double ex = cx + side * r * cos(20 * pi / 180), ey = ay - r * sin(20 * pi / 180);
        line(p, ex - side * 0.06 * s, ey + 0.02 * s, ex + side * 0.10 * s, ey + 0.14 * s, 0.26 * s, c);
    }
}

Picture to_picture(const picture &p) {
    Picture out(p.w, p.h);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            rgb c = p.get(x, y);
            uint8_t *o = out.at(x, y);
            o[0] = (uint8_t)c.r;
            o[1] = (uint8_t)c.g;
            o[2] = (uint8_t)c.b;
        }
    return out;
}

// Colours: pale backgrounds so that the black screen text reads well.
const rgb PALE_TOP = {236, 241, 246}, PALE_BOTTOM = {206, 218, 230};
const rgb SLATE = {44, 62, 80}, ACCENT = {52, 101, 164};
const rgb TITLE_TOP = {226, 233, 240}, TITLE_BOTTOM = {187, 201, 216}, TITLE_EDGE = {120, 140, 162};

picture startup() {
    picture p(160, 128);
    vertical_gradient(p, PALE_TOP, PALE_BOTTOM);
    disc(p, 80, 52, 26, {220, 230, 241});
    disc(p, 80, 52, 22, ACCENT);
    handset(p, 80, 52, 28, {245, 248, 251});
    centred_text(p, large_font, 84, "SIP Phone", SLATE);
    centred_text(p, small_font, 110, "starting...", {96, 112, 128});
    return p;
}

picture wallpaper() {
    picture p(160, 128);
    vertical_gradient(p, PALE_TOP, PALE_BOTTOM);
    // Two faint arcs in the lower corner: calm, and out of the text's way.
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            double d = hypot(x - 170.0, y - 150.0);
            for (double r : {70.0, 95.0}) {
                double a = 1.5 - fabs(d - r);
                if (a > 0) p.set(x, y, mix(p.get(x, y), {184, 200, 218}, a > 1 ? 1 : a));
            }
        }
    return p;
}

picture title() {
    picture p(160, 18);
    vertical_gradient(p, TITLE_TOP, TITLE_BOTTOM);
    rect(p, 0, 17, 160, 1, TITLE_EDGE);
    return p;
}

picture icon_background() {
    picture p(16, 16);
    // The icons cover the top 16 rows of the title bar.
    vertical_gradient(p, TITLE_TOP, mix(TITLE_TOP, TITLE_BOTTOM, 15.0 / 17));
    return p;
}

picture mute() {
    picture p = icon_background();
    // A speaker, crossed out.
    rect(p, 1, 6, 3, 4, SLATE);
    for (int i = 0; i < 4; i++) rect(p, 4 + i, 5 - i, 1, 6 + 2 * i, SLATE);
    line(p, 9.5, 5.5, 13.5, 10.5, 1.6, {192, 40, 40});
    line(p, 13.5, 5.5, 9.5, 10.5, 1.6, {192, 40, 40});
    return p;
}

picture call() {
    picture p = icon_background();
    disc(p, 8, 8, 7.2, {46, 140, 70});
    handset(p, 8, 8, 10, {250, 252, 250});
    return p;
}

}  // namespace

Picture default_picture(const std::string &name) {
    struct {
        const char *name;
        picture (*draw)();
    } all[] = {{"startup", startup}, {"wallpaper", wallpaper}, {"title", title}, {"mute", mute}, {"call", call}};
    for (auto &a : all)
        if (name == a.name) return to_picture(a.draw());
    return Picture();
}

static int write_icons(const std::string &dir, bool keep) {
    for (auto &k : picture_kinds()) {
        std::string path = dir + "/" + k.name + ".bmp";
        if (keep && access(path.c_str(), F_OK) == 0) continue;
        if (write_picture_bmp(path, default_picture(k.name)) < 0) {
            perror(path.c_str());
            return -1;
        }
    }
    return 0;
}

int write_default_icons(const std::string &dir) { return write_icons(dir, false); }
int write_missing_icons(const std::string &dir) { return write_icons(dir, true); }
