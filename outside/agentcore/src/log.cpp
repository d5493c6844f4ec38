#include "log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace agentcore {
namespace {
std::atomic<long> g_level{0};

const char *tag(int level) {
    switch (level) {
    case kError: return "ERR ";
    case kWarning: return "WARN";
    case kInfo: return "INFO";
    default: return "DBG ";
    }
}
} // namespace

void set_log_level(long level) { g_level = level; }

bool log_enabled(int level) { return level <= kError || level <= g_level.load(std::memory_order_relaxed); }

void log_line(int level, const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    // One fprintf per line: stdio locks the stream, so lines of different threads do not mix.
    std::fprintf(stderr, "[%02d:%02d:%02d.%03ld] %s agentcore: %s\n", t.tm_hour, t.tm_min, t.tm_sec,
                 now.tv_nsec / 1000000L, tag(level), msg);
}

} // namespace agentcore
