// Whether files in watched directories were opened, as the kernel reports
// it (inotify): whether the server read a file again, seen from outside.
// The kernel folds repeated opens that nobody has read yet into one, so
// this tells whether, not how often.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

class FileOpens {
public:
    FileOpens() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileOpens() {
        if (fd_ >= 0) close(fd_);
    }
    bool watch(const std::string &dir) { return fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_OPEN) >= 0; }
    // Whether name was opened since the last call for it. The event is
    // queued as the open happens, so what the server has done is all there.
    bool opened(const std::string &name) {
        char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + n;) {
                auto *e = (inotify_event *)p;
                if (e->len) seen_[e->name]++;
                p += sizeof *e + e->len;
            }
        bool k = seen_[name] > 0;
        seen_[name] = 0;
        return k;
    }

private:
    int fd_;
    std::map<std::string, int> seen_;
};
