// The protocol of the clock a peer drives (uisvr --virtual-time): the
// server connects to the Unix stream socket <root>/dev/clock, and from
// then on its timers run on the peer's time alone. Every message is
// CLOCK_MESSAGE_SIZE bytes, all integers little-endian:
//   op (32 bits) | 0 (32 bits) | a (64 bits, signed) | b (64 bits, signed)
// From the peer:
//   CLOCK_START   a = the time the clock shows, in ms; the first message,
//                 before the server has created any timer
//   CLOCK_ADVANCE a = ms to move the clock on (0 or more); two in a row
//                 add up
// From the server:
//   CLOCK_TICK    a = the time the clock has moved to; the timers due then
//                 run next (the peer may stamp what the phone does by it)
//   CLOCK_IDLE    a = now, b = when the next timer is due (-1: none): the
//                 answer to each ADVANCE, once every timer due on the way
//                 has run at its own time and nothing is left to do at the
//                 new time
// Plain inline code: the server's platform layer needs no C++ run-time.
#pragma once

#include <stdint.h>

enum { CLOCK_START = 1, CLOCK_ADVANCE = 2, CLOCK_TICK = 3, CLOCK_IDLE = 4 };
enum { CLOCK_MESSAGE_SIZE = 24 };
// The most one advance may move the clock: a day is more than any timer
// of the phone's waits, and far from any overflow.
#define CLOCK_MAX_ADVANCE_MS (24LL * 3600 * 1000)

struct clock_message {
    uint32_t op;
    int64_t a, b;
};

inline void clock_encode(uint8_t out[CLOCK_MESSAGE_SIZE], const clock_message &m) {
    uint64_t a = (uint64_t)m.a, b = (uint64_t)m.b;
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(m.op >> (8 * i));
    for (int i = 4; i < 8; i++) out[i] = 0;
    for (int i = 0; i < 8; i++) out[8 + i] = (uint8_t)(a >> (8 * i));
    for (int i = 0; i < 8; i++) out[16 + i] = (uint8_t)(b >> (8 * i));
}

inline clock_message clock_decode(const uint8_t in[CLOCK_MESSAGE_SIZE]) {
    clock_message m = {0, 0, 0};
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 4; i++) m.op |= (uint32_t)in[i] << (8 * i);
    for (int i = 0; i < 8; i++) a |= (uint64_t)in[8 + i] << (8 * i);
    for (int i = 0; i < 8; i++) b |= (uint64_t)in[16 + i] << (8 * i);
    m.a = (int64_t)a;
    m.b = (int64_t)b;
    return m;
}
