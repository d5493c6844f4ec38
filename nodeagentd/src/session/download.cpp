// The download engine: one package's versions, one transfer each, with consent, policies, resume,
// decryption and the checks of what arrived.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include "core/options.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "crypto/nac_cipher.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/task.h"
#include "session/download_internal.h"
#include "tree/tree.h"

using download::request;
using download::state_path;
using download::tag;
using download::take;
using download::tree_of;
using download::version_path;

namespace {

const char *or_null(const char *text) { return text ? text : "<null>"; }

download_binary *version_of(http_input *input) { return static_cast<download_binary *>(input->caller_ctx); }

bool ok_status(int code) { return code == 200 || code == 206; }

// Least time between two DownloadLen saves inside a transfer.
constexpr uint64_t kLengthSaveMs = 1000;

// A version without a known length may still fill at most this much of the temporary directory's
// file system (./DADiz/Config/MaxDownloadLength): the largest binary a transfer counts.
constexpr int64_t kDefaultMaxDownloadLength = INT32_MAX;

// The most bytes the version's file may hold: the chosen binary's length when known (the content is
// decrypted in counter mode, which adds no byte), else the setting.
uint64_t file_bound(const download_binary *one) {
    if (one->current && one->current->length)
        return one->current->length;
    const int64_t max = nodeagent_node_find_int64_wd(tree_of(one), "./DADiz/Config/MaxDownloadLength", 0,
                                                     kDefaultMaxDownloadLength);
    return static_cast<uint64_t>(max > 0 ? max : kDefaultMaxDownloadLength);
}

// The version's progress over the package, in percent, or -1 without a known total.
int package_progress(const update_info *info) {
    uint64_t total = 0, done = 0;
    for (int32_t i = 0; i < info->binary_count; ++i) {
        const download_binary *one = info->binaries[i];
        total += one->length;
        if (one->received)
            done += one->received;
        else if (one->flags & DB_DOWNLOADED)
            done += one->current ? one->current->length : 0;
        else
            done += static_cast<uint64_t>(one->resume_length > 0 ? one->resume_length : 0);
    }
    if (!total)
        return -1;
    // 128-bit product: done × 100 overflows 64 bits only past 160 PiB, but costs nothing to avoid.
    return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

// A download file must lie directly in the tree's temporary directory: a path from the tree that
// points elsewhere is refused as if it could not be opened.
bool inside_temp_dir(nodeagent_tree_t *tree, const char *path) {
    std::string dir = take(tree_temp_dir(tree));
    const size_t n = dir.size();
    if (!path || strncmp(path, dir.c_str(), n) != 0 || path[n] != '/')
        return false;
    const char *name = path + n + 1;
    return *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Step 11: the version's cipher. 0, or 1 after recording the failure.
int init_encryption(download_binary *one) {
    nodeagent_tree_t *tree = tree_of(one);
    nac_cipher_free(one->cipher);
    one->cipher = nullptr;
    std::string method = take(nodeagent_node_find_chr(tree, version_path(one, "/EncryptionMethod").c_str(), 0));
    DL_DEBUG(tree, "Will be decrypting using method %s", method.empty() ? "<null>" : method.c_str());
    if (method.empty())
        return 0;
    nodeagent_buf_t *key = nodeagent_node_find_bin(tree, version_path(one, "/EncryptionKey").c_str(), 0);
    if (!key || key->len == 0) {
        nodeagent_free_buf(key);
        pui_download_failure("key check", one, make_update_message(53));
        return 1;
    }
    update_message_t *message = nullptr;
    const int rc = nac_cipher_new(method.c_str(), key, &one->cipher, &message);
    explicit_bzero(key->data, key->len);
    nodeagent_free_buf(key);
    if (rc != 0) {
        pui_download_failure("cipher check", one, message);
        return 1;
    }
    free_update_message(message);
    return 0;
}

// Only an answer that brings the binary is progress: an error status gets its one report after the
// exchange.
void on_download_status(http_input *input, int code) {
    if (code < 200 || code > 299)
        return;
    version_of(input)->flags |= DB_GOT_2XX;
    report_download_progress(input, 0);
}

// A content-encoded body: its ranges and lengths count encoded bytes, while the file holds decoded ones.
bool encoded_body(http_input *input) {
    nodeagent_http_header *h = nullptr;
    if (nodeagent_http_header_get(input->http->response_headers, "content-encoding", &h) != 0)
        return false;
    bool encoded = false;
    do {
        const char *v = nullptr;
        if (nodeagent_http_header_value(h, &v) == 0 && (!v || strcasecmp(v, "identity") != 0))
            encoded = true;
    } while (nodeagent_http_header_next_value(h) == 0);
    nodeagent_http_header_release(h);
    return encoded;
}

// A 206 answer continues the partial file only with the ETag sent in If-Range, from the offset asked,
// and in the file's own bytes.
bool continues_file(const http_input *input, const download_binary *one, const download::request *req) {
    return !req->encoded && input->received_etag && one->stored_etag &&
           strcmp(input->received_etag, one->stored_etag) == 0 &&
           input->resume_from == static_cast<uint64_t>(req->start_length);
}

// Gives the partial file up before anything of an answer from 0 is kept: DownloadLen := 0, then the
// file cut. Only then may a new ETag be saved, so that a kill at any point never leaves the old file's
// length beside the new file's ETag (a resume would splice the two). False when the length stays.
bool give_up_partial_file(http_input *input) {
    download_binary *one = version_of(input);
    request *req = download::request_of(input);
    nodeagent_tree_t *tree = tree_of(one);
    const std::string length = version_path(one, "/DownloadLen");
    int64_t stored = 0;
    if (nodeagent_node_find_int64_ck(tree, NODEAGENT_NODE_SIGNED, length.c_str(), 0, &stored) == 0 && stored != 0) {
        if (nodeagent_node_save_int64_ck(tree, NODEAGENT_NODE_SIGNED, length.c_str(), 0, 0, nullptr) != 0)
            return false;
        req->saved_length = 0;
    }
    download::crash_point("length-dropped");
    // Should the cut fail here, the HTTP layer tries again before the first data and reports it.
    if (input->target_how == HTTP_TARGET_FILE && input->target.file.open && ftruncate(input->target.file.fd, 0) == 0 &&
        lseek(input->target.file.fd, 0, SEEK_SET) == 0)
        input->file_positioned = 1;
    download::crash_point("file-cut");
    return true;
}

// Runs once, before the first body data is stored (and may refuse the answer before it is).
void on_download_headers(http_input *input) {
    download_binary *one = version_of(input);
    request *req = download::request_of(input);
    nodeagent_tree_t *tree = tree_of(one);
    if (!ok_status(input->http_code))
        return;
    req->checked = true;
    req->encoded = encoded_body(input);
    if (req->start_length > 0 && input->http_code == 206) {
        if (!continues_file(input, one, req)) {
            // Bytes of another file, or counted in other units: nothing of them is stored.
            req->restart = true;
            input->break_requested = 1;
            return;
        }
        req->resumable = true;
    } else {
        // The answer writes the file from its start. An encoded body is decoded into it, but a range
        // of it would count encoded bytes: it leaves no resume point.
        req->resumable = give_up_partial_file(input) && !req->encoded && input->received_etag;
    }
    const std::string etag = version_path(one, "/ETag");
    if (req->resumable) {
        nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, etag.c_str(), 0, input->received_etag, nullptr);
        download::crash_point("etag-saved");
    } else {
        nodeagent_node_remove_by_path(tree, etag.c_str(), 0, nullptr);
    }
    // The lengths of an encoded answer count its encoded bytes: the binary's own length stays.
    if (req->encoded)
        return;
    if (input->total_size)
        one->length = input->total_size;
    else if (input->content_length)
        one->length = input->content_length;
}

void on_download_data(http_input *input) {
    download_binary *one = version_of(input);
    nodeagent_tree_t *tree = tree_of(one);
    report_download_progress(input, 1);
    if (tree_flag_test_and_clear(tree, TREE_DOWNLOAD_ABORT_REQUESTED)) {
        tree_flag_set(tree, TREE_DOWNLOAD_WAITING_CONNECTION);
        input->break_requested = 1;
    }
    // DownloadLen may trail the synced bytes: a resume cuts the file back to it, so a shorter value
    // costs only bytes fetched twice, while a signed node save per synced block costs more than the
    // block itself. It is saved at most once a second (and always at the end of the exchange); the
    // first saves of an exchange go at once, until one past the resume offset is recorded, so that a
    // kill soon after the start loses little.
    const request *req = download::request_of(input);
    if (req->saved_length <= req->start_length || timer_millis() - req->length_saved_ms >= kLengthSaveMs)
        update_downloaded_length(input);
}

// Steps 12 to 31 of one version's attempt, from the request to the checks; the caller runs the finish.
struct attempt {
    download_binary *one;
    request req{};
    bool verification_failed = false;
};

// Time-outs of the request; offset is the resume offset (0 without range).
void set_timeouts(attempt &a, uint64_t offset, bool ranged) {
    nodeagent_tree_t *tree = tree_of(a.one);
    http_input &in = a.req.input;
    in.connect_timeout_ms = static_cast<uint64_t>(get_network_timeout(tree, "./DADiz/Config/DownloadConnectTimeout", 5000));
    in.read_timeout_ms = static_cast<uint64_t>(get_network_timeout(tree, "./DADiz/Config/DownloadReadTimeout", 5000));
    in.first_byte_timeout_ms = in.read_timeout_ms;
    if (in.read_timeout_ms && ranged) {
        const int64_t skip = nodeagent_node_find_int64_wd(tree, "./DADiz/Config/DownloadSkipTimeout", 0, 50);
        in.first_byte_timeout_ms += static_cast<uint64_t>(skip) * (offset / 1048576u);
    }
    DL_DEBUG(tree, "Timeouts set: connect:%llu, read:%llu, first byte:%llu",
             static_cast<unsigned long long>(in.connect_timeout_ms), static_cast<unsigned long long>(in.read_timeout_ms),
             static_cast<unsigned long long>(in.first_byte_timeout_ms));
}

// 0 when the content is good; otherwise 1 after recording why.
int check_content(attempt &a) {
    download_binary *one = a.one;
    update_info *info = one->info;
    nodeagent_tree_t *tree = tree_of(one);
    const download_info *cur = one->current;
    if (cur->sha256 || one->cipher) {
        uint8_t digest[32] = {};
        int io_failed = 0;
        update_message_t *message = nullptr;
        const int64_t expected = cur->length ? static_cast<int64_t>(cur->length) : -1;
        if (nac_cipher_decrypt_file(one->cipher, digest, one->file, expected, &io_failed, &message) != 0) {
            if (io_failed)
                info->download_error = DLE_STORE;
            pui_download_failure("crypto failure", one, message);
            return 1;
        }
        free_update_message(message);
        if (cur->sha256 && (cur->sha256->len != sizeof digest || memcmp(cur->sha256->data, digest, sizeof digest) != 0)) {
            std::string want = take(base64_encode_s(cur->sha256->data, static_cast<int32_t>(cur->sha256->len)));
            std::string got = take(base64_encode_s(digest, sizeof digest));
            pui_download_failure("sha check", one, make_update_message(51, one->file, want.c_str(), got.c_str()));
            return 1;
        }
    }
    DL_DEBUG(tree, "SHA check OK (or no hash)");
    return verify_zip(one) != 0 ? 1 : 0;
}

void close_target(http_input &in) {
    if (in.target_how == HTTP_TARGET_FILE && in.target.file.open) {
        close(in.target.file.fd);
        in.target.file.open = 0;
    }
}

// One exchange of the attempt; offset is the range asked (ranged), 0 without.
void exchange(attempt &a, uint64_t offset, bool ranged) {
    download_binary *one = a.one;
    nodeagent_tree_t *tree = tree_of(one);
    http_input &in = a.req.input;
    if (request_broken_dl && !ranged) {
        DL_DEBUG(tree, "Requesting download to be broken");
        nodeagent_http_header_add(in.http->request_headers, "x-m7-break-download", "yes");
        in.http->read_timeout_ms = 3000;
    }
    set_timeouts(a, offset, ranged);
    in.body_size = -1;
    send_download_report(one->info, one->version, DS_CONNECT, nullptr);
    tree_flag_clear(tree, TREE_DOWNLOAD_ABORT_REQUESTED);
    a.req.in_transfer = true;
    const int rc = exec_http(&in, nullptr);
    a.req.in_transfer = false;
    if (rc != 0) {
        DL_DEBUG(tree, "HTTP operation failed");
        one->flags |= DB_TRANSFER_FAILED;
    }
}

// Whether the answer to the range asked cannot continue the file. One whose body never came was not
// judged by the headers hook (a range of an encoded body that cannot be decoded ends before its first
// data): it is judged here.
bool cannot_continue(attempt &a, bool ranged) {
    request &req = a.req;
    http_input &in = req.input;
    if (req.checked || !ranged || in.http_code != 206)
        return req.restart;
    req.encoded = encoded_body(&in);
    return !continues_file(&in, a.one, &req);
}

// The range answer came from another file, or counted other bytes: the resume data is given up and the
// whole file asked for at once. The server's file changed, not what it holds: no verification failure.
void start_again(attempt &a) {
    download_binary *one = a.one;
    http_input &in = a.req.input;
    give_up_partial_file(&in);
    nodeagent_node_remove_by_path(tree_of(one), version_path(one, "/ETag").c_str(), 0, nullptr);
    nodeagent_http_header_remove(in.http->request_headers, "range");
    nodeagent_http_header_remove(in.http->request_headers, "if-range");
    in.resume_from = in.total_size = 0;
    in.synced_bytes = 0;
    in.break_requested = 0;
    free(in.store_error);
    in.store_error = nullptr;
    in.http->range_error = 0;
    one->flags &= static_cast<uint8_t>(~(DB_TRANSFER_FAILED | DB_GOT_2XX));
    one->received = 0;
    request &req = a.req;
    req.checked = req.encoded = req.resumable = req.restart = false;
    req.start_length = 0;
}

void transfer(attempt &a) {
    download_binary *one = a.one;
    update_info *info = one->info;
    nodeagent_tree_t *tree = info->tree;
    const std::string t = tag(info);
    http_input &in = a.req.input;

    if (init_encryption(one) != 0)
        return;
    in.tree = tree;
    in.caller_ctx = one;
    in.interface_name = get_download_interface(one);
    if (init_http(&in, one->current ? one->current->url : nullptr) != 0) {
        NA_LOG(LOG_ERROR, tree, "%s Download library failed to initialize", t.c_str());
        return;
    }
    // The file holds the body as sent, so that a range counts its bytes: no content encoding is asked
    // for (one that comes anyway is decoded, and leaves no resume point).
    nodeagent_http_header_set(in.http->request_headers, "accept-encoding", "identity");

    uint64_t offset = 0;
    bool ranged = false;
    if (!resume_download_ok) {
        DL_DEBUG(tree, "%s Range download is prohibited by configuration", t.c_str());
    } else {
        one->stored_etag = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED, version_path(one, "/ETag").c_str(), 0);
        if (!one->stored_etag)
            DL_DEBUG(tree, "%s No ETag node is present for, disabling range download", t.c_str());
    }
    NA_LOG(LOG_INFO, tree, "%s Will download binary for version %s into %s, base %s, from %s, new version %s ETag %s",
           t.c_str(), one->version, or_null(one->file), or_null(one->current->base), or_null(one->current->url),
           one->version, or_null(one->stored_etag));
    if (one->stored_etag) {
        int64_t len = 0;
        if (nodeagent_node_find_int64_ck(tree, NODEAGENT_NODE_SIGNED, version_path(one, "/DownloadLen").c_str(), 0, &len) ==
                0 &&
            len > 0) {
            NA_LOG(LOG_INFO, tree, "%s Found previous download len, requesting range download from %llu", t.c_str(),
                   static_cast<unsigned long long>(len));
            if (set_range_headers(&in, one->stored_etag, static_cast<uint64_t>(len)) != QM7_DME_OK)
                NA_LOG(LOG_FATAL(26), tree, "Assertion %s failed",
                       "set_range_headers(&input, one->stored_etag, (uint64_t)range_req) == QM7_DME_OK");
            offset = static_cast<uint64_t>(len);
            one->received = offset;
            a.req.start_length = len;
            ranged = true;
        } else {
            DL_DEBUG(tree, "%s No download length recorded, range disabled", t.c_str());
        }
    }

    DL_DEBUG(tree, "%s Opening download file %s for writing", t.c_str(), or_null(one->file));
    // The HTTP layer truncates the file or positions it at the range offset; nothing outside the
    // temporary directory is written, and no link is followed.
    int fd = -1;
    if (!inside_temp_dir(tree, one->file))
        errno = EACCES;
    else
        fd = open(one->file, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        NA_LOG(LOG_ERROR, tree, "Failed to open %s (from node %s) - %s (%d)", or_null(one->file), or_null(info->package),
               strerror(err), err);
        pui_failure("opening file to download", info, make_update_message(46, strerror(err)));
        info->download_error = DLE_STORE;
        return;
    }
    in.target_how = HTTP_TARGET_FILE;
    in.target.file.fd = fd;
    in.target.file.open = 1;

    pui_status_progress("commencing download", info, 252, 30, 0, nullptr);
    a.req.recorded_progress = 0;
    NA_LOG(LOG_INFO, tree, "%s Removing prepared update status - executing download", t.c_str());
    nodeagent_node_remove_by_path(tree, state_path(info, "UpdatePrepared").c_str(), 0, nullptr);

    in.data_hook = on_download_data;
    in.public_url = nodeagent_node_find_bool_wd(tree, "./DADiz/Config/PublicURLs", 0, 0) ? 1 : 0;
    info->download_error = DLE_CONNECT;
    in.headers_hook = on_download_headers;
    in.status_hook = on_download_status;
    in.file_limit = file_bound(one);
    exchange(a, offset, ranged);
    if (cannot_continue(a, ranged)) {
        NA_LOG(LOG_INFO, tree,
               "%s Answer %d to the range request from %llu does not continue the file (ETag %s), downloading it from "
               "the start",
               t.c_str(), static_cast<int>(in.http_code), static_cast<unsigned long long>(offset),
               or_null(in.received_etag));
        start_again(a);
        exchange(a, 0, false);
    }
    const bool failed = (one->flags & DB_TRANSFER_FAILED) != 0;

    const int code = in.http_code;
    report_download_progress(&in, 0);
    const bool ok = ok_status(code);
    if (((one->flags & DB_GOT_2XX) || code > 0) && info->download_error == DLE_CONNECT)
        info->download_error = DLE_DOWNLOAD;
    DL_DEBUG(tree, "%s Post-download : received ETag %s, content bytes %lld", t.c_str(), or_null(in.received_etag),
             static_cast<long long>(in.body_size));
    if (in.http->range_error) {
        NA_LOG(LOG_ERROR, tree, "Range error reported, clearing out ETag");
        nodeagent_node_remove_by_path(tree, version_path(one, "/ETag").c_str(), 0, nullptr);
    }
    // "Nothing arrived" concerns a 200 or 206 only: a failed connection and another status have
    // outcomes of their own below.
    if (ok && in.body_size < 0 && !in.store_error) {
        info->download_error = DLE_DOWNLOAD;
        pui_failure("no bytes received", info, make_update_message(45));
        return;
    }
    if (ok) {
        if (!failed) {
            DL_DEBUG(tree, "Download was completed, removing ETag node");
            nodeagent_node_remove_by_path(tree, version_path(one, "/ETag").c_str(), 0, nullptr);
            one->received = one->length;
        } else {
            DL_DEBUG(tree, "Download was incomplete, partial len is %lld", static_cast<long long>(in.body_size));
        }
    }
    if (in.over_file_limit) {
        // The server sends more than the binary can be: nothing of this answer is worth resuming.
        nodeagent_node_remove_by_path(tree, version_path(one, "/ETag").c_str(), 0, nullptr);
        info->download_error = DLE_DOWNLOAD;
        std::string text = take(f_asprintf("response body longer than %llu bytes",
                                           static_cast<unsigned long long>(in.file_limit)));
        NA_LOG(LOG_ERROR, tree, "%s Download stopped: %s", t.c_str(), text.c_str());
        pui_failure("oversized body", info, make_update_message(46, text.c_str()));
        return;
    }
    if (in.store_error) {
        // DownloadLen follows the bytes really on disk (none after a full disk emptied the file).
        update_downloaded_length(&in);
        info->download_error = DLE_STORE;
        pui_failure("saving data", info, make_update_message(46, in.store_error));
        return;
    }
    if (failed) {
        update_downloaded_length(&in);
        // The daemon's stop ends a transfer as a break does: an interruption, resumed at the next
        // start, not a network failure to report.
        if (in.break_requested || http_stop_requested())
            pui_status_progress("download interrupted", info, 252, 10, -1, make_update_message(31));
        else
            pui_failure("network failure", info, make_update_message(47));
        return;
    }
    if (!ok) {
        if (code == 401 || code == 403)
            info->download_error = DLE_AUTH;
        NA_LOG(LOG_ERROR, tree, "%s Download failed with HTTP code %d", t.c_str(), code);
        pui_failure("http error", info, make_update_message(48, code));
        return;
    }
    if (ftruncate(in.target.file.fd, static_cast<off_t>(in.body_size)) != 0) {
        const int err = errno;
        std::string text = take(f_asprintf("Fail to truncate file %s to %zd: %s", one->file,
                                           static_cast<ssize_t>(in.body_size), strerror(err)));
        info->download_error = DLE_STORE;
        pui_failure("truncate failure", info, make_update_message(46, text.c_str()));
        return;
    }
    update_downloaded_length(&in);
    close_target(in);
    info->download_error = DLE_VERIFY;
    send_download_report(info, one->version, DS_VERIFY, nullptr);
    if (check_content(a) != 0) {
        a.verification_failed = true;
        return;
    }
    one->status = SDR_OK;
}

void add_report_bytes(update_info *info, uint64_t bytes) {
    const std::string node = state_path(info, "ReportDownloadBytes");
    const int64_t total = nodeagent_node_find_int64_wd(info->tree, node.c_str(), 0, 0);
    nodeagent_node_save_int64(info->tree, node.c_str(), 0, total + static_cast<int64_t>(bytes), nullptr);
}

// Steps 3 to 10: consent, policies and the hand-over to an update agent. True when a transfer may
// follow.
bool may_transfer(download_binary *one) {
    update_info *info = one->info;
    nodeagent_tree_t *tree = info->tree;
    const std::string t = tag(info);
    int blocked = 0;
    int64_t expiry = 0;
    const int value = pui_update_user_state(info, &blocked, &expiry);
    if (blocked) {
        if (value == 4) {
            pui_status("postponed consent", info, 252, -1, make_update_message(42));
            info->download_error = DLE_POSTPONED;
        } else if (value == 2) {
            pui_failure("facing denied consent", info, make_update_message(30));
            info->download_error = DLE_DENIED;
            declare_finished_update(info->pkg_ctx, 0, expiry != 0, "download denied");
        }
        if (expiry) {
            const int64_t delay = expiry * 1000 - epoch_millis();
            request_update_task(tree, delay > 0 ? static_cast<uint64_t>(delay) : 1, 1, "user choice expires");
        }
        return false;
    }
    if (conn_download_ok(info) != 0) {
        tree_flag_set(tree, TREE_DOWNLOAD_WAITING_CONNECTION);
        pui_failure("connection policy check", info, make_update_message(58, one->version));
        info->download_error = DLE_POLICY;
        return false;
    }
    mark_campaign_executing(info, 0);
    if (info->pkg_ctx && info->pkg_ctx->c_campaign && info->pkg_ctx->c_campaign->campaign &&
        process_policy(info->pkg_ctx, 0, 2, 1, 0) != 1) {
        NA_LOG(LOG_INFO, tree, "%s Download cancelled - no policy confirmation", t.c_str());
        return false;
    }
    if (value != 0 && value != 6 && value != 7) {
        info->download_error = DLE_PROMPT;
        nodeagent_node_save_bool(tree, state_path(info, "UserQueried").c_str(), 0, 1, nullptr);
        pui_full_status("need download consent", info, 252, 10, 0, value, -1, nullptr, make_update_message(43));
        ctl_msg m;
        init_update_ctl_msg(info, &m, CTL_READY_DOWNLOAD);
        if (!(one->flags & DB_UA_DOWNLOAD))
            m.network = get_network_interfaces_json(one);
        send_ctl_msg_nowait(&m);
        return false;
    }
    pui_full_status_user("save consent value", info, value, -1);
    DL_DEBUG(tree, "%s Initiating binary download for ver %s", t.c_str(), one->version);
    {
        const std::string report_id = state_path(info, "ReportDownloadId");
        char *id = nodeagent_node_find_chr(tree, state_path(info, "DownloadId").c_str(), 0);
        if (id)
            nodeagent_node_save_chr(tree, report_id.c_str(), 0, id, nullptr);
        else
            nodeagent_node_remove_by_path(tree, report_id.c_str(), 0, nullptr);
        free(id);
    }
    if (one->flags & DB_UA_DOWNLOAD) {
        pui_full_status("need UA download", info, 252, 10, 0, value, -1, nullptr, make_update_message(44));
        ctl_msg m;
        init_update_ctl_msg(info, &m, CTL_START_DOWNLOAD);
        json_object *copy = nullptr;
        if (m.version_list && json_object_deep_copy(m.version_list, &copy, nullptr) != 0)
            NA_LOG(LOG_FATAL(4), tree, "Assertion %s failed",
                   "!json_object_deep_copy(old_version_list, &start_download.versions_list, 0)");
        if (!copy)
            copy = json_object_new_object();
        json_object_put(m.version_list);
        m.version_list = copy;
        json_object *entry = nullptr;
        if (!json_object_object_get_ex(copy, one->version, &entry) || !json_object_is_type(entry, json_type_object)) {
            entry = json_object_new_object();
            json_object_object_add(copy, one->version, entry);
        }
        json_object_object_add(entry, "downloadables", build_download_list(one));
        json_object_object_add(entry, "encryption", build_encryption(one));
        send_ctl_msg_nowait(&m);
        one->status = SDR_EXT;
        return false;
    }
    return true;
}

void download_one(download_binary *one) {
    update_info *info = one->info;
    nodeagent_tree_t *tree = info->tree;
    one->status = SDR_ERR;
    one->flags &= static_cast<uint8_t>(~DB_TRANSFER_FAILED);
    free(one->stored_etag);
    one->stored_etag = nullptr;

    attempt a{one};
    if (download_pre_check(one, 0) == 0 && may_transfer(one))
        transfer(a);

    if (a.req.input.received_bytes)
        add_report_bytes(info, a.req.input.received_bytes);
    if (one->status == SDR_OK) {
        save_downloaded(one, 1);
        get_mtime(one);
    } else {
        if (a.verification_failed)
            report_verification_failure(one);
        NA_LOG(LOG_INFO, tree, "%s Removing prepared update status - download not OK", tag(info).c_str());
        nodeagent_node_remove_by_path(tree, state_path(info, "UpdatePrepared").c_str(), 0, nullptr);
    }
    pui_update_version_info(one);
    close_target(a.req.input);
    cleanup_receiver(&a.req.input);
    NA_LOG(LOG_INFO, tree, "%s Download process finished for version %s : %s", tag(info).c_str(), one->version,
           sdr_name(one->status));
}

}  // namespace

