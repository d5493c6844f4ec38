// Bridge from the UDS utility library to the flashing agent's transport: keeps one transport record
// per open connection (the transport keeps a pointer to its interface name).
#include "flashecu_bridge.h"

#include "can_transport.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {
std::mutex records_lock;
// Keyed by connection number; a record must stay alive until transport_deinit has run for that
// number, because the transport keeps using it.
std::map<int, std::unique_ptr<can_comm_config>> records;  // per open connection
}  // namespace

extern "C" int dkfe_open(int32_t protocol_id, uint32_t req_id, uint32_t resp_id, const char *ifname,
                         uint8_t block_size, uint8_t stmin) {
    // Repeats the library's length check, so the copy below writes at most 16 bytes including the
    // terminator.
    if (!ifname || strnlen(ifname, kDkfeIfnameMax + 1) > kDkfeIfnameMax)
        return -1;
    auto rec = std::make_unique<can_comm_config>();
    rec->req_id = req_id;
    rec->resp_id = resp_id;
    memcpy(rec->ifname, ifname, strlen(ifname) + 1);
    rec->block_size = block_size;
    rec->stmin = stmin;
    rec->tx_dl = 8;
    // Resolves to the transport's own transport_init declared in can_transport.h, not to the
    // library's API of the same name.
    int conn = transport_init(protocol_id, rec.get());
    // On failure rec is freed here, since nothing has kept it.
    if (conn < 0)
        return -1;
    // The lock is taken only after the transport call; a number reused after a close simply
    // replaces its entry.
    std::lock_guard lk(records_lock);
    records[conn] = std::move(rec);
    return conn;
}

extern "C" int dkfe_close(int conn, int32_t protocol_id) {
    int r = transport_deinit(conn, protocol_id);
    // The record is dropped only after the transport has closed the connection. For an unknown
    // number, erase does nothing and the transport's -1 is passed back.
    std::lock_guard lk(records_lock);
    records.erase(conn);
    return r;
}

extern "C" int dkfe_send(int conn, const uint8_t *msg, uint32_t len, int32_t protocol_id) {
    return send_diag_command(conn, msg, len, protocol_id);
}

extern "C" int dkfe_recv(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol_id) {
    return recv_diag_command(conn, buf, len, timeout_ms, protocol_id);
}

extern "C" int dkfe_status(const char *ifname, int32_t protocol_id) {
    return transport_interface_status(ifname, protocol_id);
}

extern "C" int dkfe_available(const char *ifname, int32_t protocol_id) {
    return transport_interface_availibility(ifname, protocol_id);
}

extern "C" int dkfe_open_raw(const char *ifname, uint32_t can_id) { return open_can_port(ifname, can_id); }

extern "C" int dkfe_raw_frame(int sock, uint8_t *buf, uint8_t *len) { return rx_canll(sock, buf, len); }

extern "C" void dkfe_set_level(int level) { dbg_level = level; }
