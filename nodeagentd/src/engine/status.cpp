// Package status recording: every status change of a package is written to its State root and, when
// it matters to the server, reported (send_update_alert decides how it travels).
#include <stdlib.h>
#include <time.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/update_message.h"
#include "engine/engine.h"
#include "session/generic_alert.h"
#include "session/report_queue.h"
#include "tree/tree.h"

namespace {

const char *or_none(const char *s) { return s ? s : "<NONE>"; }

// The rule of the failure and success states: the "data kept" state when the download was set up and
// every binary the update agent does not hold itself is downloaded.
bool data_kept(const update_info *info) {
    if (!(info->flags & UI_DOWNLOAD_SET_UP) || info->binary_count < 1)
        return false;
    int own = 0;
    for (int32_t i = 0; i < info->binary_count; ++i) {
        const download_binary *b = info->binaries[i];
        if (b->flags & DB_IN_UA)
            continue;
        if (!(b->flags & DB_DOWNLOADED))
            return false;
        ++own;
    }
    return own > 0;
}

// What makes a status, as the mark of its last report and as a queued status record hold it: alert,
// FUMO state, user state, download id, the record's end and its campaign's end, and the message (last,
// it may hold spaces). Progress, byte counts, times and the policy answer are not part of it: they
// go with the next status.
std::string status_key(int alert, int state, int user_state, const char *download_id, bool ended, bool campaign_ended,
                       const char *message) {
    std::string key = std::to_string(alert) + " " + std::to_string(state) + " " + std::to_string(user_state) + " ";
    key += download_id ? download_id : "-";
    key += ended ? " ended" : " -";
    key += campaign_ended ? " campaign-ended " : " - ";
    key += message ? message : "-";
    return key;
}

// The package's status now: the record's fields (loaded from the same nodes after a restart) and the
// Ended nodes, which its report would carry.
std::string reported_key(const update_info *info) {
    nodeagent_tree_t *tree = info->tree;
    const bool ended = nodeagent_node_find_bool_wd(tree, state_path(info, "/Ended").c_str(), 0, 0) != 0;
    const bool campaign_ended =
        info->campaign && nodeagent_node_find_bool_wd(tree, campaign_path(info->campaign, "/Ended").c_str(), 0, 0) != 0;
    return status_key(info->alert, info->state, info->user_state, info->report_download_id, ended, campaign_ended,
                      info->report.message);
}

// The status a queued status record carries (send_update_alert's record), empty for NULL.
std::string queued_key(json_object *record) {
    if (!record)
        return "";
    auto member = [&](const char *name) {
        json_object *v = nullptr;
        return json_object_object_get_ex(record, name, &v) ? v : nullptr;
    };
    auto text = [&](const char *name) {
        json_object *v = member(name);
        return json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
    };
    return status_key(json_object_get_int(member("updateState")), json_object_get_int(member("componentState")),
                      json_object_get_int(member("userStatus")), text("download"),
                      json_object_get_boolean(member("ended")) != 0, json_object_get_boolean(member("campaignEnded")) != 0,
                      text("error"));
}

// Saves the status the package's last report carried (State root /ReportedStatus).
void save_reported(update_info *info, const std::string &key) {
    nodeagent_node_save_chr(info->tree, state_path(info, "/ReportedStatus").c_str(), 0, key.c_str(), nullptr);
}

// Sends the package's status and keeps what it carried in State root /ReportedStatus.
void report(update_info *info, int with_message, int progress_only, const char *reason) {
    send_update_alert(info, with_message, progress_only, reason);
    save_reported(info, reported_key(info));
}

// A report carries the record's progress, and that becomes the recorded one (State root /Progress, where
// a reload takes it from). A step too small to be reported on its own (97 to 100) is kept in the record
// only; when the next change reports it, it must be recorded too, or the next reload takes the older
// value back and the reports after it fall from 100 to 97.
void note_reported_progress(update_info *info) {
    info->reported_progress = info->progress;
    nodeagent_node_save_int(info->tree, state_path(info, "/Progress").c_str(), 0, info->progress, nullptr);
}

// Copies one Ended node into its ReportEnded; true when the stored copy changed.
bool copy_ended(nodeagent_tree_t *tree, const std::string &ended, const std::string &report) {
    int changed = 0;
    nodeagent_node_save_bool(tree, report.c_str(), 0, nodeagent_node_find_bool_wd(tree, ended.c_str(), 0, 0), &changed);
    return changed != 0;
}

}  // namespace

