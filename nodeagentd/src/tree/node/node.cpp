// The node record: formats, flags, path rules, and reading and changing a held record in memory.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include <string>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

namespace {

// Indexed by format number: slot 0 is empty, so 1 through 13 map to names and 0 stands for no
// format.
const char *const format_names[] = {nullptr, "bin",  "bool", "b64",   "chr",  "int", "node",
                                    "null",  "xml",  "date", "time",  "float", "json", "raw"};

// Names the store gives its own files and directories: a node of that name would be mistaken for
// them, or would keep them from being written. In every node directory: the descriptor, the value and
// their temporaries of a save (node_save.cpp), the markers of a layout migration (tree_migrate.cpp).
const char *const own_names[] = {"desc.xml",        "desc.xml-",       "value",
                                 "value-",          "value~",          ".orvix4055.done",
                                 ".orvix4055.old",  ".orvix4055.old.pre"};
// At the tree's root besides: the lock file (tree.cpp), the download directory used when
// ./DADiz/TmpDir is not set, and the report queues' store (session/report_queue.cpp).
const char *const own_root_names[] = {"_lock", "_tmp", "_report_queue"};

// Compares a length-bounded slice, because callers pass a component inside a longer path that has
// no terminator there.
template <size_t N>
bool is_one_of(const char *const (&names)[N], const char *name, size_t len) {
    for (const char *n : names)
        if (strlen(n) == len && memcmp(n, name, len) == 0)
            return true;
    return false;
}

// Sensitive bytes are overwritten before release, so the freed memory does not keep them.
void wipe_free(void *p, size_t n, bool wipe) {
    if (p && wipe)
        OPENSSL_cleanse(p, n);
    free(p);
}

}  // namespace

