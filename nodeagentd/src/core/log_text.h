// The message of a log line: the caller's format applied to its arguments, with every text argument
// (a %s conversion) cut to a bound and its control characters escaped. Texts that reach a line come
// from peers and from the server (names, versions, paths, messages): one line must not grow with
// them, and a line feed in one must not start a line of its own.
#ifndef NODEAGENTD_LOG_TEXT_H
#define NODEAGENTD_LOG_TEXT_H

#include <stdarg.h>
#include <stddef.h>

#include <string>

// Bytes of one text argument that a line shows.
constexpr size_t log_text_bytes = 512;

// The text as a line shows it: each control character (below 0x20, and 0x7f) escaped as "\n", "\r",
// "\t" or "\xHH" (lower-case hex), the rest as it is; whole when that takes at most log_text_bytes,
// else as much of it as fits in that bound (cut before an escape or a UTF-8 character that would not
// fit), "…" and its full length in bytes, e.g. "abc… (120045 bytes)".
std::string log_text(const char *text, size_t length);

// Formats as vsnprintf does, but each %s argument is shown as log_text shows it (after its precision,
// if any). A format this function does not know from the conversion on (positional arguments, %n, an
// unknown conversion) is formatted by vsnprintf from there, uncut.
std::string format_log_message(const char *format, va_list args);

#endif
