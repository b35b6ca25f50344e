// MD5, the flash registry and the factory reset.

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "canvas.h"
#include "fixture.h"
#include "flash/registry.h"
#include "flash/reset.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Two lower-case digits for each byte, the form md5sum prints, so digests can be compared as
// strings. The default length is that of an MD5 digest.
std::string hex(const uint8_t *d, size_t n = 16) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_hex(const std::string &data) {
    uint8_t d[16];
    MD5(data.data(), (int)data.size(), d);
    return hex(d);
}

// What the md5sum tool says of a file.
std::string md5sum(const std::string &path) {
    // The tool prints the 32 digits first and the file name after them, so the caller gets just
    // the first 32 characters. An empty string means the tool gave no output.
    std::string cmd = "md5sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (!p || !fgets(buf, sizeof buf, p)) return "";
    pclose(p);
    return std::string(buf, 32);
}

// A call that fails, and the message that says so.
struct FailStep {
    sys_op op;
    int nth;
    const char *err;
};

// The bytes go through uint8_t first, since a plain char may be signed and would smear its sign
// over the higher bytes. Bytes 00 02 00 00 give 512.
int32_t le32(const std::string &s, size_t at) {
    return (int32_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24);
}

}  // namespace

// The 62-character input has no room left in its 64-byte block for the padding and length, so it
// needs a second block; the 80-character one fills a block and starts another.
TEST(Md5, Rfc1321TestSuite) {
    struct {
        const char *in, *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &t : suite) EXPECT_EQ(t.digest, md5_hex(t.in)) << t.in;
}

TEST(Md5, RandomInputsAgreeWithMd5sumInAnyPieces) {
    // A fixed seed makes the generator give the same data and the same piece sizes in every run,
    // so a failure can be repeated.
    std::mt19937 rng(1321);
    // The process number keeps test processes that run at the same time from writing each other's
    // file.
    std::string path = "/tmp/uis-md5-" + std::to_string(getpid());
    // The lengths sit around the padding limits. After 55 bytes the 0x80 byte and the 8-byte
    // length just fill a 64-byte block (55 + 1 + 8); 56 needs one block more. 119 and 120 are the
    // same pair one block later.
    for (size_t len : {1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096, 100003}) {
        std::string data(len, 0);
        for (auto &ch : data) ch = (char)rng();
        write_file(path, data);
        std::string expect = md5sum(path);
        EXPECT_EQ(expect, md5_hex(data)) << len;
        // The same bytes fed in uneven pieces.
        md5_context ctx;
        MD5Init(&ctx);
        for (size_t at = 0; at < len;) {
            // Pieces are 1 to 97 bytes long, so some stay inside a 64-byte block and others run
            // across its end, which exercises the context's partly filled buffer. The minimum
            // keeps the last piece within the data.
            size_t n = std::min<size_t>(len - at, 1 + rng() % 97);
            MD5Update(&ctx, data.data() + at, (uint32_t)n);
            at += n;
        }
        uint8_t d[16];
        MD5Final(d, &ctx);
        EXPECT_EQ(expect, hex(d)) << len;
    }
    unlink(path.c_str());
}

// --- the registry ---------------------------------------------------------------

class Flash : public ::testing::Test {
protected:
    std::string root;
    // No server runs here. app_init is called for its --root option, which is why the registry can
    // be given /dev/syscfg while the tests read and write the file of that name below the
    // temporary root.
    void SetUp() override {
        root = make_root("f");
        std::string args[] = {"uisvr", "--root", root, "--log", root + "/log"};
        char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
        app_init(5, argv, 0, "uisvr");
        // Marks in the bytes a write must keep.
        std::string img(65536, 0);
        // Offset 300 lies between the header and the syscfg data, 2000 lies further on in block 0,
        // and 5000 lies in block 1, which covers 4096 to 8191.
        img[300] = 'k';
        img[2000] = 'k';
        img[5000] = 'k';
        write_file(dev("syscfg"), img);
        // The area in hwinfo starts at 4096. The 'h' bytes before it would show a write that
        // missed the offset.
        write_file(dev("hwinfo"), std::string(4096, 'h') + std::string(16384, 0));
        sys_fail_clear();
    }
    void TearDown() override {
        // Cleared before the tree is removed: a test that stopped at an ASSERT may have left a
        // failure armed.
        sys_fail_clear();
        remove_tree(root);
    }
    std::string dev(const char *name) { return root + "/dev/" + name; }
    std::string image(const char *name) { return read_file(dev(name)); }

    // Runs a write with call number nth of op failing; what it returned and printed.
    int write_failing(sys_op op, int nth, const char *name, const std::string &data, std::string *err) {
        // The count starts here, not at the start of the test. With nth larger than the number of
        // calls the write makes, nothing fails and the call returns its normal result; tests use
        // that to show that no further call is made. Clearing afterwards keeps such an unused
        // failure from hitting a later call.
        sys_fail_nth(op, nth, EIO);
        testing::internal::CaptureStderr();
        int rc = write_registry(name, data.data(), (int)data.size());
        *err = testing::internal::GetCapturedStderr();
        sys_fail_clear();
        return rc;
    }
};

// The offsets below follow from the layout: a 4-byte magic, the digest at 4, and at 20 a table of
// 192 bytes, eight entries of 24 (name 16, size 4, length 4). The first entry's size is thus at 20
// + 16 = 36, the second entry starts at 44, with its size at 60 and its length at 64. Data starts
// at 256, so syscfg follows the 512 bytes of hwinfo at 768.
TEST_F(Flash, FirstWriteToABlankAreaStoresTheDefaultTableInBlockZero) {
    std::string before = image("syscfg");
    std::string err;
    // The first block write failing fails the call...
    EXPECT_EQ(-1, write_failing(SYS_WRITE, 1, "syscfg", "abc", &err));
    EXPECT_EQ("registry:130: write regitry syscfg error: Input/output error\n", err);
    // A failed first write moved no bytes, so the area is still blank and the next attempt starts
    // from the same state.
    EXPECT_EQ(before, image("syscfg"));
    // ...and so does the second, which makes the header valid: until then
    // readers refuse the area.
    EXPECT_EQ(-1, write_failing(SYS_WRITE, 2, "syscfg", "abc", &err));
    EXPECT_EQ("registry:151: write registry header error: Input/output error\n", err);
    char back[8] = {0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_registry("syscfg", back, sizeof back));
    // An area whose check fails gives -1 with no message, unlike a failing read, which is
    // reported.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // A failure armed for a third is never reached.
    int syncs = sys_sync_count();
    EXPECT_EQ(3, write_failing(SYS_WRITE, 3, "syscfg", "abc", &err));
    EXPECT_THAT(err, IsEmpty());
    EXPECT_EQ(4, sys_sync_count() - syncs);  // one between the two writes, three at the end
    std::string img = image("syscfg");
    EXPECT_EQ(std::string("REG\0", 4), img.substr(0, 4));
    EXPECT_EQ(std::string("hwinfo\0", 7), img.substr(20, 7));
    EXPECT_EQ(512, le32(img, 36));
    EXPECT_EQ(std::string("syscfg\0", 7), img.substr(44, 7));
    EXPECT_EQ(32768, le32(img, 60));
    EXPECT_EQ(3, le32(img, 64));
    EXPECT_EQ("abc", img.substr(768, 3));
    // Bytes 212-767 and the rest of block 0 keep what they held.
    EXPECT_EQ('k', img[300]);
    EXPECT_EQ('k', img[2000]);
    // The comparison starts at 771, just behind the three bytes stored at 768.
    EXPECT_EQ(before.substr(771), img.substr(771));
    // Any MD5 tool agrees with the stored digest.
    write_file(root + "/table", img.substr(20, 192));
    // The digest covers the 192 table bytes only. The magic, the gap up to 256 and the record data
    // are outside it, so damage there does not fail the check.
    EXPECT_EQ(md5sum(root + "/table"), hex((const uint8_t *)img.data() + 4));
    EXPECT_EQ(3, read_registry("syscfg", back, sizeof back));
    EXPECT_STREQ("abc", back);
}

