// The daemon's stand-in for the engine functions that are not built yet: each records its call (and
// answers as a test set it, engine/fake_engine.h) as the whole stand-in of the core's tests does.
// One function per block; a function leaves this file when the engine builds it.
#include <stdlib.h>

#include <utility>

#include <json-c/json.h>

#include "engine/engine.h"
#include "engine/fake_record.h"
#include "engine/windows.h"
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
RECORD_TASK(task_update)
RECORD_TASK(task_query_package)
RECORD_TASK(task_pkg_info)
RECORD_TASK(task_policy_update)
RECORD_TASK(task_postpone_all)
#undef RECORD_TASK

int query_package_limit_reached(package_context *package) {
    record(about("query_package_limit_reached", package));
    auto h = hook(&answers::query_package_limit_reached);
    return h ? h(package) : 0;
}

void declare_finished_update(package_context *package, int success, int flag, const char *reason) {
    call c = about("declare_finished_update", package);
    c.reason = text(reason);
    c.ints = {success, flag};
    record(std::move(c));
}

void mark_campaign_executing(update_info *info, int flag) {
    call c = about("mark_campaign_executing", info);
    c.ints = {flag};
    record(std::move(c));
}

int process_policy(package_context *package, int a, int stage, int b, int c) {
    call rec = about("process_policy", package);
    rec.ints = {a, stage, b, c};
    record(std::move(rec));
    auto h = hook(&answers::process_policy);
    return h ? h(package, a, stage, b, c) : 1;
}

void process_campaign_end(campaign_context *campaign) { record(about("process_campaign_end", campaign)); }

int determine_update(package_context *package) {
    record(about("determine_update", package));
    auto h = hook(&answers::determine_update);
    return h ? h(package) : 0;
}

int process_aborted(nodeagent_tree_t *tree, struct json_object *aborted) {
    call c = named("process_aborted", tree);
    c.message_text = aborted ? json_object_to_json_string_ext(aborted, JSON_C_TO_STRING_PLAIN) : "";
    record(std::move(c));
    auto h = hook(&answers::process_aborted);
    return h ? h(tree, aborted) : 0;
}

}  // extern "C"
