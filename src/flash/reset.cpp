// The factory reset: the erase with its "reset pending" mark, the counters
// kept in the registry, and the reboot request with its retries.

#include "flash/reset.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/cv_window.h"
#include "framework.h"
#include "platform.h"
#include "flash/registry.h"
#include "core/trace.h"
#include "display/window.h"

// The "reset pending" mark: 16 bytes in the registry area of /dev/syscfg,
// at area offsets 240-255. The registry format leaves bytes 212-255 unused
// and every registry write keeps them as they were, so neither the stored
// table and records nor any reader of them notice the mark; the reset
// itself never erases that device. It is written as the registry writes:
// block 0 read and written back whole.
static const char PENDING_DEVICE[] = "/dev/syscfg";
enum { PENDING_AT = 240, PENDING_LEN = 16 };
static const uint8_t PENDING_MARK[PENDING_LEN] = {'r', 'e', 's', 'e', 't', ' ', 'p', 'e', 'n', 'd', 'i', 'n', 'g'};
// What the mark replaced, written back when it is cleared.
static uint8_t pending_was[PENDING_LEN];
static bool pending_written;

enum { REBOOT_RETRY_MS = 1000, REBOOT_RETRIES = 60 };
static timer_handle reboot_timer;
static int reboot_tries_left;

// The reset runs inside one callback: each of its screens goes to the
// panel as it is drawn.
static void show_screen(const char *markup) {
    show_string(markup, nullptr, 0);
    sync_fb();
    display_flush();
}

// Reads block 0 of the registry area and gives back the mark's 16 bytes in
// was; with mark, writes the block back whole with those bytes replaced,
// as the registry writes its blocks. 0, or -1 with errno set.
static int pending_place(const uint8_t *mark, uint8_t *was) {
    int fd = sys_open(PENDING_DEVICE, mark ? O_RDWR : O_RDONLY);
    if (fd < 0) return -1;
    uint8_t *block = (uint8_t *)malloc(REG_BLOCK);
    ssize_t n = block ? sys_read(fd, block, REG_BLOCK) : -1;
    if (n == REG_BLOCK) {
        if (was) memcpy(was, block + PENDING_AT, PENDING_LEN);
        if (mark) {
            memcpy(block + PENDING_AT, mark, PENDING_LEN);
            n = sys_lseek(fd, 0, SEEK_SET) == 0 ? sys_write(fd, block, REG_BLOCK) : -1;
        }
    }
    int err = !block ? ENOMEM : n < 0 ? errno : EIO;
    free(block);
    sys_close(fd);
    if (n == REG_BLOCK) return 0;
    errno = err;
    return -1;
}

static int pending_is_set(void) {
    uint8_t now[PENDING_LEN];
    return pending_place(nullptr, now) == 0 && memcmp(now, PENDING_MARK, PENDING_LEN) == 0;
}

// Persists the mark before anything is erased, so that a reset cut short
// by a crash or a power loss is finished at the next start.
static void pending_set(void) {
    pending_written = false;
    uint8_t was[PENDING_LEN];
    if (pending_place(PENDING_MARK, was) < 0) {
        // The reset goes on all the same; it just cannot be resumed.
        trace<TR_RESET_MARK_FAILED>();
        return;
    }
    // Left by an interrupted reset, what the mark replaced is not known
    // any more.
    if (memcmp(was, PENDING_MARK, PENDING_LEN) == 0) memset(was, 0, sizeof was);
    memcpy(pending_was, was, sizeof was);
    pending_written = true;
    sys_sync();
}

static void pending_clear(void) {
    if (!pending_written) return;
    if (pending_place(pending_was, nullptr) < 0) {
        trace<TR_RESET_UNMARK_FAILED>();
        return;
    }
    sys_sync();
}

