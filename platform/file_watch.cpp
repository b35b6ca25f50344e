// Whether a file is still the version that was read, so that what was made
// of it can be kept: one stat a look.
//
// stat tells versions apart by device, inode, size and the times of the
// last write and of the last change (a chmod changes the latter). What it
// cannot tell apart are two writes of the same size within one step of
// the file system's clock: the step is the kernel's tick, or a whole
// second on file systems that keep seconds only. So a version is trusted
// only when it was read FILE_SETTLE_S after its last change: any write
// after the read then lands in a later step, and changes the stamp. A file
// read sooner is read again at the next look, until it has settled.

#include "platform.h"

#include <sys/stat.h>

namespace {

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// t lies FILE_SETTLE_S or more before now. A time ahead of the clock (set
// back since the write) never settles: such a file is read at every look.
bool settled_by(const timespec &t, const timeval &now) {
    time_t limit = now.tv_sec - FILE_SETTLE_S;
    return t.tv_sec < limit || (t.tv_sec == limit && t.tv_nsec <= (long)now.tv_usec * 1000);
}

}  // namespace

int file_watch_compare(file_watch *w, const struct stat *st, const struct timeval *now) {
    file_stamp s = {st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim};
    if (w->held && w->settled && s.dev == w->stamp.dev && s.ino == w->stamp.ino && s.size == w->stamp.size &&
        same_time(s.mtime, w->stamp.mtime) && same_time(s.ctime, w->stamp.ctime))
        return 1;
    w->stamp = s;
    w->held = 0;
    w->settled = settled_by(s.mtime, *now) && settled_by(s.ctime, *now);
    return 0;
}

int file_watch_check(file_watch *w, const char *path) {
    struct stat st;
    if (stat(path, &st) < 0) {
        w->held = 0;
        return -1;
    }
    struct timeval now;
    fw_time_of_day(&now);
    return file_watch_compare(w, &st, &now);
}

void file_watch_held(file_watch *w) { w->held = 1; }
