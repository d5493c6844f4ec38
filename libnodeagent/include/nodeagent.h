/* libnodeagent: the daemon's package handling for a host program that does not run the daemon.
 *
 * Seven entry points: two version texts, in-place decryption of a downloaded binary, verification of
 * a signed update archive, parsing of PKCS#12 credentials, and one ranged HTTP(S) download into the
 * caller's callback with its release. The entry points keep no state between calls; calls on
 * different handles and files may run on different threads. Beside them the library exports the
 * daemon's node, tree, buffer, header and message functions (nodeagent_node.h, nodeagent_buf.h,
 * nodeagent_http.h, nodeagent_message.h) and the helpers of nodeagent_helpers.h.
 *
 * Result codes: 0 success, -1 a missing file or nothing usable in it, -2 out of memory, -3 an input
 * or output failure, -4 bad input or a cryptographic failure, -5 an internal inconsistency, -6 a
 * certificate that does not convert; a download's result may also carry the HTTP layer's codes
 * (nodeagent_http.h) or the caller's own before_transfer/on_data result.
 *
 * Fatal conditions (memory exhausted) end the process, as in the daemon. */
#ifndef NODEAGENT_H
#define NODEAGENT_H

#include <stdint.h>

#include "nodeagent_api.h"
#include "nodeagent_buf.h"
#include "nodeagent_helpers.h"
#include "nodeagent_http.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http_input;
typedef struct nodeagent_download_handle nodeagent_download_handle;

/* One download as the caller describes it. The library only reads it; it must stay valid until the
 * handle is released. */
typedef struct nodeagent_download_request {
    const char *url;
    uint64_t connect_timeout_ms;    /* 0: the HTTP layer's default */
    uint64_t first_byte_timeout_ms; /* 0: none */
    /* PEM file whose certificates are the only trust anchors for the server's certificate; NULL: the
     * system's. A bundle that cannot be read fails the download (-1) before any connection. */
    const char *ca_bundle;
    /* Every piece of response body, in order; a non-zero result stops the transfer. */
    int (*on_data)(nodeagent_download_handle *handle, const void *data, unsigned length, int http_status);
    const char *resume_etag; /* the entity tag of the part already held (quoted, as received), or NULL */
    uint64_t resume_offset;  /* byte position to continue from; with resume_etag sends "range"/"if-range" */
    /* Called once before the transfer; a non-zero result cancels it (it becomes the result). */
    int (*before_transfer)(nodeagent_download_handle *handle);
    /* The server-certificate check, called with the handle as argument and the server's chain (leaf
     * first) before any body data is handed on: 0 accepts; any other value fails the exchange (a text
     * left in *error_text is logged and freed with free()). NULL: the exchange is public, with no
     * check beyond the TLS library's verification of the peer against ca_bundle. */
    int (*verify_server)(void *argument, certificate_chain_t *server_chain, char **error_text);
    /* The getter of an HTTP back end, or NULL for the built-in one (libcurl). A back end of the host's
     * that does not verify the peer drops that verification on the host's own responsibility. */
    http_ops_getter http_ops_getter;
} nodeagent_download_request;

/* One download's outcome, allocated by nodeagent_download and freed by nodeagent_download_release. */
struct nodeagent_download_handle {
    struct http_input *state;                   /* the exchange, owned by the handle */
    const nodeagent_download_request *request;  /* the caller's (not owned) */
    nodeagent_http_context *context;            /* request and response header tables */
    int32_t http_status;
    uint64_t received;      /* body bytes accepted by on_data */
    const char *etag;       /* the response's entity tag (quoted), valid until release; or NULL */
    int64_t range_first;    /* first byte of the response's content range (0 without one) */
    int64_t content_length; /* the response's content length (0 without one) */
    int32_t result;         /* 0 when the exchange was performed, otherwise the failing step's code */
};

/* The library's build tag. */
NODEAGENT_API const char *nodeagent_version(void);
/* The API version extension modules must report ("0x000f0000"). */
NODEAGENT_API const char *nodeagent_api_version(void);

/* Decrypts the file at path in place (method "AES/CTR/NoPadding" with a 16, 24 or 32-byte key and a
 * zero initial counter) and writes the SHA-256 of its first `length` plaintext bytes (all of them when
 * length < 0) to sha256 (32 bytes; may be NULL). With length >= 0 the file is cut to length bytes.
 * method NULL: the file is only read and hashed. Returns 0; -4 another method or key size (the file
 * is not opened), -2 out of memory, -1 no such file, -3 input/output failure, -4 decryption failure,
 * -5 inconsistent decryption output. */
NODEAGENT_API int nodeagent_decrypt_binary(const char *path, int length, const char *method, const void *key,
                                           unsigned key_length, unsigned char *sha256);

/* An extra check of the archive's signing certificate (a one-link DER chain, borrowed): 0 accepts;
 * any other value refuses, with an optional text of its own in *error (malloc'd). NULL: the built-in
 * signer checks. */
typedef int (*nodeagent_signer_check)(void *argument, const certificate_chain_t *signer, char **error);

/* Verifies a signed update archive against the certificates of ca_bundle. Returns 0 with the
 * archive's manifest text in *manifest (when manifest is not NULL; free with free()); -4 without an
 * archive; -1 when the archive or the bundle cannot be read or the bundle holds no certificate; another
 * negative code when the archive is refused, with a reason in *error_text (when error_text is not
 * NULL; free with free()). */
NODEAGENT_API int nodeagent_verify_binary(const char *archive, const char *ca_bundle,
                                          nodeagent_signer_check signer_check, void *signer_argument,
                                          char **manifest, char **error_text);

/* Parses DER PKCS#12 data. On 0 each requested result (non-NULL out-pointer) belongs to the caller
 * (free_certificate_chain, free_crypto_key); results not asked for are freed. On failure (-4 when
 * the data or the password do not parse, or a conversion's code) no out-pointer is written. */
NODEAGENT_API int nodeagent_parse_pkcs12(const nodeagent_buf_t *p12, const char *password,
                                         certificate_chain_t **certificate, certificate_chain_t **ca_chain,
                                         crypto_key_t **key);
NODEAGENT_API void free_certificate_chain(certificate_chain_t *chain);
NODEAGENT_API void free_crypto_key(crypto_key_t *key);

/* Runs one download on the calling thread (on_data, before_transfer and verify_server are called from
 * inside the call). Returns -2 when no handle can be allocated (*handle is then NULL), -4 without
 * handle address; otherwise 0 with *handle set and the outcome in its result. Release the handle in
 * every case. */
NODEAGENT_API int nodeagent_download(const nodeagent_download_request *request, nodeagent_download_handle **handle);
/* Releases the exchange and the handle; NULL does nothing. The request is not touched. */
NODEAGENT_API void nodeagent_download_release(nodeagent_download_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
