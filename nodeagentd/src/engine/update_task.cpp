// The "update" task: the engine's main loop body. It walks every campaign and package of the tree's
// update context in a download pass and (without -R) a ready-update pass, ends campaigns, keeps serial
// rounds from stalling, asks for its own next run and tells the system agent the next wake-up time.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "engine/update_task.h"
#include "runtime/ctl_msg.h"
#include "runtime/task.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

// Both helpers step through hash-table links; next_member follows a campaign's members and
// next_package follows every package of the context.
package_context *next_member(package_context *p) { return static_cast<package_context *>(p->hh_members.next); }
package_context *next_package(package_context *p) { return static_cast<package_context *>(p->hh_packages.next); }

void send_sota_report(update_info *info, const char *error, const char *stage) {
    ctl_msg msg;
    init_pkg_ctl_msg(info, &msg, CTL_SOTA_REPORT);
    msg.report_error = f_strdup(error);
    msg.report_stage = f_strdup(stage);
    send_ctl_msg_nowait(&msg);
}

// A missing /Ended node reads as not ended.
bool package_ended(const update_info *info) {
    return nodeagent_node_find_bool_wd(info->tree, state_path(info, "/Ended").c_str(), 0, 0) != 0;
}

// The campaign download check of the package's campaign: true when the package may download now.
bool campaign_download_ok(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    update_context *ctx = tree->update_context;
    campaign_context *c = package->c_campaign;
    const char *id = c->campaign ? c->campaign : "<null>";
    if (!((ctx->flags & UC_CAMPAIGN_LOCKOUT_IMMEDIATELY) && (ctx->flags & UC_EXECUTE_BEFORE_DOWNLOAD))) {
        NA_LOG(LOG_DEBUG, tree, "Campaign download check not needed");
        return true;
    }
    if (skip_oma_exchange(tree, 1) != 0) {
        NA_LOG(LOG_DEBUG, tree, "Forcing campaign download OK, as OMA lockout is already in effect");
        return true;
    }
    if (c->flags & CC_DOWNLOAD_REPORTED_OK) {
        NA_LOG(LOG_DEBUG, tree, "Cached download OK for %s", id);
        return true;
    }
    for (package_context *m = c->members; m; m = next_member(m)) {
        const char *failing = nullptr;
        if (m->info.completion != UPDATE_NOT_COMPLETED)
            PKG_LOG(LOG_DEBUG, &m->info, "Exempt from download check, already completed");
        else if (package_ended(&m->info))
            PKG_LOG(LOG_DEBUG, &m->info, "Exempt from download check, has ended");
        else if (!(m->info.flags & UI_DOWNLOAD_SET_UP))
            failing = "Failing download check, download did not initialize";
        else if (download_pre_check_package(m) != 0)
            failing = "Failing download check, download won't succeed";
        if (failing) {
            PKG_LOG(LOG_DEBUG, &m->info, "%s", failing);
            c->flags &= static_cast<uint8_t>(~CC_DOWNLOAD_REPORTED_OK);
            return false;
        }
    }
    NA_LOG(LOG_DEBUG, tree, "Reporting download OK for %s", id);
    c->flags |= CC_DOWNLOAD_REPORTED_OK;
    return true;
}

// The order matters: an expired update stops here; a ready-update pass only invokes the ready
// update; a full pass queries and determines the update and stores the retry count before the
// campaign download check and the download.
void package_step(package_context *p, bool ready_update_only) {
    update_info *info = &p->info;
    nodeagent_tree_t *tree = info->tree;
    send_sota_report(info, nullptr, "DCS_EP_UPDATE");
    // Reset before the step, so the report in update_campaign covers only errors from this step.
    info->campaign_error = nullptr;
    PKG_LOG(LOG_INFO, info, "Starting package update, RUO=%s, HRU=%s", engine_tf(ready_update_only),
            engine_tf(hurry_ready_update));
    if (!check_update_expired(p))
        return;
    if (ready_update_only) {
        invoke_ready_update(p);
        return;
    }
    if (query_package(p) != 0 || determine_update(p) != 0)
        return;
    nodeagent_node_save_int(tree, state_path(info, "/RetriesSaved").c_str(), 0, init_retry_count(p), nullptr);
    if (!campaign_download_ok(p))
        return;
    // With hurry_ready_update the ready update runs right after a successful download, which is
    // why task_update skips its second pass in that mode.
    if (download_update(p) == 0 && hurry_ready_update)
        invoke_ready_update(p);
}

