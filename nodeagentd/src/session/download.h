// The download engine: fetches the binaries of a package's versions from the management server into
// files of the tree's temporary directory, resumes interrupted transfers with range requests, decrypts
// and checks what arrived, and records every outcome through the update engine's status recorders.
// An update agent that downloads by itself gets the download descriptors instead and reports back
// (handle_download_update).
//
// Everything here runs inside a task of the package's tree, on the worker that runs it (one task of a
// tree at a time); the hooks of a download request run on the same thread, inside exec_http. The tree's
// download_abort_requested bit is the only state another thread (the messaging reader) touches.
#ifndef NODEAGENTD_SESSION_DOWNLOAD_H
#define NODEAGENTD_SESSION_DOWNLOAD_H

#include <stdint.h>

#include "runtime/update_engine.h"
#include "session/http.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qm7_status;

// Download stage texts (sent as "stage" of orvix.download-report).
#define DS_PREPARE "DS_PREPARE"
#define DS_CONNECT "DS_CONNECT"
#define DS_DOWNLOAD "DS_DOWNLOAD"
#define DS_VERIFY "DS_VERIFY"
#define DS_TIME_DELAY "DS_TIME_DELAY"
#define DS_FAILED "DS_FAILED"

// Download error texts (update_info.download_error points at one of these constants).
extern const char DLE_PROMPT[], DLE_POSTPONED[], DLE_DENIED[], DLE_POLICY[], DLE_STORE[], DLE_VERIFY[],
    DLE_DOWNLOAD[], DLE_AUTH[], DLE_CONNECT[], DLE_PREPARE[];

// Downloads every version of the package: 0 when all are downloaded and verified, 1 otherwise.
int download_update(package_context *package);

// 1 when the version needs no transfer (claimed by the update agent, or downloaded and still good)
// or cannot be downloaded (disabled, no usable binary; status SDR_ERR); 0 when it may be downloaded.
// With quiet 0 failures are also recorded.
int download_pre_check(download_binary *version, int quiet);
// 1 when the package's download set-up is not done or one of its versions cannot be downloaded.
int download_pre_check_package(package_context *package);
// Re-checks a file marked downloaded: its length (full 0), and with full 1 its whole content when its
// modification time changed. A failure counts as a verification failure and resets the download.
void verify_existing_binary(download_binary *version, int full);
// Turns the versions' states into the package's result: 0 when all are complete, 1 otherwise; with
// final set also the closing report.
int check_download_results(update_info *info, int final);
// Applies the "download-report" object of an update agent's status report; status is borrowed.
void handle_download_update(package_context *package, const struct qm7_status *status, int final);

// Saves IsDownloaded and sets the record's downloaded state; 1 when the node changed.
int save_downloaded(download_binary *version, int downloaded);
// Records the file's modification time in ModTime (removed when it cannot be taken).
void get_mtime(download_binary *version);
// Counts a failed check of the version; disables its download at ./DADiz/Config/MaxVerifyFailures.
void report_verification_failure(download_binary *version);
// Sends orvix.download-report for the package (version NULL: the package's target version).
void send_download_report(update_info *info, const char *version, const char *stage, const char *error);
// Progress of the request's version: a DS_DOWNLOAD report when due (throttled: more than 1000 ms
// after the last one), and the "download progress" status: on every call when the tree reports
// through its report queue, else outside a transfer only and when its percentage changed since the
// last one recorded.
void report_download_progress(http_input *input, int throttled);
// DownloadLen := the synced bytes of a 200 or 206 answer that carried an ETag.
void update_downloaded_length(http_input *input);

const char *sdr_name(int state);
const char *qpc_name(int state);

#ifdef __cplusplus
}
#endif

#endif
