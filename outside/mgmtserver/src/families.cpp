#include "families.h"

namespace mgmtserver {

// Tried in this order: scripted answers first, so a test can override any path.
const Family kFamilies[] = {
    {"script", handle_script},
    {"oma", handle_oma},
    {"recovery", handle_recovery},
    {"json", handle_json},
    {"files", handle_files},
    {"download", handle_download},
};
const size_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

} // namespace mgmtserver
