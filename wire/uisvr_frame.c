/* The frame codec of the wire, for the server and the client library. */
#include "uisvr_frame.h"

int uisvr_frame_header(char out[UISVR_HEADER_SIZE], int code, size_t len) {
    size_t i, n = len;
    if (code < 0 || code > 255 || len > UISVR_PAYLOAD_MAX) return -1;
    out[0] = (char)code;
    for (i = UISVR_LENGTH_DIGITS; i > 0; i--) {
        out[i] = (char)('0' + n % 10);
        n /= 10;
    }
    return UISVR_HEADER_SIZE;
}

long uisvr_frame_parse(const void *buf, size_t n, int *code, size_t *len) {
    const unsigned char *b = (const unsigned char *)buf;
    size_t i, length = 0;
    /* A length field goes wrong as soon as its first odd byte is there. */
    for (i = 1; i < UISVR_HEADER_SIZE && i < n; i++) {
        if (b[i] < '0' || b[i] > '9') return -1;
        length = length * 10 + (size_t)(b[i] - '0');
    }
    if (n < UISVR_HEADER_SIZE || n - UISVR_HEADER_SIZE < length) return 0;
    *code = b[0];
    *len = length;
    return (long)(UISVR_HEADER_SIZE + length);
}

/* The white space of the C locale's isspace, which atoi skips. */
static int blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int uisvr_frame_length_field(const char *field, size_t n) {
    size_t i = 0;
    int negative = 0, value = 0;
    while (i < n && blank(field[i])) i++;
    if (i < n && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
    for (; i < n && field[i] >= '0' && field[i] <= '9'; i++) value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}
