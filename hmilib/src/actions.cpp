// The user's decisions turned into messages for the daemon: download consent or postponement, install
// now, a booked or cleared time window, and the answer to a policy failure.
#include <cstring>
#include <memory>
#include <string>

#include "internal.h"

using panelbridge::status_line;

namespace {

// Bound once when this file's statics are set up; every function below reads and writes the
// campaign record through it without a lock, which is why the header limits hmi_simulator to the
// runner thread or an idle runner.
hmi_pkg_info &pinfo = panelbridge::campaign_record();

// Deleter for json_ptr, so the message object in send_message is released on every return path.
// The body added to it goes with it, because json_object_object_add hands the value's reference to
// the parent.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// hmi_callback_policyfail checks for the DM client up to 3 times and calls ready_wait(5000) after
// each failed check, including the last, before giving up.
constexpr int kReadyChecks = 3;
constexpr unsigned kPolicyWaitMs = 5000;

// {"type": type, ["reply-to": reply_to,] "body": body}; sent to the DM client and the chain.
int send_message(const char *type, const char *reply_to, json_object *body) {
    // The caller's body becomes the message's own at the "body" add, so callers must not put it
    // themselves. The text from json_object_to_json_string_ext belongs to o and stays valid until
    // o is released after the send returns.
    json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "type", json_object_new_string(type));
    if (reply_to)
        json_object_object_add(o.get(), "reply-to", json_object_new_string(reply_to));
    json_object_object_add(o.get(), "body", body);
    return panelbridge::client_send_qm7bus(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), 1);
}

// The reply id the HMI's time windows answer: the daemon's last request, or the one saved in hmi_info_2
// after a restart. false when there is none.
bool time_window_reply_id(std::string &id) {
    // The id in the record wins; the file is read only when the record's id is empty.
    if (pinfo.time_window_reply_id[0]) {
        id = pinfo.time_window_reply_id;
        return true;
    }
    status_line();
    // persistent_file_exist returns 0 when the file exists, so any non-zero result means there is
    // no saved reply id.
    if (persistent_file_exist(HMI_INFO_FILE_PATH_2) != 0) {
        status_line();
        return false;
    }
    int campaign = 0, flag = 0;
    // read_info may write up to 4096 bytes here, the word size the header gives. It is emptied
    // first because read_info leaves an unmatched field as it was; a file without a third field
    // then gives an empty id and false.
    static char word[HMI_INFO_PATH_SIZE];
    word[0] = '\0';
    if (read_info(HMI_INFO_FILE_PATH_2, &campaign, &flag, word) != 0) {
        HMI_DEBUG("panelbridge failed to read info! -> %s", HMI_INFO_FILE_PATH_2);
        status_line();
        return false;
    }
    // Takes at most 511 characters, the capacity of the record's 512-byte time_window_reply_id. A
    // 600-character word yields its first 511.
    id.assign(word, strnlen(word, 511));
    return !id.empty();
}

void send_policy_check_reset() {
    // Sent only with the DM client present, a campaign adopted and a non-empty policy reference;
    // otherwise the call only records a status line.
    if (!qm7bus_nodeagent_is_ready() || !pinfo.valid || !pinfo.policy_reference[0]) {
        status_line();
        return;
    }
    json_object *body = json_object_new_object();
    json_object_object_add(body, "reference", json_object_new_string(pinfo.policy_reference));
    if (send_message("orvix.policy-check-reset", nullptr, body) != 0)
        HMI_DEBUG("Client send_policy_check_request string is Failed!");
}

void send_user_cancel_download_to_nodeagent() {
    if (send_message("orvix.download-postponed", nullptr, json_object_new_object()) != 0)
        HMI_DEBUG("%s() - Send Message failed", "send_user_cancel_download_to_nodeagent");
}

