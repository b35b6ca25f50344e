// The application under test: its output and its connection.

#include "app.h"

#include <dirent.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

// The time an application's output may stay open after it ended (held by
// what it started) before it counts as ended all the same.
const int64_t CLOSE_GRACE_MS = 300;

}  // namespace

// Forgets the run before, including its line numbers, which start at 0 again. Both status_ and
// ended_at_ are -1 until ended() is called.
void AppOutput::started(pid_t pid, const std::string &command) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
    bytes_ = 0;
    next_ = 0;
    partial_[0].clear();
    partial_[1].clear();
    started_ = true;
    closed_ = false;
    connected_ = false;
    pid_ = pid;
    command_ = command;
    status_ = -1;
    ended_at_ = -1;
}

// The caller holds mu_. The 1 added per line makes empty lines count too, so they cannot pile up
// without limit.
void AppOutput::push(bool err, std::string text) {
    bytes_ += text.size() + 1;
    lines_.push_back({next_++, err, std::move(text)});
    // The oldest lines go first, and the newest stays even when it alone is over the limit. With
    // room for 10, lines of 4, 4 and 2 characters count 5 + 5 + 3 = 13, so the first is dropped
    // and 8 remain.
    while (bytes_ > keep_bytes_ && lines_.size() > 1) {
        bytes_ -= lines_.front().text.size() + 1;
        lines_.pop_front();
    }
}

void AppOutput::add(bool err, const char *data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    // Each stream has its own unfinished line, so pieces of output and errors that arrive in turn
    // are not joined together.
    std::string &p = partial_[err];
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '\n') {
            // The carriage return waits in p, so it is found even when the newline comes in a
            // later read.
            if (!p.empty() && p.back() == '\r') p.pop_back();
            push(err, std::move(p));
            // A moved-from string has no defined content, so it is cleared before it is used
            // again.
            p.clear();
            continue;
        }
        p += data[i];
        // A line that grows to line_bytes_ is cut there, so output without newlines cannot grow in
        // memory without end.
        if (p.size() >= line_bytes_) {
            push(err, std::move(p));
            p.clear();
        }
    }
}

void AppOutput::closed() {
    std::lock_guard<std::mutex> g(mu_);
    // Text after the last newline becomes a line of its own now, since nothing can complete it.
    for (int err = 0; err < 2; err++)
        if (!partial_[err].empty()) {
            push(err, std::move(partial_[err]));
            partial_[err].clear();
        }
    closed_ = true;
}

void AppOutput::ended(int wait_status, int64_t now) {
    std::lock_guard<std::mutex> g(mu_);
    // Kept as waitpid gives it; since() takes it apart.
    status_ = wait_status;
    ended_at_ = now;
}

void AppOutput::saw_connection() {
    std::lock_guard<std::mutex> g(mu_);
    connected_ = true;
}

AppOutput::View AppOutput::since(uint64_t n, size_t max_bytes, int64_t now) const {
    std::lock_guard<std::mutex> g(mu_);
    View v;
    v.started = started_;
    v.pid = pid_;
    v.command = command_;
    v.connected = connected_;
    // The exit and the end of the output may come in either order, and both are waited for so that
    // the last lines are in. If the output stays open, an exit at 1000 counts from 1300 on.
    bool over = ended_at_ >= 0 && (closed_ || now - ended_at_ >= CLOSE_GRACE_MS);
    v.running = started_ && !over;
    if (over) {
        if (WIFEXITED(status_)) v.status = WEXITSTATUS(status_);
        else if (WIFSIGNALED(status_)) v.signal = WTERMSIG(status_);
    }
    // When lines from n on were already dropped, from moves up to the oldest one kept, which shows
    // the reader the gap.
    v.from = lines_.empty() ? next_ : std::max(n, lines_.front().n);
    v.next = v.from;
    size_t bytes = 0;
    for (auto &l : lines_) {
        if (l.n < v.from) continue;
        // The first line is taken even when it is larger than max_bytes, or the reader would ask
        // for it forever.
        if (bytes + l.text.size() > max_bytes && !v.lines.empty()) {
            v.more = true;
            break;
        }
        bytes += l.text.size();
        v.lines.push_back(l);
        v.next = l.n + 1;
    }
    // The last lines count once the application has ended only when
    // they are all there.
    if (!v.more) v.next = std::max(v.next, next_);
    return v;
}

AppOutput &app_output() {
    // Never destroyed: the reader thread may still add to it as the
    // process ends.
    static AppOutput *output = new AppOutput;
    return *output;
}

