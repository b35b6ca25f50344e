// What the emulated display showed, kept and given as an animated WebP:
// the pictures, their durations and the key strip, with the clock driven by
// hand; the bounds on what is kept; and the recording over the API of the
// frames a driver peer wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <webp/demux.h>

#include <string>
#include <vector>

#include "screen_text.h"
#include "emulator.h"
#include "files.h"
#include "recording.h"

using ::testing::HasSubstr;

namespace {

const size_t FRAME = 160 * 128 * 3;

// A frame of 6-bit channels unlike any other of another seed.
std::vector<uint8_t> pattern(int seed) {
    std::vector<uint8_t> f(FRAME);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)((i * 7 + (size_t)seed * 13 + i / 480 * seed) % 64);
    return f;
}

struct Animation {
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> frames;  // RGBA, the whole canvas
    std::vector<int> durations;                // ms
    int total() const {
        int t = 0;
        for (int d : durations) t += d;
        return t;
    }
};

// Decoded with libwebp's demuxer, as a viewer would.
bool decode(const std::string &data, Animation *a) {
    WebPData wd = {(const uint8_t *)data.data(), data.size()};
    WebPAnimDecoderOptions o;
    if (!WebPAnimDecoderOptionsInit(&o)) return false;
    o.color_mode = MODE_RGBA;
    WebPAnimDecoder *dec = WebPAnimDecoderNew(&wd, &o);
    if (!dec) return false;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(dec, &info);
    a->w = (int)info.canvas_width;
    a->h = (int)info.canvas_height;
    int before = 0;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        uint8_t *buf;
        int end;  // the time the frame ends
        if (!WebPAnimDecoderGetNext(dec, &buf, &end)) break;
        a->frames.emplace_back(buf, buf + (size_t)a->w * a->h * 4);
        a->durations.push_back(end - before);
        before = end;
    }
    WebPAnimDecoderDelete(dec);
    return !a->frames.empty() && a->frames.size() == info.frame_count;
}

// The display part of a decoded frame is the frame written, each pixel
// scale x scale, 6 bits a channel widened to 8 as the panel shows them.
bool shows(const Animation &a, size_t i, const std::vector<uint8_t> &frame, int scale) {
    for (int y = 0; y < 128 * scale; y++)
        for (int x = 0; x < 160 * scale; x++)
            for (int k = 0; k < 3; k++) {
                uint8_t v = frame[3 * ((y / scale) * 160 + x / scale) + k];
                if (a.frames[i][4 * ((size_t)y * a.w + x) + k] != (uint8_t)(v << 2 | v >> 4)) return false;
            }
    return true;
}

// The strip's text read back with the display's fonts: its rows set into a
// grey frame for the reader.
std::string strip_text(const Animation &a, size_t i) {
    std::vector<uint8_t> frame(FRAME, 40);
    for (int y = 0; y < STRIP_ROWS; y++)
        for (int x = 0; x < 160; x++)
            for (int k = 0; k < 3; k++) frame[3 * ((50 + y) * 160 + x) + k] = a.frames[i][4 * ((size_t)(128 + y) * a.w + x) + k] >> 2;
    std::string s;
    for (auto &l : decode_text(frame)) s += l.text;
    return s;
}

struct Want {
    int64_t t;
    size_t frame;
    std::string keys;
    int held;
};

void expect_shots(const std::vector<Recording::Shot> &got, const std::vector<Want> &want, const char *what) {
    std::string g, w;
    for (auto &s : got) g += std::to_string(s.t) + ":" + std::to_string(s.frame) + ":" + s.keys + ":" + std::to_string(s.held) + " ";
    for (auto &s : want) w += std::to_string(s.t) + ":" + std::to_string(s.frame) + ":" + s.keys + ":" + std::to_string(s.held) + " ";
    EXPECT_EQ(w, g) << what;
}

