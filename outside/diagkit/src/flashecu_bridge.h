// The flashing agent's CAN transport as the UDS utility library reaches it. The transport's own
// symbols share their names with the library's API, so they live in a private shared library of
// their own, which exports only the names below.
#pragma once

#include <stdint.h>

#define DKFE_API __attribute__((visibility("default")))

extern "C" {
DKFE_API int dkfe_open(int32_t protocol_id, uint32_t req_id, uint32_t resp_id, const char *ifname,
                       uint8_t block_size, uint8_t stmin);
DKFE_API int dkfe_close(int conn, int32_t protocol_id);
DKFE_API int dkfe_send(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id);
DKFE_API int dkfe_recv(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol_id);
DKFE_API int dkfe_status(const char *ifname, int32_t protocol_id);
DKFE_API int dkfe_available(const char *ifname, int32_t protocol_id);
DKFE_API int dkfe_open_raw(const char *ifname, uint32_t can_id);
// Waits at most 5 s for one frame; buf holds 64 bytes.
DKFE_API int dkfe_raw_frame(int sock, uint8_t *buf, uint8_t *len);
DKFE_API void dkfe_set_level(int level);
}

// Longest interface name the transport takes.
constexpr unsigned kDkfeIfnameMax = 15;
