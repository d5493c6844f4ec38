// The library's handle, its ECU table and the operations its modules share. Not exported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diagtunnel.h"
#include "json_path.h"
#include "ovbus.h"

enum dtn_transport_type { DTN_TP_CAN = 0, DTN_TP_CANFD = 1, DTN_TP_DOIP = 2, DTN_TP_IOC = 3 };

// One ECU of the UDS configuration file (or the broadcast entry, target address -1).
struct dtn_ecu_entry {
    int type = DTN_TP_CAN;
    int32_t target_address = 0;
    std::string name;
    // CAN: ifname, func-addr, phy-req-id, phy-resp-id, st-min, bsize; IOC: bus-id, func-addr,
    // phy-req-id, phy-resp-id; DOIP: gw-ip, sa, ta.
    std::string ifname, func_addr, phy_req_id, phy_resp_id, st_min, bsize, bus_id, gw_ip, sa, ta;
    json_ptr version; // copy of "ecu_version", or none
};

// One request waiting for its reply, keyed by its reply identifier.
struct dtn_pending {
    std::string reply; // the whole reply text, once it came
    json_ptr parsed;   // the same text as the bus thread parsed it: the waiter takes it over
    bool arrived = false;
};

struct dtn_handle {
    ovbus_client *bus = nullptr;
    bus_address *agent_address = nullptr; // the only sender whose replies are taken
    std::vector<dtn_ecu_entry> ecus; // configuration-file order
    dtn_ecu_entry broadcast;
    std::string uds_config_path;

    // Outstanding requests and their replies (filled on the bus thread).
    std::mutex reply_lock;
    std::condition_variable reply_cond;
    std::map<std::string, dtn_pending *> pending;

    std::mutex consent_lock;
    std::condition_variable consent_cond;
    std::string consent_reply;
    bool consent_waiting = false;
    bool consent_arrived = false;

    // How long a request waits for its reply (10 s; tests shorten it).
    std::chrono::milliseconds reply_timeout{10000};
};

// Waits until the bus client is connected or the deadline passes: a request made right after
// DiagTunnel_Init would otherwise be sent before the client is on the bus, and lost.
void dtn_wait_bus(dtn_handle *handle, std::chrono::steady_clock::time_point deadline);

// The version line every exported operation logs first.
void dtn_log_version();

// Reply identifier of `length` characters drawn from the system's random source; "" on failure.
std::string dtn_make_reply_id(size_t length);

// UDS configuration file into the handle's table and broadcast entry. 0, or -1 (the handle is left
// to the caller).
[[nodiscard]] int dtn_load_uds_config(dtn_handle *handle, const char *path);
// The first entry with the target address (-1: the broadcast entry), or nullptr.
dtn_ecu_entry *dtn_find_ecu(dtn_handle *handle, int32_t target_address);
// The first CAN or IOC entry whose phy-req-id text equals phy_req_id, or nullptr.
const dtn_ecu_entry *dtn_find_ecu_by_phy_req_id(const dtn_handle *handle, const char *phy_req_id);
// Logs the ECU table at level 2.
void dtn_dump_ecus(const dtn_handle *handle);

// Request bodies.
json_ptr dtn_build_uds(uint32_t subfunction, uint32_t status_mask, uint32_t dtc_number, uint32_t record_number);
json_ptr dtn_build_transport(dtn_handle *handle, int32_t target_address, dtn_ecu_entry **entry);
// "mode" text of a transport type and its key ("can", ...) into key; nullptr for an unknown type.
const char *dtn_transport_mode(int type, char *key, size_t size);
// Body {"mode", "targetAddress", <transport key>: transport}; the payload is added by the caller.
json_ptr dtn_build_body(const dtn_ecu_entry *entry, const char *target_text, json_ptr transport);
// Name of an accepted ReadDTCInformation sub-function, or nullptr.
const char *dtn_subfunction_name(uint32_t subfunction);
// True for the sub-functions whose data-record is a status mask.
bool dtn_subfunction_takes_mask(uint32_t subfunction);

// Sends {"type": "orvix.fleetwise-query", "reply-id", "body": body} to "/QNODE/UDS" and waits for the
// reply. -5 when none came in time; otherwise extract's result for the parsed reply (its root).
// detail_level: log level of the reply text.
int dtn_exchange(dtn_handle *handle, json_ptr body, int detail_level,
                 const std::function<int(json_object *reply)> &extract);
// Same with the reply identifier made by the caller.
int dtn_exchange_with_id(dtn_handle *handle, const std::string &reply_id, json_ptr body, int detail_level,
                         const std::function<int(json_object *reply)> &extract);

// The message handler given to the bus glue (bus thread).
int dtn_on_bus_message(const char *data, uint32_t length, const bus_address *source, void *handle);

// Result extraction of each reply kind (reply: the parsed reply envelope).
int dtn_extract_dtc_records(const dtn_handle *handle, json_object *reply, DiagTunnelDTCBuffer *buffer);
int dtn_extract_version(json_object *reply, std::string *version);
int dtn_extract_body(json_object *reply, DiagTunnelResponse *response);

// Runs f, turning any exception into `failure` (the C boundary).
template <class F> int32_t dtn_c_boundary(int32_t failure, F &&f) noexcept {
    try {
        return f();
    } catch (const std::exception &e) {
        DTN_LOG(0, "%s", e.what());
        return failure;
    } catch (...) {
        return failure;
    }
}