namespace {

// gtest finds this overload by argument type and uses it to name the parameter in its output. The
// array is indexed by the operation, so its order has to follow that of the sys_op values.
void PrintTo(const FailStep &s, std::ostream *os) {
    const char *ops[] = {"open", "read", "write", "lseek", "alloc"};
    *os << ops[s.op] << " " << s.nth;
}

// A record that crosses from block 0 into block 1.
std::string crossing_record() {
    // From offset 768 the 4000 bytes reach 4768: 3328 of them in block 0 and 672 in block 1. The
    // letters repeat every 26 bytes, which does not divide 4096, so data shifted by a block would
    // not compare equal.
    std::string data(4000, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);
    return data;
}

class RecordCrossingABlockBoundaryFails : public Flash, public ::testing::WithParamInterface<FailStep> {};

}  // namespace

TEST_P(RecordCrossingABlockBoundaryFails, Step) {
    const FailStep &st = GetParam();
    std::string back(5000, 0), err;
    // The device starts blank for each parameter, so there is no older valid header that the read
    // after the failure could fall back on.
    EXPECT_EQ(-1, write_failing(st.op, st.nth, "syscfg", crossing_record(), &err));
    EXPECT_EQ(st.err, err);
    // Blocks written before the failure stay written, but the header they
    // go with does not pass its check.
    EXPECT_EQ(-1, read_registry("syscfg", back.data(), 5000));
}

// Write 2 stores block 1. Read 2 fetches block 1 first, because the record covers only its
// beginning and the rest has to be kept. Write 3 puts down block 0 again with the valid header.
INSTANTIATE_TEST_SUITE_P(
    Flash, RecordCrossingABlockBoundaryFails,
    ::testing::Values(FailStep{SYS_WRITE, 2, "registry:130: write regitry syscfg error: Input/output error\n"},
                      FailStep{SYS_READ, 2, "registry:138: read error: Input/output error\n"},
                      FailStep{SYS_WRITE, 3, "registry:151: write registry header error: Input/output error\n"}));

TEST_F(Flash, RecordCrossingABlockBoundary) {
    std::string data = crossing_record();
    std::string back(5000, 0);
    std::string err;
    int writes = sys_call_count(SYS_WRITE);
    // The write needs three write calls, so a failure armed for the fourth is not reached and the
    // full length comes back.
    EXPECT_EQ((int)data.size(), write_failing(SYS_WRITE, 4, "syscfg", data, &err));
    EXPECT_EQ(3, sys_call_count(SYS_WRITE) - writes);  // block 0, block 1, block 0
    std::string img = image("syscfg");
    EXPECT_EQ(data, img.substr(768, 4000));
    EXPECT_EQ('k', img[5000]);  // the rest of block 1 as it was
    EXPECT_EQ(4000, read_registry("syscfg", back.data(), 5000));
    EXPECT_EQ(data, back.substr(0, 4000));
}

TEST_F(Flash, LengthUpToTheReservedSize) {
    // This is exactly the size in the default table. The record runs from 768 to 33536, which
    // touches nine blocks, 0 to 8; the closing header write makes ten.
    std::string full(32768, 'z');
    std::string err;
    int writes = sys_call_count(SYS_WRITE);
    EXPECT_EQ(32768, write_failing(SYS_WRITE, 11, "syscfg", full, &err));
    EXPECT_EQ(10, sys_call_count(SYS_WRITE) - writes);  // blocks 0 to 8, then block 0 again
    EXPECT_EQ(full, image("syscfg").substr(768, 32768));
    writes = sys_call_count(SYS_WRITE);
    // One byte more is refused before anything is written. The failure armed for the first write
    // would otherwise have shown up as an input/output error instead of the overflow message.
    EXPECT_EQ(-1, write_failing(SYS_WRITE, 1, "syscfg", full + "z", &err));
    EXPECT_EQ("registry:87: registry syscfg overflow!\n", err);
    EXPECT_EQ(0, sys_call_count(SYS_WRITE) - writes);
}

TEST_F(Flash, NamesAreMatchedExactly) {
    // This first write stores a valid table, so the failures below come from the name lookup and
    // not from a blank area.
    write_registry("syscfg", "x", 1);
    // The wrong names include one in other case, one that is a prefix of a real name and one that
    // extends it, so comparing only part of a name would be noticed.
    for (const char *name : {"nosuch", "SYSCFG", "syscf", "syscfg0"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, write_registry(name, "x", 1)) << name;
        char buf[4];
        EXPECT_EQ(-1, read_registry(name, buf, 4)) << name;
        EXPECT_EQ(std::string("no data named ") + name + " in registry\n" + "no data named " + name + " in registry\n",
                  testing::internal::GetCapturedStderr());
    }
}

TEST_F(Flash, ReadsTakeTheSmallerOfRoomAndLength) {
    write_registry("syscfg", "counter=1", 9);
    write_registry("hwinfo", "serial", 6);
    char small[4] = {0}, big[64] = {0};
    EXPECT_EQ(4, read_registry("syscfg", small, 4));
    // Four of the nine stored bytes fit and no terminator is added, hence memcmp rather than a
    // string comparison.
    EXPECT_EQ(0, memcmp(small, "coun", 4));
    EXPECT_EQ(9, read_registry("syscfg", big, sizeof big));
    EXPECT_EQ(6, read_registry("hwinfo", big, sizeof big));
    EXPECT_EQ(0, memcmp(big, "serial", 6));
    // No room is not an error: the result is 0, while -1 is kept for failures.
    EXPECT_EQ(0, read_registry("syscfg", big, 0));
    // A record of length 0 still goes once through the block write.
    EXPECT_EQ(0, write_registry("syscfg", "", 0));
    // The empty write replaced the length 9 by 0, so nothing of the older text is returned.
    EXPECT_EQ(0, read_registry("syscfg", big, sizeof big));
}

