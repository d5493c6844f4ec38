// Writing a held record back to disk. The order keeps every node whole across a crash.
//
// A save that changes only the value (the descriptor's bytes stay as they are) writes the new value
// to "value~", flushes it and renames it over "value". The rename is the commit; a "value~" found
// later never committed (it may be torn) and the next read removes it.
//
// A save that changes the descriptor (a new key, a new format, a flag, a name) goes:
//   1. "desc.xml-" is created first: while it exists, nothing of this save counts;
//   2. the new value, if any, goes to "value-";
//   3. the descriptor is written into "desc.xml-", both files are flushed, and "desc.xml-" is renamed
//      over "desc.xml";
//   4. the directory is flushed and "value-" is renamed over "value".
// The commit is the descriptor's rename: before it, the next read drops "desc.xml-" and "value-" and
// finds the old node; after it, a "value-" without "desc.xml-" is the new value, whose rename the next
// read completes. So a new key never meets the old ciphertext, and a crash leaves the old or the new
// node. Files are flushed before their renames. The directory is flushed only between the two renames
// of step 4; otherwise a save whose rename had not reached the disk at a power cut is simply not
// there, and the node is the old one, whole. A save that made the node's directory skips that flush:
// there is no old value the new descriptor could meet, and a new value whose rename reached the disk
// without the descriptor's is a value without a node, which the next read removes.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

int no_fsync;
int (*node_save_fault_hook)(const char *step);

