// Opening and freeing trees: the root directory, the exclusive "_lock" file, the node-store locks,
// the layout migration of old trees and a few tree-level services.
#include "tree/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <atomic>
#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "tree/node/node_internal.h"


// Defined with the engine-key code: frees every engine cached on the tree and drops the cache;
// nodeagent_tree_free calls it with node_lock held.
void tree_engines_release(nodeagent_tree_t *tree);
// Walks the whole tree directory and saves ./DADiz/Config/ORVIX-4055 as true as its last step;
// dm_init reads that node to skip the walk on later opens.
void tree_migrate_layout(nodeagent_tree_t *tree);

// NULL-terminated, so record_client_features walks it without a count; the order here is the order
// of the JSON array saved in ./DADiz/Config/ClientFeatures.
const char *const client_features[] = {"release-3.1",   "oma-updates", "correlated",     "campaign",
                                       "campaign-mode", "multi-get",   "adj-dl-timeout", "escaped-node-path",
                                       nullptr};

namespace {

// Shared by every tree of the process: exchange(true) returns the old value, so only the first
// dm_init that finds no secret operations logs the notice, even when several threads open trees at
// once.
std::atomic<bool> signature_notice_logged{false};

// Builds an array such as ["release-3.1","oma-updates",...], saves its JSON text as a character
// node and logs it. json_object_put frees the array together with that text, so the save and the
// log must come first.
void record_client_features(nodeagent_tree_t *tree) {
    json_object *arr = json_object_new_array();
    for (const char *const *f = client_features; *f; ++f)
        json_object_array_add(arr, json_object_new_string(*f));
    const char *text = json_object_to_json_string(arr);
    nodeagent_node_save_chr(tree, "./DADiz/Config/ClientFeatures", 0, text, nullptr);
    NA_LOG(LOG_INFO, tree, "Using client configuration %s", text);
    json_object_put(arr);
}

void check_fumo(nodeagent_tree_t *tree) {
    // Finds ./FUMO or makes it as an interior node; the error is logged when nothing came back or
    // the node found has another format, and the reference is freed either way.
    nodeagent_node_t *fumo = nodeagent_node_find_or_make2(tree, "./FUMO", 0, NODE_FORMAT_NODE, 1);
    if (!fumo || fumo->format != NODE_FORMAT_NODE) {
        const char *type = fumo ? node_format_to_str(fumo->format) : nullptr;
        NA_LOG(LOG_ERROR, tree, "./FUMO node is of type %s, resetting", type ? type : "<null>");
    }
    nodeagent_node_free(fumo);
}

// Error path of dm_init: frees the partial tree without a deadline, then sets errno, so the caller
// sees the error that made the open fail and not one left by the free. Always returns 0; callers
// return NULL themselves.
int fail_open(nodeagent_tree_t *tree, int err) {
    // Without a deadline the free returns 1 only when the calling thread itself holds a node lock,
    // which a tree still being opened is not expected to have.
    if (nodeagent_tree_free(tree, nullptr) != 0)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "!nodeagent_tree_free(tree, 0)");
    errno = err;
    return 0;
}

}  // namespace

extern "C" {

// NULL or empty refuses every "dynamic:" engine; load_engine accepts only a module whose resolved
// path lies below the resolved form of this directory.
const char *engine_directory;

const char *nodeagent_tree_log_path(const nodeagent_tree_t *tree) { return tree ? tree->root : nullptr; }

// node_lock is made with default attributes, so a thread already holding it must not call anything
// that takes it again, such as nodeagent_tree_flush.
void obtain_tree_lock(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_lock(&tree->node_lock)); }
void release_tree_lock(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->node_lock)); }

