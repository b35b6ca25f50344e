// Framebuffer, windows, fonts, markup layout, fixed elements, the BMP
// reader and the display driver traffic.

#include <stdlib.h>
#include <sys/fsuid.h>

#include <algorithm>
#include <functional>

#include "display/bmp.h"
#include "canvas.h"
#include "display/cv_window.h"
#include "fixture.h"
#include "opens.h"
#include "display/window.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const uint32_t BLACK = 0x000000, WHITE = 0xffffff;

// The title bar as a normal screen redraws it with extension 1001:
// 14 characters of the middle font in columns 24-135, rows 0-15.
void title(Canvas &c) {
    c.fill(0, 0, 160, 18, TITLE_COLOUR);
    c.text(middle_font, 24, 0, "Extension 1001", BLACK);
}

std::vector<uint8_t> rgb_at(const std::vector<uint8_t> &fb, int col, int row) {
    return {fb[3 * (col + 160 * row)], fb[3 * (col + 160 * row) + 1], fb[3 * (col + 160 * row) + 2]};
}

}  // namespace

// --- pixels and windows ------------------------------------------------------

TEST(Window, ConvertsColoursToSixBitChannels) {
    struct {
        int32_t colour;
        std::vector<uint8_t> bytes;
    } cases[] = {{0x654321, {25, 16, 8}}, {0xffffff, {63, 63, 63}}, {-1, {63, 63, 63}}, {0, {0, 0, 0}},
                 {(int32_t)0x80000000, {0, 0, 0}}};
    for (auto &k : cases) {
        window *w = create_window(0, 127, 1, 1, k.colour, 0, nullptr, "px", 0, 0);
        show_window(w);
        EXPECT_EQ(k.bytes, rgb_at(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), 0, 0)) << k.colour;
        destroy_window(w);
    }
}

TEST(Window, InheritsNegativeColoursFromParent) {
    window *parent = create_window(0, 0, 4, 4, 0x123456, 0x654321, nullptr, "p", 0, 0);
    struct {
        int32_t bg;
        int inherit;
        int32_t expect;
    } cases[] = {{-1, 1, 0x123456}, {-1, 0, -1}, {(int32_t)0x80000000, 1, 0x123456},
                 {(int32_t)0x80000000, 0, (int32_t)0x80000000}, {0x111111, 1, 0x111111}};
    for (auto &k : cases) {
        SCOPED_TRACE("background " + std::to_string(k.bg) + (k.inherit ? ", inherited" : ""));
        window *w = create_window(1, 1, 2, 3, k.bg, -1, parent, "c", k.inherit, 0);
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(k.expect, w->background);
        EXPECT_EQ(k.inherit ? 0x654321 : -1, w->foreground);
        for (int i = 0; i < 6; i++) EXPECT_EQ(k.expect, w->pixels[i]);
        EXPECT_EQ(2, w->x_end);
        EXPECT_EQ(3, w->y_end);
        destroy_window(w);
    }
    // With no parent there is nothing to inherit.
    window *orphan = create_window(0, 0, 1, 1, -1, -1, nullptr, "o", 1, 0);
    EXPECT_EQ(-1, orphan->background);
    destroy_window(orphan);
    destroy_window(parent);
}

TEST(Window, ShowClipsAtEveryEdge) {
    memset(shadow_fb, 0, sizeof shadow_fb);
    // x = 150, width 16: 10 columns a row, the rest of each row skipped.
    window *w = create_window(150, 0, 16, 15, 0xffffff, 0, nullptr, "r", 0, 0);
    for (int r = 0; r < 15; r++)
        for (int c = 0; c < 16; c++) w->pixels[r * 16 + c] = c < 10 ? 0xfcfcfc : 0x040404;
    show_window(w);
    Canvas expect;
    expect.fill(150, 113, 10, 15, 0xfcfcfc);  // y 0, height 15: rows 113-127
    expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), expect, "clip-right");
    destroy_window(w);

    struct {
        int x, y, w, h;
    } outside[] = {{160, 0, 8, 8}, {-20, 0, 8, 8}, {0, -30, 8, 8}, {0, 128, 8, 8}};
    for (auto &o : outside) {
        window *v = create_window(o.x, o.y, o.w, o.h, 0xffffff, 0, nullptr, "o", 0, 0);
        show_window(v);
        clear_window(v);
        destroy_window(v);
    }
    expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), expect, "clip-outside");

    // Partly off the left, bottom and top edges: only the visible part lands.
    memset(shadow_fb, 0, sizeof shadow_fb);
    window *big = create_window(-4, -4, 8, 140, 0xffffff, 0, nullptr, "b", 0, 0);
    show_window(big);
    Canvas tall;
    tall.fill(0, 0, 4, 128, 0xffffff);
    expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), tall, "clip-left-top-bottom");
    destroy_window(big);
}

TEST(Window, GlyphOffsetsFollowTheFontGeometry) {
    EXPECT_STREQ("ProFont6x11", small_font->name);
    EXPECT_STREQ("SUN8x16", middle_font->name);
    EXPECT_STREQ("SUN12x22", large_font->name);
    // Middle font 'A': 16 bytes from 0x41 * 16. Large font code 200: 2 bytes
    // a row, from byte 8800.
    struct {
        const bitmap_font *font;
        uint8_t ch;
        size_t at;
    } cases[] = {{middle_font, 0x41, 0x41 * 16}, {large_font, 200, 8800}, {small_font, 'g', 'g' * 11}};
    for (auto &k : cases) {
        window *cell = create_window(0, 0, k.font->width, k.font->height, 0, 0xffffff, nullptr, "font", 0, 0);
        font2window(k.ch, cell, nullptr, k.font);
        int rb = (k.font->width + 7) / 8;
        for (int r = 0; r < k.font->height; r++)
            for (int c = 0; c < k.font->width; c++) {
                bool set = k.font->data[k.at + r * rb + c / 8] & (0x80 >> (c % 8));
                ASSERT_EQ(set ? 0xffffff : 0, cell->pixels[r * k.font->width + c]) << (int)k.ch << " " << r << "," << c;
            }
        destroy_window(cell);
    }
}

