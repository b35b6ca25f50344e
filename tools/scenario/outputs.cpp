// Scenario files in, pictures and reports out, within their bounds.

#include "outputs.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// From 1 MiB up the size has one decimal, below that it is plain bytes: 1572864 gives "1.5 MiB",
// 1048575 gives "1048575 bytes".
std::string size_text(size_t bytes) {
    char b[32];
    if (bytes >= (1 << 20)) snprintf(b, sizeof b, "%.1f MiB", (double)bytes / (1 << 20));
    else snprintf(b, sizeof b, "%zu bytes", bytes);
    return b;
}

// Splits at slashes and drops empty and "." parts, so "a//b/./c/" gives a, b, c. A ".." is kept
// for inside_path to judge.
std::vector<std::string> parts(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string p = path.substr(at, slash - at);
        if (!p.empty() && p != ".") out.push_back(p);
        at = slash + 1;
    }
    return out;
}

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

// The directory that holds base/rel's last part, entered part by part
// without following links (made when make); -1 with errno and *why.
int open_parent(const std::string &base, const std::vector<std::string> &p, bool make, std::string *why) {
    Fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 && make && errno == ENOENT) {
        // The base is the user's: made as mkdir -p would.
        std::string sofar;
        // For "out/run" this makes "out", then "out/run"; an absolute base keeps its leading
        // slash. A failure only ends the loop, and the open below reports it.
        for (auto &q : parts(base)) {
            sofar += (sofar.empty() && base[0] != '/' ? "" : "/") + q;
            if (mkdir(sofar.c_str(), 0755) < 0 && errno != EEXIST) break;
        }
        dir.reset(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (dir.fd < 0) {
        *why = base + ": " + strerror(errno);
        return -1;
    }
    std::string at = base;
    for (size_t i = 0; i + 1 < p.size(); i++) {
        at += "/" + p[i];
        // EEXIST is also what a link or a plain file of that name gives; the openat below then
        // refuses either.
        if (make && mkdirat(dir.fd, p[i].c_str(), 0755) < 0 && errno != EEXIST) {
            *why = at + ": " + strerror(errno);
            return -1;
        }
        int next = openat(dir.fd, p[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // fstatat may change errno, and remove_output tells a missing directory by the errno
            // left here.
            int err = errno;
            struct stat st;
            bool link = fstatat(dir.fd, p[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            *why = at + (link ? ": is a symbolic link, which a scenario's output does not follow" : ": " + std::string(strerror(err)));
            errno = err;
            return -1;
        }
        dir.reset(next);
    }
    // The caller owns the descriptor from here; with -1 left in dir the destructor does not close
    // it.
    int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

}  // namespace

bool read_scenario_file(const std::string &file, std::string *text, std::string *why) {
    Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) < 0) {
        *why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    std::string limit = "a scenario file has at most " + size_text(MAX_SCENARIO_BYTES);
    if (S_ISDIR(st.st_mode)) {
        *why = "cannot read: it is a directory";
        return false;
    }
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size > MAX_SCENARIO_BYTES) {
        *why = "is " + size_text((size_t)st.st_size) + ": " + limit;
        return false;
    }
    // A pipe or a device tells no size: read one byte past the limit.
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        // Checked before the append, so text never grows past the limit. Exactly 1048576 bytes
        // still pass.
        if (text->size() + (size_t)n > MAX_SCENARIO_BYTES) {
            text->clear();
            *why = "is more than " + size_text(MAX_SCENARIO_BYTES) + ": " + limit;
            return false;
        }
        text->append(buf, (size_t)n);
    }
}

std::string inside_path(const std::string &path, std::string *clean) {
    clean->clear();
    if (path.empty()) return "is empty";
    // As unsigned char the bytes of a UTF-8 name are 0x80 and up and pass; as signed ones they
    // would be negative, so below 0x20.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    if (path[0] == '/')
        return "is absolute; a scenario's files stay in its directory (or in --artifacts): give a path relative to it";
    // "a/../b" comes out as "b", while "a/../../b" is refused at its second "..", where nothing is
    // left to take back. This works on the text alone, which fits the disk because open_parent
    // enters no link below the base.
    std::vector<std::string> kept;
    for (auto &p : parts(path)) {
        if (p != "..") {
            kept.push_back(p);
        } else if (kept.empty()) {
            return "leads out of the scenario's directory through \"..\"; a scenario's files stay in it (or in --artifacts)";
        } else {
            kept.pop_back();
        }
    }
    if (kept.empty()) return "names the scenario's directory itself, not a file in it";
    for (auto &p : kept) *clean += (clean->empty() ? "" : "/") + p;
    return "";
}

bool write_output(const std::string &base, const std::string &rel, const std::string &data, std::string *why) {
    std::string clean, bad = inside_path(rel, &clean);
    if (!bad.empty()) {
        *why = rel + ": " + bad;
        return false;
    }
    std::vector<std::string> p = parts(clean);
    std::string target = base + "/" + clean;
    Fd dir(open_parent(base, p, true, why));
    if (dir.fd < 0) return false;
    const std::string &name = p.back();
    // Beside the target, so that the rename stays on its file system.
    std::string tmp;
    Fd out;
    // O_EXCL takes only a name that does not exist yet, so a leftover file moves this on to the
    // next number; another error ends the loop at once. For report.html in process 4242 the first
    // name is ".report.html.4242.0.tmp".
    for (int attempt = 0; attempt < 100 && out.fd < 0; attempt++) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%d.%d.tmp", (int)getpid(), attempt);
        // Cut to 200 bytes so that the dot and the suffix, at most 31 bytes, still fit the usual
        // 255 bytes of a file name.
        tmp = "." + name.substr(0, 200) + suffix;
        out.reset(openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) {
        *why = target + ": cannot write: " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(out.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes makes no progress and sets no errno, so it counts as a full disk
        // instead of looping for ever.
        if (n <= 0) {
            *why = target + ": cannot write: " + strerror(n < 0 ? errno : ENOSPC);
            unlinkat(dir.fd, tmp.c_str(), 0);
            return false;
        }
        done += (size_t)n;
    }
    // close can report a late write error, so it is checked before the rename. The -1 then keeps
    // the destructor from closing the same number again.
    int closed = close(out.fd);
    out.fd = -1;
    // rename replaces a link at the target itself, never what it points to.
    if (closed < 0 || renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) < 0) {
        *why = target + ": cannot write: " + strerror(errno);
        unlinkat(dir.fd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

bool write_output_file(const std::string &path, const std::string &data, std::string *why) {
    // "out/junit.xml" splits into "out" and "junit.xml", "/junit.xml" into "/" and "junit.xml". A
    // path ending in a slash leaves an empty name, which write_output refuses.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return write_output(".", path, data, why);
    return write_output(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), data, why);
}

bool remove_output(const std::string &base, const std::string &rel) {
    std::string clean, why;
    if (!inside_path(rel, &clean).empty()) return false;
    std::vector<std::string> p = parts(clean);
    Fd dir(open_parent(base, p, false, &why));
    // Without its directory the file is gone as well, so ENOENT is a success.
    if (dir.fd < 0) return errno == ENOENT;
    // With flag 0 a link is removed as the link, and a directory makes the call fail.
    return unlinkat(dir.fd, p.back().c_str(), 0) == 0 || errno == ENOENT;
}
