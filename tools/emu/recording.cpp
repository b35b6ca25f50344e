#include "recording.h"

#include <string.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>

#include "display/window.h"

namespace {

const int WIDTH = 160, HEIGHT = 128;
const size_t FRAME_BYTES = (size_t)WIDTH * HEIGHT * 3;
const int64_t NEVER = INT64_MAX;

// The strip's colours: black labels on light grey, the held key white on
// black (the display's own two inks, so its text reads back like the
// display's).
const uint8_t STRIP_BG[3] = {208, 214, 222}, STRIP_EDGE[3] = {120, 140, 162};

std::shared_ptr<const std::string> pack(const std::vector<uint8_t> &rgb) {
    uLongf n = compressBound(rgb.size());
    std::string out(n, '\0');
    if (compress2((Bytef *)&out[0], &n, rgb.data(), rgb.size(), 1) != Z_OK) return nullptr;
    out.resize(n);
    out.shrink_to_fit();
    return std::make_shared<const std::string>(std::move(out));
}

bool unpack(const std::string &packed, std::vector<uint8_t> *rgb) {
    rgb->resize(FRAME_BYTES);
    uLongf n = FRAME_BYTES;
    return uncompress(rgb->data(), &n, (const Bytef *)packed.data(), packed.size()) == Z_OK && n == FRAME_BYTES;
}

// The strip as it changes: the keys named from t on.
struct StripState {
    int64_t t;
    std::string keys;
    int held, held_len;
};

struct TrailKey {
    std::string label;
    bool down;
};

// The strip's text for a trail: the newest keys that fit, one blank apart.
StripState describe(int64_t t, const std::vector<TrailKey> &trail) {
    const size_t cells = WIDTH / 8;  // the middle font
    StripState s{t, "", -1, 0};
    int newest_down = -1;
    for (int i = (int)trail.size() - 1; i >= 0 && newest_down < 0; i--)
        if (trail[(size_t)i].down) newest_down = i;
    size_t first = trail.size(), len = 0;
    while (first > 0 && len + trail[first - 1].label.size() + (len ? 1 : 0) <= cells) {
        len += trail[first - 1].label.size() + (len ? 1 : 0);
        first--;
    }
    for (size_t i = first; i < trail.size(); i++) {
        if (!s.keys.empty()) s.keys += ' ';
        if ((int)i == newest_down) {
            s.held = (int)s.keys.size();
            s.held_len = (int)trail[i].label.size();
        }
        s.keys += trail[i].label;
    }
    return s;
}

// What stands still longer (a dim 30 s on, a clock moved by a day) is shown
// for STILL_MAX_MS: a recording is of what changed. The time of a moment in
// it, in ms from its start, for moments in order.
struct ShownTime {
    int64_t shown, last;
    int at(int64_t t) {
        shown += std::min<int64_t>(t - last, STILL_MAX_MS);
        last = t;
        return (int)shown;
    }
};

// Where each mark (a time on the phone's clock) falls in the recording of
// these shots up to now: the pictures before it, then its own time after
// the last of them.
std::vector<int64_t> marks_shown_at(const std::vector<Recording::Shot> &shots, int64_t now,
                                    const std::vector<int64_t> &marks) {
    std::vector<int64_t> out;
    for (int64_t m : marks) {
        m = std::min(m, now);
        ShownTime place{0, shots[0].t};
        for (const Recording::Shot &s : shots) {
            if (s.t > m) break;
            place.at(s.t);
        }
        if (m > place.last) place.at(m);
        out.push_back(place.shown);
    }
    return out;
}

// One picture of a recording, each pixel scale x scale: the frame (6 bits a
// channel, as the panel takes them, widened to 8) above the key strip.
void paint(WebPPicture *pic, const std::vector<uint8_t> &rgb, const std::vector<uint8_t> &strip, int scale) {
    for (int y = 0; y < pic->height; y++) {
        int sy = y / scale;
        uint32_t *row = pic->argb + (size_t)y * pic->argb_stride;
        for (int x = 0; x < pic->width; x++) {
            int sx = x / scale;
            uint32_t r, g, b;
            if (sy < HEIGHT) {
                const uint8_t *p = &rgb[3 * ((size_t)sy * WIDTH + sx)];
                r = (uint32_t)((p[0] & 63) << 2 | (p[0] & 63) >> 4);
                g = (uint32_t)((p[1] & 63) << 2 | (p[1] & 63) >> 4);
                b = (uint32_t)((p[2] & 63) << 2 | (p[2] & 63) >> 4);
            } else {
                const uint8_t *p = &strip[3 * ((size_t)(sy - HEIGHT) * WIDTH + sx)];
                r = p[0];
                g = p[1];
                b = p[2];
            }
            row[x] = 0xff000000u | r << 16 | g << 8 | b;
        }
    }
}

// libwebp's animation encoder, for lossless pictures of one size, looping
// for ever; each call false with the reason when it fails.
class Animation {
public:
    Animation() = default;
    Animation(const Animation &) = delete;
    Animation &operator=(const Animation &) = delete;
    ~Animation() {
        if (allocated_) WebPPictureFree(&pic);
        WebPAnimEncoderDelete(enc_);
    }

