// The larger handlers: the daemon's campaign list, download and installation reports, policy answers,
// time windows and ignition events, and the helpers that decide, show and forget a campaign's result.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using panelbridge::status_line;

namespace {

// The record shared by every handler here and by the delay threads.
hmi_pkg_info &pinfo = panelbridge::campaign_record();
// showUpdateStatus shows each campaign id's result once; 0 lets the next result through.
uint32_t result_shown_id = 0; // the campaign whose final result was shown last

bool adopted_and_loud() { return pinfo.valid && !pinfo.is_silent; }

void replace_owned(char **slot, const char *text) {
    // Frees the old text before duplicating the new one; the record owns the copy.
    free(*slot);
    *slot = f_strdup(text);
}

void free_record_texts() {
    // Each text is freed and nulled, so adopt's reset of the record leaves no owned text behind.
    for (char **text : {&pinfo.release_notes_vi, &pinfo.release_notes_en, &pinfo.title_vi, &pinfo.title_en,
                        &pinfo.release_notes}) {
        free(*text);
        *text = nullptr;
    }
}

void copy_component(hmi_component &c, const query_updates_package &p) {
    // A null name, type or version keeps the component's previous text; current_version is always
    // copied.
    if (p.name)
        copy_text(c.name, sizeof c.name, p.name, 62);
    if (p.type)
        copy_text(c.type, sizeof c.type, p.type, 62);
    if (p.version)
        copy_text(c.version, sizeof c.version, p.version, 62);
    copy_text(c.current_version, sizeof c.current_version, p.current_version, 62);
    c.terminal_failure = p.terminal_failure;
}

// The record is replaced whole by the campaign in the answer. An instant campaign counts as
// consented and as install-now clicked. Only a loud campaign with download consent moves to
// RUNNING and sets the 30-s repeat, which is on only for an instant campaign. The 30-s thread
// starts only when the campaign has consent and is running.
void adopt(query_updates_info &r) {
    HMI_DEBUG("pinfo true else campaign pininfo->campaign.id : %d ", static_cast<int>(pinfo.campaign.id));
    free_record_texts();
    // Resetting by assignment drops the text pointers without freeing them, which is why
    // free_record_texts runs first.
    pinfo = hmi_pkg_info{};
    pinfo.valid = 1;
    pinfo.campaign.id = r.campaign_id;
    pinfo.download_consent = r.download_consent;
    pinfo.is_silent = r.silent;
    pinfo.is_install_consent = r.instant;
    if (r.instant)
        pinfo.is_install_now_clicked = 1;
    pinfo.campaign.last_appoint.tm = r.last_entered;
    pinfo.campaign.last_appoint.tm.tm_zone = nullptr;
    pinfo.campaign.last_appoint.status = r.time_window_state;
    pinfo.campaign.upgrade_time = static_cast<int32_t>(r.half_upgrade_time);
    pinfo.campaign.reserved = 0;
    // A soc of 0 gives a threshold of 20.
    pinfo.soc_threshold = r.soc ? r.soc : 20;
    pinfo.executing = r.executing;
    panelbridge::delay30_set_install_consent(r.instant);
    if (!pinfo.is_silent && pinfo.download_consent) {
        pinfo.stage = HMI_STAGE_RUNNING;
        panelbridge::delay30_set(r.instant, r.instant ? 1 : 0);
    }
    // The record's own texts become the campaign's.
    pinfo.release_notes_vi = r.info_vi;
    pinfo.release_notes_en = r.info_en;
    pinfo.title_vi = r.title_vi;
    pinfo.title_en = r.title_en;
    pinfo.release_notes = r.release_notes;
    // Nulled so that query_updates_info_release does not free texts the record now owns.
    r.info_vi = r.info_en = r.title_vi = r.title_en = r.release_notes = nullptr;
    pinfo.campaign.component_cnt = std::min<uint32_t>(r.package_count, HMI_MAX_COMPONENTS);
    for (uint32_t i = 0; i < pinfo.campaign.component_cnt; ++i) {
        const query_updates_package &p = r.packages[i];
        hmi_component &c = pinfo.components[i];
        copy_component(c, p);
        c.update_window = p.has_update_window;
        // A component already at its target version counts as fully downloaded and updated:
        // download_state 4, update_state 2, both progress values 100.
        if (p.version && p.current_version && strcmp(p.version, p.current_version) == 0) {
            c.download_state = 4;
            c.download_progress = c.update_progress = 100;
            c.update_state = 2;
        } else if (p.downloaded) {
            c.download_state = 2;
            c.download_progress = 100;
        }
    }
    if (pinfo.is_install_consent && pinfo.stage == HMI_STAGE_RUNNING) {
        HMI_DEBUG("for query-update 30 sec check and calling thread");
        panelbridge::delay30_start();
    }
}

// Same campaign again: component states are kept, while the texts, the packages' texts and the
// time-window expiry are refreshed. A non-empty component list then lets show_campaign_result
// decide whether the campaign has ended.
void refresh(query_updates_info &r) {
    pinfo.time_window_expired = r.expired;
    if (r.expired) {
        HMI_DEBUG("time-windpw is expired");
        // Expiry sets the clicked flag while clearing consent, so show_campaign_result's
        // consent-or-clicked check still passes.
        pinfo.is_install_now_clicked = 1;
        pinfo.is_install_consent = 0;
        pinfo.user_time_flag = 0;
    }
    pinfo.is_silent = r.silent;
    replace_owned(&pinfo.release_notes_vi, r.info_vi);
    replace_owned(&pinfo.release_notes_en, r.info_en);
    // Release notes are replaced only when the answer carries them; both localized notes are
    // always replaced.
    if (r.release_notes)
        replace_owned(&pinfo.release_notes, r.release_notes);
    pinfo.campaign.component_cnt = std::min<uint32_t>(r.package_count, HMI_MAX_COMPONENTS);
    for (uint32_t i = 0; i < pinfo.campaign.component_cnt; ++i)
        copy_component(pinfo.components[i], r.packages[i]);
    if (pinfo.campaign.component_cnt != 0) {
        HMI_DEBUG("HMI_CHECK if eq end");
        show_campaign_result(0);
    }
}

// The simulator's answer to an install prompt.
void simulator_answer() {
    // Runs only when the host config enables the simulator. A configured booking time calls
    // hmi_simulator(7, minutes, 0); otherwise it calls hmi_simulator(6, 0, 15).
    hmi_agent_config *config = panelbridge::host_config();
    if (!config || !config->simulator) {
        HMI_DEBUG("if required then provide simulator option");
        return;
    }
    if (config->book_time_given)
        hmi_simulator(7, config->book_after_min, 0);
    else
        hmi_simulator(6, 0, 15);
}

void save_last_campaign() {
    if (store_info(HMI_INFO_FILE_PATH, static_cast<int>(pinfo.r407_last_campaign_id), 0, "") != 0)
        HMI_DEBUG("panelbridge failed to store info! -> %s", HMI_INFO_FILE_PATH);
}

void delete_if_present(const char *path) {
    // persistent_file_exist returns 0 when the file is there.
    if (persistent_file_exist(path) == 0)
        persistent_file_delete(path);
}

// An appointment as the standard broken-down time (years from 1900, months from 0).
void set_appointment(const time_window_info &r) {
    // Example: year Y and month 1 give tm_year Y-1900 and tm_mon 0. The status is set to 6;
    // processTimeWindow sets 5 when there is no start time.
    struct tm t {};
    t.tm_min = r.minute;
    t.tm_hour = r.hour;
    t.tm_mday = r.day;
    t.tm_mon = r.month - 1;
    t.tm_year = r.year - 1900;
    pinfo.campaign.last_appoint.tm = t;
    pinfo.campaign.last_appoint.status = 6;
}

} // namespace

