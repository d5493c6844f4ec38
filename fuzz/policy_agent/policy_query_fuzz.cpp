// Arbitrary bus messages through the policy agent's intake and executor, from a sender that is both the
// DM client and the HMI, with recording host callbacks. The state the executor keeps (caches, counters)
// carries over from one input to the next, as it does on the bus.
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
bus_address *sender = nullptr;
unsigned calls = 0;

int value_cb(policy_request *r) {
    ++calls;
    size_t n = r->signal ? strlen(r->signal) : 0;
    if (std::strcmp(r->source, "CAN_DBC") == 0) {
        for (size_t i = 0; i < 8; ++i)
            r->value.frame[i] = static_cast<unsigned char>(n * 31 + i * 7 + calls);
    } else {
        r->value.number = static_cast<double>((n * 13 + calls) % 120);
    }
    r->invalid = calls % 7 == 0;
    r->invalid_raw = calls;
    if (calls % 5 == 0)
        set_custom_error_message_pa("sensor asleep");
    return calls % 4 != 0;
}

int exit_cb(int pass, char **reason) {
    ++calls;
    if (calls % 3 == 0) {
        *reason = strdup("refused");
        return 0;
    }
    return pass || calls % 2;
}

int refuse_lock(int, void *, int *) { return 1; }

int hook(policy_check_hooks_data *d) {
    d->value = 1.0;
    return calls % 2;
}

int size_cb() { return 16; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pa_set_log_level(0);
    static char dir[] = "/tmp/pa-fuzz-XXXXXX";
    handle.data_dir = mkdtemp(dir);
    if (handle.data_dir)
        fuzz_scratch::remove_at_exit(handle.data_dir);
    handle.precondition_retry_limit = 6;
    handle.request_size = size_cb;
    handle.response_size = size_cb;
    auto *p = new policy_agent_private;
    p->running.store(true);
    handle.priv = p;
    for (const char *src : {"QM7", "KRCAN", "CAN_DBC"})
        register_policy_callback(&handle, value_cb, exit_cb, nullptr, src);
    register_vehicle_lock_callback(&handle, refuse_lock, nullptr);
    register_before_after_policy_check(&handle, hook, hook);
    qm7bus_chain_address(&sender, QM7BUS_ADDR_SPECIAL, nullptr, 1);
    qm7bus_chain_address(&sender, QM7BUS_ADDR_GROUP, "nodeagent-ui", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    process_bus_message(text.c_str(), static_cast<uint32_t>(size), &handle, sender);
    return 0;
}
