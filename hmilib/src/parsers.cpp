// One parser per message type the agent reads: each reads a fixed set of fields, decides whether the
// message is complete (1) or not (0) and fills the caller's record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "panelbridge_json.h"
#include "panelbridge_msg.h"

namespace {

// A required text: present and not JSON null (the slot is read after the getter has filled it).
bool text(int rc, const char *const *slot) { return rc == 0 && *slot != nullptr; }

// The five fields of a package action (ready-download, prepare-update, ready-update, confirm-update).
template <class Record> bool package_action(json_object *m, Record *r) {
    // Fields are read in order and the chain stops at the first failure, so the record of a failed
    // parse may hold the fields read before the missing one. The version list must be present and
    // non-null.
    return text(get_pkg_type_from_json(m, &r->type), &r->type) && text(get_pkg_name_from_json(m, &r->name), &r->name) &&
           text(get_pkg_version_from_json(m, &r->version), &r->version) &&
           get_pkg_campaignID_from_json(m, &r->campaign_id) == 0 &&
           get_version_list_from_json(m, &r->version_list) == 0 && r->version_list != nullptr;
}

int ready_download_parser(json_object *m, void *out) {
    // Of the package actions, only ready-download logs its failure.
    if (!package_action(m, static_cast<package_action_info *>(out))) {
        HMI_DEBUG("%s() - %d", "ready_download_parser", __LINE__);
        return 0;
    }
    return 1;
}

// prepare-update and ready-update share this parser and its record type.
int package_action_parser(json_object *m, void *out) { return package_action(m, static_cast<package_action_info *>(out)) ? 1 : 0; }

int confirm_update_parser(json_object *m, void *out) {
    auto *r = static_cast<confirm_update_info *>(out);
    if (!package_action(m, r))
        return 0;
    json_object *policies = nullptr;
    // The policies field must be readable but may be null, and null counts as an empty list.
    if (get_policies_from_json(m, &policies) != 0)
        return 0;
    // silent becomes 1 when any policy before the first untyped one is SILENT_INSTALLATION. E.g.
    // [A, SILENT_INSTALLATION] gives 1 and [untyped, SILENT_INSTALLATION] gives 0, and both still
    // return 1.
    r->silent = 0;
    size_t n = policies ? json_object_array_length(policies) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(policies, i);
        const char *type = nullptr;
        if (!element || json_get_property(element, json_type_string, &type, "type", nullptr) != 0 || !type) {
            HMI_DEBUG("confirm-update: a policy without type");
            break;
        }
        if (strcmp(type, "SILENT_INSTALLATION") == 0)
            r->silent = 1;
    }
    return 1;
}

int update_status_parser(json_object *m, void *out) {
    auto *r = static_cast<update_status_info *>(out);
    // Campaign status and terminal failure are optional; their absence is only logged and does not
    // fail the parse.
    if (get_terminal_failure_status_from_json(m, &r->campaign_status) == 0 && r->campaign_status) {
        if (json_get_property(m, json_type_boolean, &r->terminal_failure, "body", "campaign", "terminal-failure",
                              nullptr) != 0)
            HMI_DEBUG("update-status: no campaign terminal-failure");
    } else {
        HMI_DEBUG("update-status: no campaign status");
    }
    // Name, version and status are required; type is read next but only logged when missing.
    if (!text(get_pkg_name_from_json(m, &r->name), &r->name) || !text(get_pkg_version_from_json(m, &r->version), &r->version) ||
        !text(get_status_from_json(m, &r->status), &r->status))
        return 0;
    if (get_pkg_type_from_json(m, &r->type) != 0)
        HMI_DEBUG("update-status: no package type");
    const char *rollback = nullptr;
    // rollback is only ever set to 1 here and never cleared, so the caller's record must start at
    // 0.
    if (get_pkg_rollback_version_from_json(m, &rollback) == 0)
        r->rollback = 1;
    return 1;
}