extern "C" {

// Codes 1 to 3 are the values of pinfo.result and of get_update_result's non-zero returns.
PANELBRIDGE_API const char *hmi_result_string(int code) {
    switch (code) {
    case 1: return "INSTALL_COMPLETED";
    case 2: return "INSTALL_FAILED";
    case 3: return "DOWNLOAD_FAILED";
    default: return "Invalid HMI_RESULT_STAGE";
    }
}

PANELBRIDGE_API const char *hmi_get_stage_string(unsigned stage) {
    switch (stage) {
    case HMI_STAGE_IDLE: return "HMI_STAGE_IDLE";
    case HMI_STAGE_RUNNING: return "HMI_STAGE_RUNNING";
    case HMI_STAGE_CHECK_DOWNLOAD_POLICY_REQ: return "HMI_STAGE_CHECK_DOWNLOAD_POLICY_REQ";
    case HMI_STAGE_CHECK_INSTALL_POLICY_REQ: return "HMI_STAGE_CHECK_INSTALL_POLICY_REQ";
    default: return "Invalid HMI_STAGE";
    }
}

} // extern "C"

// With both texts given a component must match both: one update agent may carry several packages of a
// campaign (the first of its type would take the others' reports) and reports on packages outside it,
// and one name may be used by several update agents.
int find_pkg(const char *type, const char *name, int *index) {
    // A null type or name matches any. At least one must be given and the record must be valid.
    // The first component in order that matches wins. On a miss, *index is left unchanged.
    if ((!type && !name) || !pinfo.valid) {
        HMI_DEBUG("%s Invalid arguments", "find_pkg");
        return 0;
    }
    if (pinfo.campaign.component_cnt < 1) {
        status_line();
        return 0;
    }
    uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS);
    for (uint32_t i = 0; i < n; ++i) {
        const hmi_component &c = pinfo.components[i];
        if ((type && strcmp(c.type, type) != 0) || (name && strcmp(c.name, name) != 0))
            continue;
        if (index)
            *index = static_cast<int>(i);
        return 1;
    }
    return 0;
}

