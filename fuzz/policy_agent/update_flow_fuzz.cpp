// Arbitrary bus messages through the policy agent's update-flow and diagnostic-mode handlers (answers to
// the query-updates poll, install status, time windows, download consent, diagmode queries), from a
// sender that is the DM client, an HMI member and an update agent at once. Before each input the agent
// holds campaign 7 locked with an outstanding poll "1" and an approved package "pkg-a" of /ECU/A.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pa_internal.hpp"
#include "../driver/scratch_dir.h"

namespace {

policy_agent_handle handle{};
policy_agent_private *priv = nullptr;
bus_address *sender = nullptr;
unsigned calls = 0;

int lock_cb(int action, void *, int *interval) {
    *interval = 3600;
    return action == 0 ? static_cast<int>(++calls % 2) : 0;
}
int wakeup_cb(time_t, void *) { return ++calls % 3 == 0 ? -1 : 0; }
int mode_cb(const char *type, const char *, char **value, void *, int, char **error) {
    ++calls;
    if (calls % 2)
        *error = strdup(type);
    *value = strdup("SUCCESS");
    return calls % 3 == 0 ? -1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pa_set_log_level(0);
    pa_unlock_pause_ms.store(0);
    static char dir[] = "/tmp/pa-flow-fuzz-XXXXXX";
    handle.data_dir = mkdtemp(dir);
    if (handle.data_dir)
        fuzz_scratch::remove_at_exit(handle.data_dir);
    handle.download_consent = 1;
    priv = new policy_agent_private;
    priv->running.store(true);
    handle.priv = priv;
    register_vehicle_lock_callback(&handle, lock_cb, nullptr);
    register_wakeup_callback(&handle, wakeup_cb, nullptr);
    register_mode_callback(&handle, mode_cb, nullptr);
    qm7bus_chain_address(&sender, QM7BUS_ADDR_SPECIAL, nullptr, 1);
    qm7bus_chain_address(&sender, QM7BUS_ADDR_GROUP, "nodeagent-ui", 1);
    qm7bus_chain_address(&sender, QM7BUS_ADDR_UA, "/ECU/A", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        std::lock_guard<std::mutex> lk(priv->poll_lock);
        priv->last_poll_reply_id = "1";
        priv->vehicle_locked.store(true);
    }
    update_state.store(2);
    update_campaign_id.store(7);
    if (!priv->passed_packages.count("pkg-a")) {
        passed_package rec;
        rec.name = "pkg-a";
        rec.type = "/ECU/A";
        priv->passed_packages.emplace(rec.name, rec);
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    process_bus_message(text.c_str(), static_cast<uint32_t>(size), &handle, sender);
    return 0;
}
