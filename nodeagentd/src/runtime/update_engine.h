// The engine port: what the daemon's lower folders (tree store, task runtime, messaging, session and
// downloads) call of the update campaign engine, and the engine's records they fill and read. The
// engine folder implements it and is linked in as its own library: the real engine, or, while it
// does not exist yet, the recording stand-in of src/engine (CMake option NODEAGENT_FAKE_ENGINE).
//
// The records are plain C records. Tables are uthash tables keyed by the whole text; every walk over
// one visits its entries in the order in which they were added. Texts marked owned are freed with
// the record; links marked borrowed are not.
#ifndef NODEAGENTD_UPDATE_ENGINE_H
#define NODEAGENTD_UPDATE_ENGINE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <uthash.h>

#include "core/update_message.h"
#include "crypto/nac_cipher.h"
#include "nodeagent_buf.h"
#include "tree/tree.h"

struct task;
struct json_object;

typedef struct update_context update_context;
typedef struct campaign_context campaign_context;
typedef struct package_context package_context;
typedef struct update_info update_info;
typedef struct download_info download_info;
typedef struct download_binary download_binary;
typedef struct oma_package oma_package;
typedef struct user_time_response user_time_response;

// ---- update context: a tree's in-memory model of its update work ----

// update_context flags (the campaign switches of ./DADiz/Config and the restart requests).
#define UC_CAMPAIGN_LOCKOUT 0x0001              // CampaignLockout, default false
#define UC_CAMPAIGN_LOCKOUT_IMMEDIATELY 0x0002  // CampaignLockoutImmediately, default false
#define UC_RESTART_YIELDS 0x0004                // the requested restart lets a session run first
#define UC_SERIALIZE_READY_UPDATE 0x0008        // SerializeReadyUpdate, default false
#define UC_SERVER_DOWNLOAD_REPORT 0x0010        // ServerDownloadReport, default true
#define UC_SERIALIZE_CAMPAIGNS 0x0020           // SerializeCampaigns, default false
#define UC_EXECUTE_BEFORE_DOWNLOAD 0x0040       // CampaignExecuteBeforeDownload, default false
#define UC_UPDATES_REQUIRE_CAMPAIGN 0x0080      // UpdatesRequireCampaign, default true
#define UC_RESTART_REQUESTED 0x0100

// One per tree, hung on the tree record (tree->update_context); built on demand by get_context and
// released by free_context.
struct update_context {
    campaign_context *campaigns;     // table by campaign id; the no-campaign record is not in it
    package_context *packages;       // table by package name (hh_packages), every ./FUMO child loaded
    nodeagent_tree_t *tree;          // borrowed
    campaign_context *no_campaign;   // the packages outside any campaign; made on first use, owned
    uint64_t restart_delay_ms;       // delay of the pending restart request
    campaign_context *executing;     // executing campaigns, linked through next_executing; newest first
    uint16_t flags;                  // UC_*
};

// campaign_context flags.
#define CC_ROUND_ADVANCED 0x01
#define CC_DOWNLOAD_CHECK_MASK 0x06  // cached result of the download-stage policy check
#define CC_UPDATE_CHECK_MASK 0x18    // cached result of the update-stage policy check
#define CC_EXECUTING 0x20            // ./DevInfo/Ext/Vantrelli/Campaigns/<id>/Executing
#define CC_CRITICAL 0x40             // .../Critical
#define CC_DOWNLOAD_REPORTED_OK 0x80

// One campaign, owned by the context.
struct campaign_context {
    char *campaign;                    // campaign id, owned; NULL for the no-campaign record
    char *notes;                       // release notes (.../Campaigns/<id>/Notes), owned, may be NULL
    package_context *members;          // member table by package name (hh_members); the first member
                                       // heads it; the campaign owns its member records
    UT_hash_handle hh;                 // link of the context's campaign table (next campaign: hh.next)
    struct update_context *update_context;  // borrowed
    nodeagent_tree_t *tree;            // borrowed
    struct json_object *policies;      // cached policy JSON, owned, may be NULL
    campaign_context *next_executing;  // next in the context's executing list
    int32_t round;                     // highest serial execution round of the members
    package_context *executing_package;  // the member holding the serial installation, borrowed
    uint8_t flags;                     // CC_*
};

