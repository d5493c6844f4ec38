// Policy requests: one numbered record per pending policy check under ./DADiz/PolicyRequest, tied to
// its campaign or package by a holder node, its stored decision with expiry and once-only rules, the
// orvix.policy-check-query that asks the policy agent, and the agent's answers and resets.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "engine/update_task.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

// Maps the tri-state decision used by is_policy_satisfied and process_policy to log text: 1 is
// satisfied, 2 is not satisfied, and anything else (0, no decision) prints as NULL.
const char *tfn(int tri) { return tri == 1 ? "TRUE" : tri == 2 ? "FALSE" : "NULL"; }

// Every node of a request hangs under the request's folder, which is named by its reference; an
// empty suffix gives the folder itself. take_text turns the returned C text into a std::string.
std::string request_path(const std::string &reference, const char *suffix) {
    return take_text(policy_check_node_path(reference.c_str(), suffix));
}

// Bits of the campaign's cached result of a stage.
int cache_shift(int stage) { return stage == POLICY_STAGE_DOWNLOAD ? 1 : 3; }
// Each stage keeps two bits in the campaign's flags: the download stage at bits 1–2 and every
// other stage at bits 3–4. The values are 0 (nothing cached), 1 (satisfied) and 2 (not satisfied).
// For example, flags 0x02 read back as download 1 and update 0.
int cached_result(const campaign_context *c, int stage) { return (c->flags >> cache_shift(stage)) & 3; }
// Clears only this stage's two bits, then ORs in the value masked to two bits, so other flag bits
// survive. For example, flags 0x0A with download set to 2 becomes (0x0A & ~0x06) | 0x04 = 0x0C.
void set_cached_result(campaign_context *c, int stage, int value) {
    const int shift = cache_shift(stage);
    c->flags = static_cast<uint8_t>((c->flags & ~(3 << shift)) | ((value & 3) << shift));
}

// The holder node of a check, or "" when the stage and scope have none.
std::string holder_path(package_context *package, campaign_context *campaign, int stage, int scope) {
    // A campaign-scope check keeps one holder per stage under the campaign node. Any other stage
    // falls through and may end with no holder.
    if (scope == PSC_CAMPAIGN && campaign && campaign->campaign) {
        if (stage == POLICY_STAGE_DOWNLOAD)
            return campaign_path(campaign->campaign, "/DownloadPolicyCheck");
        if (stage == POLICY_STAGE_UPDATE)
            return campaign_path(campaign->campaign, "/UpdatePolicyCheck");
    }
    // A package-scope holder exists only for the update stage. It sits under the package's state
    // for its correlator, so it needs a correlator to be set.
    if (scope == PSC_PACKAGE && stage == POLICY_STAGE_UPDATE && package && package->info.correlator)
        return state_path(&package->info, "/UpdatePolicyCheck");
    return "";
}

// The handle is released at once; only whether a node was returned matters here.
bool node_exists(nodeagent_tree_t *tree, const std::string &path) {
    nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
    nodeagent_node_free(n);
    return n != nullptr;
}

