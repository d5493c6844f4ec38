/*
 * Builds control messages for the bus from a ctl_msg record and sends them. A record is cleared
 * with init_ctl_msg, or filled from a package's update record. send_ctl_msg then calls
 * build_bus_message, which makes a JSON envelope with the kind's type text and body and chains the
 * destination addresses, registering a reply waiter for the kinds that expect an answer. After
 * ws_send the record is either released, or replaced by the answer that arrives before the
 * deadline. cleanup_msg frees everything the record owns. send_update_window and
 * task_sequence_info build and send their answers themselves.
 */
#include "runtime/ctl_msg.h"

#include <json-c/json.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/message_tasks.h"
#include "runtime/msg_body.h"
#include "runtime/update_engine.h"
#include "runtime/ws.h"

namespace {

// Indexed by the numeric kind: slot 0 is empty, so kinds 1 to 26 map straight to their text and
// the range checks elsewhere use 26 as the upper bound.
constexpr const char *type_texts[] = {
    nullptr,
    "orvix.query-package",
    "orvix.ready-update",
    "orvix.prepare-update",
    "orvix.ready-download",
    "orvix.start-download",
    "orvix.confirm-update",
    "orvix.download-report",
    "orvix.sota-report",
    "orvix.query-connection-info",
    "orvix.log-report",
    "orvix.binary-log-chunk",
    "orvix.binary-log-final",
    "orvix.pin-auth-request",
    "orvix.nodeagent-config",
    "orvix.update-window-info",
    "orvix.policy-check-query",
    "orvix.session-request",
    "orvix.time-window",
    "orvix.session-info",
    "orvix.campaign-update",
    "orvix.query-updates",
    "orvix.update-status",
    "orvix.query-trust",
    "orvix.auth-token",
    "orvix.sequence-info",
    "orvix.server-service",
};

// True when qm7bus_chain_address accepted the address and returned 0; a refused address is simply
// not added.
bool chain(bus_address **c, int kind, const char *name) { return qm7bus_chain_address(c, kind, name, 1) == 0; }

// The update agent; then "update-listener" unless the kind goes to the agent alone (the package key of
// a start-download must not reach every listener).
void chain_agent(bus_address **c, const ctl_msg *msg) {
    if (!msg->agent)
        return;
    // The listener group is added only after the agent address was chained, so a refused agent
    // address adds no listeners either.
    if (chain(c, QM7BUS_ADDR_UA, msg->agent) && msg->type != CTL_START_DOWNLOAD)
        chain(c, QM7BUS_ADDR_GROUP, "update-listener");
}

// The caller owns the new object and adds "body" and the reply fields to it.
json_object *envelope_of(const ctl_msg *msg) {
    json_object *e = json_object_new_object();
    json_object_object_add(e, "type", json_object_new_string(ctl_msg_type_text(msg)));
    return e;
}

}  // namespace

extern "C" const char *ctl_msg_type_text(const ctl_msg *msg) {
    // send_update_window copies its reply_id into the record, so a window-info sent with a reply
    // id goes out under the query-update-window type.
    if (msg->type == CTL_UPDATE_WINDOW_INFO && msg->reply)
        return "orvix.query-update-window";
    unsigned t = static_cast<unsigned>(msg->type);
    // Any kind outside 1 to 26, including 0, yields NULL rather than reading past the table.
    return t >= 1 && t <= 26 ? type_texts[t] : nullptr;
}

extern "C" void init_ctl_msg(nodeagent_tree_t *tree, ctl_msg *msg, ctl_msg_type type) {
    // Every pointer starts as NULL, so a record that was only initialized can go through
    // cleanup_msg, and fields a kind never sets stay empty.
    memset(msg, 0, sizeof *msg);
    msg->type = type;
    msg->tree = tree;
}

