// docs/PROTOCOL.md against wire/uisvr_wire.h: the page's tables (frames,
// commands, packets, screen modes, icons, display power, keys, multi-tap
// cycles) and the figures its text gives are read from the markdown and
// compared with the header, so that a change to one without the other fails
// here. The second test changes the page in each place and sees each check
// catch it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "uisvr_wire.h"

namespace {

struct Table {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
};

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "| a | `b` |" -> {"a", "`b`"}
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    std::string t = trim(line);
    size_t at = 1;
    for (size_t bar; (bar = t.find('|', at)) != std::string::npos; at = bar + 1) out.push_back(trim(t.substr(at, bar - at)));
    return out;
}

// The text of "## N. ..." up to the next section.
std::string section(const std::string &doc, int n) {
    std::string mark = "\n## " + std::to_string(n) + ". ";
    size_t at = doc.find(mark);
    if (at == std::string::npos) return "";
    size_t end = doc.find("\n## ", at + mark.size());
    return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The table of the text whose head row is head; empty if there is none.
Table table(const std::string &text, const std::vector<std::string> &head) {
    std::istringstream in(text);
    std::vector<std::string> block;
    std::vector<std::vector<std::string>> blocks;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '|') {
            block.push_back(line);
        } else if (!block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty()) blocks.push_back(block);
    for (auto &b : blocks) {
        if (b.size() < 2 || cells(b[0]) != head) continue;
        Table t{head, {}};
        for (size_t i = 2; i < b.size(); i++) t.rows.push_back(cells(b[i]));
        return t;
    }
    ADD_FAILURE() << "no table headed " << ::testing::PrintToString(head);
    return Table{};
}

// "`T`" -> "T"
std::string unquote(const std::string &cell) {
    std::string c = trim(cell);
    if (c.size() >= 2 && c.front() == '`' && c.back() == '`') return c.substr(1, c.size() - 2);
    return c;
}

// A key symbol as the page writes it: `S`, 0, or 193 (0xC1).
int symbol(const std::string &cell) {
    std::string c = unquote(cell);
    std::smatch m;
    if (std::regex_match(c, m, std::regex(R"((\d{3}) \(0x[0-9A-F]{2}\))"))) return std::stoi(m[1]);
    return c.size() == 1 ? (unsigned char)c[0] : -1;
}

