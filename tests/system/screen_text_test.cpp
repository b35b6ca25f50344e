// Reading the text back off the display: every printable glyph of the three
// fonts, drawn by the real server, at several places, in lines, inverse,
// in the notify bar and beside the icons, must read back exactly, text and
// position, and the inverse lines above the notify bar as selected.

#include <algorithm>
#include <string>
#include <vector>

#include "cp437.h"
#include "screen_text.h"
#include "phone_test.h"
#include "uiclient.h"
#include "display/window.h"

namespace {

// A line as the layout puts it: its font, first column and top
// framebuffer row, the characters of its cells, and whether it is a
// menu's inverse line.
struct Expect {
    std::string text;
    const bitmap_font *font;
    int x, y;
    bool selected = false;
};

// What a reader sees of a line: blanks at either end are background.
ScreenLine seen(const Expect &e) {
    size_t a = e.text.find_first_not_of(' '), b = e.text.find_last_not_of(' ');
    return {e.text.substr(a, b - a + 1), e.font, e.x + (int)a * e.font->width, e.y, e.selected};
}

const bitmap_font *disp_font(size_t len) { return len < 13 ? large_font : len < 20 ? middle_font : small_font; }

// Lines of a window whose rows run from bottom to top (y upward), stacked
// from a third of the free space below its top; centred unless flush left.
std::vector<Expect> stack(const std::vector<std::string> &texts, const std::vector<const bitmap_font *> &fonts,
                          int bottom, int top, bool flush_left = false) {
    int total = 0;
    for (auto f : fonts) total += f->height;
    int height = top - bottom + 1, y = top - (height - total) / 3;
    std::vector<Expect> out;
    for (size_t i = 0; i < texts.size(); i++) {
        const bitmap_font *f = fonts[i];
        int x = flush_left ? 0 : (160 - f->width * (int)texts[i].size()) / 2;
        out.push_back({texts[i], f, x, 127 - y});
        y -= f->height;
    }
    return out;
}

class ScreenText : public Phone {
protected:
    uiclient::Connection ui;
    int notify_height = 0;

    void SetUp() override {
        Phone::SetUp();
        ASSERT_TRUE(glcd.listen(root + "/dev/glcd"));
        ASSERT_TRUE(gpio.listen(root + "/dev/gpio"));
        ASSERT_TRUE(kbd.listen(root + "/dev/kbd"));
        start();
        ASSERT_TRUE(eventually([&] { return ui.connect(root + "/tmp/uisvr.0") == 0; }));
        // The start-up picture and the first wake-up are written first.
        ASSERT_TRUE(eventually([&] { return glcd.frames() >= 2; }));
    }

