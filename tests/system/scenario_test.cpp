// Scenarios against the emulated phone: uictl scenario and uisvr-emu
// --scenario, their messages and exit statuses, golden screens, the JUnit
// report, and the demo's scenarios with --app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "picture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the scenario tools as shell commands and checks what a user or a build job would see: exit
// status, output, pictures and reports. A test writes a small YAML file with scenario(), runs it
// with uictl() or a command line of its own, and compares the outcome; exit_status() turns what
// system() returns into a plain status, 128 plus the signal for a killed command. Keys are checked
// from the other side, as packets an application connected to the phone reads in order. Across the
// tests 0 means passed, 1 a failed step, and 2 a run that could not begin.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Single quotes keep the test's own shell from expanding what is inside, so $UISVR_SOCKET in an
// application's command is left for the shell that runs the application. The string must hold no
// single quote itself.
std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

struct Ran {
    int status;
    std::string out, err;
};

// The pictures the API and the runner write, read and written as the tools do.
bool read_png_file(const std::string &path, Picture *p) {
    std::string why;
    return read_png(path, p, &why);
}

bool write_png_file(const std::string &path, const Picture &p) {
    std::string why;
    return write_png(path, p, &why, false);
}

class Scenarios : public Emulator {
protected:
    // A scenario file of these steps, named NAME.yaml in the test's root.
    std::string scenario(const std::string &name, const std::string &steps, const std::string &title = "") {
        std::string path = root + "/" + name + ".yaml";
        write_file(path, "name: " + (title.empty() ? name : title) + "\nsteps:\n" + steps);
        return path;
    }
    // uictl scenario against this emulator.
    Ran uictl(const std::string &args) {
        std::string cmd = std::string(UICTL_BIN) + " scenario --phone http://127.0.0.1:" + std::to_string(port) + " " +
                          args + " > " + root + "/run.out 2> " + root + "/run.err";
        // Values in braces are evaluated from left to right, so the command has ended before its
        // two output files are read. The next call overwrites both files.
        Ran r{exit_status(system(cmd.c_str())), read_file(root + "/run.out"), read_file(root + "/run.err")};
        return r;
    }
    // The keys the application has been sent, up to the first one, which
    // must come within a bounded time.
    std::string first_key(uiclient::Connection &app) {
        uiclient::Packet p;
        // Other packets are skipped, at most 50 in all, so a stream without keys cannot hold the
        // test forever. "(none)" means that a read brought no packet, "(no key)" that 50 packets
        // went by without a key. Later keys stay unread for the next call.
        for (int i = 0; i < 50; i++) {
            if (app.read(&p, 5000) != 1) return "(none)";
            if (p.type == 'K') return p.payload;
        }
        return "(no key)";
    }
    // A frame written to the display as the server would.
    void show_frame(const std::vector<uint8_t> &frame) {
        Driver glcd(phone("/dev/glcd"));
        ASSERT_GE(glcd.fd, 0);
        // 61440 is a whole frame, 160 x 128 pixels of 3 bytes; a shorter answer fails the test.
        ASSERT_EQ(61440, glcd.call(2, 0, frame));
    }
};

// Each channel runs from 8 to 55, within the 6 bits the display takes. Only red depends on the
// seed: at x = 0 it is 9 for seed 1 and 17 for seed 9, so two seeds less than 48 apart differ in
// every pixel, those of the title bar included.
std::vector<uint8_t> gradient(int seed) {
    std::vector<uint8_t> f(61440);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 160; x++) {
            uint8_t *p = &f[3 * (y * 160 + x)];
            p[0] = (uint8_t)(8 + (x + seed) % 48);
            p[1] = (uint8_t)(8 + y % 48);
            p[2] = (uint8_t)(8 + (x + y) % 48);
        }
    return f;
}

TEST_F(Scenarios, AWrongTextFailsAtItsLineWithWhatThePhoneShows) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    struct Case {
        std::string step;
        std::string message;
    } cases[] = {
        {"expect-text: Goodbye", "expect-text \"Goodbye\": expected \"Goodbye\"; the phone shows \"Extension 1001 | Hello\""},
        {"wait-text: {text: Goodbye, timeout: 300ms}",
         "wait-text \"Goodbye\": expected \"Goodbye\" within 0.3 s; the phone shows \"Extension 1001 | Hello\""},
        {"expect-text: {text: Hello, absent: true}",
         "expect-text \"Hello\" (absent): expected no \"Hello\"; the phone shows \"Extension 1001 | Hello\""},
        {"expect-text: {text: Hello, selected: true}",
         "expect-text \"Hello\" (selected): expected \"Hello\" on a selected line; the phone shows \"Extension 1001 | Hello\""},
        {"expect-state: {backlight: off, power: on}",
         "expect-state power on backlight off: expected power on, backlight off, the state is power on, backlight on (!)"},
    };
    for (auto &c : cases) {
        // The step that fails stands on line 4; the one after it never runs.
        std::string file = scenario("wrong", "  - wait-text: Hello\n  - " + c.step + "\n  - tap: 5\n");
        Ran r = uictl(file);
        EXPECT_EQ(1, r.status) << c.step << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(file + ":4: " + c.message)) << c.step;
        EXPECT_THAT(r.out, HasSubstr("FAILED")) << c.step;
        EXPECT_THAT(r.out, HasSubstr("1 scenario: 0 passed, 1 failed")) << c.step;
    }
    EXPECT_EQ(200, post("/api/key/tap?key=6"));
    EXPECT_EQ("6", first_key(app)) << "a step after a failed one ran";
    // A key held: pressed, and released after the time given.
    Ran held = uictl(scenario("hold", "  - hold: {key: 7, for: 100ms}\n"));
    EXPECT_EQ(0, held.status) << held.err;
    EXPECT_EQ("7", first_key(app));

    // The selection of a menu: marked in the text, waited for, checked.
    app.menu("<ZMain menu\n<Z<R1 Call log\n<Z2 Settings");
    ASSERT_TRUE(eventually([&] { return shown().find("2 Settings") != std::string::npos; }));
    Json text = get_json("/api/text");
    EXPECT_TRUE(has_line(text, {{"text", "1 Call log"}, {"font", "ProFont6x11"}, {"x", 0}, {"y", 42}, {"selected", true}}));
    EXPECT_TRUE(has_line(text, {{"text", "2 Settings"}, {"font", "ProFont6x11"}, {"x", 0}, {"y", 53}, {"selected", false}}));
    std::string menu = scenario("menu",
                                "  - wait-text: {text: 1 Call, selected: true}\n"
                                "  - expect-text: {text: 2 Settings, selected: true, absent: true}\n"
                                "  - expect-text: 2 Settings\n");
    Ran r = uictl(menu);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 scenario: 1 passed, 0 failed"));
    auto w = http->Get("/api/wait?text=2%20Settings&selected=1&timeout_ms=100");
    ASSERT_TRUE(w);
    EXPECT_EQ(408, w->status);
    EXPECT_THAT(said(w->body), HasSubstr("did not show \"2 Settings\" on a selected line"));
}

