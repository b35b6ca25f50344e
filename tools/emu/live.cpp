/*
 * Turns frames into stream records and puts numbered keys back into their order. A frame is
 * compared with the copy its reader holds, the changed areas are packed little-endian behind a
 * length and kind byte, and that copy is then brought up to date for the next comparison. For
 * keys, take() lets a request through or holds it, and expire() skips numbers that stay missing;
 * both append the requests released to the caller's list. Times come from the caller, so no clock
 * is read here.
 */
#include "live.h"

#include <algorithm>

#include "display/glcd.h"

namespace {

void put16(std::string &o, unsigned v) {
    o += (char)(v & 0xff);
    o += (char)(v >> 8 & 0xff);
}
void put32(std::string &o, uint32_t v) {
    put16(o, v & 0xffff);
    put16(o, v >> 16);
}

struct Area {
    int x, y, w, h;
};

// The areas of frame that differ from shown: runs of changed rows, each as
// wide as its changes reach. Rows apart by fewer than MERGE unchanged ones
// go in one area, which costs less than the header of another.
std::vector<Area> changed(const std::vector<uint8_t> &shown, const std::vector<uint8_t> &frame) {
    const int MERGE = 4;
    std::vector<Area> areas;
    if (shown.size() != frame.size()) return {{0, 0, GLCD_WIDTH, GLCD_HEIGHT}};
    // Far enough above row 0 that the first changed row opens an area, so areas.back() has one to
    // extend.
    int last = -1000;  // the last changed row
    for (int y = 0; y < GLCD_HEIGHT; y++) {
        const uint8_t *a = &shown[(size_t)y * GLCD_WIDTH * 3], *b = &frame[(size_t)y * GLCD_WIDTH * 3];
        int lo = 0, hi = GLCD_WIDTH * 3;
        while (lo < hi && a[lo] == b[lo]) lo++;
        if (lo == hi) continue;
        while (a[hi - 1] == b[hi - 1]) hi--;
        // Byte offsets become whole pixels: lo 7 and hi 11 give x0 2 and x1 4, so pixels 2 and 3.
        int x0 = lo / 3, x1 = (hi - 1) / 3 + 1;
        if (y - last <= MERGE) {
            Area &r = areas.back();
            // Taken before r.x moves, since r.w still counts from the old left edge.
            int right = std::max(r.x + r.w, x1);
            r.x = std::min(r.x, x0);
            r.w = right - r.x;
            r.h = y + 1 - r.y;
        } else {
            areas.push_back({x0, y, x1 - x0, 1});
        }
        last = y;
    }
    return areas;
}

}  // namespace

std::string live_record(char kind, const std::string &body) {
    std::string o;
    // The length counts the kind byte too, but not its own four.
    put32(o, (uint32_t)body.size() + 1);
    o += kind;
    return o + body;
}

std::string frame_record(std::vector<uint8_t> &shown, const std::vector<uint8_t> &frame, uint64_t number) {
    // A frame of the wrong size gives a record with no areas and leaves shown as it was.
    std::vector<Area> areas = frame.size() == GLCD_FRAME_BYTES ? changed(shown, frame) : std::vector<Area>();
    std::string body;
    put32(body, (uint32_t)number);
    put16(body, (unsigned)areas.size());
    for (const Area &r : areas) {
        put16(body, r.x);
        put16(body, r.y);
        put16(body, r.w);
        put16(body, r.h);
        for (int y = r.y; y < r.y + r.h; y++)
            body.append((const char *)&frame[((size_t)y * GLCD_WIDTH + r.x) * 3], (size_t)r.w * 3);
    }
    if (frame.size() == GLCD_FRAME_BYTES) shown = frame;
    return live_record(LIVE_FRAME, body);
}

KeyOrder::Channel *KeyOrder::channel(const std::string &name, long next, int64_t now) {
    auto it = channels_.find(name);
    if (it == channels_.end()) {
        if (channels_.size() >= CHANNELS) {
            // The one unused longest that holds no key makes room.
            auto old = channels_.end();
            for (auto c = channels_.begin(); c != channels_.end(); ++c)
                if (c->second.held.empty() && (old == channels_.end() || c->second.used < old->second.used)) old = c;
            // Every channel holds a key, and dropping one would lose its waiting requests.
            if (old == channels_.end()) return nullptr;
            channels_.erase(old);
        }
        it = channels_.emplace(name, Channel()).first;
        it->second.next = next;
    }
    it->second.used = now;
    return &it->second;
}

void KeyOrder::open(const std::string &name, long next, int64_t now) { channel(name, next, now); }

void KeyOrder::pass(Channel &c, std::vector<uint64_t> *due) {
    // The map is sorted by number: with next 4 and 4, 5, 7 held, 4 and 5 go and 7 waits for 6.
    for (auto it = c.held.begin(); it != c.held.end() && it->first == c.next; it = c.held.erase(it)) {
        due->push_back(it->second.first);
        c.next++;
    }
}

size_t KeyOrder::held() const {
    size_t n = 0;
    for (auto &c : channels_) n += c.second.held.size();
    return n;
}

KeyOrder::Taken KeyOrder::take(const std::string &name, long seq, uint64_t request, int64_t now,
                               std::vector<uint64_t> *due) {
    // A channel the emulator does not know (it was restarted since the
    // page opened its stream) starts at the first key it is sent.
    Channel *c = channel(name, seq, now);
    if (!c) return Full;
    if (seq < c->next || c->held.count(seq)) return Stale;
    if (seq == c->next) {
        due->push_back(request);
        c->next++;
        pass(*c, due);
        return Passed;
    }
    // With next 3, key 67 may wait and 68 is refused; a refusal leaves next alone.
    if (seq - c->next > AHEAD || held() >= HELD) return Full;
    c->held[seq] = {request, now};
    return Held;
}

int KeyOrder::expire(int64_t now, std::vector<uint64_t> *due) {
    int64_t soonest = -1;
    for (auto &entry : channels_) {
        Channel &c = entry.second;
        while (!c.held.empty()) {
            int64_t since = now;
            for (auto &h : c.held) since = std::min(since, h.second.second);
            if (now - since < GAP_MS) {
                if (soonest < 0 || since + GAP_MS - now < soonest) soonest = since + GAP_MS - now;
                break;
            }
            // Jumping to the lowest held key makes pass() release at least one, so the loop ends.
            // With next 2 and keys 4, 5, 7 come at 0, 3000, 4000, time 5000 releases 4 and 5, and
            // 7 is due in 4000 ms.
            c.next = c.held.begin()->first;
            pass(c, due);
        }
    }
    return (int)soonest;
}
