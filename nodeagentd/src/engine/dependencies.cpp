// Dependencies between packages: a master's companions must be prepared and still able to update, and
// the packages a target version depends on must already hold the versions it needs.
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "engine/install.h"
#include "tree/tree.h"

namespace {

// Names and versions holding a NUL count as absent: taken cut short, they would name other packages.
const char *text_member(json_object *o, const char *key) {
    // Gives NULL when the member is missing or is not whole text; the caller treats either the
    // same way and skips the entry as incomplete.
    return json_whole_text(json_get_property(o, key));
}

// Compact JSON text for log lines; json-c keeps the returned buffer with the object, so it is only
// used inside the logging call.
const char *plain(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// Reports which package blocks and which version it needs as new copies in whichever
// out-parameters were given (the caller frees them), and passes the result through unchanged so
// that each blocking path is a single return.
int blocked(int result, const char *name, const char *needed, char **component, char **version) {
    if (component)
        *component = f_strdup(name);
    if (version)
        *version = f_strdup(needed);
    return result;
}

}  // namespace

extern "C" {

// Returns 0 when everything is met, 1 when a dependency may still become ready (transient) and 2
// when it cannot (terminal). Companions are checked before depends_on, and the first blocker ends
// the check. The out-parameters are cleared first, so the caller can free them after any return.
int are_dependencies_met(update_info *info, char **component, char **version) {
    if (component)
        *component = nullptr;
    if (version)
        *version = nullptr;
    nodeagent_tree_t *tree = info->tree;
    // Without a package context or campaign, no companion can be found, so any named companion
    // blocks with 2.
    campaign_context *campaign = info->pkg_ctx ? info->pkg_ctx->c_campaign : nullptr;
    if (!info->companions || !json_object_is_type(info->companions, json_type_array)) {
        PKG_LOG(LOG_INFO, info, "No companion dependencies");
    } else {
        PKG_LOG(LOG_DEBUG, info, "Checking companion dependencies: %s", plain(info->companions));
        const size_t n = json_object_array_length(info->companions);
        for (size_t i = 0; i < n; ++i) {
            const char *name = json_whole_text(json_object_array_get_idx(info->companions, i));
            if (!name)
                continue;
            package_context *m = nullptr;
            // Companions are looked up only among the members of the same campaign, keyed by the
            // name's full length.
            if (campaign)
                HASH_FIND(hh_members, campaign->members, name, strlen(name), m);
            // A missing companion, or one whose update check_update_expired reports as ended (0),
            // can never become ready: terminal, and no particular version is needed ("any").
            if (!m || check_update_expired(m) == 0)
                return blocked(2, name, "any", component, version);
            // A live companion that is not prepared yet is transient; its target version is
            // reported as the one needed.
            if (!update_prepared(m))
                return blocked(1, name, m->info.target_version, component, version);
        }
    }
    // With no depends_on array, passing the companion check is enough.
    if (!info->depends_on || !json_object_is_type(info->depends_on, json_type_array))
        return 0;
    const size_t n = json_object_array_length(info->depends_on);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(info->depends_on, i);
        const char *name = text_member(e, "name");
        const char *required = text_member(e, "version");
        // An entry without both a name and a version is logged and ignored; it never blocks.
        if (!name || !required) {
            PKG_LOG(LOG_ERROR, info, "Incomplete dependency:%s", plain(e));
            continue;
        }
        // The installed version is read from the package's /PkgVersion node, and only a 0 from
        // z_strcmp counts as satisfied, so a different installed version is unmet whichever is
        // newer.
        char *installed = nodeagent_node_find_chr(tree, package_path(name, "/PkgVersion").c_str(), 0);
        if (z_strcmp(installed, required) == 0) {
            PKG_LOG(LOG_DEBUG, info, "Dependency %s satisfied, current version is %s, required version is %s", plain(e),
                    installed, required);
            free(installed);
            continue;
        }
        // require_sound = 1: a package whose definition is not usable counts as not found, which
        // makes the block terminal.
        package_context *other = find_package_context(tree, name, 1);
        int result = 1;
        const char *state = "can update (transient)";
        if (!other) {
            result = 2;
            state = "not found (terminal)";
        } else if (check_update_expired(other) == 0) {
            result = 2;
            state = "update ended (terminal)";
        }
        PKG_LOG(LOG_ERROR, info, "Dependency %s is not met : required version is %s, but installed version is %s, state: %s",
                plain(e), required, installed ? installed : "<null>", state);
        free(installed);
        // The installed text is freed before returning; the caller receives its own copies of the
        // name and the required version.
        return blocked(result, name, required, component, version);
    }
    return 0;
}

}  // extern "C"
