// The decisions before every package step: whether a package's installation record is still alive
// (aborted, expired, ended, out of retries, withdrawn) and worth working on, the confirmation of a
// package that reached its target (with its atomically linked packages), and the server's list of
// aborted installation records.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "engine/update_task.h"
#include "runtime/ctl_msg.h"
#include "runtime/qm7_status.h"
#include "tree/tree.h"

namespace {

// Prefix that install_record_urn puts on bare record names; sizeof minus one leaves out the
// terminating NUL when comparing.
const char kUrnPrefix[] = "urn:vantrelli:installrecord:";

// A package without a campaign context is never critical.
bool campaign_critical(const package_context *package) {
    return package->c_campaign && (package->c_campaign->flags & CC_CRITICAL);
}

// A missing State node reads as false.
bool state_bool(const update_info *info, const char *leaf) {
    return nodeagent_node_find_bool_wd(info->tree, state_path(info, leaf).c_str(), 0, 0) != 0;
}

// The package's failure with its DCE_* code and message, ended, its downloads removed.
void finish_failed(package_context *package, const char *dce, const char *reason, int message) {
    update_info *info = &package->info;
    info->campaign_error = dce;
    pui_failure(reason, info, make_update_message(message));
    declare_finished_update(package, 0, 1, reason);
    clean_downloaded_files(info, nullptr, nullptr);
}

// A package whose completion shows its outcome reached: it ends as a success (251, prepared). Done before
// its confirmation ends it, so that the end is not taken for a failure of its atomic set.
void finish_reached(package_context *package) {
    update_info *info = &package->info;
    PKG_LOG(LOG_INFO, info, "Update not needed, target update completed (outcome %s)",
            update_completion_name(info->completion));
    nodeagent_node_save_bool(info->tree, state_path(info, "/UpdatePrepared").c_str(), 0, 1, nullptr);
    declare_finished_update(package, 1, 0, "update completed");
}

// Sent without waiting for a reply.
void send_confirm(package_context *package, int rollback) {
    ctl_msg msg;
    init_update_ctl_msg(&package->info, &msg, CTL_CONFIRM_UPDATE);
    msg.rollback = rollback;
    send_ctl_msg_nowait(&msg);
}

// The members of State root /Atomic2 (name -> correlator), in object order.
std::vector<std::pair<std::string, std::string>> atomic_links(update_info *info) {
    std::vector<std::pair<std::string, std::string>> out;
    json_object *links = dm_find_json_node_ck_typed(info->tree, 0, state_path(info, "/Atomic2").c_str(), 0,
                                                    json_type_object);
    if (!links)
        return out;
    json_object_object_foreach(links, name, value) {
        const char *correlator = json_whole_text(value);
        out.emplace_back(name, correlator ? correlator : "");
    }
    json_object_put(links);
    return out;
}

}  // namespace

