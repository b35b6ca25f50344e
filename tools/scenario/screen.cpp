// Screens against their golden pictures: the regions, the comparison and
// the diff picture.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "screen_text.h"
#include "steps.h"

// Turns a region into a rectangle on the golden picture, counts the pixels inside it that differ,
// and works out how many may. place_region comes first, since compare_screens reads only the
// rectangle's numbers and never its name; the count of compared pixels then feeds allowed_pixels.
// No state is kept between calls.
const uint8_t DIFF_MARK[3] = {255, 0, 255};

namespace {

const int WIDTH = 160, HEIGHT = 128, TITLE_ROWS = 18;

}  // namespace

// A rectangle passes through unchanged. A name other than whole, title or notify is taken as
// content. On failure placed has already been overwritten, so use it only after true.
bool place_region(const Region &r, const Picture &golden, Region *placed, std::string *why) {
    *placed = r;
    placed->name.clear();  // a rectangle now
    if (r.name.empty()) return true;
    placed->x = 0;
    placed->w = WIDTH;
    if (r.name == "whole") {
        placed->y = 0;
        placed->h = HEIGHT;
        return true;
    }
    if (r.name == "title") {
        placed->y = 0;
        placed->h = TITLE_ROWS;
        return true;
    }
    // The notify bar as the golden shows it; the content is what lies
    // between the title bar and it.
    std::vector<uint8_t> frame((size_t)WIDTH * HEIGHT * 3);
    // Drops the alpha byte and scales 8-bit channels to 6 bits: i = 7 is pixel 2, green, read from
    // rgba[9]. A short golden leaves the rest black.
    for (size_t i = 0; i < frame.size() && i / 3 * 4 < golden.rgba.size(); i++)
        frame[i] = golden.rgba[i / 3 * 4 + i % 3] >> 2;
    int bar = notify_bar_rows(frame);
    if (r.name == "notify") {
        if (!bar) {
            *why = "the golden picture has no notify bar (a black band with white text at the bottom)";
            return false;
        }
        placed->y = HEIGHT - bar;
        placed->h = bar;
        return true;
    }
    // Without a bar the content is 128 - 0 - 18 = 110 rows.
    placed->y = TITLE_ROWS;
    placed->h = HEIGHT - bar - TITLE_ROWS;
    return true;
}

std::string named_golden(const std::string &scenario_file, const std::string &name) {
    size_t slash = scenario_file.rfind('/');
    std::string dir = slash == std::string::npos ? "" : scenario_file.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? scenario_file : scenario_file.substr(slash + 1);
    // Searched in the base name only, so a dot in a folder's name cuts nothing; a leading dot
    // counts as part of the name.
    size_t dot = base.rfind('.');
    return dir + (dot == std::string::npos || dot == 0 ? base : base.substr(0, dot)) + "-snapshots/" + name + ".png";
}

long allowed_pixels(const Step &s, long compared) {
    // The small addend keeps a product just under a whole number from losing one: 0.29 of 100
    // computes as 28.999..., yet gives 29.
    long by_ratio = s.ratio < 0 ? -1 : (long)floor(s.ratio * (double)compared + 1e-9);
    if (s.pixels < 0) return by_ratio < 0 ? 0 : by_ratio;
    return by_ratio < 0 ? s.pixels : std::min(s.pixels, by_ratio);
}

Comparison compare_screens(const Picture &golden, const Picture &actual, const Region &placed, int tolerance,
                           const std::vector<Region> &masks) {
    Comparison c;
    c.diff = actual;
    // Starts inside out, so the first differing pixel sets all four edges.
    int x0 = actual.w, y0 = actual.h, x1 = -1, y1 = -1;
    for (int y = 0; y < actual.h; y++)
        for (int x = 0; x < actual.w; x++) {
            const uint8_t *g = golden.at(x, y), *a = actual.at(x, y);
            uint8_t *d = c.diff.at(x, y);
            bool inside = x >= placed.x && x < placed.x + placed.w && y >= placed.y && y < placed.y + placed.h;
            // Masks are in display coordinates, not relative to the region.
            for (size_t m = 0; m < masks.size() && inside; m++)
                inside = !(x >= masks[m].x && x < masks[m].x + masks[m].w && y >= masks[m].y && y < masks[m].y + masks[m].h);
            c.compared += inside;
            // Stays 0 outside the region or under a mask, so such pixels are dimmed and not
            // counted.
            int most = 0;
            for (int k = 0; k < 3 && inside; k++) most = std::max(most, abs(g[k] - a[k]));
            d[3] = 255;
            if (most > tolerance) {
                c.differing++;
                c.worst = std::max(c.worst, most);
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
                memcpy(d, DIFF_MARK, 3);
                continue;
            }
            // Dimmed, the region (less its masks) less than the rest: at most 102, so no
            // dimmed pixel is ever the mark.
            for (int k = 0; k < 3; k++) d[k] = (uint8_t)(a[k] * (inside ? 2 : 1) / 5);
        }
    // Where to look: a few marked pixels are hard to find on the picture.
    if (c.differing) {
        c.around.name.clear();
        c.around.x = x0;
        c.around.y = y0;
        // Both edges are inclusive: columns 10 to 12 make a width of 3.
        c.around.w = x1 - x0 + 1;
        c.around.h = y1 - y0 + 1;
    }
    return c;
}
