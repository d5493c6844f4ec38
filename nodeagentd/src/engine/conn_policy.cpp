// The NETWORK_CONNECTION policy: a package that may download only over a broadband connection, and
// the connections the unit has, asked of their owner (orvix.query-connection-info) or told by it
// (orvix.connection-info).
#include <string.h>

#include <json-c/json.h>

#include "core/json_build.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/windows.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "tree/tree.h"

extern "C" {

// Answers 0 (no hold) when the campaign has no NETWORK_CONNECTION policy, when its value is not a
// string, or when it asks for anything but "broadband". Under a broadband policy it answers 1 only
// when neither a cheap wireless nor a wired connection is known, so 1 means the download must
// wait.
int conn_download_ok(update_info *info) {
    nodeagent_tree_t *tree = info->tree;
    json_object *policy = get_campaign_policy(info, "NETWORK_CONNECTION");
    if (!policy)
        return 0;
    std::string tag = engine_tag(info);
    const char *policy_text = json_object_to_json_string_ext(policy, JSON_C_TO_STRING_PLAIN);
    json_object *value = nullptr;
    json_object_object_get_ex(policy, "network_connection", &value);
    const char *connection = json_whole_text(value);
    if (!connection) {
        NA_LOG(LOG_ERROR, tree, "%s Network connection property %s is not string in policy object %s", tag.c_str(),
               value ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN) : "null", policy_text);
        return 0;
    }
    if (strcmp(connection, "broadband") != 0) {
        NA_LOG(LOG_DEBUG, tree, "Download is not restricted by policy %s", policy_text);
        return 0;
    }
    NA_LOG(LOG_DEBUG, tree, "Download is restricted by policy %s", policy_text);
    int bits = 0;
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_QUERY_CONNECTION_INFO);
    // Asks the connection owner now and stores its answer, so the next check can fall back on it
    // when no answer comes.
    if (send_ctl_msg(&m, ws_timeout_ms, nullptr) == 0) {
        bits = m.connections;
        save_conn_info(tree, bits);
        cleanup_msg(&m);
    } else {
        NA_LOG(LOG_ERROR, tree, "No response for connection availability");
        // The last saved bits stand in when the query fails; if none were ever saved the download
        // is not held back.
        if (nodeagent_node_find_int(tree, "./DADiz/Connections", 0, &bits) != 0)
            return 0;
    }
    // Either bit is enough: bits 0 gives 1 (wait), while CONN_WIRED alone gives 0.
    return (bits & (CONN_WIRELESS_CHEAP | CONN_WIRED)) ? 0 : 1;
}

// Saves the bits told by the connection owner and, only if a download had been parked waiting for
// a connection, clears that mark and asks for a fresh update pass. The flag is tested and cleared
// in one step, so two updates in a row start one pass.
void task_conn_info(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    int bits = TASK_PAYLOAD(t, conn_info_payload)->connections;
    NA_LOG(LOG_INFO, tree, "[TASK] Received connection update with %x", static_cast<unsigned>(bits));
    save_conn_info(tree, bits);
    if (tree_flag_test_and_clear(tree, TREE_DOWNLOAD_WAITING_CONNECTION))
        request_update_task(tree, 0, 0, "connection info updated");
    // The payload is released last because the bits were read out of it above.
    release_message_task_payload(t);
}

}  // extern "C"
