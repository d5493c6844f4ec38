/* The device-management tree's node interface, shared with extension modules and the client library.
 *
 * A record returned by a find, make or list call is held by the calling thread until it is given back
 * with nodeagent_node_free (or removed): no other thread obtains the same node meanwhile, and the
 * holder must not ask for it again. Changes reach the disk only through nodeagent_node_save; a record
 * given back with unsaved changes is dropped, so the next find reads what is stored.
 *
 * Path arguments are relative to the tree root ("./a/b" or "a/b"); components that carry caller data
 * are escaped by the caller with url_encode. With `owned` non-zero the function frees the path text
 * before it returns, whatever the outcome. `changed` (may be NULL) is only ever set to 1.
 * Results are 0 for success and 1 for failure unless said otherwise. */
#ifndef NODEAGENT_NODE_H
#define NODEAGENT_NODE_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "nodeagent_api.h"
#include "nodeagent_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
typedef struct nodeagent_tree nodeagent_tree_t;
struct node_cache_entry;

typedef uint32_t nodeagent_node_format_t;
enum {
    NODE_FORMAT_UNKNOWN = 0,
    NODE_FORMAT_BIN = 1,
    NODE_FORMAT_BOOL = 2,
    NODE_FORMAT_B64 = 3,
    NODE_FORMAT_CHR = 4,
    NODE_FORMAT_INT = 5,
    NODE_FORMAT_NODE = 6,
    NODE_FORMAT_NULL = 7,
    NODE_FORMAT_XML = 8,
    NODE_FORMAT_DATE = 9,
    NODE_FORMAT_TIME = 10,
    NODE_FORMAT_FLOAT = 11,
    NODE_FORMAT_JSON = 12,
    NODE_FORMAT_RAW = 13,
};

/* Interface flag bits (find: required; save: raised). */
typedef enum nodeagent_node_flags {
    NODEAGENT_NODE_ENCRYPTED = 1,
    NODEAGENT_NODE_SIGNED = 2,
    NODEAGENT_NODE_SENSITIVE = 4,
} nodeagent_node_flags;

/* Record flag bits (the `flags` field). */
#define NODE_VALUE_DIRTY 0x01
#define NODE_DESC_DIRTY 0x02
#define NODE_STORED 0x04
#define NODE_ENCRYPTED 0x08
#define NODE_SIGNED 0x10
#define NODE_SENSITIVE 0x20

typedef union nodeagent_node_value {
    struct {
        uint8_t *data; /* owned */
        uint32_t len;
    } bin;                    /* bin, b64 */
    int32_t b;                /* bool: 0 or 1 */
    char *chr;                /* owned, may be NULL */
    int64_t i;                /* int */
    struct json_object *json; /* one owned reference, may be NULL */
} nodeagent_node_value;

typedef struct nodeagent_node {
    nodeagent_tree_t *tree;        /* not owned */
    nodeagent_node_format_t format;
    char *name;                    /* url_decode of the last path component */
    char *path;                    /* "./" + components */
    char *value_file;              /* "<root>/<path>/value" */
    char *type;                    /* as read from the descriptor; NULL for a made record */
    nodeagent_node_value value;
    int32_t disk_blocks;           /* 512-byte blocks used when read */
    int32_t disk_files;            /* directory, descriptor, value file that existed when read */
    struct node_cache_entry *cache_entry;
    uint8_t flags;                 /* NODE_* record bits */
} nodeagent_node_t;

/* ---- finding, making, listing, removing, saving ---- */
NODEAGENT_API nodeagent_node_t *nodeagent_node_find(nodeagent_tree_t *tree, const char *path, int owned);
NODEAGENT_API nodeagent_node_t *nodeagent_node_find_ck(nodeagent_tree_t *tree, const char *path, int owned, int flags);
NODEAGENT_API nodeagent_node_t *nodeagent_node_parent(nodeagent_node_t *node);
NODEAGENT_API void nodeagent_node_free(nodeagent_node_t *node);
NODEAGENT_API nodeagent_node_t *nodeagent_node_make(nodeagent_tree_t *tree, const char *path,
                                                    nodeagent_node_format_t format);
