// The stand-ins of install_standin.h. One function per block; a function leaves this file when the
// engine builds it.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <utility>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/update_message.h"
#include "engine/fake_record.h"
#include "engine/install_standin.h"
#include "tree/tree.h"

using namespace fake_engine;

namespace install_standin {
namespace {
std::mutex lock;
answers current_answers;
template <class F> F get(F answers::*member) {
    std::lock_guard<std::mutex> g(lock);
    return current_answers.*member;
}
}  // namespace
answers &answer() { return current_answers; }
void reset() {
    std::lock_guard<std::mutex> g(lock);
    current_answers = answers{};
}
}  // namespace install_standin

using install_standin::get;


extern "C" {

int check_update_worthy(package_context *package, int flag) {
    call c = about("check_update_worthy", package);
    c.ints = {flag};
    record(std::move(c));
    auto h = get(&install_standin::answers::check_update_worthy);
    return h ? h(package) : 0;
}

int check_update_expired(package_context *package) {
    record(about("check_update_expired", package));
    auto h = get(&install_standin::answers::check_update_expired);
    return h ? h(package) : 1;
}

int check_for_aborted(package_context *package) {
    record(about("check_for_aborted", package));
    auto h = get(&install_standin::answers::check_for_aborted);
    return h ? h(package) : 0;
}

int determine_update(package_context *package) {
    record(about("determine_update", package));
    return 0;
}

void consume_once_only_package_policy(package_context *package) {
    record(about("consume_once_only_package_policy", package));
}

package_context *find_correlated_package(nodeagent_tree_t *tree, const char *name, const char *correlator) {
    package_context *p = get_context(tree) && name ? find_package_context(tree, name, 0) : nullptr;
    return p && z_strcmp(p->info.correlator, correlator) == 0 ? p : nullptr;
}

void on_version_changed(nodeagent_tree_t *tree, const char *name, int changed) {
    if (!changed)
        return;
    nodeagent_node_remove_by_path(tree, package_path(name, "/Ext/Sha256").c_str(), 0, nullptr);
    nodeagent_node_save_bool(tree, package_path(name, "/Ext/LatestInstructions").c_str(), 0, 0, nullptr);
}

int update_incremental_failures(nodeagent_tree_t *tree, const char *name, struct json_object *failed, int *changed) {
    if (changed)
        *changed = 0;
    if (!name)
        return 1;
    if (!failed || !json_object_is_type(failed, json_type_object))
        return 0;
    int rc = 0;
    json_object_object_foreach(failed, version, value) {
        if (!json_object_is_type(value, json_type_boolean))
            continue;
        rc |= nodeagent_node_save_bool(tree, version_path(name, version, "/IncrementalFailed").c_str(), 0,
                                       json_object_get_boolean(value), changed) != 0;
    }
    return rc;
}

update_message_t *agent_status_message(const qm7_status *status) {
    return status && status->message ? make_update_message(60, status->message) : nullptr;
}

void check_in(nodeagent_tree_t *tree) { record(named("check_in", tree)); }

int check_time_window_policy(update_info *info, uint32_t *wake_at, int *window_present, int confirmation_not_needed,
                             int check_only) {
    call c = about("check_time_window_policy", info);
    c.ints = {confirmation_not_needed, check_only};
    record(std::move(c));
    if (wake_at)
        *wake_at = 0;
    if (window_present)
        *window_present = 0;
    auto h = get(&install_standin::answers::check_time_window_policy);
    return h ? h(info, wake_at) : 0;
}

int check_update_window_sequence(update_info *info) {
    record(about("check_update_window_sequence", info));
    auto h = get(&install_standin::answers::check_update_window_sequence);
    return h ? h(info) : 2;
}

void check_update_window_closure(nodeagent_tree_t *tree, int close_now_allowed) {
    call c = named("check_update_window_closure", tree);
    c.ints = {close_now_allowed};
    record(std::move(c));
}

}  // extern "C"
