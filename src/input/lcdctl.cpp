// The character model of a screen: display rows are at most 26 characters;
// a line break ends a row and belongs to it, and so does a line break
// right after 26 characters.
//
// A walk of many lines (a client's count, a menu that wraps) is made in one
// pass over the text: each step reads only the characters it moves over,
// and the grid is laid out once, at the end, with what the steps would
// have left in it.

#include "input/lcdctl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/trace.h"
#include "core/uisvr.h"

enum {
    LAST_ROW_CURSOR = 155,  // a cursor above this is on the grid's last row
};

// Index just past the display row that starts at p.
static size_t row_end(const char *text, size_t p) {
    size_t k = 0;
    while (text[p] && k < GRID_COLS) {
        if (text[p++] == '\n') return p;
        k++;
    }
    if (k == GRID_COLS && text[p] == '\n') p++;
    return p;
}

// TR_GRID_TEXT ("text %s, pos %d \n") in one write. Standard output is
// line-buffered, and the C library writes the tail of a long text a line at
// a time: a menu of 9999 line breaks would take thousands of writes.
static void trace_text(const char *text, int pos) {
    constexpr const char *format = trace_table[TR_GRID_TEXT].text;
    constexpr size_t head = trace_text_split(TR_GRID_TEXT);
    static_assert(format[head] == '%', "the text is the trace's argument");
    char tail[32];
    int tl = snprintf(tail, sizeof tail, format + head + 2, pos);
    struct iovec parts[3] = {{(void *)format, head}, {(void *)text, strlen(text)}, {tail, (size_t)tl}};
    fflush(stdout);
    struct iovec *at = parts;
    int left = 3;
    while (left > 0) {
        ssize_t n = writev(STDOUT_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        while (left > 0 && (size_t)n >= at->iov_len) {
            n -= (ssize_t)at->iov_len;
            at++;
            left--;
        }
        if (left > 0) {
            at->iov_base = (char *)at->iov_base + n;
            at->iov_len -= (size_t)n;
        }
    }
}

// The layout of SCR_writebuf, for a position inside the text.
static void grid_layout(const char *text, size_t pos, char *grid) {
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

void SCR_writebuf(const char *text, int pos, char *grid) {
    trace_text(text, pos);
    if (strlen(text) <= (size_t)(unsigned)pos) return;
    grid_layout(text, (size_t)pos, grid);
}

void SCR_printscr(uisvr *server, const char *grid) {
    (void)server;
    for (int row = 0; row < GRID_ROWS; row++) trace<TR_GRID_ROW>(row, grid + row * GRID_COLS);
}

int line_count(const char *text) {
    int lines = 0, col = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        col++;
        if (*p == '\n') {
            lines++;
            col = 0;
        }
        if (col > GRID_COLS) {
            lines++;
            col = 0;
        }
    }
    return lines;
}

int detect_if_have_menu_choice(const char *text) { return text && strchr(text, '\n') != nullptr; }

int menu_choice(const char *text, int pos) {
    int n = 0;
    for (int i = 0; text && i < pos && text[i]; i++)
        if (text[i] == '\n') n++;
    return n;
}

namespace {

// The window's row starts as it moves down a display row at a time. It
// moves while text remains below seven whole rows (after a line break
// right below them); each row is measured once.
struct window_rows {
    const char *text;
    size_t start[GRID_ROWS + 1];  // the window's rows and the row after them
    int first;                    // index of the window's top row in start[]

    window_rows(const char *t, size_t pos) : text(t), first(0) {
        start[0] = pos;
        for (int i = 1; i <= GRID_ROWS; i++) start[i] = text[start[i - 1]] ? row_end(text, start[i - 1]) : start[i - 1];
    }
    size_t row(int i) const { return start[(first + i) % (GRID_ROWS + 1)]; }
    bool can_move() const {
        for (int i = 0; i < GRID_ROWS; i++)
            if (!text[row(i)]) return false;
        size_t p = row(GRID_ROWS);
        if (text[p] == '\n') p++;
        return text[p] != 0;
    }
    // The window one row down; only when can_move().
    size_t move() {
        size_t last = row(GRID_ROWS);
        start[first] = row_end(text, last);
        first = (first + 1) % (GRID_ROWS + 1);
        return row(0);
    }
};

// Where one step down moves the selection from pos (it stays at the end).
int selection_down(const char *text, int n, int s) {
    for (int i = s;; i++) {
        if (i - s > GRID_COLS) return i + 1;
        if (text[i] == '\n') return i + 1;
        if (i + 1 >= n) return s;
    }
}

}  // namespace

// count steps of line_down. A step that moves nothing leaves the same state
// for every later one, so the three parts (selection, cursor, window) are
// moved each as far as its own steps take it.
int line_down_times(uiconn *conn, int64_t count) {
    if (count <= 0) return 0;
    const char *text = conn->content ? conn->content : "";
    int n = (int)strlen(text);
    int64_t cursor_max = (int64_t)GRID_COLS * line_count(text);

    for (int64_t k = 0; k < count && conn->menu_pos >= 0 && conn->menu_pos < n; k++) {
        int next = selection_down(text, n, conn->menu_pos);
        if (next == conn->menu_pos) break;
        conn->menu_pos = next;
    }

    // The cursor moves by a row while it is below the last line: c_k is
    // its value after k steps.
    int64_t c0 = conn->cursor;
    int64_t rises = c0 < cursor_max ? (cursor_max - c0 + GRID_COLS - 1) / GRID_COLS : 0;
    auto cursor_after = [&](int64_t k) { return c0 + (int64_t)GRID_COLS * (k < rises ? k : rises); };
    conn->cursor = (int32_t)cursor_after(count);

    // The window moves at every step whose cursor before it was on the last
    // row, for as long as text remains below it.
    int64_t first_step = -1;  // 1-based
    if (c0 > LAST_ROW_CURSOR)
        first_step = 1;
    else if (cursor_after(rises) > LAST_ROW_CURSOR)
        first_step = (LAST_ROW_CURSOR - c0) / GRID_COLS + 2;
    if (first_step >= 1 && first_step <= count && conn->scroll_pos >= 0 && conn->scroll_pos < n) {
        window_rows rows(text, (size_t)conn->scroll_pos);
        int64_t moves = 0;
        size_t before_last = (size_t)conn->scroll_pos;
        for (int64_t k = first_step; k <= count && rows.can_move(); k++, moves++) {
            before_last = rows.row(0);
            conn->scroll_pos = (int)rows.move();
        }
        if (moves > 0) {
            // Each window the walk passed held seven whole rows, so the one
            // before the last decides every cell that the last leaves alone.
            trace_text(text, conn->scroll_pos);
            if (moves > 1) grid_layout(text, before_last, conn->grid);
            grid_layout(text, (size_t)conn->scroll_pos, conn->grid);
        }
    }
    return cursor_after(count - 1) <= LAST_ROW_CURSOR;
}

int line_down(uiconn *conn) { return line_down_times(conn, 1); }

// count steps of line_up, each reading only the characters it passes.
void line_up_times(uiconn *conn, int64_t count) {
    const char *text = conn->content ? conn->content : "";
    int n = (int)strlen(text);
    // The start of the line that holds index e, found once per line: the
    // window moves up a line's rows one after another.
    int line_of = -1, line_start = 0;
    int laid_out = -1;
    for (int64_t k = 0; k < count; k++) {
        int moved = 0;
        if (conn->cursor > GRID_COLS) {
            int old = conn->menu_pos < n ? conn->menu_pos : n;
            int i = old - 1;
            while (i > 0 && text[i] != '\n') i--;
            conn->menu_pos = i > 0 ? i : 0;
            if (old - conn->menu_pos > GRID_COLS) conn->menu_pos += GRID_COLS;
            conn->cursor -= GRID_COLS;
            moved = 1;
        }
        if (conn->scroll_pos <= 1) {
            conn->scroll_pos = 0;
            if (!moved) break;  // nothing moves any more
            continue;
        }
        int q = conn->scroll_pos < n ? conn->scroll_pos : n;
        int e = q >= 2 && text[q - 1] == '\n' ? q - 2 : q - 1;
        if (line_of < 0 || e < line_start || e > line_of) {
            int l = 0;
            for (int j = e; j >= 0; j--) {
                if (text[j] == '\n') {
                    l = j + 1;
                    break;
                }
            }
            line_of = e;
            line_start = l;
        }
        int l = line_start;
        conn->scroll_pos = e < l ? l : l + GRID_COLS * ((e - l) / GRID_COLS);
        laid_out = conn->scroll_pos;
    }
    if (laid_out >= 0) {
        // Each window above the one before shows all it showed, a row lower:
        // the last one laid out decides every cell the walk wrote.
        trace_text(text, laid_out);
        grid_layout(text, (size_t)laid_out, conn->grid);
    }
}

int line_up(uiconn *conn) {
    line_up_times(conn, 1);
    return 0;
}

void lcd_set_cursor(uisvr *server, int cursor) {
    uiconn *conn = server->conns;
    if (!conn) return;
    SCR_printscr(server, conn->grid);
    if (cursor == 0) return;
    unsigned y = (uint8_t)(cursor / GRID_COLS);
    if (y >= 6) y = 6;
    trace<TR_CURSOR_ROW>((int)y, conn->grid + y * GRID_COLS);

}
