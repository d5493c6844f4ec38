/* Log writer of the remote diagnostics client library, shared with the fleet diagnostics agent.
 *
 * dtn_dbglog prints whatever it is given; every call site compares its level with dtn_dbg_level first
 * (DTN_LOG does). Levels: -1 FATAL, 0 ERR, 1 WARN, 2 INFO, 3 DBG, 4 D2BG, 5 D3BG; higher levels print
 * no name. Thread-safe: one formatted print per line, so lines never interleave. */
#ifndef DTN_LOG_H
#define DTN_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

#define DTN_API __attribute__((visibility("default")))

/* Log threshold: a line of level L is written only when dtn_dbg_level >= L. 0 at load. */
DTN_API extern int dtn_dbg_level;

/* Writes "[time] NAME file:line message" on standard output (time in UTC, milliseconds). A trailing
 * newline of the message is dropped; a message of 1020 characters or more is cut and ends in "...".
 * Standard output is flushed for levels 2 and lower. */
DTN_API void dtn_dbglog(int level, const char *path, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define DTN_LOG(level, ...)                                                                            \
    do {                                                                                               \
        if (dtn_dbg_level >= (level))                                                                  \
            dtn_dbglog((level), __FILE__, __LINE__, __VA_ARGS__);                                      \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
