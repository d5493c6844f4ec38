/* Cipher and digest services of the daemon: library set-up, the download cipher
 * ("AES/CTR/NoPadding") with in-place file decryption and SHA-256, OpenSSL error texts and
 * random numbers. */
#ifndef NODEAGENTD_NAC_CIPHER_H
#define NODEAGENTD_NAC_CIPHER_H

#include <stdint.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crypto/crypto_deps.h"
#include "nodeagent_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the crypto functions. Only two carry names:
 *   0 success, -1 missing file or nothing usable in it, -2 out of memory (reported, not fatal),
 *  -3 input/output failure, -4 invalid input or cryptographic failure, -5 internal inconsistency,
 *  -6 a certificate that does not parse. */
#define QM7_DME_OK 0
#define QM7_DME_INTERNAL (-5)

/* Digest sizes in bytes as the library reports them (32 and 64); set when the program loads. */
extern int sha256_size;
extern int sha512_size;

/* The library's identifier of the certificate extension "1.3.6.1.4.1.61827.1.1" (qm7_auth) that
 * lists what a signer may sign; registered when the program loads. */
int nac_auth_list_nid(void);

#define NAC_CT_AES 1

typedef struct nac_cipher {
    int type;       /* NAC_CT_AES */
    int block_size; /* of the cipher context; 1 in counter mode */
    EVP_CIPHER_CTX *aes;
} nac_cipher_t;

/* Sets up the library's thread callbacks and the static reader-writer locks, once; called by the
 * worker start-up with the number of task workers (0 included). OpenSSL 3 locks by itself and
 * no longer calls these callbacks; they keep the lock rules for a library that does. */
void init_cryptos(int worker_count);

/* The callbacks that init_cryptos offers the library (mode bits: 1 lock, 2 unlock, 4 read,
 * 8 write). An invalid mode or a failing lock call ends the process. */
struct CRYPTO_dynlock_value;
void nac_locking_callback(int mode, int n, const char *file, int line);
unsigned long nac_thread_id(void);
struct CRYPTO_dynlock_value *nac_dynlock_create(const char *file, int line);
void nac_dynlock_lock(int mode, struct CRYPTO_dynlock_value *lock, const char *file, int line);
void nac_dynlock_destroy(struct CRYPTO_dynlock_value *lock, const char *file, int line);

/* A new text: the formatted message, a newline and the library's queued error lines (the queue
 * is emptied). Never NULL; the caller frees it. */
char *f_asprintf_with_ssl(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Makes a decryption context for `method` (only "AES/CTR/NoPadding", letter case matters) with
 * the raw key in `key` (16, 24 or 32 bytes); the counter block starts at zero.
 * *cipher_out receives the context (owned by the caller, free with nac_cipher_free) or NULL;
 * *message_out (may be NULL) is cleared first and receives an update message on failure.
 * Returns 0, -2 (out of memory) or -4 (bad method, bad key size, library failure). */
int nac_cipher_new(const char *method, const nodeagent_buf_t *key, nac_cipher_t **cipher_out,
                   update_message_t **message_out);

/* Decrypts in_length bytes into out (room for in_length plus one block) and stores the number
 * of bytes written in *out_length; in_length 0 finalises the cipher. Returns 0 or -4. */
int nac_cipher_decrypt_data(nac_cipher_t *cipher, uint8_t *out, int *out_length, const uint8_t *in,
                            int in_length, update_message_t **message_out);

/* Decrypts the file at path in place (cipher given) or only hashes it (cipher NULL), computing
 * SHA-256 over the first `length` bytes of the plaintext (all of it when length < 0) into
 * sha256_out (32 bytes, may be NULL). With a cipher and length >= 0 the file is cut to length
 * bytes (the length is 64-bit: `long` is 32-bit on some targets). A run that fails once the file is open with a cipher leaves the file empty: never half
 * plaintext. *io_failed (may be NULL) is set to 1 when writing or cutting the file failed.
 * Returns 0, -1 (no such file), -3 (input/output), -4 (decryption) or -5 (internal). */
int nac_cipher_decrypt_file(nac_cipher_t *cipher, uint8_t *sha256_out, const char *path, int64_t length,
                            int *io_failed, update_message_t **message_out);

/* Frees the context; NULL is ignored. */
void nac_cipher_free(nac_cipher_t *cipher);

/* random_bytes, make_rand_value with rand_state_t, and make_bn: nodeagent_helpers.h. */

#ifdef __cplusplus
}
#endif

#endif