extern "C" {

int pui_failure_state(const update_info *info) { return data_kept(info) ? 70 : 80; }
int pui_success_state(const update_info *info) { return data_kept(info) ? 90 : 100; }

int pui_record_report_ended(update_info *info) {
    bool changed = copy_ended(info->tree, state_path(info, "/Ended"), state_path(info, "/ReportEnded"));
    // The campaign's end as last reported is kept per package: one copy for the whole campaign let only
    // the first member's record carry the end, and the other members' last records were never sent.
    if (info->campaign && copy_ended(info->tree, campaign_path(info->campaign, "/Ended"),
                                     state_path(info, "/ReportCampaignEnded")))
        changed = true;
    return changed;
}

void pui_resend_pending(update_info *info) { send_update_alert(info, 0, 1, "missing report"); }

int pui_report_unsent(update_info *info) {
    nodeagent_tree_t *tree = info->tree;
    if (!info->correlator)
        return 0;
    nodeagent_node_t *alert = nodeagent_node_find(tree, state_path(info, "/Alert").c_str(), 0);
    if (!alert)
        return 0;  // no status recorded yet
    nodeagent_node_free(alert);
    // The status nodes are written before the report is queued, and Ended (with its ReportEnded copy)
    // before the report that carries it: a process killed in between left a status the server was never
    // told. The copies are brought up to date first, so the report made here is not made again.
    pui_record_report_ended(info);
    const std::string key = reported_key(info);
    char *reported = nodeagent_node_find_chr(tree, state_path(info, "/ReportedStatus").c_str(), 0);
    const bool same = reported && key == reported;
    free(reported);
    if (same)
        return 0;
    // The mark is saved after the report is queued: a process killed in between left the status in the
    // report queue, which sends it anyway. The package's last queued record tells.
    json_object *queued = rq_last_queued_report(tree, info->correlator);
    const bool in_queue = queued_key(queued) == key;
    json_object_put(queued);
    if (in_queue) {
        PKG_LOG(LOG_INFO, info, "Status %s was queued before the restart, not reporting it again", key.c_str());
        save_reported(info, key);
        return 0;
    }
    PKG_LOG(LOG_INFO, info, "Status %s was recorded but not reported before the restart, reporting it", key.c_str());
    report(info, 0, 0, "status not reported before restart");
    return 1;
}

int pui_full_status(const char *reason, update_info *info, int alert, int fumo_state, int progress, int user_state,
                    int64_t duration, json_object *policy, update_message_t *message) {
    nodeagent_tree_t *tree = info->tree;
    int forced = 0;
    bool alert_or_message = false;
    info->alert = alert;
    if (!info->correlator) {
        if (policy)
            json_object_put(policy);
        if (message) {
            free(info->report.message);
            info->report.message = f_strdup(message->text);
            free_update_message(message);
        }
        PKG_LOG(LOG_ERROR, info, "No correlator value, can not record status change, last message: %s, reason: %s",
                info->report.message ? info->report.message : "<null>", reason);
        return 0;
    }
    const bool failure_like = alert == 451 || fumo_state == 20 || fumo_state == 70 || fumo_state == 80;
    int changed = 0;
    char *old = nullptr;
    nodeagent_node_save_int_wo(tree, state_path(info, "/Alert").c_str(), 0, alert, &changed, &old);
    if (changed) {
        alert_or_message = true;
        PKG_LOG(LOG_INFO, info, "/Alert changed %s to %d (%s)", or_none(old), alert, reason);
    }
    const int issued = nodeagent_node_find_int_wd(tree, state_path(info, "/IssuedProgressUpdates").c_str(), 0, 0);

    if (fumo_state != -1 && fumo_state != info->state) {
        info->state = fumo_state;
        changed = 0;
        nodeagent_node_save_int_wo(tree, state_path(info, "/Error/State").c_str(), 0, fumo_state, &changed, &old);
        if (changed) {
            forced = 1;
            PKG_LOG(failure_like ? LOG_ERROR : LOG_INFO, info, "/Error/State changed %s to %d (%s)", or_none(old),
                    fumo_state, reason);
        }
    }
    if (message) {
        info->report.code = message->code;
        free(info->report.message);
        info->report.message = f_strdup(message->text);
        changed = 0;
        nodeagent_node_save_chr_wo(tree, state_path(info, "/Error/Message").c_str(), 0, message->text, &changed, &old);
        if (changed) {
            alert_or_message = true;
            PKG_LOG(failure_like ? LOG_ERROR : LOG_INFO, info, "/Error/Message changed %s to %s (%s)", or_none(old),
                    message->text, reason);
        } else if (failure_like) {
            PKG_LOG(LOG_ERROR, info, "Unchanged error message: %s", message->text);
        } else {
            PKG_LOG(LOG_DEBUG, info, "Unchanged message: %s", message->text);
        }
        free_update_message(message);
    }
    free(old);
    old = nullptr;

    if (user_state != USER_NO_CHOICE && user_state != info->user_state) {
        int user_changed = 0;
        if (pui_apply_user_choice(info, user_state, duration, reason, &user_changed)) {
            if (policy)
                json_object_put(policy);
            return 1;
        }
        if (user_changed)
            forced = 1;
    }
    if (nodeagent_node_find_bool_wd(tree, state_path(info, "/Aborted").c_str(), 0, 0)) {
        changed = 0;
        nodeagent_node_save_bool_wo(tree, state_path(info, "/AckAborted").c_str(), 0, 1, &changed, &old);
        if (changed) {
            forced = 1;
            PKG_LOG(LOG_INFO, info, "/AckAborted changed %s to TRUE (%s)", or_none(old), reason);
        }
        free(old);
        old = nullptr;
    }
    char *download_id = nodeagent_node_find_chr(tree, state_path(info, "/ReportDownloadId").c_str(), 0);
    if (z_strcmp(download_id, info->report_download_id) != 0) {
        forced = 1;
        PKG_LOG(LOG_INFO, info, "/DownloadId changed %s to %s", info->report_download_id ? info->report_download_id : "<null>",
                download_id ? download_id : "<null>");
        free(info->report_download_id);
        info->report_download_id = download_id;
    } else {
        free(download_id);
    }
    if (progress != -1) {
        info->progress = progress;
        bool save = true;
        if (!forced) {
            const update_context *ctx = tree->update_context;
            if (!ctx || !(ctx->flags & UC_SERVER_DOWNLOAD_REPORT))
                save = false;
            else if (progress < info->reported_progress || progress > info->reported_progress + 9)
                forced = 1;
            else
                save = false;
        }
        if (save)
            nodeagent_node_save_int(tree, state_path(info, "/Progress").c_str(), 0, progress, nullptr);
    }
    if (policy) {
        if (info->policy_status)
            json_object_put(info->policy_status);
        info->policy_status = json_object_get(policy);
        changed = 0;
        dm_save_by_path_json(tree, state_path(info, "/Error/Policy").c_str(), 0, policy, &changed);  // takes policy
        if (changed)
            forced = 1;
        nodeagent_node_save_time(tree, state_path(info, "/Error/PolicyLastReported").c_str(), 0, time(nullptr), nullptr);
    }
    const bool ended = pui_record_report_ended(info);
    const std::string fail_count = state_path(info, "/FailCount");
    if (ended || forced) {
        forced = 1;
        note_reported_progress(info);
        if (alert == 451)
            nodeagent_node_save_int(tree, fail_count.c_str(), 0,
                                    nodeagent_node_find_int_wd(tree, fail_count.c_str(), 0, 0) + 1, nullptr);
        report(info, 0, 0, reason);
    } else if (alert_or_message || issued != 0) {
        note_reported_progress(info);
        if (alert == 451)
            nodeagent_node_save_int(tree, fail_count.c_str(), 0,
                                    nodeagent_node_find_int_wd(tree, fail_count.c_str(), 0, 0) + 1, nullptr);
        report(info, 1, alert_or_message ? 0 : 1, reason);
    }
    return forced;
}

void pui_status(const char *reason, update_info *info, int alert, int fumo_state, update_message_t *message) {
    pui_full_status(reason, info, alert, fumo_state, -1, USER_NO_CHOICE, -1, nullptr, message);
}

void pui_status_progress(const char *reason, update_info *info, int alert, int fumo_state, int progress,
                         update_message_t *message) {
    pui_full_status(reason, info, alert, fumo_state, progress, USER_NO_CHOICE, -1, nullptr, message);
}

void pui_failure(const char *reason, update_info *info, update_message_t *message) {
    pui_full_status(reason, info, 451, pui_failure_state(info), -1, USER_NO_CHOICE, -1, nullptr, message);
}

void pui_download_failure(const char *reason, download_binary *binary, update_message_t *message) {
    pui_failure(reason, binary->info, message);
}

void pui_refresh_status(const char *reason, update_info *info) {
    const int alert = nodeagent_node_find_int_wd(info->tree, state_path(info, "/Alert").c_str(), 0, 252);
    pui_full_status(reason, info, alert, -1, -1, USER_NO_CHOICE, -1, nullptr, nullptr);
}

void pui_full_status_user(const char *reason, update_info *info, int user_state, int64_t duration) {
    pui_full_status(reason, info, info->alert, -1, -1, user_state, duration, nullptr, nullptr);
}

}  // extern "C"
