/* UDS utility library: the CAN transport and raw CAN frame access that the fleet diagnostics agent
 * calls. One ISO-TP connection per ECU channel, protocol id 0 (CAN) or 1 (CAN FD).
 *
 * Interface names longer than 15 characters are refused before any system call. Receive buffers
 * must hold DIAGKIT_RECV_SIZE bytes. Every function may be called from any thread; one connection
 * must not be used by two threads at once. Results: 0, a count or a connection on success, negative
 * on failure. */
#ifndef DIAGKIT_H
#define DIAGKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGKIT_API __attribute__((visibility("default")))

#define DIAGKIT_PROTOCOL_CAN 0
#define DIAGKIT_PROTOCOL_CANFD 1

/* Size every receive buffer of recv_diag_command must have (the largest ISO-TP message + 1). */
#define DIAGKIT_RECV_SIZE 4096

/* One ISO-TP connection's settings. The library copies what it needs; the record may go away after
 * transport_init. */
typedef struct can_comm_config {
    uint32_t req_id;     /* identifier the tester sends on */
    uint32_t resp_id;    /* identifier the ECU answers on (0: none, a send-only functional channel) */
    char ifname[128];    /* NUL-terminated */
    uint8_t block_size;
    uint8_t stmin;
} can_comm_config;

/* Opens one connection: its number (>= 0), or -1. */
DIAGKIT_API int transport_init(int32_t protocol_id, can_comm_config *config);
/* Closes it: 0, or -1 for an unknown connection. */
DIAGKIT_API int transport_deinit(int conn, int32_t protocol_id);
/* Sends one whole UDS request (at most 4095 bytes): its length, or -1. */
DIAGKIT_API int send_diag_command(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id);
/* Receives one whole answer into buf (DIAGKIT_RECV_SIZE bytes) and its length: 0, or -1 on error or
 * when timeout_ms pass first. */
DIAGKIT_API int recv_diag_command(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol_id);
/* 1 when the interface is up, else 0. */
DIAGKIT_API int transport_interface_status(const char *ifname, int32_t protocol_id);
/* 1 when the interface exists, else 0. */
DIAGKIT_API int transport_interface_availibility(const char *ifname, int32_t protocol_id);

/* A raw CAN socket on ifname receiving only frames of can_id (extended when 0x800 or above), or -1.
 * The caller closes it with close(2). */
DIAGKIT_API int open_can_port(const char *ifname, uint32_t can_id);
/* Waits at most 5 s for one frame and copies at most 8 data bytes into data and their count into
 * len: 0, or -1 on error or time-out. */
DIAGKIT_API int receive_can_frame(int sock, uint8_t data[8], uint8_t *len);

/* Sets the library's log level (the common levels: 0 errors .. 5 most verbose). */
DIAGKIT_API void orvix_uds_util_debug_init(int level);

#ifdef __cplusplus
}
#endif

#endif
