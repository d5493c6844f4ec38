// The daemon's clock readings. Every module reads the boot clock and the wall clock here, so that
// tests can move both without sleeping (clock_seam.h). The released program never moves them.
#ifndef NODEAGENTD_CLOCK_H
#define NODEAGENTD_CLOCK_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// CLOCK_BOOTTIME (keeps counting across suspend). Returns clock_gettime's result.
int clock_boot_timespec(struct timespec *ts);
// The wall clock (gettimeofday).
void clock_wall_timeval(struct timeval *tv);

#ifdef __cplusplus
}
#endif

#endif