/* Values by format: bin/b64 (const void *bytes, uint32_t length); bool int; chr const char *;
 * int int64_t; node, null, raw none. */
NODEAGENT_API nodeagent_node_t *nodeagent_node_find_or_make2(nodeagent_tree_t *tree, const char *path, int owned,
                                                             nodeagent_node_format_t format, int enforce, ...);
/* NULL-ended array of held child records (free each, then the array), NULL when none. */
NODEAGENT_API nodeagent_node_t **nodeagent_list_sub_nodes(nodeagent_node_t *node);
NODEAGENT_API nodeagent_node_t **nodeagent_list_nodes(nodeagent_tree_t *tree, const char *path, int owned);
/* Not recursive: a node with children keeps its directory and children and the result is 1. */
NODEAGENT_API int nodeagent_node_remove(nodeagent_node_t *node);
NODEAGENT_API int nodeagent_node_remove_by_path(nodeagent_tree_t *tree, const char *path, int owned, int *removed);
NODEAGENT_API int nodeagent_node_save(nodeagent_node_t *node);
NODEAGENT_API int nodeagent_are_nodes_secured(void);

/* ---- reading a held record ---- */
NODEAGENT_API nodeagent_tree_t *nodeagent_node_get_tree(const nodeagent_node_t *node);
NODEAGENT_API nodeagent_node_format_t nodeagent_node_get_format(const nodeagent_node_t *node);
NODEAGENT_API const char *nodeagent_node_get_path(const nodeagent_node_t *node);
NODEAGENT_API const char *nodeagent_node_get_name(const nodeagent_node_t *node);
NODEAGENT_API const char *nodeagent_node_get_type(const nodeagent_node_t *node);
NODEAGENT_API const char *nodeagent_node_get_value_file(const nodeagent_node_t *node);
NODEAGENT_API int nodeagent_node_is_encrypted(const nodeagent_node_t *node);
NODEAGENT_API int nodeagent_node_is_signed(const nodeagent_node_t *node);
NODEAGENT_API int nodeagent_node_is_sensitive(const nodeagent_node_t *node);
NODEAGENT_API int nodeagent_node_get_value_bool(const nodeagent_node_t *node, int *out);
NODEAGENT_API int nodeagent_node_get_value_int64(const nodeagent_node_t *node, int64_t *out);
NODEAGENT_API int nodeagent_node_get_value_int(const nodeagent_node_t *node, int *out);
NODEAGENT_API int nodeagent_node_get_value_offset(const nodeagent_node_t *node, off_t *out);
NODEAGENT_API int nodeagent_node_get_value_time(const nodeagent_node_t *node, time_t *out);
NODEAGENT_API char *nodeagent_node_get_value_chr(const nodeagent_node_t *node);
NODEAGENT_API nodeagent_buf_t *nodeagent_node_get_bin(const nodeagent_node_t *node);
NODEAGENT_API char *nodeagent_node_get_value_as_chr(nodeagent_node_t *node);
NODEAGENT_API struct json_object *dm_get_json_value(nodeagent_node_t *node);
NODEAGENT_API struct json_object *dm_get_json_value_typed(nodeagent_node_t *node, int type);
NODEAGENT_API int nodeagent_node_count_space_use(const nodeagent_node_t *node, int64_t *blocks, int64_t *files);
NODEAGENT_API int nodeagent_node_count_space_use_path(nodeagent_tree_t *tree, const char *path, int owned,
                                                      int64_t *blocks, int64_t *files);

/* ---- changing a held record (nothing is written) ---- */
NODEAGENT_API int nodeagent_node_set_format(nodeagent_node_t *node, nodeagent_node_format_t format, int *changed);
NODEAGENT_API int nodeagent_node_set_null(nodeagent_node_t *node, int *changed);
NODEAGENT_API int nodeagent_node_set_value_bin(nodeagent_node_t *node, const void *bytes, uint32_t length,
                                               int *changed);
