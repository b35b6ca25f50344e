// The application under test (uisvr-emu --app): its output, read from its
// standard output and error as it comes and kept for the API (the last
// part of it, bounded), and how it ended; and whether it holds a
// connection to the server.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct OutputLine {
    uint64_t n;      // counted from the application's start, from 0
    bool err;        // standard error, else standard output
    std::string text;
};

class AppOutput {
public:
    // How much is kept: the newest lines, at most this many bytes of them;
    // a longer line is kept in pieces of at most line_bytes.
    explicit AppOutput(size_t keep_bytes = 1 << 20, size_t line_bytes = 4096)
        : keep_bytes_(keep_bytes), line_bytes_(line_bytes) {}

    // A new run of the application (pid, its command line): what was kept
    // of the last one goes.
    void started(pid_t pid, const std::string &command);
    // Bytes it wrote; split into lines here.
    void add(bool err, const char *data, size_t n);
    // Its output is closed (end of file on both): a line without its line
    // feed is a line now.
    void closed();
    // It ended, with a status from waitpid(), at time now (ms).
    void ended(int wait_status, int64_t now);
    // Whether it was seen holding a connection to the server.
    void saw_connection();

    struct View {
        bool started = false, running = false, connected = false;
        pid_t pid = -1;
        std::string command;
        int status = -1, signal = -1;  // how it ended: exit status, or the signal that ended it
        uint64_t from = 0, next = 0;   // the lines given are from..next-1 (those still kept)
        std::vector<OutputLine> lines;
        bool more = false;             // more lines than one answer holds
    };
    // The state, and the lines from n on, at most max_bytes of them. An
    // application counts as ended once its output is closed, or a while
    // after it ended (what it left running may hold its output open).
    View since(uint64_t n, size_t max_bytes, int64_t now) const;

private:
    void push(bool err, std::string text);
    size_t keep_bytes_, line_bytes_;
    mutable std::mutex mu_;
    std::deque<OutputLine> lines_;
    size_t bytes_ = 0;
    uint64_t next_ = 0;
    std::string partial_[2];
    bool started_ = false, closed_ = true, connected_ = false;
    pid_t pid_ = -1;
    std::string command_;
    int status_ = -1;
    int64_t ended_at_ = -1;
};

// The one the emulator keeps.
AppOutput &app_output();

// Reads the application's standard output (out) and error (err) until both
// close, into app_output() and appended to the file record (its output as
// the user looks at it: DIR/app.out). Runs on a thread of its own.
void read_app_output(int out, int err, int record);

// The connections to the server's socket that processes of the process
// group pgid hold, found through the kernel's socket diagnostics (which
// name each accepted connection's peer); -1 when they cannot be asked.
int group_connections(pid_t pgid, const std::string &socket_path);

// How an application ended, in words: "with status 3", "on signal 6
// (Aborted)"; a shell's status above 128 names its program's signal.
std::string how_it_ended(int status, int signal);
