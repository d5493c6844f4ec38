// The HTTP request layer: a caller describes one exchange with the management server in an
// http_input on its own stack, prepares it with init_http, names a body source and a response target,
// runs exec_http and reads the outcome before releasing it with cleanup_receiver. The back end
// (built-in: curl) drives the exchange through the context's slots, all on the caller's thread; this
// layer takes no lock.
#ifndef NODEAGENTD_SESSION_HTTP_H
#define NODEAGENTD_SESSION_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "nodeagent_buf.h"
#include "nodeagent_http.h"

#ifdef __cplusplus
extern "C" {
#endif

// Response targets (http_input.target_how).
#define HTTP_TARGET_FILE 1u
#define HTTP_TARGET_MEMORY 2u
#define HTTP_TARGET_JSON 3u
#define HTTP_TARGET_CALLBACK 4u

// Request body sources (source_data.kind).
#define HTTP_SOURCE_NONE 0u
#define HTTP_SOURCE_FD 1u
#define HTTP_SOURCE_MEMORY 2u
#define HTTP_SOURCE_JSON 3u

#define SOURCE_POSITION_SAVED 0x1u
#define SOURCE_OPEN_FD 0x2u
#define SOURCE_FD_AT_END 0x4u // a compressed descriptor body has been read to its end

// A memory or JSON target holds at most this many bytes: every encoding is accepted, so a small
// compressed answer could otherwise grow until memory runs out.
#define HTTP_MAX_MEMORY_BODY (64u * 1024 * 1024)

typedef enum server_features_t {
    SF_END = 0,
    SF_RELEASE_3_1 = 1,
    SF_OMA_UPDATES = 2,
    SF_OMA_DIAGNOSTIC = 3,
    SF_ESCAPED_NODE_PATH = 4,
    SF_TIMED_REPORTS = 5,
    SF_LATEST_INST = 6,
} server_features_t;

typedef struct source_data {
    uint32_t kind;
    union {
        int fd;
        nodeagent_buf_t *buf;  // heap buffer, owned
        struct json_object *json; // owned
    } handle;
    char *read_buf; // compressed uploads from a descriptor
    uint32_t read_cap;
    int64_t saved_position;
    uint32_t flags; // SOURCE_*
    char *content_type; // owned; NULL: application/octet-stream
} source_data;

typedef int (*http_callback_target)(void *user_data, const char *data, size_t length);

typedef struct http_input http_input;

typedef struct http_input {
    void *caller_ctx;
    uint32_t target_how;
    union {
        struct {
            int32_t fd;
            int32_t open; // non-zero: cleanup_receiver closes fd
            char *buffer; // write buffer, owned
            uint32_t capacity;
            uint32_t used;
        } file;
        nodeagent_buf_t memory;
        struct {
            struct json_object *value; // owned; NULL until a complete value arrived
            struct json_tokener *tok;  // owned
        } json;
        struct {
            http_callback_target fn;
            void *user_data;
        } callback;
    } target;
    source_data source;
    const char *send_ptr;
    uint32_t send_left;
    void *deflate_stream; // z_stream, owned
    int64_t body_size;    // -1 before the first body data
    uint64_t received_bytes;
    uint64_t received_chunks;
    uint32_t max_chunk;
    char *store_error;
    void (*data_hook)(http_input *input);
    uint64_t resume_from;
    uint64_t total_size;
    uint64_t content_length;
    char *received_etag;
    nodeagent_http_context *http;
    nodeagent_tree_t *tree;
    char *server_id;
    nodeagent_buf_t error_body;
    char *target_ct;
    uint64_t read_timeout_ms;
    uint64_t first_byte_timeout_ms;
    uint64_t connect_timeout_ms;
    server_features_t *server_features; // ended by SF_END
    char *url;
    char *redirect_url;
    char *interface_name;
    uint64_t last_report_ms;
    int (*verify_hook)(void *hook, certificate_chain_t *chain, char **message);
    void *verify_hook_data;
    void (*status_hook)(http_input *input, int code);
    void (*headers_hook)(http_input *input);
    char *ca_file;
    uint64_t time_spent_ms;
    int64_t synced_bytes;
    // File target: the most bytes the file may hold, counted after any content decoding (0: no bound).
    uint64_t file_limit;
    // Memory or JSON target: the most bytes it may hold when below HTTP_MAX_MEMORY_BODY (0: that).
    uint64_t memory_limit;
    // status word
    int16_t http_code : 11;
    uint16_t accept_any_status : 1;
    uint16_t compress_now : 1;
    uint16_t compress_post : 1;
    uint16_t public_url : 1;
    uint16_t invalid_content : 1;
    // state flags
    uint8_t break_requested : 1;
    uint8_t status_seen : 1;
    uint8_t body_started : 1;
    uint8_t auth_done : 1;
    uint8_t headers_accepted : 1;
    uint8_t file_positioned : 1;
    uint8_t over_file_limit : 1; // the body went past file_limit: refused as a store error
} http_input;

// The tokens the client announces, in order, ended by NULL.
extern const char *const http_client_features[];

// Prepares a zeroed input whose tree and interface_name are set. 0; -4 without url; -2.
int init_http(http_input *input, const char *url);
// Runs one exchange; getter may be NULL (an extension's back end, else the built-in one). 0 when
// the transfer completed, whatever the HTTP status (read input->http_code). May run again.
int exec_http(http_input *input, http_ops_getter getter);
// The daemon's stop: once check answers non-zero, the built-in back end ends every transfer in
// progress (connection attempts included) within about a second, as failed. NULL, the default,
// never ends one. Any thread.
void http_set_stop_check(int (*check)(void));
int http_stop_requested(void);
// With an ETag and a non-zero offset adds "range" and "if-range"; otherwise nothing. 0 or the
// failing add's result.
int set_range_headers(http_input *input, const char *etag, uint64_t from);
int has_server_feature(const http_input *input, server_features_t code);
void set_receiver_store_error(http_input *input, const char *text);
// Releases everything the input owns (NULL accepted).
void cleanup_receiver(http_input *input);
void cleanup_source_data(source_data *source);

// The built-in back end's getter (curl), and the one exec_http falls back to.
http_ops_getter select_http_ops(void);
int curl_http_ops(http_ops *ops);
char *curl_http_version(void);

// Context slots (request layer).
int http_request_body_data(nodeagent_http_context *ctx, char *buffer, size_t *length);
int http_response_status(nodeagent_http_context *ctx, int code);
int http_response_redirect(nodeagent_http_context *ctx, const char *url);
int http_prepare_for_retry(nodeagent_http_context *ctx);
// Context slots (reception).
int accept_headers(nodeagent_http_context *ctx);
int http_response_body_data(nodeagent_http_context *ctx, const char *data, size_t length);
int write_buffered(http_input *input, const char *data, size_t length, int flush);
int write_file_data(http_input *input, const char *data, size_t length);
// Context slots (TLS credentials and the server check).
int http_response_certificate(nodeagent_http_context *ctx, certificate_chain_t *chain);
int http_request_auth_material(nodeagent_http_context *ctx, uint32_t *request_mask, auth_material *auth);
void http_release_auth_material(auth_material *auth);
int password_cb(char *buffer, int size, int rwflag, void *password);
// Calls the extension's server check `hook` (installed by init_http).
int call_verify_hook(void *hook, certificate_chain_t *chain, char **message);

// A URL as it may be logged: the recovery exchange's one-time password replaced by "-redacted-".
// New text (NULL for NULL).
char *http_loggable_url(const char *url);

// The owning input of a context (the slots' state lives there).
static inline http_input *http_input_of(nodeagent_http_context *ctx) { return (http_input *)ctx->input; }

#ifdef __cplusplus
}
#endif

// A debug line of the HTTP layer: written only with the debug option set.
#define HTTP_DEBUG(tree, ...)                       \
    do {                                            \
        if (debug)                                  \
            NA_LOG(LOG_DEBUG, (tree), __VA_ARGS__); \
    } while (0)

#endif
