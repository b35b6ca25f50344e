#include <signal.h>

#include "framework.h"
#include "platform.h"
#include "core/trace.h"
#include "core/uisvr.h"

int main(int argc, char **argv) {
    signal(SIGCHLD, SIG_IGN);
    // A client that has gone away makes its write fail; it must not end us.
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "uisvr");
    if (uisvr_init() < 0) trace<TR_INIT_FAILED>();

    // The start-up picture was read into a buffer of its own size.
    fw_trim_memory();
    app_run();
    return 0;
}