TEST(Window, TransparentGlyphCellsShowTheSourceWindow) {
    window *src = create_window(10, 20, 30, 30, 0, 0, nullptr, "src", 0, 0);
    for (int r = 0; r < 30; r++)
        for (int c = 0; c < 30; c++) src->pixels[r * 30 + c] = r * 1000 + c;
    window *cell = create_window(12, 25, 8, 16, -1, 0xabcdef, nullptr, "font", 0, 0);
    font2window(' ', cell, src, middle_font);  // a space: no bit set
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 8; c++) {
            int sr = 30 - (25 + 16 - r - 20);
            EXPECT_EQ(sr * 1000 + 2 + c, cell->pixels[r * 8 + c]);
        }
    // A cell reaching outside its source keeps its own pixels there.
    window *off = create_window(35, 45, 8, 16, -1, 0, nullptr, "font", 0, 0);
    font2window(' ', off, src, middle_font);
    EXPECT_EQ(-1, off->pixels[0]);
    destroy_window(off);
    destroy_window(cell);
    destroy_window(src);
}

TEST(Window, BmToSyncTakesBlueGreenRedRowsInStorageOrder) {
    window *w = create_window(0, 0, 2, 2, 0, 0, nullptr, "img", 0, 0);
    const uint8_t img[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    w->image = img;
    bm2sync(w);
    EXPECT_EQ(0x030201, w->pixels[0]);
    EXPECT_EQ(0x060504, w->pixels[1]);
    EXPECT_EQ(0x0c0b0a, w->pixels[3]);
    destroy_window(w);
}

// The pixel loops work on whole vectors and runs of rows; whatever the
// width, position and clipping, they must give what the per-pixel rules give.
TEST(Window, VectorLoopsGiveWhatThePerPixelRulesGive) {
    srand(17);
    auto colour = [] { return (int32_t)((uint32_t)rand() << 16 ^ (uint32_t)rand()); };
    window *saved_root = ::root;
    window *under = create_window(0, 0, 160, 128, 0, 0, nullptr, "root", 0, 0);
    for (int i = 0; i < 160 * 128; i++) under->pixels[i] = colour();
    ::root = under;
    struct {
        int x, y, w, h;
    } places[] = {{0, 0, 160, 128}, {0, 5, 160, 3}, {3, 7, 1, 2}, {5, 100, 7, 30}, {150, 10, 16, 4},
                  {-5, 20, 13, 5},  {17, 40, 33, 9}, {1, 0, 159, 2}, {44, 48, 72, 18}, {-3, -2, 170, 131}};
    for (auto &p : places) {
        for (int kind = 0; kind < 4; kind++) {  // show; clear from itself, from the root, in a colour
            window *w = create_window(p.x, p.y, p.w, p.h, kind == 2 ? -1 : colour(), 0, nullptr, "w", 0, kind == 1);
            for (int i = 0; i < p.w * p.h; i++) w->pixels[i] = colour();
            for (size_t i = 0; i < sizeof shadow_fb; i++) shadow_fb[i] = (uint8_t)rand();
            Canvas expect(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb));
            for (int r = 0; r < p.h; r++)
                for (int c = 0; c < p.w; c++) {
                    int col = p.x + c, row = 127 - (p.y + p.h - 1) + r;
                    if (col < 0 || col >= 160 || row < 0 || row >= 128) continue;
                    int32_t v = kind <= 1 ? w->pixels[r * p.w + c] : kind == 2 ? under->pixels[row * 160 + col] : w->background;
                    expect.set(col, row, (uint32_t)v);
                }
            if (kind == 0)
                show_window(w);
            else
                clear_window(w);
            expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), expect,
                         "loops-" + std::to_string(p.x) + "-" + std::to_string(p.w) + "-" + std::to_string(kind));
            destroy_window(w);
        }
    }
    // Glyphs: every font, opaque and transparent cells, cells reaching out
    // of their source on every side.
    window *src = create_window(20, 30, 60, 40, 0, 0, nullptr, "src", 0, 0);
    for (int i = 0; i < 60 * 40; i++) src->pixels[i] = colour();
    for (const bitmap_font *f : {small_font, middle_font, large_font}) {
        int rb = (f->width + 7) / 8;
        int cells[][2] = {{30, 40}, {20, 30}, {15, 35}, {75, 50}, {40, 25}, {50, 65}, {10, 10}};
        for (auto &at : cells) {
            for (int ch = 0; ch < 256; ch += 7) {
                bool clear = ch % 2 == 0;
                window *cell = create_window(at[0], at[1], f->width, f->height, clear ? -1 : colour(), colour(), nullptr,
                                             "font", 0, 0);
                for (int i = 0; i < f->width * f->height; i++) cell->pixels[i] = colour();
                std::vector<int32_t> expect(cell->pixels, cell->pixels + f->width * f->height);
                const unsigned char *g = f->data + (size_t)ch * f->height * rb;
                for (int r = 0; r < f->height; r++)
                    for (int c = 0; c < f->width; c++) {
                        int32_t &px = expect[r * f->width + c];
                        if (g[r * rb + c / 8] & (0x80 >> (c % 8))) {
                            px = cell->foreground;
                        } else if (cell->background != -1) {
                            px = cell->background;
                        } else {
                            int sr = src->height - (cell->y + cell->height - r - src->y), sc = cell->x + c - src->x;
                            if (sr >= 0 && sr < src->height && sc >= 0 && sc < src->width) px = src->pixels[sr * src->width + sc];
                        }
                    }
                font2window((uint8_t)ch, cell, src, f);
                ASSERT_EQ(expect, std::vector<int32_t>(cell->pixels, cell->pixels + f->width * f->height))
                    << f->name << " char " << ch << " at " << at[0] << "," << at[1];
                destroy_window(cell);
            }
        }
    }
    // Pictures: three bytes a pixel, blue first.
    for (int n : {1, 2, 7, 16, 33, 160, 2880}) {
        window *w = create_window(0, 0, n, 1, 0, 0, nullptr, "img", 0, 0);
        std::vector<uint8_t> img((size_t)n * 3);
        for (auto &b : img) b = (uint8_t)rand();
        w->image = img.data();
        bm2sync(w);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(img[3 * i] | img[3 * i + 1] << 8 | img[3 * i + 2] << 16, w->pixels[i]) << n << " " << i;
        destroy_window(w);
    }
    destroy_window(src);
    ::root = saved_root;
    destroy_window(under);
}

