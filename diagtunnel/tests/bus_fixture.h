// Test helpers: the bus identities, a scripted peer (the fleet diagnostics agent, a stranger, an HMI),
// the UDS configuration the tests use and a handle on an in-process broker.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "internal.h"

namespace dtntest {

using namespace qm7test;

// caller: the library's identity; agent: "/QNODE/UDS"; stranger: another update agent; hmi: a
// policy agent that answers consent requests.
inline const fs::path &pki() {
    // Function-local statics create the certificates once per process, on the first call; every
    // later call returns the same directory.
    static TempDir dir;
    // The lambda runs only while the static is first initialised, which C++ makes thread-safe, so
    // each certificate is created once even if two tests call pki() together.
    static bool made = [] {
        make_cert(dir.path(), "broker", {"--broker"});
        make_cert(dir.path(), "caller", {"--ua", "/SOVD/DIAG"});
        make_cert(dir.path(), "agent", {"--ua", "/QNODE/UDS"});
        make_cert(dir.path(), "stranger", {"--ua", "/QNODE/OTHER"});
        make_cert(dir.path(), "hmi", {"--group", "policy-agent"});
        return true;
    }();
    (void)made;
    return dir.path();
}

// What the tests rely on: ENGINE is the first 0x7E0 entry and sets st-min and bsize, BRAKES has a
// J1939 version and default timings, and GATEWAY is the only IOC entry. ENGINE_TWIN duplicates
// 0x7E0. BOTH is dropped for holding both version kinds and NOIFNAME for lacking "ifname", while
// ODD's unknown type reads as CAN. The kept table is ENGINE, BRAKES, GATEWAY, CAMERA, HPC,
// ENGINE_TWIN and ODD, so index 1 is BRAKES.
inline const char *const kUdsConfig = R"({
  "configs": [
    {"type": "CAN", "targetAddress": "0x7E0", "name": "ENGINE",
     "can": {"ifname": "can0", "func-addr": "0x7DF", "phy-req-id": "0x7E0", "phy-resp-id": "0x7E8", "st-min": "0x0A", "bsize": "0x08"},
     "ecu_version": {"uds": [{"did": "0xF189"}]}},
    {"type": "CAN", "targetAddress": "0x7E1", "name": "BRAKES",
     "can": {"ifname": "can1", "func-addr": "0x7DF", "phy-req-id": "0x7E1", "phy-resp-id": "0x7E9"},
     "ecu_version": {"j1939": {"pgn": "0xFEDA"}}},
    {"type": "IOC", "targetAddress": "0x10", "name": "GATEWAY",
     "ioc": {"bus-id": "1", "func-addr": "0x7DF", "phy-req-id": "0x710", "phy-resp-id": "0x718"}},
    {"type": "CANFD", "targetAddress": "0x7E2", "name": "CAMERA"},
    {"type": "DOIP", "targetAddress": "0x20", "name": "HPC", "doip": {"sa": "0x0E80", "ta": "0x1010", "gw-ip": "192.168.0.10"}},
    {"type": "CAN", "targetAddress": "0x7E0", "name": "ENGINE_TWIN",
     "can": {"ifname": "can9", "func-addr": "0x7DF", "phy-req-id": "0x7F0", "phy-resp-id": "0x7F8"}},
    {"type": "CAN", "targetAddress": "0x30", "name": "BOTH",
     "can": {"ifname": "can0", "func-addr": "0x7DF", "phy-req-id": "0x730", "phy-resp-id": "0x738"},
     "ecu_version": {"uds": [], "j1939": {}}},
    {"type": "FOO", "targetAddress": "0x40", "name": "ODD",
     "can": {"ifname": "can0", "func-addr": "0x7DF", "phy-req-id": "0x740", "phy-resp-id": "0x748"}},
    {"type": "CAN", "targetAddress": "0x50", "name": "NOIFNAME", "can": {"func-addr": "0x7DF", "phy-req-id": "0x750", "phy-resp-id": "0x758"}}
  ],
  "pre-defined-routines": [
    {"name": "SelfTest", "commands": [{"service": "0x31", "subfn": "0x01", "data": "0xFF00"}]},
    {"name": "Reset", "commands": [{"service": "0x11", "subfn": "0x01", "data": ""}]}
  ]
})";

