// Per-path node locks of a tree: one thread at a time per node, not reentrant, with a deadlock search
// along the chain of waiting threads and a 10-second bound on every wait (monotonic clock).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "tree/node/node_internal.h"

namespace {

// The ten seconds count from the first attempt that found the path held, not from each wake-up, so
// the whole wait for one lock is bounded; once it is used up the process stops with a fatal log.
constexpr int lock_wait_seconds = 10;

// One per thread that holds or waits for a node lock; deadlock_search walks from a holder's
// waiting_for to that lock's owner, then to the owner's own holder.
struct lock_holder {
    pthread_t thread;
    std::vector<node_lock_t *> held;
    std::string waiting_for;  // the path waited for, empty when not waiting (a copy: the lock may go)
};

// Hashes a thread id through its unsigned long value, so that holders can be keyed by pthread_t.
struct pthread_hash {
    size_t operator()(pthread_t t) const noexcept { return std::hash<unsigned long>()(static_cast<unsigned long>(t)); }
};

// Hashes the viewed characters, so a lookup by any text with the same characters finds the lock,
// whichever buffer the text lives in.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

}  // namespace

// Created on the first take_node_lock of a tree; every lock in by_path also sits in its owner's
// held list, and a holder stays in holders while it holds or waits for anything.
struct node_lock_table {
    // Keyed by a view of the lock's own path text, which lives as long as the lock.
    std::unordered_map<std::string_view, node_lock_t *, text_hash> by_path;
    std::unordered_map<pthread_t, lock_holder *, pthread_hash> holders;
    lock_holder *spare = nullptr;  // an idle holder kept for the next thread that takes a lock
};

namespace {

// Only the taking side creates the table; the other functions treat a NULL tree->locks as "no
// locks".
node_lock_table *table_of(nodeagent_tree_t *tree) {
    if (!tree->locks)
        tree->locks = new node_lock_table();
    return tree->locks;
}

// get_any_thread_name returns a heap text, copied here and freed.
std::string name_of(pthread_t tid) {
    char *n = get_any_thread_name(tid);
    std::string s = n;
    free(n);
    return s;
}

lock_holder *find_holder(node_lock_table *t, pthread_t tid) {
    auto it = t->holders.find(tid);
    return it == t->holders.end() ? nullptr : it->second;
}

node_lock_t *find_lock(node_lock_table *t, std::string_view path) {
    auto it = t->by_path.find(path);
    return it == t->by_path.end() ? nullptr : it->second;
}

// Fatal when the chain of waits starting at the caller comes back to a thread already on it.
void deadlock_search(nodeagent_tree_t *tree, node_lock_table *t, const char *path, pthread_t owner) {
    pthread_t self = pthread_self();
    std::string chain = std::string(get_thread_name()) + " needs " + path + ", owned by " + name_of(owner);
    // The caller counts as visited from the start, so a chain that leads back to it is fatal.
    // Example: A needs P owned by B, and B waits for Q owned by A; B is added, Q leads to A, and A
    // is already visited.
    std::unordered_set<pthread_t, pthread_hash> visited{self};
    pthread_t current = owner;
    for (;;) {
        if (visited.count(current))
            NA_LOG(LOG_FATAL(29), tree, "Deadlock: %s", chain.c_str());
        visited.insert(current);
        lock_holder *h = find_holder(t, current);
        // A thread that waits for nothing ends the chain: it can still release, so no cycle
        // exists.
        if (!h || h->waiting_for.empty())
            return;
        // The lock waited for may have been released since; its waiter will retry, so the chain
        // ends here too.
        node_lock_t *lk = find_lock(t, h->waiting_for.c_str());
        if (!lk)
            return;
        chain += "; " + name_of(current) + " needs " + h->waiting_for + ", owned by " + name_of(lk->owner);
        current = lk->owner;
    }
}

// At most one idle holder is kept as the spare; further idle ones are deleted.
void drop_holder_if_idle(node_lock_table *t, lock_holder *h) {
    if (h->held.empty() && h->waiting_for.empty()) {
        t->holders.erase(h->thread);
        if (t->spare)
            delete h;
        else
            t->spare = h;
    }
}

}  // namespace

