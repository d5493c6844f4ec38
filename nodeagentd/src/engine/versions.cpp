// Version and download set-up: what can be fetched for one version (the full image, deltas against
// bases), which of them is chosen for the installed base, whether the version may be downloaded, and
// the per-version summary the agents receive as "version-list".
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/update_message.h"
#include "core/util.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "session/download.h"
#include "tree/tree.h"

namespace {

const char *or_null(const char *s) { return s ? s : "<null>"; }
const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

nodeagent_tree_t *tree_of(const download_binary *b) { return b->info->tree; }

// Path below the package's directory for this binary's version.
std::string vpath(const download_binary *b, const char *suffix) {
    return version_path(b->info->package, b->version, suffix);
}

// A node of the version's directory.
node_at vnode(const download_binary *b, const char *name) { return node_at::in_version(b->info->package, b->version, name); }

// Base64 text of a buffer for logs and the version-list JSON, or "<null>" when there is no data.
std::string b64(const nodeagent_buf_t *buf) {
    if (!buf || !buf->data)
        return "<null>";
    return take_text(base64_encode_s(buf->data, static_cast<int32_t>(buf->len)));
}

// Reads one binary's description from the nodes of the version's directory, or of its Diff/<base>
// for d->base; the reason it is not usable, or "" when it is. sha256_read: the Sha256 value there when
// the caller has just read it (a copy is taken), NULL to read it here.
std::string load_description(const download_binary *b, download_info *d, const nodeagent_buf_t *sha256_read = nullptr) {
    nodeagent_tree_t *tree = tree_of(b);
    // Picks the delta's Diff/<base> directory when d has a base, else the version's own directory.
    auto at = [&](const char *name) {
        return d->base ? node_at::in_diff(b->info->package, b->version, d->base, name) : vnode(b, name);
    };
    // Length, Sha256 and URL make a usable description: looked up directly (see find_direct_chr).
    int64_t length = 0;
    // Length is checked first, so a missing one leaves the other fields of d unread. Past that
    // check, the Sha256, URL and DownloadID just read are stored in d even when a reason is
    // returned.
    if (nodeagent_node_find_int64(tree, setup_path(at("Length")), 0, &length) != 0)
        return "No binary length";
    d->length = static_cast<uint64_t>(length);
    d->sha256 = sha256_read ? nodeagent_buf_copy(nullptr, sha256_read)
                            : nodeagent_node_find_bin(tree, setup_path(at("Sha256")), 0);
    d->url = find_direct_chr(tree, at("URL"));
    // A delta's DownloadID is the only other read of its directory (see find_direct_chr).
    d->download_id = d->base ? find_direct_chr(tree, at("DownloadID")) : setup_find_chr(tree, at("DownloadID"));
    if (!d->sha256 || !d->url)
        return "No SHA-256 or URL";
    // Example: a 20-byte Sha256 gives a reason that names its base64 text.
    if (d->sha256->len != 32) {
        char *text = f_asprintf("SHA-256 %s is not 32 bytes!", b64(d->sha256).c_str());
        return take_text(text);
    }
    return "";
}

// An empty reason logs a successful load; the full image is logged the same way, with base <null>.
void log_description(const download_binary *b, const download_info *d, const std::string &why) {
    if (why.empty())
        PKG_LOG(LOG_DEBUG, b->info, "Loaded delta against base %s for version %s", or_null(d->base), b->version);
    else
        PKG_LOG(LOG_ERROR, b->info, "Can not load info for delta %s of version %s: %s", or_null(d->base), b->version,
                why.c_str());
}

const char *base_of(const download_info *d) { return d ? d->base : nullptr; }

// The full image's description, loaded once.
download_info *load_full(download_binary *b, const nodeagent_buf_t *sha256_read) {
    if (b->full.flags & DI_LOADED)
        return &b->full;
    const std::string why = load_description(b, &b->full, sha256_read);
    if (why.empty())
        b->full.flags |= DI_USABLE;
    log_description(b, &b->full, why);
    b->full.flags |= DI_LOADED;
    return &b->full;
}

// select_download_base with the DownloadBase value its caller has just read (taken over).
void select_download_base_read(download_binary *b, int need_wanted, char *stored);

}  // namespace

