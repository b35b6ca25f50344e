// Registry areas on flash. Writing works in whole 4096-byte blocks counted
// from the area start: every block is read before it is changed and written
// back whole; block 0, which holds the header, is written first with the
// header marked invalid and last with it valid.

#include "flash/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/trace.h"
#include "platform.h"

const registry_header default_reg = {
    {'R', 'E', 'G', 0},
    {0},
    {
        {"hwinfo", 512, 0},
        {"syscfg", 32768, 0},
    },
};

namespace {

enum { ENTRY_SIZE = 24, ENTRIES_AT = 20, DIGEST_AT = 4, TABLE_BYTES = REG_ENTRIES * ENTRY_SIZE };

// Flash integers are little-endian whatever the processor.
int32_t get32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

void put32(uint8_t *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

void default_header(uint8_t *h) {
    memset(h, 0, REG_HEADER_SIZE);
    memcpy(h, default_reg.magic, 4);
    for (int i = 0; i < REG_ENTRIES; i++) {
        uint8_t *e = h + ENTRIES_AT + i * ENTRY_SIZE;
        memcpy(e, default_reg.entries[i].name, 16);
        put32(e + 16, default_reg.entries[i].size);
        put32(e + 20, default_reg.entries[i].length);
    }
}

int check_reg_header(const uint8_t *h) {
    if (memcmp(h, "REG", 4) != 0) return 0;
    uint8_t digest[16];
    MD5(h + ENTRIES_AT, TABLE_BYTES, digest);
    return memcmp(digest, h + DIGEST_AT, 16) == 0;
}

void update_reg_digest(uint8_t *h) { MD5(h + ENTRIES_AT, TABLE_BYTES, h + DIGEST_AT); }

// The entry named `name` and where its data start in the area, or null.
// A table whose sizes would put data before the data area or beyond what
// an offset can say is treated as holding no such record.
uint8_t *find_record(uint8_t *h, const char *name, int32_t *position) {
    int64_t pos = REG_DATA_START;
    for (int i = 0; i < REG_ENTRIES; i++) {
        uint8_t *e = h + ENTRIES_AT + i * ENTRY_SIZE;
        if (strncmp((const char *)e, name, 16) == 0 && strlen(name) < 16) {
            *position = (int32_t)pos;
            return e;
        }
        int32_t size = get32(e + 16);
        if (size < 0) return nullptr;
        pos += size;
        if (pos > INT32_MAX - REG_BLOCK) return nullptr;
    }
    return nullptr;
}

// A short transfer or a seek that lands elsewhere sets no errno of its
// own; EIO gives the messages a real reason.
bool seek_to(int fd, off_t where) {
    off_t at = sys_lseek(fd, where, SEEK_SET);
    if (at == where) return true;
    if (at >= 0) errno = EIO;
    return false;
}

bool read_full(int fd, void *buf, size_t len) {
    ssize_t n = sys_read(fd, buf, len);
    if (n == (ssize_t)len) return true;
    if (n >= 0) errno = EIO;
    return false;
}

bool write_full(int fd, const void *buf, size_t len) {
    ssize_t n = sys_write(fd, buf, len);
    if (n == (ssize_t)len) return true;
    if (n >= 0) errno = EIO;
    return false;
}

}  // namespace

// The header on flash stays invalid (its magic cleared) from the first
// write to the last, which writes block 0 again with the magic back. Cut
// short anywhere, the area holds the old contents still valid (nothing
// written yet), a header that fails its check, or the new contents valid:
// never a valid digest over data partly old and partly new. The syncs keep
// the device from storing the blocks in another order.
int writeregistry(const char *device, const char *name, const void *data, int len, int offset) {
    int fd = sys_open(device, O_RDWR);
    if (fd < 0) {
        trace<TR_REG_WRITE_OPEN_FAILED>(device);
        return -1;
    }
    sys_lseek(fd, offset, SEEK_SET);
    // Block 0 stays in hdr to the end; the other blocks pass through blk.
    uint8_t *hdr = (uint8_t *)malloc(2 * REG_BLOCK);
    uint8_t *blk = hdr ? hdr + REG_BLOCK : nullptr;
    uint8_t *cur;
    int result = -1;
    int32_t position = 0;
    uint8_t *entry;
    int64_t k;
    int written = 0;
    size_t dest;
    if (!hdr) goto out;
    if (!read_full(fd, hdr, REG_BLOCK)) {
        trace<TR_REG_NO_HEADER>();
        goto out;
    }
    if (!check_reg_header(hdr)) default_header(hdr);
    entry = find_record(hdr, name, &position);
    if (!entry) {
        trace<TR_REG_NO_RECORD>(name);
        errno = ENOENT;
        goto out;
    }
    if (len < 0 || len > get32(entry + 16)) {
        trace<TR_REG_OVERFLOW>(name);
        errno = EFBIG;
        goto out;
    }
    put32(entry + 20, len);
    update_reg_digest(hdr);
    hdr[0] = 0;

    k = position / REG_BLOCK;
    cur = hdr;
    if (k != 0) {
        if (!seek_to(fd, offset)) {
            trace<TR_REG_HEADER_SEEK_FAILED>();
            goto out;
        }
        if (!write_full(fd, hdr, REG_BLOCK)) {
            trace<TR_REG_HEADER_WRITE_FAILED>();
            goto out;
        }
        sys_sync();
        if (!seek_to(fd, offset + k * REG_BLOCK)) {
            trace<TR_REG_BLOCK_SEEK_FAILED>((int)(k * REG_BLOCK));
            goto out;
        }
        if (!read_full(fd, blk, REG_BLOCK)) {
            trace<TR_REG_BLOCK_READ_FAILED>();
            goto out;
        }
        cur = blk;
    }
    dest = (size_t)(position - k * REG_BLOCK);
    for (;;) {
        if (!seek_to(fd, offset + k * REG_BLOCK)) {
            trace<TR_REG_COPY_SEEK_FAILED>((int)(k * REG_BLOCK));
            goto out;
        }
        size_t room = REG_BLOCK - dest;
        size_t chunk = (size_t)(len - written) < room ? (size_t)(len - written) : room;
        memcpy(cur + dest, (const uint8_t *)data + written, chunk);
        if (!write_full(fd, cur, REG_BLOCK)) {
            trace<TR_REG_COPY_WRITE_FAILED>(name);
            goto out;
        }
        written += (int)chunk;
        if (written >= len) break;
        if (cur == hdr) sys_sync();
        k++;
        dest = 0;
        cur = blk;
        if (!read_full(fd, blk, REG_BLOCK)) {
            trace<TR_REG_NEXT_READ_FAILED>();
            goto out;
        }
    }
    sys_sync();
    if (!seek_to(fd, offset)) {
        trace<TR_REG_SEAL_SEEK_FAILED>();
        goto out;
    }
    hdr[0] = default_reg.magic[0];
    if (!write_full(fd, hdr, REG_BLOCK)) {
        trace<TR_REG_SEAL_WRITE_FAILED>();
        goto out;
    }
    result = written;
out:
    int err = errno;
    free(hdr);
    sys_close(fd);
    if (result >= 0) {
        sys_sync();
        sys_sync();
        sys_sync();
    }
    errno = err;
    return result;
}

int readregistry(const char *device, const char *name, void *dst, int size, int offset) {
    int fd = sys_open(device, O_RDONLY);
    if (fd < 0) {
        trace<TR_REG_READ_OPEN_FAILED>(device);
        return -1;
    }
    sys_lseek(fd, offset, SEEK_SET);
    uint8_t h[REG_HEADER_SIZE];
    int result = -1;
    int32_t position = 0, length, n;
    uint8_t *entry;
    if (!read_full(fd, h, sizeof h)) {
        trace<TR_REG_NO_HEADER>();
        goto out;
    }
    if (!check_reg_header(h)) goto out;
    entry = find_record(h, name, &position);
    if (!entry) {
        trace<TR_REG_NO_RECORD>(name);
        goto out;
    }
    length = get32(entry + 20);
    if (length < 0 || length > get32(entry + 16)) {
        // The writer never stores such a length: the table is not to be trusted.
        trace<TR_REG_LENGTH_OUT_OF_RANGE>(name, length);
        goto out;
    }
    n = size < length ? size : length;
    if (n < 0) n = 0;
    if (!seek_to(fd, offset + (off_t)position)) {
        trace<TR_REG_DATA_SEEK_FAILED>(position);
        goto out;
    }
    if (!read_full(fd, dst, (size_t)n)) {
        trace<TR_REG_DATA_READ_FAILED>(name);

        goto out;
    }
    result = n;
out:
    sys_close(fd);
    return result;
}

int write_registry(const char *name, const void *data, int len) {
    return writeregistry("/dev/syscfg", name, data, len, 0);
}

int write_hwinfo(const char *name, const void *data, int len) {
    return writeregistry("/dev/hwinfo", name, data, len, HWINFO_AREA_OFFSET);
}

int read_registry(const char *name, void *buf, int size) { return readregistry("/dev/syscfg", name, buf, size, 0); }

int read_hwinfo(const char *name, void *buf, int size) {
    return readregistry("/dev/hwinfo", name, buf, size, HWINFO_AREA_OFFSET);
}
