// From a queued message text to its handler, and connection notices to the host.
#include <cstring>

#include "pa_internal.hpp"

namespace {

void on_ready_update(json_object *, policy_agent_handle *, const bus_address *) {
    PA_LOG(PA_WARN, "READY UPDATE not implemented!!");
}

void on_campaign_update(json_object *, policy_agent_handle *, const bus_address *) {
    PA_LOG(PA_WARN, "campaign update not implemented!!");
}

} // namespace

// Builds a one-address requirement of the given kind and name and asks the bus library whether the
// sender meets it. The temporary chain is freed either way, and a failure to build it counts as no
// match.
bool pa_sender_is(const bus_address *sender, int kind, const char *name) {
    bus_address *required = nullptr;
    bool ok = qm7bus_chain_address(&required, kind, name, 1) == 0 && qm7bus_require_address(required, sender) == 0;
    qm7bus_free_address(required, 1);
    return ok;
}

// True when any address in the chain is an update-agent path with a non-empty name.
bool pa_sender_is_update_agent(const bus_address *sender) {
    for (const bus_address *a = sender; a; a = a->next)
        if (a->kind == QM7BUS_ADDR_UA && a->name && a->name[0])
            return true;
    return false;
}

// Types are matched exactly against the message's type. The first matching entry handles the
// message.
const message_handler message_handlers[] = {
    {"orvix.policy-check-query", on_policy_check_query},
    {"orvix.hmi-policy-check-query", on_hmi_policy_check_query},
    {"orvix.ready-update", on_ready_update},
    {"orvix.campaign-update", on_campaign_update},
    {"orvix.policy-version-check-update", on_policy_version_check_update},
    {"orvix.query-updates", on_query_updates},
    {"orvix.update-status", on_update_status},
    {"orvix.time-window", on_time_window},
    {"orvix.ready-download", on_ready_download},
    {"orvix.diagmode-query", on_diagmode_query},
};
const size_t message_handler_count = sizeof message_handlers / sizeof message_handlers[0];

// length is used only to reject an empty message; parsing reads the text up to its terminating
// NUL. The parsed object belongs to obj and is freed when the handler returns, so handlers must
// not keep it.
void process_bus_message(const char *text, uint32_t length, policy_agent_handle *h, const bus_address *sender) {
    if (!text || length == 0) {
        PA_LOG(PA_ERR, "Message: %s, msg_len: %d", text ? text : "NULL", static_cast<int>(length));
        return;
    }
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return;
    json_ptr obj(json_tokener_parse_ex(tok, text, -1));
    json_tokener_error err = json_tokener_get_error(tok);
    json_tokener_free(tok);
    if (err != json_tokener_success || !obj) {
        PA_LOG(PA_ERR, "Fail to parse json format of QM7Bus: %s", text);
        return;
    }
    const char *type = nullptr;
    if (pa_get_type(obj.get(), &type) != 0 || !type) {
        PA_LOG(PA_ERR, "%s not found", "null");
        return;
    }
    for (size_t i = 0; i < message_handler_count; ++i) {
        if (strcmp(type, message_handlers[i].type) == 0) {
            message_handlers[i].handler(obj.get(), h, sender);
            return;
        }
    }
    PA_LOG(PA_ERR, "%s not found", type);
}

// Passes each connected peer's label to the host notifier, if one is set.
void notify_connection(const char *name, policy_agent_handle *h) {
    if (!h) {
        PA_LOG(PA_ERR, "Handle is NULL");
        return;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "Private reference not initialized yet");
        return;
    }
    if (p->notifier)
        p->notifier(name, p->notifier_arg);
}
