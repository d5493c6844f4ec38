/* Typed records of the bus messages the HMI agent reads, and the parsers that fill them.
 *
 * The caller owns and zeroes each record; a parser writes only its fields. Texts and JSON values in a
 * record are borrowed from the message object and valid while the caller holds it, except the five
 * release-note texts of query_updates_info, which are the record's own (query_updates_info_release).
 * Parsers keep no state and may run on any thread. */
#ifndef PANELBRIDGE_MSG_H
#define PANELBRIDGE_MSG_H

#include <json-c/json.h>
#include <stdint.h>
#include <time.h>

#include "panelbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUERY_UPDATES_MAX_PACKAGES 64
#define DOWNLOAD_REPORT_MAX_OTHERS 64

/* orvix.ready-download, orvix.prepare-update, orvix.ready-update. */
typedef struct package_action_info {
    const char *type; /* the update agent's path */
    const char *name;
    const char *version;
    uint32_t campaign_id;
    json_object *version_list;
} package_action_info;

typedef struct confirm_update_info {
    const char *type;
    const char *name;
    const char *version;
    uint32_t campaign_id;
    json_object *version_list;
    uint8_t silent;
} confirm_update_info;

typedef struct update_status_info {
    const char *name;
    const char *version;
    const char *type;
    const char *status;
    const char *campaign_status;
    uint8_t terminal_failure;
    uint8_t rollback;
} update_status_info;

typedef struct update_report_info {
    const char *name;
    const char *version;
    void *unused;
    int32_t progress;
    const char *stage;
} update_report_info;

/* Error codes of a download report. */
enum download_report_error {
    DLE_CODE_NONE = -1,
    DLE_CODE_CONNECT = 1,
    DLE_CODE_DOWNLOAD = 2,
    DLE_CODE_VERIFY = 3,
    DLE_CODE_APPOINT_FAIL = 6,
    DLE_CODE_SILENT_UPDATE = 7
};

typedef struct download_report_info {
    int32_t error_code;
    const char *name;
    const char *version;
    const char *type;
    int64_t downloaded_bytes;
    int64_t expected_bytes;
    const char *stage;
    const char *error;
    json_object *policies;
    uint32_t others_count;
    uint8_t others_no_download[DOWNLOAD_REPORT_MAX_OTHERS];
    const char *others_type[DOWNLOAD_REPORT_MAX_OTHERS];
} download_report_info;

typedef struct policy_check_query_info {
    const char *name;
    const char *version;
    const char *type;
    const char *reference;
    const char *scope;
    const char *stage;
    uint8_t satisfied;
} policy_check_query_info;

typedef struct policy_check_update_info {
    const char *name;
    const char *version;
    void *unused1;
    const char *reference;
    void *unused2;
    const char *stage;
    uint8_t satisfied;
    int32_t soc;          /* state of charge in percent, from the policies */
    uint32_t fail_mask;   /* HMI_POLICY_FAIL_* bits */
    int32_t speed;        /* vehicle speed in km/h, from the policies */
} policy_check_update_info;

typedef struct hmi_policy_check_update_info {
    const char *name;
    const char *version;
    void *unused;
    const char *reference;
    const char *stage;
    uint8_t satisfied;
} hmi_policy_check_update_info;

typedef struct time_window_info {
    const char *type;
    const char *name;
    const char *version;
    const char *reply_id;
    uint32_t campaign_id;
    json_object *version_list;
    const char *start_time;
    uint8_t has_start_time;
    int32_t unused;
    int32_t minute, hour, day, month, year; /* as written in the start time */
} time_window_info;

typedef struct campaign_update_info {
    const char *event;
    uint32_t campaign_id;
} campaign_update_info;

typedef struct lock_out_info {
    uint8_t enabled;
    uint8_t failed;
} lock_out_info;

typedef struct tbox_ignition_info {
    uint8_t ignition_on;
    int32_t timestamp;
    const char *reply_to;
} tbox_ignition_info;

typedef struct query_updates_package {
    const char *name;
    const char *type;
    const char *version;
    const char *current_version;
    json_object *version_list;
    uint8_t downloaded;
    uint8_t terminal_failure;
    json_object *update_window;
    uint8_t has_update_window;
} query_updates_package;

/* The answer to the HMI's orvix.query-updates. Inputs: select_campaign (0 for any) and
 * last_campaign_id. */
typedef struct query_updates_info {
    uint32_t campaign_id;
    uint8_t silent;
    uint8_t download_consent;
    uint8_t instant;
    uint8_t expired;
    uint32_t package_count;
    int32_t soc;
    uint32_t half_upgrade_time;
    struct tm last_entered;
    int32_t time_window_state; /* 6: the time window asks for confirmation; 0 otherwise */
    uint32_t select_campaign;
    uint32_t last_campaign_id;
    uint8_t executing;
    query_updates_package packages[QUERY_UPDATES_MAX_PACKAGES];
    char *info_vi;
    char *info_en;
    void *unused1;
    char *title_vi;
    char *title_en;
    void *unused2;
    char *release_notes;
} query_updates_info;

/* Frees the record's own texts and sets them to NULL. NULL is allowed. */
PANELBRIDGE_API void query_updates_info_release(query_updates_info *info);

/* The argument of qm7bus_msg_parse. `type` must be the very pointer passed as the type argument. */
typedef struct msg_parse_request {
    const char *type;
    void *out;
} msg_parse_request;

typedef int (*qm7bus_msg_parser_fn)(json_object *message, void *out);

typedef struct qm7bus_msg_parser_row {
    const char *type;
    qm7bus_msg_parser_fn parser;
} qm7bus_msg_parser_row;

#define QM7BUS_MSG_PARSER_ROWS 16
/* The parsers by message type, searched in order (orvix.ota-mode-request fills one flag byte). */
PANELBRIDGE_API extern const qm7bus_msg_parser_row qm7bus_msg_parser[QM7BUS_MSG_PARSER_ROWS];

/* Runs the parser of `type` on message into request->out. Non-zero: the record was filled. 0 for a
 * NULL argument or output, a request whose type pointer is not `type`, an unknown type, or a message
 * that lacks a required field (some fields may then be filled). */
PANELBRIDGE_API int qm7bus_msg_parse(json_object *message, const char *type, msg_parse_request *request);

/* The satisfied flag of a parsed orvix.hmi-policy-check-update; 0 for NULL. */
PANELBRIDGE_API int hmi_policy_satisfy(const hmi_policy_check_update_info *info);

/* Policy fail mask bits: a set bit names a vehicle condition that failed. */
#define HMI_POLICY_FAIL_VEHICLE_CTRL 0x1u
#define HMI_POLICY_FAIL_SOC 0x2u
#define HMI_POLICY_FAIL_SPEED 0x4u
#define HMI_POLICY_FAIL_START_STOP 0x8u
#define HMI_POLICY_FAIL_PARKED 0x10u
#define HMI_POLICY_FAIL_EPB 0x20u
#define HMI_POLICY_FAIL_BATTERY 0x40u
#define HMI_POLICY_FAIL_CHARGING 0x80u
#define HMI_POLICY_FAIL_POWER_SOC 0x100u
#define HMI_POLICY_FAIL_ENGINE_SPEED 0x200u
#define HMI_POLICY_FAIL_MOTOR 0x400u

#ifdef __cplusplus
}
#endif

#endif