// Makes a new request with its target nodes and stores its reference in the holder; "" on failure.
std::string create_request(nodeagent_tree_t *tree, package_context *package, campaign_context *campaign, int stage,
                           int scope, const std::string &holder) {
    // A zero serial is taken as failure. Otherwise the reference is the serial's decimal text, so
    // serial 42 gives a request folder named "42".
    const int64_t serial = next_sequence_val(tree);
    if (serial == 0)
        return "";
    const std::string reference = std::to_string(serial);
    // The request folder is made and saved first, so the target nodes written below have a parent.
    nodeagent_node_t *n = nodeagent_node_make(tree, request_path(reference, "").c_str(), NODE_FORMAT_NODE);
    const bool made = n && nodeagent_node_save(n) == 0;
    nodeagent_node_free(n);
    if (!made) {
        NA_LOG(LOG_DEBUG, tree, "%s failed", "nodeagent_node_save(policy request)");
        return "";
    }
    int rc = 0;
    // A download-stage request names its campaign under CampaignDownload. The save result here
    // does not feed rc, so this branch fails only if the holder write fails.
    if (stage == POLICY_STAGE_DOWNLOAD) {
        nodeagent_node_save_chr(tree, request_path(reference, "/CampaignDownload").c_str(), 0, campaign->campaign, nullptr);
    } else if (scope == PSC_CAMPAIGN) {
        rc = nodeagent_node_save_chr(tree, request_path(reference, "/CampaignUpdate").c_str(), 0, campaign->campaign, nullptr);
    } else {
        // A package-scope request stores the name and the correlator. find_policy_target and
        // clear_policy_by_ref later read both back to find the package and its holder.
        rc = nodeagent_node_save_chr(tree, request_path(reference, "/PackageUpdate/Name").c_str(), 0, package->name, nullptr);
        if (rc == 0)
            rc = nodeagent_node_save_chr(tree, request_path(reference, "/PackageUpdate/Correlator").c_str(), 0,
                                         package->info.correlator, nullptr);
    }
    // The holder is written last, only after the targets are saved, so it names a request whose
    // targets exist. On any failure "" is returned, and process_policy then returns 0.
    if (rc == 0)
        rc = nodeagent_node_save_chr(tree, holder.c_str(), 0, reference.c_str(), nullptr);
    if (rc != 0) {
        NA_LOG(LOG_DEBUG, tree, "%s failed", "saving the policy request's targets");
        return "";
    }
    return reference;
}

// Builds the orvix.policy-check-query body from the scope, stage, reference, current decision and
// the package's policies, then sends it without waiting. "satisfied" is true only for result 1, so
// a missing decision (0) and a negative one (2) both send false.
void send_policy_query(package_context *package, int stage, int scope, const std::string &reference, int result) {
    update_info *info = &package->info;
    ctl_msg msg;
    init_ctl_msg(info->tree, &msg, CTL_POLICY_CHECK_QUERY);
    msg.scope = scope;
    msg.package = f_strdup(package->name);
    msg.agent = f_strdup(info->type);
    json_object *b = json_object_new_object();
    json_object_object_add(b, "scope", json_object_new_string(policy_scope_name(scope)));
    json_object_object_add(b, "stage", json_object_new_string(policy_stage_name(stage)));
    json_object_object_add(b, "reference", json_object_new_string(reference.c_str()));
    json_object_object_add(b, "satisfied", json_object_new_boolean(result == 1));
    // json_object_get adds a reference, so the body shares the package's policies object instead
    // of taking it over.
    json_object_object_add(b, "policies", json_object_get(get_package_policies(info)));
    json_object_object_add(b, "package", build_target_json(package));
    // The campaign part is added only when build_campaign_json returns something. Its flag is true
    // for campaign-scope checks.
    if (json_object *c = build_campaign_json(package->c_campaign, scope == PSC_CAMPAIGN))
        json_object_object_add(b, "campaign", c);
    msg.body = b;
    send_ctl_msg_nowait(&msg);
}

// Records a negative or missing decision in the package's status.
void record_policy_wait(update_info *info, int stage) {
    // The download stage also sets the package's download error. The status codes and the progress
    // values (10 for download, 50 for update) are passed on as they stand.
    if (stage == POLICY_STAGE_DOWNLOAD) {
        info->download_error = "DLE_POLICY";
        pui_status("download policy check", info, 252, 10, make_update_message(38));
    } else {
        pui_status("update policy check", info, 252, 50, make_update_message(39));
    }
}


}  // namespace

// Lists the children of path and returns their names in listing order. The listing is a
// null-terminated array: each node in it is freed, then the array itself. Nameless children are
// skipped, and the vector comes back empty when listing fails.
std::vector<std::string> engine_child_names(nodeagent_tree_t *tree, const std::string &path) {
    std::vector<std::string> out;
    if (nodeagent_node_t **list = nodeagent_list_nodes(tree, path.c_str(), 0)) {
        for (nodeagent_node_t **n = list; *n; ++n) {
            if (const char *name = nodeagent_node_get_name(*n))
                out.emplace_back(name);
            nodeagent_node_free(*n);
        }
        free(list);
    }
    return out;
}

