// Update windows: the period in which the unit installs a batch of user-controlled updates together,
// kept under ./DADiz/UpdateWindow. Reading it, the agents' orvix.query-update-window, the association
// of packages with the window by its sequence number, and its closing.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "engine/windows.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

// The window's nodes. Active holds a time, and a window counts as open only while that time is
// nonzero. Sequence numbers the window and is compared with each package's own /UpdateWindow
// value. Waiting has one child per correlator that is still to be installed.
constexpr const char *ACTIVE = "./DADiz/UpdateWindow/Active";
constexpr const char *SEQUENCE = "./DADiz/UpdateWindow/Sequence";
constexpr const char *EXPIRY = "./DADiz/UpdateWindow/Expiry";
constexpr const char *START = "./DADiz/UpdateWindow/Start";
constexpr const char *LENGTH = "./DADiz/UpdateWindow/Length";
constexpr const char *COMPLETED = "./DADiz/UpdateWindow/Completed";
constexpr const char *WAITING = "./DADiz/UpdateWindow/Waiting";

int64_t window_time(nodeagent_tree_t *tree, const char *path, int64_t def) {
    return nodeagent_node_find_time_wd(tree, path, 0, static_cast<time_t>(def));
}

// The Waiting child for a correlator; a null correlator gives the Waiting path with an empty last
// segment.
std::string waiting_path(const char *correlator) { return engine_path("./DADiz/UpdateWindow/Waiting/%s", correlator ? correlator : ""); }

// Seconds as a 32-bit word of the window state, clamped.
int32_t word(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

}  // namespace

