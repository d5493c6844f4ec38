// The checks around a download (need of a transfer, the re-check of a file on disk, the package's
// result), the marks of a version on disk, and the download reports of an update agent.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/evp.h>

#include "core/json_build.h"
#include "core/util.h"
#include "crypto/nac_cipher.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/qm7_status.h"
#include "runtime/task.h"
#include "session/download_internal.h"
#include "tree/tree.h"

using download::state_path;
using download::tag;
using download::take;
using download::tree_of;
using download::version_path;

// Each error text is an array of its own. update_info.download_error holds the address of one of
// them, so handle_download_update stores the matched constant itself, not a copy of the agent's
// text.
const char DLE_PROMPT[] = "DLE_PROMPT";
const char DLE_POSTPONED[] = "DLE_POSTPONED";
const char DLE_DENIED[] = "DLE_DENIED";
const char DLE_POLICY[] = "DLE_POLICY";
const char DLE_STORE[] = "DLE_STORE";
const char DLE_VERIFY[] = "DLE_VERIFY";
const char DLE_DOWNLOAD[] = "DLE_DOWNLOAD";
const char DLE_AUTH[] = "DLE_AUTH";
const char DLE_CONNECT[] = "DLE_CONNECT";
const char DLE_PREPARE[] = "DLE_PREPARE";

namespace {

// Puts a fixed marker in log lines and messages in place of a missing file, base or package, so a
// NULL never reaches a %s format.
const char *or_null(const char *text) { return text ? text : "<null>"; }

// Base64 text of a digest for the mismatch message. take frees the encoder's buffer and gives ""
// when the encoder returns NULL.
std::string b64(const void *bytes, size_t n) { return take(base64_encode_s(bytes, static_cast<int32_t>(n))); }

// Closes the descriptor on every return of check_existing, including the failure returns after
// open succeeded and those inside full_read, which reads the same descriptor.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0)
            close(fd);
    }
};

// The file's modification time in the ModTime form, or "" when it cannot be taken.
std::string mtime_text(const struct stat &st) { return take(timespec_str(&st.st_mtim)); }

// One verification failure of verify_existing_binary: recorded under reason with the message.
void verify_failed(download_binary *one, const char *reason, update_message_t *message) {
    pui_download_failure(reason, one, message);
}

// Reads the whole file, counting its size and hashing it when a digest is expected. 0, or 1 after
// recording the failure.
int full_read(download_binary *one, int fd, uint64_t *size) {
    // The digest is compared only when the chosen binary carries one. Without one the loop still
    // runs to count the bytes, so a changed file is judged on its length alone.
    const download_info *cur = one->current;
    const bool hashing = cur && cur->sha256;
    EVP_MD_CTX *md = hashing ? EVP_MD_CTX_new() : nullptr;
    // A context that cannot be made or initialised counts as a verification failure, just as a
    // mismatch would.
    if (hashing && (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)) {
        EVP_MD_CTX_free(md);
        char *text = f_asprintf_with_ssl("SHA256_Init() failed");
        verify_failed(one, "verify_existing_binary():1149", make_update_message(50, one->file, text));
        free(text);
        return 1;
    }
    // One 16 KiB buffer per thread, reused on every call instead of being placed on the stack;
    // each thread has its own copy.
    static thread_local unsigned char piece[16384];
    *size = 0;
    for (;;) {
        // Reads from the descriptor's current offset. check_existing passes a freshly opened
        // descriptor (fstat does not move it), so the file is counted from byte 0.
        ssize_t got = read(fd, piece, sizeof piece);
        // An interrupted read is retried; any other read error ends the check with its errno
        // recorded in the message.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err = errno;
            EVP_MD_CTX_free(md);
            verify_failed(one, "verify_existing_binary():1133", make_update_message(49, one->file, "read", err, strerror(err)));
            return 1;
        }
        if (got == 0)
            break;
        *size += static_cast<uint64_t>(got);
        if (md)
            EVP_DigestUpdate(md, piece, static_cast<size_t>(got));
    }
    if (!md)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const int ok = EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    if (ok != 1) {
        char *text = f_asprintf_with_ssl("SHA256_Final() failed");
        verify_failed(one, "verify_existing_binary():1149", make_update_message(50, one->file, text));
        free(text);
        return 1;
    }
    // Both the length and the bytes must match. A digest of another length, for example 20 bytes
    // against SHA-256's 32, fails without a content comparison. The message shows the expected and
    // actual digests in base64.
    if (n != cur->sha256->len || memcmp(digest, cur->sha256->data, n) != 0) {
        verify_failed(one, "verify_existing_binary():1158",
                      make_update_message(51, one->file, b64(cur->sha256->data, cur->sha256->len).c_str(),
                                          b64(digest, n).c_str()));
        return 1;
    }
    return 0;
}