TEST_F(Scenarios, AFileThatDoesNotLoadExitsTwoBeforeAnyKey) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    // Every file presses 5 first: had anything run, the application would
    // have it.
    struct Case {
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"steps:\n  - tap: 5\n  - tapp: 6\n", 3, "no step is called tapp; the steps are tap, press, release, hold"},
        {"steps:\n  - tap: 5\n  - wait-text: {text: Ready, timout: 2s}\n", 3, "wait-text has no field timout; its fields are text, timeout or selected"},
        {"steps:\n  - tap: 5\n  - delay: 500\n", 3, "delay's for is a duration with its unit, as 500ms, 2s or 1min, not 500"},
        {"steps:\n  - tap: 5\n  - wait-text: {text: Ready, timeout: 2m}\n", 3, "wait-text's timeout is a duration with its unit"},
        {"steps:\n  - tap: 5\n  - wait-text: {text: Ready, timeout: 61s}\n", 3, "wait-text's timeout is at most 60s"},
        {"steps:\n  - tap: 5\n  - tap: Hash\n", 3, "the phone has no key Hash; its keys are W/Menu"},
        {"steps:\n  - tap: 5\n  - tap: 6\n    delay: 1s\n", 3, "a step is one of tap, press"},
        {"steps:\n  - tap: 5\n  - expect-state: on\n", 3, "expect-state takes a map of power, dot-current or backlight"},
        {"steps:\n  - tap: 5\n  - expect-state: {power: dim}\n", 3, "expect-state's power is on or off, not dim"},
        {"steps:\n  - tap: 5\n  - hold: OK\n", 3, "hold needs its for"},
        {"steps:\n  - tap: 5\n  - tap: #\n", 3, "tap needs its key (YAML reads a bare # as a comment: write \"#\""},
        {"steps:\n  - tap: 5\n  - expect-screen: {golden: a.png, region: [150, 0, 20, 10]}\n", 3,
         "the region 150, 0, 20 x 10 is not within the display's 160 x 128 pixels"},
        {"steps:\n  - tap: 5\n  - expect-screen: {golden: a.png, tolerance: 300}\n", 3,
         "expect-screen's tolerance is a whole number from 0 to 255, not 300"},
        {"steps:\n  - tap: 5\n  - expect-screen: {golden: a.png, mask: [0, 0, 10, 10]}\n", 3,
         "mask is a list of rectangles, as [[0, 0, 40, 18]]"},
        {"steps:\n  - tap: 5\n  - expect-screen: {golden: a.png, mask: [[0, 0, 10, 200]]}\n", 3,
         "the mask 0, 0, 10 x 200 is not within the display's 160 x 128 pixels"},
        {"steps:\n  - tap: 5\n  - expect-screen: {golden: a.png, max-diff-ratio: 1.5}\n", 3,
         "expect-screen's max-diff-ratio is a share of the pixels compared, from 0 to 1"},
        {"steps:\n  - tap: 5\n  - expect-screen: ../idle\n", 3, "expect-screen's golden is a PNG file (NAME.png) or a name"},
        {"name: x\nstep:\n  - tap: 5\n", 2, "a scenario has a name, a clock and steps, not step"},
        {"steps: [\n  - tap: 5\n", 2, "not YAML"},
        {"name: Steps forgotten\n", 1, "the scenario has no steps"},
        {"name: x\nsteps:\n", 2, "steps is a list"},
        {"steps:\n  - tap: 5\n  - wait-text: \"Calling\\n1001\"\n", 3,
         "wait-text's text is matched within one line, and this one holds a line feed"},
        // What its entry cannot type.
        {"steps:\n  - tap: 5\n  - type: {text: abc, entry: dtmf}\n", 3,
         "type \"abc\": cannot type 'a': digit entry has 0-9, * and #"},
        {"steps:\n  - tap: 5\n  - type: \"Caf\\xe9\"\n", 3, "type \"Caf\xc3\xa9\": cannot type \\xc3: letter entry has"},
        {"steps:\n  - tap: 5\n  - type: {text: \"1\\t2\", entry: alphabet}\n", 3, "type \"1\t2\": cannot type \\x09: letter entry"},
        {"steps:\n  - tap: 5\n  - type: 12345678901234567890123456789012345678901234567890123456789012345\n", 3,
         "type \"12345678901234567890123456789012345678901234567890123456789012345\": text must be 1 to 64 characters"},
    };
    for (auto &c : cases) {
        std::string file = root + "/bad.yaml";
        write_file(file, c.text);
        Ran r = uictl(file);
        EXPECT_EQ(2, r.status) << c.text << r.err;
        EXPECT_THAT(r.err, HasSubstr(file + ":" + std::to_string(c.line) + ": " + c.message)) << c.text;
        EXPECT_THAT(r.out, Not(HasSubstr("passed"))) << c.text;
    }
    // A good file with a bad one: neither runs.
    std::string good = scenario("good", "  - tap: 5\n");
    write_file(root + "/bad.yaml", "steps:\n  - press: 5\n  - release: 5\n  - relase: 5\n");
    Ran r = uictl(good + " " + root + "/bad.yaml");
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr(root + "/bad.yaml:4: no step is called relase"));
    EXPECT_EQ(200, post("/api/key/tap?key=6"));
    EXPECT_EQ("6", first_key(app)) << "a key was pressed by a scenario that did not load";
    // No phone answers.
    std::string cmd = std::string(UICTL_BIN) + " scenario --phone http://127.0.0.1:1 " + good + " 2> " + root + "/err";
    EXPECT_EQ(2, exit_status(system(cmd.c_str())));
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("no phone answers at http://127.0.0.1:1"));
    // The page's address as the emulator prints it, with its slash; an
    // address with a path is refused before anything runs.
    cmd = std::string(UICTL_BIN) + " scenario --phone http://127.0.0.1:" + std::to_string(port) + "/ " + good + " > " +
          root + "/out 2>&1";
    EXPECT_EQ(0, exit_status(system(cmd.c_str()))) << read_file(root + "/out");
    EXPECT_EQ("5", first_key(app));
    cmd = std::string(UICTL_BIN) + " scenario --phone http://127.0.0.1:" + std::to_string(port) + "/api " + good +
          " 2> " + root + "/err";
    EXPECT_EQ(2, exit_status(system(cmd.c_str())));
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("--phone takes the phone's address, as http://127.0.0.1:8160, not "
                                                    "http://127.0.0.1:" + std::to_string(port) + "/api"));
    // The emulator says where it is to uictl --root.
    cmd = std::string(UICTL_BIN) + " --root " + phone("") + " scenario " + good + " > " + root + "/out 2>&1";
    EXPECT_EQ(0, exit_status(system(cmd.c_str()))) << read_file(root + "/out");
    EXPECT_EQ("5", first_key(app));
}

// A golden that differs from the display in one pixel by delta, and a
// comparison with a tolerance, pixels that may differ, and a region.
struct OnePixel {
    // delta is added to one channel of one pixel, tolerance is the largest difference that still
    // counts as equal, and pixels is how many may go beyond it. With tolerance 4, a delta of 4
    // passes and 5 fails, unless pixels is 1.
    int delta, tolerance, pixels;
    // Written into the YAML as it stands, so it is either a name, such as title, or a list [x, y,
    // width, height].
    std::string region;
    int status;
};
void PrintTo(const OnePixel &c, std::ostream *os) {
    *os << "delta " << c.delta << " tolerance " << c.tolerance << " pixels " << c.pixels << " region " << c.region;
}

class GoldenOfTheDisplay : public Scenarios {
protected:
    // The display's picture, kept as the golden.
    std::string golden;
    // The golden as first decoded. Tests change copies of it and write those over the golden file,
    // while the display goes on showing this picture.
    Picture base;
    // No server runs, so nothing but the test's own frame reaches the display. A failed ASSERT
    // leaves only this helper, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // otherwise they would go on with an empty picture.
    void show_and_keep() {
        start({"--no-server"});
        show_frame(gradient(0));
        golden = root + "/golden.png";
        ASSERT_TRUE(write_file(golden, get("/api/frame.png")));
        ASSERT_TRUE(read_png_file(golden, &base));
    }
};

class AGoldenThatDiffersByOnePixel : public GoldenOfTheDisplay, public ::testing::WithParamInterface<OnePixel> {};

TEST_P(AGoldenThatDiffersByOnePixel, FailsOnlyBeyondTheTolerance) {
    const OnePixel &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(show_and_keep());
    const int X = 37, Y = 50;  // below the title bar, no notify bar on this frame
    std::string what = ::testing::PrintToString(c);
    Picture g = base;
    // The golden is changed and not the display. At y = 50 the gradient's green is 8 + 50 % 48 =
    // 10, far enough from both ends of the range that adding or taking away 5 does not wrap round.
    g.at(X, Y)[1] = (uint8_t)(g.at(X, Y)[1] + c.delta);
    ASSERT_TRUE(write_png_file(golden, g));
    // Compared once: the display does not change here.
    std::string file = scenario("screen", "  - expect-screen: {golden: golden.png, region: " + c.region +
                                              ", tolerance: " + std::to_string(c.tolerance) + ", pixels: " +
                                              std::to_string(c.pixels) + ", timeout: 0s}\n");
    Ran r = uictl(file);
    EXPECT_EQ(c.status, r.status) << what << "\n" << r.err;
    if (c.status == 0) {
        // A comparison that passes leaves no diff picture behind. The remaining checks are for
        // failures only, hence the return.
        EXPECT_NE(0, access((root + "/golden.diff.png").c_str(), F_OK)) << what;
        return;
    }
    EXPECT_THAT(r.err, HasSubstr(file + ":3: expect-screen golden.png")) << what;
    // Where the pixel is, and by how much it differs.
    EXPECT_THAT(r.err, HasSubstr("; 1 do, in 37, 50, 1 x 1, by up to " + std::to_string(abs(c.delta)) +
                                 "; the phone shows \"\""))
        << what;
    // Beside the golden: the actual picture, and a diff that marks that pixel alone.
    Picture actual, diff;
    ASSERT_TRUE(read_png_file(root + "/golden.actual.png", &actual)) << what;
    // The actual picture must be what the display shows, without the pixel changed in the golden.
    EXPECT_EQ(base.rgba, actual.rgba) << what;
    ASSERT_TRUE(read_png_file(root + "/golden.diff.png", &diff)) << what;
    // Collects the pixels painted 255, 0, 255. The gradient itself has no such colour, as its red
    // stays below the full value and its green never reaches 0, so what is found here was marked
    // by the comparison.
    std::vector<std::pair<int, int>> marked;
    for (int y = 0; y < diff.h; y++)
        for (int x = 0; x < diff.w; x++)
            if (diff.at(x, y)[0] == 255 && diff.at(x, y)[1] == 0 && diff.at(x, y)[2] == 255) marked.push_back({x, y});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{X, Y}}), marked) << what;
    EXPECT_THAT(r.err, HasSubstr(root + "/golden.diff.png")) << what;
}