extern "C" {

// Formats outside 1 to 13 give NULL.
const char *node_format_to_str(nodeagent_node_format_t format) {
    return format >= 1 && format <= 13 ? format_names[format] : nullptr;
}

// Matching ignores case, so "CHR" and "chr" give the same format. NULL or unknown text gives 0.
nodeagent_node_format_t nodeagent_node_format_to_enum(const char *text) {
    if (!text)
        return 0;
    for (unsigned i = 1; i <= 13; ++i)
        if (strcasecmp(text, format_names[i]) == 0)
            return i;
    return 0;
}

// Counts each run that does not start with '/', leaving out a lone "." component: "./a/b" counts
// 2. The scan stops one byte past the byte bound, so a huge path is never read to its end.
int node_path_out_of_bounds(const char *path) {
    unsigned components = 0;
    size_t i = 0;
    for (; path[i] && i <= NODE_PATH_MAX_BYTES; ++i) {
        bool starts = path[i] != '/' && (i == 0 || path[i - 1] == '/');
        bool dot = path[i] == '.' && (path[i + 1] == '/' || !path[i + 1]);
        if (starts && !dot && ++components > NODE_PATH_MAX_COMPONENTS)
            return NODE_PATH_TOO_DEEP;
    }
    // i passes the bound only when a byte stood at index NODE_PATH_MAX_BYTES, that is, when the
    // path is longer than the bound.
    return i > NODE_PATH_MAX_BYTES ? NODE_PATH_TOO_DEEP : 0;
}

static_assert(NAME_MAX == 255, "the refusal's text names the bound");

// Walks the components between slashes, skipping empty ones and ".". Only the first real component
// is checked against the root names, so "_lock" is refused but "a/_lock" is allowed.
const char *node_path_unusable_name(const char *path) {
    bool first = true;
    for (const char *p = path; *p;) {
        size_t len = strcspn(p, "/");
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (len > NAME_MAX)
                return "a name is longer than 255 bytes";
            if (is_one_of(own_names, p, len) || (first && is_one_of(own_root_names, p, len)))
                return "a name is one the store keeps for its own files";
            first = false;
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    return nullptr;
}

// What is wrong with the form of a path of the right bounds, as a log line says it (with the path
// before it); NULL when nothing is: it must not be NULL or empty, absolute, climbing up or end with "/".
static const char *bad_form(const char *path) {
    // strstr refuses ".." anywhere, even inside a name such as "a..b".
    if (!path || !*path || *path == '/' || strstr(path, ".."))
        return "is NULL, empty, starts with /, or contains ..";
    return path[strlen(path) - 1] == '/' ? "ends with /" : nullptr;
}

int node_path_refused(const char *path) {
    // The bound first: the other checks read the whole text, which may be a hostile server's megabyte.
    if (path && node_path_out_of_bounds(path))
        return NODE_PATH_TOO_DEEP;
    // A form fault gives plain 1, which check_node_path logs with bad_form's text.
    if (bad_form(path))
        return 1;
    return node_path_unusable_name(path) ? NODE_PATH_BAD_NAME : 0;
}

// Logs one line naming the refusal and returns the same code as node_path_refused.
int check_node_path(const nodeagent_tree_t *tree, const char *path) {
    const int rc = node_path_refused(path);
    if (rc == NODE_PATH_TOO_DEEP) {
        // The start of the path is enough to tell which one it was, and keeps the line short.
        NA_LOG(LOG_ERROR, tree, "node path %.80s... has more than %u components or %u bytes", path,
               NODE_PATH_MAX_COMPONENTS, NODE_PATH_MAX_BYTES);
    } else if (rc == NODE_PATH_BAD_NAME) {
        NA_LOG(LOG_ERROR, tree, "node path %.80s can not be a node: %s", path, node_path_unusable_name(path));
    } else if (rc) {
        // Only in this branch can path be NULL, so it is replaced for the log.
        NA_LOG(LOG_ERROR, tree, "node path %s %s", path ? path : "<null>", bad_form(path));
    }
    return rc;
}

// Drops "." and empty components and joins the rest with single slashes: "./a//./b" becomes "a/b".
// A path such as "." passes the checks but leaves nothing, and gives NULL.
char *normalize_node_path(const nodeagent_tree_t *tree, const char *path) {
    if (check_node_path(tree, path))
        return nullptr;
    size_t n = strlen(path);
    // The result is never longer than the input, so n + 1 bytes suffice.
    char *out = static_cast<char *>(f_malloc_dirty(n + 1));
    size_t o = 0;
    const char *p = path;
    while (*p) {
        const char *e = strchr(p, '/');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (o)
                out[o++] = '/';
            memcpy(out + o, p, len);
            o += len;
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    if (!o) {
        free(out);
        return nullptr;
    }
    out[o] = '\0';
    return out;
}

// Strips leading "./" pairs and the slashes after each: "././/a" gives "a". A bare "." has no
// slash after it and stays.
const char *skip_dot_slash(const char *path) {
    while (path[0] == '.' && path[1] == '/') {
        path += 2;
        while (*path == '/')
            ++path;
    }
    return path;
}

// Compares component by component, ignoring empty components and "./". Gives 2 for the same path,
// 1 when path lies below prefix, and 0 otherwise or when a ".." is read. Example: "./a/b" against
// "a" gives 1.
int nodeagent_node_test_starts_with(const char *path, const char *prefix) {
    if (!path || !prefix)
        return 0;
    // Next component: skips empty ones and a "." followed by "/"; returns false at the end.
    auto next = [](const char *&p, const char *&start, size_t &len) -> bool {
        for (;;) {
            while (*p == '/')
                ++p;
            if (!*p)
                return false;
            start = p;
            while (*p && *p != '/')
                ++p;
            len = static_cast<size_t>(p - start);
            // A "." at the very end is kept as a component, so "a/." against "a" gives 1, not 2.
            if (len == 1 && start[0] == '.' && *p == '/')
                continue;
            return true;
        }
    };
    const char *a = path, *b = prefix;
    for (;;) {
        const char *sa = nullptr, *sb = nullptr;
        size_t la = 0, lb = 0;
        bool ha = next(a, sa, la), hb = next(b, sb, lb);
        if ((ha && la == 2 && sa[0] == '.' && sa[1] == '.') || (hb && lb == 2 && sb[0] == '.' && sb[1] == '.'))
            return 0;
        if (!ha && !hb)
            return 2;
        if (!hb)
            return 1;
        if (!ha)
            return 0;
        if (la != lb || memcmp(sa, sb, la) != 0)
            return 0;
    }
}

// Frees only the formats that own memory, wiping them first when the node is sensitive. The union
// is then zeroed so no old pointer remains, while the format is left as it was.
void nodeagent_node_free_value(nodeagent_node_t *node) {
    if (!node)
        return;
    bool sensitive = node->flags & NODE_SENSITIVE;
    switch (node->format) {
    case NODE_FORMAT_BIN:
    case NODE_FORMAT_B64:
        wipe_free(node->value.bin.data, node->value.bin.len, sensitive);
        break;
    case NODE_FORMAT_CHR:
        if (node->value.chr)
            wipe_free(node->value.chr, strlen(node->value.chr), sensitive);
        break;
    case NODE_FORMAT_JSON:
        if (node->value.json)
            json_object_put(node->value.json);
        break;
    default:
        break;
    }
    memset(&node->value, 0, sizeof node->value);
}

void node_destroy(nodeagent_node_t *node) {
    if (!node)
        return;
    nodeagent_node_free_value(node);
    free(node->name);
    free(node->path);
    free(node->value_file);
    free(node->type);
    free(node);
}

// Giving the same name leaves the flags untouched.
void dm_node_set_name(nodeagent_node_t *node, const char *name) {
    if (!node || z_strcmp(node->name, name) == 0)
        return;
    free(node->name);
    node->name = f_strdup(name);
    node->flags |= NODE_DESC_DIRTY;
}

// Only adds flags, never clears them. *changed is set but never reset, so a caller can collect
// changes across calls. Turning on encryption also marks the value dirty.
void nodeagent_node_raise_flags(nodeagent_node_t *node, int flags, int *changed) {
    if (!node)
        return;
    if ((flags & NODEAGENT_NODE_SENSITIVE) && !(node->flags & NODE_SENSITIVE)) {
        node->flags |= NODE_SENSITIVE | NODE_DESC_DIRTY;
        if (changed)
            *changed = 1;
    }
    if ((flags & NODEAGENT_NODE_SIGNED) && !(node->flags & NODE_SIGNED)) {
        node->flags |= NODE_SIGNED | NODE_DESC_DIRTY;
        if (changed)
            *changed = 1;
    }
    if ((flags & NODEAGENT_NODE_ENCRYPTED) && !(node->flags & NODE_ENCRYPTED)) {
        node->flags |= NODE_ENCRYPTED | NODE_DESC_DIRTY | NODE_VALUE_DIRTY;
        if (changed)
            *changed = 1;
    }
}

// Makes the three flags match flags exactly, both setting and clearing. Each change marks the
// descriptor dirty, and an encryption change marks the value too. Example: a sensitive node given
// only SIGNED loses sensitive, gains signed, and sets *changed.
void nodeagent_node_set_flags(nodeagent_node_t *node, int flags, int *changed) {
    if (!node)
        return;
    const struct {
        int iface;
        uint8_t bit;
    } map[] = {{NODEAGENT_NODE_ENCRYPTED, NODE_ENCRYPTED},
               {NODEAGENT_NODE_SIGNED, NODE_SIGNED},
               {NODEAGENT_NODE_SENSITIVE, NODE_SENSITIVE}};
    for (const auto &m : map) {
        bool want = flags & m.iface, have = node->flags & m.bit;
        if (want == have)
            continue;
        // flags is 8 bits wide while ~m.bit is an int, so the cast brings the result back to the
        // field's type.
        node->flags = static_cast<uint8_t>(want ? node->flags | m.bit : node->flags & ~m.bit);
        node->flags |= NODE_DESC_DIRTY;
        if (m.bit == NODE_ENCRYPTED)
            node->flags |= NODE_VALUE_DIRTY;
        if (changed)
            *changed = 1;
    }
}

// ---- getters ----
nodeagent_tree_t *nodeagent_node_get_tree(const nodeagent_node_t *node) { return node ? node->tree : nullptr; }
nodeagent_node_format_t nodeagent_node_get_format(const nodeagent_node_t *node) { return node ? node->format : 0; }
const char *nodeagent_node_get_path(const nodeagent_node_t *node) { return node ? node->path : nullptr; }
const char *nodeagent_node_get_name(const nodeagent_node_t *node) { return node ? node->name : nullptr; }
const char *nodeagent_node_get_type(const nodeagent_node_t *node) {
    return node ? node_format_to_str(node->format) : nullptr;
}
// An encrypted node's value file is not handed out.
const char *nodeagent_node_get_value_file(const nodeagent_node_t *node) {
    return node && !(node->flags & NODE_ENCRYPTED) ? node->value_file : nullptr;
}
// A set flag is reported as -1, not 1.
int nodeagent_node_is_encrypted(const nodeagent_node_t *node) { return node && (node->flags & NODE_ENCRYPTED) ? -1 : 0; }
int nodeagent_node_is_signed(const nodeagent_node_t *node) { return node && (node->flags & NODE_SIGNED) ? -1 : 0; }
int nodeagent_node_is_sensitive(const nodeagent_node_t *node) { return node && (node->flags & NODE_SENSITIVE) ? -1 : 0; }

int nodeagent_node_get_value_bool(const nodeagent_node_t *node, int *out) {
    if (!node || node->format != NODE_FORMAT_BOOL)
        return 1;
    *out = node->value.b ? 1 : 0;
    return 0;
}
int nodeagent_node_get_value_int64(const nodeagent_node_t *node, int64_t *out) {
    if (!node || node->format != NODE_FORMAT_INT)
        return 1;
    *out = node->value.i;
    return 0;
}
// Keeps the low 32 bits read as signed: 4294967295 gives -1 and 4294967296 gives 0.
int nodeagent_node_get_value_int(const nodeagent_node_t *node, int *out) {
    if (!node || node->format != NODE_FORMAT_INT)
        return 1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(node->value.i));
    return 0;
}
// Cut to 32 signed bits as in the int getter, even where off_t is wider.
int nodeagent_node_get_value_offset(const nodeagent_node_t *node, off_t *out) {
    if (!node || node->format != NODE_FORMAT_INT)
        return 1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(node->value.i));
    return 0;
}
// Cut to 32 signed bits in the same way, even where time_t is wider.
int nodeagent_node_get_value_time(const nodeagent_node_t *node, time_t *out) {
    if (!node || node->format != NODE_FORMAT_INT)
        return 1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(node->value.i));
    return 0;
}
char *nodeagent_node_get_value_chr(const nodeagent_node_t *node) {
    return node && node->format == NODE_FORMAT_CHR ? f_strdup(node->value.chr) : nullptr;
}
// Returns a new buffer even for an empty value, which then has no data.
nodeagent_buf_t *nodeagent_node_get_bin(const nodeagent_node_t *node) {
    if (!node || (node->format != NODE_FORMAT_BIN && node->format != NODE_FORMAT_B64))
        return nullptr;
    nodeagent_buf_t *b = dbuf_new();
    if (node->value.bin.len) {
        b->data = static_cast<char *>(f_memdup(node->value.bin.data, node->value.bin.len));
        b->cap = b->len = node->value.bin.len;
    }
    return b;
}

