// Clocks and time texts. Boot-clock milliseconds for due times and time-outs; wall-clock
// milliseconds for time stamps and time windows; CLOCK_MONOTONIC deadlines for every timed
// condition wait, so that a step of the wall clock neither fires nor stretches a wait.
#ifndef NODEAGENTD_TIMEUTIL_H
#define NODEAGENTD_TIMEUTIL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// CLOCK_BOOTTIME in milliseconds; a failing clock is fatal (status 22).
uint64_t timer_millis(void);
int64_t epoch_millis(void);
int32_t epoch_sec(void);
int64_t millis_from_tv(struct timeval tv);
// Deadline for pthread_cond_timedwait: CLOCK_MONOTONIC now plus ms.
void future_time(struct timespec *ts, uint64_t ms);
// 1 when ts (CLOCK_MONOTONIC) lies in the future, 0 when now, -1 when past.
int check_if_future_time(const struct timespec *ts);
// The earlier of the two; b when equal.
struct timespec min_timespec(struct timespec a, struct timespec b);
// Creates a condition variable whose timed waits use CLOCK_MONOTONIC (see future_time).
int cond_init_monotonic(pthread_cond_t *cond);
// "YYYY-MM-DDThh:mm:ss.mmmZ" (UTC) as new text.
char *make_rfc3339_time_ms(int64_t millis);
char *make_rfc3339_time_t(int32_t seconds);
// 0 and *out = "DD Mon YYYY hh:mm:ss +zzzz" (local time, new text); -5 bad month; -2 no memory.
int make_rfc5322_time(char **out);
// 0 and the time in wall-clock milliseconds, or 1 when the text is not accepted.
int extract_rfc3339_time(const char *text, int64_t *millis);
// A network time-out in milliseconds: the int64 node at path of the tree (def_ms when the node is
// missing), raised to at least the process-wide floor `network_timeout` (-c, seconds).
struct nodeagent_tree;
int64_t get_network_timeout(struct nodeagent_tree *tree, const char *path, int64_t def_ms);

#ifdef __cplusplus
}
#endif

#endif
