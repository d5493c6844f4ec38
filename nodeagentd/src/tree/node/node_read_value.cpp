// Reading a node's value file: decryption, the value signature, and the conversion by format.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

namespace {

// Deleter for std::unique_ptr, so the cipher context is freed on every path out of the decrypting
// branch.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// Holds the first failure of a read. Each later step runs only while failed is false, so message
// and sys_errno describe the step that stopped the read. A sys_errno of 0 means the failure has no
// system error attached.
struct outcome {
    std::string message;
    int sys_errno = 0;
    bool failed = false;
    void fail(std::string m, int err = 0) {
        failed = true;
        message = std::move(m);
        sys_errno = err;
    }
};

// Accepts null. For a sensitive node the buffer is wiped before it is released, so no plaintext is
// left behind.
void free_plain(nodeagent_buf_t *b, bool sensitive) {
    if (!b)
        return;
    if (sensitive)
        nodeagent_buf_wipe(b);
    nodeagent_free_buf(b);
}

// Reads and converts the file; the value goes into the record only on success.
void read_value_file(nodeagent_node_t *node, const char *file_name, nodeagent_buf_t *key, const char *signature,
                     nodeagent_secret_ops_t *ops, int32_t *blocks, int32_t *files, outcome &out) {
    nodeagent_tree_t *tree = node->tree;
    const bool sensitive = node->flags & NODE_SENSITIVE;
    // Relative to the tree's directory descriptor, which open_node_file opens against. The
    // absolute form with tree->root is used only in messages.
    char *value_path = f_asprintf("%s/%s", node->path, file_name);
    const std::string shown = std::string("Value file ") + tree->root + "/" + skip_dot_slash(value_path);
    const std::string too_large = shown + " is larger than the limit of " + std::to_string(NODE_FILE_LIMIT) + " bytes";
    int fd = -1;
    struct stat st;
    // For the no-stat, not-regular and too-large states the descriptor is still open. The failure
    // branch below closes it.
    const node_file_state state = open_node_file(tree, value_path, &fd, &st);
    if (state != NODE_FILE_OPEN) {
        // errno is taken before any string is built, because building a message can change errno.
        int err = errno;
        if (state == NODE_FILE_MISSING || state == NODE_FILE_NO_OPEN)
            out.fail(std::string("Failed to open file ") + tree->root + "/" + value_path, err);
        else if (state == NODE_FILE_NO_STAT)
            out.fail(std::string("Failed to stat ") + value_path + "(" + std::to_string(fd) + ")", err);
        else
            out.fail(state == NODE_FILE_NOT_REGULAR ? shown + " is not a regular file" : too_large);
        if (fd >= 0)
            close(fd);
        free(value_path);
        return;
    }
    *blocks += static_cast<int32_t>(st.st_blocks);
    *files += 1;
    nodeagent_buf_t *plain = dbuf_new();
    if (!out.failed && !(node->flags & NODE_ENCRYPTED)) {
        // Returns below 0 on a read error with errno set, above 0 when the content passed
        // NODE_FILE_LIMIT, and 0 when the whole file fit.
        int rc = read_node_file(fd, plain, static_cast<size_t>(st.st_size));
        if (rc < 0) {
            int err = errno;
            out.fail(std::string("Reading ") + value_path + "(" + std::to_string(fd) + ")", err);
        } else if (rc > 0) {
            out.fail(too_large);
        }
    } else if (!out.failed) {
        std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
        // With secret ops the value is AES-256-CTR, otherwise AES-256-ECB. Either way the key must
        // be 32 bytes, and the check below refuses any other length.
        const EVP_CIPHER *cipher = ops ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
        // A null key counts as length 0, so it fails the length check instead of being
        // dereferenced.
        int key_len = key ? static_cast<int>(key->len) : 0;
        if (!ctx) {
            dump_openssl_errors(tree);
            out.fail("Allocating cipher context");
        } else if (key_len != EVP_CIPHER_get_key_length(cipher)) {
            out.fail(std::string("Decrypting node ") + node->path + " : decoded key is " + std::to_string(key_len) +
                     " bytes, need " + std::to_string(EVP_CIPHER_get_key_length(cipher)));
        } else if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<unsigned char *>(key->data),
                                      nullptr) != 1) {
            out.fail(std::string("Decrypting node ") + node->path + " : failed to initialize decipher");
        } else if (EVP_CIPHER_CTX_set_padding(ctx.get(), 1) != 1) {
            out.fail(std::string("Decrypting node ") + node->path + " : failed to set padding");
        } else {
            unsigned char in[4096];
            size_t total = 0;
            for (;;) {
                ssize_t n = read(fd, in, sizeof in);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    int err = errno;
                    out.fail(std::string("Reading ") + value_path + "(" + std::to_string(fd) + ")", err);
                    break;
                }
                if (n == 0)
                    break;
                total += static_cast<size_t>(n);
                // The limit applies to ciphertext bytes read so far. A file that grew after fstat
                // is still stopped here.
                if (total > NODE_FILE_LIMIT) {
                    out.fail(too_large);
                    break;
                }
                // EVP_DecryptUpdate may write up to n plus one block less one byte. 32 spare bytes
                // cover the 16-byte AES block.
                ensure_dbuf(plain, static_cast<size_t>(n) + 32);
                int got = 0;
                if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain->data) + plain->len, &got, in,
                                      static_cast<int>(n)) != 1) {
                    out.fail(std::string("Decrypting node ") + node->path + " : failed to decrypt a non-final block");
                    break;
                }
                plain->len += static_cast<uint32_t>(got);
            }
            // The ciphertext chunk on the stack is cleared whether the loop ended normally or by
            // failure.
            OPENSSL_cleanse(in, sizeof in);
            if (!out.failed) {
                // Room for the final block that EVP_DecryptFinal_ex may emit.
                ensure_dbuf(plain, 32);
                int got = 0;
                if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain->data) + plain->len, &got) !=
                    1) {
                    dump_openssl_errors(tree);
                    out.fail("Failed to decrypt the final block");
                } else {
                    plain->len += static_cast<uint32_t>(got);
                }
            }
        }
    }
    // Reached on every path after a successful open, so fd is closed exactly once.
    close(fd);
    // A signed node needs a signature string. The HMAC over the plaintext is computed and compared
    // only when secret ops are present. Lengths are compared first, then CRYPTO_memcmp compares in
    // constant time. The error message shows at most 128 characters of the expected signature.
    if (!out.failed && (node->flags & NODE_SIGNED)) {
        if (!signature) {
            out.fail("Signed node but no signature found");
        } else if (ops) {
            char *computed = do_hmac(plain->data, plain->len, key ? key->data : nullptr, key ? key->len : 0);
            size_t a = strlen(computed), b = strlen(signature);
            if (a != b || CRYPTO_memcmp(computed, signature, a) != 0)
                out.fail(std::string("Computed value signature ") + computed + " doesn't match expected " +
                         std::string(signature, std::min<size_t>(b, 128)));
            free(computed);
        }
    }
    if (!out.failed) {
        // The converted value is built apart from the node. The node's old value is freed and
        // replaced only after conversion succeeds, so a failed read leaves the record as it was.
        nodeagent_node_value v{};
        switch (node->format) {
        case NODE_FORMAT_BIN:
            v.bin.len = plain->len;
            // An empty value is stored as length 0 with null data.
            v.bin.data = plain->len ? static_cast<uint8_t *>(f_memdup(plain->data, plain->len)) : nullptr;
            break;
        case NODE_FORMAT_B64: {
            base64_state bs{};
            bs.target = dbuf_new();
            // The file text is decoded into a temporary buffer, copied out, and the temporary is
            // wiped when the node is sensitive.
            base64_decode_part(plain->data ? plain->data : "", plain->len, &bs, 1);
            v.bin.len = bs.target->len;
            v.bin.data = bs.target->len ? static_cast<uint8_t *>(f_memdup(bs.target->data, bs.target->len)) : nullptr;
            free_plain(bs.target, sensitive);
            break;
        }
        case NODE_FORMAT_CHR: {
            // Returns null for valid text, otherwise an allocated reason that must be freed.
            char *why = validate_node_value(plain->data, plain->len, sensitive);
            if (why) {
                out.fail(std::string("Incorrect UTF-8 value (") + why + ")");
                free(why);
            } else {
                v.chr = f_strndup(plain->data ? plain->data : "", plain->len);
            }
            break;
        }
        case NODE_FORMAT_BOOL:
            // True only when the first byte is '1'. For example "1" and "10" give true, while "0",
            // "true" and an empty file give false.
            v.b = plain->len > 0 && plain->data[0] == '1';
            break;
        case NODE_FORMAT_INT: {
            std::string text(plain->data ? plain->data : "", plain->len);
            // Copying into a std::string gives strtoll the terminating NUL that plain lacks. There
            // is no end check, so "12x" yields 12 and "abc" yields 0.
            v.i = strtoll(text.c_str(), nullptr, 10);
            break;
        }
        case NODE_FORMAT_JSON: {
            json_tokener *tok = json_tokener_new();
            if (!tok)
                NA_LOG(LOG_FATAL(15), tree, "Assertion %s failed", "tok = json_tokener_new()");
            json_object *j = json_tokener_parse_ex(tok, plain->data ? plain->data : "", static_cast<int>(plain->len));
            enum json_tokener_error err = json_tokener_get_error(tok);
            // json_tokener_continue means the input ended while a value could still go on. Feeding
            // a one-byte string of just its NUL ends the input so the tokener can decide.
            if (err == json_tokener_continue) {
                // A complete text may still wait for its end: a bare number, for one.
                j = json_tokener_parse_ex(tok, "", 1);
                err = json_tokener_get_error(tok);
            }
            // A complete value followed by unparsed bytes is refused as well, and any object
            // already built is released.
            if (err != json_tokener_success || json_tokener_get_parse_end(tok) < plain->len) {
                if (j)
                    json_object_put(j);
                j = nullptr;
                // Success with leftover bytes is reported as an unexpected-input error so that the
                // message has a reason.
                if (err == json_tokener_success)
                    err = json_tokener_error_parse_unexpected;
                out.fail(std::string("Error parsing node value: ") + json_tokener_error_desc(err));
            }
            json_tokener_free(tok);
            v.json = j;
            break;
        }
        default:
            out.fail(std::string("Node format ") + std::to_string(node->format) + " is not yet supported");
        }
        if (!out.failed) {
            nodeagent_node_free_value(node);
            node->value = v;
        }
    }
    free_plain(plain, sensitive);
    free(value_path);
}