    bool start(int w, int h, std::string *why) {
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config_) || !WebPPictureInit(&pic)) {
            *why = "the WebP library is not the version this was built with";
            return false;
        }
        options.anim_params.loop_count = 0;
        config_.lossless = 1;
        config_.method = 4;
        config_.quality = 75;  // for lossless: how hard it tries
        pic.use_argb = 1;
        pic.width = w;
        pic.height = h;
        enc_ = WebPAnimEncoderNew(w, h, &options);
        if (!enc_ || !(allocated_ = WebPPictureAlloc(&pic))) {
            *why = "out of memory";
            return false;
        }
        return true;
    }
    // pic, shown from ms on.
    bool add(int ms, std::string *why) {
        if (WebPAnimEncoderAdd(enc_, &pic, ms, &config_)) return true;
        *why = std::string("encoding failed: ") + WebPAnimEncoderGetError(enc_);
        return false;
    }
    // The animation, ending at ms.
    bool finish(int ms, std::string *out, std::string *why) {
        WebPData data;
        WebPDataInit(&data);
        bool ok = WebPAnimEncoderAdd(enc_, nullptr, ms, nullptr) && WebPAnimEncoderAssemble(enc_, &data);
        if (ok) out->assign((const char *)data.bytes, data.size);
        else *why = std::string("encoding failed: ") + WebPAnimEncoderGetError(enc_);
        WebPDataClear(&data);
        return ok;
    }

    WebPPicture pic;  // painted before each add()

private:
    WebPConfig config_;
    WebPAnimEncoder *enc_ = nullptr;
    bool allocated_ = false;
};

}  // namespace

std::vector<uint8_t> key_strip(const std::string &keys, int held, int held_len) {
    std::vector<uint8_t> px((size_t)WIDTH * STRIP_ROWS * 3);
    for (int y = 0; y < STRIP_ROWS; y++)
        for (int x = 0; x < WIDTH; x++) memcpy(&px[3 * ((size_t)y * WIDTH + x)], y == 0 ? STRIP_EDGE : STRIP_BG, 3);
    const bitmap_font *f = middle_font;
    int rb = (f->width + 7) / 8, top = (STRIP_ROWS - f->height + 1) / 2;
    int x0 = (WIDTH - f->width * (int)keys.size()) / 2;
    for (size_t i = 0; i < keys.size(); i++) {
        bool inverse = held >= 0 && (int)i >= held && (int)i < held + held_len;
        const unsigned char *g = f->data + (size_t)(unsigned char)keys[i] * f->height * rb;
        for (int r = 0; r < f->height; r++)
            for (int c = 0; c < f->width; c++) {
                bool ink = g[r * rb + c / 8] & (0x80 >> (c % 8));
                uint8_t *p = &px[3 * ((size_t)(top + r) * WIDTH + x0 + (int)i * f->width + c)];
                if (inverse) memset(p, ink ? 255 : 0, 3);
                else if (ink) memset(p, 0, 3);
            }
    }
    return px;
}

Recording::Recording(RecordingLimits limits) : limits_(limits) {}

void Recording::frame(int64_t t, const std::vector<uint8_t> &rgb) {
    if (rgb.size() != FRAME_BYTES) return;
    std::lock_guard<std::mutex> g(mu_);
    std::shared_ptr<const std::string> packed;
    if (!frames_.empty() && rgb == last_) {
        packed = frames_.back().packed;  // the same picture again costs no memory
    } else {
        packed = pack(rgb);
        if (!packed) return;
        bytes_ += packed->size();
        last_ = rgb;
    }
    frames_.push_back({t, packed});
    trim(t);
}

void Recording::key(int64_t t, const std::string &label, bool down) {
    std::lock_guard<std::mutex> g(mu_);
    keys_.push_back({t, label, down});
    trim(t);
}

void Recording::trim(int64_t now) {
    auto drop_frame = [&] {
        Frame f = frames_.front();
        frames_.pop_front();
        if (frames_.empty() || frames_.front().packed != f.packed) bytes_ -= f.packed->size();
    };
    // The frame on the display when the time kept begins stays: it is the
    // first picture of the oldest recording.
    while (frames_.size() > 1 && frames_[1].t <= now - limits_.keep_ms) drop_frame();
    while (frames_.size() > 1 && (frames_.size() > limits_.max_frames || bytes_ > limits_.max_bytes)) drop_frame();
    // Keys older than the frames kept name nothing any more, once their
    // pause is over.
    int64_t oldest = frames_.empty() ? now - limits_.keep_ms : frames_.front().t;
    while (!keys_.empty() && (keys_.size() > limits_.max_keys || keys_.front().t < oldest - KEY_PAUSE_MS))
        keys_.pop_front();
}

