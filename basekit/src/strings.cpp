// Bounded string copy and append, formatted allocation and directory creation.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "basekit_log.h"
#include "basekit_util.h"
#include "internal.h"

extern "C" {

size_t strcpy_s(char *dst, const char *src, size_t size) {
    if (size == 0)
        return 0;
    size_t n = strnlen(src, size);
    if (n < size) {
        std::memcpy(dst, src, n + 1);
        return n;
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return size - 1;
}

size_t strcat_s(char *dst, const char *src, size_t size) {
    size_t have = strnlen(dst, size);
    if (have >= size)
        return have + std::strlen(dst + have);
    size_t add = std::strlen(src);
    if (have + add < size) {
        std::memcpy(dst + have, src, add + 1);
        return have + add;
    }
    std::memcpy(dst + have, src, size - 1 - have);
    dst[size - 1] = '\0';
    return size - 1;
}

char *asprintf_s(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    return n < 0 ? nullptr : out;
}

void mkfolder(const char *path) {
    if (!path)
        return;
    basekit::cstr_ptr copy(strdup(path));
    if (!copy)
        return;
    char *p = std::strchr(copy.get(), '/');
    if (!p)
        return;
    auto make = [](const char *dir) {
        struct stat st;
        if (stat(dir, &st) != 0) {
            dbglog(LOGGIT_DBG, "mkfolder %s\n", dir);
            mkdir(dir, 0700);
        }
    };
    // The walk starts behind the first "/": for an absolute path that is every component, for a
    // relative one all but the first.
    for (p = std::strchr(p + 1, '/'); p; p = std::strchr(p + 1, '/')) {
        *p = '\0';
        make(copy.get());
        *p = '/';
    }
    make(copy.get());
}

} // extern "C"
