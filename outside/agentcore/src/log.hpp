// The library's log writer: one line per call on standard error, filtered by the host's level
// (word 6 of ua_config: 1 errors, 2 warnings, 3 information, 4 debug; errors are always written).
#pragma once

namespace agentcore {

enum LogLevel { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

void set_log_level(long level);
bool log_enabled(int level);
void log_line(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace agentcore

#define UA_LOG(level, ...)                                                                                             \
    do {                                                                                                               \
        if (::agentcore::log_enabled(level))                                                                           \
            ::agentcore::log_line(level, __VA_ARGS__);                                                                 \
    } while (0)
