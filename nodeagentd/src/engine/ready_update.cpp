// Starting an installation: prepare-update until the update agent is ready, then ready-update once
// every precondition holds, checked in one fixed order; at most one command per call.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/update_message.h"
#include "engine/install.h"
#include "runtime/ctl_msg.h"
#include "runtime/task.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

// invoke_ready_update and really_invoke_ready_update both lead into really_invoke, which takes one
// package through its gates in a fixed order. Each pass ends in one of three ways: it sends one
// control message, it records why it stopped, or it returns with nothing changed. A master package
// also walks its companion list, one level deep. The atomic-link, serial-round and monolithic
// checks read the campaign's member list and other packages' state nodes, and each returns 1 to
// make really_invoke stop. check_installation_time is the time gate and keeps the update window
// under ./DADiz/UpdateWindow. Every package's call reads that window and may rewrite its Active,
// Sequence, Start, Length, Expiry and Missed nodes, and it marks a Waiting child keyed by
// correlator.
package_context *next_member(package_context *m) { return static_cast<package_context *>(m->hh_members.next); }

// Settles the attempt without ending the record, so that a later pass tries again.
void end_attempt(package_context *p) { declare_finished_update(p, 0, 0, nullptr); }

void send_command(update_info *info, ctl_msg_type kind) {
    ctl_msg m;
    init_update_ctl_msg(info, &m, kind);
    send_ctl_msg(&m, 0, nullptr);
}

bool state_bool(update_info *info, const char *leaf) {
    return nodeagent_node_find_bool_wd(info->tree, state_path(info, leaf).c_str(), 0, 0);
}

// All window nodes are leaves under this one root, which every package on the tree shares; only
// Waiting has per-package children.
const char *const window_root = "./DADiz/UpdateWindow";
std::string window_node(const char *leaf) { return std::string(window_root) + leaf; }
// A package without a correlator maps to the Waiting node with an empty child name.
std::string waiting_node(const update_info *info) {
    return engine_path("./DADiz/UpdateWindow/Waiting/%s", info->correlator ? info->correlator : "");
}

void clear_waiting(update_info *info) {
    nodeagent_node_remove_by_path(info->tree, waiting_node(info).c_str(), 0, nullptr);
}

// Clears the external wakeup by passing time 0 with a reason text; used both when installation may
// go ahead and when there is no time to wait for.
void no_wakeup(update_info *info) {
    set_external_wakeup(info, 0, f_strdup("No known installation time, or installation time already arrived"));
}

// The atomic links of a package that is not rolling back: 0 all ready, 1 stop (recorded).
int check_atomic_links(package_context *p) {
    update_info *info = &p->info;
    // Atomic2 maps each linked package's name to its correlator; when the object is absent there
    // is nothing to wait for.
    json_object *links = dm_find_json_node_ck_typed(info->tree, 0, state_path(info, "/Atomic2").c_str(), 0, json_type_object);
    if (!links)
        return 0;
    int stop = 0;
    json_object_object_foreach(links, name, value) {
        const char *corr = json_whole_text(value);
        // The lookup gets the raw correlator, which may be null; the <null> text below is only for
        // the messages.
        package_context *l = find_correlated_package(info->tree, name, corr);
        if (!corr)
            corr = "<null>";
        // A link that can't be found, or for which check_update_expired returns 0, finishes p with
        // third argument 1, which end_attempt never passes. A link not yet prepared or not queried
        // only gets a status and leaves p unfinished. Links that are already completed pass.
        if (!l) {
            declare_finished_update(p, 0, 1, "Can not resolve atomicity references");
            pui_status("atomic link missing", info, 451, -1, make_update_message(20, name, corr));
            stop = 1;
        } else if (l->info.completion == UPDATE_NOT_COMPLETED) {
            if (check_update_expired(l) == 0) {
                declare_finished_update(p, 0, 1, "Atomic reference can not update");
                pui_status("atomic link not viable", info, 451, -1, make_update_message(22, name, corr));
                stop = 1;
            } else if (!update_prepared(l)) {
                pui_status("atomic link not ready", info, 252, -1, make_update_message(21, name, corr));
                stop = 1;
            } else if (l->qpc_state != QPC_OK) {
                pui_status("atomic query-package", info, 252, -1,
                           make_update_message(23, name, corr, qpc_name(l->qpc_state)));
                stop = 1;
            }
        }
        // Only the first blocking link is reported; the remaining links are not looked at on this
        // pass.
        if (stop)
            break;
    }
    // Reached on both the ready and the stop outcome, because the loop only breaks and never
    // returns.
    json_object_put(links);
    return stop;
}

