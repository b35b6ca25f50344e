// A call application built against the installed client library with
// pkg-config alone: it shows a screen, says so, and prints the first key
// the server sends.
#include <stdio.h>

#include <uiclient.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    uiclient::Connection ui;
    if (ui.connect(argv[1]) < 0) {
        perror(argv[1]);
        return 1;
    }
    if (ui.text("disp\n<MInstalled\n") < 0) return 1;
    printf("shown\n");
    fflush(stdout);
    uiclient::Packet p;
    while (ui.read(&p, 30000) > 0)
        if (p.type == 'K') {
            printf("key %s\n", p.payload.c_str());
            return 0;
        }
    fprintf(stderr, "client: no key\n");
    return 1;
}
