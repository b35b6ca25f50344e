// Fixed screen elements, loading pictures, the screen refresh.

#include "display/cv_window.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display/bmp.h"
#include "platform.h"
#include "core/trace.h"
#include "core/uisvr.h"
#include "display/window.h"

window *root;
window *title_window;
window *mute_window;
window *pending_window;
window *vol_window;
int32_t show_vol_state = -1;

static const int32_t VOL_COLOUR = 0x654321;

void set_oled_default(int fd) {
    int bounds[4] = {0, 127, 0, 159};
    dev_ioctl(oled_fd, GLCD_FRAME_BOUNDS, bounds, sizeof bounds);
    int area[5] = {0, 0, 127, 0, 159};
    if (dev_ioctl(fd, GLCD_WINDOW, area, sizeof area) < 0) trace<TR_DISPLAY_REQUEST_FAILED>();
}

void cv_windows_init(void) {
    int fd = dev_open("/dev/glcd", O_RDWR);
    if (fd < 0) {
        // Nothing works without the display: the reason goes where the
        // operator looks before the process stops.
        int err = errno;
        char *path = fw_path("/dev/glcd");
        trace<TR_DISPLAY_MISSING>(path ? path : "/dev/glcd", strerror(err));
        free(path);
        exit(1);
    }
    oled_fd = fd;
    set_oled_default(fd);
    root = create_window(0, 0, 160, 128, -1, -1, nullptr, "root", 0, 0);
    title_window = create_window(0, TITLE_Y, 160, 18, -1, 0x000000, nullptr, "title", 0, 1);
    mute_window = create_window(144, 112, 16, 16, -1, -1, title_window, "mute", 0, 0);
    vol_window = create_window(44, 48, 72, 18, VOL_COLOUR, -1, root, "vol", 0, 0);
    pending_window = create_window(128, 112, 16, 16, -1, -1, title_window, "mute", 0, 0);
    load_image_to_window(UISVR_ICON_STARTUP_BMP, root);
    sync_fb();
    fw_set_pass_end(display_due_at, display_pass_end);
}

// A picture that cannot be read leaves the window's pixels as they were
// (-1); one with less data than the window needs shows black where data
// is missing, as a short read of the file does.
static int read_image_to_window(const char *path, window *win) {
    bmp_image img;
    if (getBMPdata(&img, path, 0) < 0) return -1;
    size_t need = (size_t)win->width * win->height * 3;
    uint8_t *data = img.pixels;
    if ((size_t)img.data_size < need) {
        data = (uint8_t *)calloc(1, need);
        if (data) memcpy(data, img.pixels, (size_t)img.data_size);
    }
    if (data) {
        win->image = data;
        bm2sync(win);
        win->image = nullptr;
    }
    if (data != img.pixels) free(data);
    free(img.pixels);
    return data ? 0 : -1;
}

void load_image_to_window(const char *path, window *win) {
    if (!win) return;
    read_image_to_window(path, win);
    show_window(win);
}

// The title picture is in title_window's pixels from the last time it was
// read, and nothing else draws into them: it is read again only when its
// file has changed, or could not be looked at (the read then reports why,
// as for any picture). Not shown here. 1: the pixels may have changed.
static const char TITLE_BMP[] = UISVR_ICON_TITLE_BMP;
static file_watch title_watch;

static int read_title_image(void) {
    char *path = fw_path(TITLE_BMP);
    int state = path ? file_watch_check(&title_watch, path) : -1;
    free(path);
    if (state == 1) return 0;
    if (read_image_to_window(TITLE_BMP, title_window) == 0 && state == 0) file_watch_held(&title_watch);
    return 1;
}

// The title bar as it was last drawn, in the panel's bytes, and the
// extension it was drawn with: while the picture and the extension stay
// as they were, redrawing the bar is copying it.
static uint8_t *title_drawn;
static char title_drawn_number[LINE_TEXT];

void show_vol_icon(uint8_t level) {
    if (!vol_window) return;
    show_window(vol_window);
    for (int i = 1; i <= 5; i++) {
        window *bar = create_window(vol_window->x + 2 + 14 * (i - 1), vol_window->y + 1, 12, 16,
                                    i <= level ? 0xFF0000 : 0x00FF00, -1, vol_window, nullptr, 1, 0);
        show_window(bar);
        destroy_window(bar);
    }
}

void uisvr_load_title(void) {
    const char *v = getsyscfg("SIP_LOCAL_PHONE_NUM");
    char number[LINE_TEXT];
    snprintf(number, sizeof number, "%s", v ? v : "");
    if (!title_window) return;
    // The bar is whole rows of the frame, from its top.
    uint8_t *bar = shadow_fb + 3 * GLCD_WIDTH * (GLCD_HEIGHT - 1 - title_window->y_end);
    const size_t bytes = 3 * (size_t)GLCD_WIDTH * (size_t)title_window->height;
    if (!read_title_image() && title_drawn && strcmp(number, title_drawn_number) == 0) {
        memcpy(bar, title_drawn, bytes);
        return;
    }
    // The line is drawn over the bar repainted from the picture: the
    // picture is shown once either way.
    if (!number[0]) {
        show_window(title_window);
    } else {
        text_line table[2];
        memset(table, 0, sizeof table);
        int n = snprintf(table[0].text, sizeof table[0].text, "Extension %s", number);
        table[0].len = n < LINE_TEXT - 1 ? n : LINE_TEXT - 1;
        table[0].font = middle_font;
        draw_lines_in_window(table, title_window);
    }
    if (!title_drawn) title_drawn = (uint8_t *)malloc(bytes);
    if (title_drawn) {
        memcpy(title_drawn, bar, bytes);
        memcpy(title_drawn_number, number, sizeof number);
    }
}

void oled_refresh(uisvr *server) {
    uiconn *conn = server->conns;
    if (!conn) return;
    show_string(conn->content, conn->input_view, mode_is_full(conn->mode));
    if (show_vol_state >= 0) {
        trace<TR_VOLUME_ICON>();
        show_vol_icon((uint8_t)(show_vol_state & 0xff));
    }
    trace<TR_REFRESH_SYNC_FB>();

    sync_fb();
}
