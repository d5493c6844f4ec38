/*
 * Runs the daemon's work as tasks on a pool of worker threads, or on the calling thread when there
 * are none. Each tree keeps its waiting tasks in its own queue sorted by due time, and its
 * earliest one moves up into the process-wide main queue. run_loop takes the first due task there
 * through next_task and hands it to a free worker; when the task ends, clean_task_ck moves the
 * tree's next task up, so at most one task of a tree is in the main queue or running. Singleton
 * slots (session, update, ecu-report) hold one waiting task per kind and merge repeated requests
 * into the earliest time. After every task the session is requested again from its interval.
 * task_lock guards the queues, counts and trees' task fields, and each worker has its own lock for
 * the hand-off.
 */
#include "runtime/task.h"

#include "crypto/nac_cipher.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "nodeagent_node.h"
#include "runtime/message_tasks.h"
#include "runtime/update_engine.h"
#include "runtime/ws.h"
#include "tree/tree.h"

// Cleared by stop_run_loop; next_task, run_loop and the session start check it so that nothing new
// begins.
std::atomic<int> keep_running{1};
// Bound in ms on the session's wait for the first connection of the tree's bus client.
const uint64_t first_connect_wait_ms = 15000;
// Guards the main queue, the trees' task queues, their queued_task, executing_thread, singleton
// slots and session times, the waiting counts and the sequence counter.
pthread_mutex_t task_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// handed is the task that run_loop gives this worker; it is set and cleared under lock and
// announced on cond. started is the handshake with init_threads, and run is cleared by
// cleanup_threads. all_next links every worker for the stop, and free_next links the idle ones
// under free_lock.
struct thread_info {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int started = 0;
    task *handed = nullptr;
    int index = 0;
    int run = 1;
    thread_info *all_next = nullptr;
    thread_info *free_next = nullptr;
};

// Wakes next_task when a task is queued or the loop stops; free_cond wakes run_loop when a worker
// becomes free or the loop stops.
pthread_cond_t task_cond;
pthread_mutex_t free_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t free_cond;
std::once_flag conds_once;
// Numbers tasks in the order they start; do_task names the thread after this number.
uint64_t sequence_counter;  // task_lock
// Tasks of each tree that wait (submitted, not yet running, not removed); task_lock.
std::unordered_map<const nodeagent_tree_t *, size_t> waiting_count;
thread_info *all_workers;   // main thread only
thread_info *free_head;     // free_lock
// Only its address is used, to mark a tree busy in the main thread, where there is no thread_info.
int main_thread_marker;     // executing-thread value of a task that runs in the main thread

// Both condition variables are made once, by whichever entry point runs first, so adding,
// requesting and stopping also work before init_threads.
void init_conds() {
    std::call_once(conds_once, [] {
        NA_CHECK_PTHREAD(cond_init_monotonic(&task_cond));
        NA_CHECK_PTHREAD(cond_init_monotonic(&free_cond));
    });
}

// A mutex error is logged at the fatal level, naming the call that failed; LOCK and UNLOCK put the
// mutex's name into that text.
void lock(pthread_mutex_t *m, const char *what) {
    int rc = pthread_mutex_lock(m);
    if (rc)
        NA_LOG(LOG_FATAL(11), nullptr, "%s - %s (%d)", what, strerror(rc), rc);
}
void unlock(pthread_mutex_t *m, const char *what) {
    int rc = pthread_mutex_unlock(m);
    if (rc)
        NA_LOG(LOG_FATAL(11), nullptr, "%s - %s (%d)", what, strerror(rc), rc);
}
#define LOCK(m) lock(&(m), "pthread_mutex_lock(&" #m ")")
#define UNLOCK(m) unlock(&(m), "pthread_mutex_unlock(&" #m ")")

void wake_loop() { pthread_cond_broadcast(&task_cond); }

// Doubly linked list whose head's prev points to the tail.
void dl_delete(task **head, task *t) {
    // A null prev means t is in no list, since insertion always sets prev and deletion clears it.
    // The tail is the one entry whose next is null, and the head's prev must follow it when the
    // tail or the head goes.
    if (!t->prev)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "(task)->prev != ((void *)0)");
    // A one-entry list is the only case in which prev points back to the entry itself.
    if (t->prev == t) {
        *head = nullptr;
    } else if (t == *head) {
        t->next->prev = t->prev;
        *head = t->next;
    } else {
        t->prev->next = t->next;
        if (t->next)
            t->next->prev = t->prev;
        else
            (*head)->prev = t->prev;
    }
    // Cleared links let a later delete detect a task that is not queued.
    t->next = t->prev = nullptr;
}

