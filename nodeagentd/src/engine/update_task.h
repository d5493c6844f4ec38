// The update task and what it drives: the passes over campaigns and packages, the decisions whether a
// package's installation record is still worth working on, its confirmation, the campaign lifecycle,
// query-package and the policy requests. Everything runs inside tasks of one tree.
#ifndef NODEAGENTD_ENGINE_UPDATE_TASK_H
#define NODEAGENTD_ENGINE_UPDATE_TASK_H

#include <stdint.h>

#include "engine/engine.h"

struct json_object;
struct qm7_status;

#ifdef __cplusplus
extern "C" {
#endif

// ---- update task ----
// One pass over one campaign (the no-campaign record included).
void update_campaign(campaign_context *campaign, int ready_update_only);

// ---- decisions and confirmation ----
// 1 the package step may go on, 0 it stops (the package was or is now finished).
int check_update_expired(package_context *package);
// 0 go on with query, download and installation; 1 stop.
int determine_update(package_context *package);
// 0 worth updating; 1 not (completed, out of retries, or failed).
int check_update_worthy(package_context *package, int flag);
// 1 the record was aborted now and the package finished; 0 otherwise.
int check_for_aborted(package_context *package);
// Issues orvix.confirm-update for the package and its atomic links.
void confirm_update(package_context *package);
// Marks the install records of the array as aborted; the number of records newly marked.
int process_aborted(nodeagent_tree_t *tree, struct json_object *aborted);
// The package of that name whose correlator equals the given one (NULL equals NULL), or NULL.
package_context *find_correlated_package(nodeagent_tree_t *tree, const char *name, const char *correlator);
// Update message 60 with the status's message text, or NULL without one.
update_message_t *agent_status_message(const struct qm7_status *status);
// The install-record name in URN form (new text).
char *install_record_urn(const char *name);

// ---- campaign lifecycle ----
// ActualRetriesLeft, first set from RetriesLeft (default -1) when missing or above it.
int init_retry_count(package_context *package);
// 1 the retry budget is used up and the package was finished; 0 retries remain.
int determine_update_retries(package_context *package);
void prepare_update_serialization(campaign_context *campaign);
// (process_campaign_end, declare_finished_update and mark_campaign_executing: engine.h and the port.)

// ---- query-package ----
int query_package(package_context *package);
int resend_qp_after_failure(package_context *package);
int check_for_server_recheck(package_context *package);
// Sets the chr node at the package node's path + suffix; 0 unchanged or saved, else the save's error.
int upi_single(nodeagent_node_t *package_node, const char *suffix, const char *text, const char *label, int *changed);
// A changed installed version: ./FUMO/<pkg>/Ext/Sha256 removed, LatestInstructions false.
void on_version_changed(nodeagent_tree_t *tree, const char *package, int changed);
// Saves Versions/<v>/IncrementalFailed for every boolean member; 0, or 1 when a save failed.
int update_incremental_failures(nodeagent_tree_t *tree, const char *package, struct json_object *failed, int *changed);

// ---- policy requests ----
// process_policy is declared in the port (package, campaign, stage, scope, remove).
int is_policy_satisfied(nodeagent_tree_t *tree, const char *reference, int *requery, int64_t *expires_on);
void clear_policy_by_ref(nodeagent_tree_t *tree, const char *reference, int remove);
void find_policy_target(nodeagent_tree_t *tree, const char *reference, campaign_context **campaign,
                        package_context **package);
void purge_policy_requests(nodeagent_tree_t *tree);
void consume_once_only_package_policy(package_context *package);

// ---- functions of later parts, stand-ins in the daemon until they are built ----
int invoke_ready_update(package_context *package);
void process_atomic_failure(nodeagent_tree_t *tree, const char *package);
void clear_user_time_response(nodeagent_tree_t *tree, const char *campaign_id);
void check_update_window_closure(nodeagent_tree_t *tree, int close_now_allowed);
int check_time_window_policy(update_info *info, uint32_t *wake_at, int *window_present, int confirmation_not_needed,
                             int check_only);

#ifdef __cplusplus
}

#include <string>
#include <vector>

inline const char *engine_tf(bool value) { return value ? "TRUE" : "FALSE"; }
// The names of a node's children (none when it has none or is missing).
std::vector<std::string> engine_child_names(nodeagent_tree_t *tree, const std::string &path);
#endif

#endif
