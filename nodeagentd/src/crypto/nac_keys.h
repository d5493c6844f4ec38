/* Keys and certificates in library-neutral records (DER), their conversions to and from the TLS
 * library, TLS client credentials for a TLS context, and the exchange with an OCSP responder. */
#ifndef NODEAGENTD_NAC_KEYS_H
#define NODEAGENTD_NAC_KEYS_H

#include <stdint.h>

#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypto/nac_cipher.h"
#include "nodeagent_http.h" /* certificate_chain_t, crypto_key_t, auth_material */
#include "tree/engine_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Conversions into new records owned by the caller. Each returns 0, or -2 when memory runs out
 * (the output is then NULL). EVP_to_key also returns -4 for a key that is neither RSA nor EC. */
int RSA_to_key(const EVP_PKEY *rsa, crypto_key_t **key_out);
int EC_to_key(const EVP_PKEY *ec, crypto_key_t **key_out);
int EVP_to_key(const EVP_PKEY *pkey, crypto_key_t **key_out);
int X509_to_cert(const X509 *x509, certificate_chain_t **link_out);

/* Opens DER PKCS#12 bytes with password (may be NULL) into the client certificate, the CA
 * certificates in bag order (NULL when there are none) and the private key. Returns 0, -4 when
 * the bytes are not PKCS#12 or the password does not open them, or a conversion's result; on
 * failure all three outputs are NULL. */
int parse_pkcs12(const nodeagent_buf_t *p12, const char *password, certificate_chain_t **certificate_out,
                 certificate_chain_t **ca_out, crypto_key_t **key_out);

/* Every certificate of a PEM file, in file order. Returns 0 with at least one link, -1 when the
 * file cannot be opened or holds no certificate, -2 when memory runs out. */
int PEM_to_chain(const char *path, certificate_chain_t **chain_out);

/* A new library stack of the chain's certificates (empty for NULL). Returns 0, -2 when the stack
 * cannot be made, -6 when a link is not a DER certificate (*stack_out is then NULL). */
int chain_to_X509(const certificate_chain_t *chain, STACK_OF(X509) **stack_out);

/* Both accept NULL. A DER key's bytes are wiped before they are freed. Exported by the client
 * library, whose users free the records it hands them. */
NODEAGENT_API void free_certificate_chain(certificate_chain_t *chain);
NODEAGENT_API void free_crypto_key(crypto_key_t *key);

/* Installs auth's client certificate with its intermediates and private key into ctx and
 * replaces ctx's trust store with auth's trust chain. `tree` serves engine keys only.
 * Returns 0, -2, -3 (the TLS library refused a certificate, key, chain or their match), -4 or -6.
 * ctx keeps its own copies; auth stays the caller's. */
int apply_x509_auth(nodeagent_tree_t *tree, SSL_CTX *ctx, const auth_material *auth);

/* Sends request to the OCSP responder at host:port (port may be NULL) and path, over TLS when
 * use_ssl is 1. Each connect and each wait for the responder gives up after 10 seconds.
 * Returns the response (the caller frees it with OCSP_RESPONSE_free) or NULL, with the reason
 * logged. */
OCSP_RESPONSE *process_responder(OCSP_REQUEST *request, const char *host, const char *path, const char *port,
                                 int use_ssl);

/* Loads a private key through an OpenSSL engine under the tree's engine lock; provided by the
 * tree module. NULL when the engine or the key cannot be loaded. */
EVP_PKEY *load_key_from_engine(nodeagent_tree_t *tree, const char *engine_id, const char *key_id,
                               key_password_source_t *password);

#ifdef __cplusplus
}
#endif

#endif