// Adds to the caller's totals instead of setting them, so it can sum over many nodes. Either total
// may be NULL.
int nodeagent_node_count_space_use(const nodeagent_node_t *node, int64_t *blocks, int64_t *files) {
    if (!node)
        return 1;
    if (blocks)
        *blocks += node->disk_blocks;
    if (files)
        *files += node->disk_files;
    return 0;
}

// A json node gives another reference to its object. A chr node's text is parsed and must parse as
// a whole, so "1 2" fails. The caller owns the result.
struct json_object *dm_get_json_value(nodeagent_node_t *node) {
    if (!node)
        return nullptr;
    if (node->format == NODE_FORMAT_JSON)
        return node->value.json ? json_object_get(node->value.json) : nullptr;
    if (node->format != NODE_FORMAT_CHR || !node->value.chr)
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        rats(15, "out of memory in json_tokener_new()\n");
    const char *text = node->value.chr;
    int len = static_cast<int>(strlen(text));
    json_object *v = json_tokener_parse_ex(tok, text, len);
    enum json_tokener_error err = json_tokener_get_error(tok);
    if (!v || err != json_tokener_success || json_tokener_get_parse_end(tok) != static_cast<size_t>(len)) {
        // A success that stops before the end is reported as an unexpected character, and an
        // unfinished text such as "{" as still waiting for input.
        if (err == json_tokener_success)
            err = v ? json_tokener_error_parse_unexpected : json_tokener_continue;
        if (v)
            json_object_put(v);
        v = nullptr;
        // A sensitive node's text stays out of the log; otherwise at most 512 bytes of it are
        // shown.
        if (node->flags & NODE_SENSITIVE)
            NA_LOG(LOG_ERROR, node->tree, "Failed to parse JSON: %s", json_tokener_error_desc(err));
        else
            NA_LOG(LOG_ERROR, node->tree, "Failed to parse JSON: %s (json:%.512s)", json_tokener_error_desc(err), text);
    }
    json_tokener_free(tok);
    return v;
}

