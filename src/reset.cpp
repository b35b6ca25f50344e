/*
 * Wipes the configuration partitions and asks for a reboot, showing each stage on the panel.
 * reset_syscfg drives it: it calls reset, shows the outcome, waits four seconds and calls
 * reboot_device whether or not the wipe worked, so its result is only that of the reboot request.
 * reset holds the two counters in memory while fla5 is zeroed and saves them before it goes on to
 * fla6 and fla7. A partition that cannot be opened ends reset there, and the later ones keep their
 * contents.
 */
#include "reset.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "framework.h"
#include "platform.h"
#include "registry.h"
#include "window.h"

static const char SRC[] = "reset";

static void show_screen(const char *markup) {
    show_string(markup, nullptr, 0);
    sync_fb();
}

// Fills a partition with zeros up to its end: where a write returns 0 or
// less, or, for an image file, its present size (it never grows).
static int erase_partition(const char *path) {
    int fd = sys_open(path, O_WRONLY);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %m\n", path);
        return -1;
    }
    static const char zeros[4096] = {0};
    struct stat st;
    off_t limit = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) limit = st.st_size;
    off_t done = 0;
    for (;;) {
        size_t n = sizeof zeros;
        if (limit >= 0) {
            if (done >= limit) break;
            // The last write is cut to what is left: with a limit of 10000, two full blocks reach
            // 8192 and the third writes 1808 bytes.
            if ((off_t)n > limit - done) n = (size_t)(limit - done);
        }
        ssize_t w = sys_write(fd, zeros, n);
        if (w <= 0) break;
        done += w;
    }
    sys_sync();
    sys_close(fd);
    return 0;
}

int reset(void) {
    // Kept before anything is erased. A counter that is not set is saved
    // empty, so the record keeps both lines.
    const char *v = getsyscfg("UPTIME_COUNTER");
    std::string uptime = v ? v : "";
    v = getsyscfg("BOOT_CYCLE_COUNTER");
    std::string boots = v ? v : "";

    if (erase_partition("/dev/fla5") < 0) return -1;

    char text[1024];
    memset(text, 0, sizeof text);
    snprintf(text, sizeof text, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n", uptime.c_str(), boots.c_str());
    if (write_registry("syscfg", text, (int)strlen(text)) < 0) fprintf(stderr, "%s:%d:Save counter error.\n", SRC, 1035);

    if (erase_partition("/dev/fla6") < 0) return -1;
    if (erase_partition("/dev/fla7") < 0) return -1;
    return 0;
}

int reboot_device(void) {
    int fd = sys_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    static const char request[] = "start reboot";
    // The terminating zero is left out, so 12 bytes are written.
    ssize_t w = sys_write(fd, request, sizeof request - 1);
    sys_close(fd);
    if (w < 0) {
        fprintf(stderr, "write occured error\n");
        return -1;
    }
    return 0;
}

int reset_syscfg(void) {
    printf("!!!!!!  reset system config !!!!!!!!!!!\n");
    show_screen("disp\n<MFactory Reset\n");
    if (reset() < 0) {
        printf(" RESET syscfg fail !!!! \n ");
        fflush(stdout);
        show_screen("disp\n<MReset Failed\n\nnotify\n<M \n");
    } else {
        printf("Reset success\n");
        show_screen("disp\n<MReset Success !\n\nnotify\n<M \n");
    }
    fw_sleep_ms(4000);
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}
