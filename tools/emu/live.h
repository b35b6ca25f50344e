// What the page is kept live with: its stream of frames and state, and the
// order of the keys it sends. No socket here (web.cpp serves them), so the
// records and the ordering can be tested on their own.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The page's stream (GET /api/frames) is a sequence of records, each a
// 4-byte length (little-endian, of what follows it), a kind byte and its
// body:
//   'S'  the state, as GET /api/state answers it (JSON)
//   'F'  a frame: its number (4 bytes), the count of areas (2 bytes), then
//        each area: x, y, w, h (2 bytes each) and its w * h pixels, 3 bytes
//        each (red, green, blue of 6 bits), row by row
//   '.'  nothing: the stream is alive
// All numbers little-endian. A frame record carries only the areas that
// differ from the frame the reader holds, so it is the whole of it first.
enum : char { LIVE_STATE = 'S', LIVE_FRAME = 'F', LIVE_ALIVE = '.' };

// The record that brings a reader holding shown (empty: nothing yet) to
// frame; shown becomes frame.
std::string frame_record(std::vector<uint8_t> &shown, const std::vector<uint8_t> &frame, uint64_t number);
std::string live_record(char kind, const std::string &body);

// Keys a page sends on its channel, numbered 1, 2, ... in the order it made
// them: the page sends each at once, without waiting for the answer to the
// one before, and requests may arrive in any order. Each is let through
// when every key before it on its channel has been, so the server gets
// them in the order made. A key that never comes (a request lost) is given
// up on after GAP_MS, and the ones after it go on; it is refused when it
// comes after all, as a key already passed is.
class KeyOrder {
public:
    static constexpr size_t CHANNELS = 16;  // kept at once; the one unused longest goes first
    static constexpr size_t HELD = 64;      // keys waiting for one before them, on all channels
    static constexpr long AHEAD = 64;       // how far past the next a key may be
    static constexpr int64_t GAP_MS = 5000;

    enum Taken { Passed, Held, Stale, Full };
    // A page's stream names its channel and the number of its next key;
    // a channel known already keeps its place.
    void open(const std::string &channel, long next, int64_t now);
    // Key seq of channel, sent by request: appends to *due the requests now
    // let through, in order (this one among them, or later).
    Taken take(const std::string &channel, long seq, uint64_t request, int64_t now, std::vector<uint64_t> *due);
    // Lets through what waited GAP_MS for a key that never came; the ms
    // until that is next due, or -1.
    int expire(int64_t now, std::vector<uint64_t> *due);
    size_t held() const;

private:
    struct Channel {
        long next = 1;
        int64_t used = 0;
        std::map<long, std::pair<uint64_t, int64_t>> held;  // seq -> request, when it came
    };
    Channel *channel(const std::string &name, long next, int64_t now);
    static void pass(Channel &c, std::vector<uint64_t> *due);
    std::map<std::string, Channel> channels_;
};
