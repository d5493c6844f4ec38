// The tree's node cache: entries by normal path, checked out with the node lock, idle entries kept
// in least-recently-used order and trimmed to the tree's cache limit. Paths known to have no node are
// remembered too. All state is guarded by the tree's node_lock.
#include <stdlib.h>

#include <string>
#include <unordered_map>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "tree/node/node_internal.h"

struct node_cache_table {
    std::unordered_map<std::string, node_cache_entry *> by_path;
    uint64_t next_seq = 0;
};

namespace {

node_cache_entry *entry_of(rb_node_t *n) {
    return reinterpret_cast<node_cache_entry *>(reinterpret_cast<char *>(n) - offsetof(node_cache_entry, lru));
}

void free_record(nodeagent_node_t *node) {
    if (!node)
        return;
    node->cache_entry = nullptr;
    node_destroy(node);
}

void free_entry(node_cache_entry *e) {
    free_record(e->node);
    free(e->path);
    free(e);
}

}  // namespace

extern "C" {

int cache_compare(const rb_node_t *idle, const void *inserted) {
    const node_cache_entry *a = entry_of(const_cast<rb_node_t *>(idle));
    const auto *b = static_cast<const node_cache_entry *>(inserted);
    // Equal stamps go after the entries already there: the order of check-in decides.
    if (b->last_used > a->last_used || (b->last_used == a->last_used && b->seq >= a->seq))
        return -1;
    return 1;
}

node_cache_entry *get_cached_node(nodeagent_tree_t *tree, const char *path) {
    obtain_tree_lock(tree);
    node_lock_t *lock = get_node_lock(tree, path);
    if (!lock) {
        release_tree_lock(tree);
        return nullptr;
    }
    if (tree->cache) {
        auto it = tree->cache->by_path.find(lock->path);
        if (it != tree->cache->by_path.end()) {
            node_cache_entry *e = it->second;
            rb_delete(&tree->cache_lru, &e->lru);
            e->lock = lock;
            release_tree_lock(tree);
            return e;
        }
    }
    auto *e = static_cast<node_cache_entry *>(f_malloc(sizeof(node_cache_entry)));
    e->lock = lock;
    if (tree->cache_limit >= 1) {
        e->path = f_strdup(lock->path);
        if (!tree->cache)
            tree->cache = new node_cache_table();
        tree->cache->by_path.emplace(e->path, e);
        e->flags |= CACHE_IN_CACHE;
    }
    release_tree_lock(tree);
    return e;
}

void check_in_cached(nodeagent_tree_t *tree, node_cache_entry *e) {
    if (!e)
        return;
    obtain_tree_lock(tree);
    if (!(e->flags & CACHE_IN_CACHE)) {
        release_node_lock(&e->lock);
        free_entry(e);
        release_tree_lock(tree);
        return;
    }
    if (!e->node || !(e->node->flags & (NODE_VALUE_DIRTY | NODE_DESC_DIRTY))) {
        e->last_used = timer_millis();
        e->seq = tree->cache->next_seq++;
        rb_position pos;
        if (rb_find(&tree->cache_lru, e, cache_compare, &pos))
            NA_LOG(LOG_FATAL(4), tree, "Should not be able to find anything");
        rb_insert(&e->lru, &pos, &tree->cache_lru);
        release_node_lock(&e->lock);
    } else {
        tree->cache->by_path.erase(e->path);
        if (log_tree_calls)
            NA_LOG(LOG_INFO, tree, "LTC EVICT %s", skip_dot_slash(e->path));
        release_node_lock(&e->lock);
        free_entry(e);
    }
    while (tree->cache->by_path.size() > static_cast<size_t>(tree->cache_limit) && tree->cache_lru) {
        rb_iterator_t it;
        rb_tree_start(&it, tree->cache_lru);
        node_cache_entry *old = entry_of(it.current);
        rb_delete(&tree->cache_lru, &old->lru);
        tree->cache->by_path.erase(old->path);
        if (log_tree_calls)
            NA_LOG(LOG_INFO, tree, "LTC PUSH-OUT %s", old->path);
        free_entry(old);
    }
    release_tree_lock(tree);
}

void attach_node_to_cache(node_cache_entry *e, nodeagent_node_t *node) {
    if (node && node->cache_entry)
        NA_LOG(LOG_FATAL(4), node->tree, "Attempt to attached cached node to a cache again");
    if (e->node && e->node != node)
        free_record(e->node);
    e->node = node;
    if (node) {
        e->flags &= static_cast<uint8_t>(~CACHE_ABSENT);
        node->cache_entry = e;
    } else {
        e->flags |= CACHE_ABSENT;
    }
}

int is_empty_cache(const node_cache_entry *e) { return !e->node && !(e->flags & CACHE_ABSENT); }

void flush_tree_cache(nodeagent_tree_t *tree) {
    if (log_tree_calls)
        NA_LOG(LOG_INFO, tree, "LTC FLUSH%s", "");
    if (!tree->cache)
        return;
    for (auto &kv : tree->cache->by_path) {
        node_cache_entry *e = kv.second;
        if (log_tree_calls)
            NA_LOG(LOG_INFO, tree, "LTC FLUSH %s", e->path);
        if (!e->lock) {
            rb_delete(&tree->cache_lru, &e->lru);
            free_entry(e);
        } else {
            e->flags &= static_cast<uint8_t>(~CACHE_IN_CACHE);
        }
    }
    tree->cache->by_path.clear();
}

unsigned node_cache_count(nodeagent_tree_t *tree) {
    obtain_tree_lock(tree);
    unsigned n = tree->cache ? static_cast<unsigned>(tree->cache->by_path.size()) : 0;
    release_tree_lock(tree);
    return n;
}

void node_cache_destroy(nodeagent_tree_t *tree) {
    delete tree->cache;
    tree->cache = nullptr;
}

}  // extern "C"
