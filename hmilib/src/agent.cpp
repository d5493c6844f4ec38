// Start and stop of the agent: binds the host's callback table, restores the campaign the agent was
// following before a restart, and sends the host's own messages.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "build_version.h"
#include "internal.h"

#pragma weak get_routine

namespace {

// Binds the host's callback table through the weakly linked get_routine, builds the two hmi_info
// paths, and adopts the campaign id saved in hmi_info once the host has registered its event
// handlers. Adopting also starts the 30-s thread. The atomics hold the table, the configuration
// and an optional wait hook, which other threads read through host_routines, host_config and
// ready_wait. hmi_client_start connects the bus client before agent_register, and unwinds runner,
// delay threads and client when registration fails.
std::atomic<hmi_routines *> g_handle{nullptr};
std::atomic<hmi_agent_config *> g_config{nullptr};
std::atomic<void (*)(unsigned)> g_ready_wait{nullptr};

// panelbridge_send_qm7bus checks for the DM client up to three times and waits after every failed
// check, so a missing client costs three 2000-ms waits (6 s) before it returns -1.
constexpr int kReadyChecks = 3;
constexpr unsigned kReadyWaitMs = 2000;

void api_null() { HMI_DEBUG("HMI_API Hmi response api is null\n"); }
void api_call(const char *slot) { HMI_DEBUG("HMI_API Responsed Hmi request %s\n", slot); }

// Adopts the campaign named in hmi_info, if any.
void restore_last_campaign() {
    // persistent_file_exist answers 0 when the file is there; any other value leaves nothing to
    // restore.
    if (persistent_file_exist(HMI_INFO_FILE_PATH) != 0) {
        HMI_DEBUG("hmi_info file not exist : %s ", HMI_INFO_FILE_PATH);
        return;
    }
    int id = 0, flag = 0;
    static char word[HMI_INFO_PATH_SIZE];
    if (read_info(HMI_INFO_FILE_PATH, &id, &flag, word) != 0) {
        HMI_DEBUG("panelbridge failed to read info! -> %s", HMI_INFO_FILE_PATH);
        return;
    }
    // An id of 0 leaves the record untouched.
    if (id == 0)
        return;
    // The record is marked valid and running, with install consent and install-now already given,
    // so the dispatcher treats this id as the followed campaign.
    hmi_pkg_info &info = panelbridge::campaign_record();
    info.valid = 1;
    info.campaign.id = static_cast<uint32_t>(id);
    info.r407_last_campaign_id = static_cast<uint32_t>(id);
    info.stage = HMI_STAGE_RUNNING;
    info.executing = 1;
    info.campaign_ended = 0;
    info.is_install_consent = 1;
    info.is_install_now_clicked = 1;
    HMI_DEBUG("HMI panelbridge r407_last_campaign_id -> %d, file_path :%s", id, HMI_INFO_FILE_PATH);
    // The daemon's answer refreshes the restored state; the 30-s thread keeps asking meanwhile.
    if (send_query_updates(1))
        HMI_DEBUG("sending send_query_updates");
    // The 30-s thread gets its own copy of the consent and the stage as its repeat flag, set
    // before it starts, as processReadyUpdate also does.
    panelbridge::delay30_set(info.is_install_consent, info.stage);
    panelbridge::delay30_start();
}

} // namespace

namespace panelbridge {
hmi_routines *host_routines() { return g_handle.load(); }
hmi_agent_config *host_config() { return g_config.load(); }
void set_ready_wait(void (*wait)(unsigned ms)) { g_ready_wait.store(wait); }
// Tests replace the sleep through set_ready_wait; otherwise usleep counts microseconds, so 2000 ms
// becomes 2,000,000.
void ready_wait(unsigned ms) {
    if (auto wait = g_ready_wait.load())
        wait(ms);
    else
        usleep(ms * 1000);
}
} // namespace panelbridge

