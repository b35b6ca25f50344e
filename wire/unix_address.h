/* The address of a local stream socket, for every socket path of the
 * system: the server's, its emulated drivers', the client library's, the
 * tools' and the tests'. Plain C, so that the client library can use it. */
#ifndef UNIX_ADDRESS_H
#define UNIX_ADDRESS_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

/* Fills *sa for path: 0, or -1 with errno ENAMETOOLONG when the path does
 * not fit an address (it would be cut short, and name another socket), or
 * ENOENT when it is empty (that would be an address in the abstract
 * namespace). */
static inline int unix_address(const char *path, struct sockaddr_un *sa) {
    size_t n = strlen(path);
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (n == 0) {
        errno = ENOENT;
        return -1;
    }
    if (n >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa->sun_path, path, n + 1);
    return 0;
}

#endif /* UNIX_ADDRESS_H */