// Fills a partition with zeros up to its end. A device ends where a write
// returns 0 or fails with ENOSPC. An image file ends at its present size
// (it never grows), and only there: a file system that runs out of room
// before it (a sparse image on a full disk) leaves data behind, and that
// is a failed erase. Any other write error is a failed erase too. A short
// write is followed by the rest.
static int erase_partition(const char *path) {
    int fd = sys_open(path, O_WRONLY);
    if (fd < 0) {
        trace<TR_ERASE_OPEN_FAILED>(path);
        return -1;
    }
    // The block of zeros lives only as long as the erase: the server keeps
    // no page for a rare job.
    enum { BLOCK = 4096 };
    char *zeros = (char *)calloc(1, BLOCK);
    if (!zeros) {
        trace<TR_ERASE_FAILED>(path);
        sys_close(fd);
        return -1;
    }
    struct stat st;
    off_t limit = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) limit = st.st_size;
    off_t done = 0;
    int result = 0;
    for (;;) {
        size_t n = BLOCK;
        if (limit >= 0) {
            if (done >= limit) break;
            if ((off_t)n > limit - done) n = (size_t)(limit - done);
        }
        ssize_t w = sys_write(fd, zeros, n);
        if (limit < 0 && (w == 0 || (w < 0 && errno == ENOSPC))) break;
        if (w < 0) {
            trace<TR_ERASE_FAILED>(path);
            result = -1;
            break;
        }
        if (w == 0) {
            trace<TR_ERASE_CUT_SHORT>(path, (long long)done, (long long)limit);
            result = -1;
            break;
        }
        done += w;
    }
    free(zeros);
    sys_sync();
    sys_close(fd);
    return result;
}

// The erase and save steps, between setting and clearing the mark.
static int erase_and_save(void) {
    // Kept before anything is erased. A counter that is not set is saved
    // empty, so the record keeps both lines.
    // The record is made up now; a value is good until the next read.
    const char *v = getsyscfg("UPTIME_COUNTER");
    char *uptime = strdup(v ? v : "");
    v = getsyscfg("BOOT_CYCLE_COUNTER");
    char text[1024];
    memset(text, 0, sizeof text);
    snprintf(text, sizeof text, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n", uptime ? uptime : "",
             v ? v : "");
    free(uptime);

    if (erase_partition("/dev/fla5") < 0) return -1;
    if (write_registry("syscfg", text, (int)strlen(text)) < 0) {
        int err = errno;
        trace<TR_COUNTERS_NOT_SAVED>();
        errno = err;
        trace<TR_COUNTERS_NOT_SAVED_WHY>();
    }

    if (erase_partition("/dev/fla6") < 0) return -1;
    if (erase_partition("/dev/fla7") < 0) return -1;
    return 0;
}

int reset(void) {
    pending_set();
    int result = erase_and_save();
    // A reset that failed has left data behind: it stays pending, and the
    // next start takes it up again. Only a reset that did all it should is
    // done.
    if (result == 0) pending_clear();
    return result;
}

int reset_resume(void) {
    if (!pending_is_set()) return 0;
    trace<TR_RESET_RESUMED>();
    trace<TR_RESET_RESUME_CHECK>();
    int result = reset();
    // Failing again, it is given up: a partition that always fails must not
    // have the others, and what the phone has stored since, erased at every
    // start.
    if (result < 0) pending_clear();
    if (result < 0)
        trace<TR_RESET_FAILED>();
    else
        trace<TR_RESET_DONE>();
    fflush(stdout);
    return result;
}

int reboot_device(void) {
    int fd = sys_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    static const char request[] = "start reboot";
    ssize_t w = sys_write(fd, request, sizeof request - 1);
    int err = errno;
    sys_close(fd);
    if (w < 0) {
        trace<TR_REBOOT_WRITE_FAILED>();
        errno = err;
        return -1;
    }
    return 0;
}

// A service controller that starts late still gets the request.
static void reboot_retry(void *) {
    if (reboot_device() == 0) {
        trace<TR_REBOOT_SENT>();
        return;
    }
    if (--reboot_tries_left > 0) {
        start_timer(reboot_timer, 1);
        return;
    }
    trace<TR_REBOOT_GIVEN_UP>();
}

int reset_syscfg(void) {
    trace<TR_RESET_BANNER>();
    show_screen("disp\n<MFactory Reset\n");
    if (reset() < 0) {
        trace<TR_RESET_FAILED>();
        fflush(stdout);
        show_screen("disp\n<MReset Failed\n\nnotify\n<M \n");
    } else {
        trace<TR_RESET_DONE>();
        show_screen("disp\n<MReset Success !\n\nnotify\n<M \n");
    }
    fw_sleep_ms(4000);
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    int result = reboot_device();
    if (result == 0) {
        stop_timer(reboot_timer);  // an earlier reset's request is sent now
        return 0;
    }
    trace<TR_REBOOT_FAILED>();
    trace<TR_REBOOT_RETRYING>(REBOOT_RETRIES);

    if (!reboot_timer) reboot_timer = create_timer(REBOOT_RETRY_MS, nullptr, reboot_retry);
    reboot_tries_left = REBOOT_RETRIES;
    start_timer(reboot_timer, 1);
    return result;
}