// Takes over all three descriptors and closes them. It blocks until both streams have ended, so it
// needs a thread of its own; record may be -1 for none.
void read_app_output(int out, int err, int record) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    char buf[16384];
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hang-up without POLLIN is let through as well: read() then returns what is left
            // and finally 0, which closes that end.
            if (p[i].fd < 0 || !p[i].revents) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;  // poll skips it now
                continue;
            }
            app_output().add(i == 1, buf, (size_t)n);
            if (record >= 0 && write(record, buf, (size_t)n) != n) {
                // The record is for looking at; the API has the output still.
            }
        }
    }
    for (auto &q : p)
        if (q.fd >= 0) close(q.fd);
    if (record >= 0) close(record);
    app_output().closed();
}

namespace {

// The peers of the connections the server accepted on socket_path: the
// inodes of the sockets at the applications' ends. false when the kernel
// cannot be asked.
bool accepted_peers(const std::string &socket_path, std::set<uint32_t> *peers) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // The netlink header and the request have to go out as one message, one right after the other.
    struct {
        nlmsghdr nl;
        unix_diag_req req;
    } ask{};
    ask.nl.nlmsg_len = sizeof ask;
    ask.nl.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nl.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = 1u << 1;  // established
    // An accepted socket bears the path of its listener, so the name picks out the server's ends,
    // and the peer attribute gives the inode at the other end.
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, (sockaddr *)&kernel, sizeof kernel) < 0) {
        close(fd);
        return false;
    }
    bool ok = false, done = false;
    alignas(nlmsghdr) char buf[32768];
    while (!done) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                // Only the closing message makes the answer valid. A dump that breaks off returns
                // false, though peers may already hold some entries.
                ok = done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto *m = (unix_diag_msg *)NLMSG_DATA(h);
            std::string name;
            uint32_t peer = 0;
            // What remains of the message after its fixed part is the room for the attributes.
            int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (rtattr *a = (rtattr *)(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == UNIX_DIAG_NAME) name.assign((const char *)RTA_DATA(a), RTA_PAYLOAD(a));
                if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= 4) memcpy(&peer, RTA_DATA(a), 4);
            }
            while (!name.empty() && name.back() == '\0') name.pop_back();
            if (peer && name == socket_path) peers->insert(peer);
        }
    }
    close(fd);
    return ok;
}

}  // namespace

int group_connections(pid_t pgid, const std::string &socket_path) {
    std::set<uint32_t> peers;
    if (!accepted_peers(socket_path, &peers)) return -1;
    // No connection at all saves the walk through /proc.
    if (peers.empty()) return 0;
    // Counts descriptors, not sockets: one socket shared by two processes of the group after a
    // fork counts twice.
    int held = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // /proc also holds entries that are not processes; their names are not plain numbers.
        if (*end || pid <= 0) continue;
        // The group is the fifth field of stat, after the name in brackets.
        std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        // The name may itself hold brackets and blanks, so the last one is sought. From "42 (a) b)
        // S 1 40" this leaves " S 1 40": state, parent, and group 40.
        size_t close_paren = line.rfind(')');
        long group = -1;
        if (close_paren == std::string::npos || sscanf(line.c_str() + close_paren + 1, " %*c %*d %ld", &group) != 1 ||
            group != pgid)
            continue;
        std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
        DIR *d = opendir(fds.c_str());
        // The process may have ended meanwhile, or its descriptors may not be readable; it is then
        // passed over.
        if (!d) continue;
        while (dirent *f = readdir(d)) {
            char target[64];
            // readlink writes no terminating NUL, hence the byte kept free for it.
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            unsigned long ino;
            if (sscanf(target, "socket:[%lu]", &ino) == 1 && peers.count((uint32_t)ino)) held++;
        }
        closedir(d);
    }
    closedir(proc);
    return held;
}

// A positive signal takes precedence over status. Otherwise status 139 is also explained as signal
// 139 - 128 = 11; the range 129 to 192 covers signals 1 to 64.
std::string how_it_ended(int status, int signal) {
    if (signal > 0) return "on signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    std::string s = "with status " + std::to_string(status);
    // A shell that ran the program as a child reports its signal so.
    if (status > 128 && status < 128 + 65)
        s += std::string(", as a shell reports a program ended on signal ") + std::to_string(status - 128) + " (" +
             strsignal(status - 128) + ")";
    return s;
}