extern "C" {

// The package-wide setting wins; otherwise the version's UseUADownload node decides, and a NULL
// version gives 0.
int use_ua_download(nodeagent_tree_t *tree, const char *package, const char *version) {
    if (setup_package_ua_download(tree, package))
        return 1;
    return version && setup_find_bool_wd(tree, node_at::in_version(package, version, "UseUADownload"), 0);
}

// With no base, returns the full image's description whether it is usable or not. A delta's
// description is built once per base and kept in b->bases, unusable ones included, so a base that
// failed yields NULL on every later call without rereading. IncrementalFailed on the version
// forbids all deltas.
download_info *prepare_download_base(download_binary *b, const char *base) {
    nodeagent_tree_t *tree = tree_of(b);
    if (!base)
        return load_full(b, nullptr);
    download_info *d = nullptr;
    HASH_FIND(hh, b->bases, base, strlen(base), d);
    if (d)
        return (d->flags & DI_USABLE) ? d : nullptr;
    d = static_cast<download_info *>(f_malloc(sizeof(download_info)));
    d->flags = DI_KEYED;
    d->base = f_strdup(base);
    std::string why;
    if (setup_find_bool_wd(tree, vnode(b, "IncrementalFailed"), 0))
        why = "Use of delta is prohibited";
    else
        why = load_description(b, d);
    HASH_ADD_KEYPTR(hh, b->bases, d->base, strlen(d->base), d);
    if (why.empty())
        d->flags |= DI_USABLE;
    log_description(b, d, why);
    d->flags |= DI_LOADED;
    return (d->flags & DI_USABLE) ? d : nullptr;
}

// Reads the stored DownloadBase and hands it over; the selection frees it.
void select_download_base(download_binary *b, int need_wanted) {
    select_download_base_read(b, need_wanted, setup_download_base(b));
}

}  // extern "C"

namespace {

// Decides whether the binary keeps downloading from current or switches to wanted; both default to
// the full image when unset. A stored base that differs from current's always switches. Equal
// pointers keep, since descriptions are cached per base. With need_wanted, a delta current
// switches even when downloaded. Without it, a finished download keeps and only an unfinished
// delta switches. The remaining full-image cases go to byte_rule.
void select_download_base_read(download_binary *b, int need_wanted, char *stored) {
    nodeagent_tree_t *tree = tree_of(b);
    update_info *info = b->info;
    if (!b->current)
        b->current = prepare_download_base(b, nullptr);
    if (!b->wanted)
        b->wanted = prepare_download_base(b, nullptr);
    download_info *current = b->current, *wanted = b->wanted;
    const bool downloaded = b->flags & DB_DOWNLOADED;
    PKG_LOG(LOG_DEBUG, info,
            "Delta selection: current download: %s, should be current: %s, wanted: %s, downloaded: %s, need wanted: %s",
            or_null(stored), or_null(base_of(current)), or_null(base_of(wanted)), tf(downloaded), tf(need_wanted));
    std::string why;
    bool change = false;
    // Switches when the bytes still missing from current exceed the whole wanted download.
    // Example: current 100 MB with 30 MB resumed leaves 70 MB, so a 20 MB delta switches. With 90
    // MB resumed it stays, unless current is unusable and wanted is usable.
    auto byte_rule = [&] {
        const uint64_t remaining = current->length - static_cast<uint64_t>(b->resume_length);
        if (remaining > wanted->length) {
            change = true;
            why = take_text(f_asprintf("Switching to delta download, had %lld, delta download would be %lld bytes",
                                       static_cast<long long>(b->resume_length), static_cast<long long>(wanted->length)));
            return;
        }
        why = take_text(f_asprintf(
            "%s(Already downloaded %lld out of %lld bytes, switching will require downloading of %lld bytes)", why.c_str(),
            static_cast<long long>(b->resume_length), static_cast<long long>(current->length),
            static_cast<long long>(wanted->length)));
        if (!(current->flags & DI_USABLE) && (wanted->flags & DI_USABLE)) {
            change = true;
            why = "Current download is not usable (standalone delta?), but wanted base is usable";
        } else {
            why = take_text(f_asprintf("%s(No benefits to switching delta found)", why.c_str()));
        }
    };
    if (z_strcmp(stored, current->base) != 0) {
        change = true;
        why = take_text(f_asprintf("Downloaded base mismatch. Download is from base: %s, can download from base %s",
                                   or_null(stored), or_null(current->base)));
    } else if (wanted == current) {
        why = take_text(f_asprintf("%s(What we want matches what we currently have)", why.c_str()));
    } else if (need_wanted) {
        if (current->base) {
            change = true;
            why = take_text(f_asprintf(
                "We were previously downloading for base %s, but target must have base %s now, and download is required",
                current->base, or_null(wanted->base)));
        } else if (downloaded) {
            why = "(Delta/full binary has already been downloaded)";
        } else {
            byte_rule();
        }
    } else if (downloaded) {
        why = "(Delta/full binary has already been downloaded)";
    } else if (current->base) {
        change = true;
        why = take_text(f_asprintf(
            "We were previously downloading for base %s, but target base is now %s, and update is incomplete",
            current->base, or_null(wanted->base)));
    } else {
        byte_rule();
    }
    // Keeping records the stored base as it is. Switching resets the download and saves
    // DownloadBase; the note gets whether that save succeeded. For the primary binary it also
    // saves DeltaBinary, as the delta's URL or as null for the full image.
    if (!change) {
        PKG_LOG(LOG_DEBUG, info, "Not modifying current base selection for %s: %s", b->version, why.c_str());
        setup_note_download_base(b, stored, true);
    } else {
        reset_download(b, why.c_str());
        PKG_LOG(LOG_INFO, info, "Setting delta base download value to %s", or_null(wanted->base));
        setup_note_download_base(
            b, wanted->base,
            nodeagent_node_save_chr_or_null(tree, vpath(b, "/DownloadBase").c_str(), 0, wanted->base, nullptr) == 0);
        if (b->flags & DB_PRIMARY)
            nodeagent_node_save_chr_or_null(tree, state_path(info, "/DeltaBinary").c_str(), 0,
                                            wanted->base ? wanted->url : nullptr, nullptr);
        b->current = wanted;
    }
    // stored is owned here on every path; the download id and length follow whichever description
    // is now current.
    free(stored);
    setup_set_download_id(info, b->current->download_id);
    b->length = b->current->length;
}

}  // namespace

