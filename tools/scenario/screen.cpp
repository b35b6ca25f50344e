// Screens against their golden pictures: the regions, the comparison and
// the diff picture, and the PNG files they live in.

#include <png.h>
#include <string.h>

#include <algorithm>

#include "emu.h"
#include "steps.h"

const uint8_t DIFF_MARK[3] = {255, 0, 255};

namespace {

const int WIDTH = 160, HEIGHT = 128, TITLE_ROWS = 18;

bool finish_read(png_image &img, Screen *out, std::string *why) {
    if (img.width == 0 || img.height == 0 || (uint64_t)img.width * img.height > 16u * 1024 * 1024) {
        *why = "the picture is " + std::to_string(img.width) + " x " + std::to_string(img.height) + " pixels";
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    Screen s;
    s.w = (int)img.width;
    s.h = (int)img.height;
    s.rgb.resize((size_t)s.w * s.h * 3);
    if (!png_image_finish_read(&img, nullptr, s.rgb.data(), 0, nullptr)) {
        *why = img.message;
        png_image_free(&img);
        return false;
    }
    *out = std::move(s);
    return true;
}

}  // namespace

bool read_screen_png(const std::string &path, Screen *out, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *why = img.message;
        return false;
    }
    return finish_read(img, out, why);
}

bool decode_screen_png(const std::string &data, Screen *out, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
        *why = img.message;
        return false;
    }
    return finish_read(img, out, why);
}

bool write_screen_png(const std::string &path, const Screen &s, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)s.w;
    img.height = (png_uint_32)s.h;
    img.format = PNG_FORMAT_RGB;
    // Through a file beside it: a golden is never left half written.
    std::string tmp = path + ".tmp";
    if (!png_image_write_to_file(&img, tmp.c_str(), 0, s.rgb.data(), 0, nullptr)) {
        *why = img.message;
        remove(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        *why = strerror(errno);
        remove(tmp.c_str());
        return false;
    }
    return true;
}

bool place_region(const Region &r, const Screen &golden, Region *placed, std::string *why) {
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
    std::vector<uint8_t> frame(golden.rgb.size());
    for (size_t i = 0; i < frame.size(); i++) frame[i] = golden.rgb[i] >> 2;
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
    placed->y = TITLE_ROWS;
    placed->h = HEIGHT - bar - TITLE_ROWS;
    return true;
}

Comparison compare_screens(const Screen &golden, const Screen &actual, const Region &placed, int tolerance) {
    Comparison c;
    c.diff = actual;
    for (int y = 0; y < actual.h; y++)
        for (int x = 0; x < actual.w; x++) {
            size_t i = 3 * ((size_t)y * actual.w + x);
            bool inside = x >= placed.x && x < placed.x + placed.w && y >= placed.y && y < placed.y + placed.h;
            bool differs = false;
            for (int k = 0; k < 3 && inside; k++) differs |= abs(golden.rgb[i + k] - actual.rgb[i + k]) > tolerance;
            if (differs) {
                c.differing++;
                memcpy(&c.diff.rgb[i], DIFF_MARK, 3);
                continue;
            }
            // Dimmed, the region less than the rest: at most 102, so no
            // dimmed pixel is ever the mark.
            for (int k = 0; k < 3; k++) c.diff.rgb[i + k] = (uint8_t)(actual.rgb[i + k] * (inside ? 2 : 1) / 5);
        }
    return c;
}
