/*
 * Serves the boot clock and the wall clock through two shared millisecond values: while running,
 * each reading is the real clock plus that offset; once clock_seam_freeze has run, the same
 * atomics hold the readings themselves. clock_seam_advance adds to them in either mode, and
 * clock_seam_reset returns to the real clocks.
 */
#include "core/clock.h"

#include <atomic>

#include "core/clock_seam.h"

namespace {
// Offsets to the real clocks, or, while frozen, the readings themselves.
std::atomic<bool> frozen{false};
std::atomic<int64_t> boot_ms_seam{0};
std::atomic<int64_t> wall_ms_seam{0};

// Floor division, so the sub-second part is never negative: -1500 ms gives -2 s and 500 ms. per_ms
// is the number of sub units in one millisecond.
void from_ms(int64_t ms, time_t *sec, long *sub, long per_ms) {
    int64_t s = ms / 1000, r = ms % 1000;
    if (r < 0) {
        r += 1000;
        --s;
    }
    *sec = static_cast<time_t>(s);
    *sub = static_cast<long>(r) * per_ms;
}

int64_t to_ms(time_t sec, long sub, long per_ms) { return static_cast<int64_t>(sec) * 1000 + sub / per_ms; }
}  // namespace

extern "C" {

int clock_boot_timespec(struct timespec *ts) {
    if (frozen.load(std::memory_order_acquire)) {
        from_ms(boot_ms_seam.load(), &ts->tv_sec, &ts->tv_nsec, 1000000);
        return 0;
    }
    int rc = clock_gettime(CLOCK_BOOTTIME, ts);
    int64_t off = boot_ms_seam.load(std::memory_order_relaxed);
    if (rc == 0 && off) {
        // Only whole milliseconds pass through the offset arithmetic, so the sub-millisecond part
        // is saved and added back: 123456789 ns keeps its 456789.
        long ns = ts->tv_nsec % 1000000;
        from_ms(to_ms(ts->tv_sec, ts->tv_nsec, 1000000) + off, &ts->tv_sec, &ts->tv_nsec, 1000000);
        ts->tv_nsec += ns;
    }
    return rc;
}

void clock_wall_timeval(struct timeval *tv) {
    if (frozen.load(std::memory_order_acquire)) {
        from_ms(wall_ms_seam.load(), &tv->tv_sec, &tv->tv_usec, 1000);
        return;
    }
    gettimeofday(tv, nullptr);
    int64_t off = wall_ms_seam.load(std::memory_order_relaxed);
    if (off) {
        long us = tv->tv_usec % 1000;
        from_ms(to_ms(tv->tv_sec, tv->tv_usec, 1000) + off, &tv->tv_sec, &tv->tv_usec, 1000);
        tv->tv_usec += us;
    }
}

void clock_seam_freeze(uint64_t boot_ms, int64_t wall_ms) {
    boot_ms_seam.store(static_cast<int64_t>(boot_ms));
    wall_ms_seam.store(wall_ms);
    // The readings are stored before frozen is released, so a reader that acquires frozen as true
    // also sees them.
    frozen.store(true, std::memory_order_release);
}

void clock_seam_advance(int64_t boot_ms, int64_t wall_ms) {
    boot_ms_seam.fetch_add(boot_ms);
    wall_ms_seam.fetch_add(wall_ms);
}

void clock_seam_reset(void) {
    frozen.store(false);
    boot_ms_seam.store(0);
    wall_ms_seam.store(0);
}

}  // extern "C"