// The campaign end step after a pass over c.
void campaign_end_step(campaign_context *c, package_context *first_incomplete, package_context *first_not_ended,
                       bool all_completed, bool all_ended) {
    nodeagent_tree_t *tree = c->tree;
    // The no-campaign record never ends: its packages are processed like any campaign's.
    if (!c->campaign)
        return;
    if (nodeagent_node_find_bool_wd(tree, campaign_path(c->campaign, "/Ended").c_str(), 0, 0))
        return;
    if (c->flags & CC_CRITICAL) {
        if (first_not_ended) {
            PKG_LOG(LOG_DEBUG, &first_not_ended->info, "Update not ended, preventing from declaring campaign ended");
            return;
        }
        NA_LOG(LOG_INFO, tree, "Declaring campaign %s as ended, as all updates have ended", c->campaign);
        process_campaign_end(c);
        return;
    }
    if (!first_incomplete)
        NA_LOG(LOG_INFO, tree, "Considering campaign for fast path end");
    if (first_not_ended) {
        if (first_incomplete)
            PKG_LOG(LOG_DEBUG, &first_incomplete->info, "Update not completed, preventing from declaring campaign ended");
        PKG_LOG(LOG_DEBUG, &first_not_ended->info, "Update not ended, preventing from declaring campaign ended");
    }
    if (all_completed) {
        NA_LOG(LOG_INFO, tree, "Declaring campaign %s as ended, as all updates are at target versions", c->campaign);
        process_campaign_end(c);
    } else if (all_ended) {
        NA_LOG(LOG_INFO, tree, "Declaring campaign %s as ended, as all updates have ended", c->campaign);
        process_campaign_end(c);
    }
}

// Every campaign of the table, then the no-campaign record unless updates require a campaign.
template <class F> void each_campaign(update_context *ctx, F f) {
    // next is read before f runs, which keeps the walk valid if f removes c from the table.
    for (campaign_context *c = ctx->campaigns; c;) {
        campaign_context *next = static_cast<campaign_context *>(c->hh.next);
        f(c);
        c = next;
    }
    if (!(ctx->flags & UC_UPDATES_REQUIRE_CAMPAIGN) && ctx->no_campaign)
        f(ctx->no_campaign);
}

// Only when ready updates are serialised: for each campaign that is neither executing a package
// nor advanced, every package of the context whose stored round is below the campaign's round is
// raised to it. Example: round 3 lifts a package stored at 1 to 3. Packages without the node are
// skipped.
void prune_serial_rounds(update_context *ctx) {
    if (!(ctx->flags & UC_SERIALIZE_READY_UPDATE))
        return;
    bool changed = false;
    each_campaign(ctx, [&](campaign_context *c) {
        if (c->executing_package || (c->flags & CC_ROUND_ADVANCED))
            return;
        for (package_context *p = ctx->packages; p; p = next_package(p)) {
            const std::string path = state_path(&p->info, "/ExecutionRound");
            int r = 0;
            if (nodeagent_node_find_int(ctx->tree, path.c_str(), 0, &r) != 0 || r >= c->round)
                continue;
            PKG_LOG(LOG_DEBUG, &p->info, "Advancing serial round %d to %d to avoid stalling", r, c->round);
            int saved = 0;
            nodeagent_node_save_int(ctx->tree, path.c_str(), 0, c->round, &saved);
            changed = changed || saved;
        }
    });
    // Any actual save requests a context restart, so the raised rounds take effect in a new run.
    if (changed)
        adjust_context_restart_at(ctx->tree, 1, 1, "Update serialzation pruned");
}

// Returns the earliest future wake-up among all packages in epoch milliseconds, or 0 when none is
// set. Expired wake-ups are cleared on the way. Example: now 1000 with wake-ups 500, 3000 and 2000
// clears 500 and returns 2000.
uint64_t choose_wakeup(update_context *ctx) {
    const uint64_t now = static_cast<uint64_t>(epoch_millis());
    uint64_t chosen = 0;
    for (package_context *p = ctx->packages; p; p = next_package(p)) {
        const uint64_t w = p->info.wakeup_time;
        if (!w)
            continue;
        if (w < now) {
            set_external_wakeup(&p->info, 0, f_asprintf("Wake up time %llu expired", static_cast<unsigned long long>(w)));
        } else if (!chosen) {
            chosen = w;
            NA_LOG(LOG_DEBUG, ctx->tree, "Considering wake up %llu from %s, none is set yet",
                   static_cast<unsigned long long>(w), p->name);
        } else if (chosen <= w) {
            NA_LOG(LOG_DEBUG, ctx->tree, "Ignoring wake up time %llu from %s, current is higher (%llu)",
                   static_cast<unsigned long long>(w), p->name, static_cast<unsigned long long>(chosen));
        } else {
            NA_LOG(LOG_DEBUG, ctx->tree, "Choosing wake up time %llu from %s, over current (%llu)",
                   static_cast<unsigned long long>(w), p->name, static_cast<unsigned long long>(chosen));
            chosen = w;
        }
    }
    return chosen;
}

}  // namespace

