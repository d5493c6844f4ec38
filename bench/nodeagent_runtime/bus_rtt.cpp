// Bus round trips for the benchmark: `ask` sends N requests one after another to an address and
// prints the median and 90th percentile of the time until the answer naming its reply id came back;
// `echo` answers every request at once (a bare peer, the floor of what the bus allows).
//   bus_rtt CERT KEY CA URL ask ADDR N [MESSAGE]   (ADDR special:0 or ua:/PATH)
// MESSAGE (a file) replaces the session-request: its "@ID@" is the reply id, "@SEQ@" the request's number
// from 1.
//   bus_rtt CERT KEY CA URL echo
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
bool connected;
bool echo_mode;
qm7bus_client client;

using bench_bus::delivered;
using bench_bus::pem;
using bench_bus::slurp;

void send_json(const std::string &text, bus_address *to) { bench_bus::send_json(client, text, to); }

void on_message(qm7bus_client *, bus_message *m) {
    json_object *o = json_tokener_parse(m->data);
    json_object *v = nullptr;
    if (echo_mode) {
        if (o && json_object_object_get_ex(o, "reply-id", &v)) {
            std::string reply = std::string(R"({"type":"orvix.echo","body":{},"reply-to":")") +
                                json_object_get_string(v) + "\"}";
            bus_address *to = nullptr;
            qm7bus_copy_address(m->source, 1, &to);
            send_json(reply, to);
        }
    } else if (o && json_object_object_get_ex(o, "reply-to", &v)) {
        std::lock_guard<std::mutex> g(mu);
        last_reply_to = json_object_get_string(v);
        cv.notify_all();
    }
    json_object_put(o);
}

void on_status(qm7bus_client *, int status) {
    std::lock_guard<std::mutex> g(mu);
    connected = status == QM7BUS_STATUS_RUNNING;
    cv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6)
        return 2;
    echo_mode = strcmp(argv[5], "echo") == 0;
    bus_pem_buffer *chain[] = {pem(slurp(argv[1])), nullptr};
    bus_pem_buffer *trust[] = {pem(slurp(argv[3])), nullptr};
    client.identity.kind = QM7BUS_IDENTITY_X509;
    client.identity.x509.chain = chain;
    client.identity.x509.trust = trust;
    client.identity.x509.private_key = pem(slurp(argv[2]));
    client.on_message = on_message;
    client.on_status = on_status;
    client.on_delivery = delivered;
    if (qm7bus_init_client(&client, argv[4]) != 0)
        return 1;
    {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [] { return connected; }))
            return 1;
    }
    if (echo_mode) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (argc < 8)
        return 2;
    std::string addr = argv[6];
    int n = atoi(argv[7]);
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        char id[32];
        snprintf(id, sizeof id, "bench%019d", i);
        bus_address *to = nullptr;
        if (addr.rfind("ua:", 0) == 0)
            qm7bus_chain_address(&to, QM7BUS_ADDR_UA, addr.c_str() + 3, 1);
        else
            qm7bus_chain_address(&to, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(QM7BUS_SPECIAL_DM_CLIENT), 1);
        std::string text = std::string(R"({"type":"orvix.session-request","reply-id":")") + id + R"(","body":{}})";
        if (argc > 8) {
            text = slurp(argv[8]);
            for (auto [key, value] : {std::pair<std::string, std::string>{"@ID@", id}, {"@SEQ@", std::to_string(i + 1)}})
                for (size_t at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, key.size(), value);
        }
        auto start = std::chrono::steady_clock::now();
        send_json(text, to);
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return last_reply_to == id; })) {
            fprintf(stderr, "no answer to %s\n", id);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double t : us)
        total += t;
    printf("median %.0f us, p90 %.0f us over %d round trips (%.0f ms in all)\n", us[us.size() / 2],
           us[us.size() * 9 / 10], n, total / 1000);
    qm7bus_stop_client(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
