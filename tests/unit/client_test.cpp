// The client library's C interface against a stand-in server: a listening
// socket whose accepted end the test writes and reads byte by byte.

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "uiclient.h"
#include "unix_address.h"

using ::testing::ElementsAre;

namespace {

// An owning copy of a packet. The payload a uiclient_packet points to lasts only until the next
// call on the handle, so packets() copies it into one of these before asking for more.
struct Got {
    int type;
    std::string payload;
    bool operator==(const Got &o) const { return type == o.type && payload == o.payload; }
};
std::ostream &operator<<(std::ostream &os, const Got &g) { return os << (char)g.type << '"' << g.payload << '"'; }

// Holds both ends of one connection: ui is the library's handle, peer the server's accepted
// socket. open_connection overwrites both without closing them, so a test that opens more than
// once has to close the old pair first.
class Client : public ::testing::Test {
protected:
    std::string dir, path;
    // -1 marks a descriptor that is not open. TearDown closes the others, so a test that closes
    // peer by hand must reset it or open a new one before it ends.
    int listener = -1, peer = -1;
    uiclient_handle *ui = nullptr;

    void SetUp() override {
        dir = make_root("c");
        ASSERT_FALSE(dir.empty());
        path = dir + "/ui.0";
        listener = bound(path);
        ASSERT_GE(listener, 0);
        // The backlog lets a connect succeed before anything accepts, so a single thread can open
        // the client first and take the server's end afterwards.
        ASSERT_EQ(0, listen(listener, 4));
    }
    void TearDown() override {
        uiclient_close(ui);
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
        // The variable belongs to the whole process; left set, it would steer later tests that
        // open without a path.
        unsetenv("UISVR_SOCKET");
        remove_tree(dir);
    }
    // Returns a socket bound to p but not listening, or -1 when the address cannot be made or bind
    // fails. The caller owns the descriptor. SetUp adds the listen; the stale case leaves it out
    // on purpose.
    static int bound(const std::string &p) {
        sockaddr_un sa;
        if (unix_address(p.c_str(), &sa) < 0) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Opens the connection and takes the server's end of it.
    void open_connection(const char *at) {
        ui = uiclient_open(at);
        ASSERT_NE(nullptr, ui) << strerror(errno);
        // uiclient_open has returned, so the connection already waits in the backlog and this
        // accept does not block, provided the client connected to path.
        peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(peer, 0);
    }
    void server_writes(const std::string &bytes) {
        // A short count fails the test, since later expectations count on all bytes being there.
        // MSG_NOSIGNAL turns a closed client into a failed assertion instead of a signal that ends
        // the run.
        ASSERT_EQ((ssize_t)bytes.size(), send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // What the client has sent so far.
    std::string server_reads() {
        // Stops at an empty socket and at the end of the stream alike, so "" says only that
        // nothing was waiting.
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, (size_t)n);
        return got;
    }
    // Every whole packet taken so far; the payloads are checked to be
    // terminated where the library hands them out.
    std::vector<Got> packets() {
        std::vector<Got> out;
        uiclient_packet p;
        // The loop ends on 0, no whole packet left, and on -1, an error, without telling them
        // apart. Tests that care about the difference call uiclient_next themselves.
        while (uiclient_next(ui, &p) == 1) {
            EXPECT_EQ(0, p.payload[p.len]);
            out.push_back({p.type, std::string(p.payload, p.len)});
        }
        return out;
    }
};

}  // namespace

TEST_F(Client, ConnectFailuresSayWhy) {
    write_file(dir + "/plain", std::string("not a socket"));
    int stale = bound(dir + "/stale");  // bound, never listening
    ASSERT_GE(stale, 0);
    struct {
        std::string at;
        int err;
    } cases[] = {
        {dir + "/none", ENOENT},
        {dir + "/plain", ECONNREFUSED},
        {dir + "/stale", ECONNREFUSED},
        {"", ENOENT},
        {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), ENAMETOOLONG},
    };
    for (auto &k : cases) {
        // Cleared so that the value left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(nullptr, uiclient_open(k.at.c_str())) << k.at;
        EXPECT_EQ(k.err, errno) << k.at << ": " << strerror(errno);
    }
    close(stale);
    // UISVR_SOCKET names the server when no path is given, and only then.
    setenv("UISVR_SOCKET", (dir + "/none").c_str(), 1);
    errno = 0;
    EXPECT_EQ(nullptr, uiclient_open(nullptr));
    EXPECT_EQ(ENOENT, errno);
    // The variable still names dir/none here, so this succeeds only if an explicit path wins over
    // it.
    open_connection(path.c_str());
    uiclient_close(ui);
    close(peer);
    setenv("UISVR_SOCKET", path.c_str(), 1);
    open_connection(nullptr);
    // The C++ layer connects the same way.
    uiclient::Connection cxx;
    // No argument, so the path comes from UISVR_SOCKET again, which now names the real listener.
    ASSERT_EQ(0, cxx.connect());
    int fd = accept(listener, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
}

// The limit is 9999, the largest number the four length digits can hold. With the type byte and
// the digits that makes a frame of 10004 bytes, which has to equal UICLIENT_FRAME_MAX.
TEST_F(Client, PayloadAtTheLimitGoesOutWholeAndOneOverItNotAtAll) {
    open_connection(path.c_str());
    std::string most(UICLIENT_PAYLOAD_MAX, 'a');
    ASSERT_EQ(0, uiclient_send(ui, 'T', most.data(), most.size()));
    EXPECT_EQ("T9999" + most, server_reads());
    std::string over(UICLIENT_PAYLOAD_MAX + 1, 'b');
    errno = 0;
    // 10000 would need a fifth digit. The refusal must come before the first byte is sent, as a
    // header without its payload would make the server take the next frame for data.
    EXPECT_EQ(-1, uiclient_send(ui, 'T', over.data(), over.size()));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(-1, uiclient_text(ui, over.c_str()));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ("", server_reads());
    // The connection is still in step.
    ASSERT_EQ(0, uiclient_send(ui, 'G', nullptr, 0));
    EXPECT_EQ("G0000", server_reads());
    // The codec draws the same line.
    std::vector<char> buf(UICLIENT_FRAME_MAX + 1);
    EXPECT_EQ((ssize_t)UICLIENT_FRAME_MAX, uiclient_frame_encode(buf.data(), buf.size(), 'T', most.data(), most.size()));
    EXPECT_EQ(-1, uiclient_frame_encode(buf.data(), buf.size(), 'T', over.data(), over.size()));
    EXPECT_EQ(EMSGSIZE, errno);
    // One byte too small for the frame: ENOBUFS says a larger buffer would help, while EMSGSIZE
    // above says none would.
    EXPECT_EQ(-1, uiclient_frame_encode(buf.data(), UICLIENT_FRAME_MAX - 1, 'T', most.data(), most.size()));
    EXPECT_EQ(ENOBUFS, errno);
    // The empty string can stand for a refusal because even an empty payload yields the five
    // header bytes, as the next line shows.
    EXPECT_EQ("", uiclient::frame('T', over));
    EXPECT_EQ(std::string("T0000"), uiclient::frame('T', ""));
}

TEST_F(Client, CommandsMakeTheirFrames) {
    open_connection(path.c_str());
    // The calls run inside the initializer, in the order listed, so all frames are in the socket
    // before the first rc is checked. Strings holding a zero byte carry an explicit length, 5
    // header bytes plus 2 for the icons. The menu count goes out in hex, 10 as "a"; the volume is
    // one signed byte, -1 as 0xff and 1000 held at 0x7f.
    struct {
        int rc;
        std::string frame;
    } cases[] = {
        {uiclient_text(ui, "disp\n<MHi\n"), "T0010disp\n<MHi\n"},
        {uiclient_full_text(ui, "x"), "w0001x"},
        {uiclient_menu(ui, "<ZA\n<ZB"), "M0007<ZA\n<ZB"},
        {uiclient_menu_down(ui, 10), "t0001a"},
        {uiclient_input(ui, "p", 0), "i0001p"},
        {uiclient_input(ui, "p", UICLIENT_MASKED), "p0001p"},
        {uiclient_input(ui, "p", UICLIENT_FULL), "I0001p"},
        {uiclient_input(ui, "p", UICLIENT_MASKED | UICLIENT_FULL), "P0001p"},
        {uiclient_input_method(ui, UICLIENT_ALPHABET), "S0008ALPHABET"},
        {uiclient_input_method(ui, UICLIENT_DTMF), "S0004DTMF"},
        {uiclient_set_input(ui, "42"), "m000242"},
        {uiclient_take_last_chars(ui, 4), "L00014"},
        {uiclient_submit_input(ui), "G0000"},
        {uiclient_volume(ui, 3), std::string("B0002\x03\x03", 7)},
        {uiclient_volume(ui, -1), "B0002\x03\xff"},
        {uiclient_volume(ui, 1000), "B0002\x03\x7f"},
        {uiclient_mute_icon(ui, 1), std::string("B0002\x02\x01", 7)},
        {uiclient_call_icon(ui, 0), std::string("B0002\x04\x00", 7)},
        {uiclient_wallpaper(ui), "W0000"},
        {uiclient_display_lock(ui, 1), "o0004lock"},
        {uiclient_display_lock(ui, 0), "o0006unlock"},
        {uiclient_display_on(ui), "o0005dison"},
        {uiclient_display_off(ui), "o0006disoff"},
        {uiclient_send(ui, 0xff, "\0", 1), std::string("\xff" "0001\0", 6)},
    };
    std::string all;
    for (auto &k : cases) {
        EXPECT_EQ(0, k.rc) << k.frame;
        all += k.frame;
    }
    // Comparing the frames joined together also shows that no stray byte was sent between two of
    // them.
    EXPECT_EQ(all, server_reads());
    // What is refused sends nothing.
    int refused[] = {
        uiclient_input(ui, "p", 4),
        uiclient_input_method(ui, 3),
        uiclient_icon(ui, 256, 0),
        uiclient_icon(ui, 2, -1),
        uiclient_send(ui, 256, "", 0),
        uiclient_send(ui, 'T', nullptr, 1),
        uiclient_text(ui, nullptr),
        uiclient_text(nullptr, "x"),
        uiclient_fd(nullptr),
    };
    for (int rc : refused) EXPECT_EQ(-1, rc);
    // Read once after all the calls, so it shows the cause left last, not one for each call.
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("", server_reads());
}

TEST_F(Client, PacketsArriveWholeHoweverTheBytesAreSplit) {
    const std::string stream = std::string("K0001a") + "I0003123" + "C00011" + "K0001\xc1" + "K0000";
    const std::vector<Got> want = {{'K', "a"}, {'I', "123"}, {'C', "1"}, {'K', "\xc1"}, {'K', ""}};
    // Every split into two pieces, and one byte at a time.
    std::vector<std::vector<size_t>> splits;
    // The stream has 31 bytes. Cuts at 0 and 31 give an empty piece, for which uiclient_pump
    // returns 0: nothing there yet, as opposed to -1 once the server has closed.
    for (size_t at = 0; at <= stream.size(); at++) splits.push_back({at});
    std::vector<size_t> bytewise;
    for (size_t at = 1; at < stream.size(); at++) bytewise.push_back(at);
    splits.push_back(bytewise);
    for (auto &cuts : splits) {
        open_connection(path.c_str());
        std::vector<Got> got;
        size_t from = 0;
        // Closes the last piece: {3} becomes {3, 31}, pieces of 3 and 28 bytes.
        cuts.push_back(stream.size());
        for (size_t to : cuts) {
            server_writes(stream.substr(from, to - from));
            EXPECT_EQ((int)(to - from), uiclient_pump(ui));
            from = to;
            // Drained after each piece, so the handle has to keep a half packet across calls of
            // uiclient_next as well as of uiclient_pump.
            for (auto &g : packets()) got.push_back(g);
        }
        EXPECT_EQ(want, got) << "cut at " << cuts[0];
        EXPECT_EQ(0, uiclient_pump(ui));
        uiclient_close(ui);
        // Reset so that TearDown does not close the handle a second time.
        ui = nullptr;
        close(peer);
        peer = -1;
    }
}

TEST_F(Client, PayloadStaysUntilTheNextCallAndReadTakesWhatIsThere) {
    open_connection(path.c_str());
    server_writes("I0004100" "1K0001S");
    uiclient_packet first, second;
    ASSERT_EQ(1, uiclient_read(ui, &first, 0));
    EXPECT_STREQ("1001", first.payload);  // terminated over the next packet's type
    ASSERT_EQ(1, uiclient_read(ui, &second, 0));
    // The terminator of the first payload was written over this very byte, so the type must come
    // back intact.
    EXPECT_EQ('K', second.type);
    EXPECT_EQ('S', uiclient_key(&second));
    EXPECT_EQ(0, uiclient_read(ui, &second, 0));
    // The C++ layer copies out.
    uiclient::Connection cxx;
    ASSERT_EQ(0, cxx.connect(path));
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(13, send(fd, "C000212K0001A", 13, 0));
    uiclient::Packet p;
    ASSERT_EQ(1, cxx.read(&p, 2000));
    EXPECT_EQ(12, p.choice());
    // A timeout of 0 is enough, since both packets came with the one send: 7 bytes and 6.
    ASSERT_EQ(1, cxx.read(&p, 0));
    EXPECT_EQ('A', (int)p.key());
    close(fd);
}

TEST_F(Client, ServerClosingEndsReadingAfterTheLastWholePacket) {
    struct {
        std::string last_words;
        std::vector<Got> packets;
    } cases[] = {
        {"", {}},
        {"K0001x", {{'K', "x"}}},
        {"K0001xI00", {{'K', "x"}}},  // the half packet is lost with the stream
    };
    for (auto &k : cases) {
        SCOPED_TRACE("last words " + ::testing::PrintToString(k.last_words));
        open_connection(path.c_str());
        if (!k.last_words.empty()) server_writes(k.last_words);
        // Bytes already sent stay readable after the close, so the client sees the last words
        // first and the end after them.
        close(peer);
        peer = -1;
        // What came before the end is taken first; the end shows on its own.
        EXPECT_EQ(k.last_words.empty() ? -1 : (int)k.last_words.size(), uiclient_pump(ui));
        EXPECT_EQ(k.packets, packets()) << k.last_words;
        errno = 0;
        EXPECT_EQ(-1, uiclient_pump(ui));
        EXPECT_EQ(ECONNRESET, errno);
        uiclient_packet p;
        errno = 0;
        EXPECT_EQ(-1, uiclient_read(ui, &p, -1));  // does not wait: the end is there
        EXPECT_EQ(ECONNRESET, errno);
        errno = 0;
        EXPECT_EQ(-1, uiclient_text(ui, "disp\n<Mx\n"));
        EXPECT_EQ(EPIPE, errno);
        uiclient_close(ui);
        ui = nullptr;
    }
}

TEST_F(Client, BytesThatAreNoPacketStopTheReading) {
    for (const char *garble : {"K00x1a", "K-001a", "x 001a"}) {
        open_connection(path.c_str());
        // A good packet goes first: the error must not swallow what came before it.
        server_writes(std::string("K0001a") + garble);
        ASSERT_GT(uiclient_pump(ui), 0);
        uiclient_packet p;
        ASSERT_EQ(1, uiclient_next(ui, &p));
        // Asked twice because the error has to last. Nothing in the stream marks where the next
        // packet starts, so reading cannot pick up again.
        for (int i = 0; i < 2; i++) {
            errno = 0;
            EXPECT_EQ(-1, uiclient_next(ui, &p)) << garble;
            EXPECT_EQ(EPROTO, errno);
        }
        EXPECT_EQ(-1, uiclient_read(ui, &p, 0));
        EXPECT_EQ(EPROTO, errno);
        uiclient_close(ui);
        ui = nullptr;
        close(peer);
        peer = -1;
    }
    // The codec alone: a bad length shows as soon as its byte is there.
    uiclient_packet p;
    EXPECT_EQ(0, uiclient_frame_decode("K0", 2, &p));
    EXPECT_EQ(-1, uiclient_frame_decode("K0x", 3, &p));
    // Two payload bytes are announced and one is there, so the answer is 0, wait for more.
    EXPECT_EQ(0, uiclient_frame_decode("K00021", 6, &p));
    // The result is the size of the packet taken, 5 + 2, which leaves the final K for the next
    // call.
    EXPECT_EQ(7, uiclient_frame_decode("K000212K", 8, &p));
    EXPECT_EQ(2u, p.len);
    EXPECT_EQ(0, memcmp(p.payload, "12", 2));
}

TEST_F(Client, FrameCutShortBySendingLeavesTheConnectionOutOfStep) {
    open_connection(path.c_str());
    // A socket that takes only part of a frame, as one whose server does
    // not read would.
    int fd = uiclient_fd(ui);
    int small = 4096;
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    // With a blocking socket the send would wait forever, as nobody reads the other end.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
    std::string big(UICLIENT_PAYLOAD_MAX, 'z');
    int rc = 0;
    // Stops at the first frame that does not fit; 1000 merely bounds the loop.
    for (int i = 0; i < 1000 && rc == 0; i++) rc = uiclient_send(ui, 'T', big.data(), big.size());
    ASSERT_EQ(-1, rc);
    EXPECT_EQ(EAGAIN, errno);
    server_reads();  // room again, but the frame is gone
    errno = 0;
    // Even a frame of five bytes must be refused, because the server would take it for the rest of
    // the payload that was cut short.
    EXPECT_EQ(-1, uiclient_submit_input(ui));
    EXPECT_EQ(EPIPE, errno);
}

TEST(ClientPacket, KeyAndChoice) {
    // A key is read as an unsigned byte, so 0xc1 gives 193 and not a negative number that could be
    // mistaken for -1. Each function answers -1 for the other's type. 1234567890 would fit an int
    // and is refused all the same.
    struct {
        int type;
        std::string payload;
        int key, choice;
    } cases[] = {
        {'K', "5", '5', -1},  {'K', "\xc1", 193, -1}, {'K', "", -1, -1},   {'C', "0", -1, 0},
        {'C', "12", -1, 12}, {'C', "1x", -1, -1},     {'C', "", -1, -1},   {'C', "1234567890", -1, -1},
        {'I', "3", -1, -1},
    };
    for (auto &k : cases) {
        uiclient_packet p = {k.type, k.payload.size(), k.payload.data()};
        EXPECT_EQ(k.key, uiclient_key(&p)) << (char)k.type << k.payload;
        EXPECT_EQ(k.choice, uiclient_choice(&p)) << (char)k.type << k.payload;
    }
}
