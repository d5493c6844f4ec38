// Internal side of the node store: path rules, the node cache and node locks, reading and saving,
// node encryption. Everything here runs in the thread that holds the node concerned.
#ifndef NODEAGENTD_NODE_INTERNAL_H
#define NODEAGENTD_NODE_INTERNAL_H

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include <libxml/tree.h>

#include "core/rbtree.h"
#include "core/startup.h"
#include "nodeagent_ext.h"
#include "nodeagent_node.h"
#include "tree/tree.h"

typedef struct node_lock {
    char *path;  // normal form, stored right after the record (one allocation)
    pthread_t owner;
    nodeagent_tree_t *tree;
} node_lock_t;

#define CACHE_IN_CACHE 0x01
#define CACHE_ABSENT 0x02

typedef struct node_cache_entry {
    rb_node_t lru;
    uint64_t last_used;
    nodeagent_node_t *node;
    char *path;
    node_lock_t *lock;
    uint64_t seq;  // check-in order, so that equal stamps leave the earliest first
    uint8_t flags;
} node_cache_entry;

#ifdef __cplusplus
extern "C" {
#endif

// Set to non-zero to skip flushing files to storage (the client library exports it).
extern int no_fsync;

// ---- paths and formats ----
const char *node_format_to_str(nodeagent_node_format_t format);
// The deepest and the longest node path the store takes. A node's files are opened by the path
// relative to the tree directory, and a value file handed to a library by the tree's root, the path
// and "/value": half of PATH_MAX keeps both openable beside any root shorter than the other half. The
// depth bounds the parent nodes one save may have to make (each a directory and a synced descriptor).
#define NODE_PATH_MAX_COMPONENTS 64u
#define NODE_PATH_MAX_BYTES (PATH_MAX / 2)
// check_node_path's result for a path beyond those bounds (a refusal like any other, told apart so
// that a server can be answered that its target cannot be a node).
#define NODE_PATH_TOO_DEEP 2
// check_node_path's result for a path of the right form with a name no node can have: longer than a
// directory entry may be (NAME_MAX), or one the store keeps for its own files ("desc.xml", "value"
// and their temporaries in any directory; "_lock", "_tmp" and "_report_queue" at the root).
#define NODE_PATH_BAD_NAME 3
// 0 accepted, 1 refused, NODE_PATH_TOO_DEEP refused for its depth or length, NODE_PATH_BAD_NAME refused
// for a name (logged).
int check_node_path(const nodeagent_tree_t *tree, const char *path);
// check_node_path's result without the log line.
int node_path_refused(const char *path);
// Why no node can be at the path (not NULL, within the bounds) by one of its names, as a text for a
// log line; NULL when every name may be a node's. Nothing logged.
const char *node_path_unusable_name(const char *path);
// NODE_PATH_TOO_DEEP when the path (not NULL) has more components (empty and "." ones not counted)
// or bytes than a node path may have, else 0; nothing logged. Reads at most the bound's bytes.
int node_path_out_of_bounds(const char *path);
// New text in normal form, or NULL (refused or no component).
char *normalize_node_path(const nodeagent_tree_t *tree, const char *path);
// The path without leading "./" components (borrowed, inside path).
const char *skip_dot_slash(const char *path);
// A new record for the path, attached to entry (checked out here when entry is NULL). Returns the
// record, or NULL when the path is refused (the given entry stays checked out).
nodeagent_node_t *make_new_node(nodeagent_tree_t *tree, node_cache_entry *entry, const char *path,
                                nodeagent_node_format_t format);
// Frees a record outside the cache with its value and texts.
void node_destroy(nodeagent_node_t *node);

// ---- node locks (node_lock held by the caller except probe) ----
node_lock_t *get_node_lock(nodeagent_tree_t *tree, const char *path);
// get_node_lock for a path already in normal form (copied into the lock); *waited (when given) gets 1
// when the call waited for another holder, and so released node_lock meanwhile.
node_lock_t *take_node_lock(nodeagent_tree_t *tree, const char *normal, int *waited);
void release_node_lock(node_lock_t **lock);
// 1 when some thread holds the lock of the normal path (node_lock held).
int node_path_locked(nodeagent_tree_t *tree, const char *normal);
int probe_own_node_lock(nodeagent_tree_t *tree, const char *path);
// Number of node locks held in the tree (node_lock held); *mine gets 1 when one is the caller's.
unsigned node_locks_count(nodeagent_tree_t *tree, int *mine);
void node_locks_log_held(nodeagent_tree_t *tree);
void node_locks_destroy(nodeagent_tree_t *tree);

// ---- node cache ----
node_cache_entry *get_cached_node(nodeagent_tree_t *tree, const char *path);
void check_in_cached(nodeagent_tree_t *tree, node_cache_entry *entry);
// get_cached_node for a find: NULL with *absent set to 1 when the cache knows, without checking an
// entry out, that the path has no node and no thread holds it (an idle entry known absent, or a
// listed parent directory without that name). Otherwise as get_cached_node (*absent 0).
node_cache_entry *find_cached_node(nodeagent_tree_t *tree, const char *path, int *absent);
// After a read found no node at the normal path: lists its parent directory (when not known yet), so
// that finds of other missing paths there are answered from memory.
void cache_learn_parent(nodeagent_tree_t *tree, const char *normal_path);
// After a save that may have made the directories of the path (removed 0), or after the node
// directory of the path was removed (removed 1), with the node lock still held: keeps the listed
// directories true (a listing read meanwhile is dropped).
void cache_note_dirs(nodeagent_tree_t *tree, const char *path, int removed);
void attach_node_to_cache(node_cache_entry *entry, nodeagent_node_t *node);
int is_empty_cache(const node_cache_entry *entry);
void flush_tree_cache(nodeagent_tree_t *tree);
int cache_compare(const rb_node_t *idle, const void *inserted);
// Entries in the table (checked-out, idle and absent), for tests and the benchmark.
unsigned node_cache_count(nodeagent_tree_t *tree);
// Directory names the cache holds from listings (tests).
unsigned node_cache_dir_names(nodeagent_tree_t *tree);
void node_cache_destroy(nodeagent_tree_t *tree);

// ---- reading and saving ----
// Largest descriptor or value file the store reads or writes, in bytes (16 MiB).
#define NODE_FILE_LIMIT (16u * 1024u * 1024u)
// Outcome of opening a node's file for reading.
enum node_file_state {
    NODE_FILE_OPEN,
    NODE_FILE_MISSING,  // there is no such file (ENOENT)
    NODE_FILE_NO_OPEN,  // it could not be opened for another reason: a read error, not an absence
    NODE_FILE_NO_STAT,
    NODE_FILE_NOT_REGULAR,
    NODE_FILE_TOO_LARGE
};
// Opens a node's file (relative to the tree directory, links followed) without blocking, so that a
// FIFO never stalls the reader, and examines it (*st): NODE_FILE_OPEN only for a regular file of at
// most NODE_FILE_LIMIT bytes. *fd is -1 for MISSING and NO_OPEN (errno tells why), else open: the
// caller closes it (after NO_STAT errno tells why).
enum node_file_state open_node_file(const nodeagent_tree_t *tree, const char *rel, int *fd, struct stat *st);
// Reads an opened node file to its end into buf, at most NODE_FILE_LIMIT bytes: 0 read, -1 a read
// error (errno), 1 the file holds more than the limit (it grew since it was examined).
int read_node_file(int fd, nodeagent_buf_t *buf, size_t expected);
node_cache_entry *node_read(nodeagent_tree_t *tree, const char *path);
// node_read for a find: NULL with *absent 1 when the cache answered that there is no node.
node_cache_entry *node_read_find(nodeagent_tree_t *tree, const char *path, int *absent);
int read_node_value(nodeagent_node_t *node, nodeagent_buf_t *key, const char *signature,
                    nodeagent_secret_ops_t *ops, int32_t *blocks, int32_t *files);
void dm_make_path_for(nodeagent_node_t *node);
char *validate_node_value(const char *bytes, size_t length, int sensitive);
// What dm_node_remove_recursive did.
enum subtree_removal {
    SUBTREE_REMOVED = 0,    // the node and every node below it are gone
    SUBTREE_FAILED = 1,     // a removal failed, or a folder was left that is no node (logged)
    SUBTREE_HELD_BACK = 2   // `next` said no
};
// Removes the held node and every node below it, children before their parent, and gives the record
// back in every case. Before each removal it asks next(arg, top) (top 1 for the node itself, 0 for a
// node below it; next may be NULL) and ends the walk where it answers 0. Whatever the outcome, each
// node left keeps its descriptor and its parent, and is found and listed as before: a node is removed
// only once its folder holds no other folder. The walk holds one record at a time (none of the
// caller's may lie below the node). The cache knows every removed node as absent.
int dm_node_remove_recursive(nodeagent_node_t *node, int (*next)(void *arg, int top), void *arg);

// Steps of a save at which tests stop or fail the writing process. The hook returns non-zero to make
// the step fail as an I/O error would. NULL in the daemon.
extern int (*node_save_fault_hook)(const char *step);

// ---- encryption and signing ----
char *do_hmac(const void *data, size_t length, const void *key, size_t key_length);
int xml_signature(xmlDocPtr doc, const char *existing, const nodeagent_buf_t *key, char **sign_to);
// 32 random bytes (new heap buffer), NULL when the random generator fails.
nodeagent_buf_t *new_node_key(void);
// RFC 3394 wrap/unwrap under the key-encryption key. NULL (logged) without a usable key.
nodeagent_buf_t *kek_wrap(const nodeagent_tree_t *tree, const nodeagent_buf_t *key);
nodeagent_buf_t *kek_unwrap(const nodeagent_tree_t *tree, const nodeagent_buf_t *wrapped);
// Forgets the key-encryption key read before, so the next use reads NODEAGENT_KEK_FILE again (tests).
void kek_forget(void);

// ---- extension modules ----
nodeagent_secret_ops_t *get_secret_ops(void);
void *get_ext_function(const char *name, int *iterator);
// load_extensions and release_extensions: start-up steps declared in core/startup.h.

#ifdef __cplusplus
}
#endif

#endif