size_t Recording::frames() const {
    std::lock_guard<std::mutex> g(mu_);
    return frames_.size();
}

size_t Recording::bytes() const {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
}

std::vector<Recording::Shot> Recording::shots(int64_t now, int64_t ms) const {
    std::lock_guard<std::mutex> g(mu_);
    return shots_locked(now, ms, nullptr);
}

std::vector<Recording::Shot> Recording::shots_locked(int64_t now, int64_t ms, std::vector<Frame> *taken) const {
    std::vector<Shot> out;
    if (frames_.empty() || ms <= 0) return out;
    int64_t start = now - ms;
    // The frame shown when the recording starts: the last one written by
    // then, or else the first one after it.
    size_t first = 0;
    while (first + 1 < frames_.size() && frames_[first + 1].t <= start) first++;
    int64_t begin = std::max(start, frames_[first].t);
    if (begin > now) return out;

    // The strip's changes: at each key, and when the keys are cleared after
    // a pause.
    std::vector<StripState> strip = {{INT64_MIN, "", -1, 0}};
    std::vector<TrailKey> trail;
    int64_t clear_at = NEVER;
    auto changed = [&](int64_t t) {
        StripState s = describe(t, trail);
        const StripState &last = strip.back();
        if (s.keys != last.keys || s.held != last.held || s.held_len != last.held_len) strip.push_back(s);
    };
    for (const Key &k : keys_) {
        if (k.t > now) break;
        if (clear_at <= k.t) {
            trail.clear();
            changed(clear_at);
        }
        clear_at = NEVER;
        if (k.down) {
            trail.push_back({k.label, true});
        } else {
            for (size_t i = trail.size(); i-- > 0;)
                if (trail[i].down && trail[i].label == k.label) {
                    trail[i].down = false;
                    break;
                }
        }
        bool any_down = false;
        for (auto &tk : trail) any_down |= tk.down;
        if (!any_down) clear_at = k.t + KEY_PAUSE_MS;
        changed(k.t);
    }
    if (clear_at < now) {
        trail.clear();
        changed(clear_at);
    }

    // A picture starts at every frame written, even one that showed for
    // less than a millisecond, and wherever the strip changes.
    size_t f = first, k = 0;
    while (k + 1 < strip.size() && strip[k + 1].t <= begin) k++;
    auto shot = [&](int64_t t) { out.push_back({t, f, strip[k].keys, strip[k].held, strip[k].held_len}); };
    shot(begin);
    for (;;) {
        // A frame written as the recording was asked for is in it, shown
        // for no time; a change of the strip then would show nothing.
        int64_t next_frame = f + 1 < frames_.size() && frames_[f + 1].t <= now ? frames_[f + 1].t : NEVER;
        int64_t next_keys = k + 1 < strip.size() && strip[k + 1].t < now ? strip[k + 1].t : NEVER;
        int64_t t = std::min(next_frame, next_keys);
        if (t == NEVER) break;
        if (next_frame == t) f++;
        while (k + 1 < strip.size() && strip[k + 1].t <= t) k++;
        shot(t);
    }
    if (taken) taken->assign(frames_.begin(), frames_.end());
    return out;
}

bool Recording::webp(int64_t now, int64_t ms, int scale, std::string *out, std::string *why,
                     const std::atomic<bool> *cancel, const std::vector<int64_t> *marks,
                     std::vector<int64_t> *shown_at) const {
    std::vector<Frame> taken;
    std::vector<Shot> shots;
    {
        // Only the list is taken under the lock: the device threads go on
        // adding frames while this encodes.
        std::lock_guard<std::mutex> g(mu_);
        shots = shots_locked(now, ms, &taken);
    }
    if (shots.empty()) {
        *why = "the server has written no frame to the display yet";
        return false;
    }
    if (scale < 1) scale = 1;
    Animation anim;
    if (!anim.start(WIDTH * scale, (HEIGHT + STRIP_ROWS) * scale, why)) return false;
    if (marks && shown_at) *shown_at = marks_shown_at(shots, now, *marks);
    std::vector<uint8_t> rgb;
    const std::string *unpacked = nullptr;
    ShownTime shown{0, shots[0].t};
    for (const Shot &s : shots) {
        if (cancel && cancel->load()) {
            *why = "cancelled";
            return false;
        }
        const Frame &fr = taken[s.frame];
        if (unpacked != fr.packed.get()) {
            if (!unpack(*fr.packed, &rgb)) {
                *why = "a kept frame does not unpack";
                return false;
            }
            unpacked = fr.packed.get();
        }
        paint(&anim.pic, rgb, key_strip(s.keys, s.held, s.held_len), scale);
        if (!anim.add(shown.at(s.t), why)) return false;
    }
    return anim.finish(shown.at(now), out, why);
}
