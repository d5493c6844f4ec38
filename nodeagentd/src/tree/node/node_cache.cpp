// The tree's node cache: entries by normal path, checked out with the node lock, idle entries kept
// in least-recently-used order and trimmed to the tree's cache limit. Paths known to have no node are
// remembered too, and so are the sub-directories of directories the store has listed, so that a find
// of a path missing from its listed parent is answered without an entry. All state is guarded by the
// tree's node_lock.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "tree/node/node_internal.h"

namespace {

struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
// The same hash for a table that keeps each key's hash beside it (a hash that is not noexcept makes the
// standard table keep it), so that walking a bucket compares stored hashes instead of hashing the
// next key again: the listed directories' table is looked up once per name taking.
struct kept_text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using name_set = std::unordered_set<std::string, text_hash, std::equal_to<>>;

// The sub-directory names of one directory of the tree (a superset of its child nodes: a directory
// without desc.xml is no node), with its place in the eviction order of the listed directories. A
// directory that could not be listed for sure (a link, too many names, a read error) is kept as
// unknown, counting as one name, so that it is not read again at every miss until it gives way.
// joined holds the same names as one text "/a/b/.../", handed out whole by tree_listed_names.
struct dir_names {
    name_set names;
    std::string joined = "/";
    std::list<std::string>::iterator recent;
    bool unknown = false;

    bool add(std::string_view name) {
        if (!names.emplace(name).second)
            return false;
        joined.append(name);
        joined += '/';
        return true;
    }
    bool remove(std::string_view name) {
        auto it = names.find(name);
        if (it == names.end())
            return false;
        names.erase(it);
        // "/<name>/" is in joined exactly once: drop "<name>/".
        for (size_t at = joined.find(name); at != std::string::npos; at = joined.find(name, at + 1))
            if (joined[at - 1] == '/' && joined[at + name.size()] == '/') {
                joined.erase(at, name.size() + 1);
                break;
            }
        return true;
    }
};

}  // namespace

struct node_cache_table {
    std::unordered_map<std::string, node_cache_entry *, text_hash, std::equal_to<>> by_path;
    uint64_t next_seq = 0;
    // Listed directories by normal path ("" for the tree directory), most recently used first in
    // dirs_recent; dir_names_held counts their names, kept at most the cache limit.
    std::unordered_map<std::string, dir_names, kept_text_hash, std::equal_to<>> dirs;
    std::list<std::string> dirs_recent;
    size_t dir_names_held = 0;
    // Changed by every note of a made or removed directory: a listing read without node_lock is kept
    // only when no such note came between its start and its end. Changed under node_lock; read
    // without it by tree_dirs_generation (a reader that sees the old value reads as if a moment
    // earlier).
    std::atomic<uint64_t> dirs_generation{0};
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

// An entry's flags are shared: its holder marks it absent or not without node_lock while a flush
// (under node_lock) takes in_cache away from it; each change is one atomic operation on the byte, so
// that neither undoes the other.
uint8_t flags_of(const node_cache_entry *e) { return __atomic_load_n(&e->flags, __ATOMIC_RELAXED); }
void set_flag(node_cache_entry *e, uint8_t bit) { __atomic_fetch_or(&e->flags, bit, __ATOMIC_RELAXED); }
void clear_flag(node_cache_entry *e, uint8_t bit) {
    __atomic_fetch_and(&e->flags, static_cast<uint8_t>(~bit), __ATOMIC_RELAXED);
}

// Puts an idle entry at the recent end of the eviction order (node_lock held).
void mark_used(nodeagent_tree_t *tree, node_cache_entry *e) {
    e->last_used = timer_millis();
    e->seq = tree->cache->next_seq++;
    rb_position pos;
    if (rb_find(&tree->cache_lru, e, cache_compare, &pos))
        NA_LOG(LOG_FATAL(4), tree, "Should not be able to find anything");
    rb_insert(&e->lru, &pos, &tree->cache_lru);
}

// The normal form of a path (as normalize_node_path makes it) into out, without allocating once out
// has grown to the longest path seen.
void normal_form(const char *path, std::string &out) {
    out.clear();
    for (const char *p = path; *p;) {
        const char *e = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(e - p);
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (!out.empty())
                out += '/';
            out.append(p, len);
        }
        p = *e ? e + 1 : e;
    }
}

void forget_dir(node_cache_table *t, decltype(t->dirs)::iterator it) {
    t->dir_names_held -= it->second.unknown ? 1 : it->second.names.size();
    t->dirs_recent.erase(it->second.recent);
    t->dirs.erase(it);
}

void forget_dirs(node_cache_table *t) {
    t->dirs.clear();
    t->dirs_recent.clear();
    t->dir_names_held = 0;
    t->dirs_generation.fetch_add(1, std::memory_order_release);
}