TEST(Recording, APictureStartsWhereTheFrameOrTheKeysChange) {
    Recording r;
    r.frame(1000, pattern(1));
    r.frame(1100, pattern(2));
    r.key(1200, "5", true);
    r.key(1210, "5", false);
    r.frame(1350, pattern(3));
    // Held, the key is drawn inverse; released it stays named until the
    // pause after it is over.
    expect_shots(r.shots(2000, 60000),
                 {{1000, 0, "", -1}, {1100, 1, "", -1}, {1200, 1, "5", 0}, {1210, 1, "5", -1}, {1350, 2, "5", -1}},
                 "all of it");
    expect_shots(r.shots(4000, 60000),
                 {{1000, 0, "", -1},
                  {1100, 1, "", -1},
                  {1200, 1, "5", 0},
                  {1210, 1, "5", -1},
                  {1350, 2, "5", -1},
                  {1210 + KEY_PAUSE_MS, 2, "", -1}},
                 "after the pause");
    // The last 700 ms begin with the frame shown then.
    expect_shots(r.shots(2000, 700), {{1300, 1, "5", -1}, {1350, 2, "5", -1}}, "the last 700 ms");
    EXPECT_TRUE(r.shots(900, 100).empty()) << "before the first frame";
    // Frames written within one millisecond, the last as the recording is
    // asked for: each is a picture, shown for no time.
    r.frame(2500, pattern(4));
    r.frame(2500, pattern(5));
    expect_shots(r.shots(2500, 1400),
                 {{1100, 1, "", -1}, {1200, 1, "5", 0}, {1210, 1, "5", -1}, {1350, 2, "5", -1}, {2500, 3, "5", -1},
                  {2500, 4, "5", -1}},
                 "in one millisecond");
}

TEST(Recording, TheStripNamesTheKeysSinceThePause) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, bool>> keys;  // 10 ms apart
        std::string shown;
        int held;
    } cases[] = {
        {"a number dialled", {{"1", 1}, {"1", 0}, {"0", 1}, {"0", 0}, {"0", 1}, {"0", 0}, {"#", 1}, {"#", 0}}, "1 0 0 #", -1},
        {"held", {{"Call", 1}, {"Call", 0}, {"OK", 1}}, "Call OK", 5},
        {"the newest of two held", {{"Fn", 1}, {"2", 1}}, "Fn 2", 3},
        {"one of two released", {{"Fn", 1}, {"2", 1}, {"2", 0}}, "Fn 2", 0},
        {"the newest that fit",
         {{"Right", 1}, {"Right", 0}, {"Menu", 1}, {"Menu", 0}, {"Right", 1}, {"Right", 0}, {"Clear", 1}, {"Clear", 0},
          {"Back", 1}, {"Back", 0}},
         "Right Clear Back", -1},
    };
    for (auto &c : cases) {
        Recording r;
        r.frame(0, pattern(1));
        int64_t t = 100;
        for (auto &k : c.keys) r.key(t += 10, k.first, k.second);
        auto shots = r.shots(t + 1, 60000);
        ASSERT_FALSE(shots.empty()) << c.what;
        EXPECT_EQ(c.shown, shots.back().keys) << c.what;
        EXPECT_EQ(c.held, shots.back().held) << c.what;
    }
    // After a pause the keys start again.
    Recording r;
    r.frame(0, pattern(1));
    r.key(100, "1", true);
    r.key(110, "1", false);
    r.key(110 + KEY_PAUSE_MS + 5, "2", true);
    expect_shots(r.shots(3000, 60000), {{0, 0, "", -1}, {100, 0, "1", 0}, {110, 0, "1", -1}, {110 + KEY_PAUSE_MS, 0, "", -1},
                                        {115 + KEY_PAUSE_MS, 0, "2", 0}},
                 "a pause");
}

