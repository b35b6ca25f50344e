// The text grid of a connection (7 rows of 26 characters), line arithmetic
// over the screen text, the menu selection and the cursor-row trace.
#pragma once

#include <stdint.h>

struct uisvr;
struct uiconn;

void SCR_writebuf(const char *text, int pos, char *grid);
void SCR_printscr(uisvr *server, const char *grid);
int line_count(const char *text);
int detect_if_have_menu_choice(const char *text);
int menu_choice(const char *text, int pos);
int line_down(uiconn *conn);
int line_up(uiconn *conn);
// As line_down or line_up count times, in one pass over the text. The grid
// ends as the steps would leave it; its trace line is printed once, with the
// final position, when the window moved.
int line_down_times(uiconn *conn, int64_t count);
void line_up_times(uiconn *conn, int64_t count);
void lcd_set_cursor(uisvr *server, int cursor);