TEST_F(ServerTest, ClearWindowRepaintsFromItsColourSources) {
    ASSERT_EQ(0, Start());
    window *bg = create_window(10, 10, 4, 4, 0x102030, 0, ::root, "bg", 0, 0);
    window *see_through = create_window(20, 10, 4, 4, -1, 0, title_window, "t", 0, 0);
    window *own = create_window(30, 10, 4, 4, 0x102030, 0, ::root, "own", 0, 1);
    for (int i = 0; i < 16; i++) own->pixels[i] = 0x00ff00 + i;
    memset(shadow_fb, 0, sizeof shadow_fb);
    clear_window(bg);
    clear_window(see_through);
    clear_window(own);
    Canvas expect;
    expect.fill(10, 114, 4, 4, 0x102030);
    expect.fill(20, 114, 4, 4, STARTUP_COLOUR);  // the root picture, whatever the parent
    for (int i = 0; i < 16; i++) expect.set(30 + i % 4, 114 + i / 4, 0x00ff00 + i);
    expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), expect, "clear-window");
    show_window(own);  // a backdrop repaint is exactly what show_window shows
    expect_frame(std::vector<uint8_t>(shadow_fb, shadow_fb + sizeof shadow_fb), expect, "clear-window-show");
    destroy_window(bg);
    destroy_window(see_through);
    destroy_window(own);
}

// --- driver traffic ------------------------------------------------------------

TEST_F(ServerTest, StartUpRequestsInOrder) {
    ASSERT_EQ(0, Start());
    EXPECT_THAT(display_trace(),
                ElementsAre("161:0,127,0,159", "8:0,0,127,0,159", "161:0,159,0,127", "8:0,0,159,0,127", "12:1",
                            "W61440", "2:1", "14:171,74,203", "161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440",
                            "14:171,74,203"));
    // The first frame is the start-up picture over the whole screen.
    expect_frame(glcd.last_frame(), Canvas(STARTUP_COLOUR), "startup");
}

TEST_F(ServerTest, EveryFrameIsBoundsWindowUpdateWrite) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    glcd.clear();
    c.send('T', "disp\n<MHello\n");
    pump();
    EXPECT_THAT(display_trace(), ElementsAre("161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440"));
}

namespace {

// A request of the refresh that fails, and what the server says of it.
struct FailingRequest {
    uint32_t op, request;
    const char *message;
};
void PrintTo(const FailingRequest &c, std::ostream *os) { *os << (c.op == PEER_WRITE ? "write" : "ioctl ") << c.request; }

class FailingRequestsAreReportedAndLaterStepsStillHappen : public ServerTest,
                                                           public ::testing::WithParamInterface<FailingRequest> {};

}  // namespace

TEST_P(FailingRequestsAreReportedAndLaterStepsStillHappen, Request) {
    const FailingRequest &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    glcd.fail(k.op, k.request, EIO);
    glcd.clear();
    testing::internal::CaptureStderr();
    c.send('T', "disp\n<MHello\n");
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(display_trace(), ElementsAre("161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440"));
    if (*k.message) {
        EXPECT_THAT(err, HasSubstr(k.message));
    } else {
        EXPECT_THAT(err, testing::Not(HasSubstr("ioctl")));
    }
}

INSTANTIATE_TEST_SUITE_P(ServerTest, FailingRequestsAreReportedAndLaterStepsStillHappen,
                         ::testing::Values(FailingRequest{PEER_IOCTL, 8, "ioctl Input/output error\n"},
                                           FailingRequest{PEER_IOCTL, 12, "ioctl Input/output error\n"},
                                           FailingRequest{PEER_WRITE, 0, "write oled failed: Input/output error\n"},
                                           FailingRequest{PEER_IOCTL, 161, ""}));  // not looked at

// --- golden screens --------------------------------------------------------------

TEST_F(ServerTest, GoldenFactoryResetScreen) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', "disp\n<MFactory Reset\n");
    pump();
    Canvas expect(STARTUP_COLOUR);
    title(expect);
    // 13 characters: the middle font, columns 28-131, rows 63-78 (y up).
    expect.text(middle_font, 28, 127 - 78, "Factory Reset", BLACK);
    expect_frame(glcd.last_frame(), expect, "factory-reset");
}

TEST_F(ServerTest, GoldenResetFailedOverNotifyBar) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', "disp\n<MReset Failed\n\nnotify\n<M \n");
    pump();
    EXPECT_EQ(15, notify_height);
    Canvas expect(STARTUP_COLOUR);
    expect.fill(0, 113, 160, 15, BLACK);  // notify rows 0-14
    title(expect);
    // 12 characters: the large font at x = 8, rows 64-85.
    expect.text(large_font, 8, 127 - 85, "Reset Failed", BLACK);
    expect_frame(glcd.last_frame(), expect, "reset-failed");
}

TEST_F(ServerTest, GoldenMenuWithFlushLeftAndInverseLines) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    testing::internal::CaptureStderr();
    c.send('M', "<ZMain menu\n<Z<R1 Call log\n<Z2 Settings");
    pump();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("window:show_menu:1015: sync fb\n"));
    Canvas expect(STARTUP_COLOUR);  // the menu covers the title bar too
    expect.text(small_font, 0, 127 - 96, "Main menu", BLACK);
    expect.text(small_font, 0, 127 - 85, "1 Call log", WHITE, BLACK);  // inverse, columns 0-59
    expect.text(small_font, 0, 127 - 74, "2 Settings", BLACK);
    expect_frame(glcd.last_frame(), expect, "menu");
    EXPECT_EQ(1, menu_line[1].style);
    EXPECT_EQ(1, menu_line[0].flush_left);
}

TEST_F(ServerTest, GoldenVolumeBars) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    for (int level : {0, 3, 5, 9}) {
        c.send('B', std::string("\x03", 1) + (char)level);
        pump();
        Canvas expect(STARTUP_COLOUR);
        expect.fill(44, 62, 72, 18, 0x654321);
        for (int i = 1; i <= 5; i++) expect.fill(46 + 14 * (i - 1), 63, 12, 16, i <= level ? 0xff0000 : 0x00ff00);
        expect_frame(glcd.last_frame(), expect, "volume-" + std::to_string(level));
    }
    // Every refresh draws the box again, over the screen text.
    testing::internal::CaptureStderr();
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("oled_refresh(): show vol icon\ncv_window:oled_refresh:54: sync fb\n"));
    EXPECT_EQ(rgb_at(glcd.last_frame(), 46, 63), (std::vector<uint8_t>{63, 0, 0}));
}

