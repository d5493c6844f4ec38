// Query-package: before anything is downloaded or installed for a package, its update agent is asked
// what it holds (orvix.query-package); the answer's task writes what the agent said into the
// package's nodes and sets the package's query-package state.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "engine/update_task.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

// This boot's id: NoQueryBefore, a boot-clock time, counts only in the boot that wrote it.
std::string this_boot() {
    // The boot id is read once, on first use, and kept for the life of the process; only its first
    // line is taken.
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string s;
        std::getline(in, s);
        return s;
    }();
    return id;
}

// With reply_id, the query goes out as a reply to that id. Without it, p->qp_reply_id's address is
// passed to the send, and query_package later resends using p->qp_reply_id while it is set.
void send_query(package_context *p, const char *reply_id) {
    ctl_msg msg;
    init_pkg_ctl_msg(&p->info, &msg, CTL_QUERY_PACKAGE);
    if (reply_id) {
        msg.reply = f_strdup(reply_id);
        send_ctl_msg(&msg, 0, nullptr);
    } else {
        send_ctl_msg(&msg, 0, &p->qp_reply_id);
    }
}

const char *or_null(const char *s) { return s ? s : "<null>"; }

// Writes what the agent reported into the package's nodes; true when everything was saved.
bool update_package_info(nodeagent_tree_t *tree, const qm7_status *s) {
    const char *name = s->name;
    nodeagent_node_t *node = get_pkg_node(tree, name);
    // A missing package node rejects the answer. The package is still looked up and reloaded
    // first.
    if (!node) {
        NA_LOG(LOG_ERROR, tree, "Can not find package node for %s", name);
        find_package_context(tree, name, 1);
        reload_package(tree, name);
        return false;
    }
    int version_changed = 0, delta_changed = 0;
    // PkgVersion has its own change flag, while Sha256 and DeltaCaps share one. on_version_changed
    // removes Sha256 before the agent's Sha256 is written on the next line, so a new version keeps
    // the new hash.
    int r1 = upi_single(node, "/PkgVersion", s->version, "PkgVersion", &version_changed);
    on_version_changed(tree, name, version_changed);
    int r2 = upi_single(node, "/Ext/Sha256", s->sha256, "Sha256", &delta_changed);
    int r3 = upi_single(node, "/Ext/DeltaCaps", s->delta_cap, "DeltaCap", &delta_changed);
    nodeagent_node_free(node);
    bool ok = r1 == 0 && r2 == 0 && r3 == 0;
    // Any delta change sets LatestInstructions to false, which makes check_for_server_recheck
    // request a session.
    if (delta_changed) {
        NA_LOG(LOG_DEBUG, tree, "Delta-related properties changed for %s, will require OTA info", name);
        nodeagent_node_save_bool(tree, package_path(name, "/Ext/LatestInstructions").c_str(), 0, 0, nullptr);
    }
    if (nodeagent_node_save_bool(tree, package_path(name, "/Ext/UseUADownload").c_str(), 0,
                                 (s->flags & QM7F_USER_AGENT_DOWNLOAD) != 0, nullptr) != 0)
        ok = false;
    // The versions the agent holds.
    std::set<std::string> held;
    // The set drops duplicate versions, while the vector keeps the agent's first-seen order for
    // the additions below.
    std::vector<std::string> held_order;
    if (s->downloaded) {
        const size_t n = json_object_array_length(s->downloaded);
        for (size_t i = 0; i < n; ++i) {
            json_object *e = json_object_array_get_idx(s->downloaded, i);
            // A version holding a NUL names none: cut short, it could count another as held.
            const char *version = json_whole_text(e);
            // Elements with no whole text are logged and skipped, so they are never counted as
            // held.
            if (!version) {
                NA_LOG(LOG_ERROR, tree, "Unexpected json element %s", json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN));
                continue;
            }
            if (held.insert(version).second)
                held_order.emplace_back(version);
        }
    }
    for (const auto &ver : engine_child_names(tree, package_path(name, "/Ext/Versions"))) {
        // Each recorded version gets InUpdateAgent 1 if the agent holds it and 0 otherwise. With
        // held {A,B} and recorded {A,C}: A gets 1 and is erased from the set, C gets 0, and B is
        // left for the next loop.
        const bool present = held.erase(ver) > 0;
        NA_LOG(LOG_DEBUG, tree, "Recording %s:%s as present in UA: %s", name, ver.c_str(), engine_tf(present));
        int changed = 0;
        if (nodeagent_node_save_int(tree, version_path(name, ver.c_str(), "/InUpdateAgent").c_str(), 0, present ? 1 : 0,
                                    &changed) != 0)
            ok = false;
        // A version that has just stopped being held, and that was downloaded through the update
        // agent, is also marked as not downloaded.
        if (!present && changed && use_ua_download(tree, name, ver.c_str()))
            if (nodeagent_node_save_int(tree, version_path(name, ver.c_str(), "/IsDownloaded").c_str(), 0, 0, nullptr) != 0)
                ok = false;
    }
    // Versions still in the set are held by the agent but not recorded yet. They are written in
    // the agent's order; erased ones are skipped.
    for (const auto &ver : held_order) {
        if (!held.count(ver))
            continue;
        NA_LOG(LOG_DEBUG, tree, "Recording %s:%s as present in UA", name, ver.c_str());
        if (nodeagent_node_save_int(tree, version_path(name, ver.c_str(), "/InUpdateAgent").c_str(), 0, 1, nullptr) != 0)
            ok = false;
    }
    if (nodeagent_node_save_bool(tree, package_path(name, "/Ext/UpdateIncapable").c_str(), 0,
                                 (s->flags & QM7F_UPDATE_INCAPABLE) != 0, nullptr) != 0)
        ok = false;
    // An absent rollback list is stored as "[]"; otherwise the plain JSON text is saved as a
    // signed node.
    const char *rollback = s->rollback_versions ? json_object_to_json_string_ext(s->rollback_versions, JSON_C_TO_STRING_PLAIN) : "[]";
    if (nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, package_path(name, "/Ext/UARollback").c_str(), 0, rollback,
                                   nullptr) != 0)
        ok = false;
    if (fix_ab_ecu(tree, name, 0, "update_package_info") != 0)
        ok = false;
    int incremental_changed = 0;
    if (update_incremental_failures(tree, name, s->incremental_failed, &incremental_changed) != 0 && ok)
        ok = false;
    return ok;
}

}  // namespace