// A value of another json type has its reference dropped and gives NULL, as a parse failure does.
struct json_object *dm_get_json_value_typed(nodeagent_node_t *node, int type) {
    json_object *v = dm_get_json_value(node);
    if (v && json_object_get_type(v) != static_cast<json_type>(type)) {
        json_object_put(v);
        return nullptr;
    }
    return v;
}

// Gives a new text for every format that has one. A node of node format lists its children's
// names, one per line. Null and unsupported formats give NULL.
char *nodeagent_node_get_value_as_chr(nodeagent_node_t *node) {
    if (!node)
        return nullptr;
    switch (node->format) {
    case NODE_FORMAT_CHR:
        return f_strdup(node->value.chr);
    case NODE_FORMAT_INT:
        return f_asprintf("%lld", static_cast<long long>(node->value.i));
    case NODE_FORMAT_BOOL:
        return f_strdup(node->value.b ? "true" : "false");
    case NODE_FORMAT_BIN:
    case NODE_FORMAT_B64:
        return base64_encode_s(node->value.bin.data, static_cast<int32_t>(node->value.bin.len));
    case NODE_FORMAT_NODE: {
        // Each child record from the list is freed here, along with the array itself.
        nodeagent_node_t **kids = nodeagent_list_sub_nodes(node);
        std::string out;
        for (nodeagent_node_t **k = kids; k && *k; ++k) {
            if (k != kids)
                out += '\n';
            out += (*k)->name ? (*k)->name : "";
            nodeagent_node_free(*k);
        }
        free(kids);
        return f_strdup(out.c_str());
    }
    case NODE_FORMAT_JSON:
        return node->value.json ? f_strdup(json_object_get_string(node->value.json)) : nullptr;
    case NODE_FORMAT_NULL:
        return nullptr;
    default:
        NA_LOG(LOG_ERROR, node->tree, "%s: Getting node value format %u is not supported yet", node->path,
               node->format);
        return nullptr;
    }
}

