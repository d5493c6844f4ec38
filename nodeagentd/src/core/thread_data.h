// Process-wide registry of thread records: every thread that logs, names itself or takes a node lock
// has one, holding its name and the task it runs.
#ifndef NODEAGENTD_THREAD_DATA_H
#define NODEAGENTD_THREAD_DATA_H

#include <pthread.h>

#include "core/log.h"

struct task;

typedef struct thread_data {
    pthread_t tid;
    char *base_name;   // owned; NULL until named
    char *shown_name;  // owned; base name, or "base/seq" while a task is bound
    struct task *task; // borrowed
    // Trees in which the thread has taken node locks; changed only by the thread itself.
    const nodeagent_tree_t **lock_trees;
    unsigned lock_trees_len, lock_trees_cap;
} thread_data_t;

extern pthread_mutex_t thread_registry_lock;

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's record, created on first use.
thread_data_t *ensure_thread_data(void);
// Creates the calling thread's record; the caller holds thread_registry_lock and found none.
thread_data_t *create_thread_data(void);
// With a name, replaces the base name and takes ownership of the text; binds task (NULL unbinds),
// whose sequence number is shown in hexadecimal after the name.
void set_thread_name(char *name, struct task *task, unsigned long long task_seq);
// The calling thread's shown name (borrowed), "?" when it has none.
const char *get_thread_name(void);
struct task *get_current_task(void);
// New copy of any registered thread's shown name, "?" for an unknown thread.
char *get_any_thread_name(pthread_t tid);
// Records that the calling thread took a node lock in tree.
void thread_data_note_tree(const nodeagent_tree_t *tree);
// Drops tree from every thread's record (the tree is being freed); takes thread_registry_lock.
void thread_data_forget_tree(const nodeagent_tree_t *tree);
// Fatal (status 14) when the thread still holds node locks.
void check_node_locks(thread_data_t *record);
void ensure_no_node_locks(void);
// Destructor of the thread-record key.
void free_thread_data(void *record);

// The node paths the thread holds in tree, joined by ", " (new text), or NULL for none. Defined by
// the node-lock module; without it no thread holds node locks.
char *node_locks_held_text(const nodeagent_tree_t *tree, pthread_t tid) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
