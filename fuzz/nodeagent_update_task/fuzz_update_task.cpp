// A scratch tree whose package ./FUMO/p, campaign C1 and policy request nodes come from the input,
// then one run of the update task, an agent's query-package answer and a policy answer or reset from
// the input, on a transport whose sends go nowhere. The input is one JSON object:
//   {"fumo": {<path below ./FUMO/p/>: value}, "campaign": {<path below the campaign C1>: value},
//    "config": {<name below ./DADiz/Config/>: value}, "policy-request": {<path below ./DADiz/PolicyRequest/>: value},
//    "answer": <query-package body>, "policy": {"reference", "satisfied", "sequence", "reset", "once-only",
//    "expiration", "scope", "stage", "campaign", "package", "version"}}
// A value is stored by its JSON type (text, integer, boolean, or JSON for arrays and objects).
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../driver/scratch_tree.h"
#include "core/alloc.h"
#include "core/log.h"
#include "engine/update_task.h"
#include "runtime/message_tasks.h"
#include "runtime/qm7_status.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "session/report_queue.h"
#include "tree/tree.h"

namespace {

nodeagent_tree_t *tree;

// Paths from the input stay below their root: plain components only.
bool plain_path(const char *s) {
    if (!*s || *s == '/' || strstr(s, "..") || strstr(s, "//") || s[strlen(s) - 1] == '/')
        return false;
    for (const char *c = s; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || strchr("/._-", *c)))
            return false;
    return true;
}

void store(const std::string &root, json_object *members) {
    if (!json_object_is_type(members, json_type_object))
        return;
    json_object_object_foreach(members, key, value) {
        if (!plain_path(key))
            continue;
        const std::string path = root + key;
        switch (json_object_get_type(value)) {
        case json_type_string: nodeagent_node_save_chr(tree, path.c_str(), 0, json_object_get_string(value), nullptr); break;
        case json_type_int: nodeagent_node_save_int64(tree, path.c_str(), 0, json_object_get_int64(value), nullptr); break;
        case json_type_boolean: nodeagent_node_save_bool(tree, path.c_str(), 0, json_object_get_boolean(value), nullptr); break;
        case json_type_array:
        case json_type_object: dm_save_by_path_json(tree, path.c_str(), 0, json_object_get(value), nullptr); break;
        default: break;
        }
    }
}

const char *text(json_object *o, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, name, &v) && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}
int64_t integer(json_object *o, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, name, &v) && json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
}
json_object *member(json_object *o, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

void run_query_answer(json_object *body) {
    task *t = new_task(task_query_package, tree, "query-package", sizeof(query_package_payload));
    auto *p = TASK_PAYLOAD(t, query_package_payload);
    if (json_object_is_type(member(body, "do-not-disturb"), json_type_boolean)) {
        p->do_not_disturb = 1;
        p->status.name = f_strdup("p");
        p->status.message = f_strdup(text(body, "message"));
    } else if (const char *failure = text(body, "failure")) {
        p->failure = 1;
        p->status.name = f_strdup("p");
        p->status.message = f_strdup(failure);
    } else if (parse_qm7_status(body, &p->status, QM7R_NAME | QM7R_VERSION, "p") != 0) {
        free(t);
        return;
    }
    qm7bus_chain_address(&p->sender_chain, QM7BUS_ADDR_UA, integer(body, "wrong-sender") ? "/ECU/B" : "/ECU/A", 1);
    task_query_package(t);
    free(t);
}

void run_policy(json_object *o) {
    task *t = new_task(task_policy_update, tree, "policy-update", sizeof(policy_payload));
    auto *p = TASK_PAYLOAD(t, policy_payload);
    p->reference = f_strdup(text(o, "reference"));
    const bool reset = json_object_get_boolean(member(o, "reset"));
    p->flags = static_cast<uint8_t>((json_object_get_boolean(member(o, "satisfied")) ? 1 : 0) | (reset ? 2 : 0));
    p->sequence = integer(o, "sequence");
    p->once_only = json_object_get_boolean(member(o, "once-only"));
    p->expiration = static_cast<uint64_t>(integer(o, "expiration"));
    p->scope = policy_scope_from_name(text(o, "scope"));
    p->stage = policy_stage_from_name(text(o, "stage"));
    p->campaign_id = f_strdup(text(o, "campaign"));
    p->package_name = f_strdup(text(o, "package"));
    p->package_version = f_strdup(text(o, "version"));
    json_object *policies = member(o, "policies");
    p->policies = json_object_is_type(policies, json_type_array) ? json_object_get(policies) : json_object_new_array();
    if (!reset && !p->reference) {
        release_message_task_payload(t);
        free(t);
        return;
    }
    if (reset && !p->reference && p->scope == 0)
        p->scope = PSC_PACKAGE;
    if (reset && !p->reference && p->stage == 0)
        p->stage = POLICY_STAGE_UPDATE;
    task_policy_update(t);
    free(t);
}

void forget_replies() {
    if (!tree->update_context)
        return;
    for (package_context *p = tree->update_context->packages; p; p = static_cast<package_context *>(p->hh_packages.next)) {
        json_object *cookie = nullptr;
        if (p->qp_reply_id && return_reply(nullptr, p->qp_reply_id, &cookie) == 0)
            json_object_put(cookie);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    output_file = getenv("FUZZ_LOG") ? stderr : fopen("/dev/null", "w");
    char dir[] = "/tmp/fuzz-update-task-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    fuzz_tree::remove_at_exit(dir);
    tree = dm_init(dir, 1);
    if (!tree)
        abort();
    // Status reports are queued for the report service (no worker sends them; dropped after each input).
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    ws_transport = &fuzz_tree::discard_ops;
    my_init(tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_object *in = json_tokener_parse(std::string(reinterpret_cast<const char *>(data), size).c_str());
    if (!json_object_is_type(in, json_type_object)) {
        json_object_put(in);
        return 0;
    }
    // The package the update agent /ECU/A serves, in campaign C1, with a target of 2.0.
    nodeagent_node_save_chr(tree, "./FUMO/p/Ext/Type", 0, "/ECU/A", nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/p/Ext/Correlator", 0, "IR1", nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/p/Ext/State/IR1/UpdateTo", 0, "2.0", nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/p/Ext/State/IR1/Campaign", 0, "C1", nullptr);
    store("./FUMO/p/", member(in, "fumo"));
    store("./DevInfo/Ext/Vantrelli/Campaigns/C1/", member(in, "campaign"));
    store("./DADiz/Config/", member(in, "config"));
    store("./DADiz/PolicyRequest/", member(in, "policy-request"));
    free_context(tree);
    task *t = new_task(task_update, tree, "update", 0);
    t->seq = 1;
    task_update(t);
    free(t);
    if (json_object *answer = member(in, "answer"))
        run_query_answer(answer);
    if (json_object *policy = member(in, "policy"))
        run_policy(policy);
    if (json_object *aborted = member(in, "aborted"))
        process_aborted(tree, aborted);
    forget_replies();
    free_context(tree);
    drop_waiting_tasks(tree);
    fuzz_tree::wipe(tree, {"./FUMO", "./DevInfo", "./DADiz"});
    json_object_put(in);
    return 0;
}
