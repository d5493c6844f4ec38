// The ready-made families: find a node and return its value, or set a value and save the node, each
// in one call that takes and gives back the node itself.
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "tree/node/node_internal.h"

namespace {

// Frees the path only when the caller handed it over (owned non-zero); each return path of
// save_family and find_family calls this exactly once, so the caller's string is released whether
// the call succeeds or fails.
void free_owned(const char *path, int owned) {
    if (owned)
        free(const_cast<char *>(path));
}

// The one save algorithm behind every save family; set changes the held record's value.
template <class Setter>
int save_family(nodeagent_tree_t *tree, int flags, const char *path, int owned, nodeagent_node_format_t format,
                Setter set, int *changed, char **old) {
    // node_read gives the cache entry for the path, or null on failure; an entry whose node field
    // is null means no node exists there yet, and one is made below.
    node_cache_entry *e = node_read(tree, path);
    if (!e) {
        free_owned(path, owned);
        return 1;
    }
    // mark gathers whether any step changed something: format conversion, the setter and raising
    // flags may each set it, and a newly made node starts at 1; it later decides both *changed and
    // whether *old is kept.
    int mark = 0;
    // Any string still in *old from an earlier call is freed first, so a caller can pass the same
    // pointer through a series of saves.
    if (old) {
        free(*old);
        *old = nullptr;
    }
    nodeagent_node_t *node = e->node;
    bool existed = node != nullptr;
    if (node) {
        // The current value is captured as text before any conversion or setter touches the node.
        if (old)
            *old = nodeagent_node_get_value_as_chr(node);
        // The format is converted only when it differs; if conversion fails the node is given
        // back, the captured old text is dropped, and 1 is returned without saving.
        if (node->format != format && nodeagent_node_set_format(node, format, &mark)) {
            nodeagent_node_free(node);
            free_owned(path, owned);
            if (old) {
                free(*old);
                *old = nullptr;
            }
            return 1;
        }
    } else {
        // A node that did not exist counts as a change whatever the setter reports, and its old
        // value is recorded as the text "<NONE>".
        mark = 1;
        node = make_new_node(tree, e, path, format);
        if (!node) {
            // No node holds the entry, so it is handed back to the cache directly rather than
            // through nodeagent_node_free.
            check_in_cached(tree, e);
            free_owned(path, owned);
            return 1;
        }
        if (old)
            *old = f_strdup("<NONE>");
    }
    // The path is not read past this point, so it is released before the setter runs.
    free_owned(path, owned);
    // A non-zero result from the setter is returned as is; the node is given back unsaved.
    int rc = set(node, &mark);
    if (rc) {
        nodeagent_node_free(node);
        if (old && existed) {
            free(*old);
            *old = nullptr;
        }
        return rc;
    }
    // Flags are raised before the save so that they are written with the value, and they may mark
    // a change too.
    nodeagent_node_raise_flags(node, flags, &mark);
    rc = nodeagent_node_save(node);
    nodeagent_node_free(node);
    // *changed is only ever set to 1, never cleared, and only after a successful save that marked
    // a change; callers must start it at 0.
    if (rc == 0 && mark && changed)
        *changed = 1;
    // When no step marked a change, *old ends null, so a non-null *old after the call means some
    // step marked a change.
    if (old && !mark) {
        free(*old);
        *old = nullptr;
    }
    return rc;
}

// The node is looked up with owned 0 so the path stays valid until the end; a missing node or one
// refused by the flag check gives 1 without calling the getter, and nodeagent_node_free returns at
// once on null.
template <class Getter>
int find_family(nodeagent_tree_t *tree, int flags, const char *path, int owned, Getter get) {
    nodeagent_node_t *node = nodeagent_node_find_ck(tree, path, 0, flags);
    int rc = node ? get(node) : 1;
    nodeagent_node_free(node);
    free_owned(path, owned);
    return rc;
}

}  // namespace

