// Finding the text on a frame. The server draws every character as one
// cell of its font: black glyph bits over the picture (screens, the title
// bar) or white bits on black (the notify bar, inverse menu lines). So a
// cell is read as a character only when it is exactly a glyph: its set bits
// in the ink colour and every other pixel something else (on black for
// white ink).
//
// Single cells are not enough: a comma seen 8 or 12 rows lower is an
// apostrophe, and an underscore matches at any column of a run of them.
// So cells are first joined into lines (cells of one font and ink in a row,
// a whole cell apart, with nothing but blank cells between), and then the
// set of lines that do not overlap and explain the most ink is chosen:
// lines the server drew never overlap, and they explain all of it.
//
// Where the server puts lines narrows the search: middle-font lines start
// at a column that is a multiple of 4 and large-font lines at an even one
// (centred: (160 - width x length) / 2); small-font lines anywhere.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "cp437.h"
#include "screen_text.h"
#include "display/window.h"

namespace {

const int WIDTH = 160, HEIGHT = 128;

// One screen row of a colour as bits, column c at bit c.
struct Row {
    uint64_t w[3] = {0, 0, 0};
    uint32_t bits(int x, int n) const {
        int i = x >> 6, s = x & 63;
        uint64_t v = w[i] >> s;
        if (s && i < 2) v |= w[i + 1] << (64 - s);
        return (uint32_t)(v & ((1u << n) - 1));
    }
    void set(int c) { w[c >> 6] |= 1ull << (c & 63); }
};

struct Glyphs {
    const bitmap_font *font;
    std::unordered_map<std::string, uint8_t> by_bits;  // rows of bits, 2 bytes a row
    int ink[256] = {};                                 // set bits of each glyph
};

// The characters read back: all the fonts have but those a plain area of
// the picture could pass for. A glyph that covers most of its cell (the
// blocks, the inverse pictures) would be found in every black or white
// patch of a screen, and one that is a bar from edge to edge of its cell
// (the half blocks, the straight box lines) at every edge of such a patch
// and in every rule of a picture; nor are the blanks read. ASCII is read
// whole: its underscore and hyphen are read within the lines they stand in.
bool readable(uint8_t code, const std::vector<uint32_t> &rows, const bitmap_font *f) {
    if (code == 0 || code == ' ' || code == 0xFF) return false;
    if (code > ' ' && code < 0x7F) return true;
    int ink = 0, x0 = f->width, x1 = -1, y0 = f->height, y1 = -1;
    for (int r = 0; r < f->height; r++)
        for (int c = 0; c < f->width; c++)
            if (rows[(size_t)r] >> c & 1) {
                ink++;
                x0 = std::min(x0, c);
                x1 = std::max(x1, c);
                y0 = std::min(y0, r);
                y1 = std::max(y1, r);
            }
    if (ink == 0 || ink * 2 > f->width * f->height) return false;
    bool bar = ink == (x1 - x0 + 1) * (y1 - y0 + 1) && ((x0 == 0 && x1 == f->width - 1) || (y0 == 0 && y1 == f->height - 1));
    return !bar;
}

const Glyphs &glyphs(const bitmap_font *f) {
    static std::map<const bitmap_font *, Glyphs> cache;
    Glyphs &g = cache[f];
    if (g.font) return g;
    g.font = f;
    int rb = (f->width + 7) / 8;
    // A bitmap two codes share reads as ASCII, else as the lower code:
    // each later code of this order takes the bitmap over.
    std::vector<unsigned> order;
    for (unsigned c = 255; c >= 127; c--) order.push_back(c);
    for (unsigned c = 31; c >= 1; c--) order.push_back(c);
    for (unsigned c = 126; c >= 33; c--) order.push_back(c);
    for (unsigned ch : order) {
        const unsigned char *d = f->data + (size_t)ch * f->height * rb;
        std::string key((size_t)f->height * 2, 0);
        std::vector<uint32_t> rows((size_t)f->height);
        int n = 0;
        for (int r = 0; r < f->height; r++) {
            uint32_t &v = rows[(size_t)r];
            for (int c = 0; c < f->width; c++)
                if (d[r * rb + c / 8] & (0x80 >> (c % 8))) {
                    v |= 1u << c;
                    n++;
                }
            key[2 * r] = (char)(v & 0xff);
            key[2 * r + 1] = (char)(v >> 8);
        }
        g.ink[ch] = n;
        if (readable((uint8_t)ch, rows, f)) g.by_bits[key] = (uint8_t)ch;
    }
    return g;
}

struct Line {
    const bitmap_font *font;
    int x, y, cells;  // first cell, top row; cells from the first glyph to the last
    std::string text;  // UTF-8
    int ink;
    bool white;  // white glyphs on black
};

bool overlap(const Line &a, const Line &b) {
    return a.x < b.x + b.cells * b.font->width && b.x < a.x + a.cells * a.font->width && a.y < b.y + b.font->height &&
           b.y < a.y + a.font->height;
}

// The heaviest set of lines that do not overlap, among the lines of one
// group that overlap each other (branch and bound; groups are small).
struct Chooser {
    const std::vector<Line> &lines;
    const std::vector<std::vector<int>> &conflicts;
    std::vector<int> order, best, now;
    std::vector<int> blocked;
    int best_ink = -1, steps = 0;

