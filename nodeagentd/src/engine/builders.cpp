// The engine's JSON descriptions of packages and campaigns, as the agents receive them in
// orvix.campaign-update, orvix.policy-check-query and the query-updates answer, and the sequence
// numbers of orvix.sequence-info.
#include <stdlib.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/timeutil.h"
#include "engine/engine.h"
#include "tree/tree.h"

namespace {

// Omits the key when text is NULL, so absent values do not appear as JSON null.
void add_text(json_object *o, const char *key, const char *text) {
    if (text)
        json_object_object_add(o, key, json_object_new_string(text));
}

// An epoch-seconds time as RFC 3339 text with milliseconds; nothing for 0.
void add_time(json_object *o, const char *key, int64_t seconds) {
    if (seconds)
        json_object_object_add(o, key, json_object_new_string(take_text(make_rfc3339_time_ms(seconds * 1000)).c_str()));
}

// A missing node reads as 0, and add_time then leaves the key out.
int64_t find_time(nodeagent_tree_t *tree, const std::string &path) {
    return static_cast<int64_t>(nodeagent_node_find_time_wd(tree, path.c_str(), 0, 0));
}

}  // namespace

extern "C" {

json_object *build_target_json(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    json_object *o = json_object_new_object();
    add_text(o, "name", package->name);
    add_text(o, "type", info->type);
    add_text(o, "version", info->target_version);
    char *current = nodeagent_node_find_chr(tree, package_path(package->name, "/PkgVersion").c_str(), 0);
    add_text(o, "current-version", current);
    free(current);
    // json_object_get adds a reference, so the object and info both hold the version list;
    // releasing the object leaves info's list intact.
    if (info->version_info)
        json_object_object_add(o, "version-list", json_object_get(info->version_info));
    add_text(o, "rollback-version", info->rollback_choice);
    // The rollback list appears only when there is at least one rollback version.
    if (info->rollback_version_count) {
        json_object *list = json_object_new_array();
        for (uint32_t i = 0; i < info->rollback_version_count; ++i)
            json_object_array_add(list, json_object_new_string(info->rollback_versions[i].version));
        json_object_object_add(o, "rollback-versions", list);
    }
    json_object_object_add(o, "terminal-failure", json_object_new_boolean(info->flags & UI_TERMINAL_FAILURE));
    // Unlike add_text, a missing correlator is written as JSON null, so the key is always present.
    json_object_object_add(o, "installation-id", info->correlator ? json_object_new_string(info->correlator) : nullptr);
    json_object_object_add(o, "update-status", json_object_new_int(info->state));
    add_time(o, "expiration", find_time(tree, state_path(info, "/StopDate")));
    // update-progress is always present; its update-window appears only when the TimeWindow node
    // holds a JSON object.
    json_object *progress = json_object_new_object();
    if (json_object *window =
            dm_find_json_node_ck_typed(tree, 0, state_path(info, "/TimeWindow").c_str(), 0, json_type_object))
        json_object_object_add(progress, "update-window", window);
    json_object_object_add(o, "update-progress", progress);
    json_object *consent = json_object_new_object();
    int64_t expires = 0;
    // pui_update_user_state gives the consent state and sets expires; an expires of 0 leaves the
    // consent expiration out.
    json_object_object_add(consent, "state", json_object_new_int(pui_update_user_state(info, nullptr, &expires)));
    add_time(consent, "expiration", expires);
    json_object_object_add(o, "download-consent", consent);
    return o;
}

json_object *build_policy_response_json(campaign_context *campaign, int stage) {
    char *reference = get_campaign_policy_check(campaign, stage);
    // NULL when the campaign has no policy check for this stage, so build_campaign_json leaves
    // that stage out.
    if (!reference)
        return nullptr;
    nodeagent_tree_t *tree = campaign->tree;
    json_object *o = json_object_new_object();
    add_text(o, "reference", reference);
    json_object_object_add(o, "response",
                           dm_find_json_node_ck(tree, 0, take_text(policy_check_node_path(reference, "/Response")).c_str(), 0));
    // A missing Satisfied node reads as false.
    json_object_object_add(
        o, "satisfied",
        json_object_new_boolean(nodeagent_node_find_bool_wd(
            tree, take_text(policy_check_node_path(reference, "/Satisfied")).c_str(), 0, 0)));
    add_time(o, "last-received-at", find_time(tree, take_text(policy_check_node_path(reference, "/ResponseReceived"))));
    free(reference);
    return o;
}

json_object *build_campaign_json(campaign_context *campaign, int with_targets) {
    // NULL for a missing context or one without a campaign id, which task_query_all_updates then
    // skips.
    if (!campaign || !campaign->campaign)
        return nullptr;
    json_object *o = json_object_new_object();
    add_text(o, "id", campaign->campaign);
    add_text(o, "release-notes", campaign->notes);
    if (with_targets) {
        json_object *targets = json_object_new_array();
        // Each target is wrapped as {"package": ...}, in member-list order.
        for (package_context *p = campaign->members; p; p = static_cast<package_context *>(p->hh_members.next)) {
            json_object *t = json_object_new_object();
            json_object_object_add(t, "package", build_target_json(p));
            json_object_array_add(targets, t);
        }
        json_object_object_add(o, "targets", targets);
    }
    // The policies are shared with an added reference, as with version-list.
    json_object_object_add(o, "policies", json_object_get(get_campaign_policies(campaign)));
    json_object_object_add(o, "executing", json_object_new_boolean(campaign->flags & CC_EXECUTING));
    json_object *satisfaction = json_object_new_object();
    if (json_object *d = build_policy_response_json(campaign, POLICY_STAGE_DOWNLOAD))
        json_object_object_add(satisfaction, "download", d);
    if (json_object *u = build_policy_response_json(campaign, POLICY_STAGE_UPDATE))
        json_object_object_add(satisfaction, "update", u);
    json_object_object_add(o, "policy-satisfaction", satisfaction);
    // time-window appears only when the campaign has a user time response; the response is freed
    // after its fields are turned into JSON.
    if (user_time_response *r = get_user_time_response(campaign, nullptr)) {
        json_object *w = json_object_new_object();
        json_object_object_add(w, "instant", json_object_new_boolean(r->flags & UTR_INSTANT));
        add_text(w, "start-time", r->start);
        add_text(w, "end-time", r->end);
        add_text(w, "time-zone", r->time_zone);
        // A confirmation_state of 0 means not requested and 2 means provided; any other nonzero
        // value, such as 1, gives requested true and provided false.
        json_object_object_add(w, "confirmation-requested", json_object_new_boolean(r->confirmation_state != 0));
        json_object_object_add(w, "confirmation-provided", json_object_new_boolean(r->confirmation_state == 2));
        add_time(w, "last-entered", r->last_entered);
        add_time(w, "expiration", r->instant_limit);
        json_object_object_add(w, "expired", json_object_new_boolean(r->flags & UTR_EXPIRED));
        json_object_object_add(o, "time-window", w);
        free_user_time_response(r);
    }
    return o;
}

json_object *change_notification_sequences(nodeagent_tree_t *tree) {
    json_object *per_update = json_object_new_object(), *per_campaign = json_object_new_object();
    // Both objects are always present, and empty without an update context. A package or campaign
    // whose sequence node cannot be read as a 64-bit integer is left out; n is reused across
    // entries and is added only after a successful read.
    if (update_context *ctx = get_context(tree)) {
        int64_t n = 0;
        for (package_context *p = ctx->packages; p; p = static_cast<package_context *>(p->hh_packages.next))
            if (nodeagent_node_find_int64(tree, package_path(p->name, "/Ext/ChangeNotificationSequence").c_str(), 0, &n) == 0)
                json_object_object_add(per_update, p->name, json_object_new_int64(n));
        for (campaign_context *c = ctx->campaigns; c; c = static_cast<campaign_context *>(c->hh.next))
            if (nodeagent_node_find_int64(tree, campaign_path(c->campaign, "/ChangeNotificationSequence").c_str(), 0, &n) ==
                0)
                json_object_object_add(per_campaign, c->campaign, json_object_new_int64(n));
    }
    json_object *o = json_object_new_object();
    json_object_object_add(o, "per-update", per_update);
    json_object_object_add(o, "per-campaign", per_campaign);
    return o;
}

}  // extern "C"
