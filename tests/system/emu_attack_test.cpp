// The emulator's HTTP against clients that hold on to it: connections that
// send their request a byte now and then (with and without the token it
// asks for), and recordings asked for and abandoned.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "client_group.h"
#include "emulator.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The processor time a process has taken, in milliseconds.
int64_t cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = atoll(field.c_str());
        if (i == 15) stime = atoll(field.c_str());
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// The emulator served with and without a token: the token is checked only
// once a head is in, so slow heads must be shed before that.
class SlowHeads : public Emulator, public ::testing::WithParamInterface<bool> {
protected:
    const std::string token = "slow-heads-token";
    std::vector<std::string> args(std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"--no-server"};
        if (GetParam()) a.insert(a.end(), {"--token", token});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    httplib::Headers auth() {
        return GetParam() ? httplib::Headers{{"Authorization", "Bearer " + token}} : httplib::Headers{};
    }
    std::string head(const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               (GetParam() ? "Authorization: Bearer " + token + "\r\n" : "") + "\r\n";
    }
};

// 80 connections that each send a byte of their head now and then, more
// than the emulator serves at once: every legitimate request, each on a
// connection of its own, is still answered at once.
TEST_P(SlowHeads, LockNoClientOut) {
    start(args());
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 80; i++) {
        slow.push_back(std::make_unique<Raw>(port));
        ASSERT_GE(slow.back()->fd, 0);
        slow.back()->put("G");
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    for (int i = 0; i < 10; i++) {
        for (auto &s : slow) s->put("E");  // still sending, a byte at a time
        auto asked = Clock::now();
        auto r = client.Get("/api/state", auth());
        int64_t took = ms_since(asked);
        ASSERT_TRUE(r) << "request " << i << " not answered in " << took << " ms";
        EXPECT_EQ(200, r->status) << r->body;
        EXPECT_LT(took, 1000) << "request " << i;
    }
}

// With a short deadline (--request-timeout 2): heads and bodies that come
// a byte at a time are closed once it passes, and so is a connection that
// sends no next request; a request that is in and waits for its answer is
// not.
TEST_P(SlowHeads, AreClosedAtTheRequestTimeoutAndNothingElseIs) {
    start(args({"--request-timeout", "2"}));
    struct Slow {
        std::unique_ptr<Raw> raw;
        Clock::time_point opened;
        int64_t closed_after = -1;
        std::string trickle;
    };
    std::vector<Slow> conns;
    auto open = [&](const std::string &first, const std::string &trickle) {
        Slow s{nullptr, Clock::now(), -1, trickle};
        s.raw = std::make_unique<Raw>(port);
        ASSERT_GE(s.raw->fd, 0);
        s.raw->put(first);
        conns.push_back(std::move(s));
    };
    for (int i = 0; i < 20; i++) open("GET /api/state HTTP/1.1\r\nX-Slow: ", "a");
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A head in, with a body that comes a byte at a time.
    open("POST /api/key/tap HTTP/1.1\r\n" + host + (GetParam() ? "Authorization: Bearer " + token + "\r\n" : "") +
             "Content-Length: 1000\r\n\r\n",
         "k");
    // A request answered, and no other after it.
    Raw kept(port);
    auto kept_since = Clock::now();  // its deadline runs from its answer, which comes after this
    ASSERT_TRUE(kept.put(head("/api/state")));
    ASSERT_THAT(kept.until("}"), HasSubstr(" 200 OK"));
    // A request that waits longer than the deadline for its answer.
    Raw waiting(port);
    ASSERT_TRUE(waiting.put(head("/api/wait?text=never%20shown&timeout_ms=4000")));

    auto start = Clock::now();
    for (;;) {
        bool open_left = false;
        for (auto &c : conns) {
            if (c.closed_after >= 0) continue;
            if (c.raw->closed()) c.closed_after = ms_since(c.opened);
            else open_left = c.raw->put(c.trickle) || open_left;
        }
        if (!open_left || ms_since(start) > 15000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the attacker's pace
    }
    for (size_t i = 0; i < conns.size(); i++) {
        EXPECT_GE(conns[i].closed_after, 0) << "connection " << i << " is still open";
        // Never before the deadline, counted from the connection.
        if (conns[i].closed_after >= 0) {
            EXPECT_GE(conns[i].closed_after, 1990) << "connection " << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return kept.closed(); }, 10000));
    EXPECT_GE(ms_since(kept_since), 1990);
    std::string answer = waiting.until("}", 10000);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 408 "));
    EXPECT_THAT(answer, HasSubstr("never shown"));
    // And the emulator serves as before.
    auto r = http->Get("/api/state", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
}

INSTANTIATE_TEST_SUITE_P(Emulator, SlowHeads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "WithToken" : "NoToken"; });