// Four variants per kind, all through save_family.
#define SAVE_KIND(kind, vtype, format, SET)                                                                           \
    int nodeagent_node_save_##kind##_wo_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned,            \
                                           vtype value, int *changed, char **old) {                                   \
        return save_family(                                                                                           \
            tree, flags, path, owned, format, [&](nodeagent_node_t *n, int *mark) { return SET; }, changed, old);     \
    }                                                                                                                 \
    int nodeagent_node_save_##kind##_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, vtype value,  \
                                        int *changed) {                                                               \
        return nodeagent_node_save_##kind##_wo_ck(tree, flags, path, owned, value, changed, nullptr);                 \
    }                                                                                                                 \
    int nodeagent_node_save_##kind(nodeagent_tree_t *tree, const char *path, int owned, vtype value, int *changed) {  \
        return nodeagent_node_save_##kind##_wo_ck(tree, 0, path, owned, value, changed, nullptr);                     \
    }                                                                                                                 \
    int nodeagent_node_save_##kind##_wo(nodeagent_tree_t *tree, const char *path, int owned, vtype value,             \
                                        int *changed, char **old) {                                                   \
        return nodeagent_node_save_##kind##_wo_ck(tree, 0, path, owned, value, changed, old);                         \
    }

extern "C" {

// Each kind gets four functions: _wo_ck takes flags and old, _ck drops old, the plain form uses
// flags 0 without old, and _wo uses flags 0 with old. The node kind's setter returns 0 without
// touching the node, so that save only fixes the format to NODE_FORMAT_NODE, raises flags and
// saves; the null kind ignores its value argument.
SAVE_KIND(chr, const char *, NODE_FORMAT_CHR, nodeagent_node_set_value_chr(n, value, 1, mark))
SAVE_KIND(json, const char *, NODE_FORMAT_JSON, nodeagent_node_set_value_json(n, value, mark))
SAVE_KIND(int, int, NODE_FORMAT_INT, nodeagent_node_set_value_int(n, value, mark))
SAVE_KIND(time, time_t, NODE_FORMAT_INT, nodeagent_node_set_value_int(n, static_cast<int>(value), mark))
SAVE_KIND(offset, off_t, NODE_FORMAT_INT, nodeagent_node_set_value_int(n, static_cast<int>(value), mark))
SAVE_KIND(int64, int64_t, NODE_FORMAT_INT, nodeagent_node_set_value_int64(n, value, mark))
SAVE_KIND(bool, int, NODE_FORMAT_BOOL, nodeagent_node_set_value_bool(n, value, mark))
SAVE_KIND(null, const void *, NODE_FORMAT_NULL, ((void)value, nodeagent_node_set_null(n, mark)))
SAVE_KIND(node, const void *, NODE_FORMAT_NODE, ((void)value, (void)n, (void)mark, 0))
SAVE_KIND(bin, const nodeagent_buf_t *, NODE_FORMAT_BIN, nodeagent_node_set_value_dbuf(n, value, mark))

int nodeagent_node_save_chr_or_null(nodeagent_tree_t *tree, const char *path, int owned, const char *text,
                                    int *changed) {
    // A null text stores a null-format node instead of a string; both branches use flags 0.
    return text ? nodeagent_node_save_chr(tree, path, owned, text, changed)
                : nodeagent_node_save_null(tree, path, owned, nullptr, changed);
}

// The text from json_object_to_json_string belongs to value, so the reference is dropped only
// after the save has used it; the reference is dropped whatever the save returns.
int dm_save_by_path_json_wo(nodeagent_tree_t *tree, const char *path, int owned, struct json_object *value,
                            int *changed, char **old) {
    int rc = nodeagent_node_save_json_wo(tree, path, owned, json_object_to_json_string(value), changed, old);
    json_object_put(value);
    return rc;
}

int dm_save_by_path_json(nodeagent_tree_t *tree, const char *path, int owned, struct json_object *value,
                         int *changed) {
    return dm_save_by_path_json_wo(tree, path, owned, value, changed, nullptr);
}

int dm_save_by_path_json_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, struct json_object *value,
                            int *changed) {
    int rc = nodeagent_node_save_json_ck(tree, flags, path, owned, json_object_to_json_string(value), changed);
    json_object_put(value);
    return rc;
}