extern "C" {

// Null gives null, an already prefixed name gives a copy, and "r1" gives the prefix followed by
// "r1". Each result is a new allocation for the caller.
char *install_record_urn(const char *name) {
    if (!name)
        return nullptr;
    if (strncmp(name, kUrnPrefix, sizeof kUrnPrefix - 1) == 0)
        return f_strdup(name);
    return f_asprintf("%s%s", kUrnPrefix, name);
}

// Message 60 carrying the agent's own text, or null when the agent sent none.
update_message_t *agent_status_message(const qm7_status *status) {
    return status && status->message ? make_update_message(60, status->message) : nullptr;
}

// Builds the context if needed and accepts only a soundly set-up package whose current correlator
// equals the requested one; a package that now carries another installation record is refused.
package_context *find_correlated_package(nodeagent_tree_t *tree, const char *name, const char *correlator) {
    package_context *p = get_context(tree) ? find_package_context(tree, name, 1) : nullptr;
    if (!p) {
        NA_LOG(LOG_ERROR, tree, "Can not get reference to %s:%s - no context found", name ? name : "<null>",
               correlator ? correlator : "<null>");
        return nullptr;
    }
    if (z_strcmp(p->info.correlator, correlator) != 0) {
        PKG_LOG(LOG_ERROR, &p->info,
                "Can not return correlator package %s, requested correlator is %s, but current correlator is %s",
                name, correlator ? correlator : "<null>", p->info.correlator ? p->info.correlator : "<null>");
        return nullptr;
    }
    return p;
}

// Answers 1 only when every check passes. Each 0 means the package was finished here, except a
// setup failure without a correlator, which ends nothing. The checks run in order: setup failure,
// ended single-use campaign, abort, download not set up, refused campaignless update, stop date,
// ended record.
int check_update_expired(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    if (info->flags & UI_INIT_FAILURE) {
        if (info->correlator)
            declare_finished_update(package, 0, 0, nullptr);
        return 0;
    }
    if (info->campaign && is_single_use_campaign(info) &&
        nodeagent_node_find_bool_wd(tree, campaign_path(info->campaign, "/Ended").c_str(), 0, 0)) {
        declare_finished_update(package, 0, 1, "campaign already ended");
        return 0;
    }
    if (check_for_aborted(package))
        return 0;
    if (!(info->flags & UI_DOWNLOAD_SET_UP)) {
        declare_finished_update(package, 0, 1, "download impossible");
        return 0;
    }
    update_context *ctx = tree->update_context;
    if (!info->campaign && ctx && (ctx->flags & UC_UPDATES_REQUIRE_CAMPAIGN)) {
        pui_failure("campaignless update", info, make_update_message(7));
        declare_finished_update(package, 0, 1, "campaignless update");
        return 0;
    }
    const int64_t stop = nodeagent_node_find_int64_wd(tree, state_path(info, "/StopDate").c_str(), 0, 0);
    // StopDate is in seconds and 0 or less means none. With stop 1000, now 1000500 ms gives 1000,
    // not past; 1001000 ms gives 1001 and expires it.
    if (stop > 0 && epoch_millis() / 1000 > stop) {
        if (campaign_critical(package)) {
            PKG_LOG(LOG_ERROR, info,
                    "Reached stop date of the installation record, but campaign is in critical section, so ignoring it");
        } else {
            finish_failed(package, "DCE_EXPIRED", "CED reached", 16);
            return 0;
        }
    }
    if (state_bool(info, "/Ended")) {
        declare_finished_update(package, 0, 0, "update has ended");
        return 0;
    }
    return 1;
}

// Answers 1 only when it ended the package here. An abort inside a critical campaign is ignored,
// and an aborted record that already ended only resends its status until the abort is
// acknowledged.
int check_for_aborted(package_context *package) {
    update_info *info = &package->info;
    if (!state_bool(info, "/Aborted"))
        return 0;
    if (campaign_critical(package)) {
        PKG_LOG(LOG_ERROR, info, "Installation record is aborted, but campaign is in critical section, so continuing");
        return 0;
    }
    if (!state_bool(info, "/Ended")) {
        finish_failed(package, "DCE_ABORTED", "Update aborted", 37);
        return 1;
    }
    const bool acked = state_bool(info, "/AckAborted");
    PKG_LOG(LOG_INFO, info, "IR aborted, but ended, ack: %s", engine_tf(acked));
    if (!acked)
        pui_full_status("acknowledge abort", info, info->alert, -1, -1, USER_NO_CHOICE, 0, nullptr, nullptr);
    return 0;
}

// Answers 1 when the package was finished here and 0 when work on it goes on. Bit 0x01 of flags2
// is cleared on entry and set only on the 0 path.
int determine_update(package_context *package) {
    update_info *info = &package->info;
    info->flags2 &= static_cast<uint8_t>(~0x01);
    if (check_for_aborted(package))
        return 1;
    if (!info->target_version) {
        PKG_LOG(LOG_INFO, info, "Requesting package %s to be removed", package->name);
        finish_failed(package, "DCE_SERVER", "package removal", 13);
        return 1;
    }
    if (check_update_worthy(package, 1))
        return 1;
    if (info->flags & UI_TERMINAL_FAILURE) {
        declare_finished_update(package, 0, 1, "installation record terminated");
        return 1;
    }
    if (info->flags & UI_UPDATE_INCAPABLE) {
        pui_failure("update incapable", info, make_update_message(14));
        info->campaign_error = "DCE_NO_UPDATE";
        declare_finished_update(package, 0, 0, "update incapable");
        return 1;
    }
    json_object *keep = nullptr;
    if (info->rollback_version_count > 0) {
        keep = json_object_new_array();
        for (uint32_t i = 0; i < info->rollback_version_count; ++i)
            json_object_array_add(keep, json_object_new_string(info->rollback_versions[i].version));
    }
    // Downloads are kept for the rollback versions and, unless a rollback was chosen, for the
    // target version.
    clean_downloaded_files(info, info->rollback_choice ? nullptr : info->target_version, keep);
    if (keep)
        json_object_put(keep);
    info->flags2 |= 0x01;
    return 0;
}

int check_update_worthy(package_context *package, int) {
    update_info *info = &package->info;
    // A package already at its outcome is finished as a success and then confirmed.
    if (info->completion != UPDATE_NOT_COMPLETED) {
        finish_reached(package);
        confirm_update(package);
        return 1;
    }
    if (determine_update_retries(package))
        return 1;
    if ((info->flags & UI_ROLLBACK_FORCED) && !info->rollback_choice) {
        pui_status("rollback issues", info, 451, pui_failure_state(info), make_update_message(9));
        declare_finished_update(package, 0, 1, "Missing rollback");
        return 1;
    }
    return 0;
}

// Bit 0x04 of flags2 marks a confirm already sent, for this package and for those confirmed with
// it. The first pass checks every atomic link and turns the set to rollback if any one rolled
// back. Example: links to B completed and C rolled back confirm all three with rollback 1. The
// second pass confirms the linked packages.
void confirm_update(package_context *package) {
    update_info *info = &package->info;
    if (info->flags2 & 0x04) {
        PKG_LOG(LOG_INFO, info, "Skipping confirm update, already issued");
        return;
    }
    if (info->completion == UPDATE_NOT_COMPLETED) {
        PKG_LOG(LOG_INFO, info, "Confirm update can not be issued, as target version is not achieved");
        return;
    }
    int rollback = info->completion == ROLLBACK_COMPLETED;
    const auto links = atomic_links(info);
    if (links.empty()) {
        PKG_LOG(LOG_INFO, info, "Issuing confirm-update, non-atomic package, crb=%s", engine_tf(rollback));
    } else {
        for (const auto &link : links) {
            package_context *linked = find_correlated_package(info->tree, link.first.c_str(), link.second.c_str());
            if (!linked) {
                PKG_LOG(LOG_INFO, info,
                        "Can not issue confirm-update, broken atomicity, no valid atomic reference for linked %s",
                        link.first.c_str());
                declare_finished_update(package, 0, 1, "atomic update can not be confirmed");
                return;
            }
            if (linked->info.completion == UPDATE_NOT_COMPLETED) {
                PKG_LOG(LOG_INFO, info, "Can not issue confirm-update, linked package %s has not been installed",
                        link.first.c_str());
                // While the linked package is still alive this one waits unfinished; only when
                // that check ended the linked package is this one finished as well.
                if (!check_update_expired(linked))
                    declare_finished_update(package, 0, 1, "atomic update can not be confirmed");
                return;
            }
            PKG_LOG(LOG_INFO, info, "Linked package is %s", update_completion_name(linked->info.completion));
            if (linked->info.completion == ROLLBACK_COMPLETED)
                rollback = 1;
        }
        for (const auto &link : links) {
            package_context *linked = find_correlated_package(info->tree, link.first.c_str(), link.second.c_str());
            // Atomic2 may list the package itself, which is confirmed after the loop.
            if (!linked || (linked->info.flags2 & 0x04) || linked == package)
                continue;
            linked->info.flags2 |= 0x04;
            send_confirm(linked, rollback);
            // The pass may not have come to the linked package yet: its own step would have finished
            // it as a success first, whichever of the two the pass takes first.
            if (linked->info.alert != 251)
                finish_reached(linked);
            declare_finished_update(linked, 0, 1, "update confirmed");
            PKG_LOG(LOG_INFO, &linked->info, "Linked confirm-update issued, crb=%s", engine_tf(rollback));
        }
    }
    info->flags2 |= 0x04;
    send_confirm(package, rollback);
    declare_finished_update(package, 0, 1, "update confirmed");
    PKG_LOG(LOG_INFO, info, "confirm-update issued, crb=%s", engine_tf(rollback));
}

// Answers how many Aborted nodes actually changed: 0 for a non-array or empty list. Both the list
// entries and the State children are turned into URNs, so "r1" and the prefixed "r1" match the
// same record.
int process_aborted(nodeagent_tree_t *tree, json_object *aborted) {
    NA_LOG(LOG_DEBUG, tree, "Processing aborted records %s",
           aborted ? json_object_to_json_string_ext(aborted, JSON_C_TO_STRING_PLAIN) : "null");
    std::set<std::string> urns;
    if (json_object_is_type(aborted, json_type_array)) {
        const size_t n = json_object_array_length(aborted);
        for (size_t i = 0; i < n; ++i) {
            // One holding a NUL names no record: cut short, it could name another install's.
            if (const char *name = json_whole_text(json_object_array_get_idx(aborted, i)))
                urns.insert(take_text(install_record_urn(name)));
        }
    }
    if (urns.empty())
        return 0;
    int count = 0;
    for (const auto &pkg : engine_child_names(tree, "./FUMO")) {
        for (const auto &corr : engine_child_names(tree, package_path(pkg.c_str(), "/Ext/State"))) {
            const std::string urn = take_text(install_record_urn(corr.c_str()));
            if (!urns.count(urn)) {
                NA_LOG(LOG_DEBUG, tree, "%s for %s is not included in aborted list", urn.c_str(), pkg.c_str());
                continue;
            }
            NA_LOG(LOG_INFO, tree, "Marking %s for %s as aborted!", urn.c_str(), pkg.c_str());
            int changed = 0;
            nodeagent_node_save_bool(tree, engine_path("./FUMO/%s/Ext/State/%s/Aborted", pkg.c_str(), corr.c_str()).c_str(),
                                     0, 1, &changed);
            count += changed;
        }
    }
    return count;
}

}  // extern "C"