// update_info flags.
#define UI_DOWNLOAD_SET_UP 0x01        // download set-up succeeded; the download engine refuses a package without it
#define UI_ROLLBACK_NOT_READY 0x02     // rollback set-up waits for query-package and latest instructions
#define UI_ROLLBACK_FORCED 0x04        // State root /ForceRollback
#define UI_COMPANION 0x08              // a companion, not a master
#define UI_INIT_FAILURE 0x10           // the package definition is not usable
#define UI_UPDATE_INCAPABLE 0x20       // ./FUMO/<pkg>/Ext/UpdateIncapable
#define UI_TERMINAL_FAILURE 0x40       // State root /Terminal
#define UI_DOWNLOADS_COMPLETE 0x80     // set by the download checks, kept until the record is rebuilt

// update_info completion.
#define UPDATE_NOT_COMPLETED 0
#define UPDATE_COMPLETED 1
#define ROLLBACK_COMPLETED 2

// One accepted rollback version of a package.
typedef struct rollback_version {
    char *version;  // owned
    uint8_t flags;  // bit 0 downloaded
} rollback_version;

// A package's update record, embedded in its package_context. The State root is
// ./FUMO/<pkg>/Ext/State/<correlator> (./FUMO/<pkg>/Ext/State without a correlator).
struct update_info {
    nodeagent_tree_t *tree;       // borrowed
    char *package;                // package name
    char *type;                   // the update agent's path (./FUMO/<pkg>/Ext/Type), sent as "type"
    char *correlator;             // ./FUMO/<pkg>/Ext/Correlator
    char *base;                   // base identifier of the installed image (./FUMO/<pkg>/Ext/Sha256)
    char *target_version;         // State root /UpdateTo
    char *current_version;        // ./FUMO/<pkg>/PkgVersion
    char *campaign;               // campaign id (State root /Campaign), NULL outside a campaign
    int32_t alert;                // last alert code: 251 success, 252 progress, 451 failure
    int32_t state;                // FUMO state 10 to 100
    int32_t progress;             // percent
    int32_t reported_progress;    // progress at the last report
    int32_t user_state;           // the user's recorded choice
    char *report_download_id;     // State root /ReportDownloadId
    struct {
        int32_t code;             // code of the last update message recorded
        char *message;            // its text (State root /Error/Message): the last error text
    } report;
    struct json_object *policy_status;  // the policy status last recorded (State root /Error/Policy)
    const char *campaign_error;   // DCE_* name of the campaign-level error, borrowed
    download_binary **binaries;   // download records of the versions to fetch, one reference each
    int32_t binary_count;
    const char *download_error;   // DLE_* name of the last download error, borrowed, may be NULL
    char *rollback_choice;        // the rollback version registered (State root /RollbackChoice)
    struct json_object *version_info;  // per-version information by version; sent as "version-list"
    rollback_version *rollback_versions;  // sent as "rollback-versions"
    uint32_t rollback_version_count;
    struct json_object *policies;      // the package's policies, cached
    struct json_object *depends_on;    // Versions/<target>/DependsOn
    struct json_object *dependents;    // Versions/<target>/Dependents
    int32_t completion;           // UPDATE_NOT_COMPLETED, UPDATE_COMPLETED, ROLLBACK_COMPLETED
    package_context *pkg_ctx;     // the package record that embeds this one, borrowed
    update_message_t *setup_message;  // why the download set-up failed, owned
    int32_t delays_left;          // postponements left; -1 none left, 0 no maximum configured
    uint64_t wakeup_time;         // external wake-up time, epoch milliseconds, 0 none
    uint64_t serial_round;        // run stamp of the serial round the update was started in
    struct json_object *companions;  // companion package names this master claims
    uint8_t flags;                // UI_*
    uint8_t flags2;               // pass flags: bit 0 determined in this pass, bit 1 open for the serial round
};

