// The node interface: finding, making, listing and removing nodes, and the families that find a value
// or set one and save, in one call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

namespace {

// Releases the path only when owned is non-zero.
void free_owned(const char *path, int owned) {
    if (owned)
        free(const_cast<char *>(path));
}

// Opens a directory stream on the node's directory; NULL after the logged failure to open it (with
// absent_is_quiet, a directory that is not there is not logged: errno is ENOENT).
DIR *open_node_dir(nodeagent_node_t *node, bool absent_is_quiet = false) {
    // The node path is made relative to the tree's directory fd; when nothing remains after
    // skip_dot_slash, the tree directory itself is opened as ".". O_NOFOLLOW keeps a symlink in
    // the last component from being followed.
    const char *rel = skip_dot_slash(node->path);
    int fd = f_openat(node->tree->dir_fd, *rel ? rel : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // errno is saved before logging and restored afterwards so that callers such as
        // first_sub_folder can still test it for ENOENT.
        int err = errno;
        if (!(absent_is_quiet && err == ENOENT))
            NA_LOG(LOG_ERROR, node->tree, "failed to open %s - %s (%d)", node->path, strerror(err), err);
        errno = err;
        return nullptr;
    }
    DIR *d = fdopendir(fd);
    // A failure here is logged and null is returned.
    if (!d) {
        int err = errno;
        NA_LOG(LOG_FATAL(6), node->tree, "%s - %s (%d)", "fdopendir", strerror(err), err);
    }
    return d;
}

// Calls fn(directory fd, name) for each entry of the node's open directory other than "." and "..",
// in the order the file system gives them, until fn returns false. False after a read error (logged).
template <class F> bool each_entry(DIR *d, const nodeagent_node_t *node, F &&fn) {
    for (;;) {
        // readdir returns null both at the end and on error; only a reset errno tells them apart.
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            if (errno == 0)
                return true;
            int err = errno;
            NA_LOG(LOG_ERROR, node->tree, "Failed to finish reading %s - %s (%d)", node->path, strerror(err), err);
            return false;
        }
        // fn returning false ends the walk early, and that still counts as a successful read.
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 && !fn(dirfd(d), de->d_name))
            return true;
    }
}

// The paths of the node's children; each listed record is given back at once.
std::vector<std::string> child_paths(nodeagent_node_t *node) {
    // The paths are copied out so each child record can be given back at once; a null or empty
    // list gives an empty vector.
    std::vector<std::string> out;
    nodeagent_node_t **kids = nodeagent_list_sub_nodes(node);
    for (nodeagent_node_t **k = kids; k && *k; ++k) {
        out.emplace_back((*k)->path);
        nodeagent_node_free(*k);
    }
    free(kids);
    return out;
}

// Whether the node's folder holds a folder: 0 none (or no folder at all), 1 one, named in name, -1
// the folder could not be read (logged).
int first_sub_folder(nodeagent_node_t *node, std::string &name) {
    // With quiet absence, a missing folder reports 0 rather than -1.
    DIR *d = open_node_dir(node, true);
    if (!d)
        return errno == ENOENT ? 0 : -1;
    int found = 0;
    // fstatat failures are skipped here, and AT_SYMLINK_NOFOLLOW means a symlink to a folder does
    // not count; the walk stops at the first folder found.
    const bool read = each_entry(d, node, [&](int fd, const char *entry) {
        struct stat st;
        if (fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            name = std::string(node->path) + "/" + entry;
            found = 1;
        }
        return found == 0;
    });
    closedir(d);
    // An early stop counts as a full read, so a found folder gives 1; only a real read error gives
    // -1.
    return read ? found : -1;
}

}  // namespace

extern "C" {

nodeagent_node_t *make_new_node(nodeagent_tree_t *tree, node_cache_entry *entry, const char *path,
                                nodeagent_node_format_t format) {
    // The path is split on '/', with empty and "." components dropped and ".." refused; for
    // example "a//./b/" gives joined "a/b", last "b", a node path of "./a/b" and a name decoded
    // from "b". A path with nothing left, or with "..", logs "Bad path" and yields null.
    std::string joined, last;
    const char *p = path ? path : "";
    bool refused = false;
    while (*p) {
        const char *e = strchr(p, '/');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        std::string comp(p, len);
        p += len;
        if (*p == '/')
            ++p;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            NA_LOG(LOG_ERROR, tree, "Can not create a node over %s path\n", path);
            refused = true;
            break;
        }
        if (!joined.empty())
            joined += '/';
        joined += comp;
        last = comp;
    }
    if (refused || joined.empty()) {
        NA_LOG(LOG_ERROR, tree, "Bad path : %s\n", path ? path : "<null>");
        return nullptr;
    }
    // Without a given entry, one is fetched from the cache for the cleaned path; failure yields
    // null.
    if (!entry) {
        entry = get_cached_node(tree, joined.c_str());
        if (!entry)
            return nullptr;
    }
    auto *node = static_cast<nodeagent_node_t *>(f_malloc(sizeof(nodeagent_node_t)));
    node->tree = tree;
    attach_node_to_cache(entry, node);
    node->format = format;
    // Only the name is url-decoded; path and value_file keep the components as written.
    node->name = url_decode(last.c_str());
    node->path = f_asprintf("./%s", joined.c_str());
    node->value_file = f_asprintf("%s/%s/value", tree->root, node->path);
    node->flags = NODE_VALUE_DIRTY | NODE_DESC_DIRTY;
    if (log_tree_calls)
        NA_LOG(LOG_INFO, tree, "LTC MAKE %s%s", joined.c_str(), "");
    return node;
}