void forget_shown_result() { result_shown_id = 0; }

void reset_campaign_state() {
    // result_shown_id takes r407_last_campaign_id before that id is zeroed, so that campaign's
    // result is not shown again. Clearing valid makes the next query-updates answer adopt a
    // campaign. Texts and components stay until adopt frees them.
    panelbridge::delay30_set(0, 0);
    result_shown_id = pinfo.r407_last_campaign_id;
    panelbridge::set_ota_retry_done(0);
    pinfo.stage = HMI_STAGE_IDLE;
    pinfo.campaign_ended = pinfo.ota_mode_exit = pinfo.executing = 0;
    pinfo.r407_last_campaign_id = 0;
    pinfo.reserved = 0;
    pinfo.lock_out_ok = pinfo.valid = pinfo.booked = pinfo.is_install_now_clicked = 0;
    delete_if_present(HMI_INFO_FILE_PATH);
    delete_if_present(HMI_INFO_FILE_PATH_2);
}

void showUpdateStatus(int result) {
    HMI_DEBUG("HMI_QM7 showUpdateStatus %d", result);
    HMI_DEBUG("r407_last_campaign_id : %d %d ", static_cast<int>(pinfo.r407_last_campaign_id), static_cast<int>(result_shown_id));
    // One showing per campaign id. An unknown result clears result_shown_id, so that showing does
    // not count.
    if (pinfo.campaign.id == result_shown_id)
        return;
    result_shown_id = pinfo.campaign.id;
    HMI_DEBUG("HMI_QM7 r407_last_campaign_id : %d %d, ic : %d %d", static_cast<int>(pinfo.r407_last_campaign_id),
              static_cast<int>(result_shown_id), pinfo.is_install_consent, pinfo.is_install_now_clicked);
    HMI_DEBUG("HMI_QM7 pinfo campaign id is : %d, Results : %d : %s ", static_cast<int>(pinfo.campaign.id), pinfo.result,
              hmi_result_string(pinfo.result));
    switch (result) {
    case 1: HMI_SLOT(OnUpdateSuccess, &pinfo); break;
    case 2: HMI_SLOT(OnUpdateFailed, &pinfo); break;
    case 3: HMI_SLOT(OnDownloadFailed, &pinfo); break;
    default: result_shown_id = 0; break;
    }
}