// The parent's normal path and the last component of a normal path.
void split_normal(std::string_view normal, std::string_view &parent, std::string_view &name) {
    const size_t slash = normal.rfind('/');
    parent = slash == std::string_view::npos ? std::string_view() : normal.substr(0, slash);
    name = slash == std::string_view::npos ? normal : normal.substr(slash + 1);
}

// Reads the sub-directory names of the directory rel ("" for the tree directory). false when they
// cannot be known for sure: the directory (its last component) or an entry of it is a link, a read
// failed, or there are more than limit. A missing directory has none.
bool list_dir(nodeagent_tree_t *tree, const std::string &rel, size_t limit, std::vector<std::string> &out) {
    int fd = openat(tree->dir_fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool sure = true;
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            sure = errno == 0;
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                sure = false;
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_LNK || (type == DT_DIR && out.size() >= limit)) {
            sure = false;
            break;
        }
        if (type == DT_DIR)
            out.emplace_back(de->d_name);
    }
    closedir(d);
    return sure;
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
    return find_cached_node(tree, path, nullptr);
}

node_cache_entry *find_cached_node(nodeagent_tree_t *tree, const char *path, int *absent) {
    thread_local std::string normal;
    node_cache_entry *found = nullptr;
    bool looked = false, known = false;  // known: found is what the table holds for the path
    if (absent)
        *absent = 0;
    obtain_tree_lock(tree);
    node_cache_table *t = tree->cache;
    // A path the path check refuses takes the usual road, which logs why; so does every find while
    // tree calls are traced.
    if (absent && t && !log_tree_calls && path && *path && *path != '/' && !strstr(path, "..") &&
        path[strlen(path) - 1] != '/') {
        normal_form(path, normal);
        looked = !normal.empty();
    }
    if (looked) {
        auto it = t->by_path.find(normal);
        found = it == t->by_path.end() ? nullptr : it->second;
        known = true;
        // An idle entry (no lock) is held by nobody. A thread holding the path, or making a node there
        // before its directory exists, keeps its maker and everyone else on the usual road, where the
        // node lock's rules apply.
        if (found && !found->lock && (flags_of(found) & CACHE_ABSENT)) {
            rb_delete(&tree->cache_lru, &found->lru);
            mark_used(tree, found);
            *absent = 1;
        } else if (!found) {
            std::string_view parent, name;
            split_normal(normal, parent, name);
            auto d = t->dirs.find(parent);
            if (d != t->dirs.end() && !d->second.unknown && !d->second.names.count(name) &&
                !node_path_locked(tree, normal.c_str())) {
                t->dirs_recent.splice(t->dirs_recent.begin(), t->dirs_recent, d->second.recent);
                *absent = 1;
            }
        }
        if (*absent) {
            release_tree_lock(tree);
            return nullptr;
        }
    }
    int waited = 0;
    node_lock_t *lock = looked ? take_node_lock(tree, normal.c_str(), &waited) : get_node_lock(tree, path);
    if (!lock) {
        release_tree_lock(tree);
        return nullptr;
    }
    t = tree->cache;
    // What was looked up above still holds unless the lock had to be waited for.
    if (t && (!known || waited)) {
        auto it = t->by_path.find(std::string_view(lock->path));
        found = it == t->by_path.end() ? nullptr : it->second;
    }
    if (t && found) {
        rb_delete(&tree->cache_lru, &found->lru);
        found->lock = lock;
        release_tree_lock(tree);
        return found;
    }
    auto *e = static_cast<node_cache_entry *>(f_malloc(sizeof(node_cache_entry)));
    e->lock = lock;
    if (tree->cache_limit >= 1) {
        e->path = f_strdup(lock->path);
        if (!tree->cache)  // published for tree_dirs_generation, which reads it without node_lock
            __atomic_store_n(&tree->cache, new node_cache_table(), __ATOMIC_RELEASE);
        tree->cache->by_path.emplace(e->path, e);
        set_flag(e, CACHE_IN_CACHE);
    }
    release_tree_lock(tree);
    return e;
}

void check_in_cached(nodeagent_tree_t *tree, node_cache_entry *e) {
    if (!e)
        return;
    obtain_tree_lock(tree);
    if (!(flags_of(e) & CACHE_IN_CACHE)) {
        release_node_lock(&e->lock);
        free_entry(e);
        release_tree_lock(tree);
        return;
    }
    if (!e->node || !(e->node->flags & (NODE_VALUE_DIRTY | NODE_DESC_DIRTY))) {
        mark_used(tree, e);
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
        clear_flag(e, CACHE_ABSENT);
        node->cache_entry = e;
    } else {
        set_flag(e, CACHE_ABSENT);
    }
}

