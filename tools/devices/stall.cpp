/*
 * Times round trips of one probe connection, and of key codes, while other connections in turn
 * leave a frame half sent. One loop does both jobs: between round trips it looks at the clock and,
 * once the pause is over, completes the frame and starts the next staller's. Nothing runs in
 * parallel here, so a slow answer also lengthens the pause.
 */
#include "stall.h"

#include <sys/socket.h>
#include <time.h>

#include <memory>

#include "uiclient.h"

namespace {

int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Waits for a packet of type with payload; the delay, or -1.
double await(uiclient::Connection &ui, char type, const std::string &payload, int64_t since) {
    uiclient::Packet p;
    // The 5 s limit is for one packet, so unrelated packets, which are read and dropped, start it
    // anew.
    while (ui.read(&p, 5000) == 1)
        if (p.type == type && p.payload == payload) return (double)(now_us() - since);
    return -1;
}

}  // namespace

bool measure_stall_delays(const std::string &socket_path, KeypadPeer &kbd, int stallers, int stall_ms, int stalls,
                          StallDelays *out) {
    std::vector<std::unique_ptr<uiclient::Connection>> stalled;
    for (int i = 0; i < stallers; i++) {
        stalled.push_back(std::make_unique<uiclient::Connection>());
        if (stalled.back()->connect(socket_path) < 0) return false;
    }
    uiclient::Connection probe;
    if (probe.connect(socket_path) < 0 || probe.input("disp\n<MProbe\n<i1\n<M\n") < 0) return false;

    // The frame the stallers send: its first part, then a pause, then the rest.
    const std::string frame = uiclient::frame(UISVR_CMD_TEXT, "disp\n<MStalled client\n" + std::string(60, ' '));
    const size_t cut = 9;
    if (stallers < 1 || stalls < 1) return false;
    int turn = 0, done = 0;
    int64_t stall_began = now_us();
    auto start_stall = [&] {
        ::send(stalled[(size_t)turn]->fd(), frame.data(), cut, MSG_NOSIGNAL);
        stall_began = now_us();
    };
    start_stall();
    for (int i = 0; done < stalls; i++) {
        if (now_us() - stall_began >= (int64_t)stall_ms * 1000) {
            ::send(stalled[(size_t)turn]->fd(), frame.data() + cut, frame.size() - cut, MSG_NOSIGNAL);
            // The last frame is completed before leaving, so no client stays mid-frame.
            if (++done == stalls) break;
            turn = (turn + 1) % stallers;
            start_stall();
        }
        // A new text each round keeps an earlier echo from passing for this one's.
        std::string text = "probe" + std::to_string(i);
        int64_t t0 = now_us();
        probe.set_input(text);
        probe.submit_input();
        double d = await(probe, UISVR_PACKET_INPUT, text, t0);
        if (d < 0) return false;
        out->command_us.push_back(d);
        // Rounds 0, 4, 8 and so on. Samples already in out stay there when false is returned.
        if (i % 4 == 0) {
            t0 = now_us();
            if (!kbd.send(0x53)) return false;  // '1': typed into the prompt, and sent as a key
            d = await(probe, UISVR_PACKET_KEY, "1", t0);
            if (d < 0) return false;
            out->key_us.push_back(d);
        }
    }
    return true;
}