NODEAGENT_API int nodeagent_node_set_value_dbuf(nodeagent_node_t *node, const nodeagent_buf_t *buffer, int *changed);
NODEAGENT_API int nodeagent_node_set_value_int64(nodeagent_node_t *node, int64_t value, int *changed);
NODEAGENT_API int nodeagent_node_set_value_int(nodeagent_node_t *node, int value, int *changed);
NODEAGENT_API int nodeagent_node_set_value_bool(nodeagent_node_t *node, int value, int *changed);
NODEAGENT_API int nodeagent_node_set_value_chr(nodeagent_node_t *node, const char *text, int convert, int *changed);
NODEAGENT_API int nodeagent_node_set_value_json(nodeagent_node_t *node, const char *text, int *changed);
NODEAGENT_API int dm_set_json_value(nodeagent_node_t *node, struct json_object *value, int *changed);
NODEAGENT_API int nodeagent_node_set_value(nodeagent_node_t *node, const char *text, int *changed);
NODEAGENT_API void nodeagent_node_force_update(nodeagent_node_t *node);
NODEAGENT_API void nodeagent_node_raise_flags(nodeagent_node_t *node, int flags, int *changed);
NODEAGENT_API void nodeagent_node_set_flags(nodeagent_node_t *node, int flags, int *changed);
NODEAGENT_API void nodeagent_node_free_value(nodeagent_node_t *node);
NODEAGENT_API void dm_node_set_name(nodeagent_node_t *node, const char *name);

/* ---- find and get ---- */
NODEAGENT_API int nodeagent_node_find_int(nodeagent_tree_t *tree, const char *path, int owned, int *out);
NODEAGENT_API int nodeagent_node_find_int_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, int *out);
NODEAGENT_API int nodeagent_node_find_time(nodeagent_tree_t *tree, const char *path, int owned, time_t *out);
NODEAGENT_API int nodeagent_node_find_time_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned,
                                              time_t *out);
NODEAGENT_API int nodeagent_node_find_offset(nodeagent_tree_t *tree, const char *path, int owned, off_t *out);
NODEAGENT_API int nodeagent_node_find_offset_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned,
                                                off_t *out);
NODEAGENT_API int nodeagent_node_find_int64(nodeagent_tree_t *tree, const char *path, int owned, int64_t *out);
NODEAGENT_API int nodeagent_node_find_int64_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned,
                                               int64_t *out);
NODEAGENT_API int nodeagent_node_find_bool(nodeagent_tree_t *tree, const char *path, int owned, int *out);
NODEAGENT_API int nodeagent_node_find_int_wd(nodeagent_tree_t *tree, const char *path, int owned, int def);
NODEAGENT_API time_t nodeagent_node_find_time_wd(nodeagent_tree_t *tree, const char *path, int owned, time_t def);
NODEAGENT_API off_t nodeagent_node_find_offset_wd(nodeagent_tree_t *tree, const char *path, int owned, off_t def);
NODEAGENT_API int nodeagent_node_find_bool_wd(nodeagent_tree_t *tree, const char *path, int owned, int def);
NODEAGENT_API int64_t nodeagent_node_find_int64_wd(nodeagent_tree_t *tree, const char *path, int owned, int64_t def);
NODEAGENT_API int nodeagent_node_find_n_bool(nodeagent_tree_t *tree, const char *path, int owned);
NODEAGENT_API char *nodeagent_node_find_chr(nodeagent_tree_t *tree, const char *path, int owned);
NODEAGENT_API char *nodeagent_node_find_chr_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned);
NODEAGENT_API nodeagent_buf_t *nodeagent_node_find_bin(nodeagent_tree_t *tree, const char *path, int owned);
NODEAGENT_API nodeagent_buf_t *nodeagent_node_find_bin_ck(nodeagent_tree_t *tree, int flags, const char *path,
                                                          int owned);
NODEAGENT_API char *nodeagent_node_find_json(nodeagent_tree_t *tree, const char *path, int owned);
NODEAGENT_API char *nodeagent_node_find_json_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned);
NODEAGENT_API struct json_object *dm_find_json_node_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned);
NODEAGENT_API struct json_object *dm_find_json_node_ck_typed(nodeagent_tree_t *tree, int flags, const char *path,
                                                             int owned, int type);