    // Sends a command and returns the frame it drew.
    std::vector<uint8_t> draw(char cmd, const std::string &payload) {
        size_t before = glcd.frames();
        EXPECT_EQ(0, ui.send(cmd, payload));
        EXPECT_TRUE(eventually([&] { return glcd.frames() > before; })) << cmd << " " << payload;
        return glcd.last_frame();
    }
    // A text screen of disp lines, with a notify section of notify lines.
    std::vector<Expect> text_screen(const std::vector<std::string> &disp, bool full,
                                    const std::vector<std::string> &notify = {}) {
        std::string m = "disp\n";
        for (auto &l : disp) m += "<M" + l + "\n";
        if (!notify.empty()) {
            m += "\nnotify\n";
            for (auto &l : notify) m += "<S" + l + "\n";
        }
        frame_ = draw(full ? 'w' : 'T', m);
        if (!notify.empty()) {
            notify_height = 13 * (int)notify.size() + 2;
            bar = stack(notify, std::vector<const bitmap_font *>(notify.size(), small_font), 0, notify_height - 1);
        }
        std::vector<Expect> all = bar;  // a screen without a notify section keeps the bar
        if (!full) all.push_back({"Extension 1001", middle_font, 24, 0});
        std::vector<const bitmap_font *> fonts;
        for (auto &l : disp) fonts.push_back(disp_font(l.size()));
        auto d = stack(disp, fonts, notify_height, full ? 127 : 109);
        all.insert(all.end(), d.begin(), d.end());
        return all;
    }
    void check(const std::vector<Expect> &expect, const std::string &what) {
        check_frame(frame_, expect, what);
    }
    static void check_frame(const std::vector<uint8_t> &frame, const std::vector<Expect> &expect,
                            const std::string &what) {
        std::vector<ScreenLine> want;
        for (auto &e : expect)
            if (e.text.find_first_not_of(' ') != std::string::npos) want.push_back(seen(e));
        std::sort(want.begin(), want.end(),
                  [](const ScreenLine &a, const ScreenLine &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
        auto got = decode_text(frame);
        auto show = [](const std::vector<ScreenLine> &ls) {
            std::string s;
            for (auto &l : ls)
                s += "  \"" + l.text + "\" " + l.font->name + " at " + std::to_string(l.x) + "," + std::to_string(l.y) +
                     (l.selected ? " selected\n" : "\n");
            return s;
        };
        bool same = got.size() == want.size();
        for (size_t i = 0; same && i < got.size(); i++)
            same = got[i].text == want[i].text && got[i].font == want[i].font && got[i].x == want[i].x &&
                   got[i].y == want[i].y && got[i].selected == want[i].selected;
        EXPECT_TRUE(same) << what << "\nexpected:\n" << show(want) << "read:\n" << show(got);
        if (!same) write_frame_png(std::string(GOLDEN_OUT_DIR) + "/text-" + std::to_string(getpid()) + ".png", frame);
    }

    std::vector<uint8_t> frame_;
    std::vector<Expect> bar;  // the notify lines on the display
};

// The printable characters, turned by `by` and cut into lines of n.
std::vector<std::string> glyph_lines(size_t n, size_t by, size_t blank_every = 0) {
    std::string all;
    for (int c = 33; c < 127; c++) all += (char)c;
    std::rotate(all.begin(), all.begin() + (long)(by % all.size()), all.end());
    if (blank_every)
        for (size_t i = blank_every; i < all.size(); i += blank_every + 1) all.insert(all.begin() + (long)i, ' ');
    std::vector<std::string> lines;
    for (size_t i = 0; i < all.size(); i += n) lines.push_back(all.substr(i, n));
    return lines;
}

TEST_F(ScreenText, EveryGlyphOfEachFontInLinesAtSeveralPlaces) {
    struct Size {
        size_t len;       // characters a line: picks the font
        size_t per_screen;
    // As many lines as fit above the notify bar on a normal screen.
    } sizes[] = {{12, 4}, {11, 4}, {19, 5}, {13, 5}, {26, 8}, {21, 8}};
    for (auto sz : sizes)
        for (size_t by : {0, 7})
            for (size_t blanks : {0, 4})
                for (bool full : {false, true}) {
                    auto lines = glyph_lines(sz.len, by, blanks);
                    for (size_t i = 0; i < lines.size(); i += sz.per_screen) {
                        std::vector<std::string> screen(lines.begin() + (long)i,
                                                        lines.begin() + (long)std::min(lines.size(), i + sz.per_screen));
                        if (screen.back().size() < 2) screen.pop_back();  // one cell would take the large font
                        auto e = text_screen(screen, full, {"notify bar text"});
                        check(e, "lines of " + std::to_string(sz.len) + ", turned by " + std::to_string(by));
                    }
                }
}

TEST_F(ScreenText, EveryGlyphAloneAndBesideEachOther) {
    // One character a line: the large font, centred, four lines stacked.
    std::string all;
    for (int c = 33; c < 127; c++) all += (char)c;
    for (size_t i = 0; i < all.size(); i += 4) {
        std::vector<std::string> screen;
        for (size_t j = i; j < i + 4 && j < all.size(); j++) screen.push_back(std::string(1, all[j]));
        check(text_screen(screen, false), "single characters");
    }
    // Pairs of every character with its neighbours, in each font.
    for (size_t len : {3u, 14u, 22u}) {
        std::vector<std::string> screen;
        for (size_t i = 0; i + 1 < all.size(); i++) {
            std::string l;
            for (size_t k = 0; k < len; k++) l += all[(i + k * 7) % all.size()];
            screen.push_back(l);
            if (screen.size() == (len < 13 ? 4u : len < 20 ? 6u : 8u)) {
                check(text_screen(screen, true), "mixed characters");
                screen.clear();
            }
        }
    }
}

TEST_F(ScreenText, InverseMenuLinesAndTheNotifyBar) {
    for (size_t by : {0, 7, 13}) {
        auto lines = glyph_lines(26, by);
        // Menus: small font, flush left or centred, some inverse.
        for (size_t i = 0; i < lines.size(); i += 8) {
            std::vector<std::string> part(lines.begin() + (long)i, lines.begin() + (long)std::min(lines.size(), i + 8));
            std::string m;
            std::vector<Expect> e = bar;
            std::vector<std::string> texts;
            for (size_t k = 0; k < part.size(); k++) {
                std::string t = k % 3 == 1 ? part[k].substr(0, 17) : part[k];
                m += std::string(k ? "\n" : "") + (k % 2 ? "<Z<R" : k % 3 ? "<R" : "<Z") + t;
                texts.push_back(t);
            }
            frame_ = draw('M', m);
            auto stacked = stack(texts, std::vector<const bitmap_font *>(texts.size(), small_font), notify_height, 127);
            for (size_t k = 0; k < stacked.size(); k++) {
                if (k % 2 || k % 3 == 0) stacked[k].x = 0;  // <Z: flush left
                stacked[k].selected = k % 2 || k % 3;       // <R: inverse
            }
            for (auto &s : stacked) e.push_back(s);
            check(e, "menu");
        }
        // The notify bar: white on black, up to three lines under two disp lines.
        for (size_t i = 0; i + 2 < lines.size(); i += 3) {
            auto e = text_screen({"Title", "of this screen"}, false, {lines[i], lines[i + 1], lines[i + 2]});
            check(e, "notify");
        }
    }
}

TEST_F(ScreenText, BesideAndUnderTheIcons) {
    auto e = text_screen({"Mute and call", "icons shown"}, false, {"volume next"});
    draw('B', std::string("\x02\x01", 2));
    frame_ = draw('B', std::string("\x04\x01", 2));
    // The call icon covers columns 128 to 143: the last cell of the title.
    e[1].text = "Extension 100";
    check(e, "title under the call icon");
    // A short extension ends just before the icons.
    write_file(root + "/etc/syscfg.conf", "SIP_LOCAL_PHONE_NUM=\"12\"\n");
    e = text_screen({"Mute and call", "icons shown"}, false, {"volume next"});
    draw('B', std::string("\x02\x01", 2));
    frame_ = draw('B', std::string("\x04\x01", 2));
    e[1] = {"Extension 12", middle_font, 32, 0};
    check(e, "title beside the icons");
    // The volume box (columns 44 to 115, rows 62 to 79) beside a menu's
    // short lines, flush left.
    std::vector<std::string> texts = {"Vol:1234", "#$%&'()", "*+,-./:", ";<=>?@[", "\\]^_`{|", "}~!\"abc", "xyzXYZ"};
    std::string m;
    for (auto &t : texts) m += std::string(m.empty() ? "" : "\n") + "<Z" + t;
    draw('M', m);
    frame_ = draw('B', std::string("\x03\x02", 2));
    auto stacked = stack(texts, std::vector<const bitmap_font *>(texts.size(), small_font), notify_height, 127, true);
    stacked.insert(stacked.end(), bar.begin(), bar.end());
    check(stacked, "menu beside the volume box");
}

// The text as the user reads it: the fonts draw code page 437, and what is
// read back is Unicode. A line of such characters is one line, in the disp
// area, in the notify bar and on a menu.
std::string in_unicode(const std::string &cp437) {
    std::string u;
    for (unsigned char c : cp437) u += cp437_utf8(c);
    return u;
}

TEST_F(ScreenText, TheCodePagesLettersAndSignsReadBackInUnicode) {
    std::string all;
    for (int c = 0x80; c < 0xB0; c++) all += (char)c;  // the accented letters, currency, ª º ¿ ⌐ ¬ ½ ¼ ¡ « »
    for (int c = 0xE0; c < 0xFE; c++) all += (char)c;  // Greek letters and mathematical signs
    for (int c = 0x01; c < 0x08; c++)
        if (c != 0x02) all += (char)c;  // ☺ ♥ ♦ ♣ ♠ •; the inverse ☻ is mostly ink, and not read
    for (size_t len : {12u, 17u, 24u})
        for (size_t i = 0; i < all.size(); i += 4 * len) {
            std::vector<std::string> screen;
            for (size_t j = i; j < i + 4 * len && j < all.size(); j += len) screen.push_back(all.substr(j, len));
            if (screen.back().size() < 2) screen.pop_back();
            std::vector<std::string> bar = {screen[0].substr(0, 20)};
            auto e = text_screen(screen, len > 20, bar);
            for (auto &x : e) x.text = in_unicode(x.text);
            check(e, "code page 437 in lines of " + std::to_string(len));
        }
    // The issue's own: a name within a line, and a notify line made of
    // nothing but such letters.
    auto e = text_screen({"M\x81ller", "Caf\x82 \x8e\x99\x9a"}, false, {"\x81\x84\x94\xe1"});
    for (auto &x : e) x.text = in_unicode(x.text);
    check(e, "Müller, Café, ÄÖÜ and a notify line of üäöß");
    EXPECT_EQ("Müller", e[2].text);
    // UTF-8 sent as it is draws its bytes: what is read back shows it.
    auto u = text_screen({"Caf\xc3\xa9"}, false);
    for (auto &x : u) x.text = in_unicode(x.text);
    check(u, "UTF-8 drawn as bytes");
    EXPECT_EQ("Caf├⌐", u.back().text);
}

}  // namespace
