/* librulecheck: the policy agent library.
 *
 * A host program turns itself into the policy agent of the update system with this library: a bus
 * node that answers the daemon's (orvix.policy-check-query) and the HMI's
 * (orvix.hmi-policy-check-query) policy checks from vehicle values its callbacks read, locks the
 * vehicle while an update runs and polls the daemon with orvix.query-updates meanwhile.
 *
 * How to run it: fill a policy_agent_handle (kept alive by the host until policy_agent_deinit has
 * returned); policy_agent_init; set the data directory when it is empty; register_policy_callback per
 * source; optionally the vehicle lock, wake-up, mode and connection callbacks and the check hooks;
 * policy_agent_start; when told to stop, policy_agent_deinit.
 *
 * Threads: the bus library's callback thread only queues incoming messages (and calls the connection
 * notifier). A first runner thread handles every message; a second one (started when the version-check
 * or second-runner flag is set) takes the answers to version availability queries while the first waits
 * for them. A poll thread sends orvix.query-updates while an update holds the vehicle lock. Every host
 * callback except the connection notifier is called on a runner thread. policy_agent_deinit stops the
 * bus client, joins the runners and the poll thread before it frees anything.
 *
 * Results: exported calls return 0 for success and -1 for a missing handle, private state or
 * parameter. */
#ifndef POLICY_AGENT_H
#define POLICY_AGENT_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RULECHECK_API __attribute__((visibility("default")))

/* The host's record. Fields the library does not read are marked so. */
typedef struct policy_agent_handle {
    uint8_t download_consent;      /* bit 0: answer orvix.ready-download with DOWNLOAD_CONSENT */
    uint8_t reserved1;             /* not read */
    uint8_t version_check;         /* download-stage version availability check; starts the second runner */
    uint8_t second_runner;         /* starts the second runner only */
    uint32_t reserved2;            /* not read */
    int32_t verbosity;             /* log threshold: 1 FATAL, 2 ERR, 3 WARN, 4 INFO, 5 DBG, 6 DBGV */
    const char *broker_url;        /* "tcp://localhost:9133" in rulesd */
    const char *cert_dir;          /* the bus identity: private.pem, cert.pem; the CA in ../ca/ca.pem */
    const char *agent_name;        /* not read */
    int32_t campaign_retry_time;   /* ms: "expires-in" of an unsatisfied campaign-scope answer (rulesd -r) */
    uint32_t package_validity;     /* ms: "expires-in" of a package-scope answer; 0 means 3,000,000 (-p) */
    uint32_t precondition_retry_limit;  /* repeated failing package checks before the counter wraps (-t) */
    int (*request_size)(void);     /* byte sizes of the two per-query buffers */
    int (*response_size)(void);
    const char *data_dir;          /* holds misc/pa_updating */
    void *priv;                    /* the library's; the host leaves it NULL and never touches it */
    int32_t can_socket;            /* the host's scratch (rulesd: its CAN_DBC callback's socket); not read */
} policy_agent_handle;

/* The record handed to a policy callback. The callback reads source, signal, stage, interface, can_id
 * and argument, fills value and, for an unreadable value, invalid and invalid_raw. */
typedef struct policy_request {
    const char *source;     /* "QM7", "KRCAN" (also for KRCAN_SOTA) or "CAN_DBC" */
    const char *signal;
    int32_t stage;          /* 0 download, 2 update, 3 update_end, 1 any other */
    uint32_t reserved1;
    union {
        double number;            /* QM7, KRCAN, KRCAN_SOTA */
        unsigned char frame[8];   /* CAN_DBC: the data bytes of the matching frame */
    } value;
    uint32_t reserved2;
    uint32_t reserved3;
    const char *interface;  /* CAN_DBC: the block's "interface"; else NULL */
    int32_t can_id;         /* CAN_DBC: the block's "id"; else 0 */
    void *argument;         /* the argument given to register_policy_callback */
    uint32_t invalid;       /* non-zero: the reading is invalid */
    uint32_t invalid_raw;   /* the raw reading behind it */
    uint32_t reserved4;
} policy_request;

