// Installing packages: the prepare-update and ready-update commands with their preconditions, the
// dependencies between packages, the update agents' status reports, and the rollback of an atomic set.
// Everything here runs inside tasks of one tree, one at a time.
#ifndef NODEAGENTD_ENGINE_INSTALL_H
#define NODEAGENTD_ENGINE_INSTALL_H

#include <stdint.h>

#include "engine/engine.h"
#include "engine/update_task.h"
#include "runtime/qm7_status.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// ---- ready-update ----
// Sends at most one command (prepare-update or ready-update) for the package when its preconditions
// hold; a companion is skipped (its master handles it). 1 when a command went out or the attempt waits
// for time or a policy, else 0.
int invoke_ready_update(package_context *package);
int really_invoke_ready_update(package_context *package);
// The installation-time step of the ready-update: 0 go on now, 1 wait.
int check_installation_time(package_context *package);

// ---- dependencies ----
// 0 all met; 1 not met but the blocking package can still get there; 2 not met and it cannot. For 1
// and 2, *component and *version (both optional, set to NULL first) get new copies of the blocking
// package's name and the version it needs.
int are_dependencies_met(update_info *info, char **component, char **version);

// ---- update-status processing ----
// Applies one status report to one package (campaign_wide: the report is applied to every member of a
// campaign). 0 processed, 1 ignored or failed.
int process_status_update(nodeagent_tree_t *tree, qm7_status *status, int campaign_wide);
// The current boot's id (the kernel's random boot id), or "" when it cannot be read. Stamped beside
// NoQueryBefore, which counts only in the boot that wrote it.
const char *current_boot_id(void);

// ---- rollback ----
// Forces a rollback of one package (NULL: nothing).
void perform_atomic_rollback(package_context *package);
// Rolls back the whole atomic set of a failed package.
void process_atomic_failure(nodeagent_tree_t *tree, const char *name);

// ---- what the time and window checks provide (stand-ins until they are built) ----
void check_in(nodeagent_tree_t *tree);
int check_update_window_sequence(update_info *info);

#ifdef __cplusplus
}
#endif

#endif
