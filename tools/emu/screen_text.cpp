// Finding the text on a frame: every cell position is matched against the
// glyphs of the three display fonts, in black (screens) and in white
// (notify bar, inverse menu lines), largest font first; matched cells in a
// row a cell apart make a line.

#include <string.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "emu.h"
#include "window.h"

namespace {

struct Match {
    int x, y;
    char ch;
};

std::string glyph_key(const bitmap_font *f, unsigned ch) {
    int rb = (f->width + 7) / 8;
    const unsigned char *g = f->data + (size_t)ch * f->height * rb;
    std::string k((size_t)f->width * f->height, 0);
    for (int r = 0; r < f->height; r++)
        for (int c = 0; c < f->width; c++) k[(size_t)r * f->width + c] = (g[r * rb + c / 8] & (0x80 >> (c % 8))) ? 1 : 0;
    return k;
}

// Printable glyphs of a font by their bitmaps; a bitmap two codes share
// reads as the lower code.
const std::unordered_map<std::string, char> &glyphs(const bitmap_font *f) {
    static std::map<const bitmap_font *, std::unordered_map<std::string, char>> cache;
    auto &m = cache[f];
    if (m.empty())
        for (unsigned ch = 126; ch > 32; ch--) m[glyph_key(f, ch)] = (char)ch;
    return m;
}

}  // namespace

std::vector<ScreenLine> decode_text(const std::vector<uint8_t> &frame) {
    std::vector<ScreenLine> lines;
    if (frame.size() < 160 * 128 * 3) return lines;
    std::vector<uint8_t> taken(160 * 128, 0);
    const bitmap_font *fonts[] = {large_font, middle_font, small_font};
    for (uint8_t ink_value : {0, 63}) {
        std::vector<uint8_t> ink(160 * 128);
        for (int i = 0; i < 160 * 128; i++) {
            const uint8_t *p = &frame[3 * i];
            ink[i] = p[0] == ink_value && p[1] == ink_value && p[2] == ink_value;
        }
        for (const bitmap_font *f : fonts) {
            const auto &table = glyphs(f);
            std::vector<Match> found;
            std::string key((size_t)f->width * f->height, 0);
            for (int y = 0; y + f->height <= 128; y++)
                for (int x = 0; x + f->width <= 160; x++) {
                    bool any = false, overlap = false;
                    for (int r = 0; r < f->height && !overlap; r++)
                        for (int c = 0; c < f->width; c++) {
                            int i = (y + r) * 160 + x + c;
                            key[(size_t)r * f->width + c] = ink[i];
                            any |= ink[i] != 0;
                            if (taken[i]) {
                                overlap = true;
                                break;
                            }
                        }
                    if (!any || overlap) continue;
                    auto g = table.find(key);
                    if (g != table.end()) found.push_back({x, y, g->second});
                }
            // Cells in a row, a whole number of cells apart (a gap of up to
            // three blank cells is a space), make one line.
            std::sort(found.begin(), found.end(), [](const Match &a, const Match &b) {
                return a.y != b.y ? a.y < b.y : a.x < b.x;
            });
            for (size_t i = 0; i < found.size();) {
                ScreenLine line{std::string(1, found[i].ch), f, found[i].x, found[i].y};
                int last = found[i].x;
                size_t j = i + 1;
                for (; j < found.size() && found[j].y == line.y; j++) {
                    int gap = found[j].x - last;
                    if (gap < f->width) continue;  // overlapping: not a line of cells
                    if (gap % f->width || gap / f->width > 4) break;
                    line.text.append((size_t)(gap / f->width - 1), ' ');
                    line.text += found[j].ch;
                    last = found[j].x;
                }
                for (int r = 0; r < f->height; r++)
                    for (int c = line.x; c < last + f->width; c++) taken[(line.y + r) * 160 + c] = 1;
                lines.push_back(line);
                i = j;
            }
        }
    }
    std::sort(lines.begin(), lines.end(), [](const ScreenLine &a, const ScreenLine &b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return lines;
}