nodeagent_tree_t *dm_init(const char *path, int migrate) {
    // ++opened is an atomic pre-increment, so the first tree gets serial 1 and trees opened
    // concurrently never share a number.
    static std::atomic<uint64_t> opened{0};
    auto *tree = static_cast<nodeagent_tree_t *>(f_malloc(sizeof(nodeagent_tree_t)));
    tree->serial = ++opened;
    // All three descriptors are -1 before any failure can happen, so the free in fail_open closes
    // only what was actually opened.
    tree->dir_fd = tree->lock_fd = tree->rq_dir_fd = -1;
    // A NULL path makes no call and is reported as EINVAL below, since errno would say nothing
    // about it.
    tree->dir_fd = path ? f_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (tree->dir_fd < 0) {
        int err = path ? errno : EINVAL;
        NA_LOG(LOG_ERROR, nullptr, "Can not open tree directory at %s - %s (%d)", path ? path : "<null>",
               strerror(err), err);
        fail_open(tree, err);
        return nullptr;
    }
    // O_NOFOLLOW keeps a symlink named "_lock" from being opened; the file is created 0600 when
    // absent.
    tree->lock_fd = f_openat(tree->dir_fd, "_lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tree->lock_fd < 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "Can not open/create lock file %s/_lock - %s (%d)", path, strerror(err), err);
        fail_open(tree, err);
        return nullptr;
    }
    // An open-file-description lock: a second open of the same tree fails, in this process too.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // l_start and l_len are zero, so the write lock covers the whole file however it grows;
    // F_OFD_SETLK does not wait, a lock held elsewhere makes it fail at once.
    if (fcntl(tree->lock_fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "Can not lock DMTree at %s : another NodeAgent running? - %s (%d)", path,
               strerror(err), err);
        fail_open(tree, err);
        return nullptr;
    }
    tree->root = f_strdup(path);
    // Copied from the node_cache_size option at open, so a later change of the option does not
    // reach a tree already open.
    tree->cache_limit = node_cache_size;
    int rc = pthread_mutex_init(&tree->node_lock, nullptr);
    // If node_lock fails, rc stays nonzero and both later inits are skipped; if ssl_engine_lock
    // fails, node_lock is destroyed here, leaving only the branch below, which frees the tree with
    // sync_initialised still 0 so the mutexes are not touched again.
    if (rc == 0 && (rc = pthread_mutex_init(&tree->ssl_engine_lock, nullptr)) != 0)
        pthread_mutex_destroy(&tree->node_lock);
    // The condition runs on the monotonic clock, matching the mono_deadline that
    // nodeagent_tree_free builds with future_time.
    if (rc == 0 && (rc = cond_init_monotonic(&tree->node_lock_cond)) != 0) {
        pthread_mutex_destroy(&tree->node_lock);
        pthread_mutex_destroy(&tree->ssl_engine_lock);
        NA_LOG(LOG_ERROR, tree, "Failed to initialize condition - %s (%d)", strerror(rc), rc);
        fail_open(tree, rc);
        return nullptr;
    }
    if (rc != 0) {
        NA_LOG(LOG_ERROR, tree, "Failed to initialize mutex - %s (%d)", strerror(rc), rc);
        fail_open(tree, rc);
        return nullptr;
    }
    // Set only once all three sync objects exist; nodeagent_tree_free uses it to decide whether to
    // wait for node locks and destroy them.
    tree->sync_initialised = 1;
    if (!get_secret_ops() && !signature_notice_logged.exchange(true))
        NA_LOG(LOG_INFO, tree, "Node signatures are not enforced: no extension module supplies secret operations");
    // nodeagent_tree_open passes 0, so only callers of dm_init with migrate set get rq_lock, the
    // ./FUMO check and the recorded features.
    if (migrate) {
        int done = 0;
        // A zero result means the node was read; done is true only after a migration ran to its
        // end, so an interrupted one runs again on the next open.
        if (nodeagent_node_find_bool(tree, "./DADiz/Config/ORVIX-4055", 0, &done) == 0 && done)
            NA_LOG(LOG_INFO, tree, "tree is orvix-4055 compliant");
        else
            tree_migrate_layout(tree);
        check_fumo(tree);
        if ((rc = pthread_mutex_init(&tree->rq_lock, nullptr)) != 0) {
            NA_LOG(LOG_ERROR, tree, "Failed to initialize mutex - %s (%d)", strerror(rc), rc);
            fail_open(tree, rc);
            return nullptr;
        }
        // Lets nodeagent_tree_free destroy rq_lock only when it was made.
        tree->rq_lock_initialised = 1;
        record_client_features(tree);
    }
    // Read once at open and owned by the tree; get_my_device_id hands out this same pointer.
    tree->device_id = nodeagent_node_find_chr(tree, "./DevInfo/DevId", 0);
    return tree;
}

// Plain open: no migration, no ./FUMO check, rq_lock not made.
nodeagent_tree_t *nodeagent_tree_open(const char *dir) { return dm_init(dir, 0); }

