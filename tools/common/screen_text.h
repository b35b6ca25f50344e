// The text on a frame, read back by matching the three display fonts: what
// the emulator's API, the scenario runner and the tests see on the screen.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct bitmap_font;

// Lines of text on a frame, found by matching the three display fonts.
struct ScreenLine {
    std::string text;
    const bitmap_font *font;
    int x, y;       // the first cell's left column and top row
    bool selected;  // drawn inverse above the notify bar: a menu's selection
};
std::vector<ScreenLine> decode_text(const std::vector<uint8_t> &frame);
// The height in rows of the notify bar at the bottom of the frame (6-bit
// channels), or 0 when none is found.
int notify_bar_rows(const std::vector<uint8_t> &frame);
