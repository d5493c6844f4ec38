/*
 * Keeps one record per thread, reached in two ways: through a pthread key for the thread itself,
 * and through a map keyed by thread id under thread_registry_lock for other threads. make_key runs
 * once and creates both. ensure_thread_data creates a record on first use, and free_thread_data,
 * the key's destructor, checks for held node locks, removes the record from the map and frees it
 * when the thread ends. Names and the bound task change under the lock, so get_any_thread_name can
 * copy them from another thread.
 */
#include "core/thread_data.h"

#include <stdlib.h>

#include <unordered_map>

#include "core/alloc.h"

// Guards the map and the names in every record.
pthread_mutex_t thread_registry_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {
pthread_key_t thread_key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;
// Never destroyed: records of running threads stay reachable until the process ends.
std::unordered_map<pthread_t, thread_data_t *> *registry;

// A failure to create the key goes to rats with status 11.
void make_key() {
    int rc = pthread_key_create(&thread_key, free_thread_data);
    if (rc != 0)
        rats(11, "pthread_key_create - %s (%d)\n", strerror(rc), rc);
    registry = new std::unordered_map<pthread_t, thread_data_t *>();
}

// Reads only the calling thread's slot, so it needs no lock.
thread_data_t *own_record() {
    pthread_once(&key_once, make_key);
    return static_cast<thread_data_t *>(pthread_getspecific(thread_key));
}

void lock_registry() { NA_CHECK_PTHREAD(pthread_mutex_lock(&thread_registry_lock)); }
void unlock_registry() { NA_CHECK_PTHREAD(pthread_mutex_unlock(&thread_registry_lock)); }
}  // namespace

extern "C" {

// Expects thread_registry_lock to be held, since it writes the map; ensure_thread_data takes the
// lock before calling it.
thread_data_t *create_thread_data(void) {
    pthread_once(&key_once, make_key);
    auto *rec = static_cast<thread_data_t *>(f_malloc(sizeof(thread_data_t)));
    rec->tid = pthread_self();
    pthread_setspecific(thread_key, rec);
    (*registry)[rec->tid] = rec;
    return rec;
}

// The lock-free check serves every call after the first; only a thread without a record takes the
// lock to create one.
thread_data_t *ensure_thread_data(void) {
    thread_data_t *rec = own_record();
    if (rec)
        return rec;
    lock_registry();
    rec = static_cast<thread_data_t *>(pthread_getspecific(thread_key));
    if (!rec)
        rec = create_thread_data();
    unlock_registry();
    return rec;
}

// A NULL name keeps the current base name, or sets "?" when there is none. With a task, base name
// "worker" and task_seq 255 show as "worker/ff". The old shown name is freed under the lock
// because get_any_thread_name copies it under that same lock.
void set_thread_name(char *name, struct task *task, unsigned long long task_seq) {
    thread_data_t *rec = ensure_thread_data();
    lock_registry();
    if (name) {
        free(rec->base_name);
        rec->base_name = name;
    } else if (!rec->base_name) {
        rec->base_name = f_strdup("?");
    }
    rec->task = task;
    char *shown = task ? f_asprintf("%s/%llx", rec->base_name, task_seq) : f_strdup(rec->base_name);
    free(rec->shown_name);
    rec->shown_name = shown;
    unlock_registry();
}

// The pointer is borrowed: the next set_thread_name on this thread frees it.
const char *get_thread_name(void) {
    thread_data_t *rec = own_record();
    return rec && rec->shown_name ? rec->shown_name : "?";
}

struct task *get_current_task(void) {
    thread_data_t *rec = own_record();
    return rec ? rec->task : nullptr;
}

// Returns a copy made under the lock, which the caller owns even after the thread renames itself
// or ends.
char *get_any_thread_name(pthread_t tid) {
    pthread_once(&key_once, make_key);
    lock_registry();
    auto it = registry->find(tid);
    char *name = f_strdup(it != registry->end() && it->second->shown_name ? it->second->shown_name : "?");
    unlock_registry();
    return name;
}

// Each tree is listed once; capacity grows 4, 8, 16 as the list fills.
void thread_data_note_tree(const nodeagent_tree_t *tree) {
    thread_data_t *rec = ensure_thread_data();
    for (unsigned i = 0; i < rec->lock_trees_len; ++i)
        if (rec->lock_trees[i] == tree)
            return;
    if (rec->lock_trees_len == rec->lock_trees_cap) {
        rec->lock_trees_cap = rec->lock_trees_cap ? rec->lock_trees_cap * 2 : 4;
        rec->lock_trees = static_cast<const nodeagent_tree_t **>(
            f_realloc(rec->lock_trees, rec->lock_trees_cap * sizeof(*rec->lock_trees)));
    }
    rec->lock_trees[rec->lock_trees_len++] = tree;
}

// Compacts every thread's list in place and keeps the remaining trees in their order.
void thread_data_forget_tree(const nodeagent_tree_t *tree) {
    pthread_once(&key_once, make_key);
    lock_registry();
    for (auto &kv : *registry) {
        thread_data_t *rec = kv.second;
        unsigned kept = 0;
        for (unsigned i = 0; i < rec->lock_trees_len; ++i)
            if (rec->lock_trees[i] != tree)
                rec->lock_trees[kept++] = rec->lock_trees[i];
        rec->lock_trees_len = kept;
    }
    unlock_registry();
}

// For each listed tree, asks the node-lock module, a weak symbol that is NULL when not linked in,
// for the held paths and joins the answers as "root: paths" separated by ", ". "(N)" marks a tree
// whose log path is unavailable. The list is cleared before the fatal log, which uses status 14.
void check_node_locks(thread_data_t *rec) {
    if (!rec)
        return;
    // The tree set belongs to the thread itself; the node-lock tables are read by their own module.
    char *collected = nullptr;
    for (unsigned i = 0; i < rec->lock_trees_len; ++i) {
        const nodeagent_tree_t *tree = rec->lock_trees[i];
        char *paths = node_locks_held_text ? node_locks_held_text(tree, rec->tid) : nullptr;
        if (paths) {
            const char *root = nodeagent_tree_log_path ? nodeagent_tree_log_path(tree) : nullptr;
            char *next = collected ? f_asprintf("%s, %s: %s", collected, root ? root : "(N)", paths)
                                   : f_asprintf("%s: %s", root ? root : "(N)", paths);
            free(collected);
            free(paths);
            collected = next;
        }
    }
    rec->lock_trees_len = 0;
    if (collected)
        NA_LOG(LOG_FATAL(14), nullptr, "Thread %s exiting while holding locks to %s",
               rec->shown_name ? rec->shown_name : "?", collected);
}

void ensure_no_node_locks(void) { check_node_locks(own_record()); }

// POSIX sets the key's value to NULL before calling its destructor, which is why the record is put
// back in place first.
void free_thread_data(void *record) {
    auto *rec = static_cast<thread_data_t *>(record);
    // Logging below must not make a new record for this thread.
    pthread_setspecific(thread_key, rec);
    check_node_locks(rec);
    lock_registry();
    // Leaving the map before the record is freed keeps get_any_thread_name from reaching freed
    // memory.
    registry->erase(rec->tid);
    unlock_registry();
    // Cleared again so that nothing after this point can find the freed record through the key.
    pthread_setspecific(thread_key, nullptr);
    free(rec->base_name);
    free(rec->shown_name);
    free(rec->lock_trees);
    free(rec);
}

}  // extern "C"