void dl_insert_after(task **head, task *after, task *t) {
    // The first entry of an empty list points its prev at itself, as the sole tail.
    if (!*head) {
        t->prev = t;
        t->next = nullptr;
        *head = t;
    } else if (!after) {  // new head
        t->prev = (*head)->prev;
        t->next = *head;
        (*head)->prev = t;
        *head = t;
    } else {
        t->prev = after;
        t->next = after->next;
        // Inserting after the tail makes t the new tail, which the head's prev must name.
        if (after->next)
            after->next->prev = t;
        else
            (*head)->prev = t;
        after->next = t;
    }
}

// Process-wide queue ("MAIN"); trees have their own ("TREE").
task *main_queue;

// A new task goes after every queued task due no later than it (due 0 counting as now), so equal
// times keep their submission order. A task that goes back (ahead set: it was its tree's earliest) goes
// before the tasks due at the same time.
void queue_insert_by_time(task **queue, task *t, uint64_t now, bool ahead = false) {
    // Queued immediate tasks (due 0) compare below any key, so they stay ahead. With ahead the raw
    // due is the key, so an immediate task that goes back becomes the head.
    uint64_t key = ahead ? t->due : (t->due ? t->due : now);
    task *after = nullptr;
    if (*queue) {
        // Walks from the tail towards the head and stops at the last task that stays ahead of t.
        // E.g. with queue dues 0, 5, 5, 9 and t due 5, t lands after the second 5 normally, and
        // with ahead before the first.
        for (task *q = (*queue)->prev;; q = q->prev) {
            if (ahead ? q->due < key : q->due <= key) {
                after = q;
                break;
            }
            if (q == *queue)
                break;
        }
    }
    dl_insert_after(queue, after, t);
    // Wakes next_task, whose timed wait may be for a later head than the one just inserted.
    wake_loop();
}

// Its callers call it only after the tree's task in the main queue, if any, has been unlinked and
// queued_task cleared. It moves the earliest task of the tree's queue up and makes it the tree's
// representative there.
void schedule_tree_task_ck(nodeagent_tree_t *tree, uint64_t now) {
    task *first = tree->task_queue;
    if (!first)
        return;
    dl_delete(&tree->task_queue, first);
    tree->queued_task = first;
    if (debug)
        NA_LOG(LOG_DEBUG, tree, "Task %s@%p moves up to main queue, currently in queue:%p", first->name,
               static_cast<void *>(first), static_cast<void *>(main_queue));
    queue_insert_by_time(&main_queue, first, now);
}

// The override from the options wins; otherwise the interval in seconds is read from the tree's
// node.
uint64_t next_session_interval_s(nodeagent_tree_t *tree) {
    if (session_interval_override)
        return static_cast<uint64_t>(session_interval_override);
    int value = nodeagent_node_find_or_save_int(tree, "./DADiz/NextSessionTime", 0, 20, nullptr);
    // Below one second the daemon would ask the server without pause.
    return value >= 1 ? static_cast<uint64_t>(value) : 1;
}

// task_lock held.
task *generate_singleton_task_ck(nodeagent_tree_t *tree, task **slot, const char *name, void (*fn)(task *),
                                 uint64_t delay, int target, bool is_update, const char *reason,
                                 uint64_t now = 0) {
    if (!now)
        now = timer_millis();
    // A running singleton is no longer waiting. A request while it runs makes a fresh task, which
    // add_task_ck puts in the slot and which runs after it.
    task *t = *slot;
    if (!t || (t->flags & TASK_RUNNING)) {
        t = new_task(fn, tree, name, 0);
        t->slot = slot;
        // due 0 stands for at once.
        t->due = delay ? now + delay : 0;
        if (is_update && target && delay)
            t->flags |= TASK_AT_TARGET_TIME;
        if (debug)
            NA_LOG(LOG_DEBUG, tree, "new gen %p %p at %p", static_cast<void *>(t), static_cast<void *>(*slot),
                   static_cast<void *>(slot));
        NA_LOG(LOG_INFO, tree, "Requesting %s@%p with delay %llu (%s)", name, static_cast<void *>(t),
               static_cast<unsigned long long>(delay), reason ? reason : "<null>");
        add_task_ck(t, now);
        return t;
    }
    uint64_t due = delay ? now + delay : 0;
    bool moved = false;
    // A request can only bring the task forward: the new due replaces the old when it is earlier,
    // or when it is immediate and the old one is timed. E.g. at now 10000 with due 12000, delay
    // 500 moves it to 10500, while delay 5000 leaves it and logs 2000 left.
    if (due < t->due || (t->due != 0 && due == 0)) {
        t->due = due;
        moved = true;
    }
    // An update request without a target clears the at-target mark even when its due is not moved;
    // one with a target and a delay sets it.
    if (is_update && !target)
        t->flags &= static_cast<uint8_t>(~TASK_AT_TARGET_TIME);
    else if (is_update && delay)
        t->flags |= TASK_AT_TARGET_TIME;
    if (moved) {
        // Both queues are kept in due order, so a task whose time moved is put back in its place.
        if (tree->queued_task == t) {
            dl_delete(&main_queue, t);
            queue_insert_by_time(&main_queue, t, now);
        } else {
            dl_delete(&tree->task_queue, t);
            queue_insert_by_time(&tree->task_queue, t, now);
            // A task moved within its tree's queue may now be the earliest, so the tree's
            // representative in the main queue is reconsidered.
            reschedule_tree_task_ck(tree, now);
        }
    }
    if (t->due == 0) {
        NA_LOG(LOG_INFO, tree, "Existing %s@%p has been re-used with delay %s (%s)", name, static_cast<void *>(t),
               "<immediate>", reason ? reason : "<null>");
    } else {
        char left[32];
        snprintf(left, sizeof left, "%lld", static_cast<long long>(t->due) - static_cast<long long>(now));
        NA_LOG(LOG_INFO, tree, "Existing %s@%p has been re-used with delay %s (%s)", name, static_cast<void *>(t), left,
               reason ? reason : "<null>");
    }
    return t;
}

