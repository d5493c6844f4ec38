// Diagnostic mode: a diagnostic client asks to enter or leave a mode, or for a mode's state, with
// orvix.diagmode-query; the host's mode callback decides, and the host can later push a MODE_RESPONSE
// to the first client that asked. An answer goes to every address of the asker's chain that names the
// asker alone: its update-agent paths, or the DM client's node; never to a group it belongs to.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pa_internal.hpp"

namespace {

// The first requester's address: made by the first query, kept for the life of the library.
struct requester {
    int kind = 0;
    int special = 0;
    std::string name;
};
std::mutex diag_lock;
std::unique_ptr<requester> diag_requester;

// A group names every member and a path of the group's name names whoever holds that path: neither is
// only the asker.
bool answerable(const requester &r) {
    return r.kind == QM7BUS_ADDR_UA || (r.kind == QM7BUS_ADDR_SPECIAL && r.special == QM7BUS_SPECIAL_DM_CLIENT);
}

void send_diagmode_reply(policy_agent_private *p, const std::vector<requester> &chain, const char *reply_id,
                         const char *type, const char *key, const char *value, const char *request_type,
                         const char *error) {
    if (std::none_of(chain.begin(), chain.end(), answerable)) {
        PA_LOG(PA_ERR, "Address is NULL");
        return;
    }
    json_ptr msg(json_object_new_object());
    json_object *body = json_object_new_object();
    if (!msg || !body) {
        json_object_put(body);
        PA_LOG(PA_ERR, "Unable to create JSON Object");
        return;
    }
    json_object_object_add(msg.get(), "type", json_object_new_string("orvix.diagmode-query"));
    if (request_type)
        json_object_object_add(msg.get(), "request-type", json_object_new_string(request_type));
    json_object_object_add(msg.get(), "body", body);
    json_object_object_add(body, "type", json_object_new_string(type));
    json_object_object_add(body, key, json_object_new_string(value));
    if (error)
        json_object_object_add(body, "error", json_object_new_string(error));
    json_object_object_add(msg.get(), "reply-to", json_object_new_string(reply_id ? reply_id : "null"));
    const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
    for (const requester &to : chain) {
        if (!answerable(to)) {
            PA_LOG(PA_DBG, "Not answering %s: the answer is for the asker alone", to.name.c_str());
            continue;
        }
        bool dm_client = to.kind == QM7BUS_ADDR_SPECIAL;
        PA_LOG(PA_INFO, "Sending to : %s", dm_client ? "DM-CLIENT" : to.name.c_str());
        pabus_send_to_target(p ? p->bus : nullptr, text, to.kind, dm_client ? nullptr : to.name.c_str());
    }
}

requester requester_of(const bus_address *a) {
    requester r;
    r.kind = a->kind;
    r.special = a->special;
    r.name = a->name ? a->name : "";
    return r;
}

const char *text_member(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

} // namespace

void on_diagmode_query(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    if (!m || !sender) {
        PA_LOG(PA_ERR, "NULL JSON object received or address is NULL");
        return;
    }
    std::vector<requester> from;
    for (const bus_address *a = sender; a; a = a->next)
        from.push_back(requester_of(a));
    {
        // The first asker that can be answered alone; one known only by its groups is not kept.
        std::lock_guard<std::mutex> lk(diag_lock);
        auto first = std::find_if(from.begin(), from.end(), answerable);
        if (!diag_requester && first != from.end())
            diag_requester.reset(new requester(*first));
    }
    policy_agent_private *p = pa_priv(h);
    if (!p || !p->mode_cb)
        return;
    json_object *body = nullptr, *timeout = nullptr;
    if (!json_object_object_get_ex(m, "body", &body) || !json_object_is_type(body, json_type_object))
        return;
    const char *type = text_member(body, "type");
    const char *request_type = text_member(body, "request-type");
    const char *reply_id = text_member(m, "reply-id");
    if (!type || !request_type || !reply_id || !json_object_object_get_ex(body, "timeout", &timeout) ||
        !json_object_is_type(timeout, json_type_int))
        return;
    char *value = nullptr, *error = nullptr;
    int rc = p->mode_cb(type, request_type, &value, p->mode_arg, json_object_get_int(timeout), &error);
    const char *key = strcmp(type, "MODE_REQUEST") == 0 || strcmp(type, "MODE_RELEASE") == 0 ? "status" : "state";
    const char *answer = rc == 0 && value ? value : "FAILURE";
    send_diagmode_reply(p, from, reply_id, type, key, answer, request_type, error);
    free(value);
    free(error);
}

void free_diag_requester() {
    std::lock_guard<std::mutex> lk(diag_lock);
    diag_requester.reset();
}

extern "C" RULECHECK_API int send_policy_query_response(policy_agent_handle *h, const char *status,
                                                         const char *error) {
    if (!status)
        return -1;
    std::vector<requester> to;
    {
        std::lock_guard<std::mutex> lk(diag_lock);
        if (!diag_requester)
            return -1;
        to.push_back(*diag_requester);
    }
    send_diagmode_reply(pa_priv(h), to, nullptr, "MODE_RESPONSE", "status", status, nullptr, error);
    return 0;
}