int update_report_parser(json_object *m, void *out) {
    auto *r = static_cast<update_report_info *>(out);
    // All four fields are required, and progress is checked only through its getter's return
    // value.
    return text(get_pkg_name_from_json(m, &r->name), &r->name) && text(get_pkg_version_from_json(m, &r->version), &r->version) &&
                   get_install_progress_from_json(m, &r->progress) == 0 && text(get_pkg_stage_from_json(m, &r->stage), &r->stage)
               ? 1
               : 0;
}

int policy_check_query_parser(json_object *m, void *out) {
    auto *r = static_cast<policy_check_query_info *>(out);
    // Seven fields are required. satisfied counts as present once its getter returns 0, whatever
    // its value.
    return text(get_pkg_name_from_json(m, &r->name), &r->name) && text(get_pkg_version_from_json(m, &r->version), &r->version) &&
                   text(get_pkg_reference_PA_from_json(m, &r->reference), &r->reference) &&
                   text(get_policy_stage_from_json(m, &r->stage), &r->stage) &&
                   text(get_policy_scope_from_json(m, &r->scope), &r->scope) &&
                   text(get_pkg_type_from_json(m, &r->type), &r->type) && get_pkg_sat_PA_from_json(m, &r->satisfied) == 0
               ? 1
               : 0;
}

int hmi_policy_check_update_parser(json_object *m, void *out) {
    auto *r = static_cast<hmi_policy_check_update_info *>(out);
    // Uses the PA variants for name and version, unlike policy-check-update, and needs no scope or
    // type.
    return text(get_pkg_name_PA_from_json(m, &r->name), &r->name) &&
                   text(get_pkg_version_PA_from_json(m, &r->version), &r->version) &&
                   text(get_pkg_reference_PA_from_json(m, &r->reference), &r->reference) &&
                   text(get_policy_stage_from_json(m, &r->stage), &r->stage) && get_pkg_sat_PA_from_json(m, &r->satisfied) == 0
               ? 1
               : 0;
}

int policy_check_update_parser(json_object *m, void *out) {
    auto *r = static_cast<policy_check_update_info *>(out);
    if (!text(get_pkg_name_from_json(m, &r->name), &r->name) || !text(get_pkg_version_from_json(m, &r->version), &r->version) ||
        !text(get_pkg_reference_PA_from_json(m, &r->reference), &r->reference) ||
        !text(get_policy_stage_from_json(m, &r->stage), &r->stage) || get_pkg_sat_PA_from_json(m, &r->satisfied) != 0)
        return 0;
    // A satisfied check needs no policies and leaves fail_mask untouched.
    if (r->satisfied)
        return 1;
    json_object *policies = nullptr;
    // Missing policies still parse as success, with fail_mask forced to 1.
    if (get_policies_from_json(m, &policies) != 0 || !policies) {
        r->fail_mask = 1;
        HMI_DEBUG("Maybe vehicle lock-out failed or R407 car control failed!");
        return 1;
    }
    policy_values values{};
    // parse_policy fills fail_mask and the speed and charge values; if it fails, the whole message
    // is rejected.
    if (parse_policy(policies, &r->fail_mask, &values) != 0) {
        HMI_DEBUG("[POLICHK] not satisfied policies parsed fault!");
        return 0;
    }
    r->speed = values.speed;
    r->soc = values.soc;
    HMI_DEBUG("policy fail mask value pdata->failmask :  %d ", static_cast<int>(r->fail_mask));
    return 1;
}

// Characters [at, at+len) of text as a decimal number; 0 when they are not one or lie past the end.
int piece(const char *text, size_t at, size_t len) {
    size_t n = strlen(text);
    if (at >= n)
        return 0;
    char buf[8] = {};
    // Copies at most len bytes, or what remains of the text, into a zeroed buffer so atoi sees a
    // terminated string. E.g. "12:34" at 3 with length 2 gives 34, at 4 gives 4, and at 5 gives 0.
    memcpy(buf, text + at, std::min(len, n - at));
    return atoi(buf);
}