// The session request with the interval already read (task_lock held).
void request_session_ck(nodeagent_tree_t *tree, int64_t cap, uint64_t interval_s) {
    // E.g. with an interval of 20 s, last start 100000 and now 110000, the target is 120000 and
    // the delay 10000. A cap of 3000 makes the delay 3000, and a requested epoch time 1000 ms
    // ahead makes it 1000 and is used up.
    uint64_t now = timer_millis();
    uint64_t target = tree->last_session_start + interval_s * 1000;
    int64_t delay = target > now ? static_cast<int64_t>(target - now) : 0;
    if (cap >= 0 && cap < delay)
        delay = cap;
    // requested_session_time is in epoch ms, unlike last_session_start, so it is compared with
    // epoch_millis. A value of 1 lies in the past and gives delay 0.
    uint64_t requested = tree->requested_session_time;
    int64_t e_now = epoch_millis();
    if (requested) {
        int64_t diff = static_cast<int64_t>(requested) - e_now;
        if (diff < delay) {
            delay = diff < 0 ? 0 : diff;
            tree->requested_session_time = 0;
        }
    }
    task *q = tree->queued_task;
    bool yield = q != nullptr;
    // While another waiting task of the tree, not running and not bound to a target time, stands
    // in the main queue, the session is not queued. The wanted time is kept as
    // requested_session_time, earliest wins, and do_task requests the session again when that task
    // ends.
    if (q && !(q->flags & (TASK_RUNNING | TASK_AT_TARGET_TIME)) && q != tree->session_task) {
        uint64_t rqn = static_cast<uint64_t>(e_now + delay);
        NA_LOG(LOG_INFO, tree, "Not scheduling session task, have other tasks (%s), setting rqn to %llu", q->name,
               static_cast<unsigned long long>(rqn));
        if (!tree->requested_session_time || rqn < tree->requested_session_time)
            tree->requested_session_time = rqn;
        return;
    }
    NA_LOG(LOG_INFO, tree, "nst=%d,ovr=%d,rqn=%llu,e_now=%llu,now=%llu,lst=%llu,in_delay:%lld,yield:%s",
           static_cast<int>(interval_s), session_interval_override, static_cast<unsigned long long>(requested),
           static_cast<unsigned long long>(e_now), static_cast<unsigned long long>(now),
           static_cast<unsigned long long>(tree->last_session_start), static_cast<long long>(cap),
           yield ? "TRUE" : "FALSE");
    generate_singleton_task_ck(tree, &tree->session_task, "session", task_start_session, static_cast<uint64_t>(delay),
                               0, false, "session", now);
}

// Runs after the task's function and frees the tree again. The slot is emptied only if it still
// names this task, since a request during the run may have put a successor there. Then the tree's
// next task moves up.
void clean_task_ck(task *t) {
    nodeagent_tree_t *tree = t->tree;
    tree->executing_thread = nullptr;
    if (tree->queued_task != t)
        NA_LOG(LOG_FATAL(4), tree, "Assertion %s failed", "q->tree->queued_task == q");
    tree->queued_task = nullptr;
    if (t->slot && *t->slot == t)
        *t->slot = nullptr;
    schedule_tree_task_ck(tree, timer_millis());
}

