/* The frame codec that the server and the client library share: the header
 * of UISVR_HEADER_SIZE bytes (code byte, the length in four ASCII digits)
 * written and read the one way both sides agree on. Plain C and the C
 * library; no allocation, no errno: each side reports failures its own way.
 *
 * Not installed and not part of the client library's interface: the
 * functions are hidden in every program and library they are linked into. */
#ifndef UISVR_FRAME_H
#define UISVR_FRAME_H

#include <stddef.h>

#include "uisvr_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define UISVR_FRAME_INTERNAL __attribute__((visibility("hidden")))
#else
#define UISVR_FRAME_INTERNAL
#endif

/* Writes the header for a payload of len bytes: UISVR_HEADER_SIZE, or -1
 * when len is over UISVR_PAYLOAD_MAX or code outside 0-255 (nothing is
 * written then). No NUL follows. */
UISVR_FRAME_INTERNAL int uisvr_frame_header(char out[UISVR_HEADER_SIZE], int code, size_t len);

/* Reads a frame from the n bytes at buf, strictly: the whole frame's length
 * (header and payload) with *code and *len set, 0 while more bytes are
 * needed, -1 as soon as a byte of the length field is no digit. */
UISVR_FRAME_INTERNAL long uisvr_frame_parse(const void *buf, size_t n, int *code, size_t *len);

/* The length the server takes from n bytes of length field, read as C's
 * atoi reads them followed by a NUL: leading blanks and a sign allowed,
 * the digits up to the first other byte, 0 for none. */
UISVR_FRAME_INTERNAL int uisvr_frame_length_field(const char *field, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* UISVR_FRAME_H */
