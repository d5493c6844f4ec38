// Allocation wrappers that end the process instead of failing (f_), helpers that accept NULL (z_),
// and the fatal exit of the daemon. Every function here is reentrant.
#ifndef NODEAGENTD_ALLOC_H
#define NODEAGENTD_ALLOC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "nodeagent_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

// Debug level (option -d); non-zero makes a fatal exit abort for a core dump.
extern int debug;
// no_abort_exit (nodeagent_helpers.h): when non-zero a fatal exit calls exit() even with debug set.
// Log and fatal-message stream; NULL means standard error.
extern FILE *output_file;

// Writes the formatted message to the log output as it stands and ends the process with status
// (abort() instead when debug is set and no_abort_exit is not).
[[noreturn]] void rats(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void v_rats(int status, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

FILE *get_output_file(void);
int has_output_file(void);

// Never NULL for a request they accept; out of memory ends the process with status 15.
void *f_malloc(size_t size);        // zero-filled
void *f_malloc_dirty(size_t size);  // uninitialised
void *f_realloc(void *block, size_t size);  // size 0: realloc's own result, no exit
char *f_strdup(const char *text);           // NULL for NULL
void *f_memdup(const void *bytes, size_t length);  // NULL for NULL
char *f_strndup(const char *bytes, size_t n);      // exactly n bytes plus NUL; NULL for NULL
char *f_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *f_vasprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

char *z_strdup(const char *text);
char *z_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NULL sorts first.
int z_strcmp(const char *a, const char *b);
int z_strcasecmp(const char *a, const char *b);

// open(2) that ends the process (status 12) when descriptors are exhausted; -1 with errno otherwise.
int f_open(const char *path, int flags, ...);

#ifdef __cplusplus
}
#endif

#endif