void do_task(task *t, thread_info *worker) {
    // The sequence number is taken before the thread is named after the task.
    LOCK(task_lock);
    t->seq = ++sequence_counter;
    UNLOCK(task_lock);
    set_thread_name(nullptr, t, t->seq);
    if (debug)
        NA_LOG(LOG_DEBUG, t->tree, "do_task(): Starting task %s@%p", t->name, static_cast<void *>(t));
    LOCK(task_lock);
    // With one task per tree in the main queue or running, no other thread can be executing this
    // tree; the check is fatal otherwise.
    if (t->tree->executing_thread)
        NA_LOG(LOG_FATAL(4), t->tree, "do_task(): Tree %s is already executing in another thread!",
               nodeagent_tree_log_path ? nodeagent_tree_log_path(t->tree) : "?");
    t->tree->executing_thread = worker ? static_cast<void *>(worker) : static_cast<void *>(&main_thread_marker);
    UNLOCK(task_lock);

    // The task's function runs with none of this file's locks held.
    t->function(t);
    ensure_no_node_locks();

    if (debug)
        NA_LOG(LOG_DEBUG, t->tree, "do_task(): Ended task %s@%p", t->name, static_cast<void *>(t));
    set_thread_name(nullptr, nullptr, 0);

    nodeagent_tree_t *tree = t->tree;
    LOCK(task_lock);
    clean_task_ck(t);
    // If no session waits, one is requested from the interval. The check is repeated under the
    // lock after the node read, since another thread may have requested a session meanwhile.
    bool pending_session = tree->session_task && !(tree->session_task->flags & TASK_RUNNING);
    UNLOCK(task_lock);
    if (!pending_session) {
        // The interval node is read outside task_lock: a node read may wait for a node lock.
        uint64_t interval = next_session_interval_s(tree);
        LOCK(task_lock);
        if (!(tree->session_task && !(tree->session_task->flags & TASK_RUNNING)))
            request_session_ck(tree, -1, interval);
        UNLOCK(task_lock);
    }
    // Clears this thread's line filter and frees a peer cause begun for the task with
    // begin_task_lines, so the thread's next task starts unfiltered.
    end_peer_lines();
    free(t);
}

// Waits for a due task; nullptr when the run flag was cleared.
task *next_task() {
    LOCK(task_lock);
    for (;;) {
        // Checked on every wake, so stop_run_loop's broadcast ends any wait here.
        if (!keep_running.load()) {
            UNLOCK(task_lock);
            return nullptr;
        }
        task *first = main_queue;
        if (!first) {
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "next_task(): No tasks in queue, waiting on condition");
            pthread_cond_wait(&task_cond, &task_lock);
            continue;
        }
        uint64_t now = timer_millis();
        // A due of 0 is never above now, so immediate tasks run at once. Otherwise the wait is
        // timed to the head's due and restarts on any wake, since a new head may be earlier.
        if (first->due > now) {
            uint64_t left = first->due - now;
            if (debug)
                NA_LOG(LOG_DEBUG, first->tree, "next_task(): Next task %s@%p is delayed by %llu", first->name,
                       static_cast<void *>(first), static_cast<unsigned long long>(left));
            struct timespec deadline;
            future_time(&deadline, left);
            int rc = pthread_cond_timedwait(&task_cond, &task_lock, &deadline);
            if (rc && rc != ETIMEDOUT)
                NA_LOG(LOG_ERROR, nullptr, "pthread_cond_timedwait - %s (%d)", strerror(rc), rc);
            continue;
        }
        // The task leaves the main queue but stays the tree's queued_task, marked running. That
        // keeps the tree's other tasks out of the main queue until clean_task_ck.
        dl_delete(&main_queue, first);
        first->flags |= TASK_RUNNING;
        // From here on it no longer counts toward add_task_bounded's limit.
        --waiting_count[first->tree];
        if (debug)
            NA_LOG(LOG_DEBUG, first->tree, "next_task(): Returning task %s@%p", first->name,
                   static_cast<void *>(first));
        UNLOCK(task_lock);
        return first;
    }
}

