// The application framework: event loop, socket readiness callbacks,
// millisecond timers, data queues, system configuration and the debug log.
// On the phone the platform library provides it; on a desktop platform/
// does. One thread: every callback runs to completion before the next.
#pragma once

#include <stdint.h>

// Readiness flags handed to socket callbacks.
enum { EV_READABLE = 1, EV_WRITABLE = 4, EV_ERROR = 8 };

typedef void (*sock_callback)(void *context, int flags);
typedef void (*timer_callback)(void *context);

// A timer handle; 0 stands for no timer and every call with it does nothing.
typedef uint32_t timer_handle;

int app_init(int argc, char **argv, int flags, const char *name);
int app_run(void);

// A listening local stream socket on path (resolved under the root), or -1.
// backlog -1 takes the system's maximum. The socket file has mode 0660 and
// the group given with --socket-group (default: the process's own group).
int unix_listen(int backlog, const char *path);

// Level-triggered: callback(context, flags) on every loop pass while an
// asked-for event or an error is pending. A new call for the same
// descriptor replaces mask, context and callback.
int register_sock(int fd, int mask, void *context, sock_callback callback);
int unregister_sock(int fd, void *context, sock_callback callback);

timer_handle create_timer(int period_ms, void *context, timer_callback callback);
// count 1: one expiry; n > 1: n expiries one period apart; -1: until stopped.
// The period starts anew from this call, also on a running timer.
int start_timer(timer_handle timer, int count);
int stop_timer(timer_handle timer);

// A zero-filled queue is empty; items belong to the caller.
struct dataqueue_node;
struct dataqueue {
    dataqueue_node *head;
    dataqueue_node *tail;
};
int dataqueue_add(dataqueue *queue, void *item);
int dataqueue_is_empty(const dataqueue *queue);
void *dataqueue_getnext(dataqueue *queue);
void dataqueue_empty(dataqueue *queue);

// The value of a system configuration key, or null when unset. Valid until
// the next call; not to be freed.
const char *getsyscfg(const char *key);

// One log line; "%m" in the format gives the text of the current errno.
void __debug_log(int level, const char *function, const char *source, int line,
                 const char *format, ...) __attribute__((format(printf, 5, 6)));
