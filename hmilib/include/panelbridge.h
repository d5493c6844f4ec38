/* The HMI agent library: follows the update campaign for the vehicle display on the message bus and
 * drives the host program's screen through its callback table.
 *
 * How to run it: the host program fills an hmi_agent_config record, exports the function
 *     hmi_routines *get_routine(hmi_agent_config *config);
 * (link the program with ENABLE_EXPORTS / -rdynamic, so that the library finds it when it is loaded),
 * calls hmi_client_start(config, "hmi") once, keeps the process alive, and calls hmi_client_stop()
 * at the end. The record and the table must stay valid and unchanged until hmi_client_stop returns.
 *
 * Threads: the bus library's thread only queues incoming messages; one runner thread of this library
 * handles them in arrival order and calls the host's slots (unless a slot says otherwise). Nothing is
 * handed to the runner before the start has bound the table and restored the saved campaign.
 * hmi_client_start, hmi_client_stop and panelbridge_send_qm7bus run on the host's thread; the helpers
 * below may be called from any thread.
 *
 * Ownership: texts returned by the library are constant or the caller's (f_* helpers, freed with
 * free()); the campaign record handed to the slots stays the library's and is never freed.
 *
 * Results: 0 for success and -1 for failure, unless a function says otherwise. */
#ifndef PANELBRIDGE_H
#define PANELBRIDGE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PANELBRIDGE_API __attribute__((visibility("default")))

#define HMI_INFO_PATH_SIZE 4096
#define HMI_MAX_COMPONENTS 64

/* The host's configuration, kept by pointer for the agent's whole life. */
typedef struct hmi_agent_config {
    uint8_t host_reserved;        /* the host's; not read */
    uint8_t debug;                /* non-zero: the library prints its debug lines (hmi_debug) */
    uint8_t ota_mode_retry_disable;
    char *broker_url;             /* "tcp://HOST:PORT" */
    char *cert_dir;               /* holds <node>/cert.pem, <node>/private.pem and ca/ca.pem */
    char *hmi_info_dir;           /* directory of hmi_info and hmi_info_2, used as given */
    int32_t book_duration_min;    /* the host's; not read */
    int32_t book_after_min;       /* the simulator books a window this many minutes ahead */
    uint8_t simulator;            /* answer install prompts through hmi_simulator */
    uint8_t book_time_given;      /* book_after_min was given: book instead of installing now */
    uint8_t download_consent;     /* the host's; not read */
    uint8_t popup_test;           /* the host's; not read */
    uint8_t external_consent;     /* the host's; not read */
} hmi_agent_config;

/* Campaign stages. The library sets only IDLE and RUNNING; a host that asks for a policy check itself
 * sets one of the two others. */
enum hmi_stage {
    HMI_STAGE_IDLE = 0,
    HMI_STAGE_RUNNING = 1,
    HMI_STAGE_CHECK_DOWNLOAD_POLICY_REQ = 2,
    HMI_STAGE_CHECK_INSTALL_POLICY_REQ = 3
};

/* One package of the campaign. */
typedef struct hmi_component {
    int32_t download_state;   /* 0 not started, 1 downloading, 2 downloaded, 3 failed, 4 at target */
    int32_t download_progress; /* percent */
    int32_t update_state;     /* 0 not started, 1 installing, 2 completed, 3 failed */
    int32_t update_progress;  /* percent */
    uint8_t terminal_failure;
    uint8_t update_window;
    char name[64];
    char type[64];
    char version[64];
    char current_version[64];
} hmi_component;

/* The appointment of a campaign and its status (0 none, 5 a window without start time was offered,
 * 6 an appointment with a start time exists). */
typedef struct hmi_appointment {
    struct tm tm;
    int32_t status;
} hmi_appointment;

typedef struct hmi_campaign_state {
    uint32_t id;
    int32_t upgrade_time;
    int32_t reserved;
    hmi_appointment last_appoint;
    uint32_t component_cnt; /* valid entries of components, at most 64 */
} hmi_campaign_state;

/* The campaign state record (one per process), handed to the host's slots. The host reads it; it may
 * set the fields marked "host" and the stage. Texts are NUL-terminated. */
