/* User-space ISO-TP (ISO 15765-2) on raw CAN sockets, classic CAN and CAN FD. No locks inside: a
 * connection is used by one thread at a time, and opens and closes are made from one thread. */
#ifndef FLASHAGENT_ISOTP_H
#define FLASHAGENT_ISOTP_H

#include <stdint.h>
#include <time.h>

#include "flashagent_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ISOTP_OPT_GENERAL = 1, ISOTP_OPT_FLOW_CONTROL = 2, ISOTP_OPT_LINK_LAYER = 3 };
enum { ISOTP_IDLE = 0, ISOTP_ONGOING = 1, ISOTP_DONE = 2 };

typedef struct isotp_general_opts {
    uint32_t flags;
    uint32_t frame_txtime;
    uint8_t ext_address;
    uint8_t txpad_content;
    uint8_t rxpad_content;
    uint8_t rx_ext_address;
} isotp_general_opts;

typedef struct isotp_fc_opts {
    uint8_t bs;
    uint8_t stmin;
    uint8_t wftmax;
} isotp_fc_opts;

typedef struct isotp_ll_opts {
    uint8_t mtu;
    uint8_t tx_dl;
    uint8_t tx_flags;
} isotp_ll_opts;

typedef struct isotp_connection {
    int sock;
    const char *ifname; /* the caller's text, not copied */
    uint32_t tx_id;
    uint32_t rx_id;
    isotp_general_opts opts;
    uint8_t peer_bs;
    uint8_t peer_stmin;
    isotp_fc_opts fc;
    isotp_ll_opts ll;
    uint32_t rx_state;
    uint8_t ff_flag;
    struct timespec stmin_delay;
    uint32_t cfg_req_id; /* identifiers as configured, for find_handler */
    uint32_t cfg_resp_id;
    struct isotp_connection *next;
    struct isotp_connection *prev;
} isotp_connection;

typedef struct isotp_list {
    isotp_connection *first;
    isotp_connection *last;
} isotp_list;

FLASHECU_API int q7isotp_open(const char *ifname, uint32_t req_id, uint32_t resp_id);
FLASHECU_API int q7isotp_set_option(int conn, int option, const void *value);
/* Sends one message of at most 4095 bytes: the length, or -1. */
FLASHECU_API int q7isotp_send(int conn, const uint8_t *msg, uint32_t len);
/* Receives one message into buf (ISOTP_BUF_SIZE bytes): 0, or -1. */
FLASHECU_API int q7isotp_recv(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms);
FLASHECU_API int isotp_close(int conn);
FLASHECU_API int find_handler(uint32_t req_id, uint32_t resp_id);
FLASHECU_API isotp_connection *find_handler_from_fd(int conn);
int isotp_handler_append(isotp_connection *conn);
int remove_from_handler(int conn);
void list_unlink(isotp_list *list, isotp_connection *conn);
/* On: the socket of a closed connection stays open, bound and filtered, and the next open on the same
 * interface with the same response identifier takes it (emptied) instead of opening a socket; a
 * socket with CAN FD frames, a pending error or an interface gone since its bind is closed instead.
 * Off (the default): every kept socket is closed. */
void isotp_keep_idle_sockets(int on);
/* Closes the kept sockets of ifname, or all of them when it is null. */
void isotp_close_idle_sockets(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