namespace {

struct NotifyBar {
    int lines, height, first_top;
};
void PrintTo(const NotifyBar &c, std::ostream *os) { *os << c.lines << " lines"; }

class GoldenNotifyBarsOfOneTwoThreeLines : public ServerTest, public ::testing::WithParamInterface<NotifyBar> {};

// The notify text of n lines.
std::string notify_lines(int n) {
    std::string text = "notify\n";
    for (int i = 0; i < n; i++) text += "<SN" + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST_P(GoldenNotifyBarsOfOneTwoThreeLines, Bar) {
    const NotifyBar &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', notify_lines(k.lines));
    pump();
    EXPECT_EQ(k.height, notify_height);
    // Only the bar is drawn: the title and disp area keep their pixels.
    Canvas expect(STARTUP_COLOUR);
    int top = 128 - k.height;
    expect.fill(0, top, 160, k.height, BLACK);
    for (int i = 0; i < k.lines; i++)
        expect.text(small_font, (160 - 12) / 2, top + k.first_top + 11 * i, "N" + std::to_string(i), WHITE);
    expect_frame(glcd.last_frame(), expect, "notify-" + std::to_string(k.lines));
}

INSTANTIATE_TEST_SUITE_P(ServerTest, GoldenNotifyBarsOfOneTwoThreeLines,
                         ::testing::Values(NotifyBar{1, 15, 1}, NotifyBar{2, 28, 2}, NotifyBar{3, 41, 2}));

// A later screen without notify keeps its disp area above the old bar.
TEST_F(ServerTest, AScreenWithoutNotifyKeepsTheBarBefore) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', notify_lines(3));
    c.send('T', "disp\n<MA\n");
    pump();
    EXPECT_EQ(41, notify_height);
}

TEST_F(ServerTest, GoldenFullScreenInputWithTypedText) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('W', "");
    c.send('I', "disp\n<MNumber\n<i1\n<M\n");
    c.send('m', "42");
    pump();
    EXPECT_EQ(MODE_FULL_INPUT, fg()->mode);
    // No title bar; disp window y 0..127 holds two lines of the large font.
    // The disp area covers the title bar's rows too.
    Canvas expect(WALLPAPER_COLOUR);
    int top = 127 - (128 - 44) / 3;  // two 22-row lines
    expect.text(large_font, (160 - 72) / 2, 127 - top, "Number", BLACK);
    expect.text(large_font, (160 - 24) / 2, 127 - top + 22, "42", BLACK);
    expect_frame(glcd.last_frame(), expect, "full-input");
}

// A block of lines taller than its area starts at the area's top and is cut
// at its bottom: the title bar and the notify bar stay as they are.
TEST_F(ServerTest, GoldenTallBlocksKeepTheirFirstLinesInTheirArea) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    auto lines = [](int n, const char *tag) {
        std::string s;
        for (int i = 0; i < n; i++) s += std::string(tag) + "Line " + std::to_string(i) + "\n";
        return s;
    };
    {
        // Full screen, no notify bar: eight 22-row lines in 128 rows; the
        // first five whole, the sixth cut at the bottom edge.
        c.send('w', "disp\n" + lines(8, "<L"));
        pump();
        Canvas expect(STARTUP_COLOUR);
        for (int i = 0; i < 6; i++) expect.text(large_font, 44, 22 * i, "Line " + std::to_string(i), BLACK);
        expect_frame(glcd.last_frame(), expect, "tall-full-screen");
    }
    {
        // Below the title bar and above a 15-row notify bar (y 15 to 109,
        // 95 rows): lines 0 to 3 whole, 7 rows of line 4, no line 5.
        c.send('T', "disp\n" + lines(6, "<L") + "\nnotify\n<M \n");
        pump();
        Canvas expect(STARTUP_COLOUR);
        for (int i = 0; i < 5; i++) expect.text(large_font, 44, 18 + 22 * i, "Line " + std::to_string(i), BLACK);
        expect.fill(0, 113, 160, 15, BLACK);
        title(expect);
        expect_frame(glcd.last_frame(), expect, "tall-over-notify");
    }
    {
        // A menu above a four-line notify bar (54 rows): 74 rows for eight
        // 11-row lines; lines 0 to 5 whole, 8 rows of line 6.
        c.send('T', "notify\n<S1\n<S2\n<S3\n<S4\n");
        c.send('M', lines(8, "<Z"));
        pump();
        EXPECT_EQ(54, notify_height);
        Canvas expect(glcd.last_frame());
        expect.fill(0, 0, 160, 74, STARTUP_COLOUR);
        for (int i = 0; i < 7; i++) expect.text(small_font, 0, 11 * i, "Line " + std::to_string(i), BLACK);
        expect.fill(0, 74, 160, 54, BLACK);
        for (int i = 0; i < 4; i++) expect.text(small_font, 77, 74 + 3 + 11 * i, std::to_string(i + 1), WHITE);
        expect_frame(glcd.last_frame(), expect, "tall-menu-over-notify");
    }
}

// A centred line wider than its window loses both ends, except the line
// that holds the input: it shows its end, where the typing is.
TEST_F(ServerTest, GoldenWideInputLineShowsWhatIsBeingTyped) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    const std::string prompt = "Enter the number to call now!!";  // 30 characters
    c.send('i', "disp\n<M" + prompt + "\n<i1\n<M\n");
    pump();
    // Thirty digits on the keypad, the last one changed after a backspace.
    const uint8_t codes[] = {0x53, 0x52, 0x51, 0x43, 0x42, 0x41, 0x33, 0x32, 0x31, 0x22};  // 1 to 9, 0
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(kbd.send(codes[i % 10]));
        pump();
    }
    std::string digits;
    for (int i = 0; i < 30; i++) digits += (char)('0' + (i + 1) % 10);
    // Two small-font lines (22 rows) in y 0 to 109: top 109 - 88 / 3 = 80.
    // The prompt stays centred at -10; the input ends at column 159.
    auto expected = [&](const std::string &input) {
        Canvas expect(STARTUP_COLOUR);
        title(expect);
        expect.text(small_font, -10, 127 - 80, prompt, BLACK);
        expect.text(small_font, 160 - 6 * 30, 127 - 69, input, BLACK);
        return expect;
    };
    expect_frame(glcd.last_frame(), expected(digits), "wide-input");
    std::vector<uint8_t> before = glcd.last_frame();
    ASSERT_TRUE(kbd.send(0x12));  // backspace, then 5
    pump();
    ASSERT_TRUE(kbd.send(0x42));
    pump();
    digits.back() = '5';
    EXPECT_NE(before, glcd.last_frame());
    expect_frame(glcd.last_frame(), expected(digits), "wide-input-changed");
}