// Success means every component now runs its target version (a component still at its old version,
// whatever its text, is a failure).
void show_campaign_result(int force) {
    // result is 1 only when every counted component's non-empty current version equals its target.
    // Example: three components with two at target give 2. A campaign still executing and not
    // ended waits. With consent or a click, it also waits for an OTA mode exit, the retry flag or
    // force, then shows and resets. Otherwise it resets without showing.
    uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS), done = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const hmi_component &c = pinfo.components[i];
        done += c.current_version[0] && strcmp(c.current_version, c.version) == 0;
    }
    pinfo.result = done == pinfo.campaign.component_cnt ? 1 : 2;
    HMI_DEBUG("r407 %d, %d", pinfo.campaign_ended, pinfo.executing);
    if (!pinfo.campaign_ended && pinfo.executing) {
        HMI_DEBUG("campaign-update with EVENT END did-not recevied or campaign is still executing %d ", pinfo.executing);
        return;
    }
    if ((pinfo.is_install_consent || pinfo.is_install_now_clicked) && pinfo.campaign.component_cnt != 0) {
        uint8_t retry_done = panelbridge::ota_retry_done();
        if (!force && !pinfo.ota_mode_exit && !retry_done) {
            HMI_DEBUG("r407_otamode is not exit : %d, %d, %d", pinfo.ota_mode_exit, retry_done, force);
            return;
        }
        HMI_DEBUG("HMI_QM7 get update status result, r407_cnt: %d, pinfo->campaign.component_cnt: %d, "
                  "r407_ota_retry_oneTime: %d, %d",
                  static_cast<int>(done), static_cast<int>(pinfo.campaign.component_cnt), retry_done, pinfo.ota_mode_exit);
        showUpdateStatus(pinfo.result);
        reset_campaign_state();
        return;
    }
    HMI_DEBUG("campaign-update is END, is_install_consent : %d and pinfo->is_install_now_clicked : %d",
              pinfo.is_install_consent, pinfo.is_install_now_clicked);
    reset_campaign_state();
}

// The reporting component's progress is set to 100 first. All components reported gives 1, or 2 if
// any failed. Otherwise any failure whose download_state is 1 or 3 gives 3, and the rest signal
// the average progress and return 0. Example: states 2, 2, 1 at 50, and 0 give 250/4 = 62 and
// return 0.
int get_update_result(int index) {
    uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS);
    if (n == 0) {
        HMI_DEBUG("update result %d", 0);
        return 0;
    }
    pinfo.components[index].update_progress = 100;
    uint32_t reported = 0, failed = 0, download_failed = 0;
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const hmi_component &c = pinfo.components[i];
        reported += c.update_state >= 1 && c.update_state <= 3;
        failed += c.update_state == 3;
        download_failed += c.update_state == 3 && (c.download_state == 1 || c.download_state == 3);
        sum += c.update_state == 2 || c.update_state == 3 ? 100 : c.update_state == 1 ? c.update_progress : 0;
    }
    HMI_DEBUG("get update status result, ecu_done_cnt: %d, pinfo->campaign.component_cnt: %d %d, %d, %d ",
              static_cast<int>(reported), static_cast<int>(n), static_cast<int>(failed), static_cast<int>(download_failed),
              static_cast<int>(sum));
    if (reported == n)
        return failed == 0 ? 1 : 2;
    if (download_failed)
        return 3;
    HMI_SLOT(OnUpdateProgressChanged, &pinfo, pinfo.components[index].name, static_cast<int>(sum / n), 0);
    return 0;
}