namespace download {

void (*crash_point_hook)(const char *point);

request *request_of(http_input *input) { return reinterpret_cast<request *>(input); }

}  // namespace download

extern "C" {

void update_downloaded_length(http_input *input) {
    download_binary *one = version_of(input);
    request *req = download::request_of(input);
    if (!ok_status(input->http_code) || !input->received_etag || !req->resumable ||
        input->synced_bytes == req->saved_length)
        return;
    nodeagent_tree_t *tree = tree_of(one);
    DL_DEBUG(tree, "Updating downloaded byte count to %llu", static_cast<unsigned long long>(input->synced_bytes));
    if (nodeagent_node_save_int64_ck(tree, NODEAGENT_NODE_SIGNED, version_path(one, "/DownloadLen").c_str(), 0,
                                     input->synced_bytes, nullptr) == 0) {
        req->saved_length = input->synced_bytes;
        req->length_saved_ms = timer_millis();
        download::crash_point("length-saved");
    }
}

void report_download_progress(http_input *input, int throttled) {
    download_binary *one = version_of(input);
    request *req = download::request_of(input);
    update_info *info = one->info;
    one->received = input->body_size > 0 ? static_cast<uint64_t>(input->body_size) : 0;
    const uint64_t now = timer_millis();
    const bool due = !throttled || now - input->last_report_ms > 1000;
    // Through the report queue a status record only queues its report, which a worker sends later on
    // its own thread: "download progress" is recorded on every call, inside the transfer too, and the
    // recorder's ten-point rule decides what is reported. Otherwise a record may start a server
    // exchange of its own, which the back end cannot nest in the running one: it is recorded outside a
    // transfer only, and only when the percentage moved since the last record.
    const bool queued = tree_flag_test(info->tree, TREE_USE_REPORT_QUEUE) != 0;
    if (queued || !req->in_transfer) {
        const int progress = package_progress(info);
        if (progress >= 0 && (queued || progress != req->recorded_progress)) {
            pui_status_progress("download progress", info, 252, 30, progress, nullptr);
            req->recorded_progress = progress;
        }
    }
    if (due) {
        send_download_report(info, one->version, DS_DOWNLOAD, nullptr);
        input->last_report_ms = timer_millis();
    }
}

int download_update(package_context *package) {
    update_info *info = &package->info;
    nodeagent_tree_t *tree = info->tree;
    const std::string t = tag(info);
    info->download_error = nullptr;
    NA_LOG(LOG_INFO, tree, "%s Preparing for download, %d versions", t.c_str(), info->binary_count);
    if (info->flags & UI_DOWNLOADS_COMPLETE) {
        NA_LOG(LOG_INFO, tree, "%s Using cached download OK", t.c_str());
        return 0;
    }
    send_download_report(info, nullptr, DS_PREPARE, nullptr);
    if (!(info->flags & UI_DOWNLOAD_SET_UP)) {
        NA_LOG(LOG_ERROR, tree, "%s Can not download, prior download set-up error", t.c_str());
        return 1;
    }
    if (info->flags & UI_ROLLBACK_NOT_READY) {
        NA_LOG(LOG_ERROR, tree, "%s Can not download, rollback info is not ready", t.c_str());
    } else {
        for (int32_t i = 0; i < info->binary_count; ++i)
            info->binaries[i]->status = SDR_UNCHECK;
        for (int32_t i = 0; i < info->binary_count; ++i) {
            download_one(info->binaries[i]);
            if (info->binaries[i]->status == SDR_ERR)
                break;
        }
    }
    return check_download_results(info, 1);
}

}  // extern "C"
