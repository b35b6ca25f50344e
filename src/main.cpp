#include <malloc.h>
#include <signal.h>

#include "framework.h"
#include "uisvr.h"

int main(int argc, char **argv) {
#ifdef M_MMAP_THRESHOLD
    // Buffers of a picture's size (the background's pixels, a picture
    // being read) get mappings of their own, which go back to the system
    // when freed: a picture read once leaves no heap behind.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
    signal(SIGCHLD, SIG_IGN);
    // A client that has gone away makes its write fail; it must not end us.
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "uisvr");
    if (uisvr_init() < 0) __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");
    app_run();
    return 0;
}