// The serial round of a campaign whose installations are serialized: 0 go on, 1 stop.
int check_serial_round(package_context *p) {
    update_info *info = &p->info;
    campaign_context *c = p->c_campaign;
    package_context *first_back = nullptr;
    // A rolling-back package looks at the other members that also roll back, are worthy, and don't
    // get 0 from check_update_expired. It picks the one with the highest ReadyUpdateSequence, the
    // last to be issued ready-update, to roll back first. Example: A at 3 and B at 7 picks B, so A
    // waits. A member at 0 is never picked, since best starts at 0 and must be exceeded.
    if (info->rollback_choice) {
        int64_t best = 0;
        for (package_context *m = c->members; m; m = next_member(m)) {
            if (!m->info.rollback_choice || check_update_worthy(m, 0) != 0 || check_update_expired(m) == 0)
                continue;
            const int64_t seq =
                nodeagent_node_find_int64_wd(info->tree, state_path(&m->info, "/ReadyUpdateSequence").c_str(), 0, 0);
            if (seq > best) {
                best = seq;
                first_back = m;
            }
        }
    }
    // When nobody is executing, p may start only if bit 0x02 of flags2 is set; otherwise its
    // attempt is settled for a later retry. When another package holds the turn, p waits without
    // settling.
    if (!c->executing_package) {
        if (!(info->flags2 & 0x02)) {
            pui_status("serial round", info, 252, -1, make_update_message(25));
            PKG_LOG(LOG_INFO, info, "serial: not issuing ready-update, waiting for its round");
            end_attempt(p);
            return 1;
        }
    } else if (c->executing_package != p) {
        pui_status("serial turn", info, 252, -1, make_update_message(24, c->executing_package->name));
        PKG_LOG(LOG_INFO, info, "serial: not issuing ready-update, waiting for its turn, current: %s",
                c->executing_package->name);
        return 1;
    }
    // Even in its own turn, a rolling-back package yields to first_back; first_back stays null
    // when p doesn't roll back.
    if (first_back && first_back != p) {
        pui_status("rollback order", info, 252, -1, make_update_message(26, first_back->name));
        PKG_LOG(LOG_INFO, info, "serial: not issuing ready-update, must rollback %s first", first_back->name);
        end_attempt(p);
        return 1;
    }
    return 0;
}

// Every other member of a monolithic campaign must be queried and prepared: 0 go on, 1 stop.
int check_monolithic(package_context *p) {
    for (package_context *m = p->c_campaign->members; m; m = next_member(m)) {
        // p itself and completed members are exempt. The first member that is not queried or not
        // prepared is reported and ends the scan.
        if (m == p || m->info.completion != UPDATE_NOT_COMPLETED)
            continue;
        const char *corr = m->info.correlator ? m->info.correlator : "<null>";
        if (m->qpc_state != QPC_OK)
            pui_status("Monolithic query-package", &p->info, 252, -1,
                       make_update_message(67, m->name, corr, qpc_name(m->qpc_state)));
        else if (!update_prepared(m))
            pui_status("Another campaign component not ready", &p->info, 252, -1, make_update_message(66, m->name, corr));
        else
            continue;
        PKG_LOG(LOG_INFO, &p->info, "ready-update has been delayed, as monolithicity check failed");
        end_attempt(p);
        return 1;
    }
    return 0;
}

