/* Safe package extraction and removal, one implementation for every library that unpacks packages:
 * no entry with an absolute name or a ".." component is written, no link is created (link entries
 * are refused, and no path below the destination is followed through a link), and a tree is removed
 * without following links. Static library; the functions run on the caller's thread. */
#ifndef CERTKIT_SAFEZIP_H
#define CERTKIT_SAFEZIP_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one archive may put on disk. A package over a bound is refused before anything is written. */
typedef struct safezip_limits {
    unsigned long long max_bytes; /* all entries together, uncompressed */
    unsigned long long max_ratio; /* uncompressed bytes per byte of the archive file */
    unsigned max_depth;           /* path components of one entry */
} safezip_limits;

/* The defaults: 1 GiB, 1100 (above what deflate can reach; other methods go further), 64 components.
 * The environment may lower or raise them: SAFEZIP_MAX_BYTES, SAFEZIP_MAX_RATIO, SAFEZIP_MAX_DEPTH
 * (decimal; a text that is no positive number is ignored). */
safezip_limits safezip_default_limits(void);

/* Extracts the zip archive into dest, which must exist, within safezip_default_limits(). Directories
 * the archive names are made with dir_mode, files with file_mode. Every entry is read to its end, so
 * that a wrong CRC or data beyond the stated size fails the extraction (nothing beyond the stated size
 * is written). Two entries that resolve to one output path ("a.bin" and "./a.bin", "d/a.bin" and
 * "d//a.bin", the same name twice, a file and a directory of one name) refuse the archive; a directory
 * named twice passes. 0, or -1 with a reason in why (why_size bytes, may be 0); *refused (when given) is
 * set to 1 when an entry was turned down because it could leave dest, the archive was over a bound or
 * named one output path twice (in both cases nothing was written) or an entry held more than its stated
 * size (entries before it stay written). */
int safezip_extract(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode, char *why,
                    size_t why_size, int *refused);
/* safezip_extract within the given limits (NULL: the defaults). */
int safezip_extract_within(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode,
                           const safezip_limits *limits, char *why, size_t why_size, int *refused);
/* Removes the directory with everything below it, never following a link (the path's last component
 * included: trailing slashes are dropped, and a path ending in "." or ".." is refused with EINVAL), with
 * at most two descriptors open whatever the depth. 0 or -1 (errno set). */
int safezip_remove_tree(const char *path);

#ifdef __cplusplus
}
#endif

#endif