void hmi_set_install_now(int duration_min) {
    if (!qm7bus_nodeagent_is_ready()) {
        status_line();
        return;
    }
    std::string reply_id;
    if (!time_window_reply_id(reply_id))
        return;
    json_object *body = json_object_new_object();
    json_object_object_add(body, "instant", json_object_new_boolean(1));
    // Minutes become seconds in 64 bits, so 30 becomes 1800 and a large minute count does not
    // overflow int.
    json_object_object_add(body, "duration", json_object_new_int64(static_cast<int64_t>(duration_min) * 60));
    if (send_message("orvix.time-window", reply_id.c_str(), body) != 0)
        HMI_DEBUG("Client send upadte now time-window string is Failed!");
    // The consent flags and the delay thread's copy are set even when the send failed; only a
    // missing DM client or reply id returns before this.
    pinfo.booked = 0;
    pinfo.is_install_consent = pinfo.is_install_now_clicked = 1;
    panelbridge::delay30_set_install_consent(1);
}

// "%04d-%02d-%02dT%02d:%02d:00.000Z" of a UTC time.
std::string utc_text(time_t when) {
    struct tm t {};
    gmtime_r(&when, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00.000Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min);
    return buf;
}

void hmi_set_install_time(int after_min) {
    HMI_DEBUG("hmi_set_install_time! after_min : %d ", after_min);
    // Cleared before any check, so it is reset even when nothing is sent.
    pinfo.user_time_flag = 0;
    if (!qm7bus_nodeagent_is_ready()) {
        status_line();
        return;
    }
    std::string reply_id;
    if (!time_window_reply_id(reply_id))
        return;
    // Example: after_min 90 at 10:15:42 UTC gives start-time "...T11:45:00.000Z" and end-time
    // "...T12:45:00.000Z". The window is always one hour long.
    time_t start = panelbridge::wall_now() + static_cast<time_t>(after_min) * 60;
    json_object *body = json_object_new_object();
    json_object_object_add(body, "instant", json_object_new_boolean(0));
    json_object_object_add(body, "start-time", json_object_new_string(utc_text(start).c_str()));
    json_object_object_add(body, "end-time", json_object_new_string(utc_text(start + 3600).c_str()));
    json_object_object_add(body, "time-zone", json_object_new_string("UTC"));
    json_object *confirmation = json_object_new_object();
    json_object_object_add(confirmation, "confirmed", json_object_new_boolean(0));
    json_object_object_add(body, "confirmation", confirmation);
    json_object *interval = json_object_new_object();
    json_object_object_add(interval, "seconds", json_object_new_int(30));
    json_object_object_add(body, "interval", interval);
    if (send_message("orvix.time-window", reply_id.c_str(), body) != 0) {
        HMI_DEBUG("Client send Book time-window string is Failed!");
        return;
    }
    // booked and hmi_info_2 change only after a successful send. The file keeps the campaign id, 1
    // and the reply id, which time_window_reply_id reads back when the record has no id.
    pinfo.booked = 1;
    if (store_info(HMI_INFO_FILE_PATH_2, static_cast<int>(pinfo.campaign.id), 1, reply_id.c_str()) != 0)
        HMI_DEBUG("panelbridge failed to store info2! -> %s", HMI_INFO_FILE_PATH_2);
}

void hmi_cancel_install() {
    if (!qm7bus_nodeagent_is_ready()) {
        status_line();
        return;
    }
    std::string reply_id;
    if (!time_window_reply_id(reply_id))
        return;
    json_object *body = json_object_new_object();
    json_object_object_add(body, "clear", json_object_new_boolean(1));
    HMI_DEBUG("send now json_object_get_string(jobject) : %s ", "{\"clear\":true}");
    if (send_message("orvix.time-window", reply_id.c_str(), body) != 0)
        HMI_DEBUG("Client send upadte cancel time-window string is Failed!");
    // The flags are cleared even when the send failed.
    pinfo.is_install_consent = pinfo.is_install_now_clicked = pinfo.booked = 0;
}

void install_now(int duration_min) {
    // Clears the policy-cancel, user-time and booked flags, then resets the policy check before
    // asking for the instant window, and shows the busy prompt last.
    pinfo.is_poli_cancel_clicked = pinfo.user_time_flag = pinfo.booked = 0;
    send_policy_check_reset();
    hmi_set_install_now(duration_min);
    HMI_SLOT(OnShowUpdateBusyPrompt, &pinfo);
}

} // namespace

