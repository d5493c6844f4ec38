// The authorization token agents of the "auth-permission" group obtain with orvix.auth-token: kept in
// the tree record under node_lock, answered from while valid, renewed in the background after half
// its life, fetched through the token-request queue otherwise. The JWT itself is never logged.
#include <string.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "runtime/ws.h"
#include "session/report_queue.h"
#include "tree/tree.h"

namespace {

void lock_node(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_lock(&tree->node_lock)); }
void unlock_node(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->node_lock)); }

// Wall-clock seconds, 64-bit.
int64_t now_seconds() { return epoch_millis() / 1000; }

json_object *token_body(const token_data_t *token) {
    char *expires = make_rfc3339_time_ms(token->expires * 1000);
    char *issued = make_rfc3339_time_ms(token->issued * 1000);
    json_object *inner = json_object_new_object();
    json_object_object_add(inner, "type", json_object_new_string("application/jwt"));
    json_object_object_add(inner, "expires", json_object_new_string(expires ? expires : ""));
    json_object_object_add(inner, "issued", json_object_new_string(issued ? issued : ""));
    json_object_object_add(inner, "jwt", json_object_new_string(token->jwt ? token->jwt : ""));
    free(expires);
    free(issued);
    json_object *body = json_object_new_object();
    json_object_object_add(body, "token", inner);
    return body;
}

// Sends the answer to one requester; the address is taken over.
void send_token_reply(nodeagent_tree_t *tree, const token_data_t *token, const char *reply_id, bus_address *requester) {
    if (!reply_id || !requester) {
        qm7bus_free_address(requester, 1);
        return;
    }
    ctl_msg m;
    init_ctl_msg(tree, &m, REPLY_TOKEN);
    m.reply = f_strdup(reply_id);
    m.reply_address = requester;
    m.body = token_body(token);
    send_ctl_msg_nowait(&m);
}

void answer_waiter(nodeagent_tree_t *tree, const token_data_t *token, json_object *reply, json_object *addr) {
    bus_address *requester = nullptr;
    if (!json_object_is_type(reply, json_type_string) || !json_object_is_type(addr, json_type_string) ||
        qm7bus_json_to_address(json_object_get_string(addr), &requester) != 0)
        return;
    send_token_reply(tree, token, json_object_get_string(reply), requester);
}

}  // namespace

extern "C" void get_current_token(nodeagent_tree_t *tree, char *reply_id, int force, bus_address *requester) {
    if (!force) {
        lock_node(tree);
        int64_t now = now_seconds();
        if (tree->token.issued != 0 && now < tree->token.expires) {
            bool renew = now > tree->token.issued + (tree->token.expires - tree->token.issued) / 2;
            token_data_t copy{tree->token.issued, tree->token.expires, f_strdup(tree->token.jwt)};
            unlock_node(tree);
            // Submitted with node_lock released: the submission reads configuration nodes.
            if (renew)
                rq_submit_token_request(tree, nullptr, nullptr);
            send_token_reply(tree, &copy, reply_id, requester);
            free(copy.jwt);
            free(reply_id);
            return;
        }
        unlock_node(tree);
    }
    rq_submit_token_request(tree, reply_id, requester);
}

extern "C" int parse_token_answer(nodeagent_tree_t *tree, int status, json_object *answer, token_data_t **out) {
    *out = nullptr;
    if (status != 200) {
        NA_LOG(LOG_ERROR, tree, "Can not process token response with http code %d", status);
        return 1;
    }
    char *shown = answer ? redacted_json_text(answer) : f_strdup("null");
    int64_t issued = 0, expires = 0;
    // A text holding a NUL counts as no text: C code would read it cut short, as another type, time or
    // token than the one sent.
    auto text = [answer](const char *name) { return json_whole_text(json_get_property(answer, name)); };
    const char *type = text("type"), *jwt = nullptr, *when = nullptr;
    int result = 1;
    if (!type) {
        NA_LOG(LOG_ERROR, tree, "Can not get string type property from %s", shown);
    } else if (strcmp(type, "application/jwt") != 0) {
        NA_LOG(LOG_ERROR, tree, "Unknown type %s in %s", type, shown);
    } else if (!(when = text("issued")) || extract_rfc3339_time(when, &issued) != 0 ||
               !(when = text("expires")) || extract_rfc3339_time(when, &expires) != 0) {
        NA_LOG(LOG_ERROR, tree, "Can not find or extract time from issued/expires properties: %s", shown);
    } else if (!(jwt = text("token"))) {
        NA_LOG(LOG_ERROR, tree, "Can not get string token property from %s", shown);
    } else {
        auto *token = static_cast<token_data_t *>(f_malloc(sizeof(token_data_t)));
        token->issued = issued / 1000;
        token->expires = expires / 1000;
        token->jwt = f_strdup(jwt);
        *out = token;
        result = 0;
    }
    free(shown);
    return result;
}

extern "C" void process_incoming_token(nodeagent_tree_t *tree, token_data_t *token, json_object *requesters) {
    lock_node(tree);
    release_token_data(&tree->token);
    tree->token = *token;
    free(token);
    token_data_t copy{tree->token.issued, tree->token.expires, f_strdup(tree->token.jwt)};
    unlock_node(tree);
    // Every merged requester is answered once: "waiters" lists them all, "reply" the newest. The
    // answers go from a copy, so that sending takes no lock under node_lock.
    json_object *waiters = nullptr, *reply = nullptr, *addr = nullptr;
    if (json_object_object_get_ex(requesters, "waiters", &waiters) && json_object_is_type(waiters, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(waiters); ++i) {
            json_object *w = json_object_array_get_idx(waiters, i), *wr = nullptr, *wa = nullptr;
            json_object_object_get_ex(w, "reply", &wr);
            json_object_object_get_ex(w, "reply-addr", &wa);
            answer_waiter(tree, &copy, wr, wa);
        }
    } else if (json_object_object_get_ex(requesters, "reply", &reply)) {
        json_object_object_get_ex(requesters, "reply-addr", &addr);
        answer_waiter(tree, &copy, reply, addr);
    }
    free(copy.jwt);
}