// A failing ASSERT_NE returns from this helper only; the calling test goes on, with the fatal
// failure recorded.
inline void write_file(const fs::path &p, const std::string &text) {
    FILE *f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Compact text of a JSON value (or of the text, parsed) for comparisons.
inline std::string compact(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE); }
// Text that is not JSON yields a marked string instead of a null dereference, so a failed
// comparison shows the raw text.
inline std::string compact(const std::string &text) {
    json_ptr o(json_tokener_parse(text.c_str()));
    return o ? compact(o.get()) : "<not JSON: " + text + ">";
}

// One bus peer on its own client thread. Every message it receives is kept; on_message (if set) runs
// on the bus thread and may send.
class Peer {
  public:
    // One received message: the payload up to its first zero byte, and the first named UA address
    // among its sources.
    struct Message {
        std::string data; // without the terminating zero
        std::string from_ua;
    };

    // Each callback is a captureless lambda, so it converts to a plain function pointer and finds
    // its Peer through rec.user_data. The Peer must therefore stay at one address while its client
    // runs.
    Peer(const fs::path &dir, const std::string &name) : id_(dir, name) {
        rec.presence = 1;
        id_.apply(rec.identity);
        rec.user_data = this;
        // Runs on the client's thread while the destructor polls the flag without mu, hence the
        // atomic.
        rec.release = [](qm7bus_client *c) { self(c).released = true; };
        rec.on_status = [](qm7bus_client *c, int s) {
            auto &p = self(c);
            std::lock_guard lk(p.mu);
            // Any status other than running clears connected, so start returns true only once the
            // client reaches that state.
            p.connected = s == QM7BUS_STATUS_RUNNING;
            p.cv.notify_all();
        };
        // Frees a delivered message the same way send built it (strdup data, chained destination,
        // new), then counts it as acknowledged or failed and wakes waiters.
        rec.on_delivery = [](qm7bus_client *c, bus_message *m, void *, int ok) {
            auto &p = self(c);
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
            std::lock_guard lk(p.mu);
            ++(ok ? p.acked : p.failed);
            p.cv.notify_all();
        };
        rec.on_message = [](qm7bus_client *c, bus_message *m) {
            auto &p = self(c);
            Message msg;
            // strnlen bounds the copy by m->length. The terminating zero that send includes in
            // length is not kept, nor is anything after an earlier zero.
            msg.data.assign(m->data, strnlen(m->data, m->length));
            for (const bus_address *a = m->source; a; a = a->next)
                if (a->kind == QM7BUS_ADDR_UA && a->name && msg.from_ua.empty())
                    msg.from_ua = a->name;
            // The handler is copied under mu and called after the lock is released, so it may call
            // send or reply, which lock mu themselves, without deadlocking.
            std::function<void(Peer &, const Message &)> handler;
            {
                std::lock_guard lk(p.mu);
                p.received.push_back(msg);
                handler = p.on_message;
                p.cv.notify_all();
            }
            if (handler)
                handler(p, msg);
        };
    }
    ~Peer() {
        qm7bus_stop_client(&rec);
        eventually([this] { return released.load(); });
        // The release callback runs before the client's thread has dropped its TLS state: wait for it.
        qm7bus_fini_ll();
    }