void send_download_consent(const char *name, const char *version) {
    if (!qm7bus_nodeagent_is_ready()) {
        status_line();
        return;
    }
    json_object *body = json_object_new_object();
    json_object *package = json_object_new_object();
    // A NULL name or version is sent as an empty text.
    json_object_object_add(package, "name", json_object_new_string(name ? name : ""));
    json_object_object_add(package, "version", json_object_new_string(version ? version : ""));
    json_object_object_add(package, "status", json_object_new_string("DOWNLOAD_CONSENT"));
    json_object_object_add(body, "package", package);
    if (send_message("orvix.update-status", nullptr, body) != 0)
        HMI_DEBUG("Send message fault!");
}

// Choice 1 sets the stage to RUNNING, sends consent and reports 0 percent to the host. Choice 2
// postpones and clears consent, even when the DM client is absent and nothing is sent. Any other
// choice only records a status line.
void hmi_callback_download(int choice) {
    if (!pinfo.valid) {
        status_line();
        return;
    }
    if (choice == 1) {
        pinfo.stage = HMI_STAGE_RUNNING;
        send_download_consent(pinfo.download_pkg_name, pinfo.download_pkg_version);
        pinfo.download_consent = 1;
        HMI_SLOT(OnDownloadProgressChanged, &pinfo, pinfo.download_pkg_name, 0);
    } else if (choice == 2) {
        if (qm7bus_nodeagent_is_ready())
            send_user_cancel_download_to_nodeagent();
        else
            status_line();
        pinfo.download_consent = 0;
    } else {
        status_line();
    }
}

void hmi_callback_install(int choice, int after_min, int duration_min) {
    // Choice 6 installs now for duration_min minutes; choice 7 books a window after_min minutes
    // ahead.
    if (choice == 6)
        install_now(duration_min);
    else if (choice == 7)
        hmi_set_install_time(after_min);
    else
        status_line();
}

void hmi_callback_policyfail(unsigned input) {
    HMI_DEBUG("input value for policy-fail TIPs: %u", input);
    // Inputs 2 and 5 clear the time window. Every other input shows the busy prompt, then resets
    // the policy check and requests a session without a server check.
    if (input == 2 || input == 5) {
        HMI_DEBUG("hmi_callback_policyfail hmi_cancel_install  QLARE_HMI_USER_INPUT_CANCEL ");
        hmi_cancel_install();
        return;
    }
    HMI_SLOT(OnShowUpdateBusyPrompt, &pinfo);
    for (int check = 0; check < kReadyChecks; ++check) {
        if (qm7bus_nodeagent_is_ready()) {
            send_policy_check_reset();
            json_object *body = json_object_new_object();
            json_object_object_add(body, "server-check", json_object_new_boolean(0));
            if (send_message("orvix.session-request", nullptr, body) != 0)
                HMI_DEBUG("Client send %s Failed!", "orvix.session-request");
            return;
        }
        panelbridge::ready_wait(kPolicyWaitMs);
    }
    status_line();
}

extern "C" PANELBRIDGE_API void hmi_simulator(int action, int after_min, int duration_min) {
    HMI_DEBUG("\n qm7 hmi_simulator! hmi_user_input_action %d, %d, %d\n", action, after_min, duration_min);
    switch (action) {
    case 1: hmi_callback_download(1); break;
    // Both numbers 0 mean a download postponement; any other pair means a cancel after a policy
    // failure.
    case 2:
        if (after_min == 0 && duration_min == 0)
            hmi_callback_download(2);
        else
            hmi_callback_policyfail(2);
        break;
    // Actions 6 and 7 reach the same functions as hmi_callback_install's choices 6 and 7.
    case 6: install_now(duration_min); break;
    case 7: hmi_set_install_time(after_min); break;
    case 8: hmi_callback_policyfail(8); break;
    default: HMI_DEBUG("Invalid qm7 hmi_simulator input !"); break;
    }
}
