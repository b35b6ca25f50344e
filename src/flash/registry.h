// The flash registry: named records in a registry area guarded by an MD5
// digest of its entry table, and the MD5 routines of RFC 1321.
//
//   area offset 0    "REG\0"
//               4    MD5 of bytes 20..211
//              20    8 entries: name[16], size, length (32-bit little-endian)
//             256    the records' data, in table order
#pragma once

#include <stdint.h>

enum {
    REG_HEADER_SIZE = 212,
    REG_DATA_START = 256,
    REG_BLOCK = 4096,
    REG_ENTRIES = 8,
    HWINFO_AREA_OFFSET = 4096,
};

struct registry_entry {
    char name[16];
    int32_t size;
    int32_t length;
};

struct registry_header {
    char magic[4];
    uint8_t digest[16];
    registry_entry entries[REG_ENTRIES];
};

static_assert(sizeof(registry_entry) == 24, "registry_entry is 24 bytes on flash");
static_assert(sizeof(registry_header) == REG_HEADER_SIZE, "registry_header is 212 bytes on flash");

extern const registry_header default_reg;

int write_registry(const char *name, const void *data, int len);
int write_hwinfo(const char *name, const void *data, int len);
int read_registry(const char *name, void *buf, int size);
int read_hwinfo(const char *name, void *buf, int size);
int writeregistry(const char *device, const char *name, const void *data, int len, int offset);
int readregistry(const char *device, const char *name, void *buf, int size, int offset);

struct md5_context {
    uint32_t state[4];
    uint32_t count[2];  // bits hashed, low word first
    uint8_t buffer[64];
};

void MD5Init(md5_context *context);
void MD5Update(md5_context *context, const void *data, uint32_t len);
void MD5Final(uint8_t digest[16], md5_context *context);
void MD5Transform(uint32_t state[4], const uint32_t block[16]);
void MD5(const void *data, int len, uint8_t digest[16]);
