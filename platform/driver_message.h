// The emulated-driver protocol, as the device layer speaks it to a driver
// on a Unix socket and as the device peers answer it. Every integer is
// 32 bits, little-endian on any machine:
//   call:    op (1 ioctl, 2 write) | request (0 for a write) | length | payload
//   answer:  result (signed) | errno (0 on success)
// Plain inline code: the server's platform layer needs no C++ run-time.
#pragma once

#include <stdint.h>

enum { DRV_OP_IOCTL = 1, DRV_OP_WRITE = 2 };
enum { DRV_HEAD_SIZE = 12, DRV_ANSWER_SIZE = 8 };

struct drv_head {
    uint32_t op;
    uint32_t request;
    uint32_t length;  // payload bytes that follow
};

struct drv_answer {
    int32_t result;
    int32_t error;
};

inline void drv_put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

inline uint32_t drv_get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void drv_encode_head(uint8_t out[DRV_HEAD_SIZE], const drv_head &h) {
    drv_put32(out, h.op);
    drv_put32(out + 4, h.request);
    drv_put32(out + 8, h.length);
}

inline drv_head drv_decode_head(const uint8_t in[DRV_HEAD_SIZE]) {
    return drv_head{drv_get32(in), drv_get32(in + 4), drv_get32(in + 8)};
}

inline void drv_encode_answer(uint8_t out[DRV_ANSWER_SIZE], const drv_answer &a) {
    drv_put32(out, (uint32_t)a.result);
    drv_put32(out + 4, (uint32_t)a.error);
}

inline drv_answer drv_decode_answer(const uint8_t in[DRV_ANSWER_SIZE]) {
    return drv_answer{(int32_t)drv_get32(in), (int32_t)drv_get32(in + 4)};
}
