// A bare development phone: serves dev/glcd, dev/gpio and dev/kbd under a
// root for a server started with --root, saves every frame to
// ROOT/frame.ppm, and sends key codes typed on standard input (hex, one
// per line: "53" presses 1, "d3" releases it).
//
// usage: uisvr-devpeer ROOT

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "peer.h"

namespace {

std::string g_root;

void on_display(const DriverMessage &m, void *) {
    if (m.op == PEER_WRITE && m.payload.size() == 160 * 128 * 3) {
        std::string tmp = g_root + "/frame.ppm.tmp";
        FILE *f = fopen(tmp.c_str(), "wb");
        if (!f) return;
        fprintf(f, "P6\n160 128\n63\n");
        fwrite(m.payload.data(), 1, m.payload.size(), f);
        fclose(f);
        rename(tmp.c_str(), (g_root + "/frame.ppm").c_str());
        printf("display: frame\n");
    } else if (m.op == PEER_IOCTL) {
        printf("display: request %u", m.request);
        for (int32_t w : m.words()) printf(" %d", w);
        printf("\n");
    }
}

void on_gpio(const DriverMessage &m, void *) {
    if (m.op == PEER_IOCTL && m.payload.size() >= 5)
        printf("gpio: line %d %s\n", (int)m.words()[0], m.payload[4] ? "on" : "off");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_root = argv[1];
    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    glcd.on_message(on_display, nullptr);
    gpio.on_message(on_gpio, nullptr);
    if (!glcd.listen(g_root + "/dev/glcd") || !gpio.listen(g_root + "/dev/gpio") || !kbd.listen(g_root + "/dev/kbd")) {
        perror("listen");
        return 1;
    }
    printf("devices under %s/dev; frames in %s/frame.ppm; type key codes in hex\n", g_root.c_str(), g_root.c_str());
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        char *end;
        long code = strtol(line, &end, 16);
        if (end == line || code < 0 || code > 255) continue;
        if (!kbd.send((uint8_t)code)) printf("keypad: the server is not connected\n");
    }
    // Standard input closed: keep serving until stopped.
    for (;;) pause();
}