TEST_F(Flash, DamagedTableReadsAsFailureInSilence) {
    write_registry("syscfg", "abc", 3);
    std::string img = image("syscfg");
    // Byte 30 is within the name of the first entry (20 to 35), which the digest covers, so a
    // single changed bit makes the whole table invalid, also for the intact syscfg entry.
    img[30] ^= 1;
    write_file(dev("syscfg"), img);
    testing::internal::CaptureStderr();
    char buf[8];
    EXPECT_EQ(-1, read_registry("syscfg", buf, 8));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // A write replaces it with the default table.
    EXPECT_EQ(2, write_registry("syscfg", "ok", 2));
    EXPECT_EQ(2, read_registry("syscfg", buf, 8));
}

namespace {

// A valid header with our own table.
std::string header(std::vector<std::tuple<std::string, int32_t, int32_t>> entries) {
    // The 212 bytes are magic, digest and table, so there is room for at most eight entries and
    // for names of up to 16 bytes; nothing here checks that. The zero fill ends shorter names and
    // leaves the unused entries empty.
    std::string h(212, 0);
    // Four bytes are copied: the three letters and the terminating zero, which belongs to the
    // magic.
    memcpy(&h[0], "REG", 4);
    for (size_t i = 0; i < entries.size(); i++) {
        auto &[name, size, length] = entries[i];
        memcpy(&h[20 + 24 * i], name.data(), name.size());
        // Size and length are stored lowest byte first: 8000 is 0x1f40 and becomes 40 1f 00 00.
        // Negative values go in as two's complement, which the tests with bad tables rely on.
        for (int b = 0; b < 4; b++) {
            h[20 + 24 * i + 16 + b] = (char)(size >> (8 * b));
            h[20 + 24 * i + 20 + b] = (char)(length >> (8 * b));
        }
    }
    uint8_t d[16];
    // The digest has to be taken after the table is complete; an entry changed later would make
    // the header invalid.
    MD5(h.data() + 20, 192, d);
    memcpy(&h[4], d, 16);
    return h;
}

}  // namespace

namespace {

// The hwinfo area with a table of its own: "late" lies beyond block 0.
std::string hwinfo_with_late_record() {
    // "late" starts at 256 + 8000 = 8256 in the area. That is 64 bytes into block 2, so its data
    // shares no block with the header.
    std::string img = std::string(4096, 'h') + header({{"big", 8000, 0}, {"late", 100, 0}});
    img.resize(4096 + 16384, 0);
    return img;
}

class HwinfoRecordBeyondBlockZeroFails : public Flash, public ::testing::WithParamInterface<FailStep> {};

}  // namespace

TEST_P(HwinfoRecordBeyondBlockZeroFails, Step) {
    const FailStep &s = GetParam();
    write_file(dev("hwinfo"), hwinfo_with_late_record());
    sys_fail_nth(s.op, s.nth, EIO);
    testing::internal::CaptureStderr();
    // With both the header and the data in blocks of their own, each stage of the write can be
    // made to fail separately, and the message shows which one it was.
    EXPECT_EQ(-1, write_hwinfo("late", "data", 4));
    EXPECT_EQ(s.err, testing::internal::GetCapturedStderr());
    sys_fail_clear();
}

// Because the record is outside block 0, the header is written first, so that it no longer passes
// its check; then block 2 is read, changed and written, and last the valid header is stored. The
// 8192 in the seek messages counts from the start of the area; on the device that block is at
// 12288.
INSTANTIATE_TEST_SUITE_P(
    Flash, HwinfoRecordBeyondBlockZeroFails,
    ::testing::Values(FailStep{SYS_WRITE, 1, "registry:101: write registry header error: Input/output error\n"},
                      FailStep{SYS_READ, 2, "registry:112: read error: Input/output error\n"},
                      FailStep{SYS_WRITE, 2, "registry:130: write regitry late error: Input/output error\n"},
                      FailStep{SYS_WRITE, 3, "registry:151: write registry header error: Input/output error\n"},
                      FailStep{SYS_LSEEK, 2, "registry:96: seek error: Input/output error\n"},
                      FailStep{SYS_LSEEK, 3, "registry:107: seek to 8192 error: Input/output error\n"},
                      FailStep{SYS_LSEEK, 4, "registry:122: seek to 8192 error: Input/output error\n"},
                      FailStep{SYS_LSEEK, 5, "registry:146: seek error: Input/output error\n"},
                      FailStep{SYS_READ, 1, "cannot read registry header: Input/output error\n"}));

TEST_F(Flash, HwinfoAreaAtOffset4096WithARecordBeyondBlockZero) {
    write_file(dev("hwinfo"), hwinfo_with_late_record());
    int writes = sys_call_count(SYS_WRITE);
    EXPECT_EQ(4, write_hwinfo("late", "data", 4));
    EXPECT_EQ(3, sys_call_count(SYS_WRITE) - writes);  // the header block, block 2, the header block
    std::string after = image("hwinfo");
    EXPECT_EQ(std::string(4096, 'h'), after.substr(0, 4096));  // before the area: untouched
    EXPECT_EQ("data", after.substr(4096 + 256 + 8000, 4));
    // The length field of the second entry: 4096 for the area, 20 for the table, 24 to skip "big"
    // and 20 for name and size.
    EXPECT_EQ(4, le32(after, 4096 + 20 + 24 + 20));
    char buf[8] = {0};
    EXPECT_EQ(4, read_hwinfo("late", buf, 8));
    EXPECT_STREQ("data", buf);
}

// A write cut short anywhere: an error from each write call in turn, and the
// flash as a power cut during each write call leaves it (that call
// transferring nothing or a few bytes, none after it). The reader then
// finds the old record, the new one, or an area that fails its check;
// never a mix, and the other records of the area are never mixed either.
namespace {

// The pattern repeats every 23 bytes. Patterns begun with 'a' and 'A' differ at every position, so
// a single byte left over from the old record makes the result equal to neither of them.
std::string pattern(size_t n, char first) {
    std::string d(n, 0);
    for (size_t i = 0; i < n; i++) d[i] = (char)(first + i % 23);
    return d;
}

// A record rewritten: on which device, at which area, from what to what.
struct Rewrite {
    // The initial data, its replacement and the place to write them. An offset of 0 means the
    // record is found through the default table; any other offset makes the test store a table of
    // its own first.
    const char *what, *device, *name;
    int offset;
    std::string old_data, new_data;
    const char *other;  // a record of the same area the write must not mix up
};
void PrintTo(const Rewrite &c, std::ostream *os) { *os << c.what; }

class InterruptedWritesNeverValidateMixedData : public Flash, public ::testing::WithParamInterface<Rewrite> {};

}  // namespace