// 0 when the file still is what was downloaded, else 1 after recording why.
int check_existing(download_binary *one, int full) {
    nodeagent_tree_t *tree = tree_of(one);
    fd_closer f;
    // With O_NOFOLLOW, open fails when the path is a symbolic link, so a link in place of the file
    // fails the check. A version with no file name is recorded as ENOENT.
    f.fd = one->file ? open(one->file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (f.fd < 0) {
        const int err = one->file ? errno : ENOENT;
        verify_failed(one, "verify_existing_binary():1112", make_update_message(49, or_null(one->file), "open", err, strerror(err)));
        return 1;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        const int err = errno;
        verify_failed(one, "verify_existing_binary():1168", make_update_message(49, one->file, "fstat", err, strerror(err)));
        return 1;
    }
    // Without a full read the size is the one fstat reports; full_read may replace it below.
    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool read_whole = false;
    // The content is read only when full is set and the stored ModTime differs from the file's
    // time. A missing ModTime node reads as "", so it differs from any time the file yields.
    if (full) {
        std::string stored = take(nodeagent_node_find_chr(tree, version_path(one, "/ModTime").c_str(), 0));
        std::string current = mtime_text(st);
        if (stored != current) {
            NA_LOG(LOG_ERROR, tree, "File %s failed mtime check, stored: %s, current: %s", one->file, stored.c_str(),
                   current.c_str());
            DL_DEBUG(tree, "%s Doing full binary verification for %s", tag(one->info).c_str(), one->file);
            if (full_read(one, f.fd, &size) != 0)
                return 1;
            read_whole = true;
        }
    }
    // Without a chosen binary there is nothing to compare with: the file cannot be trusted.
    const uint64_t expected = one->current ? one->current->length : 0;
    // Example: a chosen length of 1048576 and a file of 1048000 bytes fails, and both sizes go
    // into the message. With full 0, this size test is the whole check.
    if (!one->current || size != expected) {
        verify_failed(one, "verify_existing_binary():1177",
                      make_update_message(52, one->file, static_cast<long long>(size), static_cast<long long>(expected)));
        return 1;
    }
    // After a whole read passes, the current modification time is stored, so the next full check
    // of an unchanged file skips the read.
    if (read_whole)
        get_mtime(one);
    DL_DEBUG(tree, "Binary for %s (ver %s) is already downloaded", or_null(one->info ? one->info->package : nullptr),
             one->version);
    return 0;
}

// Sums of the byte counts of a package's versions; counted() chooses the versions.
struct byte_sums {
    // total sums each counted version's length; downloaded sums what is on disk or reported;
    // expected sums the chosen binaries' lengths; counted is how many versions passed the filter.
    int64_t total = 0, downloaded = 0, expected = 0;
    int counted = 0;
};

// A version adds to downloaded, in this order of preference: its received bytes when nonzero;
// else, when marked downloaded, its chosen binary's length (0 without one); else its
// resume_length. Example: received 0, DB_DOWNLOADED and a current length of 500 add 500. Null
// entries are skipped.
template <class F> byte_sums sum_versions(const update_info *info, F counted) {
    byte_sums s;
    for (int32_t i = 0; i < info->binary_count; ++i) {
        const download_binary *one = info->binaries[i];
        if (!one || !counted(one))
            continue;
        ++s.counted;
        s.total += static_cast<int64_t>(one->length);
        if (one->received)
            s.downloaded += static_cast<int64_t>(one->received);
        else if (one->flags & DB_DOWNLOADED)
            s.downloaded += one->current ? static_cast<int64_t>(one->current->length) : 0;
        else
            s.downloaded += one->resume_length;
        if (one->current)
            s.expected += static_cast<int64_t>(one->current->length);
    }
    return s;
}

json_object *other_package(package_context *p) {
    const update_info &oi = p->info;
    // Only versions still to be fetched are summed, meaning those neither downloaded nor claimed
    // by the update agent. With none of them, no-download is true and all three sums are 0.
    byte_sums s = sum_versions(&oi, [](const download_binary *one) { return !(one->flags & (DB_DOWNLOADED | DB_IN_UA)); });
    json_object *pkg = json_object_new_object();
    // Adding a NULL value stores JSON null under the key, so a missing type, version or campaign
    // still appears as a null member.
    json_object_object_add(pkg, "type", oi.type ? json_object_new_string(oi.type) : nullptr);
    // The package context's name is preferred over the package field of its info, with "" when
    // both are missing.
    json_object_object_add(pkg, "name", json_object_new_string(p->name ? p->name : (oi.package ? oi.package : "")));
    json_object_object_add(pkg, "version", oi.target_version ? json_object_new_string(oi.target_version) : nullptr);
    json_object_object_add(pkg, "campaign-id", oi.campaign ? json_object_new_string(oi.campaign) : nullptr);
    json_object_object_add(pkg, "no-download", json_object_new_boolean(s.counted == 0));
    json_object *e = json_object_new_object();
    json_object_object_add(e, "package", pkg);
    json_object_object_add(e, "total-bytes", json_object_new_int64(s.total));
    json_object_object_add(e, "downloaded-bytes", json_object_new_int64(s.downloaded));
    json_object_object_add(e, "expected-bytes", json_object_new_int64(s.expected));
    return e;
}

// The codes an update agent may report. Any other error text in a report falls back to
// DLE_DOWNLOAD.
const char *const kAgentErrors[] = {DLE_PREPARE, DLE_CONNECT, DLE_AUTH,   DLE_DOWNLOAD, DLE_VERIFY,
                                    DLE_POLICY,  DLE_DENIED,  DLE_POSTPONED, DLE_PROMPT};

// Returns the first version whose name equals the text, skipping versions without a name. Returns
// NULL when none matches; handle_download_update then logs the report and ignores it.
download_binary *find_version(update_info *info, const char *version) {
    for (int32_t i = 0; i < info->binary_count; ++i)
        if (info->binaries[i] && info->binaries[i]->version && strcmp(info->binaries[i]->version, version) == 0)
            return info->binaries[i];
    return nullptr;
}

// A non-negative integer member, or false.
bool count_member(json_object *obj, const char *name, uint64_t *out) {
    // Only a JSON integer is accepted. A string or a double holding a number, or a negative value,
    // leaves the output untouched, so the version keeps its previous count.
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, name, &v) || !json_object_is_type(v, json_type_int))
        return false;
    const int64_t n = json_object_get_int64(v);
    if (n < 0)
        return false;
    *out = static_cast<uint64_t>(n);
    return true;
}

}  // namespace

