/* dial: shows a dial prompt and prints the number typed. It waits in a
 * poll loop of its own, as a call application does, whose other
 * descriptors (SIP sockets, timers) would sit beside the server's.
 *
 *   cc -std=c99 -o dial dial.c $(pkg-config --cflags --libs uiclient)
 *   ./dial [SOCKET]          (default: $UISVR_SOCKET, else /tmp/uisvr.0)
 *
 * On the phone: type the number, then # or OK. Back leaves. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <uiclient.h>

/* The typed digits go on disp line 1, after the empty text of its tag. */
static const char PROMPT[] =
    "disp\n<MDial\n<i1\n<M\n"
    "\nnotify\n<S# or OK: call\n<SBack: leave\n";

static int fail(const char *what) {
    fprintf(stderr, "dial: %s: %s\n", what, strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    struct uiclient *ui = uiclient_open(argc > 1 ? argv[1] : NULL);
    struct uiclient_packet p;
    if (!ui) return fail("cannot connect to the server");
    if (uiclient_input(ui, PROMPT, 0) < 0) return fail("cannot show the prompt");
    printf("dial: shown\n");
    fflush(stdout);
    for (;;) {
        struct pollfd fds[1];
        int r;
        fds[0].fd = uiclient_fd(ui);
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        if (poll(fds, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        /* Take all that came, then every whole packet in it. */
        if (uiclient_pump(ui) < 0) return fail("the server went away");
        while ((r = uiclient_next(ui, &p)) == 1) {
            if (p.type == UISVR_PACKET_INPUT) {
                printf("number %s\n", p.payload);
                uiclient_close(ui);
                return 0;
            }
            if (uiclient_key(&p) == UISVR_KEY_BACK) {
                printf("dial: left\n");
                uiclient_close(ui);
                return 1;
            }
            /* Every other key: the digits come as 'K' packets too, and
             * the server keeps the text itself. */
        }
        if (r < 0) return fail("reading");
    }
}