typedef struct hmi_pkg_info {
    uint8_t valid;                  /* a campaign is adopted */
    uint8_t is_silent;
    uint8_t download_consent;
    uint8_t download_done;
    uint8_t install_started;
    uint8_t is_install_consent;
    uint8_t time_window_expired;
    uint8_t is_poli_cancel_clicked; /* host */
    uint8_t is_install_now_clicked;
    uint8_t user_time_flag;         /* host */
    uint8_t ignition;
    uint8_t ignition_received;
    uint8_t lock_out_ok;
    uint8_t appointment_flag;
    uint8_t booked;
    hmi_campaign_state campaign;
    int32_t soc_threshold;
    int32_t last_result;
    int32_t last_result_index;
    uint8_t force_result;           /* host */
    uint32_t policy_fail_mask;
    char policy_reference[512];
    char download_pkg_name[64];
    char download_pkg_version[64];
    char *release_notes_vi;         /* owned by the record */
    char *release_notes_en;
    char *title_vi;
    char *title_en;
    hmi_component components[HMI_MAX_COMPONENTS];
    char *release_notes;            /* owned by the record */
    int32_t stage;                  /* enum hmi_stage */
    uint8_t rollback_seen;
    int32_t reserved;
    uint32_t r407_last_campaign_id; /* the id kept in hmi_info */
    int32_t result;
    uint8_t campaign_ended;
    uint8_t ota_mode_exit;
    uint8_t executing;
    char time_window_reply_id[512];
} hmi_pkg_info;

/* Answer functions the library hands to slots 0, 5 and 7. */
typedef void (*hmi_download_answer_fn)(int choice);
typedef void (*hmi_install_answer_fn)(int choice, int after_min, int duration_min);
typedef void (*hmi_policyfail_answer_fn)(unsigned input);

/* The host's table of 21 slots. Every slot may be NULL; the library never calls slots 2, 4, 8, 14 and
 * 19 and uses only the results of slots 18 and 20. Unless said otherwise a slot runs on the runner
 * thread with the campaign record as its first argument. */
typedef struct hmi_routines {
    int (*OnConfirmDownload)(hmi_pkg_info *info, hmi_download_answer_fn answer);          /* 0 */
    int (*OnDownloadProgressChanged)(hmi_pkg_info *info, const char *pkg, int percent);   /* 1 */
    int (*reserved2)(hmi_pkg_info *info);                                                 /* 2 */
    int (*OnDownloadFailed)(hmi_pkg_info *info);                                          /* 3 */
    int (*reserved4)(hmi_pkg_info *info);                                                 /* 4 */
    int (*OnConfirmUpdate)(hmi_pkg_info *info, hmi_install_answer_fn answer);             /* 5 */
    int (*OnAppointmentUpdate)(hmi_pkg_info *info);                                       /* 6 */
    int (*OnPolicyFailedPrompt)(hmi_pkg_info *info, int one, hmi_policyfail_answer_fn answer); /* 7 */
    int (*reserved8)(hmi_pkg_info *info);                                                 /* 8 */
    int (*OnUpdateProgressChanged)(hmi_pkg_info *info, const char *pkg, int campaign_percent,
                                   int package_percent);                                  /* 9 */
    int (*OnUpdateStatusChanged)(hmi_pkg_info *info, const char *pkg, int status);        /* 10 */
    int (*OnUpdateSuccess)(hmi_pkg_info *info);                                           /* 11 */
    int (*OnUpdateFailed)(hmi_pkg_info *info);                                            /* 12 */
    int (*OnShowUpdateBusyPrompt)(hmi_pkg_info *info);                                    /* 13 */
    int (*reserved14)(hmi_pkg_info *info);                                                /* 14 */
    int (*OnTboxIgnition)(hmi_pkg_info *info, int ignition_on, int timestamp,
                          const char *reply_to);                                          /* 15 */
    /* 16: once, on the host's thread, during hmi_client_start. */
    int (*OnQm7HmiSimulator)(hmi_agent_config *config);
    /* 17: a message the library does not handle; the text is valid only during the call. */
    int (*OnProcessHmiMsg)(const char *text);
    /* 18: once, on the host's thread, during hmi_client_start; 0 skips the restore of the saved
     * campaign. */
    int (*RegisterOtaHmiEvents)(void);
    int (*reserved19)(void);                                                              /* 19 */
    /* 20: once, during hmi_client_stop; the result is only logged. */
    int (*OnAgentExit)(void);
} hmi_routines;

/* Exported by the host program; NULL fails the start. */
hmi_routines *get_routine(hmi_agent_config *config);

/* Starts the bus client and the agent. 0 when both run; -1 otherwise, with nothing left running. */
PANELBRIDGE_API int hmi_client_start(hmi_agent_config *config, const char *node_name);
/* Stops the runner (queued messages are dropped), ends the delay threads, runs slot 20, stops the bus
 * client. Always 0. */
PANELBRIDGE_API int hmi_client_stop(void);
/* "panelbridge_get_version-<build description>". Constant text. */
PANELBRIDGE_API const char *panelbridge_get_version(void);
/* Sends a complete JSON message of the host to the library's fixed address chain (and the DM client
 * when to_nodeagent is non-zero; then it waits up to three checks 2 s apart for the DM client). 0 when
 * the bus library took it; -1 when nothing was sent (no DM client, no running client, bad argument);
 * otherwise the bus library's code. The caller keeps its text. */