namespace {

// Each text is an f_strdup copy and policies get their own reference, so the record stays valid
// after info changes or goes away.
void fill_from_package(update_info *info, ctl_msg *msg, ctl_msg_type type) {
    init_ctl_msg(info->tree, msg, type);
    msg->package = f_strdup(info->package);
    msg->agent = f_strdup(info->type);
    if (info->campaign) {
        msg->campaign_id = f_strdup(info->campaign);
        // Release notes need both a campaign id and the package context's campaign record.
        if (info->pkg_ctx && info->pkg_ctx->c_campaign)
            msg->release_notes = f_strdup(info->pkg_ctx->c_campaign->notes);
    }
    msg->installation_id = f_strdup(info->correlator);
    // get_package_policies lends its value: the record takes a reference of its own.
    if (json_object *policies = get_package_policies(info))
        msg->policies = json_object_get(policies);
}

}  // namespace

// Adds the version data to the package fields: target and rollback choice, the version list as a
// reference, delays left and a JSON array of rollback versions.
extern "C" void init_update_ctl_msg(update_info *info, ctl_msg *msg, ctl_msg_type type) {
    fill_from_package(info, msg, type);
    msg->version = f_strdup(info->target_version);
    msg->rollback_version = f_strdup(info->rollback_choice);
    if (info->version_info)
        msg->version_list = json_object_get(info->version_info);
    msg->delays_left = info->delays_left;
    // With no rollback versions the field stays NULL and no array is made.
    if (info->rollback_version_count > 0) {
        msg->rollback_versions = json_object_new_array();
        for (uint32_t i = 0; i < info->rollback_version_count; ++i) {
            const char *v = info->rollback_versions[i].version;
            // A missing version becomes a JSON null so positions match info's indices: versions
            // "1.2", NULL, "1.0" give ["1.2", null, "1.0"].
            json_object_array_add(msg->rollback_versions, v ? json_object_new_string(v) : nullptr);
        }
    }
}

extern "C" void init_pkg_ctl_msg(update_info *info, ctl_msg *msg, ctl_msg_type type) {
    fill_from_package(info, msg, type);
}

extern "C" void cleanup_msg(ctl_msg *msg) {
    if (!msg)
        return;
    unsigned t = static_cast<unsigned>(msg->type);
    // A kind outside the table is logged at fatal level before the fields are freed.
    if (t < 1 || t > 26)
        NA_LOG(LOG_FATAL(18), msg->tree, "message type %u\n", t);
    // The pointers are not reset afterwards, so the record must be initialized again or
    // overwritten (as send_ctl_msg does with an answer) before reuse.
    for (char *text : {msg->package, msg->agent, msg->version, msg->rollback_version, msg->campaign_id,
                       msg->release_notes, msg->installation_id, msg->download_error, msg->download_stage,
                       msg->report_error, msg->report_stage, msg->reply, msg->log_binary, msg->log_status, msg->pin,
                       msg->confirmation_start, msg->confirmation_end, msg->confirmation_zone,
                       msg->confirmation_reference})
        free(text);
    // Drops the record's single reference to each JSON value; a value shared elsewhere survives.
    for (json_object *v : {msg->policies, msg->version_list, msg->rollback_versions, msg->network,
                           msg->configuration, msg->others, msg->body})
        json_object_put(v);
    qm7bus_free_address(msg->reply_address, 1);
    if (msg->waiter)
        drop_reply_waiter(msg->waiter);
}

