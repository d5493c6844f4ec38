// Throughput and round trip of 1 KiB messages between two peers through the broker, beside the same
// through mosquitto with TLS. The run script starts both brokers and passes them in the environment:
// QM7_URL, QM7_PKI (make-bus-cert directory with nodes "sender" in group bench-tx and "receiver" in
// group bench-rx), MQTT_PORT.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qm7bus.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each message counts as this many bytes: payload() yields kSize - 1 characters and the senders
// add the terminating NUL, so exactly 1024 bytes go out per message.
constexpr size_t kSize = 1024;
// The throughput loops stop sending while sent minus received reaches this value, then block until
// the receiver catches up.
constexpr int kWindow = 256; // messages in flight in the throughput runs

// Returns null for an unset variable; the benchmarks check QM7_URL or MQTT_PORT before building
// any peer.
const char *env(const char *name) { return std::getenv(name); }

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for pred: spins for a moment, then blocks. The same for both brokers, so the round trip measures
// the transport rather than how fast the benchmark's thread is woken.
void wait_for(std::mutex &mu, std::condition_variable &cv, const std::function<bool()> &pred) {
    // For the first 500 µs pred is polled without the lock, so a quick answer is seen without a
    // thread wake-up.
    auto spin_until = Clock::now() + std::chrono::microseconds(500);
    while (Clock::now() < spin_until)
        if (pred())
            return;
    // After the spin it blocks in 1 ms slices and rechecks pred each time, so a notify that lands
    // between the check and the wait costs at most 1 ms.
    std::unique_lock lk(mu);
    while (!pred())
        cv.wait_for(lk, std::chrono::milliseconds(1));
}

// ---- the bus ----

struct BusPeer {
    // The PEM buffers below point into these strings' storage, so the strings must stay unchanged
    // for as long as the client runs.
    std::string cert, key, ca;
    bus_pem_buffer cb{}, kb{}, ab{};
    // Null-terminated pointer lists: one entry each, and the second slot stays null from the
    // braces.
    bus_pem_buffer *chain[2]{}, *trust[2]{};
    qm7bus_client rec{};
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu; on_status sets it and release clears it.
    bool connected = false;
    // received counts messages arriving at this peer; acked counts sends whose completion reached
    // on_delivery.
    std::atomic<long> received{0}, acked{0};
    bool echo = false;
    bus_address *echo_to = nullptr;

    // Loads <pki>/<name>/cert.pem, private.pem and <pki>/ca/ca.pem, installs the callbacks,
    // connects to QM7_URL and waits up to 10 s for the running status; after the timeout it
    // returns even when not connected.
    BusPeer(const std::string &pki, const std::string &name, bool echo_back) : echo(echo_back) {
        cert = slurp(pki + "/" + name + "/cert.pem");
        key = slurp(pki + "/" + name + "/private.pem");
        ca = slurp(pki + "/ca/ca.pem");
        // The length includes the NUL that std::string keeps after its text.
        cb = {cert.data(), static_cast<uint32_t>(cert.size() + 1), 0, QM7BUS_FORMAT_PEM};
        kb = {key.data(), static_cast<uint32_t>(key.size() + 1), 0, QM7BUS_FORMAT_PEM};
        ab = {ca.data(), static_cast<uint32_t>(ca.size() + 1), 0, QM7BUS_FORMAT_PEM};
        chain[0] = &cb;
        trust[0] = &ab;
        rec.identity.kind = QM7BUS_IDENTITY_X509;
        rec.identity.x509.chain = chain;
        rec.identity.x509.private_key = &kb;
        rec.identity.x509.trust = trust;
        rec.user_data = this;
        rec.on_status = [](qm7bus_client *c, int s) {
            auto *p = static_cast<BusPeer *>(c->user_data);
            std::lock_guard lk(p->mu);
            p->connected = s == QM7BUS_STATUS_RUNNING;
            p->cv.notify_all();
        };
        // Takes back ownership of a message created by send(): frees its data, destination chain
        // and struct, then counts the completion.
        rec.on_delivery = [](qm7bus_client *c, bus_message *m, void *, int) {
            auto *p = static_cast<BusPeer *>(c->user_data);
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
            p->acked.fetch_add(1, std::memory_order_release);
            p->cv.notify_all();
        };
        // In echo mode the payload is sent back to its source before it is counted, so a round
        // trip includes the echo's send.
        rec.on_message = [](qm7bus_client *c, bus_message *m) {
            auto *p = static_cast<BusPeer *>(c->user_data);
            if (p->echo)
                p->send(m->source, m->data, m->length);
            p->received.fetch_add(1, std::memory_order_release);
            std::lock_guard lk(p->mu);
            p->cv.notify_all();
        };
        rec.release = [](qm7bus_client *c) {
            auto *p = static_cast<BusPeer *>(c->user_data);
            std::lock_guard lk(p->mu);
            p->connected = false;
            p->cv.notify_all();
        };
        qm7bus_init_client(&rec, env("QM7_URL"));
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [this] { return connected; });
    }
    // The 50 ms pause gives the release callback time to run before qm7bus_fini_ll; both peers of
    // a run call this in turn.
    ~BusPeer() {
        qm7bus_stop_client(&rec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qm7bus_fini_ll();
    }
    // Copies the data and the destination chain; on success they belong to the bus until
    // on_delivery frees them, and on failure they are freed here and false is returned.
    bool send(const bus_address *to, const char *data, size_t len) {
        auto *m = new bus_message{};
        m->content_type = "application/json";
        qm7bus_copy_address(to, 1, &m->destination);
        m->data = static_cast<char *>(std::malloc(len));
        std::memcpy(m->data, data, len);
        m->length = len;
        if (qm7bus_send_message(&rec, m, nullptr) != 0) {
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
            return false;
        }
        return true;
    }
    void wait(const std::function<bool()> &pred) { wait_for(mu, cv, pred); }
};

