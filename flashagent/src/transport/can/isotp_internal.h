// Seams of the ISO-TP layer for the fuzz target and the unit tests; not part of the library's interface.
#ifndef FLASHAGENT_ISOTP_INTERNAL_H
#define FLASHAGENT_ISOTP_INTERNAL_H

#include <cstdint>
#include <ctime>

#include "isotp.h"

// Pause of the receiver between a first frame and its flow control (10 ms).
extern long isotp_ff_fc_delay_ns;

// Registers a connection on an already open socket, as q7isotp_open does after opening its port.
int isotp_attach_socket(int sock, const char *ifname, uint32_t req_id, uint32_t resp_id);

// One frame into frame (72 bytes) within wait_ns: 0 a frame, 1 none in time, -1 error. q7_can_ll_rx
// is this with 500 microseconds.
int q7_can_ll_rx_within(isotp_connection *conn, uint8_t *frame, uint64_t wait_ns);

// The delay an STmin byte asks for; reserved values read as 0x7F (127 ms).
struct timespec isotp_stmin_delay(uint8_t stmin, uint8_t *stored);

#endif