extern "C" {

// Writes one text node under the package node, creating it if needed. It writes only when the
// value differs, and a null text makes the node null. *changed is set only after a successful
// write and is never cleared, so several calls can share one flag. Returns -1 when the node cannot
// be made.
int upi_single(nodeagent_node_t *package_node, const char *suffix, const char *text, const char *label, int *changed) {
    nodeagent_tree_t *tree = nodeagent_node_get_tree(package_node);
    const std::string path = std::string(nodeagent_node_get_path(package_node)) + suffix;
    nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
    if (!n)
        n = nodeagent_node_make(tree, path.c_str(), NODE_FORMAT_CHR);
    if (!n)
        return -1;
    char *old = nodeagent_node_get_value_chr(n);
    int rc = 0;
    if (z_strcmp(old, text) != 0) {
        rc = text ? nodeagent_node_set_value_chr(n, text, 0, nullptr) : nodeagent_node_set_null(n, nullptr);
        if (rc == 0)
            rc = nodeagent_node_save(n);
        if (rc == 0) {
            NA_LOG(LOG_DEBUG, tree, "%s value for %s changed %s -> %s", label, nodeagent_node_get_name(package_node),
                   or_null(old), or_null(text));
            if (changed)
                *changed = 1;
        }
    }
    free(old);
    nodeagent_node_free(n);
    return rc;
}

// A version change removes the stored Sha256 and sets LatestInstructions to false, so the server
// is asked for new instructions.
void on_version_changed(nodeagent_tree_t *tree, const char *package, int changed) {
    if (!changed)
        return;
    NA_LOG(LOG_DEBUG, tree, "Version changed for %s, will require OTA info", package);
    nodeagent_node_remove_by_path(tree, package_path(package, "/Ext/Sha256").c_str(), 0, nullptr);
    nodeagent_node_save_bool(tree, package_path(package, "/Ext/LatestInstructions").c_str(), 0, 0, nullptr);
}

// Writes IncrementalFailed for each version whose value is a boolean; entries of any other type
// are skipped. Returns 1 for a null package or for any failed save, but the remaining entries are
// still written. A failed that is not a JSON object, null included, returns 0.
int update_incremental_failures(nodeagent_tree_t *tree, const char *package, json_object *failed, int *changed) {
    if (changed)
        *changed = 0;
    if (!package)
        return 1;
    if (!json_object_is_type(failed, json_type_object))
        return 0;
    int rc = 0;
    json_object_object_foreach(failed, version, value) {
        if (!json_object_is_type(value, json_type_boolean))
            continue;
        const int b = json_object_get_boolean(value);
        NA_LOG(LOG_DEBUG, tree, "Incremental failure set to %d for %s:%s", b, package, version);
        int c = 0;
        if (nodeagent_node_save_bool(tree, version_path(package, version, "/IncrementalFailed").c_str(), 0, b, &c) != 0)
            rc = 1;
        if (c && changed)
            *changed = 1;
    }
    return rc;
}

// Returns 0 when instructions are confirmed (a missing LatestInstructions counts as true) or when
// the OMA exchange is skipped. Otherwise it requests a session and returns 1, meaning wait.
int check_for_server_recheck(package_context *p) {
    update_info *info = &p->info;
    nodeagent_tree_t *tree = info->tree;
    if (nodeagent_node_find_bool_wd(tree, package_path(p->name, "/Ext/LatestInstructions").c_str(), 0, 1)) {
        PKG_LOG(LOG_DEBUG, info, "Latest instructions confirmed");
        return 0;
    }
    if (skip_oma_exchange(tree, 1) != 0) {
        PKG_LOG(LOG_INFO, info, "Ignoring need for OMA instructions, OMA is currently prohibited");
        return 0;
    }
    PKG_LOG(LOG_DEBUG, info, "Need new OMA instructions");
    request_session_task0(tree, 1);
    return 1;
}

// Only when an update window is open right now is a failed query reset to unset with no deadline,
// with a restart after 1 ms; the function then returns 1. Otherwise it returns 0 and the state
// stays as it is.
int resend_qp_after_failure(package_context *p) {
    int present = 0;
    if (check_time_window_policy(&p->info, nullptr, &present, 1, 1) != 0 || !present)
        return 0;
    adjust_context_restart(p->info.tree, 1, 0, "Thrashing query-package due to active update window");
    p->qpc_state = QPC_UNSET;
    p->qp_deadline = 0;
    PKG_LOG(LOG_INFO, &p->info, "Existing current update window found, will retry query-package");
    return 1;
}

// With no tries recorded, the limit counts as reached only when no server recheck is needed. A
// limit of 0 means no limit; a missing one means 10. In the unset state the query in flight is not
// counted: with limit 10 and tries 10, unset compares 9 >= 10 and answers no, while failed
// compares 10 >= 10 and answers yes.
int query_package_limit_reached(package_context *p) {
    nodeagent_tree_t *tree = p->info.tree;
    const int tries = nodeagent_node_find_int_wd(tree, package_path(p->name, "/Ext/QueryPackageTries").c_str(), 0, 0);
    if (tries == 0)
        return !check_for_server_recheck(p);
    const int limit = nodeagent_node_find_int_wd(tree, "./DADiz/Config/QueryPackageLimit", 0, 10);
    if (limit == 0)
        return 0;
    return (p->qpc_state == QPC_UNSET ? tries - 1 : tries) >= limit;
}

// Drives the query-package state machine on each pass. It returns 0 when the package may proceed
// and 1 while it must wait. Each pass may send a query, resend it, wait out the deadline, or
// decide on a timeout.
int query_package(package_context *p) {
    update_info *info = &p->info;
    nodeagent_tree_t *tree = info->tree;
    if (p->qpc_state < QPC_UNSET || p->qpc_state > QPC_FAILED)
        NA_LOG(LOG_FATAL(4), tree, "Unknown QPC value %u", static_cast<unsigned>(p->qpc_state));
    PKG_LOG(LOG_INFO, info, "Query package state: %s", qpc_name(p->qpc_state));
    switch (p->qpc_state) {
    case QPC_OK: return check_for_server_recheck(p);
    case QPC_DND: return 1;
    // A failed state stays failed unless an open update window resets it; in that case the query
    // is sent again below.
    case QPC_FAILED:
        if (!resend_qp_after_failure(p))
            return 1;
        break;
    default: break;
    }
    // Companion packages are never queried. Unless an update is prepared, their current version is
    // cleared both in memory and in the node, and the state becomes OK.
    if (info->flags & UI_COMPANION) {
        if (!update_prepared(p)) {
            free(info->current_version);
            info->current_version = nullptr;
            nodeagent_node_save_chr_or_null(tree, package_path(p->name, "/PkgVersion").c_str(), 0, nullptr, nullptr);
        }
        p->qpc_state = QPC_OK;
        return 0;
    }
    // In a critical campaign, an answer received at or after the critical entry forces OK. For
    // example, entered 5000 with received 6000 proceeds, while received 4000 queries again. Both
    // times read as 0 without a campaign id.
    if (p->c_campaign && (p->c_campaign->flags & CC_CRITICAL)) {
        const int64_t entered =
            info->campaign ? nodeagent_node_find_int64_wd(tree, campaign_path(info->campaign, "/CriticalEntered").c_str(), 0, 0) : 0;
        const int64_t received =
            info->campaign ? nodeagent_node_find_int64_wd(tree, state_path(info, "/QueryPackageReceived").c_str(), 0, 0) : 0;
        if (entered && received && received >= entered) {
            PKG_LOG(LOG_INFO, info, "Forcing query-package result to OK, seen query package after critical section");
            p->qpc_state = QPC_OK;
            adjust_context_restart(tree, 1, 0, "query-package state forced for critical campaign");
            return 0;
        }
        PKG_LOG(LOG_DEBUG, info, "Query package was not seen (%lld) before campaign entered critical section (%lld)",
                static_cast<long long>(received), static_cast<long long>(entered));
    }
    const uint64_t now = timer_millis();
    // NoQueryBefore is compared with timer_millis, so it holds only while NoQueryBeforeBoot
    // matches this boot's id.
    const int64_t not_before = nodeagent_node_find_int64_wd(tree, package_path(p->name, "/NoQueryBefore").c_str(), 0, 0);
    if (not_before >= 1 && now < static_cast<uint64_t>(not_before) &&
        take_text(nodeagent_node_find_chr(tree, package_path(p->name, "/NoQueryBeforeBoot").c_str(), 0)) == this_boot()) {
        PKG_LOG(LOG_DEBUG, info, "UA is in DnD mode until %llu, it's %llu now (%llu ms left)",
                static_cast<unsigned long long>(not_before), static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(not_before - now));
        return 1;
    }
    if (determine_update_retries(p))
        return 1;
    const uint64_t wait = static_cast<uint64_t>(ws_timeout_ms);
    // A deadline of 0 means no query is in flight. The query is sent, its try is counted, and a
    // restart is set for the timeout.
    if (p->qp_deadline == 0) {
        p->qp_deadline = now + wait;
        send_query(p, nullptr);
        const std::string tries_path = package_path(p->name, "/Ext/QueryPackageTries");
        const int tries = nodeagent_node_find_int_wd(tree, tries_path.c_str(), 0, 0) + 1;
        nodeagent_node_save_int(tree, tries_path.c_str(), 0, tries, nullptr);
        PKG_LOG(LOG_INFO, info, "Issued query-package, try#%d, will timeout in %llums", tries,
                static_cast<unsigned long long>(wait));
        adjust_context_restart(tree, wait, 0, "waiting for query-package");
        return 1;
    }
    // Before the deadline, the restart is set to the time left, and the query is resent as a reply
    // to the stored id.
    if (now < p->qp_deadline) {
        const uint64_t left = p->qp_deadline - now;
        PKG_LOG(LOG_DEBUG, info, "Still waiting for query-package response, remaining timeout is %llu",
                static_cast<unsigned long long>(left));
        adjust_context_restart(tree, left, 0, "still waiting for query-package response");
        if (p->qp_reply_id)
            send_query(p, p->qp_reply_id);
        return 1;
    }
    // The deadline is the answer's, not this pass's: an answer that reached the daemon in time may still
    // wait behind a long task of the tree (this pass among them), and its task decides.
    if (query_answer_waiting(tree, p->name)) {
        PKG_LOG(LOG_INFO, info, "Query-package answer came in time and waits to be taken, not timing out");
        adjust_context_restart(tree, 100, 0, "query-package answer waits to be taken");
        return 1;
    }
    // Configured to proceed without an answer, a timeout is treated as an answer received now. The
    // state is set on the reloaded context when reload returns one.
    if (proceed_without_query) {
        PKG_LOG(LOG_ERROR, info, "Update agent response timed out, configured to proceed without query response though");
        nodeagent_node_save_int64(tree, state_path(info, "/QueryPackageReceived").c_str(), 0, epoch_millis(), nullptr);
        p->qp_deadline = 0;
        package_context *reloaded = reload_package(tree, p->name);
        (reloaded ? reloaded : p)->qpc_state = QPC_OK;
        return 0;
    }
    PKG_LOG(LOG_DEBUG, info, "Query-package timed out");
    // UATimeoutNonFatal, which defaults to false, decides between a plain status and a failure
    // status.
    if (nodeagent_node_find_bool_wd(tree, "./DADiz/Config/UATimeoutNonFatal", 0, 0))
        pui_status("query package time out", info, 252, -1, make_update_message(8));
    else
        pui_failure("query package time out", info, make_update_message(8));
    // After a timeout, an open update window retries the query; otherwise the package is marked
    // failed.
    if (resend_qp_after_failure(p))
        return 1;
    PKG_LOG(LOG_INFO, info, "No current update window found, declaring failure");
    p->qpc_state = QPC_FAILED;
    return 1;
}

// Applies the agent's answer to a query. A do-not-disturb or failure answer sets that state; any
// other answer writes the package info and then sets OK or failed. Every path that marks a package
// clears qp_deadline, runs handle_download_update, reloads the package and releases the payload.
void task_query_package(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *payload = TASK_PAYLOAD(t, query_package_payload);
    qm7_status *s = &payload->status;
    NA_LOG(LOG_INFO, tree, "[TASK] Received query package response for package %s", or_null(s->name));
    // An answer from a sender outside the package's agent is dropped without changing any state.
    if (!sender_is_package_agent(tree, s->name, payload->sender_chain)) {
        NA_LOG(LOG_ERROR, tree, "Received unknown W/S message : (%d) query-package answer of %s from a sender outside its agent",
               14, or_null(s->name));
        release_message_task_payload(t);
        return;
    }
    if (payload->do_not_disturb || payload->failure) {
        const char *label = payload->do_not_disturb ? "do-not-disturb" : "query-package failure";
        // Without an update context or a known package, the answer is only logged.
        package_context *p = get_context(tree) ? find_package_context(tree, s->name, 1) : nullptr;
        if (!p) {
            NA_LOG(LOG_DEBUG, tree, "Received %s response for %s (%s), package marked: %s", label, s->name,
                   or_null(s->message), "FALSE");
            release_message_task_payload(t);
            return;
        }
        // An update task is requested before the status is written, so the state machine sees the
        // new state on its next pass.
        p->qpc_state = payload->do_not_disturb ? QPC_DND : QPC_FAILED;
        request_update_task(tree, 0, 0, label);
        if (payload->do_not_disturb)
            pui_status("dnd received", &p->info, 252, -1,
                       s->message ? make_update_message(62, s->message) : make_update_message(61));
        else
            pui_status("query-package failure", &p->info, 451, -1, make_update_message(63, or_null(s->message)));
        NA_LOG(LOG_DEBUG, tree, "Received %s response for %s (%s), package marked: %s", label, s->name,
               or_null(s->message), "TRUE");
        p->qp_deadline = 0;
        handle_download_update(p, s, 0);
        reload_package(tree, s->name);
    } else {
        get_context(tree);
        const bool updated = update_package_info(tree, s);
        // The context used from here on is the one returned by the reload.
        find_package_context(tree, s->name, 1);
        package_context *p = reload_package(tree, s->name);
        if (!p) {
            NA_LOG(LOG_ERROR, tree, "Query-package response for %s could not be accepted: updated ok=%s, pkg found=%s, init ok=%s",
                   s->name, "FALSE", "FALSE", "FALSE");
            release_message_task_payload(t);
            return;
        }
        // An answer is accepted only if every node was saved and the reloaded package has no init
        // failure.
        const bool init_ok = !(p->info.flags & UI_INIT_FAILURE);
        if (!updated || !init_ok) {
            NA_LOG(LOG_ERROR, tree, "Query-package response for %s could not be accepted: updated ok=%s, pkg found=%s, init ok=%s",
                   s->name, engine_tf(updated), "TRUE", engine_tf(init_ok));
            p->qpc_state = QPC_FAILED;
            pui_status("query package message", &p->info, 252, -1,
                       s->message ? make_update_message(65, engine_tf(updated), engine_tf(init_ok), s->message)
                                  : make_update_message(64, engine_tf(updated), engine_tf(init_ok)));
        } else {
            // Acceptance records the receive time, which the critical-campaign check compares, and
            // resets the try count that query_package_limit_reached reads.
            p->qpc_state = QPC_OK;
            nodeagent_node_save_int64(tree, state_path(&p->info, "/QueryPackageReceived").c_str(), 0, epoch_millis(), nullptr);
            nodeagent_node_save_int(tree, package_path(p->name, "/Ext/QueryPackageTries").c_str(), 0, 0, nullptr);
            PKG_LOG(LOG_DEBUG, &p->info, "Query-package response accepted successfully for %s", s->name);
            if (s->message)
                pui_status("query package message", &p->info, 252, -1, agent_status_message(s));
        }
        request_update_task(tree, 0, 0, "query-package follow-up");
        // Clearing the deadline marks that no query is in flight.
        p->qp_deadline = 0;
        handle_download_update(p, s, 0);
        reload_package(tree, s->name);
    }
    release_message_task_payload(t);
}

}  // extern "C"
