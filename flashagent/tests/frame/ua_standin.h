// The update-agent calls that libflashecu makes, answered in-process for its tests: custom messages
// and rollback confirmations are recorded, ua_init's result is settable.
#ifndef FLASHAGENT_TESTS_UA_STANDIN_H
#define FLASHAGENT_TESTS_UA_STANDIN_H

#include <map>
#include <string>
#include <vector>

namespace ua_standin {
void reset();
void set_init_result(int rc);
// The package's custom message ("" when none or cleared).
std::string custom_message(const std::string &package);
// Packages given to ua_config_rollback_with_empty_backup, in order.
std::vector<std::string> rollbacks();
// Types given to ua_register.
std::vector<std::string> registered();
bool install_on_same_version();
// Percents given to ua_send_install_progress, in order, and the names they came with.
std::vector<int> progress();
std::vector<std::string> progress_names();
}  // namespace ua_standin

#endif
