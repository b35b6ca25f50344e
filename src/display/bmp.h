// The reader of the device's 24-bit BMP pictures: five header numbers and
// the pixel bytes as stored (top row first, blue-green-red, no padding).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bmp_image {
    int32_t width;
    int32_t height;
    int32_t file_size;
    int32_t colors_used;
    uint8_t *pixels;    // file size - data offset bytes; the caller's after a successful read
    int32_t data_size;  // bytes in pixels
};

// Every field read lies in the first 54 bytes: the file header and the
// picture header of the common form.
enum { BMP_HEADER_BYTES = 54 };

int getImageInfo(const uint8_t *header, size_t got, long offset, int n);
int getBMPdata(bmp_image *image, const char *path, int header_only);
