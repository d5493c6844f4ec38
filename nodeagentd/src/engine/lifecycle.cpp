// The campaign lifecycle: a campaign becomes executing (and critical) when its packages start, and
// ends when they have ended or reached their outcome; a package's installation record ends through
// declare_finished_update; the retry budget; the serial rounds of a campaign's installations.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "engine/update_task.h"
#include "runtime/ctl_msg.h"
#include "session/report_queue.h"
#include "tree/tree.h"

namespace {

// Members are chained through hh_members.next, and each next pointer is cast straight to a
// package_context.
package_context *next_member(package_context *p) { return static_cast<package_context *>(p->hh_members.next); }

// orvix.campaign-update with the event and the campaign object with its targets.
void send_campaign_update(campaign_context *campaign, const char *event) {
    // The message goes out without waiting. Its body holds the event and the campaign JSON that
    // build_campaign_json builds with its second argument set to 1.
    ctl_msg msg;
    init_ctl_msg(campaign->tree, &msg, CTL_CAMPAIGN_UPDATE);
    msg.body = json_object_new_object();
    json_object_object_add(msg.body, "event", json_object_new_string(event));
    json_object *c = build_campaign_json(campaign, 1);
    json_object_object_add(msg.body, "campaign", c);
    send_ctl_msg_nowait(&msg);
}

// Reads a boolean leaf under the package's state path, using def when the leaf is absent; any
// nonzero value counts as true.
bool state_bool(const update_info *info, const char *leaf, int def) {
    return nodeagent_node_find_bool_wd(info->tree, state_path(info, leaf).c_str(), 0, def) != 0;
}

}  // namespace