    bool start(const std::string &url) {
        if (qm7bus_init_client(&rec, url.c_str()) != 0)
            return false;
        std::unique_lock lk(mu);
        // Waits at most 60 seconds for the running status; false means no connection in that time.
        return cv.wait_for(lk, std::chrono::seconds(60), [this] { return connected; });
    }
    void handle(std::function<void(Peer &, const Message &)> f) {
        std::lock_guard lk(mu);
        on_message = std::move(f);
    }
    // Sends text to one address; waits (bounded) for the broker's acknowledgement when asked.
    bool send(int kind, const std::string &name, const std::string &text, bool wait_ack = false) {
        // After a successful send, on_delivery frees the message; after a failed send, the block
        // below frees it.
        auto *m = new bus_message{};
        m->content_type = "application/json";
        qm7bus_chain_address(&m->destination, kind, name.c_str(), 1);
        m->data = strdup(text.c_str());
        // The length counts the terminating zero of the strdup copy.
        m->length = text.size() + 1;
        int before;
        {
            std::lock_guard lk(mu);
            // The count is read before sending, so an acknowledgement that arrives immediately
            // still raises acked above before.
            before = acked;
        }
        if (qm7bus_send_message(&rec, m, nullptr) != 0) {
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
            return false;
        }
        if (!wait_ack)
            return true;
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return acked > before; });
    }
    // The fleet diagnostics agent's reply envelope around body, to the requester.
    bool reply(const Message &request, const std::string &body, const char *reply_to = nullptr, bool wait_ack = false) {
        json_ptr req(json_tokener_parse(request.data.c_str()));
        const char *id = reply_to ? reply_to : dtn_json_text(req.get(), "reply-id");
        json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "type", json_object_new_string("orvix.fleetwise-query-update"));
        json_object_object_add(env.get(), "reply-to", json_object_new_string(id ? id : ""));
        json_object_object_add(env.get(), "body", json_tokener_parse(body.c_str()));
        return send(QM7BUS_ADDR_UA, request.from_ua, json_object_to_json_string(env.get()), wait_ack);
    }
    std::vector<Message> messages() {
        std::lock_guard lk(mu);
        // Returns a copy taken under the lock, so callers can read it while the bus thread keeps
        // appending.
        return received;
    }
    // Waits until n messages have arrived in total, counting earlier ones, not n new ones.
    bool wait_messages(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return received.size() >= n; });
    }

    qm7bus_client rec{};

  private:
    // Valid only for clients whose user_data the constructor set to a Peer.
    static Peer &self(qm7bus_client *c) { return *static_cast<Peer *>(c->user_data); }

    Identity id_;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    // Only on_delivery changes these counts, and only under mu.
    int acked = 0, failed = 0;
    std::atomic<bool> released{false};
    std::vector<Message> received;
    std::function<void(Peer &, const Message &)> on_message;
};

// A broker, the agent peer and a library handle on the test configuration.
class BusTest : public ::testing::Test {
  protected:
    // The order matters. The broker must listen before peers start, the agent must be connected
    // before the library sends, and the table file must exist before the handle reads it.
    void SetUp() override {
        broker_ = std::make_unique<BrokerThread>(pki());
        agent = std::make_unique<Peer>(pki(), "agent");
        ASSERT_TRUE(agent->start(broker_->url()));
        uds_path_ = dir_.path() / "uds.json";
        write_file(uds_path_, kUdsConfig);
        handle = open_handle();
        ASSERT_NE(handle, nullptr);
        // The test body starts only after the handle's bus client reports a connection within the
        // limit.
        ASSERT_EQ(ovbus_wait_connected(handle->bus, 10000), 0);
    }
    // Tears down in reverse order: the handle closes before the agent and broker it talks to.
    void TearDown() override {
        DiagTunnel_Terminate(handle);
        agent.reset();
        broker_.reset();
    }
    // Opens a library handle as "/SOVD/DIAG" on the test broker with the test table; it returns
    // null when DiagTunnel_Init fails.
    dtn_handle *open_handle() {
        std::string host = "127.0.0.1", node = "/SOVD/DIAG", cert = (pki() / "caller").string();
        dtn_broker_config config{};
        config.host = host.data();
        config.port = broker_->port();
        config.node = node.data();
        config.cert_path = cert.data();
        config.log_level = 0;
        dtn_handle *h = DiagTunnel_Init(&config, uds_path_.c_str());
        if (h)  // only ends a call whose answer never comes (cases of no answer set their own)
            h->reply_timeout = std::chrono::seconds(60);
        return h;
    }
    std::string url() const { return broker_->url(); }

    TempDir dir_;
    fs::path uds_path_;
    std::unique_ptr<BrokerThread> broker_;
    std::unique_ptr<Peer> agent;
    dtn_handle *handle = nullptr;
};

// Frees each record's data, name and struct, then the array, and zeroes the buffer so count is 0
// afterwards. A null ecuName goes to free, which accepts it.
inline void free_dtc_buffer(DiagTunnelDTCBuffer &b) {
    for (int i = 0; i < b.count; ++i) {
        std::free(b.records[i]->data);
        std::free(b.records[i]->ecuName);
        std::free(b.records[i]);
    }
    std::free(b.records);
    b = {};
}

} // namespace dtntest