// The changed pixel is at 37, 50. The title bar is 18 rows high and does not reach it. [30, 40,
// 20, 20] covers x 30 to 49 and y 40 to 59 and so holds it, while [0, 0, 37, 128] ends at x = 36,
// one column short. A difference outside the region must not fail the step.
INSTANTIATE_TEST_SUITE_P(Scenarios, AGoldenThatDiffersByOnePixel,
                         ::testing::Values(OnePixel{5, 4, 0, "whole", 1}, OnePixel{4, 4, 0, "whole", 0},
                                           OnePixel{-5, 4, 0, "whole", 1}, OnePixel{5, 4, 1, "whole", 0},
                                           OnePixel{1, 0, 0, "whole", 1}, OnePixel{5, 4, 0, "title", 0},
                                           OnePixel{5, 4, 0, "content", 1}, OnePixel{5, 4, 0, "[30, 40, 20, 20]", 1},
                                           OnePixel{5, 4, 0, "[0, 0, 37, 128]", 0}));

// A golden that differs from the display in two pixels, and what masks
// and ratios let pass.
struct TwoPixels {
    std::string fields;
    int status;
    std::string said;  // on a failure
};
void PrintTo(const TwoPixels &c, std::ostream *os) { *os << c.fields; }

class AGoldenThatDiffersByTwoPixels : public GoldenOfTheDisplay, public ::testing::WithParamInterface<TwoPixels> {};

TEST_P(AGoldenThatDiffersByTwoPixels, PassesWhereMasksAndRatiosAllow) {
    const TwoPixels &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(show_and_keep());
    Picture g = base;
    g.at(37, 50)[0] ^= 0x40;
    g.at(100, 60)[2] ^= 0x40;
    ASSERT_TRUE(write_png_file(golden, g));
    std::string file = scenario("masked", "  - expect-screen: {golden: golden.png, timeout: 0s" + c.fields + "}\n");
    Ran r = uictl(file);
    EXPECT_EQ(c.status, r.status) << c.fields << "\n" << r.err;
    if (c.status) {
        EXPECT_THAT(r.err, HasSubstr(c.said)) << c.fields;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, AGoldenThatDiffersByTwoPixels,
    ::testing::Values(
        TwoPixels{"", 1, "expected at most 0 pixels of 0, 0, 160 x 128 (whole) to differ"},
        // A mask over one of them leaves the other.
        TwoPixels{", mask: [[30, 45, 10, 10]]", 1, "(whole, 1 masked) to differ from " /* then: */ },
        TwoPixels{", mask: [[30, 45, 10, 10]], pixels: 1", 0, ""},
        TwoPixels{", mask: [[30, 45, 10, 10], {x: 100, y: 60, w: 1, h: 1}]", 0, ""},
        // Of 20480 pixels, 0.0001 allows 2, 0.00005 one.
        TwoPixels{", max-diff-ratio: 0.0001", 0, ""},
        TwoPixels{", max-diff-ratio: 0.00005", 1,
                  "expected at most 1 pixel (max-diff-ratio 5e-05 of 20480 compared) of 0, 0, 160 x 128"},
        // Both given: both hold.
        TwoPixels{", max-diff-ratio: 0.00005, pixels: 5", 1, "2 do, in 37, 50, 64 x 11"},
        TwoPixels{", max-diff-ratio: 0.001, pixels: 1", 1, "expected at most 1 pixel (max-diff-ratio"},
        // The ratio is of the pixels compared: of a region's 4800, 0.0003 allows one, 0.0005 two.
        TwoPixels{", region: [0, 40, 160, 30], max-diff-ratio: 0.0003", 1, "expected at most 1 pixel (max-diff-ratio 0.0003 of 4800"},
        TwoPixels{", region: [0, 40, 160, 30], max-diff-ratio: 0.0005", 0, ""},
        // A mask leaves the pixels under it out of the count too: 2400 of them, one differing.
        TwoPixels{", region: [0, 40, 160, 30], mask: [[0, 40, 160, 15]], max-diff-ratio: 0.0005", 0, ""},
        TwoPixels{", region: [0, 40, 160, 30], mask: [[0, 40, 160, 15]], max-diff-ratio: 0.0003", 1,
                  "expected at most 0 pixels (max-diff-ratio 0.0003 of 2400 compared)"}));

// expect-screen NAME: the golden beside the scenario, in SCENARIO-snapshots/;
// --update writes the missing and the changed ones only, and lists them.
TEST_F(GoldenOfTheDisplay, NamedGoldensAndWhatUpdateWrites) {
    ASSERT_NO_FATAL_FAILURE(show_and_keep());
    std::string file = scenario("named", "  - expect-screen: idle\n  - expect-screen: {golden: top, region: title}\n");
    std::string idle = root + "/named-snapshots/idle.png", top = root + "/named-snapshots/top.png";
    Ran r = uictl(file);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr(file + ":3: expect-screen idle (whole): the golden " + idle + " does not read"));
    r = uictl("--update " + file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("--update wrote 2 goldens:\n  " + idle + " (it was missing)\n  " + top + " (it was missing)\n"));
    Picture written;
    ASSERT_TRUE(read_png_file(idle, &written));
    EXPECT_EQ(base.rgba, written.rgba);
    r = uictl(file);
    EXPECT_EQ(0, r.status) << r.err;
    // Nothing changed: nothing written.
    std::string top_before = read_file(top);
    ASSERT_TRUE(write_file(top, "not a picture any more"));
    ASSERT_TRUE(write_png_file(top, base));
    top_before = read_file(top);
    r = uictl("--update " + file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("--update wrote no golden: each one matches the phone"));
    EXPECT_EQ(top_before, read_file(top));
    // A pixel below the title bar changed: idle is written again, top (the title alone) is not.
    Picture g = base;
    g.at(80, 90)[1] ^= 0x20;
    ASSERT_TRUE(write_png_file(idle, g));
    r = uictl("--update " + file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("--update wrote 1 golden:\n  " + idle + " (1 pixel differed)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("wrote " + top)));
    EXPECT_EQ(top_before, read_file(top));
    ASSERT_TRUE(read_png_file(idle, &written));
    EXPECT_EQ(base.rgba, written.rgba);
}

TEST_F(GoldenOfTheDisplay, ARegionNotOnTheGoldenAndArtifactsElsewhere) {
    ASSERT_NO_FATAL_FAILURE(show_and_keep());
    // A region that is not on the golden.
    ASSERT_TRUE(write_png_file(golden, base));
    Ran r = uictl(scenario("notify", "  - expect-screen: {golden: golden.png, region: notify}\n"));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("the golden picture has no notify bar"));
    // With --artifacts the pictures and a recording of the failure go there.
    Picture g = base;
    g.at(0, 0)[0] ^= 0x80;
    g.at(150, 100)[2] ^= 0x08;
    ASSERT_TRUE(write_png_file(golden, g));
    r = uictl("--artifacts " + root + "/art " + scenario("screen", "  - expect-screen: golden.png\n"));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("; 2 do, in 0, 0, 151 x 101, by up to 128;"));
    for (const char *f : {"/art/screen/golden.actual.png", "/art/screen/golden.diff.png", "/art/screen/failure.webp"})
        EXPECT_EQ(0, access((root + f).c_str(), F_OK)) << f << "\n" << r.err;
    EXPECT_EQ("RIFF", read_file(root + "/art/screen/failure.webp").substr(0, 4));
}

TEST_F(Scenarios, UpdateMakesAGoldenThatThenPasses) {
    start({"--no-server"});
    show_frame(gradient(1));
    std::string file = scenario("update", "  - screenshot: shots/now.png\n  - expect-screen: {golden: goldens/idle.png, region: title}\n");
    Ran r = uictl(file);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr(file + ":4: expect-screen goldens/idle.png (title): the golden " + root +
                                 "/goldens/idle.png does not read"));
    EXPECT_THAT(r.err, HasSubstr("--update writes it"));
    r = uictl("--update " + file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("wrote " + root + "/goldens/idle.png (it was missing)"));
    Picture shot, golden;
    ASSERT_TRUE(read_png_file(root + "/shots/now.png", &shot));
    ASSERT_TRUE(read_png_file(root + "/goldens/idle.png", &golden));
    EXPECT_EQ(shot.rgba, golden.rgba);
    r = uictl(file);
    EXPECT_EQ(0, r.status) << r.err;
    // The title bar changes: the golden sees it.
    show_frame(gradient(9));
    r = uictl(file);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("0, 0, 160 x 18 (title)"));
}