// Each kind builds its envelope and chains its destinations; the reply fields are added last. On 1
// nothing is handed to the caller.
extern "C" int build_bus_message(ctl_msg *msg, json_object **envelope_out, bus_address **dest_out,
                                 char **reply_id_out) {
    bus_address *dest = nullptr;
    json_object *e = nullptr;
    bool skip_reply = false;
    switch (msg->type) {
    case CTL_READY_UPDATE:
    case CTL_PREPARE_UPDATE:
    case CTL_READY_DOWNLOAD:
    case CTL_START_DOWNLOAD:
    case CTL_CONFIRM_UPDATE: {
        e = envelope_of(msg);
        json_object *body = json_object_new_object();
        json_object_object_add(e, "body", body);
        // Only confirm-update carries the rollback flag.
        if (msg->type == CTL_CONFIRM_UPDATE)
            json_object_object_add(body, "rollback", json_object_new_boolean(msg->rollback != 0));
        // With no package, or a negative sequence, the body gets no "sequence" field.
        int64_t seq = msg->package ? next_command_sequence(msg->tree, msg->package) : -1;
        if (seq >= 0)
            json_object_object_add(body, "sequence", json_object_new_int64(seq));
        add_package_body(e, msg, msg->type == CTL_READY_UPDATE || msg->type == CTL_PREPARE_UPDATE);
        chain_agent(&dest, msg);
        break;
    }
    case CTL_QUERY_PACKAGE: {
        const char *id = msg->reply;
        if (!id) {
            // A new query-package reply must have a positive wait time, since ws_timeout_ms
            // becomes the waiter's limit.
            if (ws_timeout_ms <= 0)
                NA_LOG(LOG_FATAL(1), msg->tree, "Assertion %s failed", "ws_timeout_ms > 0");
            // The waiter stays on the record until the send succeeded, so that a refused send unregisters it.
            id = prepare_reply(msg, &msg->waiter, static_cast<uint64_t>(ws_timeout_ms),
                               msg->package ? json_object_new_string(msg->package) : nullptr);
            // The caller owns this copy; if the send fails, send_ctl_msg frees it again.
            if (reply_id_out)
                *reply_id_out = f_strdup(id);
        }
        e = envelope_of(msg);
        json_object_object_add(e, "reply-id", json_object_new_string(id));
        add_package_body(e, msg, 0);
        chain_agent(&dest, msg);
        break;
    }
    case CTL_QUERY_CONNECTION_INFO:
    case CTL_NODEAGENT_CONFIG: {
        // Registered with 0 as its time: the wait is bounded by the deadline send_ctl_msg passes
        // to await_reply.
        const char *id = prepare_reply(msg, &msg->waiter, 0, nullptr);
        e = envelope_of(msg);
        json_object_object_add(e, "reply-id", json_object_new_string(id));
        json_object_object_add(e, "body", json_object_new_object());
        chain(&dest, QM7BUS_ADDR_GROUP, msg->type == CTL_QUERY_CONNECTION_INFO ? "connection-info" : "nodeagent-config");
        break;
    }
    // Reports reach the report group first, then the agent and its listeners.
    case CTL_DOWNLOAD_REPORT:
    case CTL_SOTA_REPORT:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        add_package_body(e, msg, 0);
        chain(&dest, QM7BUS_ADDR_GROUP, "nodeagent-report");
        chain_agent(&dest, msg);
        break;
    // Log messages go only to the agent; a record without an agent gets no kind address.
    case CTL_LOG_REPORT:
    case CTL_BINARY_LOG_CHUNK:
    case CTL_BINARY_LOG_FINAL:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        chain_agent(&dest, msg);
        break;
    case CTL_PIN_AUTH_REQUEST:
    case CTL_UPDATE_WINDOW_INFO:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        chain(&dest, QM7BUS_ADDR_GROUP, "nodeagent-ui");
        break;
    case CTL_POLICY_CHECK_QUERY:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        // Only scope 2 adds the package's agent, ahead of the policy agent and the HMI groups.
        if (msg->scope == 2)
            chain_agent(&dest, msg);
        chain(&dest, QM7BUS_ADDR_GROUP, "policy-agent");
        chain(&dest, QM7BUS_ADDR_GROUP, "nodeagent-ui");
        break;
    // No address is chained here, so the destination is only a copied reply address, or NULL.
    case CTL_SESSION_REQUEST:
    case CTL_QUERY_UPDATES:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        break;
    case CTL_TIME_WINDOW:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        add_package_body(e, msg, 0);
        chain(&dest, QM7BUS_ADDR_GROUP, "policy-agent");
        chain(&dest, QM7BUS_ADDR_GROUP, "nodeagent-ui");
        // The reply id goes out as "reply-id" instead of "reply-to", and skip_reply also keeps the
        // reply address out of the chain.
        if (msg->reply)
            json_object_object_add(e, "reply-id", json_object_new_string(msg->reply));
        skip_reply = true;
        break;
    case CTL_SESSION_INFO:
    case CTL_CAMPAIGN_UPDATE:
        e = envelope_of(msg);
        json_object_object_add(e, "body", build_kind_body(msg));
        chain(&dest, QM7BUS_ADDR_GROUP, "system-agent");
        break;
    case REPLY_STATUS:
    case REPLY_TRUST:
    case REPLY_TOKEN:
    case REPLY_SEQUENCE_INFO:
    case REPLY_SERVER_SERVICE: {
        // An answer needs both the id it answers and the address to send it to; that copied
        // address becomes its only destination.
        if (!msg->reply || !msg->reply_address) {
            static const char *const lines[] = {"REPLY_STATUS response without reply or address",
                                                "REPLY_TRUST response without reply or address",
                                                "REPLY_TOKEN response without reply or address",
                                                "REPLY_SEQUENCE_INFO response without reply or address",
                                                "REPLY_SERVER_SERVICE response without reply or address"};
            // Index by offset from REPLY_STATUS; this assumes the five reply kinds are consecutive
            // in this order, as the last five type texts are.
            NA_LOG(LOG_ERROR, msg->tree, "%s", lines[msg->type - REPLY_STATUS]);
            return 1;
        }
        e = envelope_of(msg);
        // The envelope takes its own reference, so the record keeps its reference for cleanup_msg;
        // with no body an empty object is sent.
        json_object_object_add(e, "body", msg->body ? json_object_get(msg->body) : json_object_new_object());
        break;
    }
    default:
        NA_LOG(LOG_FATAL(18), msg->tree, "Unknown control message %u\n", static_cast<unsigned>(msg->type));
        return 1;
    }
    // The reply address goes at the tail of the chain, after the kind's addresses; for example a
    // download report ends up with report group, agent, update-listener, then the reply address.
    if (!skip_reply) {
        if (msg->reply)
            json_object_object_add(e, "reply-to", json_object_new_string(msg->reply));
        if (msg->reply_address) {
            bus_address *copy = nullptr;
            // If the copy fails, the message goes without the reply address.
            if (qm7bus_copy_address(msg->reply_address, 1, &copy) == 0) {
                bus_address **end = &dest;
                while (*end)
                    end = &(*end)->next;
                *end = copy;
            }
        }
    }
    *envelope_out = e;
    *dest_out = dest;
    // The envelope and the destination chain now belong to the caller.
    return 0;
}

