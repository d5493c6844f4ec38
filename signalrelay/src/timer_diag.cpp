// TesterPresent on the diagnostic timer service: one timer per ECU channel, every 2 seconds, while a
// routine command's wait runs. Kept apart from relay.h: the timer's header brings the flashing agent's
// common declarations, whose names the agent's own helpers share.
#include "diag_timer.h"

struct ecu_channel;
void tester_present_cb(void *channel);

void *tester_timer_start() { return diag_timer_init(1024); }

void tester_timer_stop(void *service) {
    if (service)
        diag_timer_deinit(static_cast<diag_timer_ctx *>(service));
}

int tester_timer_add(void *service, ecu_channel *channel) {
    if (!service)
        return -1;
    diag_timer entry{};
    entry.name = "Tester Present Send Frame";
    entry.fd = -1;
    entry.period = 2.0;
    entry.arg = channel;
    entry.run_count = -1;
    entry.callback = tester_present_cb;
    return diag_timer_add(static_cast<diag_timer_ctx *>(service), &entry) == 0 ? entry.fd : -1;
}

void tester_timer_delete(void *service, int id) {
    if (service && id >= 0)
        diag_timer_delete(static_cast<diag_timer_ctx *>(service), id);
}
