// What the installing code calls of the time and window checks, while those are not built: each records
// its call (fake_engine.h) and answers as a test set here, else neutrally.
#ifndef NODEAGENTD_ENGINE_INSTALL_STANDIN_H
#define NODEAGENTD_ENGINE_INSTALL_STANDIN_H

#include <functional>

#include "engine/install.h"

namespace install_standin {

struct answers {
    std::function<int(update_info *, uint32_t *)> check_time_window_policy;  // default 0 (go ahead)
    std::function<int(update_info *)> check_update_window_sequence;          // default 2
};
answers &answer();
void reset();

}  // namespace install_standin

#endif
