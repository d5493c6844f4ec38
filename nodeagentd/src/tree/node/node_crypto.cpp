// Keys and signatures of encrypted and signed nodes: node keys, the RFC 3394 wrap under the
// key-encryption key (when no extension module supplies secret operations), HMAC-SHA256 value and
// descriptor signatures over the exclusive canonical form of the descriptor.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/c14n.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/log.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

#ifndef NODEAGENT_DEFAULT_KEK_FILE
// Used when NODEAGENT_KEK_FILE is unset or empty (see kek_file_name).
#define NODEAGENT_DEFAULT_KEK_FILE "/etc/nodeagent/kek.bin"
#endif

namespace {

// The AES-256 key size; load_kek takes a key file only if it is exactly this many bytes.
constexpr size_t kek_length = 32;

// Lets kek_cipher hold its cipher context in a unique_ptr, so the context is freed on every return
// path.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// Guards kek and kek_loaded; load_kek runs under it, and kek_cipher and kek_forget take it.
std::mutex kek_mutex;
unsigned char kek[kek_length];
bool kek_loaded = false;

const char *kek_file_name() {
    const char *env = getenv("NODEAGENT_KEK_FILE");
    return env && *env ? env : NODEAGENT_DEFAULT_KEK_FILE;
}

// Reads the key-encryption key once it is usable: a regular file of exactly 32 bytes, owned by the
// daemon's user and closed to group and others. Called with kek_mutex held.
bool load_kek(const nodeagent_tree_t *tree) {
    // Once a key is loaded, the file is not read again until kek_forget clears the flag.
    if (kek_loaded)
        return true;
    const char *file = kek_file_name();
    // With O_NOFOLLOW, a symbolic link as the last component makes the open fail, and that is
    // logged as a file that cannot be opened.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, tree, "No key-encryption key: can not open %s - %s (%d)", file, strerror(err), err);
        return false;
    }
    struct stat st;
    const char *why = nullptr;
    // The checks run in order, and only the first one that fails is named in the log.
    if (fstat(fd, &st) != 0)
        why = "can not examine it";
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid())
        why = "not owned by the daemon's user";
    else if (st.st_mode & 077)
        why = "readable or writable by group or others";
    else if (st.st_size != static_cast<off_t>(kek_length))
        why = "not exactly 32 bytes long";
    unsigned char buf[kek_length];
    if (!why) {
        size_t got = 0;
        // Retries on EINTR and stops at end of file or on an error, so a file that shrank after
        // fstat ends as a short read.
        while (got < kek_length) {
            ssize_t n = read(fd, buf + got, kek_length - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != kek_length)
            why = "short read";
    }
    close(fd);
    if (why) {
        // The buffer may hold some key bytes even when loading fails, so it is wiped on both
        // paths.
        OPENSSL_cleanse(buf, sizeof buf);
        NA_LOG(LOG_ERROR, tree, "No key-encryption key: %s is %s", file, why);
        return false;
    }
    // kek is written only after every check and the full read have passed.
    memcpy(kek, buf, kek_length);
    OPENSSL_cleanse(buf, sizeof buf);
    kek_loaded = true;
    return true;
}

nodeagent_buf_t *kek_cipher(const nodeagent_tree_t *tree, const nodeagent_buf_t *in, bool wrap) {
    std::lock_guard<std::mutex> g(kek_mutex);
    if (!load_kek(tree))
        return nullptr;
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return nullptr;
    // OpenSSL refuses the AES key-wrap ciphers on a context without this flag.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    nodeagent_buf_t *out = dbuf_new();
    // Wrapping adds 8 bytes, so a 32-byte node key becomes 40 bytes; in->len + 16 leaves room for
    // the output in both directions.
    ensure_dbuf(out, in->len + 16);
    int n1 = 0, n2 = 0;
    // The last argument picks the direction: 1 wraps and 0 unwraps. Unwrapping fails its integrity
    // check under a wrong key or on altered input.
    bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek, nullptr, wrap ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out->data), &n1,
                               reinterpret_cast<const unsigned char *>(in->data), static_cast<int>(in->len)) == 1 &&
              n1 >= 0 &&
              EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out->data) + n1, &n2) == 1;
    if (!ok) {
        dump_openssl_errors(tree);
        // The output may hold partly unwrapped key material, so it is wiped before it is freed.
        nodeagent_buf_wipe(out);
        nodeagent_free_buf(out);
        NA_LOG(LOG_ERROR, tree, "%s", wrap ? "Wrapping node key failed" : "Unwrapping node key failed");
        return nullptr;
    }
    out->len = static_cast<uint32_t>(n1 + n2);
    return out;
}

}  // namespace

extern "C" {

// Returns the HMAC-SHA256 of data under key in base64. Null data is replaced by a one-byte buffer,
// so the MAC is taken over length bytes of it. Any failure is fatal.
char *do_hmac(const void *data, size_t length, const void *key, size_t key_length) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t md_len = 0;
    static const unsigned char empty = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, key_length,
                   data ? static_cast<const unsigned char *>(data) : &empty, length, md, sizeof md, &md_len))
        NA_LOG(LOG_FATAL(27), nullptr, "HMAC computation failed");
    return base64_encode_s(md, static_cast<int32_t>(md_len));
}

// Exactly one of existing and sign_to must be given. With sign_to it stores a new signature that
// the caller must free and returns 0. With existing it returns 0 on a match and 1 otherwise.
int xml_signature(xmlDocPtr doc, const char *existing, const nodeagent_buf_t *key, char **sign_to) {
    xmlChar *c14n = nullptr;
    int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &c14n);
    if (n <= 0 || !c14n)
        NA_LOG(LOG_FATAL(7), nullptr, "Canonicalising node descriptor failed");
    char *sig = do_hmac(c14n, strlen(reinterpret_cast<char *>(c14n)), key->data, key->len);
    xmlFree(c14n);
    if ((existing && sign_to) || (!existing && !sign_to))
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "(existing == NULL) != (sign_to == NULL)");
    if (sign_to) {
        *sign_to = sig;
        return 0;
    }
    size_t a = strlen(sig), b = strlen(existing);
    // The lengths are compared first because CRYPTO_memcmp compares a fixed count of bytes, taking
    // the same time whatever those bytes hold.
    int rc = a == b && CRYPTO_memcmp(sig, existing, a) == 0 ? 0 : 1;
    free(sig);
    return rc;
}

// Returns 32 random bytes, or null if the random generator fails.
nodeagent_buf_t *new_node_key(void) {
    nodeagent_buf_t *k = dbuf_new();
    ensure_dbuf(k, 32);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(k->data), 32) != 1) {
        nodeagent_free_buf(k);
        return nullptr;
    }
    k->len = 32;
    return k;
}

nodeagent_buf_t *kek_wrap(const nodeagent_tree_t *tree, const nodeagent_buf_t *key) { return kek_cipher(tree, key, true); }

nodeagent_buf_t *kek_unwrap(const nodeagent_tree_t *tree, const nodeagent_buf_t *wrapped) {
    return kek_cipher(tree, wrapped, false);
}

// Wipes the key; the next kek_wrap or kek_unwrap loads it from the file again.
void kek_forget(void) {
    std::lock_guard<std::mutex> g(kek_mutex);
    OPENSSL_cleanse(kek, sizeof kek);
    kek_loaded = false;
}

}  // extern "C"
