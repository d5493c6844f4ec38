// What the daemon's core (tree store, task runtime, messaging, session and downloads) calls of the
// update campaign engine. The engine is linked in as one library: the real one, or, while it does
// not exist yet, the recording fake of engine_fake/ (CMake option NODEAGENT_FAKE_ENGINE).
#ifndef NODEAGENTD_UPDATE_ENGINE_H
#define NODEAGENTD_UPDATE_ENGINE_H

#include <stdint.h>
#include <time.h>

#include "tree/tree.h"

struct task;
struct json_object;
struct update_message;

typedef struct update_context update_context;
typedef struct campaign_context campaign_context;
typedef struct package_context package_context;
typedef struct update_info update_info;
typedef struct download_binary download_binary;
typedef struct oma_package oma_package;
typedef struct user_time_response user_time_response;

// A snapshot of the update-window nodes, seven 32-bit words in this order.
typedef struct update_window_state {
    int32_t now;
    int32_t seconds_to_expiry;
    int32_t sequence;
    int32_t seconds_to_start;
    int32_t length;
    int32_t missed;
    int32_t flags;  // bit 0 start known, bit 1 window present
} update_window_state;

#ifdef __cplusplus
extern "C" {
#endif

// ---- task bodies (each runs as a task of its tree and releases every node lock it took) ----
void task_update(struct task *t);
void task_ecu_report(struct task *t);
void task_query_package(struct task *t);
void task_pkg_info(struct task *t);
void task_conn_info(struct task *t);
void task_nodeagent_config(struct task *t);
void task_update_window(struct task *t);
void task_policy_update(struct task *t);
void task_blanket_consent(struct task *t);
void task_qm7_time_window_update(struct task *t);
void task_set_vin(struct task *t);
void task_postpone_all(struct task *t);
void task_query_all_updates(struct task *t);
void task_process_common_response(struct task *t);

// ---- operations ----
int start_session(nodeagent_tree_t *tree);
oma_package *make_oma_package(nodeagent_tree_t *tree);
// 0 the exchange may go on, 1 an executing campaign locks it out, 2 a limited update window prevents it.
int skip_oma_exchange(nodeagent_tree_t *tree, int at_start);
update_context *get_context(nodeagent_tree_t *tree);
// free_context, which the tree store calls when it frees a tree, is declared in tree/tree.h.
void read_update_window(nodeagent_tree_t *tree, update_window_state *state);
void send_pin_code(nodeagent_tree_t *tree);
int verify_zip(download_binary *binary);
int save_manifest(download_binary *binary, const char *manifest_xml);
void reset_download(download_binary *binary, const char *reason);
void pui_status(const char *reason, update_info *info, int alert, int fumo_state, struct update_message *message);
void pui_status_progress(const char *reason, update_info *info, int alert, int fumo_state, int progress,
                         struct update_message *message);
void pui_failure(const char *reason, update_info *info, struct update_message *message);
void pui_download_failure(const char *reason, download_binary *binary, struct update_message *message);
void pui_full_status(const char *reason, update_info *info, int alert, int fumo_state, int progress, int user_state,
                     int64_t duration, struct json_object *policy, struct update_message *message);
int pui_update_user_state(update_info *info, int *blocked, int64_t *expiry);
void pui_update_version_info(download_binary *binary);
void select_download_base(download_binary *binary, int flag);
int query_package_limit_reached(package_context *package);
void declare_finished_update(package_context *package, int success, int flag, const char *reason);
int conn_download_ok(update_info *info);
void mark_campaign_executing(update_info *info, int flag);
int process_policy(package_context *package, int a, int stage, int b, int c);
void process_common_response(nodeagent_tree_t *tree, struct json_object *answer);
int policy_scope_from_name(const char *text);
int policy_stage_from_name(const char *text);
struct json_object *get_package_policies(update_info *info);
struct json_object *get_campaign_policies(campaign_context *campaign);
char *get_campaign_policy_check(campaign_context *campaign, int stage);
user_time_response *get_user_time_response(campaign_context *campaign, void *unused);
void free_user_time_response(user_time_response *response);

#ifdef __cplusplus
}
#endif

#endif
