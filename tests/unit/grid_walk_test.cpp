// Walks of many lines in one pass: the same selection, cursor, window, grid
// and trace as that many single steps, and a count read as the phone reads
// it.

#include <random>
#include <sstream>

#include "fixture.h"
#include "input/lcdctl.h"

using ::testing::HasSubstr;

namespace {

// The single steps as they were first written: each recounts the text and
// lays the grid out wherever the window moves. The model the walks must
// agree with.
struct Model {
    const char *text;
    int menu_pos = 0, cursor = 0, scroll_pos = 0;
    char grid[GRID_SIZE] = {};
    int layouts = 0, last_layout = -1;

    static size_t row_end(const char *t, size_t p) {
        size_t k = 0;
        while (t[p] && k < GRID_COLS) {
            if (t[p++] == '\n') return p;
            k++;
        }
        if (k == GRID_COLS && t[p] == '\n') p++;
        return p;
    }
    void writebuf(int pos) {
        layouts++;
        last_layout = pos;
        if (strlen(text) <= (size_t)(unsigned)pos) return;
        const char *p = text + pos;
        for (int row = 0; row < GRID_ROWS; row++) {
            if (!*p) return;
            for (int col = 0; col < GRID_COLS; col++) {
                if (!*p) break;
                if (*p == '\n') {
                    memset(grid + row * GRID_COLS + col, ' ', GRID_COLS - col);
                    break;
                }
                grid[row * GRID_COLS + col] = *p++;
            }
            if (*p == '\n') p++;
        }
    }
    bool can_down(int pos) {
        if (pos < 0 || strlen(text) <= (size_t)pos) return false;
        size_t p = (size_t)pos;
        for (int row = 0; row < GRID_ROWS; row++) {
            if (!text[p]) return false;
            p = row_end(text, p);
        }
        if (text[p] == '\n') p++;
        return text[p] != 0;
    }
    void down() {
        int n = (int)strlen(text), t = line_count(text);
        if (menu_pos >= 0 && menu_pos < n) {
            int s = menu_pos;
            for (int i = s;; i++) {
                if (i - s > GRID_COLS) {
                    menu_pos = i + 1;
                    break;
                }
                if (text[i] == '\n') {
                    menu_pos = i + 1;
                    break;
                }
                if (i + 1 >= n) break;
            }
        }
        int old = cursor;
        if (cursor < GRID_COLS * t) cursor += GRID_COLS;
        if (old <= 155 || !can_down(scroll_pos)) return;
        scroll_pos = (int)row_end(text, (size_t)scroll_pos);
        writebuf(scroll_pos);
    }
    void up() {
        int n = (int)strlen(text);
        if (cursor > GRID_COLS) {
            int old = menu_pos < n ? menu_pos : n;
            int i = old - 1;
            while (i > 0 && text[i] != '\n') i--;
            menu_pos = i > 0 ? i : 0;
            if (old - menu_pos > GRID_COLS) menu_pos += GRID_COLS;
            cursor -= GRID_COLS;
        }
        if (scroll_pos <= 1) {
            scroll_pos = 0;
            return;
        }
        int q = scroll_pos < n ? scroll_pos : n;
        int e = q >= 2 && text[q - 1] == '\n' ? q - 2 : q - 1;
        int l = 0;
        for (int j = e; j >= 0; j--) {
            if (text[j] == '\n') {
                l = j + 1;
                break;
            }
        }
        scroll_pos = e < l ? l : l + GRID_COLS * ((e - l) / GRID_COLS);
        writebuf(scroll_pos);
    }
    // As a client's count did it: until nothing moves any more.
    void down_times(int64_t count) {
        for (int64_t i = 0; i < count; i++) {
            int m = menu_pos, c = cursor, s = scroll_pos;
            down();
            if (m == menu_pos && c == cursor && s == scroll_pos) break;
        }
    }
    void up_times(int64_t count) {
        for (int64_t i = 0; i < count; i++) up();
    }
};

std::string random_text(std::mt19937 &rng) {
    static const int lengths[] = {0, 1, 3, 25, 26, 27, 28, 51, 52, 53, 54, 80};
    std::string t;
    int lines = 1 + (int)(rng() % 40);
    for (int i = 0; i < lines; i++) {
        int len = lengths[rng() % (sizeof lengths / sizeof *lengths)];
        for (int j = 0; j < len; j++) t += (char)('a' + (i + j) % 26);
        if (i + 1 < lines || rng() % 2) t += '\n';
    }
    return t;
}

// The walk's trace: one "text ..., pos N" line at most; -1 when none.
int walk_trace(const std::string &out, const std::string &text, int *lines) {
    std::string head = "text " + text + ", pos ";
    *lines = 0;
    int pos = -1;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        (*lines)++;
        pos = atoi(out.c_str() + at + head.size());
    }
    return pos;
}

}  // namespace

