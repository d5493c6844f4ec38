// Transport API: CAN and CAN FD protocol records over ISO-TP connections.
#include "can_transport.h"
#include "isotp.h"

#include <linux/can.h>

namespace {
// Opens the ISO-TP connection, then applies flow-control options (block size and STmin from the
// config) before general options. It returns the connection handle, or -1 if the config is null,
// the open fails or either option is refused. kind only labels the debug log.
int open_configured(can_comm_config *config, const char *kind) {
    if (!config) {
        FA_LOG(FA_LOG_ERR, "invalid Configuration parameter Received\n");
        return -1;
    }
    int conn = q7isotp_open(config->ifname, config->req_id, config->resp_id);
    if (conn < 0)
        return -1;
    isotp_fc_opts fc {config->block_size, config->stmin, 0};
    if (q7isotp_set_option(conn, ISOTP_OPT_FLOW_CONTROL, &fc) != 0) {
        FA_LOG(FA_LOG_ERR, "FC Option setting failed\n");
        return -1;
    }
    isotp_general_opts general {0, 0, 0, 0xFF, 0, 0};
    if (q7isotp_set_option(conn, ISOTP_OPT_GENERAL, &general) != 0) {
        FA_LOG(FA_LOG_ERR, "CAN Option setting failed\n");
        return -1;
    }
    FA_LOG(FA_LOG_D2BG, "Configured %s for below configuration\n", kind);
    FA_LOG(FA_LOG_D2BG, "CAN Device: %s\n", config->ifname);
    FA_LOG(FA_LOG_D2BG, "Request ID: %x\n", config->req_id);
    FA_LOG(FA_LOG_D2BG, "Response ID: %x\n", config->resp_id);
    FA_LOG(FA_LOG_D2BG, "Block Size: %x\n", config->block_size);
    FA_LOG(FA_LOG_D2BG, "Separation Time: %x\n", config->stmin);
    return conn;
}

// Ids 0 and 1 index the table in that order. Any other id, negative or above 1, gives nullptr, so
// each dispatcher below returns its failure value instead of indexing out of range.
const transport_protocol *protocol_of(int32_t protocol_id) {
    static const transport_protocol *const transport_protocols[] = {&q7_can_protocol, &q7_canfd_protocol};
    if (protocol_id < 0 || protocol_id > 1)
        return nullptr;
    return transport_protocols[protocol_id];
}
}  // namespace

// Only the shared setup is needed for classic CAN. A negative handle from it is logged and passed
// back unchanged.
extern "C" int q7can_init(can_comm_config *config) {
    int conn = open_configured(config, "CAN");
    if (conn < 0)
        FA_LOG(FA_LOG_ERR, "CAN Initialization Failed\n");
    return conn;
}

// CAN FD needs one step more than classic CAN: once the shared setup succeeds, the link layer is
// set to CANFD_MTU (72 bytes in linux/can.h) with the configured tx_dl. That option is only set on
// a connection that is already open and configured.
extern "C" int q7canfd_init(can_comm_config *config) {
    int conn = open_configured(config, "CANFD");
    if (conn < 0) {
        FA_LOG(FA_LOG_ERR, "CANFD Initialization Failed\n");
        return -1;
    }
    isotp_ll_opts ll {CANFD_MTU, config->tx_dl, 0};
    if (q7isotp_set_option(conn, ISOTP_OPT_LINK_LAYER, &ll) != 0) {
        FA_LOG(FA_LOG_ERR, "CANFD Option setting failed\n");
        return -1;
    }
    FA_LOG(FA_LOG_D2BG, "Transmission Data Len: %d Bytes\n", config->tx_dl);
    return conn;
}

extern "C" {
// One ops table serves both records, so the CAN and CAN FD records differ only in their id and
// init function.
const q7can_ops_t q7can_ops = {q7isotp_send, q7isotp_recv, check_interface_status,
                                            check_interface_availibility};
const transport_protocol q7_can_protocol = {PROTOCOL_CAN, q7can_init, isotp_close, &q7can_ops};
const transport_protocol q7_canfd_protocol = {PROTOCOL_CANFD, q7canfd_init, isotp_close, &q7can_ops};
}

// Init dispatches by comparing against the PROTOCOL_ constants, while the functions below look the
// record up by table index through protocol_of.
extern "C" int transport_init(int32_t protocol_id, can_comm_config *config) {
    if (protocol_id == PROTOCOL_CAN)
        return q7_can_protocol.init(config);
    if (protocol_id == PROTOCOL_CANFD)
        return q7_canfd_protocol.init(config);
    FA_LOG(FA_LOG_ERR, "Protocol not Supported\n");
    return -1;
}

// Unknown protocol ids, or a record without deinit, give -1 without touching conn.
extern "C" int transport_deinit(int conn, int32_t protocol_id) {
    const transport_protocol *p = protocol_of(protocol_id);
    if (!p || !p->deinit)
        return -1;
    return p->deinit(conn);
}

extern "C" int send_diag_command(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id) {
    const transport_protocol *p = protocol_of(protocol_id);
    if (!p || !p->ops || !p->ops->send)
        return -1;
    return p->ops->send(conn, msg, len);
}

extern "C" int recv_diag_command(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol_id) {
    const transport_protocol *p = protocol_of(protocol_id);
    if (!p || !p->ops || !p->ops->recv)
        return -1;
    return p->ops->recv(conn, buf, len, timeout_ms);
}

// The two interface queries answer 0 for an unknown protocol or a missing op, unlike send, receive
// and deinit, which answer -1.
extern "C" int transport_interface_status(const char *ifname, int32_t protocol_id) {
    const transport_protocol *p = protocol_of(protocol_id);
    if (!p || !p->ops || !p->ops->status)
        return 0;
    return p->ops->status(ifname);
}

extern "C" int transport_interface_availibility(const char *ifname, int32_t protocol_id) {
    const transport_protocol *p = protocol_of(protocol_id);
    if (!p || !p->ops || !p->ops->availability)
        return 0;
    return p->ops->availability(ifname);
}
