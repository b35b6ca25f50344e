// The factory reset: erase the configuration partitions, keep the uptime
// and boot-cycle counters in the registry, ask for a reboot.
#pragma once

int reset_syscfg(void);
int reset(void);
int reboot_device(void);