// --grep picks scenarios by name; one that matches none, or a pattern
// that is none, runs nothing.
TEST_F(Scenarios, GrepRunsTheScenariosWhoseNameMatches) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string one = scenario("one", "  - tap: 1\n", "Dial one"), two = scenario("two", "  - tap: 2\n", "dial two"),
                menu = scenario("menu", "  - tap: 3\n", "Menu");
    Ran r = uictl("--grep '^dial' " + one + " " + menu + " " + two);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("2 scenarios: 2 passed, 0 failed"));
    EXPECT_THAT(r.out, Not(HasSubstr("Menu")));
    EXPECT_EQ("1", first_key(app));
    EXPECT_EQ("2", first_key(app));
    struct Case {
        std::string pattern, said;
    } cases[] = {
        {"'^call'", "no scenario's name matches --grep ^call; their names are \"Dial one\", \"Menu\""},
        {"'(dial'", "--grep (dial: "},
    };
    for (auto &c : cases) {
        r = uictl("--grep " + c.pattern + " " + one + " " + menu);
        EXPECT_EQ(2, r.status) << c.pattern;
        EXPECT_THAT(r.err, HasSubstr(c.said)) << c.pattern;
    }
    EXPECT_EQ(200, post("/api/key/tap?key=6"));
    EXPECT_EQ("6", first_key(app)) << "a scenario ran that --grep left out";
}

// --timeout bounds the whole run: the step it passes in fails at once,
// whatever the step would wait, the rest are not run, and the status is 3.
TEST_F(Scenarios, TheWholeRunsTimeoutEndsItWithStatusThree) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string waits = scenario("waits", "  - expect-text: Hello\n  - wait-text: {text: Never, timeout: 60s}\n", "Waits");
    std::string after = scenario("after", "  - tap: 5\n", "After");
    std::string delays = scenario("delays", "  - delay: 30min\n", "Delays");
    for (const std::string &first : {waits + ":4: wait-text", delays + ":3: delay"}) {
        std::string file = first.substr(0, first.find(':'));
        Ran r = uictl("--timeout 1s --junit " + root + "/j.xml " + file + " " + after);
        EXPECT_EQ(3, r.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(first)) << first;
        EXPECT_THAT(r.err, HasSubstr("the run's --timeout of 1 s passed")) << first;
        EXPECT_THAT(r.out, HasSubstr("2 scenarios: 0 passed, 1 failed, 1 not run: the run's --timeout of 1 s passed"));
        std::string j = read_file(root + "/j.xml");
        EXPECT_THAT(j, HasSubstr("skipped=\"1\""));
        EXPECT_THAT(j, HasSubstr("name=\"After\" file=\"" + after + "\" time=\"0.000\">\n      <skipped message=\"not run"));
    }
    EXPECT_EQ(200, post("/api/key/tap?key=6"));
    EXPECT_EQ("6", first_key(app)) << "a scenario ran after the timeout";
    for (const char *bad : {"5", "0s", "soon"}) {
        Ran r = uictl(std::string("--timeout ") + bad + " " + after);
        EXPECT_EQ(2, r.status) << bad;
        EXPECT_THAT(r.err, HasSubstr("--timeout takes the whole run's time with its unit, as 90s or 10min")) << bad;
    }
    // uisvr-emu counts the phone's start-up in, and ends as uictl does.
    stop();
    std::string never = scenario("never", "  - wait-text: {text: Never, timeout: 60s}\n");
    std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone-t --port " + std::to_string(port) +
                      " --scenario " + never + " --timeout 2s > " + root + "/emu.out 2>&1";
    EXPECT_EQ(3, exit_status(system(cmd.c_str()))) << read_file(root + "/emu.out");
    EXPECT_THAT(read_file(root + "/emu.out"), HasSubstr("the run's --timeout of 2 s passed"));
}

// --retries: a failed scenario runs again; one that then passes is flaky,
// in the summary and in JUnit. uisvr-emu starts the application afresh for
// a retry; this one shows "Starting" the first time it runs.
TEST_F(Scenarios, ARetryThatPassesIsFlaky) {
    std::string starts = scenario("starts", "  - wait-text: {text: Ready, timeout: 1s}\n", "Ready once started");
    std::string never = scenario("never", "  - expect-text: Goodbye\n", "Never");
    std::string app = "if [ -e \"$UISVR_ROOT/started\" ]; then exec " + std::string(DEMO_BIN) +
                      "; fi; touch \"$UISVR_ROOT/started\"; exec " + UICTL_BIN + " text \"disp\\n<MStarting\\n\"";
    std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone-r --port " + std::to_string(port) + " --app " +
                      in_quotes(app) + " --scenario " + starts + " " + never + " --retries 2 --junit " + root +
                      "/j.xml > " + root + "/emu.out 2>&1";
    EXPECT_EQ(1, exit_status(system(cmd.c_str())));
    std::string said = read_file(root + "/emu.out");
    EXPECT_THAT(said, HasSubstr(starts + ":3: wait-text \"Ready\": expected \"Ready\" within 1 s; the phone shows \"Extension 1001 | Starting\""));
    EXPECT_THAT(said, HasSubstr("  failed; again (retry 1 of 2)\nuisvr-emu: the application starts again for the retry\n"));
    EXPECT_THAT(said, HasSubstr("  flaky: passed on retry 1"));
    EXPECT_THAT(said, HasSubstr("  failed; again (retry 2 of 2)"));
    EXPECT_THAT(said, HasSubstr("2 scenarios: 0 passed, 1 flaky, 1 failed"));
    std::string j = read_file(root + "/j.xml");
    EXPECT_THAT(j, HasSubstr("tests=\"2\" failures=\"1\""));
    // The flaky one passed, with its failed attempt; the other failed three times.
    size_t flaky = j.find("name=\"Ready once started\""), other = j.find("name=\"Never\"");
    ASSERT_NE(std::string::npos, flaky);
    ASSERT_NE(std::string::npos, other);
    std::string first = j.substr(flaky, other - flaky), second = j.substr(other);
    EXPECT_THAT(first, HasSubstr("<flakyFailure message=\"" + starts + ":3: wait-text"));
    EXPECT_THAT(first, Not(HasSubstr("<failure")));
    auto count = [](const std::string &in, const std::string &what) {
        size_t n = 0;
        for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(2u, count(second, "<rerunFailure message=\"" + never + ":3: expect-text"));
    EXPECT_EQ(1u, count(second, "<failure message=\"" + never + ":3: expect-text"));
    for (const char *bad : {"-1", "11", "x"}) {
        Ran r = uictl(std::string("--retries ") + bad + " " + never);
        EXPECT_EQ(2, r.status) << bad;
        EXPECT_THAT(r.err, HasSubstr("--retries takes a number from 0 to 10")) << bad;
    }
}

// The data of a report's page: what it shows.
Json report_data(const std::string &index_html) {
    const std::string open = "<script id=\"data\" type=\"application/json\">";
    size_t from = index_html.find(open), to = index_html.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos) return Json();
    return parsed(index_html.substr(from + open.size(), to - from - open.size()));
}