namespace {

// An input line on a prompt, and how it is drawn.
struct InputLine {
    char cmd;
    std::string text, input;
    int top;            // of the input line, y upward
    std::string shown;  // the input line as drawn
    int x;
};
void PrintTo(const InputLine &c, std::ostream *os) { *os << "'" << c.cmd << "' " << c.input.size() << " typed"; }

class GoldenInputLineShowsItsEnd : public ServerTest, public ::testing::WithParamInterface<InputLine> {};

}  // namespace

TEST_P(GoldenInputLineShowsItsEnd, Line) {
    const InputLine &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send(k.cmd, k.text);
    c.send('m', k.input);
    pump();
    Canvas expect(STARTUP_COLOUR);
    bool full = k.cmd == 'I';
    if (!full) title(expect);
    int number_top = full ? 127 - (128 - 33) / 3 : 84;
    expect.text(large_font, 44, 127 - number_top, "Number", BLACK);
    expect.text(small_font, k.x, 127 - k.top, k.shown, BLACK);
    expect_frame(glcd.last_frame(), expect, "wide-input-" + std::to_string(k.x));
}

INSTANTIATE_TEST_SUITE_P(
    ServerTest, GoldenInputLineShowsItsEnd,
    ::testing::Values(
        // Fits: centred as before.
        InputLine{'i', "disp\n<MNumber\n<i1\n<M\n", std::string(26, '7'), 84 - 22, std::string(26, '7'), 2},
        // Full screen: the same end at column 159.
        InputLine{'I', "disp\n<MNumber\n<i1\n<M\n", std::string(27, '8'), 127 - (128 - 33) / 3 - 22,
                  std::string(27, '8'), 160 - 6 * 27},
        // Longer than a line holds: its last 63 characters.
        InputLine{'i', "disp\n<MNumber\n<i1\n<MCall \n", std::string(60, '1') + "2345", 84 - 22,
                  std::string(59, '1') + "2345", 160 - 6 * 63}));

TEST_F(ServerTest, LongExtensionIsClippedAtTheLeftEdge) {
    syscfg = "SIP_LOCAL_PHONE_NUM=\"12345678901234567890\"\n";
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', "disp\n<MHi\n");
    pump();
    // "Extension " and 20 digits are 30 cells: the line starts at column -40.
    Canvas expect(STARTUP_COLOUR);
    expect.fill(0, 0, 160, 18, TITLE_COLOUR);
    expect.text(middle_font, -40, 0, "Extension 12345678901234567890", BLACK);
    expect.text(large_font, 68, 47, "Hi", BLACK);
    expect_frame(glcd.last_frame(), expect, "long-extension");
}

TEST_F(ServerTest, TitleWithoutExtensionShowsTheImageAlone) {
    syscfg = "SIP_LOCAL_PHONE_NUM=\"\"\n";
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', "disp\n<MHi\n");
    pump();
    Canvas expect(STARTUP_COLOUR);
    expect.fill(0, 0, 160, 18, TITLE_COLOUR);
    expect.text(large_font, (160 - 24) / 2, 127 - (109 - (110 - 22) / 3), "Hi", BLACK);
    expect_frame(glcd.last_frame(), expect, "title-no-extension");
}

TEST_F(ServerTest, MuteAndCallIconsAndTheirRemoval) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    c.send('T', "disp\n<MHi\n");
    c.send('B', std::string("\x02\x01", 2));
    c.send('B', std::string("\x04\x01", 2));
    pump();
    auto f = glcd.last_frame();
    EXPECT_EQ(rgb_at(f, 144, 0), rgb_at(Canvas(MUTE_COLOUR).fb, 0, 0));
    EXPECT_EQ(rgb_at(f, 159, 15), rgb_at(Canvas(MUTE_COLOUR).fb, 0, 0));
    EXPECT_EQ(rgb_at(f, 128, 0), rgb_at(Canvas(CALL_COLOUR).fb, 0, 0));
    EXPECT_EQ(rgb_at(f, 144, 16), rgb_at(Canvas(TITLE_COLOUR).fb, 0, 0));
    // Off: the square shows the root picture, not the title image.
    c.send('B', std::string("\x02\x00", 2));
    pump();
    EXPECT_EQ(rgb_at(glcd.last_frame(), 150, 5), rgb_at(Canvas(STARTUP_COLOUR).fb, 0, 0));
    // A normal screen's title redraw covers the call icon.
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_EQ(rgb_at(glcd.last_frame(), 130, 2), rgb_at(Canvas(TITLE_COLOUR).fb, 0, 0));
}

TEST_F(ServerTest, WallpaperCommandChangesTheRootAndWaitsForTheNextFrame) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    size_t frames = glcd.frames();
    c.send('W', "");
    pump();
    EXPECT_EQ(frames, glcd.frames());
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_EQ(rgb_at(glcd.last_frame(), 0, 127), rgb_at(Canvas(WALLPAPER_COLOUR).fb, 0, 0));
}

// --- markup ------------------------------------------------------------------------

namespace {

// A screen text, the input with it, and the lines the markup makes.
struct MarkupCase {
    const char *text;
    const char *input;
    std::vector<std::string> disp;
    std::vector<std::string> notify;
};
void PrintTo(const MarkupCase &c, std::ostream *os) { *os << ::testing::PrintToString(std::string(c.text)); }

class MarkupParsing : public ServerTest, public ::testing::WithParamInterface<MarkupCase> {};

// A disp line's length and the font it gets.
struct LineFont {
    int len;
    const bitmap_font *font;
};
void PrintTo(const LineFont &c, std::ostream *os) { *os << c.len << " characters"; }

class DispLineFontsByLength : public ServerTest, public ::testing::WithParamInterface<LineFont> {};

struct MenuCase {
    const char *text;
    std::vector<std::string> lines;
};
void PrintTo(const MenuCase &c, std::ostream *os) { *os << ::testing::PrintToString(std::string(c.text)); }

class MenuParsing : public ServerTest, public ::testing::WithParamInterface<MenuCase> {};

}  // namespace

TEST_P(MarkupParsing, Text) {
    const MarkupCase &k = GetParam();
    ASSERT_EQ(0, Start());
    show_string(k.text, k.input, 0);
    std::vector<std::string> notify;
    for (auto &l : line_notify)
        if (l.len) notify.push_back(l.text);
    // Only lines up to the first empty record count as the table.
    std::vector<std::string> table;
    for (auto &l : line_disp) {
        if (!l.len) break;
        table.push_back(l.text);
    }
    EXPECT_EQ(k.disp, table);
    EXPECT_EQ(k.notify, notify);
}

