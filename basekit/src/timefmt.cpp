// Clock readings and time texts.
#include <ctime>
#include <cstdio>

#include "basekit_util.h"

namespace {
// Folds the timespec into one microsecond count: whole seconds times a million plus the
// nanoseconds cut down to whole microseconds. For example, 3 s and 1999 ns give 3000001.
int64_t clock_us(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
int64_t clock_s(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec;
}
// Zero until the first relative_S call, which stores the realtime clock here; every later call
// measures from that same point.
int64_t relative_base_us;
} // namespace

extern "C" {

// Each of these writes its result through t and then returns t itself through the comma operator,
// so a call can be used inside an expression.
int64_t *utc_time_us(int64_t *t) { return *t = clock_us(CLOCK_REALTIME), t; }
int64_t *mono_time_us(int64_t *t) { return *t = clock_us(CLOCK_MONOTONIC), t; }
int64_t *utc_time_s(int64_t *t) { return *t = clock_s(CLOCK_REALTIME), t; }
int64_t *mono_time_s(int64_t *t) { return *t = clock_s(CLOCK_MONOTONIC), t; }
int64_t *time_us_diff(int64_t *t, int64_t a, int64_t b) { return *t = a - b, t; }
int64_t *time_s_diff(int64_t *t, int64_t a, int64_t b) { return *t = a - b, t; }

int time_us_format(int64_t us, char *buf, size_t size) {
    // 18 characters and the NUL: anything smaller would only give a cut text.
    if (!buf || size <= 18)
        return 0;
    time_t secs = static_cast<time_t>(us / 1000000);
    struct tm tm;
    if (!gmtime_r(&secs, &tm))
        return 0;
    // Keeps the last 4 bytes free for the ".mmm" part. The date text is always 14 characters, and
    // size above 18 leaves at least 15 bytes here, enough for it and its NUL.
    size_t n = strftime(buf, size - 4, "%m-%d:%H:%M:%S", &tm);
    if (n == 0)
        return 0;
    // Millisecond part of us: 5123456 µs gives 123, printed below as ".123".
    int ms = static_cast<int>((us % 1000000) / 1000);
    int m = snprintf(buf + n, size - n, ".%03d", ms);
    if (m < 0)
        return static_cast<int>(n);
    // snprintf reports the length it wanted, so when that did not fit, the count is capped at what
    // was really written, size - n - 1.
    return static_cast<int>(n + (static_cast<size_t>(m) < size - n ? static_cast<size_t>(m) : size - n - 1));
}

int time_s_format(int64_t s, char *buf, size_t size) {
    if (!buf || size <= 13)
        return 0;
    time_t secs = static_cast<time_t>(s);
    struct tm tm;
    if (!gmtime_r(&secs, &tm))
        return 0;
    return static_cast<int>(strftime(buf, size, "%Y-%m-%dT%H:%M:%S", &tm));
}

// The text is read as UTC. A null text, or one that does not match the format, gives 0.
int64_t *utc_parse_s(int64_t *t, const char *text) {
    struct tm tm = {};
    if (text && strptime(text, "%Y-%m-%dT%H:%M:%S", &tm))
        *t = timegm(&tm);
    else
        *t = 0;
    return t;
}

double relative_S(int64_t us) {
    if (relative_base_us == 0)
        relative_base_us = clock_us(CLOCK_REALTIME);
    // Seconds since the base as a double: 2500000 µs after the base gives 2.5.
    return static_cast<double>(us - relative_base_us) / 1000000.0;
}

double elapsed_S(int64_t start_us, int64_t end_us) { return static_cast<double>(end_us - start_us) / 1000000.0; }

} // extern "C"
