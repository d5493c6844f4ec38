// The update campaign engine's own declarations: what its parts call of each other beyond the port
// (runtime/update_engine.h). Everything here runs inside tasks of one tree, one at a time, so none of
// it locks. Texts returned as char * are new and belong to the caller.
#ifndef NODEAGENTD_ENGINE_ENGINE_H
#define NODEAGENTD_ENGINE_ENGINE_H

#include <stdint.h>

#include "nodeagent_http.h" /* certificate_chain_t */
#include "runtime/update_engine.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// ---- node paths ----
// One node path from a format whose "%s" items are path components, each escaped with url_encode, and
// whose "%l" items are literal texts (NULL gives nothing); a NULL component is a programming error.
// An empty component (outside text: an agent's version name, a campaign id) refuses the path: NULL
// here and in the helpers below, "" from the string forms, which the tree refuses in turn.
char *engine_node_path(const char *format, ...);
// ./DevInfo/Ext/Vantrelli/Campaigns/<id><suffix>
char *campaign_node_path(const char *campaign_id, const char *suffix);
// ./FUMO/<name><suffix>
char *package_node_path(const char *package, const char *suffix);
// The State root ./FUMO/<name>/Ext/State/<correlator><suffix> (…/Ext/State<suffix> without correlator).
char *state_root_path(const update_info *info, const char *suffix);
// ./FUMO/<name>/Ext/Versions/<version>/Diff/<base><suffix>
char *diff_node_path(const char *package, const char *version, const char *base, const char *suffix);
// ./DADiz/PolicyRequest/<reference><suffix>
char *policy_check_node_path(const char *reference, const char *suffix);

// ---- update context ----
void rebuild_context(nodeagent_tree_t *tree);
package_context *load_new_package(nodeagent_tree_t *tree, const char *name);
// Refreshes one package after its nodes changed; NULL when the tree has no context.
package_context *reload_package(nodeagent_tree_t *tree, const char *name);
// require_sound refuses a package whose definition is not usable.
package_context *find_package_context(nodeagent_tree_t *tree, const char *name, int require_sound);
// The campaign of an id, made when missing; a NULL id gives the no-campaign record.
campaign_context *ensure_campaign_context(nodeagent_tree_t *tree, const char *id);
campaign_context *find_campaign_context(nodeagent_tree_t *tree, const char *id);
void free_campaign_context(campaign_context *campaign);
// Recomputes the completion of every companion package from its masters.
void influence_companions(nodeagent_tree_t *tree);
// Requests another run of the update task (kept in the context until the update task reads it).
void adjust_context_restart(nodeagent_tree_t *tree, uint64_t delay_ms, int yield, const char *reason);
void adjust_context_restart_at(nodeagent_tree_t *tree, uint64_t at_epoch_ms, int yield, const char *reason);

// ---- update record ----
// Clears package->info and fills it from the tree, with the A/B repair and the download set-up.
void pui_setup_download_info(package_context *package, nodeagent_tree_t *tree);
// Releases everything the record owns and zeroes it.
void pui_clear(update_info *info);
// Drops one reference (the holder's pointer is cleared); the record is freed with the last one.
void release_download_binary(download_binary **binary);
// A new download record (refs 1) of one version of the package.
download_binary *new_download_binary(update_info *info, const char *version);
// "NOT-COMPLETED", "UPDATE-COMPLETED", "ROLLBACK-COMPLETED" or "UNKNOWN".
const char *update_completion_name(int completion);
// State root /UpdatePrepared, false when missing.
int update_prepared(package_context *package);

// ---- status recording ----
// Records the package's current alert again (State root /Alert, default 252), nothing else changed.
void pui_refresh_status(const char *reason, update_info *info);
// 70 (or 90) when every binary not claimed by the update agent is downloaded, else 80 (or 100).
int pui_failure_state(const update_info *info);
int pui_success_state(const update_info *info);
// Copies /Ended into /ReportEnded and the campaign's …/Ended into /ReportCampaignEnded of the package's
// State root; 1 when either changed.
int pui_record_report_ended(update_info *info);
// Sends the package's report again when one is still undelivered.
void pui_resend_pending(update_info *info);
// Once after a start: reports the package's status again when the tree holds one its last report did
// not carry (a process killed between writing a status and queueing its report), unless the report
// queue still holds it as the package's last record (killed after queueing, before the mark was
// saved): then the status is only marked. 1 when it reported.
int pui_report_unsent(update_info *info);

// ---- user choices and external wake-up ----
#define USER_CONSENT 0
#define USER_NO_CHOICE 1
#define USER_DENIED 2
#define USER_CONSENT_EXPIRED 3
#define USER_POSTPONED 4
#define USER_POSTPONE_EXPIRED 5
#define USER_BLANKET_CONSENT 6
#define USER_SILENT 7
#define USER_CHOICE_REAPPLY 0x10000  // apply the choice even when it equals the current one
// The user-state step of pui_full_status: records the choice (bit 16 allowed) with its expiry and
// postponement count. 1 when the postponement limit turned it into a recorded denial (the caller
// stops there), else 0; *changed is set to 1 when /User changed.
int pui_apply_user_choice(update_info *info, int choice, int64_t duration_ms, const char *reason, int *changed);
// True when no consent, denial, postponement or blanket consent is in effect.
int user_choice_open(int state);
// Records the external wake-up time (epoch ms, 0 none); takes over and frees reason.
void set_external_wakeup(update_info *info, uint64_t wake_ms, char *reason);

