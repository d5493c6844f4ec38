// The task runtime: every piece of work on a tree runs as a task. One queue per tree and one
// process-wide queue; the tasks of one tree run strictly one after another, different trees run in
// parallel on the worker threads (or in the main thread without workers). "session", "update" and
// "ecu-report" are single per tree, and after every task of a tree its next session is requested.
//
// Locks: task_lock guards every queue, the tree slots, the trees' executing-thread fields and the
// sequence counter; it is never held while a task body runs. free_lock guards the free-worker list.
#ifndef NODEAGENTD_TASK_H
#define NODEAGENTD_TASK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

#define TASK_AT_TARGET_TIME 0x01  // waits for a chosen time; does not hold back the tree's session
#define TASK_RUNNING 0x02

// The header of a heap record (zero-filled) with the submitter's payload behind it. Once submitted
// the runtime owns it and frees it after the body returned.
typedef struct task {
    void (*function)(struct task *task);
    struct task *next, *prev;  // the head's prev points to the tail
    nodeagent_tree_t *tree;
    uint64_t due;              // boot-clock ms, 0 at once
    const char *name;          // not owned
    struct task **slot;        // single tasks: the tree's slot that refers to this task
    uint64_t seq;              // given when it starts, from 1
    uint8_t flags;
    alignas(16) unsigned char payload[];
} task;

#define TASK_PAYLOAD(t, type) (reinterpret_cast<type *>((t)->payload))

#ifdef __cplusplus
// The run flag: set until SIGINT (with -s) clears it.
extern std::atomic<int> keep_running;
// How long a session waits for the first connection attempt of its tree's bus client (the library's
// own attempt takes at most 5 s to connect and 10 s for the handshake).
extern const uint64_t first_connect_wait_ms;
extern "C" {
#endif

// A zero-filled task with room for payload_size bytes of payload (owned by the caller until
// add_task). Out of memory ends the process.
task *new_task(void (*function)(task *), nodeagent_tree_t *tree, const char *name, size_t payload_size);

extern pthread_mutex_t task_lock;

// Submits a filled task; the runtime takes it over. add_task_ck: task_lock held, now 0 reads the
// boot clock.
void add_task(task *t);
void add_task_ck(task *t, uint64_t now);
// As add_task, unless limit tasks of the tree already wait: then 1 and the task stays the caller's.
int add_task_bounded(task *t, size_t limit);
// Tasks of the tree that wait to run.
size_t tree_waiting_tasks(const nodeagent_tree_t *tree);
// 1 when a task of the tree named name waits to run and match(task, arg) holds for it, else 0. match
// runs with task_lock held: it may only read the task.
int tree_task_waiting(const nodeagent_tree_t *tree, const char *name, int (*match)(const task *t, const void *arg),
                      const void *arg);
// task_lock held: unlinks and frees a task that is not running; its due time, or -1 for none.
int64_t remove_pending_task(task *t);
void reschedule_tree_task_ck(nodeagent_tree_t *tree, uint64_t now);

// Requests the tree's single "session" task; cap >= 0 lowers the computed delay (ms).
void request_session_task0(nodeagent_tree_t *tree, int64_t cap);
// Requests it delay_ms from now, whatever the interval says (the first session after start).
void request_session_in(nodeagent_tree_t *tree, uint64_t delay_ms);
// Requests the tree's single "update" task delay_ms from now; reason is shown in the log.
void request_update_task(nodeagent_tree_t *tree, uint64_t delay_ms, int target, const char *reason);
void request_update_task_at_target(nodeagent_tree_t *tree, uint64_t delay_ms);
void request_ecu_info_task(nodeagent_tree_t *tree);
// Records a wished start of the next session (wall-clock ms); the earliest non-zero wins.
void set_session_request_time(nodeagent_tree_t *tree, uint64_t when);
void task_start_session(task *t);

// Workers: n threads "work-%d" (0: every task runs in the main thread).
void init_threads(int n);
void cleanup_threads(void);
// At the stop, once no thread submits tasks any more (workers, reader and bus threads joined): frees
// every task that still waits, with what its payload holds.
void drop_all_waiting_tasks(void);
// The task loop of the main thread; returns when keep_running is cleared.
void run_loop(void);
// Clears keep_running and wakes the task loop (not from a signal handler; see install_sigint).
void stop_run_loop(void);
// Installs the SIGINT handler: it only sets a flag and writes to a self-pipe; a watcher thread then
// calls stop_run_loop. Also used by run_loop when handle_sigint is set.
void install_sigint(void);
// Sequence number of the tasks started so far (tests).
uint64_t task_sequence_counter(void);

#ifdef __cplusplus
}
#endif

#endif
