// Reading PNG files, kept apart so that only the programs that read them
// need libpng.

#include <png.h>
#include <string.h>

#include "picture.h"

bool read_png(const std::string &path, Picture *out, std::string *why) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *why = img.message;
        return false;
    }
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
