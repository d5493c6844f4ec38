/*
 * Gathers the daemon's time helpers: boot-clock millisecond timers, wall-clock epoch values,
 * CLOCK_MONOTONIC deadlines, RFC 3339 formatting and parsing in UTC, an RFC 5322 date in local
 * time, and network timeouts that respect the -c floor. future_time and check_if_future_time read
 * the same monotonic clock that cond_init_monotonic gives a condition variable, so their deadlines
 * fit pthread_cond_timedwait on it.
 */
#include "core/timeutil.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/options.h"
#include "nodeagent_node.h"

namespace {

// Reads up to max_digits digits; fails with fewer than min_digits; a shorter field is scaled up by
// the missing powers of ten; fails outside [lo, hi]. Advances *p past the digits.
bool read_field(const char **p, int min_digits, int max_digits, int lo, int hi, int *out) {
    int value = 0, n = 0;
    const char *s = *p;
    while (n < max_digits && s[n] >= '0' && s[n] <= '9') {
        value = value * 10 + (s[n] - '0');
        ++n;
    }
    if (n < min_digits)
        return false;
    // Scaling turns a short fraction into milliseconds: with three digits allowed, "5" gives 500
    // and "05" gives 50.
    for (int k = n; k < max_digits; ++k)
        value *= 10;
    // The range is checked after scaling, and *p moves only on success.
    if (value < lo || value > hi)
        return false;
    *p = s + n;
    *out = value;
    return true;
}

bool expect(const char **p, char c) {
    if (**p != c)
        return false;
    ++*p;
    return true;
}

}  // namespace

