// usage: uisvr-mkicons DIR -- writes the default pictures into DIR.

#include <stdio.h>

#include "icons.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    return write_default_icons(argv[1]) < 0 ? 1 : 0;
}