int agent_init(hmi_agent_config *config) {
    panelbridge::set_ota_retry_done(config ? config->ota_mode_retry_disable : 0);
    panelbridge::delay_threads_open();
    // When no definition of the weak get_routine is linked its address is null and init fails with
    // -1; the null handle is still stored, so host_routines answers null afterwards.
    hmi_routines *handle = &get_routine ? get_routine(config) : nullptr;
    g_handle.store(handle);
    if (!handle) {
        HMI_DEBUG("Init hmi agent is failed (%d)", -1);
        return -1;
    }
    if (handle->OnQm7HmiSimulator) {
        api_call("hmi_handle->OnQm7HmiSimulator");
        handle->OnQm7HmiSimulator(config);
    } else {
        api_null();
    }
    // Without a configured directory the paths become "/hmi_info" and "/hmi_info_2"; snprintf cuts
    // a longer text to the buffer size.
    const char *dir = config && config->hmi_info_dir ? config->hmi_info_dir : "";
    snprintf(HMI_INFO_FILE_PATH, sizeof HMI_INFO_FILE_PATH, "%s%s", dir, "/hmi_info");
    snprintf(HMI_INFO_FILE_PATH_2, sizeof HMI_INFO_FILE_PATH_2, "%s%s", dir, "/hmi_info_2");
    g_config.store(config);
    HMI_DEBUG("Init hmi agent is initialized");
    if (handle->RegisterOtaHmiEvents) {
        api_call("hmi_handle->RegisterOtaHmiEvents");
        // A zero answer from the host's registration ends init with 0 and skips restoring the
        // saved campaign.
        if (handle->RegisterOtaHmiEvents() == 0) {
            HMI_DEBUG("Failed to register ota hmi event handler");
            return 0;
        }
    } else {
        api_null();
    }
    restore_last_campaign();
    return 0;
}

void agent_exit(void) {
    hmi_routines *handle = g_handle.load();
    int rc = -1;
    if (handle && handle->OnAgentExit) {
        api_call("hmi_handle->OnAgentExit");
        rc = handle->OnAgentExit();
    }
    HMI_DEBUG("hmi agent is exited with %d", rc);
}

extern "C" {

PANELBRIDGE_API int hmi_client_start(hmi_agent_config *config, const char *node_name) {
    if (!config)
        return -1;
    int rc = panelbridge::client_start("HMI Agent", config->cert_dir, node_name, config->broker_url);
    if (rc != 0) {
        // hmi_debug is taken from the configuration only on this failure path, so the next line
        // prints when the host asked for debug output.
        hmi_debug = config->debug;
        HMI_DEBUG("Start qm7bus client fail");
        if (rc != QM7BUS_ERR_BUSY) // busy: an agent already runs; leave it alone
            panelbridge::client_stop();
        return -1;
    }
    if (agent_register(config) != 0) {
        HMI_DEBUG("HMI Agent start fail");
        // Undo the start: no runner, delay thread or bus client stays behind.
        panelbridge::runner_stop();
        panelbridge::delay_threads_stop();
        panelbridge::client_stop();
        return -1;
    }
    return 0;
}

PANELBRIDGE_API int hmi_client_stop(void) {
    agent_unregister();
    panelbridge::client_stop();
    return 0;
}

// Adjacent literals join at compile time, so the returned text has static storage and must not be
// freed.
PANELBRIDGE_API const char *panelbridge_get_version(void) { return "panelbridge_get_version-" BUILD_VERSION_TEXT; }

PANELBRIDGE_API int panelbridge_send_qm7bus(const char *json_text, int to_nodeagent) {
    HMI_DEBUG("panelbridge_send_qm7bus source : %d, msg : %s", to_nodeagent, redact_message(json_text).c_str());
    if (!json_text)
        return -1;
    // Messages not meant for the node agent go out at once, with no readiness check.
    if (!to_nodeagent)
        return panelbridge::client_send_qm7bus(json_text, 0);
    for (int check = 0; check < kReadyChecks; ++check) {
        if (qm7bus_nodeagent_is_ready())
            return panelbridge::client_send_qm7bus(json_text, 1);
        panelbridge::ready_wait(kReadyWaitMs);
    }
    // The DM client never appeared: nothing was sent, which the caller must be able to tell.
    return -1;
}

} // extern "C"