extern "C" {

// Builds this version's entry in version_info, replacing any earlier one; json-c releases the
// replaced value. The file is added only for a finished download outside the UA, length is always
// the full image's, and the delta fields appear only when the current description has a base.
void pui_update_version_info(download_binary *b) {
    update_info *info = b->info;
    const bool downloaded = b->flags & DB_DOWNLOADED;
    json_object *entry = json_object_new_object();
    json_object_object_add(entry, "downloaded", json_object_new_boolean(downloaded));
    if (downloaded && !(b->flags & DB_IN_UA) && b->file)
        json_object_object_add(entry, "file", json_object_new_string(b->file));
    if (b->sha256 && b->sha256->len > 0)
        json_object_object_add(entry, "sha-256", json_object_new_string(b64(b->sha256).c_str()));
    const download_info *cur = b->current;
    const bool delta = cur && cur->base;
    if (delta && cur->sha256)
        json_object_object_add(entry, "delta-sha-256", json_object_new_string(b64(cur->sha256).c_str()));
    if (json_object *manifest = setup_manifest(b))
        json_object_object_add(entry, "manifest", manifest);
    json_object_object_add(entry, "length", json_object_new_int64(static_cast<int64_t>(b->full.length)));
    if (delta)
        json_object_object_add(entry, "delta-length", json_object_new_int64(static_cast<int64_t>(cur->length)));
    if (!info->version_info)
        info->version_info = json_object_new_object();
    if (json_object_object_get_ex(info->version_info, b->version, nullptr))
        PKG_LOG(LOG_DEBUG, info, "Replacing version info for %s", b->version);
    else
        PKG_LOG(LOG_DEBUG, info, "Creating version info for %s", b->version);
    json_object_object_add(info->version_info, b->version, entry);
    // Matching rollback versions get their lowest bit set to downloaded, with the other bits kept.
    // Example: flags 6 become 7 when downloaded.
    for (uint32_t i = 0; i < info->rollback_version_count; ++i)
        if (strcmp(info->rollback_versions[i].version, b->version) == 0)
            info->rollback_versions[i].flags = static_cast<uint8_t>((info->rollback_versions[i].flags & ~1) | downloaded);
}

// Reads the state's Ended flag, 0 when it is missing.
int download_record_ended(const update_info *info) {
    return setup_find_bool_wd(info->tree, node_at::in_state(info, "Ended"), 0);
}

// Returns 0 when the version can go on: it is claimed by the UA, downloaded and still verified, or
// still downloadable. Returns 1, with info->setup_message set, when DownloadDisabled or too many
// verify failures block it. Each path that returns 0 refreshes the version-list entry first.
int prepare_download_one(download_binary *b) {
    nodeagent_tree_t *tree = tree_of(b);
    update_info *info = b->info;
    nodeagent_free_buf(b->sha256);
    b->sha256 = nodeagent_node_find_bin(tree, setup_path(vnode(b, "Sha256")), 0);
    if (setup_find_int_wd(tree, vnode(b, "InUpdateAgent"), 0) != 0) {
        PKG_LOG(LOG_DEBUG, info, "Version %s is claimed by UA", b->version);
        b->flags |= DB_DOWNLOADED | DB_IN_UA;
        pui_update_version_info(b);
        return 0;
    }
    b->resume_length = setup_find_offset_wd(tree, vnode(b, "DownloadLen"), 0);
    int is_downloaded = 0;
    // IsDownloaded changes the flag only when the node exists; otherwise the earlier flag stands.
    if (setup_find_int(tree, vnode(b, "IsDownloaded"), &is_downloaded) == 0)
        b->flags = static_cast<uint8_t>(is_downloaded ? (b->flags | DB_DOWNLOADED) : (b->flags & ~DB_DOWNLOADED));
    ensure_download_file(b);
    load_full(b, b->sha256);  // the same node as b->sha256, read just above
    // The stored base is read once here and handed to the selection below.
    char *stored = setup_download_base(b);
    // Only the primary binary considers the reported base and the stored delta. For other
    // binaries, current and wanted keep their earlier values, or become the full image when unset.
    if (b->flags & DB_PRIMARY) {
        PKG_LOG(LOG_DEBUG, info, "Checking if we want a different binary for reported base %s (version %s)",
                or_null(info->base), b->version);
        // A reported base whose delta isn't usable leaves wanted NULL, so the selection falls back
        // to the full image.
        b->wanted = info->base ? prepare_download_base(b, info->base) : nullptr;
        if (stored) {
            PKG_LOG(LOG_DEBUG, info, "Checking to consider downloaded delta against base %s (version %s)", stored,
                    b->version);
            b->current = prepare_download_base(b, stored);
        }
    }
    if (use_ua_download(tree, info->package, b->version))
        b->flags |= DB_UA_DOWNLOAD;
    select_download_base_read(b, 0, stored);
    // Verification may clear DB_DOWNLOADED, hence the second test; once the record has Ended,
    // verification is skipped.
    if (b->flags & DB_DOWNLOADED) {
        if (!download_record_ended(info))
            verify_existing_binary(b, 0);
        if (b->flags & DB_DOWNLOADED) {
            pui_update_version_info(b);
            return 0;
        }
    }
    // DownloadDisabled only blocks versions not already downloaded, since a finished download
    // returned above.
    if (setup_find_int_wd(tree, vnode(b, "DownloadDisabled"), 0) != 0) {
        free_update_message(info->setup_message);
        info->setup_message = make_update_message(55, b->version);
        PKG_LOG(LOG_ERROR, info, "%s", info->setup_message->text);
        return 1;
    }
    // A MaxVerifyFailures below 1 disables the limit. Example: max 3 with 2 failures goes on; with
    // 3 failures it stops with message 56.
    const int max = setup_config_int(tree, "./DADiz/Config/MaxVerifyFailures", 0);
    const int count = max < 1 ? 0 : setup_find_int_wd(tree, vnode(b, "VerifyFailureCount"), 0);
    if (max < 1 || max > count) {
        pui_update_version_info(b);
        return 0;
    }
    char *last = setup_find_chr(tree, vnode(b, "VerifyFailureMessage"));
    free_update_message(info->setup_message);
    info->setup_message = make_update_message(56, count, max, b->version, or_null(last));
    free(last);
    PKG_LOG(LOG_ERROR, info, "%s", info->setup_message->text);
    return 1;
}

}  // extern "C"
