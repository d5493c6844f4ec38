// The update record of a package: filled from the package's nodes whenever the package is loaded or
// reloaded, released with pui_clear; its download records are reference-counted.
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/update_message.h"
#include "crypto/nac_cipher.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "tree/tree.h"

namespace {

// pui_setup_download_info fills a package's update_info from its tree nodes, starting from a
// zeroed record with default state and alert. It stops early with UI_INIT_FAILURE when the
// correlator, the type or the target version is missing. pui_clear releases every owned string,
// JSON reference and binary, then zeroes the record again. A download_binary starts with one
// reference, and release_download_binary frees it, together with its full and base download
// records, when the last reference drops. update_prepared reads the UpdatePrepared state node on
// every call rather than keeping it in the record.
const char *or_null(const char *s) { return s ? s : "<null>"; }
const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

void free_download_info_fields(download_info *d) {
    free(d->base);
    free(d->base_sha256);
    nodeagent_free_buf(d->sha256);
    free(d->url);
    free(d->download_id);
}

// A package definition that cannot be used: recorded and reported as a failure.
void init_failure(update_info *info, const char *reason, update_message_t *message) {
    pui_full_status(reason, info, 451, pui_failure_state(info), -1, USER_NO_CHOICE, -1, nullptr, message);
    info->flags |= UI_INIT_FAILURE;
}

json_object *json_array_node(nodeagent_tree_t *tree, const node_at &path) {
    return setup_find_json(tree, 0, path, json_type_array);
}

}  // namespace