TEST(Recording, KeepsABoundedTimeAndMemory) {
    {
        // The frame shown when the time kept begins stays, the one before it goes.
        Recording r;
        r.frame(0, pattern(1));
        r.frame(10000, pattern(2));
        r.frame(70000, pattern(3));
        EXPECT_EQ(2u, r.frames());
        expect_shots(r.shots(80000, 60000), {{20000, 0, "", -1}, {70000, 1, "", -1}}, "60 s kept");
    }
    {
        // A server writing frames flat out: their number is bounded...
        RecordingLimits l;
        l.max_frames = 5;
        Recording r(l);
        for (int i = 0; i < 50; i++) r.frame(i, pattern(i));
        EXPECT_EQ(5u, r.frames());
        EXPECT_EQ(45, r.shots(50, 60000).front().t);
    }
    {
        // ... and their bytes.
        Recording probe;
        probe.frame(0, pattern(1));
        RecordingLimits l;
        l.max_bytes = probe.bytes() * 3;
        Recording r(l);
        for (int i = 0; i < 50; i++) r.frame(i, pattern(i % 7 + 1));
        EXPECT_LE(r.bytes(), l.max_bytes);
        EXPECT_GE(r.frames(), 1u);
        EXPECT_LT(r.frames(), 5u);
    }
    {
        // The same picture again costs nothing more.
        Recording r;
        r.frame(0, pattern(1));
        size_t one = r.bytes();
        for (int i = 1; i < 1000; i++) r.frame(i, pattern(1));
        EXPECT_EQ(1000u, r.frames());
        EXPECT_EQ(one, r.bytes());
    }
}

TEST(Recording, EachFrameShowsAsLongAsTheDisplayShowedIt) {
    Recording r;
    std::vector<std::vector<uint8_t>> written = {pattern(1), pattern(2), pattern(3)};
    r.frame(1000, written[0]);
    r.frame(1040, written[1]);
    r.key(1060, "OK", true);
    r.key(1070, "OK", false);
    r.frame(1100, written[2]);
    for (int scale : {1, 2}) {
        std::string webp, why;
        ASSERT_TRUE(r.webp(4000, 60000, scale, &webp, &why)) << why;
        Animation a;
        ASSERT_TRUE(decode(webp, &a));
        EXPECT_EQ(160 * scale, a.w);
        EXPECT_EQ((128 + STRIP_ROWS) * scale, a.h);
        ASSERT_EQ(6u, a.frames.size());
        EXPECT_EQ((std::vector<int>{40, 20, 10, 30, 1970, 930}), a.durations);
        EXPECT_EQ(3000, a.total());
        size_t shown[] = {0, 1, 1, 1, 2, 2};
        for (size_t i = 0; i < 6; i++) EXPECT_TRUE(shows(a, i, written[shown[i]], scale)) << "picture " << i;
        if (scale == 1) {
            const char *strip[] = {"", "", "OK", "OK", "OK", ""};
            for (size_t i = 0; i < 6; i++) EXPECT_EQ(strip[i], strip_text(a, i)) << "picture " << i;
        }
    }
    // The last second alone: the frame shown then, the keys until their pause is over.
    std::string webp, why;
    ASSERT_TRUE(r.webp(4000, 1000, 1, &webp, &why)) << why;
    Animation a;
    ASSERT_TRUE(decode(webp, &a));
    EXPECT_EQ((std::vector<int>{70, 930}), a.durations);
    ASSERT_EQ(2u, a.frames.size());
    EXPECT_TRUE(shows(a, 0, written[2], 1));
    EXPECT_EQ("OK", strip_text(a, 0));
    // Nothing written, nothing to show.
    Recording empty;
    EXPECT_FALSE(empty.webp(4000, 60000, 1, &webp, &why));
    EXPECT_THAT(why, HasSubstr("no frame"));
}

// A display that stood still for 30 s (on the phone's own clock, a day):
// each still picture is shown 2 s at most.
TEST(Recording, AStillPictureShowsTwoSecondsAtMost) {
    Recording r;
    r.frame(0, pattern(1));
    r.frame(30000, pattern(2));
    r.frame(30500, pattern(3));
    std::string webp, why;
    ASSERT_TRUE(r.webp(30500 + 86400000LL, 86400000LL + 31000, 1, &webp, &why)) << why;
    Animation a;
    ASSERT_TRUE(decode(webp, &a));
    EXPECT_EQ((std::vector<int>{STILL_MAX_MS, 500, STILL_MAX_MS}), a.durations);
}

