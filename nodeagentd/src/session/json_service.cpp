// One JSON exchange with a server service (reports, ECU data, security token, check-in, a custom
// path), and the answer to an agent's orvix.query-trust with the server's CA bundles.
#include <string.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/helpers.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/msg_body.h"
#include "runtime/task.h"
#include "session/oma_session.h"
#include "session/report_queue.h"
#include "session/server_account.h"
#include "tree/tree.h"

extern "C" int exec_json_service(nodeagent_tree_t *tree, source_data *source, server_url_kind kind, const char *custom,
                                 void (*hook)(void *argument, http_input *input), void *hook_argument, json_object **reply,
                                 int accept_any_status) {
    http_input input{};
    input.tree = tree;
    input.target_how = HTTP_TARGET_JSON;
    char *url = get_server_url(tree, kind, custom);
    if (!url) {
        // A tree without a server account (or an agent's path that leaves the server's directory)
        // fails this exchange; the queue keeps its elements and retries.
        NA_LOG(LOG_ERROR, tree, "No server address for the JSON service %d", static_cast<int>(kind));
        cleanup_source_data(source);
        return 1;
    }
    if (source && source->kind != HTTP_SOURCE_NONE) {
        input.source = *source;
        memset(source, 0, sizeof *source);
        if (!input.source.content_type)
            input.source.content_type = f_strdup("application/json; charset=UTF-8");
    }
    if (debug)
        NA_LOG(LOG_INFO, tree, "connecting to %s", url);
    input.accept_any_status = accept_any_status ? 1 : 0;
    int status = -1;
    // The OMA exchanges' preparation: their read time-out and the default interface.
    init_oma_http(&input, url);
    // No getter of our own: a module's back end, when one is loaded, carries these exchanges as it
    // carries the OMA-DM ones.
    if (exec_http(&input, nullptr) == 0)
        status = input.http_code;
    free(url);
    bool success = status == 200 || status == 204;
    if (!success && status >= 0)
        NA_LOG(LOG_ERROR, tree, "Server response is %d", status);
    if (reply)
        *reply = nullptr;
    int result = 1;
    if (success || (accept_any_status && status >= 0)) {
        if (!input.auth_done) {
            NA_LOG(LOG_ERROR, tree, "Server authentication was not successful");
        } else {
            if (hook)
                hook(hook_argument, &input);
            if (reply && input.target.json.value)
                *reply = json_object_get(input.target.json.value);
            result = 0;
        }
    }
    cleanup_receiver(&input);
    return result;
}

extern "C" json_object *make_trust_json(nodeagent_tree_t *tree, const char *server_id, const char *name) {
    char *path = server_account_path(server_id, "AppAuth", name);
    if (!path)
        return nullptr;
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 1);
    // The bundle is a bin node; an account written as text (chr) is read as such.
    nodeagent_buf_t *bin = node ? nodeagent_node_get_bin(node) : nullptr;
    char *text = node && !bin ? nodeagent_node_get_value_chr(node) : nullptr;
    json_object *result = nullptr;
    if (bin || text) {
        json_object *trust = json_object_new_array();
        if (bin)
            json_object_array_add(trust, json_object_new_string_len(bin->data ? bin->data : "", static_cast<int>(bin->len)));
        else
            json_object_array_add(trust, json_object_new_string(text));
        result = json_object_new_object();
        json_object_object_add(result, "trust", trust);
        json_object_object_add(result, "crl", json_object_new_array());
    }
    nodeagent_free_buf(bin);
    free(text);
    nodeagent_node_free(node);
    return result;
}

extern "C" void task_query_trust(task *t) {
    auto *p = TASK_PAYLOAD(t, reply_payload);
    ctl_msg m;
    init_ctl_msg(t->tree, &m, REPLY_TRUST);
    m.reply = p->reply_id;
    m.reply_address = p->sender;
    p->reply_id = nullptr;
    p->sender = nullptr;
    char *server_id = nullptr;
    nodeagent_node_t *node = nodeagent_node_find_ck(t->tree, "./DMAcc/Vantrelli/ServerID", 0, NODEAGENT_NODE_SIGNED);
    if (node)
        server_id = nodeagent_node_get_value_chr(node);
    nodeagent_node_free(node);
    m.body = json_object_new_object();
    json_object *sync = make_trust_json(t->tree, server_id, "CABundle");
    json_object *package = make_trust_json(t->tree, server_id, "SigCABundle");
    json_object_object_add(m.body, "sync", sync);
    json_object_object_add(m.body, "package", package);
    free(server_id);
    send_ctl_msg_nowait(&m);
}