int time_window_parser(json_object *m, void *out) {
    auto *r = static_cast<time_window_info *>(out);
    if (!text(get_pkg_name_from_json(m, &r->name), &r->name) || !text(get_pkg_version_from_json(m, &r->version), &r->version) ||
        !text(get_replyid_from_json(m, &r->reply_id), &r->reply_id) || !text(get_pkg_type_from_json(m, &r->type), &r->type) ||
        get_pkg_campaignID_from_json(m, &r->campaign_id) != 0 || get_version_list_from_json(m, &r->version_list) != 0 ||
        !r->version_list)
        return 0;
    // A missing start time still counts as success; has_start_time keeps the caller's value and
    // the date fields are left untouched.
    if (get_starttime_in_time_window_from_json(m, &r->start_time) != 0 || !r->start_time) {
        HMI_DEBUG("no start time in time-window");
        return 1;
    }
    r->has_start_time = 1;
    HMI_DEBUG("start time in time-window");
    // Fixed offsets of a YYYY-MM-DDTHH:MM layout: 0 for year, 5 month, 8 day, 11 hour and 14
    // minute. Any other layout yields whatever digits sit at those places, or 0.
    r->year = piece(r->start_time, 0, 4);
    r->month = piece(r->start_time, 5, 2);
    r->day = piece(r->start_time, 8, 2);
    r->hour = piece(r->start_time, 11, 2);
    r->minute = piece(r->start_time, 14, 2);
    return 1;
}

int download_error_code(const char *error) {
    static const struct {
        const char *text;
        int code;
    } codes[] = {{"DLE_CONNECT", DLE_CODE_CONNECT},
                 {"DLE_DOWNLOAD", DLE_CODE_DOWNLOAD},
                 {"DLE_VERIFY", DLE_CODE_VERIFY},
                 {"DLE_APPOINT_FAIL", DLE_CODE_APPOINT_FAIL},
                 {"DLE_SILENT_UPDATE", DLE_CODE_SILENT_UPDATE}};
    // A null or unlisted error text gives DLE_CODE_NONE, and the match is exact and
    // case-sensitive.
    for (const auto &c : codes)
        if (error && strcmp(error, c.text) == 0)
            return c.code;
    return DLE_CODE_NONE;
}

int download_report_parser(json_object *m, void *out) {
    auto *r = static_cast<download_report_info *>(out);
    // Name, type, version, both byte counts, stage, error and policies are all required before the
    // error code is derived.
    if (!text(get_pkg_name_from_json(m, &r->name), &r->name) || !text(get_pkg_type_from_json(m, &r->type), &r->type) ||
        !text(get_pkg_version_from_json(m, &r->version), &r->version) ||
        get_downloaded_bytes_from_json(m, &r->downloaded_bytes) != 0 ||
        get_expected_bytes_from_json(m, &r->expected_bytes) != 0 || !text(get_stage_from_json(m, &r->stage), &r->stage) ||
        get_error_from_json(m, &r->error) != 0 || get_policies_from_json(m, &r->policies) != 0)
        return 0;
    r->error_code = download_error_code(r->error);
    json_object *others = nullptr;
    // others is optional: the getter's return value is ignored, and a null result means there are
    // no extra packages.
    json_get_property(m, json_type_array, &others, "body", "others", nullptr);
    if (!others)
        return 1;
    // At most DOWNLOAD_REPORT_MAX_OTHERS entries are kept, and any further ones are dropped
    // without notice.
    size_t n = std::min<size_t>(json_object_array_length(others), DOWNLOAD_REPORT_MAX_OTHERS);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(others, i);
        json_object *package = nullptr, *no_download = nullptr;
        const char *type = nullptr;
        // A malformed element fails the whole message. Entries already copied stay in the arrays,
        // while others_count keeps its earlier value.
        if (!element || !json_object_object_get_ex(element, "package", &package) ||
            json_get_property(package, json_type_string, &type, "type", nullptr) != 0 || !type ||
            !json_object_object_get_ex(package, "no-download", &no_download)) {
            HMI_DEBUG("json_object has no elem in an array");
            return 0;
        }
        r->others_type[i] = type;
        r->others_no_download[i] = json_object_get_boolean(no_download) ? 1 : 0;
    }
    // The count is written only after every kept entry has parsed.
    r->others_count = static_cast<uint32_t>(n);
    return 1;
}

