// Small requests the engine serves for the agents and the server's JSON services: the pairing PIN on
// the HMI, the vehicle's identity, pushed configuration, blanket download consent, the HMI's question
// for all pending updates, the ECU report, and the common part of every server response.
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "engine/windows.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "session/report_queue.h"
#include "session/server_url.h"
#include "tree/tree.h"

namespace {

// The three pairing nodes hold the PIN text, its expiry time, and the expiry for which a PIN
// message was last sent; send_pin_code compares the last two so it does not send twice for one
// expiry.
constexpr const char *PIN = "./DevInfo/Ext/Vantrelli/Pair/PIN";
constexpr const char *PIN_EXPIRY = "./DevInfo/Ext/Vantrelli/Pair/PINExpiry";
constexpr const char *PIN_EXPIRY_USED = "./DevInfo/Ext/Vantrelli/Pair/PINExpiryUsed";
constexpr size_t MAX_DEVICE_ID = 64;

// Payload of the "process-common-response" task.
struct common_response_payload {
    // Owned deep copy of the response's pendingAbort.aborted array; the task releases it and
    // clears the field when it runs.
    json_object *aborted;
};

// The device id goes into every SyncML Source and the recovery address: letters, digits and "-._:"
// only, at most 64 characters.
bool usable_device_id(const char *id) {
    size_t n = strlen(id);
    // Example: "ab-1:x" passes, "a b" fails at the space, and a 65-character id fails here before
    // the loop.
    if (n == 0 || n > MAX_DEVICE_ID)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

std::string package_node(const char *name, const char *suffix) { return package_path(name, suffix); }

// Takes ownership of owned. json-c copies the text into the new string, so the text is freed here
// either way; a NULL input gives a JSON null.
json_object *text_or_null(char *owned) {
    json_object *v = owned ? json_object_new_string(owned) : nullptr;
    free(owned);
    return v;
}

// Builds one ecuInfos element for a package from its tree nodes; version and installationRecord
// become JSON null when their nodes are missing.
json_object *ecu_entry(nodeagent_tree_t *tree, const package_context *package) {
    const char *name = package->name;
    json_object *e = json_object_new_object();
    json_object_object_add(e, "node", json_object_new_string(name));
    json_object_object_add(e, "version", text_or_null(nodeagent_node_find_chr(tree, package_node(name, "/PkgVersion").c_str(), 0)));
    json_object_object_add(e, "installationRecord",
                           text_or_null(nodeagent_node_find_chr(tree, package_node(name, "/Ext/Correlator").c_str(), 0)));
    // A missing LastUpdatedTime reads as 0 and is still formatted, so lastUpdated is always
    // present.
    int64_t updated = nodeagent_node_find_int64_wd(tree, package_node(name, "/Ext/LastUpdatedTime").c_str(), 0, 0);
    char *at = make_rfc3339_time_ms(updated);
    json_object_object_add(e, "lastUpdated", json_object_new_string(at));
    free(at);
    std::string pending = package_node(name, "/Ext/PendingEcuData");
    // ecuData and ecuFailure are sent once: each pending flag is cleared after its data is added,
    // so later reports leave them out until the flag is set again.
    if (nodeagent_node_find_bool_wd(tree, pending.c_str(), 0, 0) == 1) {
        json_object_object_add(e, "ecuData", dm_find_json_node_ck(tree, 0, package_node(name, "/Ext/EcuData").c_str(), 0));
        nodeagent_node_save_bool(tree, pending.c_str(), 0, 0, nullptr);
    }
    pending = package_node(name, "/Ext/PendingEcuFailure");
    if (nodeagent_node_find_bool_wd(tree, pending.c_str(), 0, 0) == 1) {
        json_object_object_add(e, "ecuFailure",
                               text_or_null(nodeagent_node_find_chr(tree, package_node(name, "/Ext/EcuFailure").c_str(), 0)));
        nodeagent_node_save_bool(tree, pending.c_str(), 0, 0, nullptr);
    }
    return e;
}

}  // namespace

extern "C" {

void send_pin_code(nodeagent_tree_t *tree) {
    // A missing expiry reads as 0. A missing used mark defaults to expiry + 1 so that it never
    // equals the expiry, and the message goes out. Example: expiry 5000 with no used node gives
    // 5001, so the message is sent; after a successful send, used is stored as 5000 and later
    // calls return early until the expiry changes.
    int64_t expiry = nodeagent_node_find_time_wd(tree, PIN_EXPIRY, 0, 0);
    int64_t used = nodeagent_node_find_time_wd(tree, PIN_EXPIRY_USED, 0, static_cast<time_t>(expiry + 1));
    if (expiry == used) {
        NA_LOG(LOG_DEBUG, tree, "Not sending PIN message, already sent for expiration time %lld", (long long)expiry);
        return;
    }
    int64_t now = engine_now_sec();
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_PIN_AUTH_REQUEST);
    // The PIN is attached only while it is still valid; an expired one still sends the request,
    // but without PIN and remaining time. The remaining seconds are clamped to fit the 32-bit
    // field.
    if (expiry > now) {
        m.pin = nodeagent_node_find_chr(tree, PIN, 0);
        int64_t left = expiry - now;
        m.pin_expiry = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    } else {
        NA_LOG(LOG_DEBUG, tree, "Not setting PIN value, pin expired at %lld, now it's %lld", (long long)expiry,
               (long long)now);
    }
    // The used mark is stored only when the send succeeds, so a failed send is tried again on the
    // next call.
    if (send_ctl_msg(&m, 0, nullptr) == 0)
        nodeagent_node_save_time(tree, PIN_EXPIRY_USED, 0, static_cast<time_t>(expiry), nullptr);
}

void task_set_vin(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *p = TASK_PAYLOAD(t, set_vin_payload);
    NA_LOG(LOG_INFO, tree, "System identification changed to ID %s, VIN %s", p->id ? p->id : "<null>",
           p->vin ? p->vin : "<null>");
    // An empty or missing VIN or id is skipped, which leaves the stored value unchanged.
    if (p->vin && *p->vin)
        nodeagent_node_save_chr(tree, "./DevInfo/Ext/Vantrelli/VIN", 0, p->vin, nullptr);
    if (p->id && *p->id) {
        if (!usable_device_id(p->id)) {
            NA_LOG(LOG_ERROR, tree, "Refusing device id of %zu characters: only letters, digits, \"-._:\" and at most %zu",
                   strlen(p->id), MAX_DEVICE_ID);
        } else {
            // Example: id "X1" is stored as "urn:vantrelli:device:X1". The tree's cached device_id
            // takes the text only if the node was saved; otherwise the old value stays.
            char *dev = f_asprintf("urn:vantrelli:device:%s", p->id);
            if (nodeagent_node_save_chr(tree, "./DevInfo/DevId", 0, dev, nullptr) == 0) {
                free(tree->device_id);
                tree->device_id = dev;
            } else {
                free(dev);
            }
        }
    }
    release_message_task_payload(t);
}

void apply_nodeagent_config(nodeagent_tree_t *tree, struct json_object *config) {
    if (!config || !json_object_is_type(config, json_type_object))
        return;
    // Only the suppress-idle-query key is read and other keys are ignored; a value that is not a
    // boolean saves false.
    json_object_object_foreach(config, key, value) {
        if (strcmp(key, "suppress-idle-query") == 0) {
            int on = json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value);
            nodeagent_node_save_bool(tree, "./DADiz/Config/SuppressIdleQuery", 0, on, nullptr);
        }
    }
}