// "`*`, 0, `#`" -> their symbols; "" -> none.
std::vector<int> symbols(const std::string &cell) {
    std::vector<int> out;
    std::string c = trim(cell);
    for (size_t at = 0; !c.empty() && at <= c.size();) {
        size_t comma = c.find(", ", at);
        out.push_back(symbol(c.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
    return out;
}

// The first number that the pattern's group catches in text, or -1.
long number(const std::string &text, const std::string &pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return -1;
    return std::stol(m[1]);
}

std::string read_doc() {
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/PROTOCOL.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the header says, in the page's terms.
struct Screen {
    char code;
    int mode;
};
const Screen SCREENS[] = {
    {UISVR_CMD_MENU, UISVR_MODE_MENU},
    {UISVR_CMD_TEXT, UISVR_MODE_TEXT},
    {UISVR_CMD_FULL_TEXT, UISVR_MODE_FULL_TEXT},
    {UISVR_CMD_INPUT, UISVR_MODE_INPUT},
    {UISVR_CMD_INPUT_MASKED, UISVR_MODE_INPUT_MASKED},
    {UISVR_CMD_FULL_INPUT, UISVR_MODE_FULL_INPUT},
    {UISVR_CMD_FULL_INPUT_MASKED, UISVR_MODE_FULL_INPUT_MASKED},
};
const char CODES[] = UISVR_CMD_CODES;
const std::set<std::string> PACKETS = {{UISVR_PACKET_KEY}, {UISVR_PACKET_INPUT}, {UISVR_PACKET_CHOICE}};

struct Key {
    const char *name;  // as the page's keys table names it
    std::vector<int> symbol, with_fn, release;
};
const std::vector<Key> KEYS = {
    {"OK", {UISVR_KEY_OK}, {}, {UISVR_KEY_OK_RELEASE}},
    {"Back", {UISVR_KEY_BACK}, {}, {UISVR_KEY_BACK_RELEASE}},
    {"Call", {UISVR_KEY_CALL}, {}, {UISVR_KEY_CALL_RELEASE}},
    {"Clear", {UISVR_KEY_CLEAR}, {}, {UISVR_KEY_CLEAR_RELEASE}},
    {"End", {UISVR_KEY_END}, {}, {}},
    {"Menu", {UISVR_KEY_MENU}, {}, {}},
    {"Mute", {UISVR_KEY_MUTE}, {}, {}},
    {"Left, Right", {UISVR_KEY_LEFT, UISVR_KEY_RIGHT}, {}, {}},
    {"1, 2, 3", {'1', '2', '3'}, {UISVR_KEY_FN_1, UISVR_KEY_FN_2, UISVR_KEY_FN_3}, {}},
    {"4, 5, 6", {'4', '5', '6'}, {UISVR_KEY_FN_4, UISVR_KEY_FN_5, UISVR_KEY_FN_6}, {}},
    {"7, 8, 9", {'7', '8', '9'}, {UISVR_KEY_FN_7, UISVR_KEY_FN_8, UISVR_KEY_FN_9}, {}},
    {"`*`, 0, `#`", {'*', '0', '#'}, {'*', UISVR_KEY_FN_0, UISVR_KEY_FN_HASH}, {}},
    {"Fn", {UISVR_KEY_FN}, {}, {}},
    {"Hold", {UISVR_KEY_HOLD}, {}, {}},
};

// ------------------------------------------------------------ the checks

void check_frames(const std::string &doc) {
    std::string s = section(doc, 2);
    Table t = table(s, {"Bytes", "Content"});
    ASSERT_EQ(3u, t.rows.size());
    EXPECT_EQ(UISVR_HEADER_SIZE, std::stoi(t.rows[0][0]) + std::stoi(t.rows[1][0]));
    EXPECT_EQ(UISVR_LENGTH_DIGITS, std::stoi(t.rows[1][0]));
    EXPECT_EQ("length", t.rows[2][0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t.rows[1][1], m, std::regex("`(\\d+)` to `(\\d+)`"))) << t.rows[1][1];
    EXPECT_EQ(std::string(UISVR_LENGTH_DIGITS, '0'), m[1].str());
    EXPECT_EQ((size_t)UISVR_LENGTH_DIGITS, m[2].str().size());
    EXPECT_EQ(UISVR_PAYLOAD_MAX, std::stol(m[2]));
    EXPECT_EQ(UISVR_PACKET_PAYLOAD_MAX, number(s, "From the server: the length always has four digits, at most `(\\d+)`"));
    EXPECT_EQ(UISVR_QUEUE_MAX, number(s, "At most (\\d+) packets wait for one connection"));
    EXPECT_NE(std::string::npos, s.find("waits at most one second for\n  the rest of a frame"));
    EXPECT_EQ(1000, UISVR_FRAME_WAIT_MS);
}

void check_commands(const std::string &doc) {
    Table t = table(section(doc, 4), {"Code", "Payload", "What it does", "Draws"});
    std::set<std::string> codes;
    std::map<char, std::string> what, payload;
    for (auto &r : t.rows) {
        std::string c = unquote(r[0]);
        EXPECT_TRUE(codes.insert(c).second) << "twice: " << c;
        if (c.size() == 1) what[c[0]] = r[2], payload[c[0]] = r[1];
    }
    std::set<std::string> header;
    for (char c : CODES) EXPECT_TRUE(header.insert(std::string(1, c)).second) << "twice in the header: " << c;
    EXPECT_EQ(header, codes);
    for (const Screen &sc : SCREENS)
        EXPECT_EQ(sc.mode, number(what[sc.code], "\\(mode (\\d+)\\)")) << sc.code << ": " << what[sc.code];
    EXPECT_EQ("`" UISVR_METHOD_DTMF "` or `" UISVR_METHOD_ALPHABET "`, exactly so", payload[UISVR_CMD_INPUT_METHOD]);
    EXPECT_EQ("`" UISVR_POWER_LOCK "`, `" UISVR_POWER_UNLOCK "`, `" UISVR_POWER_ON "` or `" UISVR_POWER_OFF
              "`, any letter case",
              payload[UISVR_CMD_POWER]);
    EXPECT_EQ(UISVR_TAKE_LAST_MAX, number(payload[UISVR_CMD_TAKE_LAST], "a count 1\u2013(\\d+)"));
    EXPECT_EQ(UISVR_SET_INPUT_MAX, number(what[UISVR_CMD_SET_INPUT], "at most (\\d+) characters"));
    EXPECT_EQ(UISVR_ICON_MUTE, number(what[UISVR_CMD_ICON], "mute icon \\((\\d+)\\)"));
    EXPECT_EQ(UISVR_ICON_VOLUME, number(what[UISVR_CMD_ICON], "volume box \\((\\d+)\\)"));
    EXPECT_EQ(UISVR_ICON_CALL, number(what[UISVR_CMD_ICON], "call icon \\((\\d+)\\)"));
}

void check_packets(const std::string &doc) {
    Table t = table(section(doc, 5), {"Type", "Payload", "When", "To"});
    std::set<std::string> types;
    for (auto &r : t.rows) types.insert(unquote(r[0]));
    EXPECT_EQ(PACKETS, types);
}

void check_modes(const std::string &doc) {
    Table t = table(section(doc, 6), {"Mode", "Set by", "Drawn", "Keys"});
    std::map<int, std::string> set_by;
    for (auto &r : t.rows) set_by[std::stoi(r[0])] = r[1];
    std::map<int, std::string> expected = {{UISVR_MODE_NONE, "a new connection"}};
    for (const Screen &sc : SCREENS) expected[sc.mode] = std::string("`") + sc.code + "`";
    EXPECT_EQ(expected, set_by);
}

void check_icons_and_power(const std::string &doc) {
    std::string s = section(doc, 9);
    Table icons = table(s, {"Icon byte", "Value byte", "Draws"});
    std::map<int, std::string> draws;
    for (auto &r : icons.rows) draws[std::stoi(r[0])] = r[2];
    ASSERT_EQ(3u, draws.size());
    EXPECT_EQ(0u, draws[UISVR_ICON_MUTE].find("the mute icon")) << draws[UISVR_ICON_MUTE];
    EXPECT_EQ(0u, draws[UISVR_ICON_VOLUME].find("the volume box")) << draws[UISVR_ICON_VOLUME];
    EXPECT_EQ(0u, draws[UISVR_ICON_CALL].find("the call icon")) << draws[UISVR_ICON_CALL];
    Table power = table(s, {"Word", "Effect"});
    std::set<std::string> words;
    for (auto &r : power.rows) words.insert(unquote(r[0]));
    EXPECT_EQ((std::set<std::string>{UISVR_POWER_LOCK, UISVR_POWER_UNLOCK, UISVR_POWER_ON, UISVR_POWER_OFF}), words);
    EXPECT_NE(std::string::npos, s.find("`W` loads the wallpaper picture (`" UISVR_ICON_WALLPAPER_BMP "` on the"));
}

void check_keys(const std::string &doc) {
    Table t = table(section(doc, 10), {"Key", "Symbol", "With Fn", "Its release"});
    ASSERT_EQ(KEYS.size(), t.rows.size());
    for (size_t i = 0; i < KEYS.size(); i++) {
        const Key &k = KEYS[i];
        const auto &r = t.rows[i];
        EXPECT_EQ(k.name, r[0]);
        EXPECT_EQ(k.symbol, symbols(r[1])) << k.name;
        EXPECT_EQ(k.with_fn, symbols(r[2])) << k.name;
        EXPECT_EQ(k.release, symbols(r[3])) << k.name;
    }
}

void check_text_entry(const std::string &doc) {
    std::string s = section(doc, 11);
    Table t = table(s, {"Key", "Cycle", "Key", "Cycle"});
    std::map<char, std::string> cycles;
    for (auto &r : t.rows) {
        for (size_t i = 0; i + 1 < r.size(); i += 2) {
            std::string key = unquote(r[i]), cycle;
            std::istringstream in(r[i + 1]);
            for (std::string w; in >> w;) cycle += w == "space" ? " " : unquote(w);
            ASSERT_EQ(1u, key.size()) << r[i];
            EXPECT_TRUE(cycles.emplace(key[0], cycle).second) << "twice: " << key;
        }
    }
    static const char *const header_cycles[] = UISVR_TAP_CYCLES;
    std::map<char, std::string> expected;
    for (const char *c : header_cycles) expected[c[0]] = c;
    EXPECT_EQ((size_t)UISVR_TAP_CYCLE_COUNT, expected.size());
    EXPECT_EQ(expected, cycles);
    EXPECT_EQ(UISVR_DTMF_MAX, number(s, "pressed, at most (\\d+) characters"));
    EXPECT_EQ(UISVR_ALPHABET_MAX, number(s, "At most (\\d+) characters\\."));
}

void check_connecting(const std::string &doc) {
    std::string s = section(doc, 1);
    EXPECT_NE(std::string::npos, s.find("stream socket `" UISVR_SOCKET_PATH "`"));
    EXPECT_NE(std::string::npos, s.find("connects\nto `$" UISVR_SOCKET_ENV "` when that is set, otherwise to `" UISVR_SOCKET_PATH "`"));
    EXPECT_EQ(UISVR_CONN_MAX, number(s, "At most (\\d+)\nconnections are open"));
}

void check_all(const std::string &doc) {
    check_connecting(doc);
    check_frames(doc);
    check_commands(doc);
    check_packets(doc);
    check_modes(doc);
    check_icons_and_power(doc);
    check_keys(doc);
    check_text_entry(doc);
}

TEST(ProtocolDoc, TablesAndFiguresAreTheWireHeaders) {
    std::string doc = read_doc();
    ASSERT_FALSE(doc.empty());
    check_all(doc);
}

// How many checks a page fails.
size_t failures(const std::string &doc) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check_all(doc);
    }
    return (size_t)results.size();
}

TEST(ProtocolDoc, EachCheckCatchesAPageThatDrifted) {
    const std::string doc = read_doc();
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(0u, failures(doc));
    const struct {
        const char *was, *now;
    } drifts[] = {
        {"| 4 | payload length, `0000` to `9999`", "| 4 | payload length, `0000` to `9998`"},
        {"at most `4089`", "at most `4090`"},
        {"At most 256 packets", "At most 255 packets"},
        {"| `W` | ignored |", "| `X` | ignored |"},
        {"a text screen (mode 2)", "a text screen (mode 3)"},
        {"| `C` | a line number", "| `c` | a line number"},
        {"| 7 | `P` |", "| 7 | `p` |"},
        {"| 4 | 1: on; any other: off | the call icon", "| 5 | 1: on; any other: off | the call icon"},
        {"| `disoff` | off now |", "| `dis-off` | off now |"},
        {"| Clear | `C` | | 193 (0xC1) |", "| Clear | `C` | | 194 (0xC2) |"},
        {"| 4, 5, 6 | `4`, `5`, `6` | `M`, `L`, `E` |", "| 4, 5, 6 | `4`, `5`, `6` | `M`, `L`, `e` |"},
        {"| 9 | 9 w x y z W X Y Z |", "| 9 | 9 w x y z W X Y |"},
        {"`*` . , ! ? : space", "`*` . , ! ? :"},
        {"stream socket `/tmp/uisvr.0`", "stream socket `/tmp/uisvr.1`"},
        {"At most 64\nconnections", "At most 32\nconnections"},
        {"(`/usr/etc/icon/wallpaper.bmp` on the", "(`/usr/etc/wallpaper.bmp` on the"},
        {"a count 1–59", "a count 1–60"},
    };
    for (auto &d : drifts) {
        SCOPED_TRACE(d.was);
        size_t at = doc.find(d.was);
        ASSERT_NE(std::string::npos, at) << "the page no longer has this";
        std::string changed = doc;
        changed.replace(at, strlen(d.was), d.now);
        EXPECT_LT(0u, failures(changed));
    }
}

}  // namespace
