// Recording stand-in for the update campaign engine: answers as an engine with no update work would
// and records each call.
#include "engine/fake_engine.h"

#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "runtime/update_engine.h"

namespace {
std::mutex calls_mutex;
std::vector<std::string> calls;

// What a message task's payload owns; weak, as programs without the messaging have no such tasks.
extern "C" __attribute__((weak)) void release_message_task_payload(struct task *t);

void record(const char *name) {
    std::lock_guard<std::mutex> g(calls_mutex);
    calls.emplace_back(name);
}
}  // namespace

extern "C" {

unsigned fake_engine_call_count(void) {
    std::lock_guard<std::mutex> g(calls_mutex);
    return static_cast<unsigned>(calls.size());
}

const char *fake_engine_call(unsigned i) {
    std::lock_guard<std::mutex> g(calls_mutex);
    return i < calls.size() ? calls[i].c_str() : nullptr;
}

void fake_engine_reset(void) {
    std::lock_guard<std::mutex> g(calls_mutex);
    calls.clear();
}

// A task body owns its payload, as the real engine's do.
#define RECORD_TASK(name)                       \
    void name(struct task *t) {                 \
        record(#name);                          \
        if (release_message_task_payload)       \
            release_message_task_payload(t);    \
    }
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

int start_session(nodeagent_tree_t *) {
    record("start_session");
    return 0;
}
oma_package *make_oma_package(nodeagent_tree_t *) {
    record("make_oma_package");
    return nullptr;
}
int skip_oma_exchange(nodeagent_tree_t *, int) {
    record("skip_oma_exchange");
    return 0;
}
update_context *get_context(nodeagent_tree_t *tree) {
    record("get_context");
    return tree ? tree->update_context : nullptr;
}
void free_context(nodeagent_tree_t *tree) {
    record("free_context");
    if (tree)
        tree->update_context = nullptr;
}
void read_update_window(nodeagent_tree_t *, update_window_state *state) {
    record("read_update_window");
    if (state)
        *state = update_window_state{};
}
void send_pin_code(nodeagent_tree_t *) { record("send_pin_code"); }
int verify_zip(download_binary *) {
    record("verify_zip");
    return 1;
}
int save_manifest(download_binary *, const char *) {
    record("save_manifest");
    return 1;
}
void reset_download(download_binary *, const char *) { record("reset_download"); }
void pui_status(const char *, update_info *, int, int, struct update_message *) { record("pui_status"); }
void pui_status_progress(const char *, update_info *, int, int, int, struct update_message *) {
    record("pui_status_progress");
}
void pui_failure(const char *, update_info *, struct update_message *) { record("pui_failure"); }
void pui_download_failure(const char *, download_binary *, struct update_message *) { record("pui_download_failure"); }
void pui_full_status(const char *, update_info *, int, int, int, int, int64_t, struct json_object *,
                     struct update_message *) {
    record("pui_full_status");
}
int pui_update_user_state(update_info *, int *blocked, int64_t *expiry) {
    record("pui_update_user_state");
    if (blocked)
        *blocked = 0;
    if (expiry)
        *expiry = 0;
    return 0;
}
void pui_update_version_info(download_binary *) { record("pui_update_version_info"); }
void select_download_base(download_binary *, int) { record("select_download_base"); }
int query_package_limit_reached(package_context *) {
    record("query_package_limit_reached");
    return 0;
}
void declare_finished_update(package_context *, int, int, const char *) { record("declare_finished_update"); }
int conn_download_ok(update_info *) {
    record("conn_download_ok");
    return 0;
}
void mark_campaign_executing(update_info *, int) { record("mark_campaign_executing"); }
int process_policy(package_context *, int, int, int, int) {
    record("process_policy");
    return 1;
}
void process_common_response(nodeagent_tree_t *, struct json_object *answer) {
    record("process_common_response");
    if (answer)
        json_object_put(answer);
}
int policy_scope_from_name(const char *text) {
    if (text && strcasecmp(text, "campaign") == 0)
        return 1;
    if (text && strcasecmp(text, "package") == 0)
        return 2;
    return 0;
}
int policy_stage_from_name(const char *text) {
    if (text && strcasecmp(text, "update") == 0)
        return 1;
    if (text && strcasecmp(text, "download") == 0)
        return 2;
    return 0;
}
struct json_object *get_package_policies(update_info *) { return nullptr; }
struct json_object *get_campaign_policies(campaign_context *) { return nullptr; }
char *get_campaign_policy_check(campaign_context *, int) { return nullptr; }
user_time_response *get_user_time_response(campaign_context *, void *) { return nullptr; }
void free_user_time_response(user_time_response *) {}

}  // extern "C"
