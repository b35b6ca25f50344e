/*
 * Has a forked child open Unix socket connections on request and pass each back as a descriptor
 * over a socket pair. The parent writes one byte to ask, and the child answers with one byte, the
 * connected socket beside it or missing when the connect failed. Closing the parent's end makes
 * the child's read return 0, so it exits and the destructor can reap it.
 */
#include "programs.h"
#include "unix_address.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// One byte with room for one descriptor beside it.
struct FdMessage {
    char byte = 0;
    iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        // These pointers lead into this same object, so a copy of it would still refer to the
        // first one's buffers.
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

static bool send_fd(int over, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(over, &m.msg, MSG_NOSIGNAL) == 1;
}

static int receive_fd(int over) {
    FdMessage m;
    if (recvmsg(over, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    // The lone byte of a failed connect has no control message, which gives null here and -1 to
    // the caller.
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

OtherProgram::OtherProgram(const std::string &path) {
    sockaddr_un sa;
    if (unix_address(path.c_str(), &sa) < 0) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return;
    pid_t child = fork();
    if (child < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (child == 0) {
        // Plain system calls only: the parent may have threads. None of
        // the parent's descriptors stays open here, or closing one there
        // would not end its connection.
        for (int fd = 3; fd < 4096; fd++)
            if (fd != sv[1]) close(fd);
        char ask;
        while (read(sv[1], &ask, 1) == 1) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
                close(fd);
                fd = -1;
            }
            // A failed connect hands over nothing but the byte.
            if (fd < 0 ? write(sv[1], "", 1) != 1 : !send_fd(sv[1], fd)) _exit(1);
            // The parent has its own copy by now; left open here, the connection would outlive the
            // parent's close.
            if (fd >= 0) close(fd);
        }
        _exit(0);
    }
    close(sv[1]);
    control_ = sv[0];
    pid_ = child;
}

OtherProgram::~OtherProgram() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

int OtherProgram::connect() {
    if (control_ < 0 || write(control_, "c", 1) != 1) return -1;
    return receive_fd(control_);
}
