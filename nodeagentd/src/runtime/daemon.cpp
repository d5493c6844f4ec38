/*
 * Reads the command line, runs the daemon and passes a zero status through handle_exit(0).
 */
#include "core/daemon.h"

#include "core/options.h"
#include "runtime/daemon_start.h"

extern "C" int nodeagent_main(int argc, char **argv) {
    startup_values values;
    if (read_command_line(argc, argv, &values) != 0)
        return 1;
    int status = daemon_run(&values);
    return status == 0 ? handle_exit(0) : status;
}
