// End-to-end version read (libdiagtunnel -> broker -> signalrelay -> ECU -> reply) beside its two
// parts measured alone in the same run, interleaved round by round: a bare request and answer on the
// bus (the bus glue on both ends, the answer sent at once) and a bare 22 F1 90 exchange with the same
// simulated ECU through the flashing agent's transport (open, request, answer, close: the agent too
// opens its connection per request).
// Environment (set by the run script): BENCH_PORT, BENCH_PKI (identities caller, probe, echo),
// BENCH_UDS (the UDS configuration naming ECU 0x7E0 on can0). Runs under can-netns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "can_transport.h"
#include "diagtunnel.h"
#include "dtn_log.h"
#include "ovbus.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    unsigned answers = 0;
};

int on_answer(const char *, uint32_t, const bus_address *, void *user) {
    auto *w = static_cast<Waiter *>(user);
    std::lock_guard lk(w->mu);
    ++w->answers;
    w->cv.notify_all();
    return 0;
}

ovbus_client *echo_client = nullptr;

int on_echo(const char *data, uint32_t, const bus_address *from, void *) {
    for (const bus_address *a = from; a; a = a->next)
        if (a->kind == QM7BUS_ADDR_UA && a->name)
            return ovbus_send_message(echo_client, data, QM7BUS_ADDR_UA, a->name);
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 300;
    const char *port = getenv("BENCH_PORT"), *pki = getenv("BENCH_PKI"), *uds = getenv("BENCH_UDS");
    if (!port || !pki || !uds) {
        fprintf(stderr, "signalrelay_bench: BENCH_PORT, BENCH_PKI and BENCH_UDS must be set (see run)\n");
        return 2;
    }
    dtn_dbg_level = -1;
    std::string url = std::string("tcp://127.0.0.1:") + port, base = pki;

    // The end-to-end caller.
    std::string host = "127.0.0.1", node = "/SOVD/DIAG", cert = base + "/caller";
    dtn_broker_config config{};
    config.host = host.data();
    config.port = atoi(port);
    config.node = node.data();
    config.cert_path = cert.data();
    config.log_level = -1;
    dtn_handle *h = DiagTunnel_Init(&config, uds);
    // The bare bus pair.
    Waiter waiter;
    echo_client = ovbus_init(nullptr, (base + "/echo").c_str(), url.c_str(), nullptr, on_echo);
    ovbus_client *probe = ovbus_init(nullptr, (base + "/probe").c_str(), url.c_str(), &waiter, on_answer);
    if (!h || !echo_client || !probe || ovbus_wait_connected(echo_client, 10000) || ovbus_wait_connected(probe, 10000)) {
        fprintf(stderr, "signalrelay_bench: could not join the bus\n");
        return 1;
    }
    // The bare CAN exchange.
    can_comm_config can{};
    can.req_id = 0x7E0;
    can.resp_id = 0x7E8;
    strcpy(can.ifname, "can0");
    can.tx_dl = 8;
    const std::string request = R"({"type":"orvix.bench","reply-id":"000000000000000000000001","body":{"version":"x"}})";
    const uint8_t did[] = {0x22, 0xF1, 0x90};
    uint8_t answer[ISOTP_BUF_SIZE];
    std::vector<double> e2e, bus, raw, per_round;
    uint8_t version[64];
    for (int i = 0; i < rounds + 10; ++i) {
        auto t0 = Clock::now();
        int r = DiagTunnel_ReadECUVersionInformation(h, 0x7E0, version, sizeof version);
        auto t1 = Clock::now();
        unsigned want;
        {
            std::lock_guard lk(waiter.mu);
            want = waiter.answers + 1;
        }
        ovbus_send_message(probe, request.c_str(), QM7BUS_ADDR_UA, "/QNODE/ECHO");
        {
            std::unique_lock lk(waiter.mu);
            waiter.cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiter.answers >= want; });
        }
        auto t2 = Clock::now();
        // One whole exchange as a caller of the transport makes it: open, request, answer, close.
        uint32_t len = 0;
        int conn = transport_init(PROTOCOL_CAN, &can);
        int s = send_diag_command(conn, did, sizeof did, PROTOCOL_CAN);
        int c = recv_diag_command(conn, answer, &len, 1000, PROTOCOL_CAN);
        transport_deinit(conn, PROTOCOL_CAN);
        auto t3 = Clock::now();
        if (r != 0 || conn < 0 || s < 0 || c != 0 || waiter.answers < want) {
            fprintf(stderr, "signalrelay_bench: round %d failed (%d %d %d)\n", i, r, s, c);
            return 1;
        }
        if (i < 10)
            continue;  // warm-up
        e2e.push_back(micros(t1 - t0));
        bus.push_back(micros(t2 - t1));
        raw.push_back(micros(t3 - t2));
        // The three parts of one round run back to back, so their ratio sees one state of a shared machine.
        per_round.push_back(e2e.back() / (bus.back() + raw.back()));
    }
    double me = median(e2e), mb = median(bus), mr = median(raw);
    printf("rounds %d\n", rounds);
    printf("end-to-end version read   median %8.1f us\n", me);
    printf("bare bus request/answer   median %8.1f us\n", mb);
    printf("bare 22 F1 90 over CAN    median %8.1f us\n", mr);
    printf("ratio end-to-end / (bus + CAN) = %.2f (target <= 1.30)\n", me / (mb + mr));
    printf("median of the per-round ratios  = %.2f\n", median(per_round));
    ovbus_stop(probe);
    ovbus_stop(echo_client);
    DiagTunnel_Terminate(h);
    return 0;
}
