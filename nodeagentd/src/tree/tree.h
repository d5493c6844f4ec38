// One open device-management tree: its directory and lock file, the node cache and node-lock tables
// under node_lock, and the per-tree state other modules hang on it. The record is internal; extension
// modules see only the opaque nodeagent_tree_t of nodeagent_node.h.
#ifndef NODEAGENTD_TREE_H
#define NODEAGENTD_TREE_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "core/rbtree.h"
#include "nodeagent_node.h"

struct node_lock_table;
struct node_cache_table;
struct engine_key_cache;
struct update_context;
struct ws_instance;
struct task;
struct network_config;
struct rq_table;

typedef struct token_data {
    int64_t issued;   // seconds since the epoch; 0 = no token
    int64_t expires;
    char *jwt;  // owned
} token_data_t;

// Tree flag bits, changed with atomic bit operations (tree_flag_set/clear/test).
#define TREE_DOWNLOAD_ABORT_REQUESTED 0x01
#define TREE_DOWNLOAD_WAITING_CONNECTION 0x02
#define TREE_REPORT_QUEUES_REGISTERED 0x04
#define TREE_USE_REPORT_QUEUE 0x08
#define TREE_UNREPORTED_CHECKED 0x10  // the update task looked for statuses a killed process left unreported

struct nodeagent_tree {
    int dir_fd;                       // the root directory, read-only
    char *root;                       // owned: the path the tree was opened with
    struct ws_instance *wsi;          // messaging instance
    void *executing_thread;           // the worker running a task of this tree
    uint64_t requested_session_time;  // wall-clock ms, 0 none
    uint64_t last_session_start;      // boot-clock ms
    uint64_t update_run_stamp;        // task run number copied by the update task
    char *device_id;                  // owned: ./DevInfo/DevId at open
    struct update_context *update_context;
    struct task *update_task, *session_task, *ecu_report_task;
    struct task *queued_task;
    struct task *task_queue;
    char *rq_dir;                     // owned
    int rq_dir_fd;
    struct rq_table *rq_table;
    pthread_mutex_t rq_lock;
    int rq_lock_initialised;
    pthread_mutex_t node_lock;        // guards cache, node-lock tables, token, engine-key cache
    pthread_mutex_t ssl_engine_lock;
    pthread_cond_t node_lock_cond;    // monotonic clock; broadcast when a node lock is released
    int sync_initialised;             // node_lock, condition and ssl_engine_lock made
    struct node_lock_table *locks;    // node locks by path and holders by thread
    token_data_t token;
    int lock_fd;                      // "_lock", held with lockf
    struct network_config *networks;
    int cache_limit;
    struct node_cache_table *cache;   // entries by path
    rb_node_t *cache_lru;             // idle entries by last_used
    struct engine_key_cache *engines;
    uint8_t connection_changed;       // set when an unsolicited connection-info arrived
    uint8_t flags;                    // TREE_* bits, atomic
    // The tree's number among the trees the process opened: names it in state kept beyond its life,
    // where its address may already belong to a tree opened after it.
    uint64_t serial;
};

#ifdef __cplusplus
extern "C" {
#endif

// Opens the tree; with migrate also migrates an old layout, makes sure ./FUMO exists, initialises
// rq_lock and records the client features. NULL with errno of the first failure.
nodeagent_tree_t *dm_init(const char *path, int migrate);
void obtain_tree_lock(nodeagent_tree_t *tree);
void release_tree_lock(nodeagent_tree_t *tree);
const char *nodeagent_tree_log_path(const nodeagent_tree_t *tree);

static inline void tree_flag_set(nodeagent_tree_t *tree, uint8_t bit) { __atomic_fetch_or(&tree->flags, bit, __ATOMIC_SEQ_CST); }
static inline void tree_flag_clear(nodeagent_tree_t *tree, uint8_t bit) {
    __atomic_fetch_and(&tree->flags, (uint8_t)~bit, __ATOMIC_SEQ_CST);
}
// Clears the bit and returns whether it was set.
static inline int tree_flag_test_and_clear(nodeagent_tree_t *tree, uint8_t bit) {
    return (__atomic_fetch_and(&tree->flags, (uint8_t)~bit, __ATOMIC_SEQ_CST) & bit) != 0;
}
static inline int tree_flag_test(const nodeagent_tree_t *tree, uint8_t bit) {
    return (__atomic_load_n(&tree->flags, __ATOMIC_SEQ_CST) & bit) != 0;
}

typedef struct device_id {
    const char *device_id;  // borrowed from the tree
    char *make, *model, *year, *vin;
} device_id_t;
device_id_t *get_my_device_id(nodeagent_tree_t *tree);
void free_device_id(device_id_t *id);

// The node ./FUMO/<escaped package>, or NULL.
nodeagent_node_t *get_pkg_node(nodeagent_tree_t *tree, const char *package);
int save_conn_info(nodeagent_tree_t *tree, int type);
int64_t next_sequence_val(nodeagent_tree_t *tree);

// The temporary directory of downloads (./DADiz/TmpDir, "<root>/_tmp" when absent), created 0700,
// without trailing "/"; new text.
char *tree_temp_dir(nodeagent_tree_t *tree);
// "<temp dir>/<file name>" as new text, recorded in ./FUMO/<escaped package>/Ext/Versions/<escaped
// version><suffix>; *changed (may be NULL) gets 1 when that node was made or changed, else 0.
char *temp_node_file_for(nodeagent_tree_t *tree, const char *package, const char *version, const char *suffix,
                         const char *file_name, int *changed);

// The sub-directory names of a directory the node cache has listed for sure (a superset of its child
// nodes: a name not among them has no node), for a caller that reads many children of one node.
// Calls fun(names, length, arg) once with all of them joined as "/<name>/<name>/.../" ("/" for none;
// a name holds no "/"), under the cache's mutex (fun must not call the tree), sets *generation to the
// directory-change generation they hold for and returns 1; returns 0 without a call when the
// directory is not listed (or not for sure), or tree calls are traced.
int tree_listed_names(nodeagent_tree_t *tree, const char *path, void (*fun)(const char *names, size_t length, void *arg),
                      void *arg, uint64_t *generation);
// The directory-change generation: changed by every directory made or removed through the tree and
// every flush of the node cache, so listed names stay true while it holds.
uint64_t tree_dirs_generation(nodeagent_tree_t *tree);

void free_token_data(token_data_t *token);
void release_token_data(token_data_t *token);

// The client feature list saved in ./DADiz/Config/ClientFeatures.
extern const char *const client_features[];

// Directory that may hold dynamic engines ("dynamic:<path>"); NULL (the default) allows none.
extern const char *engine_directory;

// Implemented by the update campaign engine (engine folder): releases the update context it hangs on
// the tree; nothing when it has none. Called by nodeagent_tree_free.
void free_context(nodeagent_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
