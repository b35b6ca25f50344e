// The host framework: timers, registrations, queues, configuration, log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "opens.h"
#include "framework.h"
#include "platform.h"

using ::testing::ElementsAre;

namespace {

std::vector<std::string> fired;

void record(void *ctx) { fired.push_back((const char *)ctx); }

class Framework : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        root = make_root("w");
        std::string args[] = {"uisvr", "--root", root, "--log", root + "/log"};
        char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
        app_init(5, argv, 0, "uisvr");
        fw_clock_virtual(0);
        fired.clear();
    }
    void TearDown() override { remove_tree(root); }
};

}  // namespace

TEST_F(Framework, TimerCounts) {
    timer_handle once = create_timer(100, (void *)"once", record);
    timer_handle twice = create_timer(100, (void *)"twice", record);
    timer_handle always = create_timer(250, (void *)"always", record);
    EXPECT_NE(0u, once);
    EXPECT_FALSE(fw_timer_running(once));  // idle until started
    fw_clock_advance(1000);
    EXPECT_TRUE(fired.empty());
    start_timer(once, 1);
    start_timer(twice, 2);
    start_timer(always, -1);
    fw_clock_advance(1000);
    EXPECT_THAT(fired, ElementsAre("once", "twice", "twice", "always", "always", "always", "always"));
    EXPECT_TRUE(fw_timer_running(always));
    stop_timer(always);
    stop_timer(always);  // harmless on a stopped timer
    fw_clock_advance(1000);
    EXPECT_EQ(7u, fired.size());
}

TEST_F(Framework, StartingARunningTimerStartsItsPeriodAgain) {
    timer_handle t = create_timer(1000, (void *)"t", record);
    start_timer(t, 1);
    fw_clock_advance(900);
    start_timer(t, 1);
    fw_clock_advance(900);
    EXPECT_TRUE(fired.empty());
    fw_clock_advance(100);
    EXPECT_THAT(fired, ElementsAre("t"));
}

TEST_F(Framework, HandleZeroIsNoTimer) {
    EXPECT_EQ(-1, start_timer(0, 1));
    EXPECT_EQ(-1, stop_timer(0));
    EXPECT_EQ(-1, start_timer(12345, 1));
    EXPECT_FALSE(fw_timer_running(0));
}

namespace {

timer_handle chained;
void start_chained(void *) {
    fired.push_back("first");
    chained = create_timer(10, (void *)"second", record);
    start_timer(chained, 1);
}

int sock_calls;
int last_flags;
void count_calls(void *, int flags) {
    sock_calls++;
    last_flags = flags;
}
void unregister_self(void *ctx, int flags) {
    count_calls(ctx, flags);
    unregister_sock(*(int *)ctx, ctx, unregister_self);
}

}  // namespace

TEST_F(Framework, CallbacksMayCreateAndStartTimers) {
    timer_handle t = create_timer(10, nullptr, start_chained);
    start_timer(t, 1);
    fw_clock_advance(100);
    EXPECT_THAT(fired, ElementsAre("first", "second"));
}

TEST_F(Framework, ReadinessIsLevelTriggeredAndRegistrationsReplace) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    sock_calls = 0;
    register_sock(sv[0], EV_READABLE, nullptr, count_calls);
    EXPECT_EQ(0, app_run_once(0));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_EQ(1, app_run_once(0));
    EXPECT_EQ(1, app_run_once(0));  // still readable: called again
    EXPECT_EQ(EV_READABLE, last_flags);
    register_sock(sv[0], EV_WRITABLE, nullptr, count_calls);  // replaces
    EXPECT_EQ(1, app_run_once(0));
    EXPECT_EQ(EV_WRITABLE, last_flags);
    EXPECT_EQ(1, fw_registered_count());
    // Unregistering from inside the callback.
    register_sock(sv[0], EV_READABLE, &sv[0], unregister_self);
    EXPECT_EQ(1, app_run_once(0));
    EXPECT_EQ(0, app_run_once(0));
    EXPECT_EQ(-1, fw_registered_mask(sv[0]));
    // A hang-up with nothing left to read is an error.
    register_sock(sv[0], EV_WRITABLE, nullptr, count_calls);
    close(sv[1]);
    char c;
    ASSERT_EQ(1, read(sv[0], &c, 1));
    app_run_once(0);
    EXPECT_TRUE(last_flags & EV_ERROR);
    unregister_sock(sv[0], nullptr, count_calls);
    close(sv[0]);
}

TEST_F(Framework, DataQueue) {
    dataqueue q{};
    EXPECT_TRUE(dataqueue_is_empty(&q));
    int a = 1, b = 2;
    dataqueue_add(&q, &a);
    dataqueue_add(&q, &b);
    EXPECT_FALSE(dataqueue_is_empty(&q));
    EXPECT_EQ(&a, dataqueue_getnext(&q));
    dataqueue_empty(&q);
    EXPECT_TRUE(dataqueue_is_empty(&q));
    EXPECT_EQ(nullptr, dataqueue_getnext(&q));
}

