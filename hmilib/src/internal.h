// Declarations shared by the library's modules (and by its tests, which link the objects).
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "panelbridge.h"
#include "panelbridge_msg.h"
#include "qm7bus.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

// Prints one debug line ("[%m-%d:%H:%M:%S] file:line text") to standard output while hmi_debug is set.
void hmi_log(const char *file, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define HMI_DEBUG(...)                                                                                 \
    do {                                                                                               \
        if (hmi_debug)                                                                                 \
            hmi_log(__FILE_NAME__, __LINE__, __VA_ARGS__);                                             \
    } while (0)

// A whole message as debug lines show it: the value of every "pin" member reads "<redacted>".
std::string redact_message(const char *text);

namespace panelbridge {

// Test seams: every line hmi_log prints also goes to the hook (NULL: none).
void set_log_hook(void (*hook)(const char *line));
// get_random_num reads this path instead of "/dev/urandom" (NULL: back to it).
void set_random_source(const char *path);

// --- campaign state (the dispatcher's record) ---
hmi_pkg_info &campaign_record();
hmi_routines *host_routines();
hmi_agent_config *host_config();

// --- runner ---
// Starts the runner; nothing reaches the dispatcher until runner_open_gate.
void runner_start();
void runner_open_gate();
// Ends the runner and drops what is queued; no-op without a runner.
void runner_stop();
// Queues one message (the caller keeps its text and chain; the queue copies both).
void agent_on_message(const char *text, uint32_t length, const bus_address *sender);
// The runner's clock (NULL: currentms) and its consumer (NULL: the dispatcher).
void set_runner_clock(int64_t (*clock)());
void set_runner_dispatch(int (*dispatch)(const char *text, const bus_address *sender));
constexpr int64_t kMessageTimeoutMs = 30000000;

// --- bus glue ---
int client_start(const char *label, const char *cert_dir, const char *node_name, const char *broker_url);
void client_stop();
int client_send_qm7bus(const char *json_text, int to_nodeagent);
// Test access: the identity kind of the last start, and the number of restarts after a release.
int client_identity_kind();
int client_restart_count();
qm7bus_client *client_record();

// Test seams: every message the agent sends goes to the hook instead of the bus (NULL: the bus); the
// DM client's presence as the broker would report it.
void set_send_hook(int (*hook)(const char *json_text, int to_nodeagent));
void set_dm_present(int present);

// --- start and stop ---
// The wait between two checks for the DM client (NULL: sleep); also used by the policy-failure continue.
void set_ready_wait(void (*wait)(unsigned ms));
void ready_wait(unsigned ms);

// --- periodic requests ---
// The wall clock of the request spacing and of booked windows (NULL: time()), and the clock of the delay
// threads (NULL: currentms).
void set_wall_clock(time_t (*clock)());
time_t wall_now();
void set_delay_clock(int64_t (*clock)());
// Requests whose answers the agent waits for; an answer counts only when its "reply-to" names one of
// the agent's recent request ids of that kind.
enum class request_kind { query_updates, ota_mode, lock_out };
bool is_own_request(request_kind kind, const char *reply_to);
// ota_retry_done: the vehicle's OTA-mode retry is over (set at start from the configuration).
uint8_t ota_retry_done();
void set_ota_retry_done(uint8_t value);
// The 30-s thread's install-consent copy and repeat flag, and the 60-s thread's package texts.
void delay30_set(uint8_t install_consent, int repeat);
void delay30_set_install_consent(uint8_t install_consent);
void delay30_start();
bool delay30_running();
void delay60_start(const char *name, const char *type, const char *version);
bool delay60_running();
// Lets both delay threads run again (start) / ends them and waits for them (stop).
void delay_threads_open();
void delay_threads_stop();
// Forgets the last-send times and the recent request ids (tests).
void periodic_reset();

// --- campaign handling ---
// The status line printed when a handler decides to do nothing.
void status_line();

} // namespace panelbridge

// Storage for the record of any message type (for code that parses a type chosen at run time).
union msg_any_record {
    package_action_info action;
    confirm_update_info confirm;
    update_status_info status;
    update_report_info report;
    download_report_info download;
    policy_check_query_info query;
    policy_check_update_info policy;
    hmi_policy_check_update_info hmi_policy;
    time_window_info window;
    campaign_update_info campaign;
    lock_out_info lock;
    tbox_ignition_info ignition;
    query_updates_info updates;
    uint8_t flag;
};

// The dispatcher: parses one received text and acts on it. 1 when the text was JSON, 0 otherwise.
int ProcessQM7BusMessage(const char *text);
int ProcessQM7BusMessageFrom(const char *text, const bus_address *sender);

// The handlers (one parsed message each, on the runner thread) and the campaign helpers.
void processReadyDownload(json_object *m, const char *type);
void processReadyUpdate(json_object *m, const char *type);
void processPrepareUpdate(json_object *m, const char *type);
void processConfirmUpdate(json_object *m, const char *type);
void processUpdateReport(json_object *m, const char *type);
void processQuelvinLockOutInfo(json_object *m, const char *type);
void processCampaignUpdate(json_object *m, const char *type);
void procssR407OtaModeRequest(json_object *m, const char *type);
void processQueryUpdates(json_object *m, const char *type);
void processPolicyCheckUpdate(json_object *m, const char *type);
void procssQuelvinTboxIgnition(json_object *m, const char *type);
void processHmiPolicyCheckUpdate(json_object *m, const char *type);
void processTimeWindow(json_object *m, const char *type);
void processUpdateStatus(json_object *m, const char *type);
void processDownloadReport(json_object *m, const char *type);
int find_pkg(const char *type, const char *name, int *index);
int get_update_result(int index);
void show_campaign_result(int force);
void showUpdateStatus(int result);
void reset_campaign_state();
// Forgets which campaign's result was shown last (tests).
void forget_shown_result();
// Copies at most max characters of src (NULL: empty) into dst of size bytes.
void copy_text(char *dst, size_t size, const char *src, size_t max);
// Runs the parser of type on m into out (a zeroed record); true when it was filled.
template <class Record> bool parse_message(json_object *m, const char *type, Record *out) {
    msg_parse_request request{type, out};
    return qm7bus_msg_parse(m, type, &request) != 0;
}

// The opening of the update-flow handlers: a campaign is followed and not silently (else the status
// line) and the message parses into r (else "Parse %s failed!"). false when the handler stops.
template <class Record> bool followed_and_parsed(json_object *m, const char *type, Record *r) {
    const hmi_pkg_info &info = panelbridge::campaign_record();
    if (!info.valid || info.is_silent) {
        panelbridge::status_line();
        return false;
    }
    if (!parse_message(m, type, r)) {
        HMI_DEBUG("Parse %s failed!", type);
        return false;
    }
    return true;
}

// The user's answers (response functions handed to slots 0, 5 and 7) and the messages they send.
void hmi_callback_download(int choice);
void hmi_callback_install(int choice, int after_min, int duration_min);
void hmi_callback_policyfail(unsigned input);
void send_download_consent(const char *name, const char *version);

// Calls one slot of the host's table with its line, or prints the "api is null" line.
#define HMI_SLOT(slot, ...)                                                                            \
    do {                                                                                               \
        hmi_routines *slot_handle_ = panelbridge::host_routines();                                     \
        if (slot_handle_ && slot_handle_->slot) {                                                      \
            HMI_DEBUG("HMI_API Responsed Hmi request %s\n", "hmi_handle->" #slot);                    \
            slot_handle_->slot(__VA_ARGS__);                                                           \
        } else {                                                                                       \
            HMI_DEBUG("HMI_API Hmi response api is null\n");                                          \
        }                                                                                              \
    } while (0)

int agent_register(hmi_agent_config *config);
int agent_unregister(void);
int agent_init(hmi_agent_config *config);
void agent_exit(void);

// Policy limits carried by a "policies" array (eight words, zeroed by the caller).
struct policy_values {
    uint8_t silent;
    uint8_t silent_also;
    int32_t upgrade_time;  // seconds
    int32_t speed;         // km/h
    int32_t battery_mv;
    int32_t soc;           // percent
    int32_t unused6;
    int32_t unused7;
    int32_t power_soc;     // percent
};
// Reads a policies array into a fail mask (written only on success) and the limits. 0 / -1.
int parse_policy(json_object *policies, uint32_t *fail_mask, policy_values *values);
