/* Transport API of the flashing agent (one UDS request or answer per call over ISO-TP on CAN or
 * CAN FD) and the CAN link layer on raw SocketCAN sockets beneath it. */
#ifndef FLASHAGENT_CAN_TRANSPORT_H
#define FLASHAGENT_CAN_TRANSPORT_H

#include <stdint.h>

#include "flashagent_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol ids. */
#define PROTOCOL_CAN 0
#define PROTOCOL_CANFD 1

/* Largest ISO-TP message (12-bit first-frame length); receive buffers hold ISOTP_BUF_SIZE bytes. */
#define ISOTP_MAX_MSG 4095
#define ISOTP_BUF_SIZE 4096

/* One ISO-TP connection's settings. The init copies the values, but keeps a pointer to ifname:
 * the record must outlive the connection. */
typedef struct can_comm_config {
    uint32_t req_id;   /* identifier the tester sends on */
    uint32_t resp_id;  /* identifier the ECU answers on */
    char ifname[32];   /* NUL-terminated; names over 15 characters are refused */
    uint8_t block_size;
    uint8_t stmin;     /* ISO 15765-2 STmin encoding */
    uint8_t tx_dl;     /* CAN FD only: frame data length for first and consecutive frames */
} can_comm_config;

typedef struct q7can_ops_t {
    int (*send)(int conn, const uint8_t *msg, uint32_t len);
    int (*recv)(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms);
    int (*status)(const char *ifname);
    int (*availability)(const char *ifname);
} q7can_ops_t;

typedef struct transport_protocol {
    int32_t protocol_id;
    int (*init)(can_comm_config *config);
    int (*deinit)(int conn);
    const q7can_ops_t *ops;
} transport_protocol;

FLASHECU_API extern const q7can_ops_t q7can_ops;
FLASHECU_API extern const transport_protocol q7_can_protocol;
FLASHECU_API extern const transport_protocol q7_canfd_protocol;

/* Opens one ISO-TP connection with the protocol's settings: the connection number (>= 0) or -1.
 * The caller owns the connection until transport_deinit and serialises its use. */
FLASHECU_API int transport_init(int32_t protocol_id, can_comm_config *config);
FLASHECU_API int transport_deinit(int conn, int32_t protocol_id);
/* Sends one whole message (at most 4095 bytes): its length, or -1. */
FLASHECU_API int send_diag_command(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id);
/* Receives one whole message into buf, which must hold ISOTP_BUF_SIZE bytes: 0, or -1 on error or
 * when timeout_ms pass first. */
FLASHECU_API int recv_diag_command(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms,
                                   int32_t protocol_id);
/* 1 when the interface is up, else 0. */
FLASHECU_API int transport_interface_status(const char *ifname, int32_t protocol_id);
/* 1 when the interface exists, else 0. */
FLASHECU_API int transport_interface_availibility(const char *ifname, int32_t protocol_id);

FLASHECU_API int q7can_init(can_comm_config *config);
FLASHECU_API int q7canfd_init(can_comm_config *config);
FLASHECU_API int check_interface_availibility(const char *ifname);
FLASHECU_API int check_interface_status(const char *ifname);

/* CAN link layer. */
struct isotp_connection;
/* Raw CAN socket bound to ifname, receiving only filter_id (any format) unless it is 0. */
FLASHECU_API int open_can_port(const char *ifname, uint32_t filter_id);
/* 0 a frame was copied into frame (72 bytes), 1 none within 500 microseconds, -1 error. */
FLASHECU_API int q7_can_ll_rx(struct isotp_connection *conn, uint8_t *frame);
FLASHECU_API int send_to_can(struct isotp_connection *conn, uint8_t len, const uint8_t *payload);
FLASHECU_API int set_canfd(int sock);
/* Waits up to 5 s for one frame; copies its data (buf holds 64 bytes) and length. 0 or -1. */
FLASHECU_API int rx_canll(int sock, uint8_t *buf, uint8_t *len);

#ifdef __cplusplus
}
#endif

#endif
