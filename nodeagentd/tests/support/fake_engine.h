// Control of the recording stand-in for the update campaign engine. Every call is recorded in order,
// by name and with the arguments that matter; each test can set what a call answers. Without an
// answer set, a call answers as an engine with no update work would.
#ifndef NODEAGENTD_FAKE_ENGINE_H
#define NODEAGENTD_FAKE_ENGINE_H

#include "runtime/update_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

unsigned fake_engine_call_count(void);
// The i-th recorded call's name (borrowed until the next reset), NULL beyond the end.
const char *fake_engine_call(unsigned i);
// Forgets the recorded calls and every answer set.
void fake_engine_reset(void);

#ifdef __cplusplus
}

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fake_engine {

// One recorded call. Fields a call does not have keep their defaults.
struct call {
    std::string name;
    nodeagent_tree_t *tree = nullptr;  // the tree named, or the tree of the task or record passed
    std::string package;               // package name of the record passed
    std::string version;               // version of the download record passed
    std::string reason;                // reason text of a status recorder, reset_download, declare_finished_update
    int alert = -1;                    // alert code passed
    int state = -1;                    // FUMO state passed
    int progress = -1;
    int user_state = -1;
    int64_t duration = -1;
    int message = 0;                   // code of the update message passed; 0 none
    std::string message_text;
    std::vector<int64_t> ints;         // the call's other integer arguments, in order
};

// The calls recorded since the last reset.
std::vector<call> calls();
// The recorded calls of one name.
std::vector<call> calls(const std::string &name);

// What the calls answer; an empty hook keeps the default answer. Set them before the code under test
// runs (the calls read them from the task workers); fake_engine_reset clears them.
struct answers {
    std::function<int(nodeagent_tree_t *, int)> skip_oma_exchange;                     // default 0
    std::function<update_context *(nodeagent_tree_t *)> get_context;                   // default the tree's
    std::function<void(nodeagent_tree_t *, update_window_state *)> read_update_window; // default zeros
    std::function<int(download_binary *)> verify_zip;                                  // default 1
    std::function<int(download_binary *, const char *)> save_manifest;                 // default 1
    std::function<void(download_binary *, const char *)> reset_download;               // default nothing
    std::function<int(update_info *, int *, int64_t *)> pui_update_user_state;         // default 0
    std::function<void(download_binary *, int)> select_download_base;                 // default nothing
    std::function<int(package_context *)> query_package_limit_reached;                 // default 0
    std::function<int(update_info *)> conn_download_ok;                                // default 0
    std::function<int(package_context *, campaign_context *, int, int, int)> process_policy;          // default 1
    std::function<struct json_object *(update_info *)> get_package_policies;           // default NULL
    std::function<struct json_object *(campaign_context *)> get_campaign_policies;     // default NULL
    std::function<char *(campaign_context *, int)> get_campaign_policy_check;          // default NULL
    std::function<user_time_response *(campaign_context *, struct timeval *)> get_user_time_response;  // NULL
    std::function<int(package_context *)> determine_update;                            // default 0
    std::function<int(nodeagent_tree_t *, struct json_object *)> process_aborted;      // default 0
};
answers &answer();

// A hook that answers value whatever it is given: fake_engine::answer().verify_zip = returns(0);
template <class T> auto returns(T value) {
    return [value](auto &&...) { return value; };
}

}  // namespace fake_engine
#endif

#endif