    void search(size_t i, int ink, int left) {
        if (++steps > 200000) return;  // never reached by real screens; keeps the best so far
        if (ink + left <= best_ink) return;
        if (i == order.size()) {
            best_ink = ink;
            best = now;
            return;
        }
        int l = order[i];
        int rest = left - lines[l].ink;
        if (!blocked[l]) {
            now.push_back(l);
            for (int c : conflicts[l]) blocked[c]++;
            search(i + 1, ink + lines[l].ink, rest);
            for (int c : conflicts[l]) blocked[c]--;
            now.pop_back();
        }
        search(i + 1, ink, rest);
    }
};

// The frame's pure black and pure white pixels, a row a bitmask.
struct Inks {
    Row black[HEIGHT], white[HEIGHT];
    explicit Inks(const std::vector<uint8_t> &frame) {
        for (int y = 0; y < HEIGHT; y++)
            for (int x = 0; x < WIDTH; x++) {
                const uint8_t *p = &frame[3 * (y * WIDTH + x)];
                if (p[0] == 0 && p[1] == 0 && p[2] == 0) black[y].set(x);
                if (p[0] == 63 && p[1] == 63 && p[2] == 63) white[y].set(x);
            }
    }
};

// The lines of g's font in one ink (white on black, or black), along each
// row of cells whose first starts at a multiple of step: glyphs a whole
// cell apart, with nothing but blank cells between.
void find_lines(const Glyphs &g, const Inks &inks, bool on_black, int step, std::vector<Line> *lines) {
    const bitmap_font *f = g.font;
    const int fw = f->width, fh = f->height;
    const uint32_t full = (1u << fw) - 1;
    const Row *ink = on_black ? inks.white : inks.black;
    std::string key((size_t)fh * 2, 0);
    for (int y = 0; y + fh <= HEIGHT; y++)
        for (int phase = 0; phase < fw; phase += step) {
            Line cur{f, 0, 0, 0, "", 0, on_black};
            int blanks = 0;
            auto end_line = [&] {
                if (!cur.text.empty()) lines->push_back(cur);
                cur.text.clear();
                cur.ink = 0;
                blanks = 0;
            };
            for (int x = phase; x + fw <= WIDTH; x += fw) {
                bool any = false, bad = false;
                for (int r = 0; r < fh; r++) {
                    uint32_t v = ink[y + r].bits(x, fw);
                    // White glyphs stand on black, nothing else.
                    if (on_black && (v | inks.black[y + r].bits(x, fw)) != full) bad = true;
                    any |= v != 0;
                    key[2 * r] = (char)(v & 0xff);
                    key[2 * r + 1] = (char)(v >> 8);
                }
                if (!any && !bad) {  // a blank cell: a space inside a line
                    blanks++;
                    continue;
                }
                auto hit = bad ? g.by_bits.end() : g.by_bits.find(key);
                if (hit == g.by_bits.end()) {
                    end_line();
                    continue;
                }
                if (cur.text.empty()) {
                    cur.x = x;
                    cur.y = y;
                } else {
                    cur.text.append((size_t)blanks, ' ');
                }
                blanks = 0;
                cur.text += cp437_utf8(hit->second);
                cur.cells = (x - cur.x) / fw + 1;
                cur.ink += g.ink[hit->second];
            }
            end_line();
        }
}

// Every line the frame may hold, of each font in each ink, where the
// server puts that font's lines: the larger font first, then the higher
// row.
std::vector<Line> find_lines(const Inks &inks) {
    std::vector<Line> lines;
    for (const bitmap_font *f : {large_font, middle_font, small_font}) {
        int step = f == middle_font ? 4 : f == large_font ? 2 : 1;
        for (bool on_black : {false, true}) find_lines(glyphs(f), inks, on_black, step, &lines);
    }
    return lines;
}

// The lines kept: lines that overlap compete, and each group of them keeps
// its heaviest set that does not overlap. Equal sets prefer the line found
// first.
std::vector<int> choose_lines(const std::vector<Line> &lines) {
    std::vector<std::vector<int>> conflicts(lines.size());
    for (size_t a = 0; a < lines.size(); a++)
        for (size_t b = a + 1; b < lines.size(); b++)
            if (overlap(lines[a], lines[b])) {
                conflicts[a].push_back((int)b);
                conflicts[b].push_back((int)a);
            }
    std::vector<int> group(lines.size(), -1);
    std::vector<int> chosen;
    for (size_t start = 0; start < lines.size(); start++) {
        if (group[start] >= 0) continue;
        std::vector<int> members = {(int)start};
        group[start] = (int)start;
        for (size_t i = 0; i < members.size(); i++)
            for (int c : conflicts[members[i]])
                if (group[c] < 0) {
                    group[c] = (int)start;
                    members.push_back(c);
                }
        if (members.size() == 1) {
            chosen.push_back(members[0]);
            continue;
        }
        Chooser ch{lines, conflicts, {}, {}, {}, std::vector<int>(lines.size(), 0)};
        std::sort(members.begin(), members.end());
        ch.order = members;
        std::stable_sort(ch.order.begin(), ch.order.end(), [&](int a, int b) { return lines[a].ink > lines[b].ink; });
        int total = 0;
        for (int m : members) total += lines[m].ink;
        ch.search(0, 0, total);
        chosen.insert(chosen.end(), ch.best.begin(), ch.best.end());
    }
    return chosen;
}

}  // namespace

