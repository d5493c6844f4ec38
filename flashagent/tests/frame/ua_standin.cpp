// In-process answers to the update-agent calls, for libflashecu's tests.
#include "ua_standin.h"

#include <mutex>

#include "updateagent.h"

namespace {
// A single mutex guards all the state below. Every standin call and every query locks it, so calls
// from threads of the code under test and reads from the test do not race.
std::mutex lock;
// One custom message per package: a set overwrites the entry, a clear erases it, and a package
// without an entry reads as "".
std::map<std::string, std::string> messages;
std::vector<std::string> rollback_list, types, progress_name_list;
std::vector<int> progress_list;
// init_rc is what ua_init returns. It is 0 unless set_init_result has changed it.
int init_rc = 0;
bool same_version = false;
}  // namespace

namespace ua_standin {
// Every recorded list and setting goes back to its starting value, so calls made in one test do
// not show in the next.
void reset() {
    std::lock_guard<std::mutex> l(lock);
    messages.clear();
    rollback_list.clear();
    types.clear();
    progress_list.clear();
    progress_name_list.clear();
    init_rc = 0;
    same_version = false;
}
void set_init_result(int rc) {
    std::lock_guard<std::mutex> l(lock);
    init_rc = rc;
}
std::string custom_message(const std::string &package) {
    std::lock_guard<std::mutex> l(lock);
    auto it = messages.find(package);
    return it == messages.end() ? "" : it->second;
}
std::vector<std::string> rollbacks() {
    std::lock_guard<std::mutex> l(lock);
    return rollback_list;
}
std::vector<std::string> registered() {
    std::lock_guard<std::mutex> l(lock);
    return types;
}
bool install_on_same_version() {
    std::lock_guard<std::mutex> l(lock);
    return same_version;
}
std::vector<int> progress() {
    std::lock_guard<std::mutex> l(lock);
    return progress_list;
}
std::vector<std::string> progress_names() {
    std::lock_guard<std::mutex> l(lock);
    return progress_name_list;
}
}  // namespace ua_standin

extern "C" {
int ua_init(ua_config *) {
    std::lock_guard<std::mutex> l(lock);
    return init_rc;
}
// Only each handler's type is recorded, appended in call order. Repeated types are kept as
// duplicates.
int ua_register(ua_handler *handlers, int count) {
    std::lock_guard<std::mutex> l(lock);
    for (int i = 0; i < count; ++i)
        types.emplace_back(handlers[i].type);
    return 0;
}
int ua_call_install_on_same_version(void) {
    std::lock_guard<std::mutex> l(lock);
    same_version = true;
    return 0;
}
int ua_clear_custom_message(const char *package) {
    std::lock_guard<std::mutex> l(lock);
    messages.erase(package);
    return 0;
}
int ua_set_custom_message(const char *package, const char *text) {
    std::lock_guard<std::mutex> l(lock);
    // operator[] creates the package's entry or replaces the one already there.
    messages[package] = text;
    return 0;
}
int ua_send_install_progress(const char *name, const char *, int, int percent) {
    std::lock_guard<std::mutex> l(lock);
    progress_list.push_back(percent);
    // A null name is stored as "", so the two progress lists keep the same length and can be
    // indexed together.
    progress_name_list.emplace_back(name ? name : "");
    return 0;
}
int ua_config_rollback_with_empty_backup(const char *package, int, int) {
    std::lock_guard<std::mutex> l(lock);
    rollback_list.emplace_back(package);
    return 0;
}
// String literals with static lifetime; nothing is allocated.
const char *ua_get_updateagent_version(void) { return "standin"; }
const char *ua_get_qm7bus_version(void) { return "standin"; }
int ua_unregister(ua_handler *, int) { return 0; }
int ua_stop(void) { return 0; }
}
