#include "display/bmp.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework.h"
#include "platform.h"

static const char SRC[] = "bmp";

// The n-byte little-endian number at offset in the header, of which got
// bytes were read; -1 when the header ended before it.
int getImageInfo(const uint8_t *header, size_t got, long offset, int n) {
    if (n < 1 || n > 4) n = 4;
    if (offset < 0 || (size_t)offset + (size_t)n > got) {
        __debug_log(1, "getImageInfo", SRC, 18, "SYS ERROR: %m");
        return -1;
    }
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | header[offset + i];
    return (int32_t)v;
}

int getBMPdata(bmp_image *image, const char *path, int header_only) {
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        __debug_log(4, "getBMPdata", SRC, 36, "open %s failed! %m", path);
        return -1;
    }
    // The header in one read (a file shorter than the header gives what
    // it has, and the fields beyond it fail).
    uint8_t header[BMP_HEADER_BYTES];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t r = sys_read(fd, header + got, sizeof header - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    int offset = getImageInfo(header, got, 10, 4);
    if (offset < 0) {
        printf("get image info failed!");
        fflush(stdout);
        sys_close(fd);
        return -1;
    }
    struct {
        long at;
        int line;
        int32_t *field;
    } fields[] = {
        {18, 47, &image->width},
        {22, 51, &image->height},
        {2, 56, &image->file_size},
        {46, 60, &image->colors_used},
    };
    for (auto &f : fields) {
        *f.field = getImageInfo(header, got, f.at, 4);
        if (*f.field < 0) {
            __debug_log(4, "getBMPdata", SRC, f.line, "get image info failed!");
            sys_close(fd);
            return -1;
        }
    }
    int32_t size = image->file_size - offset;
    if (size <= 0) {
        __debug_log(4, "getBMPdata", SRC, 69, "bitmap size out of range");
        sys_close(fd);
        return -1;
    }
    // A header may claim far more than the file holds; the buffer takes
    // only what the file can give (what is missing reads as black anyway).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size - offset < size)
        size = st.st_size > offset ? (int32_t)(st.st_size - offset) : 1;
    if ((size_t)offset != got) sys_lseek(fd, offset, SEEK_SET);  // the data most often follows the header
    image->pixels = (uint8_t *)malloc((size_t)size);
    if (!image->pixels) {
        __debug_log(1, "getBMPdata", SRC, 77, "SYS ERROR: %m");
        sys_close(fd);
        return -1;
    }
    memset(image->pixels, 0, (size_t)size);
    image->data_size = size;
    if (header_only) {
        sys_close(fd);
        return 0;
    }
    if (sys_read(fd, image->pixels, (size_t)size) <= 0) {
        __debug_log(1, "getBMPdata", SRC, 88, "SYS ERROR: %m");
        free(image->pixels);
        image->pixels = nullptr;
        sys_close(fd);
        return -1;
    }
    sys_close(fd);
    return 0;
}