TEST_P(InterruptedWritesNeverValidateMixedData, Record) {
    const Rewrite &c = GetParam();
    // Here "late" has 6000 bytes, from 8256 to 14256 in the area, so the rewrite goes over blocks
    // 2 and 3 and can be cut between them.
    std::string custom = std::string(4096, 'h') + header({{"big", 8000, 0}, {"late", 6000, 0}});
    custom.resize(4096 + 32768, 0);
    // A power cut is imitated by failing write calls, not by losing cached data, so the many
    // rewrites below do not depend on syncs. They are switched on again at the end.
    sys_sync_enable(0);
    std::string devpath = std::string("/dev/") + c.device;
    if (c.offset) write_file(dev(c.device), custom);
    std::string other = pattern(300, '0');
    // The neighbouring record is stored first. It shares the header with the rewritten one, and
    // its 300 bytes are what every later check expects to find.
    ASSERT_EQ(300, writeregistry(devpath.c_str(), c.other, other.data(), 300, c.offset)) << c.what;
    ASSERT_EQ((int)c.old_data.size(), writeregistry(devpath.c_str(), c.name, c.old_data.data(),
                                                    (int)c.old_data.size(), c.offset));
    std::string base = image(c.device);
    int before = sys_call_count(SYS_WRITE);
    // One complete rewrite from the same starting image tells how many write calls there are to
    // cut.
    ASSERT_EQ((int)c.new_data.size(), writeregistry(devpath.c_str(), c.name, c.new_data.data(),
                                                    (int)c.new_data.size(), c.offset));
    int calls = sys_call_count(SYS_WRITE) - before;
    std::set<std::string> seen;
    // Reads both records from the flash as it stands and classifies the rewritten one. The buffer
    // is used in halves: the record, 7000 bytes at the longest, stays below 20000, where the other
    // one is put.
    auto check = [&](const std::string &how) {
        std::string back(40000, 0);
        testing::internal::CaptureStderr();
        int n = readregistry(devpath.c_str(), c.name, back.data(), (int)back.size(), c.offset);
        int m = readregistry(devpath.c_str(), c.other, &back[20000], 20000, c.offset);
        testing::internal::GetCapturedStderr();
        std::string got = n < 0 ? "" : back.substr(0, (size_t)n);
        std::string state = n < 0 ? "fails" : got == c.old_data ? "old" : got == c.new_data ? "new" : "mixed";
        EXPECT_NE("mixed", state) << c.what << ", " << how;
        // One header vouches for both records, so either both can be read or both fail.
        EXPECT_EQ(n < 0 ? -1 : 300, m) << c.what << ", " << how;
        if (m == 300) {
            EXPECT_EQ(other, back.substr(20000, 300)) << c.what << ", " << how;
        }
        seen.insert(state);
    };
    for (int nth = 1; nth <= calls; nth++) {
        // For 0 and above, the value is the number of bytes the cut call still moves, and -1 lets
        // it fail outright. 4 ends after the magic, 20 after the digest, 212 after the table, 800
        // inside the data of a syscfg block 0, and 4095 one byte short of a block.
        for (ssize_t short_len : {-2, -1, 0, 1, 3, 4, 20, 100, 212, 800, 4095}) {
            // Every cut starts from the image with the old record, so no case inherits what the
            // one before it left.
            write_file(dev(c.device), base);
            if (short_len == -2) {
                sys_fail_nth(SYS_WRITE, nth, EIO);  // that one call fails, the write stops there
            } else {
                // Unlike the case above, all later writes fail as well, as they would without
                // power, so the code gets no chance to repair anything.
                sys_fail_from(SYS_WRITE, nth, EIO, short_len);
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(-1, writeregistry(devpath.c_str(), c.name, c.new_data.data(), (int)c.new_data.size(),
                                        c.offset));
            std::string err = testing::internal::GetCapturedStderr();
            sys_fail_clear();
            std::string how = "write " + std::to_string(nth) + " of " + std::to_string(calls) + ", short " +
                              std::to_string(short_len);
            EXPECT_THAT(err, HasSubstr(": Input/output error\n")) << c.what << ", " << how;
            check(how);
        }
    }
    check("complete");
    // All three results must have occurred, or the cuts did not cover the whole write. A first
    // write that moves nothing leaves the old record; a last write cut after 212 bytes already has
    // the full header down and gives the new one.
    EXPECT_EQ((std::set<std::string>{"fails", "new", "old"}), seen) << c.what;
    sys_sync_enable(1);
}

// One record gets shorter within block 0, one grows and runs on into block 1, and one lies apart
// from its header in an area that does not start at 0.
INSTANTIATE_TEST_SUITE_P(
    Flash, InterruptedWritesNeverValidateMixedData,
    ::testing::Values(Rewrite{"one block", "syscfg", "syscfg", 0, pattern(45, 'a'), pattern(40, 'A'), "hwinfo"},
                      Rewrite{"three blocks", "syscfg", "syscfg", 0, pattern(5000, 'a'), pattern(7000, 'A'), "hwinfo"},
                      Rewrite{"beyond block 0", "hwinfo", "late", HWINFO_AREA_OFFSET, pattern(3000, 'a'),
                              pattern(6000, 'A'), "big"}));

namespace {

class ShortTransfersGiveARealReason : public Flash, public ::testing::WithParamInterface<FailStep> {};

}  // namespace

// A call that moves 100 bytes where more were asked, and errno left at 0.
TEST_P(ShortTransfersGiveARealReason, Step) {
    const FailStep &st = GetParam();
    // A valid table and record are in place first, so the short call meets an ordinary rewrite and
    // not the first use of a blank area.
    write_registry("syscfg", "abc", 3);
    // errno 0 with a count of 100 is a call that succeeds but moves too little. Printing errno as
    // it is would report success; the expected messages show that an input/output error is put in
    // its place.
    sys_fail_nth(st.op, st.nth, 0, 100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, write_registry("syscfg", "abc", 3));
    EXPECT_EQ(st.err, testing::internal::GetCapturedStderr());
    sys_fail_clear();
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ShortTransfersGiveARealReason,
    ::testing::Values(FailStep{SYS_READ, 1, "cannot read registry header: Input/output error\n"},
                      FailStep{SYS_WRITE, 1, "registry:130: write regitry syscfg error: Input/output error\n"},
                      FailStep{SYS_WRITE, 2, "registry:151: write registry header error: Input/output error\n"}));

TEST_F(Flash, ShortReadsGiveARealReason) {
    write_registry("syscfg", "abc", 3);
    EXPECT_EQ(3, write_registry("syscfg", "abc", 3));
    char buf[8];
    // A read takes two read calls, the header and then the data. Two bytes are too few for either,
    // the record being three bytes long.
    for (int nth : {1, 2}) {
        sys_fail_nth(SYS_READ, nth, 0, 2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, read_registry("syscfg", buf, 8));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(": Input/output error\n")) << nth;
        sys_fail_clear();
    }
}