// ---- find and get ----
int nodeagent_node_find_int_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, int *out) {
    // The getter's result is returned, and *out is written only by the getter, so on a missing
    // node it is left untouched.
    return find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) { return nodeagent_node_get_value_int(n, out); });
}
int nodeagent_node_find_int(nodeagent_tree_t *tree, const char *path, int owned, int *out) {
    return nodeagent_node_find_int_ck(tree, 0, path, owned, out);
}
int nodeagent_node_find_time_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, time_t *out) {
    return find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) { return nodeagent_node_get_value_time(n, out); });
}
int nodeagent_node_find_time(nodeagent_tree_t *tree, const char *path, int owned, time_t *out) {
    return nodeagent_node_find_time_ck(tree, 0, path, owned, out);
}
int nodeagent_node_find_offset_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, off_t *out) {
    return find_family(tree, flags, path, owned,
                       [&](nodeagent_node_t *n) { return nodeagent_node_get_value_offset(n, out); });
}
int nodeagent_node_find_offset(nodeagent_tree_t *tree, const char *path, int owned, off_t *out) {
    return nodeagent_node_find_offset_ck(tree, 0, path, owned, out);
}
int nodeagent_node_find_int64_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned, int64_t *out) {
    return find_family(tree, flags, path, owned,
                       [&](nodeagent_node_t *n) { return nodeagent_node_get_value_int64(n, out); });
}
int nodeagent_node_find_int64(nodeagent_tree_t *tree, const char *path, int owned, int64_t *out) {
    return nodeagent_node_find_int64_ck(tree, 0, path, owned, out);
}
// Unlike the other kinds, the bool lookup has no flags variant and always checks with flags 0.
int nodeagent_node_find_bool(nodeagent_tree_t *tree, const char *path, int owned, int *out) {
    return find_family(tree, 0, path, owned, [&](nodeagent_node_t *n) { return nodeagent_node_get_value_bool(n, out); });
}

// Any failure, a missing node or an unreadable value, yields the default; for example an absent
// path with def 30 returns 30.
int nodeagent_node_find_int_wd(nodeagent_tree_t *tree, const char *path, int owned, int def) {
    int v;
    return nodeagent_node_find_int(tree, path, owned, &v) ? def : v;
}
time_t nodeagent_node_find_time_wd(nodeagent_tree_t *tree, const char *path, int owned, time_t def) {
    time_t v;
    return nodeagent_node_find_time(tree, path, owned, &v) ? def : v;
}
off_t nodeagent_node_find_offset_wd(nodeagent_tree_t *tree, const char *path, int owned, off_t def) {
    off_t v;
    return nodeagent_node_find_offset(tree, path, owned, &v) ? def : v;
}
int nodeagent_node_find_bool_wd(nodeagent_tree_t *tree, const char *path, int owned, int def) {
    int v;
    return nodeagent_node_find_bool(tree, path, owned, &v) ? def : v;
}
int64_t nodeagent_node_find_int64_wd(nodeagent_tree_t *tree, const char *path, int owned, int64_t def) {
    int64_t v;
    return nodeagent_node_find_int64(tree, path, owned, &v) ? def : v;
}
// Gives three states: 0 when the value cannot be found or read, 1 for true and 2 for false.
int nodeagent_node_find_n_bool(nodeagent_tree_t *tree, const char *path, int owned) {
    int v;
    if (nodeagent_node_find_bool(tree, path, owned, &v))
        return 0;
    return v ? 1 : 2;
}