void processQueryUpdates(json_object *m, const char *type) {
    query_updates_info r{};
    // The last campaign id is passed in so parse_message can compare the answer with it.
    r.last_campaign_id = pinfo.r407_last_campaign_id;
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("Parse %s failed!", type);
        // A failed answer for the current campaign empties its component list.
        if (r.campaign_id == pinfo.campaign.id)
            pinfo.campaign.component_cnt = 0;
        query_updates_info_release(&r);
        return;
    }
    HMI_DEBUG(" if campaign pininfo->campaign.id : %d and msg_data.campaign_id %d", static_cast<int>(pinfo.campaign.id),
              static_cast<int>(r.campaign_id));
    bool other = r.campaign_id != pinfo.campaign.id;
    // A new campaign is adopted when no valid record exists, the current one is silent or idle, or
    // another campaign answers while the current one still executes without having ended.
    // Otherwise only executing is updated: another campaign with packages gets the current result
    // checked, and the same campaign is refreshed.
    if (!pinfo.valid || pinfo.is_silent || pinfo.stage == HMI_STAGE_IDLE ||
        (other && !pinfo.campaign_ended && pinfo.executing)) {
        adopt(r);
    } else {
        pinfo.executing = r.executing;
        if (other) {
            if (r.package_count != 0) {
                HMI_DEBUG("HMI_CHECK if eq r");
                show_campaign_result(0);
            }
        } else {
            refresh(r);
        }
    }
    query_updates_info_release(&r);
}

void processUpdateStatus(json_object *m, const char *type) {
    if (!adopted_and_loud()) {
        status_line();
        return;
    }
    update_status_info r{};
    if (!parse_message(m, type, &r)) {
        // Even when parsing fails, a terminal INSTALL_FAILED campaign status forces an OTA mode
        // request past the spacing.
        if (r.terminal_failure && r.campaign_status && strcmp(r.campaign_status, "INSTALL_FAILED") == 0 &&
            send_ota_mode_request(1))
            HMI_DEBUG("sending send_ota_mode_request");
        HMI_DEBUG("Parse %s failed!", type);
        return;
    }
    int index = 0;
    if (!find_pkg(r.type, r.name, &index)) {
        status_line();
        return;
    }
    hmi_component &c = pinfo.components[index];
    // "INSTALL_ABORTED" is the daemon's text for an abort.
    bool failed = strcmp(r.status, "INSTALL_FAILED") == 0 || strcmp(r.status, "INSTALL_ABORT") == 0 ||
                  strcmp(r.status, "INSTALL_ABORTED") == 0;
    if (failed || strcmp(r.status, "INSTALL_COMPLETED") == 0) {
        if (failed) {
            c.update_state = 3;
        } else {
            pinfo.stage = HMI_STAGE_RUNNING;
            c.update_state = 2;
        }
        int result = get_update_result(index);
        // The outcome is held, stored and signalled for this package when the result is 0 or the
        // lock-out is not confirmed, unless force_result is set. A result of 3 is held only with
        // install consent. Every other case shows the result and resets the campaign.
        if ((result <= 0 || !pinfo.lock_out_ok) && !pinfo.force_result && (result != 3 || pinfo.is_install_consent)) {
            pinfo.last_result = result;
            pinfo.last_result_index = index;
            HMI_SLOT(OnUpdateStatusChanged, &pinfo, r.name, failed ? 3 : 2);
        } else {
            showUpdateStatus(result);
            reset_campaign_state();
        }
    } else if (strcmp(r.status, "INSTALL_ROLLBACK") == 0) {
        // On the first rollback, components in update state 1 or 2 go back to 0 with progress 0,
        // and all others become 2 at 100. Later rollbacks reset only the reporting component.
        if (!pinfo.rollback_seen) {
            uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS);
            for (uint32_t i = 0; i < n; ++i) {
                hmi_component &other = pinfo.components[i];
                bool moved = other.update_state == 1 || other.update_state == 2;
                other.update_state = moved ? 0 : 2;
                other.update_progress = moved ? 0 : 100;
            }
            pinfo.rollback_seen = 1;
        }
        c.update_progress = 0;
        c.update_state = 0;
    }
}

