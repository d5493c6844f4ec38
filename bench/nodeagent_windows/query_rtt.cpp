// Round trips to the daemon, interleaved: orvix.query-updates (the HMI's question for all pending
// updates) and orvix.session-request (an immediate answer, the floor of a request through the daemon).
// Prints the median of each, the answer size and the ratio.
//   query_rtt CERT KEY CA URL N
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_bus.h"
#include "qm7bus.h"

namespace {

std::mutex mu;
std::condition_variable cv;
std::string last_reply_to;
size_t last_size;
bool connected;
qm7bus_client client;

void on_message(qm7bus_client *, bus_message *m) {
    json_object *o = json_tokener_parse(m->data);
    json_object *v = nullptr;
    if (o && json_object_object_get_ex(o, "reply-to", &v)) {
        std::lock_guard<std::mutex> g(mu);
        last_reply_to = json_object_get_string(v);
        last_size = m->length;
        cv.notify_all();
    }
    json_object_put(o);
}

void on_status(qm7bus_client *, int status) {
    std::lock_guard<std::mutex> g(mu);
    connected = status == QM7BUS_STATUS_RUNNING;
    cv.notify_all();
}

// One request; its round trip in microseconds, or -1 without an answer.
double round_trip(const char *type, int i) {
    char id[32];
    snprintf(id, sizeof id, "%.4s%020d", type + 6, i);
    bus_address *to = nullptr;
    qm7bus_chain_address(&to, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(QM7BUS_SPECIAL_DM_CLIENT), 1);
    std::string text = std::string(R"({"type":")") + type + R"(","reply-id":")" + id + R"(","body":{}})";
    auto start = std::chrono::steady_clock::now();
    bench_bus::send_json(client, text, to);
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return last_reply_to == id; }))
        return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6)
        return 2;
    bus_pem_buffer *chain[] = {bench_bus::pem(bench_bus::slurp(argv[1])), nullptr};
    bus_pem_buffer *trust[] = {bench_bus::pem(bench_bus::slurp(argv[3])), nullptr};
    client.identity.kind = QM7BUS_IDENTITY_X509;
    client.identity.x509.chain = chain;
    client.identity.x509.trust = trust;
    client.identity.x509.private_key = bench_bus::pem(bench_bus::slurp(argv[2]));
    client.on_message = on_message;
    client.on_status = on_status;
    client.on_delivery = bench_bus::delivered;
    if (qm7bus_init_client(&client, argv[4]) != 0)
        return 1;
    {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [] { return connected; }))
            return 1;
    }
    int n = atoi(argv[5]);
    // The first answer builds the daemon's model of the tree: not counted.
    if (round_trip("orvix.query-updates", -1) < 0)
        return 1;
    std::vector<double> query, session;
    size_t size = 0;
    for (int i = 0; i < n; ++i) {
        double q = round_trip("orvix.query-updates", i);
        size = last_size;
        double s = round_trip("orvix.session-request", i);
        if (q < 0 || s < 0) {
            fprintf(stderr, "no answer in round %d\n", i);
            return 1;
        }
        query.push_back(q);
        session.push_back(s);
    }
    double mq = median(query), ms = median(session);
    printf("query-updates: median %.0f us (answer %zu bytes); session-request: median %.0f us; ratio %.1f over %d pairs\n",
           mq, size, ms, mq / ms, n);
    qm7bus_stop_client(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
