// What the host platform adds under the framework: the root directory that
// every fixed path is resolved under, the device access layer, the clock
// and the entry points that tests drive the loop with.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include "framework.h"

// --- paths ---------------------------------------------------------------
// "/dev/glcd" -> "<root>/dev/glcd"; relative paths are copied unchanged.
// The result is newly allocated (the caller frees it); null when memory
// runs out.
char *fw_path(const char *abs_path);
const char *fw_root(void);

// --- device access layer -------------------------------------------------
// A device path that is a Unix-domain socket is connected to and spoken to
// with the emulated-driver protocol; anything else is opened as a file and
// used with the real system calls. Nothing above this layer knows which.
int dev_open(const char *abs_path, int flags);
int dev_ioctl(int fd, unsigned long request, void *block, size_t block_len);
// A request whose argument is the integer itself, not an address.
int dev_ioctl_value(int fd, unsigned long request, int value);
ssize_t dev_write(int fd, const void *buf, size_t len);
int dev_close(int fd);
// An emulated driver must answer a call within this time; one that does
// not (ETIMEDOUT, or EIO for a short reply) or that has gone away (EPIPE)
// is dropped, and connected again at a later call, at most once in
// DEV_RECONNECT_MS. The descriptor number stays the same throughout.
enum { DEV_REPLY_MS = 500, DEV_RECONNECT_MS = 1000 };

// --- plain file calls (flash partitions, FIFOs) ----------------------------
// Thin wrappers so that tests can make any one of them fail.
int sys_open(const char *abs_path, int flags);
ssize_t sys_read(int fd, void *buf, size_t len);
ssize_t sys_write(int fd, const void *buf, size_t len);
off_t sys_lseek(int fd, off_t off, int whence);
int sys_close(int fd);
void sys_sync(void);
// The allocation of a buffer whose size a client chooses (a command's
// payload), so that tests can make it fail.
void *sys_calloc(size_t count, size_t size);

enum sys_op { SYS_OPEN, SYS_READ, SYS_WRITE, SYS_LSEEK, SYS_ALLOC, SYS_OP_COUNT };
// Make call number nth (1 = the next one) of op fail with err (or, for a
// read or write with short_len >= 0, transfer only short_len bytes).
void sys_fail_nth(sys_op op, int nth, int err, ssize_t short_len = -1);
// As sys_fail_nth, and every later call of op fails with err too, until
// cleared: for writes, the flash as a power cut during call nth leaves it.
void sys_fail_from(sys_op op, int nth, int err, ssize_t short_len = -1);
void sys_fail_clear(void);
int sys_call_count(sys_op op);
int sys_sync_count(void);
// Fuzzing writes flash images thousands of times a second: it turns the
// system-wide flush off (the calls are still counted).
void sys_sync_enable(int on);

// --- files that are read again only when they change ----------------------
struct stat;
// What stat tells one version of a file from another by.
struct file_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};
// The version of a file that its holder made something of (a zeroed
// record: none yet).
struct file_watch {
    file_stamp stamp;
    int held;     // the holder has what this version held
    int settled;  // read long enough after its last change that any later write changes the stamp
};
enum { FILE_SETTLE_S = 2 };
// Looks at the file at path (a resolved path) with one stat. 1: still the
// version held, which may be used as it is. 0: changed, unsettled or never
// held: read it, and call file_watch_held once that has succeeded. -1: it
// cannot be looked at (errno says why); nothing is held.
int file_watch_check(file_watch *w, const char *path);
void file_watch_held(file_watch *w);
// file_watch_check's decision on a stat result at the time of day now.
int file_watch_compare(file_watch *w, const struct stat *st, const struct timeval *now);

// --- memory ----------------------------------------------------------------
// Gives memory freed since back to the system: after start-up, and when a
// client leaves, so that what it held does not stay with the server.
void fw_trim_memory(void);

// --- clock -----------------------------------------------------------------
// Milliseconds on the monotonic clock (or the virtual one in tests).
int64_t fw_now_ms(void);
// The time of day (wall clock); it can be set and moves on its own.
void fw_time_of_day(struct timeval *tv);
// A pause that blocks the whole loop (the factory reset's).
void fw_sleep_ms(int ms);