// Returns the node held in the cache entry; an entry without a node is given back at once. The
// caller gives a returned node back with nodeagent_node_free.
nodeagent_node_t *nodeagent_node_find(nodeagent_tree_t *tree, const char *path, int owned) {
    int absent = 0;
    node_cache_entry *e = node_read_find(tree, path, &absent);
    free_owned(path, owned);
    if (!e)
        return nullptr;
    if (e->node)
        return e->node;
    check_in_cached(tree, e);
    return nullptr;
}

// Every requested flag missing from the node is logged before the node is refused, so all gaps
// show at once; for example asking ENCRYPTED|SIGNED of a node with only NODE_SIGNED logs the
// encryption message and yields null. The path is freed last because the log messages use it.
nodeagent_node_t *nodeagent_node_find_ck(nodeagent_tree_t *tree, const char *path, int owned, int flags) {
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 0);
    if (node) {
        const struct {
            int iface;
            uint8_t bit;
            const char *text;
        } req[] = {{NODEAGENT_NODE_ENCRYPTED, NODE_ENCRYPTED, "Node %s must be encrypted"},
                   {NODEAGENT_NODE_SIGNED, NODE_SIGNED, "Node %s must be signed"},
                   {NODEAGENT_NODE_SENSITIVE, NODE_SENSITIVE, "Node %s must be sensitive"}};
        bool missing = false;
        for (const auto &r : req)
            if ((flags & r.iface) && !(node->flags & r.bit)) {
                NA_LOG(LOG_ERROR, tree, r.text, path);
                missing = true;
            }
        if (missing) {
            nodeagent_node_free(node);
            node = nullptr;
        }
    }
    free_owned(path, owned);
    return node;
}

// The parent is found by cutting the normalized path at its last '/'; a path without '/' has no
// parent and yields null.
nodeagent_node_t *nodeagent_node_parent(nodeagent_node_t *node) {
    if (!node || !node->path)
        return nullptr;
    char *normal = normalize_node_path(node->tree, node->path);
    if (!normal)
        return nullptr;
    char *slash = strrchr(normal, '/');
    nodeagent_node_t *parent = nullptr;
    if (slash) {
        *slash = '\0';
        parent = nodeagent_node_find(node->tree, normal, 0);
    }
    free(normal);
    return parent;
}

// A node bound to a cache entry is given back to the cache rather than destroyed; null is ignored.
void nodeagent_node_free(nodeagent_node_t *node) {
    if (!node)
        return;
    if (node->cache_entry)
        check_in_cached(node->tree, node->cache_entry);
    else
        node_destroy(node);
}

// The path is checked first; passing no entry makes make_new_node fetch its own from the cache.
nodeagent_node_t *nodeagent_node_make(nodeagent_tree_t *tree, const char *path, nodeagent_node_format_t format) {
    if (check_node_path(tree, path))
        return nullptr;
    return make_new_node(tree, nullptr, path, format);
}

