/*
 * Builds a directory tree that stands in for the phone's file system, serves its device sockets
 * and starts programs. The layout has to come first, because the sockets are put in the /dev it
 * creates. It can be run again on the same root: what is there is kept, and only what is absent is
 * made.
 */
#include "phone.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "icons.h"
#include "uisvr_wire.h"

extern char **environ;

bool make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The error_code form throws nothing and leaves errno alone, so errno is set here for callers
    // that use perror.
    if (ec) errno = ec.value();
    return !ec;
}

namespace {

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

bool lay_out_phone(const std::string &root) {
    for (const char *d : {"/dev", "/tmp", "/etc", UISVR_ICON_DIR})
        if (!make_dirs(root + d)) {
            perror((root + d).c_str());
            return false;
        }
    if (write_missing_icons(root + UISVR_ICON_DIR) < 0) return false;
    std::string cfg = root + "/etc/syscfg.conf";
    if (!exists(cfg)) {
        FILE *f = fopen(cfg.c_str(), "w");
        if (!f) return false;
        fprintf(f, "# System configuration of the emulated phone.\n"
                   "SIP_LOCAL_PHONE_NUM=\"1001\"\nUPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"1\"\n");
        fclose(f);
    }
    struct {
        const char *name;
        off_t size;
    } parts[] = {{"syscfg", 64 * 1024}, {"hwinfo", 8 * 1024}, {"fla5", 256 * 1024}, {"fla6", 256 * 1024},
                 {"fla7", 512 * 1024}};
    // Allocated, as flash is, not sparse: erasing an image never needs room
    // the file system may not have. An image an older emulator left sparse
    // is allocated now, its contents kept.
    for (auto &p : parts) {
        std::string f = root + "/dev/" + p.name;
        struct stat st;
        // lstat looks at a link itself, where stat would follow it and could report a regular
        // file.
        bool old = lstat(f.c_str(), &st) == 0;
        if (old && !S_ISREG(st.st_mode)) continue;  // a device or a link put there: left alone
        // An existing image keeps its own length, even if that differs from the table. An empty
        // one is skipped below, as posix_fallocate rejects a length of 0.
        off_t size = old ? st.st_size : p.size;
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // posix_fallocate returns the error number and does not set errno, hence rc.
        int rc = fd < 0 ? errno : size > 0 ? posix_fallocate(fd, 0, size) : 0;
        if (fd >= 0) close(fd);
        if (rc == 0) continue;
        fprintf(stderr, "%s: %s\n", f.c_str(), strerror(rc));
        if (old) continue;  // used as it is
        // A partly made image left here would count as an old one on the next run and keep its
        // wrong size.
        unlink(f.c_str());
        return false;
    }
    std::string fifo = root + "/tmp/svcctl";
    if (!exists(fifo) && mkfifo(fifo.c_str(), 0600) < 0) {
        perror(fifo.c_str());
        return false;
    }
    return true;
}

std::string sibling_program(const char *name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating zero, so the length comes from n. From /usr/bin/tool the name
    // uisvr gives /usr/bin/uisvr; if the link cannot be read, ./uisvr.
    std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
    size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/" + name;
}

// args must not be empty, and args[0] must be a path, as posix_spawn does not search PATH. The
// child is not waited for here; that is left to the caller.
pid_t start_program(const std::vector<std::string> &args, const std::string &out) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Both outputs share one open file, so their lines are appended in the order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

static bool served(bool ok, const std::string &path) {
    if (!ok) fprintf(stderr, "cannot serve %s: %s\n", path.c_str(), strerror(errno));
    return ok;
}

bool listen_devices(const std::string &root, DriverPeer &glcd, DriverPeer &gpio, KeypadPeer &kbd) {
    // The first failure ends the chain; drivers already listening stay so until their peers are
    // stopped.
    return served(glcd.listen(root + "/dev/glcd"), root + "/dev/glcd") &&
           served(gpio.listen(root + "/dev/gpio"), root + "/dev/gpio") &&
           served(kbd.listen(root + "/dev/kbd"), root + "/dev/kbd");
}
