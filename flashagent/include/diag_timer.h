/* Diagnostic timer service: named periodic timers on one thread that waits on an epoll set of timer
 * descriptors. Used for the network-management frames of the flashing agent and for the fleet
 * diagnostics agent's TesterPresent requests. */
#ifndef FLASHAGENT_DIAG_TIMER_H
#define FLASHAGENT_DIAG_TIMER_H

#include <stdint.h>

#include "flashagent_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*diag_timer_cb)(void *arg);

/* The caller's description of one timer; the service keeps a copy of it. */
typedef struct diag_timer {
    const char *name;      /* used in log lines; must live as long as the timer */
    int fd;                /* written by diag_timer_add: the key for diag_timer_delete */
    double period;         /* seconds, fractions allowed */
    void *arg;             /* callback argument */
    int32_t run_count;     /* runs left: negative unlimited, 0 never armed */
    diag_timer_cb callback;
} diag_timer;

typedef struct diag_timer_ctx diag_timer_ctx;

/* A new service with its thread running, or NULL. size_hint: for the epoll set. */
FLASHECU_API diag_timer_ctx *diag_timer_init(int size_hint);
/* Adds and arms one timer; its callback runs at once on the calling thread, then once per period on
 * the timer thread. 0, or -1 (then timer->fd is -1 and nothing stays behind). */
FLASHECU_API int diag_timer_add(diag_timer_ctx *ctx, diag_timer *timer);
/* Removes the timer of that descriptor. When its callback is running on the timer thread, waits for
 * the callback to return first. */
FLASHECU_API void diag_timer_delete(diag_timer_ctx *ctx, int fd);
/* Deletes every timer, stops the thread (within about a second) and frees the service. */
FLASHECU_API void diag_timer_deinit(diag_timer_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