/* ---- save families: _wo_ck (tree, flags, path, owned, value, changed, old), _ck, plain, _wo ---- */
#define NODEAGENT_SAVE_FAMILY(kind, vtype)                                                                    \
    NODEAGENT_API int nodeagent_node_save_##kind##_wo_ck(nodeagent_tree_t *tree, int flags, const char *path,     \
                                                         int owned, vtype value, int *changed, char **old);      \
    NODEAGENT_API int nodeagent_node_save_##kind##_ck(nodeagent_tree_t *tree, int flags, const char *path,        \
                                                      int owned, vtype value, int *changed);                     \
    NODEAGENT_API int nodeagent_node_save_##kind(nodeagent_tree_t *tree, const char *path, int owned, vtype value, \
                                                 int *changed);                                                  \
    NODEAGENT_API int nodeagent_node_save_##kind##_wo(nodeagent_tree_t *tree, const char *path, int owned,        \
                                                      vtype value, int *changed, char **old);
NODEAGENT_SAVE_FAMILY(chr, const char *)
NODEAGENT_SAVE_FAMILY(json, const char *)
NODEAGENT_SAVE_FAMILY(int, int)
NODEAGENT_SAVE_FAMILY(time, time_t)
NODEAGENT_SAVE_FAMILY(offset, off_t)
NODEAGENT_SAVE_FAMILY(int64, int64_t)
NODEAGENT_SAVE_FAMILY(bool, int)
NODEAGENT_SAVE_FAMILY(null, const void *)
NODEAGENT_SAVE_FAMILY(node, const void *)
NODEAGENT_SAVE_FAMILY(bin, const nodeagent_buf_t *)
#undef NODEAGENT_SAVE_FAMILY

NODEAGENT_API int nodeagent_node_find_or_save_int(nodeagent_tree_t *tree, const char *path, int owned, int def,
                                                  int *changed);
NODEAGENT_API time_t nodeagent_node_find_or_save_time(nodeagent_tree_t *tree, const char *path, int owned, time_t def,
                                                      int *changed);
NODEAGENT_API int nodeagent_node_find_or_save_bool(nodeagent_tree_t *tree, const char *path, int owned, int def,
                                                   int *changed);
NODEAGENT_API int64_t nodeagent_node_find_or_save_int64(nodeagent_tree_t *tree, const char *path, int owned,
                                                        int64_t def, int *changed);
NODEAGENT_API int nodeagent_node_save_chr_or_null(nodeagent_tree_t *tree, const char *path, int owned,
                                                  const char *text, int *changed);
/* The JSON value's reference is taken over in every case. */
NODEAGENT_API int dm_save_by_path_json(nodeagent_tree_t *tree, const char *path, int owned, struct json_object *value,
                                       int *changed);
NODEAGENT_API int dm_save_by_path_json_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned,
                                          struct json_object *value, int *changed);
NODEAGENT_API int dm_save_by_path_json_wo(nodeagent_tree_t *tree, const char *path, int owned,
                                          struct json_object *value, int *changed, char **old);

/* ---- paths and formats ---- */
/* 2 the same node, 1 path lies below prefix, 0 otherwise. */
NODEAGENT_API int nodeagent_node_test_starts_with(const char *path, const char *prefix);
NODEAGENT_API nodeagent_node_format_t nodeagent_node_format_to_enum(const char *text);

/* ---- trees ---- */
/* Opens the tree at dir and locks it against other processes. NULL with errno on failure (logged). */
NODEAGENT_API nodeagent_tree_t *nodeagent_tree_open(const char *dir);
/* deadline: NULL waits as long as node locks are held by other threads; else an absolute wall-clock
 * time. 0 when freed (or NULL), 1 when node locks were still held and the tree stays open. */
NODEAGENT_API int nodeagent_tree_free(nodeagent_tree_t *tree, const struct timespec *deadline);
/* Drops every cached node; nothing is written. */
NODEAGENT_API void nodeagent_tree_flush(nodeagent_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