namespace {

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct doc_free {
    void operator()(xmlDoc *d) const noexcept { xmlFreeDoc(d); }
};

// A failing step returns false with errno set; the hook lets tests stop or fail the save there.
bool step(const char *name) {
    if (node_save_fault_hook && node_save_fault_hook(name)) {
        errno = EIO;
        return false;
    }
    return true;
}

bool flush_fd(int fd) { return no_fsync || fdatasync(fd) == 0; }

bool flush_dir(int dir_fd, const std::string &dir) {
    if (no_fsync)
        return true;
    int fd = f_openat(dir_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// Creates (or truncates) a temporary file 0600 without following a link. A node directory that is
// missing (a new node, or one removed behind the record) is made first, with its parents, 0700, and
// *made_dir (when given) tells so.
int open_new(int dir_fd, const std::string &file, bool *made_dir = nullptr) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = f_openat(dir_fd, file.c_str(), flags, 0600);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    char *dir = f_strdup(file.c_str());
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = '\0';
    int rc = slash ? mkdirpat(dir_fd, dir, 0700) : -1;
    int err = errno;
    free(dir);
    if (rc != 0) {
        errno = slash ? err : ENOENT;
        return -1;
    }
    if (made_dir)
        *made_dir = true;
    return f_openat(dir_fd, file.c_str(), flags, 0600);
}

// Writes bytes to dir/name atomically-to-be: the file is created 0600 without following a link and
// written whole. Returns the open descriptor, or -1 with errno set.
int write_temp_unflushed(int dir_fd, const std::string &file, const void *bytes, size_t length, const char *what) {
    std::string s_open = std::string(what) + "-open", s_write = std::string(what) + "-write";
    if (!step(s_open.c_str()))
        return -1;
    int fd = open_new(dir_fd, file);
    if (fd < 0)
        return -1;
    if (step(s_write.c_str()) && write_full_at(fd, bytes, length, nullptr) == 0)
        return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// As write_temp_unflushed, and flushed: true, or false with errno set.
bool write_temp(int dir_fd, const std::string &file, const void *bytes, size_t length, const char *what) {
    int fd = write_temp_unflushed(dir_fd, file, bytes, length, what);
    if (fd < 0)
        return false;
    std::string s_sync = std::string(what) + "-sync";
    bool ok = step(s_sync.c_str()) && flush_fd(fd);
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// Flushes the value and the descriptor of a descriptor change. Both are handed to the disk before
// either flush waits, so one journal commit usually carries both new files.
bool flush_pair(int value_fd, int desc_fd) {
    if (!no_fsync) {
        if (value_fd >= 0)
            sync_file_range(value_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        sync_file_range(desc_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return (value_fd < 0 || (step("value-sync") && flush_fd(value_fd))) && step("desc-sync") && flush_fd(desc_fd);
}

void add_text_child(xmlNodePtr root, const char *name, const char *text) {
    xmlNodePtr e = xmlNewTextChild(root, nullptr, reinterpret_cast<const xmlChar *>(name),
                                   text && *text ? reinterpret_cast<const xmlChar *>(text) : nullptr);
    if (!e)
        NA_LOG(LOG_FATAL(7), nullptr, "Assertion %s failed", "xmlNewTextChild");
}

// The value text of the record as written to its value file (before encryption).
nodeagent_buf_t *value_text(nodeagent_node_t *node) {
    nodeagent_buf_t *b = dbuf_new();
    switch (node->format) {
    case NODE_FORMAT_BIN:
        nodeagent_buf_add(b, node->value.bin.data, node->value.bin.len);
        break;
    case NODE_FORMAT_BOOL:
        nodeagent_buf_add_z(b, node->value.b ? "1" : "0");
        break;
    case NODE_FORMAT_B64: {
        nodeagent_buf_t *t = base64_encode(node->value.bin.data, static_cast<int32_t>(node->value.bin.len));
        nodeagent_buf_add(b, t->data, t->len);
        if (node->flags & NODE_SENSITIVE)
            nodeagent_buf_wipe(t);
        nodeagent_free_buf(t);
        break;
    }
    case NODE_FORMAT_CHR:
        nodeagent_buf_add_z(b, node->value.chr ? node->value.chr : "");
        break;
    case NODE_FORMAT_INT: {
        char num[32];
        int n = snprintf(num, sizeof num, "%lld", static_cast<long long>(node->value.i));
        nodeagent_buf_add(b, num, static_cast<size_t>(n));
        break;
    }
    case NODE_FORMAT_JSON:
        nodeagent_buf_add_z(b, node->value.json ? json_object_to_json_string(node->value.json) : "{}");
        break;
    default:
        break;
    }
    return b;
}

bool has_value_file(nodeagent_node_format_t f) {
    return f != NODE_FORMAT_NODE && f != NODE_FORMAT_NULL && f != NODE_FORMAT_RAW;
}

struct save_run {
    nodeagent_node_t *node;
    nodeagent_tree_t *tree;
    nodeagent_secret_ops_t *ops;
    std::string dir;  // node path without "./"
    nodeagent_buf_t *key = nullptr;
    nodeagent_buf_t *wrapped = nullptr;
    nodeagent_buf_t *text = nullptr;
    nodeagent_buf_t *cipher_text = nullptr;
    char *value_signature = nullptr;

    ~save_run() {
        for (nodeagent_buf_t *b : {key, wrapped, text, cipher_text})
            if (b) {
                nodeagent_buf_wipe(b);
                nodeagent_free_buf(b);
            }
        free(value_signature);
    }

    std::string file(const char *name) const { return dir + "/" + name; }

    void log_errno(const char *fmt_prefix, const std::string &what) {
        int err = errno;
        NA_LOG(LOG_ERROR, tree, "%s%s - %s (%d)", fmt_prefix, what.c_str(), strerror(err), err);
    }

    bool encrypt_text() {
        std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
        const EVP_CIPHER *cipher = ops ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<unsigned char *>(key->data),
                                       nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 1) != 1) {
            dump_openssl_errors(tree);
            NA_LOG(LOG_ERROR, tree, "Encrypting node %s : failed to initialize cipher", node->path);
            return false;
        }
        cipher_text = dbuf_new();
        ensure_dbuf(cipher_text, text->len + 32);
        int n1 = 0, n2 = 0;
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher_text->data), &n1,
                              reinterpret_cast<unsigned char *>(text->data), static_cast<int>(text->len)) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(cipher_text->data) + n1, &n2) != 1) {
            dump_openssl_errors(tree);
            NA_LOG(LOG_ERROR, tree, "Encrypting node %s failed", node->path);
            return false;
        }
        cipher_text->len = static_cast<uint32_t>(n1 + n2);
        return true;
    }

    xmlDocPtr build_descriptor() {
        xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
        xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("node"));
        if (!doc || !root)
            NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "xmlNewDoc");
        xmlDocSetRootElement(doc, root);
        xmlNodePtr acl = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar *>("acl"), nullptr);
        if (!acl || !xmlNewChild(acl, nullptr, reinterpret_cast<const xmlChar *>("none"), nullptr))
            NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "xmlNewChild");
        add_text_child(root, "format", node_format_to_str(node->format));
        add_text_child(root, "name", node->name);
        add_text_child(root, "type", node->type);
        if (node->flags & NODE_SENSITIVE)
            add_text_child(root, "sensitive", "true");
        if (!ops) {
            if (node->flags & NODE_ENCRYPTED) {
                char *t = base64_encode_s(wrapped->data, static_cast<int32_t>(wrapped->len));
                add_text_child(root, "encrypted", t);
                free(t);
            }
        } else {
            char *t = base64_encode_s(wrapped->data, static_cast<int32_t>(wrapped->len));
            add_text_child(root, "key", t);
            free(t);
            if (node->flags & NODE_ENCRYPTED)
                add_text_child(root, "encrypted", "true");
        }
        if (node->flags & NODE_SIGNED)
            add_text_child(root, "signed", value_signature ? value_signature : "-no-signature-");
        if (ops) {
            char *sig = nullptr;
            xml_signature(doc, nullptr, key, &sig);
            add_text_child(root, "signature", sig);
            free(sig);
        }
        return doc;
    }

    void drop_temp(const char *name) { unlinkat(tree->dir_fd, file(name).c_str(), 0); }
};

}  // namespace

