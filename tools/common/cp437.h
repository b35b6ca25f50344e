// The display's character set. The fonts hold the 256 characters of code
// page 437 in its order: the server draws each byte of a screen's text as
// the character of that number. Applications send these bytes; the tools
// read the display and take text from a terminal in Unicode (UTF-8), and
// translate through here.
#pragma once

#include <stdint.h>

#include <string>

// The Unicode character each byte is drawn as. 0 draws nothing, 0x20 and
// 0xFF are blanks; 0x01 to 0x1F and 0x7F are the code page's pictures (a
// line feed never reaches the display as a character).
extern const uint16_t CP437_UNICODE[256];

// The byte's character in UTF-8.
std::string cp437_utf8(uint8_t byte);

// UTF-8 text as the bytes the display draws: ASCII as it is, every other
// character as the byte drawn as it. false with *bad naming the first
// character it has no byte for ("ł (U+0142)"), or "" when text is no UTF-8.
bool utf8_to_cp437(const std::string &text, std::string *bytes, std::string *bad);
