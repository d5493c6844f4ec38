// Control messages between the daemon and the agents on the bus. A sender fills a ctl_msg (its own
// copies and references), hands it to send_ctl_msg or send_ctl_msg_nowait, and the messaging layer
// builds the JSON envelope and body of the kind, chooses the destinations, registers a reply id when
// the kind expects an answer and sends it on the tree's bus client.
#ifndef NODEAGENTD_CTL_MSG_H
#define NODEAGENTD_CTL_MSG_H

#include <stdint.h>

#include "qm7bus.h"
#include "runtime/msg_body.h"

#ifdef __cplusplus
extern "C" {
#endif

struct task;
struct update_window_state;

// The record ctl_msg, its kinds and the bodies built from it: runtime/msg_body.h.


// Clears the record and sets its kind and tree.
void init_ctl_msg(nodeagent_tree_t *tree, ctl_msg *msg, ctl_msg_type type);
// Clears the record and fills it from a package's update record: kind, tree, package name, agent
// path, campaign id and release notes (in a campaign), correlator as installation id, policies,
// target and rollback version, version list, delays left and the rollback versions (when any), all
// the record's own copies and references. For kinds 2 to 7 and 18.
struct update_info;
void init_update_ctl_msg(struct update_info *info, ctl_msg *msg, ctl_msg_type type);
// The same without versions, version list, delays left and rollback versions. For kinds 1 and 8.
void init_pkg_ctl_msg(struct update_info *info, ctl_msg *msg, ctl_msg_type type);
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

// Answers the messaging layer builds and sends itself.
// Sends the tree's update-window state (kind 15); with previous and no reply id only when changed.
void send_update_window(nodeagent_tree_t *tree, const struct update_window_state *previous, const char *reply_id);
// Body of the "sequence-info" task.
void task_sequence_info(struct task *t);

#ifdef __cplusplus
}
#endif

#endif