TEST(GridWalk, ManyLinesAtOnceAsThatManySingleSteps) {
    std::mt19937 rng(22);
    std::vector<std::string> texts = {
        std::string(300, 'x'),                 // one long line
        std::string(60, '\n'),                 // empty lines only
        std::string(30, 'y') + "\n\n\n" + std::string(100, 'z'),
        "",
    };
    for (int i = 0; i < 8; i++) texts.push_back(std::string(26, 'a') + "\n");
    texts.back() = "";
    for (int i = 0; i < 7; i++) texts.back() += std::string(26, 'a') + "\n";
    for (int i = 0; i < 60; i++) texts.push_back(random_text(rng));
    const int64_t counts[] = {1, 2, 3, 6, 7, 8, 50, 1000, 0x7fffffff};
    int walks = 0;
    for (size_t ti = 0; ti < texts.size(); ti++) {
        std::string text = texts[ti];
        SCOPED_TRACE("text " + std::to_string(ti));
        Model m;
        m.text = text.c_str();
        uiconn conn{};
        conn.content = text.data();
        if (ti % 5 == 1) m.cursor = conn.cursor = -60;  // after backspaces
        int total = line_count(text.c_str());
        for (int op = 0; op < 30; op++) {
            bool down = rng() % 3 != 0;
            int64_t count = rng() % 4 == 0 ? total : counts[rng() % (sizeof counts / sizeof *counts)];
            if (!down && count > 1000) count = total + 3;
            m.layouts = 0;
            m.last_layout = -1;
            testing::internal::CaptureStdout();
            if (down) {
                m.down_times(count);
                line_down_times(&conn, count);
            } else {
                m.up_times(count);
                line_up_times(&conn, count);
            }
            std::string out = testing::internal::GetCapturedStdout();
            SCOPED_TRACE((down ? "down " : "up ") + std::to_string(count) + " at op " + std::to_string(op));
            ASSERT_EQ(m.menu_pos, conn.menu_pos);
            ASSERT_EQ(m.cursor, conn.cursor);
            ASSERT_EQ(m.scroll_pos, conn.scroll_pos);
            ASSERT_EQ(std::string(m.grid, GRID_SIZE), std::string(conn.grid, GRID_SIZE));
            int lines;
            int pos = walk_trace(out, text, &lines);
            // Printed once, with the final position, when the window moved.
            ASSERT_EQ(m.layouts > 0 ? 1 : 0, lines);
            ASSERT_EQ(m.last_layout, pos);
            walks++;
        }
        conn.content = nullptr;
    }
    EXPECT_EQ(30 * (int)texts.size(), walks);
}

// Single steps keep their trace: a line for every move of the window.
TEST(GridWalk, SingleStepsPrintTheirTraceEachTime) {
    std::string text;
    for (int i = 0; i < 12; i++) text += "item" + std::to_string(i) + "\n";
    uiconn conn{};
    conn.content = text.data();
    conn.cursor = 156;
    testing::internal::CaptureStdout();
    line_down(&conn);
    line_down(&conn);
    line_up(&conn);
    std::string out = testing::internal::GetCapturedStdout();
    int lines;
    walk_trace(out, text, &lines);
    EXPECT_EQ(3, lines);
    EXPECT_THAT(out, HasSubstr(", pos 6 \n"));
    EXPECT_THAT(out, HasSubstr(", pos 12 \n"));
    conn.content = nullptr;
}

// 't' on a menu of 9999 lines moves to the end in one pass and prints the
// text once, not at each line.
TEST_F(ServerTest, LineDownCountOnAHugeMenuPrintsTheTextOnce) {
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string menu(9999, '\n');
    c.send('M', menu);
    pump();
    testing::internal::CaptureStdout();
    c.send('t', "7fffffff");
    pump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(9999, fg()->menu_pos);
    EXPECT_EQ(26 * 9999, fg()->cursor);
    EXPECT_EQ(9999 - 8, fg()->scroll_pos);  // the window's last row holds the last line break
    EXPECT_EQ(1, count(out, "text \n"));
    EXPECT_LT(out.size(), 2 * menu.size());
    EXPECT_THAT(out, HasSubstr(", pos 9991 \n"));
}

namespace {

// A count of 't' and the lines it moves from the first item of a 41-item menu.
struct Count {
    const char *count;
    int lines;
};
void PrintTo(const Count &k, std::ostream *os) { *os << '"' << k.count << '"'; }

class LineDownCountIsReadAsOnThePhone : public ServerTest, public ::testing::WithParamInterface<Count> {};

}  // namespace

// 't' reads its count as 32-bit hexadecimal, as the phone's strtoul does:
// beyond 32 bits it saturates to 0xffffffff, which as a signed count moves
// nothing.
TEST_P(LineDownCountIsReadAsOnThePhone, Count) {
    const Count &k = GetParam();
    ASSERT_EQ(0, Start());
    CONNECT(c);
    std::string menu = "Title\n";
    for (int i = 0; i < 41; i++) menu += "item " + std::to_string(i) + "\n";
    c.send('M', menu);
    pump();
    int first = menu_choice(fg()->content, fg()->menu_pos);
    testing::internal::CaptureStdout();
    c.send('t', k.count);
    pump();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.lines, menu_choice(fg()->content, fg()->menu_pos) - first);
    // On the phone's own build the C library gives the same.
    if (sizeof(long) == 4) {
        int32_t n = (int32_t)strtoul(k.count, nullptr, 16);
        EXPECT_EQ(k.lines, n > 0 ? std::min(n, 41) : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ServerTest, LineDownCountIsReadAsOnThePhone,
                         ::testing::Values(Count{"2", 2},
                                           Count{"a", 10},
                                           Count{" 3", 3},
                                           Count{"+4", 4},
                                           Count{"0x5", 5},
                                           Count{"0X6", 6},
                                           Count{"7z", 7},
                                           Count{"0", 0},
                                           Count{"", 0},
                                           Count{"z", 0},
                                           Count{"-5", 0},
                                           Count{"ffffffff", 0},
                                           Count{"80000000", 0},
                                           Count{"100000002", 0},
                                           Count{"fffffffff", 0},
                                           Count{"-ffffffff", 1},
                                           Count{"-100000002", 0},
                                           Count{"0xg", 0},
                                           Count{"00000000000000000000000000000008", 8},
                                           Count{"100000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000003",
                                                 0},
                                           // to the empty line after the last item
                                           Count{"7fffffff", 41}));