// ---- versions and downloads ----
// 0 when the version is ready for the download engine (or needs no download), 1 when it may not be
// downloaded (the reason in info->setup_message).
int prepare_download_one(download_binary *binary);
// Whether the package's installation record has ended (State root /Ended). Its downloads are not
// checked again when the record is built: an ended record installs nothing, so a file gone from the
// temporary directory or changed there is no failure of it, and nothing about it is recorded or sent.
int download_record_ended(const update_info *info);
// base NULL: the full image (loaded on first use); else the usable delta of that base, or NULL.
download_info *prepare_download_base(download_binary *binary, const char *base);
// ./FUMO/<pkg>/Ext/UseUADownload, or the version's /UseUADownload.
int use_ua_download(nodeagent_tree_t *tree, const char *package, const char *version);
// The download list and rollback versions of a loaded record (last step of pui_setup_download_info).
void setup_download_list(update_info *info);

// ---- downloaded archives ----
// download_binary flag of the engine's own: a stand-alone archive check (the daemon's -Z), whose
// manifest is checked and converted but not saved.
#define DB_CHECK_ONLY 0x80
// Forgets one version's download (state nodes, downloaded bits, file inside the temporary directory);
// 1 when the file could not be removed.
int clear_download_ver(update_info *info, const char *version, const char *reason);
// Removes the downloads of every version but keep_version and the texts of keep_list (both may be NULL).
void clean_downloaded_files(update_info *info, const char *keep_version, struct json_object *keep_list);
// Gives the record its temporary download file when it has none.
void ensure_download_file(download_binary *binary);
// A module's check of an archive's signer: 0 accepts.
typedef int (*nodeagent_verify_signing_certificate_fn)(const certificate_chain_t *signer, char **error);

// ---- rollback ----
// Sets (version) or clears (NULL) the package's rollback target.
void set_rollback_version(package_context *package, const char *version);
// Puts the installed version first in an A/B ECU's UARollback; 1 when a save failed.
int fix_ab_ecu(nodeagent_tree_t *tree, const char *name, int only_if_empty, const char *purpose);

// ---- policies ----
#define PSC_CAMPAIGN 1
#define PSC_PACKAGE 2
#define POLICY_STAGE_UPDATE 1
#define POLICY_STAGE_DOWNLOAD 2
#define POLICY_STAGE_RETIRE 3
// The node's policy array (a new reference; an empty array for anything else). Takes over path.
struct json_object *load_policy_from_node(nodeagent_tree_t *tree, char *path);
// The first policy of the package's array whose "type" is the text, or NULL (borrowed from the cache).
struct json_object *get_campaign_policy(update_info *info, const char *type);
const char *policy_scope_name(int scope);
const char *policy_stage_name(int stage);
int is_silent_installation(update_info *info);
// 0 with *interval from the CAMPAIGN_ABORT_VALIDATION "asynchronous" object, else 1.
int get_async_abort_interval(update_info *info, int *interval);
int is_sync_abort_first_ready_update(update_info *info);
int is_single_use_campaign(update_info *info);
int is_monolithic_campaign(update_info *info);

// ---- campaign lifecycle (stand-ins until the campaign lifecycle is built) ----
void process_campaign_end(campaign_context *campaign);

// ---- message bodies ----
// The package's target object.
struct json_object *build_target_json(package_context *package);
// The campaign object (NULL for the no-campaign record), with its targets when asked.
struct json_object *build_campaign_json(campaign_context *campaign, int with_targets);
// The campaign's stored policy answer of a stage, or NULL without a pending check.
struct json_object *build_policy_response_json(campaign_context *campaign, int stage);

#ifdef __cplusplus
}

#include <string>

// The package log tag "<name:target#campaign@correlator tail>".
std::string engine_tag(const update_info *info);
// A path built by engine_node_path as a string, and the string forms of the path helpers above.
std::string engine_path(const char *format, ...);
std::string state_path(const update_info *info, const char *suffix);
std::string package_path(const char *package, const char *suffix);
std::string version_path(const char *package, const char *version, const char *suffix);
std::string campaign_path(const char *campaign_id, const char *suffix);
// Takes over a malloc'd text (NULL gives "").
std::string take_text(char *text);

// Per-package log lines start with the package's tag.
#define PKG_LOG(level, info, fmt, ...) \
    NA_LOG((level), (info)->tree, "%s " fmt, engine_tag(info).c_str() __VA_OPT__(, ) __VA_ARGS__)
#endif

#endif
