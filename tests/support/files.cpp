#include "files.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string make_root(const char *tag) {
    std::string tmpl = std::string("/tmp/uis-") + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    std::string root = buf.data();
    for (const char *d : {"/dev", "/tmp", "/etc", "/usr", "/usr/etc", "/usr/etc/icon"})
        mkdir((root + d).c_str(), 0755);
    return root;
}

void remove_tree(const std::string &dir) {
    if (dir.size() < 10 || dir.compare(0, 9, "/tmp/uis-") != 0) return;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return bool(f);
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    return write_file(path, std::string(data.begin(), data.end()));
}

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

static void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}

std::vector<uint8_t> make_bmp(int width, int height, const std::function<uint32_t(int, int)> &colour) {
    size_t data = (size_t)width * height * 3;
    std::vector<uint8_t> v(54 + data, 0);
    v[0] = 'B';
    v[1] = 'M';
    put32(v, 2, (uint32_t)v.size());
    put32(v, 10, 54);
    put32(v, 14, 40);
    put32(v, 18, (uint32_t)width);
    put32(v, 22, (uint32_t)height);
    v[26] = 1;
    v[28] = 24;
    put32(v, 34, (uint32_t)data);
    size_t i = 54;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t c = colour(x, y);
            v[i++] = (uint8_t)c;
            v[i++] = (uint8_t)(c >> 8);
            v[i++] = (uint8_t)(c >> 16);
        }
    return v;
}

bool write_bmp(const std::string &path, int width, int height, const std::function<uint32_t(int, int)> &colour) {
    return write_file(path, make_bmp(width, height, colour));
}

bool write_frame_png(const std::string &path, const std::vector<uint8_t> &frame, int width, int height) {
    if (frame.size() < (size_t)width * height * 3) return false;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row((size_t)width * 3);
    for (int y = 0; y < height; y++) {
        for (size_t i = 0; i < row.size(); i++) {
            uint8_t v = frame[(size_t)y * width * 3 + i] & 0x3f;
            row[i] = (uint8_t)(v << 2 | v >> 4);  // 6 bits to 8
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return true;
}