extern "C" {

// A package without a correlator returns at once, with nothing saved and no status sent.
void declare_finished_update(package_context *package, int successful, int end_requested, const char *reason) {
    if (!package || !package->info.correlator)
        return;
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    int changed = 0;
    // changed becomes 1 only when Ended actually flips to true. A repeat call for a package that
    // has already ended therefore skips the wakeup, restart, policy and rollback steps, and only
    // consumes the once-only package policy.
    if (end_requested)
        nodeagent_node_save_bool(tree, state_path(info, "/Ended").c_str(), 0, 1, &changed);
    if (reason)
        PKG_LOG(LOG_DEBUG, info,
                "Update is declared finished, successful: %s, end requested: %s (changed: %s), reason: %s",
                engine_tf(successful), engine_tf(end_requested), engine_tf(changed), reason);
    if (changed) {
        set_external_wakeup(info, 0, f_strdup("Update ended"));
        adjust_context_restart(tree, 0, 0, "Update ended");
        process_policy(package, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 1);
        // A failure whose alert is already 251 does not roll back the atomic set.
        if (!successful && info->alert != 251)
            process_atomic_failure(tree, info->package);
    } else {
        consume_once_only_package_policy(package);
    }
    update_context *ctx = tree->update_context;
    campaign_context *campaign = package->c_campaign;
    // Round bookkeeping runs only when the context serializes ready-updates and the package
    // belongs to a campaign.
    if (ctx && (ctx->flags & UC_SERIALIZE_READY_UPDATE) && campaign) {
        int was_executing = 0;
        const std::string executing = state_path(info, "/UpdateExecuting");
        was_executing = nodeagent_node_find_bool_wd(tree, executing.c_str(), 0, 0);
        // UpdateExecuting is cleared in every case; was_executing keeps its old value to choose
        // between the two branches below.
        nodeagent_node_save_bool(tree, executing.c_str(), 0, 0, nullptr);
        const std::string round_path = state_path(info, "/ExecutionRound");
        const int round = nodeagent_node_find_int_wd(tree, round_path.c_str(), 0, 0);
        if (campaign->executing_package == package)
            campaign->executing_package = nullptr;
        // Trace with the finishing package in round 2 and two others also in round 2: its round is
        // saved as 3, so the recount gets max 3. The others become round max-1 = 2 and open, while
        // this package at round 3 is closed.
        if (was_executing) {
            nodeagent_node_save_int(tree, round_path.c_str(), 0, round + 1, nullptr);
            PKG_LOG(LOG_DEBUG, info, "Serial update declared finished, round set to %d", round + 1);
            prepare_update_serialization(campaign);
            campaign->flags |= CC_ROUND_ADVANCED;
            // A mismatch between the package's serial_round and the tree's run stamp forces a
            // context restart.
            if (info->serial_round != tree->update_run_stamp)
                adjust_context_restart(tree, 1, 0, "Serial update execution changed");
        } else {
            // The recount happens first, so campaign->round holds the current maximum. If this
            // package's saved round, read before the recount, differs from it, the round is raised
            // to the maximum and counted again. For example, round 1 in a campaign at max 3 is
            // saved as 3.
            prepare_update_serialization(campaign);
            if (round != campaign->round) {
                PKG_LOG(LOG_DEBUG, info,
                        "Serial update was declared finished, but not executing, pushing up target round to %d",
                        campaign->round);
                nodeagent_node_save_int(tree, round_path.c_str(), 0, campaign->round, nullptr);
                prepare_update_serialization(campaign);
                campaign->flags |= CC_ROUND_ADVANCED;
            }
        }
    }
    // PendingUpdate is removed on every path that gets this far, whether the update succeeded or
    // failed.
    nodeagent_node_remove_by_path(tree, state_path(info, "/PendingUpdate").c_str(), 0, nullptr);
    // On success the status is sent and nothing else follows. On failure the status is refreshed
    // only when Ended actually changed.
    if (successful) {
        pui_status("successful finish", info, 251, pui_success_state(info), nullptr);
        return;
    }
    if (changed)
        pui_refresh_status("ended changed", info);
}

// r is the configured RetriesLeft (-1 when absent), and a is the ActualRetriesLeft counter. a is
// reset to r when it is missing, or when r >= 0 and a is above r or is -1. Examples: r=3 with a=5
// gives 3; r=3 with a=-1 gives 3; r=-1 leaves an existing a as it is. The value saved and returned
// can be -1.
int init_retry_count(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    const int r = nodeagent_node_find_int_wd(tree, state_path(info, "/RetriesLeft").c_str(), 0, -1);
    const std::string actual_path = state_path(info, "/ActualRetriesLeft");
    int a = 0;
    const bool have = nodeagent_node_find_int(tree, actual_path.c_str(), 0, &a) == 0;
    if (!have || (r >= 0 && (a > r || a == -1))) {
        a = r;
        nodeagent_node_save_int(tree, actual_path.c_str(), 0, a, nullptr);
        PKG_LOG(LOG_DEBUG, info, "Initializing retry count to %d", a);
    }
    return a;
}

int determine_update_retries(package_context *package) {
    update_info *info = &package->info;
    const int a = init_retry_count(package);
    // Only exactly 0 stops the update; -1 or any other value passes. On 0 the order is failure
    // status, end with Ended requested, removal of the downloaded files, and then a return of 1.
    if (a == 0) {
        PKG_LOG(LOG_DEBUG, info, "Too many failures, disabling further operations");
        info->campaign_error = "DCE_TOO_MANY_FAILURES";
        pui_failure("too many failures", info, make_update_message(12));
        declare_finished_update(package, 0, 1, "too many failures");
        clean_downloaded_files(info, nullptr, nullptr);
        return 1;
    }
    PKG_LOG(LOG_DEBUG, info, "%d retries left to try to update", a);
    return 0;
}

void prepare_update_serialization(campaign_context *campaign) {
    nodeagent_tree_t *tree = campaign->tree;
    update_context *ctx = tree ? tree->update_context : nullptr;
    if (!ctx || !(ctx->flags & UC_SERIALIZE_READY_UPDATE))
        return;
    // CC_ROUND_ADVANCED is cleared on every recount, and the callers in declare_finished_update
    // set it again afterwards.
    campaign->flags &= static_cast<uint8_t>(~CC_ROUND_ADVANCED);
    int max = 0;
    bool same = true, any = false;
    // The first pass takes max over the members that have a saved ExecutionRound, and same records
    // whether all of those rounds are equal. Members without a round are skipped; if no member has
    // one, max stays 0 and same stays true.
    for (package_context *p = campaign->members; p; p = next_member(p)) {
        int r = 0;
        if (nodeagent_node_find_int(tree, state_path(&p->info, "/ExecutionRound").c_str(), 0, &r) != 0)
            continue;
        if (any && r != max)
            same = false;
        if (!any || r > max)
            max = r;
        any = true;
    }
    NA_LOG(LOG_DEBUG, tree, "Campaign %s, max execution round: %d, all on same round: %s",
           campaign->campaign ? campaign->campaign : "<null>", max, engine_tf(same));
    campaign->round = max;
    // executing_package is rebuilt below from each member's UpdateExecuting flag.
    campaign->executing_package = nullptr;
    std::string items, multiple;
    for (package_context *p = campaign->members; p; p = next_member(p)) {
        update_info *info = &p->info;
        const std::string round_path = state_path(info, "/ExecutionRound");
        int r = 0, round;
        bool fresh = false, executing;
        // A member with no saved round is new: it gets max and has its UpdateExecuting cleared.
        if (nodeagent_node_find_int(tree, round_path.c_str(), 0, &r) != 0) {
            fresh = true;
            round = max;
            nodeagent_node_save_bool(tree, state_path(info, "/UpdateExecuting").c_str(), 0, 0, nullptr);
            executing = false;
        } else {
            // Any saved round below max collapses to max-1. For example, max 4 with rounds 1, 3
            // and 4 gives 3, 3 and 4.
            round = r < max ? max - 1 : r;
            executing = state_bool(info, "/UpdateExecuting", 0);
        }
        nodeagent_node_save_int(tree, round_path.c_str(), 0, round, nullptr);
        // Flag bit 0x02 marks a member as open: every member is open when all rounds are equal,
        // and otherwise only the members in round max-1 are open.
        const bool open = same || round == max - 1;
        if (open)
            info->flags2 |= 0x02;
        else
            info->flags2 &= static_cast<uint8_t>(~0x02);
        // The first executing member becomes executing_package. Any later executing member is
        // added to the list for the error below.
        if (executing) {
            if (!campaign->executing_package)
                campaign->executing_package = p;
            else
                multiple += std::string(multiple.empty() ? "" : " ") + p->name + ":" +
                            (campaign->campaign ? campaign->campaign : "<null>");
        }
        char item[512];
        // Each summary item is cut at 511 characters by snprintf.
        snprintf(item, sizeof item, "%s:%s/%d/%s/%s/%s", p->name, campaign->campaign ? campaign->campaign : "<null>",
                 round, engine_tf(fresh), engine_tf(executing), engine_tf(open));
        items += std::string(items.empty() ? "" : " ") + item;
    }
    NA_LOG(LOG_DEBUG, tree, "inst/round/new/exec/open - %s", items.c_str());
    if (!multiple.empty())
        NA_LOG(LOG_ERROR, tree, "Multiple packages report being installed: %s", multiple.c_str());
}

void mark_campaign_executing(update_info *info, int critical) {
    nodeagent_tree_t *tree = info->tree;
    update_context *ctx = tree->update_context;
    // A campaign is marked executing only for a critical call, or when the context executes before
    // download.
    if (!critical && !(ctx && (ctx->flags & UC_EXECUTE_BEFORE_DOWNLOAD))) {
        PKG_LOG(LOG_INFO, info, "Campaign execution not needed at this stage");
        return;
    }
    campaign_context *campaign = info->pkg_ctx ? info->pkg_ctx->c_campaign : nullptr;
    if (!campaign || !campaign->campaign) {
        PKG_LOG(LOG_DEBUG, info, "Package not in campaign");
        return;
    }
    const char *id = campaign->campaign;
    // The first marking sets CC_EXECUTING, sends START, schedules an abort check when the policy
    // gives an interval, saves Executing, clears Ended, and pushes the campaign onto the head of
    // ctx->executing.
    if (!(campaign->flags & CC_EXECUTING)) {
        PKG_LOG(LOG_INFO, info, "Campaign %s is being marked as executing", id);
        campaign->flags |= CC_EXECUTING;
        send_campaign_update(campaign, "START");
        int interval = 0;
        if (get_async_abort_interval(info, &interval) == 0)
            rq_submit_campaign_abort_check(tree, id, interval);
        nodeagent_node_save_bool(tree, campaign_path(id, "/Executing").c_str(), 0, 1, nullptr);
        int changed = 0;
        nodeagent_node_save_bool(tree, campaign_path(id, "/Ended").c_str(), 0, 0, &changed);
        if (changed)
            pui_refresh_status("campaign un-ended", info);
        campaign->next_executing = ctx->executing;
        ctx->executing = campaign;
    } else {
        PKG_LOG(LOG_DEBUG, info, "Campaign %s is already executing", id);
    }
    // The critical stage is entered only once. Its entry time is saved on the campaign and as
    // QueryPackageReceived on each member whose qpc_state is QPC_OK.
    if (critical && !(campaign->flags & CC_CRITICAL)) {
        const int64_t now = epoch_millis();
        campaign->flags |= CC_CRITICAL;
        nodeagent_node_save_bool(tree, campaign_path(id, "/Critical").c_str(), 0, 1, nullptr);
        nodeagent_node_save_int64(tree, campaign_path(id, "/CriticalEntered").c_str(), 0, now, nullptr);
        for (package_context *p = campaign->members; p; p = next_member(p))
            if (p->qpc_state == QPC_OK)
                nodeagent_node_save_int64(tree, state_path(&p->info, "/QueryPackageReceived").c_str(), 0, now, nullptr);
        PKG_LOG(LOG_DEBUG, info, "Campaign %s has entered critical stage", id);
    }
}

void process_campaign_end(campaign_context *campaign) {
    nodeagent_tree_t *tree = campaign->tree;
    const char *id = campaign->campaign;
    if (!id)
        return;  // the no-campaign record never ends
    int ended_changed = 0;
    // Ended is saved for every campaign that has an id; the teardown below runs only for a
    // campaign that was executing.
    nodeagent_node_save_bool(tree, campaign_path(id, "/Ended").c_str(), 0, 1, &ended_changed);
    if (campaign->flags & CC_EXECUTING) {
        NA_LOG(LOG_INFO, tree, "Marking campaign as executed completed");
        // The critical flag is read before the flags are cleared, because it decides the resends
        // further down.
        const bool was_critical = campaign->flags & CC_CRITICAL;
        nodeagent_node_save_bool(tree, campaign_path(id, "/Executing").c_str(), 0, 0, nullptr);
        nodeagent_node_save_bool(tree, campaign_path(id, "/Critical").c_str(), 0, 0, nullptr);
        campaign->flags &= static_cast<uint8_t>(~(CC_EXECUTING | CC_CRITICAL));
        update_context *ctx = campaign->update_context;
        // Walking a pointer to the link unlinks the campaign the same way whether it is the head
        // of the chain or further along.
        campaign_context **link = &ctx->executing;
        while (*link && *link != campaign)
            link = &(*link)->next_executing;
        if (*link)
            *link = campaign->next_executing;
        else
            NA_LOG(LOG_ERROR, tree, "Even though campaign was executing, it was not found in execution chain");
        campaign->next_executing = nullptr;
        send_campaign_update(campaign, "END");
        // Both stages' campaign policies are processed, and the abort check is submitted again
        // with interval 0.
        process_policy(nullptr, campaign, POLICY_STAGE_UPDATE, PSC_CAMPAIGN, 1);
        process_policy(nullptr, campaign, POLICY_STAGE_DOWNLOAD, PSC_CAMPAIGN, 1);
        rq_submit_campaign_abort_check(tree, id, 0);
        if (was_critical)
            for (package_context *p = campaign->members; p; p = next_member(p))
                pui_resend_pending(&p->info);
        const std::string started = campaign_path(id, "/PrepareUpdateStarted");
        int64_t at = 0;
        // The time since PrepareUpdateStarted is logged, and the node is then removed, so the
        // duration is logged at most once.
        if (nodeagent_node_find_int64(tree, started.c_str(), 0, &at) == 0) {
            NA_LOG(LOG_INFO, tree, "[P] UPDATE-FINISH campaign %s, spent %lld millis", id,
                   static_cast<long long>(epoch_millis() - at));
            nodeagent_node_remove_by_path(tree, started.c_str(), 0, nullptr);
        }
    }
    clear_user_time_response(tree, id);
    // Members refresh their status only when this call actually flipped Ended.
    if (ended_changed)
        for (package_context *p = campaign->members; p; p = next_member(p))
            pui_refresh_status("processing campaign end", &p->info);
}

}  // extern "C"
