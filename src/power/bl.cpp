#include "power/bl.h"

#include <fcntl.h>
#include <string.h>

#include "framework.h"
#include "core/loglimit.h"
#include "core/trace.h"
#include "platform.h"
#include "core/uisvr.h"

int32_t bl_fd = -1;

// Every key would repeat them while the driver is missing or failing.
static log_limit open_failed = {trace_site_of(TR_BACKLIGHT_OPEN_FAILED), "SYS ERROR"};
static log_limit request_failed = {trace_site_of(TR_BACKLIGHT_REQUEST_FAILED), "SYS ERROR"};

int back_light(int state) {
    // The GPIO driver may come up after us: it is opened again at every use
    // until an open succeeds.
    if (bl_fd < 0) {
        bl_fd = dev_open("/dev/gpio", O_RDWR);
        if (bl_fd < 0) {
            if (log_limit_pass(&open_failed)) trace<TR_BACKLIGHT_OPEN_FAILED>();
            return -1;
        }
    }
    gpio_request req;
    memset(&req, 0, sizeof req);
    req.line = BACKLIGHT_LINE;
    req.state = (uint8_t)state;
    trace<TR_BACKLIGHT_SET>(BACKLIGHT_LINE, req.state);
    if (dev_ioctl(bl_fd, GPIO_SET_LINE, &req, sizeof req) < 0) {
        if (log_limit_pass(&request_failed)) trace<TR_BACKLIGHT_REQUEST_FAILED>();

        return -1;
    }
    return 0;
}

void turn_on_backlight(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    if (!server->backlight_auto) return;
    start_timer(server->backlight_timer, 1);
    back_light(1);
}

void turn_off_backlight(void *ctx) {
    uisvr *server = (uisvr *)ctx;
    if (!server->backlight_auto) return;
    back_light(0);
}
