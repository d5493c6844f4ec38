// The engine's time windows, update windows, connection policy, session lockout and the small agent
// requests it serves. Internal to the engine folder; the task bodies and operations the lower folders
// call are declared in runtime/update_engine.h.
#ifndef NODEAGENTD_ENGINE_WINDOWS_H
#define NODEAGENTD_ENGINE_WINDOWS_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "engine/engine.h"
#include "runtime/update_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

// ---- time windows ----

// 0 installation allowed now (or no restriction), 1 wait. wake_at (optional) gets the epoch second at
// which to look again (0 unknown); window_present (optional) is set to 1 when a restricting
// TIME_WINDOW policy exists that is not an unbound instant window. check_only sends and saves nothing
// but the campaign's reply id.
int check_time_window_policy(update_info *info, uint32_t *wake_at, int *window_present, int confirmation_not_needed,
                             int check_only);
// 0 inside the window (or unusable daily values, flagged expired), 1 outside. start and end are four
// characters HHMM (daily, in time_zone "UTC" or "LOCAL") or RFC 3339 texts (absolute). next_start and
// expired are optional.
int check_install_time2(nodeagent_tree_t *tree, const char *start, const char *end, const char *time_zone,
                        time_t *next_start, int *expired, const struct timeval *now);
// Moves t one day back: 86400 seconds in UTC, one calendar day at the same wall-clock time in local time.
// A time that cannot be converted ends the process.
void tm_unroll_any(struct tm *t, int utc);
// 0 allowed, 1 wait; the user's window of the package's campaign.
int check_user_time_window_policy(update_info *info, uint32_t *wake_at, int check_only, int *unbound,
                                  int confirmation_not_needed);
// Removes the campaign's stored answer (QM7TimeWindowReceived and the five answer nodes).
void clear_user_time_response(nodeagent_tree_t *tree, const char *campaign_id);

// ---- update windows ----

// 0 the package belongs to the current window; 1 to another (older) one, or there is no window but the
// package carries a sequence; 2 it had no sequence (associated now when a window is active) or no
// sequence can be read.
int check_update_window_sequence(update_info *info);
// 1 when no waiting entry remains, 0 otherwise; entries naming no current correlator are removed.
int purge_update_window_correlators(nodeagent_tree_t *tree);
void check_update_window_closure(nodeagent_tree_t *tree, int close_now_allowed);

// ---- agent requests ----

// Applies an agent's configuration object (NULL: nothing); borrowed.
void apply_nodeagent_config(nodeagent_tree_t *tree, struct json_object *config);
// Calls the server's check-in service and applies its common response.
void check_in(nodeagent_tree_t *tree);

// ---- provided by the update task (its decisions) ----
// 0 go on with query, download and installation; 1 stop (finished or nothing to do).
int determine_update(package_context *package);
// Number of installation records newly marked aborted; aborted is a JSON array (borrowed).
int process_aborted(nodeagent_tree_t *tree, struct json_object *aborted);

#ifdef __cplusplus
}

// The wall clock in whole seconds.
int64_t engine_now_sec();
#endif

#endif
