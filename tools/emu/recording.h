// What the emulated display showed, kept for a while: the frames the server
// wrote and the keys pressed, each with its time, and that stretch of time
// as an animated picture (lossless WebP) for a bug report or a failed test.
//
// Every time is given by the caller (steady milliseconds), so the whole of
// it can be driven by hand.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RecordingLimits {
    int64_t keep_ms = 60000;         // how far back frames are kept
    size_t max_bytes = 24u << 20;    // their compressed size, all together
    size_t max_frames = 3600;        // and their number: a server that writes
                                     // frames flat out shortens the time kept
    size_t max_keys = 4096;          // key events kept
};

// Under the display, a strip names the keys: those pressed since the last
// pause, the newest on the right, a key drawn inverse while it is held. The
// keys stay named for KEY_PAUSE_MS after the last one is released.
enum { STRIP_ROWS = 18, KEY_PAUSE_MS = 2000 };
// The longest any one still picture of a recording is shown.
enum { STILL_MAX_MS = 2000 };

class Recording {
public:
    explicit Recording(RecordingLimits limits = {});
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // A frame the server wrote: 160 x 128 pixels of 6-bit red, green, blue.
    void frame(int64_t t, const std::vector<uint8_t> &rgb);
    // A key went down or up; label is what is printed on it.
    void key(int64_t t, const std::string &label, bool down);

    size_t frames() const;
    size_t bytes() const;
    int64_t keep_ms() const { return limits_.keep_ms; }

    // One picture of the animation: from t on, the frame at `frame` (an
    // index into what was taken) with the strip's keys.
    struct Shot {
        int64_t t;
        size_t frame;
        std::string keys;  // the strip's text
        int held;          // the cells of the strip drawn inverse start here, -1: none
        int held_len;
    };
    // The pictures of the last ms before now, and where they end; empty
    // when no frame was written.
    std::vector<Shot> shots(int64_t now, int64_t ms) const;

    // The last ms before now as a lossless animated WebP, each pixel
    // scale x scale: each frame is shown as long as the display showed it,
    // but at most STILL_MAX_MS. Times are the phone's clock's.
    // false with the reason when there is nothing to show, encoding failed,
    // or *cancel was set (it is looked at before each picture).
    // *shown gets where each of marks (times on the phone's clock) falls
    // in it, in ms from its start, so that a caller can mark its own events.
    bool webp(int64_t now, int64_t ms, int scale, std::string *out, std::string *why,
              const std::atomic<bool> *cancel = nullptr, const std::vector<int64_t> *marks = nullptr,
              std::vector<int64_t> *shown = nullptr) const;

private:
    struct Frame {
        int64_t t;
        std::shared_ptr<const std::string> packed;  // zlib; shared by equal frames in a row
    };
    struct Key {
        int64_t t;
        std::string label;
        bool down;
    };
    void trim(int64_t now);
    std::vector<Shot> shots_locked(int64_t now, int64_t ms, std::vector<Frame> *taken) const;

    RecordingLimits limits_;
    mutable std::mutex mu_;
    std::deque<Frame> frames_;
    std::deque<Key> keys_;
    std::vector<uint8_t> last_;  // the newest frame, unpacked
    size_t bytes_ = 0;
};

// The strip for a shot, 160 x STRIP_ROWS pixels of 8-bit red, green, blue.
std::vector<uint8_t> key_strip(const std::string &keys, int held, int held_len);
