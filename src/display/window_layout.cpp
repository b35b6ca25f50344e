// Screen markup and its layout.
//
//   disp\n            starts the disp section (the display area)
//   notify\n          starts the notify section (the black bar at the bottom)
//   <Mtext\n          a line: any two-character tag, then its text
//   <i1\n             the typed input goes on disp line 1
//
// Menus are lines split at line breaks, with the tags <Z (flush left),
// <R (inverse) and <F in front.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/trace.h"
#include "display/cv_window.h"
#include "display/window.h"

text_line line_disp[LINES_PER_TABLE];
text_line line_notify[LINES_PER_TABLE];
text_line menu_line[LINES_PER_TABLE];
int32_t notify_height;

static int table_lines(const text_line *lines) {
    int n = 0;
    while (n < LINES_PER_TABLE && lines[n].len > 0) n++;
    return n;
}

static void set_line(text_line *line, const char *text, size_t len) {
    if (len > LINE_TEXT - 1) len = LINE_TEXT - 1;
    memcpy(line->text, text, len);
    line->text[len] = 0;
    line->len = (int32_t)len;
}

// Advances over up to n characters, never past the end of the text.
static const char *skip(const char *p, int n) {
    while (n-- > 0 && *p) p++;
    return p;
}

static int starts(const char *p, const char *word) { return strncmp(p, word, strlen(word)) == 0; }

// The left column of a line: flush left, centred, or for the input line
// wider than its window, its end at the window's right edge.
static int line_x(const text_line *line, const window *win, int honour_tags) {
    int width = line->font->width * line->len;
    if (honour_tags && line->flush_left == 1) return 0;
    if (line->show_end && width > win->width) return win->x + win->width - width;
    return win->x + (win->width - width) / 2;
}

// A cell reaching below its window shows only its rows inside it.
static void show_cell(const window *cell, const window *win) {
    window shown = *cell;
    if (shown.y < win->y) {
        shown.height = shown.y_end - win->y + 1;
        shown.y = win->y;
    }
    show_window(&shown);
}

// honour_tags 0: every line centred in the window's own colours (the title).
static void draw_table(text_line *lines, window *win, int honour_tags) {
    clear_window(win);
    int n = table_lines(lines);
    int total = 0;
    for (int i = 0; i < n; i++) total += lines[i].font->height;
    if (n == 0) return;
    // A block taller than its window starts at the window's top and is cut
    // at its bottom: it never draws over the title or the notify bar.
    int top = total > win->height ? win->y_end : win->y_end - (win->height - total) / 3;
    const window *source = win->backdrop ? win : root;
    for (int i = 0; i < n && top >= win->y; i++) {
        text_line *line = &lines[i];
        const bitmap_font *font = line->font;
        int x = line_x(line, win, honour_tags);
        int bottom = top - font->height + 1;
        int inverse = honour_tags && line->style == STYLE_INVERSE;
        // One cell for the line, moved along it; each character starts
        // from the cell's background, as a cell of its own would.
        window *cell = create_window(x, bottom, font->width, font->height, inverse ? 0x000000 : -1,
                                     inverse ? 0xFFFFFF : -1, win, "font", 1, 0);
        for (int c = 0; cell && c < line->len; c++) {
            int cx = x + c * font->width;
            if (cx + font->width <= 0) continue;  // off the left edge
            if (cx >= GLCD_WIDTH) break;  // the rest of the line is off screen
            move_window(cell, cx);
            font2window((uint8_t)line->text[c], cell, source, font);
            show_cell(cell, win);
        }
        destroy_window(cell);
        top = bottom - 1;
    }
}

void draw_lines(text_line *lines, window *win) {
    if (win) draw_table(lines, win, 1);
}

void draw_lines_in_window(text_line *lines, window *win) {
    if (win) draw_table(lines, win, 0);
}

void draw_notify_window(void) {
    int n = table_lines(line_notify);
    for (int i = 0; i < n; i++) line_notify[i].font = small_font;
    notify_height = n * (small_font->height + 2) + 2;
    window area = layout_window(0, 0, GLCD_WIDTH, notify_height, 0x000000, 0xFFFFFF, root, "notify");
    draw_lines(line_notify, &area);
}

