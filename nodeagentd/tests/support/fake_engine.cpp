// The whole recording stand-in for the update campaign engine, linked by the core's own tests:
// answers as an engine with no update work would, or as the test set it, and records each call with
// the arguments that matter.
#include "support/fake_record.h"
#include "engine/windows.h"

#include <stdlib.h>
#include <strings.h>

#include <utility>

#include <json-c/json.h>

#include "runtime/message_tasks.h"
#include "runtime/task.h"

using namespace fake_engine;

extern "C" {

// A task body owns its payload, as the real engine's do.
#define RECORD_TASK(name)                           \
    void name(struct task *t) {                     \
        record(named(#name, t ? t->tree : nullptr)); \
        release_message_task_payload(t);            \
    }
// Each expansion defines a C task body that records its own name with the task's tree (no tree for
// a null task) and then releases the task's payload, so the call is recorded and the payload does
// not leak.
RECORD_TASK(task_update)
RECORD_TASK(task_ecu_report)
RECORD_TASK(task_query_package)
RECORD_TASK(task_pkg_info)
RECORD_TASK(task_conn_info)
RECORD_TASK(task_nodeagent_config)
RECORD_TASK(task_update_window)
RECORD_TASK(task_policy_update)
RECORD_TASK(task_blanket_consent)
RECORD_TASK(task_qm7_time_window_update)
RECORD_TASK(task_set_vin)
RECORD_TASK(task_postpone_all)
RECORD_TASK(task_query_all_updates)
RECORD_TASK(task_process_common_response)
#undef RECORD_TASK

int skip_oma_exchange(nodeagent_tree_t *tree, int at_start) {
    call c = named("skip_oma_exchange", tree);
    // at_start is kept in ints so a test can check which of the two ways the call was made.
    c.ints = {at_start};
    record(std::move(c));
    auto h = hook(&answers::skip_oma_exchange);
    // hook returns a copy taken under the lock, so the test's hook runs without holding the
    // recorder's mutex.
    return h ? h(tree, at_start) : 0;
}

update_context *get_context(nodeagent_tree_t *tree) {
    record(named("get_context", tree));
    auto h = hook(&answers::get_context);
    if (h)
        return h(tree);
    // With no hook, the answer is whatever context a test has placed on the tree, and null for a
    // null tree.
    return tree ? tree->update_context : nullptr;
}

// The stand-in builds no context; a test that hung one on the tree frees it itself.
void free_context(nodeagent_tree_t *tree) {
    record(named("free_context", tree));
    // Only the pointer is cleared and nothing is freed, so a context hung on the tree stays owned
    // by the test.
    if (tree)
        tree->update_context = nullptr;
}

void read_update_window(nodeagent_tree_t *tree, update_window_state *state) {
    record(named("read_update_window", tree));
    // With a null state the call is still recorded, but the hook is not run.
    if (!state)
        return;
    *state = update_window_state{};
    if (auto h = hook(&answers::read_update_window))
        h(tree, state);
}

void send_pin_code(nodeagent_tree_t *tree) { record(named("send_pin_code", tree)); }

int verify_zip(download_binary *binary) {
    record(about("verify_zip", binary));
    auto h = hook(&answers::verify_zip);
    // The default of 1 answers that the archive passed verification; returns(0) makes it fail.
    return h ? h(binary) : 1;
}

int save_manifest(download_binary *binary, const char *manifest_xml) {
    record(about("save_manifest", binary));
    auto h = hook(&answers::save_manifest);
    return h ? h(binary, manifest_xml) : 1;
}

int reset_download(download_binary *binary, const char *reason) {
    call c = about("reset_download", binary);
    c.reason = text(reason);
    record(std::move(c));
    // The hook can only observe the reset; the return value is 0 either way.
    if (auto h = hook(&answers::reset_download))
        h(binary, reason);
    return 0;
}

int pui_full_status(const char *reason, update_info *info, int alert, int fumo_state, int progress, int user_state,
                    int64_t duration, struct json_object *policy, update_message_t *message) {
    call c = about("pui_full_status", info);
    c.reason = text(reason);
    c.alert = alert;
    c.state = fumo_state;
    c.progress = progress;
    c.user_state = user_state;
    c.duration = duration;
    // take_message copies the message's code and text and then frees it, so the caller's message
    // is used up here.
    take_message(c, message);
    record(std::move(c));
    // The reference on policy is dropped here, so the caller hands its reference over with the
    // call.
    if (policy)
        json_object_put(policy);
    return 0;
}

void pui_full_status_user(const char *reason, update_info *info, int user_state, int64_t duration) {
    call c = about("pui_full_status_user", info);
    c.reason = text(reason);
    c.user_state = user_state;
    c.duration = duration;
    record(std::move(c));
}

void pui_status(const char *reason, update_info *info, int alert, int fumo_state, update_message_t *message) {
    call c = about("pui_status", info);
    c.reason = text(reason);
    c.alert = alert;
    c.state = fumo_state;
    take_message(c, message);
    record(std::move(c));
}

void pui_status_progress(const char *reason, update_info *info, int alert, int fumo_state, int progress,
                         update_message_t *message) {
    call c = about("pui_status_progress", info);
    c.reason = text(reason);
    c.alert = alert;
    c.state = fumo_state;
    c.progress = progress;
    take_message(c, message);
    record(std::move(c));
}

void pui_failure(const char *reason, update_info *info, update_message_t *message) {
    call c = about("pui_failure", info);
    c.reason = text(reason);
    take_message(c, message);
    record(std::move(c));
}

void pui_download_failure(const char *reason, download_binary *binary, update_message_t *message) {
    call c = about("pui_download_failure", binary);
    c.reason = text(reason);
    take_message(c, message);
    record(std::move(c));
}

int pui_update_user_state(update_info *info, int *blocked, int64_t *expiry) {
    record(about("pui_update_user_state", info));
    // Both outputs are zeroed before the hook runs, so the default answer leaves them zeroed and a
    // hook sees zeros to start from.
    if (blocked)
        *blocked = 0;
    if (expiry)
        *expiry = 0;
    auto h = hook(&answers::pui_update_user_state);
    return h ? h(info, blocked, expiry) : 0;
}

void pui_update_version_info(download_binary *binary) { record(about("pui_update_version_info", binary)); }

void select_download_base(download_binary *binary, int flag) {
    call c = about("select_download_base", binary);
    c.ints = {flag};
    record(std::move(c));
    if (auto h = hook(&answers::select_download_base))
        h(binary, flag);
}

int query_package_limit_reached(package_context *package) {
    record(about("query_package_limit_reached", package));
    auto h = hook(&answers::query_package_limit_reached);
    return h ? h(package) : 0;
}

void declare_finished_update(package_context *package, int success, int flag, const char *reason) {
    call c = about("declare_finished_update", package);
    c.reason = text(reason);
    // success and flag are kept in that order so a test can read them as ints[0] and ints[1].
    c.ints = {success, flag};
    record(std::move(c));
}

int conn_download_ok(update_info *info) {
    record(about("conn_download_ok", info));
    auto h = hook(&answers::conn_download_ok);
    return h ? h(info) : 0;
}

void mark_campaign_executing(update_info *info, int flag) {
    call c = about("mark_campaign_executing", info);
    c.ints = {flag};
    record(std::move(c));
}

int process_policy(package_context *package, campaign_context *campaign, int stage, int scope, int remove) {
    call rec = about("process_policy", package);
    // Only whether a campaign was passed is recorded, as 1 or 0, followed by stage, scope and
    // remove.
    rec.ints = {campaign ? 1 : 0, stage, scope, remove};
    record(std::move(rec));
    auto h = hook(&answers::process_policy);
    // The default of 1 is what an engine with no policy to apply would answer.
    return h ? h(package, campaign, stage, scope, remove) : 1;
}

void process_common_response(nodeagent_tree_t *tree, struct json_object *answer) {
    record(named("process_common_response", tree));
    // Like pui_full_status, this takes over the caller's reference to the answer.
    if (answer)
        json_object_put(answer);
}

// The name is matched without regard to case and nothing is recorded: "Campaign" gives 1,
// "PACKAGE" gives 2, and null or any other text gives 0.
int policy_scope_from_name(const char *text) {
    if (text && strcasecmp(text, "campaign") == 0)
        return 1;
    if (text && strcasecmp(text, "package") == 0)
        return 2;
    return 0;
}

// This follows the same pattern: "update" gives 1, "download" gives 2, and anything else, null
// included, gives 0.
int policy_stage_from_name(const char *text) {
    if (text && strcasecmp(text, "update") == 0)
        return 1;
    if (text && strcasecmp(text, "download") == 0)
        return 2;
    return 0;
}

struct json_object *get_package_policies(update_info *info) {
    record(about("get_package_policies", info));
    auto h = hook(&answers::get_package_policies);
    return h ? h(info) : nullptr;
}

struct json_object *get_campaign_policies(campaign_context *campaign) {
    record(about("get_campaign_policies", campaign));
    auto h = hook(&answers::get_campaign_policies);
    return h ? h(campaign) : nullptr;
}

char *get_campaign_policy_check(campaign_context *campaign, int stage) {
    call c = about("get_campaign_policy_check", campaign);
    c.ints = {stage};
    record(std::move(c));
    auto h = hook(&answers::get_campaign_policy_check);
    // A hook that returns text gives the caller a string that the code under test may free, so it
    // should come from the heap.
    return h ? h(campaign, stage) : nullptr;
}

user_time_response *get_user_time_response(campaign_context *campaign, struct timeval *now) {
    record(about("get_user_time_response", campaign));
    auto h = hook(&answers::get_user_time_response);
    return h ? h(campaign, now) : nullptr;
}

// Both the strings and the struct are released with free, so a get_user_time_response hook has to
// build its answer with malloc-family calls.
void free_user_time_response(user_time_response *response) {
    if (!response)
        return;
    free(response->start);
    free(response->end);
    free(response->time_zone);
    free(response);
}

json_object *change_notification_sequences(nodeagent_tree_t *tree) {
    record(named("change_notification_sequences", tree));
    // The caller owns the new object, which always has two empty maps named "per-update" and
    // "per-campaign".
    json_object *c = json_object_new_object();
    json_object_object_add(c, "per-update", json_object_new_object());
    json_object_object_add(c, "per-campaign", json_object_new_object());
    return c;
}

// The session start (linked with this stand-in) applies the agents' configuration through this.
void apply_nodeagent_config(nodeagent_tree_t *tree, struct json_object *config) {
    // The call is recorded with its tree only; the configuration is left untouched and not
    // released.
    record(named("apply_nodeagent_config", tree));
    (void)config;  // borrowed
}

}  // extern "C"
