// Cipher and digest services: library set-up at load time, thread callbacks, the download cipher
// with in-place decryption of a file, OpenSSL error texts and random numbers.
#include "crypto/nac_cipher.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "crypto/nac_ossl.hpp"

// Zero until the load-time initialiser below has run, since globals start zeroed; code running in
// another file's static initialiser may still see 0.
int sha256_size;
int sha512_size;

namespace {

// Bytes read per pass of nac_cipher_decrypt_file; its output buffer is this plus one cipher block,
// the room nac_cipher_decrypt_data needs.
constexpr size_t chunk_size = 16384;

// Mode bits of the library's lock callbacks.
constexpr int lock_bit = 1;
constexpr int unlock_bit = 2;
constexpr int read_bit = 4;
constexpr int write_bit = 8;

int auth_list_nid;
EVP_MD *sha256_md;
// Chosen by key size in nac_cipher_new: 16 bytes pick [0], 24 pick [1], 32 pick [2].
const EVP_CIPHER *aes_ctr[3];  // 128, 192, 256 bits

// Built by make_static_locks; static_lock_count is stored only after every lock is initialised, so
// nac_locking_callback rejects every index before init_cryptos.
pthread_rwlock_t *static_locks;
int static_lock_count;

struct crypto_module_init {
    // Runs as this file's static object is constructed. It loads ciphers and digests without
    // reading the library's config file, caches the algorithms it fetches, registers the qm7_auth
    // object and ends the process when the random generator is not ready.
    crypto_module_init() {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        sha512_size = EVP_MD_get_size(EVP_sha512());
        sha256_size = EVP_MD_get_size(EVP_sha256());
        // Fetched once: an implicit fetch on every context set-up costs a lock and a lookup.
        sha256_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        aes_ctr[0] = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
        aes_ctr[1] = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
        aes_ctr[2] = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        // Looking the short name up first avoids creating the object a second time when it is
        // already known; if OBJ_create fails, NID_undef is what nac_auth_list_nid returns.
        auth_list_nid = OBJ_sn2nid("qm7_auth");
        if (auth_list_nid == NID_undef)
            auth_list_nid = OBJ_create("1.3.6.1.4.1.61827.1.1", "qm7_auth", "QM7 auth list");
        // Once this check passes, random_bytes and make_rand_value can rely on seeded output.
        if (RAND_status() != 1)
            NAC_FATAL(16, "Assertion %s failed", "RAND_status() == 1");
    }
};
const crypto_module_init crypto_module_init_instance;

// The lock bit is checked before the unlock bit, and within a lock a read request wins over write.
// A nonzero result from the pthread call ends the process, logging the call's text and the error
// text.
void apply_lock_mode(int mode, pthread_rwlock_t *lock) {
    int rc;
    const char *call;
    if (mode & lock_bit) {
        if (mode & read_bit) {
            call = "pthread_rwlock_rdlock(lock)";
            rc = pthread_rwlock_rdlock(lock);
        } else if (mode & write_bit) {
            call = "pthread_rwlock_wrlock(lock)";
            rc = pthread_rwlock_wrlock(lock);
        } else {
            rats(4, "Invalid lock mode %x\n", mode);
        }
    } else if (mode & unlock_bit) {
        call = "pthread_rwlock_unlock(lock)";
        rc = pthread_rwlock_unlock(lock);
    } else {
        rats(4, "Invalid lock mode %x\n", mode);
    }
    if (rc != 0)
        NAC_FATAL(44, "%s - %s (%d)", call, strerror(rc), rc);
}

// Reached only through call_once in init_cryptos, so the array is built once even when several
// threads start up together.
void make_static_locks() {
    int count = CRYPTO_num_locks();
    static_locks = static_cast<pthread_rwlock_t *>(f_malloc(sizeof(pthread_rwlock_t) * size_t(count)));
    for (int i = 0; i < count; i++) {
        int rc = pthread_rwlock_init(&static_locks[i], nullptr);
        if (rc != 0)
            NAC_FATAL(44, "%s - %s (%d)", "pthread_rwlock_init(&static_locks[i], 0)", strerror(rc), rc);
    }
    static_lock_count = count;
}

// An update message goes to the caller when it asked for one, else into the log.
void hand_message(update_message_t **message_out, update_message_t *message) {
    // The caller receives only the first message of a call, because the slot must still be empty;
    // any later message is logged as an error and freed here.
    if (message_out && !*message_out) {
        *message_out = message;
        return;
    }
    NAC_ERR("%s", message->text);
    free_update_message(message);
}

void decryption_failed(update_message_t **message_out, const char *text) {
    // Kind 54 is the update message for every decryption-side failure in this file.
    hand_message(message_out, make_update_message(54, text));
}

// Together with fd_closer, this lets every early return in nac_cipher_decrypt_file release the
// buffers and close the descriptor; -1 means there is nothing to close.
struct free_deleter {
    void operator()(void *p) const noexcept { free(p); }
};

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

extern "C" {

// NID_undef when registration at load time failed.
int nac_auth_list_nid(void) { return auth_list_nid; }

// The library handles only pointers to this type, so its layout is defined here.
struct CRYPTO_dynlock_value {
    pthread_rwlock_t rwlock;
};

void nac_locking_callback(int mode, int n, const char *, int) {
    // static_lock_count is 0 until init_cryptos has run, so a callback arriving earlier ends the
    // process instead of touching an unbuilt array.
    if (n < 0 || n >= static_lock_count)
        NAC_FATAL(16, "Assertion %s failed", "n >= 0 && n < static_lock_count");
    apply_lock_mode(mode, &static_locks[n]);
}

unsigned long nac_thread_id(void) { return static_cast<unsigned long>(pthread_self()); }

struct CRYPTO_dynlock_value *nac_dynlock_create(const char *, int) {
    // Allocated with f_malloc and released with free in nac_dynlock_destroy; a failing init ends
    // the process.
    auto *lock = static_cast<CRYPTO_dynlock_value *>(f_malloc(sizeof(CRYPTO_dynlock_value)));
    int rc = pthread_rwlock_init(&lock->rwlock, nullptr);
    if (rc != 0)
        NAC_FATAL(44, "%s - %s (%d)", "pthread_rwlock_init(&lock->rwlock, 0)", strerror(rc), rc);
    return lock;
}

void nac_dynlock_lock(int mode, struct CRYPTO_dynlock_value *lock, const char *, int) {
    apply_lock_mode(mode, &lock->rwlock);
}

void nac_dynlock_destroy(struct CRYPTO_dynlock_value *lock, const char *, int) {
    pthread_rwlock_destroy(&lock->rwlock);
    free(lock);
}

void init_cryptos(int worker_count) {
    // The report-queue workers use TLS beside the task thread, so the locks exist whatever the
    // number of task workers. OpenSSL 3 no longer takes callbacks (its set-up calls are empty),
    // so nothing is handed to it here.
    (void)worker_count;
    // call_once makes repeated or concurrent calls build the lock array only once.
    static std::once_flag once;
    std::call_once(once, make_static_locks);
}

char *f_asprintf_with_ssl(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *message = f_vasprintf(format, args);
    va_end(args);
    // ERR_print_errors drains this thread's error queue into the memory BIO; the zero byte written
    // next ends that data as a C string. With an empty queue the result is "message\n".
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem)
        rats(15, "out of memory in asprintf()\n");
    ERR_print_errors(mem);
    BIO_write(mem, "", 1);
    char *queue = nullptr;
    BIO_get_mem_data(mem, &queue);
    char *text = f_asprintf("%s\n%s", message, queue ? queue : "");
    BIO_free(mem);
    free(message);
    return text;
}

int nac_cipher_new(const char *method, const nodeagent_buf_t *key, nac_cipher_t **cipher_out,
                   update_message_t **message_out) {
    *cipher_out = nullptr;
    if (message_out)
        *message_out = nullptr;
    // calloc leaves aes NULL, and the nac_cipher_free deleter frees the record and any library
    // context on every error return; release() hands over ownership only on success.
    std::unique_ptr<nac_cipher_t, nac::c_deleter<nac_cipher_free>> cipher(static_cast<nac_cipher_t *>(calloc(1, sizeof(nac_cipher_t))));
    if (!cipher) {
        NAC_TRACE("Could not allocate %zu more bytes", sizeof(nac_cipher_t));
        return -2;
    }
    // Compared exactly, so "aes/ctr/nopadding" is rejected with -4.
    if (strcmp(method, "AES/CTR/NoPadding") != 0) {
        char *text = f_asprintf("Invalid encryption method %s", method);
        NAC_ERR("%s", text);
        decryption_failed(message_out, text);
        free(text);
        return -4;
    }
    cipher->type = NAC_CT_AES;
    cipher->aes = EVP_CIPHER_CTX_new();
    if (!cipher->aes) {
        NAC_TRACE("Could not allocate memory in %s", "context->aes = EVP_CIPHER_CTX_new()");
        return -2;
    }
    // A NULL key counts as length 0 and fails below as "Invalid key size 0", before key->data is
    // ever read.
    size_t key_length = key ? key->len : 0;
    NAC_TRACE("AES key length : %zu", key_length);
    // Example: a 24-byte key selects AES-192-CTR, while a 20-byte key selects nothing and returns
    // -4.
    const EVP_CIPHER *kind = key_length == 16 ? aes_ctr[0] : key_length == 24 ? aes_ctr[1] : key_length == 32 ? aes_ctr[2] : nullptr;
    if (!kind) {
        char *text = f_asprintf("Invalid key size %d", int(key_length));
        NAC_ERR("%s", text);
        decryption_failed(message_out, text);
        free(text);
        return -4;
    }
    // EVP_MAX_IV_LENGTH covers the 16-byte AES counter block.
    uint8_t iv[EVP_MAX_IV_LENGTH] = {};
    const char *failure = nullptr;
    if (EVP_DecryptInit_ex(cipher->aes, kind, nullptr, reinterpret_cast<const unsigned char *>(key->data), iv) != 1)
        failure = "Failed to initialize cipher";
    else if (EVP_CIPHER_CTX_set_padding(cipher->aes, 0) != 1)
        failure = "Failed to disable padding";
    if (failure) {
        char *text = f_asprintf_with_ssl("%s", failure);
        NAC_ERR("%s", text);
        decryption_failed(message_out, text);
        free(text);
        return -4;
    }
    // Callers size output buffers as input length plus this value.
    cipher->block_size = EVP_CIPHER_CTX_get_block_size(cipher->aes);
    *cipher_out = cipher.release();
    return 0;
}

int nac_cipher_decrypt_data(nac_cipher_t *cipher, uint8_t *out, int *out_length, const uint8_t *in, int in_length,
                            update_message_t **message_out) {
    if (cipher->type != NAC_CT_AES)
        NAC_FATAL(16, "Assertion %s failed", "ctx->type == NAC_CT_AES");
    // A zero in_length always finalises, so an empty chunk cannot be passed as data; decrypt_file
    // never does so, because it stops reading at end of file.
    int ok = in_length == 0 ? EVP_DecryptFinal_ex(cipher->aes, out, out_length)
                            : EVP_DecryptUpdate(cipher->aes, out, out_length, in, in_length);
    if (ok == 1)
        return 0;
    char *text = f_asprintf_with_ssl("Failed to update encrypting cipher with %d more bytes", in_length);
    // With a message slot the first failure goes to the caller; without one the text is only
    // logged.
    if (message_out)
        decryption_failed(message_out, text);
    else
        NAC_ERR("%s", text);
    free(text);
    return -4;
}

void nac_cipher_free(nac_cipher_t *cipher) {
    if (!cipher)
        return;
    EVP_CIPHER_CTX_free(cipher->aes);
    free(cipher);
}

// The file is decrypted in place. Each pass reads a chunk at read_at, decrypts it and writes the
// plaintext back at write_at on the same descriptor, so plaintext overwrites ciphertext that has
// already been read.
int nac_cipher_decrypt_file(nac_cipher_t *cipher, uint8_t *sha256_out, const char *path, int64_t length, int *io_failed,
                            update_message_t **message_out) {
    if (message_out)
        *message_out = nullptr;
    auto io_message = [&](const char *operation, int err) {
        // Kind 49 carries the path, the operation name, errno and its text.
        hand_message(message_out, make_update_message(49, path, operation, err, strerror(err)));
    };
    nac::md_ctx_ptr sha;
    // Without sha256_out no context exists and hash() returns at once.
    if (sha256_out) {
        sha.reset(EVP_MD_CTX_new());
        if (!sha || EVP_DigestInit_ex(sha.get(), sha256_md, nullptr) != 1) {
            char *text = f_asprintf_with_ssl("SHA256_Init() failed");
            NAC_ERR("%s", text);
            hand_message(message_out, make_update_message(50, path, text));
            free(text);
            return -3;
        }
    }

    fd_closer file;
    // Read-write only when decrypting, since the plaintext is written back into the same file.
    file.fd = f_open(path, (cipher ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (file.fd < 0) {
        int err = errno;
        io_message("open", err);
        // A missing file returns -1, any other open failure -3; both report a message.
        if (err == ENOENT) {
            NAC_ERR("%s is false: Opening file %s", "errno == ENOENT", path);
            return -1;
        }
        NAC_ERR("Failed to open %s - %s (%d)", path, strerror(err), err);
        return -3;
    }

    std::unique_ptr<uint8_t, free_deleter> in(static_cast<uint8_t *>(f_malloc(chunk_size)));
    std::unique_ptr<uint8_t, free_deleter> out;
    off_t read_at = 0;
    off_t write_at = 0;
    long long plain_seen = 0;  // plaintext bytes produced so far, for the declared-length cut
    int rc = 0;

    // Hashes only the first `length` plaintext bytes. Example: length 100, plain_seen 90, n 16
    // gives room 10, so 10 bytes are hashed. A later call gets room 0 and hashes nothing, but
    // plain_seen still advances.
    auto hash = [&](const uint8_t *bytes, size_t n) {
        if (!sha)
            return;
        size_t take = n;
        if (length >= 0) {
            long long room = std::max(0LL, static_cast<long long>(length) - plain_seen);
            take = static_cast<size_t>(std::min<long long>(room, static_cast<long long>(n)));
        }
        if (take)
            EVP_DigestUpdate(sha.get(), bytes, take);
        plain_seen += static_cast<long long>(n);
    };
    auto write_plain = [&](const uint8_t *bytes, int n) -> int {
        // A count of zero or less writes nothing; a failed write sets *io_failed and yields -3.
        if (n <= 0)
            return 0;
        if (write_full_at(file.fd, bytes, size_t(n), &write_at) != 0) {
            int err = errno;
            if (io_failed)
                *io_failed = 1;
            io_message("write", err);
            return -3;
        }
        return 0;
    };

    for (;;) {
        // The position is reset to read_at on every pass, so reading continues where the last
        // chunk ended even though writes share the descriptor.
        if (lseek(file.fd, read_at, SEEK_SET) == static_cast<off_t>(-1)) {
            int err = errno;
            io_message("seek", err);
            NAC_ERR("Seeking to %lld - %s (%d)", static_cast<long long>(read_at), strerror(err), err);
            rc = -3;
            break;
        }
        ssize_t got;
        // Retries reads interrupted by a signal.
        do
            got = read(file.fd, in.get(), chunk_size);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            int err = errno;
            io_message("read", err);
            NAC_ERR("Failed to read from %s - %s (%d)", path, strerror(err), err);
            rc = -3;
            break;
        }
        if (got == 0)
            break;
        read_at += got;
        // Without a cipher the raw bytes are hashed.
        if (!cipher) {
            hash(in.get(), size_t(got));
            continue;
        }
        if (!out)
            out.reset(static_cast<uint8_t *>(f_malloc(chunk_size + size_t(cipher->block_size))));
        int produced = 0;
        if (nac_cipher_decrypt_data(cipher, out.get(), &produced, in.get(), int(got), message_out) != 0) {
            NAC_ERR("Decryption failed");
            rc = -4;
            break;
        }
        if ((rc = write_plain(out.get(), produced)) != 0)
            break;
        // Plaintext must never overwrite ciphertext that has not yet been read. In counter mode
        // produced equals got, so write_at matches read_at after each pass; a larger value gives
        // -5.
        if (write_at > read_at) {
            char *text = f_asprintf("Writing decrypted file jumped over unread data : %lld > %lld",
                                    static_cast<long long>(write_at), static_cast<long long>(read_at));
            decryption_failed(message_out, text);
            free(text);
            NAC_TRACE("%s is not OK", "QM7_DME_INTERNAL");
            rc = QM7_DME_INTERNAL;
            break;
        }
        // Hashed only after a successful write, so the digest covers what the file holds.
        hash(out.get(), size_t(produced));
    }

    // Without a cipher the file was only hashed and stays as it is.
    if (cipher) {
        // Finalisation runs only after a clean loop, and its bytes (none in counter mode) are
        // written and hashed like the others.
        if (rc == 0) {
            if (!out)
                out.reset(static_cast<uint8_t *>(f_malloc(chunk_size + size_t(cipher->block_size))));
            int produced = 0;
            if (nac_cipher_decrypt_data(cipher, out.get(), &produced, nullptr, 0, message_out) != 0) {
                NAC_ERR("Final decryption failed");
                rc = -4;
            } else if ((rc = write_plain(out.get(), produced)) == 0) {
                hash(out.get(), size_t(produced));
            }
        }
        NAC_TRACE("Declared binary length : %lld", static_cast<long long>(length));
        // A failed run must not leave half plaintext behind for a later resume to build on.
        off_t cut = rc != 0 ? 0 : static_cast<off_t>(length);
        // On success a negative length leaves the size as it is. Example: length 1000 with 1024
        // decrypted bytes cuts the file to 1000.
        if (rc != 0 || length >= 0) {
            if (ftruncate(file.fd, cut) != 0) {
                int err = errno;
                if (io_failed)
                    *io_failed = 1;
                NAC_ERR("Failed to to truncate file to %lld - %s (%d)", static_cast<long long>(cut), strerror(err), err);
                // After a failed run the earlier code is kept; only a successful run turns into -3
                // with a message.
                if (rc == 0) {
                    io_message("ftruncate", err);
                    rc = -3;
                }
            }
        }
    }
    // On failure the digest is not finalised and sha256_out is left untouched.
    if (rc != 0) {
        NAC_ERR("Error re-processing downloaded file");
        return rc;
    }
    if (sha) {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(sha.get(), sha256_out, &size) != 1) {
            char *text = f_asprintf_with_ssl("SHA256_Final() failed");
            hand_message(message_out, make_update_message(50, path, text));
            NAC_ERR("%s", text);
            free(text);
            return -3;
        }
    }
    return 0;
}

int random_bytes(void *buffer, int n) {
    // A count of zero or less leaves the buffer unchanged and reports success (1); otherwise
    // RAND_bytes' 1 or 0 is returned.
    if (n <= 0)
        return 1;
    return RAND_bytes(static_cast<unsigned char *>(buffer), n);
}

// Rejection sampling. It draws as many bits as n-1 needs from a 32-bit pool kept in state across
// calls, and redraws when the value exceeds max, so every value from 0 to n-1 is equally likely.
// Example n=6: max 5, 3 bits, so 6 and 7 are redrawn. n=0 wraps max to 0xFFFFFFFF and takes 32
// bits.
uint32_t make_rand_value(rand_state_t *state, uint32_t n) {
    uint32_t max = n - 1;
    int bits = max == 0 ? 1 : 32 - __builtin_clz(max);
    for (;;) {
        uint64_t value = 0;
        int need = bits;
        while (need > 0) {
            if (state->bits_left == 0) {
                uint8_t fresh[4];
                if (RAND_bytes(fresh, sizeof fresh) != 1)
                    NAC_FATAL(16, "Assertion %s failed", "RAND_bytes(fresh, 4) == 1");
                state->pool = uint32_t(fresh[0]) | uint32_t(fresh[1]) << 8 | uint32_t(fresh[2]) << 16 |
                              uint32_t(fresh[3]) << 24;
                state->bits_left = 32;
            }
            int take = std::min(need, state->bits_left);
            uint64_t pool = state->pool;
            // Bits come from the low end of the pool; when the pool runs out partway, the bits
            // from a fresh pool are appended below those already taken.
            value = value << take | (pool & ((uint64_t(1) << take) - 1));
            state->pool = uint32_t(pool >> take);
            state->bits_left -= take;
            need -= take;
        }
        if (value <= max)
            return uint32_t(value);
    }
}

// Reads a signed integer 1, 2, 4 or 8 bytes wide in host byte order (memcpy avoids alignment
// needs) and fills the BIGNUM from its signed hex text.
void make_bn(BIGNUM *bn, int width, const void *value) {
    int64_t number;
    switch (width) {
    case 1: number = *static_cast<const int8_t *>(value); break;
    case 2: { int16_t v; memcpy(&v, value, 2); number = v; break; }
    case 4: { int32_t v; memcpy(&v, value, 4); number = v; break; }
    case 8: memcpy(&number, value, 8); break;
    default: rats(4, "Request to intake a number %d bytes wide\n", width);
    }
    // The magnitude is computed as an unsigned two's-complement negation, so INT64_MIN gives
    // 8000000000000000 without overflow. Example: -255 becomes "-ff"; 24 bytes hold the sign, 16
    // digits and the terminator.
    uint64_t magnitude = number < 0 ? ~static_cast<uint64_t>(number) + 1 : static_cast<uint64_t>(number);
    char text[24];
    snprintf(text, sizeof text, "%s%" PRIx64, number < 0 ? "-" : "", magnitude);
    BN_hex2bn(&bn, text);
}

}  // extern "C"
