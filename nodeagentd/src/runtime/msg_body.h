// The control-message record (one message between the daemon and the agents, its kind and contents),
// the bodies built from it, and command sequence numbers. Sending is runtime/ctl_msg.h's.
#ifndef NODEAGENTD_MSG_BODY_H
#define NODEAGENTD_MSG_BODY_H

#include <stdint.h>

#include "qm7bus.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;
struct json_object;
struct reply_waiter;

typedef enum ctl_msg_type {
    CTL_QUERY_PACKAGE = 1,
    CTL_READY_UPDATE = 2,
    CTL_PREPARE_UPDATE = 3,
    CTL_READY_DOWNLOAD = 4,
    CTL_START_DOWNLOAD = 5,
    CTL_CONFIRM_UPDATE = 6,
    CTL_DOWNLOAD_REPORT = 7,
    CTL_SOTA_REPORT = 8,
    CTL_QUERY_CONNECTION_INFO = 9,
    CTL_LOG_REPORT = 10,
    CTL_BINARY_LOG_CHUNK = 11,
    CTL_BINARY_LOG_FINAL = 12,
    CTL_PIN_AUTH_REQUEST = 13,
    CTL_NODEAGENT_CONFIG = 14,
    CTL_UPDATE_WINDOW_INFO = 15,
    CTL_POLICY_CHECK_QUERY = 16,
    CTL_SESSION_REQUEST = 17,
    CTL_TIME_WINDOW = 18,
    CTL_SESSION_INFO = 19,
    CTL_CAMPAIGN_UPDATE = 20,
    CTL_QUERY_UPDATES = 21,
    REPLY_STATUS = 22,
    REPLY_TRUST = 23,
    REPLY_TOKEN = 24,
    REPLY_SEQUENCE_INFO = 25,
    REPLY_SERVER_SERVICE = 26,
} ctl_msg_type;

#define CONN_WIRELESS_CHEAP 1
#define CONN_WIRELESS_EXPENSIVE 2
#define CONN_WIRED 4

// Update-window state of kind 15 (seven words; flag bit 0 start known, bit 1 window present).
typedef struct ctl_window {
    int32_t now, deadline, sequence, start, length, missed, flags;
} ctl_window;

// One control message; the record owns every text, JSON value and address it points to.
typedef struct ctl_msg {
    ctl_msg_type type;
    nodeagent_tree_t *tree;  // not owned
    struct reply_waiter *waiter;
    char *package;
    char *agent;  // the update agent's bus path, sent as the package "type"
    char *version;
    char *rollback_version;
    struct json_object *policies;
    struct json_object *version_list;
    struct json_object *rollback_versions;
    struct json_object *network;
    char *campaign_id;
    char *release_notes;
    char *installation_id;
    struct json_object *configuration;
    int32_t scope;
    int64_t total_bytes, downloaded_bytes, expected_bytes;
    char *download_error, *download_stage;
    char *report_error, *report_stage;
    char *reply;  // "reply-to" of an answer; kind 1: an id to reuse; kind 18: the "reply-id"
    char *log_binary;
    char *log_status;
    int32_t connections;
    char *pin;
    int32_t pin_expiry;
    ctl_window window;
    bus_address *reply_address;
    int32_t delays_left;
    int64_t next_session;
    struct json_object *others;
    struct json_object *body;
    int rollback;
    char *confirmation_start, *confirmation_end, *confirmation_zone, *confirmation_reference;
    int32_t attempt;
    uint8_t confirmation;
} ctl_msg;

// Adds the package description of msg to the envelope's body (made when missing).
void add_package_body(struct json_object *envelope, const ctl_msg *msg, int with_rollback_versions);
// The body of kinds 7 to 21 that the messaging layer builds from the record's fields (new object).
struct json_object *build_kind_body(const ctl_msg *msg);
// Download descriptors of a version: one entry for the usable full image, then one per usable
// delta in the order added, each {"against-sha-256" (deltas), "sha-256" (Base64), "length", "url"}.
// New array owned by the caller.
struct download_binary;
struct json_object *build_download_list(struct download_binary *version);
// Encryption descriptor of a version: {"method": "None"} without EncryptionMethod, else {"method",
// "key": Base64 of EncryptionKey}; NULL (logged) when the key is missing or empty. New object.
struct json_object *build_encryption(struct download_binary *version);
// Next command sequence number of a package (./FUMO/P/Ext/CommandSequence, stored increased by one),
// or -1 after "Failed to generate/save sequence number for %s".
int64_t next_command_sequence(nodeagent_tree_t *tree, const char *package);
// 0 accept, 1 refuse; takes over path.
int check_sequence_value(nodeagent_tree_t *tree, char *path, int64_t value);

#ifdef __cplusplus
}
#endif

#endif
