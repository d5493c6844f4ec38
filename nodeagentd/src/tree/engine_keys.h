// Private keys held by TLS-library engines (tree_engine.cpp): the tree store keeps the loaded engines
// per tree; the key records of the crypto folder refer to such keys by engine and key id.
#ifndef NODEAGENTD_TREE_ENGINE_KEYS_H
#define NODEAGENTD_TREE_ENGINE_KEYS_H

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

/* How an engine obtains a key's pass phrase: get_password(context) returns a new text that the
 * caller wipes and frees. */
typedef struct key_password_source {
    void *context;
    char *(*get_password)(void *context);
} key_password_source_t;

// The key key_id of engine engine_id (loaded once per tree and kept), or NULL after its error line.
EVP_PKEY *load_key_from_engine(nodeagent_tree_t *tree, const char *engine_id, const char *key_id,
                               key_password_source_t *password);

#ifdef __cplusplus
}
#endif

#endif