// --report DIR: a folder a scenario, with its steps and their pictures, and
// DIR/index.html made from the folders; uictl report makes it again from
// the folders of several runs gathered into one directory.
TEST_F(Scenarios, TheReportIsMadeFromEachScenariosFolder) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    // The steps are marked on the recording where it shows them: a still
    // display shows 2 s at most, however long it stood.
    Ran still = uictl("--report " + root + "/still " + scenario("still", "  - delay: 3s\n  - expect-text: Hello\n"));
    EXPECT_EQ(0, still.status) << still.err;
    Json marked = parsed(read_file(root + "/still/0001-still/result.json"))["attempts"][0];
    ASSERT_EQ(2u, marked["steps"].size()) << marked.dump(1);
    Json delay = marked["steps"][0], check = marked["steps"][1];
    EXPECT_GE(delay.value("seconds", 0.0), 2.9);
    EXPECT_NEAR(0.0, delay.value("mark", -1.0), 0.001);
    EXPECT_NEAR(2.0, delay.value("mark_end", -1.0), 0.001) << delay.dump();
    EXPECT_NEAR(2.0, check.value("mark", -1.0), 0.001) << check.dump();
    EXPECT_GE(marked.value("recording_seconds", 0.0), check.value("mark_end", 99.0));
    std::string pass = scenario("pass", "  - expect-text: Hello\n", "Hello </script> is shown");
    std::string fail = scenario("fail", "  - tap: 5\n  - expect-text: Goodbye\n  - tap: 6\n", "Goodbye");
    std::string dir = root + "/report";
    Ran r = uictl("--report " + dir + " " + pass + " " + fail);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("report: " + dir + "/index.html"));
    Json part = parsed(read_file(dir + "/0002-fail/result.json"));
    EXPECT_TRUE(has_members(part, {{"order", 1}, {"file", fail}, {"name", "Goodbye"}, {"status", "failed"}}));
    ASSERT_TRUE(part["attempts"].is_array() && part["attempts"].size() == 1) << part.dump(1);
    Json steps = part["attempts"][0]["steps"];
    ASSERT_EQ(3u, steps.size());
    EXPECT_TRUE(has_members(steps[0], {{"line", 3}, {"step", "tap 5"}, {"status", "passed"}}));
    EXPECT_TRUE(has_members(steps[1], {{"line", 4}, {"step", "expect-text \"Goodbye\""}, {"status", "failed"},
                                       {"why", "expected \"Goodbye\"; the phone shows \"Extension 1001 | Hello\""}}));
    EXPECT_TRUE(has_members(steps[2], {{"line", 5}, {"status", "not run"}, {"screen", nullptr}}));
    // Each step that ran left the display as it ended, and the attempt its recording.
    for (int i = 0; i < 2; i++) {
        Picture p;
        ASSERT_TRUE(steps[i]["screen"].is_string()) << steps[i].dump();
        EXPECT_TRUE(read_png_file(dir + "/0002-fail/" + steps[i]["screen"].get<std::string>(), &p));
        EXPECT_EQ(160, p.w);
    }
    EXPECT_EQ("RIFF", read_file(dir + "/0002-fail/" + part["attempts"][0].value("recording", "")).substr(0, 4));
    EXPECT_EQ("5", first_key(app));
    // The page has both, in file order; nothing in the data closes its script early.
    Json data = report_data(read_file(dir + "/index.html"));
    ASSERT_TRUE(data.contains("scenarios")) << read_file(dir + "/index.html").substr(0, 200);
    ASSERT_EQ(2u, data["scenarios"].size());
    EXPECT_EQ("Hello </script> is shown", data["scenarios"][0].value("name", ""));
    EXPECT_EQ("0001-pass", data["scenarios"][0].value("dir", ""));
    EXPECT_EQ("0002-fail", data["scenarios"][1].value("dir", ""));

    // A new run into it leaves its own folders alone; what is not a report's stays.
    write_file(dir + "/notes.txt", "mine");
    r = uictl("--report " + dir + " " + pass);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(0, access((dir + "/0002-fail").c_str(), F_OK));
    EXPECT_EQ("mine", read_file(dir + "/notes.txt"));
    // Another run's folders gathered in: one report of both.
    std::string other = scenario("other", "  - expect-text: Hello\n", "Other");
    r = uictl("--report " + root + "/report2 " + other);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, rename((root + "/report2/0001-other").c_str(), (dir + "/0002-other").c_str()));
    std::string cmd = std::string(UICTL_BIN) + " report " + dir + " > " + root + "/out 2>&1";
    EXPECT_EQ(0, exit_status(system(cmd.c_str()))) << read_file(root + "/out");
    data = report_data(read_file(dir + "/index.html"));
    ASSERT_EQ(2u, data["scenarios"].size()) << data.dump(1);
    EXPECT_EQ("0001-pass", data["scenarios"][0].value("dir", ""));
    EXPECT_EQ("Other", data["scenarios"][1].value("name", ""));
    cmd = std::string(UICTL_BIN) + " report " + root + "/report2 2> " + root + "/err";
    EXPECT_EQ(1, exit_status(system(cmd.c_str())));
    EXPECT_THAT(read_file(root + "/err"), HasSubstr("no scenario's folder (NNNN-NAME/result.json) in " + root + "/report2"));
}

// Runs a python3 program on the report and returns what it prints.
std::string junit_summary(const std::string &path) {
    // The program stands in single quotes for the shell, so its own strings use double quotes
    // only. Errors go to the same text file as the output, so a report that does not parse shows
    // up as a non-zero first line followed by Python's message.
    std::string cmd = "python3 -c '\n"
                      "import sys, xml.etree.ElementTree as ET\n"
                      "s = ET.parse(sys.argv[1]).getroot().find(\"testsuite\")\n"
                      "print(s.get(\"tests\"), s.get(\"failures\"))\n"
                      "for c in s.findall(\"testcase\"):\n"
                      "    f = c.find(\"failure\")\n"
                      "    print(c.get(\"name\"), \"|\", f.get(\"message\") if f is not None else \"passed\")\n"
                      "    o = c.find(\"system-out\")\n"
                      "    if o is not None: print(o.text.strip())\n"
                      "' " + path + " > " + path + ".txt 2>&1";
    int st = system(cmd.c_str());
    return std::to_string(exit_status(st)) + "\n" + read_file(path + ".txt");
}

TEST_F(Scenarios, TheJUnitReportParsesAndNamesTheFailure) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string pass = scenario("pass", "  - expect-text: Hello\n", "Hello is shown");
    std::string fail = scenario("fail", "  - expect-text: Hello\n  - expect-text: Goodbye\n", "Goodbye & <farewell>");
    Ran r = uictl("--junit " + root + "/report/junit.xml --artifacts " + root + "/art " + pass + " " + fail);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("2 scenarios: 1 passed, 1 failed"));
    std::string s = junit_summary(root + "/report/junit.xml");
    EXPECT_THAT(s, HasSubstr("0\n2 1\n"));
    EXPECT_THAT(s, HasSubstr("Hello is shown | passed\n"));
    EXPECT_THAT(s, HasSubstr("Goodbye & <farewell> | " + fail + ":4: expect-text \"Goodbye\": expected \"Goodbye\""));
    EXPECT_THAT(s, HasSubstr("[[ATTACHMENT|" + root + "/art/fail/failure.webp]]"));
}

// A phone that asks for a token is shown it: by uictl from UISVR_EMU_TOKEN,
// by uisvr-emu --scenario its own (made for an address other machines reach).
TEST_F(Scenarios, AScenarioShowsThePhonesToken) {
    std::string file = scenario("lit", "  - expect-state: {backlight: on}\n");
    start({"--token", "scenario-token"});
    ASSERT_TRUE(eventually([&] {
        auto r = http->Get("/api/state", {{"Authorization", "Bearer scenario-token"}});
        return r && has_members(parsed(r->body), {{"backlight", "on"}});
    }));
    Ran without = uictl(file);
    EXPECT_NE(0, without.status);
    // What the phone said, not a bare status.
    EXPECT_THAT(without.err, HasSubstr("refused the run (401): this emulator serves other machines too"));
    EXPECT_THAT(without.err, HasSubstr("UISVR_EMU_TOKEN"));
    setenv("UISVR_EMU_TOKEN", "scenario-token", 1);
    Ran with = uictl(file);
    unsetenv("UISVR_EMU_TOKEN");
    EXPECT_EQ(0, with.status) << with.out << with.err;
    stop();
    std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone-t --port " + std::to_string(port) +
                      " --bind 0.0.0.0 --scenario " + file + " > " + root + "/emu.out 2>&1";
    EXPECT_EQ(0, exit_status(system(cmd.c_str()))) << read_file(root + "/emu.out");
    EXPECT_THAT(read_file(root + "/emu.out"), HasSubstr("1 scenario: 1 passed"));
}

// A server whose backlight comes a second after its first frame: the run
// starts once the server has started, not at its first frame.
TEST_F(Scenarios, TheRunWaitsForTheServersStartUp) {
    std::string server = root + "/slow-server";
    // The script plays the server: it listens, writes one black frame, and a second later sends
    // one request to the gpio driver. Each message is a header of three little-endian 32-bit
    // numbers, the last being the payload's length, then the payload. call() returns its socket
    // and the script keeps it in a variable, since Python would otherwise close the connection.
    // The long sleep at the end keeps the script alive during the run.
    write_file(server,
               "#!/usr/bin/env python3\n"
               "import socket, struct, sys, time\n"
               "root = sys.argv[sys.argv.index('--root') + 1]\n"
               "def call(dev, op, req, payload):\n"
               "    s = socket.socket(socket.AF_UNIX)\n"
               "    s.connect(root + '/dev/' + dev)\n"
               "    s.sendall(struct.pack('<III', op, req, len(payload)) + payload)\n"
               "    s.recv(8)\n"
               "    return s\n"
               "listening = socket.socket(socket.AF_UNIX)\n"
               "listening.bind(root + '/tmp/uisvr.0')\n"
               "listening.listen()\n"
               "glcd = call('glcd', 2, 0, bytes(61440))\n"
               "time.sleep(1)\n"
               "gpio = call('gpio', 1, 1, struct.pack('<IB3x', 7, 1))\n"
               "time.sleep(120)\n");
    // The emulator starts the script as a program, through its #! line, so the file must be
    // executable.
    ASSERT_EQ(0, chmod(server.c_str(), 0755));
    std::string file = scenario("lit", "  - expect-state: {backlight: on}\n");
    std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone --port " + std::to_string(port) +
                      " --server " + server + " --scenario " + file + " > " + root + "/emu.out 2>&1";
    EXPECT_EQ(0, exit_status(system(cmd.c_str()))) << read_file(root + "/emu.out");
    EXPECT_THAT(read_file(root + "/emu.out"), HasSubstr("1 scenario: 1 passed"));
}

// --- uisvr-emu --app --scenario: the phone, the application and the run in one command ---