void *thread_runner(void *arg) {
    auto *ti = static_cast<thread_info *>(arg);
    set_thread_name(f_asprintf("work-%d", ti->index), nullptr, 0);
    LOCK(ti->lock);
    // init_threads can take this lock again only once the worker waits on cond. So a worker is
    // listed as free only after it is ready for hand-offs.
    ti->started = 1;
    pthread_cond_broadcast(&ti->cond);
    // A task handed over before the stop still runs: the stop joins workers only after their task.
    while (ti->run || ti->handed) {
        if (!ti->handed) {
            pthread_cond_wait(&ti->cond, &ti->lock);
            continue;
        }
        task *t = ti->handed;
        // The worker's lock is released for the task's run, so run_loop and cleanup_threads are
        // not held up by a long task.
        UNLOCK(ti->lock);
        do_task(t, ti);
        LOCK(ti->lock);
        ti->handed = nullptr;
        if (ti->run) {
            LOCK(free_lock);
            // The worker appends itself at the end of the free list, so idle workers are handed
            // tasks in turn.
            thread_info **end = &free_head;
            while (*end)
                end = &(*end)->free_next;
            ti->free_next = nullptr;
            *end = ti;
            pthread_cond_broadcast(&free_cond);
            UNLOCK(free_lock);
        }
    }
    UNLOCK(ti->lock);
    return nullptr;
}

// SIGINT: the handler only sets a flag and writes one byte; the watcher thread does the rest.
int sigint_pipe[2] = {-1, -1};
std::atomic<int> sigint_seen{0};
std::once_flag sigint_once;

void on_sigint(int) {
    // Only async-signal-safe steps are taken here, an atomic store and a write. errno is restored
    // for the code that the signal interrupted.
    int saved = errno;
    sigint_seen.store(1);
    char byte = 1;
    ssize_t rc = write(sigint_pipe[1], &byte, 1);
    (void)rc;
    errno = saved;
}

void *sigint_watcher(void *) {
    set_thread_name(f_strdup("sigint"), nullptr, 0);
    char byte;
    for (;;) {
        ssize_t n = read(sigint_pipe[0], &byte, 1);
        // Each byte read is one SIGINT, so stop_run_loop may run several times. A failed read
        // still stops the loop if the flag was set; after that, EINTR retries, and any other
        // failure or the end of the pipe ends the watcher.
        if (n == 1 || sigint_seen.load()) {
            stop_run_loop();
            if (n == 1)
                continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
    }
}

}  // namespace

extern "C" task *new_task(void (*function)(task *), nodeagent_tree_t *tree, const char *name, size_t payload_size) {
    // Allocates the record with payload_size extra bytes after it, which free in do_task or
    // remove_pending_task releases together with it. Only function, tree and name are set here;
    // name is kept as given, not copied.
    auto *t = static_cast<task *>(f_malloc(sizeof(task) + payload_size));
    t->function = function;
    t->tree = tree;
    t->name = name;
    return t;
}

extern "C" void add_task(task *t) {
    init_conds();
    LOCK(task_lock);
    // Passing now as 0 makes add_task_ck read the clock.
    add_task_ck(t, 0);
    UNLOCK(task_lock);
}

extern "C" void add_task_ck(task *t, uint64_t now) {
    init_conds();
    if (!t->tree)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "tree");
    nodeagent_tree_t *tree = t->tree;
    if (!now)
        now = timer_millis();
    wake_loop();
    // Needs task_lock. A pending session gives way to any other task. remove_pending_task returns
    // its due, and 0 (immediate) becomes requested_session_time 1, an epoch time already past, so
    // request_session_ck later computes delay 0.
    if (t->slot != &tree->session_task && tree->session_task && !(tree->session_task->flags & TASK_RUNNING)) {
        NA_LOG(LOG_INFO, tree, "Removing existing session task %s@%p", tree->session_task->name,
               static_cast<void *>(tree->session_task));
        // The session is requested again when this task ends, from the interval and the requested time;
        // a session that was due at once (asked for with set_session_request_time) stays asked for at
        // once, or the request would fall back to the next interval.
        if (remove_pending_task(tree->session_task) == 0)
            tree->requested_session_time = 1;
    }
    if (t->slot) {
        task *old = *t->slot;
        // A newer request for a slot replaces the waiting old task but keeps the earlier time: old
        // due 8000 and new due 9000 give 8000, and an immediate old task makes the new one
        // immediate. A running old task is left to finish.
        if (old && old != t && !(old->flags & TASK_RUNNING)) {
            int64_t old_due = remove_pending_task(old);
            if (old_due >= 0) {
                uint64_t od = static_cast<uint64_t>(old_due);
                if (od < t->due || (od == 0 && t->due != 0))
                    t->due = od;
                if (debug)
                    NA_LOG(LOG_DEBUG, tree, "Adjusting singleton time %s@%p to %llu/%llu", t->name,
                           static_cast<void *>(t), static_cast<unsigned long long>(t->due),
                           static_cast<unsigned long long>(od));
            }
        }
        *t->slot = t;
    }
    // The task counts as waiting until next_task takes it or it is removed.
    ++waiting_count[tree];
    if (debug)
        NA_LOG(LOG_DEBUG, tree, "Inserting task %s@%p into tree queue", t->name, static_cast<void *>(t));
    queue_insert_by_time(&tree->task_queue, t, now);
    // The tree's earliest task may have changed: unless a task of the tree runs, the one in the
    // process-wide queue goes back and the earliest moves up.
    reschedule_tree_task_ck(tree, now);
}

