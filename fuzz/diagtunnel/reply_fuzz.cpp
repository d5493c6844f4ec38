// Bus intake of the remote diagnostics library: any message text, as the agent "/QNODE/UDS" sends it,
// with one request waiting for the reply-id "fuzz-reply-id-0123456789" and a consent request waiting;
// a reply taken goes through the result extraction of every reply kind.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"
#include "../driver/scratch_dir.h"

namespace {

dtn_handle *make_handle() {
    auto *h = new dtn_handle;
    std::string path = std::filesystem::temp_directory_path() / ("dtn-reply-fuzz-" + std::to_string(getpid()) + ".json");
    std::ofstream(path) << R"({"configs":[
        {"type":"CAN","targetAddress":"0x7E0","name":"ENGINE","can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"}},
        {"type":"IOC","targetAddress":"0x10","name":"GW","ioc":{"bus-id":"1","func-addr":"0x7DF","phy-req-id":"0x710","phy-resp-id":"0x718"}}]})";
    if (dtn_load_uds_config(h, path.c_str()) != 0)
        abort();
    std::filesystem::remove(path);
    qm7bus_chain_address(&h->agent_address, QM7BUS_ADDR_UA, "/QNODE/UDS", 1);
    return h;
}

} // namespace

// The code prints its log lines on standard output; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_scratch::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dtn_handle *h = make_handle();
    static bus_address *agent = [] {
        bus_address *a = nullptr;
        qm7bus_chain_address(&a, QM7BUS_ADDR_UA, "/QNODE/UDS", 1);
        return a;
    }();
    dtn_dbg_level = -1;

    // Exactly the input's bytes, with no terminating zero: nothing may be read past them.
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(text, data, size);
    const std::string id = "fuzz-reply-id-0123456789";
    dtn_pending pending;
    {
        std::lock_guard lk(h->reply_lock);
        h->pending[id] = &pending;
    }
    {
        std::lock_guard lk(h->consent_lock);
        h->consent_waiting = true;
        h->consent_arrived = false;
    }
    dtn_on_bus_message(size ? text : nullptr, static_cast<uint32_t>(size), agent, h);
    free(text);
    {
        std::lock_guard lk(h->reply_lock);
        h->pending.clear();
    }
    {
        std::lock_guard lk(h->consent_lock);
        h->consent_waiting = false;
        h->consent_reply.clear();
    }
    if (!pending.arrived)
        return 0;

    json_ptr reply(json_tokener_parse(pending.reply.c_str()));
    DiagTunnelDTCBuffer buffer{};
    if (dtn_extract_dtc_records(h, reply.get(), &buffer) >= 0) {
        for (int i = 0; i < buffer.count; ++i) {
            DiagTunnelDTCRecord *r = buffer.records[i];
            if (r->length < 0 || (r->length > 0 && r->data[r->length] > 0x0F))
                abort(); // the spare byte holds at most one digit
            free(r->data);
            free(r->ecuName);
            free(r);
        }
        free(buffer.records);
    }
    std::string version;
    (void)dtn_extract_version(reply.get(), &version);
    DiagTunnelResponse response{};
    if (dtn_extract_body(reply.get(), &response) == 0)
        free(response.response);
    return 0;
}
