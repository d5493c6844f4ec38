// The UDS utility library's API over the flashing agent's transport: bounds the interface name and
// the frame data, and hands everything else through.
#include "diagkit.h"

#include "flashecu_bridge.h"

#include <cstdio>
#include <cstring>

namespace {
// Set by orvix_uds_util_debug_init; refuse_name prints only while it is 0 or above, so a negative
// level silences refusals.
int log_level = 0;

// True when ifname is a NUL-terminated name the transport takes (at most 15 characters).
bool name_fits(const char *ifname, size_t room) {
    if (!ifname)
        return false;
    // room bounds the scan, so a name without a terminator is read no further than its buffer.
    // transport_init passes 128 and the others pass 16, so any longer name yields at least 16 and
    // fails the limit of 15.
    size_t n = strnlen(ifname, room);
    return n > 0 && n <= kDkfeIfnameMax;
}

void refuse_name(const char *ifname) {
    if (log_level >= 0)
        fprintf(stderr, "diagkit: interface name %.20s%s refused (at most %u characters)\n", ifname ? ifname : "(none)",
                ifname && strnlen(ifname, 21) > 20 ? "..." : "", kDkfeIfnameMax);
}
}  // namespace

extern "C" int transport_init(int32_t protocol_id, can_comm_config *config) {
    if (!config)
        return -1;
    if (!name_fits(config->ifname, sizeof config->ifname)) {
        refuse_name(config->ifname);
        return -1;
    }
    // The name is passed on in a zeroed buffer of kDkfeIfnameMax + 1 bytes, so at most 15
    // characters are copied and the last byte stays a terminator.
    char name[kDkfeIfnameMax + 1] = {};
    memcpy(name, config->ifname, strnlen(config->ifname, kDkfeIfnameMax));
    return dkfe_open(protocol_id, config->req_id, config->resp_id, name, config->block_size, config->stmin);
}

extern "C" int transport_deinit(int conn, int32_t protocol_id) { return dkfe_close(conn, protocol_id); }

extern "C" int send_diag_command(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id) {
    if (!msg || len == 0)
        return -1;
    return dkfe_send(conn, msg, len, protocol_id);
}

extern "C" int recv_diag_command(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol_id) {
    if (!buf || !len)
        return -1;
    return dkfe_recv(conn, buf, len, timeout_ms, protocol_id);
}

extern "C" int transport_interface_status(const char *ifname, int32_t protocol_id) {
    // A name that fails the check reads as 0 without calling the transport and without a log line.
    return name_fits(ifname, kDkfeIfnameMax + 1) ? dkfe_status(ifname, protocol_id) : 0;
}

extern "C" int transport_interface_availibility(const char *ifname, int32_t protocol_id) {
    return name_fits(ifname, kDkfeIfnameMax + 1) ? dkfe_available(ifname, protocol_id) : 0;
}

extern "C" int open_can_port(const char *ifname, uint32_t can_id) {
    if (!name_fits(ifname, kDkfeIfnameMax + 1)) {
        refuse_name(ifname);
        return -1;
    }
    return dkfe_open_raw(ifname, can_id);
}

extern "C" int receive_can_frame(int sock, uint8_t data[8], uint8_t *len) {
    if (!data || !len)
        return -1;
    // Holds a frame of up to 64 data bytes, as dkfe_raw_frame requires; only the first 8 reach the
    // caller, so a 64-byte CAN FD frame is reported with a count of 8.
    uint8_t frame[64];
    uint8_t n = 0;
    if (dkfe_raw_frame(sock, frame, &n) != 0)
        return -1;
    if (n > 8)
        n = 8;
    memcpy(data, frame, n);
    *len = n;
    return 0;
}

extern "C" void orvix_uds_util_debug_init(int level) {
    log_level = level;
    dkfe_set_level(level);
}