void task_nodeagent_config(struct task *t) {
    apply_nodeagent_config(t->tree, TASK_PAYLOAD(t, config_payload)->body);
    release_message_task_payload(t);
}

void task_blanket_consent(struct task *t) {
    // Only the lowest bit of the flags carries the consent.
    int consent = TASK_PAYLOAD(t, blanket_consent_payload)->flags & 1;
    nodeagent_node_save_bool(t->tree, "./DADiz/Config/BlanketDownloadConsent", 0, consent, nullptr);
    release_message_task_payload(t);
}

void task_query_all_updates(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *p = TASK_PAYLOAD(t, reply_payload);
    json_object *campaigns = json_object_new_array();
    json_object *others = json_object_new_array();
    // Without an update context both arrays stay empty but the answer is still sent. Campaigns are
    // listed with their targets, and packages outside any campaign go to non-campaigns; entries
    // whose builder returns NULL are skipped.
    if (update_context *ctx = get_context(tree)) {
        for (campaign_context *c = ctx->campaigns; c; c = static_cast<campaign_context *>(c->hh.next))
            if (json_object *j = build_campaign_json(c, 1))
                json_object_array_add(campaigns, j);
        if (ctx->no_campaign)
            for (package_context *m = ctx->no_campaign->members; m;
                 m = static_cast<package_context *>(m->hh_members.next))
                if (json_object *j = build_target_json(m))
                    json_object_array_add(others, j);
    }
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_QUERY_UPDATES);
    m.body = json_object_new_object();
    json_object_object_add(m.body, "campaigns", campaigns);
    json_object_object_add(m.body, "non-campaigns", others);
    // The answer goes to the asker only.
    m.reply = p->reply_id;
    m.reply_address = p->sender;
    // The reply id and sender now belong to the message; the payload fields are cleared so the two
    // texts are held by the message alone.
    p->reply_id = nullptr;
    p->sender = nullptr;
    send_ctl_msg_nowait(&m);
    release_message_task_payload(t);
}