TEST_F(Framework, ConfigurationFileIsReadAfreshEachTime) {
    write_file(root + "/etc/syscfg.conf",
               "# comment\n\nSIP_LOCAL_PHONE_NUM=\"1001\"\nPLAIN=value\n  INDENTED=yes\nPLAIN=later\nEMPTY=\nPREFIXED_KEY=x\n");
    EXPECT_STREQ("1001", getsyscfg("SIP_LOCAL_PHONE_NUM"));
    EXPECT_STREQ("later", getsyscfg("PLAIN"));  // the last assignment wins
    EXPECT_STREQ("yes", getsyscfg("INDENTED"));
    EXPECT_STREQ("", getsyscfg("EMPTY"));
    EXPECT_EQ(nullptr, getsyscfg("PREFIXED"));
    EXPECT_EQ(nullptr, getsyscfg("comment"));
    EXPECT_EQ(nullptr, getsyscfg("MISSING"));
    write_file(root + "/etc/syscfg.conf", "PLAIN=changed\n");
    EXPECT_STREQ("changed", getsyscfg("PLAIN"));
    unlink((root + "/etc/syscfg.conf").c_str());
    EXPECT_EQ(nullptr, getsyscfg("PLAIN"));
}

// The decision behind the reads of changed files, on stat results: a file
// system keeps its times in steps (a tick, or whole seconds), so two writes
// of the same size within one step leave the same stamp.
TEST(FileWatch, TrustsAVersionOnlyWhenItWasReadAfterItSettled) {
    struct Look {
        std::function<void(struct stat &)> change;  // what happened to the file before this look
        double now;                                 // the time of day of the look
        int expect;
    };
    auto none = [](struct stat &) {};
    auto written = [](double at) {
        return [at](struct stat &st) { st.st_mtim = st.st_ctim = {(time_t)at, (long)((at - (time_t)at) * 1e9)}; };
    };
    struct {
        const char *name;
        std::vector<Look> looks;
    } cases[] = {
        {"unchanged and settled", {{none, 1003, 0}, {none, 1004, 1}, {none, 9000, 1}}},
        {"the same size written twice within a step",
         {{none, 1000.5, 0}, {none, 1000.7, 0}, {none, 1003, 0}, {none, 1004, 1}}},
        {"read FILE_SETTLE_S after the change", {{none, 1000 + FILE_SETTLE_S, 0}, {none, 1000 + FILE_SETTLE_S, 1}}},
        {"read just before that", {{none, 1001.999, 0}, {none, 1001.9999, 0}}},
        {"a new modification time", {{none, 1003, 0}, {[](struct stat &st) { st.st_mtim.tv_nsec++; }, 1004, 0}}},
        {"chmod: a new change time", {{none, 1003, 0}, {[](struct stat &st) { st.st_ctim.tv_nsec++; }, 1004, 0}}},
        {"another size", {{none, 1003, 0}, {[](struct stat &st) { st.st_size--; }, 1004, 0}}},
        {"renamed over: another inode", {{none, 1003, 0}, {[](struct stat &st) { st.st_ino++; }, 1004, 0}}},
        {"another file system", {{none, 1003, 0}, {[](struct stat &st) { st.st_dev++; }, 1004, 0}}},
        {"written again, trusted once settled",
         {{none, 1003, 0}, {written(1003.5), 1004, 0}, {none, 1005.6, 0}, {none, 1006, 1}}},
        {"a time ahead of the clock never settles", {{written(5000), 1003, 0}, {none, 1004, 0}, {none, 4000, 0}}},
    };
    for (auto &k : cases) {
        struct stat st{};
        st.st_dev = 8;
        st.st_ino = 1234;
        st.st_size = 8694;
        st.st_mtim = st.st_ctim = {1000, 0};
        file_watch w{};
        int i = 0;
        for (auto &look : k.looks) {
            look.change(st);
            timeval now = {(time_t)look.now, (suseconds_t)((look.now - (time_t)look.now) * 1e6)};
            EXPECT_EQ(look.expect, file_watch_compare(&w, &st, &now)) << k.name << ", look " << i++;
            file_watch_held(&w);  // read whenever told to: then held
        }
    }
    // Not held (the read failed): read again, however settled.
    struct stat st{};
    file_watch w{};
    timeval now = {1000, 0};
    EXPECT_EQ(0, file_watch_compare(&w, &st, &now));
    EXPECT_EQ(0, file_watch_compare(&w, &st, &now));
}

