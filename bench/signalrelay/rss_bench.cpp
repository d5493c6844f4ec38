// Memory of signalrelay under large requests: several callers each send one request at once, and wait
// for every answer. The run script reads the agent's peak and current RSS before and after. Shapes:
// "routine", COUNT routine commands (default 100,000: about 3 MB of text); "members", a version read
// with a member holding an array of COUNT numbers (default: as many as fit in 2 MiB of text).
// Environment (set by the script): BENCH_PORT, BENCH_PKI (identities caller1..callerN).
// Usage: signalrelay_rss_bench [CALLERS] [COUNT] [SHAPE]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dtn_log.h"
#include "ovbus.h"

namespace {

struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    unsigned answers = 0;
    std::string last;
};

int on_answer(const char *data, uint32_t, const bus_address *, void *user) {
    auto *w = static_cast<Waiter *>(user);
    std::lock_guard lk(w->mu);
    ++w->answers;
    w->last.assign(data, std::min<size_t>(strlen(data), 200));
    w->cv.notify_all();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int callers = argc > 1 ? atoi(argv[1]) : 4;
    const std::string shape = argc > 3 ? argv[3] : "routine";
    const bool members = shape == "members";
    int count = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : members ? 0 : 100000;
    const char *port = getenv("BENCH_PORT"), *pki = getenv("BENCH_PKI");
    if (!port || !pki || callers < 1) {
        fprintf(stderr, "signalrelay_rss_bench: BENCH_PORT and BENCH_PKI must be set (see rss)\n");
        return 2;
    }
    dtn_dbg_level = -1;
    std::string url = std::string("tcp://127.0.0.1:") + port;
    std::string text = R"({"type":"orvix.fleetwise-query","reply-id":"big","body":{"targetAddress":"0x7E0","mode":"CAN",)"
                       R"("can":{"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x00","bsize":"0x00"},)";
    if (members) {
        text += R"("version":{"uds":["22F190"]},"pad":[0)";
        const size_t most = 2 * 1024 * 1024 - 3;  // the agent's byte bound, less the closing "]}}"
        for (int i = 1; count ? i < count : text.size() + 2 <= most; ++i)
            text += ",0";
        text += "]}}";
    } else {
        text += R"("routine":{"commands":[)";
        for (int i = 0; i < count; ++i)
            text += std::string(i ? "," : "") + R"({"service":"3E","subfn":"00"})";
        text += "]}}}";
    }
    Waiter waiter;
    std::vector<ovbus_client *> clients;
    for (int i = 1; i <= callers; ++i) {
        ovbus_client *c = ovbus_init(nullptr, (std::string(pki) + "/caller" + std::to_string(i)).c_str(), url.c_str(),
                                     &waiter, on_answer);
        if (!c || ovbus_wait_connected(c, 10000) != 0) {
            fprintf(stderr, "signalrelay_rss_bench: caller %d could not join the bus\n", i);
            return 1;
        }
        clients.push_back(c);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (ovbus_client *c : clients)
        if (ovbus_send_message(c, text.c_str(), QM7BUS_ADDR_UA, "/QNODE/UDS") != 0) {
            fprintf(stderr, "signalrelay_rss_bench: send failed\n");
            return 1;
        }
    bool all;
    {
        std::unique_lock lk(waiter.mu);
        all = waiter.cv.wait_for(lk, std::chrono::seconds(120), [&] { return waiter.answers >= clients.size(); });
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("%d requests of %zu bytes: %u answers in %.0f ms; last: %s\n", callers, text.size(), waiter.answers, ms,
           waiter.last.c_str());
    for (ovbus_client *c : clients)
        ovbus_stop(c);
    return all ? 0 : 1;
}