// The prefix is 30 characters; 990 'x' and the closing two make 1022, and resize pads one space to
// 1023, which is kSize with the NUL.
std::string payload() {
    std::string s = "{\"type\":\"orvix.bench\",\"body\":\"" + std::string(kSize - 34, 'x') + "\"}";
    s.resize(kSize - 1, ' ');
    return s;
}

void BM_Qm7bus_Throughput(benchmark::State &state) {
    if (!env("QM7_URL")) {
        state.SkipWithError("QM7_URL not set (use bench/qm7bus/run)");
        return;
    }
    // Both peers share QM7_PKI and differ in node name; rx is the only one whose received counter
    // is read here.
    BusPeer rx(env("QM7_PKI"), "receiver", false), tx(env("QM7_PKI"), "sender", false);
    bus_address *to = nullptr;
    qm7bus_chain_address(&to, QM7BUS_ADDR_GROUP, "bench-rx", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // both registered
    std::string data = payload();
    long sent = 0;
    for (auto _ : state) {
        // Example: with sent 300 and received 44 the gap is 256, so the loop waits until at least
        // one more message arrives.
        while (sent - rx.received.load(std::memory_order_acquire) >= kWindow)
            rx.wait([&] { return sent - rx.received.load() < kWindow; });
        // A failed send is not counted, so the next iteration retries it; the reported totals use
        // sent, not the iteration count.
        if (tx.send(to, data.c_str(), data.size() + 1))
            ++sent;
    }
    // Waits for every counted message to arrive, so the rate covers delivered messages only.
    rx.wait([&] { return rx.received.load() >= sent; });
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<long>(kSize));
    qm7bus_free_address(to, 1);
}