INSTANTIATE_TEST_SUITE_P(
    ServerTest, MarkupParsing,
    ::testing::Values(MarkupCase{"disp\n<Lab\n", nullptr, {"ab"}, {}},
                      MarkupCase{"disp\nHello\n", nullptr, {"llo"}, {}},  // no tag: two characters lost
                      MarkupCase{"disp\n<MPrompt\n<i1\n<M\n", "123", {"Prompt", "123"}, {}},
                      MarkupCase{"disp\n<MPrompt\n<i0\n<M\n", "123", {"Prompt"}, {}},
                      MarkupCase{"disp\n<MOne\n<M\n<MThree\n", nullptr, {"One"}, {}},
                      MarkupCase{"xdisp\n<MNo\n", nullptr, {}, {}},
                      MarkupCase{"notify\n<SBar\n", nullptr, {}, {"Bar"}},
                      MarkupCase{"disp\nnotify\n<SBoth\n", nullptr, {}, {"Both"}},
                      MarkupCase{"disp\n<MA\ndisp\n<MB\n", nullptr, {"B"}, {}},
                      MarkupCase{"<i2\ndisp\n<MA\n<MB\n", "9", {"A", "B", "9"}, {}},
                      // Beyond what the markup supports: bounded, never a fault.
                      MarkupCase{"disp\n<M1\n<M2\n<M3\n<M4\n<M5\n<M6\n<M7\n<M8\n<M9\n",
                                 nullptr,
                                 {"1", "2", "3", "4", "5", "6", "7", "8"},
                                 {}},
                      MarkupCase{"disp\n<i9\n<MA\n", "x", {"A"}, {}}, MarkupCase{"disp\n<i", "x", {}, {}},
                      MarkupCase{"disp\n<M", nullptr, {}, {}},
                      MarkupCase{"disp\nx\n<MNext\n", nullptr, {}, {}},  // the short line is an empty record
                      MarkupCase{"<i1\n<MNo table\n", nullptr, {}, {}}));

// A line over 63 characters keeps 63; with the input appended too.
TEST_F(ServerTest, MarkupLinesKeepSixtyThreeCharacters) {
    ASSERT_EQ(0, Start());
    show_string(("disp\n<M" + std::string(80, 'a') + "\n").c_str(), nullptr, 0);
    EXPECT_EQ(63, line_disp[0].len);
    show_string("disp\n<MA\n<i1\n<M0123456789012345678901234567890123456789012345678901234567890\n", "xyz", 0);
    EXPECT_EQ(63, line_disp[1].len);
}

TEST_P(DispLineFontsByLength, Line) {
    const LineFont &k = GetParam();
    ASSERT_EQ(0, Start());
    show_string(("disp\n<S" + std::string(k.len, 'w') + "\n").c_str(), nullptr, 0);
    EXPECT_EQ(k.font, line_disp[0].font);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, DispLineFontsByLength,
                         ::testing::Values(LineFont{1, large_font}, LineFont{12, large_font},
                                           LineFont{13, middle_font}, LineFont{19, middle_font},
                                           LineFont{20, small_font}, LineFont{40, small_font}));

TEST_P(MenuParsing, Text) {
    const MenuCase &k = GetParam();
    ASSERT_EQ(0, Start());
    show_menu(k.text, nullptr);
    std::vector<std::string> got;
    for (auto &l : menu_line) {
        if (!l.len) break;
        got.push_back(l.text);
    }
    EXPECT_EQ(k.lines, got);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, MenuParsing,
                         ::testing::Values(MenuCase{"<FTitle\n<QItem", {"Title", "Item"}},
                                           MenuCase{"A\n\nB", {"A"}},  // a blank line ends the menu
                                           MenuCase{"<ZA\n<", {"A"}},   // a tag cut off
                                           MenuCase{"<Z<R<Z", {}},
                                           MenuCase{"1\n2\n3\n4\n5\n6\n7\n8\n9\n10",
                                                    {"1", "2", "3", "4", "5", "6", "7", "8"}}));

TEST_F(ServerTest, MenuTitleStyleAndTypedLine) {
    ASSERT_EQ(0, Start());
    show_menu("<FTitle", nullptr);
    EXPECT_EQ(2, menu_line[0].style);
    EXPECT_EQ(0, menu_line[0].flush_left);
    show_menu("Menu", "typed");
    EXPECT_STREQ("typed", menu_line[1].text);
}

TEST_F(ServerTest, TallLineBlocksAndWideLinesStayOnScreen) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string many = "disp\n";
    for (int i = 0; i < 8; i++) many += "<L" + std::string(12, 'W') + "\n";
    c.send('w', many);  // 8 x 22 rows in a 128-row window
    c.send('T', "disp\n<S" + std::string(63, 'M') + "\n");
    c.send('M', "Title\n" + std::string(63, 'x') + "\n" + std::string(63, 'y'));
    pump();
    EXPECT_EQ(MODE_MENU, fg()->mode);
}

// --- pictures ------------------------------------------------------------------------

namespace {

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}

}  // namespace

namespace {

// The picture every case of the reader's table starts from.
std::vector<uint8_t> good_bmp() { return make_bmp(160, 128, [](int x, int y) { return (uint32_t)(y << 8 | x); }); }

// A file for the reader, made from the good one, and what reading it gives.
struct BmpCase {
    const char *name;
    std::vector<uint8_t> (*file)(std::vector<uint8_t> good);
    int result;
    const char *log;
    const char *out;
};
void PrintTo(const BmpCase &c, std::ostream *os) { *os << c.name; }

class BmpReaderFailureTable : public ServerTest, public ::testing::WithParamInterface<BmpCase> {};

}  // namespace