void processDownloadReport(json_object *m, const char *type) {
    // Reports for a campaign that is not followed trigger a spaced campaign-list request.
    if (!adopted_and_loud()) {
        status_line();
        if (send_query_updates(0))
            HMI_DEBUG("sending send_query_updates");
        return;
    }
    download_report_info r{};
    int index = 0;
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("Parse %s failed!", type);
        return;
    }
    if (!find_pkg(r.type, r.name, &index)) {
        status_line();
        return;
    }
    hmi_component &c = pinfo.components[index];
    bool ds_failed = strcmp(r.stage, "DS_FAILED") == 0;
    const char *error = r.error ? r.error : "";
    // A verify failure resets the component's download and download_done and signals failure
    // without any progress.
    if (ds_failed && strcmp(error, "DLE_VERIFY") == 0) {
        pinfo.download_done = 0;
        c.download_state = c.download_progress = 0;
        HMI_SLOT(OnDownloadFailed, &pinfo);
        return;
    }
    if (ds_failed)
        HMI_DEBUG("In DS_FAILED stage error is : %s ", error);
    // Once all downloads are done, only DS_VERIFY reports go further. Others just move the stage
    // to RUNNING, unless an install policy check is pending.
    if (pinfo.download_done && strcmp(r.stage, "DS_VERIFY") != 0) {
        if (pinfo.stage != HMI_STAGE_CHECK_INSTALL_POLICY_REQ)
            pinfo.stage = HMI_STAGE_RUNNING;
        status_line();
        return;
    }
    if (c.update_state == 3) {
        pinfo.stage = HMI_STAGE_IDLE;
        HMI_SLOT(OnDownloadFailed, &pinfo);
        return;
    }
    // Zero bytes changes nothing. The division below runs only when downloaded < expected, so
    // expected is then at least 2.
    if (r.downloaded_bytes < 1) {
        status_line();
        return;
    }
    int percent = 0;
    if (ds_failed && strcmp(error, "DLE_DOWNLOAD") == 0) {
        pinfo.stage = HMI_STAGE_RUNNING;
        HMI_DEBUG("In DS_FAILED stage error is : %s ", error);
        pinfo.download_done = 0;
    } else {
        pinfo.stage = HMI_STAGE_RUNNING;
        // Wide enough that no byte count can overflow the product.
        auto done = static_cast<unsigned __int128>(r.downloaded_bytes);
        auto expected = static_cast<unsigned __int128>(r.expected_bytes);
        if (r.downloaded_bytes < r.expected_bytes) {
            // Example: 333 of 1000 bytes gives (33300 + 50) / 1000 = 33.
            auto p = static_cast<uint64_t>((done * 100 + 50) / expected);
            c.download_state = p > 99 ? 2 : 1;
            c.download_progress = p > 99 ? 100 : static_cast<int32_t>(p);
        } else {
            c.download_state = 2;
            c.download_progress = 100;
        }
        // A component counts as complete at download_state 2, 3 or 4 or at progress above 99. The
        // average counts full ones as 100: progress 100, 40 and 70 give 70. n is at least 1
        // because find_pkg found the component.
        uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS), complete = 0;
        int64_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const hmi_component &o = pinfo.components[i];
            bool full = o.download_state == 2 || o.download_progress > 99;
            complete += full || o.download_state == 3 || o.download_state == 4;
            sum += full ? 100 : o.download_progress;
        }
        if (complete == n)
            pinfo.download_done = 1;
        percent = static_cast<int>(sum / n);
        if (percent > 99)
            pinfo.r407_last_campaign_id = pinfo.campaign.id;
    }
    // For a DLE_DOWNLOAD failure, percent stays 0.
    HMI_SLOT(OnDownloadProgressChanged, &pinfo, c.name, percent);
}