namespace {

int send_bus_message(ctl_msg *msg, char **reply_id_out) {
    json_object *e = nullptr;
    bus_address *dest = nullptr;
    if (build_bus_message(msg, &e, &dest, reply_id_out) != 0)
        return 1;
    return ws_send(msg->tree, e, dest);
}

}  // namespace

extern "C" int send_ctl_msg(ctl_msg *msg, int32_t timeout_ms, char **reply_id_out) {
    // The deadline counts from before the send: with a start of 10000 ms and a timeout of 5000 the
    // wait ends at 15000.
    uint64_t start = timer_millis();
    if (timeout_ms < 0)
        NA_LOG(LOG_FATAL(4), msg->tree, "Assertion %s failed", "timeout_ms>=0");
    // Any earlier id is freed first, so on failure the caller is left holding NULL and not a stale
    // id.
    if (reply_id_out) {
        free(*reply_id_out);
        *reply_id_out = nullptr;
    }
    if (send_bus_message(msg, reply_id_out) != 0) {
        // A request that did not go out never gets its answer: cleanup_msg unregisters its waiter.
        if (reply_id_out) {
            free(*reply_id_out);
            *reply_id_out = nullptr;
        }
        cleanup_msg(msg);
        // A failed send returns 1 only when the caller meant to wait; with timeout 0 it returns 0.
        return timeout_ms ? 1 : 0;
    }
    if (timeout_ms == 0) {
        // With no wait, the record is detached from its reply before its contents are released.
        detach_reply(msg);
        cleanup_msg(msg);
        return 0;
    }
    // A wait needs a waiter registered by build_bus_message; query-package answers are taken
    // asynchronously through the reply id instead.
    if (!msg->waiter || msg->type == CTL_QUERY_PACKAGE)
        NA_LOG(LOG_FATAL(4), msg->tree, "Message type %d has timeout, but no reply ID was made", msg->type);
    ctl_msg *answer = await_reply(msg, start + static_cast<uint64_t>(timeout_ms));
    // The request's contents are released whether or not an answer came.
    cleanup_msg(msg);
    if (!answer)
        return 1;
    *msg = *answer;
    free(answer);
    return 0;
}

