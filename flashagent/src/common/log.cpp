// Log writer of the flashing agent: one line per call on standard output.
#include "flashagent_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
// Writes each log call as one line on standard output: a UTC timestamp with milliseconds, a level
// tag, the base name of the source file with its line, and the formatted message. Levels -1 to 2
// are flushed at once, while deeper debug levels stay buffered.
FLASHECU_API int dbg_level = 0;
}

namespace {
// Maps a level to a short tag wrapped in terminal colour escapes. A level outside -1 to 5 gets an
// empty tag.
const char *level_tag(int level) {
    switch (level) {
    case -1: return "\x1b[1;31mFATAL\x1b[1;0m";
    case 0: return "\x1b[1;31mERR \x1b[1;0m";
    case 1: return "\x1b[1;33mWARN\x1b[1;0m";
    case 2: return "\x1b[1;32mINFO\x1b[1;0m";
    case 3: return "\x1b[1;35mDBG \x1b[1;0m";
    case 4: return "\x1b[1;36mD2BG\x1b[1;0m";
    case 5: return "\x1b[1;36mD3BG\x1b[1;0m";
    default: return "";
    }
}
}  // namespace

extern "C" void _gua_dbglog(int level, const char *path, int line, const char *fmt, ...) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    gmtime_r(&now.tv_sec, &tm);
    char stamp[48];
    size_t n = strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &tm);
    snprintf(stamp + n, sizeof stamp - n, ".%03ld", now.tv_nsec / 1000000L);

    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (len < 0) {
        msg[0] = '\0';
        len = 0;
    }
    // One trailing newline is dropped because the printf below adds its own, so a message ending
    // in two newlines keeps one of them.
    size_t used = strlen(msg);
    if (used > 0 && msg[used - 1] == '\n')
        msg[--used] = '\0';
    // A message of 1020 characters or more was (or may have been) cut: say so.
    if (used >= 1020)
        memcpy(msg + 1020, "...", 4);

    const char *file = path ? strrchr(path, '/') : nullptr;
    file = file ? file + 1 : (path ? path : "");
    printf("[%s] %s %s:%d %s\n", stamp, level_tag(level), file, line, msg);
    if (level <= 2)
        fflush(stdout);
}