extern "C" {

int nodeagent_node_save(nodeagent_node_t *node) {
    if (!node)
        return 1;
    save_run run{node, node->tree, get_secret_ops(), ""};
    nodeagent_tree_t *tree = node->tree;
    nodeagent_secret_ops_t *ops = run.ops;

    if (ops && (node->flags & NODE_ENCRYPTED))
        node->flags |= NODE_SIGNED;
    if ((node->flags & NODE_SIGNED) && (node->flags & NODE_VALUE_DIRTY))
        node->flags |= NODE_DESC_DIRTY;
    if ((node->flags & NODE_ENCRYPTED) && (node->flags & (NODE_VALUE_DIRTY | NODE_DESC_DIRTY)))
        node->flags |= NODE_VALUE_DIRTY | NODE_DESC_DIRTY;
    const char letter_v = (node->flags & NODE_VALUE_DIRTY) ? 'V' : 'v';
    const char letter_d = (node->flags & NODE_DESC_DIRTY) ? 'D' : 'd';

    auto finish = [&](int rc) {
        // Whatever the save made on disk (its directory, missing parents), the listed directories
        // learn it now, while the node lock still keeps others on the usual road to this node.
        if (node->path)
            cache_note_dirs(tree, node->path, 0);
        if (log_tree_calls)
            NA_LOG(LOG_INFO, tree, "LTC SAVE %s (%c%c) : %s%s", node->path ? skip_dot_slash(node->path) : "<null>",
                   letter_v, letter_d, rc ? "FAIL" : "OK", "");
        return rc;
    };

    // The path is checked before any parent is made: a refused path leaves nothing on disk.
    if (check_node_path(tree, node->path))
        return finish(1);
    if (!(node->flags & NODE_STORED))
        dm_make_path_for(node);
    if (!node->name) {
        NA_LOG(LOG_ERROR, tree, "Attempting to save a node without a name!");
        return finish(1);
    }
    if (node->format == NODE_FORMAT_CHR && node->value.chr) {
        char *why = validate_node_value(node->value.chr, strlen(node->value.chr), node->flags & NODE_SENSITIVE);
        if (why) {
            NA_LOG(LOG_ERROR, tree, "Failing attempt to save invalid string value (%s) to node %s", why, node->path);
            free(why);
            return finish(1);
        }
    }
    switch (node->format) {
    case NODE_FORMAT_BIN:
    case NODE_FORMAT_BOOL:
    case NODE_FORMAT_B64:
    case NODE_FORMAT_CHR:
    case NODE_FORMAT_INT:
    case NODE_FORMAT_NODE:
    case NODE_FORMAT_NULL:
    case NODE_FORMAT_JSON:
        break;
    case NODE_FORMAT_RAW:
        if (node->flags & (NODE_ENCRYPTED | NODE_SIGNED)) {
            NA_LOG(LOG_ERROR, tree, "Node %s is raw, but is either encrypted or signed", node->path);
            return finish(1);
        }
        break;
    default:
        NA_LOG(LOG_ERROR, tree, "Saving node %s of %u format is not supported yet", node->path, node->format);
        return finish(1);
    }
    if (node->format == NODE_FORMAT_CHR && !node->value.chr) {
        NA_LOG(LOG_ERROR, tree, "Node %s value is NULL when saving!", node->name);
        node->format = NODE_FORMAT_NULL;
        node->flags |= NODE_DESC_DIRTY;
    }

    run.dir = skip_dot_slash(node->path);
    const bool value_file = has_value_file(node->format);
    const bool write_value = value_file && (node->flags & NODE_VALUE_DIRTY);
    const bool write_desc = node->flags & NODE_DESC_DIRTY;
    if (!write_value && !write_desc) {
        // Nothing to write: the directory is only examined (and made when it went missing).
        struct stat st;
        if (fstatat(tree->dir_fd, run.dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                run.log_errno("fstatat : ", run.dir);
                return finish(1);
            }
            char *copy = f_strdup(run.dir.c_str());
            int rc = mkdirpat(tree->dir_fd, copy, 0700);
            free(copy);
            if (rc != 0) {
                run.log_errno("mkdirpat(", run.dir + ")");
                return finish(1);
            }
        }
    }
    if (!value_file && node->format != NODE_FORMAT_RAW)
        run.drop_temp("value-");

    // An encrypted descriptor always carries its wrapped key, also for a node without a value file
    // (null, interior): the mark stays with the node, and the form is the one every reader knows.
    const bool need_key = ops || ((write_value || write_desc) && (node->flags & NODE_ENCRYPTED));
    if (node->flags & NODE_ENCRYPTED)
        node->flags |= NODE_SENSITIVE;
    if (need_key) {
        run.key = new_node_key();
        if (!run.key) {
            NA_LOG(LOG_ERROR, tree, "Failed to draw a key for node %s", node->path);
            return finish(1);
        }
        if (ops) {
            if (write_desc) {
                run.wrapped = ops->encrypt(ops, run.key);
                if (!run.wrapped)
                    NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "encrypted_key = sec->encrypt(sec, enc_key)");
            }
        } else {
            run.wrapped = kek_wrap(tree, run.key);
            if (!run.wrapped) {
                NA_LOG(LOG_ERROR, tree, "Can not save encrypted node %s without a key-encryption key", node->path);
                return finish(1);
            }
        }
    }
    if (write_value || (ops && (node->flags & NODE_SIGNED) && value_file))
        run.text = value_text(node);
    if (ops && (node->flags & NODE_SIGNED) && run.text)
        run.value_signature = do_hmac(run.text->data, run.text->len, run.key->data, run.key->len);
    const nodeagent_buf_t *value_out = run.text;
    if (write_value && (node->flags & NODE_ENCRYPTED)) {
        if (!run.encrypt_text())
            return finish(1);
        value_out = run.cipher_text;
    }
    if (write_value && value_out->len > NODE_FILE_LIMIT) {
        // Nothing is written that the store could not read back.
        NA_LOG(LOG_ERROR, tree, "Value of node %s is %u bytes, larger than the limit of %u bytes", node->path,
               value_out->len, NODE_FILE_LIMIT);
        return finish(1);
    }

    if (write_value && !write_desc) {
        // A value-only save (never an encrypted or a signed node: their key or signature lives in
        // the descriptor, so the dirty-flag rules above made the descriptor dirty too).
        if (!write_temp(tree->dir_fd, run.file("value~"), value_out->data, value_out->len, "value")) {
            run.log_errno("Opening ", std::string(tree->root) + "/" + run.dir + "/value~ for write");
            run.drop_temp("value~");
            return finish(1);
        }
        if (!step("value-rename") ||
            renameat(tree->dir_fd, run.file("value~").c_str(), tree->dir_fd, run.file("value").c_str()) != 0) {
            int err = errno;
            NA_LOG(LOG_ERROR, tree, "Failed to rename new value %s to %s - %s (%d)", run.file("value~").c_str(),
                   run.file("value").c_str(), strerror(err), err);
            run.drop_temp("value~");
            return finish(1);
        }
        node->flags &= static_cast<uint8_t>(~NODE_VALUE_DIRTY);
    } else if (write_desc) {
        // 1. The marker: from here until the commit, a crash leaves the old node.
        bool made_dir = false;
        int desc_fd = step("marker") ? open_new(tree->dir_fd, run.file("desc.xml-"), &made_dir) : -1;
        if (desc_fd < 0) {
            run.log_errno("Opening ", std::string(tree->root) + "/" + run.dir + "/desc.xml- for write");
            return finish(1);
        }
        int value_fd = -1;
        auto abandon = [&](int fd) {
            if (fd >= 0)
                close(fd);
            if (value_fd >= 0)
                close(value_fd);
            run.drop_temp("value-");
            run.drop_temp("desc.xml-");
            return finish(1);
        };

        // 2. The value (flushed with the descriptor, before the commit).
        if (write_value) {
            value_fd = write_temp_unflushed(tree->dir_fd, run.file("value-"), value_out->data, value_out->len, "value");
            if (value_fd < 0) {
                run.log_errno("Opening ", std::string(tree->root) + "/" + run.dir + "/value- for write");
                return abandon(desc_fd);
            }
        }

        // 3. The descriptor, and the commit.
        std::unique_ptr<xmlDoc, doc_free> doc(run.build_descriptor());
        xmlChar *mem = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &size, "utf-8", 0);
        if (!mem)
            NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "xmlDocDumpFormatMemoryEnc");
        if (static_cast<unsigned>(size) > NODE_FILE_LIMIT) {
            NA_LOG(LOG_ERROR, tree, "Descriptor of node %s is %d bytes, larger than the limit of %u bytes", node->path,
                   size, NODE_FILE_LIMIT);
            xmlFree(mem);
            return abandon(desc_fd);
        }
        bool ok = step("desc-write") && write_full_at(desc_fd, mem, static_cast<size_t>(size), nullptr) == 0;
        xmlFree(mem);
        if (!ok) {
            run.log_errno("Writing ", std::string(tree->root) + "/" + run.dir + "/desc.xml");
            return abandon(desc_fd);
        }
        if (!flush_pair(value_fd, desc_fd)) {
            run.log_errno("Flushing ", std::string(tree->root) + "/" + run.dir + "/desc.xml and its value");
            return abandon(desc_fd);
        }
        if (value_fd >= 0)
            close(value_fd);
        value_fd = -1;
        close(desc_fd);
        if (!step("desc-rename") ||
            renameat(tree->dir_fd, run.file("desc.xml-").c_str(), tree->dir_fd, run.file("desc.xml").c_str()) != 0) {
            run.log_errno("Renaming ", run.file("desc.xml-"));
            return abandon(-1);
        }
        node->flags &= static_cast<uint8_t>(~NODE_DESC_DIRTY);

        // 4. The value's rename. Should it fail, the committed "value-" stays for the next read.
        // The directory is flushed first: the new descriptor must not meet the old value after a
        // power cut, whatever order the file system would write the two renames in. A directory this
        // save made holds no old value.
        if (write_value) {
            if (!made_dir && (!step("dir-sync") || !flush_dir(tree->dir_fd, run.dir))) {
                run.log_errno("Flushing ", std::string(tree->root) + "/" + run.dir);
                return finish(1);
            }
            if (!step("value-rename") ||
                renameat(tree->dir_fd, run.file("value-").c_str(), tree->dir_fd, run.file("value").c_str()) != 0) {
                int err = errno;
                NA_LOG(LOG_ERROR, tree, "Failed to rename new value %s to %s - %s (%d)", run.file("value-").c_str(),
                       run.file("value").c_str(), strerror(err), err);
                return finish(1);
            }
            node->flags &= static_cast<uint8_t>(~NODE_VALUE_DIRTY);
        }
    }
    if (value_file && !write_value)
        node->flags &= static_cast<uint8_t>(~NODE_VALUE_DIRTY);

    // A value left from an earlier format must not outlive the change, above all a secret.
    if (!value_file && node->format != NODE_FORMAT_RAW) {
        if (unlinkat(tree->dir_fd, run.file("value").c_str(), 0) != 0 && errno != ENOENT)
            run.log_errno("removing ", std::string(tree->root) + "/" + run.file("value"));
        node->flags &= static_cast<uint8_t>(~NODE_VALUE_DIRTY);
    }

    return finish(0);
}