// deadline is an absolute CLOCK_REALTIME time, NULL to wait without limit; the caller must have
// cleared wsi, task_queue and queued_task first. Returns 0 once everything is freed, 1 when a node
// lock stayed held, leaving the tree allocated.
int nodeagent_tree_free(nodeagent_tree_t *tree, const struct timespec *deadline) {
    if (!tree)
        return 0;
    NA_ASSERT(tree->wsi == 0 && tree->task_queue == 0 && tree->queued_task == 0);
    bool all_released = true;
    if (tree->sync_initialised) {
        struct timespec mono_deadline {};
        if (deadline) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            // Milliseconds left, e.g. deadline 11.1 s and now 10.9 s give 1*1000 +
            // (-800000000)/1000000 = 200; a past deadline gives 0, so the loop gives up at its
            // first check.
            int64_t ms = (static_cast<int64_t>(deadline->tv_sec) - now.tv_sec) * 1000 +
                         (deadline->tv_nsec - now.tv_nsec) / 1000000;
            future_time(&mono_deadline, ms > 0 ? static_cast<uint64_t>(ms) : 0);
        }
        obtain_tree_lock(tree);
        // Recounts after every wakeup and logs the holders each round; a lock held by the calling
        // thread can never be released while it waits here, so that case stops at once.
        for (;;) {
            int mine = 0;
            if (node_locks_count(tree, &mine) == 0)
                break;
            node_locks_log_held(tree);
            if (mine) {
                all_released = false;
                break;
            }
            if (deadline) {
                if (check_if_future_time(&mono_deadline) < 1) {
                    all_released = false;
                    break;
                }
                // node_lock is released while waiting and retaken before the recount; a spurious
                // wakeup just recounts.
                pthread_cond_timedwait(&tree->node_lock_cond, &tree->node_lock, &mono_deadline);
            } else {
                pthread_cond_wait(&tree->node_lock_cond, &tree->node_lock);
            }
        }
        // Engines are released even when a lock remains and 1 is returned.
        tree_engines_release(tree);
        if (all_released)
            flush_tree_cache(tree);
        thread_data_forget_tree(tree);
        release_tree_lock(tree);
        if (!all_released)
            return 1;
    }
    // Reached directly when sync_initialised is 0, as on the early failures of dm_init.
    free_context(tree);
    if (tree->dir_fd >= 0)
        close(tree->dir_fd);
    if (tree->lock_fd >= 0)
        close(tree->lock_fd);
    if (tree->rq_dir_fd >= 0)
        close(tree->rq_dir_fd);
    // pthread_mutex_destroy returns its error instead of setting errno, so it is stored there for
    // the log.
    if (tree->rq_lock_initialised && (errno = pthread_mutex_destroy(&tree->rq_lock)) != 0)
        NA_LOG(LOG_ERROR, tree, "Error destroying mutex - %s (%d)", strerror(errno), errno);
    if (tree->sync_initialised) {
        int rc;
        if ((rc = pthread_cond_destroy(&tree->node_lock_cond)) != 0)
            NA_LOG(LOG_ERROR, tree, "Error destroying condition - %s (%d)", strerror(rc), rc);
        if ((rc = pthread_mutex_destroy(&tree->node_lock)) != 0)
            NA_LOG(LOG_ERROR, tree, "Error destroying mutex - %s (%d)", strerror(rc), rc);
        if ((rc = pthread_mutex_destroy(&tree->ssl_engine_lock)) != 0)
            NA_LOG(LOG_ERROR, tree, "Error destroying mutex - %s (%d)", strerror(rc), rc);
    }
    node_locks_destroy(tree);
    node_cache_destroy(tree);
    free(tree->rq_dir);
    free(tree->rq_table);  // plain record of the report queues' marks
    free(tree->root);
    free(tree->device_id);
    // The token lives inside the tree record, so it is only cleared here; the record itself goes
    // with free(tree).
    release_token_data(&tree->token);
    free(tree);
    return 0;
}

void nodeagent_tree_flush(nodeagent_tree_t *tree) {
    if (!tree)
        return;
    obtain_tree_lock(tree);
    flush_tree_cache(tree);
    release_tree_lock(tree);
}

