// The character model of a screen: display rows are at most 26 characters;
// a line break ends a row and belongs to it, and so does a line break
// right after 26 characters.

#include "lcdctl.h"

#include <stdio.h>
#include <string.h>

#include "uisvr.h"

// Shows a window of 7 rows by 26 characters onto a connection's text and moves it along with the
// menu selection. The connection holds the shared state: menu_pos and scroll_pos are indexes into
// the text, while cursor counts grid cells, 26 to a row. A step down or up moves selection and
// cursor first, then the window if it has to follow, and a moved window is laid out in the grid
// again.
static const char SRC[] = "lcdctl";

// Index just past the display row that starts at p.
static size_t row_end(const char *text, size_t p) {
    size_t k = 0;
    while (text[p] && k < GRID_COLS) {
        if (text[p++] == '\n') return p;
        k++;
    }
    // Without this, a line of exactly 26 characters would be followed by an empty row.
    if (k == GRID_COLS && text[p] == '\n') p++;
    return p;
}

void SCR_writebuf(const char *text, int pos, char *grid) {
    printf("text %s, pos %d \n", text, pos);
    // The cast makes a negative pos huge, so it returns here as well.
    if (strlen(text) <= (size_t)(unsigned)pos) return;
    const char *p = text + pos;
    for (int row = 0; row < GRID_ROWS; row++) {
        if (!*p) return;
        for (int col = 0; col < GRID_COLS; col++) {
            if (!*p) break;
            if (*p == '\n') {
                // A line break blanks the rest of its row; where the text runs out, the remaining
                // cells keep what they held.
                memset(grid + row * GRID_COLS + col, ' ', GRID_COLS - col);
                break;
            }
            grid[row * GRID_COLS + col] = *p++;
        }
        if (*p == '\n') p++;
    }
}

void SCR_printscr(uisvr *server, const char *grid) {
    (void)server;
    // Grid rows have no terminator, so the precision is what ends each one.
    for (int row = 0; row < GRID_ROWS; row++) printf("row %d: line %.26s\n", row, grid + row * GRID_COLS);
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

// The result is a zero-based line index: in "a\nb\nc", positions 2 and 3 both give 1, so a
// selection resting on a line's own break still names that line.
int menu_choice(const char *text, int pos) {
    int n = 0;
    for (int i = 0; text && i < pos && text[i]; i++)
        if (text[i] == '\n') n++;
    return n;
}

int can_line_down(const char *text, int pos) {
    if (!text || pos < 0 || strlen(text) <= (size_t)pos) return 0;
    size_t p = (size_t)pos;
    for (int row = 0; row < GRID_ROWS; row++) {
        if (!text[p]) return 0;
        p = row_end(text, p);
    }
    if (text[p] == '\n') p++;
    return text[p] != 0;
}

int line_down(uiconn *conn) {
    const char *text = conn->content ? conn->content : "";
    int n = (int)strlen(text);
    int t = line_count(text);
    if (conn->menu_pos >= 0 && conn->menu_pos < n) {
        int s = conn->menu_pos;
        for (int i = s;; i++) {
            if (i - s > GRID_COLS) {
                conn->menu_pos = i + 1;
                break;
            }
            if (text[i] == '\n') {
                conn->menu_pos = i + 1;
                break;
            }
            if (i + 1 >= n) break;
        }
    }
    int old_cursor = conn->cursor;
    if (conn->cursor < GRID_COLS * t) conn->cursor += GRID_COLS;
    // The cursor from before the step decides: 130 moves to 156, the last row, with the window
    // still; the next step scrolls.
    if (old_cursor <= 155) return 1;
    if (!can_line_down(text, conn->scroll_pos)) return 0;
    conn->scroll_pos = (int)row_end(text, (size_t)conn->scroll_pos);
    SCR_writebuf(text, conn->scroll_pos, conn->grid);
    return 0;
}

int line_up(uiconn *conn) {
    const char *text = conn->content ? conn->content : "";
    int n = (int)strlen(text);
    if (conn->cursor > GRID_COLS) {
        int old = conn->menu_pos < n ? conn->menu_pos : n;
        int i = old - 1;
        while (i > 0 && text[i] != '\n') i--;
        conn->menu_pos = i > 0 ? i : 0;
        if (old - conn->menu_pos > GRID_COLS) conn->menu_pos += GRID_COLS;
        conn->cursor -= GRID_COLS;
    }
    if (conn->scroll_pos <= 1) {
        conn->scroll_pos = 0;
        return 0;
    }
    int q = conn->scroll_pos < n ? conn->scroll_pos : n;
    int e = q >= 2 && text[q - 1] == '\n' ? q - 2 : q - 1;
    int l = 0;
    for (int j = e; j >= 0; j--) {
        if (text[j] == '\n') {
            l = j + 1;
            break;
        }
    }
    // Steps back one display row: from 61, after a 60-character line at 0, e is 59 and the window
    // starts at 52. For an empty line e falls before l, and l itself is taken.
    conn->scroll_pos = e < l ? l : l + GRID_COLS * ((e - l) / GRID_COLS);
    SCR_writebuf(text, conn->scroll_pos, conn->grid);
    return 0;
}

void lcd_set_cursor(uisvr *server, int cursor) {
    uiconn *conn = server->conns;
    if (!conn) return;
    SCR_printscr(server, conn->grid);
    if (cursor == 0) return;
    unsigned y = (uint8_t)(cursor / GRID_COLS);
    // The cursor can count past the window, whose last row is 6.
    if (y >= 6) y = 6;
    __debug_log(4, "lcd_set_cursor", SRC, 48, "y=%d %.26s", (int)y, conn->grid + y * GRID_COLS);
}
