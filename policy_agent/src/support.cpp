// Support functions of the policy agent library: the levelled log, allocation that ends the process
// instead of failing, clocks, the operator comparison and random ids.
#include <sys/random.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "build_version.h"
#include "can_parser.h"
#include "pa_internal.hpp"

namespace {

// A level passes when it is at most the threshold. The default of 5 lets levels 1 to 5 through but
// not 6.
std::atomic<unsigned> log_threshold{5};

// Index 0 is empty because valid levels start at 1.
const char *const level_tags[] = {"", "FATAL", "ERR", "WARN", "INFO", "DBG", "DBGV"};

// The decoder's lines come through the same writer.
void can_log(int level, const char *file, int line, const char *fmt, va_list ap) {
    char msg[4096];
    vsnprintf(msg, sizeof msg, fmt, ap);
    pa_logf(level, file, line, "%s", msg);
}

void random_bytes(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    // getrandom can return fewer bytes than asked, so the loop continues until len reaches 0.
    // EINTR is retried, and any other error ends the process.
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            PA_LOG(PA_FATAL, "getrandom failed: %s", strerror(errno));
            abort();
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

} // namespace

std::atomic<int64_t (*)()> pa_test_clock{nullptr};

bool pa_log_enabled(int level) {
    // Levels outside 1 to 6 are never enabled, whatever the threshold.
    return level >= 1 && level <= 6 && log_threshold.load(std::memory_order_relaxed) >= static_cast<unsigned>(level);
}

// A negative level converts to a huge unsigned value, which enables every level. The same level is
// handed to the CAN decoder's log.
void pa_set_log_level(int level) {
    log_threshold.store(static_cast<unsigned>(level), std::memory_order_relaxed);
    can_parser_set_log(can_log, level);
}

void pa_log(int level, const char *text) {
    // This check repeats pa_log_enabled because pa_log can be called without pa_logf.
    if (level < 1 || level > 6 || log_threshold.load(std::memory_order_relaxed) < static_cast<unsigned>(level))
        return;
    char line[8192];
    pa_format(line, sizeof line, "[%s]%s", level_tags[level], text);
    // Locking stdout keeps lines from different threads from interleaving.
    flockfile(stdout);
    fputs(line, stdout);
    fflush(stdout);
    funlockfile(stdout);
}

void pa_logf(int level, const char *file, int line, const char *fmt, ...) {
    if (!pa_log_enabled(level))
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    // The stamp is in UTC, with milliseconds added from tv_usec. The message is cut at 8000 bytes,
    // and the whole line at 8192 in pa_log.
    gmtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &tm);
    char msg[8000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char text[8192];
    pa_format(text, sizeof text, "%s.%03ld:%s:%d:%s\n", stamp, static_cast<long>(tv.tv_usec / 1000), file, line, msg);
    pa_log(level, text);
}

void *pa_malloc(size_t size) {
    // A size of 0 still allocates 1 byte, so the result is never null. The memory is zeroed.
    void *p = calloc(1, size ? size : 1);
    if (!p) {
        PA_LOG(PA_ERR, "Failed to malloc %ld bytes", static_cast<long>(size));
        abort();
    }
    return p;
}

char *pa_strdup(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(pa_malloc(n));
    memcpy(p, text, n);
    return p;
}

// Unlike pa_malloc, failure returns null instead of ending the process. The result comes from
// vasprintf and is released with free.
char *pa_asprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    return n < 0 ? nullptr : out;
}

int64_t pa_currentms() {
    // A test hook, when set, replaces the clock. CLOCK_MONOTONIC_RAW is not moved by wall-clock
    // changes, so this suits intervals but not dates.
    if (auto hook = pa_test_clock.load())
        return hook();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t pa_wallms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int pa_format(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The result is the length the full text would need, which can exceed size when the output was
    // cut.
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int pa_compare(const char *op, double left, double right) {
    // The operator must be exactly two characters. Unknown or null operators compare false.
    if (!op || strlen(op) != 2)
        return 0;
    if (!strcmp(op, "EQ"))
        return left == right;
    if (!strcmp(op, "NE"))
        return left != right;
    if (!strcmp(op, "GT"))
        return left > right;
    if (!strcmp(op, "GE"))
        return left >= right;
    if (!strcmp(op, "LT"))
        return left < right;
    if (!strcmp(op, "LE"))
        return left <= right;
    return 0;
}

char *make_random_id(int n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-#'?!";
    constexpr unsigned size = sizeof alphabet - 1;  // 69
    if (n < 0)
        return nullptr;
    // Allocated with malloc and released with free by the caller. n of 0 gives an empty string.
    char *id = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!id)
        return nullptr;
    int filled = 0;
    while (filled < n) {
        unsigned char buf[64];
        random_bytes(buf, sizeof buf);
        for (unsigned char b : buf) {
            // Bytes of 207 and above would favour the first characters: drawn again.
            if (b >= size * 3)
                continue;
            id[filled++] = alphabet[b % size];
            if (filled == n)
                break;
        }
    }
    id[n] = '\0';
    return id;
}

std::string pa_random_decimal() {
    uint64_t v;
    random_bytes(&v, sizeof v);
    // The value is reduced modulo 10^15, giving at most 15 decimal digits without leading zeros.
    return std::to_string(v % 1000000000000000ull);
}

extern "C" RULECHECK_API int print_pa_version(void) {
    // Returns printf's count of characters written.
    return printf("PA: %s, qm7bus:%s\n", BUILD_VERSION_TEXT, qm7bus_version());
}
