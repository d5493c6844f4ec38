// The daemon's stand-in for the engine functions that are not built yet: each records its call (and
// answers as a test set it, engine/fake_engine.h) as the whole stand-in of the core's tests does.
// One function per block; a function leaves this file when the engine builds it.
#include <stdlib.h>

#include <utility>

#include <json-c/json.h>

#include "engine/engine.h"
#include "engine/fake_record.h"
#include "engine/update_task.h"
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
RECORD_TASK(task_ecu_report)
RECORD_TASK(task_conn_info)
RECORD_TASK(task_nodeagent_config)
RECORD_TASK(task_update_window)
RECORD_TASK(task_blanket_consent)
RECORD_TASK(task_qm7_time_window_update)
RECORD_TASK(task_set_vin)
RECORD_TASK(task_query_all_updates)
RECORD_TASK(task_process_common_response)
#undef RECORD_TASK

int skip_oma_exchange(nodeagent_tree_t *tree, int at_start) {
    call c = named("skip_oma_exchange", tree);
    c.ints = {at_start};
    record(std::move(c));
    auto h = hook(&answers::skip_oma_exchange);
    return h ? h(tree, at_start) : 0;
}

void read_update_window(nodeagent_tree_t *tree, update_window_state *state) {
    record(named("read_update_window", tree));
    if (!state)
        return;
    *state = update_window_state{};
    if (auto h = hook(&answers::read_update_window))
        h(tree, state);
}

void send_pin_code(nodeagent_tree_t *tree) { record(named("send_pin_code", tree)); }

int conn_download_ok(update_info *info) {
    record(about("conn_download_ok", info));
    auto h = hook(&answers::conn_download_ok);
    return h ? h(info) : 0;
}

void process_common_response(nodeagent_tree_t *tree, struct json_object *answer) {
    record(named("process_common_response", tree));
    if (answer)
        json_object_put(answer);
}

user_time_response *get_user_time_response(campaign_context *campaign, struct timeval *now) {
    record(about("get_user_time_response", campaign));
    auto h = hook(&answers::get_user_time_response);
    return h ? h(campaign, now) : nullptr;
}

void free_user_time_response(user_time_response *response) {
    if (!response)
        return;
    free(response->start);
    free(response->end);
    free(response->time_zone);
    free(response);
}

void clear_user_time_response(nodeagent_tree_t *tree, const char *campaign_id) {
    call c = named("clear_user_time_response", tree);
    c.reason = text(campaign_id);
    record(std::move(c));
}

}  // extern "C"