std::vector<ScreenLine> decode_text(const std::vector<uint8_t> &frame) {
    std::vector<ScreenLine> out;
    if (frame.size() < (size_t)WIDTH * HEIGHT * 3) return out;
    std::vector<Line> lines = find_lines(Inks(frame));
    // White on black is the notify bar's text, or an inverse (selected)
    // menu line anywhere above it.
    int bar_top = HEIGHT - notify_bar_rows(frame);
    for (int i : choose_lines(lines))
        out.push_back({lines[i].text, lines[i].font, lines[i].x, lines[i].y, lines[i].white && lines[i].y < bar_top});
    std::sort(out.begin(), out.end(), [](const ScreenLine &a, const ScreenLine &b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return out;
}

// The notify bar is 13 n + 2 rows high for n lines, black with white text,
// across the whole width, and its top row is blank. Above it the disp or
// menu area shows the wallpaper, which is no pure black or white picture;
// a frame whose bottom rows cannot be told from it has no bar found.
int notify_bar_rows(const std::vector<uint8_t> &frame) {
    if (frame.size() < (size_t)WIDTH * HEIGHT * 3) return 0;
    auto pixel = [&](int x, int y) { return &frame[3 * ((size_t)y * WIDTH + x)]; };
    auto black = [&](int x, int y) {
        const uint8_t *p = pixel(x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
    };
    auto white = [&](int x, int y) {
        const uint8_t *p = pixel(x, y);
        return p[0] == 63 && p[1] == 63 && p[2] == 63;
    };
    // Rows from the bottom up that are black and white alone.
    int plain = 0;
    for (int y = HEIGHT - 1; y >= 0; y--) {
        bool ok = true;
        for (int x = 0; x < WIDTH && ok; x++) ok = black(x, y) || white(x, y);
        if (!ok) break;
        plain++;
    }
    for (int n = 8; n >= 1; n--) {
        int h = 13 * n + 2, top = HEIGHT - h;
        if (h != plain) continue;
        bool blank = true;
        for (int x = 0; x < WIDTH && blank; x++) blank = black(x, top);
        if (blank) return h;
    }
    return 0;
}