// package_context query-package states.
#define QPC_UNSET 0
#define QPC_OK 1
#define QPC_DND 2
#define QPC_FAILED 3

// One package of a tree (one ./FUMO child), owned by its campaign's member table. Its tree is
// info.tree; its terminal failure is UI_TERMINAL_FAILURE of info.flags.
struct package_context {
    char *name;                    // package name, owned
    UT_hash_handle hh_members;     // link of the campaign's member table (next member: hh_members.next)
    UT_hash_handle hh_packages;    // link of the context's package table
    campaign_context *c_campaign;  // the campaign (the no-campaign record outside any campaign)
    update_info info;
    int32_t qpc_state;             // QPC_*
    uint64_t qp_deadline;          // monotonic milliseconds until which the query-package reply is awaited
    char *qp_reply_id;             // reply id of the outstanding query-package request, owned
};

// ---- downloads ----

// download_info flags.
#define DI_KEYED 0x01   // a delta entry of the version's bases table
#define DI_USABLE 0x02
#define DI_LOADED 0x04

// One binary of a version: the full image, or a delta against one base.
struct download_info {
    UT_hash_handle hh;         // entry of the version's bases table by base (not used for the full image)
    char *base;                // base version the delta applies to; NULL for the full image
    char *base_sha256;         // SHA-256 text of the base (deltas)
    nodeagent_buf_t *sha256;   // expected SHA-256, exactly 32 bytes, or NULL
    uint64_t length;           // expected length in bytes
    char *url;
    char *download_id;
    uint8_t flags;             // DI_*
};

// download_binary status: the download state of the version.
#define SDR_UNCHECK 0  // not yet decided in this round
#define SDR_OK 1       // downloaded and verified, or claimed by the update agent
#define SDR_ERR 2      // failed (also while a transfer is in progress)
#define SDR_EXT 3      // handed to the update agent, or reported by it without an error

// download_binary flags.
#define DB_UA_DOWNLOAD 0x01     // the update agent downloads this version (UseUADownload)
#define DB_TRANSFER_FAILED 0x02 // the last transfer failed
#define DB_GOT_2XX 0x04         // a 2xx status arrived
#define DB_PRIMARY 0x08         // the target version
#define DB_DOWNLOADED 0x10      // IsDownloaded
#define DB_IN_UA 0x20           // InUpdateAgent (sets DB_DOWNLOADED too)
#define DB_DISABLED 0x40        // download disabled

// The per-version download record, made zeroed with refs 1 by the package set-up; every holder takes
// one reference; the engine frees it when the last one is dropped. Version nodes lie under
// ./FUMO/<pkg>/Ext/Versions/<version>.
struct download_binary {
    int32_t refs;
    update_info *info;         // the package's record (and through info->pkg_ctx its package), borrowed
    char *version;             // required
    char *stored_etag;         // entity tag of the partial download, owned
    nodeagent_buf_t *sha256;   // Versions/<ver>/Sha256, the expected digest of the full image
    char *file;                // path of the download file, owned
    nac_cipher_t *cipher;      // decryption state of a running download, owned, may be NULL
    uint64_t length;           // length of the selected binary
    uint64_t received;         // bytes present so far (the downloaded length); length when complete
    int64_t resume_length;     // the recorded length: Versions/<ver>/DownloadLen at set-up
    download_info full;        // the full image
    download_info *bases;      // the delta binaries by base
    download_info *current;    // the chosen binary (full or an entry of bases), borrowed
    download_info *wanted;     // the binary that fits the reported base, borrowed
    int32_t status;            // SDR_*
    uint8_t flags;             // DB_*
};

// ---- the OMA-DM session record ----