extern "C" {

// A clock failure is fatal with status 22; nanoseconds are truncated to whole milliseconds.
uint64_t timer_millis(void) {
    struct timespec ts;
    if (clock_boot_timespec(&ts) != 0) {
        int err = errno;
        NA_LOG(LOG_FATAL(22), nullptr, "clock_gettime() - %s (%d)", strerror(err), err);
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Microseconds are truncated: 1 s and 999999 us give 1999 ms.
int64_t millis_from_tv(struct timeval tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t epoch_millis(void) {
    struct timeval tv;
    clock_wall_timeval(&tv);
    return millis_from_tv(tv);
}

int32_t epoch_sec(void) {
    struct timeval tv;
    clock_wall_timeval(&tv);
    return static_cast<int32_t>(tv.tv_sec);
}

// Adds ms to the monotonic time now and carries whole seconds: tv_nsec 900000000 plus 250 ms gives
// 1150000000 ns, so one second is added and tv_nsec becomes 150000000.
void future_time(struct timespec *ts, uint64_t ms) {
    clock_gettime(CLOCK_MONOTONIC, ts);
    uint64_t ns = static_cast<uint64_t>(ts->tv_nsec) + (ms % 1000) * 1000000;
    ts->tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
}

// Returns 1 for a time still ahead, -1 for one already passed and 0 for exactly now, all on the
// monotonic clock.
int check_if_future_time(const struct timespec *ts) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ts->tv_sec != now.tv_sec)
        return ts->tv_sec > now.tv_sec ? 1 : -1;
    if (ts->tv_nsec != now.tv_nsec)
        return ts->tv_nsec > now.tv_nsec ? 1 : -1;
    return 0;
}

// On a tie, b is returned.
struct timespec min_timespec(struct timespec a, struct timespec b) {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? a : b;
    return a.tv_nsec < b.tv_nsec ? a : b;
}

// Returns 0, or the code of the first pthread call that failed.
int cond_init_monotonic(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0)
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// Negative times round down to the second below, so -1 ms becomes second -1 with 999 ms rather
// than second 0 with -1.
char *make_rfc3339_time_ms(int64_t millis) {
    int64_t secs = millis / 1000;
    int64_t rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    gmtime_r(&t, &tm);
    return f_asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, static_cast<int>(rem));
}

char *make_rfc3339_time_t(int32_t seconds) { return make_rfc3339_time_ms(static_cast<int64_t>(seconds) * 1000); }

// Uses local time and returns 0 with a text the caller releases with free. Returns -5 for a month
// outside the table and -2 when the copy cannot be made.
int make_rfc5322_time(char **out) {
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timeval tv;
    clock_wall_timeval(&tv);
    time_t secs = tv.tv_sec;
    struct tm tm_now;
    localtime_r(&secs, &tm_now);
    char s_time[29];
    if (!(tm_now.tm_mon >= 0 && tm_now.tm_mon < 12)) {
        if (debug)
            NA_LOG(LOG_INFO, nullptr, "%s is 0", "tm_now.tm_mon >= 0 && tm_now.tm_mon < 12");
        return -5;
    }
    // The month comes from a fixed English table and goes into the XXX placeholder, so the locale
    // cannot change it the way it changes %b.
    size_t n = strftime(s_time, sizeof s_time, "%d XXX %Y %H:%M:%S %z", &tm_now);
    // The placeholder is patched only when strftime wrote at least the day and the month field; it
    // returns 0 when the buffer is too small.
    if (n >= 6)
        memcpy(s_time + 3, months[tm_now.tm_mon], 3);
    *out = strdup(s_time);
    if (!*out) {
        if (debug)
            NA_LOG(LOG_INFO, nullptr, "Could not allocate memory in %s", "*time = strdup(s_time)");
        return -2;
    }
    return 0;
}

// Accepts year-month-dayThh:mm:ss, an optional fraction of at most three digits, then Z or ±hh:mm.
// Returns 0 with *millis in UTC epoch milliseconds, or 1 with *millis unchanged.
int extract_rfc3339_time(const char *text, int64_t *millis) {
    if (!text)
        return 1;
    const char *p = text;
    int year, month, day, hour, minute, second, ms = 0;
    if (!read_field(&p, 4, 4, 1900, 9999, &year) || !expect(&p, '-') || !read_field(&p, 2, 2, 1, 12, &month) ||
        !expect(&p, '-') || !read_field(&p, 2, 2, 1, 31, &day) || !expect(&p, 'T') ||
        !read_field(&p, 2, 2, 0, 23, &hour) || !expect(&p, ':') || !read_field(&p, 2, 2, 0, 59, &minute) ||
        !expect(&p, ':') || !read_field(&p, 2, 2, 0, 59, &second))
        return 1;
    if (*p == '.') {
        ++p;
        if (!read_field(&p, 0, 3, 0, 999, &ms))
            return 1;
        if (*p >= '0' && *p <= '9')
            return 1;  // more than millisecond precision
    }
    int offset_minutes = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p == '-' ? -1 : 1;
        ++p;
        int oh, om;
        if (!read_field(&p, 2, 2, 0, 23, &oh) || !expect(&p, ':') || !read_field(&p, 2, 2, 0, 59, &om))
            return 1;
        // An offset of +02:00 gives 120 minutes, subtracted below, so 10:00:00+02:00 becomes
        // 08:00:00 UTC.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return 1;
    }
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    errno = 0;
    // timegm reads the fields as UTC and carries a day past the month's end into the next month. A
    // result of -1 counts as failure only when errno is set, since one second before the epoch
    // also gives -1.
    time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1) && errno != 0)
        return 1;
    *millis = (static_cast<int64_t>(secs) - static_cast<int64_t>(offset_minutes) * 60) * 1000 + ms;
    return 0;
}

// The value read at path, with def_ms passed as the default, is raised to at least the -c timeout:
// with -c 30, a node value of 5000 gives 30000.
int64_t get_network_timeout(struct nodeagent_tree *tree, const char *path, int64_t def_ms) {
    int64_t ms = nodeagent_node_find_int64_wd(tree, path, 0, def_ms);
    int64_t floor_ms = static_cast<int64_t>(network_timeout) * 1000;
    return ms < floor_ms ? floor_ms : ms;
}

}  // extern "C"
