// The phone's own clock from outside: the emulator's clock API and its
// errors, scenarios that move the clock (and are refused on a real one
// before any key), and a suite run on several phones at once or in shards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <sstream>

#include "emulator.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

class PhoneClock : public Emulator {
protected:
    std::string scenario(const std::string &name, const std::string &head, const std::string &steps) {
        std::string path = root + "/" + name + ".yaml";
        write_file(path, "name: " + name + "\n" + head + "steps:\n" + steps);
        return path;
    }
    // A program of the build with args; its status, standard output and error.
    struct Ran {
        int status;
        std::string out, err;
    };
    Ran run(const std::string &program, const std::string &args) {
        std::string cmd = program + " " + args + " > " + root + "/run.out 2> " + root + "/run.err";
        return {status_of(system(cmd.c_str())), read_file(root + "/run.out"), read_file(root + "/run.err")};
    }
    Json advance(const std::string &by, int *status) {
        auto r = http->Post(("/api/clock/advance?by=" + by).c_str(), "", "text/plain");
        *status = r ? r->status : -1;
        return r ? parsed(r->body) : Json();
    }
    // The files of a JUnit report's test cases, in its order, and its failures.
    static std::vector<std::string> junit_files(const std::string &path, int *failures) {
        std::string x = read_file(path);
        std::vector<std::string> files;
        *failures = 0;
        for (size_t at = x.find("<testcase "); at != std::string::npos; at = x.find("<testcase ", at + 1)) {
            size_t f = x.find(" file=\"", at) + 7;
            files.push_back(x.substr(f, x.find('"', f) - f));
        }
        for (size_t at = x.find("<failure "); at != std::string::npos; at = x.find("<failure ", at + 1)) (*failures)++;
        return files;
    }
};