extern "C" {

// Checks a policy (remove 0) or clears its request (remove 1) for one stage and scope. The result
// is the tri-state of is_policy_satisfied: 1 satisfied, 2 not, 0 no decision. Removal returns 0
// except on the campaign-less path below. A check also updates the package's status and wake-up,
// and for campaign scope it caches the result in the campaign's flags.
int process_policy(package_context *package, campaign_context *campaign, int stage, int scope, int remove) {
    // Preconditions: at least one context must be given, and a package is needed for every call
    // except a campaign-scope removal.
    if (!package && !campaign)
        NA_LOG(LOG_FATAL(4), nullptr, "Neither package nor campaign context is specified!");
    if (!package && (scope == PSC_PACKAGE || !remove))
        NA_LOG(LOG_FATAL(4), nullptr, "Package scoped policy request without package context");
    // With a package, its own campaign replaces any campaign passed in.
    if (package)
        campaign = package->c_campaign;
    nodeagent_tree_t *tree = package ? package->info.tree : campaign->tree;
    update_info *info = package ? &package->info : nullptr;
    if (!remove && debug)
        NA_LOG(LOG_DEBUG, tree, "Starting policy check %u/%u", static_cast<unsigned>(stage), static_cast<unsigned>(scope));
    int result = 0, requery = 0;
    int64_t expiration = 0;
    bool cached = false;
    std::string reference;
    // A campaign-scope call with no campaign id is logged and treated as satisfied (result 1). No
    // request is read or written. With remove set, this path returns 1.
    if (scope == PSC_CAMPAIGN && (!campaign || !campaign->campaign)) {
        NA_LOG(LOG_ERROR, tree, "Campaign policy check on non-campaign package");
        result = 1;
    } else {
        const std::string holder = holder_path(package, campaign, stage, scope);
        // With no holder, a removal has nothing to clear and returns 0. A check logs a fatal
        // assertion instead.
        if (holder.empty()) {
            if (remove)
                return 0;
            NA_LOG(LOG_FATAL(4), tree, "Assertion %s failed", "policy reference holder");
        }
        // For campaign scope, removal resets the cached bits. A check with a cached 1 or 2 uses
        // that value and skips both the store and the query, while a cached 0 falls through to the
        // store.
        if (scope == PSC_CAMPAIGN) {
            if (remove) {
                set_cached_result(campaign, stage, 0);
            } else if (cached_result(campaign, stage) == 1 || cached_result(campaign, stage) == 2) {
                result = cached_result(campaign, stage);
                cached = true;
            }
        }
        if (!cached) {
            NA_LOG(LOG_DEBUG, tree, "Using policy reference at %s%s", holder.c_str(), remove ? " (for remove)" : "");
            reference = take_text(nodeagent_node_find_chr(tree, holder.c_str(), 0));
            bool go = true;
            // The holder names a request whose folder is gone. A check logs this and makes a new
            // request. A removal keeps the stale reference, and clear_policy_by_ref then deletes
            // the holder.
            if (!reference.empty() && !node_exists(tree, request_path(reference, ""))) {
                if (!remove) {
                    NA_LOG(LOG_ERROR, tree, "Policy node %s referenced for %s/%s, but no node found", reference.c_str(),
                           policy_scope_name(scope), policy_stage_name(stage));
                    reference = create_request(tree, package, campaign, stage, scope, holder);
                    go = !reference.empty();
                }
            } else if (reference.empty()) {
                if (remove)
                    go = false;
                else {
                    reference = create_request(tree, package, campaign, stage, scope, holder);
                    go = !reference.empty();
                }
            }
            if (!go)
                return 0;
            NA_LOG(LOG_DEBUG, tree, "Policy reference %s, load err=%d", reference.c_str(), 0);
            // Removal goes through clear_policy_by_ref, which also resets the campaign's cached
            // bits for the request's target.
            if (remove) {
                clear_policy_by_ref(tree, reference.c_str(), 1);
                result = 0;
            } else {
                // requery comes back set when there is no usable decision, when the decision has
                // no expiry, or when a once-only decision is already used up.
                result = is_policy_satisfied(tree, reference.c_str(), &requery, &expiration);
            }
            // Only a check can set requery, and the query is sent only when there is a package
            // context to describe.
            if (requery && package)
                send_policy_query(package, stage, scope, reference, result);
        }
        // Removal ends here. The wake-up is cleared only when there is a package to hold it.
        if (remove) {
            NA_LOG(LOG_INFO, tree, "Policy check info removed for %u/%u", static_cast<unsigned>(stage),
                   static_cast<unsigned>(scope));
            if (info)
                set_external_wakeup(info, 0, f_strdup("No policy wake-up"));
            return result;
        }
    }
    // Reached only on the campaign-less path above.
    if (remove)
        return result;
    // A decision of 1 clears any policy wake-up. Both a negative decision (2) and no decision (0)
    // take the else branch.
    if (result == 1) {
        PKG_LOG(LOG_INFO, info, "Policy (cached %s) check satisfied for %u/%u", engine_tf(cached),
                static_cast<unsigned>(stage), static_cast<unsigned>(scope));
        set_external_wakeup(info, 0, f_strdup("No policy wake-up"));
    } else {
        PKG_LOG(LOG_INFO, info, "Policy check (cached %s) requires to be satisfied for %u/%u", engine_tf(cached),
                static_cast<unsigned>(stage), static_cast<unsigned>(scope));
        // expiration is non-zero only for a stored decision that has not yet expired. The context
        // restart and the wake-up are both set to that moment, so the check runs again when the
        // negative answer lapses.
        if (expiration) {
            adjust_context_restart_at(tree, static_cast<uint64_t>(expiration), 1, "policy check expiration");
            set_external_wakeup(info, static_cast<uint64_t>(expiration),
                                f_asprintf("negative policy response expires on %" PRId64, expiration));
        }
        record_policy_wait(info, stage);
        // Without an expiry nothing is scheduled here; the check waits for the agent's answer task
        // to request an update.
        if (!expiration)
            set_external_wakeup(info, 0, f_strdup("No policy wake-up"));
    }
    // The campaign cache is written on every check. A result of 0 clears it, so the next check
    // reads the store again.
    if (scope == PSC_CAMPAIGN && campaign)
        set_cached_result(campaign, stage, result);
    return result;
}

// Reads a request's stored decision and returns 1 (satisfied), 2 (not) or 0 (none usable), plus
// whether to ask the agent again and an expiry time. A once-only decision is marked used on its
// first read, so calling this function has side effects.
int is_policy_satisfied(nodeagent_tree_t *tree, const char *reference, int *requery, int64_t *expires_on) {
    int rq = 0;
    int64_t exp = 0;
    const std::string ref = reference;
    const std::string satisfied_path = request_path(ref, "/Satisfied");
    const int stored = nodeagent_node_find_n_bool(tree, satisfied_path.c_str(), 0);
    int result = 0;
    // With nothing stored, the result is 0 and a query is wanted.
    if (stored == 0) {
        NA_LOG(LOG_DEBUG, tree, "No currently stored satisfaction value for %s", satisfied_path.c_str());
        rq = 1;
    } else {
        std::string why;
        int64_t expires = 0;
        if (nodeagent_node_find_int64(tree, request_path(ref, "/ExpiresOn").c_str(), 0, &expires) == 0) {
            // With ExpiresOn 10000 and the current time 7000, left is 3000, so the stored value is
            // returned with expiry 10000 and no requery. At the current time 12000, left is -2000,
            // which logs "has expired 2000ms ago" and returns 0 with requery.
            const int64_t left = expires - epoch_millis();
            if (left <= 0) {
                rq = 1;
                why = "has expired " + std::to_string(-left) + "ms ago";
            } else {
                result = stored;
                exp = expires;
                why = "expires in " + std::to_string(left) + "ms, satisfaction: " + tfn(stored);
            }
        } else if (nodeagent_node_find_bool_wd(tree, request_path(ref, "/OnceOnly").c_str(), 0, 0)) {
            const std::string used = request_path(ref, "/UsedOnce");
            if (nodeagent_node_find_bool_wd(tree, used.c_str(), 0, 1)) {
                rq = 1;
                why = "One-time use has been already consumed";
            } else {
                nodeagent_node_save_bool(tree, used.c_str(), 0, 1, nullptr);
                result = stored;
                why = "Using unexpired one-time use";
            }
        } else {
            // A decision with no expiry and no once-only rule is used every time, but the agent is
            // still asked again on each check.
            result = stored;
            rq = 1;
            why = "no expiration";
        }
        NA_LOG(LOG_DEBUG, tree, "Currently stored satisfaction value at %s was %s, %s, returning %s",
               satisfied_path.c_str(), tfn(stored), why.c_str(), tfn(result));
    }
    // Both out-pointers are optional; task_policy_update passes null for both.
    if (requery)
        *requery = rq;
    if (expires_on)
        *expires_on = exp;
    return result;
}

// Finds a request's holder from its stored targets: a download campaign first, then an update
// campaign, then a package name with its correlator. It always resets the matching campaign's
// cached bits. With remove 0 that reset is all it does; with remove 1 it also deletes the holder
// and the request folder.
void clear_policy_by_ref(nodeagent_tree_t *tree, const char *reference, int remove) {
    const std::string ref = reference;
    std::string holder;
    const std::string download = take_text(nodeagent_node_find_chr(tree, request_path(ref, "/CampaignDownload").c_str(), 0));
    const std::string update = take_text(nodeagent_node_find_chr(tree, request_path(ref, "/CampaignUpdate").c_str(), 0));
    char *name = nodeagent_node_find_chr(tree, request_path(ref, "/PackageUpdate/Name").c_str(), 0);
    char *corr = nodeagent_node_find_chr(tree, request_path(ref, "/PackageUpdate/Correlator").c_str(), 0);
    if (!download.empty()) {
        holder = campaign_path(download.c_str(), "/DownloadPolicyCheck");
        if (campaign_context *c = find_campaign_context(tree, download.c_str()))
            set_cached_result(c, POLICY_STAGE_DOWNLOAD, 0);
    } else if (!update.empty()) {
        holder = campaign_path(update.c_str(), "/UpdatePolicyCheck");
        if (campaign_context *c = find_campaign_context(tree, update.c_str()))
            set_cached_result(c, POLICY_STAGE_UPDATE, 0);
    } else if (name && corr) {
        // The package holder is built straight from the stored name and correlator; no package
        // context is needed.
        holder = engine_path("./FUMO/%s/Ext/State/%s/UpdatePolicyCheck", name, corr);
    }
    free(name);
    free(corr);
    if (!remove)
        return;
    NA_LOG(LOG_INFO, tree, "Deleting policy reference %s from %s", reference, holder.empty() ? "<null>" : holder.c_str());
    if (!holder.empty())
        nodeagent_node_remove_by_path(tree, holder.c_str(), 0, nullptr);
    // The request goes whole: its decision, targets and sequence, and no folder of it is left behind.
    dm_node_remove_recursive(nodeagent_node_find(tree, request_path(ref, "").c_str(), 0), nullptr, nullptr);
}

// Resolves a request to a live campaign or package context; both outputs stay null when nothing
// matches. A campaign target wins over a package target.
void find_policy_target(nodeagent_tree_t *tree, const char *reference, campaign_context **campaign,
                        package_context **package) {
    *campaign = nullptr;
    *package = nullptr;
    // Without an update context, no target is looked up.
    if (!get_context(tree))
        return;
    const std::string ref = reference;
    std::string id = take_text(nodeagent_node_find_chr(tree, request_path(ref, "/CampaignDownload").c_str(), 0));
    if (id.empty())
        id = take_text(nodeagent_node_find_chr(tree, request_path(ref, "/CampaignUpdate").c_str(), 0));
    if (!id.empty()) {
        *campaign = find_campaign_context(tree, id.c_str());
        return;
    }
    char *name = nodeagent_node_find_chr(tree, request_path(ref, "/PackageUpdate/Name").c_str(), 0);
    char *corr = nodeagent_node_find_chr(tree, request_path(ref, "/PackageUpdate/Correlator").c_str(), 0);
    if (name) {
        package_context *p = find_package_context(tree, name, 1);
        // A package target matches only while the package's current correlator equals the stored
        // one. A request left from another correlator therefore resolves to nothing.
        if (p && z_strcmp(p->info.correlator, corr) == 0) {
            *package = p;
            *campaign = p->c_campaign;
        }
    }
    free(name);
    free(corr);
}

// Deletes every request under ./DADiz/PolicyRequest whose target no longer resolves, along with
// its holder. Requests that still resolve are kept.
void purge_policy_requests(nodeagent_tree_t *tree) {
    if (!tree->update_context)
        return;
    for (const auto &reference : engine_child_names(tree, "./DADiz/PolicyRequest")) {
        campaign_context *c = nullptr;
        package_context *p = nullptr;
        find_policy_target(tree, reference.c_str(), &c, &p);
        if (!c && !p)
            clear_policy_by_ref(tree, reference.c_str(), 1);
    }
}

// Marks the package's current once-only decision as used, so its next check asks the agent again.
// It does nothing when there is no correlator, no holder reference, or no once-only rule.
void consume_once_only_package_policy(package_context *package) {
    update_info *info = &package->info;
    if (!info->correlator)
        return;
    const std::string reference = take_text(nodeagent_node_find_chr(info->tree, state_path(info, "/UpdatePolicyCheck").c_str(), 0));
    if (reference.empty())
        return;
    if (nodeagent_node_find_bool_wd(info->tree, request_path(reference, "/OnceOnly").c_str(), 0, 0))
        nodeagent_node_save_bool(info->tree, request_path(reference, "/UsedOnce").c_str(), 0, 1, nullptr);
}

// Handles the agent's answer or reset for a policy request. Flag value 2 means reset and flag
// value 1 means satisfied. A reset with no reference clears by campaign or package, a reset with a
// reference clears that request, and otherwise the answer is stored. After a reset, a follow-up
// update task is requested unless the sequence check rejected the message.
void task_policy_update(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *p = TASK_PAYLOAD(t, policy_payload);
    const bool reset = p->flags & 2;
    bool follow_up = reset;
    if (reset && !p->reference) {
        package_context *package = nullptr;
        if (!get_context(tree)) {
            NA_LOG(LOG_ERROR, tree, "No update context to work on");
        } else if (p->scope == PSC_CAMPAIGN) {
            campaign_context *c = find_campaign_context(tree, p->campaign_id);
            if (!c)
                NA_LOG(LOG_ERROR, tree, "Can not find campaign %s to reset policy for", p->campaign_id ? p->campaign_id : "<null>");
            else if (!c->members)
                NA_LOG(LOG_ERROR, tree, "Campaign %s is empty", p->campaign_id);
            else
                package = c->members;
        } else if (p->scope == PSC_PACKAGE) {
            package = find_package_context(tree, p->package_name, 1);
            if (!package) {
                NA_LOG(LOG_ERROR, tree, "Package %s is not found", p->package_name ? p->package_name : "<null>");
            } else if (z_strcmp(package->info.target_version, p->package_version) != 0) {
                NA_LOG(LOG_ERROR, tree, "Package %s currently updating to %s, but reference is for %s", package->name,
                       package->info.target_version ? package->info.target_version : "<null>",
                       p->package_version ? p->package_version : "<null>");
                package = nullptr;
            }
        }
        // Only the download and update stages are cleared.
        if (package && (p->stage == POLICY_STAGE_UPDATE || p->stage == POLICY_STAGE_DOWNLOAD))
            process_policy(package, nullptr, p->stage, p->scope, 1);
    } else if (!p->reference || !node_exists(tree, request_path(p->reference, ""))) {
        NA_LOG(LOG_ERROR, tree, "Unknown policy reference %s", p->reference ? p->reference : "<null>");
    } else if (check_sequence_value(tree, policy_check_node_path(p->reference, "/UpdateSequence"), p->sequence) != 0) {
        follow_up = false;
    } else if (reset) {
        clear_policy_by_ref(tree, p->reference, 1);
    } else {
        const std::string ref = p->reference;
        const bool satisfied = p->flags & 1;
        // ResponseReceived is stored in whole seconds, from epoch_millis divided by 1000.
        nodeagent_node_save_time(tree, request_path(ref, "/ResponseReceived").c_str(), 0, static_cast<time_t>(epoch_millis() / 1000), nullptr);
        dm_save_by_path_json(tree, request_path(ref, "/Response").c_str(), 0,
                             json_object_get(p->policies ? p->policies : nullptr), nullptr);
        // The old value is read before anything is overwritten. This read can mark a once-only
        // decision used, but a new once-only answer resets UsedOnce below.
        const int old = is_policy_satisfied(tree, p->reference, nullptr, nullptr);
        // If the old value was 0 (no decision) and the answer is satisfied, 0 differs from 1, so
        // an update task is requested at once.
        const int now_value = satisfied ? 1 : 2;
        int expiry_changed = 0;
        // Each save runs only if the one before it succeeded. A zero expiration removes ExpiresOn;
        // either path sets expiry_changed.
        bool failed = nodeagent_node_save_bool(tree, request_path(ref, "/Satisfied").c_str(), 0, satisfied, nullptr) != 0;
        if (!failed && p->expiration)
            failed = nodeagent_node_save_int64(tree, request_path(ref, "/ExpiresOn").c_str(), 0,
                                               static_cast<int64_t>(p->expiration), &expiry_changed) != 0;
        else if (!failed)
            nodeagent_node_remove_by_path(tree, request_path(ref, "/ExpiresOn").c_str(), 0, &expiry_changed);
        // A once-only answer sets OnceOnly and resets UsedOnce, so the new decision can be used
        // once. Otherwise OnceOnly is removed, and is_policy_satisfied then never reads UsedOnce.
        if (!failed && p->once_only) {
            failed = nodeagent_node_save_bool(tree, request_path(ref, "/OnceOnly").c_str(), 0, 1, nullptr) != 0 ||
                     nodeagent_node_save_bool(tree, request_path(ref, "/UsedOnce").c_str(), 0, 0, nullptr) != 0;
        } else if (!failed) {
            nodeagent_node_remove_by_path(tree, request_path(ref, "/OnceOnly").c_str(), 0, nullptr);
        }
        if (failed) {
            NA_LOG(LOG_DEBUG, tree, "%s failed", "saving the policy decision");
        } else {
            if (old != now_value)
                request_update_task(tree, 0, 0, "policy satisfaction value changed");
            if (!satisfied) {
                campaign_context *c = nullptr;
                package_context *pkg = nullptr;
                find_policy_target(tree, p->reference, &c, &pkg);
                auto record = [&](package_context *m) {
                    // Packages that have failed terminally or are already completed keep their
                    // status.
                    if ((m->info.flags & UI_TERMINAL_FAILURE) || m->info.completion != UPDATE_NOT_COMPLETED)
                        return;
                    pui_full_status("policy value saved", &m->info, 252, -1, 0, USER_NO_CHOICE, 0,
                                    p->policies ? json_object_get(p->policies) : nullptr, nullptr);
                };
                if (pkg)
                    record(pkg);
                else if (c)
                    for (package_context *m = c->members; m; m = static_cast<package_context *>(m->hh_members.next))
                        record(m);
                // A changed expiry on a negative answer schedules an update task for when it
                // lapses. For example, expiration now+5000 waits 5000 ms, and a time already past
                // waits 0.
                if (p->expiration && expiry_changed) {
                    const int64_t left = static_cast<int64_t>(p->expiration) - epoch_millis();
                    request_update_task(tree, left > 0 ? static_cast<uint64_t>(left) : 0, 0,
                                        "policy expiration value changed");
                }
            }
            // With remove 0 this only resets the campaign's cached bits, so the next
            // process_policy reads the new decision from the store.
            clear_policy_by_ref(tree, p->reference, 0);
        }
    }
    if (follow_up)
        request_update_task(tree, 1, 0, "policy reset follow-up");
    // The payload is released on every path through this task.
    release_message_task_payload(t);
}

}  // extern "C"