// An existing node is returned without reading the extra arguments when enforce is 0 or its format
// already matches. Otherwise the extra arguments give the first value by format: BIN and B64 take
// a pointer and a uint32_t length, BOOL an int, CHR a string, INT an int64_t that must be passed
// at that width. Other listed formats take none, and an unknown format fails with null.
nodeagent_node_t *nodeagent_node_find_or_make2(nodeagent_tree_t *tree, const char *path, int owned,
                                               nodeagent_node_format_t format, int enforce, ...) {
    node_cache_entry *e = node_read(tree, path);
    if (!e) {
        free_owned(path, owned);
        return nullptr;
    }
    nodeagent_node_t *node = e->node;
    if (node) {
        free_owned(path, owned);
        if (!enforce || node->format == format)
            return node;
        if (nodeagent_node_set_format(node, format, nullptr)) {
            nodeagent_node_free(node);
            return nullptr;
        }
    } else {
        node = make_new_node(tree, e, path, format);
        free_owned(path, owned);
        if (!node) {
            check_in_cached(tree, e);
            return nullptr;
        }
    }
    va_list ap;
    va_start(ap, enforce);
    int rc = 0;
    switch (format) {
    case NODE_FORMAT_BIN:
    case NODE_FORMAT_B64: {
        const void *bytes = va_arg(ap, const void *);
        uint32_t len = va_arg(ap, uint32_t);
        rc = nodeagent_node_set_value_bin(node, bytes, len, nullptr);
        break;
    }
    case NODE_FORMAT_BOOL:
        rc = nodeagent_node_set_value_bool(node, va_arg(ap, int), nullptr);
        break;
    case NODE_FORMAT_CHR:
        rc = nodeagent_node_set_value_chr(node, va_arg(ap, const char *), 0, nullptr);
        break;
    case NODE_FORMAT_INT:
        rc = nodeagent_node_set_value_int64(node, va_arg(ap, int64_t), nullptr);
        break;
    case NODE_FORMAT_NODE:
    case NODE_FORMAT_NULL:
    case NODE_FORMAT_XML:
    case NODE_FORMAT_DATE:
    case NODE_FORMAT_TIME:
    case NODE_FORMAT_FLOAT:
    case NODE_FORMAT_RAW:
        break;
    default:
        rc = 1;
    }
    va_end(ap);
    // The node is saved only when the value was set; on either failure the node is given back and
    // null returned.
    if (rc || nodeagent_node_save(node)) {
        nodeagent_node_free(node);
        return nullptr;
    }
    return node;
}

// Only a node of NODE_FORMAT_NODE has children. Each subfolder that nodeagent_node_find resolves
// becomes an entry, in file system order; plain files, unresolved folders and fstatat failures are
// skipped. No children gives null, and the caller gives back each node and frees the array, as
// child_paths does.
nodeagent_node_t **nodeagent_list_sub_nodes(nodeagent_node_t *node) {
    if (!node || node->format != NODE_FORMAT_NODE)
        return nullptr;
    DIR *d = open_node_dir(node);
    if (!d)
        return nullptr;
    std::vector<nodeagent_node_t *> kids;
    each_entry(d, node, [&](int fd, const char *entry) {
        struct stat st;
        if (fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            NA_LOG(LOG_ERROR, node->tree, "fstatat(%s/%s) - %s (%d)", node->path, entry, strerror(err), err);
        } else if (S_ISDIR(st.st_mode)) {
            // The path built here is handed over with owned 1, so nodeagent_node_find frees it.
            if (nodeagent_node_t *kid = nodeagent_node_find(node->tree, f_asprintf("%s/%s", node->path, entry), 1))
                kids.push_back(kid);
        }
        return true;
    });
    closedir(d);
    if (kids.empty())
        return nullptr;
    auto **out = static_cast<nodeagent_node_t **>(f_malloc((kids.size() + 1) * sizeof(nodeagent_node_t *)));
    for (size_t i = 0; i < kids.size(); ++i)
        out[i] = kids[i];
    return out;
}

// The parent is given back; only the children are returned to the caller.
nodeagent_node_t **nodeagent_list_nodes(nodeagent_tree_t *tree, const char *path, int owned) {
    nodeagent_node_t *node = nodeagent_node_find(tree, path, owned);
    if (!node)
        return nullptr;
    nodeagent_node_t **kids = nodeagent_list_sub_nodes(node);
    nodeagent_node_free(node);
    return kids;
}

// Consumes the node on every path. Each entry of the folder is unlinked, any failure sets rc to 1
// but the rest are still tried, and then the folder itself is removed. If the folder cannot be
// opened, the node is given back and 0 returned.
int nodeagent_node_remove(nodeagent_node_t *node) {
    if (!node)
        return 0;
    nodeagent_tree_t *tree = node->tree;
    int rc = 0;
    DIR *d = open_node_dir(node);
    if (!d) {
        nodeagent_node_free(node);
        return 0;
    }
    const bool read = each_entry(d, node, [&](int fd, const char *entry) {
        if (unlinkat(fd, entry, 0) != 0) {
            int err = errno;
            NA_LOG(LOG_ERROR, tree, "unlink(%s/%s) - %s (%d)", node->path, entry, strerror(err), err);
            rc = 1;
        }
        return true;
    });
    if (!read)
        rc = 1;
    closedir(d);
    if (unlinkat(tree->dir_fd, skip_dot_slash(node->path), AT_REMOVEDIR) != 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, tree, "unlink %s - %s (%d)", node->path, strerror(err), err);
        rc = 1;
    } else {
        cache_note_dirs(tree, node->path, 1);
    }
    if (log_tree_calls)
        NA_LOG(LOG_INFO, tree, "LTC REMOVE %s: %s%s", skip_dot_slash(node->path), rc ? "FAIL" : "OK", "");
    node_cache_entry *e = node->cache_entry;
    if (e) {
        // The cache entry is detached from the node before it is handed back.
        attach_node_to_cache(e, nullptr);
        check_in_cached(tree, e);
    } else {
        node_destroy(node);
    }
    return rc;
}

