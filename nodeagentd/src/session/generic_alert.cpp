// A package's status pushed to the server: an OMA-DM Generic Alert 1226 in a report session of its
// own, or, when the server takes timed reports, a JSON status record in the report queue.
#include "session/generic_alert.h"

#include <libxml/tree.h>
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "session/oma_session.h"
#include "session/report_queue.h"
#include "session/server_url.h"
#include "tree/tree.h"

namespace {

// URL-encodes a package, correlator or campaign name for use as one segment of a tree path. A NULL
// input gives "", and so does a failed encode.
std::string escaped(const char *text) {
    char *e = url_encode(text ? text : "");
    std::string s = e ? e : "";
    free(e);
    return s;
}

// ./FUMO/<package>/Ext/State[/<correlator>]/
std::string state_root(const update_info *info) {
    std::string root = "./FUMO/" + escaped(info->package) + "/Ext/State/";
    if (info->correlator)
        root += escaped(info->correlator) + "/";
    return root;
}

// Keeps NULL texts out of the %s formats of the alert log lines.
const char *shown(const char *text) { return text ? text : "<null>"; }

// The part of the correlator after its last ":" when not empty, else the whole correlator.
const char *correlator_tag(const char *correlator) {
    // Example: "a:b:c" gives "c". "a:" ends in a colon with nothing after it, so the whole "a:" is
    // used. Text without a colon is used whole.
    if (!correlator)
        return nullptr;
    const char *colon = strrchr(correlator, ':');
    return colon && colon[1] ? colon + 1 : correlator;
}

json_object *text_or_null(const char *text) { return text ? json_object_new_string(text) : nullptr; }

// Builds one JSON record from the package's info and its state nodes in the tree. A missing node
// gives 0, false or null rather than dropping the member; only download is left out, when there is
// no id.
json_object *status_record(nodeagent_tree_t *tree, const update_info *info) {
    std::string root = state_root(info);
    auto node = [&](const char *leaf) { return root + leaf; };
    json_object *r = json_object_new_object();
    json_object_object_add(r, "id", text_or_null(info->correlator));
    json_object_object_add(r, "error", text_or_null(info->report.message));
    json_object_object_add(r, "componentState", json_object_new_int(info->state));
    json_object_object_add(r, "updateState", json_object_new_int(info->alert));
    json_object_object_add(r, "downloadPercent", json_object_new_int(info->progress));
    json_object_object_add(r, "userStatus", json_object_new_int(info->user_state));
    // UserSetExpires holds seconds, so it is multiplied by 1000 to form the RFC 3339 text with
    // milliseconds. A value of 0, or a missing node, gives null.
    time_t expires = nodeagent_node_find_time_wd(tree, node("UserSetExpires").c_str(), 0, 0);
    char *expiry = expires ? make_rfc3339_time_ms(static_cast<int64_t>(expires) * 1000) : nullptr;
    json_object_object_add(r, "userStatusExpiry", text_or_null(expiry));
    free(expiry);
    char *rollback = nodeagent_node_find_chr(tree, node("RollbackChoice").c_str(), 0);
    json_object_object_add(r, "rollback", text_or_null(rollback));
    free(rollback);
    json_object_object_add(r, "failureCount", json_object_new_int(nodeagent_node_find_int_wd(tree, node("FailCount").c_str(), 0, 0)));
    char *version = nodeagent_node_find_chr(tree, ("./FUMO/" + escaped(info->package) + "/PkgVersion").c_str(), 0);
    json_object_object_add(r, "reportedVersion", text_or_null(version));
    free(version);
    int flag = 0;
    // flag is reset before each lookup, so a missing node reads as false instead of carrying over
    // the previous member's value.
    auto boolean = [&](const std::string &path) {
        flag = 0;
        nodeagent_node_find_bool(tree, path.c_str(), 0, &flag);
        return json_object_new_boolean(flag != 0);
    };
    json_object_object_add(r, "terminal", boolean(node("Terminal")));
    json_object_object_add(r, "policy", info->policy_status ? json_object_new_string(json_object_to_json_string_ext(
                                                                  info->policy_status, JSON_C_TO_STRING_PLAIN))
                                                            : nullptr);
    char *now = make_rfc3339_time_ms(epoch_millis());
    json_object_object_add(r, "reported", text_or_null(now));
    free(now);
    json_object_object_add(r, "aborted", boolean(node("Aborted")));
    if (info->report_download_id)
        json_object_object_add(r, "download", json_object_new_string(info->report_download_id));
    int64_t downloaded = 0;
    nodeagent_node_find_int64(tree, node("ReportDownloadBytes").c_str(), 0, &downloaded);
    json_object_object_add(r, "downloaded", json_object_new_int64(downloaded));
    json_object_object_add(r, "ended", boolean(node("Ended")));
    // The campaign's Ended node lives under DevInfo rather than in the package state. A package
    // outside any campaign reports false.
    if (info->campaign)
        json_object_object_add(r, "campaignEnded",
                               boolean("./DevInfo/Ext/Vantrelli/Campaigns/" + escaped(info->campaign) + "/Ended"));
    else
        json_object_object_add(r, "campaignEnded", json_object_new_boolean(0));
    return r;
}

xmlNodePtr add_text(xmlNodePtr parent, const char *name, const char *text) {
    return xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar *>(name), reinterpret_cast<const xmlChar *>(text));
}

