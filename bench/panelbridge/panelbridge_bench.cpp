// Query-updates answers (one campaign, 64 targets) per second from a DM-client peer through the bus
// glue, the runner and qm7bus_msg_parse, beside json-c parsing the same texts alone. The run script
// starts the broker and passes QM7_URL and QM7_PKI (nodes "dm" with the DM-client address and "hmi" in
// the group nodeagent-ui).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal.h"
#include "panelbridge_json.h"
#include "panelbridge_msg.h"

namespace {

constexpr int kBatch = 128; // answers in flight per round

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The daemon's answer to orvix.query-updates: one campaign with 64 targets.
std::string answer() {
    std::string targets;
    for (int i = 0; i < 64; ++i)
        targets += std::string(i ? "," : "") + R"({"package":{"name":"ecu-)" + std::to_string(i) +
                   R"(","type":"/ECU/)" + std::to_string(i) + R"(","version":"2.1.)" + std::to_string(i) +
                   R"(","current-version":"2.0.0","terminal-failure":false,"download-consent":{"state":1},
                   "update-progress":{"update-window":{"start":0}},"version-list":{"2.1.)" + std::to_string(i) +
                   R"(":{"downloaded":false,"file":"ecu.bin","sha-256":"00ff"}}}})";
    return R"({"type":"orvix.query-updates","reply-to":"16843009","body":{"campaigns":[{"id":"4711","executing":true,
        "release-notes":"{\"info\":{\"en\":\"Fixes\",\"vi\":\"Sua loi\"},\"title\":{\"en\":\"Update\",\"vi\":\"Cap nhat\"}}",
        "time-window":{"confirmation-requested":true,"confirmation-provided":false,"start-time":"2026-01-01T10:00"},
        "policies":[{"type":"quelvin:state_of_charge","percentage":30},{"type":"quelvin:upgrade_time","seconds":900},
        {"type":"quelvin:parked"}],"targets":[)" +
           targets + "]}]}}";
}

const std::string &text() {
    static const std::string t = answer();
    return t;
}

// ---- json-c alone ----

void BM_JsonC(benchmark::State &state) {
    for (auto _ : state) {
        json_object *o = json_tokener_parse(text().c_str());
        benchmark::DoNotOptimize(o);
        json_object_put(o);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- through the agent ----

std::mutex g_mu;
std::condition_variable g_cv;
std::atomic<long> g_handled{0}, g_parsed{0};

// The dispatcher itself: sender check, reply-id match, parse, adoption (the first answer) or refresh
// of the campaign's 64 packages. Counted when it has handled the answer.
int handle(const char *message, const bus_address *sender) {
    if (ProcessQM7BusMessageFrom(message, sender) == 1 && panelbridge::campaign_record().campaign.component_cnt == 64)
        ++g_parsed;
    ++g_handled;
    g_cv.notify_all();
    return 1;
}

// One PEM file kept alive as a credential buffer.
struct Pem {
    std::string text;
    bus_pem_buffer buf{};
    bus_pem_buffer *list[2]{&buf, nullptr};
    explicit Pem(const std::string &path) : text(slurp(path)) {
        buf = {text.data(), static_cast<uint32_t>(text.size() + 1), 0, QM7BUS_FORMAT_PEM};
    }
};

// The daemon's side: a peer with the DM-client address that sends the answers.
struct DmPeer {
    Pem cert, key, ca;
    qm7bus_client rec{};
    std::atomic<bool> connected{false};

    explicit DmPeer(const std::string &pki) : cert(pki + "/dm/cert.pem"), key(pki + "/dm/private.pem"), ca(pki + "/ca/ca.pem") {
        rec.identity = {QM7BUS_IDENTITY_X509, {cert.list, &key.buf, nullptr, ca.list, nullptr}, nullptr};
        rec.user_data = this;
        rec.on_status = [](qm7bus_client *c, int s) {
            static_cast<DmPeer *>(c->user_data)->connected = s == QM7BUS_STATUS_RUNNING;
        };
        rec.on_delivery = [](qm7bus_client *, bus_message *m, void *, int) {
            free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        };
    }
    int send(const std::string &t) {
        auto *m = new bus_message{};
        m->content_type = "application/json";
        qm7bus_chain_address(&m->destination, QM7BUS_ADDR_GROUP, "nodeagent-ui", 1);
        m->data = strdup(t.c_str());
        m->length = t.size() + 1;
        int rc = qm7bus_send_message(&rec, m, nullptr);
        if (rc != 0) {
            free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        }
        return rc;
    }
};

hmi_routines g_table{};
} // namespace

extern "C" hmi_routines *get_routine(hmi_agent_config *) { return &g_table; }

namespace {

void BM_ThroughAgent(benchmark::State &state) {
    const char *url = std::getenv("QM7_URL"), *pki = std::getenv("QM7_PKI");
    if (!url || !pki) {
        state.SkipWithError("QM7_URL and QM7_PKI are not set (use bench/panelbridge/run)");
        return;
    }
    std::string u = url, p = pki, dir = "/tmp";
    hmi_agent_config config{};
    config.broker_url = u.data();
    config.cert_dir = p.data();
    config.hmi_info_dir = dir.data(); // the start reads <dir>/hmi_info only when it exists
    panelbridge::set_runner_dispatch(handle);
    DmPeer dm(p);
    if (qm7bus_init_client(&dm.rec, url) != 0 || hmi_client_start(&config, "hmi") != 0) {
        state.SkipWithError("cannot start the clients");
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(dm.connected && qm7bus_nodeagent_is_ready()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!qm7bus_nodeagent_is_ready()) {
        state.SkipWithError("the agent never saw the DM client");
        return;
    }
    // The answers name the agent's request: request ids come from a fixed random source.
    std::string random = dir + "/panelbridge-bench-random";
    std::ofstream(random) << "\x01\x01\x01\x01";
    panelbridge::set_random_source(random.c_str());
    send_query_updates_msg(); // reply id "16843009"
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            while (dm.send(text()) != 0)
                std::this_thread::yield();
        sent += kBatch;
        std::unique_lock lk(g_mu);
        g_cv.wait(lk, [&] { return g_handled.load() >= sent; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["parsed"] = static_cast<double>(g_parsed.load());
    hmi_client_stop();
    panelbridge::set_random_source(nullptr);
    qm7bus_stop_client(&dm.rec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the peer's release run
}

BENCHMARK(BM_JsonC)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ThroughAgent)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
