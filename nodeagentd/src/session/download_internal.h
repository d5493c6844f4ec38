// What the download engine's files share inside the session folder: the request record around an
// http_input, log tags and node paths of a version.
#ifndef NODEAGENTD_SESSION_DOWNLOAD_INTERNAL_H
#define NODEAGENTD_SESSION_DOWNLOAD_INTERNAL_H

#include <stdlib.h>

#include <string>
#include <type_traits>

#include "core/alloc.h"
#include "core/log.h"
#include "runtime/update_records.h"
#include "session/download.h"

namespace download {

// One download request: the HTTP layer's input first, so that a hook can reach the rest from the
// input it is given.
struct request {
    http_input input;
    bool in_transfer = false;  // inside exec_http: no recorder that may start an exchange may run
    int recorded_progress = 0; // the last "download progress" (or "commencing download") recorded
    int64_t saved_length = -1; // the last DownloadLen saved
    int64_t start_length = 0;  // the resume offset the exchange asked for
    uint64_t length_saved_ms = 0; // when DownloadLen was last saved (monotonic)
    // Of the answer (set by the headers hook, or after an exchange whose body never came):
    bool checked = false;   // judged
    bool encoded = false;   // its body is content-encoded: its ranges count other bytes than the file holds
    bool resumable = false; // it may leave a resume point (ETag saved, DownloadLen follows the file)
    bool restart = false;   // a range answer that does not continue the file: asked again from 0
};
static_assert(std::is_standard_layout_v<request>);

// The request around an input; only the engine's own inputs carry its hooks.
request *request_of(http_input *input);

// Crash tests stop the process at the named points of a transfer ("length-dropped", "file-cut",
// "etag-saved", "length-saved"); NULL outside them.
extern void (*crash_point_hook)(const char *point);
inline void crash_point(const char *point) {
    if (crash_point_hook)
        crash_point_hook(point);
}

inline std::string take(char *text) {
    std::string s = text ? text : "";
    free(text);
    return s;
}

inline std::string tag(const update_info *info) { return take(package_log_tag(info)); }
inline nodeagent_tree_t *tree_of(const download_binary *one) { return one->info ? one->info->tree : nullptr; }
// ./FUMO/<pkg>/Ext/Versions/<ver><leaf>
inline std::string version_path(const download_binary *one, const char *leaf) {
    return take(version_node_path4(one->info ? one->info->package : nullptr, one->version, leaf));
}
// ./FUMO/<pkg>/Ext/State[/<corr>]/<leaf>
inline std::string state_path(const update_info *info, const char *leaf) { return take(state_node_path(info, leaf)); }

}  // namespace download

// A debug line of the downloads: written only with the debug option set.
#define DL_DEBUG(tree, ...) HTTP_DEBUG(tree, __VA_ARGS__)

#endif
