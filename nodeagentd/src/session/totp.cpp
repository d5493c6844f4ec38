/*
 * Computes the current six-digit time-based password. The wall-clock time in 30-second steps
 * becomes an 8-byte counter, which is keyed with HMAC-SHA-512 and then cut down by the standard
 * dynamic truncation.
 */
#include "session/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdio.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/timeutil.h"

namespace {
constexpr int totp_digits = 6;
constexpr uint64_t totp_step_ms = 30000;
}  // namespace

extern "C" char *calc_totp(const void *key, size_t key_length) {
    uint64_t step = static_cast<uint64_t>(epoch_millis()) / totp_step_ms;
    if (debug)
        NA_LOG(LOG_DEBUG, nullptr, "time is %llu", static_cast<unsigned long long>(step));
    unsigned char counter[8];
    // Most significant byte first: step 258 gives counter bytes 00 00 00 00 00 00 01 02.
    for (int i = 7; i >= 0; --i) {
        counter[i] = static_cast<unsigned char>(step & 0xff);
        step >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha512(), key_length ? key : &empty, static_cast<int>(key_length), counter, sizeof counter, digest,
              &digest_len) ||
        digest_len < 20) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "failure allocating HMAC context");
        return nullptr;
    }
    // The offset is 0 to 15, so the bytes read end by index 18. The length check of 20 keeps them
    // inside the digest.
    unsigned offset = digest[digest_len - 1] & 0x0f;
    uint32_t code = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                    (static_cast<uint32_t>(digest[offset + 2]) << 8) | static_cast<uint32_t>(digest[offset + 3]);
    OPENSSL_cleanse(digest, sizeof digest);
    // Zero-padded to six digits: code 42 becomes "000042".
    return f_asprintf("%0*u", totp_digits, code % 1000000u);
}