// oma_package flags.
#define OMA_VERSIONS_SENT 0x01
#define OMA_SUPPRESS_IDLE 0x02   // copy of ./DADiz/Config/SuppressIdleQuery
#define OMA_REPORT_SESSION 0x04  // a generic-alert session that runs all its turns in one call
#define OMA_REPLY_PENDING 0x08   // the message being built holds a Status, Results or Alert
#define OMA_REPLY_FULL 0x10      // the message being built reached reply_limit; the session ends
#define OMA_OVER_WORK 0x20       // this server message passed work_limit: its rest is answered 417
#define OMA_STOPPING 0x40        // the daemon stops: the rest of the server's message is left; the session ends

// One OMA-DM session, made zeroed by start_session or make_oma_package and owned by the session (it
// travels from one "server-talk" task to the next).
struct oma_package {
    char *session_id;          // SessionID of every client message, owned
    int32_t msg_id;            // MsgID of the next client message
    int32_t cmd_id;            // next CmdID
    int32_t msg_ref;           // MsgID of the last server message
    void **pending_ops;        // writes held back by a transaction; stays empty (no transaction is opened)
    int32_t reply_count;       // server answers received
    uint64_t start_ms;         // boot clock at creation, milliseconds
    uint64_t network_ms;       // milliseconds spent in HTTP exchanges
    int32_t request_count;     // client messages posted
    uint8_t flags;             // OMA_*
    size_t reply_size;         // about the bytes of the Status and Results of the message being built
    size_t reply_limit;        // the most reply_size may reach; 0: no bound
    size_t work;               // commands, Items and parent nodes made of the server's message so far
    size_t work_limit;         // the most work may reach; 0: no bound
};

// ---- update window and the user's time-window answer ----

// A snapshot of the update-window nodes, seven 32-bit words in this order.
typedef struct update_window_state {
    int32_t now;
    int32_t seconds_to_expiry;
    int32_t sequence;
    int32_t seconds_to_start;
    int32_t length;
    int32_t missed;
    int32_t flags;  // bit 0 start known, bit 1 window present
} update_window_state;

// user_time_response flags.
#define UTR_UNBOUND_INSTANT 0x01  // instant without limit
#define UTR_INSTANT 0x02
#define UTR_EXPIRED 0x04          // an instant window that ended, a window that is over, or unusable times
#define UTR_OPEN 0x08             // the window is open now

// A campaign's stored time-window answer of the user, evaluated at one moment; made by
// get_user_time_response, freed by free_user_time_response (the three texts are owned).
struct user_time_response {
    int32_t confirmation_state;  // 0 none (and an instant answer), 1 requested, 2 confirmed
    char *start;                 // UserInstallStartTime
    char *end;                   // UserInstallExpiresTime
    time_t instant_limit;        // UserInstantLimit, epoch seconds, 0 none (the expiration)
    char *time_zone;             // UserInstallTimeZone
    time_t last_entered;         // UserTimeLastEntered, 0 none
    time_t next_start;           // when a window that has not begun opens, 0 otherwise
    uint8_t flags;               // UTR_*
};