int is_empty_cache(const node_cache_entry *e) { return !e->node && !(flags_of(e) & CACHE_ABSENT); }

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
            clear_flag(e, CACHE_IN_CACHE);
        }
    }
    tree->cache->by_path.clear();
    forget_dirs(tree->cache);
}

void cache_learn_parent(nodeagent_tree_t *tree, const char *normal_path) {
    if (tree->cache_limit < 1)
        return;
    std::string_view parent, name;
    split_normal(normal_path, parent, name);
    const std::string key(parent);
    obtain_tree_lock(tree);
    if (!tree->cache || tree->cache->dirs.count(key)) {
        release_tree_lock(tree);
        return;
    }
    const uint64_t generation = tree->cache->dirs_generation.load(std::memory_order_relaxed);
    const size_t limit = static_cast<size_t>(tree->cache_limit);
    release_tree_lock(tree);
    std::vector<std::string> names;
    const bool sure = list_dir(tree, key, limit, names);
    if (!sure)
        names.clear();
    obtain_tree_lock(tree);
    node_cache_table *t = tree->cache;
    // A flush or a made or removed directory since the listing began may have changed what it saw
    // (an unknown directory is kept all the same: it answers nothing).
    if (t && (t->dirs_generation.load(std::memory_order_relaxed) == generation || !sure) && !t->dirs.count(key)) {
        const size_t count = sure ? names.size() : 1;
        while (t->dir_names_held + count > limit && !t->dirs_recent.empty())
            forget_dir(t, t->dirs.find(t->dirs_recent.back()));
        t->dirs_recent.push_front(key);
        dir_names &d = t->dirs[key];
        d.recent = t->dirs_recent.begin();
        d.unknown = !sure;
        for (const auto &name : names)
            d.add(name);
        t->dir_names_held += count;
    }
    release_tree_lock(tree);
}

void cache_note_dirs(nodeagent_tree_t *tree, const char *path, int removed) {
    thread_local std::string normal;
    normal_form(path, normal);
    obtain_tree_lock(tree);
    if (node_cache_table *t = tree->cache) {
        t->dirs_generation.fetch_add(1, std::memory_order_release);
        if (removed) {
            std::string_view parent, name;
            split_normal(normal, parent, name);
            auto it = t->dirs.find(parent);
            if (it != t->dirs.end() && !it->second.unknown && it->second.remove(name))
                --t->dir_names_held;
            if ((it = t->dirs.find(std::string_view(normal))) != t->dirs.end())
                forget_dir(t, it);
        } else {
            // Every directory on the way may be made (missing parents are made too).
            for (size_t end = 0; end != std::string::npos;) {
                end = normal.find('/', end + 1);
                std::string_view sub = std::string_view(normal).substr(0, end);
                std::string_view parent, name;
                split_normal(sub, parent, name);
                auto it = t->dirs.find(parent);
                if (it != t->dirs.end() && !it->second.unknown && it->second.add(name))
                    ++t->dir_names_held;
            }
        }
    }
    release_tree_lock(tree);
}

unsigned node_cache_count(nodeagent_tree_t *tree) {
    obtain_tree_lock(tree);
    unsigned n = tree->cache ? static_cast<unsigned>(tree->cache->by_path.size()) : 0;
    release_tree_lock(tree);
    return n;
}

unsigned node_cache_dir_names(nodeagent_tree_t *tree) {
    obtain_tree_lock(tree);
    unsigned n = tree->cache ? static_cast<unsigned>(tree->cache->dir_names_held) : 0;
    release_tree_lock(tree);
    return n;
}

int tree_listed_names(nodeagent_tree_t *tree, const char *path, void (*fun)(const char *names, size_t length, void *arg),
                      void *arg, uint64_t *generation) {
    thread_local std::string normal;
    if (!tree || !path || log_tree_calls || *path == '/' || strstr(path, ".."))
        return 0;
    normal_form(path, normal);
    int listed = 0;
    obtain_tree_lock(tree);
    if (node_cache_table *t = tree->cache) {
        auto d = t->dirs.find(normal);
        if (d != t->dirs.end() && !d->second.unknown) {
            fun(d->second.joined.data(), d->second.joined.size(), arg);
            *generation = t->dirs_generation.load(std::memory_order_relaxed);
            listed = 1;
        }
    }
    release_tree_lock(tree);
    return listed;
}

uint64_t tree_dirs_generation(nodeagent_tree_t *tree) {
    // Without node_lock: a set-up asks before most of its reads. The table, once made, lives as long
    // as the tree.
    const node_cache_table *t = __atomic_load_n(&tree->cache, __ATOMIC_ACQUIRE);
    return t ? t->dirs_generation.load(std::memory_order_acquire) : 0;
}

void node_cache_destroy(nodeagent_tree_t *tree) {
    delete tree->cache;
    tree->cache = nullptr;
}

}  // extern "C"