void processPolicyCheckUpdate(json_object *m, const char *type) {
    policy_check_update_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    int index = 0;
    if (!find_pkg(nullptr, r.name, &index)) {
        status_line();
        return;
    }
    bool update_stage = strcmp(r.stage, "update") == 0;
    // A failed check raises the prompt only at the update stage, with install consent or with
    // download consent while running at 20 kmph or less, and only when cancel was not clicked.
    // Every other failure lets the download go on.
    if (!r.satisfied) {
        if (update_stage &&
            (pinfo.is_install_consent || (pinfo.download_consent && pinfo.stage == HMI_STAGE_RUNNING && r.speed <= 20)) &&
            !pinfo.is_poli_cancel_clicked) {
            if (r.reference)
                copy_text(pinfo.policy_reference, sizeof pinfo.policy_reference, r.reference, 511);
            pinfo.policy_fail_mask = r.fail_mask;
            HMI_SLOT(OnPolicyFailedPrompt, &pinfo, 1, hmi_callback_policyfail);
            pinfo.appointment_flag = 0;
        } else {
            HMI_DEBUG("processPolicyCheckUpdate download policy not satisfied!, But Download continue..! ");
        }
        return;
    }
    HMI_DEBUG("processPolicyCheckUpdate policy satisfied! ");
    // A satisfied check stores the campaign as the last one. At the update stage with consent
    // while running, it also marks the first component updating, starts the 30-s repeat thread and
    // signals the average progress.
    pinfo.r407_last_campaign_id = pinfo.campaign.id;
    save_last_campaign();
    if (!update_stage || !pinfo.is_install_consent || pinfo.stage != HMI_STAGE_RUNNING)
        return;
    HMI_DEBUG("processPolicyCheckUpdate 30 sec delay thread check calling for query-updates");
    pinfo.components[0].update_state = 1;
    panelbridge::delay30_set(pinfo.is_install_consent, pinfo.stage);
    uint32_t n = std::min<uint32_t>(pinfo.campaign.component_cnt, HMI_MAX_COMPONENTS);
    int64_t sum = 0;
    int package_percent = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const hmi_component &c = pinfo.components[i];
        if (c.update_state == 2) {
            sum += 100;
        } else if (c.update_state == 1) {
            sum += c.update_progress;
            package_percent = c.update_progress;
        }
    }
    panelbridge::delay30_start();
    // n is at least 1 here because find_pkg succeeded.
    HMI_SLOT(OnUpdateProgressChanged, &pinfo, r.name, static_cast<int>(sum / n), package_percent);
    delete_if_present(HMI_INFO_FILE_PATH_2);
}

void procssQuelvinTboxIgnition(json_object *m, const char *type) {
    HMI_DEBUG("In the function of procssQuelvinTboxIgnition ");
    tbox_ignition_info r{};
    // A parse failure clears ignition_received.
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("Parse %s failed!", type);
        pinfo.ignition_received = 0;
        return;
    }
    pinfo.ignition = r.ignition_on;
    pinfo.ignition_received = 1;
    if (pinfo.is_silent) {
        HMI_DEBUG("procssQuelvinTboxIgnition is silent!");
        return;
    }
    hmi_routines *handle = panelbridge::host_routines();
    // When the host handles ignition itself, nothing more happens. Otherwise ignition on during a
    // campaign clears the cancel click and, with it, the consent.
    if (handle && handle->OnTboxIgnition) {
        HMI_SLOT(OnTboxIgnition, &pinfo, r.ignition_on, r.timestamp, r.reply_to);
        return;
    }
    if (r.ignition_on && pinfo.stage != HMI_STAGE_IDLE)
        reset_is_poli_cancel_clicked_flag();
}