// Each alert takes the session's next command id. The Message element is added only when requested
// and a message exists, and Final closes the body.
void add_generic_alert(nodeagent_tree_t *tree, xmlNodePtr body, oma_package *session, const update_info *info,
                       bool with_message) {
    xmlNodePtr alert = add_text(body, "Alert", nullptr);
    add_text(alert, "CmdID", std::to_string(session->cmd_id++).c_str());
    add_text(alert, "Data", "1226");
    xmlNodePtr item = add_text(alert, "Item", nullptr);
    add_text(item, "Data", std::to_string(info->alert).c_str());
    if (with_message && info->report.message)
        add_text(item, "Message", info->report.message);
    xmlNodePtr meta = add_text(item, "Meta", nullptr);
    add_text(meta, "Type", "org.openmobilealliance.dm.firmwareupdate.downloadandupdate");
    xmlNodePtr source = add_text(item, "Source", nullptr);
    add_text(source, "LocURI", tree->device_id ? tree->device_id : "");
    if (info->correlator)
        add_text(alert, "Correlator", info->correlator);
    add_text(body, "Final", nullptr);
}

}  // namespace

// A progress-only alert is dropped when reports go through the queue.
extern "C" void send_update_alert(update_info *info, int with_message, int progress_only, const char *cause) {
    nodeagent_tree_t *tree = info->tree;
    bool queue = tree_flag_test(tree, TREE_USE_REPORT_QUEUE);
    if (progress_only && queue)
        return;
    std::string counter = state_root(info) + "IssuedProgressUpdates";
    int issued = nodeagent_node_find_int_wd(tree, counter.c_str(), 0, 0);
    // A nonzero count means an earlier alert was not followed by an accepted response. This one is
    // then sent in full, without a message, even if only progress was asked for.
    if (issued > 0) {
        with_message = 0;
        progress_only = 0;
    }
    if (progress_only)
        return;
    const char *tag = correlator_tag(info->correlator);
    NA_LOG(LOG_INFO, tree, "<%s:%s#%s@%s> Outgoing alert: %u, %d, %d%%, %s. Cause: %s. Queue: %s", shown(info->package),
           shown(info->target_version), shown(info->campaign), shown(tag), static_cast<unsigned>(info->alert), info->state,
           info->progress, shown(info->report.message), shown(cause), queue ? "TRUE" : "FALSE");
    // With the queue, the record replaces the OMA exchange entirely, and the counter is left
    // unchanged.
    if (queue) {
        rq_submit_report(tree, status_record(tree, info));
        return;
    }
    // The count is raised before any send attempt and returns to 0 only when oma_respond succeeds.
    // A refused or failed alert leaves it raised, so the next call is promoted to a full alert.
    // Example: 0 becomes 1, and a failed exchange leaves it at 1.
    nodeagent_node_save_int(tree, counter.c_str(), 0, issued + 1, nullptr);
    update_context *context = tree->update_context;
    // An executing critical campaign blocks the alert, which has already been counted.
    if (context && context->executing && (context->executing->flags & CC_CRITICAL)) {
        NA_LOG(LOG_INFO, tree, "<%s:%s#%s@%s> Refusing to send update, critical campaign %s present", shown(info->package),
               shown(info->target_version), shown(info->campaign), shown(tag), shown(context->executing->campaign));
        return;
    }
    // Without a server account the alert has nowhere to go: it stays counted as not delivered, and the
    // status stays in the tree for a later session (the message builder would end the process).
    char *url = get_server_url(tree, SU_NORMAL, nullptr);
    device_id_t *id = url ? get_my_device_id(tree) : nullptr;
    const bool addressable = url && id;
    free(url);
    free_device_id(id);
    if (!addressable) {
        NA_LOG(LOG_ERROR, tree, "<%s:%s#%s@%s> No alert sent: the tree has no %s", shown(info->package),
               shown(info->target_version), shown(info->campaign), shown(tag), id ? "device id" : "server address");
        return;
    }
    // The control message for the alert stage goes out before the session is built, whatever the
    // outcome of the exchange.
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_SOTA_REPORT);
    m.report_stage = f_strdup("DCS_UPDATE_ALERT");
    send_ctl_msg_nowait(&m);

    // A report session of its own, with message and command ids starting at 1.
    oma_package *session = make_oma_package(tree);
    session->msg_id = 1;
    session->cmd_id = 1;
    session->flags |= OMA_REPORT_SESSION;
    xmlDocPtr document = nullptr;
    xmlNodePtr body = nullptr;
    build_base(tree, &document, &body, session, nullptr);
    add_generic_alert(tree, body, session, info, with_message != 0);
    ++session->request_count;
    xmlDocPtr answer = nullptr;
    uint64_t spent = 0;
    int rc = perform_oma_http(tree, document, &answer, 0, &spent);
    session->network_ms += spent;
    xmlFreeDoc(document);
    // On a failed exchange the session is freed here and the counter stays raised.
    if (rc != 0) {
        NA_LOG(LOG_ERROR, tree, "Send/receive failed for alert, nothing to do");
        NA_LOG(LOG_INFO, tree, "[P] %s: success: %s, spent %llu millis (%llu millis in network, %d requests)", "OMA-REPORT",
               "FALSE", static_cast<unsigned long long>(timer_millis() - session->start_ms),
               static_cast<unsigned long long>(session->network_ms), session->request_count);
        free(session->session_id);
        free(session);
        return;
    }
    // Only a response that oma_respond accepts clears the counter.
    if (oma_respond(tree, session, answer) == 0)
        nodeagent_node_save_int(tree, counter.c_str(), 0, 0, nullptr);
}
