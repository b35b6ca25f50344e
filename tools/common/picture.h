// The phone's pictures: the windows they fill, scaling any picture to one,
// and the file form the server's reader takes (a 54-byte header, 24-bit
// blue-green-red pixels, the top row stored first, no row padding).
// The default pictures and `uictl picture` both go through here.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;  // 8 bits a channel, top row first; alpha 255 is opaque

    Picture() = default;
    Picture(int w_, int h_) : w(w_), h(h_), rgba((size_t)w_ * h_ * 4, 255) {}
    uint8_t *at(int x, int y) { return &rgba[4 * ((size_t)y * w + x)]; }
    const uint8_t *at(int x, int y) const { return &rgba[4 * ((size_t)y * w + x)]; }
};

// A picture file of the phone and the window it fills.
struct PictureKind {
    const char *name;  // "startup", "wallpaper", "title", "mute", "call": NAME.bmp
    int w, h;
};
const std::vector<PictureKind> &picture_kinds();
const PictureKind *find_picture_kind(const std::string &name);

// Scales in to w x h, keeping its proportions: cover fills the window and
// cuts what stands out (centred), contain shows it whole within it. Each
// pixel is the average of the area it covers. Transparent parts and the
// rest of the window show behind (a w x h picture).
Picture fit_picture(const Picture &in, int w, int h, bool contain, const Picture &behind);

// The display's frame (GLCD_WIDTH x GLCD_HEIGHT, 6-bit red, green and blue
// a pixel, top row first) as a picture, each pixel scale x scale.
Picture frame_picture(const uint8_t *frame, int scale = 1);

// p in the phone's form (alpha ignored): the bytes of its file.
std::vector<uint8_t> picture_bmp(const Picture &p);
// Writes picture_bmp(p) through a temporary file renamed into place; 0, or
// -1 with errno.
int write_picture_bmp(const std::string &path, const Picture &p);

// Reads any PNG (libpng), from a file or from memory; false with the reason.
bool read_png(const std::string &path, Picture *out, std::string *why);
bool read_png_data(const std::string &data, Picture *out, std::string *why);
// p as PNG, alpha and all, or red, green and blue alone (a frame of the
// display, which has no alpha); false with the reason.
bool png_data(const Picture &p, std::string *out, std::string *why, bool alpha = true);
// Writes p as PNG through a temporary file renamed into place; false with
// the reason.
bool write_png(const std::string &path, const Picture &p, std::string *why, bool alpha = true);
