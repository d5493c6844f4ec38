// The clock the window and agent-request code reads.
#include "core/clock.h"
#include "engine/windows.h"

int64_t engine_now_sec() {
    struct timeval tv;
    clock_wall_timeval(&tv);
    return tv.tv_sec;
}