// Returns 1 and adds nothing when the tree already has limit tasks waiting; the caller then still
// owns t. Returns 0 once the task is added.
extern "C" int add_task_bounded(task *t, size_t limit) {
    init_conds();
    LOCK(task_lock);
    auto it = waiting_count.find(t->tree);
    if (it != waiting_count.end() && it->second >= limit) {
        UNLOCK(task_lock);
        return 1;
    }
    add_task_ck(t, 0);
    UNLOCK(task_lock);
    return 0;
}

extern "C" size_t tree_waiting_tasks(const nodeagent_tree_t *tree) {
    LOCK(task_lock);
    auto it = waiting_count.find(tree);
    size_t n = it == waiting_count.end() ? 0 : it->second;
    UNLOCK(task_lock);
    return n;
}

extern "C" int tree_task_waiting(const nodeagent_tree_t *tree, const char *name,
                                 int (*match)(const task *t, const void *arg), const void *arg) {
    // Non-zero when a waiting task of the tree has the given name and match accepts it. The task
    // in the main queue is checked first, then the tree's queue, and running tasks never count.
    // match is called unconditionally, so it must be given.
    auto fits = [&](const task *t) {
        return t && !(t->flags & TASK_RUNNING) && t->name && strcmp(t->name, name) == 0 && match(t, arg);
    };
    LOCK(task_lock);
    int found = fits(tree->queued_task);
    for (const task *t = tree->task_queue; t && !found; t = t->next)
        found = fits(t);
    UNLOCK(task_lock);
    return found;
}

extern "C" int64_t remove_pending_task(task *t) {
    // Needs task_lock, as add_task_ck holds it. It unlinks a waiting task from whichever queue
    // holds it, empties its slot, frees it and returns its due (0 for immediate). Null or running
    // tasks are left alone and give -1. If the task stood in the main queue, the tree's next task
    // moves up in its place.
    if (!t || (t->flags & TASK_RUNNING))
        return -1;
    nodeagent_tree_t *tree = t->tree;
    bool in_main = tree->queued_task == t;
    if (debug)
        NA_LOG(LOG_DEBUG, tree, "Removing conflicting singleton task %s@%p from %s queue, tree's task is %p", t->name,
               static_cast<void *>(t), in_main ? "MAIN" : "TREE", static_cast<void *>(tree->queued_task));
    if (in_main) {
        dl_delete(&main_queue, t);
        tree->queued_task = nullptr;
    } else {
        dl_delete(&tree->task_queue, t);
    }
    if (t->slot && *t->slot == t)
        *t->slot = nullptr;
    int64_t due = static_cast<int64_t>(t->due);
    --waiting_count[tree];
    free(t);
    if (in_main)
        schedule_tree_task_ck(tree, timer_millis());
    return due;
}

extern "C" void reschedule_tree_task_ck(nodeagent_tree_t *tree, uint64_t now) {
    if (!now)
        now = timer_millis();
    // Puts the tree's representative back into its own queue, ahead of tasks with the same due,
    // then moves the earliest up, so a new task due 3 overtakes a representative due 5. A running
    // representative is left in place, and the next move up waits for clean_task_ck.
    if (task *q = tree->queued_task) {
        if (q->flags & TASK_RUNNING)
            return;
        if (debug)
            NA_LOG(LOG_DEBUG, tree, "De-scheduling task %s@%p", q->name, static_cast<void *>(q));
        dl_delete(&main_queue, q);
        tree->queued_task = nullptr;
        queue_insert_by_time(&tree->task_queue, q, now, true);
    }
    schedule_tree_task_ck(tree, now);
}

extern "C" void request_session_task0(nodeagent_tree_t *tree, int64_t cap) {
    init_conds();
    // A cap below 0 means none; the interval node is read before task_lock is taken.
    uint64_t interval = next_session_interval_s(tree);
    LOCK(task_lock);
    request_session_ck(tree, cap, interval);
    UNLOCK(task_lock);
}

extern "C" void request_session_in(nodeagent_tree_t *tree, uint64_t delay_ms) {
    init_conds();
    LOCK(task_lock);
    // Skips the interval and the requested time: the session is due after delay_ms, at once for 0,
    // or earlier if it already was.
    generate_singleton_task_ck(tree, &tree->session_task, "session", task_start_session, delay_ms, 0, false,
                               "session");
    UNLOCK(task_lock);
}

