// Bodies of the daemon's control messages, command sequence numbers and the answers the messaging
// layer builds itself (sequence-info, update-window state).
#ifndef NODEAGENTD_MSG_BODY_H
#define NODEAGENTD_MSG_BODY_H

#include <stdint.h>

#include "ctl_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
struct task;
struct update_window_state;

// Adds the package description of msg to the envelope's body (made when missing).
void add_package_body(struct json_object *envelope, const ctl_msg *msg, int with_rollback_versions);
// The body of kinds 7 to 21 that the messaging layer builds from the record's fields (new object).
struct json_object *build_kind_body(const ctl_msg *msg);
// Next command sequence number of a package (./FUMO/P/Ext/CommandSequence, stored increased by one),
// or -1 after "Failed to generate/save sequence number for %s".
int64_t next_command_sequence(nodeagent_tree_t *tree, const char *package);
// 0 accept, 1 refuse; takes over path.
int check_sequence_value(nodeagent_tree_t *tree, char *path, int64_t value);
// Sends the tree's update-window state (kind 15); with previous and no reply id only when changed.
void send_update_window(nodeagent_tree_t *tree, const struct update_window_state *previous, const char *reply_id);
// Body of the "sequence-info" task.
void task_sequence_info(struct task *t);

#ifdef __cplusplus
}
#endif

#endif
