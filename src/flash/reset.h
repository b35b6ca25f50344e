// The factory reset: erase the configuration partitions, keep the uptime
// and boot-cycle counters in the registry, ask for a reboot.
#pragma once

int reset_syscfg(void);
// 0 when all three partitions were erased, -1 otherwise.
int reset(void);
// At start-up: finishes a reset that a crash or power loss cut short (its
// erase and save steps again). 0 when there was none or it completed.
int reset_resume(void);
int reboot_device(void);
