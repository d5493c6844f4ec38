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

/* Extracts the zip archive into dest, which must exist. Directories the archive names are made with
 * dir_mode, files with file_mode. 0, or -1 with a reason in why (why_size bytes, may be 0); *refused
 * (when given) is set to 1 when an entry was turned down because it could leave dest. */
int safezip_extract(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode, char *why,
                    size_t why_size, int *refused);
/* 1 when an entry of the archive (as far as it can be listed) is a link, absolute or has "..". */
int safezip_has_unsafe_entry(const char *archive);
/* Removes the directory with everything below it, never following a link. 0 or -1 (errno set). */
int safezip_remove_tree(const char *path);

#ifdef __cplusplus
}
#endif

#endif
