// Runs N full text-screen refreshes in process (display at /dev/null), for
// counting instructions under callgrind: run it with two values of N and
// take the difference.
//
// usage: uisvr-bench-refresh N

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "icons.h"
#include "inprocess.h"
#include "uisvr.h"

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100;
    inprocess_pictures(write_default_icons);
    uisvr *server = inprocess_server();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    const char frame[] = "T0078disp\n<LReady\n<M12:34\n<SThree lines of text\n\nnotify\n<SW menu  0-9 dial  w mute\n";
    (void)!write(sv[1], frame, sizeof frame - 1);
    uisvr_new_connection(server, sv[0]);
    inprocess_pump();
    for (int i = 0; i < n; i++) uisvr_update_screen(server);
    return 0;
}
