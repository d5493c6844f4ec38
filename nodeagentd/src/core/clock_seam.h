// Test-only control of the daemon's clocks: tests move the boot clock and the wall clock without
// sleeping. Nothing in the program calls these; no option or environment variable reaches them.
#ifndef NODEAGENTD_CLOCK_SEAM_H
#define NODEAGENTD_CLOCK_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stops both clocks at the given readings (boot-clock and epoch milliseconds).
void clock_seam_freeze(uint64_t boot_ms, int64_t wall_ms);
// Moves both clocks forward (or back) by the given milliseconds, frozen or running.
void clock_seam_advance(int64_t boot_ms, int64_t wall_ms);
// Back to the real clocks.
void clock_seam_reset(void);

#ifdef __cplusplus
}
#endif

#endif