extern "C" {

// Steps every member of c once, unless campaign serialisation holds c behind another executing
// campaign, and then runs the campaign end step. Serialisation is prepared only on the full pass.
void update_campaign(campaign_context *c, int ready_update_only) {
    nodeagent_tree_t *tree = c->tree;
    update_context *ctx = c->update_context;
    if (!ready_update_only)
        prepare_update_serialization(c);
    // Held means campaigns are serialised and a different campaign is executing.
    const bool held = (ctx->flags & UC_SERIALIZE_CAMPAIGNS) && ctx->executing && ctx->executing != c;
    package_context *first_incomplete = nullptr, *first_not_ended = nullptr;
    bool all_completed = true, all_ended = true;
    // An empty campaign that is not held reaches the end step with all_completed still true, so it
    // is declared ended unless it is the no-campaign record or already ended.
    if (!c->members) {
        if (held)
            return;
        c->flags &= static_cast<uint8_t>(~(CC_DOWNLOAD_CHECK_MASK | CC_UPDATE_CHECK_MASK));
    } else {
        // Each member's /TimeWindow state node is removed before anything else, even when the
        // campaign is held.
        for (package_context *p = c->members; p; p = next_member(p))
            nodeagent_node_remove_by_path(tree, state_path(&p->info, "/TimeWindow").c_str(), 0, nullptr);
        if (held) {
            // Held members only get status 252, naming the executing campaign, and are not
            // stepped.
            for (package_context *p = c->members; p; p = next_member(p))
                pui_status("campaign serialization dam", &p->info, 252, -1,
                           make_update_message(6, ctx->executing->campaign ? ctx->executing->campaign : "<null>"));
            return;
        }
        c->flags &= static_cast<uint8_t>(~(CC_DOWNLOAD_CHECK_MASK | CC_UPDATE_CHECK_MASK));
        for (package_context *p = c->members; p;) {
            // A step may reload the package but never removes it from the member table.
            package_context *next = next_member(p);
            package_step(p, ready_update_only != 0);
            if (p->info.campaign_error)
                send_sota_report(&p->info, p->info.campaign_error, nullptr);
            // Only the first member that is not completed and the first that has not ended are
            // kept, for the end step's log lines.
            if (all_completed && p->info.completion == UPDATE_NOT_COMPLETED) {
                all_completed = false;
                first_incomplete = p;
            }
            if (all_ended && !package_ended(&p->info)) {
                all_ended = false;
                first_not_ended = p;
            }
            p = next;
        }
    }
    campaign_end_step(c, first_incomplete, first_not_ended, all_completed, all_ended);
}

// One engine run: it records the run's sequence number and reports unsent results once per tree.
// It then runs the full pass and, unless hurrying, the ready-update pass, and sends the
// update-window state. Finally it prunes serial rounds, requests a restart if one was asked for,
// and sends the next session time.
void task_update(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    tree->update_run_stamp = t->seq;
    char *banner = full_nodeagent_version();
    NA_LOG(LOG_INFO, tree, "[TASK] Starting main update task %s", banner);
    free(banner);
    update_context *ctx = get_context(tree);
    if (!ctx)
        return;
    if (!tree_flag_test(tree, TREE_UNREPORTED_CHECKED)) {
        tree_flag_set(tree, TREE_UNREPORTED_CHECKED);
        for (package_context *p = ctx->packages; p; p = next_package(p))
            pui_report_unsent(&p->info);
    }
    ctx->restart_delay_ms = 0;
    ctx->flags &= static_cast<uint16_t>(~UC_RESTART_REQUESTED);
    purge_policy_requests(tree);
    each_campaign(ctx, [](campaign_context *c) { update_campaign(c, 0); });
    if (!hurry_ready_update)
        each_campaign(ctx, [](campaign_context *c) { update_campaign(c, 1); });
    update_window_state snapshot{};
    // The snapshot is taken before the closure check and is sent with the state that follows it.
    read_update_window(tree, &snapshot);
    check_update_window_closure(tree, 0);
    send_update_window(tree, &snapshot, nullptr);
    prune_serial_rounds(ctx);
    if (ctx->flags & UC_RESTART_REQUESTED)
        request_update_task(tree, ctx->restart_delay_ms, (ctx->flags & UC_RESTART_YIELDS) != 0,
                            "accumulated context update restart");
    ctl_msg msg;
    init_ctl_msg(tree, &msg, CTL_SESSION_INFO);
    // 0 from choose_wakeup means no package has a pending wake-up.
    msg.next_session = static_cast<int64_t>(choose_wakeup(ctx));
    send_ctl_msg_nowait(&msg);
}

}  // extern "C"