extern "C" void request_update_task(nodeagent_tree_t *tree, uint64_t delay_ms, int target, const char *reason) {
    init_conds();
    LOCK(task_lock);
    generate_singleton_task_ck(tree, &tree->update_task, "update", task_update, delay_ms, target, true, reason);
    UNLOCK(task_lock);
}

extern "C" void request_update_task_at_target(nodeagent_tree_t *tree, uint64_t delay_ms) {
    request_update_task(tree, delay_ms, 1, "update task requested at a target time");
}

extern "C" void request_ecu_info_task(nodeagent_tree_t *tree) {
    init_conds();
    LOCK(task_lock);
    // An ecu-report in 10 s, or sooner if one already waits, and never bound to a target time.
    task *t = generate_singleton_task_ck(tree, &tree->ecu_report_task, "ecu-report", task_ecu_report, 10000, 0,
                                         false, nullptr);
    t->flags &= static_cast<uint8_t>(~TASK_AT_TARGET_TIME);
    UNLOCK(task_lock);
}

extern "C" void set_session_request_time(nodeagent_tree_t *tree, uint64_t when) {
    // when is an epoch time in ms; the earliest request is kept, and 0 is ignored.
    if (!when)
        return;
    LOCK(task_lock);
    if (!tree->requested_session_time || when < tree->requested_session_time)
        tree->requested_session_time = when;
    UNLOCK(task_lock);
}

extern "C" void task_start_session(task *t) {
    char *banner = full_nodeagent_version();
    NA_LOG(LOG_INFO, t->tree, "[TASK] Update OMA session started %s", banner);
    free(banner);
    // The session reports on the bus from its start on, and a send before the tree's bus client has
    // connected is lost: a session that comes while the client's first connection attempt runs (the
    // first one after start) waits for its outcome, within the bound of the library's own attempt.
    // The stop ends the wait early: then the session does not start, since nothing new is begun once
    // the daemon is stopping.
    const uint64_t wait_began = timer_millis();
    const int not_connected = ws_await_first_connect(t->tree, first_connect_wait_ms);
    const auto waited = static_cast<unsigned long long>(timer_millis() - wait_began);
    if (!keep_running.load()) {
        if (not_connected)
            NA_LOG(LOG_INFO, t->tree, "The stop ended the session's wait for the bus client after %llu ms, the session does not start",
                   waited);
        else
            NA_LOG(LOG_INFO, t->tree, "The daemon is stopping, the session does not start");
        return;
    }
    if (not_connected)
        NA_LOG(LOG_ERROR, t->tree, "Bus client not connected after %llu ms, the session starts without it", waited);
    // request_session_ck reads last_session_start under the same lock and on the same boot clock.
    LOCK(task_lock);
    t->tree->last_session_start = timer_millis();
    UNLOCK(task_lock);
    start_session(t->tree);
}

extern "C" void init_threads(int n) {
    // The TLS library's locks exist before any worker can open a connection.
    init_cryptos(n);
    init_conds();
    worker_count = n;
    thread_info **tail = &all_workers;
    for (int i = 0; i < n; ++i) {
        auto *ti = new thread_info;
        ti->index = i;
        int rc = cond_init_monotonic(&ti->cond);
        if (rc)
            NA_LOG(LOG_FATAL(11), nullptr, "%s - %s (%d)", "pthread_cond_init(&ti->cond, 0)", strerror(rc), rc);
        rc = pthread_create(&ti->thread, nullptr, thread_runner, ti);
        if (rc)
            NA_LOG(LOG_FATAL(17), nullptr, "I could only create %d threads, needed %d - %s (%d)", i, n, strerror(rc),
                   rc);
        // Waits for the worker's start handshake before listing it as free, so run_loop never
        // hands a task to a thread that has not reached its loop.
        LOCK(ti->lock);
        while (!ti->started)
            pthread_cond_wait(&ti->cond, &ti->lock);
        UNLOCK(ti->lock);
        *tail = ti;
        tail = &ti->all_next;
        // Workers enter the free list in index order.
        LOCK(free_lock);
        thread_info **end = &free_head;
        while (*end)
            end = &(*end)->free_next;
        *end = ti;
        UNLOCK(free_lock);
    }
}

