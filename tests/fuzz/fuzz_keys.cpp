// The keypad byte stream, on every kind of screen. The first byte picks the
// screen; then each byte is a key code, and codes with bit 7 and bit 6 set
// let time pass as well.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "framework.h"
#include "inprocess.h"
#include "platform.h"
#include "core/uisvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uisvr *server = inprocess_server();
    if (size == 0) return 0;
    static const char *screens[] = {"", "T0012disp\n<MHello\n", "M0011T\nOne\nTwo\n", "i0016disp\n<MN\n<i1\n<M\n",
                                    "p0016disp\n<MN\n<i1\n<M\n", "I0007disp\n<i1", "w0009disp\n<MX\n"};
    std::string setup = screens[data[0] % 7];
    if (data[0] & 0x80) setup += "S0008ALPHABET";
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    send(sv[1], setup.data(), setup.size(), MSG_NOSIGNAL);
    uisvr_new_connection(server, sv[0]);
    inprocess_pump();
    for (size_t i = 1; i < size; i++) {
        uisvr_process_input(server, data[i]);
        if ((data[i] & 0xc0) == 0xc0) fw_clock_advance((data[i] & 0x3f) * 50);
        char buf[65536];
        while (recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        inprocess_pump();
    }
    close(sv[1]);
    inprocess_pump();
    return 0;
}
