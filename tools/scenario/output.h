// The application's output as the scenarios see it, through the phone's
// GET /api/app: the lines it writes, the texts that fail a scenario
// (--fail-output), and its end, after which no step waits any more.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct AppLine {
    uint64_t n;
    bool err;  // standard error, else standard output
    std::string text;
};

class AppWatch {
public:
    // GET /api/app?from=N: true with the answer's body, false with why.
    using Fetch = std::function<bool(uint64_t from, std::string *body, std::string *why)>;
    AppWatch(Fetch fetch, std::vector<std::string> fail_output)
        : fetch_(std::move(fetch)), fail_(std::move(fail_output)) {}

    // A scenario starts: its output is what is read from now on (the
    // first one's, all since the application started). The number of its
    // first line.
    uint64_t begin();
    // Takes what is new; at most every min_ms (0: now).
    void poll(int64_t min_ms = 0);

    bool has_app() const { return has_app_; }
    bool ended() const { return ended_; }
    // What ends the scenario at once: the application's end, or a text
    // of --fail-output; "" while neither has happened.
    std::string stop_reason() const;

    // A line of this scenario's output (stream: "", "stdout" or
    // "stderr") numbered *cursor or later holds text: true, *cursor the
    // number after it.
    bool find(const std::string &text, const std::string &stream, uint64_t *cursor) const;
    // This scenario's output, at most the newest MAX_BYTES of it.
    const std::deque<AppLine> &lines() const { return lines_; }
    // Its last n lines, for a message, each on a line of its own.
    std::string last_lines(size_t n) const;
    // Why there is no output to look at, when there is none.
    std::string no_app_reason() const { return no_app_; }

    static const size_t MAX_BYTES = 1 << 20;

private:
    Fetch fetch_;
    std::vector<std::string> fail_;
    uint64_t next_ = 0;
    long pid_ = 0;  // of the application whose output this is
    int64_t polled_at_ = -1;
    bool has_app_ = false, ended_ = false;
    std::string ended_how_, no_app_ = "the phone has not been asked", failed_line_, failed_text_;
    std::deque<AppLine> lines_;  // this scenario's
    std::deque<AppLine> tail_;   // the last lines of the whole run, for the message of its end
    size_t bytes_ = 0;           // of lines_
};
