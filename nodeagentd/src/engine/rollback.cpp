// The rollback target of a package, and the repair of an A/B ECU's rollback list.
#include <stdlib.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "runtime/task.h"
#include "tree/tree.h"

extern "C" {

// Saves the version as a signed node at the State root's RollbackChoice, or removes that node for
// NULL, and keeps info->rollback_choice in step with it. Only a real change of the node resets the
// retry count and asks for an update task. Setting the same version twice leaves the second call's
// changed at 0, so ActualRetriesLeft survives.
void set_rollback_version(package_context *package, const char *version) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    const std::string choice = state_path(info, "/RollbackChoice");
    int changed = 0;
    if (version) {
        nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, choice.c_str(), 0, version, &changed);
    } else {
        // While a rollback is forced, the target cannot be cleared. The node and
        // info->rollback_choice stay as they are, and an update task is requested instead.
        if (info->flags & UI_ROLLBACK_FORCED) {
            PKG_LOG(LOG_ERROR, info, "Declining to remove rollback target, rollback is being forced");
            request_update_task(tree, 0, 0, "rollback is required - forced");
            return;
        }
        nodeagent_node_remove_by_path(tree, choice.c_str(), 0, &changed);
    }
    free(info->rollback_choice);
    info->rollback_choice = f_strdup(version);
    if (changed) {
        PKG_LOG(LOG_INFO, info, "Resetting retry count, as rollback target changed to %s", version ? version : "<null>");
        // Removing ActualRetriesLeft lets the new target start over with a fresh retry count.
        nodeagent_node_remove_by_path(tree, state_path(info, "/ActualRetriesLeft").c_str(), 0, nullptr);
        request_update_task(tree, 0, 0, "New rollback target");
    }
}

// Puts the package's current PkgVersion at the head of its Ext/UARollback list, for example
// ["2","3"] with current "3" gives ["3","2"]. It then marks that version InUpdateAgent. Returns 0
// when it skips (no version, not A/B, or a non-empty list with only_if_empty) and 1 when either
// save fails.
int fix_ab_ecu(nodeagent_tree_t *tree, const char *name, int only_if_empty, const char *purpose) {
    char *current = setup_pkg_version(tree, name);
    NA_LOG(LOG_DEBUG, tree, "%s: fixing A/B ECU %s with version %s", purpose, name, current ? current : "<null>");
    if (!current) {
        NA_LOG(LOG_DEBUG, tree, "Not applying the fix, current version is null");
        return 0;
    }
    // ABMode defaults to 0, so a package without that node is not treated as A/B.
    if (!setup_find_bool_wd(tree, node_at::in_ext(name, "ABMode"), 0)) {
        NA_LOG(LOG_DEBUG, tree, "Not applying the fix, ECU not marked as A/B");
        free(current);
        return 0;
    }
    const std::string ua_path = package_path(name, "/Ext/UARollback");
    json_object *list = nullptr;
    // A text node is parsed first; text that does not parse to an array is logged and treated as
    // an empty list, which the save below then overwrites.
    if (char *text = nodeagent_node_find_chr(tree, ua_path.c_str(), 0)) {
        list = json_tokener_parse(text);
        if (!list || !json_object_is_type(list, json_type_array)) {
            NA_LOG(LOG_ERROR, tree, "Bad rollback data: %s", text);
            if (list)
                json_object_put(list);
            list = nullptr;
        }
        free(text);
    } else {
        list = dm_find_json_node_ck_typed(tree, 0, ua_path.c_str(), 0, json_type_array);
    }
    if (!list)
        list = json_object_new_array();
    // With only_if_empty, an existing list is never reordered; the call can only seed an empty
    // one.
    if (only_if_empty && json_object_array_length(list) > 0) {
        NA_LOG(LOG_DEBUG, tree, "Refusing to make changes, rollback array not empty: %s", json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
        json_object_put(list);
        free(current);
        return 0;
    }
    json_array_remove_str(list, current);
    json_array_insert(list, 0, json_object_new_string(current));
    NA_LOG(LOG_DEBUG, tree, "New rollback array: %s", json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
    int failed = nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, ua_path.c_str(), 0,
                                            json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN), nullptr) != 0;
    // The two results are combined with |=, so the InUpdateAgent save is still tried after the
    // list save fails.
    failed |= nodeagent_node_save_int(tree, version_path(name, current, "/InUpdateAgent").c_str(), 0, 1, nullptr) != 0;
    json_object_put(list);
    free(current);
    return failed;
}

}  // extern "C"
