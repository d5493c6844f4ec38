// The update agents' status reports (orvix.update-status, the "pkg-info" task) and the HMI's
// postponement of every open download question (the "postpone-all-downloads" task).
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "core/update_message.h"
#include "engine/install.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/network_config.h"
#include "runtime/task.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

const char *or_null(const char *s) { return s ? s : "<null>"; }
const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

// Clears a flag of the State root that every reader takes as false when absent: a node that is not
// there is left so (saving false made it, a synchronous write of what absence already says).
void clear_state_flag(nodeagent_tree_t *tree, const std::string &path) {
    // The lookup only tests whether the node exists; the node it returns is freed at once, and
    // false is written only over a node that is already there.
    nodeagent_node_t *node = nodeagent_node_find(tree, path.c_str(), 0);
    if (!node)
        return;
    nodeagent_node_free(node);
    nodeagent_node_save_bool(tree, path.c_str(), 0, 0, nullptr);
}

// True is always written. False goes through clear_state_flag, so a flag that was never set stays
// absent and costs no write.
void save_state_bool(update_info *info, const char *leaf, bool value) {
    if (value)
        nodeagent_node_save_bool(info->tree, state_path(info, leaf).c_str(), 0, 1, nullptr);
    else
        clear_state_flag(info->tree, state_path(info, leaf));
}

