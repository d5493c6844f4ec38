// Recording stand-in for the update campaign engine: answers as an engine with no update work would,
// or as the test set it, and records each call with the arguments that matter.
#include "engine/fake_engine.h"
#include "engine/windows.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <utility>

#include <json-c/json.h>

#include "runtime/message_tasks.h"
#include "runtime/task.h"

namespace fake_engine {
namespace {

// Guards the recorded calls and the hook reads, so calls from several threads are kept whole and
// in order.
std::mutex mutex;
std::vector<call> recorded;
answers current;

void record(call c) {
    std::lock_guard<std::mutex> g(mutex);
    recorded.push_back(std::move(c));
}

// The hook a call answers with (a copy, so that it runs outside the lock).
template <class F> F hook(F answers::*member) {
    std::lock_guard<std::mutex> g(mutex);
    return current.*member;
}

// A NULL text is recorded as "".
std::string text(const char *s) { return s ? s : ""; }

call named(const char *name, nodeagent_tree_t *tree = nullptr) {
    call c;
    c.name = name;
    c.tree = tree;
    return c;
}

// Records the tree and package name of the record; with a NULL record only the name is recorded.
call about(const char *name, const update_info *info) {
    call c = named(name, info ? info->tree : nullptr);
    if (info)
        c.package = text(info->package);
    return c;
}

call about(const char *name, const package_context *package) {
    // Falls back to the context's own name when the record has no package name.
    call c = package ? about(name, &package->info) : named(name);
    if (package && c.package.empty())
        c.package = text(package->name);
    return c;
}

call about(const char *name, const download_binary *binary) {
    // Records through the binary's update record, plus the binary's version.
    call c = binary ? about(name, binary->info) : named(name);
    if (binary)
        c.version = text(binary->version);
    return c;
}

call about(const char *name, const campaign_context *campaign) {
    // Only the tree is recorded for a campaign; no package.
    return named(name, campaign ? campaign->tree : nullptr);
}

// The status recorders take over the update message.
void take_message(call &c, update_message_t *message) {
    // With no message, the message fields keep their defaults; otherwise the code and text are
    // copied before the message is freed, as a real recorder owning it would.
    if (!message)
        return;
    c.message = message->code;
    c.message_text = text(message->text);
    free_update_message(message);
}

}  // namespace

std::vector<call> calls() {
    std::lock_guard<std::mutex> g(mutex);
    // A copy taken under the lock, so a test can scan it while calls go on.
    return recorded;
}

std::vector<call> calls(const std::string &name) {
    // Filters a snapshot by call name, keeping the order.
    std::vector<call> out;
    for (auto &c : calls())
        if (c.name == name)
            out.push_back(c);
    return out;
}

// The hooks a test sets; fake_engine_reset clears them again.
answers &answer() { return current; }

}  // namespace fake_engine

using namespace fake_engine;

// Weak: where the real engine's definition is linked (the daemon, the engine's own tests) it replaces
// the recording one; the core's own tests keep the recording one.
#define STANDIN __attribute__((weak))

extern "C" {

// Count and names for C tests, read under the same lock.
unsigned fake_engine_call_count(void) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    return static_cast<unsigned>(fake_engine::recorded.size());
}

const char *fake_engine_call(unsigned i) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    // The pointer stays valid only until the next recorded call or reset, since both can move or
    // clear the stored strings.
    return i < fake_engine::recorded.size() ? fake_engine::recorded[i].name.c_str() : nullptr;
}

// Clears both the recorded calls and every hook, returning to the default answers.
void fake_engine_reset(void) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    fake_engine::recorded.clear();
    fake_engine::current = answers{};
}

