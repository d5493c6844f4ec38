// The campaign state record and the dispatcher the runner hands every received message to: it checks
// who may send the message, routes it by its type, and afterwards asks the daemon for its campaign list
// while the agent follows none. The small handlers live here; the larger ones in processors.cpp.
#include <cstring>
#include <memory>

#include "internal.h"
#include "panelbridge_json.h"

namespace {
// Holds the one campaign record that every handler reads and changes, and routes each received
// JSON message through a table. The message's type picks a row. The sender's address chain must
// then pass, and for answers so must the reply-to id. After that, the row's handler runs, the host
// gets the raw text, or the message is only logged. The handlers compare the message's campaign or
// package with the record, adjust its stage and consent flags, call host slots, save the followed
// id or start the 30-s thread. After each message that was not dropped, a query-updates request
// goes out while no campaign is followed or the stage is idle.
hmi_pkg_info pinfo{}; // lives as long as the library; touched by the runner thread (and the start)

// Deleter for the unique_ptr owning the parsed message: json_object_put drops the reference
// json_tokener_parse_verbose returned, on every return path.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};

const char *yes_no(uint8_t v) { return v ? "true" : "false"; }

// Who may send a message type.
enum class from { anyone, dm_client, package_agent, policy_agent, system_agent };

// One row per message type; the dispatcher takes the first row whose type matches exactly, and a
// type missing from the table goes to the host as unknown.
struct route {
    const char *type;
    void (*handler)(json_object *, const char *); // NULL: ignored
    from sender;
    int answer; // -1: not an answer; else the request_kind whose "reply-to" it must carry
    bool to_host = false; // handed to slot 17 as a type the agent does not handle, once its sender passed
};

constexpr int kNoAnswer = -1;
constexpr int kQuery = static_cast<int>(panelbridge::request_kind::query_updates);
constexpr int kOta = static_cast<int>(panelbridge::request_kind::ota_mode);
constexpr int kLock = static_cast<int>(panelbridge::request_kind::lock_out);

// Every row open to anyone has a null handler, so those types pass the checks and are only logged.
const route kRoutes[] = {
    {"orvix.query-package", nullptr, from::anyone, kNoAnswer},
    {"orvix.ready-download", processReadyDownload, from::dm_client, kNoAnswer},
    {"orvix.ready-update", processReadyUpdate, from::dm_client, kNoAnswer},
    {"orvix.download-report", processDownloadReport, from::dm_client, kNoAnswer},
    {"orvix.sota-report", nullptr, from::anyone, kNoAnswer},
    {"orvix.log-report", nullptr, from::anyone, kNoAnswer},
    {"orvix.update-status", processUpdateStatus, from::package_agent, kNoAnswer},
    {"orvix.policy-check-query", nullptr, from::anyone, kNoAnswer},
    {"orvix.policy-check-update", processPolicyCheckUpdate, from::policy_agent, kNoAnswer},
    {"orvix.hmi-policy-check-update", processHmiPolicyCheckUpdate, from::policy_agent, kNoAnswer},
    {"orvix.update-report", processUpdateReport, from::package_agent, kNoAnswer},
    {"orvix.time-window", processTimeWindow, from::dm_client, kNoAnswer},
    {"orvix.hmi-request", nullptr, from::anyone, kNoAnswer},
    {"orvix.prepare-update", processPrepareUpdate, from::dm_client, kNoAnswer},
    {"orvix.quelvin.download-mode", nullptr, from::anyone, kNoAnswer},
    {"orvix.confirm-update", processConfirmUpdate, from::dm_client, kNoAnswer},
    {"orvix.query-updates", processQueryUpdates, from::dm_client, kQuery},
    {"orvix.quelvin.lock-out-info", processQuelvinLockOutInfo, from::system_agent, kLock},
    {"orvix.campaign-update", processCampaignUpdate, from::dm_client, kNoAnswer},
    {"orvix.quelvin.tbox-ignition", procssQuelvinTboxIgnition, from::system_agent, kNoAnswer},
    {"orvix.ota-mode-request", procssR407OtaModeRequest, from::system_agent, kOta},
    // The answer to the host's consent request through the DM client: consent from anybody else would
    // start an install.
    {"orvix.external-consent", nullptr, from::dm_client, kNoAnswer, true},
};

// Walks the sender's address list: special addresses match on their code, the other kinds on name,
// and a null name on either side never matches; a null chain matches nothing.
bool chain_has(const bus_address *chain, int kind, int special, const char *name) {
    for (const bus_address *a = chain; a; a = a->next) {
        if (a->kind != kind)
            continue;
        if (kind == QM7BUS_ADDR_SPECIAL ? a->special == special : (a->name && name && strcmp(a->name, name) == 0))
            return true;
    }
    return false;
}

// The broker stamps every message with the sender's chain from its certificate: that is what is checked.
bool sender_allowed(from who, json_object *m, const bus_address *sender) {
    switch (who) {
    case from::anyone: return true;
    case from::dm_client: return chain_has(sender, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_DM_CLIENT, nullptr);
    case from::policy_agent: return chain_has(sender, QM7BUS_ADDR_GROUP, 0, "policy-agent");
    case from::system_agent: return chain_has(sender, QM7BUS_ADDR_GROUP, 0, "system-agent");
    // The package type comes from the message itself: a report about a package of type "x" passes
    // only when the chain holds an update-agent address named "x", and a message without a type is
    // refused.
    case from::package_agent: {
        // The update agent of the package the message is about.
        const char *type = nullptr;
        return get_pkg_type_from_json(m, &type) == 0 && type && chain_has(sender, QM7BUS_ADDR_UA, 0, type);
    }
    }
    return false;
}

// An answer counts only when it names one of this agent's requests; a message that asks for an answer
// itself is another node's request.
bool answer_accepted(int kind, json_object *m) {
    if (kind == kNoAnswer)
        return true;
    const char *reply_id = nullptr, *reply_to = nullptr;
    // A reply-id (getter returns 0) marks the message as a request of its own, refused whatever
    // its reply-to says.
    if (get_replyid_from_json(m, &reply_id) == 0)
        return false;
    return get_reply_to_from_json(m, &reply_to) == 0 &&
           panelbridge::is_own_request(static_cast<panelbridge::request_kind>(kind), reply_to);
}

// Handlers guarded by this only print the status line while no campaign is followed or it is
// silent.
bool adopted_and_loud() { return pinfo.valid && !pinfo.is_silent; }

// The host's OnProcessHmiMsg gets the original, unredacted text; only the debug line is redacted.
void unknown_type(json_object *m, const char *type, const char *text) {
    HMI_DEBUG("Unknown type %s received in %s", type,
              redact_message(json_object_to_json_string_ext(m, JSON_C_TO_STRING_PLAIN)).c_str());
    HMI_SLOT(OnProcessHmiMsg, text);
}

// Passes 1, where the idle query at the end of the dispatcher passes 0.
void forced_query() {
    if (send_query_updates(1))
        HMI_DEBUG("sending send_query_updates");
}

// Stores only the id, with flag 0 and an empty word; restore_last_campaign reads it back at the
// next init.
void save_last_campaign() {
    if (store_info(HMI_INFO_FILE_PATH, static_cast<int>(pinfo.r407_last_campaign_id), 0, "") != 0)
        HMI_DEBUG("panelbridge failed to store info! -> %s", HMI_INFO_FILE_PATH);
}

} // namespace

