// The download list of a package: the target version and, when the installation may have to be rolled
// back, one rollback version chosen from the server's and the update agent's lists.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/update_message.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

// Log text for a flag.
const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

// Grows the list by exactly one slot and takes the list's own reference, so the binary stays alive
// after the set-up's working references are released.
void append_binary(update_info *info, download_binary *b) {
    info->binaries = static_cast<download_binary **>(
        f_realloc(info->binaries, sizeof(download_binary *) * static_cast<size_t>(info->binary_count + 1)));
    ++b->refs;
    info->binaries[info->binary_count++] = b;
}

void append_rollback_version(update_info *info, const download_binary *b) {
    // Grown by doubling, so that a long candidate list takes linear time.
    const uint32_t n = info->rollback_version_count;
    // Capacity is never stored: it is implied by the count and grows whenever the count is 0 or a
    // power of two. For example, n=0 gives 1 slot, n=1 gives 2, n=2 gives 4, n=3 fits in those 4,
    // and n=4 gives 8. The count may therefore only grow through this function.
    if ((n & (n - 1)) == 0)
        info->rollback_versions = static_cast<rollback_version *>(
            f_realloc(info->rollback_versions, sizeof(rollback_version) * (n ? 2 * n : 1)));
    info->rollback_versions[n].version = f_strdup(b->version);
    // 1 marks a rollback version that is already downloaded.
    info->rollback_versions[n].flags = (b->flags & DB_DOWNLOADED) ? 1 : 0;
    info->rollback_version_count = n + 1;
}

// The working references of one set-up, released at the end, and the versions already considered.
struct working {
    // primary is the target version. choice is the candidate named by rollback_choice, downloaded
    // is the first downloaded candidate and first is the first accepted one. Each holds its own
    // reference.
    download_binary *primary = nullptr, *choice = nullptr, *downloaded = nullptr, *first = nullptr;
    // Holds accepted versions only: a version repeated in a later list is skipped, but one that
    // was refused is tried again there.
    std::unordered_set<std::string> listed;
    // Runs on every return of setup_download_list; the binaries appended to info keep their own
    // references.
    ~working() {
        release_download_binary(&primary);
        release_download_binary(&choice);
        release_download_binary(&downloaded);
        release_download_binary(&first);
    }
};

// Replaces the slot's holder: it drops the previous reference and takes one on b.
void hold(download_binary **slot, download_binary *b) {
    release_download_binary(slot);
    ++b->refs;
    *slot = b;
}

// Prepares each new version of one rollback list and keeps the accepted ones as rollback versions,
// filling the working slots in the order the candidates are met.
void add_candidates(update_info *info, json_object *list, working &w) {
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        // A version name becomes a node path: one holding a NUL would be taken cut short, as another.
        const char *version = json_whole_text(e);
        if (!version) {
            PKG_LOG(LOG_ERROR, info, "Rollback element %s is not string but %u", json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN),
                    static_cast<unsigned>(json_object_get_type(e)));
            continue;
        }
        // An already accepted version is not prepared twice, so the first list that names it wins.
        if (w.listed.count(version))
            continue;
        download_binary *b = new_download_binary(info, version);
        // The candidate is not in the rollback list yet: its set-up has no entry there to update, and
        // is spared the search (which would make a long list take quadratic time).
        const uint32_t listed_count = info->rollback_version_count;
        // The count is restored at the end of the step whatever the outcome, so a refused
        // candidate leaves the list unchanged.
        info->rollback_version_count = 0;
        // prepare_download_one gives 0 when the version is ready for the download engine.
        bool accepted = prepare_download_one(b) == 0;
        // A downloaded candidate of an ended record is taken as it is (download_record_ended).
        if (accepted && !((b->flags & DB_DOWNLOADED) && download_record_ended(info))) {
            download_pre_check(b, 1);
            // After the pre-check, only an SDR_ERR status refuses the candidate.
            accepted = b->status != SDR_ERR;
        }
        info->rollback_version_count = listed_count;
        if (accepted) {
            // A candidate matching the rollback choice takes the choice slot and is then not
            // considered for downloaded; first is filled by whichever candidate is accepted first.
            if (info->rollback_choice && strcmp(version, info->rollback_choice) == 0)
                hold(&w.choice, b);
            else if (!w.downloaded && (b->flags & DB_DOWNLOADED))
                hold(&w.downloaded, b);
            if (!w.first)
                hold(&w.first, b);
            append_rollback_version(info, b);
            w.listed.emplace(version);
        } else {
            PKG_LOG(LOG_ERROR, info, "Failed to prepare download of rollback for %s", version);
        }
        PKG_LOG(LOG_DEBUG, info, "Rollback version %s inserted: %s, downloaded: %s, new rollback version len: %zu",
                version, tf(accepted), tf(b->flags & DB_DOWNLOADED), static_cast<size_t>(info->rollback_version_count));
        // Drops the creating reference; the binary lives on only where a working slot or the
        // rollback list took it.
        release_download_binary(&b);
    }
}

}  // namespace

