// Start and stop of the daemon after the command line was read: trees, workers, messaging, the task
// loop and shutdown.
#ifndef NODEAGENTD_DAEMON_START_H
#define NODEAGENTD_DAEMON_START_H

#include "core/options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

// Opens one tree for the daemon (lock, migration, messaging, report queues), or NULL.
nodeagent_tree_t *init_tree(const char *path);
// "~" at the start replaced by the home directory; new text, at most 4095 characters.
char *expand_tree_path(const char *path);
// Everything after the command line and the log output; the process's exit status.
int daemon_run(const startup_values *values);

#ifdef __cplusplus
}
#endif

#endif