extern "C" {

// Names used in log lines. A state outside the four known ones gives a fixed marker rather than
// NULL.
const char *sdr_name(int state) {
    switch (state) {
    case SDR_UNCHECK: return "SDR_UNCHECK";
    case SDR_OK: return "SDR_OK";
    case SDR_ERR: return "SDR_ERR";
    case SDR_EXT: return "SDR_EXT";
    default: return "SDR:<unknown>";
    }
}

// Same scheme as sdr_name, for the QPC states.
const char *qpc_name(int state) {
    switch (state) {
    case QPC_UNSET: return "QPC_UNSET";
    case QPC_OK: return "QPC_OK";
    case QPC_DND: return "QPC_DND";
    case QPC_FAILED: return "QPC_FAILED";
    default: return "QPC:<unknown>";
    }
}

// The node is written first, and the in-memory record is then changed either way. The return value
// comes only from the node save, so it tells whether the stored IsDownloaded changed, not whether
// the flags did.
int save_downloaded(download_binary *one, int downloaded) {
    nodeagent_tree_t *tree = tree_of(one);
    NA_LOG(LOG_INFO, tree, "%s Marking version %s as%s downloaded", tag(one->info).c_str(), one->version,
           downloaded ? "" : " NOT");
    int changed = 0;
    nodeagent_node_save_int(tree, version_path(one, "/IsDownloaded").c_str(), 0, downloaded ? 1 : 0, &changed);
    if (downloaded) {
        one->flags |= DB_DOWNLOADED;
        one->status = SDR_OK;
        // A downloaded version counts all its bytes as received, which is then what sum_versions
        // reports for it.
        one->received = one->length;
    } else {
        one->flags &= static_cast<uint8_t>(~DB_DOWNLOADED);
        // An unmarked version is left in SDR_EXT, which check_download_results treats as pending,
        // not failed.
        one->status = SDR_EXT;
    }
    return changed;
}

void get_mtime(download_binary *one) {
    nodeagent_tree_t *tree = tree_of(one);
    const std::string node = version_path(one, "/ModTime");
    struct stat st {};
    // On a missing file name, a failed stat or a failed save, the node is removed. A later full
    // check then finds no stored time and reads the whole file.
    if (!one->file || stat(one->file, &st) != 0) {
        const int err = one->file ? errno : ENOENT;
        NA_LOG(LOG_ERROR, tree, "stat(%s) - %s (%d)", or_null(one->file), strerror(err), err);
        nodeagent_node_remove_by_path(tree, node.c_str(), 0, nullptr);
        return;
    }
    if (nodeagent_node_save_chr(tree, node.c_str(), 0, mtime_text(st).c_str(), nullptr) != 0)
        nodeagent_node_remove_by_path(tree, node.c_str(), 0, nullptr);
}

void report_verification_failure(download_binary *one) {
    nodeagent_tree_t *tree = tree_of(one);
    const std::string count_node = version_path(one, "/VerifyFailureCount");
    // The count is kept in the tree, so it persists from one check to the next. A missing node
    // reads as 0, which makes the first failure count 1.
    int count = nodeagent_node_find_int_wd(tree, count_node.c_str(), 0, 0) + 1;
    nodeagent_node_save_int(tree, count_node.c_str(), 0, count, nullptr);
    const char *last = one->info ? one->info->report.message : nullptr;
    NA_LOG(LOG_INFO, tree, "%s Reporting verification error for %s, new count: %d, last error: %s",
           tag(one->info).c_str(), one->version, count, or_null(last));
    // A missing, zero or negative maximum never disables the version. With a maximum of 3, the
    // third failure sets DB_DISABLED, which download_pre_check then turns into SDR_ERR.
    const int max = nodeagent_node_find_int_wd(tree, "./DADiz/Config/MaxVerifyFailures", 0, 0);
    NA_LOG(LOG_INFO, tree, "Max verification error count:%d", max);
    if (max > 0 && count >= max)
        one->flags |= DB_DISABLED;
    // The package report's last message is stored beside the count, or "" when there is none.
    nodeagent_node_save_chr(tree, version_path(one, "/VerifyFailureMessage").c_str(), 0, last ? last : "", nullptr);
}

void verify_existing_binary(download_binary *one, int full) {
    // Set on every call, including calls whose check passes and calls skipped for update-agent
    // downloads.
    if (one->info)
        one->info->download_error = DLE_VERIFY;
    nodeagent_tree_t *tree = tree_of(one);
    // A file the update agent downloads itself is never checked here.
    if (one->flags & DB_UA_DOWNLOAD) {
        NA_LOG(LOG_INFO, tree, "%s Not doing binary verification for %s, uses UA download", tag(one->info).c_str(),
               one->version);
        return;
    }
    if (check_existing(one, full) == 0)
        return;
    NA_LOG(LOG_ERROR, tree, "%s Previously downloaded file %s failed verification", tag(one->info).c_str(),
           or_null(one->file));
    report_verification_failure(one);
    // A failed check is counted first, which may disable the version, and only then is the
    // download reset with the reason text.
    reset_download(one, "Could not verify previously downloaded binary");
}

int download_pre_check(download_binary *one, int quiet) {
    nodeagent_tree_t *tree = tree_of(one);
    update_info *info = one->info;
    // A version claimed by the update agent is accepted without selecting a base or checking any
    // file.
    if (one->flags & DB_IN_UA) {
        DL_DEBUG(tree, "%s Version %s binary is claimed by UA", tag(info).c_str(), one->version);
        one->status = SDR_OK;
        return 1;
    }
    // The base is selected before the tests below, all of which read one->current.
    select_download_base(one, 1);
    if (one->flags & DB_DOWNLOADED) {
        // A full check: the content is read again when the modification time changed. The flag is
        // tested again afterwards, because a failed check ends in reset_download.
        verify_existing_binary(one, 1);
        if (one->flags & DB_DOWNLOADED) {
            DL_DEBUG(tree, "%s Binary %s is considered downloaded", tag(info).c_str(), or_null(one->file));
            one->status = SDR_OK;
            return 1;
        }
    }
    // Also reached by a downloaded version whose failed re-check just pushed its failure count to
    // the limit.
    if (one->flags & DB_DISABLED) {
        one->status = SDR_ERR;
        if (!quiet) {
            pui_failure("disabled download", info, make_update_message(55, one->version));
            info->download_error = DLE_VERIFY;
            declare_finished_update(info->pkg_ctx, 0, 1, "Download prohibited");
        }
        return 1;
    }
    // The only path that returns 0: a chosen binary marked usable. The status is left unchanged,
    // which is SDR_UNCHECK when called from download_pre_check_package.
    if (one->current && (one->current->flags & DI_USABLE))
        return 0;
    one->status = SDR_ERR;
    if (!quiet) {
        const char *base = one->current ? one->current->base : nullptr;
        update_message_t *message = make_update_message(41, one->version, or_null(base));
        // Until the package's query limit is reached, the problem is recorded as a status and the
        // update is finished with 0 as its third argument. After the limit, it is recorded as a
        // failure and finished with 1.
        if (!query_package_limit_reached(info->pkg_ctx)) {
            pui_status("no usable binaries", info, 252, -1, message);
            declare_finished_update(info->pkg_ctx, 0, 0, "no usable binaries");
        } else {
            pui_failure("usable binary check", info, message);
            declare_finished_update(info->pkg_ctx, 0, 1, "no usable binaries (giving up)");
        }
    }
    return 1;
}

int download_pre_check_package(package_context *package) {
    update_info *info = &package->info;
    if (!(info->flags & UI_DOWNLOAD_SET_UP))
        return 1;
    // All versions are reset before any is checked, so states left from an earlier pass do not
    // count. The loop stops at the first SDR_ERR, leaving later versions SDR_UNCHECK and
    // unchecked.
    for (int32_t i = 0; i < info->binary_count; ++i)
        info->binaries[i]->status = SDR_UNCHECK;
    for (int32_t i = 0; i < info->binary_count; ++i) {
        download_pre_check(info->binaries[i], 0);
        if (info->binaries[i]->status == SDR_ERR)
            return 1;
    }
    return 0;
}

int check_download_results(update_info *info, int final) {
    nodeagent_tree_t *tree = info->tree;
    bool failed = false, pending = false;
    for (int32_t i = 0; i < info->binary_count; ++i) {
        download_binary *one = info->binaries[i];
        // An SDR_ERR anywhere marks the package failed; SDR_EXT or SDR_UNCHECK marks it pending.
        // Either one blocks completion.
        switch (one->status) {
        case SDR_ERR: failed = true; break;
        case SDR_EXT:
        case SDR_UNCHECK: pending = true; break;
        case SDR_OK: {
            // A verified version also needs its manifest saved. An existing ManifestJson node
            // means it already is; otherwise a stored ManifestXml is saved now, and a failed save
            // turns the version into an error. With neither node, nothing is done.
            nodeagent_node_t *manifest = nodeagent_node_find(tree, version_path(one, "/ManifestJson").c_str(), 0);
            if (manifest) {
                nodeagent_node_free(manifest);
                break;
            }
            char *xml = nodeagent_node_find_chr(tree, version_path(one, "/ManifestXml").c_str(), 0);
            const int rc = xml ? save_manifest(one, xml) : 0;
            free(xml);
            if (rc != 0) {
                one->status = SDR_ERR;
                info->download_error = DLE_VERIFY;
                failed = true;
            }
            break;
        }
        // Any other status value is recorded as a failure, with the value and the version in the
        // message.
        default:
            pui_download_failure("download status", one, make_update_message(57, one->status, one->version));
            one->status = SDR_ERR;
            info->download_error = DLE_VERIFY;
            failed = true;
        }
    }
    if (!failed && !pending) {
        if (final) {
            const int s = info->state;
            // The completion status is recorded only when the package's state is none of these
            // five values.
            if (s != 40 && s != 50 && s != 60 && s != 70 && s != 90)
                pui_status("download completed", info, 252, 40, nullptr);
            NA_LOG(LOG_INFO, tree, "%s Download successful", tag(info).c_str());
        }
        // The flag is only ever set here, never cleared. A package completed by an earlier call
        // therefore keeps returning 0 even when a later call finds a failure.
        info->flags |= UI_DOWNLOADS_COMPLETE;
    }
    const bool complete = (info->flags & UI_DOWNLOADS_COMPLETE) != 0;
    // The closing report is sent only with final set, and only when the package is complete or
    // failed; a package that is merely pending sends none. A failure takes precedence: the stage
    // is DS_FAILED and carries the package's download error.
    if (final && (complete || failed))
        send_download_report(info, nullptr, failed ? DS_FAILED : DS_TIME_DELAY, failed ? info->download_error : nullptr);
    if (final && failed && !complete)
        NA_LOG(LOG_ERROR, tree, "%s Download finished incomplete, alert:%u, state:%d, err:%s", tag(info).c_str(),
               static_cast<unsigned>(info->alert), info->state, or_null(info->report.message));
    return complete ? 0 : 1;
}

// The version starts as set by init_update_ctl_msg and is replaced only when a version is given.
void send_download_report(update_info *info, const char *version, const char *stage, const char *error) {
    ctl_msg m;
    init_update_ctl_msg(info, &m, CTL_DOWNLOAD_REPORT);
    if (version) {
        free(m.version);
        m.version = f_strdup(version);
    }
    m.download_stage = f_strdup(stage);
    m.download_error = f_strdup(error);
    // The package's own sums cover every version, unlike other_package, which leaves out versions
    // that are downloaded or claimed by the agent.
    const byte_sums own = sum_versions(info, [](const download_binary *) { return true; });
    m.total_bytes = own.total;
    m.downloaded_bytes = own.downloaded;
    m.expected_bytes = own.expected;
    campaign_context *group = info->pkg_ctx ? info->pkg_ctx->c_campaign : nullptr;
    // Each other member of the package's campaign adds one entry, and the array is created with
    // the first entry. Without a campaign or other members, others stays unset.
    for (package_context *p = group ? group->members : nullptr; p;
         p = static_cast<package_context *>(p->hh_members.next)) {
        if (p == info->pkg_ctx)
            continue;
        if (!m.others)
            m.others = json_object_new_array();
        json_object_array_add(m.others, other_package(p));
    }
    send_ctl_msg_nowait(&m);
}

void handle_download_update(package_context *package, const qm7_status *status, int final) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    for (int32_t i = 0; i < info->binary_count; ++i)
        info->binaries[i]->status = SDR_UNCHECK;
    json_object *reports = status ? status->download_reports : nullptr;
    if (reports && json_object_is_type(reports, json_type_object)) {
        // Keys are version names. Each report sets that version's state: SDR_ERR when an error
        // member is present, otherwise SDR_EXT, including when the report is not an object.
        json_object_object_foreach(reports, version, report) {
            download_binary *one = find_version(info, version);
            if (!one) {
                NA_LOG(LOG_ERROR, tree, "%s Download report for unknown version %s", tag(info).c_str(), version);
                continue;
            }
            if (!json_object_is_type(report, json_type_object)) {
                one->status = SDR_EXT;
                continue;
            }
            // Byte counts are taken only when valid; otherwise the previous values stay.
            count_member(report, "downloaded-bytes", &one->received);
            count_member(report, "total-bytes", &one->length);
            json_object *v = nullptr;
            if (json_object_object_get_ex(report, "completed-download", &v) && json_object_is_type(v, json_type_boolean)) {
                const int done = json_object_get_boolean(v);
                // A completed report always requests an update task. A revoked one requests it
                // only when IsDownloaded actually changed.
                if (save_downloaded(one, done))
                    request_update_task(tree, 0, 0, done ? "download completed" : "download revoked");
                else if (done)
                    request_update_task(tree, 0, 0, "download completed");
            }
            json_object *err = nullptr;
            if (json_object_object_get_ex(report, "error", &err) && err) {
                const char *text = json_object_get_string(err);
                // A code holding a NUL is no known code, though its text up to the NUL may be one.
                const char *whole = json_whole_text(err);
                const char *code = nullptr;
                // Each known code is compared, and the constant itself is kept, so download_error
                // points at one of the DLE_ arrays.
                for (const char *known : kAgentErrors)
                    if (whole && strcmp(whole, known) == 0)
                        code = known;
                if (!code) {
                    NA_LOG(LOG_ERROR, tree, "%s Unknown error code %s received, using DLE_DOWNLOAD", tag(info).c_str(),
                           or_null(text));
                    code = DLE_DOWNLOAD;
                }
                info->download_error = code;
                json_object *nd = nullptr;
                // With no-download true, the version is disabled both in the tree and in memory,
                // so later pre-checks turn it into SDR_ERR.
                if (json_object_object_get_ex(report, "no-download", &nd) && json_object_is_type(nd, json_type_boolean) &&
                    json_object_get_boolean(nd)) {
                    nodeagent_node_save_bool(tree, version_path(one, "/DownloadDisabled").c_str(), 0, 1, nullptr);
                    one->flags |= DB_DISABLED;
                }
                one->status = SDR_ERR;
            } else {
                one->status = SDR_EXT;
            }
        }
    }
    // Versions that no report mentioned go through the normal pre-check, with failures recorded.
    // Once the download is set up, the package's result is then computed.
    for (int32_t i = 0; i < info->binary_count; ++i)
        if (info->binaries[i]->status == SDR_UNCHECK)
            download_pre_check(info->binaries[i], 0);
    if (info->flags & UI_DOWNLOAD_SET_UP)
        check_download_results(info, final);
}

}  // extern "C"
