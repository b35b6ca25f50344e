// Reading and writing PNG files, kept apart so that only the programs that
// read them need libpng.

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include "picture.h"

namespace {

bool finish_read(png_image &img, Picture *out, std::string *why) {
    // Pictures of the phone's size are tiny; a bound keeps a huge or
    // lying file from taking the memory.
    if (img.width == 0 || img.height == 0 || (uint64_t)img.width * img.height > 64u * 1024 * 1024) {
        *why = "the picture is " + std::to_string(img.width) + " x " + std::to_string(img.height) +
               " pixels; at most 64 megapixels are taken";
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    Picture p((int)img.width, (int)img.height);
    if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
        *why = img.message;
        png_image_free(&img);
        return false;
    }
    *out = std::move(p);
    return true;
}

// How p is written, and its pixels in that form: without alpha, a copy in
// *rgb.
png_image describe(const Picture &p, bool alpha, std::vector<uint8_t> *rgb, const void **pixels) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)p.w;
    img.height = (png_uint_32)p.h;
    img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    *pixels = p.rgba.data();
    if (!alpha) {
        rgb->resize((size_t)p.w * p.h * 3);
        for (size_t i = 0; i < (size_t)p.w * p.h; i++) memcpy(&(*rgb)[3 * i], &p.rgba[4 * i], 3);
        *pixels = rgb->data();
    }
    return img;
}

}  // namespace

bool read_png(const std::string &path, Picture *out, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *why = img.message;
        return false;
    }
    return finish_read(img, out, why);
}

bool read_png_data(const std::string &data, Picture *out, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
        *why = img.message;
        return false;
    }
    return finish_read(img, out, why);
}

bool png_data(const Picture &p, std::string *out, std::string *why, bool alpha) {
    std::vector<uint8_t> rgb;
    const void *pixels;
    png_image img = describe(p, alpha, &rgb, &pixels);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, nullptr)) {
        *why = img.message;
        return false;
    }
    out->resize(size);
    if (!png_image_write_to_memory(&img, &(*out)[0], &size, 0, pixels, 0, nullptr)) {
        *why = img.message;
        return false;
    }
    out->resize(size);
    return true;
}

bool write_png(const std::string &path, const Picture &p, std::string *why, bool alpha) {
    std::vector<uint8_t> rgb;
    const void *pixels;
    png_image img = describe(p, alpha, &rgb, &pixels);
    // Through a file beside it: a picture (a golden one) is never left half
    // written.
    std::string tmp = path + ".tmp";
    if (!png_image_write_to_file(&img, tmp.c_str(), 0, pixels, 0, nullptr)) {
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
