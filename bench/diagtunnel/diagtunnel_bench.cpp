// Round trip of DiagTunnel_ReadECUVersionInformation against an agent that answers at once, beside a
// bare request and answer between the same two identities through the same broker. The run script
// starts the broker and passes QM7_URL (tcp://127.0.0.1:PORT) and QM7_PKI (make-bus-cert directory with
// "caller" (/SOVD/DIAG) and "agent" (/QNODE/UDS)).
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagtunnel.h"
#include "qm7bus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file. A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One own-thread bus client; on_text (if set) runs on its thread for every message.
struct Client {
    // These strings own the PEM text. cb, kb and ab point into their data, so the strings must
    // outlive rec and must not be reassigned after construction.
    std::string cert, key, ca;
    bus_pem_buffer cb{}, kb{}, ab{};
    // Only slot 0 of each array is set; the second slot stays null.
    bus_pem_buffer *chain[2]{}, *trust[2]{};
    // The record handed to qm7bus. Its user_data points back at this Client, so the Client must
    // stay at one address while the bus client runs.
    qm7bus_client rec{};
    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by mu. The library callbacks set them and wake start and stop through
    // cv.
    bool connected = false, released = false;
    std::function<void(Client &, const char *text, const bus_address *from)> on_text;

    // Reads pki/name/cert.pem, pki/name/private.pem and pki/ca/ca.pem. Each buffer length is size
    // + 1, so it counts the terminating NUL of the string's data.
    Client(const std::string &pki, const std::string &name) {
        cert = slurp(pki + "/" + name + "/cert.pem");
        key = slurp(pki + "/" + name + "/private.pem");
        ca = slurp(pki + "/ca/ca.pem");
        cb = {cert.data(), static_cast<uint32_t>(cert.size() + 1), 0, QM7BUS_FORMAT_PEM};
        kb = {key.data(), static_cast<uint32_t>(key.size() + 1), 0, QM7BUS_FORMAT_PEM};
        ab = {ca.data(), static_cast<uint32_t>(ca.size() + 1), 0, QM7BUS_FORMAT_PEM};
        chain[0] = &cb;
        trust[0] = &ab;
        rec.presence = 1;
        rec.identity.kind = QM7BUS_IDENTITY_X509;
        rec.identity.x509.chain = chain;
        rec.identity.x509.private_key = &kb;
        rec.identity.x509.trust = trust;
        rec.user_data = this;
        // connected is true only while the status is RUNNING; any later status clears it again.
        rec.on_status = [](qm7bus_client *c, int s) {
            auto *p = static_cast<Client *>(c->user_data);
            std::lock_guard lk(p->mu);
            p->connected = s == QM7BUS_STATUS_RUNNING;
            p->cv.notify_all();
        };
        // Marks the client as released so that stop can return before its 10 s limit.
        rec.release = [](qm7bus_client *c) {
            auto *p = static_cast<Client *>(c->user_data);
            std::lock_guard lk(p->mu);
            p->released = true;
            p->cv.notify_all();
        };
        // Frees what send_ua allocated for a delivered message: the data with free (it came from
        // strdup), the destination chain with qm7bus_free_address and the message with delete.
        rec.on_delivery = [](qm7bus_client *, bus_message *m, void *, int) {
            free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        };
        // Runs on the library's thread. Without an on_text handler, incoming messages are ignored.
        rec.on_message = [](qm7bus_client *c, bus_message *m) {
            auto *p = static_cast<Client *>(c->user_data);
            if (p->on_text)
                p->on_text(*p, m->data, m->source);
        };
    }
    // Returns false if init fails or if the RUNNING status does not arrive within 10 s.
    bool start(const char *url) {
        if (qm7bus_init_client(&rec, url) != 0)
            return false;
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [this] { return connected; });
    }
    // Waits up to 10 s for the release callback, then returns whether or not it came.
    void stop() {
        qm7bus_stop_client(&rec);
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [this] { return released; });
    }
    // Builds a heap message for one UA destination, with a length that includes the NUL. If the
    // send succeeds, the message is freed in on_delivery; if it fails, it is freed here.
    void send_ua(const char *ua, const std::string &text) {
        auto *m = new bus_message{};
        m->content_type = "application/json";
        qm7bus_chain_address(&m->destination, QM7BUS_ADDR_UA, ua, 1);
        m->data = strdup(text.c_str());
        m->length = text.size() + 1;
        if (qm7bus_send_message(&rec, m, nullptr) != 0) {
            free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        }
    }
};

// The agent: answers every request at once with a version reply to the requester.
struct Agent {
    Client client;
    explicit Agent(const std::string &pki) : client(pki, "agent") {
        // Copies the request's reply-id into reply-to so the caller can match the answer. A
        // missing reply-id gives an empty reply-to. The reply goes to the first UA address in the
        // source chain; if there is none, nothing is sent.
        client.on_text = [](Client &c, const char *text, const bus_address *from) {
            json_object *req = json_tokener_parse(text);
            json_object *id = nullptr;
            json_object_object_get_ex(req, "reply-id", &id);
            std::string reply = std::string(R"({ "type": "orvix.fleetwise-query-update", "reply-to": ")") +
                                (id ? json_object_get_string(id) : "") +
                                R"(", "body": { "version": "SW 01.02.03", "targetAddress": "0x07E0" } })";
            // id is borrowed from req, so req is released only after id's string has been copied
            // into reply.
            json_object_put(req);
            for (const bus_address *a = from; a; a = a->next)
                if (a->kind == QM7BUS_ADDR_UA && a->name) {
                    c.send_ua(a->name, reply);
                    break;
                }
        };
    }
};