// Removes a subtree depth first, each node after its children; for a node a with children b and c,
// where b holds d, the order is d, b, c, a. `next` is asked before each removal, with 1 only for
// the starting node; the first HELD_BACK or FAILED stops the walk. The node passed in is always
// consumed.
int dm_node_remove_recursive(nodeagent_node_t *node, int (*next)(void *arg, int top), void *arg) {
    if (!node)
        return SUBTREE_REMOVED;
    nodeagent_tree_t *tree = node->tree;
    // The nodes entered and not yet removed, top first, each with the paths of its children; their
    // records are given back while their children go, so that the walk holds one record at a time.
    struct level {
        std::string path;
        std::vector<std::string> children;
        size_t done = 0;
    };
    std::vector<level> levels;
    constexpr int entered = -1;  // a node with children was entered: the walk goes on below it
    // Removes a held node whose children are gone: only once `next` agrees, and only when its folder
    // holds no other folder (a child that could not be read, or one made since it was listed), so
    // that no node is left below a folder without its descriptor.
    auto remove_one = [&](nodeagent_node_t *n, bool top) -> int {
        if (next && !next(arg, top ? 1 : 0)) {
            nodeagent_node_free(n);
            return SUBTREE_HELD_BACK;
        }
        std::string held;
        if (int r = first_sub_folder(n, held); r != 0) {
            if (r > 0)
                NA_LOG(LOG_ERROR, tree,
                       "Node %s is not removed: its folder still holds %s, which is no node it could remove", n->path,
                       held.c_str());
            nodeagent_node_free(n);
            return SUBTREE_FAILED;
        }
        return nodeagent_node_remove(n) == 0 ? SUBTREE_REMOVED : SUBTREE_FAILED;
    };
    // Takes a held node: one without children goes at once, one with children is entered.
    auto enter = [&](nodeagent_node_t *n, bool top) -> int {
        std::vector<std::string> children = child_paths(n);
        if (children.empty())
            return remove_one(n, top);
        levels.push_back(level{n->path, std::move(children)});
        nodeagent_node_free(n);
        return entered;
    };
    int rc = enter(node, true);
    // The walk continues while a node was just entered or the last removal succeeded with levels
    // still open.
    while (rc == entered || (rc == SUBTREE_REMOVED && !levels.empty())) {
        level &l = levels.back();
        if (l.done < l.children.size()) {
            nodeagent_node_t *child = nodeagent_node_find(tree, l.children[l.done++].c_str(), 0);
            // The cursor advances before entering, and `l` is not touched again after enter, which
            // may push and move levels.
            rc = child ? enter(child, false) : SUBTREE_REMOVED;  // a child gone meanwhile is gone
            continue;
        }
        // The path is moved out before pop_back destroys the level, then the node is looked up
        // again because its record was given back on entering.
        const std::string path = std::move(l.path);
        levels.pop_back();
        nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
        // levels is empty only after the starting node's own level is popped, so only it is
        // removed as top.
        rc = n ? remove_one(n, levels.empty()) : SUBTREE_REMOVED;
    }
    return rc;
}

// A missing node returns 0 and leaves *removed untouched; *removed is set before the attempt, so
// it reads 1 even when removal then fails.
int nodeagent_node_remove_by_path(nodeagent_tree_t *tree, const char *path, int owned, int *removed) {
    nodeagent_node_t *node = nodeagent_node_find(tree, path, owned);
    if (!node)
        return 0;
    if (removed)
        *removed = 1;
    return nodeagent_node_remove(node);
}

// A missing node gives 1; otherwise the counter's result is returned after the node is given back.
int nodeagent_node_count_space_use_path(nodeagent_tree_t *tree, const char *path, int owned, int64_t *blocks,
                                        int64_t *files) {
    nodeagent_node_t *node = nodeagent_node_find(tree, path, owned);
    if (!node)
        return 1;
    int rc = nodeagent_node_count_space_use(node, blocks, files);
    nodeagent_node_free(node);
    return rc;
}

// Reports 1 when get_secret_ops returns non-null, else 0.
int nodeagent_are_nodes_secured(void) { return get_secret_ops() ? 1 : 0; }

}  // extern "C"
