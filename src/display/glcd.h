// The display driver "/dev/glcd": control requests and the frame format.
// Argument blocks are arrays of 32-bit integers passed by address, except
// request 12, whose argument is the integer itself.
#pragma once

#include <stdint.h>

enum {
    GLCD_FRAME_BOUNDS = 161,  // 4 words
    GLCD_WINDOW = 8,          // 5 words: 0, then the four words of the 161 just sent
    GLCD_UPDATE = 12,         // the integer 1
    GLCD_POWER = 2,           // 1 word: 1 on, 0 off
    GLCD_DOT_CURRENT = 14,    // 3 words
};

// The dot-current words of a bright and of a dimmed panel.
inline constexpr int32_t GLCD_DOT_BRIGHT[3] = {171, 74, 203};
inline constexpr int32_t GLCD_DOT_DIM[3] = {17, 17, 17};

enum {
    GLCD_WIDTH = 160,
    GLCD_HEIGHT = 128,
    // 128 rows from the top, 160 pixels a row, red, green, blue of 0..63 each.
    GLCD_FRAME_BYTES = GLCD_WIDTH * GLCD_HEIGHT * 3,
};
