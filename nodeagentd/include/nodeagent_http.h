/* The daemon's HTTP layer as extension modules see it: header tables, the context through which an
 * HTTP back end drives one request, the back end's operations and the TLS client credentials of a
 * request. The record layouts are part of the module interface.
 *
 * Every function returns one of the NODEAGENT_HTTP_* result codes; a back end or a body callback may
 * return other non-zero values, which are passed on unchanged. */
#ifndef NODEAGENT_HTTP_H
#define NODEAGENT_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "nodeagent_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

#define NODEAGENT_HTTP_OK 0
#define NODEAGENT_HTTP_NONE (-1)        /* nothing to act on: no account id, header, value or OCSP answer */
#define NODEAGENT_HTTP_NOMEM (-2)       /* out of memory, or a value missing for a copy */
#define NODEAGENT_HTTP_IO (-3)          /* transfer, TLS, file or compression failure */
#define NODEAGENT_HTTP_BAD (-4)         /* bad argument or data, refused server certificate */
#define NODEAGENT_HTTP_INTERNAL (-5)    /* internal inconsistency */
#define NODEAGENT_HTTP_NOT_HANDLED (-6) /* declined, or not allowed now */
#define NODEAGENT_HTTP_END (-7)         /* end of data or of an iteration */
#define NODEAGENT_HTTP_STOPPED (-8)     /* a caller's hook asked to stop the transfer */

/* ---- Header tables ----
 * Names are case-insensitive and kept in lower case; a name may hold several values in the order
 * they were added; headers keep the order in which their names first appeared. A table belongs to one
 * exchange and is used on its thread only. Texts returned through a handle stay valid while the
 * handle holds them, also when the table changes or is freed. */
typedef struct http_headers http_headers;
typedef struct nodeagent_http_header nodeagent_http_header; /* a reader's handle */

/* Appends value to the header name (made at the end of the order when new). 0; -4 without name;
 * -2 out of memory or without value. */
NODEAGENT_API int nodeagent_http_header_add(http_headers *table, const char *name, const char *value);
/* Removes the header with all its values. 0; -1 no such header; -4 without name; -2 out of memory. */
NODEAGENT_API int nodeagent_http_header_remove(http_headers *table, const char *name);
/* The header then holds exactly this value and stands at the end of the order. */
NODEAGENT_API int nodeagent_http_header_set(http_headers *table, const char *name, const char *value);
/* A new handle on one header, on its first value. 0; -1 no such header; -4 without name; -2. */
NODEAGENT_API int nodeagent_http_header_get(http_headers *table, const char *name, nodeagent_http_header **out);
/* A new handle before the first header; step it with nodeagent_http_header_next. 0 or -2. */
NODEAGENT_API int nodeagent_http_header_iter(http_headers *table, nodeagent_http_header **out);
/* Moves to the next header (on its first value). 0; -7 no further header; -4 for a handle of
 * nodeagent_http_header_get. With release_at_end set the handle is released when -7 or -4 comes. */
NODEAGENT_API int nodeagent_http_header_next(nodeagent_http_header *handle, int release_at_end);
/* Moves to the next value of the current header. 0; -7 no further value; -4 not on a header. */
NODEAGENT_API int nodeagent_http_header_next_value(nodeagent_http_header *handle);
/* The current header's lower-case name (borrowed). 0; -4 not on a header. */
NODEAGENT_API int nodeagent_http_header_name(nodeagent_http_header *handle, const char **name);
/* The current value (borrowed). 0; -1 no current value; -4 not on a header. */
NODEAGENT_API int nodeagent_http_header_value(nodeagent_http_header *handle, const char **value);
/* The number of distinct names. */
NODEAGENT_API int nodeagent_http_header_count(http_headers *table);
/* Lets go of the handle; NULL is accepted. */
NODEAGENT_API void nodeagent_http_header_release(nodeagent_http_header *handle);

/* ---- Certificates, keys and the TLS client credentials of one request ---- */
#define CERTIFICATE_DER 1

/* One link of a list of DER certificates. A client chain starts with the client certificate and
 * goes on with its intermediates; a trust chain lists CA certificates in file order; a server chain
 * is as received, leaf first. */
typedef struct certificate_chain {
    int kind; /* CERTIFICATE_DER */
    uint8_t *data;
    uint32_t length;
    struct certificate_chain *next;
} certificate_chain_t;

#define CRYPTO_KEY_RSA 1    /* DER, PKCS#1 */
#define CRYPTO_KEY_EC 2     /* DER, SEC 1 */
#define CRYPTO_KEY_ENGINE 3 /* a key held by an OpenSSL engine */