namespace panelbridge {
hmi_pkg_info &campaign_record() { return pinfo; }

void status_line() {
    HMI_DEBUG("%s(%d), id: %d, is_silent: %s, download_consent: %s, install_consent: %s\n",
              hmi_get_stage_string(static_cast<unsigned>(pinfo.stage)), pinfo.stage, static_cast<int>(pinfo.campaign.id),
              yes_no(pinfo.is_silent), yes_no(pinfo.download_consent), yes_no(pinfo.is_install_consent));
}
} // namespace panelbridge

using panelbridge::status_line;

// Example: size 8, src "abcdefghij" and max 63 give n = 10, cut to 7, so dst holds "abcdefg"; a
// null src yields an empty string, and size 0 writes nothing.
void copy_text(char *dst, size_t size, const char *src, size_t max) {
    if (!dst || size == 0)
        return;
    size_t n = src ? strnlen(src, max) : 0;
    if (n >= size)
        n = size - 1;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

void processReadyDownload(json_object *m, const char *type) {
    // Without a followed, non-silent campaign the list is asked for again instead of acting.
    if (!adopted_and_loud()) {
        status_line();
        forced_query();
        return;
    }
    package_action_info r{};
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("Parse %s failed!", type);
        return;
    }
    // A message for another campaign is refused and also triggers a new query.
    if (r.campaign_id != pinfo.campaign.id) {
        HMI_DEBUG("Reject this campaign, current campaign: %u", pinfo.campaign.id);
        forced_query();
        return;
    }
    pinfo.stage = HMI_STAGE_RUNNING;
    // Once download consent was given for this campaign, each later package is consented without
    // asking the host.
    if (pinfo.download_consent) {
        HMI_DEBUG("%s() - DOWNLOAD_CONSENT has been sent for this campaign, all other package send DOWNLOAD_CONSENT",
                  "processReadyDownload");
        send_download_consent(r.name, r.version);
        return;
    }
    // The record keeps at most 63 characters of each text for the host, which answers later
    // through hmi_callback_download.
    copy_text(pinfo.download_pkg_name, sizeof pinfo.download_pkg_name, r.name, 63);
    copy_text(pinfo.download_pkg_version, sizeof pinfo.download_pkg_version, r.version, 63);
    HMI_SLOT(OnConfirmDownload, &pinfo, hmi_callback_download);
}