// The value in Base64 for a log line: whole when it is short, else the excerpt_bytes around the byte
// at offset followed by their place in the value, so that no line carries more than an excerpt.
constexpr size_t excerpt_bytes = 192;
// Example with length 1000: offset 10 gives start 0 (bytes 0-192); offset 500 gives start 404
// (bytes 404-596); offset 990 gives start 894, which is clamped to 808 (bytes 808-1000).
char *value_excerpt(const char *bytes, size_t length, size_t offset) {
    if (length <= excerpt_bytes)
        return base64_encode_s(bytes, static_cast<int32_t>(length));
    size_t start = offset > excerpt_bytes / 2 ? offset - excerpt_bytes / 2 : 0;
    // length exceeds excerpt_bytes here, so the subtraction cannot wrap.
    if (start > length - excerpt_bytes)
        start = length - excerpt_bytes;
    char *part = base64_encode_s(bytes + start, static_cast<int32_t>(excerpt_bytes));
    char *text = f_asprintf("%s (bytes %zu-%zu of %zu)", part, start, start + excerpt_bytes, length);
    free(part);
    return text;
}

// Values carrying an errno are logged with strerror text and the number. An empty message is
// logged as "Unknown error".
void log_outcome(const nodeagent_tree_t *tree, const outcome &out) {
    if (out.sys_errno)
        NA_LOG(LOG_ERROR, tree, "%s - %s (%d)", out.message.c_str(), strerror(out.sys_errno), out.sys_errno);
    else
        NA_LOG(LOG_ERROR, tree, "%s", out.message.empty() ? "Unknown error" : out.message.c_str());
}

}  // namespace

