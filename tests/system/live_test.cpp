// What keeps the page live: its stream of frames (changed areas, the
// newest whenever the reader can take more) and the order of its keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "emulator.h"
#include "live.h"

using ::testing::HasSubstr;

namespace {

const int W = 160, H = 128;

// A reader of the page's stream: applies every record to the frame it
// holds, as the page does.
struct Reader {
    std::vector<uint8_t> frame = std::vector<uint8_t>(W * H * 3, 0);
    uint64_t number = 0;
    int frames = 0, states = 0, areas = 0;
    size_t area_bytes = 0;
    std::string last_state, partial;

    static uint32_t get(const std::string &b, size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= (uint32_t)(uint8_t)b[at + i] << (8 * i);
        return v;
    }
    // Takes bytes of the stream; false on a record that is not well formed.
    bool take(const std::string &bytes) {
        partial += bytes;
        size_t at = 0;
        while (partial.size() - at >= 5 && partial.size() - at - 4 >= get(partial, at, 4)) {
            size_t end = at + 4 + get(partial, at, 4);
            char kind = partial[at + 4];
            size_t p = at + 5;
            if (kind == LIVE_FRAME) {
                number = get(partial, p, 4);
                int n = (int)get(partial, p + 4, 2);
                p += 6;
                for (int i = 0; i < n; i++) {
                    int x = (int)get(partial, p, 2), y = (int)get(partial, p + 2, 2), w = (int)get(partial, p + 4, 2),
                        h = (int)get(partial, p + 6, 2);
                    p += 8;
                    if (x + w > W || y + h > H || p + (size_t)w * h * 3 > end) return false;
                    for (int row = y; row < y + h; row++, p += (size_t)w * 3)
                        memcpy(&frame[((size_t)row * W + x) * 3], &partial[p], (size_t)w * 3);
                    areas++;
                    area_bytes += (size_t)w * h * 3;
                }
                if (p != end) return false;
                frames++;
            } else if (kind == LIVE_STATE) {
                last_state = partial.substr(p, end - p);
                states++;
            } else if (kind != LIVE_ALIVE) {
                return false;
            }
            at = end;
        }
        partial.erase(0, at);
        return true;
    }
};

std::vector<uint8_t> random_frame(std::mt19937 &rng) {
    std::vector<uint8_t> f(W * H * 3);
    for (auto &b : f) b = (uint8_t)(rng() & 63);
    return f;
}

// A text cursor's worth of change: a small box of another colour.
std::vector<uint8_t> with_box(std::vector<uint8_t> f, int x, int y, int w, int h, uint8_t v) {
    for (int row = y; row < y + h; row++)
        for (int col = x; col < x + w; col++)
            for (int k = 0; k < 3; k++) f[((size_t)row * W + col) * 3 + k] = v;
    return f;
}

TEST(FrameRecords, BringTheReaderToTheFrameWithTheAreasThatChanged) {
    std::mt19937 rng(34);
    std::vector<uint8_t> base = random_frame(rng);
    struct Case {
        const char *what;
        std::vector<uint8_t> next;
        int areas;         // the areas sent
        size_t most;       // pixel bytes sent, at most
    } cases[] = {
        {"the same frame", base, 0, 0},
        {"one pixel", with_box(base, 159, 127, 1, 1, 64 + 1), 1, 3},
        {"a digit on the prompt", with_box(base, 40, 60, 8, 16, 99), 1, 8 * 16 * 3},
        {"two places far apart", with_box(with_box(base, 0, 0, 4, 2, 99), 150, 120, 10, 8, 99), 2,
         (4 * 2 + 10 * 8) * 3},
        {"rows close together, one area", with_box(with_box(base, 10, 10, 4, 1, 99), 20, 13, 4, 1, 99), 1,
         14 * 4 * 3},
        {"another picture", random_frame(rng), 1, W * H * 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> shown;
        Reader r;
        ASSERT_TRUE(r.take(frame_record(shown, base, 7)));
        EXPECT_EQ(base, r.frame) << "the first record is the whole frame";
        EXPECT_EQ(1, r.areas);
        r.areas = 0;
        r.area_bytes = 0;
        std::string rec = frame_record(shown, c.next, 8);
        // Whole in one piece or a byte at a time, the same.
        for (char b : rec) ASSERT_TRUE(r.take(std::string(1, b)));
        EXPECT_EQ(c.next, r.frame);
        EXPECT_EQ(c.next, shown);
        EXPECT_EQ(8u, r.number);
        EXPECT_EQ(2, r.frames);
        EXPECT_EQ(c.areas, r.areas);
        EXPECT_LE(r.area_bytes, c.most);
    }
}

// Keys arriving in the order given, each answered (due) in the order made.
TEST(KeyOrder, LetsKeysThroughInTheOrderMade) {
    struct Case {
        const char *what;
        std::vector<long> arrive;
        std::vector<long> due;  // in the order let through
        std::vector<KeyOrder::Taken> taken;
    } cases[] = {
        {"in order", {1, 2, 3}, {1, 2, 3}, {KeyOrder::Passed, KeyOrder::Passed, KeyOrder::Passed}},
        {"the first overtaken", {2, 3, 1}, {1, 2, 3}, {KeyOrder::Held, KeyOrder::Held, KeyOrder::Passed}},
        {"reversed", {4, 3, 2, 1}, {1, 2, 3, 4}, {KeyOrder::Held, KeyOrder::Held, KeyOrder::Held, KeyOrder::Passed}},
        {"sent twice", {1, 1, 2}, {1, 2}, {KeyOrder::Passed, KeyOrder::Stale, KeyOrder::Passed}},
        {"held twice", {2, 2, 1}, {1, 2}, {KeyOrder::Held, KeyOrder::Stale, KeyOrder::Passed}},
        {"too far ahead", {1 + KeyOrder::AHEAD + 1, 1}, {1}, {KeyOrder::Full, KeyOrder::Passed}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        KeyOrder order;
        order.open("page", 1, 0);
        std::vector<uint64_t> due;
        for (size_t i = 0; i < c.arrive.size(); i++)
            EXPECT_EQ(c.taken[i], order.take("page", c.arrive[i], (uint64_t)c.arrive[i] * 100, 0, &due)) << i;
        std::vector<uint64_t> want;
        for (long s : c.due) want.push_back((uint64_t)s * 100);
        EXPECT_EQ(want, due);
        EXPECT_EQ(0u, order.held());
    }
}

TEST(KeyOrder, GivesUpOnAKeyThatNeverComesAndRefusesItLater) {
    KeyOrder order;
    order.open("page", 5, 1000);
    std::vector<uint64_t> due;
    EXPECT_EQ(KeyOrder::Held, order.take("page", 7, 7, 1000, &due));
    EXPECT_EQ(KeyOrder::Held, order.take("page", 6, 6, 3000, &due));
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(KeyOrder::GAP_MS, order.expire(1000, &due)) << "ms until it gives up";
    EXPECT_EQ(1, order.expire(1000 + KeyOrder::GAP_MS - 1, &due));
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(-1, order.expire(1000 + KeyOrder::GAP_MS, &due));
    EXPECT_EQ((std::vector<uint64_t>{6, 7}), due);
    // Key 5 comes after all: it would come after the keys made later.
    EXPECT_EQ(KeyOrder::Stale, order.take("page", 5, 5, 9000, &due));
    EXPECT_EQ(KeyOrder::Passed, order.take("page", 8, 8, 9000, &due));
    // Channels are apart: another's keys wait for none of these.
    due.clear();
    order.open("other", 1, 9000);
    EXPECT_EQ(KeyOrder::Held, order.take("other", 3, 3, 9000, &due));
    order.open("third", 1, 9000);
    EXPECT_EQ(KeyOrder::Passed, order.take("third", 1, 31, 9000, &due));
    EXPECT_EQ((std::vector<uint64_t>{31}), due);
}

TEST(KeyOrder, KeepsABoundedNumberOfChannelsAndKeys) {
    KeyOrder order;
    std::vector<uint64_t> due;
    // A channel new to it starts at the first key it is sent (the page
    // opened its stream on an emulator before this one).
    EXPECT_EQ(KeyOrder::Passed, order.take("restarted", 41, 41, 0, &due));
    // One channel holding keys, and many more opened: the one unused
    // longest that holds nothing goes.
    order.open("holder", 1, 1);
    EXPECT_EQ(KeyOrder::Held, order.take("holder", 3, 3, 1, &due));
    for (size_t i = 0; i < 2 * KeyOrder::CHANNELS; i++) order.open("c" + std::to_string(i), 1, 10 + (int64_t)i);
    due.clear();
    EXPECT_EQ(KeyOrder::Passed, order.take("holder", 1, 1, 100, &due)) << "the channel that holds a key is kept";
    EXPECT_EQ(KeyOrder::Passed, order.take("holder", 2, 2, 100, &due));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), due);
    // Held keys of all channels together are bounded.
    KeyOrder full;
    for (int c = 0; c < 4; c++) full.open("c" + std::to_string(c), 1, 0);
    for (size_t i = 0; i < KeyOrder::HELD; i++)
        ASSERT_EQ(KeyOrder::Held, full.take("c" + std::to_string(i % 4), 2 + (long)(i / 4), i, 0, &due)) << i;
    due.clear();
    EXPECT_EQ(KeyOrder::Full, full.take("c0", 40, 99, 0, &due)) << "a key past the last held";
    EXPECT_EQ(KeyOrder::HELD, full.held());
}

// --- over HTTP, on the emulator ---

// The body of a chunked answer, unchunked as it comes.
struct Chunked {
    std::string raw, body;
    bool head_done = false;
    void take(const std::string &bytes) {
        raw += bytes;
        if (!head_done) {
            size_t e = raw.find("\r\n\r\n");
            if (e == std::string::npos) return;
            head = raw.substr(0, e);
            raw.erase(0, e + 4);
            head_done = true;
        }
        for (;;) {
            size_t e = raw.find("\r\n");
            if (e == std::string::npos) return;
            size_t n = strtoul(raw.substr(0, e).c_str(), nullptr, 16);
            if (raw.size() < e + 2 + n + 2) return;
            body += raw.substr(e + 2, n);
            raw.erase(0, e + 2 + n + 2);
        }
    }
    std::string head;
};

class LiveEmulator : public Emulator {
protected:
    std::string request(const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    // Reads the stream on s into r until cond(r) holds, bounded.
    template <class F>
    bool follow(Raw &s, Chunked &c, Reader &r, F cond, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            size_t had = c.body.size();
            c.take(read_until(s.fd, [](const std::string &g) { return !g.empty(); }, 50));
            if (!r.take(c.body.substr(had))) return false;
            if (c.head_done && cond(r)) return true;
        }
        return false;
    }
};

TEST_F(LiveEmulator, StreamsTheChangedAreasAndTheStateToThePage) {
    start({"--no-server"});
    Driver glcd(phone("/dev/glcd"));
    ASSERT_GE(glcd.fd, 0);
    std::mt19937 rng(7);
    std::vector<uint8_t> first = random_frame(rng);
    EXPECT_EQ(0, glcd.ioctl(2, {1}));
    ASSERT_EQ(61440, glcd.call(2, 0, first));
    Raw s(port);
    Chunked c;
    Reader r;
    ASSERT_TRUE(s.put(request("/api/frames")));
    ASSERT_TRUE(follow(s, c, r, [&](Reader &r) { return r.frames >= 1 && r.states >= 1; }));
    EXPECT_THAT(c.head, HasSubstr("Content-Type: application/octet-stream"));
    EXPECT_EQ(first, r.frame);
    EXPECT_TRUE(has_members(parsed(r.last_state), {{"frames", 1}, {"power", "on"}}));
    // A digit drawn: one small area comes, and the state with the count.
    std::vector<uint8_t> next = with_box(first, 30, 40, 8, 16, 5);
    r.area_bytes = 0;
    ASSERT_EQ(61440, glcd.call(2, 0, next));
    ASSERT_TRUE(follow(s, c, r, [&](Reader &r) { return r.number == 2 && parsed(r.last_state)["frames"] == 2; }));
    EXPECT_EQ(next, r.frame);
    EXPECT_LE(r.area_bytes, 8u * 16 * 3);
    // The display switched off: the state says so, no frame is sent.
    int frames = r.frames;
    EXPECT_EQ(0, glcd.ioctl(2, {0}));
    ASSERT_TRUE(follow(s, c, r, [&](Reader &r) { return parsed(r.last_state)["power"] == "off"; }));
    EXPECT_EQ(frames, r.frames);
}

TEST_F(LiveEmulator, AReaderThatFellBehindGetsTheNewestFrameAndNoBacklog) {
    start({"--no-server"});
    Driver glcd(phone("/dev/glcd"));
    ASSERT_GE(glcd.fd, 0);
    // Pictures of one colour each: each a whole frame to send, and nothing
    // for the recording to keep.
    auto solid = [](int i) { return std::vector<uint8_t>(W * H * 3, (uint8_t)(i % 64)); };
    ASSERT_EQ(61440, glcd.call(2, 0, solid(63)));
    Raw s(port);
    ASSERT_TRUE(s.put(request("/api/frames")));
    Chunked c;
    Reader r;
    ASSERT_TRUE(follow(s, c, r, [&](Reader &r) { return r.frames >= 1; }));
    long before = rss_kib(pid);
    // 300 whole new pictures while the reader reads nothing.
    std::vector<uint8_t> last;
    const int N = 300;
    for (int i = 0; i < N; i++) ASSERT_EQ(61440, glcd.call(2, 0, last = solid(i))) << i;
    long after = rss_kib(pid);
    if (MEMORY_MEASURED) {
        EXPECT_LT(after - before, 2048) << "KiB grown while the reader read nothing";
    }
    size_t had = c.body.size();
    ASSERT_TRUE(follow(s, c, r, [&](Reader &r) { return r.number == N + 1; }));
    EXPECT_EQ(last, r.frame);
    // What came meanwhile: what the sockets between held, then the newest;
    // not the frames in between.
    EXPECT_LT(c.body.size() - had, (size_t)N * 61440 / 2) << "bytes sent after the reader fell behind";
    EXPECT_LT(r.frames, N / 2);
}

TEST_F(LiveEmulator, KeysOfAChannelReachTheKeypadInTheOrderMade) {
    start({"--no-server"});
    Driver kbd(phone("/dev/kbd"));  // as the server, it reads the key codes
    ASSERT_GE(kbd.fd, 0);
    // The page's stream opens its channel; its keys then come in any order.
    Raw stream(port);
    ASSERT_TRUE(stream.put(request("/api/frames?channel=page1&next=1")));
    ASSERT_THAT(stream.until("\r\n\r\n"), HasSubstr("200 OK"));
    struct Sent {
        const char *target;
        int status;
    } sent[] = {
        {"/api/key/release?key=2&channel=page1&seq=4", 202},
        {"/api/key/press?key=2&channel=page1&seq=3", 202},
        {"/api/key/release?key=1&channel=page1&seq=2", 202},
        {"/api/key/press?key=1&channel=page1&seq=1", 200},
        {"/api/key/press?key=1&channel=page1&seq=1", 409},  // again
        {"/api/key/press?key=3&channel=page1&seq=5", 200},
        {"/api/key/release?key=3&channel=page1", 400},      // a number without its channel
        {"/api/key/release?key=3&channel=p%20ge&seq=6", 400},
    };
    for (auto &k : sent) {
        SCOPED_TRACE(k.target);
        auto r = http->Post(k.target, "", "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(k.status, r->status) << r->body;
    }
    std::string codes = read_until(kbd.fd, [](const std::string &g) { return g.size() >= 5; }, 5000);
    // 1 is 0x53, 2 is 0x52, 3 is 0x51; a release has 0x80 set.
    EXPECT_EQ(std::string("\x53\xd3\x52\xd2\x51", 5), codes);
}

}  // namespace