void task_ecu_report(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    update_context *ctx = get_context(tree);
    // Without an update context no report is submitted.
    if (!ctx)
        return;
    json_object *infos = json_object_new_array();
    for (package_context *p = ctx->packages; p; p = static_cast<package_context *>(p->hh_packages.next))
        json_object_array_add(infos, ecu_entry(tree, p));
    json_object *report = json_object_new_object();
    json_object_object_add(report, "ecuInfos", infos);
    rq_submit_ecu(tree, report);
}

void task_process_common_response(struct task *t) {
    auto *p = TASK_PAYLOAD(t, common_response_payload);
    // A positive count from process_aborted requests an update task, with the recorded aborted
    // campaigns as the reason.
    if (process_aborted(t->tree, p->aborted) > 0)
        request_update_task(t->tree, 1, 0, "recorded aborted campaigns");
    json_object_put(p->aborted);
    p->aborted = nullptr;
}

void process_common_response(nodeagent_tree_t *tree, struct json_object *response) {
    // Consumes response: every non-null response is released at the end.
    if (!response)
        return;
    NA_LOG(LOG_DEBUG, tree, "Processing common response %s",
           json_object_to_json_string_ext(response, JSON_C_TO_STRING_PLAIN));
    json_object *pending = nullptr, *aborted = nullptr;
    if (json_object_object_get_ex(response, "pendingAbort", &pending) &&
        json_object_is_type(pending, json_type_object) && json_object_object_get_ex(pending, "aborted", &aborted) &&
        json_object_is_type(aborted, json_type_array)) {
        // Outside a running task the work is deferred to a new task. The aborted array is
        // deep-copied because response, which owns it, is released below. Inside a task the array
        // is processed at once.
        if (!get_current_task()) {
            task *t = new_task(task_process_common_response, tree, "process-common-response",
                               sizeof(common_response_payload));
            auto *p = TASK_PAYLOAD(t, common_response_payload);
            if (json_object_deep_copy(aborted, &p->aborted, nullptr) != 0)
                NA_LOG(LOG_FATAL(4), tree, "Assertion %s failed", "!json_object_deep_copy(aborted, &t->aborted, 0)");
            NA_LOG(LOG_DEBUG, tree, "[TASK] Submitting task %s@%p", t->name, static_cast<void *>(t));
            add_task(t);
        } else {
            process_aborted(tree, aborted);
        }
    }
    json_object_put(response);
}

void check_in(nodeagent_tree_t *tree) {
    json_object *response = nullptr;
    // The response is passed on only when the call succeeds; otherwise any response it left behind
    // is released here.
    if (exec_json_service(tree, nullptr, SU_CHECK_IN, nullptr, nullptr, nullptr, &response, 0) == 0)
        process_common_response(tree, response);
    else
        json_object_put(response);
}

}  // extern "C"
