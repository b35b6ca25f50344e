// The real uisvr binary on a temporary root, started by the tests, with
// device peers for its drivers.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "files.h"
#include "peer.h"
#include "uiclient.h"
#include "unix_address.h"

// Runs the server as a child process on a throwaway root directory, with peers owned by the test
// in place of its display, gpio and keypad drivers. SetUp lays down the root, the icons and the
// configuration, start() forks the server, and TearDown kills it, stops the peers and removes the
// tree. pid ties these together: it is -1 until start() and again once exit_status() has reaped
// the child. nofile_limit counts only if it is set before start().
extern char **environ;

// CPU time a process has used, in clock ticks; -1 when it cannot be read.
inline long cpu_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> f;
    size_t p = at + 2;
    while (p < stat.size()) {
        size_t q = stat.find(' ', p);
        if (q == std::string::npos) q = stat.size();
        f.push_back(stat.substr(p, q - p));
        p = q + 1;
    }
    // The list begins at field 3, so field n is f[n - 3]: utime is f[11] and stime f[12].
    return f.size() > 12 ? atol(f[11].c_str()) + atol(f[12].c_str()) : -1;
}

class Phone : public ::testing::Test {
protected:
    std::string root;
    DriverPeer glcd, gpio;
    KeypadPeer kbd;
    pid_t pid = -1;

    void SetUp() override {
        root = make_root("s");
        ASSERT_FALSE(root.empty());
        std::string cmd = std::string(MKICONS_BIN) + " " + root + "/usr/etc/icon";
        ASSERT_EQ(0, system(cmd.c_str()));
        write_file(root + "/etc/syscfg.conf", "SIP_LOCAL_PHONE_NUM=\"1001\"\n");
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        glcd.stop();
        gpio.stop();
        kbd.stop();
        remove_tree(root);
    }

    // Descriptors the server may open, when not 0.
    rlim_t nofile_limit = 0;
    // Run in the server's process just before it starts (false: it does
    // not start).
    bool (*in_server_process)(Phone *) = nullptr;

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {UISVR_BIN, "--root", root, "--log", root + "/log"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out = root + "/out", err = root + "/err";
        const pid_t test = getpid();
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // In a process group of its own, as a daemon is: the job
            // control of whatever runs the tests does not reach it. In
            // theirs, a server stopped by a test was hung up and continued
            // by the kernel when the shell that started the run went away
            // (a stopped job in a group left orphaned).
            if (setpgid(0, 0) < 0) _exit(127);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
            close(o);
            close(e);
            if (nofile_limit) {
                rlimit r = {nofile_limit, nofile_limit};
                if (setrlimit(RLIMIT_NOFILE, &r) < 0) _exit(127);
            }
            if (in_server_process && !in_server_process(this)) _exit(127);
            // Out of the test's group, it still ends with the test, however
            // the test ends (an interrupt, a timeout). Set last: a change of
            // credentials clears it. The kernel sends it when the thread that
            // forked ends, so a server is started from the test's own thread.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != test) _exit(127);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
    }

    // Exit status, or -1 while it still runs after ms.
    int exit_status(int ms = 5000) {
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!done) return -1;
        // The child is reaped, so its number may go to another process; -1 keeps TearDown from
        // killing that one.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // An exited child still takes signal 0 until it is reaped, so waitpid decides: it returns 0
    // only while the child runs.
    bool alive() { return pid > 0 && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    int connect_client() {
        sockaddr_un sa;
        if (unix_address((root + "/tmp/uisvr.0").c_str(), &sa) < 0) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = eventually([&] { return connect(fd, (sockaddr *)&sa, sizeof sa) == 0; });
        if (!ok) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static void send_frame(int fd, char cmd, const std::string &payload) {
        std::string f = uiclient::frame(cmd, payload);
        ASSERT_FALSE(f.empty()) << "no frame carries " << payload.size() << " bytes";
        ASSERT_EQ((ssize_t)f.size(), send(fd, f.data(), f.size(), MSG_NOSIGNAL));
    }

    // Each try takes up to 256 bytes, so the result can be longer than want; it is shorter when
    // the time runs out first.
    static std::string read_some(int fd, size_t want, int ms = 5000) {
        std::string got;
        eventually(
            [&] {
                char buf[256];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, (size_t)n);
                return got.size() >= want;
            },
            ms);
        return got;
    }

    std::vector<std::string> display_trace() { return request_trace(glcd); }
};