extern "C" int send_ctl_msg_nowait(ctl_msg *msg) {
    if (!msg)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "msg");
    // The send result is ignored; with timeout 0 the record is released either way.
    send_ctl_msg(msg, 0, nullptr);
    return 0;
}

extern "C" void send_update_window(nodeagent_tree_t *tree, const update_window_state *previous, const char *reply_id) {
    update_window_state s{};
    read_update_window(tree, &s);
    // Only the low two flag bits count: flags 5 and 1 compare equal. now is not compared, so a
    // changed clock alone sends nothing.
    if (previous && !reply_id && (s.flags & 3) == (previous->flags & 3) &&
        s.seconds_to_expiry == previous->seconds_to_expiry && s.seconds_to_start == previous->seconds_to_start &&
        s.missed == previous->missed && s.length == previous->length && s.sequence == previous->sequence) {
        if (debug)
            NA_LOG(LOG_DEBUG, tree, "Refusing to send update-window-info, no change found");
        return;
    }
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_UPDATE_WINDOW_INFO);
    m.window = ctl_window{s.now, s.seconds_to_expiry, s.sequence, s.seconds_to_start, s.length, s.missed, s.flags};
    m.reply = f_strdup(reply_id);
    // The stack record's contents are released by the send itself.
    send_ctl_msg_nowait(&m);
}

extern "C" void task_sequence_info(task *t) {
    auto *p = TASK_PAYLOAD(t, sequence_info_payload);
    ctl_msg m;
    init_ctl_msg(t->tree, &m, REPLY_SEQUENCE_INFO);
    // Ownership of the reply id and sender moves into the record; clearing the payload's fields
    // keeps the payload release from freeing them again.
    m.reply = p->reply_id;
    m.reply_address = p->sender;
    p->reply_id = nullptr;
    p->sender = nullptr;
    json_object *body = json_object_new_object();
    if (p->flags & 1) {
        json_object *seqs = json_object_new_object();
        nodeagent_node_t **children = nodeagent_list_nodes(t->tree, "./DADiz/PolicyRequest", 0);
        for (nodeagent_node_t **c = children; c && *c; ++c) {
            // Name and path are copied into strings because the node is freed before they are
            // used.
            const char *name_ref = nodeagent_node_get_name(*c);
            std::string name = name_ref ? name_ref : "";
            std::string path = std::string(nodeagent_node_get_path(*c)) + "/UpdateSequence";
            nodeagent_node_free(*c);
            int64_t n = 0;
            // Children with no name, or with no UpdateSequence integer, are left out; a child "P1"
            // with UpdateSequence 7 adds "P1": 7.
            if (!name.empty() && nodeagent_node_find_int64(t->tree, path.c_str(), 0, &n) == 0)
                json_object_object_add(seqs, name.c_str(), json_object_new_int64(n));
        }
        // Each node was freed in the loop, so only the list itself is left to free.
        free(children);
        json_object_object_add(body, "policy-sequences", seqs);
    } else {
        // Per package and per campaign of the update context.
        json_object_object_add(body, "change-notification-sequences", change_notification_sequences(t->tree));
    }
    m.body = body;
    // Goes to the sender's address; without a reply id or sender, building fails with an error
    // line and the record is released.
    send_ctl_msg_nowait(&m);
}
