// TesterPresent timer seam without a timer service: routines run, but no TesterPresent is sent
// during a command's wait.
#include "relay.h"

void *tester_timer_start() {
    DTN_LOG(1, "No timer service: routines run without TesterPresent");
    return nullptr;
}

void tester_timer_stop(void *) {}

int tester_timer_add(void *, ecu_channel *) { return -1; }

void tester_timer_delete(void *, int) {}
