// Expected frames for golden tests, painted from the positions the layout
// rules give, and a comparison that saves both frames as PNG on a mismatch.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "display/window.h"

struct Canvas {
    std::vector<uint8_t> fb = std::vector<uint8_t>(GLCD_FRAME_BYTES, 0);

    explicit Canvas(uint32_t colour = 0) { fill(0, 0, 160, 128, colour); }
    explicit Canvas(const std::vector<uint8_t> &frame) : fb(frame) {}

    void set(int col, int row, uint32_t c) {
        if (col < 0 || col >= 160 || row < 0 || row >= 128) return;
        uint8_t *p = &fb[3 * (col + 160 * row)];
        p[0] = (c >> 18) & 0x3f;
        p[1] = (c >> 10) & 0x3f;
        p[2] = (c >> 2) & 0x3f;
    }
    // Framebuffer rows, counted from the top.
    void fill(int col, int row, int w, int h, uint32_t c) {
        for (int r = row; r < row + h; r++)
            for (int x = col; x < col + w; x++) set(x, r, c);
    }
    // Text whose cells start at (col, top row); bg < 0 leaves the pixels
    // under clear glyph bits as they are (transparent over a uniform picture).
    void text(const bitmap_font *f, int col, int row, const std::string &s, uint32_t fg, int64_t bg = -1) {
        int rb = (f->width + 7) / 8;
        for (size_t i = 0; i < s.size(); i++) {
            const unsigned char *g = f->data + (size_t)(unsigned char)s[i] * f->height * rb;
            for (int r = 0; r < f->height; r++)
                for (int c = 0; c < f->width; c++) {
                    int x = col + (int)i * f->width + c;
                    if (g[r * rb + c / 8] & (0x80 >> (c % 8)))
                        set(x, row + r, fg);
                    else if (bg >= 0)
                        set(x, row + r, (uint32_t)bg);
                }
        }
    }
};

inline void expect_frame(const std::vector<uint8_t> &actual, const Canvas &expected, const std::string &name) {
    ASSERT_EQ(expected.fb.size(), actual.size()) << name;
    int diff = 0, first = -1;
    for (size_t i = 0; i < actual.size(); i += 3)
        if (memcmp(&actual[i], &expected.fb[i], 3) != 0) {
            if (first < 0) first = (int)i / 3;
            diff++;
        }
    if (diff) {
        std::error_code ec;
        std::filesystem::create_directories(GOLDEN_OUT_DIR, ec);
        std::string base = std::string(GOLDEN_OUT_DIR) + "/" + name;
        write_frame_png(base + "-actual.png", actual);
        write_frame_png(base + "-expected.png", expected.fb);
        ADD_FAILURE() << name << ": " << diff << " pixels differ, the first at column " << first % 160 << ", row "
                      << first / 160 << "; see " << base << "-{actual,expected}.png";
    }
}