int campaign_update_parser(json_object *m, void *out) {
    auto *r = static_cast<campaign_update_info *>(out);
    // Event and campaign id are both required.
    return text(get_pkg_event_from_json(m, &r->event), &r->event) && get_pkg_campaignID_from_json(m, &r->campaign_id) == 0 ? 1 : 0;
}

int quelvin_lock_out_info_parser(json_object *m, void *out) {
    auto *r = static_cast<lock_out_info *>(out);
    // Both flags are required.
    return get_pkg_enable_from_json(m, &r->enabled) == 0 && get_pkg_failed_from_json(m, &r->failed) == 0 ? 1 : 0;
}

int quelvin_tbox_ignition_parser(json_object *m, void *out) {
    auto *r = static_cast<tbox_ignition_info *>(out);
    if (get_tbox_IGN_from_json(m, &r->ignition_on) != 0)
        return 0;
    // The timestamp is optional; only the ignition flag is required.
    if (get_tbox_IGN_timestamp_from_json(m, &r->timestamp) != 0)
        HMI_DEBUG("no timestamp in quelvin_tbox_ignition_parser, timestamp is specific for R407");
    // An absent reply target reads as null so callers can test for it.
    if (get_reply_to_from_json(m, &r->reply_to) != 0)
        r->reply_to = nullptr;
    return 1;
}

// out is a single uint8_t that receives the ota mode.
int ota_mode_request_parser(json_object *m, void *out) { return get_ota_mode_from_json(m, static_cast<uint8_t *>(out)) == 0 ? 1 : 0; }

} // namespace

int query_updates_parser(json_object *m, void *out); // query_updates.cpp

extern "C" {

// Lookup is by exact type string, and the first match wins; two types share package_action_parser.
const qm7bus_msg_parser_row qm7bus_msg_parser[QM7BUS_MSG_PARSER_ROWS] = {
    {"orvix.ready-download", ready_download_parser},
    {"orvix.prepare-update", package_action_parser},
    {"orvix.ready-update", package_action_parser},
    {"orvix.download-report", download_report_parser},
    {"orvix.update-status", update_status_parser},
    {"orvix.update-report", update_report_parser},
    {"orvix.hmi-policy-check-update", hmi_policy_check_update_parser},
    {"orvix.policy-check-update", policy_check_update_parser},
    {"orvix.time-window", time_window_parser},
    {"orvix.confirm-update", confirm_update_parser},
    {"orvix.query-updates", query_updates_parser},
    {"orvix.policy-check-query", policy_check_query_parser},
    {"orvix.quelvin.lock-out-info", quelvin_lock_out_info_parser},
    {"orvix.campaign-update", campaign_update_parser},
    {"orvix.quelvin.tbox-ignition", quelvin_tbox_ignition_parser},
    {"orvix.ota-mode-request", ota_mode_request_parser},
};

PANELBRIDGE_API int qm7bus_msg_parse(json_object *message, const char *type, msg_parse_request *request) {
    if (!message || !type || !request || !request->out) {
        HMI_DEBUG("%s() - %d", __func__, __LINE__);
        return 0;
    }
    // This compares pointers, not strings: the caller must pass the very pointer stored in
    // request->type, and an equal string at another address is refused.
    if (request->type != type) {
        HMI_DEBUG("%s() - %d", __func__, __LINE__);
        return 0;
    }
    // The table is scanned in order. An unknown type returns 0, the same as a failed parse, so
    // callers cannot tell the two apart.
    for (const auto &row : qm7bus_msg_parser)
        if (strcmp(row.type, type) == 0)
            return row.parser(message, request->out);
    return 0;
}

} // extern "C"