extern "C" {

// Returns 0 on success, or when the format has no value file. Returns 1 for an unknown or
// unsupported format or a failed read, which is logged here.
int read_node_value(nodeagent_node_t *node, nodeagent_buf_t *key, const char *signature, nodeagent_secret_ops_t *ops,
                    int32_t *blocks, int32_t *files) {
    nodeagent_tree_t *tree = node->tree;
    // Formats outside 1 through 13 are refused before the switch.
    if (node->format < 1 || node->format > 13) {
        NA_LOG(LOG_ERROR, tree, "Unknown format : %d", static_cast<int>(node->format));
        return 1;
    }
    switch (node->format) {
    // These formats keep no value file, so there is nothing to read.
    case NODE_FORMAT_NODE:
    case NODE_FORMAT_NULL:
    case NODE_FORMAT_RAW:
        return 0;
    case NODE_FORMAT_XML:
    case NODE_FORMAT_DATE:
    case NODE_FORMAT_TIME:
    case NODE_FORMAT_FLOAT:
        NA_LOG(LOG_ERROR, tree, "Node format %u is not yet supported", node->format);
        return 1;
    default:
        break;
    }
    outcome out;
    // The value always lives in the file named "value" inside the node's directory.
    read_value_file(node, "value", key, signature, ops, blocks, files, out);
    if (!out.failed)
        return 0;
    log_outcome(tree, out);
    return 1;
}

// O_NONBLOCK keeps the open of a FIFO or device from waiting. Such a file then reports as not
// regular. On any state after a successful open, *fd stays open for the caller to close.
node_file_state open_node_file(const nodeagent_tree_t *tree, const char *rel, int *fd, struct stat *st) {
    *fd = f_openat(tree->dir_fd, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (*fd < 0)
        return errno == ENOENT ? NODE_FILE_MISSING : NODE_FILE_NO_OPEN;
    node_file_state state = NODE_FILE_OPEN;
    if (fstat(*fd, st) != 0)
        state = NODE_FILE_NO_STAT;
    else if (!S_ISREG(st->st_mode))
        state = NODE_FILE_NOT_REGULAR;
    else if (st->st_size > static_cast<off_t>(NODE_FILE_LIMIT))
        state = NODE_FILE_TOO_LARGE;
    return state;
}

// Returns -1 with errno set on a read error, 1 once more than NODE_FILE_LIMIT bytes are held, and
// 0 at end of file. Example: expected 100 reserves 101 bytes; 100 bytes arrive, the next read
// returns 0, and the result is 0.
int read_node_file(int fd, nodeagent_buf_t *buf, size_t expected) {
    // Room for the expected size and one byte more, so that the end of the file is seen without
    // growing the buffer (a grown buffer would leave a copy of a sensitive value behind).
    ensure_dbuf(buf, (expected < NODE_FILE_LIMIT ? expected : NODE_FILE_LIMIT) + 1);
    for (;;) {
        // Reached only if the file is longer than fstat reported.
        if (buf->cap == buf->len)
            ensure_dbuf(buf, 4096);  // the file grew since it was examined
        ssize_t n = read(fd, buf->data + buf->len, buf->cap - buf->len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        buf->len += static_cast<uint32_t>(n);
        // Checked after each read, so at most one read's worth of bytes passes the limit before
        // the read stops.
        if (buf->len > NODE_FILE_LIMIT)
            return 1;
    }
}

// Returns null for valid UTF-8 without C0 control characters, otherwise an allocated message. For
// a sensitive value the message gives the byte and offset but no Base64 excerpt of the content.
char *validate_node_value(const char *bytes, size_t length, int sensitive) {
    uint32_t state = UTF8_ACCEPT;
    size_t offset = 0;
    uint32_t rc = validate_utf8(&state, bytes, length, &offset);
    if (rc == UTF8_ACCEPT)
        return nullptr;
    // When the offset reaches the end of the input, there is no byte at it, and 0 is shown
    // instead.
    const unsigned char bad = offset < length ? static_cast<unsigned char>(bytes[offset]) : 0;
    char *b64 = sensitive ? nullptr : value_excerpt(bytes, length, offset);
    char *msg;
    if (rc == UTF8_REJECT)
        msg = sensitive ? f_asprintf("Non-UTF8 byte %x at %d", bad, static_cast<int>(offset))
                        : f_asprintf("Non-UTF8 byte %x at %d in %s", bad, static_cast<int>(offset), b64);
    else if (rc == UTF8_CONTROL)
        msg = sensitive ? f_asprintf("Invalid C0 char %x at %d", bad, static_cast<int>(offset))
                        : f_asprintf("Invalid C0 char %x at %d in %s", bad, static_cast<int>(offset), b64);
    else
        msg = sensitive ? f_asprintf("Unknown validation result %d", static_cast<int>(rc))
                        : f_asprintf("Unknown validation result %d for %s", static_cast<int>(rc), b64);
    // b64 is null for a sensitive value, and free accepts null.
    free(b64);
    return msg;
}

}  // extern "C"
