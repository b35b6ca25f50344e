// The backlight: GPIO line 7 of "/dev/gpio", switched off 30 s after the
// last key or menu auto-scroll step.
#pragma once

#include <stdint.h>

enum { GPIO_SET_LINE = 1, BACKLIGHT_LINE = 7 };

// The set-line request's argument block.
struct gpio_request {
    int32_t line;
    uint8_t state;
    uint8_t unused[3];
};

extern int32_t bl_fd;

int back_light(int state);
void turn_on_backlight(void *server);
void turn_off_backlight(void *server);
