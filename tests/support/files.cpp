/*
 * Builds and deletes the temporary trees tests work in, and moves whole files, bitmaps and display
 * frames between memory and disk. The byte-vector calls go through the string ones, and a bitmap
 * is composed in memory before it is written. A failed mkdtemp or open shows only as an empty or
 * false result.
 */
#include "files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "display/glcd.h"
#include "picture.h"

std::string make_root(const char *tag) {
    std::string tmpl = std::string("/tmp/uis-") + tag + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    std::string root = buf.data();
    std::error_code ec;
    for (const char *d : {"/dev", "/tmp", "/etc", "/usr/etc/icon"}) std::filesystem::create_directories(root + d, ec);
    return root;
}

// Something must follow the 9-character prefix, so an empty string or a bare "/tmp/uis-" deletes
// nothing.
void remove_tree(const std::string &dir) {
    // Only what make_root made.
    if (dir.size() < 10 || dir.compare(0, 9, "/tmp/uis-") != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return bool(f);
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    return write_file(path, std::string(data.begin(), data.end()));
}

// A file that cannot be opened gives "", just as an empty one does.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> make_bmp(int width, int height, const std::function<uint32_t(int, int)> &colour) {
    Picture p(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // 0x112233 is stored as 0x11, 0x22, 0x33; the top eight bits are dropped.
            uint32_t c = colour(x, y);
            uint8_t *o = p.at(x, y);
            o[0] = (uint8_t)(c >> 16);
            o[1] = (uint8_t)(c >> 8);
            o[2] = (uint8_t)c;
        }
    return picture_bmp(p);
}

bool write_bmp(const std::string &path, int width, int height, const std::function<uint32_t(int, int)> &colour) {
    return write_file(path, make_bmp(width, height, colour));
}

bool write_frame_png(const std::string &path, const std::vector<uint8_t> &frame) {
    std::string why;
    // The size is tested first, so a short frame is never converted.
    return frame.size() >= GLCD_FRAME_BYTES && write_png(path, frame_picture(frame.data()), &why, false);
}