// Sorts the samples in place; with 5000 samples the median is index 2500 and p99 index 4950.
void report_rtt(benchmark::State &state, std::vector<double> &us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_Qm7bus_RoundTrip(benchmark::State &state) {
    if (!env("QM7_URL")) {
        state.SkipWithError("QM7_URL not set (use bench/qm7bus/run)");
        return;
    }
    BusPeer rx(env("QM7_PKI"), "receiver", true), tx(env("QM7_PKI"), "sender", false);
    bus_address *to = nullptr;
    qm7bus_chain_address(&to, QM7BUS_ADDR_GROUP, "bench-rx", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string data = payload();
    std::vector<double> us;
    for (auto _ : state) {
        // The counter is taken before the send, so the wait ends on this iteration's echo and not
        // an earlier one.
        long before = tx.received.load();
        auto t0 = Clock::now();
        tx.send(to, data.c_str(), data.size() + 1);
        tx.wait([&] { return tx.received.load() > before; });
        double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        us.push_back(d);
        // With UseManualTime this value is the iteration's time, leaving out the vector push and
        // the loop overhead.
        state.SetIterationTime(d / 1e6);
    }
    report_rtt(state, us);
    qm7bus_free_address(to, 1);
}

// ---- mosquitto with TLS, QoS 1 (the broker confirms each message, as the bus does) ----

struct MqttPeer {
    mosquitto *m = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    std::atomic<long> received{0};
    const char *echo_topic = nullptr;

    // Uses MQTT 3.1.1, no in-flight limit (0) and TLS with the node's certificate; it waits up to
    // 10 s for the connect callback and subscribes at QoS 1 only after that.
    MqttPeer(const std::string &pki, const std::string &name, const char *sub, const char *echo = nullptr) : echo_topic(echo) {
        m = mosquitto_new(name.c_str(), true, this);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(m, 0);
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1); // as the bus does: no Nagle delay
        mosquitto_tls_set(m, (pki + "/ca/ca.pem").c_str(), nullptr, (pki + "/" + name + "/cert.pem").c_str(),
                          (pki + "/" + name + "/private.pem").c_str(), nullptr);
        mosquitto_tls_insecure_set(m, true); // the test broker's name is not in its certificate
        mosquitto_connect_callback_set(m, [](mosquitto *, void *u, int rc) {
            auto *p = static_cast<MqttPeer *>(u);
            std::lock_guard lk(p->mu);
            p->connected = rc == 0;
            p->cv.notify_all();
        });
        // Runs in the loop thread started below; in echo mode it republishes the payload at QoS 1
        // to echo_topic.
        mosquitto_message_callback_set(m, [](mosquitto *mo, void *u, const mosquitto_message *msg) {
            auto *p = static_cast<MqttPeer *>(u);
            if (p->echo_topic)
                mosquitto_publish(mo, nullptr, p->echo_topic, msg->payloadlen, msg->payload, 1, false);
            p->received.fetch_add(1, std::memory_order_release);
            std::lock_guard lk(p->mu);
            p->cv.notify_all();
        });
        // The keepalive is 30 s; mosquitto_loop_start then runs network I/O and the callbacks in a
        // thread of its own.
        mosquitto_connect(m, "127.0.0.1", std::atoi(env("MQTT_PORT")), 30);
        mosquitto_loop_start(m);
        {
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::seconds(10), [this] { return connected; });
        }
        if (sub)
            mosquitto_subscribe(m, nullptr, sub, 1);
    }
    // Disconnects first, so loop_stop(false) can wait for the loop thread to end before the handle
    // is destroyed.
    ~MqttPeer() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
    void wait(const std::function<bool()> &pred) { wait_for(mu, cv, pred); }
};

void BM_Mosquitto_Throughput(benchmark::State &state) {
    if (!env("MQTT_PORT")) {
        state.SkipWithError("MQTT_PORT not set (use bench/qm7bus/run)");
        return;
    }
    mosquitto_lib_init();
    {
        // The inner block destroys both peers before mosquitto_lib_cleanup runs.
        MqttPeer rx(env("QM7_PKI"), "receiver", "bench/rx"), tx(env("QM7_PKI"), "sender", nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // subscription in place
        std::string data = payload();
        long sent = 0;
        for (auto _ : state) {
            while (sent - rx.received.load(std::memory_order_acquire) >= kWindow)
                rx.wait([&] { return sent - rx.received.load() < kWindow; });
            // QoS 1, not retained; only a publish the library accepts is counted.
            if (mosquitto_publish(tx.m, nullptr, "bench/rx", static_cast<int>(data.size() + 1), data.c_str(), 1, false) == 0)
                ++sent;
        }
        rx.wait([&] { return rx.received.load() >= sent; });
        state.SetItemsProcessed(sent);
        state.SetBytesProcessed(sent * static_cast<long>(kSize));
    }
    mosquitto_lib_cleanup();
}

void BM_Mosquitto_RoundTrip(benchmark::State &state) {
    if (!env("MQTT_PORT")) {
        state.SkipWithError("MQTT_PORT not set (use bench/qm7bus/run)");
        return;
    }
    mosquitto_lib_init();
    {
        // rx receives on bench/ping and echoes to bench/pong, which tx subscribes to.
        MqttPeer rx(env("QM7_PKI"), "receiver", "bench/ping", "bench/pong"), tx(env("QM7_PKI"), "sender", "bench/pong");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string data = payload();
        std::vector<double> us;
        for (auto _ : state) {
            long before = tx.received.load();
            auto t0 = Clock::now();
            mosquitto_publish(tx.m, nullptr, "bench/ping", static_cast<int>(data.size() + 1), data.c_str(), 1, false);
            tx.wait([&] { return tx.received.load() > before; });
            double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            us.push_back(d);
            state.SetIterationTime(d / 1e6);
        }
        report_rtt(state, us);
    }
    mosquitto_lib_cleanup();
}

// Throughput runs last at least 3 s of wall time; round trips run a fixed 5000 iterations timed by
// hand.
BENCHMARK(BM_Qm7bus_Throughput)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Mosquitto_Throughput)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Qm7bus_RoundTrip)->Iterations(5000)->UseManualTime();
BENCHMARK(BM_Mosquitto_RoundTrip)->Iterations(5000)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
