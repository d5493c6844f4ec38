/* Test controls of the location-stack stand-in. All functions are thread-safe. */
#ifndef LOCSTACK_TEST_H
#define LOCSTACK_TEST_H

#include "locstack.h"

#define LOCSTACK_TEST_API __attribute__((visibility("default")))

/* Queues a fix; each fix request takes the oldest queued fix (a request with none queued is
 * answered by nothing). */
LOCSTACK_TEST_API void locstack_script_fix(const LocGpsLocation &fix);

/* Drops queued fixes and pending requests, clears the counters and the opt-in. */
LOCSTACK_TEST_API void locstack_reset();

/* Waits until `count` fixes in all have been handed to adapters and their reports have returned,
 * at most `timeout_ms` (monotonic). Returns whether that happened. */
LOCSTACK_TEST_API bool locstack_wait_delivered(unsigned count, int timeout_ms);

/* While held, requests queue up and nothing is delivered. */
LOCSTACK_TEST_API void locstack_hold(bool hold);

/* Waits until no fix request is pending and no report is in progress, at most `timeout_ms`. */
LOCSTACK_TEST_API bool locstack_wait_idle(int timeout_ms);

struct locstack_counts {
    unsigned requests;          /* fix requests received */
    unsigned delivered;         /* reports that returned */
    unsigned lbs_adapters;      /* LBS adapters alive */
    unsigned xt_adapters;       /* XtAdapters alive */
    unsigned adapters_made;     /* adapters of both kinds constructed since the reset */
    int opt_in;                 /* last opt-in value, -1 when none */
};
LOCSTACK_TEST_API locstack_counts locstack_get_counts();

/* Makes the next allocation of an LBS adapter (lbs = true) or an XtAdapter fail. */
LOCSTACK_TEST_API void locstack_fail_next_alloc(bool lbs);

#endif
