// Log writer: one line per call on standard output.
#include "dtn_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
DTN_API int dtn_dbg_level = 0;
}

namespace {
// Indexed by level + 2, held within 0 to 9.
const char *const level_names[10] = {
    "",
    "\x1b[1;31mFATAL\x1b[1;0m",
    "\x1b[1;31mERR \x1b[1;0m",
    "\x1b[1;33mWARN\x1b[1;0m",
    "\x1b[1;32mINFO\x1b[1;0m",
    "\x1b[1;35mDBG \x1b[1;0m",
    "\x1b[1;36mD2BG\x1b[1;0m",
    "\x1b[1;36mD3BG\x1b[1;0m",
    "",
    "",
};

const char *level_name(int level) {
    long index = static_cast<long>(level) + 2;
    return level_names[std::clamp(index, 0L, 9L)];
}
} // namespace

extern "C" DTN_API void dtn_dbglog(int level, const char *path, int line, const char *fmt, ...) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    gmtime_r(&now.tv_sec, &tm);
    char stamp[32];
    size_t used = strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &tm);
    snprintf(stamp + used, sizeof stamp - used, ".%03ld", now.tv_nsec / 1000000L);

    char msg[1023];
    msg[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    int n = fmt ? vsnprintf(msg, sizeof msg, fmt, ap) : 0;
    va_end(ap);
    if (n < 0) {
        msg[0] = '\0';
        n = 0;
    }
    // The kept text holds at most sizeof msg - 1 characters.
    if (n > 0 && static_cast<size_t>(n) <= sizeof msg - 1 && msg[n - 1] == '\n')
        msg[n - 1] = '\0';
    if (n >= 1020) {
        size_t keep = std::min(static_cast<size_t>(n), sizeof msg) - 1;
        memcpy(msg + keep - 3, "...", 3);
        msg[keep] = '\0';
    }

    const char *file = path ? strrchr(path, '/') : nullptr;
    file = file ? file + 1 : (path ? path : "");
    printf("[%s] %s %s:%d %s\n", stamp, level_name(level), file, line, msg);
    if (level <= 2)
        fflush(stdout);
}