// The plain JSON text of a value, or NULL for a JSON null (stored as a null node).
std::string json_text(json_object *value) {
    // PLAIN leaves out added whitespace and NOSLASHESCAPE leaves '/' unescaped, so the stored text
    // is compact JSON.
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Saves a report's JSON value into a node: a text as itself when text_as_is, another value as its JSON
// text, a JSON null as a null node. 0 when saved.
int save_report_value(nodeagent_tree_t *tree, const std::string &path, json_object *value, bool text_as_is, int *changed) {
    // json-c stands for a JSON null with a NULL object, which is saved as a null node rather than
    // as the text null.
    if (!value)
        return nodeagent_node_save_chr_or_null(tree, path.c_str(), 0, nullptr, changed);
    // With text_as_is, a JSON string is stored without its quotes. For example, "abc" is saved as
    // abc. Without text_as_is it is saved as its JSON text, quotes included.
    if (text_as_is && json_object_is_type(value, json_type_string))
        return nodeagent_node_save_chr(tree, path.c_str(), 0, json_object_get_string(value), changed);
    return nodeagent_node_save_chr(tree, path.c_str(), 0, json_text(value).c_str(), changed);
}

// A report of the installed version, which needs no package context.
int process_current_report(nodeagent_tree_t *tree, qm7_status *s) {
    const char *name = s->name;
    // failed collects whether any save returned nonzero, so a single failing save makes the whole
    // report return 1. Each *_changed flag tells the steps below whether that node's stored value
    // actually moved.
    int failed = 0, version_changed = 0, data_changed = 0, failure_changed = 0, time_changed = 0;
    if (s->version_given) {
        failed |= nodeagent_node_save_chr_or_null(tree, package_path(name, "/PkgVersion").c_str(), 0, s->version,
                                                  &version_changed) != 0;
        NA_LOG(LOG_DEBUG, tree, "PkgVersion %s, current version set to %s", name, or_null(s->version));
        // on_version_changed is called even when the version stayed the same; the flag passed to
        // it says which case it is.
        on_version_changed(tree, name, version_changed);
    }
    if (s->flags & QM7F_ECU_DATA)
        failed |= save_report_value(tree, package_path(name, "/Ext/EcuData"), s->ecu_data, false, &data_changed) != 0;
    if (s->flags & QM7F_ECU_FAILURE)
        failed |= save_report_value(tree, package_path(name, "/Ext/EcuFailure"), s->ecu_failure, true,
                                    &failure_changed) != 0;
    // A new installed version refreshes the package context. If the lookup with 1 fails and the
    // lookup with 0 also finds nothing, the whole context is rebuilt instead.
    if (version_changed) {
        if (find_package_context(tree, name, 1))
            reload_package(tree, name);
        else if (!find_package_context(tree, name, 0))
            rebuild_context(tree);
    }
    // The Pending marks are set only when the stored data or failure text changed, so a report
    // that repeats the same value leaves them as they are.
    if (data_changed)
        nodeagent_node_save_bool(tree, package_path(name, "/Ext/PendingEcuData").c_str(), 0, 1, nullptr);
    if (failure_changed)
        nodeagent_node_save_bool(tree, package_path(name, "/Ext/PendingEcuFailure").c_str(), 0, 1, nullptr);
    nodeagent_node_save_int64(tree, package_path(name, "/Ext/LastUpdatedTime").c_str(), 0, epoch_millis(), &time_changed);
    // The timestamp's own change flag is one of the triggers, alongside the version, data and
    // failure changes.
    if (version_changed || time_changed || data_changed || failure_changed)
        request_ecu_info_task(tree);
    return failed;
}

// An INSTALL_FAILED report: the retry budget, the terminal mark and the atomic set.
void handle_update_failure(nodeagent_tree_t *tree, package_context *p, const qm7_status *s, int campaign_wide,
                           int incremental_changed) {
    update_info *info = &p->info;
    // The state is taken before any retry bookkeeping. It is 70 or 80, depending on whether
    // downloaded data is still kept.
    const int state = pui_failure_state(info);
    const char *msg = s->message;
    update_message_t *message;
    if (!(s->flags & QM7F_UPDATE_INCAPABLE)) {
        const std::string actual = state_path(info, "/ActualRetriesLeft");
        // Both counters default to -1 when absent. Equal values mean the budget has not been spent
        // since it was saved, so one report takes at most one retry. For example, a=3 and r=3
        // become a=2. A repeat of the report then sees 2 != 3 and leaves it alone. Two absent
        // counters give a=-1, which fails a > 0.
        int a = nodeagent_node_find_int_wd(tree, actual.c_str(), 0, -1);
        const int r = nodeagent_node_find_int_wd(tree, state_path(info, "/RetriesSaved").c_str(), 0, -1);
        const bool terminal = s->flags & QM7F_TERMINAL_FAILURE;
        if (!terminal && a == r && !incremental_changed && a > 0) {
            const bool unprepared = !update_prepared(p);
            // A failure before the update was prepared uses up the whole budget at once rather
            // than one retry.
            a = unprepared ? 0 : a - 1;
            nodeagent_node_save_int(tree, actual.c_str(), 0, a, nullptr);
            PKG_LOG(LOG_DEBUG, info,
                    "Retry count changed to %d (terminal failure:%s, unprepared:%s, incremental changed:%s)", a,
                    tf(terminal), tf(unprepared), tf(incremental_changed));
        } else {
            PKG_LOG(LOG_DEBUG, info, "Retry count is not changed : current=%d, saved=%d", a, r);
        }
        if (terminal) {
            info->flags |= UI_TERMINAL_FAILURE;
            save_state_bool(info, "/Terminal", true);
        }
        // The atomic set fails as a whole once no retry is left or when the agent calls the
        // failure terminal.
        if (a == 0 || terminal)
            process_atomic_failure(tree, p->name);
        message = campaign_wide ? (msg ? make_update_message(34, msg) : make_update_message(33))
                                : (msg ? make_update_message(36, msg) : make_update_message(35));
    } else {
        // An update-incapable report skips the retry budget and the terminal mark entirely; only
        // its message differs.
        message = msg ? make_update_message(15, msg) : make_update_message(14);
    }
    // Alert 451 with a failure state is recorded and reported through pui_full_status, which also
    // counts it in FailCount.
    pui_status("received FAILED", info, 451, state, message);
    request_update_task(tree, 0, 0, "received installation failure");
}

// The reported rollback version: cleared when absent, accepted when the package offers it.
void accept_rollback_version(nodeagent_tree_t *tree, package_context *p, const char *version) {
    // A NULL version clears the choice. Both a matching version and an unknown one run
    // process_atomic_failure; only a match is stored.
    if (!version) {
        set_rollback_version(p, nullptr);
        return;
    }
    for (uint32_t i = 0; i < p->info.rollback_version_count; ++i) {
        if (z_strcmp(p->info.rollback_versions[i].version, version) == 0) {
            set_rollback_version(p, version);
            process_atomic_failure(tree, p->name);
            return;
        }
    }
    process_atomic_failure(tree, p->name);
    NA_LOG(LOG_ERROR, tree, "UA reported to set rollback choice to %s, but this version is not found as supported rollback target",
           version);
}

}  // namespace

