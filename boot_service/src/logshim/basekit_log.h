/* Stand-in for the base library's logger with the same call shape; used only when the base library
 * is not part of the build. */
#ifndef BASEKIT_LOG_H
#define BASEKIT_LOG_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#define LOGGIT_FATAL (-1)
#define LOGGIT_ERR 0
#define LOGGIT_WARN 1
#define LOGGIT_INFO 2
#define LOGGIT_DBG 3
extern int32_t dbg_level;
int _dbglog(int level, const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void logInit(const char *cfgfile, const char *logfile, int leveldelta);
void logClose(void);
#define dbglog(lvl, ...)                                                                                     \
    do {                                                                                                     \
        if (dbg_level >= (lvl))                                                                              \
            _dbglog((lvl), __FILE__, __LINE__, __VA_ARGS__);                                                 \
    } while (0)
#ifdef __cplusplus
}
#endif
#endif
