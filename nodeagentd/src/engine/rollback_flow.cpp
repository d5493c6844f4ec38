// The rollback of an atomic set: when one atomically linked package fails, every package of the set
// is made to roll back, so that the set returns to a consistent state.
#include <stdlib.h>

#include <string>

#include <json-c/json.h>

#include "core/json_build.h"
#include "core/log.h"
#include "engine/install.h"
#include "tree/tree.h"

extern "C" {

// Forces a rollback of the package: the UI_ROLLBACK_FORCED flag and the ForceRollback node are set
// before any early return. As a result, even a package already rolling back, or one with no
// rollback versions, keeps its target from being cleared. A NULL package is ignored, so a failed
// lookup by the caller is harmless.
void perform_atomic_rollback(package_context *package) {
    if (!package)
        return;
    update_info *info = &package->info;
    info->flags |= UI_ROLLBACK_FORCED;
    nodeagent_node_save_bool(info->tree, state_path(info, "/ForceRollback").c_str(), 0, 1, nullptr);
    if (info->rollback_choice) {
        PKG_LOG(LOG_INFO, info, "Package is already rolling back to %s, not making changes", info->rollback_choice);
        return;
    }
    if (info->rollback_version_count == 0) {
        PKG_LOG(LOG_ERROR, info, "No rollback available for atomic component");
        return;
    }
    PKG_LOG(LOG_INFO, info, "Performing atomic rollback, current choice is %s", "<null>");
    // The first downloaded version, else the first version of the list.
    const char *chosen = nullptr;
    // With versions A (flags 0) and B (flags 1), B is chosen. When no entry has bit 1 set, the
    // second loop takes A, the first entry.
    for (uint32_t i = 0; i < info->rollback_version_count && !chosen; ++i)
        if (info->rollback_versions[i].flags & 1)
            chosen = info->rollback_versions[i].version;
    for (uint32_t i = 0; i < info->rollback_version_count && !chosen; ++i)
        chosen = info->rollback_versions[i].version;
    const std::string version = chosen ? chosen : "";
    const std::string name = package->name;
    if (chosen)
        set_rollback_version(package, version.c_str());
    // The package is reloaded even when nothing was chosen, so the forced flag takes effect either
    // way.
    reload_package(info->tree, name.c_str());
}

// Reads the Atomic2 object at the failing package's State root, where each key names a linked
// package and each value is its correlator. It rolls back every linked package, then the origin
// itself.
void process_atomic_failure(nodeagent_tree_t *tree, const char *name) {
    get_context(tree);
    NA_LOG(LOG_INFO, tree, "Processing atomic failure, originating from component %s", name ? name : "<null>");
    package_context *package = name ? find_package_context(tree, name, 1) : nullptr;
    if (!package)
        return;
    json_object *links =
        dm_find_json_node_ck_typed(tree, 0, state_path(&package->info, "/Atomic2").c_str(), 0, json_type_object);
    // A missing or empty Atomic2 object means nothing is rolled back, not even the origin.
    if (!links || json_object_object_length(links) == 0) {
        PKG_LOG(LOG_DEBUG, &package->info, "Not processing atomic failure - no atomic references found");
        if (links)
            json_object_put(links);
        return;
    }
    json_object_object_foreach(links, linked, correlator) {
        const char *corr = json_whole_text(correlator);
        perform_atomic_rollback(find_correlated_package(tree, linked, corr));
    }
    json_object_put(links);
    // The origin is looked up again instead of reusing package, because the rollbacks above reload
    // packages in the tree.
    perform_atomic_rollback(find_package_context(tree, name, 1));
}

}  // extern "C"
