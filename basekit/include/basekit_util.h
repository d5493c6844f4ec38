/* Small helpers of the base library: bounded strings, formatted allocation, directories, file
 * compression, clocks and time texts, CRC-32 and a thread-safe zstd context. */
#ifndef BASEKIT_UTIL_H
#define BASEKIT_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "basekit_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies at most size - 1 characters and always terminates (unless size is 0); returns the length
 * copied. */
BASEKIT_API size_t strcpy_s(char *dst, const char *src, size_t size);
/* Appends within size bytes in all; returns the resulting length (size - 1 when cut). */
BASEKIT_API size_t strcat_s(char *dst, const char *src, size_t size);
/* A newly allocated formatted string that the caller frees, or NULL. */
BASEKIT_API char *asprintf_s(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Creates the missing directories along path with mode 0700. */
BASEKIT_API void mkfolder(const char *path);
/* Writes the zstd-compressed src into dst (NULL: src + ".xst"). Returns the destination path, a new
 * string the caller frees, or NULL after removing the destination. src stays. */
BASEKIT_API char *compressFile2(const char *src, const char *dst);
/* Compresses path into path + ".xst" and removes path: 1; on failure removes the ".xst" file: 0. */
BASEKIT_API int compressFile(const char *path);

/* Reads a whole regular file of at most max_bytes into a new NUL-terminated buffer: *out (the caller
 * frees it) and, when len is given, its length without the NUL. The file is opened without blocking,
 * so that a FIFO or a device in its place cannot hold the caller up, and what is not a regular file is
 * refused before anything is read. READ_FILE_OK, an errno value of the failed open or read, or one of
 * the negative codes below; *out is NULL on failure. */
#define READ_FILE_OK 0
#define READ_FILE_NOT_REGULAR (-1)
#define READ_FILE_TOO_LARGE (-2)
#define READ_FILE_NO_MEMORY (-3)
BASEKIT_API int read_regular_file(const char *path, size_t max_bytes, char **out, size_t *len);
/* The text of a result of read_regular_file. */
BASEKIT_API const char *read_regular_file_error(int rc);

/* Clocks in microseconds or seconds; each stores into *t and returns t. */
BASEKIT_API int64_t *utc_time_us(int64_t *t);
BASEKIT_API int64_t *mono_time_us(int64_t *t);
BASEKIT_API int64_t *utc_time_s(int64_t *t);
BASEKIT_API int64_t *mono_time_s(int64_t *t);
/* *t = a - b; returns t. */
BASEKIT_API int64_t *time_us_diff(int64_t *t, int64_t a, int64_t b);
BASEKIT_API int64_t *time_s_diff(int64_t *t, int64_t a, int64_t b);
/* "%m-%d:%H:%M:%S.mmm" in UTC; 0 and nothing written when size is 18 or less. Returns the length. */
BASEKIT_API int time_us_format(int64_t us, char *buf, size_t size);
/* "%Y-%m-%dT%H:%M:%S" in UTC; 0 when size is 13 or less or the text does not fit. */
BASEKIT_API int time_s_format(int64_t s, char *buf, size_t size);
/* Parses "%Y-%m-%dT%H:%M:%S" as UTC into *t (0 when it does not parse); returns t. */
BASEKIT_API int64_t *utc_parse_s(int64_t *t, const char *text);
/* Seconds from the first call's real-time clock to us. */
BASEKIT_API double relative_S(int64_t us);
/* (end - start) in seconds. */
BASEKIT_API double elapsed_S(int64_t start_us, int64_t end_us);

/* CRC-32 as in zip and PNG. crcInit is kept for callers that run it first; the table is built in. */
BASEKIT_API void crcInit(void);
BASEKIT_API uint32_t crcFast(const void *data, int len);

/* In-memory zstd context; every use is serialised by its own mutex. */
typedef struct datcmp_ctx datcmp_ctx;
#define DATCMP_COMPRESS 1
#define DATCMP_UNCOMPRESS 2
/* A new context for the DATCMP_* flags given, level capped at 22; NULL when flags is 0 or on failure. */
BASEKIT_API datcmp_ctx *datcmp_init(int flags, int level);
BASEKIT_API void datcmp_free(datcmp_ctx *ctx);
/* Compresses src into one frame in dst; the compressed length, or 0 on failure. */
BASEKIT_API size_t datcmp_compress(datcmp_ctx *ctx, void *dst, size_t cap, const void *src, size_t len);
/* Decompresses one frame of datcmp_compress into a new buffer stored at *dst (caller frees, even when 0
 * is returned); the decompressed length, or 0 on failure. */
BASEKIT_API size_t datcmp_uncompress(datcmp_ctx *ctx, const void *src, size_t len, void **dst);

#ifdef __cplusplus
}
#endif

#endif