void draw_disp_window(int full) {
    if (!full) uisvr_load_title();
    int n = table_lines(line_disp);
    for (int i = 0; i < n; i++) {
        text_line *line = &line_disp[i];
        line->font = small_font;
        if (GLCD_WIDTH / middle_font->width > line->len) line->font = middle_font;
        if (GLCD_WIDTH / large_font->width > line->len) line->font = large_font;
    }
    int height = (full ? (int)GLCD_HEIGHT : (int)TITLE_Y) - notify_height;
    window area = layout_window(0, notify_height, GLCD_WIDTH, height, -1, 0x000000, root, "disp");
    draw_lines(line_disp, &area);
}

void show_string(const char *text, const char *input, int full) {
    memset(line_disp, 0, sizeof line_disp);
    memset(line_notify, 0, sizeof line_notify);
    if (!text) return;
    if (!starts(text, "disp") && !starts(text, "notify") && !starts(text, "<i")) return;
    int input_line = -1;
    text_line *table = nullptr;
    int index = 0;
    const char *p = text;
    while (*p) {
        if (starts(p, "disp")) {
            memset(line_disp, 0, sizeof line_disp);
            table = line_disp;
            index = 0;
            p = skip(p, 5);
        }
        if (starts(p, "notify")) {
            memset(line_notify, 0, sizeof line_notify);
            table = line_notify;
            index = 0;
            p = skip(p, 7);
        }
        if (!*p) break;
        if (*p == '\n') {
            p++;
            continue;
        }
        if (p[0] == '<' && p[1] == 'i') {
            input_line = p[2] ? p[2] - '0' : -1;
            p = skip(p, 4);
            continue;
        }
        // A line: the tag is skipped, but never into the next line.
        for (int t = 0; t < 2 && *p && *p != '\n'; t++) p++;
        const char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        if (table && index < LINES_PER_TABLE && end > p) set_line(&table[index], p, (size_t)(end - p));
        index++;
        p = *end ? end + 1 : end;
    }
    if (table_lines(line_notify)) draw_notify_window();
    if (!table_lines(line_disp)) return;
    if (input && input_line >= 1 && input_line < LINES_PER_TABLE) {
        text_line *line = &line_disp[input_line];
        // Too long for a line, it keeps its end: the newest characters.
        size_t tl = strlen(line->text), il = strlen(input);
        size_t drop = tl + il > LINE_TEXT - 1 ? tl + il - (LINE_TEXT - 1) : 0;
        char joined[LINE_TEXT];
        size_t n = 0;
        if (drop < tl) {
            memcpy(joined, line->text + drop, tl - drop);
            n = tl - drop;
        }
        size_t from = drop > tl ? drop - tl : 0;
        memcpy(joined + n, input + from, il - from);
        set_line(line, joined, n + il - from);
        line->show_end = 1;
    }
    draw_disp_window(full);
}

void draw_menu_window(void) {
    int n = table_lines(menu_line);
    for (int i = 0; i < n; i++) menu_line[i].font = small_font;
    window area = layout_window(0, notify_height, GLCD_WIDTH, GLCD_HEIGHT - notify_height, -1, 0x000000, root, "disp");
    draw_lines(menu_line, &area);
}

void show_menu(const char *text, const char *extra) {
    memset(menu_line, 0, sizeof menu_line);
    if (!text) text = "";
    size_t tlen = strlen(text);
    size_t elen = extra && *extra ? strlen(extra) : 0;
    char *menu = (char *)malloc(tlen + elen + 2);
    if (!menu) return;
    memcpy(menu, text, tlen + 1);
    if (elen) {
        menu[tlen] = '\n';
        memcpy(menu + tlen + 1, extra, elen + 1);
    }
    const char *p = menu;
    for (int i = 0; i < LINES_PER_TABLE; i++) {
        text_line *line = &menu_line[i];
        line->font = small_font;
        const char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        const char *q = p;
        while (q < end && *q == '<') {
            if (q + 1 >= end) {  // a tag cut off by the line's end
                q = end;
                break;
            }
            switch (q[1]) {
            case 'Z':
                line->flush_left = 1;
                break;
            case 'R':
                line->style = STYLE_INVERSE;
                break;
            case 'F':
                line->style = STYLE_F;
                break;
            default:
                break;
            }
            q += 2;
        }
        set_line(line, q, (size_t)(end - q));
        if (!*end) break;
        p = end + 1;
    }
    draw_menu_window();
    free(menu);
    trace<TR_MENU_SYNC_FB>();

    sync_fb();
}
