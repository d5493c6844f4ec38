// Payloads of the tasks that incoming bus messages become. Texts are copies the task owns, JSON
// values references it owns, addresses copies it owns; release_message_task_payload frees them
// (the task bodies call it when they are done with the payload).
#ifndef NODEAGENTD_MESSAGE_TASKS_H
#define NODEAGENTD_MESSAGE_TASKS_H

#include <stdint.h>

#include "qm7bus.h"
#include "runtime/qm7_status.h"
#include "runtime/task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
struct _xmlDoc;
struct oma_package;

// Payload of a "server-talk" task (the OMA-DM session's turns): the session record and the server's
// answer (NULL for the opening turn), both owned by the task until its turn takes them.
typedef struct server_talk_payload {
    struct oma_package *session;
    struct _xmlDoc *answer;
} server_talk_payload;

typedef struct query_package_payload {
    qm7_status status;
    int32_t do_not_disturb;
    int32_t failure;
    bus_address *sender_chain;  // for the engine's check against the package's update agent
} query_package_payload;

typedef struct conn_info_payload {
    int32_t connections;
} conn_info_payload;

typedef struct pkg_info_payload {
    qm7_status status;
    char *reply_id;
    bus_address *sender;
    // The sender's address chain, kept for every report so that the engine can check it against the
    // package's update agent (consent and terminal reports may also come from the HMI or policy agent).
    bus_address *sender_chain;
} pkg_info_payload;

typedef struct config_payload {
    struct json_object *body;
} config_payload;

typedef struct update_window_payload {
    int32_t start;
    int32_t length;
    char *reply_id;
    uint8_t flags;  // bit 0 start given, bit 1 length given
} update_window_payload;

typedef struct policy_payload {
    char *reference;
    uint64_t expiration;
    int32_t once_only;
    char *campaign_id;
    char *package_name;
    char *package_version;
    int32_t scope;
    int32_t stage;
    struct json_object *policies;
    int64_t sequence;
    uint8_t flags;  // bit 0 satisfied, bit 1 reset
} policy_payload;

typedef struct blanket_consent_payload {
    uint8_t flags;
} blanket_consent_payload;

typedef struct time_window_payload {
    char *start_time, *end_time, *time_zone;
    char *reply_to;
    int64_t duration;
    char *instant_expiration;
    int32_t confirmation;  // 0 none, 1 requested, 2 confirmed
    char *confirmation_reference;
    int32_t interval;
    char *campaign;
    uint8_t flags;  // bit 0 clear, bit 1 instant_update, bit 2 duration given (0 and below included)
} time_window_payload;

typedef struct set_vin_payload {
    char *vin;
    char *id;
} set_vin_payload;

typedef struct common_response_payload {  // process-common-response: the server's aborted campaigns
    struct json_object *aborted;
} common_response_payload;

typedef struct postpone_payload {
    int64_t duration;
    uint8_t flags;  // bit 0 duration given, bit 1 force
} postpone_payload;

typedef struct reply_payload {  // query-all-updates, query-trust
    char *reply_id;
    bus_address *sender;
} reply_payload;

typedef struct sequence_info_payload {
    char *reply_id;
    bus_address *sender;
    uint8_t flags;  // bit 0 policies domain
} sequence_info_payload;

// 1 when the sender chain lies within the package's update agent (the path in ./FUMO/<package>/Ext/Type).
int sender_is_package_agent(nodeagent_tree_t *tree, const char *package, const bus_address *sender);
// 1 when an update-status report may come from this sender: the package's update agent, or, for
// consent, denial, postponement and terminal-failure reports, also the HMI ("nodeagent-ui") or the
// policy agent ("policy-agent"); a campaign-wide INSTALL_FAILED (no package) only from those two. A
// refused report is logged with the refusal line.
int status_sender_allowed(nodeagent_tree_t *tree, const qm7_status *status, const bus_address *sender);

// 1 when an answer to a query-package of the package reached the daemon in time and was not taken yet:
// its "query-package" task waits in the tree's queue, or the reader is handing an answer over (then
// any package's: the caller looks again a little later).
int query_answer_waiting(const nodeagent_tree_t *tree, const char *package);

// Drops every task of the tree that waits (payloads of message tasks released); the running one stays.
void drop_waiting_tasks(nodeagent_tree_t *tree);

// Frees what the payload of a task made by on_message owns (by the task's name); other tasks: nothing.
void release_message_task_payload(task *t);
// Ends the folding of the calling thread's lines for the peer whose message caused its work (a task
// submitted for a message folds the lines of its run and of the scheduling after it). The task runtime
// calls it after every task.
void end_peer_lines(void);

#ifdef __cplusplus
}

#include <string>
// The checks of an orvix.server-service path before the sender's pattern is applied: 0 with the
// percent-decoded path, -2 (no leading "/") or -3 (a "." or ".." component, an encoded "/", "?" or
// "#", a control character, a broken escape).
int server_service_path_check(const char *path, std::string *decoded);
#endif

#endif
