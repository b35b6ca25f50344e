// MD5 message digest as RFC 1321 defines it.

#include <string.h>

#include "flash/registry.h"

namespace {

inline uint32_t rotl(uint32_t x, int s) { return x << s | x >> (32 - s); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-round shift amounts and the sine-derived constants T[i].
const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                   14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void decode(uint32_t out[16], const uint8_t in[64]) {
    for (int i = 0; i < 16; i++)
        out[i] = (uint32_t)in[4 * i] | (uint32_t)in[4 * i + 1] << 8 | (uint32_t)in[4 * i + 2] << 16 |
                 (uint32_t)in[4 * i + 3] << 24;
}

void encode(uint8_t *out, const uint32_t *in, int words) {
    for (int i = 0; i < words; i++) {
        out[4 * i] = (uint8_t)in[i];
        out[4 * i + 1] = (uint8_t)(in[i] >> 8);
        out[4 * i + 2] = (uint8_t)(in[i] >> 16);
        out[4 * i + 3] = (uint8_t)(in[i] >> 24);
    }
}

}  // namespace

void MD5Transform(uint32_t state[4], const uint32_t x[16]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        switch (i / 16) {
        case 0:
            f = F(b, c, d);
            k = i;
            break;
        case 1:
            f = G(b, c, d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + x[k] + T[i], S[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(md5_context *ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void MD5Update(md5_context *ctx, const void *data, uint32_t len) {
    const uint8_t *in = (const uint8_t *)data;
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    uint32_t bits = len << 3;
    if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    uint32_t part = 64 - index;
    uint32_t i = 0;
    uint32_t block[16];
    if (len >= part) {
        memcpy(ctx->buffer + index, in, part);
        decode(block, ctx->buffer);
        MD5Transform(ctx->state, block);
        for (i = part; i + 63 < len; i += 64) {
            decode(block, in + i);
            MD5Transform(ctx->state, block);
        }
        index = 0;
    }
    memcpy(ctx->buffer + index, in + i, len - i);
}

void MD5Final(uint8_t digest[16], md5_context *ctx) {
    static const uint8_t padding[64] = {0x80};
    uint8_t bits[8];
    encode(bits, ctx->count, 2);
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    uint32_t pad = index < 56 ? 56 - index : 120 - index;
    MD5Update(ctx, padding, pad);
    MD5Update(ctx, bits, 8);
    encode(digest, ctx->state, 4);
    memset(ctx, 0, sizeof *ctx);
}

void MD5(const void *data, int len, uint8_t digest[16]) {
    md5_context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len > 0 ? (uint32_t)len : 0);
    MD5Final(digest, &ctx);
}
