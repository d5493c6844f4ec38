// Addresses of the management server's services, derived from the server account in the tree: one
// main address, the others by relative references against its directory form, and the recovery
// address with the device id and a one-time password. Also four small operations on URIs.
#ifndef NODEAGENTD_SERVER_URL_H
#define NODEAGENTD_SERVER_URL_H

#include "runtime/session_port.h"  // get_server_id

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

typedef enum server_url_kind {
    SU_NORMAL = 0,
    SU_RECOVERY = 1,
    SU_DOWNLOAD = 2,
    SU_UPLOAD = 3,
    SU_GENERATE_ID = 4,
    SU_REPORTS = 5,
    SU_ECU_INFO = 6,
    SU_SECURITY_TOKEN = 7,
    SU_CHECK_IN = 8,
    SU_CUSTOM = 9,
} server_url_kind;

// A parsed URI with its own copy of the parsed text.
typedef struct uri_record uri_record;

// NULL on failure, with the parser's code in *error when given.
uri_record *uri_parse(const char *text, int *error);
void uri_free(uri_record *record);  // NULL is a no-op
// New text, or NULL; with consume the record is freed in any case.
char *uri_to_string(uri_record *record, int consume);
// The record with a path ending in "/" (the same one when it already has, or has no path; else a new
// one and the old one is freed). NULL on failure (the record is freed).
uri_record *uri_ensure_directory(uri_record *record);
// base + reference by RFC 3986, normalised; the base is freed in every case. NULL on failure.
uri_record *uri_resolve_path(uri_record *base, const char *reference);

// The address of kind (new text), or NULL after its error line. custom is used by SU_CUSTOM only;
// a custom path whose resolution leaves the directory above the main address gives NULL.
char *get_server_url(nodeagent_tree_t *tree, server_url_kind kind, const char *custom);

// The part of get_server_url after the nodes were read (tests call it directly): address is the
// main address (or the recovery address for SU_RECOVERY), device_id and password the parts of the
// recovery address.
char *build_server_url(const char *address, server_url_kind kind, const char *custom, const char *device_id,
                       const char *password);

#ifdef __cplusplus
}
#endif

#endif