TEST_F(Flash, StoredLengthOutsideTheRecordIsRefused) {
    // The digest of this header is right, so only the check of the length itself can refuse these
    // records: -5 is below zero, and 101 is one more than the 100 bytes reserved.
    std::string img = header({{"hwinfo", 512, -5}, {"syscfg", 100, 101}});
    img.resize(65536, 0);
    write_file(dev("syscfg"), img);
    char buf[200];
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_registry("hwinfo", buf, 200));
    // The buffer has room for 101 bytes, so the refusal is not a matter of room.
    EXPECT_EQ(-1, read_registry("syscfg", buf, 200));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("registry hwinfo length -5 out of range"));
    EXPECT_THAT(err, HasSubstr("registry syscfg length 101 out of range"));
}

TEST_F(Flash, NegativeSizesInATableDoNotMoveDataBeforeTheDataArea) {
    // A record's place is found by adding up the sizes before it, so the first entry would put
    // syscfg at 256 - 100000, far before the area.
    std::string img = header({{"evil", -100000, 0}, {"syscfg", 100, 0}});
    img.resize(65536, 0);
    write_file(dev("syscfg"), img);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, write_registry("syscfg", "abc", 3));
    char buf[4];
    EXPECT_EQ(-1, read_registry("syscfg", buf, 4));
    testing::internal::GetCapturedStderr();
    // The write is refused and changes nothing. This header passes its digest, so it is not
    // replaced by the default table as a damaged one is.
    EXPECT_EQ(img, image("syscfg"));
}

