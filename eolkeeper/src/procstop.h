// The boot helper's process lookup: the first process whose kernel name is the program's base name.
#pragma once

#include <sys/types.h>

namespace eolk {

// The PID of the first process running the named program, or -1. Prints nothing.
pid_t find_process(const char *name);

}  // namespace eolk