extern "C" {

// NULL when the path is refused; the normal text is freed because take_node_lock copies it.
node_lock_t *get_node_lock(nodeagent_tree_t *tree, const char *path) {
    char *normal = normalize_node_path(tree, path);
    if (!normal)
        return nullptr;
    node_lock_t *lk = take_node_lock(tree, normal, nullptr);
    free(normal);
    return lk;
}

// Runs with tree->node_lock held, since the wait releases and retakes it. Each pass either creates
// the lock and returns it, or waits for a release broadcast and looks again; reentry, a deadlock
// cycle or the deadline is fatal.
node_lock_t *take_node_lock(nodeagent_tree_t *tree, const char *normal, int *waited) {
    if (waited)
        *waited = 0;
    node_lock_table *t = table_of(tree);
    pthread_t self = pthread_self();
    // The deadline is fixed before the first wait and holds for every later attempt.
    struct timespec deadline;
    bool deadline_set = false;
    ensure_thread_data();
    NA_CHECK_PTHREAD(pthread_mutex_lock(&thread_registry_lock));
    thread_data_note_tree(tree);
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&thread_registry_lock));
    for (;;) {
        // Looked up on each pass; a thread holding nothing takes the spare holder or a new one.
        lock_holder *h = find_holder(t, self);
        if (!h) {
            h = t->spare ? t->spare : new lock_holder();
            t->spare = nullptr;
            h->thread = self;
            t->holders.emplace(self, h);
        }
        node_lock_t *existing = find_lock(t, normal);
        if (!existing) {
            // One allocation: the path text follows the record.
            const size_t length = strlen(normal);
            // One block for record and text, so the single free in release_node_lock frees both.
            auto *lk = static_cast<node_lock_t *>(f_malloc_dirty(sizeof(node_lock_t) + length + 1));
            lk->path = reinterpret_cast<char *>(lk + 1);
            memcpy(lk->path, normal, length + 1);
            lk->owner = self;
            lk->tree = tree;
            t->by_path.emplace(lk->path, lk);
            h->held.push_back(lk);
            // Clears the wait left over from an earlier pass.
            h->waiting_for.clear();
            if (log_tree_calls)
                NA_LOG(LOG_INFO, tree, "LTC LOCK %s%s", skip_dot_slash(normal), "");
            return lk;
        }
        // Not reentrant: a second take by the owner stops the process instead of waiting on itself
        // forever.
        if (pthread_equal(existing->owner, self))
            NA_LOG(LOG_FATAL(28), tree, "Attempt to lock %s multiple times on the same thread", normal);
        // Recorded before the search, so that searches started by other threads see this wait.
        h->waiting_for = normal;
        deadlock_search(tree, t, normal, existing->owner);
        // Example: first wait at t, woken at t+3 by a release of another path; the next wait still
        // ends at t+10.
        if (!deadline_set) {
            future_time(&deadline, lock_wait_seconds * 1000ULL);
            deadline_set = true;
        }
        if (check_if_future_time(&deadline) < 1)
            NA_LOG(LOG_FATAL(30), tree, "Waited for %d or over seconds to get node lock for %s, owned by %s, crashing",
                   lock_wait_seconds, normal, name_of(existing->owner).c_str());
        if (waited)
            *waited = 1;
        // The wait releases node_lock so that the owner can release; an ETIMEDOUT loops back to
        // the deadline check, which is then fatal.
        int rc = pthread_cond_timedwait(&tree->node_lock_cond, &tree->node_lock, &deadline);
        if (rc != 0 && rc != ETIMEDOUT)
            NA_LOG(LOG_FATAL(11), tree, "%s - %s (%d)", "pthread_cond_timedwait(&tree->node_lock_cond)", strerror(rc),
                   rc);
        // The lock waited for may be gone: the path is looked up again by its own text.
        h = find_holder(t, self);
        if (h)
            h->waiting_for.clear();
    }
}