TEST_F(PhoneClock, TheClockApiAndItsErrors) {
    start();
    Json c = get_json("/api/clock");
    EXPECT_TRUE(has_members(c, {{"mode", "real"}, {"next_due_ms", nullptr}})) << c;
    int status;
    Json refused = advance("30s", &status);
    EXPECT_EQ(409, status);
    EXPECT_THAT(said(refused.dump()), HasSubstr("real clock: the phone runs on real time"));
    stop();

    start({"--virtual-time"});
    EXPECT_TRUE(eventually([&] { return has_members(get_json("/api/clock"), {{"next_due_ms", 30000}}); }))
        << get_json("/api/clock");
    EXPECT_TRUE(has_members(get_json("/api/state")["clock"], {{"mode", "virtual"}, {"now_ms", 0}}));
    struct Bad {
        const char *by, *reason;
    } bad[] = {
        {"-1s", "the clock only moves forward"},
        {"25h", "at most a day (24h) at once"},
        {"1441min", "at most a day"},
        {"30", "with its unit"},
        {"s", "with its unit"},
        {"1.2.3s", "with its unit"},
        {"1e3ms", "with its unit"},
        {"", "(none given)"},
        {"99999999999999999999999h", "at most a day"},
    };
    for (auto &b : bad) {
        Json j = advance(b.by, &status);
        EXPECT_EQ(400, status) << b.by;
        EXPECT_THAT(said(j.dump()), HasSubstr(b.reason)) << b.by;
    }
    EXPECT_TRUE(has_members(get_json("/api/clock"), {{"now_ms", 0}})) << "a refused advance moved the clock";
    auto wrong_method = http->Get("/api/clock/advance?by=1s");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(405, wrong_method->status);
    // The answer comes with the new time and what is due next.
    Json j = advance("1.5s", &status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(has_members(j, {{"mode", "virtual"}, {"now_ms", 1500}, {"next_due_ms", 30000}, {"next_due_in_ms", 28500}}))
        << j;
    j = advance("24h", &status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(has_members(j, {{"now_ms", 1500 + 86400000LL}, {"next_due_ms", nullptr}})) << j;
    EXPECT_TRUE(has_members(get_json("/api/state"), {{"power", "off"}, {"backlight", "off"}}));
}

// The phone reboots, and the next server is held at its start until the
// test lets it go: an advance meanwhile waits for it and is answered by it;
// one whose server fails to start is refused as soon as it has failed.
TEST_F(PhoneClock, AnAdvanceWhileThePhoneRebootsWaitsForTheNextServer) {
    std::string gate = root + "/gate", script = root + "/server.sh";
    ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
    // Every start after the first waits for a word at the gate: "go" starts
    // the server, anything else fails the start.
    write_file(script, "#!/bin/sh\n"
                       "n=$(cat " + root + "/starts 2>/dev/null || echo 0)\n"
                       "echo $((n + 1)) > " + root + "/starts\n"
                       "if [ \"$n\" -ge 1 ]; then read word < " + gate + "; [ \"$word\" = go ] || exit 1; fi\n"
                       "exec " + UISVR_BIN + " \"$@\"\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    start({"--virtual-time", "--server", script});
    auto clock_is = [&](const char *server) { return has_members(get_json("/api/clock"), {{"server", server}}); };
    ASSERT_TRUE(eventually([&] { return clock_is("connected"); }, 30000)) << read_file(root + "/emu.out");
    int64_t at = get_json("/api/clock")["now_ms"].get<int64_t>();
    auto reboot = [&](int restarts) {
        // As the server asks for it after a factory reset.
        int fd = open((root + "/phone/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(12, write(fd, "start reboot", 12));
        close(fd);
        ASSERT_TRUE(eventually([&] {
            return has_members(get_json("/api/state"), {{"restarts", restarts}}) && clock_is("not connected");
        }, 30000));
    };
    auto advance_later = [&](const char *by) {
        return std::async(std::launch::async, [this, by] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            auto r = c.Post((std::string("/api/clock/advance?by=") + by).c_str(), "", "text/plain");
            return std::make_pair(r ? r->status : -1, r ? parsed(r->body) : Json());
        });
    };
    auto say_at_gate = [&](const std::string &word) {
        int fd = open(gate.c_str(), O_WRONLY);  // once the next start waits there
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)word.size() + 1, write(fd, (word + "\n").data(), word.size() + 1));
        close(fd);
    };

    reboot(1);
    auto answer = advance_later("1500ms");
    say_at_gate("go");
    auto [status, j] = answer.get();
    EXPECT_EQ(200, status) << j;
    EXPECT_TRUE(has_members(j, {{"now_ms", at + 1500}, {"server", "connected"}, {"advanced_ms", 1500}})) << j;

    reboot(2);
    answer = advance_later("1s");
    say_at_gate("fail");
    std::tie(status, j) = answer.get();
    EXPECT_EQ(503, status) << j;
    EXPECT_THAT(said(j.dump()), HasSubstr("the server is not connected to the phone's clock; is it running?"));
    EXPECT_TRUE(has_members(j["clock"], {{"now_ms", at + 1500}})) << j;
    ASSERT_TRUE(eventually([&] { return has_members(get_json("/api/state"), {{"server", "stopped"}}); }));
    Json refused = advance("1s", &status);
    EXPECT_EQ(503, status) << "with no server at all" << refused;
}

// The dim, the switch-off and the factory reset, through the demo
// application, on the phone's own clock: the whole of it in no real time
// to speak of (the bench measures it), and the reset to its end.
TEST_F(PhoneClock, DimSwitchOffAndFactoryResetOnThePhonesOwnClock) {
    std::string file = scenario("power", "clock: virtual\n",
                                "  - wait-text: Ready\n"
                                "  - advance: 29999ms\n"
                                "  - expect-state: {power: on, dot-current: bright, backlight: on}\n"
                                "  - advance: 1ms\n"
                                "  - expect-state: {power: on, dot-current: dim, backlight: off}\n"
                                "  - delay: 30s\n"
                                "  - expect-state: {power: off}\n"
                                "  - hold: {key: Hold, for: 300ms}\n"
                                "  - expect-text: Ready\n"
                                "  - hold: {key: Hold, for: 11s}\n"
                                "  - wait-text: Reset Success\n"
                                "  - advance: 3999ms\n"
                                "  - expect-text: Reset Success\n"
                                "  - advance: 1ms\n"
                                // The emulator reboots the phone at once, and
                                // the advance is answered by the new server;
                                // the application comes back on real time.
                                "  - wait-text: {text: Ready, timeout: 30s}\n");
    std::string phone_root = root + "/phone";
    Ran r = run(EMU_BIN, "--root " + phone_root + " --port " + std::to_string(port) + " --app " + DEMO_BIN +
                             " --scenario " + file);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 scenario: 1 passed"));
    EXPECT_THAT(r.out, HasSubstr("uisvr-emu: reboot requested"));
    std::string server = read_file(phone_root + "/uisvr.out");
    EXPECT_THAT(server, HasSubstr("time is not enough\n"));
    EXPECT_THAT(server, HasSubstr("factory reset\n"));
    EXPECT_THAT(read_file(phone_root + "/dev/syscfg"), HasSubstr("UPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"1\"\n"));
    std::string fla5 = read_file(phone_root + "/dev/fla5");
    EXPECT_EQ(std::string(fla5.size(), '\0'), fla5);
}

// The demo's own scenario, letters typed among it, on the phone's own
// clock: each letter is committed by the clock moved by the commit's time.
TEST_F(PhoneClock, TheDemosScenarioTypesItsLettersOnThePhonesOwnClock) {
    Ran r = run(EMU_BIN, "--root " + root + "/phone --port " + std::to_string(port) + " --app " + DEMO_BIN +
                             " --virtual-time --scenario " + SOURCE_DIR + "/tests/scenarios/demo.yaml");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("the phone runs on its own clock"));
    EXPECT_THAT(r.out, HasSubstr("1 scenario: 1 passed"));
}

TEST_F(PhoneClock, WhatNeedsThePhonesClockIsRefusedOnARealOneBeforeAnyKey) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string url = "--phone http://127.0.0.1:" + std::to_string(port) + " ";
    std::string asks = scenario("asks", "clock: virtual\n", "  - tap: 5\n");
    std::string moves = scenario("moves", "", "  - tap: 5\n  - advance: 1s\n");
    std::string plain = scenario("plain", "", "  - tap: 5\n");
    struct Case {
        std::string args, said;
    } cases[] = {
        {asks, asks + ":2: the scenario asks for the phone's own clock, and this phone runs on real time"},
        {moves, moves + ":4: advance 1000 ms moves the phone's clock, and this phone runs on real time"},
        {plain + " " + moves, moves + ":4: advance"},
        {"--virtual-time " + plain, "runs on real time, and --virtual-time asks for its own clock"},
    };
    for (auto &c : cases) {
        Ran r = run(UICTL_BIN, "scenario " + url + c.args);
        EXPECT_EQ(2, r.status) << c.args << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.said)) << c.args;
    }
    uiclient::Packet p;
    EXPECT_NE(1, app.read(&p, 300)) << "a key reached the application: " << p.payload;
    // A file that asks for real time is refused on the phone's own clock.
    stop();
    start({"--virtual-time"});
    Ran r = run(UICTL_BIN, "scenario " + url + scenario("real", "clock: real\n", "  - tap: 5\n"));
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr("real.yaml:2: the scenario asks for real time"));
}

