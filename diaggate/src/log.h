// The server's log lines on standard output: " I |2026-01-31 12:00:00 1769860800000000| Server:text".
#ifndef DIAGGATE_LOG_H
#define DIAGGATE_LOG_H

namespace diaggate {

enum class Priority { info, error };

// Writes one line: the priority letter, the local time, the microseconds since the epoch, the tag and
// the printf-formatted text. Thread-safe; each line is flushed.
void log_line(Priority priority, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace diaggate

#endif