std::string readme_scenario() {
    // Takes the first yaml block of the README without its fence lines. Each line gets its newline
    // back, so the text can be compared byte for byte with the scenario file; without such a block
    // the result is empty.
    std::ifstream f(std::string(SOURCE_DIR) + "/README.md");
    std::string line, text;
    bool in = false;
    while (std::getline(f, line)) {
        if (!in && line == "```yaml") {
            in = true;
            continue;
        }
        // Stops at the first closing fence, so later blocks of the README are not added to the
        // text.
        if (in && line == "```") break;
        if (in) text += line + "\n";
    }
    return text;
}

TEST_F(Scenarios, TheDemosScenariosPassWithApp) {
    std::string demo_yaml = std::string(SOURCE_DIR) + "/tests/scenarios/demo.yaml";
    std::string demos = std::string(SOURCE_DIR) + "/tests/scenarios/demo-pin.yaml " + demo_yaml;
    ASSERT_EQ(read_file(demo_yaml), readme_scenario()) << "the README shows tests/scenarios/demo.yaml";
    std::string demo = std::string(DEMO_BIN);
    std::string late = scenario("late", "  - wait-text: Ready\n  - wait-text: {text: Not on this phone, timeout: 200ms}\n");
    struct Case {
        // app is a whole shell command and may have several parts; scenario is one or more file
        // names separated by spaces, put on the command line unquoted.
        std::string app, scenario;
        // 0 when the scenarios pass, 1 when a step fails, 2 when the application ends before it
        // has shown a screen.
        int status;
        std::vector<std::string> said;
        std::string app_said;
    } cases[] = {
        // The application has the phone's socket and root in its environment.
        {"echo \"app: $UISVR_SOCKET $UISVR_ROOT\"; exec " + demo, demos, 0, {"2 scenarios: 2 passed, 0 failed"},
         "app: " + root + "/phone-app/tmp/uisvr.0 " + root + "/phone-app\n"},
        {demo, late, 1,
         {"late.yaml:4: wait-text \"Not on this phone\": expected \"Not on this phone\" within 0.2 s; the phone shows",
          "the application's output", "uisvr-demo: connected"},
         "uisvr-demo: connected"},
        // A chatty application: the end of its output is shown.
        {"yes x | head -c 100000; echo the end of it; exec " + demo, late, 1,
         {"/app.out), its end:\n", "\nthe end of it\n"}, "the end of it"},
        {"echo no screen from me; exit 3", demo_yaml, 2,
         {"the application ended before it showed a screen", "no screen from me"}, "no screen from me"},
    };
    for (auto &c : cases) {
        std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone-app --port " + std::to_string(port) +
                          " --app " + in_quotes(c.app) + " --scenario " + c.scenario + " --junit " + root + "/j.xml > " +
                          root + "/emu.out 2>&1";
        int status = exit_status(system(cmd.c_str()));
        std::string said = read_file(root + "/emu.out");
        EXPECT_EQ(c.status, status) << said;
        for (auto &s : c.said) EXPECT_THAT(said, HasSubstr(s)) << c.app;
        // The chatty application writes 100000 bytes before its last line, so this bound holds
        // only if the report shows the end of the output and not all of it.
        EXPECT_LT(said.size(), 12000u) << c.app;
        // The application's output is kept in a file under the phone's root, whether the run
        // passes or fails.
        EXPECT_THAT(read_file(root + "/phone-app/app.out"), HasSubstr(c.app_said)) << c.app;
        // Everything it started has stopped.
        EXPECT_FALSE((bool)http->Get("/api/state")) << c.app;
    }
}


// --- what a scenario file may make the runner read and write ---

// A scenario file is anyone's data: the files it makes stay in its
// directory, are never written through a link, and a file too large is
// refused unread.
TEST_F(Scenarios, AScenarioWritesOnlyInItsOwnDirectoryAndNeverThroughALink) {
    start({"--no-server"});
    show_frame(gradient(2));
    std::string victim = root + "/victim.txt", dir = root + "/sc";
    ASSERT_TRUE(write_file(victim, "precious"));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/outside").c_str(), 0755));
    // Refused at load, with the file and line, before anything is written.
    struct Case {
        std::string step, message;
    } refused[] = {
        {"screenshot: ../victim.txt", "screenshot's path ../victim.txt leads out of the scenario's directory through \"..\""},
        {"screenshot: shots/../../victim.txt", "screenshot's path shots/../../victim.txt leads out of the scenario's"},
        {"screenshot: " + victim, "screenshot's path " + victim + " is absolute"},
        {"expect-screen: ../golden.png", "expect-screen's golden ../golden.png leads out of the scenario's directory"},
        {"expect-screen: {golden: /tmp/golden.png, region: title}", "expect-screen's golden /tmp/golden.png is absolute"},
    };
    for (auto &c : refused) {
        std::string file = dir + "/attack.yaml";
        write_file(file, "name: attack\nsteps:\n  - " + c.step + "\n");
        for (const char *update : {"", "--update "}) {
            Ran r = uictl(update + file);
            EXPECT_EQ(2, r.status) << c.step << "\n" << r.err;
            EXPECT_THAT(r.err, HasSubstr(file + ":3: " + c.message)) << c.step;
            EXPECT_EQ("precious", read_file(victim)) << c.step;
        }
    }
    // Links planted where the run writes: the link is replaced, or the
    // step fails; what it points to is never written.
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/shot.png").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/golden.png").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/other.actual.png").c_str()));
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (dir + "/shots").c_str()));
    std::string file = dir + "/links.yaml";
    write_file(file, "name: links\nsteps:\n  - screenshot: shot.png\n  - expect-screen: {golden: golden.png, timeout: 0s}\n");
    Ran r = uictl("--update " + file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("precious", read_file(victim));
    Picture p;
    struct stat st;
    for (const char *f : {"/shot.png", "/golden.png"}) {
        EXPECT_TRUE(lstat((dir + f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << f;
        EXPECT_TRUE(read_png_file(dir + f, &p)) << f;
    }
    // The actual picture of a failure, beside a golden, over a link.
    Picture other = p;
    other.at(3, 3)[0] ^= 0x40;
    ASSERT_TRUE(write_png_file(dir + "/other.png", other));
    write_file(file, "name: links\nsteps:\n  - expect-screen: {golden: other.png, timeout: 0s}\n");
    r = uictl(file);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_TRUE(lstat((dir + "/other.actual.png").c_str(), &st) == 0 && S_ISREG(st.st_mode));
    // A directory on the way that is a link: the step fails and says why.
    write_file(file, "name: links\nsteps:\n  - screenshot: shots/now.png\n");
    r = uictl(file);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(file + ":3: screenshot shots/now.png: " + dir + "/shots: is a symbolic link"));
    EXPECT_NE(0, access((root + "/outside/now.png").c_str(), F_OK));
    // No temporary file is left behind.
    std::string left = read_file(root + "/left");
    EXPECT_EQ(0, system(("ls -a " + dir + " | grep -c tmp > " + root + "/left; true").c_str()));
    EXPECT_EQ("0\n", read_file(root + "/left"));
}

// The most memory one uictl took, in KiB, and its exit status.
std::pair<long, int> run_measured(const std::vector<std::string> &args, const std::string &out) {
    pid_t pid = spawn(args, out);
    int status = 0;
    struct rusage use {};
    if (pid <= 0 || wait4(pid, &status, 0, &use) != pid) return {-1, -1};
    return {use.ru_maxrss, exit_status(status)};
}

TEST_F(Scenarios, AScenarioFileOverOneMebibyteIsRefusedUnread) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string phone_url = "http://127.0.0.1:" + std::to_string(port);
    // 62 MB, sparse: what is in it does not matter, as none of it is read.
    std::string big = root + "/big.yaml";
    ASSERT_TRUE(write_file(big, "name: big\nsteps:\n  - tap: 5\n"));
    ASSERT_EQ(0, truncate(big.c_str(), 62l << 20));
    // Just over the limit, a YAML file that would load; and an endless one.
    std::string over = root + "/over.yaml", under = root + "/under.yaml";
    std::string comment = "# " + std::string((1 << 20) - 64, 'x') + "\n";
    ASSERT_TRUE(write_file(over, comment + "name: over\nsteps:\n  - tap: 5\n" + std::string(64, '#') + "\n"));
    ASSERT_TRUE(write_file(under, comment + "name: under\nsteps:\n  - tap: 5\n"));
    struct Case {
        std::string file, message;
    } cases[] = {
        {big, big + ": is 62.0 MiB: a scenario file has at most 1.0 MiB"},
        {over, over + ": is 1.0 MiB: a scenario file has at most 1.0 MiB"},
        {"/dev/zero", "/dev/zero: is more than 1.0 MiB: a scenario file has at most 1.0 MiB"},
    };
    // What uictl takes for a small file that does not load, the same way out.
    std::string small = scenario("small", "  - tapp: 5\n");
    long baseline = run_measured({UICTL_BIN, "scenario", "--phone", phone_url, small}, root + "/small.out").first;
    ASSERT_GT(baseline, 0);
    for (auto &c : cases) {
        auto [kib, status] = run_measured({UICTL_BIN, "scenario", "--phone", phone_url, c.file}, root + "/big.out");
        EXPECT_EQ(2, status) << c.file << read_file(root + "/big.out");
        EXPECT_THAT(read_file(root + "/big.out"), HasSubstr(c.message));
        // The program's own size, not the file's: at most the limit more.
        EXPECT_LT(kib, baseline + 4 * 1024) << c.file << ", against " << baseline << " KiB for a small file";
    }
    EXPECT_EQ(200, post("/api/key/tap?key=6"));
    EXPECT_EQ("6", first_key(app)) << "a step of a file too large ran";
    auto [kib, status] = run_measured({UICTL_BIN, "scenario", "--phone", phone_url, under}, root + "/under.out");
    EXPECT_EQ(0, status) << read_file(root + "/under.out");
    EXPECT_EQ("5", first_key(app));
}


// The length of an animated WebP in milliseconds: the sum of its frames'
// durations (each ANMF chunk's 24 bits at byte 12); 0 for a still one,
// -1 for none.
long webp_ms(const std::string &webp) {
    if (webp.size() < 12 || webp.compare(0, 4, "RIFF") || webp.compare(8, 4, "WEBP")) return -1;
    auto u24 = [&](size_t at) { return (long)(uint8_t)webp[at] | (long)(uint8_t)webp[at + 1] << 8 | (long)(uint8_t)webp[at + 2] << 16; };
    long ms = 0;
    for (size_t at = 12; at + 8 <= webp.size();) {
        size_t size = (size_t)u24(at + 4) | (size_t)(uint8_t)webp[at + 7] << 24;
        if (webp.compare(at, 4, "ANMF") == 0 && at + 8 + 15 <= webp.size()) ms += u24(at + 8 + 12);
        at += 8 + size + (size & 1);
    }
    return ms;
}

TEST_F(Scenarios, AFailuresFilesAreItsOwnAndGoOnceItPasses) {
    start({"--no-server"});
    show_frame(gradient(3));
    Picture now;
    ASSERT_TRUE(write_file(root + "/now.png", get("/api/frame.png")));
    ASSERT_TRUE(read_png_file(root + "/now.png", &now));
    Picture off = now;
    off.at(5, 60)[1] ^= 0x20;
    // Two scenario files of one name in two folders, each with its golden.
    std::vector<std::string> files;
    for (const char *d : {"/a", "/b"}) {
        ASSERT_EQ(0, mkdir((root + d).c_str(), 0755));
        ASSERT_TRUE(write_png_file(root + d + "/golden.png", off));
        files.push_back(root + d + "/same.yaml");
        write_file(files.back(), "name: same\nsteps:\n  - expect-screen: {golden: golden.png, timeout: 0s}\n");
    }
    Ran r = uictl("--artifacts " + root + "/art " + files[0] + " " + files[1]);
    EXPECT_EQ(1, r.status) << r.err;
    // Each its own folder: neither overwrote the other's pictures.
    std::string listed = root + "/listed";
    system(("cd " + root + "/art && ls -d same-*/golden.diff.png same-*/golden.actual.png same-*/failure.webp > " +
            listed + " 2>&1").c_str());
    std::string names = read_file(listed);
    EXPECT_EQ(6, std::count(names.begin(), names.end(), '\n')) << names << r.err;
    // Beside the scenario without --artifacts; once it passes, gone.
    r = uictl(files[0]);
    EXPECT_EQ(1, r.status);
    for (const char *f : {"/a/golden.actual.png", "/a/golden.diff.png", "/a/same.failed.webp"})
        EXPECT_EQ(0, access((root + f).c_str(), F_OK)) << f;
    ASSERT_TRUE(write_png_file(root + "/a/golden.png", now));
    r = uictl(files[0]);
    EXPECT_EQ(0, r.status) << r.err;
    for (const char *f : {"/a/golden.actual.png", "/a/golden.diff.png", "/a/same.failed.webp"})
        EXPECT_NE(0, access((root + f).c_str(), F_OK)) << f << " is left from the failure before";
}

// The recording of a failure starts at its scenario's start, not in the
// scenario before it: it is as long as the scenario took, give or take the
// time its request took.
TEST_F(Scenarios, AFailuresRecordingStartsWithItsScenario) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MHello\n", "Hello"));
    std::string slow = scenario("slow", "  - tap: 1\n  - delay: 1500ms\n");
    std::string fails = scenario("fails", "  - tap: 2\n  - expect-text: Goodbye\n");
    Ran r = uictl("--artifacts " + root + "/art " + slow + " " + fails);
    EXPECT_EQ(1, r.status) << r.err;
    size_t at = r.out.find(fails + ": fails\n  FAILED (");
    ASSERT_NE(std::string::npos, at) << r.out;
    double took = atof(r.out.c_str() + at + fails.size() + 18);
    long ms = webp_ms(read_file(root + "/art/fails/failure.webp"));
    EXPECT_GE(ms, 0);  // 0: a still picture, one moment
    EXPECT_LT(ms, (took + 0.05) * 1000 + 700) << "took " << took << " s";
}