// Five files on two phones, and the same five in two shards: each runs
// once, the results come in file order, and one report holds them all.
TEST_F(PhoneClock, JobsAndShardsRunEveryFileOnceWithOneReport) {
    std::vector<std::string> files;
    for (int i = 1; i <= 5; i++)
        files.push_back(scenario("f" + std::to_string(i), i % 2 ? "" : "clock: virtual\n",
                                 i == 3 ? "  - expect-state: {backlight: off}\n" : "  - expect-state: {backlight: on}\n"));
    std::string list;
    for (auto &f : files) list += " " + f;
    std::string roots = root + "/phones";
    Ran r = run(EMU_BIN, "--root " + roots + " --jobs 2 --junit " + root + "/all.xml --report " + root +
                             "/report --scenario" + list);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("5 scenario files on 2 phones\n"));
    EXPECT_THAT(r.out, HasSubstr("5 scenarios: 4 passed, 1 failed"));
    EXPECT_THAT(r.err, HasSubstr(files[2] + ":3: expect-state backlight off"));
    // In file order, each once.
    size_t at = 0;
    for (auto &f : files) {
        size_t next = r.out.find(f + ": ", at);
        EXPECT_NE(std::string::npos, next) << f << " not after the one before it in\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find(f + ": ", next + 1)) << f << " twice";
        at = next;
    }
    int failures;
    EXPECT_EQ(files, junit_files(root + "/all.xml", &failures));
    EXPECT_EQ(1, failures);
    // One report: each file's part, numbered in file order, in one index.
    std::string index = read_file(root + "/report/index.html");
    for (int i = 1; i <= 5; i++) {
        std::string part = "000" + std::to_string(i) + "-f" + std::to_string(i);
        EXPECT_EQ(0, access((root + "/report/" + part + "/result.json").c_str(), F_OK)) << part;
        EXPECT_THAT(index, HasSubstr(part)) << part;
    }
    // Each phone its own root; the even files' phone ran on its own clock.
    EXPECT_THAT(read_file(roots + "/job-1/emu.out"), Not(HasSubstr("on its own clock")));
    EXPECT_THAT(read_file(roots + "/job-2/emu.out"), HasSubstr("on its own clock")) << "the virtual files' phone";

    std::vector<std::string> sharded;
    for (int k = 1; k <= 2; k++) {
        std::string report = root + "/shard" + std::to_string(k) + ".xml";
        Ran s = run(EMU_BIN, "--root " + roots + " --shard " + std::to_string(k) + "/2 --jobs 2 --junit " + report +
                                 " --scenario" + list);
        EXPECT_EQ(k == 1 ? 0 : 1, s.status) << s.out << s.err;
        EXPECT_THAT(s.out, HasSubstr("shard " + std::to_string(k) + "/2: " + (k == 1 ? "2" : "3") + " of 5"));
        std::vector<std::string> got = junit_files(report, &failures);
        sharded.insert(sharded.end(), got.begin(), got.end());
    }
    EXPECT_EQ(files, sharded) << "the shards are the files, each once, in order";

    // uictl starts the phones itself, with the application given.
    Ran u = run(UICTL_BIN, "--root " + roots + " scenario --app " + DEMO_BIN + " --jobs 2 --junit " + root +
                               "/uictl.xml" + list);
    EXPECT_EQ(1, u.status) << u.out << u.err;
    EXPECT_THAT(u.out, HasSubstr("5 scenarios: 4 passed, 1 failed"));
    EXPECT_EQ(files, junit_files(root + "/uictl.xml", &failures));
    EXPECT_THAT(read_file(roots + "/job-2/app.out"), HasSubstr("uisvr-demo: connected"));

    for (std::string bad : {"--shard 0/2", "--shard 3/2", "--shard 1/0", "--shard x", "--jobs 0", "--jobs many"}) {
        Ran b = run(EMU_BIN, "--root " + roots + " " + bad + " --scenario" + list);
        EXPECT_EQ(2, b.status) << bad;
        EXPECT_THAT(b.err, HasSubstr(bad.substr(0, bad.find(' ')))) << bad;
    }
}

}  // namespace