extern "C" {

// The creator holds the single reference. Only refs, info and a copy of version are set here.
download_binary *new_download_binary(update_info *info, const char *version) {
    auto *b = static_cast<download_binary *>(f_malloc(sizeof(download_binary)));
    b->refs = 1;
    b->info = info;
    b->version = f_strdup(version);
    return b;
}

void release_download_binary(download_binary **holder) {
    if (!holder || !*holder)
        return;
    download_binary *b = *holder;
    *holder = nullptr;
    // A count already at 0 or below is logged as fatal before the decrement.
    if (b->refs <= 0)
        NA_LOG(LOG_FATAL(21), nullptr, "Using object %p with 0 ref count", static_cast<void *>(b));
    if (--b->refs > 0)
        return;
    free(b->version);
    free(b->stored_etag);
    nodeagent_free_buf(b->sha256);
    free(b->file);
    nac_cipher_free(b->cipher);
    free_download_info_fields(&b->full);
    download_info *d, *tmp;
    // HASH_ITER keeps the next base in tmp, so the current one can be unlinked and freed during
    // the walk.
    HASH_ITER(hh, b->bases, d, tmp) {
        HASH_DEL(b->bases, d);
        free_download_info_fields(d);
        free(d);
    }
    free(b);
}

void pui_clear(update_info *info) {
    free(info->package);
    free(info->type);
    free(info->correlator);
    free(info->base);
    free(info->target_version);
    free(info->current_version);
    free(info->campaign);
    free(info->report_download_id);
    free(info->report.message);
    free(info->rollback_choice);
    // Each JSON field that is present holds one reference, which is dropped here.
    for (json_object *j : {info->policy_status, info->version_info, info->policies, info->depends_on, info->dependents,
                           info->companions})
        if (j)
            json_object_put(j);
    // Each slot drops one reference, so a binary still held elsewhere survives.
    for (int32_t i = 0; i < info->binary_count; ++i)
        release_download_binary(&info->binaries[i]);
    free(info->binaries);
    for (uint32_t i = 0; i < info->rollback_version_count; ++i)
        free(info->rollback_versions[i].version);
    free(info->rollback_versions);
    free_update_message(info->setup_message);
    // Zeroing leaves every pointer null and every count 0, the same starting point
    // pui_setup_download_info makes.
    memset(info, 0, sizeof(*info));
}

const char *update_completion_name(int completion) {
    switch (completion) {
    case UPDATE_NOT_COMPLETED: return "NOT-COMPLETED";
    case UPDATE_COMPLETED: return "UPDATE-COMPLETED";
    case ROLLBACK_COMPLETED: return "ROLLBACK-COMPLETED";
    default: return "UNKNOWN";
    }
}

int update_prepared(package_context *package) {
    return nodeagent_node_find_bool_wd(package->info.tree, state_path(&package->info, "/UpdatePrepared").c_str(), 0, 0);
}

void pui_setup_download_info(package_context *package, nodeagent_tree_t *tree) {
    update_info *info = &package->info;
    // Whatever the record held is overwritten, not freed, so a reload needs pui_clear first. If
    // the correlator lookup fails, state stays 10 and alert stays 451.
    memset(info, 0, sizeof(*info));
    info->package = f_strdup(package->name);
    info->state = 10;
    info->alert = 451;
    info->pkg_ctx = package;
    info->tree = tree;
    const char *name = info->package;
    const setup_reads_scope reads(info);

    // Nodes every sound package has are looked up directly: asking a directory's names first only
    // pays for nodes that may be missing.
    info->correlator = find_direct_chr(tree, node_at::in_ext(name, "Correlator"));
    // Without a correlator, only the flag is set and no status is reported, unlike the type and
    // version failures below.
    if (!info->correlator) {
        info->flags |= UI_INIT_FAILURE;
        return;
    }
    info->alert = setup_find_int_wd(tree, node_at::in_state(info, "Alert"), 252);
    info->type = find_direct_chr(tree, node_at::in_ext(name, "Type"));
    if (!info->type) {
        init_failure(info, "init update type", make_update_message(2, name));
        return;
    }
    info->current_version = find_direct_chr(tree, package_path(name, "/PkgVersion"));
    setup_note_pkg_version(info);
    if (setup_find_bool_wd(tree, node_at::in_ext(name, "UpdateIncapable"), 0))
        info->flags |= UI_UPDATE_INCAPABLE;
    if (setup_find_bool_wd(tree, node_at::in_state(info, "Terminal"), 0))
        info->flags |= UI_TERMINAL_FAILURE;
    if (setup_find_bool_wd(tree, node_at::in_state(info, "Companion"), 0))
        info->flags |= UI_COMPANION;
    info->companions = json_array_node(tree, node_at::in_state(info, "Companions"));
    info->state = nodeagent_node_find_or_save_int(tree, setup_path(node_at::in_state(info, "Error/State")), 0, 10, nullptr);
    info->user_state = nodeagent_node_find_or_save_int(tree, setup_path(node_at::in_state(info, "User")), 0, USER_NO_CHOICE, nullptr);
    // The only read of its directory: a lookup costs less than taking the directory's names.
    info->report.message = find_direct_chr(tree, node_at::in_state(info, "Error/Message"));
    info->report_download_id = setup_find_chr(tree, node_at::in_state(info, "ReportDownloadId"));
    info->progress = nodeagent_node_find_or_save_int(tree, setup_path(node_at::in_state(info, "Progress")), 0, 0, nullptr);
    // Starts equal to progress, so only later changes make the two differ.
    info->reported_progress = info->progress;

    info->target_version = find_direct_chr(tree, node_at::in_state(info, "UpdateTo"));
    if (!info->target_version) {
        init_failure(info, "Version lookup", make_update_message(3, name));
        return;
    }
    info->rollback_choice =
        setup_find_chr(tree, node_at::in_state(info, "RollbackChoice"), NODEAGENT_NODE_SIGNED);
    info->base = find_direct_chr(tree, node_at::in_ext(name, "Sha256"));
    PKG_LOG(LOG_DEBUG, info, "base value is %s", or_null(info->base));
    info->depends_on = json_array_node(tree, node_at::in_version(name, info->target_version, "DependsOn"));
    info->dependents = json_array_node(tree, node_at::in_version(name, info->target_version, "Dependents"));
    info->campaign = setup_find_chr(tree, node_at::in_state(info, "Campaign"));
    if (setup_find_bool_wd(tree, node_at::in_state(info, "ForceRollback"), 0))
        info->flags |= UI_ROLLBACK_FORCED;
    const bool pending = setup_find_bool_wd(tree, node_at::in_state(info, "PendingUpdate"), 0);
    const bool had_qp =
        setup_find_int64_wd(tree, node_at::in_state(info, "QueryPackageReceived"), 0) >= 1;

    // Completion is judged only for capable packages with no pending ready-update that have had at
    // least one query-package. Example: current 2.0, target 2.0, not forced gives
    // UPDATE_COMPLETED. Forced, with rollback choice 1.0 and current 1.0, gives
    // ROLLBACK_COMPLETED. Otherwise completion keeps what memset left.
    if (!(info->flags & UI_UPDATE_INCAPABLE) && !pending && had_qp) {
        if (!(info->flags & UI_ROLLBACK_FORCED) && z_strcmp(info->current_version, info->target_version) == 0)
            info->completion = UPDATE_COMPLETED;
        else if (info->rollback_choice && z_strcmp(info->rollback_choice, info->current_version) == 0)
            info->completion = ROLLBACK_COMPLETED;
    }
    PKG_LOG(LOG_INFO, info,
            "Package is of version %s, needs to be of version %s, registered rollback to %s (forced:%s), pending "
            "update: %s, has had QP: %s, considered already updated: %s",
            or_null(info->current_version), or_null(info->target_version), or_null(info->rollback_choice),
            tf(info->flags & UI_ROLLBACK_FORCED), tf(pending), tf(had_qp), update_completion_name(info->completion));

    const int max_postpone = setup_config_int(tree, "./DADiz/Config/MaxPostponeCount", 0);
    // Example: MaxPostponeCount 5 with PostponeCount 3 leaves 2, while a count of 5 or more gives
    // -1, not 0. Without a positive limit, delays_left stays at 0.
    if (max_postpone > 0) {
        const int count = setup_find_int_wd(tree, node_at::in_state(info, "PostponeCount"), 0);
        info->delays_left = max_postpone > count ? max_postpone - count : -1;
    }
    info->wakeup_time =
        static_cast<uint64_t>(setup_find_int64_wd(tree, node_at::in_state(info, "WakeUpTime"), 0));
    fix_ab_ecu(tree, name, 1, "pui_setup_download_info");
    setup_download_list(info);
}

}  // extern "C"
