// Reading a node from disk into the cache: the descriptor (desc.xml), its key and signature checks,
// and the value through read_node_value. A node that cannot be loaded counts as missing.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <string>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

namespace {

// Always a new text, empty when the element has none; the caller frees it.
char *text_of(xmlNodePtr e) {
    xmlChar *t = xmlNodeGetContent(e);
    char *s = f_strdup(t ? reinterpret_cast<char *>(t) : "");
    xmlFree(t);
    return s;
}

// Compares the element's local name exactly.
bool named(xmlNodePtr e, const char *name) { return strcmp(reinterpret_cast<const char *>(e->name), name) == 0; }

// Settles a save that a crash interrupted (see node_save.cpp). A "value~" never committed: it goes.
// With "desc.xml-" still there a descriptor change did not commit and its files go; a "value-" alone
// is the value of a committed descriptor change, renamed into place. A "value" in a directory without
// "desc.xml" (a new node's value whose rename reached the disk before its descriptor's) is removed by
// the read that finds no descriptor.
void settle_interrupted_save(nodeagent_tree_t *tree, const char *rel) {
    std::string d = std::string(rel) + "/desc.xml-", v = std::string(rel) + "/value-";
    std::string t = std::string(rel) + "/value~";
    // A value~ is removed whenever present, whatever else the directory holds.
    if (unlinkat(tree->dir_fd, t.c_str(), 0) == 0)
        NA_LOG(LOG_INFO, tree, "Dropping unfinished save of node %s", rel);
    struct stat st;
    // A descriptor temporary means the descriptor change did not commit, so the new value and the
    // temporary descriptor are both removed and the old files stay.
    if (fstatat(tree->dir_fd, d.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        NA_LOG(LOG_INFO, tree, "Dropping unfinished save of node %s", rel);
        unlinkat(tree->dir_fd, v.c_str(), 0);
        unlinkat(tree->dir_fd, d.c_str(), 0);
    } else if (fstatat(tree->dir_fd, v.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        std::string target = std::string(rel) + "/value";
        if (renameat(tree->dir_fd, v.c_str(), tree->dir_fd, target.c_str()) == 0) {
            NA_LOG(LOG_INFO, tree, "Completed interrupted save of node %s", rel);
        } else {
            int err = errno;
            NA_LOG(LOG_ERROR, tree, "Failed to rename new value %s to %s - %s (%d)", v.c_str(), target.c_str(),
                   strerror(err), err);
        }
    }
}

// Gathers the descriptor across the element loop: the first name and type count, while a later key
// or encrypted element replaces the earlier key after wiping it.
struct read_state {
    nodeagent_buf_t *key = nullptr;
    char *value_signature = nullptr;
    char *descriptor_signature = nullptr;
    bool have_signature_element = false;
    bool have_name = false, have_type = false;
};

// Obtains the node key from an `encrypted` text without secret operations: 40 bytes are unwrapped
// under the key-encryption key, any other length is taken as the key itself.
nodeagent_buf_t *key_from_encrypted_text(nodeagent_tree_t *tree, const char *text) {
    nodeagent_buf_t *raw = base64_decode(text);
    // 40 bytes is a 32-byte key wrapped by RFC 3394, which adds 8 bytes; any other length is
    // returned as decoded.
    if (raw->len != 40)
        return raw;
    nodeagent_buf_t *key = kek_unwrap(tree, raw);
    nodeagent_buf_wipe(raw);
    nodeagent_free_buf(raw);
    // An empty buffer, not NULL, stands for a failed unwrap.
    return key ? key : dbuf_new();
}

void fail_load(nodeagent_tree_t *tree, nodeagent_node_t *node, const char *reason) {
    NA_LOG(LOG_ERROR, tree, "Can't load node %s due to %s", node->path, reason);
    NA_LOG(LOG_ERROR, tree, "desc.xml or value contained invalid data for node %s", skip_dot_slash(node->path));
}

// Loads the node whose descriptor is doc; NULL when it cannot be loaded (logged).
nodeagent_node_t *load_node(nodeagent_tree_t *tree, const char *rel, const char *normal, xmlDocPtr doc, int32_t blocks,
                            int32_t files) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    nodeagent_secret_ops_t *ops = get_secret_ops();
    auto *node = static_cast<nodeagent_node_t *>(f_malloc(sizeof(nodeagent_node_t)));
    node->tree = tree;
    // The record's path carries a "./" prefix before the relative path.
    node->path = f_asprintf("./%s", rel);
    read_state st;
    xmlNodePtr signature_element = nullptr;
    // Text and comment children are skipped; elements with other names are ignored.
    for (xmlNodePtr e = root->children; e; e = e->next) {
        if (e->type != XML_ELEMENT_NODE)
            continue;
        if (named(e, "format")) {
            char *t = text_of(e);
            node->format = nodeagent_node_format_to_enum(t);
            free(t);
        } else if (named(e, "name")) {
            if (st.have_name)
                continue;
            st.have_name = true;
            node->name = text_of(e);
            // The expected name is the URL-decoded last component of the normal path; for
            // "a/b%20c" that is "b c". A differing descriptor name is replaced and the node marked
            // NODE_DESC_DIRTY.
            const char *slash = strrchr(normal, '/');
            char *decoded = url_decode(slash ? slash + 1 : normal);
            if (z_strcmp(decoded, node->name) != 0) {
                // The descriptor's name is shown in part: a descriptor may hold anything.
                NA_LOG(LOG_ERROR, tree, "Correcting name for node %s %.512s->%s", node->path, node->name, decoded);
                free(node->name);
                node->name = decoded;
                node->flags |= NODE_DESC_DIRTY;
            } else {
                free(decoded);
            }
        } else if (named(e, "type")) {
            if (!st.have_type) {
                st.have_type = true;
                node->type = text_of(e);
            }
        } else if (named(e, "encrypted")) {
            // Without secret operations this text carries the key material itself; with them only
            // "true" matters, and the key comes from the key element.
            char *t = text_of(e);
            if (!ops) {
                node->flags |= NODE_ENCRYPTED | NODE_SENSITIVE;
                if (st.key) {
                    nodeagent_buf_wipe(st.key);
                    nodeagent_free_buf(st.key);
                }
                st.key = key_from_encrypted_text(tree, t);
            } else if (strcmp(t, "true") == 0) {
                node->flags |= NODE_ENCRYPTED | NODE_SENSITIVE;
            }
            free(t);
        } else if (named(e, "key")) {
            // Ignored without secret operations; with them a key that cannot be decrypted is
            // fatal.
            if (!ops)
                continue;
            char *t = text_of(e);
            nodeagent_buf_t *raw = base64_decode(t);
            free(t);
            nodeagent_buf_t *k = ops->decrypt(ops, raw);
            nodeagent_free_buf(raw);
            if (!k)
                NA_LOG(LOG_FATAL(27), tree, "Assertion %s failed", "encryption_key = sec->decrypt(sec, raw_key)");
            if (st.key) {
                nodeagent_buf_wipe(st.key);
                nodeagent_free_buf(st.key);
            }
            st.key = k;
        } else if (named(e, "sensitive")) {
            char *t = text_of(e);
            if (strcmp(t, "true") == 0)
                node->flags |= NODE_SENSITIVE;
            free(t);
        } else if (named(e, "signed")) {
            // The last signed element's text is the value signature.
            node->flags |= NODE_SIGNED;
            free(st.value_signature);
            st.value_signature = text_of(e);
        } else if (named(e, "signature")) {
            // Only the first signature element is kept, and only with secret operations.
            if (ops && !signature_element)
                signature_element = e;
        }
    }
    const char *reason = nullptr;
    // Checks run in order and the first failure is the reason logged.
    if (node->format < 1 || node->format > 13)
        reason = "Format check";
    else if (!st.have_name)
        reason = "Node name presence";
    else if (!st.have_type)
        reason = "Node type presence";
    else if (ops) {
        if (!signature_element) {
            reason = "Signature node presence";
        } else {
            char *sig = text_of(signature_element);
            // The signature element is removed from the document before verification, so it is
            // checked against the rest of the descriptor.
            xmlUnlinkNode(signature_element);
            xmlFreeNode(signature_element);
            if (!*sig)
                reason = "Signature text";
            else if (!st.key || xml_signature(doc, sig, st.key, nullptr) != 0)
                reason = "Signature verification (descriptor)";
            free(sig);
        }
    }
    // The value is read only when the descriptor passed; the key is wiped after either outcome.
    if (!reason && read_node_value(node, st.key, st.value_signature, ops, &blocks, &files))
        reason = "Reading node value";
    if (st.key) {
        nodeagent_buf_wipe(st.key);
        nodeagent_free_buf(st.key);
    }
    free(st.value_signature);
    if (reason) {
        fail_load(tree, node, reason);
        node_destroy(node);
        return nullptr;
    }
    // The value file path starts at the tree's root, unlike the path of the record.
    node->value_file = f_asprintf("%s/%s/value", tree->root, node->path);
    node->disk_blocks = blocks;
    node->disk_files = files;
    node->flags |= NODE_STORED;
    return node;
}

// Reads the node at rel from disk; NULL when it is missing or cannot be loaded.
nodeagent_node_t *read_from_disk(nodeagent_tree_t *tree, const char *rel, const char *normal) {
    struct stat st;
    // Links are followed here; anything but a directory counts as missing, and no interrupted save
    // is settled.
    if (fstatat(tree->dir_fd, rel, &st, 0) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    // Settled before the descriptor is read, so that a committed value- is already in place when
    // the value is read.
    settle_interrupted_save(tree, rel);
    // Counts the directory's blocks as one file; the descriptor adds its blocks and a second file.
    // Example: 8 blocks for the directory and 8 for the descriptor give 16 blocks and 2 files
    // before the value.
    int32_t blocks = static_cast<int32_t>(st.st_blocks), files = 1;
    char *desc = f_asprintf("%s/desc.xml", rel);
    int fd = -1;
    const node_file_state state = open_node_file(tree, desc, &fd, &st);
    free(desc);
    if (state == NODE_FILE_MISSING) {
        // Only a descriptor that is really not there leaves the value without a node.
        std::string value = std::string(rel) + "/value";
        // Removes the value left without a descriptor.
        unlinkat(tree->dir_fd, value.c_str(), 0);
        return nullptr;
    }
    ++files;
    // Any other failure counts as missing but leaves the node's files where they are.
    if (state != NODE_FILE_OPEN) {
        int err = errno;
        if (state == NODE_FILE_NO_OPEN)
            NA_LOG(LOG_ERROR, tree, "Failed to open desc.xml for %s - %s (%d)", rel, strerror(err), err);
        else if (state == NODE_FILE_NO_STAT)
            NA_LOG(LOG_ERROR, tree, "Failed to stat desc.xml for %s(%d) - %s (%d)", rel, fd, strerror(err), err);
        else if (state == NODE_FILE_NOT_REGULAR)
            NA_LOG(LOG_ERROR, tree, "desc.xml of node %s is not a regular file", rel);
        else
            NA_LOG(LOG_ERROR, tree, "desc.xml of node %s is larger than the limit of %u bytes", rel, NODE_FILE_LIMIT);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    blocks += static_cast<int32_t>(st.st_blocks);
    nodeagent_buf_t *bytes = dbuf_new();
    int rc = read_node_file(fd, bytes, static_cast<size_t>(st.st_size));
    close(fd);
    if (rc != 0) {
        if (rc > 0)
            NA_LOG(LOG_ERROR, tree, "desc.xml of node %s is larger than the limit of %u bytes", rel, NODE_FILE_LIMIT);
        else
            NA_LOG(LOG_ERROR, tree, "Failed to read/parse desc.xml for node %s", rel);
        nodeagent_free_buf(bytes);
        return nullptr;
    }
    // An empty descriptor is not parsed and is reported like one that failed to parse;
    // XML_PARSE_NONET keeps the parser off the network.
    xmlDocPtr doc = bytes->len ? xmlReadMemory(bytes->data, static_cast<int>(bytes->len), nullptr, nullptr, XML_PARSE_NONET)
                               : nullptr;
    nodeagent_free_buf(bytes);
    nodeagent_node_t *node = nullptr;
    if (!doc)
        NA_LOG(LOG_ERROR, tree, "Failed to read/parse desc.xml for node %s", rel);
    else if (!xmlDocGetRootElement(doc))
        NA_LOG(LOG_ERROR, tree, "No root xml elem for node %s", rel);
    else
        node = load_node(tree, rel, normal, doc, blocks, files);
    // load_node keeps nothing of the document, so it is freed in every case.
    if (doc)
        xmlFreeDoc(doc);
    return node;
}

}  // namespace

extern "C" {

node_cache_entry *node_read(nodeagent_tree_t *tree, const char *path) { return node_read_find(tree, path, nullptr); }

// A refused path returns NULL before *absent is touched. Otherwise the returned entry is checked
// out whether or not a node was found (e->node NULL for missing), and the caller checks it back
// in.
node_cache_entry *node_read_find(nodeagent_tree_t *tree, const char *path, int *absent) {
    if (check_node_path(tree, path)) {
        if (log_tree_calls)
            NA_LOG(LOG_INFO, tree, "LTC READ %s : %s%s", path ? skip_dot_slash(path) : "<null>", "FAIL", "");
        return nullptr;
    }
    const char *rel = skip_dot_slash(path);
    node_cache_entry *e = find_cached_node(tree, path, absent);
    if (!e)
        return nullptr;
    if (is_empty_cache(e)) {
        // The lock's path is the normal form; a failed load attaches NULL, and the parent listing
        // is learned so that later finds in that directory are answered from memory.
        attach_node_to_cache(e, read_from_disk(tree, rel, e->lock->path));
        if (!e->node)
            cache_learn_parent(tree, e->lock->path);
    }
    if (log_tree_calls)
        NA_LOG(LOG_INFO, tree, "LTC READ %s : %s%s", rel, e->node ? "OK" : "FAIL", "");
    return e;
}

}  // extern "C"