void processHmiPolicyCheckUpdate(json_object *m, const char *type) {
    hmi_policy_check_update_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    // An unsatisfied check while the install policy is awaited schedules a new check in 60 s, with
    // an empty type.
    if (!r.satisfied) {
        if (pinfo.stage == HMI_STAGE_CHECK_INSTALL_POLICY_REQ) {
            HMI_DEBUG("r407_HMIPC_60sec_delay_thread for next hmi-policy-check ");
            panelbridge::delay60_start(r.name, "", r.version);
        }
        return;
    }
    // A satisfied download check asks for confirmation only when download consent is not yet
    // given. A satisfied install check moves to RUNNING and asks to confirm the update.
    if (pinfo.stage == HMI_STAGE_CHECK_DOWNLOAD_POLICY_REQ) {
        if (pinfo.download_consent)
            return;
        copy_text(pinfo.download_pkg_name, sizeof pinfo.download_pkg_name, r.name, 63);
        copy_text(pinfo.download_pkg_version, sizeof pinfo.download_pkg_version, r.version, 63);
        HMI_SLOT(OnConfirmDownload, &pinfo, hmi_callback_download);
    } else if (pinfo.stage == HMI_STAGE_CHECK_INSTALL_POLICY_REQ) {
        pinfo.stage = HMI_STAGE_RUNNING;
        copy_text(pinfo.download_pkg_name, sizeof pinfo.download_pkg_name, r.name, 63);
        copy_text(pinfo.download_pkg_version, sizeof pinfo.download_pkg_version, r.version, 63);
        HMI_SLOT(OnConfirmUpdate, &pinfo, hmi_callback_install);
        simulator_answer();
    } else {
        status_line();
    }
}

void processTimeWindow(json_object *m, const char *type) {
    time_window_info r{};
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("Parse %s failed!", type);
        return;
    }
    // For a followed, loud campaign, a window for another campaign forces a campaign-list request.
    // For the same campaign, the reply id and appointment are stored. The host's
    // OnAppointmentUpdate handles a booked start; otherwise the window counts as consent to
    // install now.
    if (adopted_and_loud()) {
        if (r.campaign_id != pinfo.campaign.id) {
            if (send_query_updates(1))
                HMI_DEBUG("sending send_query_updates");
            status_line();
            return;
        }
        pinfo.r407_last_campaign_id = pinfo.campaign.id;
        if (r.has_start_time)
            pinfo.appointment_flag = 1;
        copy_text(pinfo.time_window_reply_id, sizeof pinfo.time_window_reply_id, r.reply_id, 511);
        if (r.has_start_time)
            set_appointment(r);
        else
            pinfo.campaign.last_appoint.status = 5;
        HMI_DEBUG("processTimeWindow pinfo->campaign.last_appoint.status : %d ", pinfo.campaign.last_appoint.status);
        hmi_routines *handle = panelbridge::host_routines();
        if (r.has_start_time && handle && handle->OnAppointmentUpdate) {
            HMI_SLOT(OnAppointmentUpdate, &pinfo);
            return;
        }
        pinfo.download_done = pinfo.download_consent = 1;
        pinfo.stage = HMI_STAGE_RUNNING;
        HMI_SLOT(OnConfirmUpdate, &pinfo, hmi_callback_install);
        simulator_answer();
        return;
    }
    // Not following the campaign yet (a restart): remember the request.
    if (persistent_file_exist(HMI_INFO_FILE_PATH_2) != 0) {
        if (store_info(HMI_INFO_FILE_PATH_2, static_cast<int>(r.campaign_id), r.has_start_time ? 1 : 0, r.reply_id) != 0)
            HMI_DEBUG("panelbridge failed to store info2! -> %s", HMI_INFO_FILE_PATH_2);
    } else {
        int id = 0, flag = 0;
        static char word[HMI_INFO_PATH_SIZE];
        word[0] = '\0';
        // Only the stored id is compared. A match restores the campaign id and books a start time
        // when one is given; a mismatch forces a campaign-list request.
        if (read_info(HMI_INFO_FILE_PATH_2, &id, &flag, word) != 0) {
            HMI_DEBUG("panelbridge failed to read info! -> %s", HMI_INFO_FILE_PATH_2);
        } else if (static_cast<uint32_t>(id) == r.campaign_id) {
            pinfo.campaign.id = pinfo.r407_last_campaign_id = r.campaign_id;
            copy_text(pinfo.time_window_reply_id, sizeof pinfo.time_window_reply_id, r.reply_id, 511);
            if (r.has_start_time) {
                pinfo.booked = pinfo.appointment_flag = 1;
                HMI_SLOT(OnAppointmentUpdate, &pinfo);
            }
        } else {
            status_line();
            if (send_query_updates(1))
                HMI_DEBUG("sending send_query_updates for check the campaign");
        }
    }
    status_line();
}
