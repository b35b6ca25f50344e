// Files for tests: a phone root in a temporary directory, pictures, flash
// images, and frames saved as PNG.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

// A fresh directory tree: dev/, tmp/, etc/, usr/etc/icon/. Short paths, as
// socket paths must be.
std::string make_root(const char *tag);
void remove_tree(const std::string &dir);

// A time of day, in whole seconds, by which every file written so far has
// settled for the server (FILE_SETTLE_S after its last change). Taken from
// the fine clock that stamps files: time() reads a coarser one, which can
// trail a file's stamp into the next second.
inline int64_t settled_time_of_day() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (int64_t)now.tv_sec + 1 + FILE_SETTLE_S;
}

bool write_file(const std::string &path, const std::string &data);
bool write_file(const std::string &path, const std::vector<uint8_t> &data);
std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);

// A BMP as the phone's reader takes it: 54-byte header, 24-bit
// blue-green-red pixels, top row first.
std::vector<uint8_t> make_bmp(int width, int height, const std::function<uint32_t(int x, int y)> &colour);
bool write_bmp(const std::string &path, int width, int height, const std::function<uint32_t(int x, int y)> &colour);

// A frame of the display (6-bit channels) as an 8-bit PNG.
bool write_frame_png(const std::string &path, const std::vector<uint8_t> &frame);
