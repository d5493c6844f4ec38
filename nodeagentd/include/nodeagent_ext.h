/* Interface between the daemon and its extension modules ("orvix-client-ext.<n>.so", loaded at start
 * when ORVIX_CLIENT_EXTENSION_COUNT is set). Every module exports the two version functions; the
 * hooks are optional and looked up by name. */
#ifndef NODEAGENT_EXT_H
#define NODEAGENT_EXT_H

#include "nodeagent_buf.h"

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

#ifdef __cplusplus
}
#endif

#endif
