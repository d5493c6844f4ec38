// The process lookup is the platform's (shared with taskpeek).
#include "procstop.h"

#include "proc_find.h"

namespace eolk {

pid_t find_process(const char *name) { return proc_find_pid(name, 1, 1); }

}  // namespace eolk
