// The start of a management session: the session record, the agents' configuration asked for first
// when the tree wants it, and the first "server-talk" turn.
#include <stdio.h>
#include <stdlib.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "engine/windows.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"
#include "session/oma_session.h"
#include "session/server_url.h"
#include "tree/tree.h"

namespace {

// Asks the agents for their configuration and applies the answer as an unsolicited one is applied.
void request_config(nodeagent_tree_t *tree) {
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_NODEAGENT_CONFIG);
    if (send_ctl_msg(&m, ws_timeout_ms, nullptr) != 0) {
        NA_LOG(LOG_ERROR, tree, "No response for NodeAgent config request");
        return;
    }
    apply_nodeagent_config(tree, m.configuration);
    cleanup_msg(&m);
}

bool session_possible(nodeagent_tree_t *tree) {
    char *url = get_server_url(tree, SU_NORMAL, nullptr);
    device_id_t *id = get_my_device_id(tree);
    bool ok = url && id;
    if (!ok)
        NA_LOG(LOG_ERROR, tree, "No OMA session: the tree has no %s", url ? "device id" : "server address");
    free(url);
    free_device_id(id);
    return ok;
}

}  // namespace

extern "C" {

oma_package *make_oma_package(nodeagent_tree_t *tree) {
    auto *session = static_cast<oma_package *>(f_malloc(sizeof(oma_package)));
    // The counter is saved before it is used, so that no two sessions share an id.
    int id = nodeagent_node_find_int_wd(tree, "./DADiz/SessionID", 0, 0) + 1;
    nodeagent_node_save_int(tree, "./DADiz/SessionID", 0, id, nullptr);
    session->session_id = f_asprintf("%x", static_cast<unsigned>(id));
    session->start_ms = timer_millis();
    return session;
}

int start_session(nodeagent_tree_t *tree) {
    NA_LOG(LOG_INFO, tree, "start_session() invoked");
    get_context(tree);
    if (skip_oma_exchange(tree, 1) != 0) {
        request_update_task(tree, 1, 0, "replacing OMA session with update process");
        return 0;
    }
    // A unit that is not provisioned for a server yet keeps serving its agents: without a main address
    // or a device id no session starts (a message could not be addressed, which ends the process).
    if (!session_possible(tree)) {
        free_context(tree);
        return 0;
    }
    if (nodeagent_node_find_bool_wd(tree, "./DADiz/Config/Request", 0, 0))
        request_config(tree);
    oma_package *session = make_oma_package(tree);
    if (nodeagent_node_find_or_save_bool(tree, "./DADiz/Config/SuppressIdleQuery", 0, 0, nullptr))
        session->flags |= OMA_SUPPRESS_IDLE;
    queue_server_talk(tree, session, nullptr);
    free_context(tree);
    return 0;
}

}  // extern "C"
