// Stand-ins for the report queues, the token service and the server exchanges: each logs what it was
// asked and answers nothing, so that the daemon runs until those modules replace them.
#include "runtime/session_port.h"

#include <json-c/json.h>
#include <stdlib.h>

#include "core/log.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"

extern "C" void task_reset_auth(task *t) { NA_LOG(LOG_INFO, t->tree, "reset-auth: no server exchange available yet"); }

extern "C" void task_query_trust(task *t) {
    NA_LOG(LOG_INFO, t->tree, "query-trust: no server exchange available yet");
    release_message_task_payload(t);
}

extern "C" void get_current_token(nodeagent_tree_t *tree, char *reply_id, int force, bus_address *requester) {
    NA_LOG(LOG_INFO, tree, "auth-token request%s: no token service available yet", force ? " (forced)" : "");
    free(reply_id);
    qm7bus_free_address(requester, 1);
}

extern "C" void rq_submit_server_service(nodeagent_tree_t *tree, char *path, json_object *body, uint64_t,
                                         char *reply_id, bus_address *sender) {
    NA_LOG(LOG_INFO, tree, "server-service %s: no report queue available yet", path);
    free(path);
    json_object_put(body);
    free(reply_id);
    qm7bus_free_address(sender, 1);
}

extern "C" void rq_init(int workers) { NA_LOG(LOG_INFO, nullptr, "report queues: %d workers requested, none available yet", workers); }

extern "C" void rq_register(nodeagent_tree_t *tree) { NA_LOG(LOG_INFO, tree, "report queues: none registered yet"); }

extern "C" int verify_archive_for_tree(nodeagent_tree_t *tree, const char *path) {
    // The engine checks the archive as the download of package "-name-", version "-version-", of
    // the opened tree, whose file is the archive.
    NA_LOG(LOG_INFO, tree, "verifying %s as -name- -version-", path);
    package_context package{};
    package.name = const_cast<char *>("-name-");
    package.info.tree = tree;
    package.info.package = package.name;
    package.info.pkg_ctx = &package;
    download_binary binary{};
    binary.refs = 1;
    binary.info = &package.info;
    binary.version = const_cast<char *>("-version-");
    binary.file = const_cast<char *>(path);
    return verify_zip(&binary);
}
