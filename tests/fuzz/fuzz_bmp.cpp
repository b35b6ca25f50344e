// The picture reader on arbitrary files, and loading them into windows.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "display/bmp.h"
#include "display/cv_window.h"
#include "inprocess.h"
#include "display/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    inprocess_server();
    // Written beneath the server's root, but named without that root in the calls below, so both
    // spellings must change together.
    static std::string path = std::string(inprocess_root()) + "/usr/etc/icon/fuzz.bmp";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data, 1, size, f);
    fclose(f);
    bmp_image img{};
    // The input's length picks the third argument, 0 for 54 bytes and 1 for 55; the caller frees
    // the pixels after a 0 return.
    if (getBMPdata(&img, "/usr/etc/icon/fuzz.bmp", size & 1) == 0) free(img.pixels);
    load_image_to_window("/usr/etc/icon/fuzz.bmp", mute_window);
    load_image_to_window("/usr/etc/icon/fuzz.bmp", root);
    return 0;
}
