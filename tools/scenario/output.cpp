// The application's output, read from the phone as the steps run.

#include "output.h"

#include <time.h>

#include <nlohmann/json.hpp>

namespace {

// Follows what the application on the phone writes, by asking again from the number of the next
// unread line. poll() puts the new lines in a store bounded by bytes, which find() searches, and
// in a short tail for messages, and notes the first line that holds a forbidden text. begin()
// empties the store and gives the cursor that find() moves on; stop_reason() tells why a run
// should end, or nothing.
int64_t steady_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

const size_t TAIL_LINES = 10;

}  // namespace

// tail_ and ended_ stay, so an application that ended before is still reported. next_ stays too
// and is the first cursor for find().
uint64_t AppWatch::begin() {
    lines_.clear();
    bytes_ = 0;
    failed_line_.clear();
    failed_text_.clear();
    return next_;
}

void AppWatch::poll(int64_t min_ms) {
    int64_t now = steady_ms();
    if (min_ms > 0 && polled_at_ >= 0 && now - polled_at_ < min_ms) return;
    polled_at_ = now;
    // Several answers when the application wrote more than one holds.
    for (int round = 0; round < 64; round++) {
        std::string body, why;
        if (!fetch_(next_, &body, &why)) {
            if (!has_app_) no_app_ = "the phone does not say what its application writes (" + why + ")";
            return;
        }
        nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_object() || !j.contains("app")) {
            no_app_ = "the phone does not say what its application writes: it is an emulator without GET /api/app";
            return;
        }
        std::string state = j.value("app", "none");
        if (state == "none") {
            no_app_ = "the phone runs no application of its own: start it as uisvr-emu --app CMD, whose output "
                      "the steps read";
            return;
        }
        has_app_ = true;
        no_app_.clear();
        // Started again (a retry): its output and its end are the new one's.
        long pid = j.value("pid", 0L);
        if (pid_ && pid != pid_) {
            pid_ = pid;
            next_ = 0;
            ended_ = false;
            ended_how_.clear();
            tail_.clear();
            // The answer in hand was asked from the old application's line number, so it is
            // dropped and the new one is read from 0.
            continue;
        }
        pid_ = pid;
        for (auto &l : j.value("lines", nlohmann::json::array())) {
            AppLine line{l.value("n", (uint64_t)0), l.value("stream", "") == "stderr", l.value("text", "")};
            if (failed_text_.empty())
                for (auto &f : fail_)
                    if (line.text.find(f) != std::string::npos) {
                        failed_text_ = f;
                        failed_line_ = (line.err ? "stderr: " : "stdout: ") + line.text;
                        break;
                    }
            tail_.push_back(line);
            if (tail_.size() > TAIL_LINES) tail_.pop_front();
            bytes_ += line.text.size() + 1;
            // Moved only now, as the tail's copy and the byte count need the text.
            lines_.push_back(std::move(line));
            // The newest line stays even when it alone is over MAX_BYTES.
            while (bytes_ > MAX_BYTES && lines_.size() > 1) {
                bytes_ -= lines_.front().text.size() + 1;
                lines_.pop_front();
            }
        }
        next_ = j.value("next", next_);
        // While more is true, lines wait to be read, so the end is not noted before the last of
        // them.
        if (state == "ended" && !j.value("more", false)) {
            ended_ = true;
            ended_how_ = j.value("ended", std::string("by itself"));
        }
        if (!j.value("more", false)) return;
    }
}

std::string AppWatch::last_lines(size_t n) const {
    std::string s;
    size_t skip = tail_.size() > n ? tail_.size() - n : 0;
    for (size_t i = skip; i < tail_.size(); i++) s += "\n    " + tail_[i].text;
    return s;
}

std::string AppWatch::stop_reason() const {
    if (!failed_text_.empty())
        return "the application wrote \"" + failed_text_ + "\" (--fail-output): " + failed_line_;
    if (ended_) {
        std::string last = last_lines(TAIL_LINES);
        return "the application ended " + ended_how_ +
               (last.empty() ? std::string("; it wrote nothing") : "; the last it wrote:" + last);
    }
    return "";
}

// A match moves the cursor past its line, from 7 to 8 say, so the next search can't find it again;
// no match leaves it. An empty stream takes both.
bool AppWatch::find(const std::string &text, const std::string &stream, uint64_t *cursor) const {
    for (const AppLine &l : lines_)
        if (l.n >= *cursor && (stream.empty() || (stream == "stderr") == l.err) &&
            l.text.find(text) != std::string::npos) {
            *cursor = l.n + 1;
            return true;
        }
    return false;
}