TEST_F(Framework, ConfigurationIsReadAgainOnlyWhenItChanged) {
    const std::string cfg = root + "/etc/syscfg.conf";
    FileOpens opens;
    ASSERT_TRUE(opens.watch(root + "/etc"));
    auto settled = [] { fw_clock_set_time_of_day(settled_time_of_day()); };
    auto change = [&](const std::string &text) {
        write_file(cfg, text);
        opens.opened("syscfg.conf");  // the test's own
        settled();
    };
    change("A=1\nB=\"2\"\n");
    EXPECT_STREQ("1", getsyscfg("A"));
    EXPECT_TRUE(opens.opened("syscfg.conf"));
    // Asked again: from what was read. A key not asked for yet is read.
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ("1", getsyscfg("A"));
        EXPECT_FALSE(opens.opened("syscfg.conf")) << i;
        EXPECT_STREQ("2", getsyscfg("B"));
        EXPECT_EQ(i == 0, opens.opened("syscfg.conf")) << i;
        EXPECT_EQ(nullptr, getsyscfg("C"));
        EXPECT_EQ(i == 0, opens.opened("syscfg.conf")) << i;
    }
    // More keys than are kept: every answer still right.
    std::string many;
    for (int i = 0; i < 20; i++) many += "K" + std::to_string(i) + "=" + std::to_string(100 + i) + "\n";
    change(many);
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(std::to_string(100 + i), getsyscfg(("K" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(nullptr, getsyscfg("A"));
    // Each change shows at the next call.
    change("A=3\nB=\"4\"\n");
    EXPECT_STREQ("3", getsyscfg("A"));
    EXPECT_STREQ("4", getsyscfg("B"));
    write_file(root + "/etc/new", "A=5\n");
    rename((root + "/etc/new").c_str(), cfg.c_str());
    settled();
    EXPECT_STREQ("5", getsyscfg("A"));
    EXPECT_EQ(nullptr, getsyscfg("B"));
    unlink(cfg.c_str());
    EXPECT_EQ(nullptr, getsyscfg("A"));
    change("A=6\n");
    EXPECT_STREQ("6", getsyscfg("A"));
}

TEST_F(Framework, LogLineFormat) {
    errno = ENOENT;
    __debug_log(1, "uisvr_init", "uisvr", 203, "SYS ERROR: %m");
    __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");
    __debug_log(4, "f", "s", 1, "100%% %d", 7);
    EXPECT_EQ("L1 uisvr:203 uisvr_init: SYS ERROR: No such file or directory\n"
              "L4 main:16 main: UI sever initialize failed!\n"
              "L4 s:1 f: 100% 7\n",
              read_file(root + "/log"));
}

TEST_F(Framework, PathsResolveUnderTheRoot) {
    struct {
        const char *path;
        std::string expect;
    } cases[] = {{"/dev/glcd", root + "/dev/glcd"}, {"relative", "relative"}, {"", ""}};
    for (auto &k : cases) {
        char *p = fw_path(k.path);
        ASSERT_NE(nullptr, p) << k.path;
        EXPECT_EQ(k.expect, p);
        free(p);
    }
}

namespace {

struct Seen {
    int fd;
    std::vector<int64_t> quiet;  // what the callback was told
};

void read_and_note(void *ctx, int) {
    Seen *s = (Seen *)ctx;
    char c;
    while (read(s->fd, &c, 1) == 1) {
    }
    s->quiet.push_back(fw_sock_quiet_ms(s->fd));
}

}  // namespace

// A pass that finds a descriptor with nothing to read has seen it quiet at
// that moment; a callback for bytes that came later is told when that was.
TEST_F(Framework, DescriptorsAreSeenQuietWhenAPassFindsNothingToRead) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC | O_NONBLOCK));
    Seen seen{p[0], {}};
    EXPECT_EQ(-1, fw_sock_quiet_ms(p[0]));  // not registered
    register_sock(p[0], EV_READABLE, &seen, read_and_note);
    EXPECT_EQ(-1, fw_sock_quiet_ms(p[0]));  // no pass yet
    fw_clock_advance(100);
    EXPECT_EQ(0, app_run_once(0));
    EXPECT_EQ(100, fw_sock_quiet_ms(p[0]));
    // The byte comes; the loop looks only 50 ms later.
    ASSERT_EQ(1, write(p[1], "x", 1));
    fw_clock_advance(50);
    EXPECT_EQ(1, app_run_once(0));
    EXPECT_THAT(seen.quiet, ElementsAre(100));
    EXPECT_EQ(100, fw_sock_quiet_ms(p[0]));
    EXPECT_EQ(0, app_run_once(0));
    EXPECT_EQ(150, fw_sock_quiet_ms(p[0]));
    // Registered for writing only, it is not looked at for reading.
    register_sock(p[0], EV_WRITABLE, &seen, read_and_note);
    fw_clock_advance(50);
    app_run_once(0);
    EXPECT_EQ(150, fw_sock_quiet_ms(p[0]));
    register_sock(p[0], EV_READABLE, &seen, read_and_note);
    app_run_once(0);
    EXPECT_EQ(200, fw_sock_quiet_ms(p[0]));
    unregister_sock(p[0], &seen, read_and_note);
    EXPECT_EQ(-1, fw_sock_quiet_ms(p[0]));
    close(p[0]);
    close(p[1]);
}