TEST_F(Scenarios, WhatDoesNotRunSaysWhyInTheReportAndHowToStartAPhone) {
    start({"--no-server"});
    std::string good = scenario("good", "  - expect-state: {power: on}\n");
    std::string bad = scenario("bad", "  - tapp: 5\n");
    Ran r = uictl("--junit " + root + "/junit.xml " + good + " " + bad);
    EXPECT_EQ(2, r.status);
    std::string x = read_file(root + "/junit.xml");
    EXPECT_THAT(x, HasSubstr("tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"1\""));
    EXPECT_THAT(x, HasSubstr("<error message=\"" + bad + ":3: no step is called tapp"));
    EXPECT_THAT(x, HasSubstr("<skipped message=\"not run: another scenario file does not load\"/>"));
    EXPECT_EQ("0\n2 0\n", junit_summary(root + "/junit.xml").substr(0, 6));
    // No phone where the run was pointed: said in full, with how to start
    // one there, and in the report.
    std::string empty_root = root + "/no-phone";
    ASSERT_EQ(0, mkdir(empty_root.c_str(), 0755));
    struct Case {
        std::string args;
        std::vector<std::string> said;
    } cases[] = {
        {"--root " + empty_root + " scenario --junit " + root + "/j2.xml " + good,
         {"uictl: no emulator serves the phone root " + empty_root, "start one with: uisvr-emu --root " + empty_root + ","}},
        {"scenario --junit " + root + "/j2.xml --phone http://127.0.0.1:1 " + good,
         {"uictl: no phone answers at http://127.0.0.1:1: nothing accepts connections there; "
          "start one with: uisvr-emu --port 1\n"}},
    };
    for (auto &c : cases) {
        unlink((root + "/j2.xml").c_str());
        std::string cmd = std::string(UICTL_BIN) + " " + c.args + " > " + root + "/out 2>&1";
        EXPECT_EQ(2, exit_status(system(cmd.c_str()))) << c.args;
        std::string said = read_file(root + "/out");
        for (auto &s : c.said) EXPECT_THAT(said, HasSubstr(s)) << c.args;
        EXPECT_THAT(said, Not(HasSubstr("8160"))) << c.args;
    }
    EXPECT_THAT(read_file(root + "/j2.xml"), HasSubstr("<error message=\"not run: no phone answers at http://127.0.0.1:1"));
}

// "Müller" from an application, in the display's code page, comes back as
// Unicode: in /api/text, to wait-text and expect-text; and uictl sends a
// terminal's UTF-8 as the display's bytes.
TEST_F(Scenarios, MuellerRoundTripsFromAnApplicationToWaitText) {
    start();
    uiclient::Connection app;
    ASSERT_TRUE(app_showing(app, "disp\n<MM\x81ller\n<MCaf\x82 \x8e\x99\x9a\n\nnotify\n<S\x81\x84\x94\xe1\n", "Müller"));
    Json text = get_json("/api/text");
    EXPECT_TRUE(has_line(text, {{"text", "Müller"}}));
    EXPECT_TRUE(has_line(text, {{"text", "Café ÄÖÜ"}}));
    EXPECT_TRUE(has_line(text, {{"text", "üäöß"}}));
    std::string file = scenario("umlaut",
                                "  - wait-text: Müller\n  - expect-text: Café ÄÖÜ\n  - expect-text: üäöß\n"
                                "  - expect-text: {text: müller, absent: true}\n");
    Ran r = uictl(file);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(200, http->Get("/api/wait?text=M%C3%BCller&timeout_ms=100")->status);
    // uictl text from a UTF-8 terminal; a character the display lacks is
    // refused, and a text that would draw nothing is warned of.
    std::string uictl_text = std::string(UICTL_BIN) + " --root " + phone("") + " text --no-wait ";
    EXPECT_EQ(0, exit_status(system((uictl_text + in_quotes("disp\\n<MGrüße aus Köln\\n") + " 2> " + root + "/t.err").c_str())));
    EXPECT_EQ("", read_file(root + "/t.err"));
    EXPECT_EQ(2, exit_status(system((uictl_text + in_quotes("disp\\n<MŁódź\\n") + " 2> " + root + "/t.err").c_str())));
    EXPECT_THAT(read_file(root + "/t.err"), HasSubstr("the display has no Ł (U+0141): its fonts draw code page 437"));
    EXPECT_EQ(0, exit_status(system((uictl_text + "Hello 2> " + root + "/t.err").c_str())));
    EXPECT_THAT(read_file(root + "/t.err"),
                HasSubstr("warning: the text begins with none of disp, notify or <i, so the server draws nothing"));
}

