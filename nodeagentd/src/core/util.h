// Small services many modules share: Base64 text and random texts, whole writes at an offset,
// non-blocking descriptors, descriptor exhaustion, the version banner, JSON array operations and the
// TLS library's error queue.
#ifndef NODEAGENTD_UTIL_H
#define NODEAGENTD_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <json-c/json.h>

#include "nodeagent_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

// New heap buffer with the Base64 text of the bytes, NUL-terminated (len excludes the NUL).
nodeagent_buf_t *base64_encode(const void *bytes, int32_t length);
// The same as a new string.
char *base64_encode_s(const void *bytes, int32_t length);
// New string of n Base64 characters from fresh random bytes.
char *random_string(size_t n);
// As random_string, with "/" replaced by "_" and "+" by "-".
char *random_string_path_safe(size_t n);
// Writes all bytes, at *offset when given (advanced by the bytes written). 0, or 1 with errno kept.
int write_full_at(int fd, const void *bytes, size_t length, off_t *offset);
// 0, or 1 with errno kept.
int set_non_block(int fd);
// openat(2) that ends the process (status 12) when descriptors are exhausted.
int f_openat(int dirfd, const char *path, int flags, ...);
// Ends the process (status 12) when the last open failed for lack of descriptors; returns otherwise.
void die_for_no_files(const char *path);
// The version banner (new string, never NULL); the z_ form gives NULL when memory runs out.
char *full_nodeagent_version(void);
char *z_full_nodeagent_version(void);
// "seconds.nanoseconds" without leading zeros in the nanoseconds (new string).
char *timespec_str(const struct timespec *ts);
// Whether value is an array with a string element equal to text (one holding a NUL equals no text).
int json_array_has_str(struct json_object *value, const char *text);
// Removes every equal string element (as json_array_has_str compares); the count removed, -1 when
// value is not an array.
int json_array_remove_str(struct json_object *array, const char *text);
// Inserts value before index (appends at index == length), taking the caller's reference;
// -1 (value not taken) when array is not an array or index is beyond its length.
int json_array_insert(struct json_object *array, size_t index, struct json_object *value);
// Logs every queued TLS library error (level 1) and empties the queue.
void dump_openssl_errors(const nodeagent_tree_t *tree);
// This system produces no back traces: NULL.
const char *get_back_trace(void);

#ifdef __cplusplus
}
#endif

#endif