void dm_make_path_for(nodeagent_node_t *node) {
    std::vector<std::string> comps;
    for (const char *p = node->path; *p;) {
        const char *e = strchr(p, '/');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        std::string comp(p, len);
        p += len;
        if (*p == '/')
            ++p;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            NA_LOG(LOG_ERROR, node->tree, "Attempt to use .. in node path %s", node->path);
            return;
        }
        comps.push_back(std::move(comp));
    }
    if (comps.size() < 2)
        return;
    // ancestors[k] is the path of the first k + 1 components.
    std::vector<std::string> ancestors;
    std::string path = ".";
    for (size_t k = 0; k + 1 < comps.size(); ++k)
        ancestors.push_back(path += "/" + comps[k]);

    // Up from the parent to the first ancestor that is there: an interior node, or one this thread
    // holds (it exists, or its holder makes it). An ancestor of another format is converted below.
    size_t first = ancestors.size();
    while (first > 0) {
        const std::string &up = ancestors[first - 1];
        if (probe_own_node_lock(node->tree, up.c_str()))
            break;
        nodeagent_node_t *found = nodeagent_node_find(node->tree, up.c_str(), 0);
        bool interior = found && found->format == NODE_FORMAT_NODE;
        nodeagent_node_free(found);
        if (interior)
            break;
        --first;
        if (found)
            break;
    }
    // Then down, each one made (or converted) and saved in turn. Its own save finds its parent in
    // place at once, so the work grows with the depth and the stack does not.
    for (size_t k = first; k < ancestors.size(); ++k) {
        nodeagent_node_t *made =
            nodeagent_node_find_or_make2(node->tree, ancestors[k].c_str(), 0, NODE_FORMAT_NODE, 1);
        if (!made)
            return;  // logged by the save; the node's own save makes what it can
        nodeagent_node_free(made);
    }
}

}  // extern "C"
