// A small pool of worker threads running queued jobs (a function and its argument) first in, first
// out. With one worker the jobs run strictly one after the other, in the order they were added.
#pragma once

typedef struct threadpool threadpool;

// Starts a pool of count workers (a negative count means 1; 0 starts none): 0 with the pool in *out,
// or -1 (logged on standard error).
int threadpool_init(threadpool **out, int count);
// Queues one job: 0, or -1 when the pool is stopping (a line on standard output).
int threadpool_add_job(threadpool *pool, void (*function)(void *), void *argument);
// Says a job is about to be added: an idle worker is woken now, so that its wake-up overlaps the
// caller's work on the job, and waits for it awake (at most 200 us; then it sleeps again). Costs nothing
// when every worker is busy.
void threadpool_expect_job(threadpool *pool);
// Stops accepting jobs, drops the queued ones and waits for the running ones; the pool stays allocated,
// so callers that may still hold it (a bus callback under way) are refused rather than let into freed
// memory. threadpool_deinit after it only frees.
void threadpool_stop(threadpool *pool);
// threadpool_stop, then frees the pool.
void threadpool_deinit(threadpool *pool);
