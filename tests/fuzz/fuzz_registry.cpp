// The registry reader and writer on arbitrary flash images. The image is
// the input up to its last 24 bytes; those pick the record and the data.
#include <stdio.h>
#include <string.h>

#include <string>

#include "inprocess.h"
#include "flash/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    inprocess_server();
    static std::string dev = std::string(inprocess_root()) + "/dev/syscfg";
    uint8_t tail[24] = {0};
    size_t image = size > sizeof tail ? size - sizeof tail : 0;
    memcpy(tail, data + image, size - image);
    FILE *f = fopen(dev.c_str(), "wb");
    fwrite(data, 1, image, f);
    fclose(f);
    static const char *names[] = {"syscfg", "hwinfo", "", "SYSCFG", "late"};
    const char *name = names[tail[0] % 5];
    char buf[40000];
    int room = (tail[1] | tail[2] << 8) % (int)sizeof buf;
    readregistry("/dev/syscfg", name, buf, room, 0);
    int len = (tail[3] | tail[4] << 8 | tail[5] << 16) % 40000;
    memset(buf, tail[6], sizeof buf);
    writeregistry("/dev/syscfg", name, buf, len, tail[7] & 1 ? 4096 : 0);
    readregistry("/dev/syscfg", name, buf, room, tail[7] & 1 ? 4096 : 0);
    return 0;
}
