// The emulated phone: its panel state, shared by the device peers (which
// change it) and the web side (which shows it).
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "display/glcd.h"
#include "screen_text.h"

struct PanelState {
    int power = -1;        // display power request: 1 on, 0 off, -1 none seen yet
    int dim = -1;          // dot current: 0 bright, 1 dim, -1 none seen yet
    int backlight = -1;    // GPIO line 7: 1 on, 0 off
    uint64_t frames = 0;   // frame writes
    std::vector<uint8_t> frame = std::vector<uint8_t>(GLCD_FRAME_BYTES, 0);
    bool server_running = false;
    int restarts = 0;      // reboots the server asked for
    int64_t hold_since = -1;  // when the hold key went down (steady ms), -1 while it is up
    int clients = -1;      // applications connected to the server, -1 before it is known
    uint64_t version = 0;  // changes with every change above
};

class Panel {
public:
    PanelState snapshot() const {
        std::lock_guard<std::mutex> g(mu_);
        return state_;
    }
    uint64_t frames() const {
        std::lock_guard<std::mutex> g(mu_);
        return state_.frames;
    }
    uint64_t version() const {
        std::lock_guard<std::mutex> g(mu_);
        return state_.version;
    }
    template <class F>
    void update(F change) {
        {
            std::lock_guard<std::mutex> g(mu_);
            change(state_);
            state_.version++;
        }
        changed_.notify_all();
        if (auto hook = on_change.load()) hook();
    }
    // Called after every change, from the thread that made it.
    std::atomic<void (*)()> on_change{nullptr};
    // Waits until the version differs from `seen` or ms pass; the version now.
    uint64_t wait_change(uint64_t seen, int ms) {
        std::unique_lock<std::mutex> l(mu_);
        changed_.wait_for(l, std::chrono::milliseconds(ms), [&] { return state_.version != seen; });
        return state_.version;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    PanelState state_;
};

// The emulated phone's page (page.cpp).
const std::string &page_html();

// The frame (6-bit channels) as a PNG, each pixel scale x scale.
std::string frame_png(const std::vector<uint8_t> &frame, int scale);

struct WebOptions {
    std::string bind = "127.0.0.1";
    int port = 8160;
    std::string token;  // required of every request when set; made when another machine can reach the port
    int request_seconds = 10;  // to send a request whole
};
class KeypadPeer;
class Recording;
class ClockPeer;
// The phone's clock: the peer the server runs on with --virtual-time, or
// null for real time. Set before serve_web().
void use_phone_clock(ClockPeer *clock);
ClockPeer *phone_clock();
// Milliseconds on the phone's clock: the virtual one, or the steady clock.
int64_t phone_now_ms();
// Takes the port; false with the reason (errno is kept) when it cannot.
bool open_web(WebOptions &opt, std::string *why);
// A port after port where nothing listens now, or 0.
int free_port_after(const std::string &bind, int port);
// Serves the page, the events and the API until stop_web().
void serve_web(Panel &panel, KeypadPeer &keypad, Recording &recording, const std::string &root);
void stop_web();
