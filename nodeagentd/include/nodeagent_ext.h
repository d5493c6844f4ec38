/* Interface between the daemon and its extension modules ("orvix-client-ext.<n>.so", loaded at start
 * when ORVIX_CLIENT_EXTENSION_COUNT is set). Every module exports the two version functions; the
 * hooks are optional and looked up by name. */
#ifndef NODEAGENT_EXT_H
#define NODEAGENT_EXT_H

#include "nodeagent_buf.h"
#include "nodeagent_http.h"

struct curl_slist;

#ifdef __cplusplus
extern "C" {
#endif

#define NODEAGENT_EXTENSION_API_VERSION "0x000f0000"

/* Secret operations: wrap and unwrap the keys of encrypted nodes. Both return a new heap buffer
 * (freed by the caller with nodeagent_free_buf) or NULL on failure. Called from any thread. */
typedef struct nodeagent_secret_ops {
    void *data;
    nodeagent_buf_t *(*encrypt)(struct nodeagent_secret_ops *ops, nodeagent_buf_t *key);
    nodeagent_buf_t *(*decrypt)(struct nodeagent_secret_ops *ops, nodeagent_buf_t *wrapped);
    void (*release)(struct nodeagent_secret_ops *ops); /* once at process end; may be NULL */
} nodeagent_secret_ops_t;

/* What a module exports. */
typedef const char *(*nodeagent_get_extension_api_version_fn)(void);
typedef const char *(*nodeagent_get_extension_version_fn)(void);
/* Fills a zeroed record; 0 accepts, non-zero declines. */
typedef int (*nodeagent_secret_ops_get_fn)(nodeagent_secret_ops_t *ops);

/* HTTP back end and TLS hooks (records in nodeagent_http.h). */
typedef int (*nodeagent_http_get_ops_fn)(http_ops *ops);
/* Supplies credentials of the server account: *supplied holds the wanted items (NODEAGENT_AUTH_*) on
 * entry and the items supplied on return; the module keeps owning them until its release hook. */
typedef int (*nodeagent_obtain_auth_material_fn)(nodeagent_tree_t *tree, const char *server_id, int reserved,
                                                 uint32_t *supplied, certificate_chain_t **certificate,
                                                 certificate_chain_t **trust, crypto_key_t **key);
typedef void (*nodeagent_free_auth_material_fn)(uint32_t supplied, certificate_chain_t *certificate,
                                                certificate_chain_t *trust, crypto_key_t *key);
/* Checks the server's chain (leaf first); 0 accepts. A text left in *message is logged and freed
 * by the daemon with free(). */
typedef int (*nodeagent_verify_server_certificate_fn)(certificate_chain_t *chain, char **message);
/* Around the curl connection: `handle` is the easy handle, `header_list` the address of the request's
 * struct curl_slist list, `is_public` -1 for a public address; `request_mask` (0 on entry) names the
 * credential items the daemon shall still load; tls_hook(handle, ssl_ctx, tls_hook_data) is the back
 * end's TLS-context function. 0 handled, -6 not handled, other values fail the request. */
typedef int (*nodeagent_authenticate_curl_connection_fn)(void **state, nodeagent_tree_t *tree, const char *server_id,
                                                         void *handle, struct curl_slist **header_list,
                                                         const char *url, int is_public, uint32_t *request_mask,
                                                         void *tls_hook, void *tls_hook_data);
/* After every transfer: `repeat` is 0 when the request may be repeated (set it non-zero to ask for
 * that), 1 otherwise. `handle` and `response_header_lines` are NULL in the final call after a
 * request that never reached a transfer. */
typedef int (*nodeagent_curl_connection_post_auth_fn)(void *state, void *handle,
                                                      struct curl_slist *response_header_lines, int *repeat);

#ifdef __cplusplus
}
#endif

#endif