extern "C" void cleanup_threads(void) {
    // Every worker is told first: one that ends its task later must not put itself on the free list,
    // whose other entries may already be freed.
    for (thread_info *ti = all_workers; ti; ti = ti->all_next) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "exit thread work-%d(%d)", ti->index, ti->index);
        LOCK(ti->lock);
        ti->run = 0;
        pthread_cond_broadcast(&ti->cond);
        UNLOCK(ti->lock);
    }
    for (thread_info *ti = all_workers; ti;) {
        // pthread_join returns only after a worker has finished any task it was handed, so each
        // thread_info is freed only when no thread uses it.
        pthread_join(ti->thread, nullptr);
        thread_info *next = ti->all_next;
        pthread_cond_destroy(&ti->cond);
        delete ti;
        ti = next;
    }
    all_workers = nullptr;
    LOCK(free_lock);
    free_head = nullptr;
    UNLOCK(free_lock);
}

extern "C" void drop_all_waiting_tasks(void) {
    init_conds();
    // A tree's earliest waiting task stands in the process-wide queue whenever none of its tasks runs.
    // A head that dropping its tree's tasks did not remove ends the walk: the stop never spins on it.
    for (task *dropped = nullptr;;) {
        LOCK(task_lock);
        task *head = main_queue;
        UNLOCK(task_lock);
        if (!head || head == dropped)
            return;
        dropped = head;
        drop_waiting_tasks(head->tree);
    }
}

extern "C" void run_loop(void) {
    init_conds();
    if (handle_sigint)
        install_sigint();
    while (keep_running.load()) {
        task *t = next_task();
        if (!t)
            break;
        // Without workers the task runs on this thread, and the next one is taken only when it
        // ends.
        if (!all_workers) {
            do_task(t, nullptr);
            continue;
        }
        LOCK(free_lock);
        // A stop wakes this wait through free_cond.
        while (!free_head && keep_running.load()) {
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "run_loop(): No free threads, waiting for free lock");
            pthread_cond_wait(&free_cond, &free_lock);
        }
        thread_info *ti = free_head;
        if (!ti) {
            // Stopped before the hand-off: the task goes back to its place, as if never taken.
            UNLOCK(free_lock);
            LOCK(task_lock);
            // Undoes next_task's steps: the task is no longer running, counts as waiting again and
            // goes back into the main queue. queued_task still names it, so it stays the tree's
            // representative.
            t->flags &= static_cast<uint8_t>(~TASK_RUNNING);
            ++waiting_count[t->tree];
            queue_insert_by_time(&main_queue, t, timer_millis());
            UNLOCK(task_lock);
            break;
        }
        free_head = ti->free_next;
        ti->free_next = nullptr;
        UNLOCK(free_lock);
        if (debug)
            NA_LOG(LOG_DEBUG, t->tree, "run_loop(): Handing off task %s@%p to work-%d", t->name,
                   static_cast<void *>(t), ti->index);
        // thread_runner holds the worker's lock whenever it checks handed, so making the hand-off
        // under that lock means its wake-up cannot be missed.
        LOCK(ti->lock);
        ti->handed = t;
        int rc = pthread_cond_broadcast(&ti->cond);
        if (rc)
            NA_LOG(LOG_FATAL(4), nullptr, "%s - %s (%d)", "pthread_cond_broadcast(&thread->cond)", strerror(rc), rc);
        UNLOCK(ti->lock);
    }
    NA_LOG(LOG_INFO, nullptr, "Ctrl-C pressed\n");
}

extern "C" void stop_run_loop(void) {
    init_conds();
    keep_running.store(0);
    // Each broadcast is made under the lock its waiters test the flag under, so a waiter that has
    // just checked keep_running cannot miss it. The session's connect waiters and run_loop's wait
    // for a free worker are woken too.
    LOCK(task_lock);
    pthread_cond_broadcast(&task_cond);
    UNLOCK(task_lock);
    ws_wake_connect_waiters();
    LOCK(free_lock);
    pthread_cond_broadcast(&free_cond);
    UNLOCK(free_lock);
}

extern "C" void install_sigint(void) {
    // Runs once per process. The watcher thread exists before the handler is installed, and
    // SA_RESTART resumes system calls that SIGINT interrupts.
    std::call_once(sigint_once, [] {
        if (pipe2(sigint_pipe, O_CLOEXEC) != 0)
            NA_LOG(LOG_FATAL(6), nullptr, "%s - %s (%d)", "pipe2(sigint_pipe)", strerror(errno), errno);
        pthread_t watcher;
        int rc = pthread_create(&watcher, nullptr, sigint_watcher, nullptr);
        if (rc)
            NA_LOG(LOG_FATAL(17), nullptr, "%s - %s (%d)", "pthread_create(sigint_watcher)", strerror(rc), rc);
        pthread_detach(watcher);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
    });
}

extern "C" uint64_t task_sequence_counter(void) {
    // The number of the most recently started task, or 0 before any has started.
    LOCK(task_lock);
    uint64_t v = sequence_counter;
    UNLOCK(task_lock);
    return v;
}