// Unset variables read as an empty string, so callers can build paths and URLs without null
// checks.
const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Takes its argument by value, so the caller's order is kept. For an even count it returns the
// upper middle value (with 4 samples, index 2). The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
// The index is size * 99 / 100: with 4000 samples, index 3960.
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

// n round trips of the request the library sends for a version read, sent and answered by hand.
bool bare_round_trips(int n, std::vector<double> &us) {
    // Uses the same "caller" identity that the library run uses.
    Client caller(env("QM7_PKI"), "caller");
    std::mutex mu;
    std::condition_variable cv;
    std::string awaited, got;
    // got is set only when reply-to equals the id being awaited, so replies to earlier requests
    // are ignored.
    caller.on_text = [&](Client &, const char *text, const bus_address *) {
        json_object *rep = json_tokener_parse(text);
        json_object *to = nullptr;
        json_object_object_get_ex(rep, "reply-to", &to);
        std::lock_guard lk(mu);
        if (to && awaited == json_object_get_string(to)) {
            got = awaited;
            cv.notify_all();
        }
        json_object_put(rep);
    };
    if (!caller.start(env("QM7_URL")))
        return false;
    // The counter is static, so ids stay unique across calls and across rounds. A late reply from
    // one round can never satisfy a wait in the next.
    static long counter = 0;
    for (int i = 0; i < n; ++i) {
        std::string id = "bare-request-" + std::to_string(++counter);
        std::string text = R"({ "type": "orvix.fleetwise-query", "reply-id": ")" + id +
                           R"(", "body": { "mode": "CAN", "targetAddress": "0x07E0", "can": { "ifname": "can0", "func-addr": "0x7DF", )"
                           R"("phy-req-id": "0x7E0", "phy-resp-id": "0x7E8", "st-min": "0x00", "bsize": "0x00" }, )"
                           R"("version": { "uds": [ { "did": "0xF189" } ] } } })";
        auto t0 = Clock::now();
        {
            std::lock_guard lk(mu);
            // awaited is published before the send, so even an instant reply is matched.
            awaited = id;
        }
        caller.send_ua("/QNODE/UDS", text);
        std::unique_lock lk(mu);
        // A reply that does not arrive within 10 s ends the run with false.
        if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return got == id; }))
            return false;
        lk.unlock();
        // The sample covers building the wait, the send, the agent's answer and the wake-up of
        // this thread.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    caller.stop();
    return true;
}

// n version reads through the library, from DiagTunnel_Init to DiagTunnel_Terminate.
bool library_round_trips(int n, std::vector<double> &us) {
    std::string url = env("QM7_URL"); // tcp://HOST:PORT
    std::string host = url.substr(6, url.rfind(':') - 6), node = "/SOVD/DIAG";
    // uds.json is written into the PKI directory with one CAN entry, ENGINE at 0x7E0, using the
    // same CAN parameters as the bare request.
    std::string cert = std::string(env("QM7_PKI")) + "/caller", uds = std::string(env("QM7_PKI")) + "/uds.json";
    std::ofstream(uds) << R"({"configs":[{"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
        "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"},"ecu_version":{"uds":[{"did":"0xF189"}]}}]})";
    // The config points into the local strings, which live until after DiagTunnel_Terminate.
    dtn_broker_config config{};
    config.host = host.data();
    config.port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    config.node = node.data();
    config.cert_path = cert.data();
    config.log_level = -1;
    dtn_dbg_level = -1;
    // Init and Terminate run once per round of 500 and lie outside every timed sample.
    dtn_handle *h = DiagTunnel_Init(&config, uds.c_str());
    if (!h)
        return false;
    uint8_t version[32];
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        auto t0 = Clock::now();
        // The duration is recorded even for a failed read; a failure then ends the loop.
        ok = DiagTunnel_ReadECUVersionInformation(h, 0x7E0, version, sizeof version) == 0;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    DiagTunnel_Terminate(h);
    return ok;
}

// Both, in alternating rounds of 500, so that both see the same load of the machine.
void BM_VersionRoundTrip(benchmark::State &state) {
    // One agent answers both kinds of round trip for the whole benchmark.
    Agent agent(env("QM7_PKI"));
    if (!agent.client.start(env("QM7_URL"))) {
        state.SkipWithError("no broker");
        return;
    }
    std::vector<double> bare, lib;
    // The loop runs once, because of Iterations(1). Its 8 rounds of 500 give 4000 samples of each
    // kind.
    for (auto _ : state) {
        for (int round = 0; round < 8; ++round) {
            if (!bare_round_trips(500, bare) || !library_round_trips(500, lib)) {
                state.SkipWithError("round trip failed");
                break;
            }
        }
        // The reported iteration time is a fixed value; the measurements are reported through the
        // counters below.
        state.SetIterationTime(0.001);
    }
    // Counters are set only when both kinds have samples, since median and p99 index into the
    // vector.
    if (!bare.empty() && !lib.empty()) {
        state.counters["bare_median_us"] = median(bare);
        state.counters["bare_p99_us"] = p99(bare);
        state.counters["dtn_median_us"] = median(lib);
        state.counters["dtn_p99_us"] = p99(lib);
        // For example, a library median of 900 us against a bare median of 600 us gives 1.5.
        state.counters["ratio"] = median(lib) / median(bare);
    }
    agent.client.stop();
}

} // namespace

// UseManualTime makes the framework report the time passed to SetIterationTime instead of the wall
// clock.
BENCHMARK(BM_VersionRoundTrip)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