void processReadyUpdate(json_object *m, const char *type) {
    package_action_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    if (!find_pkg(r.type, r.name, nullptr)) {
        status_line();
        return;
    }
    pinfo.is_poli_cancel_clicked = 0;
    pinfo.user_time_flag = 0;
    pinfo.booked = 0;
    // Marks every earlier step as done, clears the cancel, user-time and booking flags, and saves
    // the id to hmi_info so that the next init restores this campaign.
    pinfo.download_done = pinfo.install_started = pinfo.download_consent = 1;
    pinfo.is_install_consent = pinfo.is_install_now_clicked = 1;
    pinfo.stage = HMI_STAGE_RUNNING;
    panelbridge::delay30_set(1, 1);
    pinfo.r407_last_campaign_id = pinfo.campaign.id;
    save_last_campaign();
    HMI_DEBUG("processReadyUpdate 30 sec delay thread check calling for query-updates");
    panelbridge::delay30_start();
}

void processPrepareUpdate(json_object *m, const char *type) {
    package_action_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    if (!find_pkg(r.type, r.name, nullptr)) {
        status_line();
        return;
    }
    pinfo.stage = HMI_STAGE_RUNNING;
}

void processConfirmUpdate(json_object *m, const char *type) {
    confirm_update_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    if (r.campaign_id != pinfo.campaign.id) {
        status_line();
        return;
    }
    // Records success (1) for the first component; it is shown now only if a good lock-out or a
    // forced result is already known, else processQuelvinLockOutInfo may show it later.
    pinfo.last_result_index = 0;
    pinfo.last_result = 1;
    if (pinfo.lock_out_ok || pinfo.force_result) {
        showUpdateStatus(1);
        reset_campaign_state();
    }
}

void processUpdateReport(json_object *m, const char *type) {
    update_report_info r{};
    if (!followed_and_parsed(m, type, &r))
        return;
    int index = 0;
    if (!find_pkg(nullptr, r.name, &index)) {
        status_line();
        return;
    }
    pinfo.stage = HMI_STAGE_RUNNING;
    pinfo.r407_last_campaign_id = pinfo.campaign.id;
    // Transfer reports only log, and only after the install started; any stage other than
    // US_INSTALL only logs.
    if (strcmp(r.stage, "US_TRANSFER") == 0) {
        if (pinfo.install_started)
            status_line();
        return;
    }
    if (strcmp(r.stage, "US_INSTALL") != 0) {
        status_line();
        return;
    }
    pinfo.campaign_ended = 0;
    pinfo.is_poli_cancel_clicked = 0;
    pinfo.download_done = pinfo.install_started = pinfo.download_consent = 1;
    pinfo.is_install_consent = pinfo.is_install_now_clicked = 1;
    pinfo.components[index].update_progress = r.progress;
    pinfo.components[index].update_state = 1;
    // The overall progress is the mean over all components: state 2 counts 100, state 1 its
    // progress, others 0. For example, states 2, 1 at 40 and 0 give (100 + 40 + 0) / 3 = 46. The
    // host gets this mean and also the package's own progress.
    int64_t sum = 0;
    for (uint32_t i = 0; i < pinfo.campaign.component_cnt; ++i) {
        const hmi_component &c = pinfo.components[i];
        sum += c.update_state == 2 ? 100 : c.update_state == 1 ? c.update_progress : 0;
    }
    HMI_SLOT(OnUpdateProgressChanged, &pinfo, r.name, static_cast<int>(sum / pinfo.campaign.component_cnt), r.progress);
}

void processQuelvinLockOutInfo(json_object *m, const char *type) {
    HMI_DEBUG("LOCK In the function of processLockOutInfo ");
    if (!adopted_and_loud()) {
        status_line();
        return;
    }
    lock_out_info r{};
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("LOCK Parse %s failed!", type);
        return;
    }
    bool show = false;
    // A lock-out neither enabled nor failed counts as done, so any positive or forced result
    // shows. Otherwise a positive result shows with an earlier good lock-out, a forced result, or
    // result 3 without install consent, and a non-positive result shows only when forced. For
    // example, result 3 with no good lock-out, no force and no consent is shown.
    if (!r.enabled && !r.failed) {
        HMI_DEBUG("LOCK is not fail so shows the result");
        pinfo.lock_out_ok = 1;
        show = pinfo.last_result > 0 || pinfo.force_result;
    } else {
        show = (pinfo.last_result > 0 && (pinfo.lock_out_ok || pinfo.force_result ||
                                          (pinfo.last_result == 3 && !pinfo.is_install_consent))) ||
               (pinfo.last_result <= 0 && pinfo.force_result);
    }
    if (show) {
        showUpdateStatus(pinfo.last_result);
        reset_campaign_state();
        return;
    }
    HMI_DEBUG("%s: Not show by not get update result", "processQuelvinLockOutInfo");
}

