#include "display/bmp.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework.h"
#include "platform.h"
#include "core/trace.h"

// The n-byte little-endian number at offset in the header, of which got
// bytes were read; -1 when the header ended before it.
int getImageInfo(const uint8_t *header, size_t got, long offset, int n) {
    if (n < 1 || n > 4) n = 4;
    if (offset < 0 || (size_t)offset + (size_t)n > got) {
        trace<TR_BMP_HEADER_SHORT>();
        return -1;
    }
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | header[offset + i];
    return (int32_t)v;
}

// A header field that could not be read ends the picture.
template <trace_id line>
static int field_missing(int fd) {
    trace<line>();
    sys_close(fd);
    return -1;
}

int getBMPdata(bmp_image *image, const char *path, int header_only) {
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        trace<TR_BMP_OPEN_FAILED>(path);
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
        trace<TR_BMP_NO_OFFSET>();
        fflush(stdout);
        sys_close(fd);
        return -1;
    }
    if ((image->width = getImageInfo(header, got, 18, 4)) < 0) return field_missing<TR_BMP_NO_WIDTH>(fd);
    if ((image->height = getImageInfo(header, got, 22, 4)) < 0) return field_missing<TR_BMP_NO_HEIGHT>(fd);
    if ((image->file_size = getImageInfo(header, got, 2, 4)) < 0) return field_missing<TR_BMP_NO_FILE_SIZE>(fd);
    if ((image->colors_used = getImageInfo(header, got, 46, 4)) < 0) return field_missing<TR_BMP_NO_COLOURS>(fd);
    int32_t size = image->file_size - offset;
    if (size <= 0) {
        trace<TR_BMP_SIZE_OUT_OF_RANGE>();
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
        trace<TR_BMP_NO_MEMORY>();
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
        trace<TR_BMP_READ_FAILED>();
        free(image->pixels);
        image->pixels = nullptr;
        sys_close(fd);
        return -1;
    }
    sys_close(fd);
    return 0;
}
