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

// The time stamp up to the seconds changes once a second: each thread keeps its latest text.
struct StampCache {
    time_t second = -1;
    size_t length = 0;
    char text[24] = "";
};

// "[%m-%d:%H:%M:%S.mmm] " into out (at least 32 bytes): its length.
size_t write_stamp(char *out) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    thread_local StampCache cache;
    if (cache.second != now.tv_sec) {
        struct tm tm {};
        gmtime_r(&now.tv_sec, &tm);
        cache.length = strftime(cache.text, sizeof cache.text, "%m-%d:%H:%M:%S", &tm);
        cache.second = now.tv_sec;
    }
    long ms = now.tv_nsec / 1000000L;
    size_t n = 0;
    out[n++] = '[';
    memcpy(out + n, cache.text, cache.length);
    n += cache.length;
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + ms / 100);
    out[n++] = static_cast<char>('0' + ms / 10 % 10);
    out[n++] = static_cast<char>('0' + ms % 10);
    out[n++] = ']';
    out[n++] = ' ';
    return n;
}

constexpr size_t kMessageRoom = 1023;  // the formatted message, its NUL included
constexpr size_t kHeadRoom = 480;      // time stamp, level name, source name and line
} // namespace

extern "C" DTN_API void dtn_dbglog(int level, const char *path, int line, const char *fmt, ...) {
    // The whole line is formatted into one buffer and handed to standard output in one piece (one
    // write when it is flushed).
    char stamp[32];
    size_t stamp_length = write_stamp(stamp);
    char out[kHeadRoom + kMessageRoom + 1];
    memcpy(out, stamp, stamp_length);
    size_t head = stamp_length;
    const char *file = path ? strrchr(path, '/') : nullptr;
    file = file ? file + 1 : (path ? path : "");
    int h = snprintf(out + head, kHeadRoom - head, "%s %s:%d ", level_name(level), file, line);
    bool head_fits = h >= 0 && static_cast<size_t>(h) < kHeadRoom - head;
    head = head_fits ? head + static_cast<size_t>(h) : 0;

    char *msg = out + head;
    msg[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    int n = fmt ? vsnprintf(msg, kMessageRoom, fmt, ap) : 0;
    va_end(ap);
    if (n < 0) {
        msg[0] = '\0';
        n = 0;
    }
    // The kept text holds at most kMessageRoom - 1 characters.
    if (n > 0 && static_cast<size_t>(n) <= kMessageRoom - 1 && msg[n - 1] == '\n')
        msg[n - 1] = '\0';
    if (n >= 1020) {
        size_t keep = std::min(static_cast<size_t>(n), kMessageRoom) - 1;
        memcpy(msg + keep - 3, "...", 3);
        msg[keep] = '\0';
    }
    size_t length = strnlen(msg, kMessageRoom);

    flockfile(stdout);
    if (head_fits) {
        msg[length] = '\n';
        fwrite_unlocked(out, 1, head + length + 1, stdout);
    } else {
        // A source name too long for the buffer: the pieces one by one, under the same lock.
        fwrite_unlocked(stamp, 1, stamp_length, stdout);
        fprintf(stdout, "%s %s:%d %s\n", level_name(level), file, line, msg);
    }
    if (level <= 2)
        fflush_unlocked(stdout);
    funlockfile(stdout);
}
