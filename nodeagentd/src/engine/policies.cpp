// The policy lists of campaigns and packages (loaded once per update context), the names of policy
// scopes and stages, and the predicates over the policy kinds that need no evaluation.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "engine/engine.h"
#include "tree/tree.h"

namespace {

// A policy that the package's CAMPAIGN_ABORT_VALIDATION names, or, only when it has none, the
// ./DADiz/Config/AbortPolicy object. A new reference or NULL.
json_object *abort_policy(update_info *info) {
    // The campaign policy is retained here, so both branches hand the caller a reference it must
    // release; the two callers below release it.
    if (json_object *p = get_campaign_policy(info, "CAMPAIGN_ABORT_VALIDATION"))
        return json_object_get(p);
    return dm_find_json_node_ck_typed(info->tree, 0, "./DADiz/Config/AbortPolicy", 0, json_type_object);
}

}  // namespace

extern "C" {

// Takes ownership of path and frees it, and frees node. The result is never NULL: either the
// node's array, or a new empty array when the node is absent, empty, unparsable or not an array.
json_object *load_policy_from_node(nodeagent_tree_t *tree, char *path) {
    json_object *result = nullptr;
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 0);
    if (node && nodeagent_node_get_format(node) == NODE_FORMAT_JSON) {
        result = dm_get_json_value_typed(node, json_type_array);
    } else if (node) {
        char *text = nodeagent_node_get_value_chr(node);
        if (text && *text) {
            json_tokener *tok = json_tokener_new();
            json_object *v = json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text)));
            json_tokener_error err = json_tokener_get_error(tok);
            // Text left over after a valid value counts as a parse error, so "[1] x" is refused.
            if (err == json_tokener_success && json_tokener_get_parse_end(tok) != strlen(text))
                err = json_tokener_error_parse_unexpected;
            json_tokener_free(tok);
            if (err != json_tokener_success || !v) {
                // A parse that succeeds but yields NULL is reported with the description of
                // json_tokener_continue.
                NA_LOG(LOG_ERROR, tree, "Couldn't parse policies at %s : %s : %s", path, text,
                       json_tokener_error_desc(err == json_tokener_success ? json_tokener_continue : err));
            } else if (!json_object_is_type(v, json_type_array)) {
                NA_LOG(LOG_ERROR, tree, "policies at %s expected to be an array", path);
            } else {
                // The extra reference taken here balances the release of v just below, so the
                // returned array keeps exactly one reference.
                result = json_object_get(v);
            }
            if (v)
                json_object_put(v);
        }
        free(text);
    }
    nodeagent_node_free(node);
    free(path);
    return result ? result : json_object_new_array();
}

json_object *get_package_policies(update_info *info) {
    // The list is loaded once and cached on info. A package in a campaign reads the campaign's
    // Policies node; any other package reads Policies under its own state path.
    if (!info->policies)
        info->policies = load_policy_from_node(
            info->tree, info->campaign ? campaign_node_path(info->campaign, "/Policies") : state_root_path(info, "/Policies"));
    return info->policies;
}

json_object *get_campaign_policies(campaign_context *campaign) {
    // A campaign without an id gets an empty array and reads nothing from the tree.
    if (!campaign->policies)
        campaign->policies = campaign->campaign
                                 ? load_policy_from_node(campaign->tree, campaign_node_path(campaign->campaign, "/Policies"))
                                 : json_object_new_array();
    return campaign->policies;
}

// Returns a borrowed element of the cached list: the first object whose type string matches
// exactly, compared case-sensitively. Elements that are not objects, or whose type is not a
// string, are logged and skipped.
json_object *get_campaign_policy(update_info *info, const char *type) {
    json_object *list = get_package_policies(info);
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *p = json_object_array_get_idx(list, i);
        if (!json_object_is_type(p, json_type_object)) {
            PKG_LOG(LOG_ERROR, info, "policy element %s is not an object", json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN));
            continue;
        }
        json_object *t = nullptr;
        const char *text = json_object_object_get_ex(p, "type", &t) ? json_whole_text(t) : nullptr;
        if (!text) {
            PKG_LOG(LOG_ERROR, info, "policy %s has non-string type property %s", json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN),
                    t ? json_object_to_json_string_ext(t, JSON_C_TO_STRING_PLAIN) : "null");
            continue;
        }
        if (strcmp(text, type) == 0)
            return p;
    }
    return nullptr;
}

