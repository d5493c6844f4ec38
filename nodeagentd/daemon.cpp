#include "daemon.h"

#include "options.h"

extern "C" int nodeagent_main(int argc, char **argv) {
    startup_values values;
    if (read_command_line(argc, argv, &values) != 0)
        return 1;
    // Trees, workers and the task loop join here as their modules are built.
    return handle_exit(0);
}
