// The whole dispatcher on arbitrary messages and sender chains. An input is up to eight records, each a
// byte that picks the sender chain and a message text ended by a zero byte, so that one input can adopt
// a campaign and then drive its handlers. The host table records every slot and answers the prompts;
// every message the agent sends goes to a recording hook. Request ids are fixed ("16843009"), so an
// answer can name one.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "../driver/scratch_dir.h"

namespace {

// Every callback adds the length of each text it is handed. strlen therefore walks every string to
// its end on each call, and an unterminated or freed text gets read under the sanitizers.
size_t g_sink = 0;

int on_download(hmi_pkg_info *info, hmi_download_answer_fn answer) {
    g_sink += strlen(info->download_pkg_name);
    // Odd campaign ids answer 1 and even ids answer 2, so which download answer runs follows the
    // campaign the input adopts; campaign 31 gets 1.
    answer(info->campaign.id & 1 ? 1 : 2);
    return 0;
}
int on_progress(hmi_pkg_info *, const char *pkg, int percent) {
    g_sink += strlen(pkg) + static_cast<size_t>(percent);
    return 0;
}
int on_info(hmi_pkg_info *info) {
    g_sink += info->campaign.component_cnt;
    return 0;
}
int on_install(hmi_pkg_info *info, hmi_install_answer_fn answer) {
    // Odd ids answer 6 and even ids answer 7, each with the same two further arguments, 30 and 15.
    answer(info->campaign.id & 1 ? 6 : 7, 30, 15);
    return 0;
}
int on_policy(hmi_pkg_info *info, int, hmi_policyfail_answer_fn answer) {
    // Bit 0 of the record's policy-fail mask picks between the answers 2 and 8.
    answer(info->policy_fail_mask & 1 ? 2 : 8);
    return 0;
}
int on_update_progress(hmi_pkg_info *, const char *pkg, int a, int b) {
    g_sink += strlen(pkg) + static_cast<size_t>(a + b);
    return 0;
}
int on_status(hmi_pkg_info *, const char *pkg, int status) {
    g_sink += strlen(pkg) + static_cast<size_t>(status);
    return 0;
}
int on_ignition(hmi_pkg_info *, int on, int stamp, const char *reply_to) {
    g_sink += static_cast<size_t>(on + stamp) + (reply_to ? strlen(reply_to) : 0);
    return 0;
}
int on_other(const char *text) {
    g_sink += strlen(text);
    return 0;
}
int record_send(const char *text, int to) {
    g_sink += strlen(text) + static_cast<size_t>(to);
    return 0;
}
// Installed as the ready wait in setup, so any wait the agent makes returns at once.
void no_wait(unsigned) {}

hmi_routines g_table = [] {
    hmi_routines t{};
    t.OnConfirmDownload = on_download;
    t.OnDownloadProgressChanged = on_progress;
    t.OnDownloadFailed = on_info;
    t.OnConfirmUpdate = on_install;
    t.OnAppointmentUpdate = on_info;
    t.OnPolicyFailedPrompt = on_policy;
    t.OnUpdateProgressChanged = on_update_progress;
    t.OnUpdateStatusChanged = on_status;
    t.OnUpdateSuccess = on_info;
    t.OnUpdateFailed = on_info;
    t.OnShowUpdateBusyPrompt = on_info;
    t.OnTboxIgnition = on_ignition;
    t.OnProcessHmiMsg = on_other;
    return t;
}();

// The record byte modulo the eight entries picks one chain. The empty last entry is never parsed,
// so that record is processed with a null chain.
const char *const kChains[] = {
    R"([{"special":0}])", R"([{"group":"policy-agent"}])", R"([{"group":"system-agent"}])",
    R"([{"ua":"/ECU/A"}])", R"([{"ua":"/ECU/B"}])", R"([{"group":"nodeagent-ui"}])",
    R"([{"special":0},{"group":"system-agent"}])", "",
};

std::string g_dir;
hmi_agent_config g_config{};

void setup() {
    char dir[] = "/tmp/panelbridge-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    fuzz_scratch::remove_at_exit(dir);
    g_dir = dir;
    // The random source is a file whose contents never change between inputs.
    std::string random = g_dir + "/random";
    FILE *f = fopen(random.c_str(), "w");
    fputs("\x01\x01\x01\x01", f);
    fclose(f);
    // A heap copy is handed over because random is destroyed when setup returns.
    panelbridge::set_random_source(strdup(random.c_str()));
    g_config.hmi_info_dir = g_dir.data();
    g_config.simulator = 1;
    panelbridge::set_send_hook(record_send);
    panelbridge::set_dm_present(1);
    panelbridge::set_ready_wait(no_wait);
    agent_init(&g_config);
    panelbridge::delay_threads_stop(); // no delay thread outlives an input
}

// The five texts are freed before the record is overwritten, since zeroing it first would lose
// their pointers. Periodic state and the shown result are then forgotten, the three startup
// requests go to the recording hook, and both info files are removed, so nothing from one input
// reaches the next.
void reset() {
    hmi_pkg_info &info = panelbridge::campaign_record();
    for (char *t : {info.release_notes_vi, info.release_notes_en, info.title_vi, info.title_en, info.release_notes})
        free(t);
    info = hmi_pkg_info{};
    panelbridge::periodic_reset();
    forget_shown_result();
    send_query_updates_msg();
    send_ota_mode_request_msg();
    sendQueryLockOutInfoToSA();
    unlink(HMI_INFO_FILE_PATH);
    unlink(HMI_INFO_FILE_PATH_2);
}

} // namespace

extern "C" hmi_routines *get_routine(hmi_agent_config *) { return &g_table; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    reset();
    size_t at = 0;
    // Example: bytes 03 61 62 00 01 63 give record one with chain 3 ("/ECU/A") and text "ab", then
    // record two with chain 1 and text "c", which ends at the input's end; at then steps one past
    // size and the loop stops.
    for (int record = 0; record < 8 && at < size; ++record) {
        const char *chain_json = kChains[data[at++] % (sizeof kChains / sizeof kChains[0])];
        size_t end = at;
        while (end < size && data[end] != 0)
            ++end;
        std::string text(reinterpret_cast<const char *>(data + at), end - at);
        at = end + 1;
        bus_address *chain = nullptr;
        // Every non-empty entry is fixed JSON, so a failed parse stops the run instead of being
        // fuzzed.
        if (*chain_json && qm7bus_json_to_address(chain_json, &chain) != 0)
            abort();
        ProcessQM7BusMessageFrom(text.c_str(), chain);
        qm7bus_free_address(chain, 1);
    }
    return 0;
}