void processCampaignUpdate(json_object *m, const char *type) {
    HMI_DEBUG("In the function of processCampaignUpdate ");
    // The query goes out before the checks, so a silent or unfollowed record triggers it too.
    forced_query();
    if (!adopted_and_loud()) {
        status_line();
        return;
    }
    campaign_update_info r{};
    if (!parse_message(m, type, &r)) {
        HMI_DEBUG("campaign update Parse %s failed!", type);
        return;
    }
    if (strcmp(r.event, "START") == 0) {
        HMI_DEBUG("Vehicle lock status, campaign START");
        if (r.campaign_id == pinfo.campaign.id)
            pinfo.campaign_ended = 0;
        // A starting campaign removes the saved hmi_info, so the next init restores nothing.
        if (persistent_file_exist(HMI_INFO_FILE_PATH) == 0)
            persistent_file_delete(HMI_INFO_FILE_PATH);
    } else if (strcmp(r.event, "END") == 0) {
        pinfo.r407_last_campaign_id = r.campaign_id;
        pinfo.campaign_ended = 1;
        if (send_ota_mode_request(1))
            HMI_DEBUG("sending send_ota_mode_request");
        HMI_DEBUG("Vehicle lock status");
    }
}

void procssR407OtaModeRequest(json_object *m, const char *type) {
    HMI_DEBUG("In the function of procssR407OtaModeRequest ");
    if (!adopted_and_loud()) {
        status_line();
        return;
    }
    uint8_t exit = 0;
    if (!parse_message(m, type, &exit)) {
        HMI_DEBUG("Parse %s failed!", type);
        return;
    }
    pinfo.ota_mode_exit = exit;
    HMI_DEBUG("procssR407OtaModeRequest msg_data.ota_mode_exit is  %d", exit);
    // A nonzero exit flag only asks for the list again while the record has components; zero shows
    // the result with force 1, but only once the OTA-mode retry is over.
    if (exit) {
        if (pinfo.campaign.component_cnt != 0)
            forced_query();
        return;
    }
    if (panelbridge::ota_retry_done()) {
        HMI_DEBUG("campaign is timeout, ota-mode is still failed and retry also failed, so showing the results");
        show_campaign_result(1);
    }
}

int ProcessQM7BusMessageFrom(const char *text, const bus_address *sender) {
    // Returns 0 for a null or non-JSON text and 1 for any JSON text, even one dropped or without a
    // type.
    if (!text)
        return 0;
    HMI_DEBUG("Incoming message: %s", redact_message(text).c_str());
    json_tokener_error err = json_tokener_success;
    json_object *parsed = json_tokener_parse_verbose(text, &err);
    if (!parsed) {
        HMI_DEBUG("Failed to parse json (%s): %s", json_tokener_error_desc(err), redact_message(text).c_str());
        return 0;
    }
    std::unique_ptr<json_object, json_put> message(parsed);
    const char *type = nullptr;
    // A message without a type returns before the idle query, as dropped messages do.
    if (get_type_from_json(message.get(), &type) != 0 || !type)
        return 1;
    const route *found = nullptr;
    for (const auto &r : kRoutes)
        if (strcmp(r.type, type) == 0) {
            found = &r;
            break;
        }
    if (!found) {
        unknown_type(message.get(), type, text);
    } else if (!sender_allowed(found->sender, message.get(), sender)) {
        HMI_DEBUG("Dropped %s: not from a sender that may send it", type);
        return 1;
    } else if (!answer_accepted(found->answer, message.get())) {
        HMI_DEBUG("Dropped %s: not an answer to this agent's request", type);
        return 1;
    } else if (found->to_host) {
        unknown_type(message.get(), type, text);
    } else if (!found->handler) {
        HMI_DEBUG("Do nothing for type: %s", type);
    } else {
        found->handler(message.get(), type);
    }
    // Checked after the handler ran, so a handler that adopts a campaign or leaves the idle stage
    // suppresses this query.
    if ((!pinfo.valid || pinfo.stage == HMI_STAGE_IDLE) && send_query_updates(0))
        HMI_DEBUG("sending send_query_updates");
    return 1;
}

// With no chain only anyone rows pass, and those have no handler: through this entry no handler
// runs, and only unknown types reach the host.
int ProcessQM7BusMessage(const char *text) { return ProcessQM7BusMessageFrom(text, nullptr); }
