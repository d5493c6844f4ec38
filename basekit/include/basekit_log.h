/* The process-wide logger of the base library: lines are formatted in the calling thread, queued and
 * written by one writer thread to a log file that is rotated by size and whose rotated copies are
 * compressed. Before logInit/logInitCfg and after logClose, lines go straight to standard output. */
#ifndef BASEKIT_LOG_H
#define BASEKIT_LOG_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "basekit_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels; a line is written when dbg_level >= its level. */
#define LOGGIT_FATAL (-1)
#define LOGGIT_ERR 0
#define LOGGIT_WARN 1
#define LOGGIT_INFO 2
#define LOGGIT_DBG 3
#define LOGGIT_D2BG 4
#define LOGGIT_D3BG 5

/* Compression of rotated files (LoggitConfig.compress). */
#define LOGGIT_COMPRESS_NONE 0
#define LOGGIT_COMPRESS_ZSTD 1
#define LOGGIT_COMPRESS_ZIP 2

/* Logger configuration. Programs fill it themselves: the field order and widths are an interface. */
typedef struct LoggitConfig {
    int32_t level;       /* threshold, copied into dbg_level when the logger starts */
    int32_t rawlevel;    /* least dbg_level at which lograw text is written */
    bool color;          /* wrap the level tag in an ANSI colour sequence */
    const char *logpath; /* log file; NULL logs to standard output */
    int32_t compress;    /* LOGGIT_COMPRESS_* for rotated files */
    uint32_t maxsize;    /* bytes written to the current file after which it is rotated */
    int32_t maxfiles;    /* how many numbered rotated files remain */
    int32_t flushperiod; /* milliseconds: flush interval and the writer's wait */
} LoggitConfig;

struct msg_queue;

/* The running logger. Only the library touches it; it is public because defaultLogger is. */
typedef struct Loggit {
    struct msg_queue *queue; /* owned; NULL when no logger runs */
    pthread_t thread;        /* the writer */
    uint8_t running;         /* accessed with full memory barriers */
    LoggitConfig *cfg;       /* owned copy (logpath duplicated), or &defaultCfg */
    FILE *file;              /* NULL while writing to standard output */
    uint32_t written;        /* bytes written to the current file */
    int32_t rotation;        /* number of the next rotated file, 0 at every start */
    bool unflushed;
    int64_t last_flush_us; /* monotonic */
} Loggit;

/* Current threshold of the process. Every call site compares with it before calling _dbglog. */
BASEKIT_API extern int32_t dbg_level;
BASEKIT_API extern LoggitConfig defaultCfg;
BASEKIT_API extern Loggit defaultLogger;
/* The current logger; &defaultLogger whenever none runs. Read without a lock: start the logger before
 * other threads log and close it after they have stopped. */
BASEKIT_API extern Loggit *gLogger;

/* Starts the logger from defaultCfg, overridden by the JSON file cfgfile (may be NULL), then by logfile
 * (may be NULL) and with leveldelta added to the level. An unreadable or malformed cfgfile is reported
 * and ignored. */
BASEKIT_API void logInit(const char *cfgfile, const char *logfile, int leveldelta);
/* Starts the logger from a copy of cfg (defaultCfg when NULL); the caller keeps cfg and its logpath.
 * When memory is short, logging stays on standard output. */
BASEKIT_API void logInitCfg(const LoggitConfig *cfg);
/* Writes one line "[time] TAG file:line text" whatever the level; use the dbglog() macro, which
 * checks dbg_level first. Never blocks: a line that the full queue refuses is lost. Returns the line's
 * length, or 0 when it was lost. Thread-safe. */
BASEKIT_API int _dbglog(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* Writes the formatted text unchanged when dbg_level >= the configuration's rawlevel. Returns its length,
 * or 0 when nothing was written or it was lost. Thread-safe. */
BASEKIT_API int lograw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Waits one flush period while a logger runs, so that queued lines reach the file. */
BASEKIT_API void logFlush(void);
/* The current configuration as one text line, in a static buffer the next call overwrites. */
BASEKIT_API const char *logReportConfig(void);
/* Writes every queued line, stops the writer and returns to standard output. No-op when none runs. */
BASEKIT_API void logClose(void);
/* The last component of path (POSIX basename rules) as a new string the caller frees; NULL for NULL. */
BASEKIT_API char *f_basename(const char *path);
/* The library's version text. Static storage. */
BASEKIT_API const char *basekit_version(void);

#define dbglog(lvl, ...)                                                                                     \
    do {                                                                                                     \
        if (dbg_level >= (lvl))                                                                              \
            _dbglog((lvl), __FILE__, __LINE__, __VA_ARGS__);                                                 \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