TEST_F(Flash, MissingDeviceAndShortHeader) {
    unlink(dev("syscfg").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, write_registry("syscfg", "a", 1));
    char buf[4];
    EXPECT_EQ(-1, read_registry("syscfg", buf, 4));
    EXPECT_EQ("registry:60: cannot open device /dev/syscfg: No such file or directory\n"
              "registry:183: cannot open device /dev/syscfg: No such file or directory\n",
              testing::internal::GetCapturedStderr());
    // 100 bytes are fewer than the 212 of a header, so the device opens but the header cannot be
    // read in full.
    write_file(dev("syscfg"), std::string(100, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, write_registry("syscfg", "a", 1));
    EXPECT_EQ(-1, read_registry("syscfg", buf, 4));
    std::string err = testing::internal::GetCapturedStderr();
    // One line from the write and one from the read: neither goes on to report a second error
    // after the first.
    EXPECT_EQ(2, (int)std::count(err.begin(), err.end(), '\n'));
    EXPECT_THAT(err, HasSubstr("cannot read registry header: "));
}

// --- the factory reset -------------------------------------------------------------------

class ResetTest : public ServerTest {
protected:
    // The virtual time at which each display write arrived, in order. Since the clock moves only
    // when told to, these values can be compared exactly.
    std::vector<int64_t> frame_times;
    static void on_frame(const DriverMessage &m, void *ctx) {
        if (m.op == PEER_WRITE) ((ResetTest *)ctx)->frame_times.push_back(fw_now_ms());
    }
    int fifo_reader = -1;
    // Opening without blocking succeeds although no writer exists yet. Tests that leave this out
    // have a fifo without a reader, and the reboot request then fails.
    void open_fifo() { fifo_reader = open((root + "/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK); }
    std::string fifo_contents() {
        char buf[64];
        // An empty fifo gives an error or end of file here and not a wait, and both become an
        // empty string. Reading also removes the text, so a second call shows only what was sent
        // since.
        ssize_t n = read(fifo_reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    void TearDown() override {
        if (fifo_reader >= 0) close(fifo_reader);
        ServerTest::TearDown();
    }
    int run_reset(std::string *out, std::string *err) { return capture(reset_syscfg, out, err); }
    int run_resume(std::string *out, std::string *err) { return capture(reset_resume, out, err); }
    // Works for the reset and for its continuation at start-up, since both take no arguments and
    // return an int. The two streams are kept apart because the tests compare them separately.
    int capture(int (*fn)(), std::string *out, std::string *err) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = fn();
        *err = testing::internal::GetCapturedStderr();
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(ResetTest, NormalRun) {
    ASSERT_EQ(0, Start());
    open_fifo();
    // Hooked up after Start, so the frames drawn while starting are not counted.
    glcd.on_message(on_frame, this);
    std::string out, err;
    int64_t t0 = fw_now_ms();
    EXPECT_EQ(0, run_reset(&out, &err));
    EXPECT_EQ("!!!!!!  reset system config !!!!!!!!!!!\nReset success\n", out);
    ASSERT_EQ(3u, frame_times.size());
    EXPECT_EQ(t0, frame_times[1]);
    EXPECT_EQ(t0 + 4000, frame_times[2]);  // the pause, on the framework's clock
    EXPECT_EQ("start reboot", fifo_contents());
    // The partitions hold zeros and kept their sizes.
    EXPECT_EQ(std::string(20000, 0), read_file(root + "/dev/fla5"));
    EXPECT_EQ(std::string(8192, 0), read_file(root + "/dev/fla6"));
    EXPECT_EQ(std::string(4096, 0), read_file(root + "/dev/fla7"));
    // The counters: 45 bytes, stored with length 45.
    char rec[128] = {0};
    // The first line has 21 bytes and the second 24, newlines included. The phone number from the
    // configuration is not carried over.
    EXPECT_EQ(45, read_registry("syscfg", rec, sizeof rec));
    EXPECT_STREQ("UPTIME_COUNTER=\"123\"\nBOOT_CYCLE_COUNTER=\"45\"\n", rec);
    EXPECT_EQ(std::string(16384, '\xff'), read_file(root + "/dev/hwinfo"));
    // The last screen.
    Canvas expect(STARTUP_COLOUR);
    // The expected screen is built in drawing order: the startup picture, a black bar over the
    // bottom 15 rows, the title over the top 18, then the texts. "Reboot." has seven characters 12
    // pixels wide, so it starts at (160 - 84) / 2 = 38.
    expect.fill(0, 113, 160, 15, 0);
    expect.fill(0, 0, 160, 18, TITLE_COLOUR);
    expect.text(middle_font, 24, 0, "Extension 1001", 0);
    expect.text(large_font, (160 - 7 * 12) / 2, 127 - 85, "Reboot.", 0);
    expect_frame(glcd.last_frame(), expect, "reboot");
}

TEST_F(ResetTest, MissingFla5SavesNothingAndStillReboots) {
    unlink((root + "/dev/fla5").c_str());
    ASSERT_EQ(0, Start());
    open_fifo();
    std::string syscfg_before = read_file(root + "/dev/syscfg");
    std::string out, err;
    EXPECT_EQ(0, run_reset(&out, &err));
    EXPECT_EQ("cannot open /dev/fla5: No such file or directory\n", err.substr(0, err.find('\n') + 1));
    EXPECT_THAT(out, HasSubstr(" RESET syscfg fail !!!! \n "));
    // No record written; the reset's pending mark, in bytes the registry
    // does not use, is kept for the next start.
    std::string syscfg_after = read_file(root + "/dev/syscfg");
    EXPECT_TRUE(syscfg_before.substr(0, 240) == syscfg_after.substr(0, 240));
    EXPECT_TRUE(syscfg_before.substr(256) == syscfg_after.substr(256));
    EXPECT_EQ(std::string("reset pending\0\0\0", 16), syscfg_after.substr(240, 16));
    EXPECT_EQ(std::string(8192, '\xff'), read_file(root + "/dev/fla6"));
    EXPECT_EQ("start reboot", fifo_contents());
}

TEST_F(ResetTest, MissingFla6LeavesFla7) {
    unlink((root + "/dev/fla6").c_str());
    ASSERT_EQ(0, Start());
    std::string out, err;
    run_reset(&out, &err);
    EXPECT_THAT(err, HasSubstr("cannot open /dev/fla6: No such file or directory\n"));
    // The order of the reset shows here: fla5 is erased and the counters are saved before fla6 is
    // opened, and fla7 would come after it.
    EXPECT_EQ(std::string(20000, 0), read_file(root + "/dev/fla5"));
    char rec[128] = {0};
    EXPECT_EQ(45, read_registry("syscfg", rec, sizeof rec));
    EXPECT_EQ(std::string(4096, '\xff'), read_file(root + "/dev/fla7"));
    // The failed screen: "Reset Failed" over the notify bar.
    EXPECT_THAT(out, HasSubstr("RESET syscfg fail"));
}

TEST_F(ResetTest, FailingRegistryWriteIsNotAFailedReset) {
    ASSERT_EQ(0, Start());
    open_fifo();
    // Removed only after Start, so the server comes up normally and just the reset finds the
    // device gone.
    unlink((root + "/dev/syscfg").c_str());
    std::string out, err;
    EXPECT_EQ(0, run_reset(&out, &err));
    EXPECT_THAT(err, HasSubstr("reset:1035:Save counter error.\n"));
    EXPECT_THAT(out, HasSubstr("Reset success\n"));
    EXPECT_THAT(log(), HasSubstr("L1 reset:1035 reset: SYS ERROR: No such file or directory\n"));
    // Without the device the mark cannot be kept either; the reset goes on.
    EXPECT_THAT(log(), HasSubstr("L1 reset:1010 reset: SYS ERROR: No such file or directory\n"));
    // The erase went on past the point where the counters could not be saved.
    EXPECT_EQ(std::string(8192, 0), read_file(root + "/dev/fla6"));
}

namespace {

// A write of the reset that fails (call nth, with err, or moving short_len
// bytes) and what the reset then says.
struct EraseCase {
    // Counted from the start of the reset, so a write added to or dropped from the sequence shifts
    // these numbers. The list above the instantiation says what each call writes.
    int nth;
    int err;
    ssize_t short_len;
    bool ok;
    // Looked at only when ok is false, which is why the successful cases can leave it null.
    const char *message;
};
void PrintTo(const EraseCase &c, std::ostream *os) { *os << "write " << c.nth << ": " << strerror(c.err); }

class OnlyThePartitionsEndEndsAnErase : public ResetTest, public ::testing::WithParamInterface<EraseCase> {};

}  // namespace

TEST_P(OnlyThePartitionsEndEndsAnErase, Write) {
    const EraseCase &k = GetParam();
    ASSERT_EQ(0, Start());
    open_fifo();
    sys_fail_nth(SYS_WRITE, k.nth, k.err, k.short_len);
    std::string out, err;
    EXPECT_EQ(0, run_reset(&out, &err));
    sys_fail_clear();
    EXPECT_EQ("start reboot", fifo_contents());  // sent either way
    if (k.ok) {
        EXPECT_THAT(out, HasSubstr("Reset success\n"));
    } else {
        EXPECT_THAT(out, HasSubstr(" RESET syscfg fail !!!! \n "));
        EXPECT_THAT(out, testing::Not(HasSubstr("Reset success")));
        EXPECT_THAT(err, HasSubstr(k.message));
    }
    if (k.nth == 11) {
        // Failing in fla7: fla5 and fla6 erased, fla7 stopped at its first block.
        EXPECT_EQ(std::string(8192, 0), read_file(root + "/dev/fla6"));
        EXPECT_EQ(std::string(4096, '\xff'), read_file(root + "/dev/fla7"));
    }
}

// Write calls of a reset: 1 the pending mark, 2-6 fla5, 7-8 the counters,
// 9-10 fla6, 11 fla7, 12 the mark cleared.
INSTANTIATE_TEST_SUITE_P(
    ResetTest, OnlyThePartitionsEndEndsAnErase,
    // An image file ends at its size: a write of 0 bytes or no space left
    // before it (a sparse image on a full disk) leaves data behind.
    ::testing::Values(EraseCase{3, 0, 0, false, "cannot erase /dev/fla5: it takes no more at byte 4096 of 20000\n"},
                      EraseCase{3, ENOSPC, -1, false, "cannot erase /dev/fla5: No space left on device\n"},
                      EraseCase{3, EIO, -1, false, "cannot erase /dev/fla5: Input/output error\n"},
                      EraseCase{9, EIO, -1, false, "cannot erase /dev/fla6: Input/output error\n"},
                      EraseCase{11, EPERM, -1, false, "cannot erase /dev/fla7: Operation not permitted\n"}));

TEST_F(ResetTest, UnsetCounterIsSavedEmpty) {
    // The second counter is missing from the configuration. Its line is written anyway with an
    // empty value, so the saved record has both names.
    syscfg = "UPTIME_COUNTER=\"77\"\n";
    ASSERT_EQ(0, Start());
    std::string out, err;
    run_reset(&out, &err);
    char rec[128] = {0};
    read_registry("syscfg", rec, sizeof rec);
    EXPECT_STREQ("UPTIME_COUNTER=\"77\"\nBOOT_CYCLE_COUNTER=\"\"\n", rec);
}

TEST_F(ResetTest, FifoWithoutReaderIsTriedAgainOnceASecond) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string out, err;
    // Opening a fifo for writing without blocking fails with ENXIO when nobody reads it, the "No
    // such device or address" in the log.
    EXPECT_EQ(-1, run_reset(&out, &err));
    EXPECT_THAT(err, testing::Not(HasSubstr("write occured error")));
    EXPECT_THAT(log(), HasSubstr("L1 reset:1110 reboot_device: SYS ERROR: No such device or address\n"));
    int opens = sys_call_count(SYS_OPEN);
    advance(5000);
    // Each retry opens the fifo once, so five seconds of virtual time show up as five open calls.
    EXPECT_EQ(5, sys_call_count(SYS_OPEN) - opens);
    // The loop goes on serving meanwhile.
    key(0x53);
    EXPECT_THAT(c.packets(), testing::ElementsAre(Packet{'K', "1"}));
    // A service controller that starts late gets the request, once.
    open_fifo();
    // Opening the reader sends nothing by itself; the text arrives with the next retry, one second
    // later. After that success the retries stop, which the 120 seconds without a further message
    // show.
    EXPECT_EQ("", fifo_contents());
    advance(1000);
    EXPECT_EQ("start reboot", fifo_contents());
    advance(120000);
    EXPECT_EQ("", fifo_contents());
    EXPECT_THAT(log(), testing::Not(HasSubstr("reboot_retry: SYS ERROR")));
}

TEST_F(ResetTest, RebootRequestGivenUpAfterAMinute) {
    ASSERT_EQ(0, Start());
    std::string out, err;
    EXPECT_EQ(-1, run_reset(&out, &err));
    int opens = sys_call_count(SYS_OPEN);
    // One millisecond short of a minute, 59 retries have failed without a word in the log. The
    // 60th, at 60000 ms, is the last, and it alone reports the error.
    advance(59999);
    EXPECT_THAT(log(), testing::Not(HasSubstr("reboot_retry")));
    advance(1);
    EXPECT_EQ(60, sys_call_count(SYS_OPEN) - opens);
    std::string l = log();
    EXPECT_THAT(l, HasSubstr("L1 reset:1126 reboot_retry: SYS ERROR: No such device or address\n"));
    // The first and the last occurrence are the same one, so the message was logged once.
    EXPECT_EQ(l.find("reboot_retry"), l.rfind("reboot_retry"));
    advance(10000);
    EXPECT_EQ(60, sys_call_count(SYS_OPEN) - opens);
}

namespace {

// The array has 16 bytes, 13 characters followed by zeros, and all 16 are compared and written as
// the mark.
const char PENDING_MARK[16] = "reset pending";
// 240 to 255 is in the gap between the end of the table at 212 and the data at 256, so the mark
// neither changes the digest nor overlaps a record.
enum { PENDING_AT = 240 };

}  // namespace

// The flash as a reset cut short after each of its write calls (or during
// one) leaves it, then the next start: the reset is finished, or, cut
// before its mark was kept, nothing was erased at all. The start itself is
// cut short after each write in turn too, and started once more.
TEST_F(ResetTest, ResetStoppedAfterEachWriteIsFinishedAtTheNextStart) {
    ASSERT_EQ(0, Start());
    const std::vector<std::string> parts = {"syscfg", "hwinfo", "fla5", "fla6", "fla7"};
    std::map<std::string, std::string> original, cut;
    for (auto &p : parts) original[p] = read_file(root + "/dev/" + p);
    auto put = [&](std::map<std::string, std::string> &images) {
        for (auto &p : parts) write_file(root + "/dev/" + p, images[p]);
    };
    // The mark is looked at first: while it stands, the partitions may be in any half-erased
    // condition, since the next start will do them again. Without it, the flash must be either as
    // it was at the beginning or completely reset; anything else is "damaged".
    auto state = [&]() -> std::string {
        std::map<std::string, std::string> now;
        for (auto &p : parts) now[p] = read_file(root + "/dev/" + p);
        std::string mark = now["syscfg"].substr(PENDING_AT, 16);
        if (mark == std::string(PENDING_MARK, 16)) return "pending";
        bool untouched = now["hwinfo"] == original["hwinfo"];
        for (const char *p : {"fla5", "fla6", "fla7"}) untouched &= now[p] == original[p];
        // A mark cut short is only bytes the registry does not use.
        untouched &= now["syscfg"].substr(PENDING_AT + 16) == original["syscfg"].substr(PENDING_AT + 16) &&
                     now["syscfg"].substr(0, PENDING_AT) == original["syscfg"].substr(0, PENDING_AT);
        if (untouched) return "untouched";
        bool finished = now["hwinfo"] == original["hwinfo"];
        // Each partition is compared with zeros of its original size, so one that changed its
        // length does not count as finished.
        for (const char *p : {"fla5", "fla6", "fla7"}) finished &= now[p] == std::string(original[p].size(), 0);
        char rec[128] = {0};
        // The read may complain if the record is not there yet; the text is dropped because only
        // the resulting state matters.
        testing::internal::CaptureStderr();
        finished &= read_registry("syscfg", rec, sizeof rec) == 45;
        testing::internal::GetCapturedStderr();
        finished &= std::string(rec) == "UPTIME_COUNTER=\"123\"\nBOOT_CYCLE_COUNTER=\"45\"\n";
        return finished ? "finished" : "damaged";
    };
    std::string out, err;
    int before = sys_call_count(SYS_WRITE);
    run_reset(&out, &err);
    int calls = sys_call_count(SYS_WRITE) - before;
    EXPECT_EQ(12, calls);
    EXPECT_EQ("finished", state());
    // A reset run to its end leaves the mark's bytes as they were.
    EXPECT_EQ(original["syscfg"].substr(PENDING_AT, 16), read_file(root + "/dev/syscfg").substr(PENDING_AT, 16));

    sys_sync_enable(0);
    int pendings = 0;
    for (int nth = 1; nth <= calls; nth++) {
        // In a write that begins at the start of syscfg, 248 bytes end in the middle of the mark
        // and 300 end behind it, so the mark is seen both incomplete and complete.
        for (ssize_t short_len : {-1, 0, 5, 100, 248, 300}) {
            std::string how = "write " + std::to_string(nth) + ", short " + std::to_string(short_len);
            put(original);
            // This write and all that follow fail, as after a loss of power, so the reset cannot
            // clear up after itself.
            sys_fail_from(SYS_WRITE, nth, EIO, short_len);
            run_reset(&out, &err);
            sys_fail_clear();
            std::string s = state();
            if (s == "untouched") {
                EXPECT_EQ(1, nth) << how;  // only the mark itself was cut
                // There is no mark and nothing was erased, so there is nothing for a start to
                // finish.
                continue;
            }
            ASSERT_TRUE(s == "pending" || s == "finished") << how << ": " << s;
            // The flash as the cut left it is kept, because each of the starts tried below has to
            // begin from it again.
            for (auto &p : parts) cut[p] = read_file(root + "/dev/" + p);
            // The next start, cut short in turn.
            int resume_calls = 0;
            // Cuts the finishing run at its first write, its second and so on. It ends when the
            // armed number is beyond the writes that run makes; that run was then complete, and
            // its count has to equal that of a whole reset. Only the plain failing cuts go through
            // this.
            for (int again = 1; short_len == -1 && s == "pending"; again++) {
                put(cut);
                int at = sys_call_count(SYS_WRITE);
                sys_fail_from(SYS_WRITE, again, EIO);
                run_resume(&out, &err);
                sys_fail_clear();
                resume_calls = sys_call_count(SYS_WRITE) - at;
                std::string r = state();
                ASSERT_TRUE(r == "pending" || r == "finished") << how << ", start cut at " << again << ": " << r;
                // A second start, not cut this time, has to finish whatever the first one left.
                run_resume(&out, &err);
                EXPECT_EQ("finished", state()) << how << ", start cut at " << again;
                if (again > resume_calls) {
                    EXPECT_EQ(calls, resume_calls) << how;
                    break;
                }
            }
            put(cut);
            // Counted so that the check after the loops can show that the cuts really produced
            // interrupted resets. Without it, the test could pass with hardly anything to resume.
            pendings += s == "pending";
            EXPECT_EQ(0, run_resume(&out, &err)) << how;
            // The notice has to stand at the very start of the output when a mark was found, and
            // must not be there when the reset had already finished.
            EXPECT_EQ(s == "pending", out.find("factory reset was interrupted, finishing it\n") == 0) << how;
            EXPECT_EQ("finished", state()) << how;
            // Finished once, nothing more happens at later starts.
            int writes = sys_call_count(SYS_WRITE);
            run_resume(&out, &err);
            EXPECT_EQ(writes, sys_call_count(SYS_WRITE)) << how;
            EXPECT_EQ("", out) << how;
        }
    }
    EXPECT_GT(pendings, 40);
    sys_sync_enable(1);
}

TEST_F(ResetTest, StartUpFinishesAPendingReset) {
    // As a power cut during the erase of fla5 leaves the phone.
    std::string syscfg_image = read_file(root + "/dev/syscfg");
    // Only the 16 bytes of the mark are replaced. The rest of the device remains 0xff, so no
    // registry header exists when the reset is taken up again.
    syscfg_image.replace(PENDING_AT, 16, std::string(PENDING_MARK, 16));
    write_file(root + "/dev/syscfg", syscfg_image);
    // Two blocks are already zero and the rest is not. Finishing does not need to know how far the
    // erase had come, as it starts again from the first partition.
    write_file(root + "/dev/fla5", std::string(8192, 0) + std::string(20000 - 8192, '\xff'));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, Start());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("factory reset was interrupted, finishing it\nReset success\n"));
    EXPECT_EQ(std::string(20000, 0), read_file(root + "/dev/fla5"));
    EXPECT_EQ(std::string(8192, 0), read_file(root + "/dev/fla6"));
    EXPECT_EQ(std::string(4096, 0), read_file(root + "/dev/fla7"));
    char rec[128] = {0};
    EXPECT_EQ(45, read_registry("syscfg", rec, sizeof rec));
    // A reset that runs through puts back the bytes that stood here before; one finished after a
    // restart leaves zeros.
    EXPECT_EQ(std::string(16, 0), read_file(root + "/dev/syscfg").substr(PENDING_AT, 16));  // cleared last
    EXPECT_EQ(std::string(16384, '\xff'), read_file(root + "/dev/hwinfo"));
}

// A sparse image on a full disk: the erase runs out of room in fla5 with
// its last block still holding data. The reset says it failed, on the
// screen too, keeps its mark, and the next start, with room again,
// finishes it.
TEST_F(ResetTest, FullDiskUnderASparseImageIsAFailedResetFinishedLater) {
    std::string secret = "SECRET-CONTACTS!";
    write_file(root + "/dev/fla5", std::string(20000 - secret.size(), '\xff') + secret);
    ASSERT_EQ(0, Start());
    open_fifo();
    glcd.on_message(on_frame, this);
    sys_fail_nth(SYS_WRITE, 3, ENOSPC);  // fla5's second block: the disk is full
    std::string out, err;
    run_reset(&out, &err);
    sys_fail_clear();
    EXPECT_THAT(out, HasSubstr(" RESET syscfg fail !!!! \n "));
    EXPECT_THAT(out, testing::Not(HasSubstr("Reset success")));
    EXPECT_THAT(err, HasSubstr("cannot erase /dev/fla5: No space left on device\n"));
    EXPECT_TRUE(read_file(root + "/dev/fla5").substr(20000 - secret.size()) == secret);
    EXPECT_EQ(std::string(PENDING_MARK, 16), read_file(root + "/dev/syscfg").substr(PENDING_AT, 16));
    EXPECT_EQ("start reboot", fifo_contents());
    // "Factory Reset", "Reset Failed" (the path of the message above), "Reboot.".
    EXPECT_EQ(3u, frame_times.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, reset_resume());
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("finishing it\nReset success\n"));
    EXPECT_EQ(std::string(20000, 0), read_file(root + "/dev/fla5"));
    EXPECT_EQ(std::string(16, 0), read_file(root + "/dev/syscfg").substr(PENDING_AT, 16));
}

// A pending reset that fails again at the start is given up, so that a
// partition that always fails cannot have the others, and what the phone
// has stored since, erased at every start.
TEST_F(ResetTest, APendingResetThatFailsAgainIsGivenUp) {
    std::string syscfg_image = read_file(root + "/dev/syscfg");
    syscfg_image.replace(PENDING_AT, 16, std::string(PENDING_MARK, 16));
    write_file(root + "/dev/syscfg", syscfg_image);
    unlink((root + "/dev/fla6").c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, Start());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("factory reset was interrupted, finishing it\n RESET syscfg fail"));
    EXPECT_THAT(err, HasSubstr("cannot open /dev/fla6"));
    EXPECT_EQ(std::string(16, 0), read_file(root + "/dev/syscfg").substr(PENDING_AT, 16));
}

// A device (not an image file) ends where it says so: no room left there
// is its end, and the erase is whole.
TEST_F(ResetTest, ADeviceEndsWhereItHasNoMoreRoom) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    unlink((root + "/dev/fla5").c_str());
    ASSERT_EQ(0, symlink("/dev/full", (root + "/dev/fla5").c_str()));
    ASSERT_EQ(0, Start());
    std::string out, err;
    run_reset(&out, &err);
    EXPECT_THAT(out, HasSubstr("Reset success\n"));
    EXPECT_EQ(std::string(8192, 0), read_file(root + "/dev/fla6"));
}

TEST_F(ResetTest, PlainStartTouchesNoFlash) {
    std::map<std::string, std::string> before;
    // The images are taken before Start, so they would also show a change made early in the
    // start-up. The unchanged count of writes rules out one that stores the same bytes again.
    for (const char *p : {"syscfg", "hwinfo", "fla5", "fla6", "fla7"}) before[p] = read_file(root + "/dev/" + p);
    int writes = sys_call_count(SYS_WRITE);
    ASSERT_EQ(0, Start());
    EXPECT_EQ(writes, sys_call_count(SYS_WRITE));
    for (auto &[p, image] : before) EXPECT_EQ(image, read_file(root + "/dev/" + p)) << p;
}

TEST_F(ResetTest, ShortWritesDoNotStopTheErase) {
    // The server is started first, so the failure armed next counts from the writes of the reset.
    ASSERT_EQ(0, Start());
    sys_fail_nth(SYS_WRITE, 1, 0, 100);  // the first block write takes only 100 bytes
    std::string out, err;
    run_reset(&out, &err);
    sys_fail_clear();
    EXPECT_EQ(std::string(20000, 0), read_file(root + "/dev/fla5"));
}