// The getter's result decides the return; the lambda's 0 is ignored. The result is null for a
// missing or refused node. save_family frees strings from nodeagent_node_get_value_chr, so the
// caller frees this one.
char *nodeagent_node_find_chr_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned) {
    char *out = nullptr;
    find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) {
        out = nodeagent_node_get_value_chr(n);
        return 0;
    });
    return out;
}
char *nodeagent_node_find_chr(nodeagent_tree_t *tree, const char *path, int owned) {
    return nodeagent_node_find_chr_ck(tree, 0, path, owned);
}
nodeagent_buf_t *nodeagent_node_find_bin_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned) {
    nodeagent_buf_t *out = nullptr;
    find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) {
        out = nodeagent_node_get_bin(n);
        return 0;
    });
    return out;
}
nodeagent_buf_t *nodeagent_node_find_bin(nodeagent_tree_t *tree, const char *path, int owned) {
    return nodeagent_node_find_bin_ck(tree, 0, path, owned);
}
// out stays null for a missing or refused node and may also be null if the getter yields none.
struct json_object *dm_find_json_node_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned) {
    json_object *out = nullptr;
    find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) {
        out = dm_get_json_value(n);
        return 0;
    });
    return out;
}
struct json_object *dm_find_json_node_ck_typed(nodeagent_tree_t *tree, int flags, const char *path, int owned,
                                               int type) {
    json_object *out = nullptr;
    find_family(tree, flags, path, owned, [&](nodeagent_node_t *n) {
        out = dm_get_json_value_typed(n, type);
        return 0;
    });
    return out;
}
// A missing node becomes the text "null". The text is copied before json_object_put because the
// string returned by json-c lives inside v.
char *nodeagent_node_find_json_ck(nodeagent_tree_t *tree, int flags, const char *path, int owned) {
    json_object *v = dm_find_json_node_ck(tree, flags, path, owned);
    char *text = f_strdup(v ? json_object_to_json_string(v) : "null");
    json_object_put(v);
    return text;
}
char *nodeagent_node_find_json(nodeagent_tree_t *tree, const char *path, int owned) {
    return nodeagent_node_find_json_ck(tree, 0, path, owned);
}

// ---- find or save ----
int nodeagent_node_find_or_save_int(nodeagent_tree_t *tree, const char *path, int owned, int def, int *changed) {
    // The lookup passes owned 0 so the path survives for the save, which then takes ownership; for
    // example an absent path with def 10 saves 10 and returns 10. The save's result is ignored:
    // def is returned even if saving fails.
    int v;
    if (nodeagent_node_find_int(tree, path, 0, &v) == 0) {
        free_owned(path, owned);
        return v;
    }
    nodeagent_node_save_int(tree, path, owned, def, changed);
    return def;
}
time_t nodeagent_node_find_or_save_time(nodeagent_tree_t *tree, const char *path, int owned, time_t def,
                                        int *changed) {
    time_t v;
    if (nodeagent_node_find_time(tree, path, 0, &v) == 0) {
        free_owned(path, owned);
        return v;
    }
    nodeagent_node_save_time(tree, path, owned, def, changed);
    return def;
}
int nodeagent_node_find_or_save_bool(nodeagent_tree_t *tree, const char *path, int owned, int def, int *changed) {
    int v;
    if (nodeagent_node_find_bool(tree, path, 0, &v) == 0) {
        free_owned(path, owned);
        // The stored value is folded to 0 or 1, as is the default below.
        return v ? 1 : 0;
    }
    nodeagent_node_save_bool(tree, path, owned, def, changed);
    return def ? 1 : 0;
}
int64_t nodeagent_node_find_or_save_int64(nodeagent_tree_t *tree, const char *path, int owned, int64_t def,
                                          int *changed) {
    int64_t v;
    if (nodeagent_node_find_int64(tree, path, 0, &v) == 0) {
        free_owned(path, owned);
        return v;
    }
    nodeagent_node_save_int64(tree, path, owned, def, changed);
    return def;
}

}  // extern "C"
