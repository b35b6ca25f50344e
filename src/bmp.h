// The reader of the device's 24-bit BMP pictures: five header numbers and
// the pixel bytes as stored (top row first, blue-green-red, no padding).
#pragma once

#include <stdint.h>

struct bmp_image {
    int32_t width;
    int32_t height;
    int32_t file_size;
    int32_t colors_used;
    uint8_t *pixels;    // file size - data offset bytes; the caller's after a successful read
    int32_t data_size;  // bytes in pixels
};

int getImageInfo(int fd, long offset, int n);
int getBMPdata(bmp_image *image, const char *path, int header_only);