// --- the application's output, its end and its start ---

class AppRun : public Scenarios {
protected:
    // uisvr-emu --app APP --scenario FILES [flags]: its status and what it said.
    Ran emulate(const std::string &app, const std::string &files, const std::string &flags = "") {
        std::string cmd = std::string(EMU_BIN) + " --root " + root + "/phone-app --port " + std::to_string(port) +
                          " --app " + in_quotes(app) + " " + flags + " --scenario " + files + " > " + root +
                          "/emu.out 2> " + root + "/emu.err";
        return {exit_status(system(cmd.c_str())), read_file(root + "/emu.out"), read_file(root + "/emu.err")};
    }
    // A Python application that connects, shows Hi and then does what then says.
    std::string python_app(const std::string &then, bool show = true) {
        std::string path = root + "/app.py";
        write_file(path, "import os, socket, sys, time\n"
                         "s = socket.socket(socket.AF_UNIX)\n"
                         "s.connect(os.environ['UISVR_SOCKET'])\n" +
                             std::string(show ? "s.sendall(b'T0010disp\\n<MHi\\n')\n" : "") +
                             "print('connected', flush=True)\n" + then + "\n");
        return "exec python3 " + path;
    }
};

TEST_F(AppRun, OutputStepsReadWhatTheApplicationWrites) {
    std::string file = scenario("output",
                                "  - wait-output: ready for calls\n"
                                "  - wait-output: {text: low battery, stream: stderr}\n"
                                "  - expect-output: {text: low battery, stream: stdout, absent: true}\n"
                                "  - expect-output: starting\n"
                                "  - expect-output: {text: Starting, absent: true}\n"
                                "  - wait-output: {text: starting, timeout: 300ms}\n");
    Ran r = emulate(python_app("print('starting', flush=True)\ntime.sleep(0.3)\nprint('ready for calls', flush=True)\n"
                               "print('warn: low battery', file=sys.stderr, flush=True)\ntime.sleep(60)"),
                    file);
    // All but the last pass: a wait-output looks after what the one before found.
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(file + ":8: wait-output \"starting\": expected \"starting\" within 0.3 s; "
                                        "the last the application wrote:\n    connected\n    starting\n    ready for calls\n"
                                        "    warn: low battery\n"));
    // uictl against a phone that runs no application of its own.
    start();
    Ran u = uictl(scenario("none", "  - expect-output: anything\n"));
    EXPECT_EQ(1, u.status);
    EXPECT_THAT(u.err, HasSubstr(":3: expect-output \"anything\": the phone runs no application of its own: start it "
                                 "as uisvr-emu --app CMD"));
}

TEST_F(AppRun, ACrashedApplicationEndsItsScenarioAtOnceWithTheReason) {
    std::string crash = scenario("crash", "  - wait-text: Hi\n  - tap: 1\n  - wait-text: {text: Never, timeout: 40s}\n  - tap: 2\n");
    std::string after = scenario("after", "  - expect-text: Hi\n");
    Ran r = emulate(python_app("while s.recv(100).find(b'K00011') < 0: pass\n"
                               "print('about to crash', flush=True)\nos.abort()"),
                    crash + " " + after, "--junit " + root + "/j.xml");
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::string why = "the application ended on signal 6 (Aborted); the last it wrote:\n    connected\n    about to crash";
    EXPECT_THAT(r.err, HasSubstr(crash + ":5: wait-text \"Never\": " + why));
    EXPECT_THAT(r.err, HasSubstr(after + ":3: expect-text \"Hi\": " + why));
    EXPECT_THAT(r.out, HasSubstr("2 scenarios: 0 passed, 2 failed"));
    // At once: not the 40 s of the wait.
    size_t at = r.out.find("FAILED (");
    ASSERT_NE(std::string::npos, at);
    EXPECT_LT(atof(r.out.c_str() + at + 8), 20.0) << r.out;
    EXPECT_THAT(read_file(root + "/j.xml"), HasSubstr("the application ended on signal 6 (Aborted)"));
}

TEST_F(AppRun, FailOutputFailsTheScenarioWheneverTheTextComes) {
    std::string file = scenario("fatal", "  - wait-text: Hi\n  - tap: 1\n  - delay: 40s\n  - tap: 2\n");
    Ran r = emulate(python_app("while s.recv(100).find(b'K00011') < 0: pass\n"
                               "time.sleep(0.5)\nprint('FATAL: the database is gone', flush=True)\ntime.sleep(60)"),
                    file, "--fail-output PANIC --fail-output FATAL");
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(file + ":5: delay 40000 ms: the application wrote \"FATAL\" (--fail-output): "
                                        "stdout: FATAL: the database is gone"));
    size_t at = r.out.find("FAILED (");
    ASSERT_NE(std::string::npos, at);
    EXPECT_LT(atof(r.out.c_str() + at + 8), 20.0) << r.out;
}

TEST_F(AppRun, TheFirstScreensTimeoutSaysWhetherTheApplicationConnected) {
    std::string file = scenario("first", "  - expect-text: Hi\n");
    struct Case {
        std::string app, said;
    } cases[] = {
        {"sleep 60", "uisvr-emu: the application did not connect to the server within 1 s (--app-timeout): no process "
                     "of it holds a connection to " + root + "/phone-app/tmp/uisvr.0"},
        {python_app("time.sleep(60)", false),
         "uisvr-emu: the application connected to the server but sent no screen within 1 s (--app-timeout)"},
        {"echo no screen from me; exit 3",
         "uisvr-emu: the application ended before it showed a screen, without connecting to the server"},
    };
    for (auto &c : cases) {
        Ran r = emulate(c.app, file, "--app-timeout 1s");
        EXPECT_EQ(2, r.status) << c.app << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.said)) << c.app;
    }
    Ran bad = emulate("true", file, "--app-timeout 5x");
    EXPECT_EQ(2, bad.status);
    EXPECT_THAT(bad.err, HasSubstr("--app-timeout takes a time from 100ms to 60min, as 45s or 2min, not 5x"));
}

// Ctrl-C in the middle of a hold ends the run with the key let go: the
// hold key left down would reset the phone 11 s later.
TEST_F(Scenarios, CtrlCDuringAHoldLetsTheKeyGo) {
    start();
    std::string file = scenario("held", "  - hold: {key: Hold, for: 40s}\n");
    pid_t p = spawn({UICTL_BIN, "scenario", "--phone", "http://127.0.0.1:" + std::to_string(port), file},
                    root + "/held.out");
    ASSERT_GT(p, 0);
    ASSERT_TRUE(eventually([&] {
        Json st = get_json("/api/state");
        return st.is_object() && st["hold_ms"].is_number();
    }, 10000));
    kill(p, SIGINT);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return waitpid(p, &status, WNOHANG) == p; }, 10000)) << "uictl did not stop";
    EXPECT_EQ(128 + SIGINT, exit_status(status));
    Json st = get_json("/api/state");
    EXPECT_TRUE(st.is_object() && st["hold_ms"].is_null()) << st.dump();
    EXPECT_THAT(read_file(root + "/held.out"), HasSubstr(file + ":3: hold Hold for 40000 ms: the run was stopped"));
}

// The same with uisvr-emu --scenario: the key goes up before the phone
// stops, as the server's trace of its key events shows.
TEST_F(Scenarios, CtrlCToTheEmulatorDuringAHoldLetsTheKeyGo) {
    std::string file = scenario("held", "  - hold: {key: Hold, for: 40s}\n");
    pid_t p = spawn({EMU_BIN, "--root", root + "/phone-h", "--port", std::to_string(port), "--scenario", file},
                    root + "/emu.out");
    ASSERT_GT(p, 0);
    bool held = eventually([&] {
        Json st = get_json("/api/state");
        return st.is_object() && st["hold_ms"].is_number();
    }, 20000);
    kill(p, SIGINT);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return waitpid(p, &status, WNOHANG) == p; }, 10000)) << "uisvr-emu did not stop";
    ASSERT_TRUE(held) << read_file(root + "/emu.out");
    std::string trace = read_file(root + "/phone-h/uisvr.out");
    EXPECT_THAT(trace, HasSubstr("key event 0x03"));
    EXPECT_THAT(trace, HasSubstr("key event 0x83")) << "the hold key was left down";
}

}  // namespace