PANELBRIDGE_API int panelbridge_send_qm7bus(const char *json_text, int to_nodeagent);
/* 1 while the DM client is on the bus, else 0. Any thread. */
PANELBRIDGE_API int qm7bus_nodeagent_is_ready(void);
/* The bus library's version text. */
PANELBRIDGE_API const char *qm7bus_get_version(void);

/* --- Campaign actions (any thread unless said otherwise) ---
 *
 * hmi_simulator applies one user action to the current campaign: 1 accept the download, 2 with both
 * numbers 0 postpone it (otherwise cancel after a policy failure), 6 install now in a window of
 * duration_min minutes, 7 book a window after_min minutes from now, 8 continue after a policy failure.
 * It changes the campaign record without a lock: call it from within a slot (the runner thread) or while
 * the runner handles no message. Messages go to the DM client and the fixed chain. */
PANELBRIDGE_API void hmi_simulator(int action, int after_min, int duration_min);
/* Texts of a result code (1 to 3) and of a stage. Constant. */
PANELBRIDGE_API const char *hmi_result_string(int code);
PANELBRIDGE_API const char *hmi_get_stage_string(unsigned stage);

/* Asks the daemon for its campaign list (orvix.query-updates) or the system agent whether the vehicle
 * left its OTA mode (orvix.ota-mode-request). Unforced, at most one every 30 s each. 1 when sent; 0 when
 * the DM client is absent, the spacing held it back or the send failed. */
PANELBRIDGE_API int send_query_updates(int force);
PANELBRIDGE_API int send_ota_mode_request(int force);
/* Builds and sends one such message at once: 0 when sent. */
PANELBRIDGE_API int send_query_updates_msg(void);
PANELBRIDGE_API int send_ota_mode_request_msg(void);
/* Asks the system agent for the vehicle lock state (orvix.quelvin.lock-out-info). */
PANELBRIDGE_API void sendQueryLockOutInfoToSA(void);
/* Asks the policy agent whether the install policies hold (orvix.hmi-policy-check-query). stage_index:
 * 0 "download", 1 "update", 2 "retire"; a host that asks itself also sets the stage in the record. */
PANELBRIDGE_API void send_policy_check_message(const char *name, const char *type, const char *version, int kmph,
                                               int stage_index);
/* One of the two delay threads' records (the library's own). */
typedef struct delay_thread_info delay_thread_info;
/* The bodies of the 30-s and 60-s delay threads; with NULL they only print and return 0. */
PANELBRIDGE_API void *r407_30sec_delay_thread_function(delay_thread_info *ti);
PANELBRIDGE_API void *r407_60sec_delay_thread_function(delay_thread_info *ti);
/* Marks components whose type a download report lists as "no-download" as downloaded. 1 when any
 * changed. `report` is a download_report_info (panelbridge_msg.h). */
PANELBRIDGE_API int is_others_download_status_changed(hmi_pkg_info *info, const void *report);
/* Clears the policy-failure cancel (and, when it was set, install consent). */
PANELBRIDGE_API void reset_is_poli_cancel_clicked_flag(void);

/* The library's debug switch (copied from the configuration at start). */
PANELBRIDGE_API extern int hmi_debug;
/* Full paths of the two info files, set at start: "<hmi_info_dir>/hmi_info" and ".../hmi_info_2". */
PANELBRIDGE_API extern char HMI_INFO_FILE_PATH[HMI_INFO_PATH_SIZE];
PANELBRIDGE_API extern char HMI_INFO_FILE_PATH_2[HMI_INFO_PATH_SIZE];

/* Helpers. The allocation wrappers never return NULL: the process aborts when memory runs out. */
PANELBRIDGE_API void *f_malloc(size_t size); /* zero-filled */
PANELBRIDGE_API void *f_realloc(void *pointer, size_t size);
PANELBRIDGE_API char *f_strdup(const char *text); /* NULL gives NULL */
/* A new text (free()), or NULL when formatting fails. */
PANELBRIDGE_API char *f_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Milliseconds of CLOCK_MONOTONIC_RAW. */
PANELBRIDGE_API int64_t currentms(void);
/* 4 bytes of /dev/urandom; without it the C library's random(), seeded once from the clock. */
PANELBRIDGE_API uint32_t get_random_num(void);
/* Writes "%d\n%d\n%s\n" to path through a temporary file (flushed, renamed, mode 0600). */
PANELBRIDGE_API int store_info(const char *path, int first, int second, const char *word);
/* Scans "%d %d %s" from path (word: 4096 bytes; fields that do not match stay as they were).
 * 0 when the file was opened and read, -1 when it could not be opened. */
PANELBRIDGE_API int read_info(const char *path, int *first, int *second, char *word);
/* 0 when the path exists, -1 when it does not (note the sense). */
PANELBRIDGE_API int persistent_file_exist(const char *path);
/* 0 removed, -1 not removed. */
PANELBRIDGE_API int persistent_file_delete(const char *path);

#ifdef __cplusplus
}
#endif

#endif
