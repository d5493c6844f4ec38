// Stand-in until the platform's process lookup is linked: no process is ever found.
#include "procstop.h"

#include "basekit_log.h"

namespace eolk {

pid_t find_process(const char *name) {
    dbglog(LOGGIT_WARN, "process lookup not built: '%s' is not looked up\n", name ? name : "");
    return -1;
}

}  // namespace eolk