// Returns 1 in two cases: prepare-update or ready-update was sent, or time, policy or a missing
// sequence number postponed the package. Returns 0 when the package was skipped, stopped by a
// check, or finished as a companion. walk_companions is true only from the public entry points,
// and companions are entered with false.
int really_invoke(package_context *p, bool walk_companions) {
    update_info *info = &p->info;
    nodeagent_tree_t *tree = info->tree;
    campaign_context *campaign = p->c_campaign;
    // In DnD nothing is sent and the attempt isn't settled, so the package stays exactly as it
    // was.
    if (p->qpc_state == QPC_DND) {
        PKG_LOG(LOG_INFO, info, "Not issuing ready update, UA in DnD mode");
        return 0;
    }
    // Incomplete downloads settle the attempt, so a later pass tries again.
    if (!(info->flags & UI_DOWNLOADS_COMPLETE)) {
        PKG_LOG(LOG_INFO, info, "Not issuing ready update, package not ready");
        end_attempt(p);
        return 0;
    }
    if (check_update_worthy(p, 1) != 0)
        return 0;
    if (walk_companions && info->companions && json_object_is_type(info->companions, json_type_array)) {
        // One level deep: a companion's own list is not walked. Names without a usable package of this
        // campaign are left to the dependency check, which finishes the master.
        json_object *companions = json_object_get(info->companions);
        const size_t n = json_object_array_length(companions);
        for (size_t i = 0; i < n; ++i) {
            const char *name = json_whole_text(json_object_array_get_idx(companions, i));
            if (!name)
                continue;
            package_context *c = find_package_context(tree, name, 1);
            if (!c || c->c_campaign != campaign) {
                PKG_LOG(LOG_ERROR, info, "Companion %s %s, skipped", name,
                        c ? "belongs to another campaign" : "has no package context");
                continue;
            }
            // If the master lists itself among its companions, it is not entered again. A
            // companion's result is ignored and the master carries on.
            if (c != p)
                really_invoke(c, false);
        }
        json_object_put(companions);
    }
    // PendingUpdate is read before this pass can set it. A package whose ready-update went out on
    // an earlier pass therefore skips the package policy below.
    const bool pending = state_bool(info, "/PendingUpdate");
    // A package that is not prepared is sent prepare-update and the pass stops there. The
    // campaign's PrepareUpdateStarted time is written only when looking it up fails, so the first
    // write is kept by later passes.
    if (!update_prepared(p)) {
        if (info->campaign) {
            const std::string started = campaign_path(info->campaign, "/PrepareUpdateStarted");
            int64_t at = 0;
            if (nodeagent_node_find_int64(tree, started.c_str(), 0, &at) != 0)
                nodeagent_node_save_int64(tree, started.c_str(), 0, epoch_millis(), nullptr);
        }
        PKG_LOG(LOG_INFO, info, "Update has not been yet prepared, sending prepare-update instead");
        send_command(info, CTL_PREPARE_UPDATE);
        return 1;
    }
    if (!info->rollback_choice && check_atomic_links(p)) {
        PKG_LOG(LOG_INFO, info, "ready-update has been delayed, as other atomically linked packages are not ready to update");
        end_attempt(p);
        return 0;
    }
    // Before the campaign starts executing, one update-incapable member postpones the whole
    // campaign; once CC_EXECUTING is set, this gate is skipped.
    if (campaign->campaign && !(campaign->flags & CC_EXECUTING)) {
        for (package_context *m = campaign->members; m; m = next_member(m)) {
            if (m->info.flags & UI_UPDATE_INCAPABLE) {
                PKG_LOG(LOG_INFO, &m->info, "Update postponed because %s is not update capable", m->name);
                return 0;
            }
        }
    }
    const update_context *ctx = tree->update_context;
    // Serialization is a tree-wide switch and is off when there is no update context.
    const bool serialize = ctx && (ctx->flags & UC_SERIALIZE_READY_UPDATE);
    if (serialize && check_serial_round(p))
        return 0;
    if (is_monolithic_campaign(info) && check_monolithic(p))
        return 0;
    if (!info->rollback_choice) {
        char *component = nullptr, *version = nullptr;
        const int r = are_dependencies_met(info, &component, &version);
        if (r != 0) {
            pui_status("Dependency check", info, 252, -1,
                       make_update_message(27, component ? component : "<null>", version ? version : "<null>",
                                           r == 2 ? "TRUE" : "FALSE"));
            free(component);
            free(version);
            declare_finished_update(p, 0, r == 2, "dependency not met");
            return 0;
        }
    }
    // mark_campaign_executing is called with 0 before the time, policy and abort gates and with 1
    // only after all of them pass; any of those gates may still return in between.
    mark_campaign_executing(info, 0);
    // In the critical section, both the time gate and the abort check below are skipped.
    if (campaign->flags & CC_CRITICAL)
        PKG_LOG(LOG_INFO, info, "Campaign is in critical section, ignoring time restrictions");
    else if (check_installation_time(p))
        return 1;
    if (info->campaign && process_policy(p, 0, POLICY_STAGE_UPDATE, PSC_CAMPAIGN, 0) != 1) {
        PKG_LOG(LOG_INFO, info, "Update postponed due to campaign policy check");
        return 1;
    }
    if (!(campaign->flags & CC_CRITICAL)) {
        if (is_sync_abort_first_ready_update(info))
            check_in(tree);
        if (check_for_aborted(p) != 0)
            return 0;
    }
    mark_campaign_executing(info, 1);
    // The serial turn is claimed only if saving UpdateExecuting actually changed the node. If the
    // node was already true, changed stays 0 and executing_package is left unset. serial_round
    // records the current run stamp.
    if (serialize && !campaign->executing_package) {
        int changed = 0;
        nodeagent_node_save_bool(tree, state_path(info, "/UpdateExecuting").c_str(), 0, 1, &changed);
        if (changed) {
            campaign->executing_package = p;
            info->serial_round = tree->update_run_stamp;
        }
        PKG_LOG(LOG_DEBUG, info, "serial: update selected");
    }
    // A companion gets no command of its own. Its rollback choice, or else its target, becomes the
    // current version, and it is finished as a success.
    if (info->flags & UI_COMPANION) {
        char *installed = f_strdup(info->rollback_choice ? info->rollback_choice : info->target_version);
        free(info->current_version);
        info->current_version = installed;
        declare_finished_update(p, 1, 0, "Companion update finished");
        return 0;
    }
    // Package policy result: 0 postpones, 1 allows, and any other value settles the attempt
    // without ending the record.
    if (!pending) {
        const int r = process_policy(p, 0, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0);
        if (r == 0) {
            PKG_LOG(LOG_INFO, info, "Update postponed due to update policy check");
            return 1;
        }
        if (r != 1) {
            declare_finished_update(p, 0, 0, "Policy agent declined satisfaction");
            return 1;
        }
    }
    // A zero sequence counts as failure. PendingUpdate and ReadyUpdateSequence are saved before
    // the message goes out, so later passes and the rollback ordering in check_serial_round can
    // see them.
    const int64_t seq = next_sequence_val(tree);
    if (seq == 0) {
        PKG_LOG(LOG_ERROR, info, "Failed to get sequence number");
        return 1;
    }
    nodeagent_node_save_bool(tree, state_path(info, "/PendingUpdate").c_str(), 0, 1, nullptr);
    nodeagent_node_save_int64(tree, state_path(info, "/ReadyUpdateSequence").c_str(), 0, seq, nullptr);
    PKG_LOG(LOG_INFO, info, "Requesting update agent to update");
    send_command(info, CTL_READY_UPDATE);
    pui_status("ready-update issued", info, 252, 50, nullptr);
    return 1;
}

}  // namespace