// ---- setters ----
int nodeagent_node_set_format(nodeagent_node_t *node, nodeagent_node_format_t format, int *changed) {
    // A node of node format can never change format.
    if (!node || node->format == NODE_FORMAT_NODE)
        return 1;
    if (node->format == format)
        return 0;
    // Changing format drops the value, so the new format starts empty.
    nodeagent_node_free_value(node);
    node->format = format;
    node->flags |= NODE_VALUE_DIRTY | NODE_DESC_DIRTY;
    if (changed)
        *changed = 1;
    return 0;
}

int nodeagent_node_set_null(nodeagent_node_t *node, int *changed) {
    if (!node)
        return 1;
    if (node->format != NODE_FORMAT_NULL) {
        nodeagent_node_free_value(node);
        node->format = NODE_FORMAT_NULL;
        node->flags |= NODE_DESC_DIRTY;
        if (changed)
            *changed = 1;
    }
    return 0;
}

int nodeagent_node_set_value_bin(nodeagent_node_t *node, const void *bytes, uint32_t length, int *changed) {
    if (!node)
        return 1;
    if (node->format != NODE_FORMAT_BIN && node->format != NODE_FORMAT_B64) {
        NA_LOG(LOG_ERROR, node->tree, "Can't set binary value to non-binary format %u", node->format);
        return 1;
    }
    // Equal bytes leave the node and *changed untouched.
    if (node->value.bin.len == length && (length == 0 || memcmp(node->value.bin.data, bytes, length) == 0))
        return 0;
    // Copied before the old value is freed, so bytes may point into the current value.
    uint8_t *copy = length ? static_cast<uint8_t *>(f_memdup(bytes, length)) : nullptr;
    nodeagent_node_free_value(node);
    node->value.bin.data = copy;
    node->value.bin.len = length;
    node->flags |= NODE_VALUE_DIRTY;
    if (changed)
        *changed = 1;
    return 0;
}

int nodeagent_node_set_value_dbuf(nodeagent_node_t *node, const nodeagent_buf_t *buffer, int *changed) {
    return nodeagent_node_set_value_bin(node, buffer ? buffer->data : nullptr, buffer ? buffer->len : 0, changed);
}

int nodeagent_node_set_value_int64(nodeagent_node_t *node, int64_t value, int *changed) {
    if (!node || node->format != NODE_FORMAT_INT)
        return 1;
    if (node->value.i != value) {
        node->value.i = value;
        node->flags |= NODE_VALUE_DIRTY;
        if (changed)
            *changed = 1;
    }
    return 0;
}

