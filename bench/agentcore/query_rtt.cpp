// Round trips for the benchmark, from the DM client's side: query-package answered by the agent, and
// a bare request answered at once by an echo peer that runs beside the agent with the agent's own
// identity (the floor of what the bus allows). The two kinds alternate, so both see the same load.
//   query_rtt DIR URL ask TYPE N   DIR holds cert.pem, private.pem and ../ca/ca.pem; sends N of each
//                                  to ua:TYPE and prints "query-median query-p90 echo-median echo-p90" (us)
//   query_rtt DIR URL ask TYPE N HOLD_MS
//                                  also N echoes that the peer answers HOLD_MS later, as an agent answers
//                                  after a wait; adds "held-median held-p90" (us, HOLD_MS taken off)
//   query_rtt DIR URL echo         answers every orvix.bench-echo at once (or after its "hold-ms"), until
//                                  killed
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_bus.h"
#include "qm7bus.h"

namespace {

std::mutex mu;
std::condition_variable cv;
std::string last_reply_to;
bool connected = false, echo_mode = false;
qm7bus_client client;

using bench_bus::delivered;
using bench_bus::pem;
using bench_bus::slurp;

void send_json(const std::string &text, bus_address *to) { bench_bus::send_json(client, text, to); }

void on_message(qm7bus_client *, bus_message *m) {
    json_object *o = json_tokener_parse(m->data);
    json_object *v = nullptr;
    json_object *type = nullptr;
    bool echo_request = o && json_object_object_get_ex(o, "type", &type) &&
                        std::strcmp(json_object_get_string(type), "orvix.bench-echo") == 0;
    if (echo_mode && echo_request && json_object_object_get_ex(o, "reply-id", &v)) {
        json_object *hold = nullptr;
        if (json_object_object_get_ex(o, "hold-ms", &hold))
            usleep(static_cast<useconds_t>(json_object_get_int(hold)) * 1000);
        // An answer of the same shape as the agent's, made without reading the request's body.
        std::string reply = std::string(R"({"type":"orvix.query-package","reply-to":")") + json_object_get_string(v) +
                            R"(","body":{"package":{"name":"rom","type":"/ECU/ROM","version":"1.1"}}})";
        bus_address *to = nullptr;
        qm7bus_copy_address(m->source, 1, &to);
        send_json(reply, to);
    } else if (!echo_mode && o && json_object_object_get_ex(o, "reply-to", &v)) {
        std::lock_guard g(mu);
        last_reply_to = json_object_get_string(v);
        cv.notify_all();
    }
    json_object_put(o);
}

void on_status(qm7bus_client *, int status) {
    std::lock_guard g(mu);
    connected = status == QM7BUS_STATUS_RUNNING;
    cv.notify_all();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        return 2;
    std::string dir = argv[1];
    echo_mode = std::strcmp(argv[3], "echo") == 0;
    bus_pem_buffer *chain[] = {pem(slurp(dir + "/cert.pem")), nullptr};
    bus_pem_buffer *trust[] = {pem(slurp(dir + "/../ca/ca.pem")), nullptr};
    client.identity.kind = QM7BUS_IDENTITY_X509;
    client.identity.x509.chain = chain;
    client.identity.x509.trust = trust;
    client.identity.x509.private_key = pem(slurp(dir + "/private.pem"));
    client.on_message = on_message;
    client.on_status = on_status;
    client.on_delivery = delivered;
    if (qm7bus_init_client(&client, argv[2]) != 0)
        return 1;
    {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [] { return connected; }))
            return 1;
    }
    if (echo_mode) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (argc < 6)
        return 2;
    std::string type = argv[4];
    int n = std::atoi(argv[5]);
    int hold_ms = argc > 6 ? std::atoi(argv[6]) : 0;
    int kinds = hold_ms > 0 ? 3 : 2;
    std::vector<double> us[3]; // 0 query-package, 1 echo, 2 held echo
    auto median = [](std::vector<double> &v) { return v[v.size() / 2]; };
    auto p90 = [](std::vector<double> &v) { return v[v.size() * 9 / 10]; };
    for (int i = 0; i < kinds * n; ++i) {
        int kind = i % kinds;
        char id[32];
        std::snprintf(id, sizeof id, "bench%019d", i);
        bus_address *to = nullptr;
        qm7bus_chain_address(&to, QM7BUS_ADDR_UA, type.c_str(), 1);
        std::string hold = kind == 2 ? R"(,"hold-ms":)" + std::to_string(hold_ms) : "";
        std::string text = std::string(R"({"type":")") + (kind ? "orvix.bench-echo" : "orvix.query-package") +
                           R"(","reply-id":")" + id + R"(")" + hold + R"(,"body":{"package":{"name":"rom","type":")" +
                           type + R"("}}})";
        auto start = std::chrono::steady_clock::now();
        send_json(text, to);
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return last_reply_to == id; })) {
            std::fprintf(stderr, "no answer to %s\n", id);
            return 1;
        }
        us[kind].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() -
                           (kind == 2 ? hold_ms * 1000.0 : 0.0));
    }
    for (int k = 0; k < kinds; ++k)
        std::sort(us[k].begin(), us[k].end());
    std::printf("%.0f %.0f %.0f %.0f", median(us[0]), p90(us[0]), median(us[1]), p90(us[1]));
    if (kinds == 3)
        std::printf(" %.0f %.0f", median(us[2]), p90(us[2]));
    std::printf("\n");
    qm7bus_stop_client(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