// Times of the phone's clock placed on the recording, as the animation
// shows them: within a still picture at most STILL_MAX_MS on, and where
// the frames and the key strip change, on their own time.
TEST(Recording, MarksFallWhereTheAnimationShowsTheirTime) {
    Recording r;
    r.frame(0, pattern(1));
    r.frame(30000, pattern(2));
    r.key(30200, "OK", true);
    r.key(30300, "OK", false);
    r.frame(30500, pattern(3));
    // The strip is cleared 2 s after the key's release, at 32300: a picture of its own.
    std::vector<int64_t> marks = {0, 1000, 2500, 29999, 30000, 30250, 30500, 31000, 33000, 40000, 99999};
    std::vector<int64_t> shown;
    std::string webp, why;
    ASSERT_TRUE(r.webp(40000, 40000, 1, &webp, &why, nullptr, &marks, &shown)) << why;
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 2000, 2000, 2000, 2250, 2500, 3000, 5000, 6300, 6300}), shown);
    Animation a;
    ASSERT_TRUE(decode(webp, &a));
    EXPECT_EQ(6300, a.total()) << "the end of the recording is its last mark";
}

int64_t steady_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

TEST_F(Emulator, RecordingHasTheFramesTheServerWroteForTheTimeTheyShowed) {
    start({"--no-server"});
    Driver glcd(phone("/dev/glcd"));
    ASSERT_GE(glcd.fd, 0);
    const int K = 12;
    std::vector<std::vector<uint8_t>> written;
    int64_t before_first = steady_ms(), after_first = 0;
    for (int i = 0; i < K; i++) {
        written.push_back(pattern(i + 1));
        ASSERT_EQ(61440, glcd.call(2, 0, written.back()));
        if (i == 0) after_first = steady_ms();
    }
    int64_t asked = steady_ms();
    auto res = http->Get("/api/recording.webp?seconds=60");
    int64_t answered = steady_ms();
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ("image/webp", res->get_header_value("Content-Type"));
    Animation a;
    ASSERT_TRUE(decode(res->body, &a));
    ASSERT_EQ((size_t)K, a.frames.size());
    for (int i = 0; i < K; i++) EXPECT_TRUE(shows(a, (size_t)i, written[(size_t)i], 1)) << "frame " << i;
    // From the first frame to the request, whatever this machine's speed.
    EXPECT_GE(a.total(), asked - after_first - 1);
    EXPECT_LE(a.total(), answered - before_first + 1);

    // Asked wrongly or for more than the caps, it says why.
    struct Case {
        const char *query, *said;
    } cases[] = {
        {"seconds=0", "seconds must be a whole number from 1 to 3600"},
        {"seconds=3601", "seconds must be a whole number from 1 to 3600"},
        {"seconds=1e3", "seconds must be a whole number from 1 to 3600"},
        {"seconds=5&scale=0", "scale must be a whole number from 1 to 4"},
        {"seconds=5&scale=5", "scale must be a whole number from 1 to 4"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.query);
        auto bad = http->Get((std::string("/api/recording.webp?") + c.query).c_str());
        ASSERT_TRUE(bad);
        EXPECT_EQ(400, bad->status);
        EXPECT_EQ(std::string("bad recording: ") + c.said, said(bad->body));
    }
}

TEST_F(Emulator, NothingWrittenIsNothingToRecord) {
    start({"--no-server"});
    auto res = http->Get("/api/recording.webp?seconds=5&scale=2");
    ASSERT_TRUE(res);
    EXPECT_EQ(404, res->status);
    EXPECT_THAT(said(res->body), HasSubstr("no frame"));
}

// The README's picture of the demo, made by `make docs`.
TEST(Recording, TheReadmesPictureOfTheDemoIsSmallAndMoves) {
    std::vector<uint8_t> bytes = read_bytes(std::string(SOURCE_DIR) + "/docs/demo.webp");
    ASSERT_FALSE(bytes.empty());
    EXPECT_LT(bytes.size(), 300u * 1024);
    Animation a;
    ASSERT_TRUE(decode(std::string(bytes.begin(), bytes.end()), &a));
    EXPECT_GT(a.frames.size(), 20u);
    EXPECT_GT(a.total(), 5000);
}

}  // namespace
