/* Typed access to the fields of the bus messages the HMI agent reads (json-c objects).
 *
 * Type codes are json-c's (1 boolean, 2 double, 3 int, 4 object, 5 array, 6 string) plus 255: a signed
 * 64-bit integer converted from a value of any JSON type. Outputs by code: 1 one byte (0/1), 2 double,
 * 3 int32_t, 4 and 5 json_object *, 6 const char *, 255 int64_t. Pointers are borrowed from the message
 * object: valid while the caller holds it, never freed by the caller.
 *
 * Results: 0 when every key of the path was found (a value of another type then stores nothing, so
 * callers initialise their outputs), -1 when a key was missing (codes 4, 5, 6 then set the output to
 * NULL). A JSON null along the path gives 0 and, for codes 4, 5, 6, NULL. Any thread; the message
 * object must not change meanwhile. */
#ifndef PANELBRIDGE_JSON_H
#define PANELBRIDGE_JSON_H

#include <json-c/json.h>
#include <stdint.h>

#include "panelbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HMI_JSON_INT64 255

/* Follows the keys (texts, the list ends with NULL) from root. */
PANELBRIDGE_API int json_get_property(json_object *root, int type, void *out, const char *key, ...);

/* The getters: X(name, type code, output type, key path...). */
#define PANELBRIDGE_GETTERS(X)                                                                          \
    X(get_type_from_json, 6, const char *, "type")                                                      \
    X(get_replyid_from_json, 6, const char *, "reply-id")                                               \
    X(get_reply_to_from_json, 6, const char *, "reply-to")                                              \
    X(get_pkg_version_from_json, 6, const char *, "body", "package", "version")                         \
    X(get_pkg_type_from_json, 6, const char *, "body", "package", "type")                               \
    X(get_pkg_name_from_json, 6, const char *, "body", "package", "name")                               \
    X(get_starttime_in_time_window_from_json, 6, const char *, "body", "confirmation", "start-time")    \
    X(get_pkg_rollback_version_from_json, 6, const char *, "body", "package", "rollback-version")       \
    X(get_pkg_rollback_versions_from_json, 5, json_object *, "body", "package", "rollback-versions")    \
    X(get_downloaded_bytes_from_json, 255, int64_t, "body", "downloaded-bytes")                         \
    X(get_total_bytes_from_json, 255, int64_t, "body", "total-bytes")                                   \
    X(get_expected_bytes_from_json, 255, int64_t, "body", "expected-bytes")                             \
    X(get_stage_from_json, 6, const char *, "body", "stage")                                            \
    X(get_error_from_json, 6, const char *, "body", "error")                                            \
    X(get_status_from_json, 6, const char *, "body", "package", "status")                               \
    X(get_terminal_failure_status_from_json, 6, const char *, "body", "campaign", "status")             \
    X(get_pin_from_json, 6, const char *, "body", "pin")                                                \
    X(get_level_from_json, 6, const char *, "body", "message", "level")                                 \
    X(get_module_from_json, 6, const char *, "body", "message", "module")                               \
    X(get_msg_from_json, 6, const char *, "body", "message", "msg")                                     \
    X(get_policies_from_json, 5, json_object *, "body", "policies")                                     \
    X(get_install_progress_from_json, 3, int32_t, "body", "progress")                                   \
    X(get_policy_stage_from_json, 6, const char *, "body", "stage")                                     \
    X(get_policy_scope_from_json, 6, const char *, "body", "scope")                                     \
    X(get_pkg_stage_from_json, 6, const char *, "body", "stage")                                        \
    X(get_pkg_event_from_json, 6, const char *, "body", "event")                                        \
    X(get_tbox_IGN_from_json, 1, uint8_t, "body", "ignition-on")                                        \
    X(get_tbox_IGN_timestamp_from_json, 3, int32_t, "body", "timestamp")                                \
    X(get_ota_mode_from_json, 1, uint8_t, "body", "exit")                                               \
    X(get_pkg_reference_PA_from_json, 6, const char *, "body", "reference")                             \
    X(get_pkg_name_PA_from_json, 6, const char *, "body", "package", "name")                            \
    X(get_pkg_sat_PA_from_json, 1, uint8_t, "body", "satisfied")                                        \
    X(get_pkg_enable_from_json, 1, uint8_t, "body", "enabled")                                          \
    X(get_pkg_failed_from_json, 1, uint8_t, "body", "failed")                                           \
    X(get_pkg_expires_in_PA_from_json, 255, int64_t, "body", "expires-in", "milliseconds")              \
    X(get_pkg_version_PA_from_json, 6, const char *, "body", "package", "version")                      \
    X(get_version_list_from_json, 4, json_object *, "body", "package", "version-list")                  \
    X(get_qm7_download_mode_from_json, 3, int32_t, "body", "result")

/* The getters of one version entry: X(name, type code, output type, last key). */
#define PANELBRIDGE_VERSION_GETTERS(X)                                                                  \
    X(get_pkg_file_from_json, 6, const char *, "file")                                                  \
    X(get_pkg_sha256_from_json, 6, const char *, "sha-256")                                             \
    X(get_pkg_downloaded_from_json, 1, uint8_t, "downloaded")

#define PANELBRIDGE_DECLARE_GETTER(name, code, type, ...) PANELBRIDGE_API int name(json_object *message, type *out);
#define PANELBRIDGE_DECLARE_VERSION_GETTER(name, code, type, key)                                      \
    PANELBRIDGE_API int name(json_object *message, const char *version, type *out);
PANELBRIDGE_GETTERS(PANELBRIDGE_DECLARE_GETTER)
PANELBRIDGE_VERSION_GETTERS(PANELBRIDGE_DECLARE_VERSION_GETTER)

/* body.campaign.id, a decimal text, as a number: 0 when found and scanned; -1 when missing, not a
 * text, or without leading digits (then *id is 0). */
PANELBRIDGE_API int get_pkg_campaignID_from_json(json_object *message, uint32_t *id);

#ifdef __cplusplus
}
#endif

#endif