char *get_campaign_policy_check(campaign_context *campaign, int stage) {
    // Only the update and download stages have a stored check node; any other stage, or a campaign
    // without an id, gives NULL.
    if (!campaign->campaign || (stage != POLICY_STAGE_UPDATE && stage != POLICY_STAGE_DOWNLOAD))
        return nullptr;
    return nodeagent_node_find_chr(
        campaign->tree,
        campaign_path(campaign->campaign, stage == POLICY_STAGE_UPDATE ? "/UpdatePolicyCheck" : "/DownloadPolicyCheck")
            .c_str(),
        0);
}

const char *policy_scope_name(int scope) {
    switch (scope) {
    case PSC_CAMPAIGN: return "campaign";
    case PSC_PACKAGE: return "package";
    // An unknown value is logged as fatal; "" is returned only if that log call comes back.
    default: NA_LOG(LOG_FATAL(4), nullptr, "Unknown policy scope value %u", static_cast<unsigned>(scope)); return "";
    }
}

const char *policy_stage_name(int stage) {
    switch (stage) {
    case POLICY_STAGE_UPDATE: return "update";
    case POLICY_STAGE_DOWNLOAD: return "download";
    case POLICY_STAGE_RETIRE: return "retire";
    default: NA_LOG(LOG_FATAL(4), nullptr, "Unknown policy stage value %u", static_cast<unsigned>(stage)); return "";
    }
}

// Matching ignores case. NULL or an unknown name gives 0, and stage_from_name maps "retire" to 0
// as well.
int policy_scope_from_name(const char *text) {
    if (text && strcasecmp(text, "campaign") == 0)
        return PSC_CAMPAIGN;
    if (text && strcasecmp(text, "package") == 0)
        return PSC_PACKAGE;
    return 0;
}

int policy_stage_from_name(const char *text) {
    if (text && strcasecmp(text, "update") == 0)
        return POLICY_STAGE_UPDATE;
    if (text && strcasecmp(text, "download") == 0)
        return POLICY_STAGE_DOWNLOAD;
    return 0;
}

// Each predicate is true when a policy of that type is present; none of the policy's fields are
// read.
int is_silent_installation(update_info *info) { return get_campaign_policy(info, "SILENT_INSTALLATION") != nullptr; }
int is_single_use_campaign(update_info *info) { return get_campaign_policy(info, "SINGLE_USE_CAMPAIGN") != nullptr; }
int is_monolithic_campaign(update_info *info) { return get_campaign_policy(info, "MONOLITHIC_CAMPAIGN") != nullptr; }

// *interval is set, and 0 returned, only when asynchronous.sec-interval-post-start is a JSON
// integer; {"asynchronous":{"sec-interval-post-start":30}} gives 30. Otherwise the result is 1 and
// *interval is left as it was.
int get_async_abort_interval(update_info *info, int *interval) {
    json_object *p = abort_policy(info);
    json_object *async = nullptr, *value = nullptr;
    int rc = 1;
    if (p && json_object_object_get_ex(p, "asynchronous", &async) && json_object_is_type(async, json_type_object) &&
        json_object_object_get_ex(async, "sec-interval-post-start", &value) && json_object_is_type(value, json_type_int)) {
        *interval = json_object_get_int(value);
        rc = 0;
    }
    if (p)
        json_object_put(p);
    return rc;
}

// Only a JSON boolean at synchronous.first-ready-update counts; a missing value or any other type
// gives 0.
int is_sync_abort_first_ready_update(update_info *info) {
    json_object *p = abort_policy(info);
    json_object *sync = nullptr, *value = nullptr;
    int result = 0;
    if (p && json_object_object_get_ex(p, "synchronous", &sync) && json_object_is_type(sync, json_type_object) &&
        json_object_object_get_ex(sync, "first-ready-update", &value) && json_object_is_type(value, json_type_boolean))
        result = json_object_get_boolean(value);
    if (p)
        json_object_put(p);
    return result;
}

}  // extern "C"