extern "C" {

const char *current_boot_id(void) {
    // The file is read once per process under call_once. The static string outlives every caller,
    // so the returned pointer stays valid. If the file cannot be read, the id stays empty.
    static std::once_flag once;
    static std::string id;
    std::call_once(once, [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::getline(in, id);
    });
    return id.c_str();
}

int process_status_update(nodeagent_tree_t *tree, qm7_status *s, int campaign_wide) {
    get_context(tree);
    // A negative duration is clamped to 0 before any handler or stored value sees it.
    if (s->duration < 0)
        s->duration = 0;
    // A current-version report needs no package context, so it skips the correlator, version and
    // Ended checks below.
    if (s->status == QM7S_CURRENT_REPORT && s->name)
        return process_current_report(tree, s);
    package_context *p = s->name ? find_package_context(tree, s->name, 1) : nullptr;
    if (!p) {
        NA_LOG(LOG_ERROR, tree, "Package context for %s could not be loaded", or_null(s->name));
        return 1;
    }
    update_info *info = &p->info;
    // The installation id is compared only when the report carries one. A mismatch rejects the
    // report with 1.
    if (s->installation_id && z_strcmp(s->installation_id, info->correlator) != 0) {
        NA_LOG(LOG_ERROR, tree, "Package context for %s is controlled by IR %s, but incoming message has IR %s, ignoring",
               p->name, or_null(info->correlator), s->installation_id);
        return 1;
    }
    if (z_strcmp(s->version, info->target_version) != 0) {
        PKG_LOG(LOG_ERROR, info, "UA report ignored against version %s", or_null(s->version));
        return 1;
    }
    // An installation record that has ended stays as it ended: a report that comes after its end (the
    // agent installing once more for a ready-update that went out again while the first was
    // outstanding, or a status sent again) is no new state of it.
    if (nodeagent_node_find_bool_wd(tree, state_path(info, "/Ended").c_str(), 0, 0)) {
        PKG_LOG(LOG_INFO, info, "Update has ended, ignoring update status %u", static_cast<unsigned>(s->status));
        // Returning 0 here makes the reply report success, even though the status is not applied.
        return 0;
    }
    // p->name is copied because reload_package at the end may replace the context that p points
    // to.
    const std::string name = p->name;
    int incremental_changed = 0;
    update_incremental_failures(tree, name.c_str(), s->incremental_failed, &incremental_changed);

    bool clear_pending = false;
    const std::string pending_path = state_path(info, "/PendingUpdate");
    int report_flag = 0;
    // A simulated update-agent failure: the daemon's -e, or a signed SimulateUAFailure.
    bool simulate = do_force_error != 0;
    int simulated = force_error;
    // A return of 0 means the signed node was found and read into simulated.
    if (!simulate &&
        nodeagent_node_find_int_ck(tree, NODEAGENT_NODE_SIGNED, "./DADiz/Config/SimulateUAFailure", 0, &simulated) == 0)
        simulate = true;
    if (simulate) {
        pui_full_status("forcing error", info, 451, simulated, 0, USER_NO_CHOICE, -1, nullptr,
                        make_update_message(59, simulated));
        clear_pending = true;
        report_flag = 1;
    } else {
        bool pending;
        // Explicit in-progress flags in the report win and are stored. A completion without them
        // clears the flag. Any other report reads the stored value.
        if (s->flags & (QM7F_IN_PROGRESS_TRUE | QM7F_IN_PROGRESS_FALSE)) {
            pending = s->flags & QM7F_IN_PROGRESS_TRUE;
            save_state_bool(info, "/PendingUpdate", pending);
        } else if (s->status == QM7S_INSTALL_COMPLETED) {
            pending = false;
            clear_state_flag(tree, pending_path);
        } else {
            pending = nodeagent_node_find_bool_wd(tree, pending_path.c_str(), 0, 0);
        }
        switch (s->status) {
        case QM7S_INSTALL_PENDING: {
            const int r = pui_full_status("received CONSENT", info, 252, 10, -1, USER_CONSENT | USER_CHOICE_REAPPLY,
                                          s->duration, nullptr, agent_status_message(s));
            // pui_full_status returns 1 when the user choice was handled there or the status was
            // forced out as a report; only then is an update pass requested.
            if (r == 1)
                request_update_task(tree, 0, 0, "received download consent");
            if (s->network) {
                // The message borrows the report's pointers and owns nothing of its own.
                ctl_msg m{};
                m.package = s->name;
                m.version = s->version;
                m.body = s->network;
                handle_network_consent_response(tree, &m);
            }
            save_state_bool(info, "/UserQueried", false);
            report_flag = 1;
            break;
        }
        case QM7S_INSTALL_COMPLETED: {
            // A completion that is still pending keeps alert 252 and passes -1, leaving the FUMO
            // state untouched. A finished one gets alert 251 with state 90 or 100.
            pui_status("received COMPLETED", info, pending ? 252 : 251, pending ? -1 : pui_success_state(info),
                       agent_status_message(s));
            // A reported rollback version takes precedence over the target version as the
            // installed version.
            const char *v = s->rollback_version ? s->rollback_version : s->version;
            if (v) {
                int changed = 0;
                nodeagent_node_save_chr(tree, package_path(name.c_str(), "/PkgVersion").c_str(), 0, v, &changed);
                on_version_changed(tree, name.c_str(), changed);
            }
            PKG_LOG(LOG_DEBUG, info, "PkgVersion changed to %s (reported %s with rollback to %s)", or_null(v),
                    or_null(s->version), or_null(s->rollback_version));
            request_update_task(tree, 0, 0, "package completed - dependency shake-up");
            // A completion the agent still reports as in progress keeps the ready-update pending.
            clear_pending = !pending;
            break;
        }
        case QM7S_INSTALL_READY:
            pui_status("received READY", info, 252, 50, agent_status_message(s));
            save_state_bool(info, "/UpdatePrepared", true);
            request_update_task(tree, 0, 0, "received ready-update");
            break;
        case QM7S_INSTALL_ABORTED:
            pui_full_status("received ABORTED", info, 252, 10, -1, USER_DENIED, s->duration, nullptr,
                            s->message ? make_update_message(32, s->message) : make_update_message(30));
            save_state_bool(info, "/UserQueried", false);
            break;
        case QM7S_INSTALL_IN_PROGRESS:
            pui_status("received IN_PROGRESS", info, 252, 60, agent_status_message(s));
            if (s->duration > 0) {
                // The cast to int64_t comes before the multiply, so a large duration cannot
                // overflow int arithmetic. For example, a duration of 600 puts the deadline 600000
                // ms after now. The boot id is stored next to the deadline.
                const int64_t until = static_cast<int64_t>(timer_millis()) + static_cast<int64_t>(s->duration) * 1000;
                nodeagent_node_save_int64(tree, package_path(name.c_str(), "/NoQueryBefore").c_str(), 0, until, nullptr);
                nodeagent_node_save_chr(tree, package_path(name.c_str(), "/NoQueryBeforeBoot").c_str(), 0,
                                        current_boot_id(), nullptr);
            }
            break;
        case QM7S_INSTALL_FAILED:
            handle_update_failure(tree, p, s, campaign_wide, incremental_changed);
            clear_pending = true;
            break;
        case QM7S_INSTALL_POSTPONED:
            pui_full_status("received POSTPONED", info, 252, 10, -1, USER_POSTPONED | USER_CHOICE_REAPPLY, s->duration,
                            nullptr, agent_status_message(s));
            save_state_bool(info, "/UserQueried", false);
            break;
        case QM7S_INSTALL_ROLLBACK:
            pui_status("received ROLLBACK", info, 252, 30, agent_status_message(s));
            clear_pending = true;
            report_flag = 1;
            break;
        case QM7S_DOWNLOAD_REPORT:
            // Only the download handling below acts on this report.
            report_flag = 1;
            break;
        default:
            PKG_LOG(LOG_ERROR, info, "Unknown update status %u", static_cast<unsigned>(s->status));
            report_flag = 1;
        }
    }
    // This runs for every status, the simulated one included; report_flag tells it whether to
    // report.
    handle_download_update(p, s, report_flag);
    accept_rollback_version(tree, p, s->rollback_version);
    // The reload may return a different context or none, so p and info are not used past this
    // point without being reloaded.
    p = reload_package(tree, name.c_str());
    if (!p)
        return 0;
    determine_update(p);
    // The once-only policy is consumed on the reloaded context, and only for statuses that end the
    // ready-update.
    if (clear_pending) {
        consume_once_only_package_policy(p);
        clear_state_flag(tree, state_path(&p->info, "/PendingUpdate"));
    }
    return 0;
}

void task_pkg_info(struct task *t) {
    auto *payload = TASK_PAYLOAD(t, pkg_info_payload);
    nodeagent_tree_t *tree = t->tree;
    qm7_status *s = &payload->status;
    NA_LOG(LOG_INFO, tree, "[TASK] Received status update for package %s, state %u",
           or_null(s->name ? s->name : s->campaign_id), static_cast<unsigned>(s->status));
    if (!status_sender_allowed(tree, s, payload->sender_chain)) {
        release_message_task_payload(t);
        return;
    }
    const bool campaign_form = s->campaign_id != nullptr;
    char *path = campaign_form ? campaign_node_path(s->campaign_id, "/ChangeNotificationSequence")
                               : package_node_path(s->name, "/Ext/ChangeNotificationSequence");
    // A sequence check that fails skips all processing but still sends a reply below.
    int error = check_sequence_value(tree, path, s->sequence);
    if (!error && campaign_form) {
        if (s->status != QM7S_INSTALL_FAILED) {
            NA_LOG(LOG_ERROR, tree, "Received status update %u for campaign %s, not supported",
                   static_cast<unsigned>(s->status), s->campaign_id);
        } else {
            get_context(tree);
            campaign_context *c = find_campaign_context(tree, s->campaign_id);
            if (!c) {
                NA_LOG(LOG_ERROR, tree, "Received request to process campaign non-existing campaign %s", s->campaign_id);
                error = 1;
            } else {
                // The members are named first: a member may move while its report is applied.
                std::vector<std::string> members;
                for (package_context *m = c->members; m; m = static_cast<package_context *>(m->hh_members.next))
                    members.emplace_back(m->name);
                for (const std::string &member : members) {
                    // Looking each member up again with 0 skips members that are gone by the time
                    // their turn comes.
                    package_context *m = find_package_context(tree, member.c_str(), 0);
                    if (!m)
                        continue;
                    PKG_LOG(LOG_DEBUG, &m->info, "Updating status to %u", static_cast<unsigned>(s->status));
                    // The report is rewritten to each member's name and target version so that the
                    // version check in process_status_update passes. s keeps ownership of the
                    // copies.
                    free(s->name);
                    free(s->version);
                    s->name = f_strdup(m->name);
                    s->version = f_strdup(m->info.target_version);
                    // error is ORed across members, so one member's rejection makes the reply
                    // fail.
                    error |= process_status_update(tree, s, 1);
                }
            }
        }
    } else if (!error) {
        error = process_status_update(tree, s, 0);
    }
    if (payload->reply_id) {
        ctl_msg m;
        init_ctl_msg(tree, &m, REPLY_STATUS);
        m.reply = payload->reply_id;
        m.reply_address = payload->sender;
        // The reply id and sender are handed over to the message and cleared in the payload, so
        // the payload no longer holds them.
        payload->reply_id = nullptr;
        payload->sender = nullptr;
        m.body = json_object_new_object();
        json_object_object_add(m.body, "successful", json_object_new_boolean(!error));
        send_ctl_msg(&m, 0, nullptr);
    }
    release_message_task_payload(t);
}

void task_postpone_all(struct task *t) {
    auto *payload = TASK_PAYLOAD(t, postpone_payload);
    nodeagent_tree_t *tree = t->tree;
    // Bit 1 says whether a duration was given; without one, 1 is used. Bit 2 forces postponement
    // even of packages with no open question.
    const int64_t duration = (payload->flags & 1) ? payload->duration : 1;
    const bool force = payload->flags & 2;
    update_context *ctx = get_context(tree);
    if (!ctx) {
        release_message_task_payload(t);
        return;
    }
    std::vector<std::string> names;
    // Names are collected first because each process_status_update reloads a package and can
    // change the list being walked.
    for (package_context *p = ctx->packages; p; p = static_cast<package_context *>(p->hh_packages.next))
        names.emplace_back(p->name);
    for (const std::string &name : names) {
        package_context *p = find_package_context(tree, name.c_str(), 0);
        if (!p)
            continue;
        update_info *info = &p->info;
        const int u = pui_update_user_state(info, nullptr, nullptr);
        // Without force, only packages with an open user choice that the user was actually asked
        // about are postponed.
        if (!force && (!user_choice_open(u) ||
                       !nodeagent_node_find_bool_wd(tree, state_path(info, "/UserQueried").c_str(), 0, 0)))
            continue;
        PKG_LOG(LOG_INFO, info, "Current user status %d, converting to postponement", u);
        // UserQueried is cleared before the synthetic report is processed.
        save_state_bool(info, "/UserQueried", false);
        qm7_status s{};
        s.name = f_strdup(p->name);
        s.version = f_strdup(info->target_version);
        s.version_given = 1;
        s.status = QM7S_INSTALL_POSTPONED;
        // The duration is clamped into the int32_t range. For example, 5000000000 becomes
        // INT32_MAX and -5 becomes 0.
        s.duration = static_cast<int32_t>(duration < 0 ? 0 : duration > INT32_MAX ? INT32_MAX : duration);
        process_status_update(tree, &s, 0);
        free_qm7_status(&s);
    }
    // A single update pass is requested after all packages are handled, not one per package.
    request_update_task(tree, 0, 0, "postpone all task follow-up");
    release_message_task_payload(t);
}

}  // extern "C"
