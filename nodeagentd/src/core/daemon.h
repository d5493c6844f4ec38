// The daemon's entry: start-up from the command line to the task loop, and shutdown.
#ifndef NODEAGENTD_DAEMON_H
#define NODEAGENTD_DAEMON_H

#ifdef __cplusplus
extern "C" {
#endif

// Returns the process's exit status.
int nodeagent_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
