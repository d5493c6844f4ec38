// Extension modules for tests, one source built in several variants (EXTMOD_* definitions):
//   right      the interface version of the daemon, a test hook, no secret operations
//   wrong      another interface version (its hooks must never be found)
//   noversion  no nodeagent_get_extension_version
//   decline    secret operations that decline
//   wrap       secret operations: RFC 3394 key wrap under a fixed test key
//   badunwrap  wraps like "wrap", but every unwrap fails
#include <string.h>

#include <openssl/evp.h>

#include "nodeagent_buf.h"
#include "nodeagent_ext.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Test key only: these modules never ship.
const unsigned char test_key[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                    0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                    0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};

[[maybe_unused]] nodeagent_buf_t *aes_wrap(const nodeagent_buf_t *in, int enc) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    unsigned char out[128];
    int n1 = 0, n2 = 0;
    bool ok = in->len + 16 <= sizeof out &&
              EVP_CipherInit_ex(ctx, EVP_aes_256_wrap(), nullptr, test_key, nullptr, enc) == 1 &&
              EVP_CipherUpdate(ctx, out, &n1, reinterpret_cast<const unsigned char *>(in->data),
                               static_cast<int>(in->len)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return nullptr;
    nodeagent_buf_t *r = nodeagent_buf_add(nullptr, out, static_cast<size_t>(n1 + n2));
    memset(out, 0, sizeof out);
    return r;
}

[[maybe_unused]] nodeagent_buf_t *wrap_key(nodeagent_secret_ops_t *, nodeagent_buf_t *key) { return aes_wrap(key, 1); }
[[maybe_unused]] nodeagent_buf_t *unwrap_key(nodeagent_secret_ops_t *, nodeagent_buf_t *wrapped) {
    return aes_wrap(wrapped, 0);
}
[[maybe_unused]] nodeagent_buf_t *fail_unwrap(nodeagent_secret_ops_t *, nodeagent_buf_t *) { return nullptr; }

}  // namespace

EXPORT const char *nodeagent_get_extension_api_version(void) {
#ifdef EXTMOD_WRONG
    return "0x000e0000";
#else
    return NODEAGENT_EXTENSION_API_VERSION;
#endif
}

#ifndef EXTMOD_NOVERSION
EXPORT const char *nodeagent_get_extension_version(void) { return EXTMOD_NAME "-1.0"; }
#endif

// Tells tests which module answered a hook lookup.
EXPORT const char *nodeagent_test_hook(void) { return EXTMOD_NAME; }

#if defined(EXTMOD_WRONG) || defined(EXTMOD_DECLINE) || defined(EXTMOD_WRAP) || defined(EXTMOD_BADUNWRAP)
EXPORT int nodeagent_secret_ops_get(nodeagent_secret_ops_t *ops) {
#if defined(EXTMOD_DECLINE)
    (void)ops;
    return 1;
#else
    ops->encrypt = wrap_key;
#if defined(EXTMOD_BADUNWRAP)
    ops->decrypt = fail_unwrap;
#else
    ops->decrypt = unwrap_key;
#endif
    return 0;
#endif
}
#endif
