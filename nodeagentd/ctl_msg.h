// Control messages between the daemon and the agents on the bus. A sender fills a ctl_msg (its own
// copies and references), hands it to send_ctl_msg or send_ctl_msg_nowait, and the messaging layer
// builds the JSON envelope and body of the kind, chooses the destinations, registers a reply id when
// the kind expects an answer and sends it on the tree's bus client.
#ifndef NODEAGENTD_CTL_MSG_H
#define NODEAGENTD_CTL_MSG_H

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

// Clears the record and sets its kind and tree.
void init_ctl_msg(nodeagent_tree_t *tree, ctl_msg *msg, ctl_msg_type type);
// Sends and releases the record's contents. 0 on success (with a time-out: the answer arrived and
// its contents now stand in the record, released with cleanup_msg); 1 on failure. timeout_ms is 0
// for every kind but 9 and 14. reply_id_out (optional) gets a copy of a new asynchronous reply id.
int send_ctl_msg(ctl_msg *msg, int32_t timeout_ms, char **reply_id_out);
// Sends without waiting and releases the record's contents; always 0.
int send_ctl_msg_nowait(ctl_msg *msg);
// Releases everything the record owns (a registered waiter with its answer included). NULL: no-op.
void cleanup_msg(ctl_msg *msg);
// The kind's type text ("orvix.…"), or NULL outside 1 to 26.
const char *ctl_msg_type_text(const ctl_msg *msg);

// Internal: builds the envelope and destination chain of a record (the destination is NULL for a
// kind without address). 0, or 1 with nothing made. Registers reply ids as send_ctl_msg does.
int build_bus_message(ctl_msg *msg, struct json_object **envelope, bus_address **destination, char **reply_id_out);

#ifdef __cplusplus
}
#endif

#endif