// On the real clock: a wait that ends with nothing to read saw the
// descriptor quiet until it ended; a byte there before the pass began
// leaves the moment where it was, watched or not.
TEST(FrameworkRealClock, AWaitSeesItsDescriptorsQuietUntilItEnds) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC | O_NONBLOCK));
    Seen seen{p[0], {}};
    register_sock(p[0], EV_READABLE, &seen, read_and_note);
    for (int watch : {0, 1}) {
        SCOPED_TRACE(watch ? "watched" : "not watched");
        fw_sock_watch_quiet(p[0], watch);
        int64_t t0 = fw_now_ms();
        EXPECT_EQ(0, app_run_once(30));
        int64_t quiet = fw_sock_quiet_ms(p[0]);
        EXPECT_GE(quiet, t0 + 30);
        ASSERT_EQ(1, write(p[1], "x", 1));
        seen.quiet.clear();
        EXPECT_EQ(1, app_run_once(1000));
        EXPECT_THAT(seen.quiet, ElementsAre(quiet));
    }
    unregister_sock(p[0], &seen, read_and_note);
    close(p[0]);
    close(p[1]);
}

namespace {

// What a pass did, in order: callbacks by name, the end work.
std::vector<std::string> pass_log;
struct Named {
    const char *name;
    int fd;
    int wakes = -1;  // a descriptor this callback makes readable
};
void note_and_drain(void *ctx, int) {
    Named *n = (Named *)ctx;
    char c;
    while (read(n->fd, &c, 1) == 1) {
    }
    pass_log.push_back(n->name);
    if (n->wakes >= 0) {
        EXPECT_EQ(1, write(n->wakes, "k", 1));
        n->wakes = -1;
    }
}
void end_work() { pass_log.push_back("drawing"); }
int64_t drawing_due_at = -1;
int64_t drawing_due() { return drawing_due_at; }

}  // namespace

// A descriptor marked first (the keypad) is looked at before the others and
// again before the pass's end work (the drawing): what comes while the
// clients are served is read before the drawing, and the drawing is done
// once a pass, at its end.
TEST_F(Framework, TheFirstAreReadAtBothEndsOfAPassAndTheDrawingComesLast) {
    int keys[2], client[2];
    ASSERT_EQ(0, pipe2(keys, O_CLOEXEC | O_NONBLOCK));
    ASSERT_EQ(0, pipe2(client, O_CLOEXEC | O_NONBLOCK));
    Named k{"key", keys[0]}, c{"client", client[0], keys[1]};
    register_sock(client[0], EV_READABLE, &c, note_and_drain);  // registered first
    register_sock(keys[0], EV_READABLE, &k, note_and_drain);
    fw_sock_first(keys[0], 1);
    fw_set_pass_end(drawing_due, end_work);
    // Both ready: the key first. The client makes another key come; it is
    // read in the same pass, before the drawing.
    ASSERT_EQ(1, write(keys[1], "k", 1));
    ASSERT_EQ(1, write(client[1], "c", 1));
    pass_log.clear();
    EXPECT_EQ(3, app_run_once(0));
    EXPECT_THAT(pass_log, ElementsAre("key", "client", "key", "drawing"));
    // Nothing ready: the drawing still ends the pass.
    pass_log.clear();
    EXPECT_EQ(0, app_run_once(0));
    EXPECT_THAT(pass_log, ElementsAre("drawing"));
    // Callbacks only run inside a pass.
    EXPECT_FALSE(fw_in_pass());
    fw_set_pass_end(nullptr, nullptr);
    for (int fd : {keys[0], keys[1], client[0], client[1]}) close(fd);
}

// The drawing's due time bounds the pass's wait, as a timer's does.
TEST_F(Framework, TheDrawingsDueTimeBoundsTheWait) {
    std::vector<int64_t> allowed;
    fw_clock_on_wait(
        [](int64_t ms, void *ctx) {
            ((std::vector<int64_t> *)ctx)->push_back(ms);
            fw_clock_advance(ms < 0 ? 0 : ms);
        },
        &allowed);
    fw_set_pass_end(drawing_due, end_work);
    drawing_due_at = fw_now_ms() + 70;
    app_run_once(-1);
    drawing_due_at = -1;
    app_run_once(1000);
    EXPECT_THAT(allowed, ElementsAre(70, 1000));
    fw_clock_on_wait(nullptr, nullptr);
    fw_set_pass_end(nullptr, nullptr);
}
