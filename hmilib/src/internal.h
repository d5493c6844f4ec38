// Declarations shared by the library's modules (and by its tests, which link the objects).
#pragma once

#include <json-c/json.h>

#include <cstdint>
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

// --- start and stop ---
// The wait between two checks for the DM client (NULL: sleep 2 s).
void set_ready_wait(void (*wait)(unsigned ms));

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
