/*
 * Formats one log line and writes it to standard output. The line holds the local time to the
 * second, the same instant in microseconds since the epoch, the tag and the printf-formatted text.
 */
#include "log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace diaggate {

void log_line(Priority priority, const char *tag, const char *format, ...) {
    const auto now = std::chrono::system_clock::now();
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's struct, so concurrent loggers do not share a static buffer.
    localtime_r(&seconds, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);

    char text[1024];
    va_list args;
    va_start(args, format);
    // Text longer than 1023 bytes is cut off by vsnprintf, which always terminates the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // One fprintf per line: stdio locks the stream, so lines of different threads never mix.
    std::fprintf(stdout, " %c |%s %lld| %s:%s\n", priority == Priority::info ? 'I' : 'E', when, micros, tag, text);
    std::fflush(stdout);
}

}  // namespace diaggate