// Builds info's binary list and rollback versions from the tree, sets UI_DOWNLOAD_SET_UP on
// success and otherwise either defers a UA rollback failure or records a set-up failure status.
extern "C" void setup_download_list(update_info *info) {
    nodeagent_tree_t *tree = info->tree;
    const char *target = info->target_version;
    // The version's UseUARollback defaults to false when missing.
    const bool ua = setup_find_bool_wd(tree, node_at::in_version(info->package, target, "UseUARollback"), 0);
    char *type = setup_find_chr(tree, node_at::in_version(info->package, target, "Rollback"), NODEAGENT_NODE_SIGNED);
    bool download = type && strcmp(type, "DOWNLOAD") == 0;
    // Rollback type DOWNLOAD needs a rollback and downloads it, NO_DOWNLOAD needs one without
    // downloading it, and a companion always needs one. For example, a companion with no type
    // gives required TRUE and download FALSE.
    bool required = download || (type && strcmp(type, "NO_DOWNLOAD") == 0) || (info->flags & UI_COMPANION);
    free(type);
    if (!required && ua) {
        PKG_LOG(LOG_ERROR, info, "UA rollback specified, but no rollback type found, enforcing NO_DOWNLOAD");
        required = true;
        download = false;
    }
    PKG_LOG(LOG_INFO, info, "Rollback requirement is - required: %s, download: %s, UA: %s, companion: %s)", tf(required),
            tf(download), tf(ua), tf(info->flags & UI_COMPANION));
    working w;
    if (required) {
        // List order matters: the UA list (only with UA) comes first, then the state's RollbackTo,
        // then the version's. Earlier lists fill first and downloaded before later ones.
        const std::string lists[] = {ua ? package_path(info->package, "/Ext/UARollback") : std::string(),
                                     state_path(info, "/RollbackTo"),
                                     version_path(info->package, target, "/RollbackTo")};
        for (const auto &path : lists) {
            if (path.empty())
                continue;
            json_object *list =
                setup_find_json(tree, NODEAGENT_NODE_SIGNED, path, json_type_array);
            if (!list)
                continue;
            PKG_LOG(LOG_DEBUG, info, "Assembling rollback from %s, list: %s", path.c_str(), json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
            add_candidates(info, list, w);
            // setup_find_json handed over a reference, which is dropped here.
            json_object_put(list);
        }
    }
    // The primary is prepared even when a rollback choice will replace it in the list.
    w.primary = new_download_binary(info, target);
    w.primary->flags |= DB_PRIMARY;
    bool failed = false;
    // A result of 1 fails the set-up only without a rollback choice; with a choice the failure is
    // just logged and the rollback is downloaded instead.
    if (prepare_download_one(w.primary) == 1) {
        if (!info->rollback_choice)
            failed = true;
        else
            PKG_LOG(LOG_ERROR, info, "Primary download can not be set up");
    }
    bool rollback_failure = false;
    // With a rollback choice, the list holds only the chosen rollback binary, not the primary.
    if (!failed && info->rollback_choice) {
        if (!w.choice) {
            // A downloaded candidate is preferred over the first accepted one, and the substitute
            // becomes the package's recorded rollback target.
            download_binary *substitute = w.downloaded ? w.downloaded : w.first;
            if (substitute) {
                NA_LOG(LOG_ERROR, tree, "Rollback choice %s is not in the rollback list, substituting with %s",
                       info->rollback_choice, substitute->version);
                hold(&w.choice, substitute);
                set_rollback_version(info->pkg_ctx, substitute->version);
            } else {
                free_update_message(info->setup_message);
                // Message 10 carries the choice's name; it replaces any earlier set-up message.
                info->setup_message = make_update_message(10, info->rollback_choice);
                failed = rollback_failure = true;
            }
        }
        if (!failed)
            append_binary(info, w.choice);
    } else if (!failed) {
        // Without a choice, the primary comes first, then at most one rollback: the downloaded
        // one, or else the first candidate but only for type DOWNLOAD. NO_DOWNLOAD with nothing
        // downloaded adds nothing, yet still needs an accepted candidate.
        append_binary(info, w.primary);
        if (required) {
            if (!w.first) {
                free_update_message(info->setup_message);
                info->setup_message = make_update_message(11);
                failed = rollback_failure = true;
            } else if (w.downloaded) {
                append_binary(info, w.downloaded);
            } else if (download) {
                append_binary(info, w.first);
            }
        }
    }
    if (!failed) {
        info->flags |= UI_DOWNLOAD_SET_UP;
        return;
    }
    // A rollback failure with a UA rollback may only mean that the update agent's list has not
    // arrived yet.
    if (rollback_failure && ua) {
        // Missing counts as 0, that is, query-package not seen.
        const int64_t qp = nodeagent_node_find_int64_wd(tree, state_path(info, "/QueryPackageReceived").c_str(), 0, 0);
        // Missing means current, as query-package reads it: a package the server never marked stale
        // must not wait here for instructions that query-package will never ask for.
        const bool latest =
            setup_find_bool_wd(tree, node_at::in_ext(info->package, "LatestInstructions"), 1);
        const char *text = info->setup_message ? info->setup_message->text : "";
        // For example, qp 0 with latest TRUE: the record is flagged as set up but rollback not
        // ready, and no failure status is sent.
        if (qp < 1 || !latest) {
            PKG_LOG(LOG_DEBUG, info,
                    "Rollback-based download set-up error (%s), but query-package (%s) or latest instructions (%s) "
                    "have not been seen",
                    text, tf(qp >= 1), tf(latest));
            info->flags |= UI_ROLLBACK_NOT_READY | UI_DOWNLOAD_SET_UP;
            return;
        }
        PKG_LOG(LOG_ERROR, info,
                "Rollback-based download set-up error (%s), query-package has been seen (%s) and latest instructions "
                "received (%s)",
                text, tf(qp >= 1), tf(latest));
    }
    // A copy is used because pui_full_status takes over the message, while info keeps its own
    // setup_message; message 4 is used when none was set.
    update_message_t *message = info->setup_message ? copy_update_message(info->setup_message) : make_update_message(4);
    pui_full_status("download setup failure", info, 451, pui_failure_state(info), -1, USER_NO_CHOICE, -1, nullptr,
                    message);
}