// A task body owns its payload, as the real engine's do.
#define RECORD_TASK(name)                           \
    void name(struct task *t) {                     \
        record(named(#name, t ? t->tree : nullptr)); \
        release_message_task_payload(t);            \
    }
// Each task records its name and tree, then releases its payload; the STANDIN ones yield to a real
// definition when one is linked.
RECORD_TASK(task_update)
STANDIN RECORD_TASK(task_ecu_report)
RECORD_TASK(task_query_package)
RECORD_TASK(task_pkg_info)
STANDIN RECORD_TASK(task_conn_info)
STANDIN RECORD_TASK(task_nodeagent_config)
STANDIN RECORD_TASK(task_update_window)
RECORD_TASK(task_policy_update)
STANDIN RECORD_TASK(task_blanket_consent)
STANDIN RECORD_TASK(task_qm7_time_window_update)
STANDIN RECORD_TASK(task_set_vin)
RECORD_TASK(task_postpone_all)
STANDIN RECORD_TASK(task_query_all_updates)
STANDIN RECORD_TASK(task_process_common_response)
#undef RECORD_TASK

STANDIN int skip_oma_exchange(nodeagent_tree_t *tree, int at_start) {
    // Default 0; at_start is recorded in ints.
    call c = named("skip_oma_exchange", tree);
    c.ints = {at_start};
    record(std::move(c));
    auto h = hook(&answers::skip_oma_exchange);
    return h ? h(tree, at_start) : 0;
}

update_context *get_context(nodeagent_tree_t *tree) {
    record(named("get_context", tree));
    auto h = hook(&answers::get_context);
    if (h)
        return h(tree);
    // Default: whatever context hangs on the tree, NULL for a NULL tree.
    return tree ? tree->update_context : nullptr;
}

// The stand-in builds no context; a test that hung one on the tree frees it itself.
void free_context(nodeagent_tree_t *tree) {
    // Only detaches the context; the object itself is not freed here.
    record(named("free_context", tree));
    if (tree)
        tree->update_context = nullptr;
}

STANDIN void read_update_window(nodeagent_tree_t *tree, update_window_state *state) {
    record(named("read_update_window", tree));
    // A NULL state is still recorded but gets no hook call; otherwise the state is zeroed first,
    // so a hook sees and fills a cleared state.
    if (!state)
        return;
    *state = update_window_state{};
    if (auto h = hook(&answers::read_update_window))
        h(tree, state);
}

STANDIN void send_pin_code(nodeagent_tree_t *tree) { record(named("send_pin_code", tree)); }

int verify_zip(download_binary *binary) {
    record(about("verify_zip", binary));
    auto h = hook(&answers::verify_zip);
    // verify_zip and save_manifest answer 1 by default.
    return h ? h(binary) : 1;
}

int save_manifest(download_binary *binary, const char *manifest_xml) {
    record(about("save_manifest", binary));
    auto h = hook(&answers::save_manifest);
    return h ? h(binary, manifest_xml) : 1;
}

void reset_download(download_binary *binary, const char *reason) {
    call c = about("reset_download", binary);
    c.reason = text(reason);
    record(std::move(c));
    // Records the reason before the hook runs, so it is there even if the hook resets the binary.
    if (auto h = hook(&answers::reset_download))
        h(binary, reason);
}

void pui_full_status(const char *reason, update_info *info, int alert, int fumo_state, int progress, int user_state,
                     int64_t duration, struct json_object *policy, update_message_t *message) {
    // Records every argument but the policy; the message is taken over and freed.
    call c = about("pui_full_status", info);
    c.reason = text(reason);
    c.alert = alert;
    c.state = fumo_state;
    c.progress = progress;
    c.user_state = user_state;
    c.duration = duration;
    take_message(c, message);
    record(std::move(c));
    (void)policy;  // borrowed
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
    // The out-values are zeroed before the hook, so a hook that sets only some leaves the others
    // 0; the default answer is 0.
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
    // The flag is recorded as the only entry of ints.
    c.ints = {flag};
    record(std::move(c));
    if (auto h = hook(&answers::select_download_base))
        h(binary, flag);
}

int query_package_limit_reached(package_context *package) {
    record(about("query_package_limit_reached", package));
    auto h = hook(&answers::query_package_limit_reached);
    // Default 0.
    return h ? h(package) : 0;
}

void declare_finished_update(package_context *package, int success, int flag, const char *reason) {
    call c = about("declare_finished_update", package);
    c.reason = text(reason);
    // ints hold success then flag.
    c.ints = {success, flag};
    record(std::move(c));
}

STANDIN int conn_download_ok(update_info *info) {
    record(about("conn_download_ok", info));
    auto h = hook(&answers::conn_download_ok);
    return h ? h(info) : 0;
}

void mark_campaign_executing(update_info *info, int flag) {
    call c = about("mark_campaign_executing", info);
    c.ints = {flag};
    record(std::move(c));
}

// The record is named rec because c is a parameter. ints hold a, stage, b, c in argument order;
// the default answer is 1.
int process_policy(package_context *package, int a, int stage, int b, int c) {
    call rec = about("process_policy", package);
    rec.ints = {a, stage, b, c};
    record(std::move(rec));
    auto h = hook(&answers::process_policy);
    return h ? h(package, a, stage, b, c) : 1;
}

STANDIN void process_common_response(nodeagent_tree_t *tree, struct json_object *answer) {
    record(named("process_common_response", tree));
    // Takes over the answer and drops its reference.
    if (answer)
        json_object_put(answer);
}

int policy_scope_from_name(const char *text) {
    // Case-insensitive; 1 and 2 match PSC_CAMPAIGN and PSC_PACKAGE, and NULL or any other text
    // gives 0. For example, "Campaign" gives 1.
    if (text && strcasecmp(text, "campaign") == 0)
        return 1;
    if (text && strcasecmp(text, "package") == 0)
        return 2;
    return 0;
}

int policy_stage_from_name(const char *text) {
    // Case-insensitive; 1 and 2 match POLICY_STAGE_UPDATE and POLICY_STAGE_DOWNLOAD, and anything
    // else gives 0.
    if (text && strcasecmp(text, "update") == 0)
        return 1;
    if (text && strcasecmp(text, "download") == 0)
        return 2;
    return 0;
}

struct json_object *get_package_policies(update_info *info) {
    record(about("get_package_policies", info));
    auto h = hook(&answers::get_package_policies);
    // get_package_policies, get_campaign_policies and get_campaign_policy_check answer NULL by
    // default.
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
    return h ? h(campaign, stage) : nullptr;
}

STANDIN user_time_response *get_user_time_response(campaign_context *campaign, struct timeval *now) {
    record(about("get_user_time_response", campaign));
    auto h = hook(&answers::get_user_time_response);
    // Default NULL; now is passed only to the hook.
    return h ? h(campaign, now) : nullptr;
}

STANDIN void free_user_time_response(user_time_response *response) {
    if (!response)
        return;
    // Frees the three texts and the response; NULL does nothing.
    free(response->start);
    free(response->end);
    free(response->time_zone);
    free(response);
}

// What the window and agent-request code calls of the model and the update task, until they exist.

STANDIN void apply_nodeagent_config(nodeagent_tree_t *tree, struct json_object *config) {
    // Only recorded; nothing is applied.
    record(named("apply_nodeagent_config", tree));
    (void)config;  // borrowed
}

// The first policy of the package's policies (get_package_policies) of that type.
STANDIN struct json_object *get_campaign_policy(update_info *info, const char *type) {
    // The search itself records a get_package_policies call. The returned policy is an element of
    // that list, not a new reference; NULL comes back for a missing list, a non-array or a NULL
    // type.
    json_object *list = get_package_policies(info);
    if (!list || !json_object_is_type(list, json_type_array) || !type)
        return nullptr;
    for (size_t i = 0; i < json_object_array_length(list); i++) {
        json_object *p = json_object_array_get_idx(list, i), *t = nullptr;
        if (json_object_is_type(p, json_type_object) && json_object_object_get_ex(p, "type", &t) &&
            json_object_is_type(t, json_type_string) && strcmp(json_object_get_string(t), type) == 0)
            return p;
    }
    return nullptr;
}

// {"name"} only.
STANDIN struct json_object *build_target_json(package_context *package) {
    record(about("build_target_json", package));
    // A new object; a NULL package or name gives an empty name.
    json_object *o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(package && package->name ? package->name : ""));
    return o;
}

// {"id", "targets": [{"package": target}...]} only; NULL for the no-campaign record.
STANDIN struct json_object *build_campaign_json(campaign_context *campaign, int with_targets) {
    record(about("build_campaign_json", campaign));
    // Each member's target is built through build_target_json, so every member also adds its own
    // recorded call; members are walked through hh_members.next.
    if (!campaign || !campaign->campaign)
        return nullptr;
    json_object *o = json_object_new_object();
    json_object_object_add(o, "id", json_object_new_string(campaign->campaign));
    if (with_targets) {
        json_object *targets = json_object_new_array();
        for (package_context *m = campaign->members; m; m = static_cast<package_context *>(m->hh_members.next)) {
            json_object *t = json_object_new_object();
            json_object_object_add(t, "package", build_target_json(m));
            json_object_array_add(targets, t);
        }
        json_object_object_add(o, "targets", targets);
    }
    return o;
}

STANDIN int determine_update(package_context *package) {
    record(about("determine_update", package));
    auto h = hook(&answers::determine_update);
    // Default 0.
    return h ? h(package) : 0;
}

STANDIN int process_aborted(nodeagent_tree_t *tree, struct json_object *aborted) {
    call c = named("process_aborted", tree);
    // The aborted list is recorded as its compact JSON text ("" for NULL); the default answer is
    // 0.
    c.message_text = aborted ? json_object_to_json_string_ext(aborted, JSON_C_TO_STRING_PLAIN) : "";
    record(std::move(c));
    auto h = hook(&answers::process_aborted);
    return h ? h(tree, aborted) : 0;
}

}  // extern "C"
