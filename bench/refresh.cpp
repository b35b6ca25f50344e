// Runs N full text-screen refreshes in process (display at /dev/null), for
// counting instructions under callgrind: run it with two values of N and
// take the difference.
//
// usage: uisvr-bench-refresh N [PICTURES]
//   PICTURES: a directory holding the pictures (uisvr-mkicons writes them),
//   used instead of drawing them here, which is slow under an emulator.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "icons.h"
#include "inprocess.h"
#include "core/uisvr.h"

static const char *g_pictures;

static int copy_pictures(const std::string &dir) {
    for (const char *name : {"startup.bmp", "wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"}) {
        std::string from = std::string(g_pictures) + "/" + name;
        FILE *in = fopen(from.c_str(), "rb");
        FILE *out = fopen((dir + "/" + name).c_str(), "wb");
        char buf[4096];
        size_t n;
        bool ok = in && out;
        while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
        if (in) fclose(in);
        if (out && fclose(out) != 0) ok = false;
        if (!ok) {
            fprintf(stderr, "uisvr-bench-refresh: cannot copy %s\n", from.c_str());
            return -1;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100;
    g_pictures = argc > 2 ? argv[2] : nullptr;
    inprocess_pictures(g_pictures ? copy_pictures : write_default_icons);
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