/* Handed to the before-check and after-check hooks; cleared per query. The hooks own the texts. */
typedef struct policy_check_hooks_data {
    char *status;
    char *message;
    double value;
    char *name;
    uint32_t spare;
} policy_check_hooks_data;

/* 1: the value was filled; 0: it is not available (set_custom_error_message_pa may explain why). */
typedef int (*policy_callback)(policy_request *request);
/* Enter (pass 0) or leave (pass 1) the suspend/resume state: non-zero done, 0 refused; on refusal it
 * may store a malloc'ed text in *reason, which the library frees. */
typedef int (*policy_exit_callback)(int pass, char **reason);
/* action 0 lock, 2 unlock after success, 3 unlock after failure: 0 done. May store a new poll interval
 * (seconds) in *interval. */
typedef int (*vehicle_lock_callback)(int action, void *argument, int *interval);
/* start: local time of the booked window, 0 for now and for cancelling; negative: failure. */
typedef int (*wakeup_callback)(time_t start, void *argument);
/* 0 done; the library frees *value and *error. */
typedef int (*mode_callback)(const char *type, const char *request_type, char **value, void *argument,
                             int timeout, char **error);
/* Called on the bus library's thread with the name of an address that became present (valid only
 * during the call). */
typedef void (*connection_notifier)(const char *name, void *argument);
typedef int (*policy_check_hook)(policy_check_hooks_data *data);

RULECHECK_API int policy_agent_init(policy_agent_handle *handle);
RULECHECK_API int policy_agent_start(policy_agent_handle *handle);
RULECHECK_API int policy_agent_deinit(policy_agent_handle *handle);

/* Attaches the callbacks to the source of that name ("QM7", "KRCAN" (also fills "KRCAN_SOTA"),
 * "KRCAN_SOTA", "CAN_DBC", "CUSTOM", "TIME_WINDOW", "SINGLE_USE_CAMPAIGN"); the first registration
 * of a source stays. -1 for an unknown name. */
RULECHECK_API int register_policy_callback(policy_agent_handle *handle, policy_callback callback,
                                           policy_exit_callback exit_callback, void *argument,
                                           const char *source_name);
RULECHECK_API int register_vehicle_lock_callback(policy_agent_handle *handle, vehicle_lock_callback callback,
                                                 void *argument);
RULECHECK_API int register_wakeup_callback(policy_agent_handle *handle, wakeup_callback callback, void *argument);
RULECHECK_API int register_mode_callback(policy_agent_handle *handle, mode_callback callback, void *argument);
RULECHECK_API int register_connection_noitifier(policy_agent_handle *handle, connection_notifier callback,
                                                void *argument);
RULECHECK_API int register_before_after_policy_check(policy_agent_handle *handle, policy_check_hook before,
                                                     policy_check_hook after);
/* A policy whose type names no source then counts as satisfied. Never undone. */
RULECHECK_API int disable_failure_if_policy_not_defined(policy_agent_handle *handle);

/* Exempts package types containing name from the download-stage version availability check. */
RULECHECK_API void bypass_version_check_send_dl_stage(policy_agent_handle *handle, const char *name);
/* A one-shot error text for the next failed KRCAN callback (may be called from inside the callback). */
RULECHECK_API int set_custom_error_message_pa(const char *text);
RULECHECK_API int clear_custom_error_message_pa(void);

/* Asks the DM client to forget the policy answer of the last download-stage query (orvix.policy-check-reset).
 * 0 also when there is none or it was an update-stage query (nothing is sent then). */
RULECHECK_API int send_policy_reset_request(policy_agent_handle *handle);
/* Tells the update agent at bus path target the pre-condition status and state
 * (orvix.policyprecondition-info, with the group copies): the send result, or -1. */
RULECHECK_API int send_pre_condition_message(policy_agent_handle *handle, const char *status, int state,
                                             const char *target);
/* Pushes a MODE_RESPONSE with status (and error, may be NULL) to the first client that sent an
 * orvix.diagmode-query: 0, or -1 when none has yet. */
RULECHECK_API int send_policy_query_response(policy_agent_handle *handle, const char *status, const char *error);

RULECHECK_API int print_pa_version(void);

#ifdef __cplusplus
}
#endif

#endif