extern "C" {

// Companions are skipped here and are reached through their master's Companions list;
// really_invoke_ready_update does not apply this skip.
int invoke_ready_update(package_context *package) {
    if (package->info.flags & UI_COMPANION) {
        PKG_LOG(LOG_INFO, &package->info, "Skipping companion");
        return 0;
    }
    return really_invoke(package, true);
}

int really_invoke_ready_update(package_context *package) { return really_invoke(package, true); }

// Returns 0 when installation may start now and 1 when it is postponed. Every return first settles
// window closure and publishes the window with send_update_window. Times are in seconds since the
// epoch and become milliseconds only for the wakeup calls.
int check_installation_time(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    const int64_t now = epoch_millis() / 1000;
    update_window_state window{};
    read_update_window(tree, &window);
    const int seq = nodeagent_node_find_or_save_int(tree, window_node("/Sequence").c_str(), 0, 0, nullptr);
    const int64_t active = nodeagent_node_find_or_save_int64(tree, window_node("/Active").c_str(), 0, 0, nullptr);
    int64_t wake = 0;
    bool user_controlled = false;
    // With no target version, the update counts as not user controlled and goes straight to the
    // time-window policy.
    if (!info->target_version)
        PKG_LOG(LOG_ERROR, info, "No target version, the update counts as not user controlled");
    else
        user_controlled = nodeagent_node_find_bool_wd(
            tree, version_path(info->package, info->target_version, "/UserControlled").c_str(), 0, 0);
    bool time_window_step = true;
    if (!user_controlled) {
        PKG_LOG(LOG_INFO, info, "Not user controlled update");
    } else {
        // Only the low bit of check_update_window_sequence is used; when it is set, the update
        // belongs to a window other than the current one.
        const int other = check_update_window_sequence(info) & 1;
        // With no active window and the same sequence, a new window opens and the time-window
        // policy is skipped. Example: now 1000 with the default MaxTimeout of 86400 s, one day,
        // gives Expiry 87400, which also becomes the wake time. Start and Length stay 0 here.
        if (!active && !other) {
            PKG_LOG(LOG_INFO, info, "Establishing new update window");
            int64_t max_timeout = nodeagent_node_find_or_save_int64(tree, window_node("/MaxTimeout").c_str(), 0, 86400,
                                                                    nullptr);
            nodeagent_node_save_int64(tree, window_node("/Active").c_str(), 0, now, nullptr);
            nodeagent_node_save_int64(tree, window_node("/Missed").c_str(), 0, 0, nullptr);
            nodeagent_node_save_int(tree, window_node("/Sequence").c_str(), 0, seq + 1, nullptr);
            nodeagent_node_save_int64(tree, window_node("/Start").c_str(), 0, 0, nullptr);
            nodeagent_node_save_int64(tree, window_node("/Length").c_str(), 0, 0, nullptr);
            nodeagent_node_save_int64(tree, window_node("/Expiry").c_str(), 0, now + max_timeout, nullptr);
            wake = now + max_timeout;
            // Run again against the raised Sequence; its result is not used.
            check_update_window_sequence(info);
            set_session_request_time(tree, 1);
            nodeagent_node_save_null(tree, waiting_node(info).c_str(), 0, nullptr, nullptr);
            time_window_step = false;
        } else if (other) {
            if (!active)
                PKG_LOG(LOG_INFO, info, "Update is from a different update window");
            else
                PKG_LOG(LOG_INFO, info, "Update is from a different update window, my seq is %d", seq);
            clear_waiting(info);
            check_update_window_closure(tree, 1);
        } else {
            const int64_t start = nodeagent_node_find_or_save_int64(tree, window_node("/Start").c_str(), 0, 0, nullptr);
            const int64_t length = nodeagent_node_find_or_save_int64(tree, window_node("/Length").c_str(), 0, 0, nullptr);
            const int64_t expiry = nodeagent_node_find_int64_wd(tree, window_node("/Expiry").c_str(), 0, 0);
            if (expiry <= now) {
                PKG_LOG(LOG_INFO, info, "Update window expired");
                clear_waiting(info);
                check_update_window_closure(tree, 1);
            } else if (now < start || start + length <= now) {
                if (start == 0 || start > now) {
                    PKG_LOG(LOG_INFO, info, "Haven't reached update window selected zone/no selected zone");
                    wake = start;
                } else {
                    PKG_LOG(LOG_INFO, info, "Missed update window selected zone");
                    const int64_t missed = nodeagent_node_find_int64_wd(tree, window_node("/Missed").c_str(), 0, 0);
                    // Missed keeps its value once it is already past the zone's end; otherwise the
                    // current time is stored.
                    if (!(missed > start + length))
                        nodeagent_node_save_int64(tree, window_node("/Missed").c_str(), 0, now, nullptr);
                    wake = expiry;
                }
                nodeagent_node_save_null(tree, waiting_node(info).c_str(), 0, nullptr, nullptr);
                time_window_step = false;
            } else {
                // Inside the zone, installation goes ahead without consulting the time-window
                // policy.
                PKG_LOG(LOG_INFO, info, "Inside update window selected zone");
                clear_waiting(info);
                check_update_window_closure(tree, 1);
                check_update_window_closure(tree, 0);
                send_update_window(tree, &window, nullptr);
                no_wakeup(info);
                return 0;
            }
        }
    }
    if (time_window_step) {
        uint32_t wake_at = 0;
        // A policy result of 0 allows installation now. Otherwise its wake_at becomes the wake
        // time, and a wake_at of 0 means no known time.
        if (check_time_window_policy(info, &wake_at, nullptr, 0, 0) == 0) {
            check_update_window_closure(tree, 0);
            send_update_window(tree, &window, nullptr);
            no_wakeup(info);
            return 0;
        }
        wake = wake_at;
    }
    check_update_window_closure(tree, 0);
    send_update_window(tree, &window, nullptr);
    update_message_t *message;
    if (wake != 0) {
        // The context restart and the external wakeup both get the wake time in milliseconds, e.g.
        // 87400 s becomes 87400000.
        adjust_context_restart_at(tree, static_cast<uint64_t>(wake) * 1000, 1, "waiting for installation time");
        set_external_wakeup(info, static_cast<uint64_t>(wake) * 1000,
                            f_asprintf("Installation time arrives on %lld", static_cast<long long>(wake)));
        char *at = make_rfc3339_time_ms(wake * 1000);
        message = make_update_message(29, at);
        free(at);
    } else {
        no_wakeup(info);
        message = make_update_message(28);
    }
    pui_status("time check", info, 252, -1, message);
    // An empty TimeWindow object is saved for the package each time it is postponed here.
    dm_save_by_path_json(tree, state_path(info, "/TimeWindow").c_str(), 0, json_object_new_object(), nullptr);
    PKG_LOG(LOG_INFO, info, "Update postponed due to time restrictions");
    return 1;
}

}  // extern "C"
