/*
 * Fatal exit and allocation helpers for the daemon. rats and v_rats write a message to the log
 * output and end the process. Each f_ wrapper calls rats with status 15 when its allocation fails,
 * so callers never get NULL for a size it accepts. The z_ helpers pass NULL through, or return
 * NULL instead of exiting. debug, no_abort_exit and output_file are process-wide settings that are
 * read at the moment of a fatal exit.
 */
#include "core/alloc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/util.h"

extern "C" {

int debug;
int no_abort_exit;
FILE *output_file;

FILE *get_output_file(void) { return output_file ? output_file : stderr; }

int has_output_file(void) { return output_file != nullptr; }

// The stream is flushed before the process ends so the message is not lost in stdio buffers. abort
// is chosen only when debug is non-zero and no_abort_exit is zero.
void v_rats(int status, const char *format, va_list args) {
    FILE *out = get_output_file();
    vfprintf(out, format, args);
    fflush(out);
    if (debug == 0 || no_abort_exit != 0)
        exit(status);
    abort();
}

void rats(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    v_rats(status, format, args);
}

void *f_malloc(size_t size) {
    void *p = calloc(1, size);
    if (!p)
        rats(15, "out of memory, mallocing %zu more!\n", size);
    return p;
}

void *f_malloc_dirty(size_t size) {
    void *p = malloc(size);
    if (!p)
        rats(15, "out of memory, mallocing %zu more!\n", size);
    return p;
}

void *f_realloc(void *block, size_t size) {
    void *p = realloc(block, size);
    // realloc with size 0 may legally return NULL, so only a NULL result for a non-zero size
    // counts as out of memory.
    if (!p && size != 0)
        rats(15, "out of memory, reallocing to %zu!\n", size);
    return p;
}

char *f_strdup(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(f_malloc(n));
    memcpy(p, text, n);
    return p;
}

void *f_memdup(const void *bytes, size_t length) {
    if (!bytes)
        return nullptr;
    void *p = f_malloc(length);
    if (length)
        memcpy(p, bytes, length);
    return p;
}

char *f_strndup(const char *bytes, size_t n) {
    if (!bytes)
        return nullptr;
    // Here n + 1 would wrap to 0. The terminating NUL comes from f_malloc's zero fill, and memcpy
    // copies all n bytes even past an earlier NUL.
    if (n == SIZE_MAX)
        rats(15, "out of memory, mallocing %zu more!\n", n);
    char *p = static_cast<char *>(f_malloc(n + 1));
    if (n)
        memcpy(p, bytes, n);
    return p;
}

char *f_vasprintf(const char *format, va_list args) {
    char *s = nullptr;
    if (vasprintf(&s, format, args) < 0)
        rats(15, "out of memory in asprintf()\n");
    return s;
}

char *f_asprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *s = f_vasprintf(format, args);
    va_end(args);
    return s;
}

char *z_strdup(const char *text) { return text ? strdup(text) : nullptr; }

char *z_asprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *s = nullptr;
    int rc = vasprintf(&s, format, args);
    va_end(args);
    return rc < 0 ? nullptr : s;
}

int z_strcmp(const char *a, const char *b) {
    // NULL sorts before any string and equals NULL: z_strcmp(NULL, "a") is -1 and z_strcmp(NULL,
    // NULL) is 0.
    if (!a || !b)
        return a ? 1 : b ? -1 : 0;
    return strcmp(a, b);
}

int z_strcasecmp(const char *a, const char *b) {
    if (!a || !b)
        return a ? 1 : b ? -1 : 0;
    return strcasecmp(a, b);
}

int f_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument is present only with O_CREAT or O_TMPFILE. O_TMPFILE shares bits with
    // O_DIRECTORY, so it is tested as the whole mask.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return f_openat(AT_FDCWD, path, flags, mode);
}

}  // extern "C"
