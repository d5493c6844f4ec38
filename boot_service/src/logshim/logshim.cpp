// Stand-in logger: lines go to standard output.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "basekit_log.h"

int32_t dbg_level = 0;

// The level is offset by 2 into tags, so -1 prints FATAL and 3 prints DBG; levels outside the
// table get the empty tag. One trailing newline is dropped because printf adds its own.
int _dbglog(int level, const char *file, int line, const char *fmt, ...) {
    static const char *const tags[] = {"", "FATAL", "ERR ", "WARN", "INFO", "DBG ", "D2BG", "D3BG"};
    int row = level + 2;
    const char *base = strrchr(file, '/');
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n')
        text[n - 1] = '\0';
    printf("[-] %s %s:%d %s\n", tags[row >= 0 && row < 8 ? row : 0], base ? base + 1 : file, line, text);
    fflush(stdout);
    return 0;
}

// Only shifts dbg_level; both paths are ignored.
void logInit(const char *, const char *, int leveldelta) { dbg_level += leveldelta; }
void logClose(void) {}
