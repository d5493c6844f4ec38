// Private keys held by TLS-library engines (tree_engine.cpp): the tree store keeps the loaded engines
// per tree; the key records of the crypto folder refer to such keys by engine and key id.
#ifndef NODEAGENTD_TREE_ENGINE_KEYS_H
#define NODEAGENTD_TREE_ENGINE_KEYS_H

#include <openssl/evp.h>

#include "nodeagent_http.h" /* key_password_source_t */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

// The key key_id of engine engine_id (loaded once per tree and kept), or NULL after its error line.
EVP_PKEY *load_key_from_engine(nodeagent_tree_t *tree, const char *engine_id, const char *key_id,
                               key_password_source_t *password);

#ifdef __cplusplus
}
#endif

#endif