// Virtual time for in-process tests: the clock stands still until advanced.
void fw_clock_virtual(int64_t start_ms);
// Advances the virtual clock by ms, running every timer that falls due on
// the way at its own due time.
void fw_clock_advance(int64_t ms);
// Moves the virtual time of day, as a user setting the clock would.
void fw_clock_set_time_of_day(int64_t sec);
// Moves the virtual clock forward to ms, running no timer.
void fw_clock_move_to(int64_t ms);
// When the earliest running timer is due; -1 when none runs.
int64_t fw_next_due_ms(void);

// The virtual clock as a peer drives it: from start_ms, the time of day
// the machine's, and each pass of the loop waiting as fw_clock_wait says.
void fw_clock_driven(int64_t start_ms);
// -1: time stands still, a pass waits for its descriptors; 0: an advance
// is under way, a pass only looks.
void fw_clock_wait(int ms);

// The clock a peer drives (--virtual-time, clock_peer.cpp, clock_message.h).
// Connects to <root>/dev/clock, takes its start time and runs the virtual
// clock from it; -1 (errno set) when there is no such peer.
int fw_clock_peer_start(void);
// After each pass of the loop (app_run), with the callbacks it ran: steps
// the clock to the next due timer or the advance's end, and answers the
// advances once a pass at their end found nothing to do.
void fw_clock_peer_pass_done(int ran);
// The factory reset's pause on the peer's clock.
void fw_clock_peer_sleep(int ms);
// In virtual time a pass never waits; with fn set, a pass that would wait
// (nothing ready, a timeout other than 0) calls fn(allowed) instead: fn
// stands for the wait, moving the clock (fw_clock_advance) as long as it
// lasts and making descriptors ready. A wait that lasts longer than
// allowed is a stall.
void fw_clock_on_wait(void (*fn)(int64_t allowed_ms, void *ctx), void *ctx);

// --- timers ----------------------------------------------------------------
// A new period for a timer, used from its next start; for one timer that
// serves deadlines of different lengths.
int set_timer_period(timer_handle timer, int period_ms);

// --- loop ------------------------------------------------------------------
// One pass: due timers, a look at the descriptors marked first, the main
// poll (waiting at most timeout_ms, -1 for as long as needed; never in
// virtual time unless fw_clock_on_wait stands for it) and its callbacks,
// due timers again, a look at those marked first and at the packets queued
// meanwhile, and the pass's end work. Returns the number of callbacks run.
int app_run_once(int timeout_ms);
// The keys come first: a descriptor marked first is looked at, and its
// callback run, at the start of every pass and again just before the
// pass's drawing, besides the pass's main look, where its callback runs
// before the others.
int fw_sock_first(int fd, int on);
// Work done once at the end of every pass, after the keys, the clients and
// the timers: the drawing. due() says when it is next due (-1: nothing
// owed); a pass waits no longer than that.
void fw_set_pass_end(int64_t (*due)(void), void (*work)(void));
// Inside a pass of the loop (a callback, a timer, the pass's end work), as
// against start-up or a test calling in.
int fw_in_pass(void);
// While a descriptor's quiet moments are watched, the loop waits at most
// this long at a time.
enum { FW_QUIET_SLICE_MS = 100 };
int fw_registered_mask(int fd);  // -1 when not registered
// The context of the first descriptor registered with callback, or null.
void *fw_context_of(sock_callback callback);
int fw_registered_count(void);

// When a readable descriptor was last seen with nothing to read: the last
// look whose poll found it not readable, or (while it is watched) waited and
// saw it become readable only during the wait. -1 when never, or not
// registered. A byte that a callback reads arrived after this moment: a
// callback that runs late (the loop busy with others) can tell from it how
// early the byte may have come. A wait counts as lasting until poll
// returned, but no longer than it was allowed to, and not at all when a
// SIGCONT came during it (the process was stopped).
int64_t fw_sock_quiet_ms(int fd);
// Watching costs one poll more each time the loop goes to sleep; it is
// kept off unless a callback needs the moment to the end of a wait.
int fw_sock_watch_quiet(int fd, int on);
int fw_timer_running(timer_handle timer);
