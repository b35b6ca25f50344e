// Waiting in real time for another process, bounded: polls cond until it
// holds or ms pass.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool eventually(F cond, int ms = 8000) {
    for (int i = 0; i < ms / 5; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
