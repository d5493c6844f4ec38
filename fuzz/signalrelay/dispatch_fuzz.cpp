// Request messages as they come from the bus: parsed, dispatched (nothing runs: the pool has no
// worker), and the replies that the parsed request can give built and caught.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay.h"

namespace {
int catch_reply(fleet_agent *, const char *text, const char *) { return text ? 0 : -1; }

fleet_agent &agent() {
    static fleet_agent *a = [] {
        auto *x = new fleet_agent;
        threadpool_init(&x->pool, 0);
        x->sink = catch_reply;
        dtn_dbg_level = -2;
        return x;
    }();
    return *a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fleet_agent &a = agent();
    bus_address from{QM7BUS_ADDR_UA, 0, const_cast<char *>("/SOVD/DIAG"), nullptr};
    on_bus_message(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), &from, &a);
    std::unique_ptr<diag_request> req;
    {
        std::lock_guard lk(a.list_lock);
        if (!a.pending.empty()) {
            req = std::move(a.pending.front());
            a.pending.clear();
        }
        a.pending_bytes = 0;  // nothing is served here: the list starts empty for every input
        a.serving = false;
    }
    // Drop the queued job with a fresh pool, so that nothing piles up between inputs.
    threadpool_deinit(a.pool);
    a.pool = nullptr;
    threadpool_init(&a.pool, 0);
    if (!req)
        return 0;
    // What the worker would answer, without a bus: every channel "answers" with the request's bytes.
    for (auto &ch : req->channels)
        ch->response.assign(req->record.begin(), req->record.end());
    (void)check_uds_info(req.get());
    if (req->report_type)
        send_dtc_response_to_bridge(&a, req.get());
    send_version_response(&a, req.get(), req->last_error.c_str());
    send_error_response(&a, req.get(), req->last_error.c_str(), "UDS_NO_RESPONSE");
    send_routine_response(&a, req.get());
    return 0;
}