// For a token on the heap; release_token_data below does the same except freeing the struct, for
// tokens embedded elsewhere.
void free_token_data(token_data_t *token) {
    if (!token)
        return;
    free(token->jwt);
    memset(token, 0, sizeof *token);
    free(token);
}

void release_token_data(token_data_t *token) {
    if (!token)
        return;
    free(token->jwt);
    memset(token, 0, sizeof *token);
}

// NULL when the tree has no device id. make, model, year and vin are new text freed by
// free_device_id; device_id is borrowed from the tree, is not freed there and is valid only while
// the tree is open.
device_id_t *get_my_device_id(nodeagent_tree_t *tree) {
    if (!tree || !tree->device_id)
        return nullptr;
    auto *id = static_cast<device_id_t *>(f_malloc(sizeof(device_id_t)));
    id->device_id = tree->device_id;
    id->make = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Vantrelli/Make", 0);
    id->model = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Vantrelli/Model", 0);
    id->year = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Vantrelli/Year", 0);
    id->vin = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Vantrelli/VIN", 0);
    return id;
}

void free_device_id(device_id_t *id) {
    if (!id)
        return;
    free(id->make);
    free(id->model);
    free(id->year);
    free(id->vin);
    free(id);
}

nodeagent_node_t *get_pkg_node(nodeagent_tree_t *tree, const char *package) {
    // A package whose escaping fails gives NULL without a lookup.
    char *esc = url_encode(package);
    nodeagent_node_t *node = esc ? nodeagent_node_find(tree, f_asprintf("./FUMO/%s", esc), 1) : nullptr;
    free(esc);
    return node;
}

int save_conn_info(nodeagent_tree_t *tree, int type) {
    return nodeagent_node_save_int(tree, "./DADiz/Connections", 0, type, nullptr);
}

// Reads the counter, stores v+1 and saves it: stored 41 gives 42 saved and returned; a fresh tree
// creates the node at 0 and returns 1. Any failed step returns 0.
int64_t next_sequence_val(nodeagent_tree_t *tree) {
    nodeagent_node_t *node = nodeagent_node_find_or_make2(tree, "./DADiz/PolicyRequestSerial", 0, NODE_FORMAT_INT, 1,
                                                          static_cast<int64_t>(0));
    if (!node)
        return 0;
    int64_t v = 0;
    int64_t next = 0;
    if (nodeagent_node_get_value_int64(node, &v) == 0 && nodeagent_node_set_value_int64(node, v + 1, nullptr) == 0 &&
        nodeagent_node_save(node) == 0)
        next = v + 1;
    nodeagent_node_free(node);
    return next;
}

char *tree_temp_dir(nodeagent_tree_t *tree) {
    char *dir = nodeagent_node_find_chr(tree, "./DADiz/TmpDir", 0);
    // An absent or empty node falls back to "<root>/_tmp", saved back so later calls read the same
    // directory.
    if (!dir || !*dir) {
        free(dir);
        dir = f_asprintf("%s/_tmp", tree->root);
        nodeagent_node_save_chr(tree, "./DADiz/TmpDir", 0, dir, nullptr);
    }
    size_t n = strlen(dir);
    // Strips trailing slashes but keeps a lone "/": "/var/tmp//" becomes "/var/tmp".
    while (n > 1 && dir[n - 1] == '/')
        dir[--n] = '\0';
    char *copy = f_strdup(dir);
    // A failure is only logged; the path is still returned.
    if (mkdirp(copy, 0700) != 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, tree, "Failed to create all subdirectories to %s - %s (%d)", dir, strerror(err), err);
    }
    free(copy);
    return dir;
}

char *temp_node_file_for(nodeagent_tree_t *tree, const char *package, const char *version, const char *suffix,
                         const char *file_name, int *changed) {
    char *dir = tree_temp_dir(tree);
    char *file = f_asprintf("%s/%s", dir, file_name);
    free(dir);
    char *pkg = url_encode(package), *ver = url_encode(version);
    int ch = 0;
    // The suffix is appended unescaped, right after the escaped version, and *changed gets
    // whatever the save reported.
    nodeagent_node_save_chr(tree, f_asprintf("./FUMO/%s/Ext/Versions/%s%s", pkg, ver, suffix ? suffix : ""), 1, file,
                            &ch);
    free(pkg);
    free(ver);
    if (changed)
        *changed = ch;
    return file;
}

}  // extern "C"