// Frames that change every pixel, which is what an encoder works hardest
// at, written as the server would.
void write_noise(Driver &glcd, int n) {
    static std::mt19937 noise(1);
    std::vector<uint8_t> frame(61440);
    for (int i = 0; i < n; i++) {
        for (auto &b : frame) b = (uint8_t)(noise() & 63);
        ASSERT_EQ(61440, glcd.call(2, 0, frame));
    }
}

std::string hour_long(int port) {
    return "GET /api/recording.webp?seconds=3600&scale=4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

// Recordings asked for and left: 64 hour-long ones at the largest scale,
// their connections closed at once. None is made; a 5 s recording asked for
// next comes at once, and the emulator does nothing more.
TEST_F(Emulator, AbandonedRecordingsAreNotMade) {
    start({"--no-server"});
    Driver glcd(phone("/dev/glcd"));
    ASSERT_GE(glcd.fd, 0);
    write_noise(glcd, 60);
    {
        std::vector<std::unique_ptr<Raw>> left;
        for (int i = 0; i < 64; i++) {
            left.push_back(std::make_unique<Raw>(port));
            ASSERT_TRUE(left.back()->put(hour_long(port)));
        }
    }  // all closed at once

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    auto asked = Clock::now();
    auto r = client.Get("/api/recording.webp?seconds=5");
    int64_t took = ms_since(asked);
    ASSERT_TRUE(r) << "no recording in " << took << " ms";
    EXPECT_EQ(200, r->status) << r->body;
    EXPECT_EQ("RIFF", r->body.substr(0, 4));
    EXPECT_LT(took, 5000);
    // Nothing is left to encode.
    int64_t cpu = cpu_ms(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_ms(pid) - cpu, 300) << "still encoding";
}

// A recording being made, asked for by a client that waits for it.
class EmulatorRecordings : public Emulator {
protected:
    std::unique_ptr<Raw> first;
    int64_t cpu_before = 0;
    void SetUp() override {
        Emulator::SetUp();
        start({"--no-server"});
        Driver glcd(phone("/dev/glcd"));
        ASSERT_GE(glcd.fd, 0);
        write_noise(glcd, 400);
        cpu_before = cpu_ms(pid);
        first = std::make_unique<Raw>(port);
        ASSERT_TRUE(first->put(hour_long(port)));
        ASSERT_TRUE(eventually([&] { return cpu_ms(pid) - cpu_before > 500; }, 20000)) << "not encoding";
    }
};

// A client has two recordings made or waiting at a time; its third is
// refused, and said why.
TEST_F(EmulatorRecordings, AreMadeTwoAtATimeForAClient) {
    Raw second(port), third(port);
    ASSERT_TRUE(second.put(hour_long(port)));
    ASSERT_TRUE(third.put(hour_long(port)));
    std::string refused = third.until("}");
    EXPECT_THAT(refused, HasSubstr("HTTP/1.1 429 "));
    EXPECT_THAT(refused, HasSubstr("a client may have 2 recordings made or waiting at once"));
}

// Stopped while one is made and another waits, the emulator ends at once.
TEST_F(EmulatorRecordings, StoppingCancelsTheOneBeingMade) {
    Raw second(port);
    ASSERT_TRUE(second.put(hour_long(port)));
    auto stopped = Clock::now();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000);
    int64_t stopping = ms_since(stopped);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
    ASSERT_TRUE(ended) << "still running " << stopping << " ms after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Who a client is, for the limits each has: an address, an IPv6 one by its
// /64, and whether it is this machine's own (which is not limited).
TEST(ClientGroup, NamesTheAddressAndTellsLoopback) {
    struct Case {
        const char *address;
        const char *group;
        bool loopback;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.9.8.7", "127.9.8.7", true},
        {"128.0.0.1", "128.0.0.1", false},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:198.51.100.4", "198.51.100.4", false},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", false},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64", false},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64", false},
        {"fe80::1", "fe80::/64", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage ss{};
        if (strchr(c.address, ':')) {
            auto *a = (sockaddr_in6 *)&ss;
            a->sin6_family = AF_INET6;
            ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &a->sin6_addr));
        } else {
            auto *a = (sockaddr_in *)&ss;
            a->sin_family = AF_INET;
            ASSERT_EQ(1, inet_pton(AF_INET, c.address, &a->sin_addr));
        }
        bool loopback = !c.loopback;
        EXPECT_EQ(c.group, client_group((const sockaddr *)&ss, &loopback));
        EXPECT_EQ(c.loopback, loopback);
    }
    sockaddr un{};
    un.sa_family = AF_UNIX;
    bool loopback = true;
    EXPECT_EQ("", client_group(&un, &loopback));
    EXPECT_FALSE(loopback);
}

}  // namespace