#ifdef __cplusplus
extern "C" {
#endif

// ---- task bodies (each runs as a task of its tree and releases every node lock it took) ----
void task_update(struct task *t);
void task_ecu_report(struct task *t);
void task_query_package(struct task *t);
void task_pkg_info(struct task *t);
void task_conn_info(struct task *t);
void task_nodeagent_config(struct task *t);
void task_update_window(struct task *t);
void task_policy_update(struct task *t);
void task_blanket_consent(struct task *t);
void task_qm7_time_window_update(struct task *t);
void task_set_vin(struct task *t);
void task_postpone_all(struct task *t);
void task_query_all_updates(struct task *t);
void task_process_common_response(struct task *t);

// ---- operations ----
// The work of a "session" task (its result is ignored).
int start_session(nodeagent_tree_t *tree);
// A new zeroed session record with session_id (./DADiz/SessionID + 1, saved back) and start_ms set.
oma_package *make_oma_package(nodeagent_tree_t *tree);
// 0 the exchange may go on, 1 an executing campaign locks it out, 2 a limited update window prevents it.
int skip_oma_exchange(nodeagent_tree_t *tree, int at_start);
// The tree's update context, built on demand; NULL when it cannot be built.
update_context *get_context(nodeagent_tree_t *tree);
// free_context, which the tree store calls when it frees a tree, is declared in tree/tree.h.
void read_update_window(nodeagent_tree_t *tree, update_window_state *state);
void send_pin_code(nodeagent_tree_t *tree);
// 0 when the version's signed archive passes the check and its manifest was stored, else 1 after
// recording the failure.
int verify_zip(download_binary *binary);
// 0 when the manifest is parsed and stored (.../Versions/<ver>/ManifestJson).
int save_manifest(download_binary *binary, const char *manifest_xml);
// Forgets the version's download (its state nodes and file) and refreshes its version information;
// 1 when its downloaded file could not be removed, else 0.
int reset_download(download_binary *binary, const char *reason);
// Status recorders: a reason text, the package's record, alert code, FUMO state (-1 unchanged), progress
// (-1 unchanged) and an update message, which they take over (NULL for none). The general recorder
// also takes a user state (1 unchanged; bit 16 applies a choice equal to the current one), a duration
// in milliseconds (-1 none) and a policy status (the caller's reference is released); it returns 1
// when the change was sent as a forced report or the choice became a denial at the postponement
// limit, else 0.
void pui_status(const char *reason, update_info *info, int alert, int fumo_state, update_message_t *message);
void pui_status_progress(const char *reason, update_info *info, int alert, int fumo_state, int progress,
                         update_message_t *message);
void pui_failure(const char *reason, update_info *info, update_message_t *message);
void pui_download_failure(const char *reason, download_binary *binary, update_message_t *message);
int pui_full_status(const char *reason, update_info *info, int alert, int fumo_state, int progress, int user_state,
                    int64_t duration, struct json_object *policy, update_message_t *message);
// The second form of the general recorder: records only the user state and the duration (-1 unchanged),
// as the download engine does with "save consent value".
void pui_full_status_user(const char *reason, update_info *info, int user_state, int64_t duration);
// The consent value (the download engine proceeds on 0, 6 and 7); *blocked set for a denial or a
// postponement in effect, *expiry the wall-clock second until which the choice holds.
int pui_update_user_state(update_info *info, int *blocked, int64_t *expiry);
void pui_update_version_info(download_binary *binary);
// Chooses the full image or a delta as binary->current.
void select_download_base(download_binary *binary, int flag);
int query_package_limit_reached(package_context *package);
void declare_finished_update(package_context *package, int success, int flag, const char *reason);
// 0 when the package's NETWORK_CONNECTION policy allows downloading over the current connections.
int conn_download_ok(update_info *info);
void mark_campaign_executing(update_info *info, int flag);
// A policy check of a stage (1 update, 2 download) and scope (1 campaign, 2 package) for the package
// (or, only when removing, the campaign): 0 none (orvix.policy-check-query is then sent), 1 satisfied,
// 2 not satisfied; remove 1 retires the check and answers 0.
int process_policy(package_context *package, campaign_context *campaign, int stage, int scope, int remove);
// Applies the server answer's aborted campaigns; takes over the answer.
void process_common_response(nodeagent_tree_t *tree, struct json_object *answer);
int policy_scope_from_name(const char *text);
int policy_stage_from_name(const char *text);
struct json_object *get_package_policies(update_info *info);
struct json_object *get_campaign_policies(campaign_context *campaign);
char *get_campaign_policy_check(campaign_context *campaign, int stage);
// now may be NULL; when given and zero it is filled with the current time.
user_time_response *get_user_time_response(campaign_context *campaign, struct timeval *now);
void free_user_time_response(user_time_response *response);
// The answer of orvix.sequence-info for the change-notifications domain: {"per-update": {package: n},
// "per-campaign": {campaign: n}} from the ChangeNotificationSequence nodes of the tree's update context
// (both empty without one). A new object.
struct json_object *change_notification_sequences(nodeagent_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