TEST_P(BmpReaderFailureTable, File) {
    const BmpCase &k = GetParam();
    ASSERT_EQ(0, Start());
    std::vector<uint8_t> good = good_bmp();
    std::string path = std::string("/usr/etc/icon/") + k.name + ".bmp";
    write_file(root + path, k.file(good));
    write_file(root + "/log", "");
    testing::internal::CaptureStdout();
    bmp_image img{};
    int rc = getBMPdata(&img, path.c_str(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.result, rc);
    if (k.log) {
        EXPECT_THAT(log(), HasSubstr(k.log));
    }
    if (k.out) {
        EXPECT_EQ(k.out, out);
    }
    if (std::string(k.name) == "thirty-bytes") {
        EXPECT_THAT(log(), HasSubstr("L1 bmp:18 getImageInfo: SYS ERROR:"));
    }
    if (rc == 0) {
        EXPECT_EQ(160, img.width);
        EXPECT_EQ(128, img.height);
        EXPECT_EQ(61494, img.file_size);
        EXPECT_EQ(61440, img.data_size);
        EXPECT_EQ(0, memcmp(img.pixels, good.data() + 54, 61440));
        free(img.pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServerTest, BmpReaderFailureTable,
    ::testing::Values(
        BmpCase{"good", [](std::vector<uint8_t> v) { return v; }, 0, nullptr, nullptr},
        BmpCase{"negative-height",
                [](std::vector<uint8_t> v) {
                    put32(v, 22, (uint32_t)-128);
                    return v;
                },
                -1, "L4 bmp:51 getBMPdata: get image info failed!", nullptr},
        BmpCase{"thirty-bytes", [](std::vector<uint8_t> v) { return std::vector<uint8_t>(v.begin(), v.begin() + 30); },
                -1, "L4 bmp:60 getBMPdata: get image info failed!", nullptr},
        BmpCase{"ten-bytes", [](std::vector<uint8_t> v) { return std::vector<uint8_t>(v.begin(), v.begin() + 10); },
                -1, "L1 bmp:18 getImageInfo: SYS ERROR:", "get image info failed!"},
        BmpCase{"no-data",
                [](std::vector<uint8_t> v) {
                    put32(v, 2, 54);
                    return v;
                },
                -1, "L4 bmp:69 getBMPdata: bitmap size out of range", nullptr},
        BmpCase{"not-bm",
                [](std::vector<uint8_t> v) {
                    v[0] = 'X';
                    v[1] = 'Y';
                    return v;
                },
                0, nullptr, nullptr}),
    [](const auto &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(ServerTest, BmpReaderEdges) {
    ASSERT_EQ(0, Start());
    std::vector<uint8_t> good = good_bmp();
    write_file(root + "/usr/etc/icon/good.bmp", good);
    // A file that cannot be opened.
    bmp_image img{};
    EXPECT_EQ(-1, getBMPdata(&img, "/usr/etc/icon/none.bmp", 0));
    EXPECT_THAT(log(), HasSubstr("L4 bmp:36 getBMPdata: open /usr/etc/icon/none.bmp failed! No such file or directory"));
    // header_only: a zeroed buffer of the data size, nothing read.
    ASSERT_EQ(0, getBMPdata(&img, "/usr/etc/icon/good.bmp", 1));
    EXPECT_EQ(61440, img.data_size);
    EXPECT_EQ(std::vector<uint8_t>(61440, 0), std::vector<uint8_t>(img.pixels, img.pixels + 61440));
    free(img.pixels);
    // A file size beyond the real file: a success; the buffer holds what
    // the file has, not what the header claims (2 GB here).
    std::vector<uint8_t> claims_more = good;
    put32(claims_more, 2, 0x7ffffff0);
    write_file(root + "/usr/etc/icon/more.bmp", claims_more);
    ASSERT_EQ(0, getBMPdata(&img, "/usr/etc/icon/more.bmp", 0));
    EXPECT_EQ(61440, img.data_size);
    EXPECT_EQ(0, memcmp(img.pixels, good.data() + 54, 61440));
    free(img.pixels);
    // Loaded into a window it needs more of: the rest is black.
    std::vector<uint8_t> half = make_bmp(160, 64, [](int, int) { return WALLPAPER_COLOUR; });
    put32(half, 2, 54 + 61440);
    write_file(root + "/usr/etc/icon/wallpaper.bmp", half);
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", ::root);
    EXPECT_EQ(WALLPAPER_COLOUR, (uint32_t)::root->pixels[0]);
    EXPECT_EQ(0, ::root->pixels[160 * 64]);
    // A failing data read.
    sys_fail_nth(SYS_READ, 2, EIO);  // the header, then the data
    EXPECT_EQ(-1, getBMPdata(&img, "/usr/etc/icon/good.bmp", 0));
    EXPECT_THAT(log(), HasSubstr("L1 bmp:88 getBMPdata: SYS ERROR: Input/output error"));
    sys_fail_clear();
}

TEST_F(ServerTest, MissingOrShortPicturesNeverReadPastTheData) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    // Missing: the root keeps its old pixels.
    unlink((root + "/usr/etc/icon/wallpaper.bmp").c_str());
    c.send('W', "");
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_EQ(rgb_at(glcd.last_frame(), 0, 127), rgb_at(Canvas(STARTUP_COLOUR).fb, 0, 0));
    // Short: what is there is used, the rest is black.
    write_bmp(root + "/usr/etc/icon/wallpaper.bmp", 160, 10, [](int, int) { return WALLPAPER_COLOUR; });
    c.send('W', "");
    c.send('T', "disp\n<MHi\n");
    pump();
    EXPECT_EQ(rgb_at(glcd.last_frame(), 0, 20), rgb_at(Canvas(BLACK).fb, 0, 0));
    EXPECT_EQ(rgb_at(glcd.last_frame(), 0, 127), rgb_at(Canvas(BLACK).fb, 0, 0));
}

// The title bar's two files are read again only when they changed, and a
// change shows at the very next screen, as if both were read every time.
TEST_F(ServerTest, TitleBarFilesAreReadAgainOnlyWhenTheyChanged) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    const std::string icons = root + "/usr/etc/icon/", cfg = root + "/etc/syscfg.conf";
    FileOpens opens;
    ASSERT_TRUE(opens.watch(root + "/usr/etc/icon"));
    ASSERT_TRUE(opens.watch(root + "/etc"));
    // The clock of the time of day: a while after the files' last change,
    // or just after it (the change is then too recent to be trusted).
    auto settled = [] { fw_clock_set_time_of_day(settled_time_of_day()); };
    auto recent = [] { fw_clock_set_time_of_day(time(nullptr) - 1); };
    auto picture = [&](const std::string &path, uint32_t colour) {
        ASSERT_TRUE(write_bmp(path, 160, 18, [colour](int, int) { return colour; }));
    };
    auto number = [&](const std::string &path, const char *n) {
        ASSERT_TRUE(write_file(path, std::string("SIP_LOCAL_PHONE_NUM=\"") + n + "\"\n"));
    };
    // Unreadable as an unprivileged server would find them: a root server
    // looks at file modes only through a file-system user of no privilege.
    for (const char *d : {"", "/usr", "/usr/etc", "/usr/etc/icon", "/etc"}) chmod((root + d).c_str(), 0755);
    auto as_user = [] {
        if (geteuid() == 0) setfsuid(65534);
    };
    auto as_self = [] {
        if (geteuid() == 0) setfsuid(0);
    };
    struct {
        const char *name;
        std::function<void()> change;
        uint32_t title;      // the colour the bar shows
        const char *shown;   // the extension in the bar, null: none
        bool reads;          // each file read for this screen
        const char *log;     // a line the screen logs
    } steps[] = {
        {"first screen", settled, TITLE_COLOUR, "1001", true, nullptr},
        {"unchanged", settled, TITLE_COLOUR, "1001", false, nullptr},
        {"unchanged again", [] {}, TITLE_COLOUR, "1001", false, nullptr},
        {"rewritten in place: the same size, a new time",
         [&] {
             picture(icons + "title.bmp", 0x102030);
             number(cfg, "2002");
             settled();
         },
         0x102030, "2002", true, nullptr},
        {"renamed over: a new inode",
         [&] {
             picture(icons + "title.new", 0x203040);
             number(root + "/etc/syscfg.new", "3003");
             rename((icons + "title.new").c_str(), (icons + "title.bmp").c_str());
             rename((root + "/etc/syscfg.new").c_str(), cfg.c_str());
             settled();
         },
         0x203040, "3003", true, nullptr},
        {"unchanged after the rename", [] {}, 0x203040, "3003", false, nullptr},
        // Removed: the picture stays as it was, the extension goes.
        {"removed",
         [&] {
             unlink((icons + "title.bmp").c_str());
             unlink(cfg.c_str());
         },
         0x203040, nullptr, false, "open /usr/etc/icon/title.bmp failed! No such file or directory"},
        {"back", [&] {
             picture(icons + "title.bmp", 0x304050);
             number(cfg, "4004");
             settled();
         },
         0x304050, "4004", true, nullptr},
        // chmod changes no contents and no time of writing, only the time of
        // the last change.
        {"unreadable",
         [&] {
             chmod((icons + "title.bmp").c_str(), 0);
             chmod(cfg.c_str(), 0);
             settled();
             as_user();
         },
         0x304050, nullptr, false, "open /usr/etc/icon/title.bmp failed! Permission denied"},
        {"still unreadable", as_user, 0x304050, nullptr, false, "open /usr/etc/icon/title.bmp failed! Permission denied"},
        {"readable again",
         [&] {
             chmod((icons + "title.bmp").c_str(), 0644);
             chmod(cfg.c_str(), 0644);
             settled();
         },
         0x304050, "4004", true, nullptr},
        // Two writes of the same size within a second: a file that changed
        // so lately is read at every screen until it has settled.
        {"rewritten", [&] {
             picture(icons + "title.bmp", 0x405060);
             number(cfg, "5005");
             recent();
         },
         0x405060, "5005", true, nullptr},
        {"rewritten again within the second", [&] {
             picture(icons + "title.bmp", 0x506070);
             number(cfg, "6006");
         },
         0x506070, "6006", true, nullptr},
        {"too recent to be trusted", [] {}, 0x506070, "6006", true, nullptr},
        {"settled: read once more", settled, 0x506070, "6006", true, nullptr},
        {"settled and unchanged", [] {}, 0x506070, "6006", false, nullptr},
    };
    for (auto &k : steps) {
        write_file(root + "/log", "");
        k.change();
        opens.opened("title.bmp");  // the test's own writes
        opens.opened("syscfg.conf");
        c.send('T', "disp\n<MHi\n");
        pump();
        as_self();
        Canvas expect(STARTUP_COLOUR);
        expect.fill(0, 0, 160, 18, k.title);
        if (k.shown) expect.text(middle_font, 24, 0, std::string("Extension ") + k.shown, BLACK);
        expect.text(large_font, 68, 47, "Hi", BLACK);
        expect_frame(glcd.last_frame(), expect, std::string("title-files-") + k.name);
        EXPECT_EQ(k.reads, opens.opened("title.bmp")) << k.name;
        EXPECT_EQ(k.reads, opens.opened("syscfg.conf")) << k.name;
        if (k.log) {
            EXPECT_THAT(log(), HasSubstr(k.log)) << k.name;
        }
    }
}

TEST(Fonts, GeneratedTablesMatchTheKernelSources) {
    if (system("ls /usr/src/linux-source-*.tar.xz >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the kernel font sources are missing (no /usr/src/linux-source-*.tar.xz), so the font "
                        "tables are not compared with them; to run this: apt-get install linux-source, "
                        "then make test";
    std::string out = std::string(GOLDEN_OUT_DIR) + "-fonts.cpp";
    std::string cmd = std::string("python3 ") + SOURCE_DIR + "/tools/mkfonts.py --from-package " + out;
    ASSERT_EQ(0, system(cmd.c_str()));
    EXPECT_EQ(read_file(std::string(SOURCE_DIR) + "/src/display/fonts_data.cpp"), read_file(out));
    unlink(out.c_str());
}

// Commands from several clients in one pass of the loop are drawn into the
// framebuffer as they come, and one frame, the last, goes to the display:
// the very frame the last of them would have written one pass at a time.
TEST_F(ServerTest, CommandsOfOnePassGoToTheDisplayAsOneFrame) {
    ASSERT_EQ(0, Start());
    CONNECT(a);
    CONNECT(b);
    glcd.clear();
    size_t frames = glcd.frames();
    a.send('B', std::string("\x02\x01", 2));  // mute on
    b.send('B', std::string("\x03\x03", 2));  // volume 3
    EXPECT_EQ(2, app_run_once(0));
    EXPECT_EQ(frames + 1, glcd.frames());
    EXPECT_THAT(display_trace(), ElementsAre("161:0,159,0,127", "8:0,0,159,0,127", "12:1", "W61440"));
    std::vector<uint8_t> coalesced = glcd.last_frame();
    // The same commands one pass at a time: a frame each, the last the same.
    a.send('B', std::string("\x02\x01", 2));
    pump();
    b.send('B', std::string("\x03\x03", 2));
    pump();
    EXPECT_EQ(frames + 3, glcd.frames());
    EXPECT_TRUE(coalesced == glcd.last_frame());
}