extern "C" {

// Fills the state step by step and stops at the first missing part, so later fields keep their
// zeroes. now and the sequence are always set. Flag 2 and seconds_to_expiry are set only for an
// active, unexpired window. Flag 1 and the length are set only when Start is set too.
void read_update_window(nodeagent_tree_t *tree, update_window_state *state) {
    int64_t now = engine_now_sec();
    *state = update_window_state{};
    state->now = word(now);
    state->sequence = nodeagent_node_find_int_wd(tree, SEQUENCE, 0, 0);
    if (window_time(tree, ACTIVE, 0) == 0)
        return;
    // A missing Expiry defaults to now, which fails the test below, so an active window needs an
    // Expiry to be seen at all.
    int64_t expiry = window_time(tree, EXPIRY, now);
    if (expiry <= now)
        return;  // an expired window reads as no window
    state->flags |= 2;
    state->seconds_to_expiry = word(expiry - now);
    int64_t start = window_time(tree, START, 0);
    if (start == 0)
        return;
    state->flags |= 1;
    // A start already reached leaves seconds_to_start at 0. Example: start 1000, length 600 and
    // now 1700 give missed 1, since 1700 > 1600.
    if (start > now)
        state->seconds_to_start = word(start - now);
    int64_t length = nodeagent_node_find_int_wd(tree, LENGTH, 0, 0);
    state->length = word(length);
    state->missed = now > start + length ? 1 : 0;
}

// Applies an agent's requested start (payload flag 1) and length (flag 2) only while a window is
// active. The reply to reply_id is sent in every case, and the payload is released last because it
// is read until then.
void task_update_window(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *p = TASK_PAYLOAD(t, update_window_payload);
    if (window_time(tree, ACTIVE, 0) != 0) {
        if (p->flags & 1) {
            // A start that wrapped below the epoch came from a delay beyond the 32-bit seconds: the
            // latest start there is, never one in the past.
            int64_t start = p->start < 0 ? INT32_MAX : p->start;
            nodeagent_node_save_time(tree, START, 0, static_cast<time_t>(start), nullptr);
            // The session request time is in milliseconds, hence the factor 1000.
            set_session_request_time(tree, static_cast<uint64_t>(start) * 1000);
        }
        if (p->flags & 2)
            nodeagent_node_save_int(tree, LENGTH, 0, p->length < 0 ? 0 : p->length, nullptr);
    }
    send_update_window(tree, nullptr, p->reply_id);
    release_message_task_payload(t);
}

// Returns 2 when the package had no window sequence before the call; it is associated now if a
// window is active and its Sequence is readable. Returns 0 when its sequence matches the active
// window, or when that window's sequence can't be read. Returns 1 when it belongs to another
// window, or to one that no longer exists. The package's value reads as -1 when missing.
int check_update_window_sequence(update_info *info) {
    nodeagent_tree_t *tree = info->tree;
    std::string tag = engine_tag(info);
    std::string own_path = state_path(info, "/UpdateWindow");
    int own = nodeagent_node_find_int_wd(tree, own_path.c_str(), 0, -1);
    int sequence = 0;
    bool readable = nodeagent_node_find_int(tree, SEQUENCE, 0, &sequence) == 0;
    // Here only a positive Active time counts as an open window.
    if (window_time(tree, ACTIVE, 0) > 0) {
        if (own < 0) {
            if (!readable) {
                NA_LOG(LOG_ERROR, tree, "%s Update window sequence retrieval failed", tag.c_str());
                return 2;
            }
            NA_LOG(LOG_DEBUG, tree, "%s Associating with update window %d", tag.c_str(), sequence);
            nodeagent_node_save_int(tree, own_path.c_str(), 0, sequence, nullptr);
            return 2;
        }
        if (!readable) {
            NA_LOG(LOG_ERROR, tree, "%s Update sequence %d, update window sequence failed to load", tag.c_str(), own);
            return 0;
        }
        if (own == sequence) {
            NA_LOG(LOG_DEBUG, tree, "%s Update sequence %d, matches update window sequence %d", tag.c_str(), own,
                   sequence);
            return 0;
        }
        NA_LOG(LOG_DEBUG, tree, "%s Update sequence %d, doesn't match update window sequence %d", tag.c_str(), own,
               sequence);
        return 1;
    }
    if (own < 0) {
        NA_LOG(LOG_DEBUG, tree, "%s No existing update window", tag.c_str());
        return 2;
    }
    NA_LOG(LOG_DEBUG, tree, "%s Existing sequence %d, and no existing update window", tag.c_str(), own);
    return 1;
}

// Keeps each Waiting child named after a correlator that some ./FUMO package still stores in
// Ext/Correlator, and removes the rest with their subtrees. Returns 0 while at least one child is
// kept. Returns 1 when none is kept or either list can't be read, which the caller takes as an
// empty window.
int purge_update_window_correlators(nodeagent_tree_t *tree) {
    nodeagent_node_t **packages = nodeagent_list_nodes(tree, "./FUMO", 0);
    if (!packages)
        return 1;
    std::set<std::string> correlators;
    for (nodeagent_node_t **n = packages; *n; n++) {
        std::string path = std::string(nodeagent_node_get_path(*n)) + "/Ext/Correlator";
        if (char *c = nodeagent_node_find_chr(tree, path.c_str(), 0)) {
            correlators.insert(c);
            free(c);
        }
        nodeagent_node_free(*n);
    }
    free(packages);
    nodeagent_node_t **waiting = nodeagent_list_nodes(tree, WAITING, 0);
    if (!waiting)
        return 1;
    int kept = 0;
    for (nodeagent_node_t **n = waiting; *n; n++) {
        const char *name = nodeagent_node_get_name(*n);
        if (name && correlators.count(name)) {
            NA_LOG(LOG_DEBUG, tree, "Update window still needs to install update %s", name);
            kept++;
            nodeagent_node_free(*n);
        } else {
            NA_LOG(LOG_ERROR, tree, "Removing invalid correlator value %s from update window", name ? name : "<null>");
            dm_node_remove_recursive(*n, nullptr, nullptr);  // with anything put below it
        }
    }
    free(waiting);
    return kept == 0 ? 1 : 0;
}

// Syncs Waiting with the packages in memory, then closes the window once nothing waits in it. A
// package with incomplete downloads leaves Waiting unless bit 1 of its flags2 marks it pending. A
// package with complete downloads is added, as false, on its first association with the window.
void check_update_window_closure(nodeagent_tree_t *tree, int close_now_allowed) {
    if (window_time(tree, ACTIVE, 0) == 0) {
        NA_LOG(LOG_DEBUG, tree, "No update window present, no closure protocol needed");
        return;
    }
    bool pending = false;
    if (update_context *ctx = tree->update_context) {
        for (package_context *p = ctx->packages; p; p = static_cast<package_context *>(p->hh_packages.next)) {
            update_info *info = &p->info;
            if (!(info->flags & UI_DOWNLOADS_COMPLETE)) {
                if (info->flags2 & 1)
                    pending = true;
                else
                    nodeagent_node_remove_by_path(tree, waiting_path(info->correlator).c_str(), 0, nullptr);
            } else if (check_update_window_sequence(info) == 2) {
                nodeagent_node_save_bool(tree, waiting_path(info->correlator).c_str(), 0, 0, nullptr);
            }
        }
    }
    if (purge_update_window_correlators(tree) == 0)
        return;
    NA_LOG(LOG_DEBUG, tree, "Update window is now empty, have pending updates: %d", pending ? 1 : 0);
    int64_t now = engine_now_sec();
    // If closing now isn't allowed or updates are pending, the window stays open while its
    // scheduled span and its expiry are both still ahead; a span already over closes it anyway.
    // Example: start 1000, length 600, now 1200 and no expiry ask for a session at 1,600,000 ms
    // and return.
    if (!close_now_allowed || pending) {
        int64_t start = window_time(tree, START, 0);
        int64_t length = nodeagent_node_find_int_wd(tree, LENGTH, 0, 0);
        int64_t expiry = window_time(tree, EXPIRY, 0);
        if (start > 0) {
            if (start + length > now && (expiry == 0 || expiry > now)) {
                set_session_request_time(tree, static_cast<uint64_t>(start + length) * 1000);
                return;
            }
        } else if (expiry == 0 || expiry > now) {
            return;
        }
    }
    // Closing clears Active, Start and Length and stamps Completed with now, so read_update_window
    // and the sequence check see no window afterwards.
    nodeagent_node_save_time(tree, ACTIVE, 0, 0, nullptr);
    nodeagent_node_save_time(tree, COMPLETED, 0, static_cast<time_t>(now), nullptr);
    nodeagent_node_save_time(tree, START, 0, 0, nullptr);
    nodeagent_node_save_int(tree, LENGTH, 0, 0, nullptr);
    set_session_request_time(tree, 1);
}

}  // extern "C"