/* How an engine obtains a key's pass phrase: get_password(context) returns a new text that the
 * caller wipes and frees. */
typedef struct key_password_source {
    void *context;
    char *(*get_password)(void *context);
} key_password_source_t;

typedef struct crypto_key {
    int kind;
    key_password_source_t password; /* engine keys only */
    void (*release)(void *context); /* when set, called with password.context when the key is freed */
    uint8_t *data;                  /* DER bytes, or the engine id text */
    union {
        uint32_t length; /* DER keys */
        char *key_id;    /* engine keys: the key's id within the engine */
    };
} crypto_key_t;

/* Items of a request mask and of auth_material.supplied. */
#define NODEAGENT_AUTH_KEY 1u
#define NODEAGENT_AUTH_CERTIFICATE 2u
#define NODEAGENT_AUTH_TRUST 4u

/* TLS client credentials of one request; any member may be NULL. `supplied` names the items an
 * extension supplied and still owns; `release` is its release hook. */
typedef struct auth_material {
    certificate_chain_t *certificate;
    certificate_chain_t *trust;
    crypto_key_t *key;
    uint32_t supplied;
    void (*release)(uint32_t supplied, certificate_chain_t *certificate, certificate_chain_t *trust, crypto_key_t *key);
} auth_material;

/* ---- The back-end interface ---- */
#define NODEAGENT_HTTP_GET 1u
#define NODEAGENT_HTTP_POST 2u

/* The context of one request. The daemon fills it; a back end reads and writes fields only during
 * execute, on the thread that called execute, and calls the slots on that thread. */
typedef struct nodeagent_http_context {
    const char *url;
    const char *server_id;      /* may be NULL */
    nodeagent_tree_t *tree;     /* may be NULL */
    const char *interface_name; /* NULL: any */
    http_headers *request_headers;
    uint32_t method;        /* NODEAGENT_HTTP_GET or NODEAGENT_HTTP_POST */
    int64_t content_length; /* request body length, -1 unknown (streamed) */
    uint32_t connect_timeout_ms;
    uint32_t first_byte_timeout_ms; /* no byte moved before the first body data; 0 = no limit */
    uint32_t read_timeout_ms;       /* no byte moved once body data flows; 0 = no limit */
    uint32_t wire_bytes;            /* optional: bytes received before content decoding */
    http_headers *response_headers; /* the back end adds every received header line */

    /* 0 bytes placed (*length in: room, out: bytes); -7 the body is complete (*length 0). */
    int (*request_body_data)(struct nodeagent_http_context *ctx, char *buffer, size_t *length);
    /* After every attempt that ran: the effective URL. 0, or -2. */
    int (*response_redirect)(struct nodeagent_http_context *ctx, const char *url);
    /* Every status line, interim ones included, after response_certificate. Always 0. */
    int (*response_status)(struct nodeagent_http_context *ctx, int code);
    /* Every piece of body data, in order. Non-zero stops the transfer. */
    int (*response_body_data)(struct nodeagent_http_context *ctx, const char *data, size_t length);
    /* Once per attempt before any response data is handed on: the server's chain (leaf first, may
     * be NULL). 0 accepted; negative refused. The chain stays the back end's. */
    int (*response_certificate)(struct nodeagent_http_context *ctx, certificate_chain_t *chain);
    /* Before the TLS handshake of a non-"http:" request, at most once per execute. On 0 *mask
     * names the items of auth to apply. */
    int (*request_auth_material)(struct nodeagent_http_context *ctx, uint32_t *mask, auth_material *auth);
    /* Once at the end of every execute. */
    void (*release_auth_material)(auth_material *auth);
    /* Before a request is repeated on a new connection. */
    int (*prepare_for_retry)(struct nodeagent_http_context *ctx);

    uint8_t public_url : 1;  /* public address: no client credentials, no OCSP check */
    uint8_t has_body : 1;    /* POST with a body */
    uint8_t no_rewind : 1;   /* the body cannot be sent again: never repeat the request */
    uint8_t range_error : 1; /* a resumed file could not be positioned (not for back ends) */
    void *input;             /* the daemon's own record; never used by a back end */
} nodeagent_http_context;

typedef struct http_ops {
    /* Runs one request: 0 when the transfer completed, whatever the HTTP status. */
    int (*execute)(nodeagent_http_context *ctx);
    /* A new text naming the back end and its version, freed by the caller with free(). */
    char *(*version)(void);
} http_ops;

/* Fills a zeroed http_ops; 0, or non-zero when it offers no back end. */
typedef int (*http_ops_getter)(http_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