// Only the owner may release; a NULL pointer or an already-cleared *lock does nothing, and *lock
// is cleared afterwards.
void release_node_lock(node_lock_t **lock) {
    if (!lock || !*lock)
        return;
    node_lock_t *lk = *lock;
    nodeagent_tree_t *tree = lk->tree;
    pthread_t self = pthread_self();
    if (!pthread_equal(lk->owner, self))
        NA_LOG(LOG_FATAL(31), tree, "Attempt to unlock %s from non-owning thread %s", lk->path, get_thread_name());
    node_lock_table *t = tree->locks;
    // Erased before the free: the map key views text inside the record.
    t->by_path.erase(lk->path);
    if (lock_holder *h = find_holder(t, self)) {
        for (auto it = h->held.begin(); it != h->held.end(); ++it)
            if (*it == lk) {
                h->held.erase(it);
                break;
            }
        drop_holder_if_idle(t, h);
    }
    // Broadcast, because waiters for different paths share one condition and each must recheck its
    // own path.
    NA_CHECK_PTHREAD(pthread_cond_broadcast(&tree->node_lock_cond));
    *lock = nullptr;
    if (log_tree_calls)
        NA_LOG(LOG_INFO, tree, "LTC UNLOCK %s%s", skip_dot_slash(lk->path), "");
    free(lk);
}

int node_path_locked(nodeagent_tree_t *tree, const char *normal) {
    return tree->locks && find_lock(tree->locks, normal) != nullptr;
}

// Refuses empty, absolute and ".." paths before normalizing. Unlike the other functions it takes
// the tree lock itself, so the caller must not hold it.
int probe_own_node_lock(nodeagent_tree_t *tree, const char *path) {
    if (!path || !*path || *path == '/' || strstr(path, ".."))
        return 0;
    char *normal = normalize_node_path(tree, path);
    if (!normal)
        return 0;
    obtain_tree_lock(tree);
    int mine = 0;
    if (tree->locks) {
        node_lock_t *lk = find_lock(tree->locks, normal);
        mine = lk && pthread_equal(lk->owner, pthread_self());
    }
    release_tree_lock(tree);
    free(normal);
    return mine;
}

// Without a table it returns 0 and leaves *mine untouched.
unsigned node_locks_count(nodeagent_tree_t *tree, int *mine) {
    if (!tree->locks)
        return 0;
    if (mine) {
        *mine = 0;
        for (auto &kv : tree->locks->by_path)
            if (pthread_equal(kv.second->owner, pthread_self()))
                *mine = 1;
    }
    return static_cast<unsigned>(tree->locks->by_path.size());
}

void node_locks_log_held(nodeagent_tree_t *tree) {
    if (!tree->locks)
        return;
    for (auto &kv : tree->locks->by_path)
        NA_LOG(LOG_INFO, tree, "Node %s is still locked", kv.second->path);
}

// Frees every holder and every record, held locks included; a later take creates a new table.
void node_locks_destroy(nodeagent_tree_t *tree) {
    if (!tree->locks)
        return;
    for (auto &kv : tree->locks->holders)
        delete kv.second;
    delete tree->locks->spare;
    for (auto &kv : tree->locks->by_path)
        free(kv.second);
    delete tree->locks;
    tree->locks = nullptr;
}

// Paths held by tid, in the order taken, separated by ", "; NULL when none. It takes the tree lock
// itself, and the caller frees the text.
char *node_locks_held_text(const nodeagent_tree_t *ctree, pthread_t tid) {
    auto *tree = const_cast<nodeagent_tree_t *>(ctree);
    obtain_tree_lock(tree);
    std::string out;
    if (tree->locks)
        if (lock_holder *h = find_holder(tree->locks, tid))
            for (node_lock_t *lk : h->held) {
                if (!out.empty())
                    out += ", ";
                out += lk->path;
            }
    release_tree_lock(tree);
    return out.empty() ? nullptr : f_strdup(out.c_str());
}

}  // extern "C"