int nodeagent_node_set_value_int(nodeagent_node_t *node, int value, int *changed) {
    return nodeagent_node_set_value_int64(node, static_cast<int64_t>(value), changed);
}

int nodeagent_node_set_value_bool(nodeagent_node_t *node, int value, int *changed) {
    if (!node || node->format != NODE_FORMAT_BOOL)
        return 1;
    // Any nonzero value is stored as 1, so 5 and 1 compare equal.
    int v = value ? 1 : 0;
    if (node->value.b != v) {
        node->value.b = v;
        node->flags |= NODE_VALUE_DIRTY;
        if (changed)
            *changed = 1;
    }
    return 0;
}

// With convert, a node of another format is first switched to chr, which drops its value. Without
// convert, only chr nodes accept text.
int nodeagent_node_set_value_chr(nodeagent_node_t *node, const char *text, int convert, int *changed) {
    if (!node)
        return 1;
    if (node->format == NODE_FORMAT_CHR) {
        if (z_strcmp(node->value.chr, text) == 0)
            return 0;
    } else {
        if (!convert || nodeagent_node_set_format(node, NODE_FORMAT_CHR, changed))
            return 1;
    }
    // Copied before the old value is freed, so text may be the node's own current value.
    char *copy = f_strdup(text);
    nodeagent_node_free_value(node);
    node->value.chr = copy;
    node->flags |= NODE_VALUE_DIRTY;
    if (changed)
        *changed = 1;
    return 0;
}

// Takes over value in every case: it is released when refused or equal, and stored otherwise.
int dm_set_json_value(nodeagent_node_t *node, struct json_object *value, int *changed) {
    if (!node || node->format != NODE_FORMAT_JSON) {
        if (value)
            json_object_put(value);
        return 1;
    }
    if (json_object_equal(node->value.json, value)) {
        if (value)
            json_object_put(value);
        return 0;
    }
    nodeagent_node_free_value(node);
    node->value.json = value;
    node->flags |= NODE_VALUE_DIRTY;
    if (changed)
        *changed = 1;
    return 0;
}

// Text that does not parse gives NULL. That clears a stored json value, and leaves an empty one as
// it is.
int nodeagent_node_set_value_json(nodeagent_node_t *node, const char *text, int *changed) {
    if (!node || node->format != NODE_FORMAT_JSON)
        return 1;
    return dm_set_json_value(node, text ? json_tokener_parse(text) : nullptr, changed);
}

// Reads text by the node's current format. NULL text makes any node null except one of node
// format. Bin and b64 take base64. Bool takes true or false in any case, or a number ("abc" is
// false). Int takes a decimal number and ignores trailing text ("12x" gives 12).
int nodeagent_node_set_value(nodeagent_node_t *node, const char *text, int *changed) {
    if (!node)
        return 1;
    if (!text) {
        if (node->format != NODE_FORMAT_NODE)
            nodeagent_node_set_null(node, changed);
        return 0;
    }
    switch (node->format) {
    case NODE_FORMAT_BIN:
    case NODE_FORMAT_B64: {
        // When base64_decode gives no buffer, the stored value becomes empty.
        nodeagent_buf_t *b = base64_decode(text);
        int rc = nodeagent_node_set_value_bin(node, b ? b->data : nullptr, b ? b->len : 0, changed);
        nodeagent_free_buf(b);
        return rc;
    }
    case NODE_FORMAT_BOOL: {
        int v;
        if (strcasecmp(text, "true") == 0)
            v = 1;
        else if (strcasecmp(text, "false") == 0)
            v = 0;
        else
            v = strtol(text, nullptr, 10) != 0;
        return nodeagent_node_set_value_bool(node, v, changed);
    }
    case NODE_FORMAT_CHR:
        return nodeagent_node_set_value_chr(node, text, 0, changed);
    case NODE_FORMAT_INT:
        return nodeagent_node_set_value_int64(node, strtoll(text, nullptr, 10), changed);
    default:
        NA_LOG(LOG_ERROR, node->tree, "Setting value : can not set node value for format %u", node->format);
        return 1;
    }
}

// Marks the value for writing even when nothing in it changed.
void nodeagent_node_force_update(nodeagent_node_t *node) {
    if (node)
        node->flags |= NODE_VALUE_DIRTY;
}

}  // extern "C"
