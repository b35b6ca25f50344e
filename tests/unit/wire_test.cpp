// The frame codec that the server and the client library share
// (wire/uisvr_frame.c): headers written, frames read strictly for the
// client, and length fields read as the server has always read them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "uiclient.h"
#include "uisvr_frame.h"

namespace {

// The server reads a length field as atoi reads its bytes followed by a
// NUL. Every field of up to four bytes made of these is read the same way.
TEST(Wire, LengthFieldIsReadAsAtoiReadsIt) {
    const char alphabet[] = {'0', '1', '9', ' ', '\t', '\n', '-', '+', '\0', 'x'};
    const size_t k = sizeof alphabet;
    size_t compared = 0;
    for (size_t n = 0; n <= UISVR_LENGTH_DIGITS; n++) {
        size_t combinations = 1;
        for (size_t i = 0; i < n; i++) combinations *= k;
        for (size_t c = 0; c < combinations; c++) {
            char field[UISVR_LENGTH_DIGITS + 1] = {0};
            for (size_t i = 0, v = c; i < n; i++, v /= k) field[i] = alphabet[v % k];
            ASSERT_EQ(atoi(field), uisvr_frame_length_field(field, n)) << std::string(field, n);
            compared++;
        }
    }
    EXPECT_EQ(11111u, compared);
    // Bytes past n are not the field's, whatever they are.
    EXPECT_EQ(12, uisvr_frame_length_field("1234", 2));
}

TEST(Wire, HeaderIsTheCodeAndFourDigits) {
    char h[8] = "???????";  // no NUL follows the header
    ASSERT_EQ(UISVR_HEADER_SIZE, uisvr_frame_header(h, 'T', 10));
    EXPECT_EQ("T0010??", std::string(h));
    ASSERT_EQ(UISVR_HEADER_SIZE, uisvr_frame_header(h, 255, UISVR_PAYLOAD_MAX));
    EXPECT_EQ("\xff" "9999", std::string(h, UISVR_HEADER_SIZE));
    ASSERT_EQ(UISVR_HEADER_SIZE, uisvr_frame_header(h, 0, 0));
    EXPECT_EQ(std::string("\0" "0000", 5), std::string(h, UISVR_HEADER_SIZE));
    // Refused, and nothing written.
    memcpy(h, "?????", 5);
    EXPECT_EQ(-1, uisvr_frame_header(h, 'T', UISVR_PAYLOAD_MAX + 1));
    EXPECT_EQ(-1, uisvr_frame_header(h, 256, 1));
    EXPECT_EQ(-1, uisvr_frame_header(h, -1, 1));
    EXPECT_EQ("?????", std::string(h, 5));
}

TEST(Wire, ParseTakesWholeFramesAndRefusesAnOddLengthAtOnce) {
    const struct {
        std::string bytes;
        long result;
        int code;
        size_t len;
    } cases[] = {
        {"", 0, 0, 0},
        {"K", 0, 0, 0},
        {"K000", 0, 0, 0},
        {"K0001", 0, 0, 0},            // the payload byte is still to come
        {"K00011", 6, 'K', 1},
        {"K000212K0001", 7, 'K', 2},   // one frame at a time
        {"C0000", 5, 'C', 0},
        {"K0x", -1, 0, 0},             // wrong before the field is whole
        {"K 001", -1, 0, 0},           // no blanks, unlike the server's reading
        {"K-001", -1, 0, 0},
        {std::string("I\0" "001x", 6), -1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        int code = 0;
        size_t len = 0;
        EXPECT_EQ(c.result, uisvr_frame_parse(c.bytes.data(), c.bytes.size(), &code, &len));
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.len, len);
    }
}

// The library checks that a frame fits before it writes any of it.
TEST(Wire, ClientEncodeWritesNothingIntoABufferTooSmall) {
    char buf[16];
    for (size_t size : {0, 3, 5, 7}) {
        SCOPED_TRACE(size);
        memset(buf, '?', sizeof buf);
        errno = 0;
        EXPECT_EQ(-1, uiclient_frame_encode(buf, size, 'T', "abc", 3));
        EXPECT_EQ(ENOBUFS, errno);
        EXPECT_EQ(std::string(sizeof buf, '?'), std::string(buf, sizeof buf));
    }
    EXPECT_EQ(8, uiclient_frame_encode(buf, 8, 'T', "abc", 3));
    EXPECT_EQ("T0003abc", std::string(buf, 8));
}

}  // namespace
